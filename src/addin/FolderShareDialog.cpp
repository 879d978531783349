/*
 * Edits an IMAP folder's access list through the queue that already runs for the store.
 * OnInitDialog attaches to the queue, and ReadAccessList fills two lists of user and level pairs:
 * server_ keeps what was read, and edited_ is what OnAdd, OnEdit and OnRemove change. Each of
 * those handlers uses a CUserRightsDialog, which writes its result into the owner's nameEntered,
 * enteredName and chosenLevel. FillList redraws the list control from edited_ after every change.
 * Unless the dialog is read-only, OnOK compares edited_ with server_ and sends removals, changes
 * and additions to the queue.
 */
#include "addin/FolderShareDialog.h"

#include "Pelmora/base/StoreProps.h"
#include "addin/AddinErrors.h"
#include "addin/Rights.h"
#include "addin/res/CorvalisStrings.h"
#include "platform/com/comerror.h"
#include "platform/ui/ddx.h"

#include <algorithm>

namespace {

DialogTemplate FolderShareTemplate() {
  DialogTemplate t;
  t.id = IDD_FOLDER_SHARE;
  t.caption = "Ordner Freigabe";
  t.controls = {
      ctl::ListView(IDC_FSHARE_LIST, "users", LVS_REPORT | LVS_SHOWSELALWAYS),
      ctl::Label(IDC_FSHARE_OWN, "", "own-access"),
      ctl::Button(IDC_FSHARE_ADD, "add", "Hinzufügen"),
      ctl::Button(IDC_FSHARE_EDIT, "edit", "Editieren"),
      ctl::Button(IDC_FSHARE_REMOVE, "remove", "Entfernen"),
      ctl::Button(IDOK, "", "OK", BS_DEFPUSHBUTTON),
      ctl::Button(IDCANCEL, "", "Abbrechen"),
  };
  return t;
}

// Seven radio buttons with consecutive ids from IDC_RIGHTS_LEVEL0 stand for levels 0 to 6;
// WS_GROUP on the first makes them one group, so DDX_Radio reads the checked one as an index.
DialogTemplate UserRightsTemplate() {
  DialogTemplate t;
  t.id = IDD_USER_RIGHTS;
  t.caption = "Benutzer Rechte";
  t.controls = {
      ctl::Label(IDC_RIGHTS_LABEL, "", "label"),
      ctl::Edit(IDC_RIGHTS_NAME, "name").Hidden(),
      ctl::ListBox(IDC_RIGHTS_NAMES, "names", LBS_NOSEL),
      ctl::Group(IDC_RIGHTS_GROUP, ""),
      ctl::Radio(IDC_RIGHTS_LEVEL0, "none", "NONE", WS_GROUP),
      ctl::Radio(IDC_RIGHTS_LEVEL0 + 1, "read", "READ"),
      ctl::Radio(IDC_RIGHTS_LEVEL0 + 2, "append", "APPEND"),
      ctl::Radio(IDC_RIGHTS_LEVEL0 + 3, "write", "WRITE"),
      ctl::Radio(IDC_RIGHTS_LEVEL0 + 4, "all", "ALL"),
      ctl::Radio(IDC_RIGHTS_LEVEL0 + 5, "anonymous", "READ ANON"),
      ctl::Radio(IDC_RIGHTS_LEVEL0 + 6, "hidden", "READ HIDDEN"),
      ctl::Button(IDOK, "", "OK", BS_DEFPUSHBUTTON),
      ctl::Button(IDCANCEL, "", "Abbrechen"),
  };
  return t;
}

}  // namespace

CFolderShareDialog::CFolderShareDialog(CWnd* parent) : CDialog(FolderShareTemplate(), parent) {
  // The popup menu's commands reach the same handlers as the buttons: SendCommand in
  // OnListRightClick raises ID_FSHARE_EDIT or ID_FSHARE_DELETE, which are mapped here to OnEdit
  // and OnRemove.
  MapCommand(BN_CLICKED, IDC_FSHARE_ADD, &CFolderShareDialog::OnAdd);
  MapNotify(NM_RCLICK, IDC_FSHARE_LIST, &CFolderShareDialog::OnListRightClick);
  MapCommand(BN_CLICKED, static_cast<int>(ID_FSHARE_DELETE), &CFolderShareDialog::OnRemove);
  MapCommand(BN_CLICKED, static_cast<int>(ID_FSHARE_EDIT), &CFolderShareDialog::OnEdit);
  MapCommand(BN_CLICKED, IDC_FSHARE_REMOVE, &CFolderShareDialog::OnRemove);
  MapCommand(BN_CLICKED, IDC_FSHARE_EDIT, &CFolderShareDialog::OnEdit);
}

