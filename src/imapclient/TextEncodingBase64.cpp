/*
 * Encodes and decodes standard Base64 (alphabet ending in "+" and "/", "=" padding). The buffer
 * functions check or respect the caller's size, and the string wrappers size their own buffer and
 * call them. Encoding turns each three bytes into four characters. Decoding reads groups of four,
 * and only the last group's padding can shorten the output.
 */
#include <cstdint>
#include <cstring>

#include "imapclient/ProtocolEncodings.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Characters outside the alphabet are taken as zero bits: the decoder does not validate.
unsigned sextet(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0' + 52);
  if (c == '+') return 62;
  if (c == '/') return 63;
  return 0;
}

// Packs four characters into 24 bits, the first one highest; "=" counts as zero, so a padded group
// still yields its real leading bytes.
std::uint32_t group(const char* p) {
  return sextet(p[0]) << 18 | sextet(p[1]) << 12 | sextet(p[2]) << 6 | sextet(p[3]);
}

}  // namespace

char* base64Encode(const void* data, std::size_t length, char* out, std::size_t outSize) {
  // The output must hold the encoded text plus a terminating NUL, hence the extra byte.
  if (out == nullptr || outSize < base64EncodedLength(length) + 1) return nullptr;
  const auto* in = static_cast<const unsigned char*>(data);
  char* o = out;
  std::size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    std::uint32_t v = in[i] << 16 | in[i + 1] << 8 | in[i + 2];
    *o++ = kAlphabet[v >> 18 & 63];
    *o++ = kAlphabet[v >> 12 & 63];
    *o++ = kAlphabet[v >> 6 & 63];
    *o++ = kAlphabet[v & 63];
  }
  // One or two bytes are left over. For "Ma" (0x4D 0x61), v is 0x4D6100, giving "TWE" and one "=";
  // a single byte gives two characters and "==".
  if (i < length) {
    std::uint32_t v = in[i] << 16;
    if (i + 1 < length) v |= in[i + 1] << 8;
    *o++ = kAlphabet[v >> 18 & 63];
    *o++ = kAlphabet[v >> 12 & 63];
    *o++ = i + 1 < length ? kAlphabet[v >> 6 & 63] : '=';
    *o++ = '=';
  }
  *o = '\0';
  return out;
}

void* base64Decode(const char* text, std::size_t length, void* out, std::size_t outSize,
                   std::size_t* decodedLength) {
  if (text == nullptr || out == nullptr || length < 4) return nullptr;
  auto* o = static_cast<unsigned char*>(out);
  std::size_t pos = 0;
  std::size_t written = 0;
  // Decodes every group but the last without looking for padding; requiring eight characters left
  // keeps the final group for the code below.
  while (length - pos >= 8 && outSize - written >= 3) {
    std::uint32_t v = group(text + pos);
    o[written++] = static_cast<unsigned char>(v >> 16);
    o[written++] = static_cast<unsigned char>(v >> 8);
    o[written++] = static_cast<unsigned char>(v);
    pos += 4;
  }
  // The last group: its padding decides how many bytes it holds, and they must fit.
  const char* last = text + pos;
  std::size_t count = 3;
  if (last[2] == '=' && last[3] == '=')
    count = 1;
  else if (last[3] == '=')
    count = 2;
  if (outSize - written < count) return nullptr;
  std::uint32_t v = group(last);
  o[written++] = static_cast<unsigned char>(v >> 16);
  if (count > 1) o[written++] = static_cast<unsigned char>(v >> 8);
  if (count > 2) o[written++] = static_cast<unsigned char>(v);
  if (decodedLength != nullptr) *decodedLength = written;
  return out;
}

std::string base64EncodeText(std::string_view data) {
  std::string out(base64EncodedLength(data.size()) + 1, '\0');
  base64Encode(data.data(), data.size(), out.data(), out.size());
  // Drops the slot that held the terminator.
  out.resize(out.size() - 1);
  return out;
}

std::optional<std::string> base64DecodeText(std::string_view text) {
  std::string out(base64DecodedCapacity(text.size()), '\0');
  std::size_t n = 0;
  // Fails for input under four characters, or when the last group's bytes would not fit the
  // buffer.
  if (base64Decode(text.data(), text.size(), out.data(), out.size(), &n) == nullptr)
    return std::nullopt;
  out.resize(n);
  return out;
}
