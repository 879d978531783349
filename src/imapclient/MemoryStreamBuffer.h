// A StreamBuffer over a block the caller keeps alive while it is read.
#pragma once

#include <cstddef>

#include "imapclient/StreamBuffer.h"

class MemoryStreamBuffer : public StreamBuffer {
 public:
  MemoryStreamBuffer(const void* data, std::int64_t size);
  std::int64_t size() override { return size_; }
  std::int64_t read(void* buffer, std::int64_t count) override;

 private:
  std::int64_t size_;
  const unsigned char* data_;
  std::int64_t position_ = 0;
};
