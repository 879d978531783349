/*
 * Writes and reads the layouts that StoreEntryID.h describes. BuildPstStoreEntryID zero-fills the
 * first 53 bytes, copies in the three fixed pieces, then appends the path and its zero byte.
 * StorePathFromEntryID reads up to the first zero from byte 53, so it gives back every path that
 * BuildPstStoreEntryID accepted.
 */
#include "Pelmora/store/StoreEntryID.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr ULONG kUidOffset = 4;
constexpr ULONG kDllNameOffset = 22;
constexpr char kPstDllName[] = "mspst.dll";  // with its zero byte: 10 bytes
constexpr ULONG kPstUidOffset = 36;

}  // namespace

std::optional<std::vector<BYTE>> BuildPstStoreEntryID(std::string_view path) {
  // A zero byte inside the path would cut the path short when it is read back.
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<BYTE> eid(kStorePathOffset, 0);
  std::memcpy(eid.data() + kUidOffset, kStoreWrapUid.ab, sizeof kStoreWrapUid.ab);
  std::memcpy(eid.data() + kDllNameOffset, kPstDllName, sizeof kPstDllName);
  std::memcpy(eid.data() + kPstUidOffset, kPstProviderUid.ab, sizeof kPstProviderUid.ab);
  eid.insert(eid.end(), path.begin(), path.end());
  eid.push_back(0);
  return eid;
}

std::optional<std::string> StorePathFromEntryID(ULONG cb, const BYTE* bytes) {
  if (!bytes || cb <= kStorePathOffset) return std::nullopt;
  const BYTE* begin = bytes + kStorePathOffset;
  const BYTE* end = bytes + cb;
  // Example: cb 59 with "a.pst" at bytes 53 to 57 and a zero at 58 gives "a.pst".
  const BYTE* zero = std::find(begin, end, BYTE{0});
  if (zero == end) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(zero - begin));
}

std::vector<BYTE> BuildProviderInnerEntryID(const MAPIUID& recordKey) {
  std::vector<BYTE> eid(kProviderInnerEntryIdSize, 0);
  std::memcpy(eid.data() + kUidOffset, recordKey.ab, sizeof recordKey.ab);
  eid[20] = 1;
  eid[21] = 1;
  return eid;
}
