/*
 * Property page for one folder of the IMAP store. SetObjects hands it the folder, store and
 * session before the page opens. OnInitDialog then reads the folder's properties and, through the
 * store's running queue, its access list and free/busy setting, which UpdateStatus shows. The
 * controls only mark the page modified; OnOK applies the sync mode, free/busy level, shares and
 * owner-name switch in that order. Each step is guarded, so a failure in one is shown and the next
 * still runs. edited_ holds the shares as edited and read_ as last read, and ApplyShares sends
 * their difference.
 */
#include "addin/PropPageFolder.h"

#include "Pelmora/base/StoreProps.h"
#include "addin/AddinErrors.h"
#include "addin/ShareDialog.h"
#include "addin/res/CorvalisStrings.h"
#include "platform/com/comerror.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"
#include "platform/ui/ddx.h"
#include "platform/win/ascii.h"
#include "platform/win/codepage.h"
#include "queue/contract/FolderNames.h"

#include <strings.h>

namespace {

DialogTemplate PageTemplate() {
  DialogTemplate t;
  t.id = IDD_PROPPAGE_FOLDER;
  t.caption = "ZEMTRA Arvolin";
  t.controls = {
      ctl::Picture(IDB_PAGE_BANNER, IDC_PAGE_BANNER, "banner"),
      ctl::Label(IDC_PAGE_LABEL_NAME, "Name:"),
      ctl::Label(IDC_PAGE_IMAP_NAME, "", "imap-name"),
      ctl::Label(IDC_PAGE_LABEL_STATUS, "Status:"),
      ctl::Label(IDC_PAGE_STATUS, "", "status"),
      ctl::Combo(IDC_PAGE_MODE, "mode"),
      ctl::Label(IDC_PAGE_LABEL_RIGHTS, "Zugriffsrechte:"),
      ctl::Label(IDC_PAGE_MY_RIGHTS, "", "my-rights"),
      ctl::Label(IDC_PAGE_LABEL_SHARES, "Freigegeben für:"),
      ctl::Edit(IDC_PAGE_SHARES, "shares", ES_MULTILINE | ES_READONLY),
      ctl::Button(IDC_PAGE_EDIT_SHARES, "edit-shares", "Freigabe"),
      ctl::Combo(IDC_PAGE_FREEBUSY, "freebusy"),
      ctl::CheckBox(IDC_PAGE_SHOW_OWNER, "show-owner", "Besitzer im Ordnernamen anzeigen"),
      ctl::Label(IDC_PAGE_VERSION, "", "version"),
  };
  return t;
}

}  // namespace

CPropPageFolder::CPropPageFolder() : CPropertyPage(PageTemplate()) {
  MapCommand(BN_CLICKED, IDC_PAGE_EDIT_SHARES, &CPropPageFolder::OnEditShares);
  // Only the free/busy combo keeps its own change flag; the mode and the owner check box are
  // compared with the folder's state at OK.
  MapCommand(CBN_SELCHANGE, IDC_PAGE_MODE, [this] { SetModified(); });
  MapCommand(CBN_SELCHANGE, IDC_PAGE_FREEBUSY, [this] {
    freeBusyChanged_ = true;
    SetModified();
  });
  MapCommand(BN_CLICKED, IDC_PAGE_SHOW_OWNER, [this] { SetModified(); });
}

CPropPageFolder::~CPropPageFolder() = default;

// Must come before the page is created, since every read in OnInitDialog goes through folder_ and
// store_.
void CPropPageFolder::SetObjects(IMAPIFolder* folder, IMsgStore* store, IMAPISession* session) {
  folder_ = folder;
  store_ = store;
  session_ = ComPtr<IMAPISession>(session);
}

