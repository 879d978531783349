/*
 * Forwards notifications from the inner store to the client's sink set by Attach. OnNotify takes
 * its own reference to that sink under sinkLock_, copies each notification through the logon's
 * translation into one MAPI buffer, calls the client once, and frees the buffer. Attach and
 * DropClientSink swap the sink under the same lock, so a call in progress keeps the sink it took
 * and later ones see the change.
 */
#include "Pelmora/store/ClientAdviseSink.h"

#include "MapiWrapper/MapiAllocators.h"
#include "Pelmora/store/ClientLogon.h"
#include "Pelmora/sync/SyncEngine.h"
#include "platform/mapi/mapiguid.h"

CClientAdviseSink::CClientAdviseSink(CClientLogon* logon) : logon_(logon) {}

CClientAdviseSink::~CClientAdviseSink() = default;

HRESULT CClientAdviseSink::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_INVALIDARG;
  if (riid == IID_IUnknown || riid == IID_IMAPIAdviseSink) {
    *ppv = static_cast<IMAPIAdviseSink*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG CClientAdviseSink::AddRef() { return static_cast<ULONG>(refs_.fetch_add(1) + 1); }

ULONG CClientAdviseSink::Release() {
  LONG left = refs_.fetch_sub(1) - 1;
  if (left == 0) delete this;
  return static_cast<ULONG>(left);
}

void CClientAdviseSink::Attach(IMAPIAdviseSink* clientSink, ULONG eventMask, ULONG connection) {
  std::lock_guard<std::mutex> hold(sinkLock_);
  clientSink_ = ComPtr<IMAPIAdviseSink>(clientSink);
  eventMask_ = eventMask;
  connection_ = connection;
}

void CClientAdviseSink::DropClientSink() {
  ComPtr<IMAPIAdviseSink> dropped;
  {
    std::lock_guard<std::mutex> hold(sinkLock_);
    // The client's sink is released when dropped leaves this function, after the lock is let go.
    dropped = std::move(clientSink_);
  }
}

ULONG CClientAdviseSink::OnNotify(ULONG cNotif, LPNOTIFICATION lpNotifications) {
  ComPtr<IMAPIAdviseSink> client;
  {
    std::lock_guard<std::mutex> hold(sinkLock_);
    client = clientSink_;
  }
  // Nothing is passed on before Attach or after DropClientSink.
  if (!client || !cNotif || !lpNotifications || !logon_) return 0;
  void* block = nullptr;
  // One buffer holds all copies; CopyNotification gets it as the parent block, so the single free
  // below frees everything the copies hold.
  if (FAILED(g_mapiAllocators.allocateBuffer(static_cast<ULONG>(sizeof(NOTIFICATION) * cNotif), &block))) return 0;
  auto* copies = static_cast<NOTIFICATION*>(block);
  // Only notifications copied whole reach the client, in their order.
  ULONG copied = 0;
  // A failed copy is skipped and later ones move down: of three, with the second failing, the
  // client gets the first and third.
  for (ULONG i = 0; i < cNotif; ++i)
    if (SUCCEEDED(logon_->CopyNotification(&copies[copied], &lpNotifications[i], block))) ++copied;
  try {
    if (copied) client->OnNotify(copied, copies);
  } catch (...) {
    TraceCaught("CClientAdviseSink: the client's sink");
  }
  g_mapiAllocators.freeBuffer(block);
  return 0;
}
