// MD4 (RFC 1320), used for the NTLM password hash.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

class Md4 {
 public:
  using Digest = std::array<std::uint8_t, 16>;

  Md4();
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
