// Internal to the dialog stand-in: what a window holds. One record per dialog, property sheet
// and control; CWnd objects are handles on it. Not for use outside src/platform/ui.
#pragma once

#include "platform/ui/window.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class CDialog;

namespace uidetail {

struct ListEntry {  // combo box and list box items
  std::string text;
  DWORD_PTR data = 0;
  bool selected = false;  // multiple-selection list boxes
};

struct ListColumn {
  std::string heading;
  int format = LVCFMT_LEFT;
  int width = 0;
};

struct ListViewItem {
  std::vector<std::string> cells;  // column 0 is the label
  LPARAM data = 0;
  UINT state = 0;
};

struct TreeNode {
  UINT_PTR handle = 0;
  std::string text;  // UTF-8
  LPARAM data = 0;
  UINT state = 0;
  TreeNode* parent = nullptr;
  std::vector<TreeNode*> children;
};

struct WindowData {
  WindowData();
  ~WindowData();
  WindowData(const WindowData&) = delete;
  WindowData& operator=(const WindowData&) = delete;

  CDialog* dialog = nullptr;   // the dialog that owns the control (or the dialog itself)
  CWnd* parent = nullptr;      // for dialogs and sheets: the owner window, if any
  ControlType type = ControlType::Static;
  int id = 0;
  std::string name;
  DWORD style = 0;
  DWORD exStyle = 0;
  std::string text;  // UTF-8 (the narrow calls convert from and to the ANSI code page)
  bool enabled = true;
  bool visible = true;
  CFont font;
  UINT image = 0;              // pictures: the resource id of the image shown
  std::vector<CWnd*> handles;  // attached handles, detached when the window goes

  // Edits
  bool modified = false;
  UINT limit = 0;  // 0: no limit
  // Check boxes and radio buttons
  int check = BST_UNCHECKED;
  // Combo boxes and list boxes
  std::vector<ListEntry> entries;
  int curSel = -1;
  // List views
  std::vector<ListColumn> columns;
  std::vector<ListViewItem> rows;
  int editingItem = -1;  // the item whose label is being edited
  // Tree views
  std::map<UINT_PTR, std::unique_ptr<TreeNode>> nodes;
  std::vector<TreeNode*> roots;
  UINT_PTR nextNode = 1;
  UINT_PTR selectedNode = 0;

  // Takes the window off the live list and detaches its handles (the window is destroyed).
  void Retire();
  TreeNode* Node(HTREEITEM item);
  static WindowData* Of(const CWnd& window) { return window.data_; }
  HWND Handle() { return reinterpret_cast<HWND>(this); }
};

// Ends the label edit of a list view: LVN_ENDLABELEDIT with the text (none: cancelled), and
// the label takes the text when the handler accepts it.
void EndLabelEdit(WindowData& list, const std::optional<std::string>& text);

// Whether the handle names a window that exists now.
WindowData* LiveWindow(HWND hwnd);

// Case-insensitive comparison in the ANSI code page, as list sorting and searching use it.
int CompareNoCase(std::string_view a, std::string_view b);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);

// The rows that a list view or tree shows, for hit testing and for placing the cursor: each
// row is kRowHeight high below a header of kHeaderHeight (list views only).
constexpr int kRowHeight = 16;
constexpr int kHeaderHeight = 20;
std::vector<TreeNode*> VisibleTreeRows(const WindowData& tree);
std::vector<TreeNode*> AllTreeRows(const WindowData& tree);  // pre-order, collapsed ones too

}  // namespace uidetail
