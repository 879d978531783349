/*
 * Builds the share dialog in code and edits the caller's ShareList directly, with row i of the
 * list always showing entry i. A radio click sets the level of every selected entry, Add appends a
 * user and opens its name for editing, and Remove erases the selected entries. OK and Cancel come
 * from the base dialog, and every edit is already in *shares when either returns.
 */
#include "addin/ShareDialog.h"

#include "addin/res/CorvalisStrings.h"
#include "platform/ui/ddx.h"

#include <algorithm>

namespace {

// The template's German texts are replaced in OnInitDialog with strings in the user's language,
// except the OK button's.
DialogTemplate ShareTemplate() {
  DialogTemplate t;
  t.id = IDD_SHARE;
  t.caption = "Ordner Zugriffskontrolle";
  t.controls = {
      ctl::ListView(IDC_SHARE_LIST, "users", LVS_REPORT | LVS_SHOWSELALWAYS),
      ctl::Button(IDC_SHARE_ADD, "add", "Hinzufügen"),
      ctl::Button(IDC_SHARE_REMOVE, "remove", "Entfernen"),
      ctl::Group(IDC_SHARE_GROUP, "Zugriffsrechte des Benutzers"),
      ctl::Radio(IDC_SHARE_LEVEL1, "read", "Nur lesen", WS_GROUP),
      ctl::Radio(IDC_SHARE_LEVEL1 + 1, "append", "Lesen und Anfügen"),
      ctl::Radio(IDC_SHARE_LEVEL1 + 2, "write", "Lesen und Schreiben"),
      ctl::Radio(IDC_SHARE_LEVEL1 + 3, "all", "Vollzugriff"),
      ctl::Radio(IDC_SHARE_LEVEL1 + 4, "anonymous", "Anonym lesen"),
      ctl::Radio(IDC_SHARE_LEVEL1 + 5, "hidden", "Versteckt"),
      ctl::Button(IDOK, "", "OK", BS_DEFPUSHBUTTON),
      ctl::Button(IDCANCEL, "", "Abbrechen"),
  };
  return t;
}

}  // namespace

CShareDialog::CShareDialog(CWnd* parent) : CDialog(ShareTemplate(), parent) {
  MapNotify(LVN_ITEMCHANGED, IDC_SHARE_LIST, &CShareDialog::OnItemChanged);
  MapNotify(LVN_ENDLABELEDIT, IDC_SHARE_LIST, &CShareDialog::OnEndLabelEdit);
  // Six radio IDs serve levels 1 to 6; level 0 (None) has no radio.
  MapCommandRange(BN_CLICKED, IDC_SHARE_LEVEL1, IDC_SHARE_LEVEL6, &CShareDialog::OnRightsRadio);
  MapCommand(BN_CLICKED, IDC_SHARE_ADD, &CShareDialog::OnAdd);
  MapCommand(BN_CLICKED, IDC_SHARE_REMOVE, &CShareDialog::OnRemove);
}

void CShareDialog::DoDataExchange(CDataExchange* dx) { DDX_Control(dx, IDC_SHARE_LIST, list_); }

BOOL CShareDialog::OnInitDialog() {
  CDialog::OnInitDialog();
  // Level 3, for example, labels radio 4155 with the text at IDS_LEVEL_NONE + 3, the same offset
  // LevelToText uses.
  for (int level = 1; level < kRightsLevelCount; ++level)
    SetDlgItemText(IDC_SHARE_LEVEL1 + level - 1, CorvalisString(IDS_LEVEL_NONE + static_cast<unsigned>(level)));
  SetDlgItemText(IDC_SHARE_GROUP, CorvalisString(IDS_RIGHTS_OF_USER));
  SetDlgItemText(IDC_SHARE_ADD, CorvalisString(IDS_ADD_USER));
  SetDlgItemText(IDC_SHARE_REMOVE, CorvalisString(IDS_DELETE_USER));
  SetWindowText(CorvalisString(IDS_ACCESS_CONTROL));
  SetDlgItemText(IDCANCEL, CorvalisString(IDS_CANCEL));
  // Passing 0 clears every radio of the range, since no level is shown until a row is selected.
  CheckRadioButton(IDC_SHARE_LEVEL1, IDC_SHARE_LEVEL6, 0);
  SetRadiosEnabled(false);
  list_.InsertColumn(0, CorvalisString(IDS_COLUMN_USER), LVCFMT_LEFT);
  // Label editing lets the user rename a share in place; the new name arrives through
  // OnEndLabelEdit.
  list_.ModifyStyle(0, LVS_EDITLABELS);
  FillList();
  return TRUE;
}

