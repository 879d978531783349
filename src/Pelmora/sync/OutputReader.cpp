#include "Pelmora/sync/OutputReader.h"

#include <utility>

#include "Pelmora/sync/SyncHost.h"

HRESULT COutputReader::Read() {
  int count = 0;
  QueueOutEntry* entries = nullptr;
  HRESULT hr = host_.WithQueue([&](IIMAPQueue* queue) {
    FreeQueueOutEntries(std::exchange(entries, nullptr), std::exchange(count, 0));
    return queue->PeekEntries(0, handled_, kBatchEntries, kBatchBytes, &count, &entries);
  });
  // Kept on a failure: the call may not have reached the queue program. A second
  // acknowledgement of the same entries takes nothing else out.
  if (SUCCEEDED(hr)) handled_ = 0;
  for (int i = 0; i < count && entries; ++i) {
    QueueOutEntry& e = entries[i];
    QueueOutputEntry& in = inHand_.emplace_back();
    in.code = e.Command;
    in.entryId.reset(std::exchange(e.EntryID, nullptr));
    in.folder.reset(std::exchange(e.FolderName, nullptr));
    in.uid = e.UID;
    in.misc.reset(std::exchange(e.misc, nullptr));
    in.body.reset(std::exchange(e.msgBody, nullptr));
    in.bodySize = in.body ? e.msgBodySize : 0;
    in.val.reset(std::exchange(e.pVal, nullptr));
    in.handle = e.Handle;
  }
  FreeQueueOutEntries(entries, count);
  return hr;
}

HRESULT COutputReader::Next(QueueOutputEntry& entry) {
  entry = QueueOutputEntry{};
  if (inHand_.empty()) {
    if (HRESULT hr = Read(); FAILED(hr)) return hr;
    if (inHand_.empty()) return S_OK;
  }
  entry = TakeInHand();
  return S_OK;
}

const QueueOutputEntry* COutputReader::PeekInHand() const { return inHand_.empty() ? nullptr : &inHand_.front(); }

QueueOutputEntry COutputReader::TakeInHand() {
  QueueOutputEntry entry = std::move(inHand_.front());
  inHand_.pop_front();
  given_ = entry.handle;
  return entry;
}

void COutputReader::Handled(unsigned int handle) { handled_ = handle; }

void COutputReader::Again() {
  if (given_ == handled_) return;
  // Read again from the first of them: the queue program still holds them.
  inHand_.clear();
  given_ = handled_;
}

HRESULT COutputReader::Settle() {
  if (!inHand_.empty() || handled_ == 0 || given_ != handled_) return S_OK;
  return Read();
}

void COutputReader::Acknowledge() {
  inHand_.clear();
  if (handled_ == 0) return;
  // No new connection for it: a queue program started now would not know the entries.
  if (ComPtr<IIMAPQueue> queue = host_.Queue()) queue->PeekEntries(0, handled_, 0, 0, nullptr, nullptr);
  handled_ = given_ = 0;
}
