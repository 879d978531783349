// What the provider keeps once per loaded module: the application object, the DLL-wide lock,
// the private heap, the count of logons per store, the list of stores that have a running
// polling thread, and the resynchronisation interval. The module's MAPI allocator table is
// the MAPI wrapper library's g_mapiAllocators.
//
// The DLL-wide lock is taken around the entry points (MSProviderInit, ServiceEntry,
// WizardEntry), the whole store logon, the start of a store's polling thread and the last
// release of a store; it comes before the provider lock. The two lists below guard themselves
// with locks of their own that are held only for one list operation, so a store ending its
// polling thread never waits for the DLL-wide lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <string>
#include <vector>

#include "platform/mapi/mapidefs.h"
#include "platform/win/sync.h"

// The module's application object: made on the module's first use and ended when it unloads
// (its destructor destroys a private heap that is left).
class CProviderApp {
 public:
  CProviderApp() = default;
  ~CProviderApp();
  CProviderApp(const CProviderApp&) = delete;
  CProviderApp& operator=(const CProviderApp&) = delete;

  CriticalSection& DllLock() { return dllLock_; }

  // Stores the three allocators in the module's table (every call). The first call of the
  // loaded module also makes the private heap: 0, or E_FAIL when it cannot be made; later calls
  // give MAPI_W_PARTIAL_COMPLETION and make no second heap, even after it was destroyed.
  HRESULT SaveMapiAllocators(LPALLOCATEBUFFER allocateBuffer, LPALLOCATEMORE allocateMore, LPFREEBUFFER freeBuffer);
  // Destroys the private heap when there is one; 0.
  HRESULT DestroyPrivateHeap();
  bool HasPrivateHeap() const;

  // Raises the count of logons of the store with this notification key text and gives the
  // count before (0 for the first logon of the store in the process). No operation lowers it.
  ULONG RaiseStoreLogonCount(const std::string& keyText);

  // The list of polled stores, keyed by the upper-case hexadecimal text of the inner store's
  // PR_ENTRYID: true when the key was already there (nothing added), false when it was added.
  bool RegisterPopThread(const SBinary& innerStoreEntryId);
  // Waits until the key is not there (the store's other polling thread has ended), then adds
  // it: true. False when stopped() holds first; it is asked again at each WakePopThreadWaiters.
  bool RegisterPopThreadOnceFree(const SBinary& innerStoreEntryId, const std::function<bool()>& stopped);
  void WakePopThreadWaiters();
  // Removes the key; nothing when it is not there.
  void UnregisterPopThread(const SBinary& innerStoreEntryId);
  bool IsPopThreadRegistered(const SBinary& innerStoreEntryId) const;

  // The resynchronisation interval in seconds, shared by every store; 0 until computed.
  LONG ResyncInterval() const { return resyncInterval_.load(); }
  void SetResyncInterval(LONG seconds) { resyncInterval_.store(seconds); }

 private:
  CriticalSection dllLock_;

  mutable std::mutex heapLock_;
  bool heapCreated_ = false;  // stays set for the life of the loaded module
  std::unique_ptr<std::pmr::monotonic_buffer_resource> heap_;

  std::mutex logonCountLock_;
  std::map<std::string, ULONG> logonCounts_;

  mutable std::mutex pollLock_;
  std::condition_variable pollChanged_;
  std::vector<std::string> polledStores_;

  std::atomic<LONG> resyncInterval_{0};
};

// The loaded module's application object.
CProviderApp& ProviderApp();
// The DLL-wide lock.
inline CriticalSection& DllLock() { return ProviderApp().DllLock(); }
