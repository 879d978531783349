// One SMTP dialogue for sending one message: connect, EHLO (or HELO), STARTTLS when the
// settings ask for it, AUTH by the login method, then the envelope and the message text.
// Failures are kept as a QueueSmtpError with the client's error text.
#pragma once

#include "imapclient/SmtpClient.h"
#include "queue/contract/DravixLib.h"

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

class CKSMTPSession {
 public:
  // Without a port in the server's name.
  static constexpr int kSmtpPort = 25;
  static constexpr int kPieceSize = 1024;
  // A server that has not greeted within this time will not: a port that expects TLS from the
  // start waits for the handshake, silent.
  static constexpr int kGreetingSeconds = 15;

  CKSMTPSession() = default;
  virtual ~CKSMTPSession();
  CKSMTPSession(const CKSMTPSession&) = delete;
  CKSMTPSession& operator=(const CKSMTPSession&) = delete;

  // flags: the SMTP logon flags word (security in bits 0-11, certificate check in bit 12,
  // login method in bits 16-31).
  void Init(const std::string& server, const std::string& user, const std::string& password, int flags);
  // 0 or -1 (Result() and ErrorText() tell why).
  int Connect();
  int Send(const std::string& from, const std::vector<std::string>& recipients, std::string_view message);
  void Quit();
  // Gives the dialogue up from another thread: the wait for the server under way ends at once,
  // and so does every later step of it.
  void Cancel() { client_.cancel(); }

  QueueSmtpError Result() const { return result_; }
  const std::string& ErrorText() const { return errorText_; }
  const std::string& HostName() const { return hostName_; }
  // Whether the last Connect reached the server at all (its failure came after the connection
  // was made: the greeting, TLS, the login).
  bool Reached() const { return reached_; }

  // What the dialogue waits for the server to do now, since when and for how long at most; read
  // from other threads while it runs.
  struct Waiting {
    QueueSmtpStep step = DX_SMTP_NONE;
    std::chrono::steady_clock::time_point since;
    int limitSeconds = 0;
  };
  Waiting WaitingFor() const;
  // The server as "host:port" (an IPv6 address in brackets).
  std::string Where() const;

 private:
  // EHLO, or HELO after a 5xx answer to it; false when neither got a 2xx reply.
  bool Greet();
  bool Login();
  // Keeps the failure and the client's error text (or the given one); -1.
  int Fail(QueueSmtpError result, std::string why = {});
  // A reply of the server to what (the sender, a recipient, the message) other than 2xx, or
  // none: the failure in words that name the server, what it refused and its reply. A 4xx
  // reply, and a connection that broke before the text went, leave nothing taken that a later
  // try would not send: E_SMTP_TRY_LATER; otherwise refused.
  int Refused(QueueSmtpError refused, const std::string& what);
  // The dialogue waits for the server from now on.
  void Await(QueueSmtpStep step, int limitSeconds);
  // The same, and the connection ends.
  int Close(QueueSmtpError result, std::string why = {});

  std::string errorText_;
  QueueSmtpError result_ = E_SMTP_NO_ERROR;
  std::string server_, user_, password_;
  std::string hostName_;
  int flags_ = 0;
  bool reached_ = false;
  mutable std::mutex waitingLock_;
  Waiting waiting_;
  SmtpClient client_;
};
