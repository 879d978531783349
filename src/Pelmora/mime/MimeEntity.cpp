/*
 * Holds one entity of a MIME tree: it reads header fields into type, parameters, encoding and
 * names, keeps the body decoded, and writes headers and body back out. CreateMimeEntity chooses
 * the class by media type, and SetBody is where reading descends. An alternative entity cuts its
 * text at its boundary delimiters into children, each made by CreateMimeEntity with depth plus
 * one, and a message/rfc822 entity parses an embedded document. kMaxMimeDepth stops both that
 * descent and the writing of deeper children. Bodies are decoded in SetBody and encoded again on
 * writing by the codec their transfer encoding names.
 */
#include "Pelmora/mime/MimeEntity.h"

#include <algorithm>

#include "Pelmora/mime/MimeCodecs.h"
#include "Pelmora/mime/MimeDocument.h"
#include "platform/win/ascii.h"

namespace {

constexpr std::size_t kBodyCapacity = 10240;
constexpr std::size_t kBodyGrowStep = 10240;

std::string Trim(std::string_view text) {
  std::size_t start = text.find_first_not_of(" \t\r\n");
  // Empty text, or text of only blanks and line breaks, gives "".
  if (start == std::string_view::npos) return "";
  std::size_t end = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(start, end - start + 1));
}

// Splits "type/subtype" at the first slash, each part trimmed; the subtype is "" without one.
void SplitMediaType(std::string_view value, std::string& type, std::string& subtype) {
  // Without a slash, substr keeps the whole value as type: "text" gives type "text" and subtype
  // "", while " text / html " gives "text" and "html".
  std::size_t slash = value.find('/');
  type = Trim(value.substr(0, slash));
  subtype = slash == std::string_view::npos ? "" : Trim(value.substr(slash + 1));
}

// A content ID without the angle brackets around it.
std::string ContentIdOf(std::string_view value) {
  std::string id = Trim(value);
  if (!id.empty() && id.front() == '<') id.erase(0, 1);
  // Everything from the first ">" on is dropped, so "<abc@host> x" gives "abc@host".
  if (std::size_t close = id.find('>'); close != std::string::npos) id.erase(close);
  return id;
}

// An RFC 2231 extended value (charset'language'percent-encoded) in the ANSI code page.
std::string DecodeExtendedValue(std::string_view value) {
  std::size_t first = value.find('\'');
  std::size_t second = first == std::string_view::npos ? first : value.find('\'', first + 1);
  // A value with fewer than two apostrophes is returned unchanged.
  if (second == std::string_view::npos) return std::string(value);
  std::string bytes;
  std::string_view encoded = value.substr(second + 1);
  // For "us-ascii''a%20b" the bytes become "a b" and the charset is "us-ascii"; a "%" without two
  // hexadecimal digits after it is kept as it is.
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%' && i + 2 < encoded.size() && IsHexDigit(encoded[i + 1]) && IsHexDigit(encoded[i + 2])) {
      bytes.push_back(static_cast<char>(HexDigitValue(encoded[i + 1]) * 16 + HexDigitValue(encoded[i + 2])));
      i += 2;
    } else {
      bytes.push_back(encoded[i]);
    }
  }
  return CharsetToAnsi(bytes, std::string(value.substr(0, first)));
}

// File names are often written as encoded words, although a parameter value is no place
// for them.
std::string DecodeNameWords(const std::string& text) {
  // Only text holding "=?" goes through encoded-word decoding.
  return text.find("=?") == std::string::npos ? text : DecodeHeaderWords(text);
}

// Splits at sep where it stands outside a quoted string.
std::vector<std::string_view> SplitOutsideQuotes(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Inside quotes a backslash skips the next character, so an escaped quote does not end the
    // quoted string.
    if (quoted && text[i] == '\\') ++i;
    else if (text[i] == '"') quoted = !quoted;
    else if (text[i] == sep && !quoted) {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last piece is always added, so there is at least one piece; for example "a;b=\"x;y\""
  // gives "a" and "b=\"x;y\"".
  out.push_back(text.substr(start));
  return out;
}

// A parameter value without its quotes and escapes.
std::string Unquote(std::string_view value) {
  std::string trimmed = Trim(value);
  if (trimmed.empty() || trimmed.front() != '"') return trimmed;
  std::string out;
  // Reading stops at the closing quote, and anything after it is dropped.
  for (std::size_t i = 1; i < trimmed.size() && trimmed[i] != '"'; ++i) {
    if (trimmed[i] == '\\' && i + 1 < trimmed.size()) ++i;
    out.push_back(trimmed[i]);
  }
  return out;
}

// The tokens of a field value with parameters: ("", the value before the first semicolon),
// then (key, value) for each parameter; a parameter without "=" gives (its name, "").
std::vector<MimeHeaderPair> ReadParameterTokens(std::string_view value) {
  std::vector<MimeHeaderPair> tokens;
  std::vector<std::string_view> pieces = SplitOutsideQuotes(value, ';');
  // pieces is never empty, so this first token exists even for an empty value; "text/plain;
  // charset=ISO-8859-1" gives ("", "text/plain") and ("charset", "ISO-8859-1").
  tokens.emplace_back("", Unquote(pieces[0]));
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    std::string_view piece = pieces[i];
    // The length of the first piece split at "=" outside quotes is the position of that "=", or
    // the whole length when there is none, which leaves the text "".
    std::size_t eq = SplitOutsideQuotes(piece, '=')[0].size();
    std::string key = AsciiToLower(Trim(piece.substr(0, eq)));
    if (key.empty()) continue;
    std::string text = eq < piece.size() ? Unquote(piece.substr(eq + 1)) : "";
    // A name ending in "*" marks an extended value, so "filename*=us-ascii''a%20b" is stored under
    // "filename" as "a b".
    if (key.back() == '*') {
      key.pop_back();
      text = DecodeExtendedValue(text);
    }
    tokens.emplace_back(std::move(key), std::move(text));
  }
  return tokens;
}

}  // namespace