BOOL CPropPageFolder::OnInitDialog() {
  CPropertyPage::OnInitDialog();
  SetDlgItemText(IDC_PAGE_LABEL_NAME, CorvalisString(IDS_LABEL_NAME));
  SetDlgItemText(IDC_PAGE_LABEL_STATUS, CorvalisString(IDS_LABEL_STATUS));
  SetDlgItemText(IDC_PAGE_LABEL_SHARES, CorvalisString(IDS_LABEL_SHARED_WITH));
  SetDlgItemText(IDC_PAGE_LABEL_RIGHTS, CorvalisString(IDS_LABEL_ACCESS_RIGHTS));
  SetDlgItemText(IDC_PAGE_EDIT_SHARES, CorvalisString(IDS_SHARING));
  SetDlgItemText(IDC_PAGE_VERSION, "ZEMTRA 1.1.0106, Build: Jul  6 2006");

  auto* freeBusy = Control<CComboBox>(IDC_PAGE_FREEBUSY);
  freeBusy->ShowWindow(SW_SHOW);
  freeBusy->EnableWindow(TRUE);
  freeBusy->ResetContent();
  // Each row's item data is its incidence level. WriteFreeBusy sends the data of the chosen row,
  // while UpdateStatus selects a row by index.
  for (auto [text, level] : {std::pair{IDS_FREEBUSY_NOBODY, DX_INCIDENT_NOBODY},
                             {IDS_FREEBUSY_ADMINS, DX_INCIDENT_ADMINS},
                             {IDS_FREEBUSY_READERS, DX_INCIDENT_READERS}})
    freeBusy->SetItemData(freeBusy->AddString(CorvalisString(text)), static_cast<DWORD_PTR>(level));
  Control<CStatic>(IDC_PAGE_BANNER)->SetBitmap(BitmapFromResource(IDB_PAGE_BANNER));

  // ReadFolderData comes first because ReadRights needs imapName_, and UpdateStatus needs the
  // offline and subscribed flags.
  ReadFolderData();
  ReadRights();
  UpdateStatus();
  SetDlgItemText(IDC_PAGE_SHOW_OWNER, CorvalisString(IDS_SHOW_OWNER));
  // The free/busy choice stays visible only for calendar folders; the class compares without case.
  if (!AsciiEqualNoCase(containerClass_, "IPF.Appointment")) {
    freeBusy->ShowWindow(SW_HIDE);
    freeBusy->EnableWindow(FALSE);
  }
  return TRUE;
}

void CPropPageFolder::ReadFolderData() {
  // A store without the server property is not read at all, and the members keep their defaults.
  try {
    store_.GetNamedStringProp(K_IMAP_SERVER);
  } catch (const CMAPIException&) {
    return;
  }
  user_ = store_.GetNamedStringPropNoThrow(K_IMAP_USERNAME);
  LONG offline = 0;
  // Offline only when the property exists and is above 0.
  offline_ = folder_.TryGetLongProp(PR_IMAPSTORE_OFFLINE, offline) && offline > 0;
  std::string containerClass;
  if (folder_.TryGetStringProp(PR_CONTAINER_CLASS, containerClass)) containerClass_ = containerClass;
  // The named property's presence, whatever its value, marks the folder as subscribed; -1 is the
  // value returned when it is absent.
  subscribed_ = folder_.GetNamedLongProp(K_IMAP_SUBSCRIBED, PT_LONG, -1) != -1;
  // -1 when the property is absent, which later disables the owner check box and makes
  // WriteShowOwner do nothing.
  showOwner_ = folder_.GetNamedLongProp(K_SHOW_USER, PT_LONG, -1);
  folder_.TryGetStringProp(PR_IMAPSTORE_FOLDER_NAME, imapName_);
}

ComPtr<IIMAPQueue> CPropPageFolder::ConnectQueue() {
  // Stays true unless every step below succeeds: the inner store, the running queue and both
  // connection tests.
  noConnection_ = true;
  try {
    ComPtr<IQueueApp> app = CreateQueueApp();
    ComPtr<IMsgStore> inner;
    if (FAILED(OpenInnerStore(store_.get(), inner)) || !inner) return nullptr;
    std::string storeId = StoreIdOf(inner.get());
    ComPtr<IIMAPQueue> queue = AttachRunningQueue(app.get(), storeId);
    if (!queue) return nullptr;
    if (TestStore(app.get(), storeId, DX_TEST_TRY_ONLINE) != E_IMAP_NO_ERROR) return nullptr;
    if (TestStore(app.get(), storeId, DX_TEST_ONLINE) != E_IMAP_NO_ERROR) return nullptr;
    noConnection_ = false;
    return queue;
  } catch (const _com_error&) {
    // The queue program cannot be reached: the page shows that there is no connection.
  } catch (const CMAPIException&) {
  } catch (const std::exception& e) {
    MessageBox(e.what(), "", MB_OK);
  }
  return nullptr;
}

