/*
 * Serves reads from a caller-owned block by copying from a moving position. A null block or a
 * non-positive size gives an empty stream, and reads past the end return 0.
 */
#include "imapclient/MemoryStreamBuffer.h"

#include <algorithm>
#include <cstring>

MemoryStreamBuffer::MemoryStreamBuffer(const void* data, std::int64_t size)
    : size_(data != nullptr && size > 0 ? size : 0), data_(static_cast<const unsigned char*>(data)) {}

std::int64_t MemoryStreamBuffer::read(void* buffer, std::int64_t count) {
  if (buffer == nullptr || count <= 0) return 0;
  std::int64_t n = std::min(count, size_ - position_);
  if (n > 0) {
    std::memcpy(buffer, data_ + position_, static_cast<std::size_t>(n));
    position_ += n;
  }
  return n;
}
