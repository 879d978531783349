// Block handling shared by MD4 and MD5: 64-byte blocks, little-endian words, padding with
// 0x80, zeros and the bit count.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

// Hash must provide transform(const uint32_t[16]); transformBlock reaches it through a
// static_cast, so no virtual call is needed.
template <class Hash>
class MdHash {
 public:
  using Digest = std::array<std::uint8_t, 16>;

  void update(const void* data, std::size_t length) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    // finish() feeds its padding through update as well, but it reads bitCount_ before doing so,
    // which keeps the padding out of the encoded length.
    bitCount_ += static_cast<std::uint64_t>(length) * 8;
    while (length > 0) {
      std::size_t take = std::min(length, sizeof buffer_ - buffered_);
      std::memcpy(buffer_ + buffered_, p, take);
      buffered_ += take;
      p += take;
      length -= take;
      if (buffered_ == sizeof buffer_) {
        transformBlock();
        buffered_ = 0;
      }
    }
  }

  Digest finish() {
    std::uint64_t bits = bitCount_;
    std::uint8_t pad[72] = {0x80};
    // Pads so the 8-byte length ends exactly at a block boundary. With 10 bytes buffered the pad
    // is 46, giving 10+46+8=64. With 60 buffered it is 120-60=60, giving 128. The largest case, 56
    // buffered, needs 64+8=72 bytes, which is the size of pad.
    std::size_t padLength = buffered_ < 56 ? 56 - buffered_ : 120 - buffered_;
    for (int i = 0; i < 8; ++i) pad[padLength + i] = static_cast<std::uint8_t>(bits >> (8 * i));
    update(pad, padLength + 8);
    Digest out;
    // The digest is the four state words, each written low byte first.
    for (int i = 0; i < 4; ++i)
      for (int k = 0; k < 4; ++k)
        out[i * 4 + k] = static_cast<std::uint8_t>(state_[i] >> (8 * k));
    return out;
  }

  static Digest digest(const void* data, std::size_t length) {
    Hash hash;
    hash.update(data, length);
    return hash.finish();
  }

 protected:
  static std::uint32_t rotl(std::uint32_t x, int n) { return x << n | x >> (32 - n); }

  std::uint32_t state_[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

 private:
  void transformBlock() {
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i)
      x[i] = std::uint32_t(buffer_[i * 4]) | std::uint32_t(buffer_[i * 4 + 1]) << 8 |
             std::uint32_t(buffer_[i * 4 + 2]) << 16 | std::uint32_t(buffer_[i * 4 + 3]) << 24;
    static_cast<Hash*>(this)->transform(x);
  }

  std::uint64_t bitCount_ = 0;
  std::uint8_t buffer_[64] = {};
  std::size_t buffered_ = 0;
};
