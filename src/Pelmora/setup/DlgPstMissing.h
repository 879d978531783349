// The missing local store dialog (dialog 1045): the store file has gone, and the user may
// point to its new place.
#pragma once

#include <string>

#include "platform/ui/dialog.h"

class DlgPstMissing : public CDialog {
 public:
  enum { IDD = 1045 };
  enum ControlId : int { IDC_TEXT = 1059, IDC_PICTURE = 1058 };

  explicit DlgPstMissing(HWND parent = nullptr);

  BOOL OnInitDialog() override;
  // The file chooser; a file of another name is accepted only after a question. Cancel on
  // the chooser cancels the dialog; Cancel on the question chooses again.
  void OnOK() override;

  std::string oldPath;  // set by the caller
  std::string newPath;  // the result
};
