// Byte layouts of the two store entry IDs the provider builds and reads.
//
// The local store's entry ID (the wrapped kind the system's local store provider answers):
//
//   offset  length  content
//        0       4  flags, 0
//        4      16  the store-wrapping provider UID 38 A1 BB 10 05 E5 10 1A A1 BB 08 00 2B 2A 56 C2
//       20       1  version, 0
//       21       1  flag, 0
//       22      10  "mspst.dll" and a zero byte
//       32       4  wrapped flags, 0
//       36      16  the local store provider's UID 4E 49 54 41 F9 BF B8 01 00 AA 00 37 D9 6E 00 00
//       52       1  0
//       53   n + 1  the store file's path and a zero byte
//
// The text from byte 53 is the store ID under which the queue program knows the store; the
// client add-in reads it from the same place.
//
// The provider's own store entry ID before MAPI wraps it (28 bytes): 4 flag bytes 0, the
// 16-byte record key, the bytes 1 and 1, two bytes 0, four bytes 0.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mapi/mapidefs.h"

inline constexpr MAPIUID kStoreWrapUid{
    {0x38, 0xA1, 0xBB, 0x10, 0x05, 0xE5, 0x10, 0x1A, 0xA1, 0xBB, 0x08, 0x00, 0x2B, 0x2A, 0x56, 0xC2}};
inline constexpr MAPIUID kPstProviderUid{
    {0x4E, 0x49, 0x54, 0x41, 0xF9, 0xBF, 0xB8, 0x01, 0x00, 0xAA, 0x00, 0x37, 0xD9, 0x6E, 0x00, 0x00}};
constexpr ULONG kStorePathOffset = 53;
constexpr ULONG kProviderInnerEntryIdSize = 28;

// The local store's entry ID for the store file at path. A path holding a zero byte cannot be
// expressed and gives nothing.
std::optional<std::vector<BYTE>> BuildPstStoreEntryID(std::string_view path);

// The store file's path from a local store's entry ID: the text from byte 53 up to its zero
// byte. Nothing when the entry ID is shorter than 54 bytes or holds no zero byte from byte 53
// on, so a truncated or forged ID never reads beyond its end.
std::optional<std::string> StorePathFromEntryID(ULONG cb, const BYTE* bytes);

// The provider's own store entry ID (unwrapped) for a record key.
std::vector<BYTE> BuildProviderInnerEntryID(const MAPIUID& recordKey);
