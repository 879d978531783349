// Code pages. The ANSI code page is Windows-1252 with the exact table of the platform: the five
// bytes 0x81, 0x8D, 0x8F, 0x90 and 0x9D map to the C1 controls of the same value, so every byte
// string survives ANSI -> UTF-16 -> ANSI unchanged.
#pragma once

#include "platform/win/wintypes.h"

#include <string>
#include <string_view>

constexpr UINT CP_ACP = 0;
constexpr UINT CP_OEMCP = 1;
constexpr UINT CP_THREAD_ACP = 3;
constexpr UINT CP_1252 = 1252;
constexpr UINT CP_UTF8 = 65001;

constexpr DWORD MB_PRECOMPOSED = 0x00000001;
constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;
constexpr DWORD WC_NO_BEST_FIT_CHARS = 0x00000400;
constexpr DWORD WC_ERR_INVALID_CHARS = 0x00000080;

UINT GetACP();

// cbMultiByte / cchWideChar of -1: the input is zero-terminated and the terminator is
// converted too. A zero output size asks for the needed size. Fails with 0 and
// ERROR_INSUFFICIENT_BUFFER / ERROR_INVALID_PARAMETER / ERROR_NO_UNICODE_TRANSLATION.
// Invalid UTF-8 becomes U+FFFD unless MB_ERR_INVALID_CHARS is given.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multiByte, int cbMultiByte, LPWSTR wideChar,
                        int cchWideChar);
// Characters the ANSI code page cannot hold become lpDefaultChar (default "?") and set
// *lpUsedDefaultChar. For CP_UTF8 both of those must be null; lone surrogates become U+FFFD.
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wideChar, int cchWideChar, LPSTR multiByte,
                        int cbMultiByte, LPCSTR lpDefaultChar, BOOL* lpUsedDefaultChar);

// String forms of the same conversions.
std::u16string AnsiToUtf16(std::string_view ansi);
std::string Utf16ToAnsi(std::u16string_view text, bool* usedDefault = nullptr);
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view text);
std::string AnsiToUtf8(std::string_view ansi);
std::string Utf8ToAnsi(std::string_view utf8);
// The ANSI form of UTF-8 text; false when the code page cannot hold every character (out then
// has "?" in their place).
bool Utf8ToAnsiExact(std::string_view utf8, std::string& out);

// Whether text is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool IsUtf8(std::string_view text);
// The length of text's longest start that is well-formed UTF-8.
size_t Utf8ValidPrefix(std::string_view text);

// The UTF-16 code unit of a Windows-1252 byte.
char16_t Cp1252ToUnicode(unsigned char byte);
