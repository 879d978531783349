/*
 * Reads IMAP server responses one line at a time from a byte source (a socket or an in-memory
 * string), turns each line into an Imap4Response and hands it to owner_. readLine splits off the
 * tag, an optional message number and the keyword. FETCH, LIST, LSUB, STATUS, ACL, MYRIGHTS and
 * ANNOTATION lines are parsed into a tree of Imap4ParseNode values, while other lines keep their
 * text in rest_. dispatch then builds the response and tells readResponses whether to read on. A
 * fetched message's literal may be written to a spool file, or read and dropped, instead of being
 * held in memory.
 */
#include "imapclient/Imap4ResponseReader.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "imapclient/BufferedSocket.h"
#include "imapclient/Imap4Trace.h"
#include "imapclient/ProtocolEncodings.h"
#include "platform/win/ascii.h"

namespace {

enum : unsigned char { kAtom = 1, kDigit = 2, kLetter = 4 };

constexpr std::array<unsigned char, 256> makeClasses() {
  std::array<unsigned char, 256> t{};
  for (int c = '!'; c <= '~'; ++c) {
    if (c != '"' && c != '%' && c != '(' && c != ')' && c != '*' && c != '\\' && c != '{')
      t[c] |= kAtom;
  }
  for (int c = '0'; c <= '9'; ++c) t[c] |= kDigit;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] |= kLetter;
  for (int c = 'a'; c <= 'z'; ++c) t[c] |= kLetter;
  return t;
}
constexpr std::array<unsigned char, 256> kClasses = makeClasses();

// The c >= 0 test lets the negative end-of-input value from peek or next read as "not an atom"
// instead of indexing the table.
bool isAtom(int c) { return c >= 0 && (kClasses[c] & kAtom); }
bool isDigit(int c) { return c >= 0 && (kClasses[c] & kDigit); }
bool isLetter(int c) { return c >= 0 && (kClasses[c] & kLetter); }


// Unsigned decimal that fits 32 bits; false for anything else.
bool parseNumber(const std::string& text, std::uint32_t* out) {
  // Ten digits keep the 64-bit sum from overflowing. "4294967295" is accepted and "4294967296" is
  // refused by the range check below.
  if (text.empty() || text.size() > 10) return false;
  std::uint64_t v = 0;
  for (char ch : text) {
    if (!isDigit(static_cast<unsigned char>(ch))) return false;
    v = v * 10 + static_cast<unsigned>(ch - '0');
  }
  if (v > std::numeric_limits<std::uint32_t>::max()) return false;
  *out = static_cast<std::uint32_t>(v);
  return true;
}

std::uint32_t numberOf(const Imap4ParseNode* node) {
  std::uint32_t v = 0;
  // A missing node or a list reads as 0, and so does text that is not a valid 32-bit number.
  if (node && !node->list && !parseNumber(node->text, &v)) v = 0;
  return v;
}

std::optional<std::string> textOf(const Imap4ParseNode* node) {
  // NIL, a list and a missing node all become nullopt, which callers either keep as NIL or turn
  // into "" with value_or.
  if (!node || node->list || node->nil) return std::nullopt;
  return node->text;
}

// Response code and text of an OK, NO, BAD, PREAUTH, BYE or continuation line.
void splitResponseText(const std::string& rest, std::string* code, std::string* text) {
  // For example, "[UIDNEXT 5] done" gives code "UIDNEXT 5" and text "done". An unclosed "[" puts
  // everything after it into the code and leaves the text empty. The outputs are only assigned,
  // never cleared, so callers pass empty strings.
  std::size_t i = rest.find_first_not_of(' ');
  if (i == std::string::npos) return;
  if (rest[i] == '[') {
    std::size_t close = rest.find(']', i + 1);
    if (close == std::string::npos) {
      *code = rest.substr(i + 1);
      return;
    }
    *code = rest.substr(i + 1, close - i - 1);
    i = rest.find_first_not_of(' ', close + 1);
    if (i == std::string::npos) return;
  }
  *text = rest.substr(i);
}

std::string mailboxToUtf8(const std::string& mutf7) { return fromModifiedUtf7(mutf7); }

std::vector<std::pair<std::string, std::string>> pairsOf(const Imap4ParseNode* list) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (!list || !list->list) return pairs;
  // Children are taken two at a time as name and value. A last name without a value is dropped,
  // and NIL or a list reads as "".
  for (std::size_t i = 0; i + 1 < list->children.size(); i += 2) {
    pairs.emplace_back(textOf(list->child(i)).value_or(""),
                       textOf(list->child(i + 1)).value_or(""));
  }
  return pairs;
}

std::optional<std::vector<Imap4Address>> addressesOf(const Imap4ParseNode* node) {
  if (!node || !node->list) return std::nullopt;
  std::vector<Imap4Address> out;
  for (const auto& a : node->children) {
    // Entries that are not lists are skipped. Each address keeps its four fields as optionals, so
    // NIL stays apart from "".
    if (!a->list) continue;
    out.push_back({textOf(a->child(0)), textOf(a->child(1)), textOf(a->child(2)),
                   textOf(a->child(3))});
  }
  return out;
}

