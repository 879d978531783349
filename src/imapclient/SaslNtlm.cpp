/*
 * Builds the client messages of an NTLM SASL exchange: negotiate() yields a base64 type 1 message,
 * and authenticate() decodes the server's type 2 message, takes its 8-byte challenge and target
 * name, and answers with a base64 type 3 message carrying an LM response, an NT response and the
 * UTF-16 user name. Both responses go through respond(), which DES-encrypts the challenge three
 * times under keys cut from a 16-byte hash: the LM hash comes from the upper-cased password, the
 * NT hash from MD4 of the UTF-16 password. The returned text lives in answer_ and is replaced by
 * the next call. Key material and password copies are wiped with OPENSSL_cleanse once used.
 */
#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>

#include <openssl/crypto.h>

#include "imapclient/Des.h"
#include "imapclient/Md4.h"
#include "imapclient/ProtocolEncodings.h"
#include "imapclient/Sasl.h"
#include "platform/win/ascii.h"

namespace {

// Eight bytes including the trailing NUL; compared byte for byte against the incoming message and
// copied to the start of both outgoing ones.
constexpr char kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', '\0'};
// Fixed plaintext that lmResponse encrypts under each 7-byte half of the padded password to form
// the 16-byte LM hash.
constexpr std::uint8_t kLmConstant[8] = {'K', 'G', 'S', '!', '@', '#', '$', '%'};

// Credentials arrive as UTF-8; NTLM hashes and sends their UTF-16 form, as the server holds it.
std::u16string widen(const char* text) { return utf8ToUtf16Text(text != nullptr ? text : ""); }

// Little-endian store of the low 16 bits of v; the caller must have sized m so that at + 1 is in
// range.
void put16(std::vector<std::uint8_t>& m, std::size_t at, std::uint32_t v) {
  m[at] = static_cast<std::uint8_t>(v);
  m[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// Little-endian 32-bit store made of two put16 calls, low half first.
void put32(std::vector<std::uint8_t>& m, std::size_t at, std::uint32_t v) {
  put16(m, at, v & 0xFFFF);
  put16(m, at + 2, v >> 16);
}

// Little-endian 16-bit read with no bounds check: authenticate reads header fields only after
// checking the message is at least 44 bytes.
std::uint32_t get16(const std::string& m, std::size_t at) {
  return static_cast<std::uint8_t>(m[at]) | static_cast<std::uint8_t>(m[at + 1]) << 8;
}

std::uint32_t get32(const std::string& m, std::size_t at) {
  return get16(m, at) | get16(m, at + 2) << 16;
}

// Three DES encryptions of the challenge with keys spread from the 16-byte hash and five
// zero bytes.
std::vector<std::uint8_t> respond(const std::uint8_t hash[16], const std::uint8_t challenge[8]) {
  // The 16-byte hash followed by five zero bytes, so the three 7-byte keys cover bytes 0 to 6, 7
  // to 13 and 14 to 20.
  std::uint8_t keys[21] = {};
  std::memcpy(keys, hash, 16);
  std::vector<std::uint8_t> response(24);
  // Each 7-byte slice is spread into an 8-byte DES key, and the challenge encrypted under it fills
  // bytes 8*i to 8*i+7 of the 24-byte response.
  for (int i = 0; i < 3; ++i) {
    std::uint8_t key[8];
    desKeyFrom7(keys + 7 * i, key);
    desEncryptBlock(key, challenge, response.data() + 8 * i);
    OPENSSL_cleanse(key, sizeof key);
  }
  OPENSSL_cleanse(keys, sizeof keys);
  return response;
}

std::string base64Of(const std::vector<std::uint8_t>& message) {
  return base64EncodeText(
      std::string_view(reinterpret_cast<const char*>(message.data()), message.size()));
}

}  // namespace

// upperPassword_ keeps the password bytes for the LM hash and password_ its UTF-16 form for the NT
// hash; a null user or password is taken as empty.
SaslNtlm::SaslNtlm(const char* user, const char* password)
    : user_(widen(user)), upperPassword_(password != nullptr ? password : ""),
      password_(widen(password)) {
  // Upper-cases each byte in place with AsciiUpper, the form the LM hash is computed over.
  for (char& c : upperPassword_) c = AsciiUpper(c);
}

SaslNtlm::~SaslNtlm() {
  if (!upperPassword_.empty()) OPENSSL_cleanse(upperPassword_.data(), upperPassword_.size());
  // Each char16_t unit takes two bytes, hence size() * 2 bytes to wipe.
  if (!password_.empty()) OPENSSL_cleanse(password_.data(), password_.size() * 2);
}

// Type 1 message: 32 bytes holding the signature, message type 1 at offset 8 and the flags word at
// offset 12, everything else zero. Out of memory yields nullptr.
const char* SaslNtlm::negotiate() try {
  std::vector<std::uint8_t> message(32, 0);
  std::memcpy(message.data(), kSignature, 8);
  put32(message, 8, 1);
  put32(message, 12, 0x8207);
  return answer_.set(base64Of(message));
} catch (const std::bad_alloc&) {
  return nullptr;
}

// The upper-cased password is cut or zero-padded to 14 bytes; each 7-byte half becomes a DES key
// that encrypts kLmConstant into one half of the 16-byte hash. Only the first 14 bytes of a longer
// password count.
std::vector<std::uint8_t> SaslNtlm::lmResponse(const std::uint8_t challenge[8]) const {
  std::uint8_t password[14] = {};
  std::memcpy(password, upperPassword_.data(), std::min<std::size_t>(upperPassword_.size(), 14));
  std::uint8_t hash[16];
  for (int half = 0; half < 2; ++half) {
    std::uint8_t key[8];
    desKeyFrom7(password + 7 * half, key);
    desEncryptBlock(key, kLmConstant, hash + 8 * half);
    OPENSSL_cleanse(key, sizeof key);
  }
  OPENSSL_cleanse(password, sizeof password);
  std::vector<std::uint8_t> response = respond(hash, challenge);
  OPENSSL_cleanse(hash, sizeof hash);
  return response;
}

// The NT hash is MD4 over the password's UTF-16 units written low byte first, e.g. "ab" hashes the
// four bytes 'a', 0, 'b', 0.
std::vector<std::uint8_t> SaslNtlm::ntResponse(const std::uint8_t challenge[8]) const {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(password_.size() * 2);
  for (char16_t u : password_) {
    bytes.push_back(static_cast<std::uint8_t>(u));
    bytes.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  Md4::Digest hash = Md4::digest(bytes.data(), bytes.size());
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  std::vector<std::uint8_t> response = respond(hash.data(), challenge);
  OPENSSL_cleanse(hash.data(), hash.size());
  return response;
}

// Returns nullptr when the challenge fails the checks below or memory runs out; the caller then
// has no answer to send.
const char* SaslNtlm::authenticate(const char* challenge) try {
  std::optional<std::string> decoded =
      base64DecodeText(challenge != nullptr ? std::string_view(challenge) : std::string_view());
  // Without a genuine type 2 message there is no server challenge to answer; answering a
  // made-up one would hand out a response that can be cracked offline.
  if (!decoded || decoded->size() < 44 || std::memcmp(decoded->data(), kSignature, 8) != 0 ||
      get32(*decoded, 8) != 2)
    return nullptr;

  // Server flags at offset 20 and the challenge at 24 to 31, all inside the 44 bytes already
  // checked.
  std::uint32_t flags = get32(*decoded, 20);
  std::uint8_t serverChallenge[8];
  std::memcpy(serverChallenge, decoded->data() + 24, 8);
  // Target name buffer: 16-bit length at offset 12, 32-bit offset at 16.
  std::uint32_t targetLength = get16(*decoded, 12);
  std::uint32_t targetOffset = get32(*decoded, 16);
  std::string_view target;
  // The target is used only when it starts at offset 48 or later, is shorter than 128 bytes and
  // ends inside the message; the 64-bit sum keeps a huge offset from wrapping. The length is
  // rounded down to whole UTF-16 units, e.g. 11 becomes 10. Otherwise the target stays empty.
  if (targetOffset >= 48 && targetLength < 128 &&
      std::uint64_t(targetOffset) + targetLength <= decoded->size())
    target = std::string_view(*decoded).substr(targetOffset, targetLength / 2 * 2);

  const std::size_t targetBytes = target.size();
  const std::size_t userBytes = user_.size() * 2;
  // Layout: a 64-byte header, the 24-byte LM response at 64, the 24-byte NT response at 88, the
  // target at 112 and the user name right after it; each header field is length, allocated length,
  // offset.
  std::vector<std::uint8_t> message(112 + targetBytes + userBytes, 0);
  std::memcpy(message.data(), kSignature, 8);
  put32(message, 8, 3);
  put16(message, 12, 24);
  put16(message, 14, 24);
  put32(message, 16, 64);
  put16(message, 20, 24);
  put16(message, 22, 24);
  put32(message, 24, 88);
  put16(message, 28, static_cast<std::uint32_t>(targetBytes));
  put16(message, 30, static_cast<std::uint32_t>(targetBytes));
  put32(message, 32, 112);
  put16(message, 36, static_cast<std::uint32_t>(userBytes));
  put16(message, 38, static_cast<std::uint32_t>(userBytes));
  put32(message, 40, static_cast<std::uint32_t>(112 + targetBytes));
  // Only the low 16 bits of the server's flags are echoed back at offset 60.
  put32(message, 60, flags & 0xFFFF);
  std::vector<std::uint8_t> lm = lmResponse(serverChallenge);
  std::vector<std::uint8_t> nt = ntResponse(serverChallenge);
  std::copy(lm.begin(), lm.end(), message.begin() + 64);
  std::copy(nt.begin(), nt.end(), message.begin() + 88);
  std::copy(target.begin(), target.end(), message.begin() + 112);
  // User name as UTF-16 low byte first, two bytes per unit, directly after the target.
  for (std::size_t i = 0; i < user_.size(); ++i) {
    message[112 + targetBytes + 2 * i] = static_cast<std::uint8_t>(user_[i]);
    message[112 + targetBytes + 2 * i + 1] = static_cast<std::uint8_t>(user_[i] >> 8);
  }
  return answer_.set(base64Of(message));
} catch (const std::bad_alloc&) {
  return nullptr;
}
