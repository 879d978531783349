#include "client/QueueWait.h"

#include <chrono>
#include <thread>

#include "client/ClientSupport.h"
#include "platform/com/apartment.h"
#include "platform/com/bstr.h"
#include "platform/com/classtable.h"
#include "platform/com/comptr.h"
#include "platform/com/taskmem.h"
#include "platform/mapi/mapicom.h"
#include "platform/mapi/mapitags.h"
#include "queue/contract/DravixLib.h"
#include "queue/proxy/QueueProxy.h"

namespace client {

namespace {

constexpr size_t kStoreIdOffset = 53;
// The provider polls its output every 50 ms; idle is believed after this long without work.
constexpr auto kSettle = std::chrono::milliseconds(400);
constexpr auto kPoll = std::chrono::milliseconds(100);

}  // namespace

std::optional<std::string> StoreIdOfEntryId(const std::string& entryId) {
  if (entryId.size() <= kStoreIdOffset) return std::nullopt;
  size_t end = entryId.find('\0', kStoreIdOffset);
  if (end == std::string::npos || end == kStoreIdOffset) return std::nullopt;
  return entryId.substr(kStoreIdOffset, end - kStoreIdOffset);
}

std::string StoreIdOf(IMsgStore* store) {
  std::string id;
  ComPtr<IMsgStore> inner;
  if (SUCCEEDED(store->OpenProperty(PR_ENTRYID, &IID_IMsgStore, 0, 0, reinterpret_cast<LPUNKNOWN*>(inner.Out()))) &&
      inner)
    id = GetBinary(inner.get(), PR_STORE_ENTRYID);
  if (id.empty()) id = GetBinary(store, PR_STORE_ENTRYID);
  auto storeId = StoreIdOfEntryId(id);
  if (!storeId) throw ClientError("the store's entry ID names no local store, so it has no queue to wait for");
  return *storeId;
}

void WaitIdle(const std::string& storeId, unsigned timeoutSeconds, const std::function<void(const QueueState&)>& progress,
              const std::function<bool()>& interrupted) {
  CoInitialize(nullptr);
  struct Uninit {
    ~Uninit() { CoUninitialize(); }
  } uninit;
  ComPtr<IQueueApp> app;
  Check(CoCreateInstance(CLSID_QueueApp, nullptr, CLSCTX_ALL, IID_IQueueApp, reinterpret_cast<void**>(app.Out())),
        "reaching the queue program");
  ComPtr<IIMAPQueue> queue;
  Bstr id = Bstr::FromAnsi(storeId);
  if (FAILED(app->LogonRunning(id, queue.Out())) || !queue)
    throw ClientError("the queue program has no running queue for the store " + storeId);

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  auto idleSince = std::chrono::steady_clock::now();
  bool idle = false;
  std::optional<QueueState> last;
  for (;;) {
    QueueState now;
    Check(queue->GetOutgoingQueueSize(&now.queued), "asking the store's queue for its commands");
    QueueOutCommand command = DX_OUT_NOTHING;
    char* folder = nullptr;
    Check(queue->Peek(0, &command, &folder), "asking the store's queue for its output");
    CoTaskMemFree(folder);
    now.output = command != DX_OUT_NOTHING;
    if (!last || last->queued != now.queued || last->output != now.output) progress(now);
    last = now;
    auto t = std::chrono::steady_clock::now();
    if (now.queued == 0 && !now.output) {
      if (!idle) idleSince = t;
      idle = true;
      if (t - idleSince >= kSettle) return;
    } else {
      idle = false;
    }
    if (interrupted()) throw ClientError("interrupted");
    if (t >= deadline)
      throw ClientError("the store's queue was not idle after " + std::to_string(timeoutSeconds) + " s (" +
                        std::to_string(now.queued) + " commands waiting" + (now.output ? ", output waiting" : "") + ")");
    std::this_thread::sleep_for(kPoll);
  }
}

}  // namespace client
