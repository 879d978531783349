// The password prompt (dialog 1041): during the logon of a service imported without a
// password, and after the server refused a login.
#pragma once

#include <string>

#include "platform/ui/dialog.h"

class CPasswordDialog : public CDialog {
 public:
  enum { IDD = 1041 };
  enum ControlId : int { IDC_PASSWORD = 1003, IDC_PROMPT = 1057, IDC_PICTURE = 1058 };

  explicit CPasswordDialog(HWND parent = nullptr);

  // Caption, the prompt "…for: user@server", OK disabled.
  BOOL OnInitDialog() override;
  // Text changed in 1003: OK enabled, whatever the text.
  void OnPasswordChange();
  // The typed text becomes the password.
  void OnOK() override;

  std::string userName;    // set by the caller
  std::string serverName;  // set by the caller
  std::string password;    // the result
};
