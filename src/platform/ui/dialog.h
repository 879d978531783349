// Headless dialogs, menus and the notification-area icon. A dialog is made from a template
// that lists its controls; its life cycle is the framework's: DoModal (or Create for a
// modeless dialog) makes the window and the controls, runs OnInitDialog, and hands a modal
// dialog to the process's UI host (msgbox.h), which plays the person until EndDialog; then
// the window and its controls are gone. What a person does reaches the dialog as WM_COMMAND
// and WM_NOTIFY notifications, routed through the dialog's message map to its handlers.
#pragma once

#include "platform/ui/msgbox.h"
#include "platform/ui/window.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class CDataExchange;

struct ControlTemplate {
  int id = IDC_STATIC;
  ControlType type = ControlType::Static;
  // The name that scripts and the text host use ("server", "password"); empty for none.
  // Unnamed, the buttons IDOK and IDCANCEL answer to "ok" and "cancel".
  std::string name;
  std::string text;
  // The kind's styles (ES_PASSWORD, CBS_SORT, LVS_SINGLESEL, TVS_CHECKBOXES, ...) and
  // WS_DISABLED, WS_GROUP (the first radio button of a group).
  DWORD style = 0;
  bool visible = true;
  UINT image = 0;  // pictures: the bitmap's resource id

  ControlTemplate& Hidden() {
    visible = false;
    return *this;
  }
  ControlTemplate& Disabled() {
    style |= WS_DISABLED;
    return *this;
  }
};

// Template entries by kind, as dialog templates list them.
namespace ctl {
ControlTemplate Label(int id, std::string text, std::string name = {});
ControlTemplate Picture(UINT image, int id = IDC_STATIC, std::string name = {});
ControlTemplate Group(int id, std::string text);
ControlTemplate Edit(int id, std::string name, DWORD style = ES_AUTOHSCROLL, std::string text = {});
ControlTemplate Button(int id, std::string name, std::string text, DWORD style = BS_PUSHBUTTON);
ControlTemplate CheckBox(int id, std::string name, std::string text, DWORD style = 0);
// style WS_GROUP on the first button of each group
ControlTemplate Radio(int id, std::string name, std::string text, DWORD style = 0);
ControlTemplate Combo(int id, std::string name, DWORD style = CBS_DROPDOWNLIST);
ControlTemplate ListBox(int id, std::string name, DWORD style = LBS_NOTIFY);
ControlTemplate ListView(int id, std::string name, DWORD style = LVS_REPORT);
ControlTemplate Tree(int id, std::string name, DWORD style = TVS_HASBUTTONS | TVS_HASLINES | TVS_LINESATROOT);
}  // namespace ctl

struct DialogTemplate {
  int id = 0;
  std::string caption;
  std::vector<ControlTemplate> controls;
  std::string fontFace = "MS Sans Serif";
  int fontPoints = 8;
  bool visible = true;  // a modeless dialog is shown once it is initialised
};

class CDialog : public CWnd {
 public:
  explicit CDialog(DialogTemplate dialogTemplate, CWnd* parent = nullptr);
  ~CDialog() override;

  int TemplateId() const { return template_.id; }
  const DialogTemplate& Template() const { return template_; }

  // Runs the dialog modally; the result given to EndDialog, -1 when the template cannot be
  // made (two controls with one id or one name).
  virtual INT_PTR DoModal();
  // Makes a modeless dialog; it stays until DestroyWindow.
  BOOL Create(CWnd* parent = nullptr);
  BOOL DestroyWindow();
  // Ends a modal dialog with this result (a modeless one is hidden).
  void EndDialog(int result);
  bool IsEnded() const { return ended_; }
  int Result() const { return result_; }
  bool IsModal() const { return modal_; }

  virtual BOOL OnInitDialog();  // loads the controls (UpdateData(FALSE)); TRUE: focus the first control
  virtual void OnOK();          // saves the controls (UpdateData(TRUE)) and ends with IDOK
  virtual void OnCancel();      // ends with IDCANCEL
  virtual void OnShowWindow(BOOL /*show*/, UINT /*status*/) {}
  virtual void OnDestroy() {}
  virtual void DoDataExchange(CDataExchange* /*exchange*/) {}
  // Exchanges the members with the controls; FALSE when a value failed its check (the person
  // was told, and the control has the focus).
  BOOL UpdateData(BOOL saveAndValidate = TRUE);

  CWnd* GetDlgItem(int id) const;
  template <class T>
  T* Control(int id) const {
    return dynamic_cast<T*>(GetDlgItem(id));
  }
  // By symbolic name (without regard to case), "#id" or the id's digits.
  CWnd* FindControl(std::string_view nameOrId) const;
  std::vector<CWnd*> Controls() const;  // in template order

