// What the commands look up in a store's input queue by key, kept in memory beside the store
// file: for every entry its kind and key, for every key the entries that carry it. Appends are
// found by their EntryID, flag changes by the EntryID of their message, synchronisations and
// fetches by their folder name (each item read as text up to its first zero byte, as the commands read it).
//
// The input queue changes almost only at its ends: entries are added at the end and the head
// is removed when its command is done. Those two changes update the index; any other change to
// the queue or to an entry's code or key makes it stale, and the next lookup rebuilds it from
// the file, as the first lookup after the file is opened does. Not thread-safe: the store uses
// it under its lock.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class CDXlist;

class InQueueIndex {
 public:
  enum Kind : std::uint8_t { kAppend = 0, kSetFlag = 1, kSync = 2, kFetch = 3, kOther = 4 };

  // The kind and key of an input entry; kOther (no key) for any entry that is none of the four
  // or cannot be read as one.
  static std::pair<Kind, std::string> KeyOf(const CDXlist& entry);
  // The entry item that holds the key of an entry of this kind (its code is item 0).
  static std::uint32_t KeyItem(Kind kind);

  bool Valid() const { return valid_; }
  void Invalidate();
  // A valid index of an empty queue.
  void Clear();
  void Rebuild(const CDXlist& queue);

  // An entry was added at the end of the queue / the head entry was removed. Nothing happens
  // to a stale index.
  void Appended(Kind kind, std::string key);
  void HeadRemoved();
  // Item `item` of the entry at `position` was rewritten: stale when it may be the entry's code
  // or key.
  void ItemWritten(std::uint32_t position, std::uint32_t item);

  // Positions of the entries of this kind with this key, ascending (the index must be valid).
  std::vector<std::uint32_t> Positions(Kind kind, const std::string& key) const;
  std::size_t Size() const { return entries_.size(); }

 private:
  using Serials = std::deque<std::uint64_t>;
  using Keys = std::unordered_map<std::string, Serials>;
  struct Entry {
    Kind kind;
    Keys::value_type* key;  // null for kOther
  };

  bool valid_ = false;
  std::uint64_t head_ = 0;  // serial of the entry at position 0; position = serial - head_
  std::deque<Entry> entries_;
  Keys keys_[kOther];
};
