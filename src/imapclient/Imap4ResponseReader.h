// Reads IMAP server lines, parses each one and hands the response object chosen by its
// keyword to the owner, until a tagged reply or a continuation request ends the command.
//
// Bounds on what a server can make the reader hold, so that a hostile or broken server
// cannot exhaust memory or the stack:
//   - one literal kept in memory, and all such literals of one line together, at most
//     kMaxLiteralBytes (256 MiB; setMaxLiteralBytes changes it);
//   - the bytes of one line outside its literals at most kMaxLineBytes (8 MiB);
//   - parenthesised lists nested at most kMaxDepth (64) deep.
// With a spool (setLiteralSpool), the message of a FETCH (its BODY[] or RFC822 literal) from a
// given size on goes into a file of the spool as it arrives instead of into memory, up to the
// spool's own bound; such a literal is counted against neither memory bound. One beyond the
// spool's bound is read and dropped as it arrives (Imap4FetchResponse::passedOverSize), so
// that the other messages of the answer still come.
// Input beyond these bounds fails the line with code 9 "Bad IMAP4 response" before anything of
// the literal is held; a spool that cannot keep a literal fails it with code 2 and the errno.
// The connection is then out of step and must be dropped by the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "imapclient/ClientError.h"
#include "imapclient/Imap4Response.h"

class BufferedSocket;

// Where the reader takes its bytes from: the connection, or memory in tests and tools.
class Imap4ByteSource {
 public:
  virtual ~Imap4ByteSource() = default;
  // Next byte as 0-255 without consuming it; -1 at the end or on failure.
  virtual int peekByte() = 0;
  // Next byte as 0-255, consumed; -1 at the end or on failure.
  virtual int readByte() = 0;
  // Appends up to count bytes to out; returns the number appended, fewer only at the end.
  virtual std::size_t readBytes(std::string& out, std::size_t count);
};

class Imap4SocketSource : public Imap4ByteSource {
 public:
  explicit Imap4SocketSource(BufferedSocket& stream) : stream_(stream) {}
  int peekByte() override;
  int readByte() override;
  std::size_t readBytes(std::string& out, std::size_t count) override;

 private:
  BufferedSocket& stream_;
};

class Imap4MemorySource : public Imap4ByteSource {
 public:
  explicit Imap4MemorySource(std::string_view data) : data_(data) {}
  int peekByte() override {
    return pos_ < data_.size() ? static_cast<unsigned char>(data_[pos_]) : -1;
  }
  int readByte() override {
    return pos_ < data_.size() ? static_cast<unsigned char>(data_[pos_++]) : -1;
  }
  std::size_t readBytes(std::string& out, std::size_t count) override;
  std::size_t remaining() const { return data_.size() - pos_; }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

// What the reader needs of its owner (the client): a place for the responses and the
// owner's current error code, so that "Connection dropped" does not hide a cause that a
// lower layer already reported.
class Imap4ResponseOwner {
 public:
  virtual ~Imap4ResponseOwner() = default;
  virtual void addResponse(std::unique_ptr<Imap4Response> response) = 0;
  virtual std::int32_t ownerErrorCode() const = 0;
};

// Where the reader keeps large message literals.
class Imap4LiteralSpool {
 public:
  virtual ~Imap4LiteralSpool() = default;
  // Makes a new file and has fill write the literal into the descriptor; the file's name, or ""
  // with errno set (and no file left) when that failed.
  virtual std::string keep(const std::function<bool(int fd)>& fill) = 0;
};

// One node of the parse tree of a line: a list (children) or a text (atom, quoted string or
// literal); NIL is an atom with the nil flag.
struct Imap4ParseNode {
  Imap4ParseNode* parent = nullptr;
  std::vector<std::unique_ptr<Imap4ParseNode>> children;
  int depth = 0;
  bool nil = false;
  bool list = false;
  std::string text;
  std::unique_ptr<Imap4SpooledLiteral> spooled;  // the text, when it went to the spool
  std::uint64_t passedOver = 0;                  // the size of a message literal over the spool's bound, dropped