std::unique_ptr<Imap4Envelope> envelopeOf(const Imap4ParseNode* node) {
  auto env = std::make_unique<Imap4Envelope>();
  // A NIL or non-list envelope still yields an object, with every field nullopt.
  if (!node || !node->list) return env;
  env->date = textOf(node->child(0));
  env->subject = textOf(node->child(1));
  env->from = addressesOf(node->child(2));
  env->sender = addressesOf(node->child(3));
  env->replyTo = addressesOf(node->child(4));
  env->to = addressesOf(node->child(5));
  env->cc = addressesOf(node->child(6));
  env->bcc = addressesOf(node->child(7));
  env->inReplyTo = textOf(node->child(8));
  env->messageId = textOf(node->child(9));
  return env;
}

void dispositionOf(const Imap4ParseNode* node, Imap4BodyStructure* body) {
  if (!node || !node->list) return;
  body->disposition = textOf(node->child(0));
  body->dispositionParameters = pairsOf(node->child(1));
}

std::unique_ptr<Imap4BodyStructure> bodyOf(const Imap4ParseNode* node) {
  auto body = std::make_unique<Imap4BodyStructure>();
  if (!node || !node->list) return body;
  const auto& c = node->children;
  std::size_t i = 0;
  // A multipart body starts with its parts as nested lists, followed by subtype, parameters and
  // disposition. A single part starts with its type string.
  if (!c.empty() && c[0]->list) {
    body->type = "MULTIPART";
    while (i < c.size() && c[i]->list) body->parts.push_back(bodyOf(c[i++].get()));
    body->subtype = textOf(node->child(i++));
    body->parameters = pairsOf(node->child(i++));
    dispositionOf(node->child(i), body.get());
    return body;
  }
  body->type = textOf(node->child(0));
  body->subtype = textOf(node->child(1));
  body->parameters = pairsOf(node->child(2));
  body->id = textOf(node->child(3));
  body->description = textOf(node->child(4));
  body->encoding = textOf(node->child(5));
  body->size = numberOf(node->child(6));
  // Extension fields start at index 7 for ordinary parts. message/rfc822 adds envelope, nested
  // body and line count at 7 to 9, and text adds a line count at 7. For example, text/plain reads
  // md5 at 8 and disposition at 9.
  i = 7;
  auto is = [](const std::optional<std::string>& v, const char* s) {
    return v && AsciiEqualNoCase(*v, s);
  };
  if (is(body->type, "message") && is(body->subtype, "rfc822")) {
    body->envelope = envelopeOf(node->child(7));
    body->parts.push_back(bodyOf(node->child(8)));
    body->lines = numberOf(node->child(9));
    i = 10;
  } else if (is(body->type, "text")) {
    body->lines = numberOf(node->child(7));
    i = 8;
  }
  body->md5 = textOf(node->child(i));
  dispositionOf(node->child(i + 1), body.get());
  return body;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Byte sources

std::size_t Imap4ByteSource::readBytes(std::string& out, std::size_t count) {
  // Reads with one readByte per byte until count bytes are read or the input ends. The socket and
  // memory sources override this to read in bulk.
  std::size_t n = 0;
  for (; n < count; ++n) {
    int c = readByte();
    if (c < 0) break;
    out.push_back(static_cast<char>(c));
  }
  return n;
}

int Imap4SocketSource::peekByte() { return stream_.peekByte(); }
int Imap4SocketSource::readByte() { return stream_.readByte(); }

std::size_t Imap4SocketSource::readBytes(std::string& out, std::size_t count) {
  return stream_.readBytes(out, count);
}

std::size_t Imap4MemorySource::readBytes(std::string& out, std::size_t count) {
  // Clamps to what is left in data_, so a short count tells the caller the memory has run out.
  std::size_t n = std::min(count, data_.size() - pos_);
  out.append(data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Imap4ParseNode* Imap4ParseNode::addChild(bool isList) {
  auto node = std::make_unique<Imap4ParseNode>();
  node->parent = this;
  // depth counts nesting from the root, and parseValue compares it with kMaxDepth before
  // descending.
  node->depth = depth + 1;
  node->list = isList;
  children.push_back(std::move(node));
  return children.back().get();
}

// ---------------------------------------------------------------------------------------
// Reading

int Imap4ResponseReader::readResponses(BufferedSocket& stream) {
  Imap4SocketSource source(stream);
  return readResponses(source);
}

int Imap4ResponseReader::readGreeting(BufferedSocket& stream) {
  Imap4SocketSource source(stream);
  return readGreeting(source);
}

int Imap4ResponseReader::readResponses(Imap4ByteSource& source) {
  // source_ is set only while reading. The loop runs while readLine returns 1, that is, until a
  // tagged status, a continuation request or a failure.
  source_ = &source;
  int r;
  do {
    r = readLine();
  } while (r == 1);
  source_ = nullptr;
  return r;
}

int Imap4ResponseReader::readGreeting(Imap4ByteSource& source) {
  source_ = &source;
  int r = readLine();
  source_ = nullptr;
  return r;
}

bool Imap4ResponseReader::fail(std::int32_t code) {
  // A dropped connection is reported only when the owner has no error yet, so an earlier socket
  // error is not overwritten. Any other code is reported as a bad response. Returning false lets
  // parsers write "return fail(...)".
  if (code == CLIENT_ERROR_CONNECTION_DROPPED) {
    // A socket error that caused the end has already been recorded.
    if (handler_ && (!owner_ || owner_->ownerErrorCode() == CLIENT_ERROR_NONE))
      handler_->setError(code, 0, "Connection dropped");
  } else if (handler_) {
    handler_->setError(CLIENT_ERROR_BAD_RESPONSE, 0, "Bad IMAP4 response");
  }
  return false;
}

int Imap4ResponseReader::next() {
  int c = source_->readByte();
  if (c >= 0) {
    // Only real bytes count toward lineBytes_ and the trace; the end-of-input value does not.
    ++lineBytes_;
    if (trace_) traceLine_.push_back(static_cast<char>(c));
  }
  return c;
}

int Imap4ResponseReader::peek() { return source_->peekByte(); }

// Consumes the next byte, which must be the given one.
bool Imap4ResponseReader::expect(int byte) {
  int c = next();
  if (c < 0) return fail(CLIENT_ERROR_CONNECTION_DROPPED);
  if (c != byte) return fail(CLIENT_ERROR_BAD_RESPONSE);
  return true;
}

// The rest of the line up to its line feed, without carriage returns.
bool Imap4ResponseReader::readRest(std::string& out) {
  for (;;) {
    int c = next();
    if (c < 0) return fail(CLIENT_ERROR_CONNECTION_DROPPED);
    if (c == '\n') return true;
    if (lineBytes_ > kMaxLineBytes) return fail(CLIENT_ERROR_BAD_RESPONSE);
    // Carriage returns are dropped wherever they occur, not only before the line feed.
    if (c != '\r') out.push_back(static_cast<char>(c));
  }
}

int Imap4ResponseReader::readLine() {
  // Every per-line field is reset first, because a failed line may have left any of them half
  // filled.
  tag_.clear();
  keyword_.clear();
  rest_.clear();
  number_ = 0;
  root_.reset();
  lineBytes_ = 0;
  literalBytes_ = 0;
  traceLine_.clear();
  messageItem_ = false;

  int result = -1;
  // The lambda lets each error path simply return, while tracing and releasing the parse tree
  // below still run for every outcome.
  [&] {
    int c = next();
    // The tag is made of '*' and atom characters, '+' included. For example, "A001 OK" gives tag
    // "A001" and "+ go" gives tag "+".
    while (c == '*' || isAtom(c)) {
      tag_.push_back(static_cast<char>(c));
      if (tag_.size() > 1024) {
        fail(CLIENT_ERROR_BAD_RESPONSE);
        return;
      }
      c = next();
    }
    if (c < 0) {
      fail(CLIENT_ERROR_CONNECTION_DROPPED);
      return;
    }
    // A tag must be followed by a space, or by CR as in a bare "+\r\n" continuation request.
    if ((c != ' ' && c != '\r') || tag_.empty()) {
      fail(CLIENT_ERROR_BAD_RESPONSE);
      return;
    }
    if (tag_[0] == '+') {
      if (readRest(rest_)) result = dispatch();
      return;
    }
    for (;;) {
      c = next();
      if (isLetter(c) || isDigit(c)) {
        keyword_.push_back(static_cast<char>(c));
        if (keyword_.size() > 64) {
          fail(CLIENT_ERROR_BAD_RESPONSE);
          return;
        }
      } else if (c == ' ') {
        if (keyword_.empty()) {
          fail(CLIENT_ERROR_BAD_RESPONSE);
          return;
        }
        // A leading number such as the 12 in "* 12 EXISTS" goes into number_, and the keyword is
        // then collected again.
        if (isDigit(static_cast<unsigned char>(keyword_[0]))) {
          if (!parseNumber(keyword_, &number_)) {
            fail(CLIENT_ERROR_BAD_RESPONSE);
            return;
          }
          keyword_.clear();
          continue;
        }
        bool ok;
        if (AsciiEqualNoCase(keyword_, "FETCH")) {
          ok = parseFetchLine();
        } else if (AsciiEqualNoCase(keyword_, "LIST") || AsciiEqualNoCase(keyword_, "LSUB")) {
          ok = parseListLine();
        } else if (AsciiEqualNoCase(keyword_, "ANNOTATION") || AsciiEqualNoCase(keyword_, "ACL") ||
                   AsciiEqualNoCase(keyword_, "MYRIGHTS") || AsciiEqualNoCase(keyword_, "STATUS")) {
          // Mailbox names may come as atoms, quoted strings or literals.
          ok = parseValuesToEnd();
        } else {
          ok = readRest(rest_);
        }
        if (ok) result = dispatch();
        return;
      } else if (c == '\r') {
        // A keyword that ends its line, such as EXISTS, reaches dispatch with an empty rest_ and
        // no parse tree.
        continue;
      } else if (c == '\n') {
        result = dispatch();
        return;
      } else if (c < 0) {
        fail(CLIENT_ERROR_CONNECTION_DROPPED);
        return;
      } else {
        fail(CLIENT_ERROR_BAD_RESPONSE);
        return;
      }
    }
  }();
  // Each server line is traced once, whatever the result. Releasing root_ afterwards also deletes
  // any spool file that makeFetch did not take over.
  if (trace_ && !traceLine_.empty()) imap4Trace("S: ", traceLine_);
  root_.reset();
  return result;
}

// ---------------------------------------------------------------------------------------
// Parse tree

bool Imap4ResponseReader::parseValue(Imap4ParseNode* parent, int c) {
  // c came from peek, so each branch first consumes it with next() before parsing the rest of the
  // value.
  if (c == '(') {
    next();
    if (parent->depth + 1 > kMaxDepth) return fail(CLIENT_ERROR_BAD_RESPONSE);
    return parseList(parent->addChild(true));
  }
  if (c == '"') {
    next();
    return parseQuoted(parent->addChild(false));
  }
  if (c == '{') {
    next();
    return parseLiteral(parent->addChild(false));
  }
  // A leading backslash is accepted so that flags such as \Seen parse as atoms, although the
  // backslash is not an atom character itself.
  if (isAtom(c) || c == '\\') {
    next();
    return parseAtom(parent->addChild(false), c);
  }
  if (c < 0) return fail(CLIENT_ERROR_CONNECTION_DROPPED);
  return fail(CLIENT_ERROR_BAD_RESPONSE);
}

// Inside a list whose "(" was consumed; consumes up to and including its ")".
bool Imap4ResponseReader::parseList(Imap4ParseNode* list) {
  for (;;) {
    if (lineBytes_ > kMaxLineBytes) return fail(CLIENT_ERROR_BAD_RESPONSE);
    // End of input reaches parseValue as a negative c and is reported there as a dropped
    // connection. A CR or LF inside the list is a bad response.
    int c = peek();
    if (c == ' ') {
      next();
    } else if (c == ')') {
      next();
      return true;
    } else if (!parseValue(list, c)) {
      return false;
    }
  }
}

bool Imap4ResponseReader::parseQuoted(Imap4ParseNode* node) {
  for (;;) {
    int c = next();
    if (c < 0) return fail(CLIENT_ERROR_CONNECTION_DROPPED);
    if (c == '"') return true;
    if (c == '\\') {
      c = next();
      if (c < 0) return fail(CLIENT_ERROR_CONNECTION_DROPPED);
    }
    // A quoted string never spans lines; a line end here means it was never closed.
    if (c == '\r' || c == '\n' || lineBytes_ > kMaxLineBytes)
      return fail(CLIENT_ERROR_BAD_RESPONSE);
    node->text.push_back(static_cast<char>(c));
  }
}

bool Imap4ResponseReader::parseLiteral(Imap4ParseNode* node) {
  // messageItem_ is cleared on entry, so only the literal that directly follows a BODY[] or RFC822
  // name is treated as a message.
  const bool message = std::exchange(messageItem_, false);
  // A message may go to the spool only once its size is known; one over the spool's bound is
  // passed over, up to the largest size IMAP can announce.
  const std::uint64_t most =
      message && spool_ ? std::max<std::uint64_t>(maxLiteralBytes_, kLargestMessage) : maxLiteralBytes_;
  std::uint64_t size = 0;
  int digits = 0;
  for (;;) {
    int c = next();
    if (c < 0) return fail(CLIENT_ERROR_CONNECTION_DROPPED);
    if (c == '}') break;
    if (!isDigit(c)) return fail(CLIENT_ERROR_BAD_RESPONSE);
    size = size * 10 + static_cast<unsigned>(c - '0');
    // Checked at every digit, so the value can never wrap.
    if (++digits > 20 || size > most) return fail(CLIENT_ERROR_BAD_RESPONSE);
  }
  if (digits == 0) return fail(CLIENT_ERROR_BAD_RESPONSE);
  // Take spoolFrom_ as 1000 and spoolMaxBytes_ as 5000, with sizes within the bound checked above.
  // A message literal of 800 bytes stays in memory, one of 3000 bytes goes to a file, and one of
  // 9000 bytes is passed over. Other literals, and all literals when there is no spool, stay in
  // memory.
  const bool spooled = message && spool_ && size >= spoolFrom_;
  const bool passedOver = spooled && size > spoolMaxBytes_;
  // The in-memory literals of one line share the maxLiteralBytes_ budget through literalBytes_.
  // Spooled and passed-over literals are not counted.
  if (!spooled && (literalBytes_ += size) > maxLiteralBytes_) return fail(CLIENT_ERROR_BAD_RESPONSE);
  // Anything after the closing brace up to the line feed is read and ignored, and the literal's
  // bytes follow.
  for (;;) {
    int c = next();
    if (c < 0) return fail(CLIENT_ERROR_CONNECTION_DROPPED);
    if (c == '\n') break;
    if (lineBytes_ > kMaxLineBytes) return fail(CLIENT_ERROR_BAD_RESPONSE);
  }
  if (passedOver) return passOverLiteral(node, size);
  if (spooled) return spoolLiteral(node, size);
  // Grow with the bytes that actually arrive rather than trusting the announced size.
  node->text.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size, 1 << 20)));
  std::size_t got = source_->readBytes(node->text, static_cast<std::size_t>(size));
  // Only the bytes that actually arrived are traced, even when fewer arrive than announced.
  if (trace_) traceLine_.append(node->text, 0, got);
  if (got < size) return fail(CLIENT_ERROR_CONNECTION_DROPPED);
  return true;
}

