// Value types that carry an Internet message between the MIME layer and the rest of the
// system. No global state, no locks, no errors: a missing value is an empty text or a default.
#pragma once

#include "mail/mimepp.h"
#include "platform/win/wintypes.h"

#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mail {

// A text with the charset its bytes are in.
class Text {
 public:
  Text() = default;
  Text(std::string text, std::string charset) : _text(std::move(text)), _charset(std::move(charset)) {}
  Text(std::string text, std::string charset, std::string language)
      : _text(std::move(text)), _charset(std::move(charset)), _language(std::move(language)) {}
  Text(const Text&) = default;
  Text& operator=(const Text&) = default;
  Text(Text&&) noexcept = default;
  Text& operator=(Text&&) noexcept = default;
  virtual ~Text() = default;

  void set(const std::string& text, const std::string& charset);
  void set(const std::string& text, const std::string& charset, const std::string& language);
  // Keeps a text whose charset has a code page; converts any other to UTF-8. A text that
  // cannot be converted is kept as given, under its own charset, with code page 0.
  void setFromCharset(std::string text, const std::string& charset, const std::string& language);
  // The text converted from its own charset (UTF-8 when it has none) into charset;
  // unchanged when that fails.
  std::string textInCharset(const std::string& charset) const;
  std::string textInCharset() const { return textInCharset(_charset); }

  // A large body left where it lies in the parsed message, in the transfer encoding it came
  // in: text() decodes it when first asked, and a writer may read it a piece at a time
  // instead (stored()), so that it need never be whole in memory.
  struct Stored {
    std::string_view bytes;
    int transferEncoding = 0;
    std::shared_ptr<const void> keep;  // what keeps the bytes where they are
  };
  void setStored(Stored stored, const std::string& charset, int codePage, const std::string& language);
  // Each decoded piece of a stored body, in order, while use answers true; done (if set) hears
  // of each piece of the stored bytes once it is decoded, so that their pages may go.
  static bool EachPiece(const Stored& stored, const std::function<bool(std::string_view)>& use,
                        const std::function<void(std::string_view)>& done, std::size_t piece = std::size_t{1} << 20);
  // The stored body while text() has not read it; null otherwise.
  const Stored* stored() const { return _stored.get(); }
  bool empty() const { return _stored ? _stored->bytes.empty() : _text.empty(); }

  const std::string& text() const;
  // The text moved out, none left.
  std::string takeText() {
    text();
    return std::exchange(_text, std::string());
  }
  const std::string& charset() const { return _charset; }
  const std::string& charset() { return _charset; }
  const std::string& language() const { return _language; }
  int codePage() const { return _codePage; }

 private:
  mutable std::string _text;
  mutable std::shared_ptr<const Stored> _stored;
  std::string _charset;
  std::string _language;
  int _codePage = 0;
};

class Address {
 public:
  Address() = default;
  Address(const std::string& address, const std::string& name, const std::string& charset)
      : _address(address), _name(name), _charset(charset) {}
  Address(const Address&) = default;
  Address& operator=(const Address&) = default;
  virtual ~Address() = default;

  void set(const std::string& address, const std::string& name, const std::string& charset) {
    _address = address;
    _name = name;
    _charset = charset;
  }
  const std::string& address() const { return _address; }
  const std::string& name() const { return _name; }
  // Empty or "us-ascii" (any case) means a plain name.
  const std::string& charset() const { return _charset; }

 private:
  std::string _address;
  std::string _name;
  std::string _charset;
};

class AddressList {
 public:
  AddressList() = default;
  AddressList(const AddressList& other);
  AddressList& operator=(const AddressList& other);
  virtual ~AddressList() = default;

  int count() const { return static_cast<int>(_items.size()); }
  // 0 <= i < count() is the caller's duty.
  const Address& get(int i) const { return *_items[static_cast<size_t>(i)]; }
  void add(const Address& address) { _items.push_back(std::make_unique<Address>(address)); }

 private:
  std::vector<std::unique_ptr<Address>> _items;
};

class Attachment {
 public:
  Attachment() = default;
  Attachment(const Attachment&) = default;
  Attachment& operator=(const Attachment&) = default;
  Attachment(Attachment&&) = default;
  Attachment& operator=(Attachment&&) = default;

  // -1 after construction; 81 ('Q') writes quoted-printable, anything else base64.
  int transferEncoding = -1;

