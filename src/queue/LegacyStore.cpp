/*
 * Reads an old-format queue file through a read-only memory map and copies its two queues and its
 * token counter into a new-format file, which then takes the old file's name. CDXMMapstore32 maps
 * the whole file once in its constructor, and U32 and ChunkAt throw store_exception32 on any read
 * past the file or past the used space; MigrateLegacyStore turns that into SourceCorrupt. The
 * migration runs in a fixed order: remove a leftover temporary file, read everything and unmap,
 * write and flush the copy, link a backup, rename over the old name, flush the directory.
 */
#include "queue/LegacyStore.h"

#include "queue/CDXMMapstore.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

CDXMMapstore32::CDXMMapstore32(const std::string& fileName) {
  int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    StoreDiagnostic("Error opening MMapstore file: " + StoreDiagnosticName(fileName));
    return;
  }
  struct stat st {};
  // A file shorter than the 16-byte header is never mapped, so IsOpen stays false.
  if (::fstat(fd, &st) == 0 && st.st_size >= 16) {
    void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
      StoreDiagnostic("base address is NULL: last error: " + std::to_string(errno) + "\n");
    } else {
      base_ = static_cast<const std::byte*>(p);
      size_ = static_cast<std::uint64_t>(st.st_size);
      // The header's end of used space is clamped to the file size, so later range checks against
      // endOfUsed_ also keep reads inside the mapping.
      endOfUsed_ = std::min<std::uint64_t>(U32(8), size_);
    }
  }
  ::close(fd);
}

CDXMMapstore32::~CDXMMapstore32() {
  if (base_ != nullptr) ::munmap(const_cast<std::byte*>(base_), size_);
}

std::uint32_t CDXMMapstore32::U32(std::uint64_t offset) const {
  // Any 4-byte read that would run past the mapped size throws, including header fields of a
  // truncated file.
  if (offset + 4 > size_) throw store_exception32();
  std::uint32_t v;
  std::memcpy(&v, base_ + offset, 4);
  return v;
}

std::uint32_t CDXMMapstore32::TokenCounter() const { return U32(12); }

CDXchunk32 CDXMMapstore32::ChunkAt(std::uint32_t offset) const {
  // A chunk may not start inside the 16-byte header, and its 8-byte chunk header must lie inside
  // the used space.
  if (offset < 16 || static_cast<std::uint64_t>(offset) + 8 > endOfUsed_) throw store_exception32();
  CDXchunk32 c{offset, U32(offset), U32(offset + 4ull)};
  // The body must also fit. For example, offset 16 with capacity 100 needs 16 + 8 + 100 = 124
  // bytes of used space.
  if (c.used > c.capacity || static_cast<std::uint64_t>(offset) + 8 + c.capacity > endOfUsed_) throw store_exception32();
  return c;
}

