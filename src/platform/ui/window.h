// Windows and controls of the headless dialogs. Nothing is drawn: every control keeps its text,
// state, items and selection, and a dialog's handlers read and change them as they would on
// the platform. A CWnd is a handle on a window that its dialog owns: GetDlgItem answers the
// dialog's own handle of each control, and DDX_Control attaches a member object to one. A
// handle whose window has gone answers as the platform does for a destroyed window (empty
// text, FALSE, -1), and changes through it are dropped.
//
// Texts are narrow strings in the ANSI code page, as the system's code holds them. A window and
// a tree item keep their text in Unicode, as the platform does: the narrow calls convert, and
// the wide ones (std::u16string_view) carry a text the code page cannot hold.
//
// Notifications report what a person does (useraction.h). Changes that the program
// makes itself (SetWindowText, SetCurSel, SetItemState, Expand, ...) send none, so a
// handler never runs for a value that the dialog put in itself.
#pragma once

#include "platform/ui/msgbox.h"
#include "platform/ui/uitypes.h"

#include <string>
#include <string_view>
#include <vector>

class CDialog;
namespace uidetail {
struct WindowData;
}

enum class ControlType {
  Static,       // text label
  Picture,      // a bitmap or icon (its resource id)
  GroupBox,
  Edit,
  PushButton,
  CheckBox,     // ticks and clears itself when clicked
  RadioButton,  // checks itself and clears the others of its group when clicked
  ComboBox,
  ListBox,
  ListView,     // report view: columns, items with sub-items
  TreeView,
};

const char* ControlTypeName(ControlType type);

class CFont {
 public:
  CFont();
  BOOL CreateFontIndirect(const LOGFONTA* font);
  // Size in tenths of a point, at 96 dots per inch.
  BOOL CreatePointFont(int pointSize10, LPCSTR faceName);
  int GetLogFont(LOGFONTA* font) const;
  BOOL DeleteObject();
  bool IsCreated() const { return created_; }
  const LOGFONTA& LogFont() const { return font_; }

 private:
  LOGFONTA font_;
  bool created_ = false;
};

class CBitmap {
 public:
  BOOL LoadBitmap(UINT resourceId);
  operator HBITMAP() const { return handle_; }

 private:
  HBITMAP handle_ = nullptr;
};

class CWnd {
 public:
  CWnd() = default;
  virtual ~CWnd();
  CWnd(const CWnd&) = delete;
  CWnd& operator=(const CWnd&) = delete;

  // The handle of a window that exists, or null.
  HWND GetSafeHwnd() const;
  static CWnd* FromHandle(HWND hwnd);

  int GetDlgCtrlID() const;
  // The symbolic name that scripts and the text host use, empty for none.
  std::string GetControlName() const;
  ControlType GetControlType() const;
  CWnd* GetParent() const;

  void SetWindowText(std::string_view text);
  void SetWindowText(std::u16string_view text);
  std::string GetWindowText() const;
  std::u16string GetWindowTextW() const;
  int GetWindowTextLength() const;
  BOOL EnableWindow(BOOL enable = TRUE);  // whether it was disabled before
  BOOL IsWindowEnabled() const;
  BOOL ShowWindow(int showCommand);  // whether it was visible before
  BOOL IsWindowVisible() const;
  DWORD GetStyle() const;
  BOOL ModifyStyle(DWORD remove, DWORD add);
  void SetFont(CFont* font, BOOL redraw = TRUE);
  // The window's font; valid while the window exists.
  CFont* GetFont() const;
  // The dialog's focus moves here; the control that had it is told first.
  CWnd* SetFocus();

  // A message box owned by this window; a null caption is the application's name.
  int MessageBox(LPCSTR text, LPCSTR caption = nullptr, UINT type = MB_OK);

  // Attaches this handle to the window of hwnd (DDX_Control, SubclassDlgItem).
  BOOL Attach(HWND hwnd);
  HWND Detach();

 protected:
  uidetail::WindowData* data_ = nullptr;
  friend struct uidetail::WindowData;
  friend class CDialog;
};

class CStatic : public CWnd {
 public:
  HBITMAP SetBitmap(HBITMAP bitmap);
  HBITMAP GetBitmap() const;
  HICON SetIcon(HICON icon);
  HICON GetIcon() const;
};

class CButton : public CWnd {
 public:
  int GetCheck() const;
  void SetCheck(int check);
};

class CEdit : public CWnd {
 public:
  BOOL SetReadOnly(BOOL readOnly = TRUE);
  BOOL IsReadOnly() const;
  BOOL IsPassword() const;
  BOOL GetModify() const;
  void SetModify(BOOL modified = TRUE);
  // The most characters a person can enter; 0 lifts the limit. The program's own texts are
  // not cut.
  void SetLimitText(UINT maxChars);
  void LimitText(int maxChars = 0) { SetLimitText(static_cast<UINT>(maxChars)); }
  UINT GetLimitText() const;
};

// Items keep their order of insertion unless the box is sorted (CBS_SORT, LBS_SORT), which
// places each added item among the others without regard to case.
class CComboBox : public CWnd {
 public:
  int AddString(std::string_view text);
  int InsertString(int index, std::string_view text);
  int DeleteString(UINT index);
  void ResetContent();
  int GetCount() const;
  int GetCurSel() const;
  int SetCurSel(int index);  // -1 clears; CB_ERR for an index out of range (and clears)
  int GetLBText(int index, std::string& text) const;
  std::string GetLBText(int index) const;
  int GetLBTextLen(int index) const;
  int SetItemData(int index, DWORD_PTR data);
  DWORD_PTR GetItemData(int index) const;  // CB_ERR for an index out of range
  // Case-insensitive search for the first item that begins with (FindString) or equals
  // (FindStringExact) the text, after startAfter, going round to the top.
  int FindString(int startAfter, std::string_view prefix) const;
  int FindStringExact(int startAfter, std::string_view text) const;
  int SelectString(int startAfter, std::string_view prefix);
  BOOL HasEditPart() const;  // CBS_DROPDOWN and CBS_SIMPLE boxes
};

