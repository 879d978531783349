#include "queue/commands/CKSMTPSession.h"

#include "imapclient/BufferedSocket.h"
#include "platform/win/codepage.h"
#include "queue/contract/ServerAddress.h"

#include <unistd.h>

#include <algorithm>

namespace {

bool Is2xx(int code) { return code / 100 == 2; }

// A port of TLS from the start (465) is as silent to a plain connection as a server that hangs;
// only the one answers a TLS handshake. Nothing is sent over it but the handshake, so the
// certificate needs no check here.
bool AnswersTlsHandshake(const ServerAddress& server) {
  constexpr int kProbeSeconds = 5;
  BufferedSocket probe;
  probe.setReadTimeout(kProbeSeconds);
  probe.setWriteTimeout(kProbeSeconds);
  probe.setVerifyCertificate(false);
  const bool answered = probe.initialize() == 0 && probe.connect(server.host.c_str(), server.port) == 0 &&
                        probe.startTls(server.host.c_str()) == 0;
  probe.close();
  return answered;
}

}  // namespace

CKSMTPSession::~CKSMTPSession() {
  client_.disconnect();
  std::fill(password_.begin(), password_.end(), '\0');
}

void CKSMTPSession::Init(const std::string& server, const std::string& user, const std::string& password,
                         int flags) {
  server_ = server;
  user_ = user;
  password_ = password;
  flags_ = flags;
  char name[512] = {};
  if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0')
    hostName_ = name;
  else
    hostName_ = "localhost";
}

int CKSMTPSession::Fail(QueueSmtpError result, std::string why) {
  result_ = result;
  errorText_ = !why.empty() ? std::move(why) : client_.errorMessage() != nullptr ? client_.errorMessage() : "";
  if (errorText_.empty() && client_.replyCode() != 0 && !Is2xx(client_.replyCode()))
    errorText_ = std::to_string(client_.replyCode()) + " " + client_.replyText();
  return -1;
}

int CKSMTPSession::Refused(QueueSmtpError refused, const std::string& what) {
  const int code = client_.replyCode();
  // A reply of another command before it (the connection broke): none to this one.
  const bool answered = client_.errorCode() == CLIENT_ERROR_NONE && code != 0;
  if (!answered) {
    const char* why = client_.errorMessage();
    return Fail(E_SMTP_TRY_LATER, "no answer from the SMTP server " + Where() + " to " + what + ": " +
                                      (why && *why ? why : "the connection ended"));
  }
  return Fail(code / 100 == 4 ? E_SMTP_TRY_LATER : refused, "the SMTP server " + Where() + " refused " + what + ": " +
                                                             std::to_string(code) + " " + client_.replyText());
}

void CKSMTPSession::Await(QueueSmtpStep step, int limitSeconds) {
  std::lock_guard hold(waitingLock_);
  waiting_ = {step, std::chrono::steady_clock::now(), limitSeconds};
}

CKSMTPSession::Waiting CKSMTPSession::WaitingFor() const {
  std::lock_guard hold(waitingLock_);
  return waiting_;
}

std::string CKSMTPSession::Where() const {
  ServerAddress server = ServerEndpoint(server_, kSmtpPort);
  const bool v6 = server.host.find(':') != std::string::npos;
  return (v6 ? "[" + server.host + "]" : server.host) + ":" + std::to_string(server.port);
}

int CKSMTPSession::Close(QueueSmtpError result, std::string why) {
  Fail(result, std::move(why));
  client_.disconnect();
  return -1;
}

bool CKSMTPSession::Greet() {
  int result = client_.ehlo(hostName_.c_str());
  if (result == 0 && client_.replyCode() / 100 == 5) result = client_.helo(hostName_.c_str());
  return result == 0 && Is2xx(client_.replyCode());
}

bool CKSMTPSession::Login() {
  int method = static_cast<int>(static_cast<std::uint32_t>(flags_) >> 16);
  int result;
  switch (method) {
    case DX_AUTH_LOGON:
      result = client_.authLogin(user_.c_str(), password_.c_str());
      break;
    case DX_AUTH_PLAIN:
      result = client_.authPlain(user_.c_str(), password_.c_str());
      break;
    case DX_AUTH_NTLM:
      result = client_.authNtlm(user_.c_str(), password_.c_str());
      break;
    case DX_AUTH_CRAMMD5:
      result = client_.authCramMd5(user_.c_str(), password_.c_str());
      break;
    default:
      return true;
  }
  return result == 0 && Is2xx(client_.replyCode());
}

