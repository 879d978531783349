/*
 * Drives an SMTP session over a BufferedSocket: each command goes through command(), which clears
 * the error code, writes one CR LF line via writeLine and reads the whole reply via readReply.
 * Stream errors reach error_ through SmtpErrorHandler, and the failure paths keep an error the
 * stream already recorded instead of overwriting it with a generic one. Replies are bounded in
 * lines and bytes, and a reply beyond the bounds closes the connection. mutex_ covers making,
 * closing and reconfiguring the stream so that cancel() and the setters can run from another
 * thread.
 */
#include "imapclient/SmtpClient.h"

#include <cstdlib>
#include <cstring>

#include "imapclient/Imap4Trace.h"
#include "imapclient/ProtocolEncodings.h"
#include "imapclient/Sasl.h"
#include "platform/win/ascii.h"

namespace {

// Caller text that would end or split a command line.
bool unsafeInLine(std::string_view text) {
  // The explicit length 3 puts the NUL in the set; a string_view built from the literal alone
  // would stop at it.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Strips one LF and then one CR, so both "x\r\n" and "x\n" give "x".
std::string_view withoutLineEnd(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads a run of digits at pos; false when there is none or it is 1000 or more.
bool readSmallNumber(std::string_view text, size_t& pos, int& value) {
  // value stops growing once it reaches 1000 while digits are still consumed, so "12345" moves pos
  // past all five and returns false instead of overflowing.
  size_t start = pos;
  value = 0;
  while (pos < text.size() && isDigit(text[pos])) {
    if (value < 1000) value = value * 10 + (text[pos] - '0');
    ++pos;
  }
  return pos > start && value < 1000;
}

}  // namespace

void SmtpErrorHandler::setError(std::int32_t code, std::int32_t systemError,
                                const char* message) {
  owner_->recordError(code, systemError, message);
}

SmtpClient::SmtpClient() : handler_(std::make_unique<SmtpErrorHandler>(this)) {}

SmtpClient::~SmtpClient() { disconnect(); }

void SmtpClient::recordError(std::int32_t code, std::int32_t systemError, const char* message) {
  error_.set(code, systemError, message);
}

void SmtpClient::trace(const char* prefix, std::string_view text) const {
  if (trace_) imap4Trace(prefix, text);
}

// The value is kept for streams made later by open(); a live stream is updated under the lock.
void SmtpClient::setVerifyCertificate(bool verify) {
  verify_ = verify;
  std::lock_guard<std::mutex> lock(mutex_);
  if (stream_) stream_->setVerifyCertificate(verify);
}

void SmtpClient::setCaFile(const std::string& path) {
  caFile_ = path;
  std::lock_guard<std::mutex> lock(mutex_);
  if (stream_) stream_->setCaFile(path);
}

void SmtpClient::setReadTimeout(int seconds) {
  readTimeout_ = seconds;
  std::lock_guard<std::mutex> lock(mutex_);
  if (stream_) stream_->setReadTimeout(seconds);
}

// Setting the flag before taking the lock means a concurrent open() either finds the flag set or
// already holds a stream that this call then cancels.
void SmtpClient::cancel() {
  cancelled_.store(true);
  std::lock_guard<std::mutex> lock(mutex_);
  if (stream_) stream_->cancel();
}

// Nothing here resets the flag, so once set every later exchange fails with
// CLIENT_ERROR_CANCELLED.
bool SmtpClient::cancelled() {
  if (!cancelled_.load()) return false;
  recordError(CLIENT_ERROR_CANCELLED, 0, "Network operation canceled");
  return true;
}

int SmtpClient::connect(const char* host, int port) { return open(host, port, false); }

int SmtpClient::connectTls(const char* host, int port) { return open(host, port, true); }

// Drops any earlier connection first; verify_ and caFile_ reach the new stream only when a setter
// supplied them, otherwise the stream keeps the settings it starts with.
int SmtpClient::open(const char* host, int port, bool tls) {
  disconnect();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stream_ = std::make_unique<BufferedSocket>();
    stream_->setReadTimeout(readTimeout_);
    stream_->setWriteTimeout(writeTimeout_);
    stream_->setErrorHandler(handler_.get());
    if (verify_) stream_->setVerifyCertificate(*verify_);
    if (caFile_) stream_->setCaFile(*caFile_);
    // A cancel that came before the stream did ends its first wait.
    if (cancelled_.load()) stream_->cancel();
  }
  // disconnect() releases buffer_, so it is allocated again for each connection.
  if (buffer_.empty()) buffer_.resize(kBufferSize);
  error_.clearCode();
  // On a failed connect connected_ stays false and the error comes from the stream through the
  // handler.
  if (stream_->initialize() != 0 || stream_->connect(host, port) != 0) return -1;
  if (tls && stream_->startTls(host) != 0) {
    if (error_.code() == CLIENT_ERROR_NONE) recordError(CLIENT_ERROR_TLS_HANDSHAKE, 0, "Unknown TLS handshake error");
    disconnect();
    return -1;
  }
  connected_ = true;
  starttlsAccepted_ = false;
  // Reads the greeting; its code lands in replyCode_.
  return readReply();
}

// connected_ false makes every later command fail with CLIENT_ERROR_BAD_STATE until the next
// open().
void SmtpClient::disconnect() {
  buffer_.clear();
  buffer_.shrink_to_fit();
  std::lock_guard<std::mutex> lock(mutex_);
  if (stream_) {
    stream_->close();
    stream_.reset();
  }
  connected_ = false;
  starttlsAccepted_ = false;
}

int SmtpClient::writeLine(std::string_view line, bool secret) {
  if (cancelled()) return -1;
  if (!connected_) {
    recordError(CLIENT_ERROR_BAD_STATE, 0, "Not connected");
    return -1;
  }
  // Authentication lines carry credentials: the trace shows only that one was sent.
  trace("C: ", secret ? std::string_view("***") : line);
  int length = static_cast<int>(line.size());
  // A short write counts as failure; an error the stream recorded through the handler is kept,
  // otherwise "Connection dropped".
  if (stream_->write(line.data(), length) != length) {
    if (error_.code() == CLIENT_ERROR_NONE)
      recordError(CLIENT_ERROR_CONNECTION_DROPPED, 0, "Connection dropped");
    return -1;
  }
  return 0;
}

int SmtpClient::refuseReply() {
  recordError(CLIENT_ERROR_BAD_RESPONSE, 0, "Bad SMTP response");
  // The rest of the reply is still on its way: nothing read from here on would be in step.
  disconnect();
  return -1;
}

// Reads one line and charges its bytes against budget; e.g. with 10 bytes of budget left a 12-byte
// line refuses the whole reply.
int SmtpClient::readReplyLine(std::string& line, std::size_t& budget) {
  if (cancelled()) return -1;
  const int size = kBufferSize - 1;  // readLine keeps one byte for its NUL
  int n = stream_->readLine(buffer_.data(), size);
  if (n <= 0) {
    if (error_.code() == CLIENT_ERROR_NONE)
      recordError(CLIENT_ERROR_CONNECTION_DROPPED, 0, "Connection dropped");
    return -1;
  }
  if (static_cast<std::size_t>(n) > budget) return refuseReply();
  budget -= static_cast<std::size_t>(n);
  line.assign(buffer_.data(), static_cast<size_t>(n));
  // The tail of an overlong line is dropped, so that it is never taken for a reply line.
  if (line.back() != '\n') {
    int c;
    while ((c = stream_->readByte()) >= 0 && c != '\n') {
      if (budget == 0) return refuseReply();
      --budget;
    }
  }
  trace("S: ", line);
  return 0;
}

// The first line gives replyCode_ through atoi and replyText_; continuation lines are read until
// one lacks '-' at index 3. Only EHLO keeps continuation lines, as keywords; the first EHLO line
// is the greeting, not a keyword, and the enhanced status is parsed only for other replies.
int SmtpClient::readReply(ReplyKind kind) {
  if (!connected_ && kind != ReplyKind::Ehlo) {
    recordError(CLIENT_ERROR_BAD_STATE, 0, "Not connected");
    return -1;
  }
  if (!stream_) {
    recordError(CLIENT_ERROR_BAD_STATE, 0, "Not connected");
    return -1;
  }
  replyText_.clear();
  std::size_t budget = kMaxReplyBytes;
  std::string line;
  if (readReplyLine(line, budget) != 0) return -1;
  replyCode_ = std::atoi(line.c_str());
  // For "250 OK\r\n" substr(4) gives "OK\r\n" and replyText_ becomes "OK"; a line under 7 bytes
  // such as "250\r\n" leaves the text empty.
  if (line.size() >= 7) replyText_ = std::string(withoutLineEnd(std::string_view(line).substr(4)));
  if (kind == ReplyKind::Ehlo)
    keywords_.clear();
  else
    parseEnhancedStatus();
  // A first line under 5 bytes, e.g. "250\n", ends the reply at once.
  if (line.size() < 5) return 0;
  int lines = 1;
  // "250-SIZE\r\n" continues, "250 OK\r\n" ends; the count includes the first line, so at most
  // kMaxReplyLines lines are read.
  while (line.size() > 3 && line[3] == '-') {
    if (++lines > kMaxReplyLines) return refuseReply();
    if (readReplyLine(line, budget) != 0) return -1;
    if (kind == ReplyKind::Ehlo && line.size() >= 7)
      keywords_.emplace_back(withoutLineEnd(std::string_view(line).substr(4)));
    // A line of at most 4 bytes ends the reply, even "250-".
    if (line.size() <= 4) break;
  }
  return 0;
}

// Sets enhanced_ only for 2xx, 4xx and 5xx replies whose text starts with class.subject.detail,
// the class being 2, 4 or 5 and each part below 1000; e.g. "5.1.1 User unknown" gives "5.1.1",
// while "5.1 x" leaves it empty.
void SmtpClient::parseEnhancedStatus() {
  enhanced_.clear();
  int replyClass = (replyCode_ / 100) % 10;
  if (replyClass != 2 && replyClass != 4 && replyClass != 5) return;
  std::string_view text = replyText_;
  size_t pos = 0;
  int first = 0, second = 0, third = 0;
  if (!readSmallNumber(text, pos, first) || (first != 2 && first != 4 && first != 5)) return;
  if (pos >= text.size() || text[pos++] != '.') return;
  if (!readSmallNumber(text, pos, second)) return;
  if (pos >= text.size() || text[pos++] != '.') return;
  if (!readSmallNumber(text, pos, third)) return;
  enhanced_.assign(text.substr(0, pos));
}

// Only the code is cleared, so a failure reports this command's error.
int SmtpClient::command(std::string_view line, bool secret, ReplyKind kind) {
  error_.clearCode();
  if (writeLine(line, secret) != 0) return -1;
  return readReply(kind);
}

int SmtpClient::helo(const char* domain) {
  std::string_view name = domain && *domain ? domain : "anonymous";
  if (unsafeInLine(name)) {
    recordError(CLIENT_ERROR_BAD_STATE, 0, "Bad parameter");
    return -1;
  }
  return command("HELO " + std::string(name) + "\r\n");
}

int SmtpClient::ehlo(const char* domain) {
  std::string_view name = domain && *domain ? domain : "anonymous";
  if (unsafeInLine(name)) {
    recordError(CLIENT_ERROR_BAD_STATE, 0, "Bad parameter");
    return -1;
  }
  return command("EHLO " + std::string(name) + "\r\n", false, ReplyKind::Ehlo);
}

// Matches when the first word of a keyword line has exactly the keyword's length and starts with
// it, case folded; e.g. "AUTH" matches "AUTH PLAIN LOGIN" but not "AUTHX".
bool SmtpClient::hasExtension(const char* keyword) const {
  if (!keyword) return false;
  size_t length = std::strlen(keyword);
  for (const auto& line : keywords_) {
    size_t word = line.find(' ');
    if (word == std::string::npos) word = line.size();
    if (word == length && AsciiStartsWithNoCase(line, keyword))
      return true;
  }
  return false;
}

int SmtpClient::starttls() {
  starttlsAccepted_ = false;
  if (!connected_) {
    recordError(CLIENT_ERROR_BAD_STATE, 0, "Not connected");
    return -1;
  }
  if (!stream_->canStartTls()) {
    recordError(CLIENT_ERROR_BAD_STATE, 0, "Starttls is not implemented");
    return -1;
  }
  int rc = command("STARTTLS\r\n");
  // Set only by a 2xx reply to STARTTLS; upgradeToTls requires it.
  starttlsAccepted_ = rc == 0 && replyIsClass(2);
  return rc;
}

int SmtpClient::upgradeToTls(const char* serverName) {
  error_.clearCode();
  if (!connected_) {
    recordError(CLIENT_ERROR_BAD_STATE, 0, "Not connected");
    return -1;
  }
  // The flag is taken and cleared at once, so a second upgradeToTls without a new accepted
  // STARTTLS is refused and closes the connection.
  bool accepted = starttlsAccepted_;
  starttlsAccepted_ = false;
  if (!accepted) {
    recordError(CLIENT_ERROR_TLS_HANDSHAKE, 0, "Server refused STARTTLS");
    disconnect();
    return -1;
  }
  if (stream_->startTls(serverName) != 0) {
    if (error_.code() == CLIENT_ERROR_NONE)
      recordError(CLIENT_ERROR_TLS_HANDSHAKE, 0, "Unknown TLS handshake error");
    disconnect();
    return -1;
  }
  // What the server announced in the clear may have been forged (RFC 3207).
  keywords_.clear();
  return 0;
}

// SASL challenge text: replyText_ with one leading space removed, which remains when the server
// puts two spaces after the code.
std::string SmtpClient::challenge() const {
  std::string_view text = replyText_;
  if (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return std::string(text);
}

// Always traced masked, since answers carry credentials or responses derived from them.
int SmtpClient::sendAnswer(const char* answer) {
  return command(std::string(answer) + "\r\n", true);
}

int SmtpClient::authPlain(const char* user, const char* password) {
  SaslPlain sasl(user ? user : "", password ? password : "");
  const char* answer = sasl.answer();
  if (!answer || !*answer) {
    recordError(CLIENT_ERROR_INTERNAL, 0, "Error encoding base64");
    return -1;
  }
  return command("AUTH PLAIN " + std::string(answer) + "\r\n", true);
}

// Each step goes on only after a 3xx reply; any other reply returns 0 with the server's verdict in
// replyCode(), so 0 does not mean authenticated.
int SmtpClient::authLogin(const char* user, const char* password) {
  SaslLogin sasl(user ? user : "", password ? password : "");
  if (command("AUTH LOGIN\r\n") != 0) return -1;
  if (!replyIsClass(3)) return 0;
  if (sendAnswer(sasl.userAnswer()) != 0) return -1;
  if (!replyIsClass(3)) return 0;
  return sendAnswer(sasl.passwordAnswer());
}

int SmtpClient::authCramMd5(const char* user, const char* password) {
  SaslCramMd5 sasl(user ? user : "", password ? password : "");
  if (command("AUTH CRAM-MD5\r\n") != 0) return -1;
  if (!replyIsClass(3)) return 0;
  return sendAnswer(sasl.answer(challenge().c_str()));
}

int SmtpClient::authNtlm(const char* user, const char* password) {
  if (!connected_) {
    recordError(CLIENT_ERROR_BAD_STATE, 0, "Not connected");
    return -1;
  }
  // NTLM version 1 answers can be cracked offline by whoever reads them.
  if (!stream_->tlsEstablished()) {
    recordError(CLIENT_ERROR_BAD_STATE, 0, kNtlmNeedsTls);
    return -1;
  }
  SaslNtlm sasl(user ? user : "", password ? password : "");
  // The type 1 message rides in the initial response; the text of the 334 reply is the base64 type
  // 2 message.
  if (command("AUTH NTLM " + std::string(sasl.negotiate()) + "\r\n") != 0) return -1;
  if (!replyIsClass(3)) return 0;
  const char* answer = sasl.authenticate(challenge().c_str());
  if (!answer) {
    // Answering a malformed challenge would expose a response to a known challenge:
    // cancel the exchange instead (RFC 4954).
    if (command("*\r\n") != 0) return -1;
    recordError(CLIENT_ERROR_BAD_RESPONSE, 0, "Bad NTLM challenge");
    return -1;
  }
  return sendAnswer(answer);
}

// E.g. "MAIL FROM" with "a@b" and "SIZE=10" gives "MAIL FROM:<a@b> SIZE=10\r\n"; an empty address
// gives "<>".
int SmtpClient::envelopeCommand(const char* verb, std::string_view address,
                                std::string_view parameters) {
  // An angle bracket in the address would close the path early and let the rest pass as
  // ESMTP parameters of the caller's choosing.
  if (unsafeInLine(address) || unsafeInLine(parameters) ||
      address.find_first_of("<>") != std::string_view::npos) {
    recordError(CLIENT_ERROR_BAD_STATE, 0, "Bad parameter");
    return -1;
  }
  std::string line = std::string(verb) + ":<" + std::string(address) + ">";
  if (!parameters.empty()) line += " " + std::string(parameters);
  return command(line + "\r\n");
}

int SmtpClient::mailFrom(std::string_view address, std::string_view parameters) {
  return envelopeCommand("MAIL FROM", address, parameters);
}

int SmtpClient::rcptTo(std::string_view address, std::string_view parameters) {
  return envelopeCommand("RCPT TO", address, parameters);
}

int SmtpClient::data() { return command("DATA\r\n"); }

int SmtpClient::quit() { return command("QUIT\r\n"); }

int SmtpClient::writeData(const char* bytes, int length) {
  // An empty piece sends nothing, so a last call with no text writes only the terminator.
  if (length == 0) return 0;
  if (cancelled()) return -1;
  if (stream_->write(bytes, length) != length) {
    if (error_.code() == CLIENT_ERROR_NONE)
      recordError(CLIENT_ERROR_CONNECTION_DROPPED, 0, "Connection dropped");
    return -1;
  }
  return 0;
}

int SmtpClient::sendData(const char* bytes, int length, int flags) {
  if (!connected_) {
    recordError(CLIENT_ERROR_BAD_STATE, 0, "Not connected");
    return -1;
  }
  if (length < 0) {
    recordError(CLIENT_ERROR_BAD_STATE, 0, "Bad length parameter");
    return -1;
  }
  if (length > 0 && !bytes) {
    recordError(CLIENT_ERROR_BAD_STATE, 0, "Bad parameter");
    return -1;
  }
  error_.clearCode();
  dataTerminated_ = false;
  // lastChar_ carries across calls, so a piece starting with '.' after one ending in LF still gets
  // the dot doubled; kDataFirst resets it as if at a line start.
  if (flags & kDataFirst) lastChar_ = '\n';

  // Bare CR and LF are not allowed in SMTP data (RFC 5321): every line leaves with CR LF,
  // whatever the caller's flags say. A dot at the start of a line is doubled.
  char* out = buffer_.data();
  int filled = 0;
  // Each input byte adds at most two output bytes and the flush runs once filled reaches
  // kMaxWrite, so filled never exceeds kMaxWrite + 1, well inside buffer_.
  for (int i = 0; i < length; ++i) {
    char c = bytes[i];
    // CR is dropped and LF expanded, so "a\r\nb" and "a\nb" both leave as "a\r\nb" and a lone CR
    // vanishes.
    if (c == '\r') continue;
    if (c == '\n') {
      out[filled++] = '\r';
      out[filled++] = '\n';
    } else {
      if (c == '.' && lastChar_ == '\n') out[filled++] = '.';
      out[filled++] = c;
    }
    // Records the input byte, and a skipped CR leaves it unchanged, so in "\n\r." the dot is still
    // doubled.
    lastChar_ = c;
    if (filled >= kMaxWrite) {
      if (writeData(out, filled) != 0) return -1;
      filled = 0;
    }
  }
  if (writeData(out, filled) != 0) return -1;

  if (!(flags & kDataLast)) return 0;
  // After a line end only ".\r\n" is needed; otherwise CR LF closes the last line first. An empty
  // message sent with kDataFirst gets just ".\r\n".
  const char* terminator = lastChar_ == '\n' ? ".\r\n" : "\r\n.\r\n";
  trace("C: ", terminator);
  if (writeData(terminator, static_cast<int>(std::strlen(terminator))) != 0) return -1;
  // Set before the reply is read, so a failed read still shows the message was handed over.
  dataTerminated_ = true;
  return readReply();
}
