/*
 * Runs one IMAP4 session over a BufferedSocket; each public operation takes the recursive mutex_
 * and clears the error code first. A command is built as an Imap4Command, numbered in begin,
 * written piece by piece in run (each literal waits for the server's continuation) and answered by
 * readAndSettle, which leaves parsed responses in responses_ and the outcome in taggedStatus_.
 * send writes a command without reading and queues its tag in inFlight_; collect reads one queued
 * answer, and begin drains them all before the next command. A separate streamMutex_ guards only
 * stream_, so cancel and the counters work while another thread holds mutex_.
 */
#include "imapclient/Imap4Client.h"


#include <algorithm>
#include <chrono>
#include <cstring>
#include <sstream>
#include <utility>

#include "imapclient/Imap4Command.h"
#include "imapclient/Imap4Trace.h"
#include "imapclient/MemoryStreamBuffer.h"
#include "imapclient/ProtocolEncodings.h"
#include "imapclient/Sasl.h"
#include "platform/win/ascii.h"

using Lock = std::lock_guard<std::recursive_mutex>;

namespace {

// Callers that used to build the protocol text themselves pass the empty reference as two
// double quotes; it means the same as an empty text.
const char* plainReference(const char* reference) {
  // A null reference is treated the same as the empty one.
  if (!reference || std::strcmp(reference, "\"\"") == 0) return "";
  return reference;
}

}  // namespace

void Imap4ErrorHandler::setError(std::int32_t code, std::int32_t systemError,
                                 const char* message) {
  // Errors from the stream and the reader land in the client's own triple, where errorCode and
  // errorMessage read them.
  owner_->error_.set(code, systemError, message);
}

Imap4Client::Imap4Client() = default;

Imap4Client::~Imap4Client() {
  Lock lock(mutex_);
  disconnectLocked();
  clearResponses();
}

// ---------------------------------------------------------------------------------------
// State, errors, responses

void Imap4Client::addResponse(std::unique_ptr<Imap4Response> response) {
  // The latest list the server gave counts: the greeting's, the login's, a CAPABILITY answer.
  if (response->isNamed("CAPABILITY")) {
    // A CAPABILITY response replaces all three flags at once, each set by whether the list holds
    // it.
    const auto& capabilities = static_cast<const Imap4CapabilityResponse&>(*response);
    literalPlus_ = capabilities.has("LITERAL+");
    multiAppend_ = capabilities.has("MULTIAPPEND");
    unselect_ = capabilities.has("UNSELECT");
  } else if (response->isNamed("OK") || response->isNamed("PREAUTH")) {
    const std::string& code = static_cast<const Imap4TextResponse&>(*response).responseCode();
    // "CAPABILITY " is 11 characters, so at least one word must follow. A code "CAPABILITY
    // IMAP4rev1 LITERAL+" resets all three flags and turns on only literalPlus_.
    if (code.size() > 11 && AsciiStartsWithNoCase(code, "CAPABILITY ")) {
      literalPlus_ = multiAppend_ = unselect_ = false;
      std::istringstream words(code.substr(11));
      for (std::string word; words >> word;) {
        literalPlus_ = literalPlus_ || AsciiEqualNoCase(word, "LITERAL+");
        multiAppend_ = multiAppend_ || AsciiEqualNoCase(word, "MULTIAPPEND");
        unselect_ = unselect_ || AsciiEqualNoCase(word, "UNSELECT");
      }
    }
  }
  responses_.push_back(std::move(response));
}

// Every command starts from an empty list, so responses_ holds the answer to the latest exchange
// only.
void Imap4Client::clearResponses() {
  responses_.clear();
  taggedStatus_ = IMAP4_TAGGED_NONE;
}

int Imap4Client::badParameter() {
  error_.set(CLIENT_ERROR_BAD_STATE, 0, "Bad parameter");
  return -1;
}

bool Imap4Client::checkConnected() {
  // The session counts as live only while the flag, stream and reader all exist. writeAll and
  // readAndSettle clear the flag after a failure, so later commands stop here.
  if (!connected_ || !stream_ || !reader_) {
    error_.set(CLIENT_ERROR_BAD_STATE, 0, "Not connected");
    return false;
  }
  return true;
}

std::int32_t Imap4Client::errorCode() const {
  Lock lock(mutex_);
  return error_.code();
}

std::int32_t Imap4Client::systemError() const {
  Lock lock(mutex_);
  return error_.systemError();
}

std::string Imap4Client::errorMessage() const {
  Lock lock(mutex_);
  return error_.message();
}

bool Imap4Client::isConnected() const {
  Lock lock(mutex_);
  return connected_;
}

