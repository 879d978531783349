#include "queue/commands/CKSubscribeCmd.h"

#include <chrono>
#include <thread>

#include "imapclient/Imap4Client.h"
#include "queue/commands/CommandArguments.h"

namespace {

constexpr int kSubscriptionTries = 3;
constexpr auto kSubscriptionPause = std::chrono::milliseconds(150);

}  // namespace

// A server may refuse a subscription change for a passing reason: Cyrus answers "System I/O
// error" when another connection of the user reads the subscription list while a new
// account's first SUBSCRIBE makes it. The change is idempotent, so a refusal is tried again a
// few times before it counts; otherwise a default folder would stay unsubscribed for good.
int ChangeSubscription(Imap4Client& client, const std::string& folder, bool subscribe) {
  for (int attempt = 1;; ++attempt) {
    int result = subscribe ? client.subscribe(folder.c_str()) : client.unsubscribe(folder.c_str());
    if (result != 0 || client.taggedStatus() != IMAP4_TAGGED_NO || attempt == kSubscriptionTries) return result;
    std::this_thread::sleep_for(kSubscriptionPause * attempt);
  }
}

int CKSubscribeCmd::Execute() {
  if (!IsSingleLine(folderName_)) return FailLocally("Invalid folder name");
  int result = ChangeSubscription(*client_, folderName_, true);
  if (result != 0) return result;
  return ServerAgreed() ? 0 : -1;
}