// The literal's bytes go from the source to a file of the spool a piece at a time.
bool Imap4ResponseReader::spoolLiteral(Imap4ParseNode* node, std::uint64_t size) {
  // Reading 256 KiB at a time keeps memory use flat however large the message is.
  constexpr std::size_t kPiece = std::size_t{256} << 10;
  bool ended = false;
  std::string piece;
  // The callback writes the literal to the descriptor it gets and returns false on any failure. An
  // empty returned path is treated below as a failure to keep the message.
  std::string path = spool_->keep([&](int fd) {
    for (std::uint64_t done = 0; done < size;) {
      piece.clear();
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, kPiece));
      const std::size_t got = source_->readBytes(piece, want);
      for (std::size_t written = 0; written < got;) {
        ssize_t n = ::write(fd, piece.data() + written, got - written);
        // An interrupted write is retried. A write that returns 0 is recorded as ENOSPC, so the
        // error text names a cause.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
          errno = ENOSPC;
          return false;
        }
        written += static_cast<std::size_t>(n);
      }
      done += got;
      // A short read means the source ended. ended tells this apart from a write failure, so it is
      // reported as a dropped connection.
      if (got < want) {
        ended = true;
        return false;
      }
    }
    return true;
  });
  if (ended) return fail(CLIENT_ERROR_CONNECTION_DROPPED);
  if (path.empty()) {
    // When errno is 0, EIO is reported so the message always names a system error.
    const int error = errno ? errno : EIO;
    if (handler_) {
      const std::string text = "A message of " + std::to_string(size) + " bytes cannot be kept: " + std::strerror(error);
      handler_->setError(CLIENT_ERROR_SYSTEM, error, text.c_str());
    }
    return false;
  }
  if (trace_) traceLine_ += "<" + std::to_string(size) + " bytes>";
  // The node owns the file from now on. If makeFetch does not move it out, it is deleted when the
  // tree is released.
  node->spooled = std::make_unique<Imap4SpooledLiteral>(std::move(path), size);
  return true;
}

