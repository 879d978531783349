// The transfer-encoding codecs of the provider's MIME component and the text codecs under
// them. A codec acts on an entity whose transfer encoding names it (without regard to case).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

class CMimeEntity;

// Bytes of 0x80 and above, "=" and a space before CR (every space with encodeSpaces) become
// "=" and two lower-case hexadecimal digits; lines are not broken.
std::string QuotedPrintableEncode(std::string_view text, bool encodeSpaces);
// "=" and two hexadecimal digits (either case) give that byte; a soft line break ("=" at the
// end of a line, white space allowed before the line end) is removed; any other "=" becomes
// a space.
std::string QuotedPrintableDecode(std::string_view text);
// "%" and two hexadecimal digits give that byte; any other "%" becomes a space.
std::string PercentDecode(std::string_view text);
// Lines of 76 characters ended by CR LF; CR LF CR LF after the last group.
std::string Base64EncodeLines(std::string_view bytes);
// Characters outside the alphabet are skipped; a single character left over gives nothing.
std::string Base64DecodeText(std::string_view text);

int HexDigitValue(char c);  // 0 for a character that is no hexadecimal digit
bool IsHexDigit(char c);

class CMimeCodec {
 public:
  virtual ~CMimeCodec() = default;
  // Each returns whether it acted on the entity.
  virtual bool Decode(CMimeEntity& entity) const = 0;
  virtual bool Encode(CMimeEntity& entity) const = 0;
  virtual const char* Name() const = 0;
  // The body of an entity in this codec's encoding; the entity stays as it is.
  virtual std::string Encoded(std::string_view body) const = 0;
  bool Handles(const CMimeEntity& entity) const;
};

class CQuotedPrintableCodec : public CMimeCodec {
 public:
  bool Decode(CMimeEntity& entity) const override;
  bool Encode(CMimeEntity& entity) const override;
  const char* Name() const override { return "quoted-printable"; }
  std::string Encoded(std::string_view body) const override { return QuotedPrintableEncode(body, false); }
};

class CBase64Codec : public CMimeCodec {
 public:
  bool Decode(CMimeEntity& entity) const override;
  bool Encode(CMimeEntity& entity) const override;
  const char* Name() const override { return "base64"; }
  std::string Encoded(std::string_view body) const override { return Base64EncodeLines(body); }
};

// Quoted-printable first, then base64; made on first use and kept for the process.
const std::vector<std::unique_ptr<CMimeCodec>>& MimeCodecs();
// The codec an entity's transfer encoding names; null for none.
const CMimeCodec* CodecFor(const CMimeEntity& entity);
