// The MIME layer under the mail classes: a message tree (entities with header fields and a
// body of parts or text), typed readings of the fields (media types, dispositions, address
// lists, dates, encoded words) and the transfer codecs.
//
// GMime does the MIME work: it parses messages, field bodies, parameters (RFC 2231) and
// encoded words (RFC 2047). A parsed message is read from GMime's own tree: each entity's
// fields are taken in the order of the text (GMime keeps a message's Content-* fields with
// its body part), while bodies, parts and encapsulated messages are taken from the tree
// when first asked for. Messages to be written are built here, because the writer needs
// what GMime's tree does not do as such:
//  - every field in the order it was first created, including Content-* fields a caller set
//    on a message before its body exists (GMime keeps those in a second list and writes them
//    after all others, twice when the body part has its own);
//  - each body exactly as stored: leaf bodies are the parser's raw bytes, the top-level body
//    is cut from the original text;
//  - display names and subjects as bytes in the charset their encoded words named (GMime
//    hands out UTF-8 only);
//  - encoded words in the charset the caller names.
// Plain fields and the codecs are handled without GMime where the result is certain
// (plain_fields.h); mimepp_gmime.h names GMime's road for the rest.
// Assembled output always uses CRLF line ends and never lets a line break in a field value
// start a new field.
#pragma once

#include <ctime>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mimepp {

using String = std::string;

// Parsed trees and the walks over them stop at this depth; anything nested deeper is kept as
// one entity holding its body as stored.
constexpr int kMaxNestingDepth = 32;

struct MediaTypeCode {
  enum : int { kNull = 0, kUnknown = 1, kText = 2, kImage = 3, kAudio = 4, kVideo = 5, kApplication = 6,
               kMessage = 7, kMultipart = 8 };
};

struct TransferEncodingCode {
  enum : int { kNull = 0, k7bit = 1, k8bit = 2, kBinary = 3, kQuotedPrintable = 4, kBase64 = 5,
               kUuencode = 6, kUnknown = 7 };
};

struct Parameter {
  std::string name;
  std::string value;  // decoded, UTF-8
};

// A media type (Content-Type) or disposition (Content-Disposition) field body.
class MediaType {
 public:
  MediaType() = default;
  MediaType(std::string type, std::string subtype) : _type(std::move(type)), _subtype(std::move(subtype)) {}
  static MediaType parse(std::string_view text);

  int typeAsEnum() const;
  const std::string& type() const { return _type; }  // as written
  const std::string& subtype() const { return _subtype; }
  const std::vector<Parameter>& params() const { return _params; }
  std::string param(std::string_view name) const;  // "" when missing
  void setParam(const std::string& name, const std::string& utf8Value);
  // The field body, parameters folded and encoded per RFC 2231 where needed.
  std::string encode() const;

 private:
  friend class TreeBuilder;
  std::string _type, _subtype;
  std::vector<Parameter> _params;
};

class DispositionType {
 public:
  DispositionType() = default;
  explicit DispositionType(std::string type) : _type(std::move(type)) {}
  static DispositionType parse(std::string_view text);

  const std::string& type() const { return _type; }
  const std::vector<Parameter>& params() const { return _params; }
  std::string param(std::string_view name) const;
  void setParam(const std::string& name, const std::string& utf8Value);
  std::string encode() const;

 private:
  std::string _type;
  std::vector<Parameter> _params;
};

// One mailbox: the address as local part, at sign and domain; the display name as bytes in
// its charset ("" for a plain ASCII name).
struct Mailbox {
  std::string address;
  std::string displayName;
  std::string charset;
};

// One entry of an address list: a mailbox, or a group (its name only).
struct AddressEntry {
  bool isGroup = false;
  Mailbox mailbox;
  std::string groupName;
};

std::vector<AddressEntry> parseAddressList(std::string_view text);
// Display names in a charset other than "" and "us-ascii" become encoded words in that
// charset; others in UTF-8. The result is folded.
std::string encodeMailboxList(const std::vector<Mailbox>& list);

// Decodes RFC 2047 words. Returns the text in the charset of its encoded words (set in
// charset); "US-ASCII" for plain ASCII; UTF-8 text and "UTF-8" for anything else.
std::string decodeHeaderText(std::string_view raw, std::string& charset);
// Encodes text given in charset: plain ASCII stays, other text becomes encoded words in that
// charset (UTF-8 when the charset is empty or us-ascii).
std::string encodeHeaderText(std::string_view text, const std::string& charset);

class DateTime {
 public:
  DateTime();  // now, in the local zone
  DateTime(int year, int month, int day, int hour, int minute, int second, int zoneMinutes) {
    setValues(year, month, day, hour, minute, second, zoneMinutes);
  }
  static DateTime fromCalendarTime(std::time_t t);
  // RFC 2822 date-time text; false (values unchanged) when it is not one.
  bool parse(std::string_view text);
  // The local zone in force at that wall-clock time is filled in.
  void setValues(int year, int month, int day, int hour, int minute, int second);
  void setValues(int year, int month, int day, int hour, int minute, int second, int zoneMinutes);