void CPropPageFolder::ReadRights() {
  // Both lists are emptied first, so a failed read leaves no shares and rightsRead_ false.
  edited_.clear();
  read_.clear();
  rightsRead_ = false;
  ComPtr<IIMAPQueue> queue = ConnectQueue();
  if (!queue) return;
  try {
    std::string acl = imapqueue::GetACLDirect(queue.get(), imapName_);
    if (!AsciiEqualNoCase(acl, "error")) {
      // The first pair is the signed-in user: ["me","lrswipcda","bob","lr"] sets myRights_ to
      // "lrswipcda" and lists only bob. With fewer than two lines, the own level stays 0.
      std::vector<std::string> lines = SplitQueueLines(acl);
      myLevel_ = 0;
      if (lines.size() >= 2) {
        myRights_ = lines[1];
        myLevel_ = RightsToLevel(myRights_);
      }
      for (size_t i = 2; i < lines.size(); i += 2) {
        std::string rights = i + 1 < lines.size() ? lines[i + 1] : "";
        ShareEntry entry{lines[i], RightsToLevel(rights)};
        edited_.push_back(entry);
        read_.push_back(entry);
      }
      rightsRead_ = true;
    }
    // The free/busy level is read even when the access list came back as "error".
    ReadFreeBusy(queue.get());
  } catch (...) {
    ShowCaughtError(this);
  }
}

void CPropPageFolder::ReadFreeBusy(IIMAPQueue* queue) {
  freeBusyKnown_ = false;
  int token = imapqueue::GetFolderProp(queue, imapName_, DX_FP_INCIDENCE_FOR);
  std::optional<QueueAnswer> answer = WaitForAnswer(queue, token, pollCount, pollInterval);
  // The level is the first byte of the answer; an empty or other answer leaves it unknown.
  if (answer && answer->command == DX_OUT_FOLDER_PROP && !answer->value.empty()) {
    freeBusy_ = static_cast<unsigned char>(answer->value[0]);
    freeBusyKnown_ = true;
  }
}

void CPropPageFolder::FillSyncModes() {
  auto* modes = Control<CComboBox>(IDC_PAGE_MODE);
  modes->ResetContent();
  auto add = [modes](unsigned text, SyncMode mode) {
    modes->SetItemData(modes->AddString(CorvalisString(text)), static_cast<DWORD_PTR>(mode));
  };
  add(IDS_MODE_OFFLINE, kModeOffline);
  add(IDS_MODE_FROM_SERVER, kModeFromServer);
  // The last row depends on state: "to server" for an offline or unsubscribed folder, "online"
  // otherwise. UpdateStatus selects that last row only for an online, subscribed folder.
  if (offline_ || !subscribed_)
    add(IDS_MODE_TO_SERVER, kModeToServer);
  else
    add(IDS_MODE_ONLINE, kModeOnline);
}

std::string CPropPageFolder::SharesText() const {
  if (edited_.empty()) return CorvalisString(IDS_NO_SHARES);
  std::string text;
  for (const ShareEntry& entry : edited_) {
    if (!text.empty()) text += ", ";
    text += entry.user;
    // With fewer than ten users each name carries its level, e.g. "alice (READ), bob (WRITE)";
    // from ten users on, only names are listed.
    if (edited_.size() < 10) text += " (" + LevelToText(entry.level) + ")";
  }
  return text;
}

