// The queue store file format (version 2). This file owns it.
//
// All numbers are little-endian; offsets are 64-bit byte offsets from the start of the file.
//
// Header, offset 0, 32 bytes:
//    0  u32  magic and version 0x44580002 ("DX" in the high 16 bits, format 2 in the low)
//    4  u32  reserved, 0
//    8  u64  offset of the root list's chunk: always 32
//   16  u64  end of used space: where the next chunk is placed
//   24  u64  token counter: the next token handed out is its low 32 bits; 1 in a new file
//
// Chunk: a 16-byte header (u64 used, u64 capacity) followed by capacity bytes of content.
//   A list chunk holds u64 chunk offsets: element i at chunk + 16 + 8*i, used = 8 * count.
//   A data chunk holds one item's bytes (used = length). Items carry no kind marker: a 32-bit
//   integer (4 bytes), a text (bytes and a terminating zero), a byte block (bytes only), a
//   VARIANT_BOOL (2 bytes). The reader knows the kind from the item's place in its entry.
//
// Root list: the chunk at 32 with capacity 24 and used 24: element 0 the output queue,
// element 1 the input queue, element 2 a third list that nothing fills. Each of the three is
// created with capacity 800. A queue's elements are entries; an entry is a list whose elements
// are data chunks. A fresh file: header; root at 32; lists at 72, 888 and 1704 (each 16 + 800
// bytes); end of used space 2520; file size 64 MiB (0x4000000).
//
// Invariants a reader may rely on:
//  1. The file is at least 64 MiB and below 4 GiB; it grows in steps of at least 64 MiB and
//     never shrinks while open. Space past the end of used space is unused.
//  2. Chunks are placed in allocation order from 32 on, each at the end of used space, except
//     that a chunk that would reach or pass a multiple of 256 MiB starts at that multiple
//     instead: no chunk crosses a 256 MiB boundary, so a reader that maps the file in 256 MiB
//     windows sees every chunk whole through the window of its start.
//  3. Every chunk reachable from the root lies wholly below the end of used space, has
//     used <= capacity, and, for a list, used is a multiple of 8.
//  4. Chunks are never freed or reused while any list is non-empty. A list that outgrows its
//     chunk is copied into a larger one (capacity (used + 8) * 3 / 2) and the old one is
//     abandoned. Only when all three root lists are empty may the content be reset to the
//     fresh layout (the token counter's low 32 bits are kept).
//  5. Every element of every list is a chunk of its own: no two slots of the file name the
//     same chunk.
//  6. A reachable structure changes only through stores of one instruction each (8 bytes for
//     offsets and counts, 1, 2, 4 or 8 bytes for an item rewritten in place; offsets need not
//     be aligned), in an order that keeps the file valid after every one of them: new content
//     is written into unreachable chunks (or past a list's used bytes) first and then linked
//     in by one store of a slot, a list's used field or the end of used space. An item whose
//     new content is not one such store is written to a new chunk and its slot relinked.
//     The one exception, moving a list's elements by one place to insert or remove in the
//     middle, leaves at most one pair of adjacent equal slots at any moment; a reader that
//     finds such a pair (which rule 5 otherwise forbids) drops one of the two, which either
//     completes the removal or undoes the insertion that was under way. A removal moves the
//     slots front to back and may move several adjacent slots with one wider store (16 or 32
//     bytes, one instruction): each store still leaves exactly one equal pair, at its end.
//  7. The first-time initialisation writes the magic word last: a file whose magic word is 0
//     and whose end of used space is at most 2520 was never initialised and holds nothing.
//  8. One process uses the file at a time: it holds an exclusive advisory lock (flock) on it.
//  9. A file whose first word does not carry "DX" in its high 16 bits, and that is neither
//     empty nor a first-time initialisation cut short (rule 7), is no store file: it is
//     refused and never written, moved or deleted. Only a file with the header that fails the
//     checks counts as damaged; its readable entries go on in a fresh file.
//
// Body files: message bodies too large for an entry live in the folder "ZEMTRA" beside the
// store file, named by a new lower-case UUID (8-4-4-4-12, no extension); an entry names one by
// its full path in a text item. A body file is complete before the entry naming it is linked,
// and is deleted only after that entry is removed.

#include "queue/CDXMMapstore.h"

#include "platform/com/taskmem.h"
#include "platform/win/privatefiles.h"
#include "queue/LegacyStore.h"
#include "queue/StoreHost.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <uuid/uuid.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr std::uint64_t W = CDXMMapstore::kWindowSize;

// One store instruction, ordered against every other memory access around it: a process
// killed at any moment has either done it whole or not at all.
inline void StoreOnce64(std::byte* p, std::uint64_t v) {
#if defined(__x86_64__)
  asm volatile("movq %1, %0" : "=m"(*reinterpret_cast<unsigned char(*)[8]>(p)) : "r"(v) : "memory");
#else
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(p, &v, 8);
  std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}
inline void StoreOnce32(std::byte* p, std::uint32_t v) {
#if defined(__x86_64__)
  asm volatile("movl %1, %0" : "=m"(*reinterpret_cast<unsigned char(*)[4]>(p)) : "r"(v) : "memory");
#else
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(p, &v, 4);
  std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}
inline void StoreOnce16(std::byte* p, std::uint16_t v) {
#if defined(__x86_64__)
  asm volatile("movw %1, %0" : "=m"(*reinterpret_cast<unsigned char(*)[2]>(p)) : "r"(v) : "memory");
#else
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(p, &v, 2);
  std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

#if defined(__x86_64__)
// Slots j+1 .. n-1 move down by one place, front to back, four at a time: one 32-byte load,
// then one 32-byte store (a single instruction, so a process killed at any moment has made it
// whole or not at all). Before each store slots j-1 and j are the one equal pair; after it,
// slots j+3 and j+4.
__attribute__((target("avx2"))) std::uint64_t MoveSlotsDownWide(std::byte* slots, std::uint64_t j, std::uint64_t n) {
  for (; j + 4 < n; j += 4) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(slots + 8 * (j + 1)));
    asm volatile("vmovdqu %1, %0" : "=m"(*reinterpret_cast<unsigned char(*)[32]>(slots + 8 * j)) : "x"(v) : "memory");
  }
  return j;
}

// The same with 16-byte stores, which every x86-64 processor has.
std::uint64_t MoveSlotsDownSse2(std::byte* slots, std::uint64_t j, std::uint64_t n) {
  for (; j + 2 < n; j += 2) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(slots + 8 * (j + 1)));
    asm volatile("movdqu %1, %0" : "=m"(*reinterpret_cast<unsigned char(*)[16]>(slots + 8 * j)) : "x"(v) : "memory");
  }
  return j;
}

