// Subscribes a folder (DX_IN_SUBSCRIBE).
#pragma once

#include <chrono>
#include <string>

#include "queue/commands/CKFolderCmd.h"

class Imap4Client;

class CKSubscribeCmd : public CKFolderCmd {
 public:
  explicit CKSubscribeCmd(std::string queuedFolderName)
      : CKFolderCmd(DX_IN_SUBSCRIBE, std::move(queuedFolderName), std::string()) {}
  int Execute() override;
};

// SUBSCRIBE (or UNSUBSCRIBE) of a folder, sent again when the server refuses it: the client's
// result, the refusal left in the client's answers when every try was refused.
// pause: the first pause; later ones grow.
int ChangeSubscription(Imap4Client& client, const std::string& folder, bool subscribe,
                       std::chrono::milliseconds pause = std::chrono::milliseconds(150));
