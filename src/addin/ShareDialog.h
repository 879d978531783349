// The dialog in which the user edits the users that share a folder, each with one rights
// level. It changes the caller's share list in place; the caller takes IDOK as a change and,
// after any other result, reads the list from the server again.
#pragma once

#include "addin/Rights.h"
#include "platform/ui/dialog.h"

constexpr int IDD_SHARE = 4187;
constexpr int IDC_SHARE_LIST = 4081;
constexpr int IDC_SHARE_ADD = 4056;
constexpr int IDC_SHARE_REMOVE = 4058;
constexpr int IDC_SHARE_GROUP = 4140;
constexpr int IDC_SHARE_LEVEL1 = 4153;  // 4153 to 4158: levels 1 to 6
constexpr int IDC_SHARE_LEVEL6 = 4158;

class CShareDialog : public CDialog {
 public:
  explicit CShareDialog(CWnd* parent = nullptr);

  // The list the dialog edits; set before DoModal.
  ShareList* shares = nullptr;

  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange* dx) override;

 private:
  std::vector<int> Selection() const;
  void FillList();
  void OnItemChanged(NMHDR*, LRESULT*);
  void OnEndLabelEdit(NMHDR*, LRESULT*);
  void OnRightsRadio(UINT id);
  void OnAdd();
  void OnRemove();
  void SetRadiosEnabled(bool enabled);

  CListCtrl list_;
};