void CPropPageFolder::UpdateStatus() {
  SetDlgItemText(IDC_PAGE_IMAP_NAME, Utf8ToUtf16(FolderNameUtf8(imapName_)));
  SetDlgItemText(IDC_PAGE_STATUS, CorvalisString(!subscribed_ ? IDS_STATUS_NOT_SYNCHRONIZED
                                                  : offline_  ? IDS_STATUS_OFFLINE
                                                              : IDS_STATUS_SYNCHRONIZED));
  FillSyncModes();
  auto* modes = Control<CComboBox>(IDC_PAGE_MODE);
  // Row 0 is the offline mode, and any folder that is offline or not subscribed starts there.
  modes->SetCurSel(!offline_ && subscribed_ ? modes->GetCount() - 1 : 0);
  auto* freeBusy = Control<CComboBox>(IDC_PAGE_FREEBUSY);
  if (offline_) {
    freeBusy->SetCurSel(-1);
    freeBusy->EnableWindow(FALSE);
  } else {
    // Rows follow the order added in OnInitDialog, so a stored level of 1 selects row 0; an
    // unknown level clears the selection.
    freeBusy->SetCurSel(freeBusyKnown_ ? freeBusy_ - 1 : -1);
  }
  auto* edit = GetDlgItem(IDC_PAGE_EDIT_SHARES);
  if (noConnection_ || !rightsRead_) {
    SetDlgItemText(IDC_PAGE_SHARES, CorvalisString(noConnection_ ? IDS_NO_CONNECTION : IDS_RIGHTS_UNREADABLE));
    SetDlgItemText(IDC_PAGE_MY_RIGHTS, "");
    edit->EnableWindow(FALSE);
  } else {
    // Sharing can be edited only with the administer right 'a' in the user's own rights.
    const bool administers = myRights_.find('a') != std::string::npos;
    edit->EnableWindow(administers);
    SetDlgItemText(IDC_PAGE_MY_RIGHTS, LevelToText(myLevel_));
    // Without the right to administer the folder the server lists nobody: not a folder shared
    // with nobody.
    SetDlgItemText(IDC_PAGE_SHARES, !administers && edited_.empty() ? CorvalisString(IDS_RIGHTS_NOT_LISTED) : SharesText());
  }
  auto* owner = Control<CButton>(IDC_PAGE_SHOW_OWNER);
  // -1 means the folder has no owner-name property, so the switch is shown disabled.
  if (showOwner_ == -1) {
    owner->EnableWindow(FALSE);
  } else {
    owner->EnableWindow(TRUE);
    owner->SetCheck(showOwner_ ? BST_CHECKED : BST_UNCHECKED);
  }
}

void CPropPageFolder::OnEditShares() {
  CShareDialog dialog;
  // The share dialog edits edited_ in place. Cancel reads the list from the server again, so its
  // edits are dropped; OK keeps them for ApplyShares.
  dialog.shares = &edited_;
  if (dialog.DoModal() == IDOK) {
    SetModified();
    sharesChanged_ = true;
  } else {
    ReadRights();
    UpdateStatus();
  }
}

void CPropPageFolder::OnOK() {
  // A failed write on the folder is shown and leaves the rest of OK to run.
  auto guarded = [this](auto step) {
    try {
      step();
    } catch (const CMAPIException& e) {
      AfxMessageBox(_com_error(e.hr).ErrorMessage());
    } catch (...) {
      ShowCaughtError(this);
    }
  };
  guarded([this] { ApplySyncMode(); });
  if (freeBusyChanged_) guarded([this] { WriteFreeBusy(); });
  if (sharesChanged_)
    guarded([this] {
      ApplyShares();
      // After sending, the list and the page are read again, so read_ matches the server for the
      // next OK.
      ReadRights();
      UpdateStatus();
    });
  guarded([this] { WriteShowOwner(); });
  CPropertyPage::OnOK();
}