  Imap4ParseNode* addChild(bool isList);
  const Imap4ParseNode* child(std::size_t index) const {
    return index < children.size() ? children[index].get() : nullptr;
  }
};

class Imap4ResponseReader {
 public:
  static constexpr std::size_t kMaxLiteralBytes = std::size_t{256} << 20;
  static constexpr std::size_t kMaxLineBytes = std::size_t{8} << 20;
  static constexpr int kMaxDepth = 64;
  // The largest literal IMAP announces: its length is a 32-bit number.
  static constexpr std::uint64_t kLargestMessage = 0xFFFFFFFFull;

  Imap4ResponseReader() = default;
  virtual ~Imap4ResponseReader() = default;
  Imap4ResponseReader(const Imap4ResponseReader&) = delete;
  Imap4ResponseReader& operator=(const Imap4ResponseReader&) = delete;

  void setOwner(Imap4ResponseOwner* owner) { owner_ = owner; }
  void setErrorHandler(ErrorHandler* handler) { handler_ = handler; }
  void setTrace(bool on) { trace_ = on; }
  // Lowers (or raises) the literal bound of this reader.
  void setMaxLiteralBytes(std::size_t bytes) { maxLiteralBytes_ = bytes; }
  // Message literals of at least `from` bytes go to spool (not owned; null for none), each at
  // most maxBytes.
  void setLiteralSpool(Imap4LiteralSpool* spool, std::uint64_t from, std::uint64_t maxBytes) {
    spool_ = spool;
    spoolFrom_ = from;
    spoolMaxBytes_ = maxBytes;
  }

  // Reads lines until a tagged OK, NO or BAD or a continuation request: 0; -1 on failure
  // (the responses of the lines before stay with the owner).
  int readResponses(BufferedSocket& stream);
  int readResponses(Imap4ByteSource& source);
  // Reads exactly one line: 1 for an untagged line, 0 for a tagged one or a continuation,
  // -1 on failure.
  int readGreeting(BufferedSocket& stream);
  int readGreeting(Imap4ByteSource& source);

  // Tag of the line that ended the last readResponses ("" when none did).
  const std::string& lastTag() const { return tag_; }

 private:
  int readLine();
  int dispatch();
  bool fail(std::int32_t code);

  int next();
  int peek();
  bool expect(int byte);
  bool readRest(std::string& out);

  bool parseValue(Imap4ParseNode* parent, int c);
  bool parseList(Imap4ParseNode* list);
  bool parseQuoted(Imap4ParseNode* node);
  bool parseLiteral(Imap4ParseNode* node);
  bool spoolLiteral(Imap4ParseNode* node, std::uint64_t size);
  bool passOverLiteral(Imap4ParseNode* node, std::uint64_t size);
  bool parseAtom(Imap4ParseNode* node, int first);
  bool parseValuesToEnd();
  bool parseListLine();
  bool parseFetchLine();

  std::unique_ptr<Imap4Response> makeFetch();
  std::unique_ptr<Imap4Response> makeList(bool lsub);

  Imap4ResponseOwner* owner_ = nullptr;
  bool trace_ = false;
  std::string tag_;
  std::string keyword_;
  std::string rest_;
  std::uint32_t number_ = 0;
  std::unique_ptr<Imap4ParseNode> root_;
  ErrorHandler* handler_ = nullptr;

  Imap4ByteSource* source_ = nullptr;
  std::size_t lineBytes_ = 0;
  std::size_t literalBytes_ = 0;
  std::size_t maxLiteralBytes_ = kMaxLiteralBytes;
  Imap4LiteralSpool* spool_ = nullptr;
  std::uint64_t spoolFrom_ = 0;
  std::uint64_t spoolMaxBytes_ = 0;
  bool messageItem_ = false;  // the value being parsed is a FETCH's message
  std::string traceLine_;
};
