/*
 * Keeps the state of every window and control in a WindowData record and gives the CWnd family
 * (CStatic, CButton, CEdit, CComboBox, CListBox, CListCtrl, CTreeCtrl) methods that read and write
 * that record through data_, returning the platform's results such as CB_ERR, LB_ERR or FALSE. An
 * HWND is the record's own address, and the registry g_windows lets LiveWindow accept only records
 * still alive. Retire unregisters a record and nulls data_ in every attached wrapper, so later
 * calls on those wrappers return their failure values. Texts are stored as UTF-8 and converted to
 * or from the ANSI code page at each method boundary, while case-insensitive matching folds
 * code-page bytes. Tree items are owned by a map keyed by handle, with sibling vectors giving
 * their order, and list view label edits report to the dialog through SendNotify.
 */
#include "platform/ui/window.h"

#include "platform/ui/dialog.h"
#include "platform/ui/window_data.h"
#include "platform/win/codepage.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <mutex>
#include <set>

using uidetail::ListEntry;
using uidetail::ListViewItem;
using uidetail::TreeNode;
using uidetail::WindowData;

namespace {

// Every WindowData alive, added by its constructor and removed by Retire; LiveWindow checks a
// handle here before it is ever dereferenced, and g_windowsLock guards all access.
std::mutex g_windowsLock;
std::set<const WindowData*> g_windows;
// The one cursor position shared by GetCursorPos and SetCursorPos; it starts at the origin and has
// its own lock.
std::mutex g_cursorLock;
POINT g_cursor{0, 0};

// Lower-cases one byte of a single-byte code page: A-Z and 0xC0-0xDE (except 0xD7) move up by 32,
// and a few fixed bytes map to fixed partners; every other byte is returned as is, e.g. 'Q' (0x51)
// becomes 'q' (0x71).
unsigned char FoldCase(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c + 32);
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<unsigned char>(c + 32);
  switch (c) {
    case 0x8A: return 0x9A;
    case 0x8C: return 0x9C;
    case 0x8E: return 0x9E;
    case 0x9F: return 0xFF;
    default: return c;
  }
}

// False for a null record, so callers need no separate null check.
bool Is(const WindowData* d, ControlType type) { return d && d->type == type; }

int ListSize(const std::vector<ListEntry>& v) { return static_cast<int>(v.size()); }

// Where a sorted box places a new item: after the items that sort before or equal to it.
int SortedPosition(const std::vector<ListEntry>& entries, std::string_view text) {
  // Linear scan; ties go after existing items, e.g. inserting "banana" into {"apple", "Banana"}
  // compares <= 0 twice and returns 2, so the new item follows the equal one.
  int i = 0;
  while (i < ListSize(entries) && uidetail::CompareNoCase(entries[i].text, text) <= 0) ++i;
  return i;
}

// Returns the index used or -1. A sorted box ignores the index it is given; an unsorted one
// appends for -1 and fails for any other index outside 0..size. The new entry starts with data 0
// and unselected.
int InsertEntry(WindowData* d, int index, std::string_view text, bool sorted) {
  if (!d) return -1;
  int size = ListSize(d->entries);
  if (sorted) {
    index = SortedPosition(d->entries, text);
  } else if (index < 0 || index > size) {
    if (index != -1) return -1;
    index = size;
  }
  d->entries.insert(d->entries.begin() + index, ListEntry{std::string(text), 0, false});
  // Keeps curSel on the same item: with curSel 2, inserting at 2 moves the old item to 3, so
  // curSel becomes 3.
  if (d->curSel >= index) ++d->curSel;
  return index;
}

// The index is unsigned, so a negative argument wraps to a huge value and fails the range check.
// Returns the number of entries left.
int DeleteEntry(WindowData* d, UINT index) {
  if (!d || index >= d->entries.size()) return -1;
  d->entries.erase(d->entries.begin() + index);
  int i = static_cast<int>(index);
  // Deleting the selected item leaves nothing selected; deleting one above it shifts the selection
  // down by one.
  if (d->curSel == i) {
    d->curSel = -1;
  } else if (d->curSel > i) {
    --d->curSel;
  }
  return ListSize(d->entries);
}

// Items of combo boxes and list boxes; -1 (CB_ERR, LB_ERR) for an index out of range.
ListEntry* EntryAt(WindowData* d, int index) {
  return d && index >= 0 && index < ListSize(d->entries) ? &d->entries[index] : nullptr;
}

// Returns the byte length of the code-page text, or -1 with text left unchanged when the index is
// out of range.
int EntryText(WindowData* d, int index, std::string& text) {
  ListEntry* e = EntryAt(d, index);
  if (!e) return -1;
  text = e->text;
  return static_cast<int>(text.size());
}

std::string EntryText(WindowData* d, int index) {
  ListEntry* e = EntryAt(d, index);
  return e ? e->text : std::string();
}

int EntryTextLength(WindowData* d, int index) {
  ListEntry* e = EntryAt(d, index);
  return e ? static_cast<int>(e->text.size()) : -1;
}

int SetEntryData(WindowData* d, int index, DWORD_PTR data) {
  ListEntry* e = EntryAt(d, index);
  if (!e) return -1;
  e->data = data;
  return 0;
}

// An invalid index yields all bits set, the same value as CB_ERR and LB_ERR.
DWORD_PTR EntryData(WindowData* d, int index) {
  ListEntry* e = EntryAt(d, index);
  return e ? e->data : static_cast<DWORD_PTR>(-1);
}

// Case-insensitive search after startAfter, going round to the top (LB_FINDSTRING and its kin).
int FindEntry(const WindowData* d, int startAfter, std::string_view text, bool exact) {
  if (!d || d->entries.empty()) return -1;
  int n = ListSize(d->entries);
  int start = startAfter < 0 || startAfter >= n ? 0 : startAfter + 1;
  for (int k = 0; k < n; ++k) {
    int i = (start + k) % n;
    const std::string& t = d->entries[i].text;
    if (exact ? uidetail::CompareNoCase(t, text) == 0 : uidetail::StartsWithNoCase(t, text)) return i;
  }
  return -1;
}

// Width estimate of 6 units per byte of the longest cell, plus a 12-unit margin, e.g. a longest
// cell of 7 bytes gives 54. The caller must pass a valid column. Rows too short to have this cell
// are skipped.
int ColumnWidthFor(const WindowData& d, int column, bool useHeader) {
  size_t chars = useHeader ? d.columns[column].heading.size() : 0;
  for (const auto& row : d.rows)
    if (column < static_cast<int>(row.cells.size())) chars = std::max(chars, row.cells[column].size());
  return static_cast<int>(chars) * 6 + 12;
}