void CFolderShareDialog::DoDataExchange(CDataExchange* dx) { DDX_Control(dx, IDC_FSHARE_LIST, list_); }

BOOL CFolderShareDialog::OnInitDialog() {
  CDialog::OnInitDialog();
  // Read-only until the access list has been read, so any early exit below leaves the dialog
  // unable to change anything.
  readOnly_ = true;
  try {
    ComPtr<IMsgStore> inner;
    // When an inner store opens, it replaces the given store for everything below. A success
    // without one shows a message and goes on with the given store, and a failed call goes on
    // silently.
    HRESULT hr = OpenInnerStore(store.get(), inner);
    if (SUCCEEDED(hr) && inner)
      store = inner.get();
    else if (SUCCEEDED(hr))
      MessageBoxA(nullptr, "Can not connect to original Message Store, aborting", "ZEMTRA", MB_OK);
    app_ = CreateQueueApp();
    user_ = store.GetNamedStringPropNoThrow(K_IMAP_USERNAME);
    storeId_ = StoreIdOf(store.get());
    queue_ = AttachRunningQueue(app_.get(), storeId_);
    if (!queue_)
      MessageBox(CorvalisString(IDS_QUEUE_NOT_RUNNING).c_str(), "ZEMTRA Arvolin", MB_OK | MB_ICONWARNING);
    else
      readOnly_ = ReadAccessList() != 0;
  } catch (...) {
    ShowCaughtError(this);
  }
  list_.InsertColumn(0, CorvalisString(IDS_COLUMN_USER), LVCFMT_LEFT);
  list_.InsertColumn(1, CorvalisString(IDS_COLUMN_RIGHTS), LVCFMT_LEFT);
  SetWindowText(CorvalisString(IDS_COLUMN_RIGHTS));
  SetDlgItemText(IDCANCEL, CorvalisString(IDS_CANCEL));
  SetDlgItemText(IDC_FSHARE_ADD, CorvalisString(IDS_ADD_USER));
  SetDlgItemText(IDC_FSHARE_EDIT, CorvalisString(IDS_EDIT_RIGHT));
  SetDlgItemText(IDC_FSHARE_REMOVE, CorvalisString(IDS_DELETE_USER));
  // ownLevel_ is filled by ReadAccessList, so this label shows level 0 when the list was not read.
  SetDlgItemText(IDC_FSHARE_OWN, CorvalisString(IDS_USER_ACCESS) + ": " + LevelToText(ownLevel_));
  FillList();
  return TRUE;
}

// Needs app_, storeId_ and queue_ from OnInitDialog. Asks the queue for the folder's list and
// waits at most pollCount polls, pollInterval apart. Returns 1 on a failed connection test, a
// timeout, an answer of another kind or an exception.
int CFolderShareDialog::ReadAccessList() {
  try {
    if (TestStore(app_.get(), storeId_, DX_TEST_TRY_ONLINE) != E_IMAP_NO_ERROR) return 1;
    if (!queue_) _com_issue_error(E_POINTER);
    int token = 0;
    HRESULT hr = queue_->GetACL(folderName.c_str(), "", &token);
    if (FAILED(hr)) _com_issue_error(hr);
    std::optional<QueueAnswer> answer = WaitForAnswer(queue_.get(), token, pollCount, pollInterval);
    if (!answer) {
      MessageBox(CorvalisString(IDS_RIGHTS_UNREADABLE).c_str(), "ZEMTRA Arvolin", MB_OK | MB_ICONWARNING);
      return 1;
    }
    if (answer->command != DX_OUT_ACLS) return 1;
    edited_.clear();
    server_.clear();
    ownLevel_ = 0;
    // The answer alternates user and rights: ["alice","lr","bob","lrswi"] gives alice with
    // RightsToLevel("lr") and bob with RightsToLevel("lrswi"). A trailing user without rights gets
    // the level of "".
    std::vector<std::string> tokens = SplitQueueLines(answer->value);
    for (size_t i = 0; i < tokens.size(); i += 2) {
      std::string rights = i + 1 < tokens.size() ? tokens[i + 1] : "";
      int level = RightsToLevel(rights);
      // The signed-in user's own entry only sets ownLevel_ and is kept out of both lists, so it
      // can't be edited or removed here.
      if (tokens[i] == user_) {
        ownLevel_ = level;
      } else {
        edited_.emplace_back(tokens[i], level);
        server_.emplace_back(tokens[i], level);
      }
    }
    return 0;
  } catch (const std::exception& e) {
    MessageBox(e.what(), "", MB_OK);
    return 1;
  }
}

