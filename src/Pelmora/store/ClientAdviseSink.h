// The advise sink the provider registers with the inner store (or an inner table) in place of
// the client's: each notification is copied with its entry IDs in the provider's form and the
// copies go to the client's sink in one call. The client receives only fully copied
// notifications.
#pragma once

#include <atomic>
#include <mutex>

#include "platform/com/comptr.h"
#include "platform/mapi/mapidefs.h"

class CClientLogon;

class CClientAdviseSink final : public IMAPIAdviseSink {
 public:
  // No client sink yet; the count starts at 0 (the inner Advise takes the first reference).
  // Holds a reference on the logon, whose translation it uses on whatever thread the
  // notifications arrive.
  explicit CClientAdviseSink(CClientLogon* logon);

  // IID_IUnknown and IID_IMAPIAdviseSink.
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;
  // Copies and passes on; an exception of the client's sink is caught. Returns 0.
  ULONG OnNotify(ULONG cNotif, LPNOTIFICATION lpNotifications) override;

  // Filled in after the inner Advise succeeded.
  void Attach(IMAPIAdviseSink* clientSink, ULONG eventMask, ULONG connection);
  // Lets go of the client's sink (Unadvise, final release of the owner); later
  // notifications are dropped.
  void DropClientSink();
  ULONG EventMask() const { return eventMask_; }
  ULONG Connection() const { return connection_; }

 private:
  ~CClientAdviseSink();

  std::atomic<LONG> refs_{0};
  ComPtr<CClientLogon> logon_;
  std::mutex sinkLock_;  // held only to take or drop the client's sink, never across a call
  ComPtr<IMAPIAdviseSink> clientSink_;
  ULONG eventMask_ = 0;
  ULONG connection_ = 0;
};