// TVI_FIRST puts the node first and TVI_SORT before the first sibling that sorts after it, so
// equal texts keep insertion order. A sibling handle puts it after that sibling; TVI_LAST, or a
// handle that is not among the siblings, puts it last.
void InsertNode(WindowData* d, TreeNode* node, TreeNode* parent, HTREEITEM after) {
  std::vector<TreeNode*>& siblings = parent ? parent->children : d->roots;
  auto at = siblings.end();
  if (after == TVI_FIRST) {
    at = siblings.begin();
  } else if (after == TVI_SORT) {
    at = std::find_if(siblings.begin(), siblings.end(),
                      [&](TreeNode* s) { return uidetail::CompareNoCase(Utf8ToAnsi(s->text), Utf8ToAnsi(node->text)) > 0; });
  } else if (after != TVI_LAST) {
    auto found = std::find_if(siblings.begin(), siblings.end(),
                              [&](TreeNode* s) { return s->handle == reinterpret_cast<UINT_PTR>(after); });
    if (found != siblings.end()) at = found + 1;
  }
  siblings.insert(at, node);
}

// The caller must already have unlinked node from its siblings. Children are erased before their
// parent because erasing a node from the map destroys it, along with the children vector being
// iterated.
void EraseSubtree(WindowData* d, TreeNode* node) {
  for (TreeNode* child : node->children) EraseSubtree(d, child);
  // A removed item that was selected leaves the tree with no selection.
  if (d->selectedNode == node->handle) d->selectedNode = 0;
  d->nodes.erase(node->handle);
}

// A node's handle number is its HTREEITEM; a null node, such as a top-level item's parent, gives a
// null handle.
HTREEITEM ToHandle(const TreeNode* node) { return node ? reinterpret_cast<HTREEITEM>(node->handle) : nullptr; }

// Pre-order walk: each item, then its whole subtree, then its next sibling. With all false, only
// children of expanded items are included, which yields the rows a user can see.
void VisibleRows(const std::vector<TreeNode*>& level, std::vector<TreeNode*>& out, bool all) {
  for (TreeNode* n : level) {
    out.push_back(n);
    if (all || (n->state & TVIS_EXPANDED)) VisibleRows(n->children, out, all);
  }
}

}  // namespace