// The literal's bytes are read and dropped a piece at a time: the connection stays in step, and
// nothing of the message is held.
bool Imap4ResponseReader::passOverLiteral(Imap4ParseNode* node, std::uint64_t size) {
  constexpr std::size_t kPiece = std::size_t{256} << 10;
  std::string piece;
  for (std::uint64_t done = 0; done < size;) {
    piece.clear();
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, kPiece));
    const std::size_t got = source_->readBytes(piece, want);
    // Every byte is read so the connection stays aligned with the next response, even though
    // nothing is stored. A short read is reported as a dropped connection.
    if (got < want) return fail(CLIENT_ERROR_CONNECTION_DROPPED);
    done += got;
  }
  if (trace_) traceLine_ += "<" + std::to_string(size) + " bytes passed over>";
  node->passedOver = size;
  return true;
}

bool Imap4ResponseReader::parseAtom(Imap4ParseNode* node, int first) {
  // The first byte was already consumed by the caller and is passed in here.
  node->text.push_back(static_cast<char>(first));
  while (isAtom(peek())) {
    node->text.push_back(static_cast<char>(next()));
    if (lineBytes_ > kMaxLineBytes) return fail(CLIENT_ERROR_BAD_RESPONSE);
  }
  if (AsciiEqualNoCase(node->text, "NIL")) node->nil = true;
  return true;
}