int Imap4Client::numResponses() const {
  Lock lock(mutex_);
  return static_cast<int>(responses_.size());
}

Imap4Response* Imap4Client::response(int index) const {
  Lock lock(mutex_);
  if (index < 0 || static_cast<std::size_t>(index) >= responses_.size()) return nullptr;
  return responses_[static_cast<std::size_t>(index)].get();
}

std::vector<std::unique_ptr<Imap4Response>> Imap4Client::takeResponses() {
  Lock lock(mutex_);
  return std::exchange(responses_, {});
}

Imap4Response* Imap4Client::findResponse(const char* name) const {
  Lock lock(mutex_);
  for (const auto& r : responses_) {
    if (r->isNamed(name)) return r.get();
  }
  return nullptr;
}

Imap4TaggedStatus Imap4Client::taggedStatus() const {
  Lock lock(mutex_);
  return taggedStatus_;
}

std::string Imap4Client::taggedText() const {
  Lock lock(mutex_);
  if (taggedStatus_ == IMAP4_TAGGED_NONE || responses_.empty()) return {};
  // After a settled command the last response is the tagged one that readAndSettle matched, which
  // is what the cast relies on.
  return static_cast<const Imap4OkResponse&>(*responses_.back()).text();
}

std::string Imap4Client::taggedResponseCode() const {
  Lock lock(mutex_);
  if (taggedStatus_ == IMAP4_TAGGED_NONE || responses_.empty()) return {};
  return static_cast<const Imap4OkResponse&>(*responses_.back()).responseCode();
}

int Imap4Client::lastTag() const {
  Lock lock(mutex_);
  return tagCounter_;
}

std::uint64_t Imap4Client::selection(const char* mailbox) const {
  Lock lock(mutex_);
  // Returns 0 unless this mailbox is the one selected now. The counter rises with each successful
  // SELECT, so a caller can tell whether the mailbox was selected again in between.
  if (!connected_ || !mailbox || selected_.empty() || selected_ != mailbox) return 0;
  return selectionCounter_;
}

bool Imap4Client::unselected(const char* mailbox) const {
  Lock lock(mutex_);
  return connected_ && mailbox && !unselected_.empty() && unselected_ == mailbox;
}

void Imap4Client::forgetUnselected() {
  Lock lock(mutex_);
  unselected_.clear();
}

int Imap4Client::inFlight() const {
  Lock lock(mutex_);
  return static_cast<int>(inFlight_.size());
}

void Imap4Client::setTrace(bool on) {
  Lock lock(mutex_);
  trace_ = on;
  if (reader_) reader_->setTrace(on);
}

void Imap4Client::setTimeouts(int readSeconds, int writeSeconds) {
  Lock lock(mutex_);
  readTimeout_ = readSeconds;
  writeTimeout_ = writeSeconds;
}

void Imap4Client::setConnectTimeout(int seconds) {
  Lock lock(mutex_);
  connectTimeout_ = seconds;
}

// Takes only streamMutex_, so another thread can poll it while a command blocks. A zero stamp
// gives 0.
int Imap4Client::silentSeconds() const {
  std::int64_t since = 0;
  {
    std::lock_guard<std::mutex> guard(streamMutex_);
    if (stream_) since = stream_->waitingSince();
  }
  if (since == 0) return 0;
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  // Negative gaps are clamped to 0, and the millisecond gap is truncated to whole seconds; a stamp
  // 2500 ms old gives 2.
  return static_cast<int>(std::max<std::int64_t>(0, now - since) / 1000);
}

std::uint64_t Imap4Client::bytesMoved() const {
  std::lock_guard<std::mutex> guard(streamMutex_);
  // movedBefore_ carries the bytes of earlier connections, added as each one is torn down.
  return movedBefore_ + (stream_ ? stream_->bytesMoved() : 0);
}

void Imap4Client::setVerifyCertificate(bool verify) {
  Lock lock(mutex_);
  // connectLocked passes verify_ to a new stream only when it is not negative; a negative value
  // leaves the stream's own default.
  verify_ = verify ? 1 : 0;
  if (stream_) stream_->setVerifyCertificate(verify);
}

void Imap4Client::setCaFile(const std::string& path) {
  Lock lock(mutex_);
  caFile_ = path;
  caFileSet_ = true;
  if (stream_) stream_->setCaFile(path);
}

void Imap4Client::trace(const std::string& text) {
  if (trace_) imap4Trace("C: ", text);
}

// ---------------------------------------------------------------------------------------
// Connection

int Imap4Client::connect(const char* host, int port) {
  Lock lock(mutex_);
  return connectLocked(host, port, false);
}

