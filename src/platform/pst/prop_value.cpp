/*
 * Converts property values between the in-memory Prop and their SQLite form, and checks what comes
 * back from disk. A multi-valued value is one blob: a little-endian 32-bit count, then each
 * element as a 32-bit length and its bytes. Floating types bind as reals; string, binary and CLSID
 * types bind as blobs; everything else binds as an integer. readValue throws a corruption error
 * for any column whose SQLite type or byte length does not fit the tag, and the UTF-16 helpers
 * move text between code units and the little-endian bytes the store keeps.
 */
#include "platform/pst/prop_value.h"

#include <cstring>

#include "platform/win/codepage.h"

namespace pst {

namespace {

constexpr std::uint16_t kI2 = 0x0002, kLong = 0x0003, kFloat = 0x0004, kDouble = 0x0005, kCurrency = 0x0006,
                        kAppTime = 0x0007, kBoolean = 0x000B, kI8 = 0x0014, kString8 = 0x001E, kUnicode = 0x001F,
                        kSysTime = 0x0040, kClsid = 0x0048, kBinary = 0x0102, kMv = 0x1000;

[[noreturn]] void corrupt() { throw DbError(SQLITE_CORRUPT, "malformed property value"); }

}  // namespace

bool isStorableType(std::uint16_t type) {
  switch (type & ~kMv) {
    case kI2: case kLong: case kFloat: case kDouble: case kCurrency: case kAppTime: case kBoolean: case kI8:
    case kString8: case kUnicode: case kSysTime: case kClsid: case kBinary:
      // Every listed base type is storable as a single value; of the multi-valued ones, only a
      // multi-valued boolean is refused.
      return (type & kMv) == 0 || (type & ~kMv) != kBoolean;
    default:
      return false;
  }
}

std::size_t fixedElementSize(std::uint16_t baseType) {
  switch (baseType) {
    case kI2: return 2;
    case kLong: case kFloat: return 4;
    case kDouble: case kCurrency: case kAppTime: case kI8: case kSysTime: return 8;
    case kClsid: return 16;
    default: return 0;
  }
}

std::string encodeMv(const std::vector<std::string>& elems) {
  std::string out;
  auto put32 = [&out](std::uint32_t v) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
  };
  put32(static_cast<std::uint32_t>(elems.size()));
  for (const auto& e : elems) {
    put32(static_cast<std::uint32_t>(e.size()));
    out += e;
  }
  return out;
}

std::vector<std::string> decodeMv(std::string_view blob) {
  std::size_t pos = 0;
  auto get32 = [&]() {
    // Subtracting rather than adding keeps this check from overflowing, since pos never passes the
    // blob's end.
    if (blob.size() - pos < 4) corrupt();
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(blob[pos + k])) << (8 * k);
    pos += 4;
    return v;
  };
  std::uint32_t n = get32();
  // Every element takes at least its 4-byte length, which bounds n by the blob itself.
  if (n > (blob.size() - pos) / 4) corrupt();
  std::vector<std::string> out;
  out.reserve(n);
  for (std::uint32_t k = 0; k < n; ++k) {
    std::uint32_t len = get32();
    if (len > blob.size() - pos) corrupt();
    out.emplace_back(blob.substr(pos, len));
    pos += len;
  }
  // Bytes left after the last element mean the blob is not one encoded list. For example, elements
  // "ab" and "" encode as 4 + 4 + 2 + 4 = 14 bytes, and nothing more may follow.
  if (pos != blob.size()) corrupt();
  return out;
}

void bindValue(Statement& st, int i, const Prop& p) {
  std::uint16_t type = propTypeOf(p.tag);
  if (type & kMv) {
    st.bindBlob(i, encodeMv(p.mv));
    return;
  }
  switch (type) {
    case kFloat: case kDouble: case kAppTime:
      st.bind(i, p.d);
      break;
    case kString8: case kUnicode: case kBinary: case kClsid:
      st.bindBlobInPlace(i, p.b);
      break;
    // I2, long, boolean, currency, I8 and system time values all travel as 64-bit integers.
    default:
      st.bind(i, p.i);
  }
}

Prop readValue(const Statement& st, int col, std::uint32_t tag) {
  Prop p;
  p.tag = tag;
  std::uint16_t type = propTypeOf(tag);
  int ct = st.columnType(col);
  if (type & kMv) {
    if (ct != SQLITE_BLOB && ct != SQLITE_TEXT) corrupt();
    p.mv = decodeMv(st.bytes(col));
    if (std::size_t fixed = fixedElementSize(type & ~kMv))
      for (const auto& e : p.mv)
        if (e.size() != fixed) corrupt();
    return p;
  }
  switch (type) {
    case kFloat: case kDouble: case kAppTime:
      // A floating type also accepts an integer column, which real() converts.
      if (ct != SQLITE_FLOAT && ct != SQLITE_INTEGER) corrupt();
      p.d = st.real(col);
      break;
    case kString8: case kUnicode: case kBinary: case kClsid:
      if (ct != SQLITE_BLOB && ct != SQLITE_TEXT) corrupt();
      p.b = std::string(st.bytes(col));
      // An odd byte count in UTF-16 text would leave half a code unit.
      if ((type == kClsid && p.b.size() != 16) || (type == kUnicode && p.b.size() % 2 != 0)) corrupt();
      break;
    default:
      if (ct != SQLITE_INTEGER) corrupt();
      p.i = st.int64(col);
  }
  return p;
}

std::string u16ToBytes(std::u16string_view s) {
  std::string out(s.size() * 2, '\0');
  for (std::size_t k = 0; k < s.size(); ++k) {
    out[2 * k] = static_cast<char>(s[k] & 0xFF);
    out[2 * k + 1] = static_cast<char>(s[k] >> 8);
  }
  return out;
}

std::u16string bytesToU16(std::string_view b) {
  // An odd trailing byte is dropped, so 5 bytes give 2 code units.
  std::u16string out(b.size() / 2, u'\0');
  for (std::size_t k = 0; k < out.size(); ++k)
    out[k] = static_cast<char16_t>(static_cast<std::uint8_t>(b[2 * k]) | (static_cast<std::uint8_t>(b[2 * k + 1]) << 8));
  return out;
}

std::string ansiToUtf16le(std::string_view ansi) { return u16ToBytes(AnsiToUtf16(ansi)); }
std::string utf16leToAnsi(std::string_view u16) { return Utf16ToAnsi(bytesToU16(u16)); }
std::string utf16leToUtf8(std::string_view u16) { return Utf16ToUtf8(bytesToU16(u16)); }
std::string utf8ToUtf16le(std::string_view u8) { return u16ToBytes(Utf8ToUtf16(u8)); }

std::size_t valueSize(const Prop& p) {
  std::uint16_t type = propTypeOf(p.tag);
  if (type & kMv) {
    std::size_t n = 0;
    // Each element counts its bytes plus its 4-byte length field, but the leading count is left
    // out: two 8-byte elements give 24.
    for (const auto& e : p.mv) n += e.size() + 4;
    return n;
  }
  if (std::size_t f = fixedElementSize(type)) return f;
  if (type == kString8 || type == kUnicode || type == kBinary) return p.b.size();
  // Only types with neither a fixed size nor bytes in b reach here, a boolean among them, and each
  // counts as 4.
  return 4;
}

}  // namespace pst
