// Parsed IMAP server responses. The reader makes one object per server line whose keyword
// it knows; callers find them by name (compared without regard to case) and read the
// fields. Texts that the server may leave out are "" when absent unless a field says it
// distinguishes NIL (std::optional, or a null pointer).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class Imap4Response {
 public:
  explicit Imap4Response(const char* name) : name_(name) {}
  virtual ~Imap4Response() = default;
  Imap4Response(const Imap4Response&) = delete;
  Imap4Response& operator=(const Imap4Response&) = delete;

  const char* name() const { return name_.c_str(); }
  // Name compared without regard to case.
  bool isNamed(const char* name) const;

 private:
  std::string name_;
};

// Base of the responses that carry a response code and a text (OK, NO, BAD, PREAUTH, BYE
// and continuation requests). The response code is the bare text between the brackets.
class Imap4TextResponse : public Imap4Response {
 public:
  Imap4TextResponse(const char* name, std::string responseCode, std::string text)
      : Imap4Response(name), responseCode_(std::move(responseCode)), text_(std::move(text)) {}
  const std::string& responseCode() const { return responseCode_; }
  const std::string& text() const { return text_; }

 private:
  std::string responseCode_;
  std::string text_;
};

class Imap4ContinuationResponse : public Imap4TextResponse {
 public:
  Imap4ContinuationResponse(std::string code, std::string text)
      : Imap4TextResponse("Continuation", std::move(code), std::move(text)) {}
};

// OK; NO and BAD derive from it, so the same accessors read all three.
class Imap4OkResponse : public Imap4TextResponse {
 public:
  Imap4OkResponse(std::string tag, std::string code, std::string text)
      : Imap4OkResponse("OK", std::move(tag), std::move(code), std::move(text)) {}
  // "*" for an untagged response.
  const std::string& tag() const { return tag_; }
  bool isTagged() const { return tag_ != "*"; }

 protected:
  Imap4OkResponse(const char* name, std::string tag, std::string code, std::string text)
      : Imap4TextResponse(name, std::move(code), std::move(text)), tag_(std::move(tag)) {}

 private:
  std::string tag_;
};

class Imap4NoResponse : public Imap4OkResponse {
 public:
  Imap4NoResponse(std::string tag, std::string code, std::string text)
      : Imap4OkResponse("NO", std::move(tag), std::move(code), std::move(text)) {}
};

class Imap4BadResponse : public Imap4OkResponse {
 public:
  Imap4BadResponse(std::string tag, std::string code, std::string text)
      : Imap4OkResponse("BAD", std::move(tag), std::move(code), std::move(text)) {}
};

class Imap4PreauthResponse : public Imap4TextResponse {
 public:
  Imap4PreauthResponse(std::string code, std::string text)
      : Imap4TextResponse("PREAUTH", std::move(code), std::move(text)) {}
};

class Imap4ByeResponse : public Imap4TextResponse {
 public:
  Imap4ByeResponse(std::string code, std::string text)
      : Imap4TextResponse("BYE", std::move(code), std::move(text)) {}
};

class Imap4CapabilityResponse : public Imap4Response {
 public:
  explicit Imap4CapabilityResponse(std::vector<std::string> words)
      : Imap4Response("CAPABILITY"), words_(std::move(words)) {}
  int count() const { return static_cast<int>(words_.size()); }
  // "" for an index outside the list.
  const char* capability(int index) const;
  // Whether the server named this capability (compared without regard to case).
  bool has(const char* capability) const;

 private:
  std::vector<std::string> words_;
};

class Imap4ListResponse : public Imap4Response {
 public:
  Imap4ListResponse(std::string mailbox, char delimiter, std::vector<std::string> attributes)
      : Imap4ListResponse("LIST", std::move(mailbox), delimiter, std::move(attributes)) {}
  // UTF-8.
  const std::string& mailbox() const { return mailbox_; }
  // 0 for NIL.
  char delimiter() const { return delimiter_; }
  int attributeCount() const { return static_cast<int>(attributes_.size()); }
  const char* attribute(int index) const;
  bool hasAttribute(const char* name) const;
  bool hasNoinferiors() const { return hasAttribute("\\Noinferiors"); }
  bool hasNoselect() const { return hasAttribute("\\Noselect"); }

 protected:
  Imap4ListResponse(const char* name, std::string mailbox, char delimiter,
                    std::vector<std::string> attributes)
      : Imap4Response(name),
        mailbox_(std::move(mailbox)),
        delimiter_(delimiter),
        attributes_(std::move(attributes)) {}

 private:
  std::string mailbox_;
  char delimiter_;
  std::vector<std::string> attributes_;
};

