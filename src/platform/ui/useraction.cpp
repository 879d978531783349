#include "platform/ui/useraction.h"

#include "platform/ui/dialog.h"
#include "platform/ui/propsheet.h"
#include "platform/ui/window_data.h"
#include "platform/win/ascii.h"
#include "platform/win/codepage.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>

using uidetail::TreeNode;
using uidetail::WindowData;

namespace {

// Done leaves the reason empty. Refused carries the text that explains to the person why nothing
// was done.
ActionResult Done() { return {}; }
ActionResult Refused(std::string why) { return {std::move(why)}; }

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// The dialog has not gone and not ended since the action began.
bool Open(CDialog& dialog) { return dialog.GetSafeHwnd() && !dialog.IsEnded(); }

// A handle of its own on the control: it goes null when a handler takes the window down.
template <class T>
struct Held {
  // Holds its own object attached to the control's window, so Alive reports correctly even after
  // the caller's CWnd is gone. Data() dereferences WindowData::Of without a check, so call it only
  // while Alive.
  explicit Held(CWnd& control) { handle.Attach(control.GetSafeHwnd()); }
  T handle;
  bool Alive() const { return handle.GetSafeHwnd() != nullptr; }
  T* operator->() { return &handle; }
  WindowData& Data() { return *WindowData::Of(handle); }
};

// An unnamed control is shown by its id, for example "#1001", the same form ControlRef::Describe
// uses.
std::string Name(CWnd& control) {
  std::string name = control.GetControlName();
  return name.empty() ? "#" + std::to_string(control.GetDlgCtrlID()) : name;
}

NMHDR Header(CWnd& control, UINT code) {
  return NMHDR{control.GetSafeHwnd(), static_cast<UINT_PTR>(control.GetDlgCtrlID()), code};
}

// Sets the cursor to the rectangle's centre: {0, 20, 100, 40} gives (50, 30).
void PlaceCursor(const RECT& r) { SetCursorPos((r.left + r.right) / 2, (r.top + r.bottom) / 2); }

// A label being edited in any list view of the dialog is taken as it stands, as a click
// elsewhere takes it on the platform.
void FinishLabelEdits(CDialog& dialog, CWnd* except) {
  for (CWnd* c : dialog.Controls()) {
    if (c == except || c->GetControlType() != ControlType::ListView) continue;
    WindowData* d = WindowData::Of(*c);
    // The range check skips a list whose edit index no longer names a row. The edit ends with the
    // text of the row's first cell.
    if (d && d->editingItem >= 0 && d->editingItem < static_cast<int>(d->rows.size()))
      uidetail::EndLabelEdit(*d, d->rows[d->editingItem].cells.at(0));
  }
}

// ---- finding items ----

template <class Box>
std::optional<int> FindListEntry(Box& box, int count, const ItemRef& item) {
  // A "#n" reference is only an index: one past the end is "not found" and is never retried as a
  // text search.
  if (item.index >= 0) {
    if (item.index < count) return item.index;
    return std::nullopt;
  }
  // An exact text match comes first; only then does the box's own FindStringExact search the whole
  // list, starting from the top (-1).
  for (int i = 0; i < count; ++i) {
    std::string text;
    if constexpr (std::is_same_v<Box, CComboBox>) {
      box.GetLBText(i, text);
    } else {
      box.GetText(i, text);
    }
    if (text == item.text) return i;
  }
  int found = box.FindStringExact(-1, item.text);
  return found >= 0 ? std::optional<int>(found) : std::nullopt;
}

// Only the first column is compared. An exact match wins over a case-insensitive one, so with rows
// "inbox" and "Inbox", the name "Inbox" picks the second row.
std::optional<int> FindViewItem(CListCtrl& list, const ItemRef& item) {
  int count = list.GetItemCount();
  if (item.index >= 0) return item.index < count ? std::optional<int>(item.index) : std::nullopt;
  for (int i = 0; i < count; ++i)
    if (list.GetItemText(i, 0) == item.text) return i;
  for (int i = 0; i < count; ++i)
    if (uidetail::CompareNoCase(list.GetItemText(i, 0), item.text) == 0) return i;
  return std::nullopt;
}

// Splits at "/", with "\/" standing for a slash inside a name. "Mail/a\/b/x" gives ["Mail", "a/b",
// "x"]. A backslash before anything else is kept. An empty path gives one empty part, and a
// trailing "/" gives an empty last part.
std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> parts;
  std::string part;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '\\' && i + 1 < path.size() && path[i + 1] == '/') {
      part += '/';
      ++i;
    } else if (path[i] == '/') {
      parts.push_back(part);
      part.clear();
    } else {
      part += path[i];
    }
  }
  parts.push_back(part);
  return parts;
}

// Whether an item's text (UTF-8) is the one named: in the ANSI code page, or in UTF-8 for a
// text the code page cannot hold.
bool Names(const std::string& itemText, const std::string& named) {
  std::string ansi;
  return Utf8ToAnsiExact(itemText, ansi) ? ansi == named : itemText == named;
}

