/*
 * Builds two dialogs from templates written in code: a nested dialog that holds one note, and an
 * account dialog with nearly every kind of control. The constructor only registers handlers, keyed
 * by notification code and control id. OnInitDialog fills the lists and then lets the base class
 * run DoDataExchange, which attaches the member controls and loads the member values into the
 * controls. The handlers read the controls through those members or through Control lookups,
 * change a few members, and append one line each to the log, which the tests compare.
 */
#include "sample_dialog.h"

#include "platform/ui/filedialog.h"

#include <tuple>

namespace sample {

namespace {

// The note edit is addressed as "note", and OK is the default push button, so Enter ends the
// nested dialog through it.
DialogTemplate DetailTemplate() {
  DialogTemplate t;
  t.id = IDD_DETAIL;
  t.caption = "Details";
  t.controls = {
      ctl::Label(IDC_STATIC, "Note:"),
      ctl::Edit(IDC_NOTE, "note"),
      ctl::Button(IDOK, "", "OK", BS_DEFPUSHBUTTON),
      ctl::Button(IDCANCEL, "", "Cancel"),
  };
  return t;
}

// The name argument, such as "server", is how the scripted host addresses a control. Several
// labels share IDC_STATIC. Control 503 is hidden, and OK starts disabled until OnPasswordChange
// enables it.
DialogTemplate SampleTemplate() {
  DialogTemplate t;
  t.id = IDD_SAMPLE;
  t.caption = "Account";
  // WS_GROUP on Plain starts the radio group that DDX_Radio counts from, and WS_GROUP on the
  // security combo closes it. The security list sorts its items, so their indices differ from the
  // order they are added in.
  t.controls = {
      ctl::Label(IDC_TITLE, "Account Settings", "title"),
      ctl::Picture(1037, IDC_LOGO, "logo"),
      ctl::Label(IDC_STATIC, "Incoming server:"),
      ctl::Edit(IDC_SERVER, "server"),
      ctl::Label(IDC_STATIC, "Outgoing server:"),
      ctl::Edit(IDC_SMTP, "smtp"),
      ctl::Edit(IDC_USER, "user"),
      ctl::Edit(IDC_PASSWORD, "password", ES_PASSWORD | ES_AUTOHSCROLL),
      ctl::Edit(IDC_PORT, "port", ES_NUMBER),
      ctl::Edit(IDC_COMMENT, "comment", ES_MULTILINE),
      ctl::Edit(IDC_IDENTITY, "identity", ES_READONLY),
      ctl::Edit(503, "later").Hidden(),
      ctl::CheckBox(IDC_VALIDATE, "validate", "Validate certificate", BS_LEFTTEXT),
      ctl::Radio(IDC_PLAIN, "plain", "Plain", WS_GROUP),
      ctl::Radio(IDC_STARTTLS, "starttls", "STARTTLS"),
      ctl::Radio(IDC_TLS, "tls", "TLS"),
      ctl::Combo(IDC_SECURITY, "security", CBS_DROPDOWNLIST | CBS_SORT | WS_GROUP),
      ctl::Combo(IDC_AUTH, "auth"),
      ctl::Combo(IDC_FOLDER, "folder", CBS_DROPDOWN),
      ctl::ListBox(IDC_SERVICES, "services", LBS_SORT | LBS_NOTIFY),
      ctl::Button(IDC_REMOVE, "remove", "Remove work"),
      ctl::ListView(IDC_USERS, "users", LVS_REPORT | LVS_SHOWSELALWAYS),
      ctl::Button(IDC_ADD_USER, "add-user", "Add user"),
      ctl::Tree(IDC_FOLDERS, "folders"),
      ctl::Button(IDC_MORE, "more", "More..."),
      ctl::Button(IDC_BROWSE, "browse", "Browse..."),
      ctl::Edit(IDC_FILE, "file", ES_READONLY),
      ctl::Button(IDC_TEST, "test", "Test"),
      ctl::Button(IDOK, "", "OK", BS_DEFPUSHBUTTON).Disabled(),
      ctl::Button(IDCANCEL, "", "Cancel"),
  };
  return t;
}

}  // namespace

DetailDialog::DetailDialog() : CDialog(DetailTemplate()) {}

// Only the note is exchanged, so OK saves it into the member and Cancel leaves the member as the
// caller set it.
void DetailDialog::DoDataExchange(CDataExchange* dx) { DDX_Text(dx, IDC_NOTE, note); }

// Code and id together choose the handler, so one BN_CLICKED reaches different handlers by id, and
// the menu commands ID_USER_REMOVE and ID_USER_RENAME arrive as BN_CLICKED as well.
SampleDialog::SampleDialog() : CDialog(SampleTemplate()) {
  MapCommand(EN_CHANGE, IDC_SERVER, &SampleDialog::OnServerChange);
  MapCommand(EN_KILLFOCUS, IDC_SERVER, &SampleDialog::OnServerKillFocus);
  MapCommand(EN_CHANGE, IDC_PASSWORD, &SampleDialog::OnPasswordChange);
  MapCommand(EN_MAXTEXT, IDC_COMMENT, [this] { Log("EN_MAXTEXT comment"); });
  MapCommand(CBN_SELCHANGE, IDC_SECURITY, &SampleDialog::OnSecurityChange);
  MapCommand(CBN_EDITCHANGE, IDC_FOLDER, [this] { Log("CBN_EDITCHANGE folder " + GetDlgItemText(IDC_FOLDER)); });
  // One handler serves the consecutive ids 530 to 532 and receives the clicked one, e.g. clicking
  // Plain logs "BN_CLICKED mode 530".
  MapCommandRange(BN_CLICKED, IDC_PLAIN, IDC_TLS, &SampleDialog::OnModeClicked);
  MapCommand(BN_CLICKED, IDC_VALIDATE, [this] { Log("BN_CLICKED validate " + std::to_string(IsDlgButtonChecked(IDC_VALIDATE))); });
  MapCommand(LBN_SELCHANGE, IDC_SERVICES, [this] { Log("LBN_SELCHANGE services " + std::to_string(servicesBox.GetCurSel())); });
  MapCommand(BN_CLICKED, IDC_REMOVE, &SampleDialog::OnRemoveService);
  MapNotify(LVN_ITEMCHANGED, IDC_USERS, &SampleDialog::OnUsersChanged);
  MapNotify(LVN_ENDLABELEDIT, IDC_USERS, &SampleDialog::OnUsersLabel);
  MapNotify(NM_RCLICK, IDC_USERS, &SampleDialog::OnUsersRightClick);
  MapCommand(BN_CLICKED, IDC_ADD_USER, &SampleDialog::OnAddUser);
  MapCommand(BN_CLICKED, ID_USER_REMOVE, [this] {
    std::vector<int> chosen;
    // Indices are collected first, since deleting a row shifts every later index down by one.
    for (int i = usersList.GetNextItem(-1, LVNI_SELECTED); i >= 0; i = usersList.GetNextItem(i, LVNI_SELECTED))
      chosen.push_back(i);
    // Deleting from the highest index down keeps the lower collected indices valid: with rows 0
    // and 3 selected, row 3 goes first, then row 0.
    for (auto i = chosen.rbegin(); i != chosen.rend(); ++i) usersList.DeleteItem(*i);
    Log("removed " + std::to_string(chosen.size()));
  });
  MapCommand(BN_CLICKED, ID_USER_RENAME, [this] { usersList.EditLabel(usersList.GetNextItem(-1, LVNI_SELECTED)); });
  MapNotify(TVN_ITEMCHANGED, IDC_FOLDERS, &SampleDialog::OnFoldersChanged);
  MapNotify(NM_CLICK, IDC_FOLDERS, [this](NMHDR*, LRESULT*) {
    // The box under the cursor has not changed yet when the click arrives.
    POINT at;
    GetCursorPos(&at);
    UINT where = 0;
    // where receives the part of the item that was hit, so a click on the check box itself logs "
    // box " and any other part a plain space.
    HTREEITEM item = foldersTree.HitTest(at, &where);
    Log("NM_CLICK folders " + foldersTree.GetItemText(item) + (where == TVHT_ONITEMSTATEICON ? " box " : " ") +
        std::to_string(foldersTree.GetCheck(item)));
  });
  MapNotify(TVN_SELCHANGED, IDC_FOLDERS, [this](NMHDR* h, LRESULT*) {
    // NMTREEVIEW begins with its NMHDR, so the header can be read as the whole structure.
    auto* change = reinterpret_cast<NMTREEVIEW*>(h);
    Log("TVN_SELCHANGED " + foldersTree.GetItemText(change->itemNew.hItem));
  });
  MapNotify(TVN_ITEMEXPANDED, IDC_FOLDERS, [this](NMHDR* h, LRESULT*) {
    auto* change = reinterpret_cast<NMTREEVIEW*>(h);
    // Any action other than TVE_EXPAND is logged as closed.
    Log("TVN_ITEMEXPANDED " + foldersTree.GetItemText(change->itemNew.hItem) + (change->action == TVE_EXPAND ? " open" : " closed"));
  });
  MapCommand(BN_CLICKED, IDC_MORE, &SampleDialog::OnMore);
  MapCommand(BN_CLICKED, IDC_BROWSE, &SampleDialog::OnBrowse);
  MapCommand(BN_CLICKED, IDC_TEST, &SampleDialog::OnTest);
}

BOOL SampleDialog::OnInitDialog() {
  // The lists are filled before the members are loaded into them.
  auto* securityList = Control<CComboBox>(IDC_SECURITY);
  // The data is set at the index AddString returns, which for the sorted list is the sorted place:
  // TLS, added third with data 2, lands at index 2 after None and SSL.
  for (auto [text, data] : {std::pair{"None", 1}, {"TLS when possible", 3}, {"TLS", 2}, {"SSL", 4}})
    securityList->SetItemData(securityList->AddString(text), data);
  auto* authList = Control<CComboBox>(IDC_AUTH);
  // The auth list is not sorted, so its items keep the order they are added in.
  for (auto [text, data] : {std::pair{"Password", 1}, {"Plain", 2}, {"NTLM", 3}, {"Password (CRAM MD5)", 4}})
    authList->SetItemData(authList->AddString(text), data);
  auto* folderList = Control<CComboBox>(IDC_FOLDER);
  // These items carry no data; only the combo's text is exchanged, through DDX_CBString.
  for (const char* text : {"INBOX", "Sent", "Drafts"}) folderList->AddString(text);
  auto* services = Control<CListBox>(IDC_SERVICES);
  for (const char* text : {"Work:Arvolin", "home:Arvolin", "Work:Mail", "Archive:Arvolin"}) services->AddString(text);

  // The base call runs the data exchange, so DDX_CBIndex and DDX_CBString find the items filled
  // above, and usersList and foldersTree are attached only after it.
  CDialog::OnInitDialog();

  LOGFONT font;
  GetDlgItem(IDC_TITLE)->GetFont()->GetLogFont(&font);
  // The title font is the control's font made four times as tall, e.g. a height of -11 becomes
  // -44. It lives in titleFont because the control uses a font without owning it.
  font.lfHeight *= 4;
  titleFont.CreateFontIndirect(&font);
  GetDlgItem(IDC_TITLE)->SetFont(&titleFont);
  // The read-only identity field is not exchanged, so its text is set here, after the load.
  SetDlgItemText(IDC_IDENTITY, "imap.example.org;Profile;/data/a.pst");

  usersList.InsertColumn(0, "User");
  usersList.InsertColumn(1, "Rights");
  // Label editing is switched on here, and every edit ends in OnUsersLabel.
  usersList.ModifyStyle(0, LVS_EDITLABELS);
  // Rows are appended at the current count, so alice, bob and carol get indices 0, 1 and 2, and
  // their data 10, 20 and 30 reappears in the LVN_ITEMCHANGED lines.
  for (auto [name, rights, data] : {std::tuple{"alice", "Read", 10}, {"bob", "Write", 20}, {"carol", "Read", 30}}) {
    int i = usersList.InsertItem(usersList.GetItemCount(), name);
    usersList.SetItemText(i, 1, rights);
    usersList.SetItemData(i, static_cast<DWORD_PTR>(data));
  }

  // The style is cleared and set again, so it takes effect as a change on the created tree before
  // any item is inserted.
  foldersTree.ModifyStyle(TVS_CHECKBOXES, 0);
  foldersTree.ModifyStyle(0, TVS_CHECKBOXES);
  HTREEITEM root = foldersTree.InsertItem("alice@imap");
  // State image 0 takes the box off the account root, so it cannot be ticked.
  foldersTree.SetItemState(root, INDEXTOSTATEIMAGEMASK(0), TVIS_STATEIMAGEMASK);
  HTREEITEM inbox = foldersTree.InsertItem("INBOX", root);
  foldersTree.SetCheck(inbox);
  foldersTree.InsertItem("Sent", inbox);
  HTREEITEM shared = foldersTree.InsertItem("shared", root);
  // shared has no box either. Its ticked Calendar and second Sent make a bare "Sent" match two
  // items.
  foldersTree.SetItemState(shared, INDEXTOSTATEIMAGEMASK(0), TVIS_STATEIMAGEMASK);
  foldersTree.SetCheck(foldersTree.InsertItem("Calendar", shared));
  foldersTree.InsertItem("Sent", shared);
  // Only the root is opened, so the children of INBOX and shared stay hidden until expanded.
  foldersTree.Expand(root, TVE_EXPAND);
  // TRUE leaves the focus to the system, which puts it on the first tab stop, the server field.
  return TRUE;
}

// The DDX_Control lines come first, so the member controls are attached before the values are
// exchanged. Each value line copies in one direction: into the controls on load, into the members
// on OK.
void SampleDialog::DoDataExchange(CDataExchange* dx) {
  DDX_Control(dx, IDC_PASSWORD, passwordEdit);
  DDX_Control(dx, IDC_SECURITY, securityBox);
  DDX_Control(dx, IDC_AUTH, authBox);
  DDX_Control(dx, IDC_SERVICES, servicesBox);
  DDX_Control(dx, IDC_USERS, usersList);
  DDX_Control(dx, IDC_FOLDERS, foldersTree);
  DDX_Text(dx, IDC_SERVER, server);
  DDX_Text(dx, IDC_SMTP, smtp);
  DDX_Text(dx, IDC_USER, user);
  DDX_Text(dx, IDC_PASSWORD, password);
  DDX_Text(dx, IDC_PORT, port);
  // The check must follow the exchange of its own control. A port outside 1 to 65535, e.g. 70000,
  // stops the save, shows a message box and moves the focus to the port field.
  DDV_MinMaxInt(dx, port, 1, 65535);
  DDX_Text(dx, IDC_COMMENT, comment);
  // On load this limits the edit to 20 characters, so longer typing is cut off there and the edit
  // sends EN_MAXTEXT.
  DDV_MaxChars(dx, comment, 20);
  DDX_Check(dx, IDC_VALIDATE, validate);
  // mode is the index within the group that starts at IDC_PLAIN: 0 plain, 1 STARTTLS, 2 TLS.
  DDX_Radio(dx, IDC_PLAIN, mode);
  // security is the index in the sorted list, -1 for none. The item data is kept apart, in
  // securityData.
  DDX_CBIndex(dx, IDC_SECURITY, security);
  // The combo's edit text is exchanged, so a typed name outside the list, such as Archive, is
  // saved.
  DDX_CBString(dx, IDC_FOLDER, folder);
}

void SampleDialog::OnServerChange() {
  modified = true;
  Log("EN_CHANGE server");
}

void SampleDialog::OnServerKillFocus() {
  Log("EN_KILLFOCUS server");
  // The outgoing server follows the incoming one until the person types one.
  auto* outgoing = Control<CEdit>(IDC_SMTP);
  // The server is copied only into a field that is empty and never edited. If the person typed
  // there and then cleared it, the modify flag stays set and the field stays empty.
  if (!outgoing->GetModify() && outgoing->GetWindowTextLength() == 0) {
    outgoing->SetWindowText(GetDlgItemText(IDC_SERVER));
    // The copied text is marked unmodified, so the field still counts as untouched.
    outgoing->SetModify(FALSE);
  }
}

void SampleDialog::OnPasswordChange() {
  modified = true;
  // The first password edit enables OK, and nothing disables it again.
  GetDlgItem(IDOK)->EnableWindow(TRUE);
  Log("EN_CHANGE password");
}

void SampleDialog::OnSecurityChange() {
  modified = true;
  // The sorted index is turned back into the value given in OnInitDialog, e.g. index 3, TLS when
  // possible, yields 3.
  securityData = securityBox.GetItemData(securityBox.GetCurSel());
  Log("CBN_SELCHANGE security " + std::to_string(securityData));
}

void SampleDialog::OnModeClicked(UINT id) { Log("BN_CLICKED mode " + std::to_string(id)); }

void SampleDialog::OnRemoveService() {
  // The first line after the selection that begins with "work:", in any case.
  int found = servicesBox.FindString(servicesBox.GetCurSel(), "work:");
  // With no selection the search starts at the top. Sorted lines Archive, home, the first Work:
  // line and Work:Mail, with Work:Mail selected, run as follows. The search wraps to the top and
  // removes index 2, and the selection moves up with Work:Mail. The next search wraps round to
  // Work:Mail itself, and a third finds nothing.
  Log("remove " + (found == LB_ERR ? std::string("none") : servicesBox.GetText(found)));
  if (found != LB_ERR) servicesBox.DeleteString(static_cast<UINT>(found));
}

void SampleDialog::OnUsersChanged(NMHDR* header, LRESULT*) {
  // lParam carries the row's item data. The states are list view state bits, so 2 means selected
  // and 3 means selected with focus.
  auto* change = reinterpret_cast<NMLISTVIEW*>(header);
  Log("LVN_ITEMCHANGED users " + std::to_string(change->iItem) + " " + std::to_string(change->uOldState) + "->" +
      std::to_string(change->uNewState) + " data " + std::to_string(change->lParam));
}

void SampleDialog::OnUsersLabel(NMHDR* header, LRESULT* result) {
  auto* info = reinterpret_cast<NMLVDISPINFO*>(header);
  // A null text means the edit was cancelled, e.g. with Esc. The result is left unset, so the old
  // label stays.
  if (!info->item.pszText) {
    Log("LVN_ENDLABELEDIT users " + std::to_string(info->item.iItem) + " cancelled");
    return;
  }
  // Returning TRUE keeps the new label, even an empty one.
  Log("LVN_ENDLABELEDIT users " + std::to_string(info->item.iItem) + " " + info->item.pszText);
  *result = TRUE;
}

void SampleDialog::OnUsersRightClick(NMHDR* header, LRESULT* result) {
  *result = 0;
  POINT at;
  GetCursorPos(&at);
  // The row is found again from the cursor as well as taken from the notification, and both are
  // logged. A click beside the rows gives -1 and no menu.
  int hit = usersList.HitTest(at);
  Log("NM_RCLICK users " + std::to_string(reinterpret_cast<NMITEMACTIVATE*>(header)->iItem) + " hit " + std::to_string(hit));
  if (hit < 0) return;
  Menu menu(IDR_USER_MENU, {{ID_USER_REMOVE, "Remove"}, {0, ""}, {ID_USER_RENAME, "Rename"}});
  // TrackPopup gives 0 when the menu is dismissed. A chosen command goes back to this dialog,
  // where the remove and rename handlers act on the selected rows, not on the clicked one.
  if (UINT command = menu.TrackPopup()) SendCommand(static_cast<int>(command));
}

void SampleDialog::OnAddUser() {
  // The new row gets no item data, so its change notifications show data 0.
  int i = usersList.InsertItem(usersList.GetItemCount(), "Username");
  usersList.SetItemText(i, 1, "Read");
  usersList.SetFocus();
  // The label editor opens at once, and its outcome is reported to OnUsersLabel.
  usersList.EditLabel(i);
}

void SampleDialog::OnFoldersChanged(NMHDR* header, LRESULT*) {
  auto* change = reinterpret_cast<NMTVITEMCHANGE*>(header);
  // The state image index sits in bits 12 to 15, so shifting right by 12 gives 0 for no box, 1 for
  // clear and 2 for ticked, as in "Sent 1->2".
  Log("TVN_ITEMCHANGED " + foldersTree.GetItemText(change->hItem) + " " +
      std::to_string((change->uStateOld & TVIS_STATEIMAGEMASK) >> 12) + "->" +
      std::to_string((change->uStateNew & TVIS_STATEIMAGEMASK) >> 12));
}

void SampleDialog::OnMore() {
  DetailDialog detail;
  // The nested dialog starts from the saved note, and only OK copies its edit back.
  detail.note = note;
  INT_PTR result = detail.DoModal();
  if (result == IDOK) note = detail.note;
  // result is the nested dialog's end code, logged as 1 for IDOK and 2 for IDCANCEL.
  Log("detail " + std::to_string(result));
}

void SampleDialog::OnBrowse() {
  // This opens an open-file chooser with pst as the default extension, so a typed name without an
  // extension gets .pst. OFN_FILEMUSTEXIST refuses missing files and keeps the chooser open.
  CFileDialog chooser(TRUE, "pst", nullptr, OFN_FILEMUSTEXIST | OFN_HIDEREADONLY, "PST (*.pst)|*.pst|(*.*)|*.*||", this);
  if (chooser.DoModal() != IDOK) {
    Log("browse cancelled");
    return;
  }
  // The full path goes to the member and the field, and the log gets the bare file name.
  file = chooser.GetPathName();
  SetDlgItemText(IDC_FILE, file);
  Log("browse " + chooser.GetFileName());
}

void SampleDialog::OnTest() {
  // The answer (IDYES, IDNO or IDCANCEL) is stored for reading after the dialog ends.
  testAnswer = MessageBox("Test the connection now?", "Account", MB_YESNOCANCEL | MB_ICONQUESTION);
  Log("test " + std::to_string(testAnswer));
}

}  // namespace sample
