// Character steps shared by the UTF-16 and modified UTF-7 conversions.
#pragma once

#include <cstddef>

#include "platform/win/wintypes.h"

namespace encoding_detail {

// Decodes one UTF-8 character (length >= 1); an invalid byte gives "?" and consumes one byte.
// Returns the bytes consumed.
std::size_t decodeUtf8(const unsigned char* p, std::size_t length, char32_t* codePoint);
// Encodes the character at p (units >= 1) as UTF-8 into bytes; a surrogate without its
// partner gives "?". Returns the byte count and sets the units consumed.
std::size_t encodeUtf16Char(const WCHAR* p, std::size_t units, char bytes[4],
                            std::size_t* consumed);

}  // namespace encoding_detail