class CListBox : public CWnd {
 public:
  int AddString(std::string_view text);
  int InsertString(int index, std::string_view text);
  int DeleteString(UINT index);
  void ResetContent();
  int GetCount() const;
  int GetText(int index, std::string& text) const;
  std::string GetText(int index) const;
  int GetTextLen(int index) const;
  int SetItemData(int index, DWORD_PTR data);
  DWORD_PTR GetItemData(int index) const;
  // LB_FINDSTRING: case-insensitive prefix search after startAfter, going round to the top.
  int FindString(int startAfter, std::string_view prefix) const;
  int FindStringExact(int startAfter, std::string_view text) const;
  // Single selection
  int GetCurSel() const;
  int SetCurSel(int index);
  // Multiple selection (LBS_MULTIPLESEL, LBS_EXTENDEDSEL)
  int GetSel(int index) const;
  int SetSel(int index, BOOL select = TRUE);  // index -1: every item
  int GetSelCount() const;
  std::vector<int> GetSelItems() const;
  BOOL IsMultipleSelection() const;
};

using POSITION = void*;

// A list view in report view.
class CListCtrl : public CWnd {
 public:
  int InsertColumn(int column, std::string_view heading, int format = LVCFMT_LEFT, int width = -1);
  BOOL DeleteColumn(int column);
  int GetColumnCount() const;
  std::string GetColumnHeading(int column) const;
  // LVSCW_AUTOSIZE sizes to the contents, LVSCW_AUTOSIZE_USEHEADER to contents and heading;
  // widths are recorded as 6 units a character plus 12.
  BOOL SetColumnWidth(int column, int width);
  int GetColumnWidth(int column) const;

  int InsertItem(int index, std::string_view text);
  int InsertItem(const LVITEMA* item);
  BOOL DeleteItem(int index);
  BOOL DeleteAllItems();
  int GetItemCount() const;
  BOOL SetItemText(int index, int subItem, std::string_view text);
  std::string GetItemText(int index, int subItem) const;
  BOOL SetItemData(int index, DWORD_PTR data);
  DWORD_PTR GetItemData(int index) const;
  BOOL SetItemState(int index, UINT state, UINT mask);  // index -1: every item
  UINT GetItemState(int index, UINT mask) const;
  int GetNextItem(int start, int flags) const;
  UINT GetSelectedCount() const;
  POSITION GetFirstSelectedItemPosition() const;
  int GetNextSelectedItem(POSITION& position) const;
  DWORD SetExtendedStyle(DWORD exStyle);
  DWORD GetExtendedStyle() const;
  BOOL EnsureVisible(int, BOOL) { return GetSafeHwnd() != nullptr; }
  // Starts editing the item's label (LVS_EDITLABELS): the person types the new text, and
  // LVN_ENDLABELEDIT reports it. Null when the list does not allow it or a handler refused;
  // otherwise the editor, which has no window of its own here (calls on it do nothing).
  CEdit* EditLabel(int index);
  int EditingItem() const;  // -1: none
  int HitTest(POINT point, UINT* flags = nullptr) const;
  // Where item's row lies (client coordinates); FALSE for no such item.
  BOOL GetItemRect(int index, RECT* rect) const;

 private:
  CEdit labelEditor_;
};

class CTreeCtrl : public CWnd {
 public:
  HTREEITEM InsertItem(std::string_view text, HTREEITEM parent = TVI_ROOT, HTREEITEM after = TVI_LAST);
  HTREEITEM InsertItem(std::u16string_view text, HTREEITEM parent = TVI_ROOT, HTREEITEM after = TVI_LAST);
  HTREEITEM InsertItem(UINT mask, std::string_view text, UINT state, UINT stateMask, LPARAM data,
                       HTREEITEM parent, HTREEITEM after);
  BOOL DeleteItem(HTREEITEM item);
  BOOL DeleteAllItems();
  UINT GetCount() const;
  HTREEITEM GetRootItem() const;
  HTREEITEM GetChildItem(HTREEITEM item) const;
  HTREEITEM GetNextSiblingItem(HTREEITEM item) const;
  HTREEITEM GetPrevSiblingItem(HTREEITEM item) const;
  HTREEITEM GetParentItem(HTREEITEM item) const;
  HTREEITEM GetNextItem(HTREEITEM item, UINT code) const;
  BOOL ItemHasChildren(HTREEITEM item) const;
  std::string GetItemText(HTREEITEM item) const;
  std::u16string GetItemTextW(HTREEITEM item) const;
  BOOL SetItemText(HTREEITEM item, std::string_view text);
  DWORD_PTR GetItemData(HTREEITEM item) const;
  BOOL SetItemData(HTREEITEM item, DWORD_PTR data);
  UINT GetItemState(HTREEITEM item, UINT mask) const;
  BOOL SetItemState(HTREEITEM item, UINT state, UINT mask);
  BOOL Expand(HTREEITEM item, UINT code);
  // Check boxes (TVS_CHECKBOXES): state image 1 is a clear box, 2 a ticked one, 0 none.
  BOOL GetCheck(HTREEITEM item) const;
  BOOL SetCheck(HTREEITEM item, BOOL check = TRUE);
  HTREEITEM GetSelectedItem() const;
  BOOL SelectItem(HTREEITEM item);
  HTREEITEM HitTest(POINT point, UINT* flags = nullptr) const;
  BOOL GetItemRect(HTREEITEM item, RECT* rect) const;
};