// Values separated by spaces up to the end of the line (CR LF).
bool Imap4ResponseReader::parseValuesToEnd() {
  root_ = std::make_unique<Imap4ParseNode>();
  root_->list = true;
  for (;;) {
    if (lineBytes_ > kMaxLineBytes) return fail(CLIENT_ERROR_BAD_RESPONSE);
    int c = peek();
    // CR is skipped like a space, so the LF alone ends the values. Every top-level value becomes a
    // child of root_.
    if (c == ' ' || c == '\r') {
      next();
    } else if (c == '\n') {
      next();
      return true;
    } else if (!parseValue(root_.get(), c)) {
      return false;
    }
  }
}

// "(" attributes ") " delimiter " " mailbox CRLF
bool Imap4ResponseReader::parseListLine() {
  root_ = std::make_unique<Imap4ParseNode>();
  root_->list = true;
  // The tree gets the attribute list, the delimiter and the mailbox as its three children, which
  // is what makeList reads.
  if (!expect('(') || !parseList(root_->addChild(true)) || !expect(' ')) return false;
  int c = peek();
  if (c == '"') {
    next();
    if (!parseQuoted(root_->addChild(false))) return false;
  } else if (c == 'N' || c == 'n') {
    next();
    if (!parseAtom(root_->addChild(false), c)) return false;
  } else {
    return c < 0 ? fail(CLIENT_ERROR_CONNECTION_DROPPED) : fail(CLIENT_ERROR_BAD_RESPONSE);
  }
  if (!expect(' ')) return false;
  c = peek();
  // A mailbox given as a list is refused, so the third child is never a list.
  if (c == '(') return fail(CLIENT_ERROR_BAD_RESPONSE);
  if (!parseValue(root_.get(), c)) return false;
  return expect('\r') && expect('\n');
}

