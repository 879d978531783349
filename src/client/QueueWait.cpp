#include "client/QueueWait.h"

#include <thread>

#include "client/ClientSupport.h"
#include "platform/com/apartment.h"
#include "platform/com/bstr.h"
#include "platform/com/classtable.h"
#include "platform/com/taskmem.h"
#include "platform/mapi/mapicom.h"
#include "platform/mapi/mapitags.h"
#include "queue/contract/DravixLib.h"
#include "queue/proxy/QueueProxy.h"

namespace client {

namespace {

constexpr size_t kStoreIdOffset = 53;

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

QueueWatch::QueueWatch(const std::string& storeId) : storeId_(storeId) {
  CoInitialize(nullptr);
  Check(CoCreateInstance(CLSID_QueueApp, nullptr, CLSCTX_ALL, IID_IQueueApp, reinterpret_cast<void**>(app_.Out())),
        "reaching the queue program");
  Bstr id = Bstr::FromAnsi(storeId);
  if (FAILED(app_->LogonRunning(id, queue_.Out())) || !queue_)
    throw ClientError("the queue program has no running queue for the store " + storeId);
}

QueueWatch::~QueueWatch() {
  queue_.Reset();
  app_.Reset();
  CoUninitialize();
}

bool QueueWatch::ServerReachable() {
  QueueImapError result = E_IMAP_OFFLINE;
  Bstr id = Bstr::FromAnsi(storeId_), none = Bstr::FromAnsi("");
  BSTR text = nullptr;
  Check(app_->Test(DX_TEST_TRY_ONLINE, id, none, none, 0, &result, &text), "asking the queue program for the server");
  SysFreeString(text);
  return result == E_IMAP_NO_ERROR;
}

QueueState QueueWatch::Poll() {
  QueueState now;
  Check(queue_->GetOutgoingQueueSize(&now.queued), "asking the store's queue for its commands");
  QueueOutCommand command = DX_OUT_NOTHING;
  char* folder = nullptr;
  Check(queue_->Peek(0, &command, &folder), "asking the store's queue for its output");
  CoTaskMemFree(folder);
  now.output = command != DX_OUT_NOTHING;
  return now;
}

std::optional<long> QueueWatch::ServerCount(const std::string& folderEntryId) {
  int count = -1;
  // The queue program names folders by their entry ID as the provider gives it.
  if (FAILED(queue_->GetFolderCount(ToHex(folderEntryId).c_str(), &count)) || count < 0) return std::nullopt;
  return count;
}

void WaitIdle(QueueWatch& queue, std::optional<unsigned> timeoutSeconds,
              const std::function<void(const QueueState&)>& tick, const std::function<bool()>& interrupted) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds.value_or(0));
  auto idleSince = std::chrono::steady_clock::now();
  bool idle = false;
  for (;;) {
    QueueState now = queue.Poll();
    tick(now);
    auto t = std::chrono::steady_clock::now();
    if (now.Idle()) {
      if (!idle) idleSince = t;
      idle = true;
      if (t - idleSince >= QueueWatch::kSettle) return;
    } else {
      idle = false;
    }
    if (interrupted()) throw ClientError("interrupted");
    if (timeoutSeconds && t >= deadline)
      throw ClientError("the store's queue was not idle after " + std::to_string(*timeoutSeconds) + " s (" +
                        std::to_string(now.queued) + " commands waiting" + (now.output ? ", output waiting" : "") + ")");
    std::this_thread::sleep_for(QueueWatch::kPoll);
  }
}

}  // namespace client
