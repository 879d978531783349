#include "client/Spooler.h"

#include <chrono>
#include <thread>

#include "client/ClientSupport.h"
#include "platform/mapi/mapicom.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/spooler.h"

namespace client {

// The session's logoff logs the spooler's store off with the others.
Spooler::~Spooler() = default;

void Spooler::Open() {
  if (store_) return;
  Check(session_->OpenMsgStore(0, SizeOf(storeId_), AsEntryId(storeId_), nullptr, MDB_SPOOLER | MDB_WRITE,
                               store_.Out()),
        "logging the store on for the spooler");
}

int Spooler::Pass(unsigned waitMs, const Report& report) {
  Open();
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  int sent = 0;
  for (;;) {
    SpoolerTakeSignals();
    ComPtr<IMAPITable> queue;
    Check(store_->GetOutgoingQueue(0, queue.Out()), "reading the outgoing queue");
    TagArray cols{PR_ENTRYID, WideTag(PR_SUBJECT)};
    Rows rows;
    Check(HrQueryAllRows(queue.get(), cols.get(), nullptr, nullptr, 0, rows.Out()), "reading the outgoing queue");
    for (ULONG i = 0; i < rows.Count(); ++i) {
      std::string id = BinaryOf(rows[i].lpProps[0]);
      std::string subject = TextOf(rows[i].lpProps[1]);
      ComPtr<IUnknown> object;
      ULONG type = 0;
      Check(store_->OpenEntry(SizeOf(id), AsEntryId(id), nullptr, MAPI_MODIFY, &type, object.Out()),
            "opening the queued message \"" + subject + "\"");
      // A queue whose rows carry no subject still names the message by its own.
      auto* message = static_cast<IMAPIProp*>(static_cast<IUnknown*>(object.get()));
      if (subject.empty() && type == MAPI_MESSAGE) subject = GetText(message, PR_SUBJECT);
      ComPtr<ISmtpSubmit> submit;
      if (FAILED(object->QueryInterface(IID_ISmtpSubmit, reinterpret_cast<void**>(submit.Out()))))
        throw ClientError("the store's provider cannot send \"" + subject + "\"; it stays in the Outbox");
      if (HRESULT hr = submit->SendBySmtp(); FAILED(hr)) {
        // The provider's words for the failure (the SMTP server's answer) where it gives them.
        std::string why = LastErrorText(message, hr);
        throw ClientError("sending \"" + subject + "\" failed: " + (why.empty() ? HrText(hr) : why + " (" + HrText(hr) + ")") +
                          "; it stays in the Outbox");
      }
      submit.Reset();
      object.Reset();
      Check(store_->FinishedMsg(0, SizeOf(id), AsEntryId(id)), "finishing the sent message \"" + subject + "\"");
      report("sent \"" + subject + "\"");
      ++sent;
    }
    if (sent || std::chrono::steady_clock::now() >= until) return sent;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    SpoolerWaitSignals(static_cast<ULONG>(std::min<long long>(left.count(), 200)));
  }
}

}  // namespace client
