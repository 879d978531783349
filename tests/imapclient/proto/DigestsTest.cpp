/*
 * Checks the MD5, MD4, HMAC-MD5 and DES routines against known-answer vectors, comparing lowercase
 * hex text so a mismatch shows the whole value. Digests are computed in one call and again fed in
 * two pieces to cross block boundaries. DES keys and blocks are written as hex and turned into
 * bytes by unhex.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "imapclient/Des.h"
#include "imapclient/HmacMd5.h"
#include "imapclient/Md4.h"
#include "imapclient/Md5.h"

namespace {

template <class Bytes>
std::string hex(const Bytes& bytes) {
  // Each byte yields two characters, high nibble first, so 0xAB gives "ab". Casting to uint8_t
  // first keeps a negative char from indexing before the table.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(kHex[static_cast<std::uint8_t>(b) >> 4]);
    out.push_back(kHex[static_cast<std::uint8_t>(b) & 15]);
  }
  return out;
}

std::string unhex(const std::string& text) {
  std::string out;
  // Two hex digits make one byte. A trailing odd digit is dropped by the i + 1 bound, so "abc"
  // gives the single byte 0xab. std::stoi throws when a pair starts with no hex digit.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

struct DigestCase {
  std::string input;
  const char* md5;  // RFC 1321 appendix A.5
  const char* md4;  // RFC 1320 appendix A.5
};

const DigestCase kDigestCases[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e", "31d6cfe0d16ae931b73c59d7e0c089c0"},
    {"a", "0cc175b9c0f1b6a831c399e269772661", "bde52cb31de33e46245e05fbdbd6fb24"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72", "a448017aaf21d8525fc10ae87aa6729d"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0", "d9130a8164549fe818874806e1c7014b"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b",
     "d79e1c308aa5bbcdeea8ed63df412da9"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f", "043f8582f241db351ce627e153e7f0e4"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a", "e33b4ddc9c38f2199c3e7b164fcc0536"},
};

TEST(Digests, Md5AndMd4MatchTheRfcVectors) {
  for (const DigestCase& c : kDigestCases) {
    EXPECT_EQ(hex(Md5::digest(c.input.data(), c.input.size())), c.md5) << c.input;
    EXPECT_EQ(hex(Md4::digest(c.input.data(), c.input.size())), c.md4) << c.input;
  }
}

TEST(Digests, PiecewiseUpdatesGiveTheSameDigest) {
  // Splits across the 64-byte block and the 56-byte padding boundary.
  const std::string text = kDigestCases[6].input;
  for (std::size_t split : {1u, 55u, 56u, 63u, 64u, 65u}) {
    Md5 md5;
    md5.update(text.data(), split);
    md5.update(text.data() + split, text.size() - split);
    // A fresh Md5 and Md4 are made each round, so finish() runs once per object and nothing
    // carries between splits.
    EXPECT_EQ(hex(md5.finish()), kDigestCases[6].md5) << split;
    Md4 md4;
    md4.update(text.data(), split);
    md4.update(text.data() + split, text.size() - split);
    EXPECT_EQ(hex(md4.finish()), kDigestCases[6].md4) << split;
  }
}

TEST(Digests, HmacMd5MatchesPublishedVectors) {
  struct Case {
    std::string key;
    std::string data;
    const char* mac;
  };
  // RFC 2104 section 2 and RFC 2202 section 2 (the last two use keys longer than a block).
  const Case cases[] = {
      {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
      {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
      {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
      {unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "697eaf0aca3a3aea3a75164746ffaa79"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {std::string(80, '\xaa'),
       "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "6f630fad67cda0ee1fb1f562db3aa53e"},
  };
  // The 16- and 25-byte keys fit in the 64-byte block while the 80-byte keys exceed it, so both
  // key paths of HMAC must give the published answers.
  for (const Case& c : cases)
    EXPECT_EQ(hex(hmacMd5(c.key.data(), c.key.size(), c.data.data(), c.data.size())), c.mac)
        << c.data;
}

TEST(Digests, DesEncryptsPublishedBlocks) {
  struct Case {
    const char* key;
    const char* plain;
    const char* cipher;
  };
  const Case cases[] = {
      // The worked example of the standard's usual walk-through.
      {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
      // NIST SP 800-17 variable-plaintext and variable-key known answers.
      {"0101010101010101", "8000000000000000", "95f8a5e5dd31d900"},
      {"0101010101010101", "0000000000000001", "166b40b44aba4bd6"},
      {"8001010101010101", "0000000000000000", "95a8d72813daa94d"},
      // FIPS 81 appendix B (ECB of "Now is t").
      {"0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},
  };
  for (const Case& c : cases) {
    std::string key = unhex(c.key), plain = unhex(c.plain);
    std::uint8_t out[8];
    // After unhex, both key and block are eight bytes, passed through uint8_t pointers; out
    // receives the eight-byte cipher block, which is turned back into hex for the comparison.
    desEncryptBlock(reinterpret_cast<const std::uint8_t*>(key.data()),
                    reinterpret_cast<const std::uint8_t*>(plain.data()), out);
    EXPECT_EQ(hex(std::string(reinterpret_cast<char*>(out), 8)), c.cipher) << c.key;
  }
}

TEST(Digests, DesKeySpreadsSevenBitsPerByte) {
  const std::uint8_t in[7] = {0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF};
  std::uint8_t out[8];
  // desKeyFrom7 reads seven bytes and writes eight; the expected text is the known answer for this
  // alternating input.
  desKeyFrom7(in, out);
  EXPECT_EQ(hex(std::string(reinterpret_cast<char*>(out), 8)), "fe803ee00ef802fe");
}

}  // namespace