int Imap4Client::connectTls(const char* host, int port) {
  Lock lock(mutex_);
  return connectLocked(host, port, true);
}

// Tears down any earlier session first. The connect time-out covers the connection, the TLS
// handshake and the greeting; the regular read and write time-outs are set only once the greeting
// has been read.
int Imap4Client::connectLocked(const char* host, int port, bool tls) {
  error_.clearCode();
  disconnectLocked();
  clearResponses();
  if (!host || !*host) return badParameter();

  auto stream = std::make_unique<BufferedSocket>();
  stream->setReadTimeout(connectTimeout_);
  stream->setWriteTimeout(connectTimeout_);
  stream->setErrorHandler(&handler_);
  if (verify_ >= 0) stream->setVerifyCertificate(verify_ != 0);
  if (caFileSet_) stream->setCaFile(caFile_);
  {
    std::lock_guard<std::mutex> guard(streamMutex_);
    // Swapped in under streamMutex_, so cancel, silentSeconds and bytesMoved on another thread
    // never see it half-set.
    stream_ = std::move(stream);
  }
  reader_ = std::make_unique<Imap4ResponseReader>();
  reader_->setOwner(this);
  reader_->setErrorHandler(&handler_);
  reader_->setTrace(trace_);
  reader_->setLiteralSpool(spool_, spoolFrom_, spoolMaxBytes_);
  if (buffer_.empty()) buffer_.resize(kBufferSize);

  // A failure here leaves stream_ and reader_ in place with connected_ false; the details arrived
  // through handler_.
  if (stream_->initialize() != 0 || stream_->connect(host, port) != 0) return -1;
  if (tls && stream_->startTls(host) != 0) return -1;
  connected_ = true;
  // A greeting that cannot be read ends the attempt, with connected_ false again.
  if (reader_->readGreeting(*stream_) < 0) {
    connected_ = false;
    return -1;
  }
  stream_->setReadTimeout(readTimeout_);
  stream_->setWriteTimeout(writeTimeout_);
  return 0;
}

void Imap4Client::setLiteralSpool(Imap4LiteralSpool* spool, std::uint64_t from, std::uint64_t maxBytes) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  spool_ = spool;
  spoolFrom_ = from;
  spoolMaxBytes_ = maxBytes;
  if (reader_) reader_->setLiteralSpool(spool, from, maxBytes);
}

void Imap4Client::disconnect() {
  // An operation of another thread may be waiting on the network while holding the
  // operation lock: end that wait first, then tear down once it has returned.
  cancel();
  Lock lock(mutex_);
  disconnectLocked();
}

void Imap4Client::disconnectLocked() {
  literalPlus_ = multiAppend_ = unselect_ = false;
  inFlight_.clear();
  selected_.clear();
  unselected_.clear();
  // The write buffer is released entirely; connectLocked and writeLiteral allocate it again when
  // needed.
  buffer_.clear();
  buffer_.shrink_to_fit();
  reader_.reset();
  std::unique_ptr<BufferedSocket> old;
  {
    std::lock_guard<std::mutex> guard(streamMutex_);
    // This connection's bytes are added before it goes, so bytesMoved stays a running total.
    if (stream_) movedBefore_ += stream_->bytesMoved();
    old = std::move(stream_);
  }
  // Destroyed outside streamMutex_, so a slow close does not hold up cancel or the counters.
  old.reset();  // closes the connection
  connected_ = false;
}

// Takes only streamMutex_, never mutex_, which a blocked operation of another thread may be
// holding.
void Imap4Client::cancel() {
  std::lock_guard<std::mutex> guard(streamMutex_);
  if (stream_) stream_->cancel();
}

int Imap4Client::starttls() {
  Lock lock(mutex_);
  error_.clearCode();
  if (!checkConnected()) return -1;
  // Checked before STARTTLS is sent. The handshake itself is upgradeToTls, which the caller runs
  // after the server's answer.
  if (!stream_->canStartTls()) {
    error_.set(CLIENT_ERROR_BAD_STATE, 0, "Starttls is not implemented");
    return -1;
  }
  Imap4Command command("STARTTLS");
  return run(command);
}

int Imap4Client::upgradeToTls(const char* serverName) {
  Lock lock(mutex_);
  error_.clearCode();
  if (!stream_) {
    error_.set(CLIENT_ERROR_BAD_STATE, 0, "Not connected");
    return -1;
  }
  // What the server offered in the clear holds no longer (RFC 3501 6.2.1).
  literalPlus_ = multiAppend_ = unselect_ = false;
  if (stream_->startTls(serverName) == 0) return 0;
  // Never go on in the clear after the attempt to protect the connection.
  stream_->close();
  connected_ = false;
  return -1;
}

