// An aiosmtpd server (smtp_server.py) on a loopback address of this process, for tests.
// It records what it receives (see smtp_server.py): events() and message() read it back.
#pragma once

#include <string>
#include <vector>

#include "servers/tls/ScriptServer.h"

namespace arvolin::testing {

struct SmtpServerOptions {
  bool starttls = false;          // offer STARTTLS with a certificate from the test CA
  bool authRequireTls = false;    // offer AUTH only after STARTTLS
  std::vector<std::string> users;  // "name:password"; AUTH PLAIN, LOGIN and CRAM-MD5
  bool refuseEhlo = false;        // answer EHLO with 500 (clients fall back to HELO)
  std::vector<std::string> rejectRecipients;  // RCPT TO answered 550 5.1.1
  bool rejectData = false;        // the message answered 554 5.6.0
  std::string fillOnData;         // a file made to fill its disk before a message is answered
  std::string holdData;           // the whole server stalls after a message's text until this file exists
  unsigned sizeLimit = 0;         // advertise SIZE with this limit; 0: no SIZE
  bool ntlm = false;              // offer AUTH NTLM: recorded and accepted (smtp_server.py)
  std::string ntlmChallenge;      // the type 2 message it sends (hex); "" for a valid one
  int instance = 0;               // tells apart servers of one process (0..3)
  int port = 25;                  // tried first where it may be bound (root), else a free port
  bool implicitTls = false;       // TLS from the start, with the certificate starttls would use
};

class SmtpTestServer {
 public:
  // options.port when it can be bound (root), else a free port.
  bool start(const SmtpServerOptions& options, std::string* error);
  void stop() { process_.stop(); }

  const std::string& host() const { return host_; }
  int port() const { return process_.port(); }
  // The CA that issued the STARTTLS certificate (for the host's address).
  std::string caFile() const { return certs_.caFile(); }
  const TestCertificates& certificates() const { return certs_; }

  std::vector<RecordedEvent> events() const;
  // The n-th accepted message (from 1) as the server stored it, transparency dots removed.
  std::string message(int n) const;
  int messageCount() const;

 private:
  TempFolder record_{"arvolin-smtp"};
  TestCertificates certs_;
  std::string host_;
  ScriptServer process_;
};

}  // namespace arvolin::testing