void CPropPageFolder::ApplySyncMode() {
  auto* modes = Control<CComboBox>(IDC_PAGE_MODE);
  int selected = modes->GetCurSel();
  if (selected < 0) return;
  bool wasOffline = offline_;
  switch (static_cast<SyncMode>(modes->GetItemData(selected))) {
    case kModeOffline:
      // Going offline applies only to a subscribed folder that is online.
      if (!subscribed_ || offline_) return;
      folder_.SetLongProp(PR_IMAPSTORE_OFFLINE, 1);
      offline_ = true;
      break;
    case kModeFromServer: {
      // Nothing is written unless the user confirms the warning; Cancel leaves the folder as it
      // was.
      if (MessageBox(CorvalisString(IDS_REFETCH_WARNING).c_str(), "ZEMTRA Arvolin", MB_OKCANCEL | MB_ICONWARNING) !=
          IDOK)
        return;
      folder_.SetLongProp(PR_IMAPSTORE_OFFLINE, 0);
      folder_.SetNamedProp(K_UIDVALIDITY, PT_LONG, 0);
      // Opening the contents with the force flag makes the provider fetch the folder anew.
      ComPtr<IMAPITable> table;
      CheckHr(folder_->GetContentsTable(IMAPSTORE_FORCE_SYNC, table.Out()));
      break;
    }
    case kModeToServer:
      folder_.SetLongProp(PR_IMAPSTORE_OFFLINE, 0);
      // Saved with the upload and force flags once offline is cleared.
      CheckHr(folder_->SaveChanges(IMAPSTORE_SAVE_UPLOAD | IMAPSTORE_FORCE_SYNC));
      break;
    case kModeOnline:
    default:
      // The online row is only offered when the folder is already online and subscribed, so
      // choosing it changes nothing.
      return;
  }
  ReadFolderData();
  // Rights are read again only when this call took the folder from offline to online.
  if (wasOffline && !offline_) ReadRights();
  UpdateStatus();
}

void CPropPageFolder::WriteFreeBusy() {
  ComPtr<IIMAPQueue> queue = ConnectQueue();
  if (!queue) return;
  // The flag is cleared only once a queue is connected, so without a connection the next OK tries
  // again.
  freeBusyChanged_ = false;
  auto* freeBusy = Control<CComboBox>(IDC_PAGE_FREEBUSY);
  int selected = freeBusy->GetCurSel();
  if (selected < 0) return;
  // The value sent is the single byte of the chosen row's incidence level.
  std::string value(1, static_cast<char>(freeBusy->GetItemData(selected)));
  try {
    imapqueue::SetFolderProp(queue.get(), imapName_, DX_FP_INCIDENCE_FOR, value);
  } catch (const _com_error&) {
    return;  // free/busy failures are not reported
  }
  // On success, the page keeps the written level as known.
  freeBusy_ = value[0];
  freeBusyKnown_ = true;
}

void CPropPageFolder::ApplyShares() {
  ComPtr<IIMAPQueue> queue = ConnectQueue();
  if (!queue) return;
  // Each read entry found by user in edited_ is taken out of added, and kept as changed if its
  // level differs. Read users now missing are removed, except the own user.
  sharesChanged_ = false;
  ShareList added = edited_;
  std::vector<std::string> removed;
  ShareList changed;
  for (const ShareEntry& before : read_) {
    auto now = std::find_if(added.begin(), added.end(), [&](const ShareEntry& e) { return e.user == before.user; });
    if (now != added.end()) {
      if (now->level != before.level) changed.push_back(*now);
      added.erase(now);
    } else if (before.user != user_) {
      removed.push_back(before.user);
    }
  }
  bool allSent = true;
  auto send = [&](const std::string& user, const std::string& rights, bool remove) {
    // Any result other than S_OK marks the batch as failed; all calls are still made, and one
    // warning covers them.
    if (imapqueue::SetACLDirect(queue.get(), imapName_, user, rights, remove) != S_OK) allSent = false;
  };
  for (const std::string& user : removed) send(user, "", true);
  for (const ShareEntry& entry : changed) send(entry.user, LevelToRights(entry.level), false);
  for (const ShareEntry& entry : added) send(entry.user, LevelToRights(entry.level), false);
  if (!allSent) MessageBox(CorvalisString(IDS_RIGHTS_NOT_CHANGED).c_str(), "", MB_OK | MB_ICONWARNING);
}

void CPropPageFolder::WriteShowOwner() {
  // Written only when the folder has the property and the box differs from what was read or last
  // written.
  if (showOwner_ == -1) return;
  LONG checked = Control<CButton>(IDC_PAGE_SHOW_OWNER)->GetCheck() == BST_CHECKED ? 1 : 0;
  if (checked == showOwner_) return;
  showOwner_ = checked;
  folder_.SetNamedProp(K_SHOW_USER, PT_LONG, checked);
  // Saved with the owner-names flag after the named property is set.
  CheckHr(folder_->SaveChanges(IMAPSTORE_SAVE_OWNER_NAMES));
}