  int year() const { return _year; }
  int month() const { return _month; }
  int day() const { return _day; }
  int hour() const { return _hour; }
  int minute() const { return _minute; }
  int second() const { return _second; }
  int zone() const { return _zone; }
  // "Thu, 06 Jul 2006 10:00:00 +0200"
  std::string asString() const;

 private:
  explicit DateTime(std::time_t t);
  int _year = 1970, _month = 1, _day = 1, _hour = 0, _minute = 0, _second = 0, _zone = 0;
};

// Transfer codecs. Encoded output uses CRLF line ends.
String encodeBase64(std::string_view data);
String encodeQuotedPrintable(std::string_view data);
// Decodes a body by its Content-Transfer-Encoding code (base64, quoted-printable,
// uuencode); any other code gives the data unchanged.
String decode(std::string_view data, int transferEncoding);
int transferEncodingFromText(std::string_view text);

// decode for a body that comes a piece at a time (base64 and quoted-printable; other codes
// pass the bytes through): a quartet or an escape split between pieces is carried into the
// next, so that the pieces decode as the whole would. Uuencoded bodies are decoded whole.
class PieceDecoder {
 public:
  explicit PieceDecoder(int transferEncoding);
  ~PieceDecoder();
  PieceDecoder(const PieceDecoder&) = delete;
  PieceDecoder& operator=(const PieceDecoder&) = delete;
  // Appends the piece's decoded bytes, as far as they are known, to out.
  void step(std::string_view piece, String& out);
  // Appends what the end of the body completes.
  void finish(String& out);
  // False where the encoding leaves the bytes as they are (7bit, 8bit, binary).
  bool decodes() const;

 private:
  struct State;
  std::unique_ptr<State> _state;
};

std::string newMessageId();  // "<...@host>"
std::string newBoundary();

// Line ends to CRLF.
String toCrlf(std::string_view text);

// Takes assembled text a piece at a time, so that a large message need never be whole in
// memory on its way out.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(std::string_view bytes) = 0;
};

// Gathers small writes into pieces of up to `capacity` bytes before they reach the sink under
// it: a file costs a system call a write, and a message is written a field at a time.
// flush() before the sink under it is read or finished.
class BufferedSink : public Sink {
 public:
  explicit BufferedSink(Sink& to, std::size_t capacity = 64 * 1024) : _to(to), _capacity(capacity) {}
  void write(std::string_view bytes) override;
  void flush();
  std::size_t pending() const { return _buffer.size(); }

 private:
  Sink& _to;
  std::size_t _capacity;
  std::string _buffer;
};

class StringSink : public Sink {
 public:
  explicit StringSink(String& out) : _out(out) {}
  void write(std::string_view bytes) override { _out.append(bytes); }

 private:
  String& _out;
};

// The content in a transfer encoding, as encodeBase64 (66), encodeQuotedPrintable (81) or
// toCrlf (anything else) give it, written to the sink a piece at a time.
void writeEncoded(Sink& out, std::string_view content, int choice);

// Bytes kept in a memory file rather than on this process's heap (a large attachment made for
// a message on its way out): written once, then read a piece at a time.
class MemoryFile : public Sink {
 public:
  MemoryFile();
  ~MemoryFile() override;
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  // Appends; a failure (no file, a full disk or memory) is kept and told by ok().
  void write(std::string_view bytes) override;
  bool ok() const { return _ok; }
  std::uint64_t size() const { return _size; }
  // Hands the bytes to each in pieces of at most `piece` bytes; false when they could not be
  // read.
  bool read(std::size_t piece, const std::function<void(std::string_view)>& each) const;

 private:
  int _fd;
  bool _ok;
  std::uint64_t _size = 0;
};

// The same encoding of bytes held in a memory file.
void writeEncoded(Sink& out, const MemoryFile& content, int choice);

class Field {
 public:
  Field(std::string name, std::string body) : _name(std::move(name)), _body(std::move(body)) {}
  const std::string& fieldName() const { return _name; }
  const std::string& fieldBody() const { return _body; }
  void setFieldBody(std::string body) { _body = std::move(body); }

 private:
  std::string _name;
  std::string _body;  // as written, folds kept, without the leading blank and the line end
};

// Header fields in order. Names are compared without regard to case; the first field of a
// name is the one found.
class Headers {
 public:
  // The fields of a header block, read up to its first empty line (a whole message may be
  // passed); a malformed block gives what could be read.
  static Headers parse(std::string_view block);