const bool kWideStores = __builtin_cpu_supports("avx2");
#endif

inline std::uint64_t Load64(const std::byte* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

StoreDiagnosticSink& DiagnosticSink() {
  static StoreDiagnosticSink sink;
  return sink;
}
DiskFullHandler& DiskFull() {
  static DiskFullHandler handler;
  return handler;
}

bool IsDiskFull(int err) { return err == ENOSPC || err == EDQUOT || err == EFBIG; }

// Whether the first length bytes of the file are all zero (false when they cannot be read).
bool AllZero(int fd, std::uint64_t length) {
  std::vector<unsigned char> bytes(length);
  if (length > 0 && ::pread(fd, bytes.data(), length, 0) != static_cast<ssize_t>(length)) return false;
  for (unsigned char b : bytes)
    if (b != 0) return false;
  return true;
}

std::string UtcStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

}  // namespace

void SetStoreDiagnosticSink(StoreDiagnosticSink sink) { DiagnosticSink() = std::move(sink); }

std::string StoreDiagnosticName(std::string_view name) {
  constexpr std::size_t kShown = 200;
  if (name.size() <= kShown) return std::string(name);
  return std::string(name.substr(0, kShown)) + "... (" + std::to_string(name.size()) + " bytes)";
}

void StoreDiagnostic(const std::string& line) {
  if (DiagnosticSink()) {
    DiagnosticSink()(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

void SetDiskFullHandler(DiskFullHandler handler) { DiskFull() = std::move(handler); }

static bool AskRetryOnDiskFull() {
  bool retry = DiskFull() ? DiskFull()() : AskRetryOutOfDiskSpace();
  // A host that answers by itself must not turn a full disk into a busy loop.
  if (retry) ::usleep(200 * 1000);
  return retry;
}

// ---- CDXdata ------------------------------------------------------------------------------

CDXdata::CDXdata() : chunk_(std::make_unique<CDXchunk>()) {}
CDXdata::~CDXdata() = default;

CDXdata::CDXdata(CDXMMapstore* store, const CDXchunk& chunk, std::vector<int> path)
    : chunk_(std::make_unique<CDXchunk>(chunk)), store_(store), path_(std::move(path)) {}

CDXdata::CDXdata(const CDXdata& other)
    : chunk_(std::make_unique<CDXchunk>(*other.chunk_)),
      store_(other.store_),
      path_(other.path_),
      memory_(other.memory_),
      borrowed_(other.borrowed_) {
  if (store_ == nullptr) chunk_->memory = const_cast<std::byte*>(MemoryBytes());
}

CDXdata& CDXdata::operator=(const CDXdata& other) {
  if (this != &other) {
    *chunk_ = *other.chunk_;
    store_ = other.store_;
    path_ = other.path_;
    memory_ = other.memory_;
    borrowed_ = other.borrowed_;
    if (store_ == nullptr) chunk_->memory = const_cast<std::byte*>(MemoryBytes());
  }
  return *this;
}

CDXdata::CDXdata(CDXdata&& other) noexcept
    : chunk_(std::move(other.chunk_)),
      store_(other.store_),
      path_(std::move(other.path_)),
      memory_(std::move(other.memory_)),
      borrowed_(other.borrowed_) {
  other.chunk_ = std::make_unique<CDXchunk>();
  if (store_ == nullptr) chunk_->memory = const_cast<std::byte*>(MemoryBytes());
}

CDXdata& CDXdata::operator=(CDXdata&& other) noexcept {
  if (this != &other) {
    std::swap(chunk_, other.chunk_);
    store_ = other.store_;
    path_ = std::move(other.path_);
    memory_ = std::move(other.memory_);
    borrowed_ = other.borrowed_;
    if (store_ == nullptr) chunk_->memory = const_cast<std::byte*>(MemoryBytes());
  }
  return *this;
}

std::uint64_t CDXdata::Length() const { return chunk_->used; }

std::unique_ptr<CDXdata> CDXdata::Clone() const { return std::make_unique<CDXdata>(*this); }

const std::byte* CDXdata::Data() const {
  if (store_ == nullptr) return MemoryBytes();
  StoreLock lock(store_->Lock());
  return store_->Address(chunk_->offset + CDXMMapstore::kChunkHeaderSize, chunk_->used);
}

void CDXdata::ReadInto(std::byte* out) const {
  if (chunk_->used == 0) return;
  if (store_ == nullptr) {
    std::memcpy(out, MemoryBytes(), chunk_->used);
  } else {
    store_->ReadBytes(chunk_->offset + CDXMMapstore::kChunkHeaderSize, out, chunk_->used);
  }
}

std::vector<std::byte> CDXdata::Bytes() const {
  std::vector<std::byte> out(chunk_->used);
  ReadInto(out.data());
  return out;
}

std::int32_t CDXdata::AsInt() const {
  if (chunk_->used < 4) throw store_exception("Item is not an integer");
  std::byte b[4];
  if (store_ == nullptr) {
    std::memcpy(b, MemoryBytes(), 4);
  } else {
    store_->ReadBytes(chunk_->offset + CDXMMapstore::kChunkHeaderSize, b, 4);
  }
  std::uint32_t v = std::to_integer<std::uint32_t>(b[0]) | (std::to_integer<std::uint32_t>(b[1]) << 8) |
                    (std::to_integer<std::uint32_t>(b[2]) << 16) | (std::to_integer<std::uint32_t>(b[3]) << 24);
  return static_cast<std::int32_t>(v);
}

std::unique_ptr<char[]> CDXdata::CopyText() const {
  std::uint64_t n = chunk_->used;
  auto out = std::make_unique<char[]>(n == 0 ? 1 : n);
  if (n == 0) {
    out[0] = '\0';
    return out;
  }
  ReadInto(reinterpret_cast<std::byte*>(out.get()));
  out[n - 1] = '\0';
  return out;
}

std::unique_ptr<char[]> CDXdata::CopyBytes() const {
  std::uint64_t n = chunk_->used;
  auto out = std::make_unique<char[]>(n + 1);
  ReadInto(reinterpret_cast<std::byte*>(out.get()));
  out[n] = '\0';
  return out;
}

char* CDXdata::TaskMemText() const {
  std::uint64_t n = chunk_->used;
  char* out = static_cast<char*>(CoTaskMemAlloc(n == 0 ? 1 : n));
  if (out == nullptr) return nullptr;
  if (n == 0) {
    out[0] = '\0';
    return out;
  }
  try {
    ReadInto(reinterpret_cast<std::byte*>(out));
  } catch (...) {
    CoTaskMemFree(out);
    throw;
  }
  out[n - 1] = '\0';
  return out;
}

std::string CDXdata::AsString() const {
  std::vector<std::byte> bytes = Bytes();
  if (bytes.empty()) return {};  // no buffer at all: strnlen must not see a null pointer
  const char* p = reinterpret_cast<const char*>(bytes.data());
  return std::string(p, strnlen(p, bytes.size()));
}

void CDXdata::Write(std::uint64_t length, const void* bytes, std::uint64_t minimumCapacity) {
  if (store_ == nullptr) {
    memory_.assign(static_cast<const std::byte*>(bytes), static_cast<const std::byte*>(bytes) + length);
    borrowed_ = nullptr;
    chunk_->memory = memory_.data();
    chunk_->used = length;
    chunk_->capacity = std::max({chunk_->capacity, length, minimumCapacity});
    return;
  }
  StoreLock lock(store_->Lock());
  store_->NoteChange(path_);
  *chunk_ = store_->ChunkAt(chunk_->offset);
  const std::uint64_t content = chunk_->offset + CDXMMapstore::kChunkHeaderSize;
  // An item of 1, 2, 4 or 8 bytes keeping its length is rewritten by one store; anything else
  // goes to a fresh chunk so that a crash never leaves a torn item behind.
  bool fits = chunk_->capacity >= length && (minimumCapacity == 0 || chunk_->capacity >= minimumCapacity);
  bool oneStore = length == chunk_->used && (length == 1 || length == 2 || length == 4 || length == 8);
  if (fits && oneStore) {
    std::byte* p = store_->Address(content, length);
    if (length == 1) {
      std::byte b;
      std::memcpy(&b, bytes, 1);
      *p = b;
      std::atomic_signal_fence(std::memory_order_seq_cst);
    } else if (length == 2) {
      std::uint16_t v;
      std::memcpy(&v, bytes, 2);
      StoreOnce16(p, v);
    } else if (length == 4) {
      std::uint32_t v;
      std::memcpy(&v, bytes, 4);
      StoreOnce32(p, v);
    } else {
      std::uint64_t v;
      std::memcpy(&v, bytes, 8);
      StoreOnce64(p, v);
    }
    return;
  }
  if (length == 0 && chunk_->used == 0 && fits) return;
  std::vector<std::byte> copy(static_cast<const std::byte*>(bytes), static_cast<const std::byte*>(bytes) + length);
  CDXchunk fresh = store_->Allocate(std::max(length, minimumCapacity));
  store_->WriteBytes(fresh.offset + CDXMMapstore::kChunkHeaderSize, copy.data(), length);
  store_->Commit64(fresh.offset, length);
  fresh.used = length;
  *chunk_ = fresh;
  Relink();
}

void CDXdata::Relink() {
  if (store_ == nullptr) return;
  StoreLock lock(store_->Lock());
  if (path_.empty()) throw store_exception("The root list cannot move");
  store_->NoteChange(path_);
  store_->Commit64(store_->SlotOffsetOfPath(path_), chunk_->offset);
}

// ---- CDXlist ------------------------------------------------------------------------------

CDXlist::CDXlist(std::uint32_t capacityElements) {
  chunk_->capacity = 8ull * capacityElements;
  elements_.reserve(capacityElements);
}

CDXlist::CDXlist(CDXMMapstore* store, const CDXchunk& chunk, std::vector<int> path)
    : CDXdata(store, chunk, std::move(path)), count_(static_cast<std::uint32_t>(chunk.used / 8)) {}

CDXlist::CDXlist(const CDXlist& other) : CDXdata(other), count_(other.count_) {
  elements_.reserve(other.elements_.size());
  for (const auto& e : other.elements_) elements_.push_back(e->Clone());
}

CDXlist& CDXlist::operator=(const CDXlist& other) {
  if (this != &other) {
    CDXlist copy(other);
    *this = std::move(copy);
  }
  return *this;
}

CDXlist::CDXlist(CDXlist&&) noexcept = default;
CDXlist& CDXlist::operator=(CDXlist&&) noexcept = default;
CDXlist::~CDXlist() = default;

std::unique_ptr<CDXdata> CDXlist::Clone() const { return std::make_unique<CDXlist>(*this); }

void CDXlist::Refresh() {
  *chunk_ = store_->ChunkAt(chunk_->offset);
  if (chunk_->used % 8 != 0) throw store_exception();
  count_ = static_cast<std::uint32_t>(chunk_->used / 8);
}

CDXlist CDXlist::GetList(std::uint32_t index) const {
  if (store_ == nullptr) {
    if (index >= elements_.size()) throw store_exception("List index out of range", E_INVALIDARG);
    auto* list = dynamic_cast<const CDXlist*>(elements_[index].get());
    if (list == nullptr) throw store_exception("Element is not a list", E_INVALIDARG);
    return *list;
  }
  StoreLock lock(store_->Lock());
  CDXchunk self = store_->ChunkAt(chunk_->offset);
  if (index >= self.used / 8) throw store_exception("List index out of range", E_INVALIDARG);
  CDXchunk c = store_->ChunkAt(store_->Read64(self.offset + 16 + 8ull * index));
  if (c.used % 8 != 0) throw store_exception();
  std::vector<int> path = path_;
  path.push_back(static_cast<int>(index));
  return CDXlist(store_, c, std::move(path));
}

CDXdata CDXlist::GetData(std::uint32_t index) const {
  if (store_ == nullptr) {
    if (index >= elements_.size()) throw store_exception("List index out of range", E_INVALIDARG);
    return CDXdata(*elements_[index]);
  }
  StoreLock lock(store_->Lock());
  CDXchunk self = store_->ChunkAt(chunk_->offset);
  if (index >= self.used / 8) throw store_exception("List index out of range", E_INVALIDARG);
  CDXchunk c = store_->ChunkAt(store_->Read64(self.offset + 16 + 8ull * index));
  std::vector<int> path = path_;
  path.push_back(static_cast<int>(index));
  return CDXdata(store_, c, std::move(path));
}

void CDXlist::Add(const CDXdata& element, int index, std::uint64_t minimumCapacity) {
  if (store_ == nullptr) {
    std::size_t pos = (index < 0 || static_cast<std::size_t>(index) >= elements_.size())
                          ? elements_.size()
                          : static_cast<std::size_t>(index);
    elements_.insert(elements_.begin() + static_cast<std::ptrdiff_t>(pos), element.Clone());
    count_ = static_cast<std::uint32_t>(elements_.size());
    chunk_->used = 8ull * count_;
    chunk_->capacity = std::max(chunk_->capacity, chunk_->used);
    return;
  }
  StoreLock lock(store_->Lock());
  Refresh();
  const std::uint64_t used = chunk_->used;
  const std::uint32_t n = count_;
  const std::uint32_t pos = (index < 0 || static_cast<std::uint32_t>(index) >= n) ? n : static_cast<std::uint32_t>(index);
  const bool grow = used + 8 > chunk_->capacity;
  if (grow && path_.empty()) throw store_exception("The root list is full");
  // An entry added at the end of the input queue joins its index; any other change to the
  // queue or its entries leaves the index to be rebuilt.
  const bool queued = pos == n && path_.size() == 1 && path_[0] == 1;
  std::pair<InQueueIndex::Kind, std::string> key{InQueueIndex::kOther, {}};
  if (queued) {
    if (auto* entry = dynamic_cast<const CDXlist*>(&element)) key = InQueueIndex::KeyOf(*entry);
  }
  if (!queued) store_->NoteChange(path_);

  // The larger chunk is taken before the element's chunks so that chunks keep the order in
  // which the list and its new element need them.
  CDXchunk larger;
  if (grow) larger = store_->Allocate((used + 8) + (used + 8) / 2);
  const std::uint64_t added = store_->CopyIn(element, minimumCapacity);

  if (grow) {
    std::vector<std::uint64_t> slots(n + 1);
    if (n > 0) store_->ReadBytes(chunk_->offset + 16, slots.data(), used);
    slots.insert(slots.begin() + pos, added);
    slots.pop_back();
    store_->WriteBytes(larger.offset + 16, slots.data(), used + 8);
    store_->Commit64(larger.offset, used + 8);
    store_->Commit64(store_->SlotOffsetOfPath(path_), larger.offset);  // the list moves here
    larger.used = used + 8;
    *chunk_ = larger;
  } else if (pos == n) {
    store_->Commit64(chunk_->offset + 16 + 8ull * n, added);
    store_->Commit64(chunk_->offset, used + 8);  // the element becomes part of the list
    chunk_->used = used + 8;
  } else {
    // Open a gap by duplicating the last slot, walk the duplicate down to pos, then fill it.
    std::byte* slots = store_->Address(chunk_->offset + 16, used + 8);
    StoreOnce64(slots + 8ull * n, Load64(slots + 8ull * (n - 1)));
    store_->Commit64(chunk_->offset, used + 8);
    for (std::uint32_t j = n - 1; j > pos; --j) StoreOnce64(slots + 8ull * j, Load64(slots + 8ull * (j - 1)));
    StoreOnce64(slots + 8ull * pos, added);
    chunk_->used = used + 8;
  }
  count_ = n + 1;
  if (queued) store_->inIndex_.Appended(key.first, std::move(key.second));
}

void CDXlist::Remove(std::uint32_t index) {
  if (store_ == nullptr) {
    if (index >= elements_.size()) return;
    elements_.erase(elements_.begin() + index);
    count_ = static_cast<std::uint32_t>(elements_.size());
    chunk_->used = 8ull * count_;
    return;
  }
  StoreLock lock(store_->Lock());
  Refresh();
  if (index >= count_) return;
  const bool queueHead = index == 0 && path_.size() == 1 && path_[0] == 1;
  if (!queueHead) store_->NoteChange(path_);
  try {
    store_->RemoveSlot(chunk_->offset, index);
  } catch (...) {
    store_->NoteChange(path_);
    throw;
  }
  if (queueHead) store_->inIndex_.HeadRemoved();
  chunk_->used -= 8;
  --count_;
  store_->CheckEmpty();
}

void CDXlist::SetSlot(const CDXchunk& chunk, std::uint32_t index) {
  if (store_ == nullptr) throw store_exception("SetSlot needs a list in a file", E_INVALIDARG);
  StoreLock lock(store_->Lock());
  Refresh();
  if (index >= count_) throw store_exception("List index out of range", E_INVALIDARG);
  store_->ChunkAt(chunk.offset);
  std::vector<int> element = path_;
  element.push_back(static_cast<int>(index));
  store_->NoteChange(element);
  store_->Commit64(chunk_->offset + 16 + 8ull * index, chunk.offset);
}

// ---- Item makers --------------------------------------------------------------------------

CDXdata MakeBytesItem(const void* bytes, std::uint64_t length) {
  CDXdata item;
  item.Write(length, bytes, 0);
  return item;
}

CDXdata MakeBytesRef(const void* bytes, std::uint64_t length) {
  CDXdata item;
  if (length == 0) return item;
  item.borrowed_ = static_cast<const std::byte*>(bytes);
  item.chunk_->memory = const_cast<std::byte*>(item.borrowed_);
  item.chunk_->used = length;
  item.chunk_->capacity = length;
  return item;
}

CDXdata MakeTextItem(std::string_view text) {
  std::vector<char> bytes(text.begin(), text.end());
  bytes.push_back('\0');
  return MakeBytesItem(bytes.data(), bytes.size());
}

CDXdata MakeIntItem(std::int32_t value) {
  std::uint32_t v = static_cast<std::uint32_t>(value);
  unsigned char le[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                         static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
  return MakeBytesItem(le, 4);
}

CDXdata MakeBoolItem(std::int16_t variantBool) {
  std::uint16_t v = static_cast<std::uint16_t>(variantBool);
  unsigned char le[2] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
  return MakeBytesItem(le, 2);
}

// ---- CDXMMapstore -------------------------------------------------------------------------

CDXMMapstore::CDXMMapstore(const std::string& fileName) : fileName_(fileName) {
  StoreLock lock(lock_);
  bool migrated = false;
  Salvage salvage;
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string why;
    OpenResult r = OpenOnce(!migrated, why);
    if (r == OpenResult::Opened || r == OpenResult::Failed) break;
    if (r == OpenResult::Migrated) {
      migrated = true;
      continue;
    }
    salvage = SalvageEntries();
    if (!MoveAsideCorrupt(why, salvage)) break;  // the next attempt starts a new file
  }
  if (!IsOpen()) {
    CloseHandles();
    return;
  }
  RestoreSalvage(salvage);
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::absolute(fileName_, ec).parent_path() / "ZEMTRA";
  MakePrivateFolders(folder.string());
  bodyFolder_ = folder.string() + "/";
}

CDXMMapstore::~CDXMMapstore() {
  StoreLock lock(lock_);
  if (!IsOpen()) {
    CloseHandles();
    return;
  }
  bool empty = false;
  try {
    empty = CheckEmpty();
  } catch (const store_exception&) {
    empty = false;
  }
  UnmapAll();
  if (empty) {
    if (ftruncate(fd_, static_cast<off_t>(kMinimumSize)) != 0) {
      StoreDiagnostic("Could not cut the queue store file " + StoreDiagnosticName(fileName_) + ": " +
                      std::strerror(errno));
    }
    // Removed while still locked, so no other process can have opened it meanwhile.
    if (!fileName_.empty()) ::unlink(fileName_.c_str());
    copies_.RemoveIfEmpty();
  }
  CloseHandles();
}

void CDXMMapstore::RequireOpen() const {
  if (!IsOpen()) throw store_exception("Store not open", E_UNEXPECTED);
}

void CDXMMapstore::UnmapAll() {
  for (auto& v : views_) {
    if (v.base != nullptr) ::munmap(v.base, v.length);
    v = View{};
  }
}

void CDXMMapstore::CloseHandles() {
  UnmapAll();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  mappingSize_ = 0;
  endOfUsed_ = 0;
}

bool CDXMMapstore::ExtendFile(std::uint64_t newSize) {
  for (;;) {
    int err = ::posix_fallocate(fd_, 0, static_cast<off_t>(newSize));
    if (err == 0) return true;
    if (!IsDiskFull(err) || !AskRetryOnDiskFull()) {
      StoreDiagnostic("Could not extend the queue store file " + StoreDiagnosticName(fileName_) + ": " +
                      std::strerror(err));
      return false;
    }
  }
}

CDXMMapstore::OpenResult CDXMMapstore::OpenOnce(bool allowMigration, std::string& why) {
  CloseHandles();
  inIndex_.Invalidate();
  fd_ = OpenPrivateFile(fileName_, O_RDWR);
  if (fd_ < 0) {
    StoreDiagnostic("Error opening MMapstore file: " + StoreDiagnosticName(fileName_));
    return OpenResult::Failed;
  }
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    StoreDiagnostic("Error opening MMapstore file: " + StoreDiagnosticName(fileName_));
    CloseHandles();
    return OpenResult::Failed;
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    StoreDiagnostic("Error opening MMapstore file: " + StoreDiagnosticName(fileName_));
    CloseHandles();
    return OpenResult::Failed;
  }
  std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  std::byte head[32] = {};
  if (size > 0 && ::pread(fd_, head, std::min<std::uint64_t>(size, 32), 0) < 0) {
    StoreDiagnostic("Error opening MMapstore file: " + StoreDiagnosticName(fileName_));
    CloseHandles();
    return OpenResult::Failed;
  }
  std::uint32_t magic;
  std::memcpy(&magic, head, 4);
  const std::uint64_t headEnd = Load64(head + 16);
  const std::uint64_t headRoot = Load64(head + 8);
  const bool hasHeader = (magic >> 16) == (kMagicVersion >> 16);

  if (magic == kMagicVersion1) {
    if (!allowMigration) {
      StoreDiagnostic("Queue store file " + StoreDiagnosticName(fileName_) +
                      " is still in the old format after its migration");
      CloseHandles();
      return OpenResult::Failed;
    }
    // The lock on the old file is kept while it is migrated.
    MigrationResult m = MigrateLegacyStore(fileName_);
    if (m == MigrationResult::Migrated) return OpenResult::Migrated;
    if (m == MigrationResult::SourceCorrupt) {
      why = "unreadable old-format content";
      return OpenResult::Corrupt;
    }
    CloseHandles();
    return OpenResult::Failed;
  }
  // Empty, or a first initialisation cut short (invariant 7): the fallocate before it makes
  // the file 64 MiB, or the bytes written so far are all zero.
  const bool fresh = size == 0 || (magic == 0 && ((size == kMinimumSize && headEnd <= kFreshEndOfUsed &&
                                                   (headRoot == 0 || headRoot == kRootOffset)) ||
                                                  AllZero(fd_, std::min<std::uint64_t>(size, 4096))));
  if (!fresh && !hasHeader) {
    // Whatever this file is, it is not ours to change (invariant 9).
    StoreDiagnostic("Error opening MMapstore file: " + StoreDiagnosticName(fileName_) +
                    " is not a queue store file; it is left as it is");
    openError_ = kNotAStoreFile;
    CloseHandles();
    return OpenResult::Failed;
  }
  if (!fresh && magic < kMagicVersion) {
    why = "unknown format word";
    return OpenResult::Corrupt;
  }
  std::uint64_t mapping = std::max(size, kMinimumSize);
  if (mapping > 0xFFFFFFFFull) {
    why = "file larger than 4 GiB";
    return OpenResult::Corrupt;
  }
  if (mapping > size || fresh) {
    bool ok;
    for (;;) {
      int err = ::posix_fallocate(fd_, 0, static_cast<off_t>(mapping));
      if (err == 0) {
        ok = true;
        break;
      }
      if (!IsDiskFull(err) || !AskRetryOnDiskFull()) {
        ok = false;
        if (IsDiskFull(err)) openError_ = STG_E_MEDIUMFULL;
        break;
      }
    }
    if (!ok) {
      StoreDiagnostic("Error opening MMapstore file: " + StoreDiagnosticName(fileName_) + ": " +
                      (openError_ == STG_E_MEDIUMFULL ? "out of disk space" : "cannot make room"));
      // A file that held nothing before is not left behind (removed while still locked).
      if (size == 0) ::unlink(fileName_.c_str());
      CloseHandles();
      return OpenResult::Failed;
    }
  }
  mappingSize_ = mapping;
  try {
    Address(0, kHeaderSize);
  } catch (const store_exception&) {
    StoreDiagnostic("base address is NULL: last error: " + std::to_string(errno) + "\n");
    CloseHandles();
    return OpenResult::Failed;
  }
  if (fresh) {
    Initialize();
    return OpenResult::Opened;
  }
  endOfUsed_ = Read64(16);
  try {
    if (!ValidateAndRepair(why)) return OpenResult::Corrupt;
  } catch (const store_exception& e) {
    // A window that cannot be mapped: the file stays as it is for a later open.
    StoreDiagnostic("Error opening MMapstore file: " + StoreDiagnosticName(fileName_) + ": " + e.what());
    CloseHandles();
    return OpenResult::Failed;
  }
  return OpenResult::Opened;
}

bool CDXMMapstore::MoveAsideCorrupt(const std::string& why, const Salvage& salvage) {
  std::string aside = fileName_ + ".corrupt-" + UtcStamp();
  for (int i = 1; std::filesystem::exists(aside); ++i) aside = fileName_ + ".corrupt-" + UtcStamp() + "-" + std::to_string(i);
  // Renamed while still locked; the next open then finds no file and starts a new one.
  const bool moved = ::rename(fileName_.c_str(), aside.c_str()) == 0;
  const std::string name = StoreDiagnosticName(fileName_);
  if (moved) {
    const std::size_t kept = salvage.in.size() + salvage.out.size();
    std::string fresh = kept == 0 ? "started a new one"
                                  : "started a new one with the " + std::to_string(kept) + " of " +
                                        std::to_string(salvage.listed) + " entries that could still be read";
    StoreDiagnostic("Queue store file " + name + " is corrupt (" + why + "); moved it to " +
                    StoreDiagnosticName(aside) + " and " + fresh);
  } else {
    StoreDiagnostic("Queue store file " + name + " is corrupt (" + why + ") and could not be moved aside: " +
                    std::strerror(errno));
  }
  CloseHandles();
  return moved;
}

std::string CDXMMapstore::KeepInputEntryAside(std::uint32_t index, const std::string& why) {
  CDXlist in = InQueue();
  if (index >= in.Count()) return {};
  std::string content = "Queue entry that could not be read: " + why + "\n";
  try {
    CDXlist entry = in.GetList(index);
    for (std::uint32_t i = 0; i < entry.Count(); ++i) {
      std::vector<std::byte> bytes = entry.GetData(i).Bytes();
      content += std::to_string(i) + " " + std::to_string(bytes.size()) + "\n";
      content.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      content += "\n";
    }
  } catch (const store_exception& e) {
    if (e.Code() == E_OUTOFMEMORY) throw;
    content += "(its items cannot be read)\n";
  }
  std::string aside = fileName_ + ".unreadable-" + UtcStamp();
  for (int i = 1; std::filesystem::exists(aside); ++i) aside = fileName_ + ".unreadable-" + UtcStamp() + "-" + std::to_string(i);
  const std::string name = StoreDiagnosticName(fileName_);
  if (!WritePrivateFile(aside, content)) {
    StoreDiagnostic("Queue store file " + name + ": an input entry that cannot be read (" + why +
                    ") could not be kept aside: " + std::strerror(errno));
    return {};
  }
  in.Remove(index);
  StoreDiagnostic("Queue store file " + name + ": an input entry that cannot be read (" + why + ") was moved to " +
                  StoreDiagnosticName(aside));
  return aside;
}

CDXMMapstore::Salvage CDXMMapstore::SalvageEntries() {
  Salvage salvage;
  if (!IsOpen()) return salvage;
  // The header's end of used space may itself be what is damaged: never read past the file.
  endOfUsed_ = std::min(endOfUsed_, mappingSize_);
  std::unordered_set<std::uint64_t> seen;
  try {
    salvage.token = std::max<std::uint64_t>(Read64(24) & 0xFFFFFFFFull, 1);
  } catch (const store_exception&) {
  }
  for (int list = 0; list < 2; ++list) {
    std::vector<std::uint64_t> slots;
    try {
      CDXchunk chunk = ChunkAt(Read64(kRootOffset + 16 + 8 * list));
      slots.resize(chunk.used / 8);
      ReadBytes(chunk.offset + 16, slots.data(), slots.size() * 8);
    } catch (const store_exception&) {
      continue;  // the list itself cannot be read: its entries are out of reach
    }
    salvage.listed += slots.size();
    for (std::uint64_t slot : slots) {
      try {
        CDXchunk entry = ChunkAt(slot);
        if (entry.used % 8 != 0 || entry.used == 0 || !seen.insert(slot).second) continue;
        std::vector<std::uint64_t> items(entry.used / 8);
        ReadBytes(entry.offset + 16, items.data(), entry.used);
        CDXlist copy(static_cast<std::uint32_t>(items.size()));
        bool whole = true;
        for (std::uint64_t item : items) {
          CDXchunk c = ChunkAt(item);
          if (!seen.insert(item).second) {
            whole = false;
            break;
          }
          std::vector<std::byte> bytes(c.used);
          ReadBytes(c.offset + 16, bytes.data(), c.used);
          copy.Add(MakeBytesItem(bytes.data(), bytes.size()));
        }
        // Item 0 of every entry is its code.
        if (whole && copy.GetData(0).Length() == 4) (list == 0 ? salvage.out : salvage.in).push_back(std::move(copy));
      } catch (const store_exception&) {
        // This entry did not reach the disk whole; the others may have.
      }
    }
  }
  return salvage;
}

void CDXMMapstore::RestoreSalvage(const Salvage& salvage) {
  if (salvage.in.empty() && salvage.out.empty()) return;
  try {
    for (const CDXlist& e : salvage.out) OutQueue().Add(e);
    for (const CDXlist& e : salvage.in) InQueue().Add(e);
    // A token handed out before must never come back for another request.
    if (salvage.token > 1) SetTokenCounter(salvage.token);
  } catch (const store_exception& e) {
    StoreDiagnostic("Queue store file " + StoreDiagnosticName(fileName_) +
                    ": could not take over all readable entries: " + e.what());
  }
}

bool CDXMMapstore::IsBodyFile(const std::string& path) const {
  if (bodyFolder_.empty() || path.size() != bodyFolder_.size() + 36 || path.compare(0, bodyFolder_.size(), bodyFolder_) != 0)
    return false;
  // The name is a UUID as NewBodyFileName makes it: nothing that could leave the folder.
  for (std::size_t i = 0; i < 36; ++i) {
    char c = path[bodyFolder_.size() + i];
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool CDXMMapstore::RemoveBodyFile(const std::string& path) const {
  if (!IsBodyFile(path)) return false;
  return ::unlink(path.c_str()) == 0;
}

std::byte* CDXMMapstore::Address(std::uint64_t offset, std::uint64_t length) {
  RequireOpen();
  if (offset > mappingSize_ || length > mappingSize_ - offset) throw store_exception("Offset outside the file");
  const std::uint64_t w = offset / W;
  if (length > 0 && (offset + length - 1) / W != w) throw store_exception("Access crosses a view window");
  if (w >= views_.size()) throw store_exception("Offset outside the file");
  const std::uint64_t wanted = std::min(W, mappingSize_ - w * W);
  View& v = views_[w];
  if (v.base == nullptr || v.length < wanted) {
    if (v.base != nullptr) ::munmap(v.base, v.length);
    v = View{};
    void* p = ::mmap(nullptr, wanted, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, static_cast<off_t>(w * W));
    if (p == MAP_FAILED) throw store_exception("Cannot map the store file", E_OUTOFMEMORY);
    v.base = static_cast<std::byte*>(p);
    v.length = wanted;
  }
  return v.base + (offset - w * W);
}

std::byte* CDXMMapstore::MapView(std::uint64_t offset) {
  StoreLock lock(lock_);
  return Address(offset, 0);
}

std::uint64_t CDXMMapstore::Read64(std::uint64_t offset) { return Load64(Address(offset, 8)); }

void CDXMMapstore::ReadBytes(std::uint64_t offset, void* out, std::uint64_t length) {
  if (length == 0) return;
  std::memcpy(out, Address(offset, length), length);
}

void CDXMMapstore::WriteBytes(std::uint64_t offset, const void* bytes, std::uint64_t length) {
  if (length == 0) return;
  std::memcpy(Address(offset, length), bytes, length);
}

void CDXMMapstore::Commit64(std::uint64_t offset, std::uint64_t value) { StoreOnce64(Address(offset, 8), value); }
void CDXMMapstore::Commit32(std::uint64_t offset, std::uint32_t value) { StoreOnce32(Address(offset, 4), value); }

CDXchunk CDXMMapstore::ChunkAt(std::uint64_t offset) {
  RequireOpen();
  if (offset < kRootOffset || offset > endOfUsed_ || endOfUsed_ - offset < kChunkHeaderSize) {
    throw store_exception();
  }
  const std::byte* h = Address(offset, kChunkHeaderSize);
  CDXchunk c;
  c.offset = offset;
  c.used = Load64(h);
  c.capacity = Load64(h + 8);
  const std::uint64_t room = endOfUsed_ - offset - kChunkHeaderSize;
  if (c.used > c.capacity || c.capacity > room) throw store_exception();
  if ((offset + kChunkHeaderSize + c.capacity - 1) / W != offset / W) throw store_exception();
  return c;
}

CDXchunk CDXMMapstore::Allocate(std::uint64_t size) {
  StoreLock lock(lock_);
  RequireOpen();
  const std::uint64_t need = size + kChunkHeaderSize;
  if (size >= W - kChunkHeaderSize) throw store_exception("Item too large for the store", E_INVALIDARG);
  std::uint64_t e = endOfUsed_;
  if ((e + need) / W > e / W) e = ((e + need) / W) * W;
  const std::uint64_t end = e + need;
  if (end > kMaximumSize) throw store_exception("Store file full", STG_E_MEDIUMFULL);
  if (end > mappingSize_) {
    std::uint64_t grown = ((need / kMinimumSize) + 1) * kMinimumSize + mappingSize_;
    if (grown < end) grown = (end + kMinimumSize - 1) / kMinimumSize * kMinimumSize;
    grown = std::min(grown, kMaximumSize);
    if (!ExtendFile(grown)) throw store_exception("Out of disk space", STG_E_MEDIUMFULL);
    mappingSize_ = grown;
  }
  Commit64(16, end);
  endOfUsed_ = end;
  std::byte header[16] = {};
  std::memcpy(header + 8, &size, 8);
  WriteBytes(e, header, sizeof header);
  CDXchunk c;
  c.offset = e;
  c.used = 0;
  c.capacity = size;
  return c;
}

std::uint64_t CDXMMapstore::CopyIn(const CDXdata& element, std::uint64_t minimumCapacity) {
  if (auto* list = dynamic_cast<const CDXlist*>(&element)) {
    const std::uint32_t n = list->Count();
    const std::uint64_t length = 8ull * n;
    CDXchunk c = Allocate(std::max({length, list->Chunk().capacity, minimumCapacity}));
    for (std::uint32_t j = 0; j < n; ++j) {
      std::uint64_t child;
      if (list->InMemory()) {
        child = CopyIn(*list->elements_[j], 0);
      } else {
        // An entry in a file holds items only; they are read afresh because the source may
        // live in this very file, whose views an allocation may move.
        CDXchunk cc = list->Store()->ChunkAt(list->Store()->Read64(list->Chunk().offset + 16 + 8ull * j));
        CDXdata item(list->Store(), cc, {});
        child = CopyIn(item, 0);
      }
      Commit64(c.offset + 16 + 8ull * j, child);
    }
    Commit64(c.offset, length);
    return c.offset;
  }
  // An item in ordinary memory goes straight into the file; one in a file is copied out first,
  // since the allocation may move the views it lies in.
  std::vector<std::byte> copy;
  const std::byte* bytes = nullptr;
  const std::uint64_t length = element.Length();
  if (element.InMemory()) {
    bytes = element.MemoryBytes();
  } else {
    copy = element.Bytes();
    bytes = copy.data();
  }
  CDXchunk c = Allocate(std::max({length, element.Chunk().capacity, minimumCapacity}));
  WriteBytes(c.offset + kChunkHeaderSize, bytes, length);
  Commit64(c.offset, length);
  return c.offset;
}

std::uint64_t CDXMMapstore::SlotOffsetOfPath(const std::vector<int>& path) {
  if (path.empty()) throw store_exception("The root list has no slot");
  std::uint64_t list = Read64(8);
  for (std::size_t i = 0; i < path.size(); ++i) {
    CDXchunk c = ChunkAt(list);
    if (path[i] < 0 || static_cast<std::uint64_t>(path[i]) >= c.used / 8) throw store_exception();
    const std::uint64_t slot = c.offset + 16 + 8ull * static_cast<std::uint64_t>(path[i]);
    if (i + 1 == path.size()) return slot;
    list = Read64(slot);
  }
  throw store_exception();
}

void CDXMMapstore::RemoveSlot(std::uint64_t listOffset, std::uint32_t index) {
  CDXchunk c = ChunkAt(listOffset);
  const std::uint64_t n = c.used / 8;
  if (index >= n) return;
  // The list chunk lies in one window, so one pointer covers all its slots. The slots move
  // front to back, each store a single instruction: at any moment at most one adjacent pair
  // is equal (invariant 6).
  std::byte* slots = Address(listOffset + 16, c.used);
  std::uint64_t j = index;
#if defined(__x86_64__)
  j = kWideStores ? MoveSlotsDownWide(slots, j, n) : MoveSlotsDownSse2(slots, j, n);
#endif
  for (; j + 1 < n; ++j) StoreOnce64(slots + 8 * j, Load64(slots + 8 * (j + 1)));
  Commit64(listOffset, c.used - 8);
}

std::uint32_t CDXMMapstore::NextToken() {
  StoreLock lock(lock_);
  const std::uint64_t counter = Read64(24);
  Commit64(24, counter + 1);
  return static_cast<std::uint32_t>(counter);
}

std::uint64_t CDXMMapstore::TokenCounter() {
  StoreLock lock(lock_);
  return Read64(24);
}

void CDXMMapstore::SetTokenCounter(std::uint64_t value) {
  StoreLock lock(lock_);
  Commit64(24, value);
}

CDXlist CDXMMapstore::RootList() {
  StoreLock lock(lock_);
  return CDXlist(this, ChunkAt(Read64(8)), {});
}

CDXlist CDXMMapstore::InQueue() { return RootList().GetList(1); }
CDXlist CDXMMapstore::OutQueue() { return RootList().GetList(0); }

namespace {
void InitializeContent(CDXMMapstore& store, std::uint64_t token,
                       const std::function<void(std::uint64_t, const void*, std::uint64_t)>& write,
                       const std::function<void(std::uint64_t, std::uint64_t)>& commit) {
  (void)store;
  constexpr std::uint64_t lists[3] = {72, 888, 1704};
  const std::uint64_t listHeader[2] = {0, CDXMMapstore::kListCapacity};
  for (std::uint64_t at : lists) write(at, listHeader, sizeof listHeader);
  const std::uint64_t rootHeader[2] = {CDXMMapstore::kRootCapacity, CDXMMapstore::kRootCapacity};
  write(CDXMMapstore::kRootOffset, rootHeader, sizeof rootHeader);
  for (int i = 0; i < 3; ++i) commit(CDXMMapstore::kRootOffset + 16 + 8 * i, lists[i]);
  commit(16, CDXMMapstore::kFreshEndOfUsed);
  commit(24, token);
  commit(8, CDXMMapstore::kRootOffset);
  commit(0, CDXMMapstore::kMagicVersion);  // magic last: see invariant 7
}
}  // namespace

void CDXMMapstore::Initialize() {
  StoreLock lock(lock_);
  RequireOpen();
  // Lists, then the root's slots, then the header: every step leaves a valid file, also when
  // this resets a live file whose lists are all empty.
  InitializeContent(
      *this, 1, [this](std::uint64_t at, const void* b, std::uint64_t n) { WriteBytes(at, b, n); },
      [this](std::uint64_t at, std::uint64_t v) { Commit64(at, v); });
  endOfUsed_ = kFreshEndOfUsed;
  ++generation_;
  inIndex_.Clear();
}

bool CDXMMapstore::CheckEmpty() {
  StoreLock lock(lock_);
  RequireOpen();
  const std::uint64_t root = Read64(8);
  for (int i = 0; i < 3; ++i) {
    if (ChunkAt(Read64(root + 16 + 8 * i)).used != 0) return false;
  }
  if (endOfUsed_ > mappingSize_ / 8) {
    const std::uint64_t token = Read64(24) & 0xFFFFFFFFull;
    InitializeContent(
        *this, token, [this](std::uint64_t at, const void* b, std::uint64_t n) { WriteBytes(at, b, n); },
        [this](std::uint64_t at, std::uint64_t v) { Commit64(at, v); });
    endOfUsed_ = kFreshEndOfUsed;
    ++generation_;
    inIndex_.Clear();
  }
  return true;
}

void CDXMMapstore::NoteChange(const std::vector<int>& path) {
  if (!path.empty() && path[0] != 1) return;  // the output queue and the third list
  // An item of an entry: only its code and key matter to the index. Anything else (the root,
  // the queue's list, an entry as a whole) leaves it to be rebuilt.
  if (path.size() == 3) {
    inIndex_.ItemWritten(static_cast<std::uint32_t>(path[1]), static_cast<std::uint32_t>(path[2]));
  } else {
    inIndex_.Invalidate();
  }
}

std::vector<std::uint32_t> CDXMMapstore::InQueuePositions(InQueueIndex::Kind kind, const std::string& key) {
  StoreLock lock(lock_);
  if (!inIndex_.Valid()) inIndex_.Rebuild(InQueue());
  return inIndex_.Positions(kind, key);
}

std::string CDXMMapstore::NewBodyFileName() const {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return bodyFolder_ + text;
}

std::string CDXMMapstore::WriteBodyFile(const std::function<bool(int fd)>& fill) {
  std::string path;
  {
    StoreLock lock(lock_);
    if (!IsOpen()) {
      errno = EBADF;
      return {};
    }
    path = NewBodyFileName();
  }
  int fd = OpenPrivateFile(path, O_WRONLY | O_EXCL);
  if (fd < 0) return {};
  bool ok = fill(fd);
  int error = ok ? 0 : (errno ? errno : EIO);
  if (::close(fd) != 0 && ok) ok = false, error = errno;
  if (ok) return path;
  ::unlink(path.c_str());
  errno = error;
  return {};
}

bool CDXMMapstore::ValidateAndRepair(std::string& why) {
  try {
    std::uint32_t magic;
    ReadBytes(0, &magic, 4);
    if (magic < kMagicVersion) {
      why = "unknown format word";
      return false;
    }
    if (Read64(8) != kRootOffset) {
      why = "root list not at 32";
      return false;
    }
    if (endOfUsed_ < kFreshEndOfUsed || endOfUsed_ > mappingSize_) {
      why = "end of used space outside the file";
      return false;
    }
    CDXchunk root = ChunkAt(kRootOffset);
    if (root.capacity != kRootCapacity || root.used != kRootCapacity) {
      why = "root list damaged";
      return false;
    }
    std::unordered_set<std::uint64_t> seen;
    for (int i = 0; i < 3; ++i) {
      CDXchunk list = ChunkAt(Read64(kRootOffset + 16 + 8 * i));
      if (list.used % 8 != 0) throw store_exception();
      std::vector<std::uint64_t> slots(list.used / 8);
      ReadBytes(list.offset + 16, slots.data(), list.used);
      // An interrupted move of elements leaves one pair of adjacent equal slots (invariant 6).
      for (std::size_t k = 0; k + 1 < slots.size(); ++k) {
        if (slots[k] == slots[k + 1]) {
          RemoveSlot(list.offset, static_cast<std::uint32_t>(k + 1));
          slots.erase(slots.begin() + static_cast<std::ptrdiff_t>(k + 1));
          StoreDiagnostic("Queue store file " + StoreDiagnosticName(fileName_) +
                          ": finished an interrupted list update");
          break;
        }
      }
      for (std::uint64_t s : slots) {
        if (!seen.insert(s).second) {
          why = "an entry is listed twice";
          return false;
        }
        CDXchunk entry = ChunkAt(s);
        if (entry.used % 8 != 0) throw store_exception();
        std::vector<std::uint64_t> items(entry.used / 8);
        ReadBytes(entry.offset + 16, items.data(), entry.used);
        for (std::uint64_t item : items) {
          if (!seen.insert(item).second) {
            why = "an item is shared";
            return false;
          }
          ChunkAt(item);
        }
      }
    }
    return true;
  } catch (const store_exception& e) {
    if (e.Code() == E_OUTOFMEMORY) throw;  // a view that cannot be mapped says nothing of the content
    if (why.empty()) why = "a chunk lies outside the used space";
    return false;
  }
}
