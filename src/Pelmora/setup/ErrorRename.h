// The folder-name prompt (dialog 1038) after the IMAP server refused a folder name.
#pragma once

#include <string>

#include "platform/ui/dialog.h"

class ErrorRename : public CDialog {
 public:
  enum { IDD = 1038 };
  enum ControlId : int { IDC_MESSAGE = 1056, IDC_NAME = 213 };

  explicit ErrorRename(HWND parent = nullptr);

  BOOL OnInitDialog() override;
  // Text changed in 213: the folder name follows it.
  void OnNameChange();

  std::string message;     // set by the caller
  std::string folderName;  // set by the caller; the result (UTF-8)
};
