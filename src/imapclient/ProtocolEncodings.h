// Text forms the protocols need: base64, IMAP modified UTF-7 mailbox names, UTF-8 <-> UTF-16,
// and ASCII case-insensitive comparison. Lengths count bytes, or 16-bit units for UTF-16;
// inputs need no terminator. Functions that write into a buffer add a NUL (or zero unit)
// after the result when there is room; the result never counts it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/win/wintypes.h"

// Standard alphabet with "=" padding, no line breaks. Returns out, NUL-terminated, or
// nullptr when the text and its NUL do not fit.
char* base64Encode(const void* data, std::size_t length, char* out, std::size_t outSize);
// Returns out (not terminated) with *decodedLength set, or nullptr when the text is shorter
// than 4 characters or the decoded bytes do not fit. Characters after the first group that
// ends the text (one with padding, or the last whole group) are ignored.
void* base64Decode(const char* text, std::size_t length, void* out, std::size_t outSize,
                   std::size_t* decodedLength);
// Bytes needed to encode length bytes, without the NUL.
constexpr std::size_t base64EncodedLength(std::size_t length) { return (length + 2) / 3 * 4; }
// Bytes that are enough to hold the decoding of a text of length characters.
constexpr std::size_t base64DecodedCapacity(std::size_t length) { return (length + 3) / 4 * 3; }

// With out == nullptr: the bytes needed. Otherwise the bytes produced; output that does not
// fit is dropped.
std::size_t utf8ToModifiedUtf7(const char* utf8, std::size_t length, char* out,
                               std::size_t outSize);
// A malformed name (a character outside the alphabet inside a run, or a run without its
// closing "-") is taken byte by byte, each byte as the character of the same value.
std::size_t modifiedUtf7ToUtf8(const char* mutf7, std::size_t length, char* out,
                               std::size_t outSize);

// Invalid UTF-8 bytes each give one "?".
std::size_t utf8ToUtf16Length(const char* utf8, std::size_t length);
std::size_t utf8ToUtf16(const char* utf8, std::size_t length, WCHAR* out, std::size_t capacity);
// A surrogate without its partner gives "?".
std::size_t utf16ToUtf8Length(const WCHAR* utf16, std::size_t units);
std::size_t utf16ToUtf8(const WCHAR* utf16, std::size_t units, char* out, std::size_t size);

// A heap copy; nullptr for nullptr.
std::unique_ptr<char[]> duplicateText(const char* text);

// Convenience forms over the functions above.
std::string base64EncodeText(std::string_view data);
std::optional<std::string> base64DecodeText(std::string_view text);
std::string toModifiedUtf7(std::string_view utf8);
std::string fromModifiedUtf7(std::string_view mutf7);
std::u16string utf8ToUtf16Text(std::string_view utf8);
std::string utf16ToUtf8Text(std::u16string_view utf16);
