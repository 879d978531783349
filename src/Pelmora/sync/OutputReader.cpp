#include "Pelmora/sync/OutputReader.h"

#include <utility>
#include <vector>

#include "platform/com/comptr.h"

#include "Pelmora/sync/SyncHost.h"

HRESULT TakeMessageBody(QueueOutputEntry& entry, MessageBody& out) {
  if (entry.bodyFile) {
    const FileDescriptor file = std::move(entry.bodyFile);
    return MessageBody::Map(file.get(), entry.bodySize, out);
  }
  out = MessageBody(std::move(entry.body), entry.bodySize);
  return S_OK;
}

HRESULT COutputReader::Read() {
  std::vector<OutEntryData> read;
  HRESULT hr = host_.WithQueue([&](IIMAPQueue* queue) {
    read.clear();
    ComPtr<IQueueEntryFiles> files;
    if (SUCCEEDED(queue->QueryInterface(IID_IQueueEntryFiles, reinterpret_cast<void**>(files.Out())))) {
      BodyFileRule rule;
      rule.above = kBodyFileAbove;
      rule.most = kBodyFilesAtOnce;
      rule.inMemory = kBatchBytes;
      HRESULT h = files->ReadEntries(OutRead::PeekEntries, 0, handled_, kBatchEntries, kBatchBytes, rule, read);
      // A failure may leave an entry that names only its code: nothing is handed out then.
      if (FAILED(h)) read.clear();
      if (h != E_NOTIMPL) return h;
    }
    int count = 0;
    QueueOutEntry* entries = nullptr;
    HRESULT h = queue->PeekEntries(0, handled_, kBatchEntries, kBatchBytes, &count, &entries);
    TakeOutEntries(entries, count, read);
    return h;
  });
  // Kept on a failure: the call may not have reached the queue program. A second
  // acknowledgement of the same entries takes nothing else out.
  if (SUCCEEDED(hr)) handled_ = 0;
  for (OutEntryData& d : read) {
    QueueOutputEntry& in = inHand_.emplace_back();
    in.code = d.command;
    in.entryId = std::move(d.entryIdText);
    in.folder = std::move(d.folderText);
    in.uid = d.uidValue;
    in.misc = std::move(d.miscText);
    in.body = std::move(d.bodyText);
    in.bodyFile = std::move(d.bodyFile);
    in.bodySize = in.body || in.bodyFile ? static_cast<std::size_t>(d.bodySize) : 0;
    in.val = std::move(d.valText);
    in.handle = d.handle;
  }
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