namespace uidetail {

// Registration happens before any other code can reach this record through its handle.
WindowData::WindowData() {
  std::lock_guard hold(g_windowsLock);
  g_windows.insert(this);
}

WindowData::~WindowData() { Retire(); }

// Retire can run before destruction and again in the destructor; the second call erases nothing
// and finds no handles left. Nulling data_ in each wrapper makes their methods return failure
// values from then on.
void WindowData::Retire() {
  {
    std::lock_guard hold(g_windowsLock);
    g_windows.erase(this);
  }
  for (CWnd* h : handles) h->data_ = nullptr;
  handles.clear();
  dialog = nullptr;
}

// Finishes a list view label edit. A missing text means the edit was cancelled, and pszText is
// then null. If no valid item is being edited, the edit is only cleared.
void EndLabelEdit(WindowData& list, const std::optional<std::string>& text) {
  int index = list.editingItem;
  if (index < 0 || index >= static_cast<int>(list.rows.size())) {
    list.editingItem = -1;
    return;
  }
  // Cleared before the notification, so a handler that asks sees no edit in progress.
  list.editingItem = -1;
  NMLVDISPINFOA info{};
  info.hdr = {list.Handle(), static_cast<UINT_PTR>(list.id), LVN_ENDLABELEDIT};
  info.item.mask = LVIF_TEXT | LVIF_PARAM;
  info.item.iItem = index;
  info.item.lParam = list.rows[index].data;
  // The handler gets a writable copy of the text, so changes it makes in pszText do not reach
  // text.
  std::string buffer = text.value_or(std::string());
  info.item.pszText = text ? buffer.data() : nullptr;
  info.item.cchTextMax = static_cast<int>(buffer.size() + 1);
  // Without a dialog the result is 0 and the label is never changed.
  LRESULT accepted = list.dialog ? list.dialog->SendNotify(info.hdr) : 0;
  // TRUE keeps the new label; the handler may also have set the text itself.
  if (accepted && text && index < static_cast<int>(list.rows.size()) && list.dialog) list.rows[index].cells.at(0) = *text;
}

// Null for any handle not in the map, including special values such as TVI_ROOT.
TreeNode* WindowData::Node(HTREEITEM item) {
  auto found = nodes.find(reinterpret_cast<UINT_PTR>(item));
  return found == nodes.end() ? nullptr : found->second.get();
}

// The handle is only compared against the registry and never dereferenced here, so a stale or
// random handle gives null instead of touching freed memory.
WindowData* LiveWindow(HWND hwnd) {
  auto* d = reinterpret_cast<WindowData*>(hwnd);
  std::lock_guard hold(g_windowsLock);
  return g_windows.count(d) ? d : nullptr;
}

// Byte-by-byte comparison after folding; when one text is a prefix of the other, the shorter one
// sorts first, e.g. "Inbox" against "INBOX/Sent" is equal for 5 bytes and then returns -1.
int CompareNoCase(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = FoldCase(static_cast<unsigned char>(a[i]));
    unsigned char y = FoldCase(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && CompareNoCase(text.substr(0, prefix.size()), prefix) == 0;
}

std::vector<TreeNode*> VisibleTreeRows(const WindowData& tree) {
  std::vector<TreeNode*> out;
  VisibleRows(tree.roots, out, false);
  return out;
}

std::vector<TreeNode*> AllTreeRows(const WindowData& tree) {
  std::vector<TreeNode*> out;
  VisibleRows(tree.roots, out, true);
  return out;
}

}  // namespace uidetail

// Returns the position last set by SetCursorPos, or the origin if it was never set.
BOOL GetCursorPos(LPPOINT point) {
  if (!point) return FALSE;
  std::lock_guard hold(g_cursorLock);
  *point = g_cursor;
  return TRUE;
}

BOOL SetCursorPos(int x, int y) {
  std::lock_guard hold(g_cursorLock);
  g_cursor = {x, y};
  return TRUE;
}

// Short lowercase name for each control type; "?" for a value outside the enumeration.
const char* ControlTypeName(ControlType type) {
  switch (type) {
    case ControlType::Static: return "label";
    case ControlType::Picture: return "picture";
    case ControlType::GroupBox: return "group";
    case ControlType::Edit: return "edit";
    case ControlType::PushButton: return "button";
    case ControlType::CheckBox: return "check";
    case ControlType::RadioButton: return "radio";
    case ControlType::ComboBox: return "combo";
    case ControlType::ListBox: return "list";
    case ControlType::ListView: return "listview";
    case ControlType::TreeView: return "tree";
  }
  return "?";
}

// ---- CFont, CBitmap ----

CFont::CFont() { std::memset(&font_, 0, sizeof font_); }

// Copies the description and forces the last face-name byte to zero, so a name that fills all
// LF_FACESIZE bytes is still terminated.
BOOL CFont::CreateFontIndirect(const LOGFONTA* font) {
  if (!font) return FALSE;
  font_ = *font;
  font_.lfFaceName[LF_FACESIZE - 1] = '\0';
  created_ = true;
  return TRUE;
}

BOOL CFont::CreatePointFont(int pointSize10, LPCSTR faceName) {
  LOGFONTA f;
  std::memset(&f, 0, sizeof f);
  // Tenths of a point to pixels at 96 dots per inch, rounded as MulDiv does.
  f.lfHeight = -static_cast<LONG>((pointSize10 * 96 + 360) / 720);
  f.lfWeight = FW_NORMAL;
  // Copying at most LF_FACESIZE - 1 bytes keeps the final byte zeroed by memset.
  if (faceName) std::strncpy(f.lfFaceName, faceName, LF_FACESIZE - 1);
  return CreateFontIndirect(&f);
}

// Returns the structure size on success and 0 when the font was never created.
int CFont::GetLogFont(LOGFONTA* font) const {
  if (!font || !created_) return 0;
  *font = font_;
  return static_cast<int>(sizeof(LOGFONTA));
}

BOOL CFont::DeleteObject() {
  if (!created_) return FALSE;
  std::memset(&font_, 0, sizeof font_);
  created_ = false;
  return TRUE;
}

// Only nonzero ids that fit in 16 bits are accepted.
BOOL CBitmap::LoadBitmap(UINT resourceId) {
  if (resourceId == 0 || resourceId > 0xFFFF) return FALSE;
  handle_ = BitmapFromResource(resourceId);
  return TRUE;
}

// ---- CWnd ----

CWnd::~CWnd() { Detach(); }

HWND CWnd::GetSafeHwnd() const { return data_ ? data_->Handle() : nullptr; }

// Returns the first wrapper attached to the record, or null when there is none; no temporary
// wrapper is created.
CWnd* CWnd::FromHandle(HWND hwnd) {
  WindowData* d = uidetail::LiveWindow(hwnd);
  if (!d || d->handles.empty()) return nullptr;
  return d->handles.front();
}

// A wrapper holds at most one record, while a record can have several wrappers. Attaching to the
// record already held succeeds without change; otherwise the old record is left first.
BOOL CWnd::Attach(HWND hwnd) {
  WindowData* d = uidetail::LiveWindow(hwnd);
  if (!d) return FALSE;
  if (d == data_) return TRUE;
  Detach();
  data_ = d;
  d->handles.push_back(this);
  return TRUE;
}

// Returns the handle of the record just left, or null when nothing was attached.
HWND CWnd::Detach() {
  if (!data_) return nullptr;
  HWND h = data_->Handle();
  auto& hs = data_->handles;
  hs.erase(std::remove(hs.begin(), hs.end(), this), hs.end());
  data_ = nullptr;
  return h;
}

int CWnd::GetDlgCtrlID() const { return data_ ? data_->id : 0; }
std::string CWnd::GetControlName() const { return data_ ? data_->name : std::string(); }
ControlType CWnd::GetControlType() const { return data_ ? data_->type : ControlType::Static; }

// An explicit parent wins; otherwise the owning dialog, except for the dialog's own wrapper, which
// has no parent.
CWnd* CWnd::GetParent() const {
  if (!data_) return nullptr;
  if (data_->parent) return data_->parent;
  if (data_->dialog && data_->dialog != this) return data_->dialog;
  return nullptr;
}

// For a drop-down list with no edit part, the text can only select an item: an exact
// case-insensitive match selects it and shows the item's own text, and no match clears both the
// selection and the text.
void CWnd::SetWindowText(std::string_view text) {
  if (!data_) return;
  if (Is(data_, ControlType::ComboBox) && !static_cast<CComboBox*>(this)->HasEditPart()) {
    // A drop-down list shows its selection: the text picks the item that equals it.
    int found = FindEntry(data_, -1, text, true);
    data_->curSel = found;
    data_->text = found >= 0 ? AnsiToUtf8(data_->entries[found].text) : std::string();
    return;
  }
  // Text set by the program leaves an edit unmodified, so GetModify reports false right after this
  // call.
  data_->text = AnsiToUtf8(text);
  if (Is(data_, ControlType::Edit)) data_->modified = false;
}

void CWnd::SetWindowText(std::u16string_view text) {
  if (!data_) return;
  if (Is(data_, ControlType::ComboBox) && !static_cast<CComboBox*>(this)->HasEditPart()) {
    // Items hold code-page texts, so the matching is done in the code page.
    SetWindowText(Utf16ToAnsi(text));  // items are texts of the code page
    return;
  }
  data_->text = Utf16ToUtf8(text);
  if (Is(data_, ControlType::Edit)) data_->modified = false;
}

std::string CWnd::GetWindowText() const { return data_ ? Utf8ToAnsi(data_->text) : std::string(); }
std::u16string CWnd::GetWindowTextW() const { return data_ ? Utf8ToUtf16(data_->text) : std::u16string(); }
// Counts bytes of the code-page text, which can differ from the UTF-8 length stored.
int CWnd::GetWindowTextLength() const { return static_cast<int>(GetWindowText().size()); }

// Returns nonzero when the window was disabled before the call, as the platform does.
BOOL CWnd::EnableWindow(BOOL enable) {
  if (!data_) return FALSE;
  BOOL wasDisabled = !data_->enabled;
  data_->enabled = enable != FALSE;
  return wasDisabled;
}

BOOL CWnd::IsWindowEnabled() const { return data_ && data_->enabled; }

// Any command other than SW_HIDE shows the window. Returns the previous visibility, and the dialog
// is told only when its own wrapper changes it.
BOOL CWnd::ShowWindow(int showCommand) {
  if (!data_) return FALSE;
  BOOL wasVisible = data_->visible;
  bool show = showCommand != SW_HIDE;
  data_->visible = show;
  if (data_->dialog == this && wasVisible != static_cast<BOOL>(show)) data_->dialog->ShowChanged(show);
  return wasVisible;
}

BOOL CWnd::IsWindowVisible() const { return data_ && data_->visible; }
DWORD CWnd::GetStyle() const { return data_ ? data_->style : 0; }

// The WS_DISABLED bit and the enabled flag are kept in step; when both remove and add name it, add
// wins. Returns TRUE only if the style actually changed.
BOOL CWnd::ModifyStyle(DWORD remove, DWORD add) {
  if (!data_) return FALSE;
  DWORD before = data_->style;
  data_->style = (before & ~remove) | add;
  if (remove & WS_DISABLED) data_->enabled = true;
  if (add & WS_DISABLED) data_->enabled = false;
  if (Is(data_, ControlType::TreeView) && !(before & TVS_CHECKBOXES) && (data_->style & TVS_CHECKBOXES)) {
    // Switching check boxes on gives every item without a state image a clear box.
    for (auto& [handle, node] : data_->nodes)
      if ((node->state & TVIS_STATEIMAGEMASK) == 0) node->state |= INDEXTOSTATEIMAGEMASK(1);
  }
  return before != data_->style;
}

// The description is copied into the record's own font, so the caller may delete its font
// afterwards. A font that was never created is ignored, as is the redraw flag.
void CWnd::SetFont(CFont* font, BOOL) {
  if (!data_ || !font || !font->IsCreated()) return;
  data_->font.CreateFontIndirect(&font->LogFont());
}

CFont* CWnd::GetFont() const { return data_ ? &data_->font : nullptr; }

// Returns the focus before the call. The dialog's own wrapper moves nothing, and a control outside
// any dialog returns null.
CWnd* CWnd::SetFocus() {
  if (!data_ || !data_->dialog) return nullptr;
  CDialog* dialog = data_->dialog;
  CWnd* before = dialog->GetFocus();
  if (data_->dialog != this) dialog->MoveFocus(data_);
  return before;
}

// Without a caption, the application's name is used.
int CWnd::MessageBox(LPCSTR text, LPCSTR caption, UINT type) {
  std::string title = caption ? std::string(caption) : GetUiAppName();
  return MessageBoxA(GetSafeHwnd(), text, title.c_str(), type);
}

// ---- CStatic, CButton, CEdit ----

HBITMAP CStatic::SetBitmap(HBITMAP bitmap) {
  // The record keeps a resource number rather than a handle, so handles are converted in both
  // directions and the previous image is returned as a new handle.
  if (!data_) return nullptr;
  HBITMAP before = BitmapFromResource(data_->image);
  data_->image = ResourceOfImage(bitmap);
  return data_->image == 0 && !before ? nullptr : before;
}

HBITMAP CStatic::GetBitmap() const { return data_ && data_->image ? BitmapFromResource(data_->image) : nullptr; }

HICON CStatic::SetIcon(HICON icon) {
  if (!data_) return nullptr;
  HICON before = data_->image ? IconFromResource(data_->image) : nullptr;
  data_->image = ResourceOfImage(icon);
  return before;
}

HICON CStatic::GetIcon() const { return data_ && data_->image ? IconFromResource(data_->image) : nullptr; }

int CButton::GetCheck() const { return data_ ? data_->check : BST_UNCHECKED; }

// Only check boxes and radio buttons take a state; any value other than BST_UNCHECKED, including
// BST_INDETERMINATE, is stored as checked.
void CButton::SetCheck(int check) {
  if (data_ && (Is(data_, ControlType::CheckBox) || Is(data_, ControlType::RadioButton)))
    data_->check = check == BST_UNCHECKED ? BST_UNCHECKED : BST_CHECKED;
}

// Returns TRUE whenever a record is attached.
BOOL CEdit::SetReadOnly(BOOL readOnly) {
  if (!data_) return FALSE;
  if (readOnly) {
    data_->style |= ES_READONLY;
  } else {
    data_->style &= ~ES_READONLY;
  }
  return TRUE;
}

BOOL CEdit::IsReadOnly() const { return data_ && (data_->style & ES_READONLY); }
BOOL CEdit::IsPassword() const { return data_ && (data_->style & ES_PASSWORD); }
BOOL CEdit::GetModify() const { return data_ && data_->modified; }

void CEdit::SetModify(BOOL modified) {
  if (data_) data_->modified = modified != FALSE;
}

void CEdit::SetLimitText(UINT maxChars) {
  if (data_) data_->limit = maxChars;
}

UINT CEdit::GetLimitText() const { return data_ ? data_->limit : 0; }

// ---- CComboBox ----

BOOL CComboBox::HasEditPart() const {
  if (!data_) return FALSE;
  DWORD kind = data_->style & 0x3;
  return kind == CBS_DROPDOWN || kind == CBS_SIMPLE;
}

// CBS_SORT places the text by SortedPosition; InsertString never sorts, even in a sorted box.
int CComboBox::AddString(std::string_view text) { return InsertEntry(data_, -1, text, data_ && (data_->style & CBS_SORT)); }
int CComboBox::InsertString(int index, std::string_view text) { return InsertEntry(data_, index, text, false); }

int CComboBox::DeleteString(UINT index) {
  int left = DeleteEntry(data_, index);
  // A drop-down list shows only its selection, so deleting the selected item blanks its text; text
  // typed into an edit part stays.
  if (left >= 0 && data_->curSel < 0 && !HasEditPart()) data_->text.clear();
  return left;
}

void CComboBox::ResetContent() {
  if (!data_) return;
  data_->entries.clear();
  data_->curSel = -1;
  data_->text.clear();
}

int CComboBox::GetCount() const { return data_ ? ListSize(data_->entries) : CB_ERR; }
int CComboBox::GetCurSel() const { return data_ ? data_->curSel : CB_ERR; }

int CComboBox::SetCurSel(int index) {
  if (!data_) return CB_ERR;
  // Any index outside the items, including -1, clears the selection and returns CB_ERR.
  if (index < 0 || index >= ListSize(data_->entries)) {
    data_->curSel = -1;
    if (!HasEditPart()) data_->text.clear();
    return CB_ERR;
  }
  data_->curSel = index;
  data_->text = AnsiToUtf8(data_->entries[index].text);
  return index;
}

int CComboBox::GetLBText(int index, std::string& text) const { return EntryText(data_, index, text); }
std::string CComboBox::GetLBText(int index) const { return EntryText(data_, index); }
int CComboBox::GetLBTextLen(int index) const { return EntryTextLength(data_, index); }
int CComboBox::SetItemData(int index, DWORD_PTR data) { return SetEntryData(data_, index, data); }
DWORD_PTR CComboBox::GetItemData(int index) const { return EntryData(data_, index); }
int CComboBox::FindString(int startAfter, std::string_view prefix) const { return FindEntry(data_, startAfter, prefix, false); }
int CComboBox::FindStringExact(int startAfter, std::string_view text) const { return FindEntry(data_, startAfter, text, true); }

int CComboBox::SelectString(int startAfter, std::string_view prefix) {
  int found = FindString(startAfter, prefix);
  // Searches by prefix, wrapping past the end, and on success selects the item and shows its full
  // text.
  if (found < 0) return CB_ERR;  // the selection stays as it was
  return SetCurSel(found);
}

// ---- CListBox ----

BOOL CListBox::IsMultipleSelection() const { return data_ && (data_->style & (LBS_MULTIPLESEL | LBS_EXTENDEDSEL)); }
int CListBox::AddString(std::string_view text) { return InsertEntry(data_, -1, text, data_ && (data_->style & LBS_SORT)); }
int CListBox::InsertString(int index, std::string_view text) { return InsertEntry(data_, index, text, false); }
int CListBox::DeleteString(UINT index) { return DeleteEntry(data_, index); }

void CListBox::ResetContent() {
  if (!data_) return;
  data_->entries.clear();
  data_->curSel = -1;
}

int CListBox::GetCount() const { return data_ ? ListSize(data_->entries) : LB_ERR; }

int CListBox::GetText(int index, std::string& text) const { return EntryText(data_, index, text); }
std::string CListBox::GetText(int index) const { return EntryText(data_, index); }
int CListBox::GetTextLen(int index) const { return EntryTextLength(data_, index); }
int CListBox::SetItemData(int index, DWORD_PTR data) { return SetEntryData(data_, index, data); }
DWORD_PTR CListBox::GetItemData(int index) const { return EntryData(data_, index); }
int CListBox::FindString(int startAfter, std::string_view prefix) const { return FindEntry(data_, startAfter, prefix, false); }
int CListBox::FindStringExact(int startAfter, std::string_view text) const { return FindEntry(data_, startAfter, text, true); }

int CListBox::GetCurSel() const {
  // Multiple-selection boxes have no single selection, so they answer LB_ERR.
  if (!data_ || IsMultipleSelection()) return LB_ERR;
  return data_->curSel;
}

int CListBox::SetCurSel(int index) {
  // Returns 0 on success rather than the index. An index of -1 clears the selection and still
  // returns 0; any other out-of-range index clears it and returns LB_ERR.
  if (!data_ || IsMultipleSelection()) return LB_ERR;
  if (index < 0 || index >= ListSize(data_->entries)) {
    data_->curSel = -1;
    return index == -1 ? 0 : LB_ERR;
  }
  data_->curSel = index;
  return 0;
}

int CListBox::GetSel(int index) const {
  if (!data_ || index < 0 || index >= ListSize(data_->entries)) return LB_ERR;
  // Single-selection boxes report whether index is curSel.
  return IsMultipleSelection() ? data_->entries[index].selected : data_->curSel == index;
}

int CListBox::SetSel(int index, BOOL select) {
  if (!data_ || !IsMultipleSelection()) return LB_ERR;
  // An index of -1 sets or clears every entry at once.
  if (index == -1) {
    for (auto& e : data_->entries) e.selected = select != FALSE;
    return 0;
  }
  if (index < 0 || index >= ListSize(data_->entries)) return LB_ERR;
  data_->entries[index].selected = select != FALSE;
  return 0;
}

int CListBox::GetSelCount() const {
  if (!data_ || !IsMultipleSelection()) return LB_ERR;
  return static_cast<int>(std::count_if(data_->entries.begin(), data_->entries.end(), [](auto& e) { return e.selected; }));
}

// Also works for a single-selection box, which gives at most one index.
std::vector<int> CListBox::GetSelItems() const {
  std::vector<int> out;
  if (!data_) return out;
  for (int i = 0; i < ListSize(data_->entries); ++i)
    if (IsMultipleSelection() ? data_->entries[i].selected : data_->curSel == i) out.push_back(i);
  return out;
}

// ---- CListCtrl ----

int CListCtrl::InsertColumn(int column, std::string_view heading, int format, int width) {
  // A column past the end is appended, and a negative width is stored as 0. Returns the position
  // used.
  if (!data_ || column < 0) return -1;
  column = std::min(column, static_cast<int>(data_->columns.size()));
  data_->columns.insert(data_->columns.begin() + column,
                        uidetail::ListColumn{std::string(heading), format, width < 0 ? 0 : width});
  // Cell 0 is the label and is never shifted. Existing cells shift only when the new column falls
  // inside the row's cells, e.g. {"a","b","c"} with column 1 becomes {"a","","b","c"}; shorter
  // rows stay as they are.
  for (auto& row : data_->rows)
    if (column > 0 && column < static_cast<int>(row.cells.size())) row.cells.insert(row.cells.begin() + column, "");
  return column;
}

BOOL CListCtrl::DeleteColumn(int column) {
  if (!data_ || column < 0 || column >= static_cast<int>(data_->columns.size())) return FALSE;
  data_->columns.erase(data_->columns.begin() + column);
  for (auto& row : data_->rows)
    if (column < static_cast<int>(row.cells.size())) row.cells.erase(row.cells.begin() + column);
  return TRUE;
}

int CListCtrl::GetColumnCount() const { return data_ ? static_cast<int>(data_->columns.size()) : 0; }

std::string CListCtrl::GetColumnHeading(int column) const {
  if (!data_ || column < 0 || column >= static_cast<int>(data_->columns.size())) return {};
  return data_->columns[column].heading;
}

BOOL CListCtrl::SetColumnWidth(int column, int width) {
  if (!data_ || column < 0 || column >= static_cast<int>(data_->columns.size())) return FALSE;
  // Auto-size measures cell texts, and the heading too for LVSCW_AUTOSIZE_USEHEADER. Any other
  // negative width fails.
  if (width == LVSCW_AUTOSIZE || width == LVSCW_AUTOSIZE_USEHEADER) {
    width = ColumnWidthFor(*data_, column, width == LVSCW_AUTOSIZE_USEHEADER);
  } else if (width < 0) {
    return FALSE;
  }
  data_->columns[column].width = width;
  return TRUE;
}

int CListCtrl::GetColumnWidth(int column) const {
  if (!data_ || column < 0 || column >= static_cast<int>(data_->columns.size())) return 0;
  return data_->columns[column].width;
}

int CListCtrl::InsertItem(int index, std::string_view text) {
  LVITEMA item{};
  item.mask = LVIF_TEXT;
  item.iItem = index;
  // LVITEMA takes a non-const text pointer, so a local copy is passed.
  std::string copy(text);
  item.pszText = copy.data();
  return InsertItem(&item);
}

int CListCtrl::InsertItem(const LVITEMA* item) {
  // Sub-item 0 is required. An index past the end appends the row, and only the selected and
  // focused state bits are kept.
  if (!data_ || !item || item->iItem < 0 || item->iSubItem != 0) return -1;
  int index = std::min(item->iItem, static_cast<int>(data_->rows.size()));
  ListViewItem row;
  row.cells.push_back((item->mask & LVIF_TEXT) && item->pszText ? std::string(item->pszText) : std::string());
  if (item->mask & LVIF_PARAM) row.data = item->lParam;
  if (item->mask & LVIF_STATE) row.state = item->state & item->stateMask & (LVIS_SELECTED | LVIS_FOCUSED);
  // In a single-selection list, a row inserted as selected deselects all others.
  if ((data_->style & LVS_SINGLESEL) && (row.state & LVIS_SELECTED))
    for (auto& r : data_->rows) r.state &= ~LVIS_SELECTED;
  data_->rows.insert(data_->rows.begin() + index, std::move(row));
  // Keeps a running label edit on the same row when a row is inserted at or above it.
  if (data_->editingItem >= index) ++data_->editingItem;
  return index;
}

BOOL CListCtrl::DeleteItem(int index) {
  if (!data_ || index < 0 || index >= static_cast<int>(data_->rows.size())) return FALSE;
  data_->rows.erase(data_->rows.begin() + index);
  if (data_->editingItem == index) {
    data_->editingItem = -1;
  } else if (data_->editingItem > index) {
    --data_->editingItem;
  }
  return TRUE;
}

BOOL CListCtrl::DeleteAllItems() {
  if (!data_) return FALSE;
  data_->rows.clear();
  data_->editingItem = -1;
  return TRUE;
}

int CListCtrl::GetItemCount() const { return data_ ? static_cast<int>(data_->rows.size()) : 0; }

// Sub-item 0 is always allowed. Others need an existing column, and missing cells in between are
// filled with empty strings.
BOOL CListCtrl::SetItemText(int index, int subItem, std::string_view text) {
  if (!data_ || index < 0 || index >= static_cast<int>(data_->rows.size()) || subItem < 0) return FALSE;
  // Sub-items exist for the columns there are (the label always).
  if (subItem > 0 && subItem >= static_cast<int>(data_->columns.size())) return FALSE;
  auto& cells = data_->rows[index].cells;
  if (static_cast<int>(cells.size()) <= subItem) cells.resize(subItem + 1);
  cells[subItem] = std::string(text);
  return TRUE;
}

std::string CListCtrl::GetItemText(int index, int subItem) const {
  if (!data_ || index < 0 || index >= static_cast<int>(data_->rows.size()) || subItem < 0) return {};
  const auto& cells = data_->rows[index].cells;
  return subItem < static_cast<int>(cells.size()) ? cells[subItem] : std::string();
}

BOOL CListCtrl::SetItemData(int index, DWORD_PTR data) {
  if (!data_ || index < 0 || index >= static_cast<int>(data_->rows.size())) return FALSE;
  data_->rows[index].data = static_cast<LPARAM>(data);
  return TRUE;
}

DWORD_PTR CListCtrl::GetItemData(int index) const {
  if (!data_ || index < 0 || index >= static_cast<int>(data_->rows.size())) return 0;
  return static_cast<DWORD_PTR>(data_->rows[index].data);
}

// Only the selected and focused bits can be changed. Index -1 applies the change to every row
// without the exclusivity rules below.
BOOL CListCtrl::SetItemState(int index, UINT state, UINT mask) {
  if (!data_) return FALSE;
  mask &= LVIS_SELECTED | LVIS_FOCUSED;
  auto apply = [&](ListViewItem& row) { row.state = (row.state & ~mask) | (state & mask); };
  if (index == -1) {
    for (auto& row : data_->rows) apply(row);
    return TRUE;
  }
  if (index < 0 || index >= static_cast<int>(data_->rows.size())) return FALSE;
  if ((data_->style & LVS_SINGLESEL) && (mask & state & LVIS_SELECTED))
    for (auto& r : data_->rows) r.state &= ~LVIS_SELECTED;
  // At most one row can hold the focus, whatever the selection style.
  if (mask & state & LVIS_FOCUSED)
    for (auto& r : data_->rows) r.state &= ~LVIS_FOCUSED;
  apply(data_->rows[index]);
  return TRUE;
}

UINT CListCtrl::GetItemState(int index, UINT mask) const {
  if (!data_ || index < 0 || index >= static_cast<int>(data_->rows.size())) return 0;
  return data_->rows[index].state & mask;
}

// Searches forward from the row after start, or from row 0 for a negative start, without wrapping.
// Only LVNI_SELECTED and LVNI_FOCUSED are tested, so flags 0 returns the next row.
int CListCtrl::GetNextItem(int start, int flags) const {
  if (!data_) return -1;
  int n = static_cast<int>(data_->rows.size());
  for (int i = start < 0 ? 0 : start + 1; i < n; ++i) {
    UINT s = data_->rows[i].state;
    if ((flags & LVNI_SELECTED) && !(s & LVIS_SELECTED)) continue;
    if ((flags & LVNI_FOCUSED) && !(s & LVIS_FOCUSED)) continue;
    return i;
  }
  return -1;
}

UINT CListCtrl::GetSelectedCount() const {
  if (!data_) return 0;
  return static_cast<UINT>(std::count_if(data_->rows.begin(), data_->rows.end(),
                                         [](const ListViewItem& r) { return r.state & LVIS_SELECTED; }));
}

POSITION CListCtrl::GetFirstSelectedItemPosition() const {
  int first = GetNextItem(-1, LVNI_SELECTED);
  // The position holds index + 1 so that row 0 is not the null position, e.g. first selected row 0
  // gives position 1.
  return first < 0 ? nullptr : reinterpret_cast<POSITION>(static_cast<UINT_PTR>(first + 1));
}

// Returns the row the position names and moves the position to the next selected row, or to null
// after the last one.
int CListCtrl::GetNextSelectedItem(POSITION& position) const {
  int index = static_cast<int>(reinterpret_cast<UINT_PTR>(position)) - 1;
  int next = GetNextItem(index, LVNI_SELECTED);
  position = next < 0 ? nullptr : reinterpret_cast<POSITION>(static_cast<UINT_PTR>(next + 1));
  return index;
}

// Returns the previous extended style.
DWORD CListCtrl::SetExtendedStyle(DWORD exStyle) {
  if (!data_) return 0;
  return std::exchange(data_->exStyle, exStyle);
}

DWORD CListCtrl::GetExtendedStyle() const { return data_ ? data_->exStyle : 0; }

CEdit* CListCtrl::EditLabel(int index) {
  // Needs LVS_EDITLABELS and an existing row; otherwise nothing happens and null is returned.
  if (!data_ || !(data_->style & LVS_EDITLABELS) || index < 0 || index >= static_cast<int>(data_->rows.size()))
    return nullptr;
  CDialog* dialog = data_->dialog;
  // Moving the focus can run handlers that destroy this control's record, so the dialog is read
  // before and data_ is checked after.
  SetFocus();
  if (!data_) return nullptr;
  NMLVDISPINFOA info{};
  info.hdr = {data_->Handle(), static_cast<UINT_PTR>(data_->id), LVN_BEGINLABELEDIT};
  info.item.mask = LVIF_TEXT | LVIF_PARAM;
  info.item.iItem = index;
  std::string text = GetItemText(index, 0);
  info.item.pszText = text.data();
  info.item.lParam = data_->rows[index].data;
  // The edit only begins once the handler has accepted LVN_BEGINLABELEDIT, and data_ is checked
  // again because the handler may have destroyed the control.
  if (dialog && dialog->SendNotify(info.hdr)) return nullptr;  // TRUE: the handler refused
  if (!data_) return nullptr;
  data_->editingItem = index;
  // The returned editor is not attached to any record.
  labelEditor_.Detach();
  return &labelEditor_;
}

int CListCtrl::EditingItem() const { return data_ ? data_->editingItem : -1; }

// Rows are stacked below the header at a fixed height, and each row spans the summed column
// widths, at least 100. E.g. row 2 starts at kHeaderHeight + 2 * kRowHeight.
BOOL CListCtrl::GetItemRect(int index, RECT* rect) const {
  if (!data_ || !rect || index < 0 || index >= static_cast<int>(data_->rows.size())) return FALSE;
  int width = 0;
  for (const auto& c : data_->columns) width += c.width;
  rect->left = 0;
  rect->right = std::max(width, 100);
  rect->top = uidetail::kHeaderHeight + index * uidetail::kRowHeight;
  rect->bottom = rect->top + uidetail::kRowHeight;
  return TRUE;
}

// Returns the first row containing the point. Every hit reports LVHT_ONITEMLABEL, and a miss
// returns -1 with LVHT_NOWHERE.
int CListCtrl::HitTest(POINT point, UINT* flags) const {
  if (flags) *flags = LVHT_NOWHERE;
  if (!data_) return -1;
  for (int i = 0; i < static_cast<int>(data_->rows.size()); ++i) {
    RECT r;
    GetItemRect(i, &r);
    if (point.x >= r.left && point.x < r.right && point.y >= r.top && point.y < r.bottom) {
      if (flags) *flags = LVHT_ONITEMLABEL;
      return i;
    }
  }
  return -1;
}

// ---- CTreeCtrl ----

HTREEITEM CTreeCtrl::InsertItem(std::string_view text, HTREEITEM parent, HTREEITEM after) {
  return InsertItem(TVIF_TEXT, text, 0, 0, 0, parent, after);
}

HTREEITEM CTreeCtrl::InsertItem(std::u16string_view text, HTREEITEM parent, HTREEITEM after) {
  // The item is inserted with an empty text, and the UTF-16 text is then stored directly as UTF-8
  // so characters outside the code page survive.
  HTREEITEM item = InsertItem(TVIF_TEXT, std::string_view(), 0, 0, 0, parent, after);
  if (TreeNode* node = item ? data_->Node(item) : nullptr) node->text = Utf16ToUtf8(text);
  return item;
}

HTREEITEM CTreeCtrl::InsertItem(UINT mask, std::string_view text, UINT state, UINT stateMask, LPARAM data,
                                HTREEITEM parent, HTREEITEM after) {
  if (!data_) return nullptr;
  TreeNode* parentNode = nullptr;
  // A null parent or TVI_ROOT makes a top-level item; an unknown parent handle fails.
  if (parent && parent != TVI_ROOT) {
    parentNode = data_->Node(parent);
    if (!parentNode) return nullptr;
  }
  auto node = std::make_unique<TreeNode>();
  // Handles come from a counter that only grows, so a deleted item's handle is never given out
  // again by this record.
  node->handle = data_->nextNode++;
  node->parent = parentNode;
  if (mask & TVIF_TEXT) node->text = AnsiToUtf8(text);
  if (mask & TVIF_PARAM) node->data = data;
  if (mask & TVIF_STATE) node->state = state & stateMask;
  // In a tree with check boxes, a new item gets a clear box unless the caller's mask supplies a
  // state image.
  if ((data_->style & TVS_CHECKBOXES) && !((mask & TVIF_STATE) && (stateMask & TVIS_STATEIMAGEMASK)))
    node->state |= INDEXTOSTATEIMAGEMASK(1);
  TreeNode* raw = node.get();
  // The map takes ownership; raw stays valid until the item is erased.
  data_->nodes.emplace(raw->handle, std::move(node));
  InsertNode(data_, raw, parentNode, after);
  return ToHandle(raw);
}

BOOL CTreeCtrl::DeleteItem(HTREEITEM item) {
  if (!data_) return FALSE;
  // TVI_ROOT stands for the whole tree.
  if (item == TVI_ROOT) return DeleteAllItems();
  TreeNode* node = data_->Node(item);
  if (!node) return FALSE;
  auto& siblings = node->parent ? node->parent->children : data_->roots;
  // The item is unlinked from its parent before its subtree is destroyed.
  siblings.erase(std::remove(siblings.begin(), siblings.end(), node), siblings.end());
  EraseSubtree(data_, node);
  return TRUE;
}

BOOL CTreeCtrl::DeleteAllItems() {
  if (!data_) return FALSE;
  // Clearing the map destroys every node; the handle counter is not reset.
  data_->roots.clear();
  data_->nodes.clear();
  data_->selectedNode = 0;
  return TRUE;
}

UINT CTreeCtrl::GetCount() const { return data_ ? static_cast<UINT>(data_->nodes.size()) : 0; }
HTREEITEM CTreeCtrl::GetRootItem() const { return data_ && !data_->roots.empty() ? ToHandle(data_->roots.front()) : nullptr; }

HTREEITEM CTreeCtrl::GetChildItem(HTREEITEM item) const {
  if (!data_) return nullptr;
  // A null item or TVI_ROOT gives the first top-level item.
  if (item == TVI_ROOT || !item) return GetRootItem();
  TreeNode* node = data_->Node(item);
  return node && !node->children.empty() ? ToHandle(node->children.front()) : nullptr;
}

HTREEITEM CTreeCtrl::GetNextSiblingItem(HTREEITEM item) const {
  TreeNode* node = data_ ? data_->Node(item) : nullptr;
  if (!node) return nullptr;
  // Sibling lookup is a linear search in the parent's child list, or in the top-level list for a
  // top-level item.
  const auto& siblings = node->parent ? node->parent->children : data_->roots;
  auto at = std::find(siblings.begin(), siblings.end(), node);
  return at + 1 < siblings.end() ? ToHandle(*(at + 1)) : nullptr;
}

HTREEITEM CTreeCtrl::GetPrevSiblingItem(HTREEITEM item) const {
  TreeNode* node = data_ ? data_->Node(item) : nullptr;
  if (!node) return nullptr;
  const auto& siblings = node->parent ? node->parent->children : data_->roots;
  auto at = std::find(siblings.begin(), siblings.end(), node);
  return at != siblings.begin() ? ToHandle(*(at - 1)) : nullptr;
}

HTREEITEM CTreeCtrl::GetParentItem(HTREEITEM item) const {
  TreeNode* node = data_ ? data_->Node(item) : nullptr;
  return node ? ToHandle(node->parent) : nullptr;
}

HTREEITEM CTreeCtrl::GetNextItem(HTREEITEM item, UINT code) const {
  // Only these navigation codes are supported; any other code returns null.
  switch (code) {
    case TVGN_ROOT: return GetRootItem();
    case TVGN_NEXT: return GetNextSiblingItem(item);
    case TVGN_PREVIOUS: return GetPrevSiblingItem(item);
    case TVGN_PARENT: return GetParentItem(item);
    case TVGN_CHILD: return GetChildItem(item);
    case TVGN_CARET: return GetSelectedItem();
    default: return nullptr;
  }
}

BOOL CTreeCtrl::ItemHasChildren(HTREEITEM item) const {
  TreeNode* node = data_ ? data_->Node(item) : nullptr;
  return node && !node->children.empty();
}

std::string CTreeCtrl::GetItemText(HTREEITEM item) const {
  TreeNode* node = data_ ? data_->Node(item) : nullptr;
  return node ? Utf8ToAnsi(node->text) : std::string();
}

std::u16string CTreeCtrl::GetItemTextW(HTREEITEM item) const {
  TreeNode* node = data_ ? data_->Node(item) : nullptr;
  return node ? Utf8ToUtf16(node->text) : std::u16string();
}

BOOL CTreeCtrl::SetItemText(HTREEITEM item, std::string_view text) {
  TreeNode* node = data_ ? data_->Node(item) : nullptr;
  if (!node) return FALSE;
  node->text = AnsiToUtf8(text);
  return TRUE;
}

DWORD_PTR CTreeCtrl::GetItemData(HTREEITEM item) const {
  TreeNode* node = data_ ? data_->Node(item) : nullptr;
  return node ? static_cast<DWORD_PTR>(node->data) : 0;
}

BOOL CTreeCtrl::SetItemData(HTREEITEM item, DWORD_PTR data) {
  TreeNode* node = data_ ? data_->Node(item) : nullptr;
  if (!node) return FALSE;
  node->data = static_cast<LPARAM>(data);
  return TRUE;
}

UINT CTreeCtrl::GetItemState(HTREEITEM item, UINT mask) const {
  TreeNode* node = data_ ? data_->Node(item) : nullptr;
  if (!node) return 0;
  // Selection is kept in selectedNode rather than in the node's state, so it is merged in here.
  UINT state = node->state | (data_->selectedNode == node->handle ? TVIS_SELECTED : 0);
  return state & mask;
}

BOOL CTreeCtrl::SetItemState(HTREEITEM item, UINT state, UINT mask) {
  TreeNode* node = data_ ? data_->Node(item) : nullptr;
  if (!node) return FALSE;
  // TVIS_SELECTED only moves selectedNode; unlike SelectItem, it does not expand the item's
  // parents.
  if (mask & TVIS_SELECTED) {
    if (state & TVIS_SELECTED) {
      data_->selectedNode = node->handle;
    } else if (data_->selectedNode == node->handle) {
      data_->selectedNode = 0;
    }
  }
  // The selected bit is removed from the mask so it is never stored in the node itself.
  mask &= ~TVIS_SELECTED;
  node->state = (node->state & ~mask) | (state & mask);
  return TRUE;
}

BOOL CTreeCtrl::Expand(HTREEITEM item, UINT code) {
  TreeNode* node = data_ ? data_->Node(item) : nullptr;
  // Items without children cannot be expanded or collapsed. Any code other than expand, collapse
  // or toggle returns FALSE and changes nothing.
  if (!node || node->children.empty()) return FALSE;
  bool expand = code == TVE_EXPAND || (code == TVE_TOGGLE && !(node->state & TVIS_EXPANDED));
  if (code != TVE_EXPAND && code != TVE_COLLAPSE && code != TVE_TOGGLE) return FALSE;
  if (expand) {
    node->state |= TVIS_EXPANDED;
  } else {
    node->state &= ~TVIS_EXPANDED;
  }
  return TRUE;
}

// State image 2 is a ticked box and 1 a clear one; an item with no state image reads as unchecked.
BOOL CTreeCtrl::GetCheck(HTREEITEM item) const { return GetItemState(item, TVIS_STATEIMAGEMASK) == INDEXTOSTATEIMAGEMASK(2); }

BOOL CTreeCtrl::SetCheck(HTREEITEM item, BOOL check) {
  return SetItemState(item, INDEXTOSTATEIMAGEMASK(check ? 2 : 1), TVIS_STATEIMAGEMASK);
}

HTREEITEM CTreeCtrl::GetSelectedItem() const {
  if (!data_ || !data_->selectedNode) return nullptr;
  return reinterpret_cast<HTREEITEM>(data_->selectedNode);
}

BOOL CTreeCtrl::SelectItem(HTREEITEM item) {
  if (!data_) return FALSE;
  // A null item clears the selection.
  if (!item) {
    data_->selectedNode = 0;
    return TRUE;
  }
  TreeNode* node = data_->Node(item);
  if (!node) return FALSE;
  // A selected item is shown: its parents open.
  for (TreeNode* p = node->parent; p; p = p->parent) p->state |= TVIS_EXPANDED;
  data_->selectedNode = node->handle;
  return TRUE;
}

// Only visible rows have a rectangle, so an item under a collapsed parent returns FALSE. Trees
// have no header, so row i starts at i * kRowHeight.
BOOL CTreeCtrl::GetItemRect(HTREEITEM item, RECT* rect) const {
  if (!data_ || !rect) return FALSE;
  auto rows = uidetail::VisibleTreeRows(*data_);
  for (size_t i = 0; i < rows.size(); ++i) {
    if (ToHandle(rows[i]) != item) continue;
    int depth = 0;
    for (TreeNode* p = rows[i]->parent; p; p = p->parent) ++depth;
    // Indent is 16 units per level; the width is a 16-unit box, 6 units per UTF-16 unit of text
    // and a 16-unit margin. E.g. "Sent" at depth 1 spans 16 to 72.
    rect->left = depth * 16;
    rect->right = rect->left + 16 + static_cast<LONG>(Utf8ToUtf16(rows[i]->text).size()) * 6 + 16;
    rect->top = static_cast<LONG>(i) * uidetail::kRowHeight;
    rect->bottom = rect->top + uidetail::kRowHeight;
    return TRUE;
  }
  return FALSE;
}

HTREEITEM CTreeCtrl::HitTest(POINT point, UINT* flags) const {
  if (flags) *flags = TVHT_NOWHERE;
  if (!data_) return nullptr;
  // Rows are tested from the top, and a point outside every visible row returns null with
  // TVHT_NOWHERE.
  for (TreeNode* node : uidetail::VisibleTreeRows(*data_)) {
    RECT r;
    if (!GetItemRect(ToHandle(node), &r)) continue;
    if (point.y < r.top || point.y >= r.bottom || point.x < r.left || point.x >= r.right) continue;
    // The first 16 units of a row with a box are the box.
    bool onBox = (node->state & TVIS_STATEIMAGEMASK) && point.x < r.left + 16;
    if (flags) *flags = onBox ? TVHT_ONITEMSTATEICON : TVHT_ONITEMLABEL;
    return ToHandle(node);
  }
  return nullptr;
}
