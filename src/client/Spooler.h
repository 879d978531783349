// The mail client's spooler role. Nothing in the system is a MAPI transport: the spooler logs
// the store on for itself (MDB_SPOOLER), reads its outgoing queue, hands each message to the
// store's provider through ISmtpSubmit, and finishes it (FinishedMsg), after which the
// provider's DoSentMail takes it to Sent Items. A message whose provider cannot send, or
// whose sending fails, stays queued for the next pass.
//
// Clients of version 10 and later run the spooler in their own process, right after a
// submission. Older ones leave sending to a spooler process of its own ("spooler"), which the
// store's provider tells of each submission through a notification between the processes.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>

#include "platform/com/comptr.h"
#include "platform/mapi/mapidefs.h"
#include "platform/mapi/mapix.h"

namespace client {

class Output;

class Spooler {
 public:
  using Report = std::function<void(const std::string&)>;

  Spooler(IMAPISession* session, std::string storeEntryId) : session_(session), storeId_(std::move(storeEntryId)) {}
  ~Spooler();
  Spooler(const Spooler&) = delete;
  Spooler& operator=(const Spooler&) = delete;

  // Whether the registered client sends from its own process (version 10 and later).
  static bool InClientProcess();

  // Sends what the queue holds, waiting up to waitMs for a first message while the Outbox
  // holds one submitted (a provider may queue a submitted message a little later), or with
  // own (its entry ID) for that message.
  // Reports each message sent. Without own: ClientError for the first that cannot be sent,
  // and after the others for those whose send was cut short (they wait for the person to
  // submit them again). With own, only own's failure fails the pass; the others' are
  // reported as notices. Returns how many were sent.
  int Pass(unsigned waitMs, const Report& report, const std::optional<std::string>& own = std::nullopt);

  // Sends each message as it is queued until seconds have passed (0: no limit) or stop says
  // so. A message that cannot be sent is reported once and tried again a minute later.
  // Returns how many were sent.
  int Serve(unsigned seconds, const Report& report, const Report& error, const std::function<bool()>& stop);

 private:
  // A message that did not go: its entry ID, the words, and whether its send was cut short
  // (the server may have taken it). May throw ClientError to end the pass.
  using Missed = std::function<void(const std::string& id, const std::string& words, bool cutShort)>;

  void Open();
  // Sends every queued message that is still submitted but those in skip; each that does not
  // go is handed to missed, with words that say when it goes again (again: "at the next
  // spool"). Returns how many were sent.
  // went hears the entry ID of each message sent.
  int SendQueued(IMAPITable* queue, const Report& report, const std::set<std::string>& skip, const Missed& missed,
                 const std::string& again, const Report& went = {});
  bool SameEntry(const std::string& a, const std::string& b);
  // Whether the Outbox holds a message marked submitted that is none of handled (true when
  // the Outbox cannot be read).
  bool SubmittedUnqueued(const std::set<std::string>& handled);

  IMAPISession* session_;
  std::string storeId_;
  ComPtr<IMsgStore> store_;
  std::string queueStoreId_;  // the store's ID at the queue program
};

// The spooler as a process of its own, for clients of version 9 and older: a session on the
// profile with its default store logged on for the spooler only, serving until the time is up
// (0: until interrupted). One runs per profile.
void RunSpoolerProcess(const std::string& profile, unsigned seconds, Output& out,
                       const std::function<bool()>& interrupted);

}  // namespace client
