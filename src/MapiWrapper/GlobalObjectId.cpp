/*
 * Builds, recognizes and converts meeting global object IDs. Header lays out the fixed 40-byte
 * prefix, and NewGlobalObjectId or GlobalObjectIdOfUid appends either random data or a wrapped
 * UID. UidOfGlobalObjectId reverses GlobalObjectIdOfUid, and IsGlobalObjectId decides which path
 * each takes. CleanGlobalObjectId zeroes the instance date whenever an ID becomes a UID or comes
 * back from one.
 */
#include "MapiWrapper/GlobalObjectId.h"

#include <cctype>
#include <cstring>

#include "platform/com/guid.h"

namespace {

constexpr unsigned char kClassId[16] = {0x04, 0x00, 0x00, 0x00, 0x82, 0x00, 0xE0, 0x00,
                                        0x74, 0xC5, 0xB7, 0x10, 0x1A, 0x82, 0xE0, 0x08};
// Byte offsets: instance date 16-19, creation time 20-27, data size 36-39, data from 40; bytes
// 28-35 stay zero from Header's fill.
constexpr size_t kInstanceDate = 16;
constexpr size_t kCreationTime = 20;
constexpr size_t kDataSize = 36;
constexpr size_t kData = 40;
constexpr char kUidMark[] = "vCal-Uid\x01\x00\x00\x00";
// sizeof counts the literal's closing null, so subtracting one leaves the 12 marker bytes,
// embedded zeros included.
constexpr size_t kUidMarkSize = sizeof kUidMark - 1;

void PutU32(std::string& s, size_t at, std::uint32_t v) {
  // Little-endian: 0x12345678 is written as 78 56 34 12.
  for (int k = 0; k < 4; ++k) s[at + k] = static_cast<char>(v >> (8 * k) & 0xFF);
}

std::uint32_t GetU32(const std::string& s, size_t at) {
  std::uint32_t v = 0;
  for (int k = 0; k < 4; ++k) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + k])) << (8 * k);
  return v;
}

std::string Header(const FILETIME& created, std::uint32_t dataSize) {
  std::string id(kData, '\0');
  std::memcpy(id.data(), kClassId, sizeof kClassId);
  PutU32(id, kCreationTime, created.dwLowDateTime);
  PutU32(id, kCreationTime + 4, created.dwHighDateTime);
  PutU32(id, kDataSize, dataSize);
  return id;
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

bool FromHex(const std::string& text, std::string& out) {
  if (text.empty() || text.size() % 2) return false;
  out.clear();
  auto digit = [](char c) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return -1;
    // OR-ing 0x20 lower-cases a letter, so 'B' and 'b' both give 11.
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
  };
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi << 4 | lo);
  }
  return true;
}

}  // namespace

bool IsGlobalObjectId(const std::string& id) {
  // A new ID is 56 bytes with 16 in its size field, which equals 56 - 40.
  return id.size() >= kData && std::memcmp(id.data(), kClassId, sizeof kClassId) == 0 &&
         GetU32(id, kDataSize) == id.size() - kData;
}

std::string NewGlobalObjectId(const FILETIME& created) {
  GUID random{};
  CoCreateGuid(&random);
  std::string id = Header(created, sizeof random);
  id.append(reinterpret_cast<const char*>(&random), sizeof random);
  return id;
}

std::string CleanGlobalObjectId(std::string id) {
  if (id.size() >= kCreationTime) std::memset(id.data() + kInstanceDate, 0, kCreationTime - kInstanceDate);
  return id;
}

std::string GlobalObjectIdOfUid(const std::string& uid) {
  if (uid.empty()) return {};
  std::string bytes;
  // A UID that is the hexadecimal of a valid ID turns back into those bytes, cleaned.
  if (FromHex(uid, bytes) && IsGlobalObjectId(bytes)) return CleanGlobalObjectId(bytes);
  // For the UID "abc" the data size is 12 + 3 + 1 = 16, and the creation time is zero.
  std::string id = Header(FILETIME{0, 0}, static_cast<std::uint32_t>(kUidMarkSize + uid.size() + 1));
  id.append(kUidMark, kUidMarkSize);
  id += uid;
  id += '\0';
  return id;
}

std::string UidOfGlobalObjectId(const std::string& id) {
  if (!IsGlobalObjectId(id)) return Hex(id);
  if (id.compare(kData, kUidMarkSize, kUidMark, kUidMarkSize) == 0) {
    std::string uid = id.substr(kData + kUidMarkSize);
    // The UID ends at the first zero byte; without one, the rest of the ID is the UID.
    size_t end = uid.find('\0');
    return end == std::string::npos ? uid : uid.substr(0, end);
  }
  return Hex(CleanGlobalObjectId(id));
}
