// The synchronisation engine's questions to the person as the provider's dialogs ask them. The
// store's host answers the engine with these.
#pragma once

#include <string>

// The password dialog for user at server: true when the person pressed OK, with what was typed.
bool AskPasswordDialog(const std::string& server, const std::string& user, std::string& password);
// The dialog for another folder name than name (UTF-8): true when the person pressed OK, with the
// name typed. heldDelimiter: the server's delimiter, which name holds; empty when the server
// refused the name, and then avoid gives characters it names before those it always names
// ("*, %, ").
bool AskFolderNameDialog(std::string& name, const std::string& avoid, const std::string& heldDelimiter);
// A server error in the product's message box.
void ShowErrorBox(const std::string& message);
void ShowNoticeBox(const std::string& message);
