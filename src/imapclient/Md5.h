// MD5 (RFC 1321).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

class Md5 {
 public:
  using Digest = std::array<std::uint8_t, 16>;

  Md5();
  void update(const void* data, std::size_t length);
  Digest finish();

  static Digest digest(const void* data, std::size_t length);

 private:
  void transform(const std::uint8_t block[64]);

  std::uint32_t state_[4];
  std::uint64_t bitCount_ = 0;
  std::uint8_t buffer_[64];
  std::size_t buffered_ = 0;
};
