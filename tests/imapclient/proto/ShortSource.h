// A message source that announces more bytes than it delivers (a body file cut short while
// an APPEND sends it).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "imapclient/StreamBuffer.h"

class ShortSource : public StreamBuffer {
 public:
  std::int64_t size() override { return 100; }
  std::int64_t read(void* buffer, std::int64_t count) override {
    std::int64_t n = std::min<std::int64_t>(count, 10 - given_);
    std::memset(buffer, 'a', static_cast<std::size_t>(n));
    given_ += n;
    return n;
  }

 private:
  std::int64_t given_ = 0;
};
