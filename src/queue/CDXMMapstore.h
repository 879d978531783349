// The queue store file: one memory-mapped file per store holding its input queue, its output
// queue and a third list, and the handles (CDXlist, CDXdata) on the lists and items inside it.
// The same handle classes build entries in ordinary memory before they are copied into a file.
// The file format and every invariant a reader may rely on are described at the top of
// CDXMMapstore.cpp. An index of the input queue's entries by key (InQueueIndex.h) lives in
// memory beside the file and is never written to it.
//
// Threads: every operation on a store's lists, entries and items, and every token draw, runs
// inside the store lock (CDXMMapstore::Lock). Handles and pointers obtained inside the lock are
// not used after it is left.
#pragma once

#include "platform/com/hresult.h"
#include "queue/InQueueIndex.h"
#include "queue/OwnCopies.h"
#include "queue/contract/DravixLib.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class CDXMMapstore;

// Raised by every store operation that cannot be done. The file is never wiped because of it.
class store_exception : public std::runtime_error {
 public:
  store_exception() : std::runtime_error("Store corrupt") {}
  explicit store_exception(const std::string& text, HRESULT code = E_FAIL)
      : std::runtime_error(text), code_(code) {}
  // The HRESULT a COM method reports for this failure.
  HRESULT Code() const noexcept { return code_; }

 private:
  HRESULT code_ = E_FAIL;
};

// One chunk: in ordinary memory (memory set) or in a store file (memory null, offset set).
struct CDXchunk {
  std::byte* memory = nullptr;
  std::uint64_t offset = 0;
  std::uint64_t used = 0;
  std::uint64_t capacity = 0;
  virtual ~CDXchunk() = default;
};

// A handle on one item: a chunk description, the owning store (null in ordinary memory) and
// the path of element indices from the root list down to the item.
class CDXdata {
 public:
  CDXdata();
  virtual ~CDXdata();
  CDXdata(const CDXdata& other);
  CDXdata& operator=(const CDXdata& other);
  CDXdata(CDXdata&&) noexcept;
  CDXdata& operator=(CDXdata&&) noexcept;

  virtual std::uint64_t Length() const;
  virtual std::unique_ptr<CDXdata> Clone() const;

  // Pointer to the item's first byte; for a file item valid only until the next allocation.
  const std::byte* Data() const;
  // Rewrites the item. A file item whose chunk is too small, or whose rewrite could be torn by
  // a crash, gets a new chunk that is then linked in with one store (Relink).
  void Write(std::uint64_t length, const void* bytes, std::uint64_t minimumCapacity = 0);
  // Stores this handle's chunk offset in its slot of the parent list (the path's last index).
  void Relink();

  std::int32_t AsInt() const;
  // The item's bytes; the last byte is replaced by the terminating zero. A zero-length item
  // gives an empty text.
  std::unique_ptr<char[]> CopyText() const;
  // The item's bytes followed by a zero byte.
  std::unique_ptr<char[]> CopyBytes() const;
  // As CopyText, in task memory (CoTaskMemAlloc); null when memory runs out.
  char* TaskMemText() const;
  // The text up to its first zero byte.
  std::string AsString() const;
  // All of the item's bytes.
  std::vector<std::byte> Bytes() const;

  const CDXchunk& Chunk() const { return *chunk_; }
  CDXMMapstore* Store() const { return store_; }
  const std::vector<int>& Path() const { return path_; }
  bool InMemory() const { return store_ == nullptr; }

 protected:
  friend class CDXlist;
  friend class CDXMMapstore;
  CDXdata(CDXMMapstore* store, const CDXchunk& chunk, std::vector<int> path);
  void ReadInto(std::byte* out) const;  // Length() bytes
  // The bytes of an item in ordinary memory, its own or borrowed.
  const std::byte* MemoryBytes() const { return borrowed_ != nullptr ? borrowed_ : memory_.data(); }
  friend CDXdata MakeBytesRef(const void* bytes, std::uint64_t length);

  std::unique_ptr<CDXchunk> chunk_;
  CDXMMapstore* store_ = nullptr;
  std::vector<int> path_;
  std::vector<std::byte> memory_;      // the bytes of an item in ordinary memory
  const std::byte* borrowed_ = nullptr;  // or the caller's bytes, which the item only refers to
};

// A handle on a list: in a file, an array of chunk offsets; in ordinary memory, the element
// objects themselves.
class CDXlist : public CDXdata {
 public:
  // A list in ordinary memory with room for the given number of elements.
  explicit CDXlist(std::uint32_t capacityElements = 0);
  CDXlist(const CDXlist& other);
  CDXlist& operator=(const CDXlist& other);
  CDXlist(CDXlist&&) noexcept;
  CDXlist& operator=(CDXlist&&) noexcept;
  ~CDXlist() override;

  std::unique_ptr<CDXdata> Clone() const override;