// ---- CMimeEntity -------------------------------------------------------------------------

CMimeEntity::CMimeEntity() { body.Reset(kBodyCapacity, kBodyGrowStep); }

void CMimeEntity::EncodeBody() {
  // Each codec acts only when the transfer encoding names it, so at most one changes the body;
  // encoded then tells WriteBodyText to write the body unchanged.
  for (const auto& codec : MimeCodecs()) codec->Encode(*this);
  encoded = true;
}

void CMimeEntity::DecodeBody() {
  // With encoded false, WriteBodyText encodes the body again when it is written.
  for (const auto& codec : MimeCodecs()) codec->Decode(*this);
  encoded = false;
}

void CMimeEntity::ParseParameters(std::string_view value) {
  rawParameters.assign(value);
  std::vector<MimeHeaderPair> tokens = ReadParameterTokens(value);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    auto& [key, text] = tokens[i];
    // The first token is the media type; every token, the first included, is also appended to
    // parameters, so parameters begins with ("", "type/subtype").
    if (i == 0) SplitMediaType(text, type, subtype);
    else if (key == "name") name = DecodeNameWords(text);
    else if (key == "charset") charset = text;
    else if (key == "filename") filename = DecodeNameWords(text);
    else if (key == "boundary") boundary = text;
    else if (key == "content-transfer-encoding") transferEncoding = text;
    else if (key == "content-id") contentId = ContentIdOf(text);
    else if (key == "type") SplitMediaType(text, relatedType, relatedSubtype);
    parameters.emplace_back(std::move(key), std::move(text));
  }
  // Lowering the type after the loop lets CreateMimeEntity compare against lower-case names;
  // relatedType and relatedSubtype keep their case.
  type = AsciiToLower(type);
  subtype = AsciiToLower(subtype);
}

void CMimeEntity::SetBody(std::string_view text) {
  body.SetCounted(text, kBodyGrowStep);
  // The multipart and message classes override SetBody to read their parts instead of decoding.
  DecodeBody();
}

void CMimeEntity::ParseHeaders(LineCursor& cursor) {
  headerPairs.clear();
  // Unlike the document's header reader, this one discards the raw lines.
  ReadHeaderBlock(cursor, [this](std::string_view field) { ParseHeaderField(field); }, [](std::string_view) {});
}

void CMimeEntity::ParseHeaderField(std::string_view field) {
  std::string key, value;
  if (!SplitHeaderField(field, key, value)) return;
  if (key == "content-transfer-encoding") {
    transferEncoding = Trim(value);
  } else if (key == "content-id") {
    contentId = ContentIdOf(value);
  } else if (key == "content-type") {
    ParseParameters(value);
  } else if (key == "content-disposition") {
    // The whole value is kept; ContentHeaderLines later writes only the part before ";" plus a
    // filename.
    disposition = value;
    for (const auto& [k, v] : ReadParameterTokens(value))
      if (k == "filename") filename = DecodeNameWords(v);
  } else if (key == "content-description") {
    // Description and location are percent-decoded, and ContentHeaderLines writes location back as
    // encoded text.
    description = PercentDecode(value);
  } else if (key == "content-location") {
    location = PercentDecode(value);
  }
  // Every field is recorded, the Content-* fields interpreted above included.
  headerPairs.emplace_back(std::move(key), std::move(value));
}

