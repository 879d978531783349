// The dialog of the add-in's menu command: the IMAP server's folders as a tree with a check
// box per folder that shows whether it is subscribed. OK subscribes or unsubscribes every
// folder on the server and has the store provider synchronise its folder list.
#pragma once

#include "MapiWrapper/MapiPtrs.h"
#include "platform/com/comptr.h"
#include "platform/ui/dialog.h"
#include "queue/contract/DravixLib.h"

#include <memory>
#include <string>
#include <vector>

struct _xmlNode;

constexpr int IDD_FOLDER_SUBSCRIBE = 4078;
constexpr int IDC_SUBSCRIBE_TREE = 4011;

class CFolderSubscribeDialog : public CDialog {
 public:
  explicit CFolderSubscribeDialog(CWnd* parent = nullptr);
  ~CFolderSubscribeDialog() override;

  // The provider's store; set before DoModal.
  IMsgStorePtr store;

  BOOL OnInitDialog() override;
  void OnOK() override;
  void OnCancel() override;
  void DoDataExchange(CDataExchange* dx) override;

  // 0 when the folders could be asked for, 1 when a connection test failed.
  int LoadFolders();
  void ParseFolderXml(HTREEITEM parent, const std::string& text);
  void AddFolderItems(HTREEITEM parent, _xmlNode* folder);
  void ApplySubscriptions();

  bool FolderListLoaded() const { return loaded_; }
  CTreeCtrl& Tree() { return tree_; }

 private:
  bool InitDialogSteps();

  IMsgStorePtr inner_;
  std::string server_;
  std::string user_;
  char delimiter_ = 0;
  bool showInbox_ = false;
  ComPtr<IIMAPQueue> queue_;
  ComPtr<IQueueApp> app_;
  std::string storeId_;
  bool loaded_ = false;
  CTreeCtrl tree_;
  // The folders' full names as the queue program takes them; tree items point at them.
  std::vector<std::unique_ptr<std::string>> names_;
};