std::vector<int> CShareDialog::Selection() const {
  std::vector<int> selected;
  for (int i = list_.GetNextItem(-1, LVNI_SELECTED); i >= 0; i = list_.GetNextItem(i, LVNI_SELECTED))
    selected.push_back(i);
  return selected;
}

void CShareDialog::FillList() {
  // The rows are rebuilt from shares so that indices match entries; the selection is lost.
  list_.DeleteAllItems();
  if (shares)
    for (size_t i = 0; i < shares->size(); ++i) list_.InsertItem(static_cast<int>(i), (*shares)[i].user);
  list_.SetColumnWidth(0, LVSCW_AUTOSIZE_USEHEADER);
}

void CShareDialog::SetRadiosEnabled(bool enabled) {
  for (int id = IDC_SHARE_LEVEL1; id <= IDC_SHARE_LEVEL6; ++id) GetDlgItem(id)->EnableWindow(enabled);
}

void CShareDialog::OnItemChanged(NMHDR*, LRESULT*) {
  std::vector<int> selected = Selection();
  if (selected.empty() || !shares) {
    CheckRadioButton(IDC_SHARE_LEVEL1, IDC_SHARE_LEVEL6, 0);
    SetRadiosEnabled(false);
    return;
  }
  SetRadiosEnabled(true);
  int level = -1;
  bool same = true;
  for (int i : selected) {
    // Indices past the end of the list are skipped rather than read.
    if (static_cast<size_t>(i) >= shares->size()) continue;
    int l = (*shares)[static_cast<size_t>(i)].level;
    if (level == -1)
      level = l;
    else if (l != level)
      same = false;
  }
  // A radio is checked only when all selected entries share one level from 1 to 6. Levels {2, 2}
  // check 4154, while {2, 3} or a lone level 0 check none.
  int check = same && level >= 1 && level < kRightsLevelCount ? IDC_SHARE_LEVEL1 + level - 1 : 0;
  CheckRadioButton(IDC_SHARE_LEVEL1, IDC_SHARE_LEVEL6, check);
}

void CShareDialog::OnRightsRadio(UINT id) {
  if (!shares) return;
  // Radio 4157 gives level 5.
  int level = static_cast<int>(id) - IDC_SHARE_LEVEL1 + 1;
  for (int i : Selection())
    if (static_cast<size_t>(i) < shares->size()) (*shares)[static_cast<size_t>(i)].level = level;
}

void CShareDialog::OnAdd() {
  if (!shares) return;
  // A new user gets the localized default name and level 1.
  shares->push_back({CorvalisString(IDS_NEW_USER_NAME), 1});
  FillList();
  list_.SetFocus();
  // The list takes focus first so the edit box opens on the new last row.
  list_.EditLabel(static_cast<int>(shares->size()) - 1);
}

void CShareDialog::OnEndLabelEdit(NMHDR* header, LRESULT* result) {
  auto* info = reinterpret_cast<NMLVDISPINFO*>(header);
  // The notification's result stays 0, so the control keeps its old label; SetItemText below puts
  // the new name in. A null pszText means the edit was cancelled.
  if (result) *result = 0;
  if (!shares || !info->item.pszText) return;
  int index = info->item.iItem;
  if (index < 0 || static_cast<size_t>(index) >= shares->size()) return;
  list_.SetItemText(index, 0, info->item.pszText);
  (*shares)[static_cast<size_t>(index)].user = info->item.pszText;
}

void CShareDialog::OnRemove() {
  std::vector<int> selected = Selection();
  if (selected.empty() || !shares) return;
  // Indices are erased from highest to lowest so the lower ones stay valid; {1, 3} erases 3, then
  // 1.
  std::sort(selected.rbegin(), selected.rend());
  for (int i : selected)
    if (static_cast<size_t>(i) < shares->size()) shares->erase(shares->begin() + i);
  FillList();
  // The selection is gone after the refill, so this disables and clears the radios; the null
  // arguments are unused.
  OnItemChanged(nullptr, nullptr);
}
