// SMTP client for sending one message: connect and greeting, EHLO or HELO, optional STARTTLS,
// optional AUTH (PLAIN, LOGIN, CRAM-MD5, NTLM), MAIL FROM, RCPT TO, DATA with the message
// text, QUIT. Every command returns 0 when its line was written and its reply read, -1
// otherwise (the error triple tells why); the server's verdict is replyCode().
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imapclient/BufferedSocket.h"
#include "imapclient/ClientError.h"

class SmtpClient;

// Records the stream's errors in the owning client.
class SmtpErrorHandler : public ErrorHandler {
 public:
  explicit SmtpErrorHandler(SmtpClient* owner) : owner_(owner) {}
  void setError(std::int32_t code, std::int32_t systemError, const char* message) override;

 private:
  SmtpClient* owner_;
};

class SmtpClient {
 public:
  // sendData flags.
  static constexpr int kDataFirst = 1;
  static constexpr int kDataLast = 2;
  // Line ends are always normalised to CR LF; the flag is accepted for callers that ask.
  static constexpr int kDataNormalize = 4;

  static constexpr int kTimeoutSeconds = 300;
  static constexpr int kBufferSize = 8192;
  // Message data leaves in writes of at most this many bytes.
  static constexpr int kMaxWrite = 1399;
  // A reply of more lines, or of more bytes (the dropped tails of overlong lines included), is
  // refused as malformed: a peer that never ends its reply must not pin the client.
  static constexpr int kMaxReplyLines = 512;
  static constexpr std::size_t kMaxReplyBytes = std::size_t{1} << 20;

  SmtpClient();
  virtual ~SmtpClient();
  SmtpClient(const SmtpClient&) = delete;
  SmtpClient& operator=(const SmtpClient&) = delete;

  // Plain connection (TLS then only through STARTTLS); reads the greeting.
  int connect(const char* host, int port);
  // TLS from the start (a submission port such as 465): the handshake comes before the
  // greeting; on a failure the connection is closed.
  int connectTls(const char* host, int port);
  void disconnect();
  bool isConnected() const { return connected_; }

  // A missing domain is sent as "anonymous". EHLO keeps the keyword lines of its reply.
  int helo(const char* domain);
  int ehlo(const char* domain);
  // True when the first word of a keyword line of the last EHLO equals keyword (ASCII case
  // folded).
  bool hasExtension(const char* keyword) const;
  const std::vector<std::string>& ehloKeywords() const { return keywords_; }

  int starttls();
  // Runs the TLS handshake after the server accepted STARTTLS. On any failure the connection
  // is closed: nothing is ever sent in the clear after an attempt to protect it.
  int upgradeToTls(const char* serverName);
  // Certificate check of this client's TLS handshakes from now on; without a call the
  // process-wide default (TlsDefaults) that a connection copies when it is made applies.
  void setVerifyCertificate(bool verify);
  // Extra trust anchors (PEM) for this client's TLS handshakes from now on.
  void setCaFile(const std::string& path);

  int authPlain(const char* user, const char* password);
  int authLogin(const char* user, const char* password);
  int authCramMd5(const char* user, const char* password);
  // Only inside TLS: on a plain connection code 3 and nothing is sent.
  int authNtlm(const char* user, const char* password);

  // Addresses and parameters holding CR, LF or NUL are refused (code 3 "Bad parameter")
  // without sending anything.
  int mailFrom(std::string_view address, std::string_view parameters = {});
  int rcptTo(std::string_view address, std::string_view parameters = {});
  int data();
  // Message text after DATA, in pieces: kDataFirst on the first, kDataLast on the last (then
  // the terminator goes out and the final reply is read). Line ends leave as CR LF and a dot
  // at the start of a line is doubled, across piece borders too.
  int sendData(const char* data, int length, int flags);
  // Whether the last sendData wrote the text's terminator: a failure after it leaves the
  // server with a whole message whose fate the missing reply would have told.
  bool dataTerminated() const { return dataTerminated_; }
  int quit();

  int replyCode() const { return replyCode_; }
  const char* replyText() const { return replyText_.c_str(); }
  // RFC 3463 code of the last reply ("5.1.1"), "" when it had none.
  const char* enhancedStatus() const { return enhanced_.c_str(); }
  const char* errorMessage() const { return error_.message(); }
  std::int32_t errorCode() const { return error_.code(); }
  std::int32_t systemError() const { return error_.systemError(); }
  void setTrace(bool on) { trace_ = on; }
  // Ends the wait for the server under way at once, from any thread, and every later exchange
  // of this client as well (code 4): a send that is given up stays given up, its QUIT too.
  void cancel();
  // How long a read waits for the server, from the next read on (a connection's greeting too).
  void setReadTimeout(int seconds);

 private:
  friend class SmtpErrorHandler;
  enum class ReplyKind { Normal, Ehlo };

  void recordError(std::int32_t code, std::int32_t systemError, const char* message);
  // Writes one command line; secret lines are traced masked.
  int writeLine(std::string_view line, bool secret = false);
  int readReply(ReplyKind kind = ReplyKind::Normal);
  // connect and connectTls.
  int open(const char* host, int port, bool tls);
  // budget: bytes the reply may still take; a line beyond it refuses the reply.
  int readReplyLine(std::string& line, std::size_t& budget);
  // Records code 9 for a reply beyond the bounds and closes the connection; -1.
  int refuseReply();
  // True, with code 4 recorded, once cancel() was called.
  bool cancelled();
  int command(std::string_view line, bool secret = false,
              ReplyKind kind = ReplyKind::Normal);
  int sendAnswer(const char* answer);
  int envelopeCommand(const char* verb, std::string_view address, std::string_view parameters);
  int writeData(const char* data, int length);
  bool replyIsClass(int digit) const { return (replyCode_ / 100) % 10 == digit; }
  std::string challenge() const;
  void parseEnhancedStatus();
  void trace(const char* prefix, std::string_view text) const;

  std::unique_ptr<SmtpErrorHandler> handler_;
  std::mutex mutex_;  // guards only the creation and deletion of the stream
  std::unique_ptr<BufferedSocket> stream_;
  bool trace_ = false;
  bool connected_ = false;
  std::atomic<bool> cancelled_{false};
  int readTimeout_ = kTimeoutSeconds;
  int writeTimeout_ = kTimeoutSeconds;
  std::vector<char> buffer_;
  ErrorTriple error_;
  int replyCode_ = 0;
  std::string replyText_;
  std::string enhanced_;
  char lastChar_ = '\n';
  bool dataTerminated_ = false;
  std::vector<std::string> keywords_;
  bool starttlsAccepted_ = false;
  std::optional<bool> verify_;
  std::optional<std::string> caFile_;
};
