// A byte source of known size, sent as the literal of an IMAP APPEND.
#pragma once

#include <cstdint>

class StreamBuffer {
 public:
  virtual ~StreamBuffer() = default;
  // Total number of bytes the source delivers.
  virtual std::int64_t size() = 0;
  // Copies up to count bytes and advances the source; returns the number copied (0 at the
  // end; callers treat a negative count as 0).
  virtual std::int64_t read(void* buffer, std::int64_t count) = 0;
};
