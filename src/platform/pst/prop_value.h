// Owned property values as the local store keeps them in memory and on disk.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pst/sqlite_db.h"

namespace pst {

// One property value. Which member holds the value follows the type in tag:
// integers, booleans, FILETIMEs and currency in i; floating types in d; strings (ANSI bytes or
// UTF-16LE), binaries and CLSIDs in b; multi-valued types in mv, each element in the byte form
// the single-valued type would have on disk.
struct Prop {
  std::uint32_t tag = 0;
  std::int64_t i = 0;
  double d = 0;
  std::string b;
  std::vector<std::string> mv;
};

// Properties of one object by property ID.
using PropMap = std::map<std::uint16_t, Prop>;

constexpr std::uint16_t propIdOf(std::uint32_t tag) { return static_cast<std::uint16_t>(tag >> 16); }
constexpr std::uint16_t propTypeOf(std::uint32_t tag) { return static_cast<std::uint16_t>(tag & 0xFFFF); }

// True for the types the store keeps on disk.
bool isStorableType(std::uint16_t type);

// Binds p's value as parameter i of st; p must stay as it is until st is reset (its bytes are
// read in place).
void bindValue(Statement& st, int i, const Prop& p);
// Reads a value of the given tag from column col; throws DbError(SQLITE_CORRUPT) when the
// stored form does not fit the type.
Prop readValue(const Statement& st, int col, std::uint32_t tag);

// Multi-valued element coding shared by disk and memory.
std::string encodeMv(const std::vector<std::string>& elems);
std::vector<std::string> decodeMv(std::string_view blob);  // throws DbError on bad input

// Fixed element size of a single-valued type inside mv (0: variable length).
std::size_t fixedElementSize(std::uint16_t baseType);

// UTF-16 text as the little-endian bytes the store keeps, and conversions of such bytes.
std::string u16ToBytes(std::u16string_view s);
std::u16string bytesToU16(std::string_view b);
std::string ansiToUtf16le(std::string_view ansi);
std::string utf16leToAnsi(std::string_view u16);
std::string utf16leToUtf8(std::string_view u16);
std::string utf8ToUtf16le(std::string_view u8);

// Approximate size in bytes of a value, as counted into PR_MESSAGE_SIZE.
std::size_t valueSize(const Prop& p);

}  // namespace pst