class Imap4LsubResponse : public Imap4ListResponse {
 public:
  Imap4LsubResponse(std::string mailbox, char delimiter, std::vector<std::string> attributes)
      : Imap4ListResponse("LSUB", std::move(mailbox), delimiter, std::move(attributes)) {}
};

class Imap4StatusResponse : public Imap4Response {
 public:
  Imap4StatusResponse() : Imap4Response("STATUS") {}
  std::string mailbox;  // UTF-8
  std::uint32_t messages = 0;
  std::uint32_t recent = 0;
  std::uint32_t uidNext = 0;
  std::uint32_t uidValidity = 0;
  std::uint32_t unseen = 0;
};

class Imap4SearchResponse : public Imap4Response {
 public:
  explicit Imap4SearchResponse(std::vector<std::uint32_t> numbers)
      : Imap4Response("SEARCH"), numbers_(std::move(numbers)) {}
  int count() const { return static_cast<int>(numbers_.size()); }
  // 0 for an index outside the list.
  std::uint32_t item(int index) const;

 private:
  std::vector<std::uint32_t> numbers_;
};

class Imap4FlagsResponse : public Imap4Response {
 public:
  explicit Imap4FlagsResponse(std::vector<std::string> flags)
      : Imap4Response("FLAGS"), flags_(std::move(flags)) {}
  int count() const { return static_cast<int>(flags_.size()); }
  const char* flag(int index) const;

 private:
  std::vector<std::string> flags_;
};

// EXISTS; RECENT and EXPUNGE derive from it.
class Imap4ExistsResponse : public Imap4Response {
 public:
  explicit Imap4ExistsResponse(std::uint32_t number) : Imap4ExistsResponse("EXISTS", number) {}
  std::uint32_t number() const { return number_; }

 protected:
  Imap4ExistsResponse(const char* name, std::uint32_t number)
      : Imap4Response(name), number_(number) {}

 private:
  std::uint32_t number_;
};

class Imap4RecentResponse : public Imap4ExistsResponse {
 public:
  explicit Imap4RecentResponse(std::uint32_t number) : Imap4ExistsResponse("RECENT", number) {}
};

class Imap4ExpungeResponse : public Imap4ExistsResponse {
 public:
  explicit Imap4ExpungeResponse(std::uint32_t number)
      : Imap4ExistsResponse("EXPUNGE", number) {}
};

class Imap4FetchFlags {
 public:
  int count() const { return static_cast<int>(flags_.size()); }
  // "" for an index outside the list.
  const char* flag(int index) const;
  bool has(const char* flag) const;
  std::vector<std::string>& items() { return flags_; }

 private:
  std::vector<std::string> flags_;
};

// INTERNALDATE. The defaults (1970-01-01 00:00:00 +0000, valid) hold until an item was
// parsed; a text that does not parse gives the defaults with valid false.
struct Imap4InternalDate {
  bool defaulted = true;
  bool valid = true;
  std::string text;  // at most 27 characters of the item
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int zone = 0;  // minutes east of UTC

  // Applies the date grammar to text (day-month-year time zone).
  void parse(const std::string& value);
};

struct Imap4Address {
  std::optional<std::string> name;
  std::optional<std::string> route;
  std::optional<std::string> mailbox;
  std::optional<std::string> host;
};

struct Imap4Envelope {
  std::optional<std::string> date, subject, inReplyTo, messageId;
  // nullopt for NIL.
  std::optional<std::vector<Imap4Address>> from, sender, replyTo, to, cc, bcc;
};

struct Imap4BodyStructure {
  std::optional<std::string> type;  // "MULTIPART" for a multipart
  std::optional<std::string> subtype;
  std::vector<std::pair<std::string, std::string>> parameters;
  std::vector<std::pair<std::string, std::string>> dispositionParameters;
  std::unique_ptr<Imap4Envelope> envelope;  // message/rfc822 only
  std::vector<std::unique_ptr<Imap4BodyStructure>> parts;
  std::optional<std::string> id, description, encoding, md5, disposition;
  std::uint32_t size = 0;
  std::uint32_t lines = 0;
};

// A literal kept in a file of a spool. The file goes with the object unless its name was taken.
class Imap4SpooledLiteral {
 public:
  Imap4SpooledLiteral(std::string path, std::uint64_t size) : path_(std::move(path)), size_(size) {}
  Imap4SpooledLiteral(const Imap4SpooledLiteral&) = delete;
  Imap4SpooledLiteral& operator=(const Imap4SpooledLiteral&) = delete;
  ~Imap4SpooledLiteral();

  const std::string& path() const { return path_; }
  std::uint64_t size() const { return size_; }
  // The file's name; from now on the caller owns the file.
  std::string take();