// "(" name SP value *(SP name SP value) ")" CRLF; each name node is followed by its value.
bool Imap4ResponseReader::parseFetchLine() {
  root_ = std::make_unique<Imap4ParseNode>();
  root_->list = true;
  if (!expect('(')) return false;
  for (;;) {
    if (lineBytes_ > kMaxLineBytes) return fail(CLIENT_ERROR_BAD_RESPONSE);
    int c = next();
    if (c < 0) return fail(CLIENT_ERROR_CONNECTION_DROPPED);
    if (c == ' ') continue;
    // Names and values alternate as children of root_, which makeFetch reads in pairs.
    if (c == ')') break;
    if (!isLetter(c)) return fail(CLIENT_ERROR_BAD_RESPONSE);
    Imap4ParseNode* name = root_->addChild(false);
    name->text.push_back(static_cast<char>(c));
    while (isLetter(peek()) || isDigit(peek()) || peek() == '.') {
      name->text.push_back(static_cast<char>(next()));
      if (name->text.size() > 64) return fail(CLIENT_ERROR_BAD_RESPONSE);
    }
    // Only BODY may carry a section. The whole "[...]" and any "<origin>" become part of the name,
    // as in "BODY[HEADER]<0>", and the name is capped at 4096 bytes once the origin starts.
    if (peek() == '[') {
      if (!AsciiEqualNoCase(name->text, "BODY")) return fail(CLIENT_ERROR_BAD_RESPONSE);
      do {
        c = next();
        if (c < 0) return fail(CLIENT_ERROR_CONNECTION_DROPPED);
        if (c == '\r' || c == '\n' || lineBytes_ > kMaxLineBytes)
          return fail(CLIENT_ERROR_BAD_RESPONSE);
        name->text.push_back(static_cast<char>(c));
      } while (c != ']');
      if (peek() == '<') {
        do {
          c = next();
          if (c < 0) return fail(CLIENT_ERROR_CONNECTION_DROPPED);
          if (c == '\r' || c == '\n' || name->text.size() > 4096)
            return fail(CLIENT_ERROR_BAD_RESPONSE);
          name->text.push_back(static_cast<char>(c));
        } while (c != '>');
      }
    }
    if (!expect(' ')) return false;
    c = peek();
    if (c == ' ' || c == ')') return fail(CLIENT_ERROR_BAD_RESPONSE);
    // Only a literal right after BODY[] or RFC822 is marked as a message, which lets parseLiteral
    // spool it or pass over it.
    messageItem_ = c == '{' && (AsciiEqualNoCase(name->text, "BODY[]") || AsciiEqualNoCase(name->text, "RFC822"));
    if (!parseValue(root_.get(), c)) return false;
  }
  return expect('\r') && expect('\n');
}

// ---------------------------------------------------------------------------------------
// Dispatch

std::unique_ptr<Imap4Response> Imap4ResponseReader::makeList(bool lsub) {
  std::vector<std::string> attributes;
  // Nested lists among the attributes are ignored; only plain attribute texts are kept.
  for (const auto& a : root_->children[0]->children) {
    if (!a->list) attributes.push_back(a->text);
  }
  const Imap4ParseNode* d = root_->child(1);
  // A NIL or empty delimiter becomes 0; otherwise its first byte is used.
  char delimiter = (d->nil || d->text.empty()) ? 0 : d->text[0];
  std::string mailbox = mailboxToUtf8(root_->child(2)->text);
  if (lsub)
    return std::make_unique<Imap4LsubResponse>(std::move(mailbox), delimiter,
                                               std::move(attributes));
  return std::make_unique<Imap4ListResponse>(std::move(mailbox), delimiter,
                                             std::move(attributes));
}