// ---------------------------------------------------------------------------------------
// Writing commands

int Imap4Client::writeAll(const void* data, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    // The socket write takes an int, so large blocks go out in chunks of at most 1 GiB. Any short
    // write counts as a failure.
    int chunk = static_cast<int>(std::min<std::size_t>(length - done, 1 << 30));
    int n = stream_->write(static_cast<const char*>(data) + done, chunk);
    if (n < chunk) {
      // Keeps a more specific error that the socket already reported through the handler.
      if (error_.code() == CLIENT_ERROR_NONE)
        error_.set(CLIENT_ERROR_CONNECTION_DROPPED, 0, "Connection dropped");
      // The line went out cut, or not at all: the session cannot go on.
      connected_ = false;
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// Finds the first continuation response. With remove it is erased and null is returned, so callers
// look first and remove second.
Imap4Response* Imap4Client::findContinuation(bool remove) {
  for (auto it = responses_.begin(); it != responses_.end(); ++it) {
    if (std::strcmp((*it)->name(), "Continuation") == 0) {
      if (!remove) return it->get();
      responses_.erase(it);
      return nullptr;
    }
  }
  return nullptr;
}

// Reads up to the end of the command and notes how the command ended.
int Imap4Client::readAndSettle() {
  // Reset first, so a failed read never leaves the previous command's status behind.
  taggedStatus_ = IMAP4_TAGGED_NONE;
  if (reader_->readResponses(*stream_) < 0) {
    // A time-out, a drop or an unreadable answer leaves the rest of the answer unread (and a
    // timed-out socket unusable): no further command can go out on this connection, and
    // isConnected says so until the next connect.
    connected_ = false;
    return -1;
  }
  if (!responses_.empty()) {
    // dynamic_cast, because the last response need not be a status response at all.
    auto* last = dynamic_cast<const Imap4OkResponse*>(responses_.back().get());
    // A tagged reply to another command is no answer to this one.
    if (last && last->isTagged() && last->tag() == currentTag_) {
      if (last->isNamed("OK")) taggedStatus_ = IMAP4_TAGGED_OK;
      else if (last->isNamed("NO")) taggedStatus_ = IMAP4_TAGGED_NO;
      else taggedStatus_ = IMAP4_TAGGED_BAD;
    }
  }
  return 0;
}

// Drains the answers of commands sent earlier before clearing the list, so their responses never
// mix with this command's.
int Imap4Client::begin(Imap4Command& command, std::vector<std::string>* pieces) {
  if (!checkConnected()) return -1;
  if (drain() != 0) return -1;
  clearResponses();
  if (!command.valid()) return badParameter();
  // Tags are decimal numbers from tagCounter_: 1, 2, 3 and on. lastTag reports the latest.
  currentTag_ = std::to_string(++tagCounter_);
  *pieces = command.finish(currentTag_);
  // The line must never go out cut or unterminated.
  if (command.size() > static_cast<std::size_t>(kBufferSize)) return badParameter();
  trace(command.traceText());
  return 0;
}

// Returns 0 once the exchange completes, even when the server says NO or BAD. Callers read
// taggedStatus for the outcome; -1 means a local or connection failure.
int Imap4Client::run(Imap4Command& command) {
  std::vector<std::string> pieces;
  if (begin(command, &pieces) != 0) return -1;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (writeAll(pieces[i].data(), pieces[i].size()) != 0) return -1;
    if (readAndSettle() != 0) return -1;
    // After the last piece only the tagged answer remains; between pieces, the answer read so far
    // decides whether the next piece may go.
    if (i + 1 == pieces.size()) break;
    // A literal follows only once the server asked for it; otherwise its answer stands.
    if (!findContinuation(false)) return 0;
    findContinuation(true);
  }
  return 0;
}

// Unlike run, send neither drains nor clears responses and reads nothing. Only one-piece commands
// qualify, since a literal would need the server's continuation.
int Imap4Client::send(Imap4Command& command) {
  if (!checkConnected()) return -1;
  if (!command.valid()) return badParameter();
  std::string tag = std::to_string(++tagCounter_);
  std::vector<std::string> pieces = command.finish(tag);
  if (pieces.size() != 1 || command.size() > static_cast<std::size_t>(kBufferSize)) return badParameter();
  trace(command.traceText());
  if (writeAll(pieces[0].data(), pieces[0].size()) != 0) return -1;
  // Tags queue in the order sent, and collect takes the answers in that same order.
  inFlight_.push_back(std::move(tag));
  return 0;
}

// The front tag is the one expected next. Any failure forgets the whole queue, because the
// remaining answers can no longer be matched.
int Imap4Client::collect() {
  Lock lock(mutex_);
  error_.clearCode();
  if (!checkConnected()) return -1;
  clearResponses();
  if (inFlight_.empty()) {
    error_.set(CLIENT_ERROR_BAD_STATE, 0, "Nothing in flight");
    return -1;
  }
  currentTag_ = inFlight_.front();
  inFlight_.pop_front();
  if (readAndSettle() != 0) {
    inFlight_.clear();
    return -1;
  }
  if (taggedStatus_ == IMAP4_TAGGED_NONE) {
    // A continuation or the reply to a later command: the answers can no longer be told apart.
    error_.set(CLIENT_ERROR_BAD_RESPONSE, 0, "Bad IMAP4 response");
    stream_->close();
    connected_ = false;
    inFlight_.clear();
    return -1;
  }
  return 0;
}

int Imap4Client::drain() {
  while (!inFlight_.empty()) {
    if (collect() != 0) return -1;
  }
  return 0;
}

// Sends one untagged line, as SASL answers are sent. A secret line is traced as *** only.
int Imap4Client::untaggedLine(const std::string& text, bool secret) {
  clearResponses();
  trace(secret ? std::string("***") : text);
  std::string line = text + "\r\n";
  if (writeAll(line.data(), line.size()) != 0) return -1;
  return readAndSettle();
}

int Imap4Client::runSimple(const char* words, const char* mailbox, bool inFlight) {
  Lock lock(mutex_);
  error_.clearCode();
  if (!checkConnected()) return -1;
  if (!mailbox) return badParameter();
  Imap4Command command(words);
  command.mailbox(mailbox);
  return inFlight ? send(command) : run(command);
}

// ---------------------------------------------------------------------------------------
// Login

int Imap4Client::login(const char* user, const char* password) {
  Lock lock(mutex_);
  error_.clearCode();
  if (!checkConnected()) return -1;
  if (!user || !password) return badParameter();
  Imap4Command command("LOGIN");
  command.astring(user).astring(password, true);
  return run(command);
}

int Imap4Client::authenticatePlain(const char* user, const char* password) {
  Lock lock(mutex_);
  error_.clearCode();
  if (!checkConnected()) return -1;
  if (!user || !password) return badParameter();
  Imap4Command command("AUTHENTICATE PLAIN");
  if (run(command) != 0) return -1;
  // No continuation means the server answered with a status at once: the call returns 0 and
  // taggedStatus shows the refusal.
  if (!findContinuation(false)) return 0;
  SaslPlain sasl(user, password);
  return untaggedLine(sasl.answer(), true);
}

int Imap4Client::authenticateCramMd5(const char* user, const char* password) {
  Lock lock(mutex_);
  error_.clearCode();
  if (!checkConnected()) return -1;
  if (!user || !password) return badParameter();
  Imap4Command command("AUTHENTICATE CRAM-MD5");
  if (run(command) != 0) return -1;
  auto* challenge = static_cast<Imap4ContinuationResponse*>(findContinuation(false));
  if (!challenge) return 0;
  SaslCramMd5 sasl(user, password);
  // The server's challenge is the continuation's text, from which the SASL object computes the
  // reply line.
  return untaggedLine(sasl.answer(challenge->text().c_str()), true);
}

int Imap4Client::authenticateNtlm(const char* user, const char* password) {
  Lock lock(mutex_);
  error_.clearCode();
  if (!checkConnected()) return -1;
  if (!user || !password) return badParameter();
  // NTLM version 1 answers can be cracked offline by whoever reads them.
  if (!stream_->tlsEstablished()) {
    error_.set(CLIENT_ERROR_BAD_STATE, 0, kNtlmNeedsTls);
    return -1;
  }
  Imap4Command command("AUTHENTICATE NTLM");
  if (run(command) != 0) return -1;
  if (!findContinuation(false)) return 0;
  SaslNtlm sasl(user, password);
  // NTLM takes two rounds: the negotiate message, then the answer to the server's challenge.
  if (untaggedLine(sasl.negotiate(), false) != 0) return -1;
  auto* challenge = static_cast<Imap4ContinuationResponse*>(findContinuation(false));
  if (!challenge) return 0;
  const char* answer = sasl.authenticate(challenge->text().c_str());
  if (!answer) {
    // Not a challenge we can answer: cancel the exchange so the connection stays in step.
    untaggedLine("*", false);
    error_.set(CLIENT_ERROR_BAD_RESPONSE, 0, "Bad IMAP4 response");
    return -1;
  }
  return untaggedLine(answer, true);
}

int Imap4Client::capability() {
  Lock lock(mutex_);
  error_.clearCode();
  Imap4Command command("CAPABILITY");
  return run(command);
}

int Imap4Client::logout() {
  Lock lock(mutex_);
  error_.clearCode();
  selected_.clear();
  unselected_.clear();
  Imap4Command command("LOGOUT");
  return run(command);
}

// ---------------------------------------------------------------------------------------
// Mailboxes

int Imap4Client::select(const char* mailbox) {
  Lock lock(mutex_);
  // A SELECT that fails leaves no mailbox selected (RFC 3501 6.3.1).
  selected_.clear();
  unselected_.clear();
  int result = runSimple("SELECT", mailbox);
  // result is 0 even when the server said NO; only a tagged OK records the mailbox and raises
  // selectionCounter_.
  if (result == 0 && taggedStatus_ == IMAP4_TAGGED_OK) {
    selected_ = mailbox;
    ++selectionCounter_;
  }
  return result;
}
bool Imap4Client::canUnselect() const {
  Lock lock(mutex_);
  return unselect_;
}

int Imap4Client::unselect() {
  Lock lock(mutex_);
  error_.clearCode();
  if (!checkConnected()) return -1;
  // UNSELECT goes out only when the server listed it; otherwise the call fails as a bad parameter.
  if (!unselect_) return badParameter();
  Imap4Command command("UNSELECT");
  const int result = run(command);
  if (result == 0 && taggedStatus_ == IMAP4_TAGGED_OK) {
    // The closed mailbox is remembered, so unselected can confirm it later; forgetUnselected
    // clears it.
    unselected_ = selected_;
    selected_.clear();
  }
  return result;
}

int Imap4Client::create(const char* mailbox) { return runSimple("CREATE", mailbox); }
int Imap4Client::deleteMailbox(const char* mailbox) {
  Lock lock(mutex_);
  // Deleting, like renaming, may remove the selected mailbox, so both records are dropped before
  // the command.
  selected_.clear();
  unselected_.clear();
  return runSimple("DELETE", mailbox);
}
int Imap4Client::subscribe(const char* mailbox) { return runSimple("SUBSCRIBE", mailbox); }
int Imap4Client::unsubscribe(const char* mailbox) { return runSimple("UNSUBSCRIBE", mailbox); }

int Imap4Client::rename(const char* oldName, const char* newName) {
  Lock lock(mutex_);
  error_.clearCode();
  if (!checkConnected()) return -1;
  if (!oldName || !newName) return badParameter();
  selected_.clear();
  unselected_.clear();
  Imap4Command command("RENAME");
  command.mailbox(oldName).mailbox(newName);
  return run(command);
}

int Imap4Client::list(const char* reference, const char* pattern) {
  Lock lock(mutex_);
  error_.clearCode();
  if (!checkConnected()) return -1;
  if (!pattern) return badParameter();
  Imap4Command command("LIST");
  // The reference may be empty, but a pattern must be given.
  command.mailbox(plainReference(reference)).mailbox(pattern);
  return run(command);
}

int Imap4Client::lsub(const char* reference, const char* pattern) {
  Lock lock(mutex_);
  error_.clearCode();
  if (!checkConnected()) return -1;
  if (!pattern) return badParameter();
  Imap4Command command("LSUB");
  command.mailbox(plainReference(reference)).mailbox(pattern);
  return run(command);
}

int Imap4Client::expunge() {
  Lock lock(mutex_);
  error_.clearCode();
  Imap4Command command("EXPUNGE");
  return run(command);
}

// ---------------------------------------------------------------------------------------
// Messages

int Imap4Client::uidFetch(const char* set, const char* items) { return fetchCommand(set, items, false); }

int Imap4Client::uidFetchUid(std::uint32_t uid, const char* items) {
  return uidFetch(std::to_string(uid).c_str(), items);
}

int Imap4Client::uidFetchRange(std::uint32_t first, std::uint32_t last, const char* items) {
  return uidFetch((std::to_string(first) + ":" + std::to_string(last)).c_str(), items);
}

int Imap4Client::sendUidFetch(const char* set, const char* items) { return fetchCommand(set, items, true); }

int Imap4Client::sendUidSearch(const char* charset, const char* criteria) {
  return searchCommand(charset, criteria, true);
}

int Imap4Client::fetchCommand(const char* set, const char* items, bool inFlight) {
  Lock lock(mutex_);
  error_.clearCode();
  if (!checkConnected()) return -1;
  if (!set || !items) return badParameter();
  Imap4Command command("UID FETCH");
  command.raw(set).raw(items);
  return inFlight ? send(command) : run(command);
}

int Imap4Client::searchCommand(const char* charset, const char* criteria, bool inFlight) {
  Lock lock(mutex_);
  error_.clearCode();
  if (!checkConnected()) return -1;
  if (!criteria) return badParameter();
  Imap4Command command("UID SEARCH");
  // Only a given charset adds CHARSET and its name ahead of the criteria.
  if (charset) command.raw("CHARSET").astring(charset);
  command.raw(criteria);
  return inFlight ? send(command) : run(command);
}

int Imap4Client::uidStore(const char* set, const char* item, const char* value) {
  Lock lock(mutex_);
  error_.clearCode();
  if (!checkConnected()) return -1;
  if (!set || !item || !value) return badParameter();
  Imap4Command command("UID STORE");
  command.raw(set).raw(item).raw(value);
  return run(command);
}

int Imap4Client::uidStoreUid(std::uint32_t uid, const char* item, const char* value) {
  return uidStore(std::to_string(uid).c_str(), item, value);
}

int Imap4Client::uidSearch(const char* charset, const char* criteria) {
  return searchCommand(charset, criteria, false);
}

int Imap4Client::uidExpunge(const char* set) {
  Lock lock(mutex_);
  error_.clearCode();
  if (!set) return -1;
  Imap4Command command("UID EXPUNGE");
  command.raw(set);
  return run(command);
}

int Imap4Client::append(const char* mailbox, const char* flags, const char* date,
                        StreamBuffer* stream) {
  Lock lock(mutex_);
  error_.clearCode();
  if (!checkConnected()) return -1;
  if (!mailbox || !stream) return badParameter();
  // The size announced in the literal comes from the stream first; a negative size is refused
  // before anything is sent.
  std::int64_t size = stream->size();
  if (size < 0) return badParameter();
  Imap4Command command("APPEND");
  command.mailbox(mailbox);
  if (flags) command.raw(flags);
  if (date) command.string(date, false);  // date-time is always a quoted string
  if (literalPlus_) {
    // The message follows the line at once: no round trip for the server's "+".
    command.raw("{" + std::to_string(size) + "+}");
    std::vector<std::string> pieces;
    if (begin(command, &pieces) != 0) return -1;
    // With the inline literal the command must be a single piece; the message bytes follow it
    // directly.
    if (pieces.size() != 1) return badParameter();
    if (writeAll(pieces[0].data(), pieces[0].size()) != 0) return -1;
    return sendLiteral(stream, size);
  }
  command.raw("{" + std::to_string(size) + "}");
  // run writes the line and reads the server's reply, which must hold the continuation before the
  // message may go.
  if (run(command) != 0) return -1;
  // Without the server's "+" no literal may follow; its refusal is in the list.
  if (!findContinuation(false)) return -1;
  // Removed, so the final response list holds only the answer to the message.
  findContinuation(true);
  return sendLiteral(stream, size);
}

bool Imap4Client::canAppendMany() const {
  Lock lock(mutex_);
  return literalPlus_ && multiAppend_;
}

int Imap4Client::appendMany(const char* mailbox, const std::vector<AppendPart>& parts) {
  Lock lock(mutex_);
  error_.clearCode();
  if (!checkConnected()) return -1;
  // Several messages in one APPEND need both capabilities, since every literal goes out without
  // waiting; canAppendMany makes the same test.
  if (!mailbox || parts.empty() || !literalPlus_ || !multiAppend_) return badParameter();
  Imap4Command command("APPEND");
  command.mailbox(mailbox);
  std::vector<std::int64_t> sizes;
  for (const AppendPart& part : parts) {
    const std::int64_t size = part.stream ? part.stream->size() : -1;
    if (size < 0) return badParameter();
    if (part.flags) command.raw(part.flags);
    if (part.date) command.string(part.date, false);
    command.streamedLiteral(static_cast<std::uint64_t>(size));
    sizes.push_back(size);
  }
  std::vector<std::string> pieces;
  if (begin(command, &pieces) != 0) return -1;
  // The command splits at each literal, one piece before each message plus a closing piece, so
  // three parts give four pieces.
  if (pieces.size() != parts.size() + 1) return badParameter();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (writeAll(pieces[i].data(), pieces[i].size()) != 0) return -1;
    if (writeLiteral(parts[i].stream, sizes[i]) != 0) return -1;
  }
  // The closing piece ends the command line; only then is the single tagged answer read.
  if (writeAll(pieces.back().data(), pieces.back().size()) != 0) return -1;
  return readAndSettle();
}

