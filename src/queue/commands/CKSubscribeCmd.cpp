#include "queue/commands/CKSubscribeCmd.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "imapclient/Imap4Client.h"
#include "queue/commands/CommandArguments.h"

namespace {

constexpr int kSubscriptionTries = 3;
// Cyrus's passing refusal lasts while the other connection goes on reading: on a loaded
// machine the logon's folder-list synchronisation outlasts three tries.
constexpr int kPassingRefusalTries = 11;
constexpr int kLongestPause = 7;  // pauses

}  // namespace

// A server may refuse a subscription change for a passing reason: Cyrus answers "System I/O
// error" when another connection of the user reads the subscription list while a new
// account's first SUBSCRIBE makes it. The change is idempotent, so a refusal is tried again
// before it counts (that one for some 7 s, any other a few times); otherwise a default folder
// would stay unsubscribed for good.
int ChangeSubscription(Imap4Client& client, const std::string& folder, bool subscribe,
                       std::chrono::milliseconds pause) {
  for (int attempt = 1;; ++attempt) {
    int result = subscribe ? client.subscribe(folder.c_str()) : client.unsubscribe(folder.c_str());
    if (result != 0 || client.taggedStatus() != IMAP4_TAGGED_NO) return result;
    const bool passing = client.taggedText().find("System I/O error") != std::string::npos;
    if (attempt >= (passing ? kPassingRefusalTries : kSubscriptionTries)) return result;
    std::this_thread::sleep_for(pause * std::min(attempt, kLongestPause));
  }
}

int CKSubscribeCmd::Execute() {
  if (!IsSingleLine(folderName_)) return FailLocally("Invalid folder name");
  int result = ChangeSubscription(*client_, folderName_, true);
  if (result != 0) return result;
  return ServerAgreed() ? 0 : -1;
}
