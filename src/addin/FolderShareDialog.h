// A second editor of who may use an IMAP folder: the folder's access-control entries as a list
// of users and rights levels; the user adds, edits and removes entries through the user rights
// dialog, and OK sends the differences to the store's queue.
//
// It attaches to the queue that runs for the store (IQueueApp::LogonRunning) and never starts
// one of its own; without a running queue, or when the access list does not come within the
// add-in's bounded wait, the dialog is read-only and says why.
#pragma once

#include "MapiWrapper/MapiPtrs.h"
#include "addin/QueueLink.h"
#include "platform/ui/dialog.h"

#include <string>
#include <utility>
#include <vector>

constexpr int IDD_FOLDER_SHARE = 4167;
constexpr int IDC_FSHARE_ADD = 4056;
constexpr int IDC_FSHARE_EDIT = 4058;
constexpr int IDC_FSHARE_REMOVE = 4028;
constexpr int IDC_FSHARE_LIST = 4026;
constexpr int IDC_FSHARE_OWN = 4111;
constexpr int IDM_FSHARE_POPUP = 4170;
constexpr UINT ID_FSHARE_DELETE = 32771;
constexpr UINT ID_FSHARE_EDIT = 32772;

constexpr int IDD_USER_RIGHTS = 4172;
constexpr int IDC_RIGHTS_NAME = 4050;
constexpr int IDC_RIGHTS_NAMES = 4081;
constexpr int IDC_RIGHTS_LEVEL0 = 4083;  // 4083 to 4089: levels 0 to 6
constexpr int IDC_RIGHTS_LEVEL6 = 4089;
constexpr int IDC_RIGHTS_GROUP = 4092;
constexpr int IDC_RIGHTS_LABEL = 4093;

using UserLevel = std::pair<std::string, int>;

class CFolderShareDialog : public CDialog {
 public:
  explicit CFolderShareDialog(CWnd* parent = nullptr);

  // Set by the creator before DoModal: the provider's store and the folder's IMAP name.
  IMsgStorePtr store;
  std::string folderName;
  // How long the dialog waits for the access list.
  int pollCount = kQueueAnswerPolls;
  std::chrono::milliseconds pollInterval = kQueuePollInterval;

  // Written by the user rights dialog.
  bool nameEntered = false;
  std::string enteredName;
  int chosenLevel = 0;

  BOOL OnInitDialog() override;
  void OnOK() override;
  void DoDataExchange(CDataExchange* dx) override;

  // 0 when the access list was read, 1 otherwise.
  int ReadAccessList();
  void FillList();

  bool ReadOnly() const { return readOnly_; }
  int OwnLevel() const { return ownLevel_; }
  const std::vector<UserLevel>& Edited() const { return edited_; }

 private:
  void OnListRightClick(NMHDR*, LRESULT*);
  void OnAdd();
  void OnEdit();
  void OnRemove();
  std::vector<int> Selection() const;

  ComPtr<IIMAPQueue> queue_;
  ComPtr<IQueueApp> app_;
  bool readOnly_ = true;
  std::string storeId_;
  std::string user_;
  int ownLevel_ = 0;
  std::vector<UserLevel> edited_;
  std::vector<UserLevel> server_;
  CListCtrl list_;
};

class CUserRightsDialog : public CDialog {
 public:
  explicit CUserRightsDialog(CFolderShareDialog* owner);

  std::vector<std::string> names;
  int radioIndex = -1;
  std::string label;

  BOOL OnInitDialog() override;
  void OnOK() override;
  void DoDataExchange(CDataExchange* dx) override;

 private:
  CFolderShareDialog* owner_;
  CEdit nameEdit_;
  CListBox nameList_;
};