int Imap4Client::sendLiteral(StreamBuffer* stream, std::int64_t size) {
  if (writeLiteral(stream, size) != 0) return -1;
  // The CRLF ends the command line after the literal. The trace gets only the size, never the
  // message.
  if (writeAll("\r\n", 2) != 0) return -1;
  trace("{" + std::to_string(size) + " bytes}");
  return readAndSettle();
}

int Imap4Client::writeLiteral(StreamBuffer* stream, std::int64_t size) {
  // A disconnect may have released buffer_; it serves again as a staging area of kBufferSize
  // bytes.
  if (buffer_.empty()) buffer_.resize(kBufferSize);
  std::int64_t left = size;
  while (left > 0) {
    std::int64_t want = std::min<std::int64_t>(left, static_cast<std::int64_t>(buffer_.size()));
    // A negative read counts as the end of the source.
    std::int64_t got = std::max<std::int64_t>(stream->read(buffer_.data(), want), 0);
    if (got == 0) {
      // The source ended before its announced size. The server still waits for the rest,
      // so whatever came next would be read as message bytes: the connection is unusable.
      error_.set(CLIENT_ERROR_BAD_STATE, 0, "Bad length parameter");
      stream_->close();
      connected_ = false;
      return -1;
    }
    if (writeAll(buffer_.data(), static_cast<std::size_t>(got)) != 0) return -1;
    left -= got;
  }
  return 0;
}

