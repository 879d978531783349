// What a person does in a dialog: type into a field, tick a box, pick an item, press a
// button, edit a label, right-click. Both hosts act through Perform, which does what the
// platform does for the same mouse and key presses: the focus moves first (the field left
// behind reports EN_KILLFOCUS), the control changes, and the dialog receives the
// notification. An action that a person could not do (a hidden or disabled control, a
// read-only field, an item that is not there) changes nothing and says why.
#pragma once

#include "platform/win/wintypes.h"

#include <optional>
#include <string>
#include <vector>

class CDialog;
class CPropertySheet;

// A control by its symbolic name, "#id", or id.
struct ControlRef {
  ControlRef(int controlId) : id(controlId) {}
  ControlRef(const char* nameOrId) : name(nameOrId) {}
  ControlRef(std::string nameOrId) : name(std::move(nameOrId)) {}
  int id = 0;
  std::string name;  // empty: by id
  std::string Describe() const;
};

// An item of a combo box, list box, list view or tree: "#n" (its position; in a tree, in the
// order the tree lists all its items) or its text. A tree item may also be named by a path of
// texts joined by "/" ("INBOX/Sent"), from any item down; "\/" stands for a slash in a text.
struct ItemRef {
  ItemRef(int position) : index(position) {}
  ItemRef(const char* text) : ItemRef(std::string(text)) {}
  ItemRef(std::string text);
  int index = -1;
  std::string text;  // when index is -1
  std::string Describe() const;
};

struct UiAction {
  enum class Kind {
    SetText,      // type a text into an edit (or a combo box's edit part)
    Check,        // tick a check box, or check a radio button
    Uncheck,      // clear a check box
    Press,        // click a button, check box or radio button
    Select,       // pick items of a list (none: clear the selection)
    CheckItem,    // tick a tree item's box
    UncheckItem,  // clear a tree item's box
    Expand,
    Collapse,
    EditLabel,    // type a list view item's label (no text: Esc in the label editor)
    RightClick,   // on an item, or on no item
    Focus,        // move the focus (as Tab or a click would)
    Enter,        // the Enter key: the default button
    Escape,       // the Esc key: Cancel
    Page,         // property sheets: show another page
    Apply,        // property sheets: the Apply button
  };
  Kind kind;
  std::optional<ControlRef> control;
  std::vector<ItemRef> items;
  std::optional<std::string> text;

  static UiAction SetText(ControlRef control, std::string text);
  static UiAction Check(ControlRef control, bool check = true);
  static UiAction Press(ControlRef control);
  static UiAction Select(ControlRef control, std::vector<ItemRef> items = {});
  static UiAction CheckItem(ControlRef control, ItemRef item, bool check = true);
  static UiAction Expand(ControlRef control, ItemRef item, bool expand = true);
  // Without an item: the label edit that the program started (CListCtrl::EditLabel).
  static UiAction EditLabel(ControlRef control, std::optional<ItemRef> item, std::optional<std::string> text);
  static UiAction RightClick(ControlRef control, std::optional<ItemRef> item);
  static UiAction Focus(ControlRef control);
  static UiAction Enter();
  static UiAction Escape();
  static UiAction Page(ItemRef page);  // position or title
  static UiAction Apply();

  // Says what the action does, without the text it types (which may be a secret).
  std::string Describe() const;
};

struct [[nodiscard]] ActionResult {
  std::string error;  // empty: done
  bool ok() const { return error.empty(); }
  explicit operator bool() const { return ok(); }
};

ActionResult Perform(CDialog& dialog, const UiAction& action);
// On a sheet: Page, Apply, Enter, Escape, and pressing "ok", "cancel" or "apply" are the
// sheet's; everything else acts on the page shown.
ActionResult Perform(CPropertySheet& sheet, const UiAction& action);

// Ends a dialog that nobody will finish: Cancel as the Esc key gives it, then
// EndDialog(IDCANCEL) when a handler kept it open.
void CancelDialog(CDialog& dialog);
void CancelSheet(CPropertySheet& sheet);
