/*
 * Keeps each input entry's kind and, per key, the serials of the entries carrying it, so lookups
 * avoid scanning the store file. Serials grow by one per appended entry, and head_ is the serial
 * at position 0, so removing the head just advances head_. Once stale, only Rebuild or Clear make
 * the index valid again.
 */
#include "queue/InQueueIndex.h"

#include "queue/CDXMMapstore.h"
#include "queue/contract/DravixLib.h"

std::uint32_t InQueueIndex::KeyItem(Kind kind) {
  switch (kind) {
    case kAppend: return 2;
    case kSetFlag: return 3;
    case kSync:
    case kFetch: return 1;
    default: return 0;
  }
}

std::pair<InQueueIndex::Kind, std::string> InQueueIndex::KeyOf(const CDXlist& entry) {
  try {
    const std::uint32_t count = entry.Count();
    if (count < 1) return {kOther, {}};
    Kind kind = kOther;
    switch (entry.GetData(0).AsInt()) {
      case DX_IN_APPEND:
      case DX_IN_APPEND_BY_FILE: kind = kAppend; break;
      case DX_IN_SET_FLAG: kind = kSetFlag; break;
      case DX_IN_SYNC_IN_FOLDER: kind = kSync; break;
      case DX_IN_FETCH_MESSAGES: kind = kFetch; break;
      default: return {kOther, {}};
    }
    const std::uint32_t item = KeyItem(kind);
    if (count <= item) return {kOther, {}};
    return {kind, entry.GetData(item).AsString()};
  } catch (const store_exception&) {
    // An entry that cannot be read is found by no key, as a scan would skip it.
    return {kOther, {}};
  }
}

void InQueueIndex::Invalidate() {
  valid_ = false;
  entries_.clear();
  for (Keys& k : keys_) k.clear();
}

void InQueueIndex::Clear() {
  Invalidate();
  head_ = 0;
  valid_ = true;
}

void InQueueIndex::Rebuild(const CDXlist& queue) {
  Clear();
  try {
    const std::uint32_t count = queue.Count();
    for (std::uint32_t i = 0; i < count; ++i) {
      std::pair<Kind, std::string> key{kOther, {}};
      try {
        key = KeyOf(queue.GetList(i));
      } catch (const store_exception&) {
      }
      // An unreadable entry is still added, as kOther, so that later entries keep positions that
      // match the queue.
      Appended(key.first, std::move(key.second));
    }
  } catch (...) {
    // A half-built index would hand out wrong positions, so it is left stale for the next lookup
    // to rebuild.
    Invalidate();
    throw;
  }
}

void InQueueIndex::Appended(Kind kind, std::string key) {
  if (!valid_) return;
  // Example: with head_ 7 and 3 entries held, the new entry gets serial 10.
  const std::uint64_t serial = head_ + entries_.size();
  Entry entry{kind, nullptr};
  if (kind != kOther) {
    auto it = keys_[kind].try_emplace(std::move(key)).first;
    it->second.push_back(serial);
    // Pointers to unordered_map elements survive rehashing, so the entry can keep this one until
    // its key is erased.
    entry.key = &*it;
  }
  entries_.push_back(entry);
}

void InQueueIndex::HeadRemoved() {
  if (!valid_) return;
  if (entries_.empty()) {
    // A head removed from an index that holds no entries means the index no longer matches the
    // queue.
    Invalidate();
    return;
  }
  Entry head = entries_.front();
  entries_.pop_front();
  if (head.kind != kOther) {
    Serials& serials = head.key->second;
    // The head's serial is the smallest of its key.
    if (!serials.empty() && serials.front() == head_) serials.pop_front();
    if (serials.empty()) {
      std::string key = head.key->first;  // not a reference into the node that goes
      keys_[head.kind].erase(key);
    }
  }
  ++head_;
}

void InQueueIndex::ItemWritten(std::uint32_t position, std::uint32_t item) {
  if (!valid_) return;
  // Item 0 is the code, so writing it may change the kind. A position the index does not hold
  // means it no longer matches the queue.
  if (position >= entries_.size() || item == 0) {
    Invalidate();
    return;
  }
  const Entry& entry = entries_[position];
  // An entry of another kind may become one of the three only through its code.
  if (entry.kind != kOther && item == KeyItem(entry.kind)) Invalidate();
}

std::vector<std::uint32_t> InQueueIndex::Positions(Kind kind, const std::string& key) const {
  std::vector<std::uint32_t> positions;
  if (!valid_ || kind == kOther) return positions;
  auto it = keys_[kind].find(key);
  if (it == keys_[kind].end()) return positions;
  // Example: head_ 7 with serials 8 and 10 gives positions 1 and 3.
  for (std::uint64_t serial : it->second) positions.push_back(static_cast<std::uint32_t>(serial - head_));
  return positions;
}