  std::uint32_t Count() const { return count_; }
  CDXlist GetList(std::uint32_t index) const;
  CDXdata GetData(std::uint32_t index) const;
  // Inserts a copy of element at index (negative, or at or past the count: appended). A copy
  // into a file is made in fresh chunks and linked in with one store, so that a crash leaves
  // the list either without or with the whole element. minimumCapacity is the least capacity
  // of the copied top chunk.
  void Add(const CDXdata& element, int index = -1, std::uint64_t minimumCapacity = 0);
  // Removes element index; an index at or past the count changes nothing.
  void Remove(std::uint32_t index);
  // Writes the chunk's offset into element index of this file list.
  void SetSlot(const CDXchunk& chunk, std::uint32_t index);

 private:
  friend class CDXMMapstore;
  CDXlist(CDXMMapstore* store, const CDXchunk& chunk, std::vector<int> path);
  void Refresh();

  std::uint32_t count_ = 0;
  std::vector<std::unique_ptr<CDXdata>> elements_;  // a list in ordinary memory
};

// Items in ordinary memory, for composing entries.
CDXdata MakeTextItem(std::string_view text);                  // text and its zero byte
CDXdata MakeBytesItem(const void* bytes, std::uint64_t length);  // exactly length bytes
// As MakeBytesItem, but the item refers to the caller's bytes instead of copying them (as do
// its copies), so that a large body is copied once, into the file: the item and every entry
// it joins must be added to a store, or dropped, while the bytes live.
CDXdata MakeBytesRef(const void* bytes, std::uint64_t length);
CDXdata MakeIntItem(std::int32_t value);                      // 4 bytes, little-endian
CDXdata MakeBoolItem(std::int16_t variantBool);               // 2 bytes

// Where the store's diagnostic lines go (default: standard error). Tests capture them.
using StoreDiagnosticSink = std::function<void(const std::string& line)>;
void SetStoreDiagnosticSink(StoreDiagnosticSink sink);
void StoreDiagnostic(const std::string& line);
// A caller's name (a file name, a folder) as a diagnostic line may show it: enough to find
// it, never all of a name of any length.
std::string StoreDiagnosticName(std::string_view name);

// Asked when the disk is full while the store file is made or grown; true means try again.
// The default asks the user through the UI host (Retry/Cancel, Cancel being the answer when
// nobody is at the screen).
using DiskFullHandler = std::function<bool()>;
void SetDiskFullHandler(DiskFullHandler handler);

class CDXMMapstore {
 public:
  static constexpr std::uint32_t kMagicVersion = 0x44580002;
  static constexpr std::uint32_t kMagicVersion1 = 0x44580001;
  static constexpr std::uint64_t kHeaderSize = 32;
  static constexpr std::uint64_t kChunkHeaderSize = 16;
  static constexpr std::uint64_t kRootOffset = 32;
  static constexpr std::uint64_t kRootCapacity = 24;
  static constexpr std::uint64_t kListCapacity = 800;
  static constexpr std::uint64_t kMinimumSize = kQueueFileMinimumBytes;  // also the growth step
  static constexpr std::uint64_t kWindowSize = 0x10000000;  // 256 MiB
  static constexpr std::uint64_t kMaximumSize = 0xFC000000;  // the largest 64 MiB multiple below 4 GiB
  static constexpr std::uint64_t kFreshEndOfUsed = 2520;

  explicit CDXMMapstore(const std::string& fileName);
  virtual ~CDXMMapstore();
  CDXMMapstore(const CDXMMapstore&) = delete;
  CDXMMapstore& operator=(const CDXMMapstore&) = delete;

  // The open of a file that does not carry the store's header: refused, the file untouched.
  static constexpr HRESULT kNotAStoreFile = static_cast<HRESULT>(0x800300FBu);  // STG_E_INVALIDHEADER

  // False when the file could not be opened, locked or mapped; every operation then raises
  // store_exception.
  bool IsOpen() const { return fd_ >= 0 && mappingSize_ != 0; }
  // Why the file is not open: kNotAStoreFile, STG_E_MEDIUMFULL (the disk is full and the user
  // cancelled), STG_E_ACCESSDENIED (anything else); S_OK when it is.
  HRESULT OpenError() const { return IsOpen() ? S_OK : openError_; }

  // Whether path names a body file of this store: a UUID-named file right in its body folder.
  // Only such files are ever deleted, whatever an entry names.
  bool IsBodyFile(const std::string& path) const;
  // Deletes the body file path when it is one of this store's; false otherwise.
  bool RemoveBodyFile(const std::string& path) const;

  std::byte* MapView(std::uint64_t offset);
  CDXchunk Allocate(std::uint64_t size);
  std::uint32_t NextToken();
  CDXlist RootList();
  CDXlist InQueue();
  CDXlist OutQueue();
  void Initialize();
  bool CheckEmpty();
  std::string NewBodyFileName() const;
  // Writes a new body file, fill writing the body to the descriptor it is given: the file's
  // name, or "" with errno set (and no file left) when the store is not open or the write
  // failed. The store's lock is held only while the name is made.
  std::string WriteBodyFile(const std::function<bool(int fd)>& fill);