 private:
  std::string path_;
  std::uint64_t size_;
};

class Imap4FetchResponse : public Imap4Response {
 public:
  explicit Imap4FetchResponse(std::uint32_t sequence)
      : Imap4Response("FETCH"), sequence_(sequence) {}

  std::uint32_t sequence() const { return sequence_; }
  // Byte items: null when absent.
  const std::string* rfc822() const { return rfc822_ ? &*rfc822_ : nullptr; }
  const std::string* rfc822Header() const { return rfc822Header_ ? &*rfc822Header_ : nullptr; }
  const std::string* rfc822Text() const { return rfc822Text_ ? &*rfc822Text_ : nullptr; }
  std::uint32_t rfc822Size() const { return rfc822Size_; }
  std::uint32_t uid() const { return uid_; }
  const Imap4FetchFlags* flags() const { return flags_ ? &*flags_ : nullptr; }
  const Imap4InternalDate& internalDate() const { return internalDate_; }
  const Imap4Envelope* envelope() const { return envelope_.get(); }
  const Imap4BodyStructure* bodyStructure() const { return bodyStructure_.get(); }
  // The first BODY[section]<origin> item: section text, origin, bytes (null when absent or
  // NIL).
  const std::string& bodySection() const { return bodySection_; }
  std::uint32_t bodyOrigin() const { return bodyOrigin_; }
  const std::string* body() const { return body_ ? &*body_ : nullptr; }
  // The message (BODY[] or RFC822) when the reader kept it in a file instead: then neither
  // body() nor rfc822() holds it.
  Imap4SpooledLiteral* messageFile() { return messageFile_.get(); }
  const Imap4SpooledLiteral* messageFile() const { return messageFile_.get(); }
  // The size of the message when it was larger than the spool's bound and passed over: then
  // no item holds it. 0 otherwise.
  std::uint64_t passedOverSize() const { return passedOverSize_; }

 private:
  friend class Imap4ResponseReader;
  std::uint32_t sequence_;
  Imap4InternalDate internalDate_;
  std::optional<std::string> rfc822_, rfc822Header_, rfc822Text_;
  std::uint32_t rfc822Size_ = 0;
  std::optional<Imap4FetchFlags> flags_;
  std::unique_ptr<Imap4Envelope> envelope_;
  std::unique_ptr<Imap4BodyStructure> bodyStructure_;
  std::string bodySection_;
  std::uint32_t bodyOrigin_ = 0;
  std::optional<std::string> body_;
  std::unique_ptr<Imap4SpooledLiteral> messageFile_;
  std::uint64_t passedOverSize_ = 0;
  bool bodySeen_ = false;
  std::uint32_t uid_ = 0;
};

class Imap4AnnotationEntry {
 public:
  explicit Imap4AnnotationEntry(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  // Attribute compared exactly; "" when absent or NIL.
  const char* value(const char* attribute) const;
  void add(std::string attribute, std::optional<std::string> value) {
    values_.emplace_back(std::move(attribute), std::move(value));
  }

 private:
  std::string name_;
  std::vector<std::pair<std::string, std::optional<std::string>>> values_;
};

class Imap4AnnotationResponse : public Imap4Response {
 public:
  explicit Imap4AnnotationResponse(std::string mailbox)
      : Imap4Response("ANNOTATE"), mailbox_(std::move(mailbox)) {}
  // As the server sent it (modified UTF-7).
  const std::string& mailbox() const { return mailbox_; }
  int count() const { return static_cast<int>(entries_.size()); }
  // Entry name compared exactly; null when absent.
  const Imap4AnnotationEntry* findEntry(const char* entry) const;
  Imap4AnnotationEntry& addEntry(std::string name);

 private:
  std::string mailbox_;
  std::vector<Imap4AnnotationEntry> entries_;
};

// ACL and MYRIGHTS (the latter as the one pair ("myrights", rights)).
class Imap4AclResponse : public Imap4Response {
 public:
  explicit Imap4AclResponse(std::string mailbox)
      : Imap4Response("ACL"), mailbox_(std::move(mailbox)) {}
  // As the server sent it (modified UTF-7).
  const std::string& mailbox() const { return mailbox_; }
  int count() const { return static_cast<int>(pairs_.size()); }
  // Null for an index outside the list.
  const char* identifier(int index) const;
  const char* rights(int index) const;
  void add(std::string identifier, std::string rights) {
    pairs_.emplace_back(std::move(identifier), std::move(rights));
  }

 private:
  std::string mailbox_;
  std::vector<std::pair<std::string, std::string>> pairs_;
};
