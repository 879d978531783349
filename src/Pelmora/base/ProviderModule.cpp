/*
 * Keeps the module-wide state behind the single CProviderApp: the allocator table, the private
 * heap, per-store logon counts and the list of stores with a polling thread. Each area has its own
 * mutex and holds it for one operation only. Register and Unregister calls for the same entry ID
 * pair up, and RegisterPopThreadOnceFree waits on pollChanged_. Both UnregisterPopThread and
 * WakePopThreadWaiters notify pollChanged_.
 */
#include "Pelmora/base/ProviderModule.h"

#include <algorithm>

#include "MapiWrapper/MapiAllocators.h"
#include "MapiWrapper/MapiNames.h"
#include "platform/mapi/mapicode.h"

namespace {

// The size the private heap starts with.
constexpr std::size_t kPrivateHeapInitialSize = 8192;

// Equal entry IDs give equal keys, so a store is found by its bytes.
std::string PollKey(const SBinary& entryId) { return BinToHexString(entryId.cb, entryId.lpb); }

}  // namespace

CProviderApp::~CProviderApp() { DestroyPrivateHeap(); }

HRESULT CProviderApp::SaveMapiAllocators(LPALLOCATEBUFFER allocateBuffer, LPALLOCATEMORE allocateMore,
                                         LPFREEBUFFER freeBuffer) {
  g_mapiAllocators = MapiAllocators{allocateBuffer, allocateMore, freeBuffer};
  std::lock_guard guard(heapLock_);
  // heapCreated_ stays set after DestroyPrivateHeap, so a destroyed heap is never made again.
  if (heapCreated_) return MAPI_W_PARTIAL_COMPLETION;
  try {
    heap_ = std::make_unique<std::pmr::monotonic_buffer_resource>(kPrivateHeapInitialSize);
  } catch (const std::bad_alloc&) {
    return E_FAIL;
  }
  heapCreated_ = true;
  return S_OK;
}

HRESULT CProviderApp::DestroyPrivateHeap() {
  std::lock_guard guard(heapLock_);
  heap_.reset();
  return S_OK;
}

bool CProviderApp::HasPrivateHeap() const {
  std::lock_guard guard(heapLock_);
  return heap_ != nullptr;
}

ULONG CProviderApp::RaiseStoreLogonCount(const std::string& keyText) {
  std::lock_guard guard(logonCountLock_);
  // operator[] starts a new key at 0 and the post-increment returns the old value, so the first
  // logon gets 0 and the second gets 1.
  return logonCounts_[keyText]++;
}

bool CProviderApp::RegisterPopThread(const SBinary& innerStoreEntryId) {
  std::string key = PollKey(innerStoreEntryId);
  std::lock_guard guard(pollLock_);
  if (std::find(polledStores_.begin(), polledStores_.end(), key) != polledStores_.end()) return true;
  polledStores_.push_back(std::move(key));
  return false;
}

bool CProviderApp::RegisterPopThreadOnceFree(const SBinary& innerStoreEntryId, const std::function<bool()>& stopped) {
  std::string key = PollKey(innerStoreEntryId);
  std::unique_lock guard(pollLock_);
  // The wait checks stopped() under pollLock_ on each wake, whether the key was freed or a waiter
  // was woken.
  pollChanged_.wait(guard, [&] {
    return stopped() || std::find(polledStores_.begin(), polledStores_.end(), key) == polledStores_.end();
  });
  // When stopped and free both hold, nothing is added.
  if (stopped()) return false;
  polledStores_.push_back(std::move(key));
  return true;
}

void CProviderApp::WakePopThreadWaiters() {
  std::lock_guard guard(pollLock_);
  pollChanged_.notify_all();
}

void CProviderApp::UnregisterPopThread(const SBinary& innerStoreEntryId) {
  std::string key = PollKey(innerStoreEntryId);
  std::lock_guard guard(pollLock_);
  auto it = std::find(polledStores_.begin(), polledStores_.end(), key);
  if (it != polledStores_.end()) polledStores_.erase(it);
  // Waiters are notified even when the key was not there.
  pollChanged_.notify_all();
}

bool CProviderApp::IsPopThreadRegistered(const SBinary& innerStoreEntryId) const {
  std::string key = PollKey(innerStoreEntryId);
  std::lock_guard guard(pollLock_);
  return std::find(polledStores_.begin(), polledStores_.end(), key) != polledStores_.end();
}

CProviderApp& ProviderApp() {
  static CProviderApp app;
  return app;
}
