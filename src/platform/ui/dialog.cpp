/*
 * Implements a dialog built from a template. MakeWindow turns each control template into a
 * WindowData record paired with a CWnd wrapper, kept in two parallel lists that are searched by id
 * or by name. CreateAndInitialise runs OnInitDialog and the first move of the focus. DoModal hands
 * the dialog to the UiHost's modal run and tears it down afterwards, while Create shows a modeless
 * one. EndDialog only records the result and hides the window, and running_ keeps DestroyWindow
 * from removing a modal dialog during its own run. Commands and notifications go through tables
 * filled by MapCommand and MapNotify.
 */
#include "platform/ui/dialog.h"

#include "platform/ui/ddx.h"
#include "platform/ui/window_data.h"
#include "platform/win/ascii.h"
#include "platform/win/codepage.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <set>

using uidetail::WindowData;

namespace {

// Picks the wrapper class that typed lookups cast to: labels and pictures use CStatic; group
// boxes, push buttons, check boxes and radio buttons share CButton. A type not listed falls back
// to plain CWnd.
std::unique_ptr<CWnd> HandleFor(ControlType type) {
  switch (type) {
    case ControlType::Static:
    case ControlType::Picture: return std::make_unique<CStatic>();
    case ControlType::Edit: return std::make_unique<CEdit>();
    case ControlType::GroupBox:
    case ControlType::PushButton:
    case ControlType::CheckBox:
    case ControlType::RadioButton: return std::make_unique<CButton>();
    case ControlType::ComboBox: return std::make_unique<CComboBox>();
    case ControlType::ListBox: return std::make_unique<CListBox>();
    case ControlType::ListView: return std::make_unique<CListCtrl>();
    case ControlType::TreeView: return std::make_unique<CTreeCtrl>();
  }
  return std::make_unique<CWnd>();
}

// Labels, pictures and group boxes never take the focus; any other control takes it only while
// visible and enabled.
bool Focusable(const WindowData& c) {
  switch (c.type) {
    case ControlType::Static:
    case ControlType::Picture:
    case ControlType::GroupBox: return false;
    default: return c.visible && c.enabled;
  }
}

// A name must be nonempty, must not start with '#', must hold no white space and must not be only
// digits and minus signs. This keeps FindControl from reading it as an id: "12" and "-3" are
// refused, "ok2" is accepted.
bool UsableName(const std::string& name) {
  if (name.empty() || name[0] == '#') return false;
  bool digits = true;
  for (char c : name) {
    if (std::isspace(static_cast<unsigned char>(c))) return false;
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '-') digits = false;
  }
  return !digits;
}

