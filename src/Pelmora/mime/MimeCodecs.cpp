/*
 * Encodes and decodes body text for the two transfer encodings used here, quoted-printable and
 * base64, and wraps them as codec objects chosen by an entity's transfer-encoding name. Decode and
 * Encode replace an entity's body in place, while Encoded returns the encoded text and leaves the
 * entity alone; that is how bodies kept decoded are written out. MimeCodecs builds the list once,
 * and CodecFor returns the first codec in it whose name matches.
 */
#include "Pelmora/mime/MimeCodecs.h"

#include <strings.h>

#include <cstdio>

#include "Pelmora/mime/MimeEntity.h"
#include "imapclient/ProtocolEncodings.h"
#include "mail/mimepp.h"
#include "platform/win/ascii.h"

namespace {

constexpr std::size_t kBodyGrowStep = 10240;

// Decodes escapes of the form <escape> hex hex; with softBreaks an escape at the end of a line
// joins it to the next.
std::string DecodeEscapes(std::string_view text, char escape, bool softBreaks) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != escape) {
      out.push_back(text[i]);
      continue;
    }
    // A valid escape needs two characters after it: for "A=3D", i is 1 and i+2 is 3, inside the
    // 4-character text, so "=3D" gives byte 0x3D and the loop resumes after the D.
    if (i + 2 < text.size() && IsHexDigit(text[i + 1]) && IsHexDigit(text[i + 2])) {
      out.push_back(static_cast<char>(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2])));
      i += 2;
      continue;
    }
    if (softBreaks) {
      std::size_t j = i + 1;
      while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
      // An escape followed only by blanks up to the end of the text ends the output there,
      // dropping the escape and the blanks.
      if (j == text.size()) break;
      if (text[j] == '\n' || (text[j] == '\r' && j + 1 < text.size() && text[j + 1] == '\n')) {
        i = text[j] == '\r' ? j + 1 : j;
        continue;
      }
    }
    // Any other unmatched escape becomes one space, and the characters after it are read normally
    // on the next passes.
    out.push_back(' ');
  }
  return out;
}

}  // namespace

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

std::string QuotedPrintableEncode(std::string_view text, bool encodeSpaces) {
  std::string out;
  out.reserve(text.size() + 1000);
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    bool spaceToEncode = c == ' ' && (encodeSpaces || (i + 1 < text.size() && text[i + 1] == '\r'));
    if (c >= 0x80 || c == '=' || spaceToEncode) {
      char hex[4];
      // Every byte encoded here is at least 0x20, so %2x always gives two digits: a space becomes
      // "=20" and "=" becomes "=3d".
      std::snprintf(hex, sizeof hex, "=%2x", c);
      out += hex;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string QuotedPrintableDecode(std::string_view text) { return DecodeEscapes(text, '=', true); }

std::string PercentDecode(std::string_view text) { return DecodeEscapes(text, '%', false); }

std::string Base64EncodeLines(std::string_view bytes) {
  std::string flat = base64EncodeText(bytes);
  std::string out;
  out.reserve(flat.size() + flat.size() / 76 * 2 + 4);
  for (std::size_t i = 0; i < flat.size(); i += 76) {
    out.append(flat, i, 76);
    // For 80 base64 characters this gives the first 76, CR LF, then the last 4; when the length is
    // an exact multiple of 76, the last line also gets its CR LF before the closing pair.
    if (i + 76 < flat.size() || flat.size() % 76 == 0) out += "\r\n";
  }
  out += "\r\n\r\n";
  return out;
}

std::string Base64DecodeText(std::string_view text) {
  return mimepp::decode(text, mimepp::TransferEncodingCode::kBase64);
}

bool CMimeCodec::Handles(const CMimeEntity& entity) const {
  return AsciiEqualNoCase(entity.transferEncoding, Name());
}

bool CQuotedPrintableCodec::Decode(CMimeEntity& entity) const {
  if (Handles(entity)) entity.body.SetCounted(QuotedPrintableDecode(entity.body.View()), kBodyGrowStep);
  return true;
}

bool CQuotedPrintableCodec::Encode(CMimeEntity& entity) const {
  if (Handles(entity)) entity.body.SetCounted(Encoded(entity.body.View()), kBodyGrowStep);
  return true;
}

bool CBase64Codec::Decode(CMimeEntity& entity) const {
  if (!Handles(entity)) return false;
  entity.body.SetCounted(Base64DecodeText(entity.body.View()), kBodyGrowStep);
  return true;
}

bool CBase64Codec::Encode(CMimeEntity& entity) const {
  if (!Handles(entity)) return false;
  entity.body.SetCounted(Encoded(entity.body.View()), kBodyGrowStep);
  return true;
}

const std::vector<std::unique_ptr<CMimeCodec>>& MimeCodecs() {
  // The lambda runs once, on the first call, and C++ runs this static initialisation only once
  // even when threads call at the same time.
  static const std::vector<std::unique_ptr<CMimeCodec>> codecs = [] {
    std::vector<std::unique_ptr<CMimeCodec>> list;
    list.push_back(std::make_unique<CQuotedPrintableCodec>());
    list.push_back(std::make_unique<CBase64Codec>());
    return list;
  }();
  return codecs;
}

const CMimeCodec* CodecFor(const CMimeEntity& entity) {
  for (const auto& codec : MimeCodecs())
    if (codec->Handles(entity)) return codec.get();
  return nullptr;
}
