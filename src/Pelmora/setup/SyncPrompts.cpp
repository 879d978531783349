#include "Pelmora/setup/SyncPrompts.h"

#include "Pelmora/base/ProfileProps.h"
#include "Pelmora/res/PelmoraStrings.h"
#include "Pelmora/setup/ErrorRename.h"
#include "Pelmora/setup/PasswordDialog.h"
#include "platform/ui/msgbox.h"
#include "platform/win/codepage.h"

bool AskPasswordDialog(const std::string& server, const std::string& user, std::string& password) {
  CPasswordDialog prompt(nullptr);
  prompt.serverName = server;
  prompt.userName = user;
  if (prompt.DoModal() != IDOK) return false;
  password = prompt.password;
  return true;
}

bool AskFolderNameDialog(std::string& name) {
  // The dialog shows and takes texts of the ANSI code page: a name left as it was shown keeps
  // the characters the code page has no place for.
  ErrorRename prompt(nullptr);
  prompt.message = PelmoraString(IDS_FOLDERNAME_REJECTED);
  const std::string shown = Utf8ToAnsi(name);
  prompt.folderName = shown;
  if (prompt.DoModal() != IDOK) return false;
  if (prompt.folderName != shown) name = AnsiToUtf8(prompt.folderName);
  return true;
}

void ShowErrorBox(const std::string& message) {
  // System-modal and in front: the error may come from the polling thread, with no window of
  // the client's to belong to.
  MessageBoxA(nullptr, message.c_str(), kProductName, MB_ICONEXCLAMATION | MB_SYSTEMMODAL | MB_SETFOREGROUND);
}