// The tree item, or why there is none.
TreeNode* FindTreeNode(WindowData& tree, const ItemRef& item, std::string& why) {
  // Indexes count through the rows in the order AllTreeRows returns them.
  std::vector<TreeNode*> all = uidetail::AllTreeRows(tree);
  if (item.index >= 0) {
    if (item.index < static_cast<int>(all.size())) return all[item.index];
    why = "has no item #" + std::to_string(item.index);
    return nullptr;
  }
  // The whole text is first tried as one name, so a unique item whose name contains "/" is found
  // without escaping. Two or more items of that name are refused rather than picking one.
  std::vector<TreeNode*> named;
  for (TreeNode* n : all)
    if (Names(n->text, item.text)) named.push_back(n);
  if (named.size() == 1) return named.front();
  if (named.size() > 1) {
    why = "has several items named " + Quoted(item.text) + "; name it by its path";
    return nullptr;
  }
  // A path may begin at any item; it must name one.
  std::vector<std::string> parts = SplitPath(item.text);
  std::vector<TreeNode*> found;
  for (TreeNode* start : all) {
    if (!Names(start->text, parts[0])) continue;
    TreeNode* at = start;
    for (size_t i = 1; at && i < parts.size(); ++i) {
      auto next = std::find_if(at->children.begin(), at->children.end(), [&](TreeNode* n) { return Names(n->text, parts[i]); });
      at = next == at->children.end() ? nullptr : *next;
    }
    if (at && parts.size() > 1) found.push_back(at);
  }
  if (found.size() == 1) return found.front();
  why = found.empty() ? "has no item " + Quoted(item.text)
                      : "has several items at " + Quoted(item.text) + "; name it by a longer path";
  return nullptr;
}

// A person reaches only the items that the tree shows; why not this one, if so.
std::string Unreachable(const TreeNode* node, CWnd& tree) {
  // Walks up the ancestors and names the nearest one that is collapsed.
  for (const TreeNode* p = node->parent; p; p = p->parent)
    if (!(p->state & TVIS_EXPANDED))
      return "item " + Quoted(node->text) + " of " + Name(tree) + " is inside " + Quoted(p->text) +
             ", which is closed: expand it first";
  return {};
}

// The tree item that a person can reach, or why not (in why).
TreeNode* ReachTreeNode(WindowData& tree, CWnd& control, const ItemRef& item, std::string& why) {
  // The reason gets the control's name in front, for example: folders has no item "x".
  TreeNode* node = FindTreeNode(tree, item, why);
  if (!node) {
    why = Name(control) + " " + why;
    return nullptr;
  }
  why = Unreachable(node, control);
  return why.empty() ? node : nullptr;
}

// ---- what a person does ----

ActionResult Click(CDialog& dialog, CWnd& control) {
  // Focus comes first, as with a real click. The clicked radio button is checked only after the
  // group is cleared, so it ends up checked even when RadioGroup lists it. Push buttons change no
  // state and only send BN_CLICKED.
  Held<CButton> button(control);
  button->SetFocus();
  if (!button.Alive() || !Open(dialog)) return Done();
  if (button->GetControlType() == ControlType::CheckBox) {
    button->SetCheck(button->GetCheck() == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED);
  } else if (button->GetControlType() == ControlType::RadioButton) {
    for (CWnd* other : dialog.RadioGroup(button->GetDlgCtrlID())) static_cast<CButton*>(other)->SetCheck(BST_UNCHECKED);
    button->SetCheck(BST_CHECKED);
  }
  dialog.SendCommand(button->GetDlgCtrlID(), BN_CLICKED);
  return Done();
}