// Reads "#12" or "12" as 12 and "-1" as -1. An empty text, a lone "#" or trailing characters give
// nothing, and FindControl then treats the text as a name.
std::optional<int> ParseId(std::string_view text) {
  if (!text.empty() && text[0] == '#') text.remove_prefix(1);
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

CDialog::CDialog(DialogTemplate dialogTemplate, CWnd* parent)
    : template_(std::move(dialogTemplate)), parentWnd_(parent) {}

// running_ is cleared first so that DestroyWindow really tears the window down instead of only
// ending a modal run.
CDialog::~CDialog() {
  running_ = false;
  DestroyWindow();
}

// Refuses the template before building anything when it has a repeated id other than IDC_STATIC,
// an unusable name, or two names equal apart from ASCII case.
bool CDialog::MakeWindow(CWnd* parent) {
  // Every id but IDC_STATIC names one control, and every name one control.
  std::set<int> ids;
  std::set<std::string> names;
  for (const ControlTemplate& c : template_.controls) {
    if (c.id != IDC_STATIC && !ids.insert(c.id).second) return false;
    if (!c.name.empty() && (!UsableName(c.name) || !names.insert(AsciiToLower(c.name)).second)) return false;
  }

  // One font is made from the template's size in tenths of a point (9 points gives 90) and shared
  // by the dialog and every control.
  CFont dialogFont;
  dialogFont.CreatePointFont(template_.fontPoints * 10, template_.fontFace.c_str());

  // window_ owns the dialog's own record, data_ is a plain pointer to it, and the record's handles
  // list holds the dialog itself.
  window_ = std::make_shared<WindowData>();
  window_->dialog = this;
  window_->parent = parent;
  window_->id = template_.id;
  window_->text = AnsiToUtf8(template_.caption);
  window_->visible = false;
  window_->font = dialogFont;
  data_ = window_.get();
  window_->handles.push_back(this);

  for (const ControlTemplate& t : template_.controls) {
    auto c = std::make_shared<WindowData>();
    c->dialog = this;
    c->type = t.type;
    c->id = t.id;
    c->name = t.name;
    // OK and Cancel buttons without a name get "ok" and "cancel", unless another control already
    // uses that name, so FindControl can find them by name.
    if (c->name.empty() && t.id == IDOK && !names.count("ok")) c->name = "ok";
    if (c->name.empty() && t.id == IDCANCEL && !names.count("cancel")) c->name = "cancel";
    c->style = t.style;
    c->enabled = !(t.style & WS_DISABLED);
    c->visible = t.visible;
    c->image = t.image;
    c->font = dialogFont;
    // A drop-down list shows its selection only; there is none yet.
    bool selectionOnly = t.type == ControlType::ComboBox && (t.style & 0x3) != CBS_DROPDOWN && (t.style & 0x3) != CBS_SIMPLE;
    if (!selectionOnly && t.type != ControlType::ListBox && t.type != ControlType::ListView &&
        t.type != ControlType::TreeView)
      c->text = AnsiToUtf8(t.text);
    // controls_ and itemHandles_ grow together, so index i in one matches index i in the other;
    // GetDlgItem, FindControl, RadioGroup and GetFocus rely on this.
    std::unique_ptr<CWnd> handle = HandleFor(t.type);
    handle->Attach(c->Handle());
    controls_.push_back(std::move(c));
    itemHandles_.push_back(std::move(handle));
  }
  focus_ = nullptr;
  return true;
}

// Fails when a window already exists or the template is refused. A throw from OnInitDialog
// destroys the half-built window and is passed on. OnInitDialog may also destroy the dialog, which
// counts as failure, or end it, which skips the first focus move.
bool CDialog::CreateAndInitialise(CWnd* parent, bool modal) {
  if (window_ || !MakeWindow(parent)) return false;
  modal_ = modal;
  ended_ = false;
  result_ = 0;
  BOOL focusFirst = FALSE;
  try {
    focusFirst = OnInitDialog();
  } catch (...) {
    DestroyWindow();  // nothing half made stays behind
    throw;
  }
  if (!window_) return false;
  // When OnInitDialog answers TRUE, the focus goes to the first control, in template order, that
  // Focusable accepts.
  if (focusFirst && !ended_) {
    auto first = std::find_if(controls_.begin(), controls_.end(), [](const auto& c) { return Focusable(*c); });
    if (first != controls_.end()) MoveFocus(first->get());
  }
  return window_ != nullptr;
}

INT_PTR CDialog::DoModal() {
  if (window_) return -1;  // already shown (modeless)
  if (!CreateAndInitialise(parentWnd_, true)) {
    DestroyWindow();
    return -1;
  }
  // Finish takes the window down on every exit from DoModal, including an exception from the
  // host's run.
  struct Finish {
    CDialog* self;
    ~Finish() {
      self->running_ = false;
      self->DestroyWindow();
    }
  } finish{this};
  // A dialog already ended during OnInitDialog is never shown and returns its result at once.
  if (!ended_) {
    ShowWindow(SW_SHOW);
    running_ = true;
    std::shared_ptr<UiHost> host = GetUiHost();
    host->RunModalDialog(*this);
    running_ = false;
    // If the run returns without EndDialog, OnCancel is tried first. If the dialog is still not
    // ended after that, EndDialog(IDCANCEL) sets the result.
    if (!ended_ && window_) OnCancel();
    if (!ended_) EndDialog(IDCANCEL);
  }
  return result_;
}

// The modeless dialog is shown only when the template asks for it and OnInitDialog has not shown
// it already.
BOOL CDialog::Create(CWnd* parent) {
  if (window_) return FALSE;
  if (!CreateAndInitialise(parent, false)) {
    DestroyWindow();
    return FALSE;
  }
  if (template_.visible && window_ && !window_->visible) ShowWindow(SW_SHOW);
  return TRUE;
}

// During a modal run this only ends the dialog with IDCANCEL and returns FALSE; DoModal's cleanup
// comes back here after clearing running_. Otherwise OnDestroy runs, the wrappers are dropped, and
// then the records are retired. Moving out of window_ means later calls already see no window.
BOOL CDialog::DestroyWindow() {
  if (!window_) return FALSE;
  if (running_) {
    // A modal dialog ends through EndDialog; its run then takes the window down.
    EndDialog(IDCANCEL);
    return FALSE;
  }
  OnDestroy();
  focus_ = nullptr;
  itemHandles_.clear();
  for (auto& c : controls_) c->Retire();
  controls_.clear();
  std::shared_ptr<WindowData> self = std::move(window_);
  self->Retire();
  return TRUE;
}

// Only a modal dialog is marked ended, which is what DoModal checks after the host's run. A
// modeless one just records the result and hides.
void CDialog::EndDialog(int result) {
  result_ = result;
  if (modal_) ended_ = true;
  if (window_) ShowWindow(SW_HIDE);
}

void CDialog::ShowChanged(bool show) { OnShowWindow(show ? TRUE : FALSE, 0); }

// By default, every member is loaded into its control, and the focus goes to the first focusable
// control.
BOOL CDialog::OnInitDialog() {
  UpdateData(FALSE);
  return TRUE;
}

// A failed validation keeps the dialog open, with the focus on the control that failed.
void CDialog::OnOK() {
  if (!UpdateData(TRUE)) return;
  EndDialog(IDOK);
}

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

// The catch turns Fail's throw into FALSE. A std::logic_error for a missing or mistyped control is
// not caught here.
BOOL CDialog::UpdateData(BOOL saveAndValidate) {
  if (!window_) return FALSE;
  CDataExchange exchange(this, saveAndValidate);
  try {
    DoDataExchange(&exchange);
  } catch (const DataExchangeFailure& failure) {
    if (CWnd* control = GetDlgItem(failure.controlId)) control->SetFocus();
    return FALSE;
  }
  return TRUE;
}

// A linear search by id. Several controls may share IDC_STATIC, and the first of them is found.
CWnd* CDialog::GetDlgItem(int id) const {
  for (size_t i = 0; i < controls_.size(); ++i)
    if (controls_[i]->id == id) return itemHandles_[i].get();
  return nullptr;
}

// A text that reads as an id is looked up only as an id, and IDC_STATIC gives nothing. Names are
// compared without regard to ASCII case.
CWnd* CDialog::FindControl(std::string_view nameOrId) const {
  if (std::optional<int> id = ParseId(nameOrId)) return *id == IDC_STATIC ? nullptr : GetDlgItem(*id);
  std::string wanted = AsciiToLower(nameOrId);
  for (size_t i = 0; i < controls_.size(); ++i)
    if (!controls_[i]->name.empty() && AsciiToLower(controls_[i]->name) == wanted) return itemHandles_[i].get();
  return nullptr;
}

std::vector<CWnd*> CDialog::Controls() const {
  std::vector<CWnd*> out;
  for (const auto& h : itemHandles_) out.push_back(h.get());
  return out;
}

void CDialog::SetDlgItemText(int id, std::string_view text) {
  if (CWnd* c = GetDlgItem(id)) c->SetWindowText(text);
}

void CDialog::SetDlgItemText(int id, std::u16string_view text) {
  if (CWnd* c = GetDlgItem(id)) c->SetWindowText(text);
}

std::string CDialog::GetDlgItemText(int id) const {
  CWnd* c = GetDlgItem(id);
  return c ? c->GetWindowText() : std::string();
}

// With isSigned, value is read back as int, so 0xFFFFFFFF is shown as "-1".
void CDialog::SetDlgItemInt(int id, UINT value, BOOL isSigned) {
  SetDlgItemText(id, isSigned ? std::to_string(static_cast<int>(value)) : std::to_string(value));
}

// Spaces and tabs around the number are ignored. Blank, partly numeric or out-of-range text gives
// 0 with translated FALSE. Signed text is read as int and returned bit for bit, so "-1" gives
// 0xFFFFFFFF.
UINT CDialog::GetDlgItemInt(int id, BOOL* translated, BOOL isSigned) const {
  if (translated) *translated = FALSE;
  CWnd* c = GetDlgItem(id);
  if (!c) return 0;
  std::string text = c->GetWindowText();
  size_t b = text.find_first_not_of(" \t");
  size_t e = text.find_last_not_of(" \t");
  if (b == std::string::npos) return 0;
  std::string_view digits(text.data() + b, e - b + 1);
  if (isSigned) {
    int v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
    if (translated) *translated = TRUE;
    return static_cast<UINT>(v);
  }
  UINT v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  if (translated) *translated = TRUE;
  return v;
}

void CDialog::CheckDlgButton(int id, UINT check) {
  if (auto* b = Control<CButton>(id)) b->SetCheck(static_cast<int>(check));
}

UINT CDialog::IsDlgButtonChecked(int id) const {
  auto* b = Control<CButton>(id);
  return b ? static_cast<UINT>(b->GetCheck()) : 0;
}

// Works on the records directly. Each radio button whose id lies in firstId..lastId, whatever its
// group, is checked if its id is checkId and unchecked otherwise. Other control types in that
// range are left alone.
void CDialog::CheckRadioButton(int firstId, int lastId, int checkId) {
  for (size_t i = 0; i < controls_.size(); ++i) {
    WindowData& c = *controls_[i];
    if (c.type == ControlType::RadioButton && c.id >= firstId && c.id <= lastId)
      c.check = c.id == checkId ? BST_CHECKED : BST_UNCHECKED;
  }
}

// Gives the first checked radio button in the range, in template order, or 0 when none is checked.
int CDialog::GetCheckedRadioButton(int firstId, int lastId) const {
  for (const auto& c : controls_)
    if (c->type == ControlType::RadioButton && c->id >= firstId && c->id <= lastId && c->check == BST_CHECKED)
      return c->id;
  return 0;
}

// The group starts at the nearest earlier button carrying WS_GROUP, or just after a control that
// is not a radio button. It ends before the next WS_GROUP button or non-radio control. For radios
// A (WS_GROUP), B, C (WS_GROUP), D: asking for B gives A, B, and asking for D gives C, D.
std::vector<CWnd*> CDialog::RadioGroup(int id) const {
  std::vector<CWnd*> out;
  int n = static_cast<int>(controls_.size());
  int at = -1;
  for (int i = 0; i < n; ++i)
    if (controls_[i]->id == id) at = i;
  if (at < 0 || controls_[at]->type != ControlType::RadioButton) return out;
  // A group is a run of radio buttons; WS_GROUP starts a new one.
  int first = at;
  while (first > 0 && !(controls_[first]->style & WS_GROUP) && controls_[first - 1]->type == ControlType::RadioButton)
    --first;
  for (int i = first; i < n && controls_[i]->type == ControlType::RadioButton; ++i) {
    if (i > first && (controls_[i]->style & WS_GROUP)) break;
    out.push_back(itemHandles_[i].get());
  }
  return out;
}

CWnd* CDialog::GetFocus() const {
  for (size_t i = 0; i < controls_.size(); ++i)
    if (controls_[i].get() == focus_) return itemHandles_[i].get();
  return nullptr;
}

// Gives the first push button with BS_DEFPUSHBUTTON in template order, or IDOK when no button has
// it.
int CDialog::GetDefID() const {
  for (const auto& c : controls_)
    if (c->type == ControlType::PushButton && (c->style & BS_DEFPUSHBUTTON)) return c->id;
  return IDOK;
}

// The old control's kill-focus notice is sent before the new control's set-focus notice; list
// boxes send these only with LBS_NOTIFY. A handler of the first notice may move the focus again or
// destroy the dialog, so the second notice is sent only if focus_ is still to and the window
// remains.
void CDialog::MoveFocus(WindowData* to) {
  if (focus_ == to || !window_) return;
  WindowData* before = focus_;
  focus_ = to;
  if (before) {
    switch (before->type) {
      case ControlType::Edit: SendCommand(before->id, EN_KILLFOCUS); break;
      case ControlType::ComboBox: SendCommand(before->id, CBN_KILLFOCUS); break;
      case ControlType::ListBox:
        if (before->style & LBS_NOTIFY) SendCommand(before->id, LBN_KILLFOCUS);
        break;
      case ControlType::ListView:
      case ControlType::TreeView: {
        // A label being edited is taken as it stands when the list loses the focus.
        if (before->type == ControlType::ListView && before->editingItem >= 0 &&
            before->editingItem < static_cast<int>(before->rows.size()))
          uidetail::EndLabelEdit(*before, before->rows[before->editingItem].cells.at(0));
        // The header carries the control's handle, its id and the code, which SendNotify matches
        // against the MapNotify entries.
        NMHDR h{before->Handle(), static_cast<UINT_PTR>(before->id), NM_KILLFOCUS};
        SendNotify(h);
        break;
      }
      default: break;
    }
  }
  if (!to || focus_ != to || !window_) return;
  switch (to->type) {
    case ControlType::Edit: SendCommand(to->id, EN_SETFOCUS); break;
    case ControlType::ComboBox: SendCommand(to->id, CBN_SETFOCUS); break;
    case ControlType::ListBox:
      if (to->style & LBS_NOTIFY) SendCommand(to->id, LBN_SETFOCUS);
      break;
    case ControlType::ListView:
    case ControlType::TreeView: {
      NMHDR h{to->Handle(), static_cast<UINT_PTR>(to->id), NM_SETFOCUS};
      SendNotify(h);
      break;
    }
    default: break;
  }
}

// One id is stored as a range from id to id, with a handler that drops the id argument.
void CDialog::MapCommand(UINT code, int id, std::function<void()> handler) {
  commands_.push_back({code, id, id, [h = std::move(handler)](UINT) { h(); }});
}

void CDialog::MapCommandRange(UINT code, int firstId, int lastId, std::function<void(UINT)> handler) {
  commands_.push_back({code, firstId, lastId, std::move(handler)});
}

void CDialog::MapNotify(UINT code, int id, std::function<void(NMHDR*, LRESULT*)> handler) {
  notifies_.push_back({code, id, std::move(handler)});
}

// The first entry in mapping order whose code matches and whose range holds id runs, and no later
// entry is tried. An unmapped BN_CLICKED of IDOK or IDCANCEL falls back to OnOK or OnCancel, so
// mapping those ids replaces the defaults.
BOOL CDialog::SendCommand(int id, UINT code) {
  for (const CommandEntry& e : commands_) {
    if (e.code != code || id < e.first || id > e.last) continue;
    auto handler = e.handler;  // the handler may change the map
    handler(static_cast<UINT>(id));
    return TRUE;
  }
  if (code == BN_CLICKED && id == IDOK) {
    OnOK();
    return TRUE;
  }
  if (code == BN_CLICKED && id == IDCANCEL) {
    OnCancel();
    return TRUE;
  }
  return FALSE;
}

// Only the first entry matching both the code and the sender's id runs. Its answer is whatever it
// writes into result, which starts at 0; an unmatched notice answers 0.
LRESULT CDialog::SendNotify(NMHDR& header) {
  for (const NotifyEntry& e : notifies_) {
    if (e.code != header.code || static_cast<UINT_PTR>(e.id) != header.idFrom) continue;
    auto handler = e.handler;
    LRESULT result = 0;
    handler(&header, &result);
    return result;
  }
  return 0;
}

// ---- template entries ----

namespace ctl {

namespace {
ControlTemplate Entry(int id, ControlType type, std::string name, std::string text, DWORD style) {
  ControlTemplate t;
  t.id = id;
  t.type = type;
  t.name = std::move(name);
  t.text = std::move(text);
  t.style = style;
  return t;
}
}  // namespace

ControlTemplate Label(int id, std::string text, std::string name) {
  return Entry(id, ControlType::Static, std::move(name), std::move(text), SS_LEFT);
}
// A picture holds an image resource id and no text, with SS_BITMAP as its style.
ControlTemplate Picture(UINT image, int id, std::string name) {
  ControlTemplate t = Entry(id, ControlType::Picture, std::move(name), {}, SS_BITMAP);
  t.image = image;
  return t;
}
// A group box gets no name and no style bits, so it can only be found by its id.
ControlTemplate Group(int id, std::string text) { return Entry(id, ControlType::GroupBox, {}, std::move(text), 0); }
ControlTemplate Edit(int id, std::string name, DWORD style, std::string text) {
  return Entry(id, ControlType::Edit, std::move(name), std::move(text), style);
}
ControlTemplate Button(int id, std::string name, std::string text, DWORD style) {
  return Entry(id, ControlType::PushButton, std::move(name), std::move(text), style);
}
ControlTemplate CheckBox(int id, std::string name, std::string text, DWORD style) {
  return Entry(id, ControlType::CheckBox, std::move(name), std::move(text), style);
}
ControlTemplate Radio(int id, std::string name, std::string text, DWORD style) {
  return Entry(id, ControlType::RadioButton, std::move(name), std::move(text), style);
}
ControlTemplate Combo(int id, std::string name, DWORD style) {
  return Entry(id, ControlType::ComboBox, std::move(name), {}, style);
}
ControlTemplate ListBox(int id, std::string name, DWORD style) {
  return Entry(id, ControlType::ListBox, std::move(name), {}, style);
}
ControlTemplate ListView(int id, std::string name, DWORD style) {
  return Entry(id, ControlType::ListView, std::move(name), {}, style);
}
ControlTemplate Tree(int id, std::string name, DWORD style) {
  return Entry(id, ControlType::TreeView, std::move(name), {}, style);
}

}  // namespace ctl

// ---- menus and the tray ----

bool Menu::SetItemText(UINT id, std::string text) {
  // Id 0 is never matched, here or in Find, so items with id 0 cannot be renamed or found.
  for (auto& item : items_) {
    if (item.id == id && id != 0) {
      item.text = std::move(text);
      return true;
    }
  }
  return false;
}

const MenuItem* Menu::Find(UINT id) const {
  for (const auto& item : items_)
    if (item.id == id && id != 0) return &item;
  return nullptr;
}

// Find never matches 0, so a host answer of 0 also gives 0.
UINT Menu::TrackPopup() const {
  UINT command = GetUiHost()->TrackPopupMenu(*this);
  // Only a command of this menu can come back.
  return Find(command) ? command : 0;
}

// Without a notification area nothing changes. Otherwise the icon and tip are replaced and the
// icon is marked present.
bool TrayIcon::Add(int iconId, std::string tip) {
  if (!GetUiHost()->HasNotificationArea()) return false;
  std::lock_guard<std::mutex> hold(lock_);
  present_ = true;
  icon_ = iconId;
  tip_ = std::move(tip);
  return true;
}

void TrayIcon::Remove() {
  std::lock_guard<std::mutex> hold(lock_);
  present_ = false;
}

void TrayIcon::SetVersion(UINT version) {
  std::lock_guard<std::mutex> hold(lock_);
  version_ = version;
}

// SetIcon and ShowBalloon do nothing while the icon is absent. Balloons pile up in order, and
// Remove keeps them, along with the icon and tip.
void TrayIcon::SetIcon(int iconId) {
  std::lock_guard<std::mutex> hold(lock_);
  if (present_) icon_ = iconId;
}

void TrayIcon::ShowBalloon(std::string title, std::string text, UINT infoFlags, UINT timeoutMs) {
  std::lock_guard<std::mutex> hold(lock_);
  if (present_) balloons_.push_back({std::move(title), std::move(text), infoFlags, timeoutMs});
}

// Each getter takes the mutex that the setters hold, and Balloons returns a copy made under it, so
// a caller never reads the list while it grows.
bool TrayIcon::Present() const {
  std::lock_guard<std::mutex> hold(lock_);
  return present_;
}
int TrayIcon::Icon() const {
  std::lock_guard<std::mutex> hold(lock_);
  return icon_;
}
std::string TrayIcon::Tip() const {
  std::lock_guard<std::mutex> hold(lock_);
  return tip_;
}
UINT TrayIcon::Version() const {
  std::lock_guard<std::mutex> hold(lock_);
  return version_;
}
std::vector<TrayIcon::Balloon> TrayIcon::Balloons() const {
  std::lock_guard<std::mutex> hold(lock_);
  return balloons_;
}
