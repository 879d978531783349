/*
 * Runs the MD4 compression on one 64-byte block. It makes three rounds of sixteen steps, each
 * mixing the four working words with one message word taken in that round's order. It then adds
 * the result into state_.
 */
#include "imapclient/Md4.h"


void Md4::transform(const std::uint32_t x[16]) {
  std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  auto f = [](std::uint32_t x1, std::uint32_t y, std::uint32_t z) { return (x1 & y) | (~x1 & z); };
  auto g = [](std::uint32_t x1, std::uint32_t y, std::uint32_t z) {
    return (x1 & y) | (x1 & z) | (y & z);
  };
  auto h = [](std::uint32_t x1, std::uint32_t y, std::uint32_t z) { return x1 ^ y ^ z; };

  static constexpr int s1[4] = {3, 7, 11, 19};
  for (int i = 0; i < 16; ++i) {
    // After each step the words shift (a takes d, d takes c, c takes b, b takes the new value), so
    // every step updates the word that comes next.
    std::uint32_t t = rotl(a + f(b, c, d) + x[i], s1[i % 4]);
    a = d;
    d = c;
    c = b;
    b = t;
  }
  static constexpr int s2[4] = {3, 5, 9, 13};
  static constexpr int k2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
  for (int i = 0; i < 16; ++i) {
    std::uint32_t t = rotl(a + g(b, c, d) + x[k2[i]] + 0x5a827999, s2[i % 4]);
    a = d;
    d = c;
    c = b;
    b = t;
  }
  static constexpr int s3[4] = {3, 9, 11, 15};
  static constexpr int k3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
  for (int i = 0; i < 16; ++i) {
    std::uint32_t t = rotl(a + h(b, c, d) + x[k3[i]] + 0x6ed9eba1, s3[i % 4]);
    a = d;
    d = c;
    c = b;
    b = t;
  }
  // Adding the block's result to the previous state is what chains one block to the next.
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
}