// Rows are rebuilt in edited_ order, so a row's index is the index into edited_ that Selection,
// OnEdit and OnRemove rely on.
void CFolderShareDialog::FillList() {
  list_.DeleteAllItems();
  for (size_t i = 0; i < edited_.size(); ++i) {
    int item = list_.InsertItem(static_cast<int>(i), edited_[i].first);
    list_.SetItemText(item, 1, LevelToText(edited_[i].second));
  }
  // LVSCW_AUTOSIZE_USEHEADER sizes each column to the wider of its header and its content.
  list_.SetColumnWidth(0, LVSCW_AUTOSIZE_USEHEADER);
  list_.SetColumnWidth(1, LVSCW_AUTOSIZE_USEHEADER);
}

std::vector<int> CFolderShareDialog::Selection() const {
  std::vector<int> selected;
  // GetNextItem, starting from -1, walks the selected rows in ascending order.
  for (int i = list_.GetNextItem(-1, LVNI_SELECTED); i >= 0; i = list_.GetNextItem(i, LVNI_SELECTED))
    selected.push_back(i);
  return selected;
}

void CFolderShareDialog::OnListRightClick(NMHDR*, LRESULT* result) {
  // Marks the click as handled, then shows the menu only when the cursor is on a row.
  if (readOnly_) return;
  if (result) *result = 0;
  POINT at{};
  GetCursorPos(&at);
  if (list_.HitTest(at) < 0) return;
  Menu menu(IDM_FSHARE_POPUP, {{ID_FSHARE_EDIT, "Editieren"}, {0, ""}, {ID_FSHARE_DELETE, "Loeschen"}});
  menu.SetItemText(ID_FSHARE_EDIT, CorvalisString(IDS_EDIT_RIGHT));
  menu.SetItemText(ID_FSHARE_DELETE, CorvalisString(IDS_DELETE_USER));
  if (UINT command = menu.TrackPopup()) SendCommand(static_cast<int>(command));
}

void CFolderShareDialog::OnAdd() {
  CUserRightsDialog rights(this);
  rights.radioIndex = 0;
  chosenLevel = 0;
  // A user is added only when the rights dialog reported a typed name; OK without typing adds
  // nothing.
  if (rights.DoModal() == IDOK && nameEntered) {
    edited_.emplace_back(enteredName, chosenLevel);
    FillList();
  }
}

void CFolderShareDialog::OnEdit() {
  if (readOnly_) return;
  std::vector<int> selected = Selection();
  if (selected.empty()) return;
  CUserRightsDialog rights(this);
  for (int i : selected) rights.names.push_back(edited_[static_cast<size_t>(i)].first);
  // With one selected user, the radio buttons start at that user's level; with several, they start
  // with none checked (radioIndex -1).
  if (selected.size() == 1) rights.radioIndex = edited_[static_cast<size_t>(selected[0])].second;
  if (rights.DoModal() != IDOK) return;
  // Several users all take the chosen level; a single user can also be renamed when the name was
  // changed.
  if (selected.size() > 1) {
    for (int i : selected) edited_[static_cast<size_t>(i)].second = chosenLevel;
  } else {
    UserLevel& entry = edited_[static_cast<size_t>(selected[0])];
    if (nameEntered) entry.first = enteredName;
    entry.second = chosenLevel;
  }
  FillList();
}

void CFolderShareDialog::OnRemove() {
  if (readOnly_) return;
  std::vector<int> selected = Selection();
  if (selected.empty()) return;
  // Erasing from the highest index down keeps lower indices valid: selection {1, 3} erases 3 and
  // then 1.
  std::sort(selected.rbegin(), selected.rend());
  for (int i : selected) edited_.erase(edited_.begin() + i);
  FillList();
}

