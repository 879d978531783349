// Windows code pages <-> MIME charset names, and text conversions between charsets.
// None of these throws; each reports failure by its result and falls back to an unchanged
// or empty text as stated.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "platform/win/charsets.h"
#include "platform/win/codepage.h"

// Charset name of a code page. Returns false when the code page is known (name = its
// charset), true otherwise (name = "UTF-8").
bool CodePageToCharset(int codePage, std::string& name);

// Code page of a charset name (any case). Returns false when known (name = the charset as
// passed, "UTF-8" spelled so), true otherwise (name = "UTF-8", codePage = 65001).
bool CharsetToCodePage(const std::string& charset, std::string& name, int& codePage);

// Whole-text conversions through iconv. True when all of text was converted; false when the
// charset is unknown (out = text) or the text holds a sequence that cannot be converted
// (out = the output of the passes before the failing one).
bool CharsetToUtf8(const char* text, const char* charset, std::string& out);
bool Utf8ToCharset(const char* text, const char* charset, std::string& out);
// The same for texts that may hold zero bytes (UTF-16 and other wide charsets).
bool CharsetToUtf8(const std::string& text, const char* charset, std::string& out);
bool Utf8ToCharset(const std::string& text, const char* charset, std::string& out);
// The same between any two charsets.
bool ConvertCharset(const std::string& text, const char* from, const char* to, std::string& out);

// ConvertCharset for a text that comes a piece at a time: CharsetStream (platform/win/charsets.h).

// IsUtf8: platform/win/codepage.h.

// Converts through the XML library's encoding handler; a character the target cannot hold
// becomes "?". Returns a malloc'd zero-terminated buffer (free it with std::free), or null
// for a null text, an unknown encoding or a handler without the conversion needed.
char* ConvertEncoding(const char* text, const char* encoding, bool fromUtf8);

// UTF-8 to ISO-8859-1, characters above U+00FF becoming "?"; empty when it cannot convert.
void Utf8ToLatin1(const char* utf8, std::string& out);
// The same for a text that becomes a name (a folder, a file): false when anything was lost
// on the way ("?" then stands for each character that could not be kept, or out is empty),
// so that the caller can refuse or mark it; two different names must not silently become one.
bool Utf8ToLatin1Lossless(const char* utf8, std::string& out);

// As Utf8ToLatin1 into out (any string type assignable from const char*); returns the
// malloc'd converted buffer, or null (out then empty). The caller frees the buffer.
template <class Str>
char* Utf8ToLatin1CString(const char* utf8, Str& out) {
  char* converted = ConvertEncoding(utf8, "ISO-8859-1", true);
  out = converted ? converted : "";
  return converted;
}

// Whole-buffer UTF-16 <-> UTF-8. *out receives a malloc'd zero-terminated buffer; the result
// is the number of bytes (units) written. A lone surrogate becomes U+FFFD; a malformed UTF-8
// sequence becomes "?".
int Utf16ToUtf8(const unsigned short* units, int count, char** out);
int Utf8ToUtf16(const char* bytes, int count, unsigned short** out);
