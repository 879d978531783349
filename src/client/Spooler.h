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
#include <map>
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

  // Sends what the queue holds, waiting up to waitMs for a first message (a provider may
  // queue a submitted message a little later). Reports each message sent; ClientError for
  // the first that cannot be sent, and after the others for those whose send was cut short
  // before (they wait for the person to submit them again). Returns how many were sent.
  int Pass(unsigned waitMs, const Report& report);

  // Sends each message as it is queued until seconds have passed (0: no limit) or stop says
  // so. A message that cannot be sent is reported once and tried again a minute later.
  // Returns how many were sent.
  int Serve(unsigned seconds, const Report& report, const Report& error, const std::function<bool()>& stop);

 private:
  void Open();
  // Sends every queued message that is still submitted. failed null: ClientError for the
  // first that cannot be sent; else such a message is reported, added to failed and left,
  // and the messages already in failed are left too. A message whose send was cut short goes
  // with its words into cutShort, where there is one, and is left as those already there are.
  int SendQueued(IMAPITable* queue, const Report& report, std::set<std::string>* failed, const Report& error,
                 std::map<std::string, std::string>* cutShort = nullptr);

  IMAPISession* session_;
  std::string storeId_;
  ComPtr<IMsgStore> store_;
};

// The spooler as a process of its own, for clients of version 9 and older: a session on the
// profile with its default store logged on for the spooler only, serving until the time is up
// (0: until interrupted). One runs per profile.
void RunSpoolerProcess(const std::string& profile, unsigned seconds, Output& out,
                       const std::function<bool()>& interrupted);

}  // namespace client
