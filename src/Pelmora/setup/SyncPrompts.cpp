#include "Pelmora/setup/SyncPrompts.h"

#include "Pelmora/base/ProfileProps.h"
#include "Pelmora/res/PelmoraStrings.h"
#include "Pelmora/setup/ErrorRename.h"
#include "Pelmora/setup/PasswordDialog.h"
#include "platform/ui/msgbox.h"

bool AskPasswordDialog(const std::string& server, const std::string& user, std::string& password) {
  CPasswordDialog prompt(nullptr);
  prompt.serverName = server;
  prompt.userName = user;
  if (prompt.DoModal() != IDOK) return false;
  password = prompt.password;
  return true;
}

bool AskFolderNameDialog(std::string& name, const std::string& avoid, const std::string& heldDelimiter) {
  ErrorRename prompt(nullptr);
  // Who refused the name: a name with the delimiter never went to the server.
  prompt.message = heldDelimiter.empty() ? PelmoraFormat(IDS_FOLDERNAME_REJECTED, {avoid})
                                         : PelmoraFormat(IDS_FOLDERNAME_HOLDS_DELIMITER, {heldDelimiter});
  prompt.folderName = name;
  if (prompt.DoModal() != IDOK) return false;
  name = prompt.folderName;
  return true;
}

void ShowNoticeBox(const std::string& message) {
  MessageBoxA(nullptr, message.c_str(), kProductName, MB_ICONINFORMATION | MB_SYSTEMMODAL | MB_SETFOREGROUND);
}

void ShowErrorBox(const std::string& message) {
  // System-modal and in front: the error may come from the polling thread, with no window of
  // the client's to belong to.
  MessageBoxA(nullptr, message.c_str(), kProductName, MB_ICONEXCLAMATION | MB_SYSTEMMODAL | MB_SETFOREGROUND);
}