void CMimeEntity::CopyFrom(const CMimeEntity& other) {
  // Only header-derived fields are copied; body, children and depth are not, so callers set depth
  // themselves.
  firstDelimiter = other.firstDelimiter;
  encoded = other.encoded;
  type = other.type;
  subtype = other.subtype;
  charset = other.charset;
  filename = other.filename;
  name = other.name;
  boundary = other.boundary;
  transferEncoding = other.transferEncoding;
  disposition = other.disposition;
  description = other.description;
  location = other.location;
  contentId = other.contentId;
  rawParameters = other.rawParameters;
  relatedType = other.relatedType;
  relatedSubtype = other.relatedSubtype;
  document = other.document;
  // The pair lists are appended to, not replaced.
  headerPairs.insert(headerPairs.end(), other.headerPairs.begin(), other.headerPairs.end());
  parameters.insert(parameters.end(), other.parameters.begin(), other.parameters.end());
}

std::string CMimeEntity::ContentHeaderLines() const {
  std::string out = "Content-Type: " + HeaderSafe(type) + "/" + HeaderSafe(subtype);
  if (!charset.empty()) out += ";\r\n\tcharset=" + QuotedString(charset);
  // A boundary is written only for multipart types.
  if (!boundary.empty() && IsMultipart()) out += ";\r\n\tboundary=" + QuotedString(boundary);
  if (!name.empty()) out += ";\r\n\tname=" + QuotedString(name);
  out += "\r\n";
  if (!transferEncoding.empty()) out += "Content-Transfer-Encoding: " + HeaderSafe(transferEncoding) + "\r\n";
  if (!disposition.empty()) {
    // For disposition "attachment; filename=a.pdf" and an empty name this writes
    // "Content-Disposition: attachment; filename=" and the quoted "a.pdf"; name wins over filename
    // when both are set.
    std::string kind = Trim(std::string_view(disposition).substr(0, disposition.find(';')));
    const std::string& file = name.empty() ? filename : name;
    out += "Content-Disposition: " + HeaderSafe(kind);
    if (!file.empty()) out += "; filename=" + QuotedString(file);
    out += "\r\n";
  }
  if (!description.empty()) out += "Content-Description: " + HeaderSafe(description) + "\r\n";
  if (!location.empty()) out += "Content-Location: " + EncodeHeaderText(location) + "\r\n";
  if (!contentId.empty()) out += "Content-ID: <" + HeaderSafe(contentId) + ">\r\n";
  return out;
}

std::string CMimeEntity::FormatHeaders(bool full) const {
  // Without full only the delimiter line is written, or nothing when there is no boundary.
  if (!full) return boundary.empty() ? "" : "--" + HeaderSafe(boundary) + "\r\n";
  std::string out = ContentHeaderLines();
  for (const auto& [key, value] : headerPairs) {
    // The Content-* fields were written above from the entity's own values.
    if (!IsFieldName(key) || key.rfind("content-", 0) == 0) continue;
    out += key + ": " + HeaderSafe(value) + "\r\n";
  }
  out += "\r\n";
  return out;
}

void CMimeEntity::WriteBodyText(CTextBuffer& target) const {
  // A decoded body is encoded on the way out by the codec its transfer encoding names; an encoded
  // body, or one with no matching codec, is written unchanged.
  const CMimeCodec* codec = encoded ? nullptr : CodecFor(*this);
  target.Append(codec ? codec->Encoded(body.View()) : std::string(body.View()));
}

void CMimeEntity::Write(CTextBuffer& target, const std::string& boundary, bool full) const {
  target.Append(FormatHeaders(full));
  WriteBodyText(target);
  // Children at or beyond kMaxMimeDepth are not written.
  if (depth >= kMaxMimeDepth) return;
  for (const auto& child : children) child->Write(target, boundary, true);
}

void CMimeEntity::WriteParts(CTextBuffer& target, const std::vector<const CMimeEntity*>& parts) const {
  const std::string delimiter = "--" + HeaderSafe(boundary);
  // For two parts the layout is: delimiter, part one, CR LF, delimiter, part two, CR LF, then the
  // delimiter followed by "--", each delimiter ended by CR LF; with no parts only the opening and
  // closing lines appear.
  target.Append(delimiter + "\r\n");
  bool first = true;
  for (const CMimeEntity* part : parts) {
    if (!first) target.Append("\r\n" + delimiter + "\r\n");
    first = false;
    part->Write(target, "", true);
  }
  target.Append("\r\n" + delimiter + "--\r\n");
}

// ---- multipart entities ------------------------------------------------------------------

CMimeAlternative::CMimeAlternative() {
  type = "multipart";
  subtype = "alternative";
}

std::string CMimeAlternative::FormatHeaders(bool full) const {
  // A multipart entity writes its own delimiters; the message's header block carries the
  // root's Content-Type.
  if (boundary.empty() || !full) return "";
  return ContentHeaderLines() + "\r\n";
}

