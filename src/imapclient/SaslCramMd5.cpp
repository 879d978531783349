/*
 * Builds the CRAM-MD5 answer. It decodes the server's base64 challenge and keys HMAC-MD5 with the
 * password over it. The answer is base64 of the user, a space and the lowercase hex digest, held
 * in answer_.
 */
#include <cstring>
#include <new>

#include <openssl/crypto.h>

#include "imapclient/HmacMd5.h"
#include "imapclient/ProtocolEncodings.h"
#include "imapclient/Sasl.h"

SaslCramMd5::SaslCramMd5(const char* user, const char* password)
    : user_(user != nullptr ? user : ""), password_(password != nullptr ? password : "") {}

SaslCramMd5::~SaslCramMd5() {
  if (!password_.empty()) OPENSSL_cleanse(password_.data(), password_.size());
}

const char* SaslCramMd5::answer(const char* challenge) try {
  std::optional<std::string> decoded =
      base64DecodeText(challenge != nullptr ? std::string_view(challenge) : std::string_view());
  // A challenge that does not decode is answered with "".
  if (!decoded) return answer_.set(std::string());
  Md5::Digest digest =
      hmacMd5(password_.data(), password_.size(), decoded->data(), decoded->size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = user_ + ' ';
  for (std::uint8_t b : digest) {
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 15]);
  }
  return answer_.set(base64EncodeText(text));
} catch (const std::bad_alloc&) {
  return answer_.set(std::string());
}