std::unique_ptr<Imap4Response> Imap4ResponseReader::makeFetch() {
  auto r = std::make_unique<Imap4FetchResponse>(number_);
  auto& items = root_->children;
  // A last name without a value is ignored. ENVELOPE, FLAGS, the byte items and the body structure
  // keep their first value, while INTERNALDATE, RFC822.SIZE and UID take the last one.
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
    const std::string& name = items[i]->text;
    Imap4ParseNode* value = items[i + 1].get();
    auto takeBytes = [&](std::optional<std::string>& field) {
      // The text is moved out of the tree, so each byte item is held only once.
      if (!field && !value->list && !value->nil) field = std::move(value->text);
    };
    if (AsciiEqualNoCase(name, "ENVELOPE")) {
      if (!r->envelope_) r->envelope_ = envelopeOf(value);
    } else if (AsciiEqualNoCase(name, "FLAGS")) {
      if (!r->flags_) {
        r->flags_.emplace();
        for (const auto& f : value->children) {
          if (!f->list) r->flags_->items().push_back(f->text);
        }
      }
    } else if (AsciiEqualNoCase(name, "INTERNALDATE")) {
      r->internalDate_ = Imap4InternalDate{};
      r->internalDate_.parse(value->list ? std::string() : value->text);
    } else if (AsciiEqualNoCase(name, "RFC822")) {
      // A spooled RFC822 value becomes messageFile_ only when neither rfc822_ nor a file is set
      // yet. A passed-over value records its size, and anything else goes to rfc822_ if that is
      // still empty.
      if (value->spooled && !r->rfc822_ && !r->messageFile_) r->messageFile_ = std::move(value->spooled);
      else if (value->passedOver)
        r->passedOverSize_ = value->passedOver;
      else takeBytes(r->rfc822_);
    } else if (AsciiEqualNoCase(name, "RFC822.HEADER")) {
      takeBytes(r->rfc822Header_);
    } else if (AsciiEqualNoCase(name, "RFC822.TEXT")) {
      takeBytes(r->rfc822Text_);
    } else if (AsciiEqualNoCase(name, "RFC822.SIZE")) {
      r->rfc822Size_ = numberOf(value);
    } else if (AsciiEqualNoCase(name, "UID")) {
      r->uid_ = numberOf(value);
    } else if (AsciiEqualNoCase(name, "BODY") || AsciiEqualNoCase(name, "BODYSTRUCTURE")) {
      if (!r->bodyStructure_) r->bodyStructure_ = bodyOf(value);
    } else if (AsciiStartsWithNoCase(name, "BODY[")) {
      if (!r->bodySeen_) {
        r->bodySeen_ = true;
        std::size_t close = name.find(']');
        // The section is the text between "BODY[" and "]", and the origin is the digits after "<".
        // "BODY[1.2]<100>" gives section "1.2" and origin 100, while "BODY[]" gives an empty
        // section and origin 0.
        r->bodySection_ = name.substr(5, close - 5);
        std::size_t lt = name.find('<', close);
        std::uint32_t origin = 0;
        if (lt != std::string::npos) {
          std::size_t gt = name.find_first_not_of("0123456789", lt + 1);
          parseNumber(name.substr(lt + 1, gt - lt - 1), &origin);
        }
        r->bodyOrigin_ = origin;
        // Only the first BODY[...] item is used, because of bodySeen_. A spooled message goes to
        // messageFile_ unless one is already set, and a passed-over one leaves body_ empty.
        if (value->spooled) {
          if (!r->messageFile_) r->messageFile_ = std::move(value->spooled);
        } else if (value->passedOver) {
          r->passedOverSize_ = value->passedOver;
        } else if (!value->list && !value->nil) {
          r->body_ = std::move(value->text);
        }
      }
    }
  }
  return r;
}