  void SetDlgItemText(int id, std::string_view text);
  void SetDlgItemText(int id, std::u16string_view text);
  std::string GetDlgItemText(int id) const;
  void SetDlgItemInt(int id, UINT value, BOOL isSigned = TRUE);
  UINT GetDlgItemInt(int id, BOOL* translated = nullptr, BOOL isSigned = TRUE) const;
  void CheckDlgButton(int id, UINT check);
  UINT IsDlgButtonChecked(int id) const;
  void CheckRadioButton(int firstId, int lastId, int checkId);
  int GetCheckedRadioButton(int firstId, int lastId) const;
  // The radio buttons of the group that id belongs to, in template order.
  std::vector<CWnd*> RadioGroup(int id) const;
  CWnd* GetFocus() const;
  // The button that Enter presses: the one styled BS_DEFPUSHBUTTON, else IDOK.
  int GetDefID() const;

  // WM_COMMAND from a control or a menu: the mapped handler, else OK and Cancel for IDOK and
  // IDCANCEL. FALSE when nothing took it.
  BOOL SendCommand(int id, UINT code = BN_CLICKED);
  // WM_NOTIFY from a control: the mapped handler's result, 0 when none took it.
  LRESULT SendNotify(NMHDR& header);

 protected:
  // The message map. Menu commands arrive as code 0 (BN_CLICKED), as on the platform.
  void MapCommand(UINT code, int id, std::function<void()> handler);
  void MapCommandRange(UINT code, int firstId, int lastId, std::function<void(UINT)> handler);
  void MapNotify(UINT code, int id, std::function<void(NMHDR*, LRESULT*)> handler);
  template <class D>
  void MapCommand(UINT code, int id, void (D::*handler)()) {
    D* self = static_cast<D*>(this);
    MapCommand(code, id, [self, handler] { (self->*handler)(); });
  }
  template <class D>
  void MapCommandRange(UINT code, int firstId, int lastId, void (D::*handler)(UINT)) {
    D* self = static_cast<D*>(this);
    MapCommandRange(code, firstId, lastId, [self, handler](UINT id) { (self->*handler)(id); });
  }
  template <class D>
  void MapNotify(UINT code, int id, void (D::*handler)(NMHDR*, LRESULT*)) {
    D* self = static_cast<D*>(this);
    MapNotify(code, id, [self, handler](NMHDR* h, LRESULT* r) { (self->*handler)(h, r); });
  }

  // Makes the window and controls and runs OnInitDialog; false when the template is bad.
  bool CreateAndInitialise(CWnd* parent, bool modal);

 private:
  friend class CWnd;
  friend class CPropertySheet;
  struct CommandEntry {
    UINT code;
    int first;
    int last;
    std::function<void(UINT)> handler;
  };
  struct NotifyEntry {
    UINT code;
    int id;
    std::function<void(NMHDR*, LRESULT*)> handler;
  };

  bool MakeWindow(CWnd* parent);
  void MoveFocus(uidetail::WindowData* to);
  void ShowChanged(bool show);

  DialogTemplate template_;
  CWnd* parentWnd_;
  std::shared_ptr<uidetail::WindowData> window_;
  std::vector<std::shared_ptr<uidetail::WindowData>> controls_;
  std::vector<std::unique_ptr<CWnd>> itemHandles_;
  uidetail::WindowData* focus_ = nullptr;
  std::vector<CommandEntry> commands_;
  std::vector<NotifyEntry> notifies_;
  bool modal_ = false;
  bool running_ = false;
  bool ended_ = false;
  int result_ = 0;
};

struct MenuItem {
  UINT id = 0;  // 0 for a separator
  std::string text;
};

class Menu {
 public:
  Menu(int resourceId, std::vector<MenuItem> items) : resourceId_(resourceId), items_(std::move(items)) {}
  int ResourceId() const { return resourceId_; }
  const std::vector<MenuItem>& Items() const { return items_; }
  bool SetItemText(UINT id, std::string text);
  const MenuItem* Find(UINT id) const;
  // Shows the menu at the cursor through the UI host; the command chosen, 0 for none.
  UINT TrackPopup() const;

 private:
  int resourceId_;
  std::vector<MenuItem> items_;
};

constexpr UINT NIIF_NONE = 0;
constexpr UINT NIIF_INFO = 1;
constexpr UINT NIIF_WARNING = 2;
constexpr UINT NIIF_ERROR = 3;

// The icon in the notification area: records what the program shows in it. Thread-safe
// (worker threads update it).
class TrayIcon {
 public:
  struct Balloon {
    std::string title;
    std::string text;
    UINT infoFlags = NIIF_NONE;
    UINT timeoutMs = 0;
  };

  // Adds the icon; false when the host has no notification area.
  bool Add(int iconId, std::string tip);
  void Remove();
  void SetVersion(UINT version);
  void SetIcon(int iconId);
  void ShowBalloon(std::string title, std::string text, UINT infoFlags, UINT timeoutMs);

  bool Present() const;
  int Icon() const;
  std::string Tip() const;
  UINT Version() const;
  std::vector<Balloon> Balloons() const;

 private:
  mutable std::mutex lock_;
  bool present_ = false;
  int icon_ = 0;
  std::string tip_;
  UINT version_ = 0;
  std::vector<Balloon> balloons_;
};
