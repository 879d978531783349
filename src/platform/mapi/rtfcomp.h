// The compressed RTF format of PR_RTF_COMPRESSED: a 16-byte header (compressed size, raw
// size, "LZFu" or "MELA", CRC-32 of the data after the header) and, for "LZFu", LZ77 tokens
// over a 4096-byte ring dictionary primed with a fixed RTF prefix.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/mapi/mapicode.h"
#include "platform/win/wintypes.h"

namespace mapi {

constexpr DWORD kRtfMagicCompressed = 0x75465A4C;    // "LZFu"
constexpr DWORD kRtfMagicUncompressed = 0x414C454D;  // "MELA"

// The CRC the format uses: CRC-32 (reflected 0xEDB88320) starting from 0, no final inversion.
DWORD RtfCrc(const BYTE* data, size_t size, DWORD crc = 0);

// Decodes a whole compressed RTF stream. MAPI_E_CORRUPT_DATA for a wrong magic, a size that
// does not fit the data, a CRC mismatch, a token stream without its end mark or output beyond
// the declared raw size; *out is left empty then.
HRESULT DecompressRtf(const BYTE* data, size_t size, std::string* out);
inline HRESULT DecompressRtf(std::string_view data, std::string* out) {
  return DecompressRtf(reinterpret_cast<const BYTE*>(data.data()), data.size(), out);
}

// Encodes RTF text as an "LZFu" stream, or stored as "MELA" when compress is false.
std::string CompressRtf(std::string_view rtf, bool compress = true);

}  // namespace mapi

namespace mapi {

// The plain text of an RTF document: text runs, \'hh bytes (Windows-1252), \uN characters
// with their \uc fallbacks skipped, paragraph and line marks as CR LF, tabs; font, colour and
// style tables, pictures, objects and other destinations are left out. Nesting is bounded.
std::u16string RtfToText(std::string_view rtf);

// A minimal RTF document holding the Windows-1252 text (CR LF or LF ends a paragraph).
std::string TextToRtf(std::string_view ansiText);

}  // namespace mapi