  int numFields() const { return static_cast<int>(_fields.size() - _first); }
  const Field& fieldAt(int i) const { return _fields[_first + static_cast<size_t>(i)]; }
  bool hasField(std::string_view name) const { return findField(name) != nullptr; }
  const Field* findField(std::string_view name) const;
  std::string fieldBody(std::string_view name) const;  // "" when missing
  // Sets the first field of the name, or appends one.
  void setFieldBody(std::string_view name, std::string body);
  void addField(std::string name, std::string body);
  void removeFields(std::string_view name);
  // Removes the first field, or the first field of the name, and hands it over; nothing
  // when there is none.
  std::optional<Field> takeFirstField();
  std::optional<Field> takeField(std::string_view name);
  void clear() {
    _fields.clear();
    _first = 0;
    _contentType = MediaType();
  }

  bool hasContentType() const { return hasField("Content-Type"); }
  // Parsed when the field is set.
  const MediaType& contentType() const { return _contentType; }
  // Sets Content-Type to the encoded media type.
  void setContentType(const MediaType& type);
  int contentTransferEncoding() const { return transferEncodingFromText(fieldBody("Content-Transfer-Encoding")); }

  // The header block without the empty line that ends it.
  String assemble() const;
  void assembleTo(String& out) const;

 private:
  friend class TreeBuilder;
  void changed(std::string_view name);

  std::vector<Field>::iterator begin() { return _fields.begin() + static_cast<std::ptrdiff_t>(_first); }
  std::vector<Field>::const_iterator begin() const { return _fields.begin() + static_cast<std::ptrdiff_t>(_first); }

  // The fields from _first on; those before it were taken out and are dropped when they
  // come to outnumber the rest.
  std::vector<Field> _fields;
  size_t _first = 0;
  MediaType _contentType;
};

class BodyPart;
class Message;
class TreeBuilder;
struct ParsedSource;

// A body is either built (text or parts set by the caller) or read from a parsed message.
// A read body takes its text, parts and encapsulated message from the parser's own tree when
// they are first asked for; what is never asked for is never copied. Copies are plain built
// bodies.
class Body {
 public:
  Body();
  Body(const Body& other);
  Body& operator=(const Body& other);
  Body(Body&&) noexcept;
  Body& operator=(Body&&) noexcept;
  ~Body();

  // The body as stored (parsed), or the text to write for a leaf.
  const String& text() const;
  // The same text as a copy of its own; a parsed body not read yet is not kept besides, so
  // that a large body is in memory once.
  String textCopy() const;
  // The body as stored, where it lies in the parsed message's text, while that text is at
  // hand and the body was not read or set; keep then holds what the bytes need to stay valid.
  std::optional<std::string_view> storedInPlace(std::shared_ptr<const void>& keep) const;
  void setText(String text);

  int numBodyParts() const;
  const BodyPart& bodyPartAt(int i) const;
  void addBodyPart(BodyPart part);

  // The encapsulated message of a message/* entity, when one was parsed.
  const Message* message() const;

 private:
  friend class TreeBuilder;
  void readText() const;
  void readParts() const;

  mutable String _text;
  mutable std::vector<BodyPart> _parts;
  mutable std::unique_ptr<Message> _message;
  std::unique_ptr<ParsedSource> _source;  // null for a built body
};

class Entity {
 public:
  Entity() = default;
  Entity(const Entity&) = default;
  Entity& operator=(const Entity&) = default;
  // Moved, never copied, when a vector of parts grows.
  Entity(Entity&&) noexcept = default;
  Entity& operator=(Entity&&) noexcept = default;
  virtual ~Entity() = default;
  Headers& headers() { return _headers; }
  const Headers& headers() const { return _headers; }
  Body& body() { return _body; }
  const Body& body() const { return _body; }

  // The entity's whole text: header block, empty line, body. A body with parts and no stored
  // text is assembled from its parts with the boundary of its Content-Type.
  String assemble() const;
  void assembleTo(String& out) const;

 protected:
  friend class TreeBuilder;
  Headers _headers;
  Body _body;
};

class BodyPart : public Entity {};

class Message : public Entity {
 public:
  Message() = default;
  explicit Message(String text) : _text(std::make_shared<String>(std::move(text))), _view(*_text) {}
  // Reads the text where it lies, which the caller leaves unchanged while the message is.
  explicit Message(std::shared_ptr<String> text) : _text(std::move(text)), _view(*_text) {}
  // The same over bytes the caller owns (a mapped file, say), which stay unchanged and in place
  // while the message or a body read from it is.
  // readPast hears of the bytes the parser has read past, so that a mapped file's pages may go
  // as it reads on.
  static Message InPlace(std::string_view text, std::function<void(std::string_view)> readPast = {});
  void setText(String text) {
    _text = std::make_shared<String>(std::move(text));
    _view = *_text;
  }
  std::string_view text() const { return _view; }
  // Builds the tree from the text given; a malformed text gives what could be read.
  void parse();

 private:
  std::shared_ptr<String> _text;  // null when the text lies in the caller's bytes
  std::string_view _view;
  std::function<void(std::string_view)> _readPast;
};

}  // namespace mimepp
