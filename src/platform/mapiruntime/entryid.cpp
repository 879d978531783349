/*
 * Builds and parses three byte layouts of entry IDs: wrapped store IDs, one-off address IDs and
 * the runtime's own object IDs. Every layout starts with 4 flag bytes followed by a 16-byte UID at
 * offset 4. Each parser checks that UID before it reads anything else, and returns nothing when
 * the bytes do not fit. Each Make or Wrap function writes bytes that its matching Parse or Unwrap
 * function accepts.
 */
#include "platform/mapiruntime/entryid.h"

#include <cstring>

#include "platform/pst/store_format.h"
#include "platform/win/ascii.h"
#include "platform/win/codepage.h"

namespace mapirt {

const Uid kStoreWrapUid = UidFromBytes(pst::kStoreWrapUid);
const Uid kOneOffUid = {0x81, 0x2B, 0x1F, 0xA4, 0xBE, 0xA3, 0x10, 0x19, 0x9D, 0x6E, 0x00, 0xDD, 0x01, 0x0F, 0x54, 0x02};
const Uid kRuntimeUid = {0x41, 0x52, 0x56, 0x52, 0x75, 0x6E, 0x74, 0x69, 0x6D, 0x65, 0x4D, 0x41, 0x50, 0x49, 0x00, 0x01};
const Uid kContactsProviderUid = {0xFD, 0x42, 0xAA, 0x0A, 0x18, 0xC7, 0x1A, 0x10,
                                  0xE8, 0x85, 0x0B, 0x65, 0x1C, 0x24, 0x00, 0x00};
const Uid kGlobalSectionUid = {0x13, 0xDB, 0xB0, 0xC8, 0xAA, 0x05, 0x10, 0x1A,
                               0x9B, 0xB0, 0x00, 0xAA, 0x00, 0x2F, 0xC4, 0x5A};

namespace {
// Example: with library "a.dll", bytes 22 to 26 hold the name, byte 27 holds the zero, and the
// original ID starts at byte 28.
constexpr size_t kNameOffset = 22;  // flags (4), wrap UID (16), version, flag
}

std::string WrapStoreId(std::string_view libraryName, std::string_view original) {
  // The 22-byte header starts all zero, so the flag, version and flag bytes stay zero and only the
  // UID is written in.
  std::string e(kNameOffset, '\0');
  std::memcpy(e.data() + 4, kStoreWrapUid.data(), 16);
  e.append(libraryName);
  e.push_back('\0');
  e.append(original);
  return e;
}

std::optional<WrappedStoreId> UnwrapStoreId(std::string_view entryId) {
  // At least one byte past the header is needed. The version and flag bytes (20 and 21) are not
  // checked.
  if (entryId.size() <= kNameOffset || std::memcmp(entryId.data() + 4, kStoreWrapUid.data(), 16) != 0)
    return std::nullopt;
  size_t nul = entryId.find('\0', kNameOffset);
  // An empty library name, which puts the zero at byte 22, is rejected. An empty original ID,
  // where the zero is the last byte, is accepted.
  if (nul == std::string_view::npos || nul == kNameOffset) return std::nullopt;
  return WrappedStoreId{std::string(entryId.substr(kNameOffset, nul - kNameOffset)),
                        std::string(entryId.substr(nul + 1))};
}

std::optional<Uid> ProviderUidOf(std::string_view entryId) {
  // The 4 flag bytes plus the 16-byte UID make 20 bytes. Any entry ID that long gives a UID,
  // whatever layout it has.
  if (entryId.size() < 20) return std::nullopt;
  return UidFromBytes(entryId.data() + 4);
}

bool SameIgnoringFlags(std::string_view a, std::string_view b) {
  // IDs shorter than 4 bytes never match, even when they are equal to each other.
  return a.size() == b.size() && a.size() >= 4 && a.substr(4) == b.substr(4);
}

std::string MakeOneOffId(const OneOff& o) {
  std::string e(4, '\0');
  e.append(reinterpret_cast<const char*>(kOneOffUid.data()), 16);
  // Example: richInfo true and unicode true give 0x8000, written little-endian as bytes 0x00 and
  // 0x80 at offsets 22 and 23, after two zero version bytes.
  WORD flags = (o.richInfo ? 0 : kOneOffNoRichInfo) | (o.unicode ? kOneOffUnicode : 0);
  e.push_back('\0');
  e.push_back('\0');
  e.push_back(static_cast<char>(flags & 0xFF));
  e.push_back(static_cast<char>(flags >> 8));
  // Each text ends with one zero byte in ANSI form, or with a two-byte zero unit in UTF-16 form.
  for (const std::string* s : {&o.displayName, &o.addressType, &o.address}) {
    if (!o.unicode) {
      e.append(Utf8ToAnsi(*s));
      e.push_back('\0');
      continue;
    }
    e.append(pst::utf8ToUtf16le(*s));
    e.append(2, '\0');
  }
  return e;
}

std::optional<OneOff> ParseOneOffId(std::string_view entryId) {
  // 24 bytes cover the flags, UID, version and one-off flags. The version is not checked.
  if (entryId.size() < 24 || std::memcmp(entryId.data() + 4, kOneOffUid.data(), 16) != 0) return std::nullopt;
  auto flags = static_cast<WORD>(static_cast<BYTE>(entryId[22]) | (static_cast<BYTE>(entryId[23]) << 8));
  OneOff o;
  o.richInfo = (flags & kOneOffNoRichInfo) == 0;
  o.unicode = (flags & kOneOffUnicode) != 0;
  std::string_view rest = entryId.substr(24);
  std::string* fields[] = {&o.displayName, &o.addressType, &o.address};
  for (std::string* f : fields) {
    if (o.unicode) {
      size_t i = 0;
      while (i + 1 < rest.size() && (rest[i] != '\0' || rest[i + 1] != '\0')) i += 2;
      // All three texts must be terminated, or the parse fails. Any bytes after the address are
      // ignored.
      if (i + 1 >= rest.size()) return std::nullopt;
      *f = pst::utf16leToUtf8(rest.substr(0, i));
      rest.remove_prefix(i + 2);
    } else {
      size_t nul = rest.find('\0');
      if (nul == std::string_view::npos) return std::nullopt;
      *f = AnsiToUtf8(rest.substr(0, nul));
      rest.remove_prefix(nul + 1);
    }
  }
  return o;
}

std::string OneOffSearchKey(const OneOff& o) {
  // Example: address type "smtp" and address "a@b" give "SMTP:A@B" followed by a zero byte.
  std::string key = AsciiToUpper(o.addressType + ":" + o.address);
  key.push_back('\0');
  return key;
}

// The result is 4 + 16 + 1 kind byte + 16 = 37 bytes, the exact size ParseRuntimeId requires.
std::string MakeRuntimeId(RuntimeObject kind, const Uid& id) {
  std::string e(4, '\0');
  e.append(reinterpret_cast<const char*>(kRuntimeUid.data()), 16);
  e.push_back(static_cast<char>(kind));
  e.append(reinterpret_cast<const char*>(id.data()), 16);
  return e;
}

std::optional<RuntimeId> ParseRuntimeId(std::string_view entryId) {
  if (entryId.size() != 37 || std::memcmp(entryId.data() + 4, kRuntimeUid.data(), 16) != 0) return std::nullopt;
  auto kind = static_cast<RuntimeObject>(static_cast<BYTE>(entryId[20]));
  // Any kind byte outside AbRoot through Status, that is 1 to 4, is rejected.
  if (kind < RuntimeObject::AbRoot || kind > RuntimeObject::Status) return std::nullopt;
  return RuntimeId{kind, UidFromBytes(entryId.data() + 21)};
}

}  // namespace mapirt