int Imap4Client::appendText(const char* mailbox, const char* flags, const char* date,
                            const char* text) {
  // A null text fails as a bad parameter. Otherwise the text, without its terminating NUL, is
  // appended as the message.
  if (!text) {
    Lock lock(mutex_);
    error_.clearCode();
    return badParameter();
  }
  MemoryStreamBuffer source(text, static_cast<std::int64_t>(std::strlen(text)));
  return append(mailbox, flags, date, &source);
}

// ---------------------------------------------------------------------------------------
// Annotations and rights

int Imap4Client::getAnnotation(const char* mailbox, const char* entry, const char* attribute) {
  return annotationCommand(mailbox, entry, attribute, false);
}

int Imap4Client::sendGetAnnotation(const char* mailbox, const char* entry, const char* attribute) {
  return annotationCommand(mailbox, entry, attribute, true);
}

int Imap4Client::annotationCommand(const char* mailbox, const char* entry, const char* attribute, bool inFlight) {
  Lock lock(mutex_);
  error_.clearCode();
  if (!mailbox || !entry || !attribute) return -1;
  Imap4Command command("GETANNOTATION");
  command.mailbox(mailbox).string(entry).string(attribute);
  return inFlight ? send(command) : run(command);
}

int Imap4Client::setAnnotation(const char* mailbox, const char* entry, const char* attribute,
                               const char* value) {
  Lock lock(mutex_);
  error_.clearCode();
  if (!mailbox || !entry || !attribute) return -1;
  Imap4Command command("SETANNOTATION");
  // The attribute and its value go in a parenthesized list; a null value is passed through to
  // nstring.
  command.mailbox(mailbox).string(entry).beginList().string(attribute).nstring(value).endList();
  return run(command);
}