void CMimeAlternative::SetBody(std::string_view text) {
  // Without a boundary, or at the depth limit, the text is kept whole as the body and no children
  // are made.
  if (boundary.empty() || depth >= kMaxMimeDepth) {
    body.SetCounted(text, kBodyGrowStep);
    return;
  }
  const std::string delimiter = "--" + boundary;
  const std::string closing = delimiter + "--";
  auto addPart = [&](std::size_t start, std::size_t end) {
    std::string_view partText = text.substr(start, end - start);
    CMimeEntity headers;
    headers.document = document;
    LineCursor cursor{partText};
    headers.ParseHeaders(cursor);
    // A part without a Content-Type is taken as plain text.
    if (headers.type.empty()) {
      headers.type = "text";
      headers.subtype = "plain";
    }
    MimeEntityPtr part = CreateMimeEntity(headers.type, headers.subtype);
    part->CopyFrom(headers);
    part->document = document;
    // depth plus one feeds the depth checks in the part's own SetBody and Write.
    part->depth = depth + 1;
    part->SetBody(cursor.Rest());
    children.push_back(std::move(part));
  };

  LineCursor cursor{text};
  std::size_t partStart = std::string_view::npos;
  while (!cursor.AtEnd()) {
    std::size_t lineStart = cursor.pos;
    bool last = false;
    // Lines are trimmed before comparing, so blanks after a delimiter still match; text before the
    // first delimiter never becomes a part.
    std::string line = Trim(NextLine(cursor, last));
    bool isClosing = line == closing;
    if (!isClosing && line != delimiter) continue;
    if (partStart != std::string_view::npos) {
      // The line break before a delimiter belongs to the delimiter.
      std::size_t end = lineStart;
      // For a part ending "abc", CR, LF before the delimiter, end moves back past LF and then CR,
      // leaving "abc".
      if (end > partStart && text[end - 1] == '\n') --end;
      if (end > partStart && text[end - 1] == '\r') --end;
      addPart(partStart, end);
    }
    // Anything after the closing delimiter is ignored.
    if (isClosing) return;
    partStart = cursor.pos;
  }
  // A message cut off before its closing delimiter keeps its last part.
  if (partStart != std::string_view::npos && partStart < text.size()) addPart(partStart, text.size());
}

void CMimeAlternative::Write(CTextBuffer& target, const std::string&, bool full) const {
  target.Append(FormatHeaders(full));
  std::vector<const CMimeEntity*> parts;
  // When plainPart or htmlPart is set, only those are written, plain first; otherwise the children
  // within the depth limit are written.
  if (plainPart || htmlPart) {
    if (plainPart) parts.push_back(plainPart.get());
    if (htmlPart) parts.push_back(htmlPart.get());
  } else if (depth < kMaxMimeDepth) {
    for (const auto& child : children) parts.push_back(child.get());
  }
  WriteParts(target, parts);
}

CMimeMixed::CMimeMixed() { subtype = "mixed"; }

void CMimeMixed::Write(CTextBuffer& target, const std::string&, bool full) const {
  target.Append(FormatHeaders(full));
  std::vector<const CMimeEntity*> parts;
  if (depth < kMaxMimeDepth)
    for (const auto& child : children) parts.push_back(child.get());
  WriteParts(target, parts);
}

CMimeMessageEntity::CMimeMessageEntity() : embedded(std::make_unique<CMimeDocument>()) {
  type = "message";
  subtype = "rfc822";
}

CMimeMessageEntity::~CMimeMessageEntity() = default;

void CMimeMessageEntity::SetBody(std::string_view text) {
  // The message as it stands is kept too, so that it can be saved or written again.
  body.SetCounted(text, kBodyGrowStep);
  // The embedded document gets depth plus one and is parsed only below kMaxMimeDepth; the raw text
  // is stored either way.
  embedded->depth = depth + 1;
  if (depth < kMaxMimeDepth) embedded->Parse(text, false);
}

void CMimeMessageEntity::Write(CTextBuffer& target, const std::string&, bool full) const {
  if (full) target.Append(ContentHeaderLines() + "\r\n");
  // The raw text from SetBody is written when there is any; otherwise the embedded document is
  // composed anew, with the current date.
  target.Append(body.Used() > 0 ? std::string(body.View()) : embedded->Compose());
}

MimeEntityPtr CreateMimeEntity(std::string_view type, std::string_view subtype) {
  // The comparisons are exact, so types must already be lower case, as ParseParameters makes them.
  if (type == "message" && subtype == "rfc822") return std::make_shared<CMimeMessageEntity>();
  if (type == "multipart" && subtype == "alternative") return std::make_shared<CMimeAlternative>();
  if (type == "multipart") {
    // Every other multipart subtype (related, signed, ...) is read and written as mixed is.
    auto entity = std::make_shared<CMimeMixed>();
    // The subtype as read is kept, so it is written back unchanged.
    entity->subtype.assign(subtype);
    return entity;
  }
  return std::make_shared<CMimeEntity>();
}