int Imap4ResponseReader::dispatch() {
  std::unique_ptr<Imap4Response> response;
  // "+" marks a continuation request and "*" an untagged line; anything else is a command tag.
  const bool continuation = !tag_.empty() && tag_[0] == '+';
  const bool tagged = !continuation && tag_ != "*";
  const std::string& k = keyword_;
  auto add = [&](std::unique_ptr<Imap4Response> r) {
    if (owner_) owner_->addResponse(std::move(r));
  };

  if (continuation) {
    std::string code, text;
    splitResponseText(rest_, &code, &text);
    add(std::make_unique<Imap4ContinuationResponse>(std::move(code), std::move(text)));
    // Returning 0 stops readResponses, so the caller can send what the server asked for.
    return 0;
  }
  if (AsciiEqualNoCase(k, "OK") || AsciiEqualNoCase(k, "NO") || AsciiEqualNoCase(k, "BAD")) {
    std::string code, text;
    splitResponseText(rest_, &code, &text);
    if (AsciiEqualNoCase(k, "OK"))
      add(std::make_unique<Imap4OkResponse>(tag_, std::move(code), std::move(text)));
    else if (AsciiEqualNoCase(k, "NO"))
      add(std::make_unique<Imap4NoResponse>(tag_, std::move(code), std::move(text)));
    else
      add(std::make_unique<Imap4BadResponse>(tag_, std::move(code), std::move(text)));
    // A tagged status ends the command and stops reading with 0; an untagged one returns 1 to read
    // on.
    return tagged ? 0 : 1;
  }
  // A tagged line must carry a status; reading on would wait for a reply that never comes.
  if (tagged) {
    fail(CLIENT_ERROR_BAD_RESPONSE);
    return -1;
  }

  // Lines read with readRest, and keywords that ended their line, have no tree. An empty root lets
  // the code below look up children regardless. LIST and LSUB are refused because makeList reads
  // three children.
  if (!root_) {
    // A keyword that ended its line at once: no values at all.
    if (AsciiEqualNoCase(k, "LIST") || AsciiEqualNoCase(k, "LSUB")) {
      fail(CLIENT_ERROR_BAD_RESPONSE);
      return -1;
    }
    root_ = std::make_unique<Imap4ParseNode>();
    root_->list = true;
  }

  if (AsciiEqualNoCase(k, "PREAUTH") || AsciiEqualNoCase(k, "BYE")) {
    std::string code, text;
    splitResponseText(rest_, &code, &text);
    if (AsciiEqualNoCase(k, "BYE"))
      add(std::make_unique<Imap4ByeResponse>(std::move(code), std::move(text)));
    else
      add(std::make_unique<Imap4PreauthResponse>(std::move(code), std::move(text)));
  } else if (AsciiEqualNoCase(k, "CAPABILITY")) {
    std::vector<std::string> words;
    std::size_t i = 0;
    // Words are the space-separated runs of rest_, kept as the server wrote them.
    while ((i = rest_.find_first_not_of(' ', i)) != std::string::npos) {
      std::size_t end = rest_.find(' ', i);
      words.push_back(rest_.substr(i, end - i));
      i = end;
    }
    add(std::make_unique<Imap4CapabilityResponse>(std::move(words)));
  } else if (AsciiEqualNoCase(k, "SEARCH")) {
    std::vector<std::uint32_t> numbers;
    std::size_t i = 0;
    // Every run of digits becomes a number and everything else is skipped. A value of 0 is not
    // stored.
    while (i < rest_.size()) {
      if (!isDigit(static_cast<unsigned char>(rest_[i]))) {
        ++i;
        continue;
      }
      std::uint32_t v = 0;
      while (i < rest_.size() && isDigit(static_cast<unsigned char>(rest_[i])))
        v = v * 10 + static_cast<std::uint32_t>(rest_[i++] - '0');
      if (v != 0) numbers.push_back(v);
    }
    add(std::make_unique<Imap4SearchResponse>(std::move(numbers)));
  } else if (AsciiEqualNoCase(k, "FLAGS")) {
    std::vector<std::string> flags;
    // Flags are read from the text after the first "(" up to ")", so "(\Seen \Answered)" gives
    // \Seen and \Answered. A lone backslash is dropped, and any other non-atom byte is skipped.
    std::size_t i = rest_.find('(');
    i = (i == std::string::npos) ? rest_.size() : i + 1;
    while (i < rest_.size() && rest_[i] != ')') {
      std::size_t start = i;
      if (rest_[i] == '\\') ++i;
      while (i < rest_.size() && isAtom(static_cast<unsigned char>(rest_[i]))) ++i;
      if (i > start + (rest_[start] == '\\' ? 1 : 0)) flags.push_back(rest_.substr(start, i - start));
      if (i == start) ++i;
    }
    add(std::make_unique<Imap4FlagsResponse>(std::move(flags)));
  } else if (AsciiEqualNoCase(k, "EXISTS")) {
    add(std::make_unique<Imap4ExistsResponse>(number_));
  } else if (AsciiEqualNoCase(k, "RECENT")) {
    add(std::make_unique<Imap4RecentResponse>(number_));
  } else if (AsciiEqualNoCase(k, "EXPUNGE")) {
    add(std::make_unique<Imap4ExpungeResponse>(number_));
  } else if (AsciiEqualNoCase(k, "STATUS")) {
    auto r = std::make_unique<Imap4StatusResponse>();
    r->mailbox = mailboxToUtf8(textOf(root_->child(0)).value_or(""));
    const Imap4ParseNode* items = root_->child(1);
    if (items && items->list) {
      // Items come as name and value pairs. Unknown names are ignored, and a value that is not a
      // number reads as 0.
      for (std::size_t i = 0; i + 1 < items->children.size(); i += 2) {
        const std::string& name = items->children[i]->text;
        std::uint32_t v = numberOf(items->child(i + 1));
        if (AsciiEqualNoCase(name, "MESSAGES")) r->messages = v;
        else if (AsciiEqualNoCase(name, "RECENT")) r->recent = v;
        else if (AsciiEqualNoCase(name, "UIDNEXT")) r->uidNext = v;
        else if (AsciiEqualNoCase(name, "UIDVALIDITY")) r->uidValidity = v;
        else if (AsciiEqualNoCase(name, "UNSEEN")) r->unseen = v;
      }
    }
    add(std::move(r));
  } else if (AsciiEqualNoCase(k, "ACL") || AsciiEqualNoCase(k, "MYRIGHTS")) {
    auto r = std::make_unique<Imap4AclResponse>(textOf(root_->child(0)).value_or(""));
    if (AsciiEqualNoCase(k, "MYRIGHTS")) {
      r->add("myrights", textOf(root_->child(1)).value_or(""));
    } else {
      // ACL pairs identifiers with rights from the second child on; a last identifier without
      // rights gets "".
      for (std::size_t i = 1; i < root_->children.size(); i += 2)
        r->add(textOf(root_->child(i)).value_or(""), textOf(root_->child(i + 1)).value_or(""));
    }
    add(std::move(r));
  } else if (AsciiEqualNoCase(k, "ANNOTATION")) {
    auto r = std::make_unique<Imap4AnnotationResponse>(textOf(root_->child(0)).value_or(""));
    for (std::size_t i = 1; i < root_->children.size(); ++i) {
      const Imap4ParseNode* n = root_->child(i);
      // An entry name may be followed by a list of attribute and value pairs, which then belongs
      // to it and is stepped over. A NIL value stays nullopt.
      if (n->list || n->nil) continue;
      Imap4AnnotationEntry& entry = r->addEntry(n->text);
      const Imap4ParseNode* values = root_->child(i + 1);
      if (values && values->list) {
        ++i;
        for (std::size_t j = 0; j + 1 < values->children.size(); j += 2)
          entry.add(textOf(values->child(j)).value_or(""), textOf(values->child(j + 1)));
      }
    }
    add(std::move(r));
  } else if (AsciiEqualNoCase(k, "LIST") || AsciiEqualNoCase(k, "LSUB")) {
    add(makeList(AsciiEqualNoCase(k, "LSUB")));
  } else if (AsciiEqualNoCase(k, "FETCH")) {
    add(makeFetch());
  }
  // Unknown untagged keywords are dropped, and reading goes on.
  return 1;
}
