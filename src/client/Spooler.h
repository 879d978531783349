// The mail client's spooler role. Nothing in the system is a MAPI transport: the spooler logs
// the store on for itself (MDB_SPOOLER), reads its outgoing queue, hands each message to the
// store's provider through ISmtpSubmit, and finishes it (FinishedMsg), after which the
// provider's DoSentMail takes it to Sent Items. A message whose provider cannot send, or
// whose sending fails, stays queued for the next pass.
#pragma once

#include <functional>
#include <string>

#include "platform/com/comptr.h"
#include "platform/mapi/mapidefs.h"
#include "platform/mapi/mapix.h"

namespace client {

class Spooler {
 public:
  using Report = std::function<void(const std::string&)>;

  Spooler(IMAPISession* session, std::string storeEntryId) : session_(session), storeId_(std::move(storeEntryId)) {}
  ~Spooler();
  Spooler(const Spooler&) = delete;
  Spooler& operator=(const Spooler&) = delete;

  // Sends what the queue holds, waiting up to waitMs for a first message (a provider may
  // queue a submitted message a little later). Reports each message sent; ClientError for
  // the first that cannot be sent. Returns how many were sent.
  int Pass(unsigned waitMs, const Report& report);

 private:
  void Open();

  IMAPISession* session_;
  std::string storeId_;
  ComPtr<IMsgStore> store_;
};

}  // namespace client
