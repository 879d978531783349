// Compressed RTF codec. The decoder trusts nothing in its input: every read is checked
// against the declared and the actual size, and output stops at the declared raw size.
#include "platform/mapi/rtfcomp.h"

#include <array>
#include <cstring>
#include <vector>

namespace mapi {
namespace {

// Both the codec's encoder and decoder preload the dictionary with this text before any data.
constexpr char kPrefix[] =
    "{\\rtf1\\ansi\\mac\\deff0\\deftab720{\\fonttbl;}{\\f0\\fnil \\froman \\fswiss \\fmodern \\fscript "
    "\\fdecor MS Sans SerifSymbolArialTimes New RomanCourier{\\colortbl\\red0\\green0\\blue0\r\n\\par "
    "\\pard\\plain\\f0\\fs20\\b\\i\\u\\tab\\tx";
constexpr size_t kPrefixSize = sizeof(kPrefix) - 1;
static_assert(kPrefixSize == 207);
// The dictionary is a 4096-byte ring addressed by 12-bit offsets. Matches copy 2 to 17 bytes.
constexpr size_t kDictSize = 4096;
constexpr size_t kDictMask = kDictSize - 1;
constexpr size_t kHeaderSize = 16;
constexpr size_t kMaxMatch = 17;

std::array<DWORD, 256> MakeCrcTable() {
  std::array<DWORD, 256> t{};
  for (DWORD i = 0; i < 256; ++i) {
    DWORD c = i;
    // Builds a reflected byte table: each entry is shifted right eight times, xoring in the
    // constant whenever a one bit drops out.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}

DWORD ReadLE(const BYTE* p) { return DWORD{p[0]} | (DWORD{p[1]} << 8) | (DWORD{p[2]} << 16) | (DWORD{p[3]} << 24); }
void WriteLE(std::string& s, size_t at, DWORD v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

// Uses the caller's starting value and applies no inversion before or after.
DWORD RtfCrc(const BYTE* data, size_t size, DWORD crc) {
  static const std::array<DWORD, 256> table = MakeCrcTable();
  for (size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

HRESULT DecompressRtf(const BYTE* data, size_t size, std::string* out) {
  if (!out || (!data && size)) return MAPI_E_INVALID_PARAMETER;
  out->clear();
  if (size < kHeaderSize) return MAPI_E_CORRUPT_DATA;
  DWORD compSize = ReadLE(data), rawSize = ReadLE(data + 4), magic = ReadLE(data + 8), crc = ReadLE(data + 12);
  // compSize counts the bytes after its own field, so it must cover the rest of the 16-byte header
  // and fit within size.
  if (compSize < kHeaderSize - 4 || size_t{compSize} > size - 4) return MAPI_E_CORRUPT_DATA;
  const BYTE* in = data + kHeaderSize;
  const BYTE* end = data + 4 + compSize;

  if (magic == kRtfMagicUncompressed) {
    // Stored text is taken verbatim. The declared raw size must fit in the bytes present.
    if (size_t{rawSize} > static_cast<size_t>(end - in)) return MAPI_E_CORRUPT_DATA;
    out->assign(reinterpret_cast<const char*>(in), rawSize);
    return S_OK;
  }
  if (magic != kRtfMagicCompressed) return MAPI_E_CORRUPT_DATA;
  // The CRC covers only the bytes after the header.
  if (RtfCrc(in, static_cast<size_t>(end - in)) != crc) return MAPI_E_CORRUPT_DATA;

  std::string result;
  // Each input byte yields at most 17 output bytes; never trust rawSize for the reservation.
  result.reserve(std::min<size_t>(rawSize, static_cast<size_t>(end - in) * kMaxMatch));
  BYTE dict[kDictSize] = {};
  std::memcpy(dict, kPrefix, kPrefixSize);
  size_t wp = kPrefixSize;
  auto put = [&](BYTE c) -> bool {
    // Producing more than rawSize bytes is treated as corrupt.
    if (result.size() >= rawSize) return false;
    result.push_back(static_cast<char>(c));
    dict[wp] = c;
    wp = (wp + 1) & kDictMask;
    return true;
  };
  while (in < end) {
    // Each control byte flags the next eight tokens, lowest bit first: a set bit marks a 2-byte
    // reference and a clear bit a literal byte.
    BYTE control = *in++;
    for (int bit = 0; bit < 8; ++bit) {
      // Input that runs out before the end mark counts as corrupt.
      if (in >= end) return MAPI_E_CORRUPT_DATA;  // ran out before the end mark
      if (control & (1u << bit)) {
        if (end - in < 2) return MAPI_E_CORRUPT_DATA;
        // A 12-bit offset and a 4-bit length: bytes 0x12 0x34 give offset 0x123 and length 4+2 =
        // 6.
        size_t offset = (size_t{in[0]} << 4) | (in[1] >> 4);
        size_t length = (in[1] & 0x0F) + 2;
        in += 2;
        // A reference to the current write position is the end mark. Output may then be shorter
        // than rawSize.
        if (offset == wp) {
          *out = std::move(result);
          return S_OK;
        }
        // Copies byte by byte through put, so a copy that overlaps the write position repeats
        // bytes it has just written.
        for (size_t i = 0; i < length; ++i)
          if (!put(dict[(offset + i) & kDictMask])) return MAPI_E_CORRUPT_DATA;
      } else {
        if (!put(*in++)) return MAPI_E_CORRUPT_DATA;
      }
    }
  }
  // Input ended without an end mark.
  return MAPI_E_CORRUPT_DATA;
}

std::string CompressRtf(std::string_view rtf, bool compress) {
  std::string out(kHeaderSize, '\0');
  if (!compress) {
    out.append(rtf);
    // The header follows the same layout the decoder reads: size after the first field, raw size,
    // magic and CRC. Uncompressed data carries a zero CRC.
    WriteLE(out, 0, static_cast<DWORD>(out.size() - 4));
    WriteLE(out, 4, static_cast<DWORD>(rtf.size()));
    WriteLE(out, 8, kRtfMagicUncompressed);
    WriteLE(out, 12, 0);
    return out;
  }

  BYTE dict[kDictSize] = {};
  std::memcpy(dict, kPrefix, kPrefixSize);
  size_t wp = kPrefixSize;
  // Hash chains over byte pairs; entries go stale as the ring is overwritten, so every
  // candidate is checked against the dictionary itself.
  std::vector<int> head(65536, -1);
  std::array<int, kDictSize> prev;
  prev.fill(-1);
  // The hash key is the two dictionary bytes starting at p, read around the ring.
  auto pairAt = [&](size_t p) { return (size_t{dict[p & kDictMask]} << 8) | dict[(p + 1) & kDictMask]; };
  auto insert = [&](size_t p) {
    p &= kDictMask;
    size_t h = pairAt(p);
    prev[p] = head[h];
    head[h] = static_cast<int>(p);
  };
  // Indexes every byte pair that lies wholly inside the prefix.
  for (size_t p = 0; p + 1 < kPrefixSize; ++p) insert(p);
  auto write = [&](BYTE c) {
    dict[wp] = c;
    // Once byte wp is written, the pair starting one position earlier is complete, so that
    // position is indexed.
    insert((wp + kDictSize - 1) & kDictMask);
    wp = (wp + 1) & kDictMask;
  };

  size_t controlAt = out.size();
  // The control byte goes ahead of its eight tokens and is filled in as they are emitted.
  out.push_back('\0');
  int bit = 0;
  auto nextToken = [&](bool reference) {
    if (bit == 8) {
      controlAt = out.size();
      out.push_back('\0');
      bit = 0;
    }
    // Reference tokens set their bit. Literal tokens leave it clear.
    if (reference) out[controlAt] = static_cast<char>(static_cast<BYTE>(out[controlAt]) | (1u << bit));
    ++bit;
  };

  size_t pos = 0;
  while (pos < rtf.size()) {
    // A match can be at most 17 bytes and cannot run past the input.
    size_t remaining = std::min(kMaxMatch, rtf.size() - pos);
    size_t bestLen = 0, bestOff = 0;
    if (remaining >= 2) {
      size_t h = (size_t{static_cast<BYTE>(rtf[pos])} << 8) | static_cast<BYTE>(rtf[pos + 1]);
      int steps = 0;
      // At most 256 candidates are tried per position, which bounds the search time.
      for (int cand = head[h]; cand >= 0 && steps < 256; cand = prev[cand], ++steps) {
        size_t o = static_cast<size_t>(cand);
        // The decoder would read that offset as the end mark.
        if (o == wp) continue;  // that offset is the end mark
        size_t len = 0;
        while (len < remaining) {
          size_t s = (o + len) & kDictMask;
          // For a source position already overwritten during this copy, the byte comes from the
          // input itself, as the decoder's overlapping copy would produce it. With wp=100 and
          // o=98, the third byte reads rtf[pos].
          size_t ahead = (s + kDictSize - wp) & kDictMask;  // bytes this copy has written before s
          BYTE c = ahead < len ? static_cast<BYTE>(rtf[pos + ahead]) : dict[s];
          if (c != static_cast<BYTE>(rtf[pos + len])) break;
          ++len;
        }
        if (len > bestLen) {
          bestLen = len;
          bestOff = o;
          if (len == remaining) break;
        }
      }
    }
    // Matches of one byte are written as literals.
    if (bestLen >= 2) {
      nextToken(true);
      out.push_back(static_cast<char>(bestOff >> 4));
      // Encodes the offset as 12 bits and the length minus 2 as 4 bits, mirroring the decoder.
      out.push_back(static_cast<char>(((bestOff & 0x0F) << 4) | (bestLen - 2)));
      for (size_t i = 0; i < bestLen; ++i) write(static_cast<BYTE>(rtf[pos + i]));
      pos += bestLen;
    } else {
      nextToken(false);
      out.push_back(rtf[pos]);
      write(static_cast<BYTE>(rtf[pos]));
      ++pos;
    }
  }
  // The end mark is a reference whose offset equals the final write position, with a length field
  // of zero.
  nextToken(true);
  out.push_back(static_cast<char>(wp >> 4));
  out.push_back(static_cast<char>((wp & 0x0F) << 4));

  WriteLE(out, 0, static_cast<DWORD>(out.size() - 4));
  WriteLE(out, 4, static_cast<DWORD>(rtf.size()));
  WriteLE(out, 8, kRtfMagicCompressed);
  // The CRC is computed last, over everything after the header.
  WriteLE(out, 12, RtfCrc(reinterpret_cast<const BYTE*>(out.data()) + kHeaderSize, out.size() - kHeaderSize));
  return out;
}

}  // namespace mapi
