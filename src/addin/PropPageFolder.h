// The add-in's page on the property sheet of a folder of the system's store: the folder's
// IMAP name, whether it is synchronised, the user's own rights and the folder's shares. OK
// and Apply write the synchronisation mode, the shares, the free/busy publishing of a
// calendar and whether the folder's name shows its owner.
#pragma once

#include "MapiWrapper/MapiPtrs.h"
#include "addin/QueueLink.h"
#include "addin/Rights.h"
#include "platform/ui/propsheet.h"

#include <string>

constexpr int IDD_PROPPAGE_FOLDER = 107;
constexpr int IDC_PAGE_STATUS = 4096;
constexpr int IDC_PAGE_MODE = 4112;
constexpr int IDC_PAGE_MY_RIGHTS = 4128;
constexpr int IDC_PAGE_IMAP_NAME = 4115;
constexpr int IDC_PAGE_BANNER = 4130;
constexpr int IDC_PAGE_FREEBUSY = 4159;
constexpr int IDC_PAGE_SHOW_OWNER = 4024;
constexpr int IDC_PAGE_SHARES = 4050;
constexpr int IDC_PAGE_LABEL_NAME = 4114;
constexpr int IDC_PAGE_LABEL_STATUS = 4116;
constexpr int IDC_PAGE_LABEL_SHARES = 4126;
constexpr int IDC_PAGE_LABEL_RIGHTS = 4129;
constexpr int IDC_PAGE_VERSION = 4094;
constexpr int IDC_PAGE_EDIT_SHARES = 4058;
constexpr UINT IDB_PAGE_BANNER = 4176;

// Item data of the synchronisation modes.
enum SyncMode : int { kModeOffline = 0, kModeFromServer = 1, kModeToServer = 2, kModeOnline = 3 };

class CPropPageFolder : public CPropertyPage {
 public:
  CPropPageFolder();
  ~CPropPageFolder() override;

  // The folder, the store and the session; the page keeps these references until it goes.
  void SetObjects(IMAPIFolder* folder, IMsgStore* store, IMAPISession* session);

  BOOL OnInitDialog() override;
  void OnOK() override;

  // How long the page waits for the free/busy answer.
  int pollCount = kQueueAnswerPolls;
  std::chrono::milliseconds pollInterval = kQueuePollInterval;

  // What the page has read (for its callers and tests).
  bool Offline() const { return offline_; }
  bool Subscribed() const { return subscribed_; }
  bool NoConnection() const { return noConnection_; }
  bool RightsRead() const { return rightsRead_; }
  int FreeBusyLevel() const { return freeBusy_; }
  bool FreeBusyKnown() const { return freeBusyKnown_; }
  int MyLevel() const { return myLevel_; }
  const std::string& ImapName() const { return imapName_; }
  const ShareList& EditedShares() const { return edited_; }

  void ReadFolderData();
  ComPtr<IIMAPQueue> ConnectQueue();
  void ReadRights();
  void ReadFreeBusy(IIMAPQueue* queue);
  void UpdateStatus();
  void FillSyncModes();
  void ApplySyncMode();
  void WriteFreeBusy();
  void ApplyShares();
  void WriteShowOwner();

 private:
  void OnEditShares();
  std::string SharesText() const;

  std::string containerClass_;
  IMAPIFolderPtr folder_;
  IMsgStorePtr store_;
  ComPtr<IMAPISession> session_;
  bool offline_ = false;
  bool subscribed_ = false;
  bool noConnection_ = false;
  // Set when the server's access list was read; an unreadable list is shown as such, never as
  // a folder without shares.
  bool rightsRead_ = false;
  LONG showOwner_ = -1;
  std::string user_;
  std::string imapName_;  // as the queue program takes it
  int freeBusy_ = DX_INCIDENT_ADMINS;
  // Set when the free/busy answer came; without it the page selects no free/busy item.
  bool freeBusyKnown_ = false;
  bool sharesChanged_ = false;
  bool freeBusyChanged_ = false;
  int myLevel_ = -1;  // unknown
  std::string myRights_;
  ShareList edited_;
  ShareList read_;
};
