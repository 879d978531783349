/*
 * Computes HMAC-MD5 by the standard construction. The key is copied into a 64-byte block, or
 * hashed first when it is longer, and zero-padded. The block is XORed with 0x36 for the inner MD5
 * pass over the data and with 0x5C for the outer pass over the inner digest. The padded key copies
 * are wiped before the result is returned.
 */
#include "imapclient/HmacMd5.h"

#include <cstring>

#include <openssl/crypto.h>

Md5::Digest hmacMd5(const void* key, std::size_t keyLength, const void* data,
                    std::size_t dataLength) {
  std::uint8_t block[64] = {};
  // A key of exactly 64 bytes is used as it is; only longer keys are hashed first.
  if (keyLength > sizeof block) {
    Md5::Digest hashed = Md5::digest(key, keyLength);
    std::memcpy(block, hashed.data(), hashed.size());
  } else if (keyLength > 0) {
    std::memcpy(block, key, keyLength);
  }
  std::uint8_t pad[64];
  for (std::size_t i = 0; i < sizeof pad; ++i) pad[i] = block[i] ^ 0x36;
  Md5 inner;
  inner.update(pad, sizeof pad);
  inner.update(data, dataLength);
  Md5::Digest innerDigest = inner.finish();
  for (std::size_t i = 0; i < sizeof pad; ++i) pad[i] = block[i] ^ 0x5C;
  Md5 outer;
  outer.update(pad, sizeof pad);
  outer.update(innerDigest.data(), innerDigest.size());
  // The padded key is as good as the password.
  OPENSSL_cleanse(block, sizeof block);
  OPENSSL_cleanse(pad, sizeof pad);
  return outer.finish();
}