ActionResult TypeText(CDialog& dialog, CWnd& control, std::string text) {
  // Clearing the selection first keeps the typed text from being read as one of the items.
  if (control.GetControlType() == ControlType::ComboBox) {
    Held<CComboBox> box(control);
    if (!box->HasEditPart()) return Refused(Name(control) + " is a drop-down list: select one of its items");
    box->SetFocus();
    if (!box.Alive() || !Open(dialog)) return Done();
    box->SetCurSel(-1);
    box->SetWindowText(text);
    dialog.SendCommand(box->GetDlgCtrlID(), CBN_EDITUPDATE);
    if (box.Alive() && Open(dialog)) dialog.SendCommand(box->GetDlgCtrlID(), CBN_EDITCHANGE);
    return Done();
  }
  // All checks run before the focus moves, so refused text sends no message at all.
  if (control.GetControlType() != ControlType::Edit)
    return Refused(Name(control) + " is a " + ControlTypeName(control.GetControlType()) + ": it takes no text");
  Held<CEdit> edit(control);
  DWORD style = edit->GetStyle();
  if (style & ES_READONLY) return Refused(Name(control) + " is read-only");
  if (!(style & ES_MULTILINE) && text.find_first_of("\r\n") != std::string::npos)
    return Refused(Name(control) + " takes a single line");
  if ((style & ES_NUMBER) && !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return Refused(Name(control) + " takes digits only");
  edit->SetFocus();
  if (!edit.Alive() || !Open(dialog)) return Done();
  // The platform takes no more characters than the limit allows.
  bool full = edit->GetLimitText() != 0 && text.size() > edit->GetLimitText();
  if (full) text.resize(edit->GetLimitText());
  edit->SetWindowText(text);
  // Marks the text as changed, as typing would.
  edit->SetModify(TRUE);
  int id = edit->GetDlgCtrlID();
  // With a limit of 5, "123456" is stored as "12345", and EN_MAXTEXT is sent before EN_UPDATE and
  // EN_CHANGE.
  if (full) dialog.SendCommand(id, EN_MAXTEXT);
  if (edit.Alive() && Open(dialog)) dialog.SendCommand(id, EN_UPDATE);
  if (edit.Alive() && Open(dialog)) dialog.SendCommand(id, EN_CHANGE);
  return Done();
}

ActionResult SelectInCombo(CDialog& dialog, CWnd& control, const std::vector<ItemRef>& items) {
  Held<CComboBox> box(control);
  if (items.size() != 1) return Refused("pick one item of " + Name(control));
  std::optional<int> index = FindListEntry(box.handle, box->GetCount(), items.front());
  if (!index) return Refused(Name(control) + " has no item " + items.front().Describe());
  box->SetFocus();
  if (!box.Alive() || !Open(dialog)) return Done();
  // Picking the item that is already selected sends no CBN_SELCHANGE.
  if (box->GetCurSel() == *index) return Done();
  box->SetCurSel(*index);
  dialog.SendCommand(box->GetDlgCtrlID(), CBN_SELCHANGE);
  return Done();
}

ActionResult SelectInListBox(CDialog& dialog, CWnd& control, const std::vector<ItemRef>& items) {
  Held<CListBox> box(control);
  if (box->GetStyle() & LBS_NOSEL) return Refused("the items of " + Name(control) + " cannot be selected");
  // A set, so naming one item twice, for example "#2" and its text, counts once. A
  // single-selection box then needs exactly one distinct item.
  std::set<int> wanted;
  for (const ItemRef& item : items) {
    std::optional<int> index = FindListEntry(box.handle, box->GetCount(), item);
    if (!index) return Refused(Name(control) + " has no item " + item.Describe());
    wanted.insert(*index);
  }
  bool multiple = box->IsMultipleSelection();
  if (!multiple && wanted.size() != 1) return Refused("pick one item of " + Name(control));
  box->SetFocus();
  if (!box.Alive() || !Open(dialog)) return Done();
  bool changed = false;
  if (multiple) {
    // Only items whose state differs are changed. One LBN_SELCHANGE covers them all, and it is
    // sent only if something changed.
    for (int i = 0; i < box->GetCount(); ++i) {
      BOOL want = wanted.count(i) ? TRUE : FALSE;
      if (box->GetSel(i) != want) {
        box->SetSel(i, want);
        changed = true;
      }
    }
  } else if (box->GetCurSel() != *wanted.begin()) {
    box->SetCurSel(*wanted.begin());
    changed = true;
  }
  if (changed && (box->GetStyle() & LBS_NOTIFY)) dialog.SendCommand(box->GetDlgCtrlID(), LBN_SELCHANGE);
  return Done();
}

// Sets the list view's selection to exactly these items, reporting each item whose state
// changes (those that lose the selection first); the last one gets the focus mark.
void SetViewSelection(CDialog& dialog, Held<CListCtrl>& list, const std::vector<int>& wanted) {
  // Pass 0 reports the items that lose the selection, and pass 1 reports the rest. Going from {1}
  // to {2}, item 1 is reported clearing its bits first, then item 2 gaining SELECTED | FOCUSED.
  // With nothing wanted, every item is cleared and the focus mark stays where it was.
  std::set<int> want(wanted.begin(), wanted.end());
  int focusItem = wanted.empty() ? -1 : wanted.back();
  for (int pass = 0; pass < 2; ++pass) {
    // The count and the dialog are rechecked for every item, since a handler may add or remove
    // rows or close the dialog.
    for (int i = 0; list.Alive() && Open(dialog) && i < list->GetItemCount(); ++i) {
      UINT before = list->GetItemState(i, LVIS_SELECTED | LVIS_FOCUSED);
      UINT after = want.count(i) ? LVIS_SELECTED : 0;
      if (focusItem >= 0) {
        after |= i == focusItem ? LVIS_FOCUSED : 0;
      } else {
        after |= before & LVIS_FOCUSED;
      }
      if (before == after) continue;
      bool losing = (before & LVIS_SELECTED) && !(after & LVIS_SELECTED);
      if ((pass == 0) != losing) continue;
      // The row data is fetched again for every item because a handler may have rebuilt the rows.
      WindowData& d = list.Data();
      d.rows[i].state = (d.rows[i].state & ~(LVIS_SELECTED | LVIS_FOCUSED)) | after;
      NMLISTVIEW change{};
      change.hdr = Header(list.handle, LVN_ITEMCHANGED);
      change.iItem = i;
      change.uNewState = after;
      change.uOldState = before;
      change.uChanged = LVIF_STATE;
      change.lParam = d.rows[i].data;
      dialog.SendNotify(change.hdr);
    }
  }
}

ActionResult SelectInView(CDialog& dialog, CWnd& control, const std::vector<ItemRef>& items) {
  Held<CListCtrl> list(control);
  if ((list->GetStyle() & LVS_SINGLESEL) && items.size() > 1) return Refused(Name(control) + " takes one selected item");
  std::vector<int> wanted;
  for (const ItemRef& item : items) {
    std::optional<int> index = FindViewItem(list.handle, item);
    if (!index) return Refused(Name(control) + " has no item " + item.Describe());
    // Duplicates keep their first place. The last item named gets the focus mark and the cursor,
    // and naming no items clears the selection.
    if (std::find(wanted.begin(), wanted.end(), *index) == wanted.end()) wanted.push_back(*index);
  }
  list->SetFocus();
  if (!list.Alive() || !Open(dialog)) return Done();
  RECT r;
  if (!wanted.empty() && list->GetItemRect(wanted.back(), &r)) PlaceCursor(r);
  SetViewSelection(dialog, list, wanted);
  return Done();
}

// Each node's handle is stored as its HTREEITEM. A null node leaves that item zero, as an expand
// notification has no old item.
NMTREEVIEWA TreeChange(CWnd& tree, UINT code, UINT action, TreeNode* oldNode, TreeNode* newNode) {
  NMTREEVIEWA n{};
  n.hdr = Header(tree, code);
  n.action = action;
  n.itemOld.mask = n.itemNew.mask = TVIF_HANDLE | TVIF_PARAM | TVIF_STATE;
  if (oldNode) {
    n.itemOld.hItem = reinterpret_cast<HTREEITEM>(oldNode->handle);
    n.itemOld.lParam = oldNode->data;
    n.itemOld.state = oldNode->state;
  }
  if (newNode) {
    n.itemNew.hItem = reinterpret_cast<HTREEITEM>(newNode->handle);
    n.itemNew.lParam = newNode->data;
    n.itemNew.state = newNode->state;
  }
  return n;
}

ActionResult SelectInTree(CDialog& dialog, CWnd& control, const std::vector<ItemRef>& items) {
  Held<CTreeCtrl> tree(control);
  if (items.size() != 1) return Refused("pick one item of " + Name(control));
  std::string why;
  TreeNode* node = ReachTreeNode(tree.Data(), control, items.front(), why);
  if (!node) return Refused(why);
  HTREEITEM item = reinterpret_cast<HTREEITEM>(node->handle);
  tree->SetFocus();
  if (!tree.Alive() || !Open(dialog)) return Done();
  RECT r;
  if (tree->GetItemRect(item, &r)) PlaceCursor(r);
  // Selecting the item that is already selected sends nothing.
  if (tree->GetSelectedItem() == item) return Done();
  TreeNode* old = tree.Data().Node(tree->GetSelectedItem());
  NMTREEVIEWA changing = TreeChange(tree.handle, TVN_SELCHANGING, TVC_BYMOUSE, old, node);
  // A nonzero result from TVN_SELCHANGING vetoes the change.
  if (dialog.SendNotify(changing.hdr)) return Done();  // the program kept the old selection
  // The target is looked up again by handle, since a handler may have deleted it. The old item is
  // read again too, as a handler may have moved the selection.
  if (!tree.Alive() || !Open(dialog) || !tree.Data().Node(item)) return Done();
  old = tree.Data().Node(tree->GetSelectedItem());
  tree->SelectItem(item);
  NMTREEVIEWA changed = TreeChange(tree.handle, TVN_SELCHANGED, TVC_BYMOUSE, old, tree.Data().Node(item));
  dialog.SendNotify(changed.hdr);
  return Done();
}

ActionResult TickTreeItem(CDialog& dialog, CWnd& control, const ItemRef& item, bool check) {
  Held<CTreeCtrl> tree(control);
  std::string why;
  TreeNode* node = ReachTreeNode(tree.Data(), control, item, why);
  if (!node) return Refused(why);
  // The check state is the state image index, for example state 0x2000 gives image 2 (ticked).
  UINT image = (node->state & TVIS_STATEIMAGEMASK) >> 12;
  if (image == 0) return Refused("item " + Quoted(node->text) + " of " + Name(control) + " has no check box");
  if ((image == 2) == check) return Done();
  HTREEITEM handle = reinterpret_cast<HTREEITEM>(node->handle);
  tree->SetFocus();
  if (!tree.Alive() || !Open(dialog)) return Done();
  RECT r;
  if (tree->GetItemRect(handle, &r)) SetCursorPos(r.left + 8, (r.top + r.bottom) / 2);
  // The click comes first; the box changes after it, as on the platform.
  NMHDR click = Header(tree.handle, NM_CLICK);
  dialog.SendNotify(click);
  // The earlier node pointer may not hold after a handler runs, so the node is found again by its
  // handle.
  if (!tree.Alive() || !Open(dialog) || !(node = tree.Data().Node(handle))) return Done();
  UINT oldState = node->state;
  UINT newState = (oldState & ~TVIS_STATEIMAGEMASK) | INDEXTOSTATEIMAGEMASK(check ? 2 : 1);
  NMTVITEMCHANGE change{};
  change.hdr = Header(tree.handle, TVN_ITEMCHANGING);
  change.uChanged = TVIF_STATE;
  change.hItem = handle;
  change.uStateOld = oldState;
  change.uStateNew = newState;
  change.lParam = node->data;
  // A nonzero result vetoes the change, matching the platform's TVN_ITEMCHANGING.
  if (dialog.SendNotify(change.hdr)) return Done();  // the program kept the box as it was
  if (!tree.Alive() || !Open(dialog) || !(node = tree.Data().Node(handle))) return Done();
  // Rebuilt from the current state so that bits a TVN_ITEMCHANGING handler changed are kept. Only
  // the check box image is replaced.
  change.uStateOld = node->state;
  change.uStateNew = newState = (node->state & ~TVIS_STATEIMAGEMASK) | INDEXTOSTATEIMAGEMASK(check ? 2 : 1);
  node->state = newState;
  change.hdr.code = TVN_ITEMCHANGED;
  dialog.SendNotify(change.hdr);
  return Done();
}

ActionResult ExpandTreeItem(CDialog& dialog, CWnd& control, const ItemRef& item, bool expand) {
  Held<CTreeCtrl> tree(control);
  std::string why;
  TreeNode* node = ReachTreeNode(tree.Data(), control, item, why);
  if (!node) return Refused(why);
  // A leaf cannot be expanded, and one already in the wanted state is left without messages.
  if (node->children.empty()) return Refused("item " + Quoted(node->text) + " of " + Name(control) + " has no items below it");
  if (((node->state & TVIS_EXPANDED) != 0) == expand) return Done();
  HTREEITEM handle = reinterpret_cast<HTREEITEM>(node->handle);
  tree->SetFocus();
  if (!tree.Alive() || !Open(dialog) || !(node = tree.Data().Node(handle))) return Done();
  UINT action = expand ? TVE_EXPAND : TVE_COLLAPSE;
  NMTREEVIEWA expanding = TreeChange(tree.handle, TVN_ITEMEXPANDING, action, nullptr, node);
  if (dialog.SendNotify(expanding.hdr)) return Done();
  if (!tree.Alive() || !Open(dialog) || !tree.Data().Node(handle)) return Done();
  tree->Expand(handle, action);
  NMTREEVIEWA expanded = TreeChange(tree.handle, TVN_ITEMEXPANDED, action, nullptr, tree.Data().Node(handle));
  dialog.SendNotify(expanded.hdr);
  return Done();
}

ActionResult EditViewLabel(CDialog& dialog, CWnd& control, const std::vector<ItemRef>& items,
                           const std::optional<std::string>& text) {
  Held<CListCtrl> list(control);
  if (!(list->GetStyle() & LVS_EDITLABELS)) return Refused("the labels of " + Name(control) + " cannot be edited");
  // Without an item, the label being edited is ended with the given text; a text of nullopt ends
  // it as cancelled. Naming a different item first finishes every other edit in the dialog, then
  // starts an edit on that item.
  if (items.empty()) {
    if (list->EditingItem() < 0) return Refused("no label of " + Name(control) + " is being edited");
  } else {
    std::optional<int> index = FindViewItem(list.handle, items.front());
    if (!index) return Refused(Name(control) + " has no item " + items.front().Describe());
    if (list->EditingItem() != *index) {
      FinishLabelEdits(dialog, nullptr);
      if (!list.Alive() || !Open(dialog)) return Done();
      RECT r;
      if (list->GetItemRect(*index, &r)) PlaceCursor(r);
      // EditLabel fails when the edit did not start. If the dialog went meanwhile, that is not
      // reported as a refusal.
      if (!list->EditLabel(*index))
        return list.Alive() && Open(dialog) ? Refused("the program did not let the label be edited") : Done();
    }
  }
  if (!list.Alive() || !Open(dialog)) return Done();
  uidetail::EndLabelEdit(list.Data(), text);
  return Done();
}

ActionResult RightClickOn(CDialog& dialog, CWnd& control, const std::vector<ItemRef>& items) {
  ControlType type = control.GetControlType();
  if (type == ControlType::ListView) {
    Held<CListCtrl> list(control);
    std::optional<int> index;
    if (!items.empty()) {
      index = FindViewItem(list.handle, items.front());
      if (!index) return Refused(Name(control) + " has no item " + items.front().Describe());
    }
    list->SetFocus();
    if (!list.Alive() || !Open(dialog)) return Done();
    // When no item is named, the click lands on the empty row just below the last one, at header
    // height plus count times row height.
    RECT r{0, 0, 100, uidetail::kHeaderHeight};
    if (index) {
      list->GetItemRect(*index, &r);
      // A right click on an item that is not selected selects it alone.
      if (!list->GetItemState(*index, LVIS_SELECTED)) SetViewSelection(dialog, list, {*index});
      if (!list.Alive() || !Open(dialog)) return Done();
    } else {
      r.top = uidetail::kHeaderHeight + list->GetItemCount() * uidetail::kRowHeight;
      r.bottom = r.top + uidetail::kRowHeight;
    }
    PlaceCursor(r);
    NMITEMACTIVATE click{};
    click.hdr = Header(list.handle, NM_RCLICK);
    // iItem is -1 for a click that hits no item.
    click.iItem = index.value_or(-1);
    click.ptAction = {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
    dialog.SendNotify(click.hdr);
    return Done();
  }
  if (type == ControlType::TreeView) {
    Held<CTreeCtrl> tree(control);
    RECT r{0, 0, 100, uidetail::kRowHeight};
    if (!items.empty()) {
      std::string why;
      TreeNode* node = ReachTreeNode(tree.Data(), control, items.front(), why);
      if (!node) return Refused(why);
      tree->GetItemRect(reinterpret_cast<HTREEITEM>(node->handle), &r);
    } else {
      // As with a list view, an unnamed click lands below the last row, counting only the rows the
      // tree shows.
      r.top = static_cast<LONG>(uidetail::VisibleTreeRows(tree.Data()).size()) * uidetail::kRowHeight;
      r.bottom = r.top + uidetail::kRowHeight;
    }
    tree->SetFocus();
    if (!tree.Alive() || !Open(dialog)) return Done();
    PlaceCursor(r);
    NMHDR click = Header(tree.handle, NM_RCLICK);
    dialog.SendNotify(click);
    return Done();
  }
  return Refused(Name(control) + " is a " + ControlTypeName(type) + ": it has no items to click");
}

CWnd* Resolve(CDialog& dialog, const ControlRef& ref) {
  // A name takes precedence; an empty name means the ref is an id.
  return ref.name.empty() ? dialog.GetDlgItem(ref.id) : dialog.FindControl(ref.name);
}

ActionResult PressKey(CDialog& dialog, int id) {
  CWnd* button = dialog.GetDlgItem(id);
  // With no control of that id, the command is still sent, so Enter or Esc reaches the dialog even
  // without such a button.
  if (button && (!button->IsWindowEnabled() || !button->IsWindowVisible()))
    return Refused(Name(*button) + (button->IsWindowEnabled() ? " is hidden" : " is disabled"));
  FinishLabelEdits(dialog, nullptr);
  if (!Open(dialog)) return Done();
  dialog.SendCommand(id, BN_CLICKED);
  return Done();
}

}  // namespace

std::string ControlRef::Describe() const { return name.empty() ? "#" + std::to_string(id) : name; }

ItemRef::ItemRef(std::string itemText) {
  // "#3" becomes index 3. "#", "#-1", "#3a" and anything not fully a non-negative number stay as
  // text, so an item really named "#x" can still be picked.
  if (itemText.size() > 1 && itemText[0] == '#') {
    int value = 0;
    auto [end, ec] = std::from_chars(itemText.data() + 1, itemText.data() + itemText.size(), value);
    if (ec == std::errc() && end == itemText.data() + itemText.size() && value >= 0) {
      index = value;
      return;
    }
  }
  text = std::move(itemText);
}

std::string ItemRef::Describe() const { return index >= 0 ? "#" + std::to_string(index) : Quoted(text); }

UiAction UiAction::SetText(ControlRef control, std::string text) { return {Kind::SetText, control, {}, std::move(text)}; }
UiAction UiAction::Check(ControlRef control, bool check) {
  return {check ? Kind::Check : Kind::Uncheck, control, {}, std::nullopt};
}
UiAction UiAction::Press(ControlRef control) { return {Kind::Press, control, {}, std::nullopt}; }
UiAction UiAction::Select(ControlRef control, std::vector<ItemRef> items) {
  return {Kind::Select, control, std::move(items), std::nullopt};
}
UiAction UiAction::CheckItem(ControlRef control, ItemRef item, bool check) {
  return {check ? Kind::CheckItem : Kind::UncheckItem, control, {item}, std::nullopt};
}
UiAction UiAction::Expand(ControlRef control, ItemRef item, bool expand) {
  return {expand ? Kind::Expand : Kind::Collapse, control, {item}, std::nullopt};
}
// Label and right-click take at most one item; none means the current edit or an empty spot.
UiAction UiAction::EditLabel(ControlRef control, std::optional<ItemRef> item, std::optional<std::string> text) {
  UiAction a{Kind::EditLabel, control, {}, std::move(text)};
  if (item) a.items.push_back(*item);
  return a;
}
UiAction UiAction::RightClick(ControlRef control, std::optional<ItemRef> item) {
  UiAction a{Kind::RightClick, control, {}, std::nullopt};
  if (item) a.items.push_back(*item);
  return a;
}
UiAction UiAction::Focus(ControlRef control) { return {Kind::Focus, control, {}, std::nullopt}; }
UiAction UiAction::Enter() { return {Kind::Enter, std::nullopt, {}, std::nullopt}; }
UiAction UiAction::Escape() { return {Kind::Escape, std::nullopt, {}, std::nullopt}; }
UiAction UiAction::Page(ItemRef page) { return {Kind::Page, std::nullopt, {page}, std::nullopt}; }
UiAction UiAction::Apply() { return {Kind::Apply, std::nullopt, {}, std::nullopt}; }

// Check and CheckItem both read "check"; they differ only by the items that follow.
std::string UiAction::Describe() const {
  std::string c = control ? " " + control->Describe() : std::string();
  std::string list;
  for (const ItemRef& i : items) list += " " + i.Describe();
  switch (kind) {
    case Kind::SetText: return "set" + c;
    case Kind::Check: return "check" + c;
    case Kind::Uncheck: return "uncheck" + c;
    case Kind::Press: return "press" + c;
    case Kind::Select: return "select" + c + list;
    case Kind::CheckItem: return "check" + c + list;
    case Kind::UncheckItem: return "uncheck" + c + list;
    case Kind::Expand: return "expand" + c + list;
    case Kind::Collapse: return "collapse" + c + list;
    case Kind::EditLabel: return "label" + c + list + (text ? "" : " (cancelled)");
    case Kind::RightClick: return "right-click" + c + list;
    case Kind::Focus: return "focus" + c;
    case Kind::Enter: return "enter";
    case Kind::Escape: return "esc";
    case Kind::Page: return "page" + list;
    case Kind::Apply: return "apply";
  }
  return "?";
}

// The open and ended checks come first, so every action on a closed dialog is refused. Enter
// presses the default button's id, and Esc presses IDCANCEL.
ActionResult Perform(CDialog& dialog, const UiAction& action) {
  using Kind = UiAction::Kind;
  if (!dialog.GetSafeHwnd()) return Refused("the dialog is not open");
  if (dialog.IsEnded()) return Refused("the dialog has ended");
  switch (action.kind) {
    case Kind::Enter: return PressKey(dialog, dialog.GetDefID());
    case Kind::Escape: return PressKey(dialog, IDCANCEL);
    case Kind::Page:
    case Kind::Apply: return Refused(action.Describe() + ": not a property sheet");
    default: break;
  }
  if (!action.control) return Refused(action.Describe() + ": which control?");
  CWnd* control = Resolve(dialog, *action.control);
  if (!control) return Refused("no control " + action.control->Describe());
  if (!control->IsWindowVisible()) return Refused(Name(*control) + " is hidden");
  if (!control->IsWindowEnabled()) return Refused(Name(*control) + " is disabled");
  // A label action is left out here because EditViewLabel ends or starts the edits itself, and
  // finishing here would take the text that is meant to be replaced.
  if (action.kind != Kind::EditLabel) {
    FinishLabelEdits(dialog, nullptr);
    if (!Open(dialog)) return Done();
  }
  ControlType type = control->GetControlType();
  switch (action.kind) {
    case Kind::SetText: return TypeText(dialog, *control, action.text.value_or(""));
    case Kind::Check:
    case Kind::Uncheck: {
      bool check = action.kind == Kind::Check;
      if (type == ControlType::TreeView && !action.items.empty())
        return TickTreeItem(dialog, *control, action.items.front(), check);
      if (type == ControlType::RadioButton) {
        if (!check) return Refused("a radio button is cleared by checking another of its group");
        // Checking a radio button that is already checked sends nothing.
        return static_cast<CButton*>(control)->GetCheck() == BST_CHECKED ? Done() : Click(dialog, *control);
      }
      if (type != ControlType::CheckBox) return Refused(Name(*control) + " is a " + ControlTypeName(type) + ", not a check box");
      if ((static_cast<CButton*>(control)->GetCheck() == BST_CHECKED) == check) return Done();
      return Click(dialog, *control);
    }
    case Kind::Press:
      if (type != ControlType::PushButton && type != ControlType::CheckBox && type != ControlType::RadioButton)
        return Refused(Name(*control) + " is a " + ControlTypeName(type) + ", not a button");
      return Click(dialog, *control);
    case Kind::Select:
      switch (type) {
        case ControlType::ComboBox: return SelectInCombo(dialog, *control, action.items);
        case ControlType::ListBox: return SelectInListBox(dialog, *control, action.items);
        case ControlType::ListView: return SelectInView(dialog, *control, action.items);
        case ControlType::TreeView: return SelectInTree(dialog, *control, action.items);
        default: return Refused(Name(*control) + " is a " + ControlTypeName(type) + ": it has no items");
      }
    case Kind::CheckItem:
    case Kind::UncheckItem:
      if (type != ControlType::TreeView || action.items.empty()) return Refused(Name(*control) + " has no item boxes");
      return TickTreeItem(dialog, *control, action.items.front(), action.kind == Kind::CheckItem);
    case Kind::Expand:
    case Kind::Collapse:
      if (type != ControlType::TreeView || action.items.empty()) return Refused(Name(*control) + " is not a tree");
      return ExpandTreeItem(dialog, *control, action.items.front(), action.kind == Kind::Expand);
    case Kind::EditLabel:
      if (type != ControlType::ListView) return Refused(Name(*control) + " is not a list view");
      return EditViewLabel(dialog, *control, action.items, action.text);
    case Kind::RightClick: return RightClickOn(dialog, *control, action.items);
    case Kind::Focus:
      // Static texts, pictures and group boxes cannot take the focus.
      if (type == ControlType::Static || type == ControlType::Picture || type == ControlType::GroupBox)
        return Refused(Name(*control) + " cannot take the focus");
      control->SetFocus();
      return Done();
    default: return Refused(action.Describe() + ": not an action for a dialog");
  }
}

ActionResult Perform(CPropertySheet& sheet, const UiAction& action) {
  using Kind = UiAction::Kind;
  if (!sheet.GetSafeHwnd() || sheet.IsEnded()) return Refused("the property sheet is not open");
  auto sheetButton = [&](int id) -> ActionResult {
    // PressOK, PressCancel and PressApply report whether the button did its work. For Apply, a
    // disabled button is told apart from a page that refused.
    bool done = id == IDOK ? sheet.PressOK() : id == IDCANCEL ? sheet.PressCancel() : sheet.PressApply();
    if (id == ID_APPLY_NOW && !done && !sheet.CanApply()) return Refused("Apply is disabled: no page has changed");
    return done ? Done() : Refused("a page kept the sheet open");
  };
  switch (action.kind) {
    case Kind::Page: {
      // Without an item, the first page is meant. A title matches case-insensitively, and the
      // first match wins. A name matching no page leaves index -1, which GetPage is asked about
      // before any page change.
      const ItemRef& page = action.items.empty() ? ItemRef(0) : action.items.front();
      int index = page.index;
      for (int i = 0; index < 0 && i < sheet.GetPageCount(); ++i)
        if (uidetail::CompareNoCase(sheet.GetPage(i)->Title(), page.text) == 0) index = i;
      if (!sheet.GetPage(index)) return Refused("the sheet has no page " + page.Describe());
      return sheet.SetActivePage(index) ? Done() : Refused("page " + page.Describe() + " was not shown: a page kept the screen");
    }
    case Kind::Apply: return sheetButton(ID_APPLY_NOW);
    case Kind::Enter: return sheetButton(IDOK);
    case Kind::Escape: return sheetButton(IDCANCEL);
    default: break;
  }
  CPropertyPage* page = sheet.GetActivePage();
  if (!page) return Refused("the sheet shows no page");
  // A page control named "ok", "cancel" or "apply" wins. These words, in any case, or the ids
  // IDOK, IDCANCEL and ID_APPLY_NOW, reach the sheet's buttons only when the page has no such
  // control.
  if (action.kind == Kind::Press && action.control && !Resolve(*page, *action.control)) {
    const ControlRef& c = *action.control;
    std::string name = AsciiToLower(c.name);
    if (name == "ok" || (name.empty() && c.id == IDOK)) return sheetButton(IDOK);
    if (name == "cancel" || (name.empty() && c.id == IDCANCEL)) return sheetButton(IDCANCEL);
    if (name == "apply" || (name.empty() && c.id == ID_APPLY_NOW)) return sheetButton(ID_APPLY_NOW);
  }
  return Perform(*page, action);
}

void CancelDialog(CDialog& dialog) {
  if (!dialog.GetSafeHwnd() || dialog.IsEnded()) return;
  // The dialog first gets IDCANCEL as if Cancel were pressed, so its handler runs. Only if it
  // stays open is it ended with IDCANCEL.
  dialog.SendCommand(IDCANCEL, BN_CLICKED);
  if (dialog.GetSafeHwnd() && !dialog.IsEnded()) dialog.EndDialog(IDCANCEL);
}

void CancelSheet(CPropertySheet& sheet) {
  if (!sheet.GetSafeHwnd() || sheet.IsEnded()) return;
  // Pressing Cancel may be refused by a page, so the sheet is then ended directly.
  if (!sheet.PressCancel()) sheet.EndDialog(IDCANCEL);
}