// Follows three levels of lists: root list, then the queue's list of entries, then each entry's
// list of item chunks, whose bytes are copied out.
std::vector<CDXMMapstore32::Entry> CDXMMapstore32::ReadQueue(int element) const {
  if (!IsOpen()) throw store_exception32();
  CDXchunk32 root = ChunkAt(U32(4));
  // The root holds used / 4 offsets, so element k is valid only below that count.
  if (element < 0 || static_cast<std::uint32_t>(element) >= root.used / 4) throw store_exception32();
  // Offset k of a list sits after the 8-byte chunk header, at list offset + 8 + 4k.
  CDXchunk32 list = ChunkAt(U32(root.offset + 8ull + 4ull * element));
  if (list.used % 4 != 0) throw store_exception32();
  std::vector<Entry> entries;
  for (std::uint32_t i = 0; i < list.used / 4; ++i) {
    CDXchunk32 e = ChunkAt(U32(list.offset + 8ull + 4ull * i));
    if (e.used % 4 != 0) throw store_exception32();
    Entry entry;
    for (std::uint32_t j = 0; j < e.used / 4; ++j) {
      CDXchunk32 item = ChunkAt(U32(e.offset + 8ull + 4ull * j));
      const std::byte* p = base_ + item.offset + 8;
      // ChunkAt has already checked that used bytes lie inside the used space, so this copy stays
      // within the mapping.
      entry.emplace_back(p, p + item.used);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

namespace {

bool SyncPath(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  // The same device and inode mean that both names are links to one file.
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Keeps the old file under a backup name without ever replacing an older backup.
bool KeepBackup(const std::string& fileName) {
  std::string bak = fileName + ".bak";
  // A hard link gives the old file a second name without copying it. An existing .bak that already
  // is this file, left by an earlier attempt, counts as done.
  if (::link(fileName.c_str(), bak.c_str()) == 0 || (errno == EEXIST && SameFile(fileName, bak))) return true;
  if (errno != EEXIST) return false;
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  // Names are tried as the backup name, a dash and a UTC time stamp, then the same with -1 up to
  // -99, so no existing backup is overwritten.
  for (int i = 0; i < 100; ++i) {
    std::string name = bak + "-" + stamp + (i ? "-" + std::to_string(i) : "");
    if (::link(fileName.c_str(), name.c_str()) == 0) return true;
    if (errno != EEXIST) return false;
  }
  return false;
}

}  // namespace

MigrationResult MigrateLegacyStore(const std::string& fileName) {
  const std::string tmp = fileName + ".tmp";
  // ENOENT only means there was no leftover.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
    StoreDiagnostic("Cannot remove the leftover " + StoreDiagnosticName(tmp) + ": " + std::strerror(errno));
    return MigrationResult::Failed;
  }
  std::vector<CDXMMapstore32::Entry> in, out;
  std::uint64_t token = 1;
  {
    // The scope unmaps the old file before it is linked and replaced.
    CDXMMapstore32 old(fileName);
    if (!old.IsOpen()) return MigrationResult::Failed;
    try {
      in = old.ReadQueue(1);
      out = old.ReadQueue(0);
      token = std::max<std::uint64_t>(old.TokenCounter(), 1);
    } catch (const store_exception32&) {
      return MigrationResult::SourceCorrupt;
    }
  }
  // With both queues empty, no copy replaces the old file: it is only unlinked, after the backup
  // is made.
  const bool any = !in.empty() || !out.empty();
  try {
    CDXMMapstore fresh(tmp);
    if (!fresh.IsOpen()) return MigrationResult::Failed;
    StoreLock lock(fresh.Lock());
    // Pass 0 fills the input queue from in; pass 1 fills the output queue from out.
    for (int q = 0; q < 2; ++q) {
      CDXlist queue = q == 0 ? fresh.InQueue() : fresh.OutQueue();
      for (const auto& e : (q == 0 ? in : out)) {
        CDXlist entry(static_cast<std::uint32_t>(e.size()));
        for (const auto& item : e) entry.Add(MakeBytesItem(item.data(), item.size()));
        queue.Add(entry);
      }
    }
    // The token counter is at least 1.
    fresh.SetTokenCounter(token);
  } catch (const store_exception& e) {
    StoreDiagnostic("Migration of " + StoreDiagnosticName(fileName) + " failed: " + e.what());
    ::unlink(tmp.c_str());
    return MigrationResult::Failed;
  }
  // The copy reaches the disk before it replaces the old file.
  if (any && !SyncPath(tmp, O_RDONLY)) {
    StoreDiagnostic("Migration of " + StoreDiagnosticName(fileName) + " failed: cannot flush " +
                    StoreDiagnosticName(tmp));
    ::unlink(tmp.c_str());
    return MigrationResult::Failed;
  }
  if (!KeepBackup(fileName)) {
    StoreDiagnostic("Migration of " + StoreDiagnosticName(fileName) + " failed: cannot keep a backup: " +
                    std::strerror(errno));
    ::unlink(tmp.c_str());
    return MigrationResult::Failed;
  }
  // One rename replaces the old file, so a crash leaves either it or the new one in place.
  int r = any ? ::rename(tmp.c_str(), fileName.c_str()) : ::unlink(fileName.c_str());
  if (r != 0) {
    StoreDiagnostic("Migration of " + StoreDiagnosticName(fileName) + " failed: " + std::strerror(errno));
    ::unlink(tmp.c_str());
    return MigrationResult::Failed;
  }
  std::error_code ec;
  // Flushing the directory makes the rename durable. Its result does not change the outcome once
  // the rename has succeeded.
  std::string dir = std::filesystem::absolute(fileName, ec).parent_path().string();
  SyncPath(dir, O_RDONLY | O_DIRECTORY);
  return MigrationResult::Migrated;
}