  std::recursive_mutex& Lock() { return lock_; }
  const std::string& FileName() const { return fileName_; }
  const std::string& BodyFolder() const { return bodyFolder_; }
  std::uint64_t MappingSize() const { return mappingSize_; }
  std::uint64_t EndOfUsed() const { return endOfUsed_; }
  // Counts the resets of the content to the fresh layout (in memory only): chunk offsets that
  // were read before a reset may name other chunks after it.
  std::uint64_t Generation() const { return generation_; }
  std::uint64_t TokenCounter();
  // Sets the header's token counter (the migration carries the old file's counter over).
  void SetTokenCounter(std::uint64_t value);

  // Raw access by file offset, bounds-checked against the used space; for the handles and for
  // tests that read the file's bytes.
  std::uint64_t Read64(std::uint64_t offset);
  void ReadBytes(std::uint64_t offset, void* out, std::uint64_t length);
  // A validated chunk description at offset (store_exception when it is not a sound chunk).
  CDXchunk ChunkAt(std::uint64_t offset);

  // Moves input entry index, which no command can be made of, into a file of its own beside
  // the store file (each item as "<index> <length>", a line feed, its bytes and a line feed)
  // and removes it from the queue; the file's name, or "" when it could not be written, in
  // which case the entry stays. Store lock held by the caller.
  std::string KeepInputEntryAside(std::uint32_t index, const std::string& why);

  // Positions in the input queue of the entries of this kind whose key is key, ascending
  // (InQueueIndex.h); the index is rebuilt from the file first when it is stale.
  std::vector<std::uint32_t> InQueuePositions(InQueueIndex::Kind kind, const std::string& key);

  // The UIDVALIDITY the store provider last named for a folder in a synchronisation or a fetch
  // it queued, or took in from the worker's report: the UIDs it names for that folder afterwards
  // are of it. Kept for this run of the program only; -1 when none is known. Store lock held by
  // the caller.
  void NoteToldValidity(const std::string& folder, std::int32_t validity) { toldValidity_[folder] = validity; }
  std::int32_t ToldValidity(const std::string& folder) const {
    auto it = toldValidity_.find(folder);
    return it == toldValidity_.end() ? -1 : it->second;
  }

  // The store's uploads whose copies on the server are not all accounted for, in the file
  // beside the store file named by the store file's name and ".uploads" (OwnCopies.h). Has a
  // lock of its own.
  OwnCopies& Copies() { return copies_; }

 private:
  friend class CDXdata;
  friend class CDXlist;

  enum class OpenResult { Opened, Failed, Corrupt, Migrated };
  OpenResult OpenOnce(bool allowMigration, std::string& why);
  void CloseHandles();
  bool ExtendFile(std::uint64_t newSize);
  void UnmapAll();
  std::byte* Address(std::uint64_t offset, std::uint64_t length);
  void WriteBytes(std::uint64_t offset, const void* bytes, std::uint64_t length);
  void Commit64(std::uint64_t offset, std::uint64_t value);
  void Commit32(std::uint64_t offset, std::uint32_t value);
  std::uint64_t CopyIn(const CDXdata& element, std::uint64_t minimumCapacity);
  std::uint64_t SlotOffsetOfPath(const std::vector<int>& path);
  void RemoveSlot(std::uint64_t listOffset, std::uint32_t index);
  bool ValidateAndRepair(std::string& why);
  // The entries of a damaged file that can still be read whole, for a fresh file.
  struct Salvage {
    std::vector<CDXlist> out, in;
    std::uint64_t token = 1;
    std::size_t listed = 0;  // entries the file listed, readable or not
  };
  Salvage SalvageEntries();
  void RestoreSalvage(const Salvage& salvage);
  bool MoveAsideCorrupt(const std::string& why, const Salvage& salvage);
  void RequireOpen() const;
  // The element at path (its path from the root list) or something inside it changed.
  void NoteChange(const std::vector<int>& path);

  std::string fileName_;
  std::string bodyFolder_;
  int fd_ = -1;
  HRESULT openError_ = STG_E_ACCESSDENIED;
  std::uint64_t mappingSize_ = 0;
  std::uint64_t endOfUsed_ = 0;
  std::uint64_t generation_ = 0;
  struct View {
    std::byte* base = nullptr;
    std::uint64_t length = 0;
  };
  std::array<View, 16> views_{};  // one per 256 MiB window, mapped on first use
  InQueueIndex inIndex_;
  std::unordered_map<std::string, std::int32_t> toldValidity_;
  OwnCopies copies_{fileName_ + ".uploads"};
  std::recursive_mutex lock_;
};

// RAII holder of a store lock.
using StoreLock = std::lock_guard<std::recursive_mutex>;
