// The old queue store format (version 1), read only to migrate it into the current format.
//
// Version 1: little-endian, 32-bit offsets. Header (16 bytes): u32 magic and version
// 0x44580001, u32 root list offset (16), u32 end of used space, u32 token counter. Chunk
// header (8 bytes): u32 used, u32 capacity. A list holds u32 chunk offsets (used = 4 * count).
// Root list: element 0 output queue, 1 input queue, 2 third list. Entries and items are laid
// out as in the current format. The file is at least 2 MiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

class store_exception32 : public std::runtime_error {
 public:
  store_exception32() : std::runtime_error("Store corrupt") {}
};

struct CDXchunk32 {
  std::uint32_t offset = 0;
  std::uint32_t used = 0;
  std::uint32_t capacity = 0;
};

// A read-only view of an old file. The old file is never changed: after the migration it
// stays beside the new one as the backup.
class CDXMMapstore32 {
 public:
  static constexpr std::uint32_t kMagicVersion = 0x44580001;
  using Item = std::vector<std::byte>;
  using Entry = std::vector<Item>;

  explicit CDXMMapstore32(const std::string& fileName);
  ~CDXMMapstore32();
  CDXMMapstore32(const CDXMMapstore32&) = delete;
  CDXMMapstore32& operator=(const CDXMMapstore32&) = delete;

  bool IsOpen() const { return base_ != nullptr; }
  std::uint32_t TokenCounter() const;
  // The entries of root element k (0 output queue, 1 input queue), oldest first;
  // store_exception32 when a chunk lies outside the used space.
  std::vector<Entry> ReadQueue(int element) const;

 private:
  CDXchunk32 ChunkAt(std::uint32_t offset) const;
  std::uint32_t U32(std::uint64_t offset) const;

  const std::byte* base_ = nullptr;
  std::uint64_t size_ = 0;
  std::uint32_t endOfUsed_ = 0;
};

enum class MigrationResult { Migrated, SourceCorrupt, Failed };

// Copies every queued entry of the old-format file into a current-format file and puts it in
// the old file's place; the old file is kept as fileName + ".bak" (or a stamped ".bak-..."
// name when that is taken). A leftover fileName + ".tmp" from an interrupted attempt is
// removed first. The token counter carries over, so no later token can match a migrated
// answer. The caller holds the old file's lock.
MigrationResult MigrateLegacyStore(const std::string& fileName);