int Imap4Client::getAcl(const char* mailbox) {
  Lock lock(mutex_);
  error_.clearCode();
  if (!mailbox) return -1;
  return runSimple("GETACL", mailbox);
}

int Imap4Client::myRights(const char* mailbox) {
  Lock lock(mutex_);
  error_.clearCode();
  if (!mailbox) return -1;
  return runSimple("MYRIGHTS", mailbox);
}

// Queued forms: each answer is read later by collect, in send order.
int Imap4Client::sendMyRights(const char* mailbox) { return runSimple("MYRIGHTS", mailbox, true); }

int Imap4Client::sendGetAcl(const char* mailbox) { return runSimple("GETACL", mailbox, true); }

int Imap4Client::setAcl(const char* mailbox, const char* identifier, const char* rights) {
  Lock lock(mutex_);
  error_.clearCode();
  if (!mailbox || !identifier || !rights) return -1;
  Imap4Command command("SETACL");
  command.mailbox(mailbox).astring(identifier).astring(rights);
  return run(command);
}

int Imap4Client::deleteAcl(const char* mailbox, const char* identifier) {
  Lock lock(mutex_);
  error_.clearCode();
  if (!mailbox || !identifier) return -1;
  Imap4Command command("DELETEACL");
  command.mailbox(mailbox).astring(identifier);
  return run(command);
}