int CKSMTPSession::Connect() {
  int security = flags_ & 0xFFF;
  client_.setTrace(false);
  // Each connection carries its own certificate setting; nothing process-wide changes.
  client_.setVerifyCertificate((flags_ & DX_SECURITY_VALIDATE_CERT) != 0);
  ServerAddress server = ServerEndpoint(server_, kSmtpPort);
  // "SSL" is TLS from the start (port 465); port 25 speaks no TLS from the start, so there it
  // is honoured as STARTTLS required: a user who asked for a protected connection never has
  // the password sent in the clear.
  bool implicitTls = security == DX_SECURITY_SSL && server.port != kSmtpPort;
  client_.setReadTimeout(kGreetingSeconds);
  reached_ = false;
  // The connection's own wait is the system's, before the greeting's: no one limit to tell.
  Await(DX_SMTP_CONNECTING, 0);
  if (implicitTls) {
    const int opened = client_.connectTls(server.host.c_str(), server.port);
    reached_ = client_.isConnected() || isTlsError(client_.errorCode());
    if (opened != 0) return Close(isTlsError(client_.errorCode()) ? E_SMTP_TLS_FAILED : E_SMTP_SERVER_FAILED);
    if (!Is2xx(client_.replyCode())) return Close(E_SMTP_SERVER_FAILED);
  } else {
    const int opened = client_.connect(server.host.c_str(), server.port);
    reached_ = client_.isConnected();
    if (opened != 0) {
      if (!reached_) {
        const char* why = client_.errorMessage();
        return Close(E_SMTP_SERVER_FAILED, "cannot connect to the SMTP server " + Where() +
                                               (why && *why ? std::string(": ") + why : std::string()));
      }
      if (client_.errorCode() != CLIENT_ERROR_TIMED_OUT) return Close(E_SMTP_SERVER_FAILED);
      // Connected, and nothing came: a port that waits for a TLS handshake, or a server that hangs.
      const std::string silent = "no greeting from " + Where() + " within " + std::to_string(kGreetingSeconds) + " s";
      client_.disconnect();
      if (AnswersTlsHandshake(server))
        return Close(E_SMTP_SERVER_FAILED,
                     Utf8ToAnsi(silent + " \u2014 this port speaks TLS from the start: set smtp-security SSL"));
      return Close(E_SMTP_SERVER_FAILED,
                   silent + ", nor an answer to a TLS handshake: the server accepts connections but does not answer");
    }
    if (!Is2xx(client_.replyCode())) return Close(E_SMTP_SERVER_FAILED);
  }
  client_.setReadTimeout(SmtpClient::kTimeoutSeconds);
  Await(DX_SMTP_DIALOGUE, SmtpClient::kTimeoutSeconds);
  if (!Greet()) return Close(E_SMTP_SMTP_FAILED);
  bool wantTls = !implicitTls && (security == DX_SECURITY_USE_TLS || security == DX_SECURITY_TLS_POSSIBLE ||
                                  security == DX_SECURITY_SSL);
  // "When possible" goes on in plain text only when the server does not offer STARTTLS; a
  // STARTTLS or handshake that fails never leads to the password going out in the clear.
  if (security == DX_SECURITY_TLS_POSSIBLE && !client_.hasExtension("STARTTLS")) wantTls = false;
  if (wantTls) {
    // Asked all the same: a server may take it without naming it.
    const bool offered = client_.hasExtension("STARTTLS");
    if (client_.starttls() == 0 && !Is2xx(client_.replyCode()) && !offered)
      return Close(E_SMTP_TLS_FAILED, NoStartTlsText(true, security == DX_SECURITY_SSL ? "SSL" : "TLS"));
    if (client_.upgradeToTls(server.host.c_str()) != 0) return Close(E_SMTP_TLS_FAILED);
    if (!Greet()) return Close(E_SMTP_SMTP_FAILED);
  }
  Await(DX_SMTP_DIALOGUE, SmtpClient::kTimeoutSeconds);
  if (!Login()) return Close(E_SMTP_SERVER_AUTH_FAILED);
  return 0;
}

int CKSMTPSession::Send(const std::string& from, const std::vector<std::string>& recipients,
                        std::string_view message) {
  const int wait = SmtpClient::kTimeoutSeconds;
  Await(DX_SMTP_DIALOGUE, wait);
  if (client_.hasExtension("SIZE")) {
    if (client_.mailFrom(from, "SIZE=" + std::to_string(message.size())) != 0) return Fail(E_SMTP_SMTP_FAILED);
  } else if (client_.mailFrom(from) != 0) {
    return Fail(E_SMTP_FROM_FAILED);
  }
  if (!Is2xx(client_.replyCode())) return Refused(E_SMTP_FROM_FAILED, "the sender " + from);
  for (const std::string& recipient : recipients) {
    Await(DX_SMTP_DIALOGUE, wait);
    if (client_.rcptTo(recipient) != 0 || !Is2xx(client_.replyCode()))
      return Refused(E_SMTP_RCPT_FAILED, "the recipient " + recipient);
  }
  // Without the server's go-ahead the message lines would be read as commands.
  Await(DX_SMTP_DIALOGUE, wait);
  if (client_.data() != 0 || client_.replyCode() != 354) return Refused(E_SMTP_MESSAGE_FAILED, "the message");

  std::size_t full = message.size() / kPieceSize;
  for (std::size_t i = 0; i < full; ++i) {
    // A server that takes the text keeps the wait short.
    Await(DX_SMTP_DIALOGUE, wait);
    if (client_.sendData(message.data() + i * kPieceSize, kPieceSize, i == 0 ? SmtpClient::kDataFirst : 0) != 0)
      return Refused(E_SMTP_MESSAGE_FAILED, "the message");
  }
  int lastFlags = SmtpClient::kDataLast | (full == 0 ? SmtpClient::kDataFirst : 0);
  std::size_t rest = message.size() % kPieceSize;
  Await(DX_SMTP_ANSWER, wait);
  if (client_.sendData(message.data() + full * kPieceSize, static_cast<int>(rest), lastFlags) != 0)
    return client_.dataTerminated() ? Fail(E_SMTP_OUTCOME_UNKNOWN) : Refused(E_SMTP_MESSAGE_FAILED, "the message");
  if (!Is2xx(client_.replyCode())) return Refused(E_SMTP_MESSAGE_FAILED, "the message");
  return 0;
}

void CKSMTPSession::Quit() {
  if (client_.isConnected()) client_.quit();
  client_.disconnect();
}