void CFolderShareDialog::OnOK() {
  if (!readOnly_) {
    // added starts as all edited entries. Each server entry found in it by name is taken out, and
    // kept in changed when its level differs. Server {a:1, b:2} and edited {a:3, c:1} give removed
    // b, changed a:3 and added c:1.
    std::vector<UserLevel> added = edited_, changed;
    std::vector<std::string> removed;
    for (const UserLevel& before : server_) {
      auto now = std::find_if(added.begin(), added.end(), [&](const UserLevel& e) { return e.first == before.first; });
      if (now != added.end()) {
        if (now->second != before.second) changed.push_back(*now);
        added.erase(now);
      } else if (before.first != user_) {
        removed.push_back(before.first);
      }
    }
    try {
      auto send = [this](const std::string& user, const std::string& rights, bool remove) {
        HRESULT hr = queue_->SetACL(folderName.c_str(), user.c_str(), rights.c_str(),
                                    remove ? VARIANT_TRUE : VARIANT_FALSE, "");
        if (FAILED(hr)) _com_issue_error(hr);
      };
      // Removals are sent first, then changes, then additions; the first failing call throws, and
      // the calls after it are not sent.
      for (const std::string& user : removed) send(user, "", true);
      for (const UserLevel& e : changed) send(e.first, LevelToRights(e.second), false);
      for (const UserLevel& e : added) send(e.first, LevelToRights(e.second), false);
    } catch (...) {
      // What could not be queued is reported; the dialog closes with what was sent.
      ShowCaughtError(this);
    }
  }
  CDialog::OnOK();
}

// ---- CUserRightsDialog ------------------------------------------------------------------------

CUserRightsDialog::CUserRightsDialog(CFolderShareDialog* owner) : CDialog(UserRightsTemplate(), owner), owner_(owner) {
  // A radio click stores its offset from the first id as the level: id IDC_RIGHTS_LEVEL0 + 2 sets
  // chosenLevel to 2.
  MapCommandRange(BN_CLICKED, IDC_RIGHTS_LEVEL0, IDC_RIGHTS_LEVEL6,
                  [this](UINT id) { owner_->chosenLevel = static_cast<int>(id) - IDC_RIGHTS_LEVEL0; });
  // Typing in the name box marks a name as entered; OnOK then sets the flag again from the
  // control's modify state.
  MapCommand(EN_CHANGE, IDC_RIGHTS_NAME, [this] { owner_->nameEntered = true; });
}

void CUserRightsDialog::DoDataExchange(CDataExchange* dx) {
  DDX_Control(dx, IDC_RIGHTS_NAME, nameEdit_);
  DDX_Control(dx, IDC_RIGHTS_NAMES, nameList_);
  // radioIndex is written to the radio group when the dialog opens and read back when it closes
  // with OK.
  DDX_Radio(dx, IDC_RIGHTS_LEVEL0, radioIndex);
  DDX_Text(dx, IDC_RIGHTS_LABEL, label);
}

BOOL CUserRightsDialog::OnInitDialog() {
  CDialog::OnInitDialog();
  for (int level = 0; level < kRightsLevelCount; ++level)
    SetDlgItemText(IDC_RIGHTS_LEVEL0 + level, LevelToText(level));
  SetDlgItemText(IDC_RIGHTS_GROUP, CorvalisString(IDS_COLUMN_RIGHTS));
  SetDlgItemText(IDC_RIGHTS_LABEL, CorvalisString(IDS_COLUMN_USER));
  SetWindowText(CorvalisString(IDS_ACCESS_CONTROL));
  SetDlgItemText(IDCANCEL, CorvalisString(IDS_CANCEL));
  // No names means a new user, so the editable name box is shown. One name shows it read-only and
  // seeds chosenLevel with the current level, so OK without a click keeps that level. Several
  // names go to the list box, and the name box is hidden.
  if (names.empty()) {
    nameEdit_.ShowWindow(SW_SHOW);
    nameList_.ShowWindow(SW_HIDE);
  } else if (names.size() == 1) {
    nameEdit_.ShowWindow(SW_SHOW);
    nameEdit_.SetWindowText(names[0]);
    nameEdit_.SetReadOnly(TRUE);
    nameList_.ShowWindow(SW_HIDE);
    owner_->chosenLevel = radioIndex;
  } else {
    nameEdit_.ShowWindow(SW_HIDE);
    for (const std::string& name : names) nameList_.AddString(name);
  }
  return TRUE;
}

void CUserRightsDialog::OnOK() {
  // The owner's name fields follow the box's modify state, so a name counts as entered only when
  // the box was changed.
  if (nameEdit_.GetModify()) {
    owner_->nameEntered = true;
    owner_->enteredName = nameEdit_.GetWindowText();
  } else {
    owner_->nameEntered = false;
  }
  CDialog::OnOK();
}
