/*
 * Runs the Python SMTP script as a child process through ScriptServer and reads back what it
 * records. start() turns each option that is set into command-line flags, and makes certificates
 * first when either TLS mode is on. The script writes events.log and msg-<n>.eml into the record_
 * folder, and events(), message() and messageCount() read those files.
 */
#include "servers/smtp/SmtpTestServer.h"

namespace arvolin::testing {

bool SmtpTestServer::start(const SmtpServerOptions& options, std::string* error) {
  // A second start() replaces the running server instead of leaving it behind.
  stop();
  host_ = loopbackAddressForProcess(options.instance);
  // An empty path means TempFolder's mkdtemp failed in its constructor.
  if (record_.path().empty()) {
    if (error) *error = "mkdtemp failed";
    return false;
  }
  std::vector<std::string> argv{"/usr/bin/python3",
                                ARVOLIN_SOURCE_DIR "/tests/servers/smtp/smtp_server.py",
                                "--host", host_, "--record", record_.path()};
  // Implicit TLS uses the same server certificate and key that STARTTLS would.
  if (options.starttls || options.implicitTls) {
    if (!certs_.make(host_, error)) return false;
    argv.insert(argv.end(), {"--cert", certs_.certFile("server"), "--key", certs_.keyFile()});
  }
  if (options.implicitTls) argv.push_back("--implicit-tls");
  if (options.authRequireTls) argv.push_back("--auth-require-tls");
  for (const auto& u : options.users) argv.insert(argv.end(), {"--user", u});
  if (options.refuseEhlo) argv.push_back("--refuse-ehlo");
  for (const auto& r : options.rejectRecipients) argv.insert(argv.end(), {"--reject-rcpt", r});
  if (options.rejectData) argv.push_back("--reject-data");
  if (!options.fillOnData.empty()) argv.insert(argv.end(), {"--fill-on-data", options.fillOnData});
  if (!options.holdData.empty()) argv.insert(argv.end(), {"--hold-data", options.holdData});
  // Zero adds no --size flag.
  if (options.sizeLimit) argv.insert(argv.end(), {"--size", std::to_string(options.sizeLimit)});
  if (options.ntlm) argv.push_back("--ntlm");
  if (!options.ntlmChallenge.empty()) argv.insert(argv.end(), {"--ntlm-challenge", options.ntlmChallenge});
  return process_.startOnPort(argv, options.port, error);
}

std::vector<RecordedEvent> SmtpTestServer::events() const {
  return readRecord(record_.path() + "/events.log");
}

std::string SmtpTestServer::message(int n) const {
  return readFileBytes(record_.path() + "/msg-" + std::to_string(n) + ".eml");
}

int SmtpTestServer::messageCount() const {
  int count = 0;
  for (const auto& e : events())
    if (e.name == "data" && e.get("accepted") == "1") ++count;
  return count;
}

}  // namespace arvolin::testing