  const std::string& type() const { return _type; }
  const std::string& subtype() const { return _subtype; }
  const std::string& charset() const { return _charset; }
  const std::string& fileName() const { return _fileName; }
  const std::string& description() const { return _description; }
  // Empty means "attachment".
  const std::string& disposition() const { return _disposition; }
  // A large content is left where it lies in the parsed message (as Text::Stored) until it is
  // first asked for; a writer may read stored() a piece at a time instead.
  const mimepp::String& content() const;
  // Content kept in a memory file instead (content() is then empty); written from there.
  const std::shared_ptr<const mimepp::MemoryFile>& contentFile() const { return _contentFile; }
  size_t size() const { return _contentFile ? static_cast<size_t>(_contentFile->size()) : content().size(); }
  void setStored(Text::Stored stored) {
    _content.clear();
    _contentFile.reset();
    _stored = std::make_shared<const Text::Stored>(std::move(stored));
  }
  const Text::Stored* stored() const { return _stored.get(); }

  void mediaType(const std::string& type, const std::string& subtype) {
    _type = type;
    _subtype = subtype;
  }
  void charset(const std::string& charset) { _charset = charset; }
  void fileName(const std::string& fileName) { _fileName = fileName; }
  void description(const std::string& description) { _description = description; }
  void disposition(const std::string& disposition) { _disposition = disposition; }
  void content(const mimepp::String& content) {
    _stored.reset();
    _contentFile.reset();
    _content = content;
  }
  void content(mimepp::String&& content) {
    _stored.reset();
    _contentFile.reset();
    _content = std::move(content);
  }
  void content(std::shared_ptr<const mimepp::MemoryFile> file) {
    _stored.reset();
    _content.clear();
    _contentFile = std::move(file);
  }
  // Hands the content over without a copy, leaving the attachment's empty.
  mimepp::String takeContent() {
    content();
    return std::exchange(_content, mimepp::String());
  }

 private:
  std::string _type;
  std::string _subtype;
  std::string _charset;
  std::string _fileName;
  std::string _description;
  std::string _disposition;
  mutable mimepp::String _content;
  mutable std::shared_ptr<const Text::Stored> _stored;
  std::shared_ptr<const mimepp::MemoryFile> _contentFile;
};

class AttachmentList {
 public:
  AttachmentList() = default;
  AttachmentList(const AttachmentList& other);
  AttachmentList& operator=(const AttachmentList& other);
  virtual ~AttachmentList() = default;

  int count() const { return static_cast<int>(_items.size()); }
  // Null when i is out of range; the list keeps ownership.
  Attachment* get(int i);
  void add(const Attachment& attachment) { _items.push_back(std::make_unique<Attachment>(attachment)); }
  void add(Attachment&& attachment) { _items.push_back(std::make_unique<Attachment>(std::move(attachment))); }
  // Unlinks entry i without destroying it: ownership passes to the caller, who holds the
  // pointer from get(i) and deletes it. Out of range: nothing happens.
  void remove(int i);

 private:
  std::list<std::unique_ptr<Attachment>> _items;
};

// A local date and time with its offset from UTC.
class Date {
 public:
  Date();
  // Copies the seven values only; dateTime and the display text stay the target's own.
  Date(const Date& other);
  Date& operator=(const Date& other);
  virtual ~Date() = default;
  virtual const std::string& displayString();

  void setCurrent();
  void setValues(int year, int month, int day, int hour, int minute, int second, int zone);
  // The local zone in force at that time is filled in.
  void setValues(int year, int month, int day, int hour, int minute, int second);
  // The local time of a UTC FILETIME by the zone rules for that date.
  void SetValue(FILETIME& utc);
  // The values as a UTC FILETIME, to the second; {0, 0} for values that name no time
  // (month 13, year before 1601).
  void GetAsFileTime(FILETIME* out) const;

  int year() const { return _year; }
  int month() const { return _month; }
  int day() const { return _day; }
  int hour() const { return _hour; }
  int minute() const { return _minute; }
  int second() const { return _second; }
  // Local time minus UTC in minutes, east positive.
  int zone() const { return _zone; }
  mimepp::DateTime& dateTime() { return _dateTime; }

 private:
  void copyValues(const Date& other);

  mimepp::DateTime _dateTime;
  int _year = 0, _month = 0, _day = 0, _hour = 0, _minute = 0, _second = 0, _zone = 0;
  std::string _display;
};

}  // namespace mail
