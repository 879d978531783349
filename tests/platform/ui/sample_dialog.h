// A dialog with every kind of control and notification that the system's dialogs use, for
// the tests of the dialog stand-in and of its hosts. Its handlers log what reached them.
#pragma once

#include "platform/ui/ddx.h"
#include "platform/ui/dialog.h"

#include <string>
#include <vector>

namespace sample {

enum : int {
  IDD_SAMPLE = 500,
  IDC_TITLE = 501,
  IDC_LOGO = 502,
  IDC_SERVER = 510,
  IDC_SMTP = 511,
  IDC_USER = 512,
  IDC_PASSWORD = 513,
  IDC_PORT = 514,
  IDC_COMMENT = 515,
  IDC_IDENTITY = 516,
  IDC_VALIDATE = 520,
  IDC_PLAIN = 530,
  IDC_STARTTLS = 531,
  IDC_TLS = 532,
  IDC_SECURITY = 540,
  IDC_AUTH = 541,
  IDC_FOLDER = 542,
  IDC_SERVICES = 550,
  IDC_REMOVE = 551,
  IDC_USERS = 560,
  IDC_ADD_USER = 561,
  IDC_FOLDERS = 570,
  IDC_MORE = 580,
  IDC_BROWSE = 581,
  IDC_FILE = 582,
  IDC_TEST = 590,
  IDR_USER_MENU = 700,
  ID_USER_REMOVE = 701,
  ID_USER_RENAME = 702,
  IDD_DETAIL = 600,
  IDC_NOTE = 601,
};

// The nested dialog: one note, OK and Cancel.
class DetailDialog : public CDialog {
 public:
  DetailDialog();
  void DoDataExchange(CDataExchange* dx) override;
  std::string note;
};

class SampleDialog : public CDialog {
 public:
  SampleDialog();

  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange* dx) override;

  // Members exchanged with the controls.
  std::string server, smtp, user, password, comment, folder;
  int port = 143;
  int validate = BST_CHECKED;
  int mode = 1;           // the radio group: plain, STARTTLS, TLS
  int security = -1;      // the sorted list's selection
  DWORD_PTR securityData = 0;
  std::string file;
  std::string note;       // from the nested dialog
  int testAnswer = 0;     // the message box's answer
  bool modified = false;  // a connection setting changed
  std::vector<std::string> log;

  CEdit passwordEdit;
  CComboBox securityBox, authBox;
  CListBox servicesBox;
  CListCtrl usersList;
  CTreeCtrl foldersTree;
  CFont titleFont;

 private:
  void Log(std::string line) { log.push_back(std::move(line)); }
  void OnServerChange();
  void OnServerKillFocus();
  void OnPasswordChange();
  void OnSecurityChange();
  void OnModeClicked(UINT id);
  void OnRemoveService();
  void OnUsersChanged(NMHDR* header, LRESULT* result);
  void OnUsersLabel(NMHDR* header, LRESULT* result);
  void OnUsersRightClick(NMHDR* header, LRESULT* result);
  void OnAddUser();
  void OnFoldersChanged(NMHDR* header, LRESULT* result);
  void OnMore();
  void OnBrowse();
  void OnTest();
};

}  // namespace sample
