// A one-connection SMTP peer on 127.0.0.1 that answers from a script, for replies and
// exchanges a real server will not produce (malformed NTLM challenges, odd status codes,
// dropped connections).
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ScriptedSmtpServer {
 public:
  // The answer to one received line (without its CR LF); kClose drops the connection.
  using Answer = std::function<std::string(const std::string& line)>;
  static constexpr const char* kClose = "<close>";

  ScriptedSmtpServer(std::string greeting, Answer answer);
  ~ScriptedSmtpServer();
  ScriptedSmtpServer(const ScriptedSmtpServer&) = delete;
  ScriptedSmtpServer& operator=(const ScriptedSmtpServer&) = delete;

  int port() const { return port_; }
  // Lines received so far, without CR LF.
  std::vector<std::string> received() const;
  // Waits until the peer closed or the server dropped the connection.
  void finish();

 private:
  void run(std::string greeting);

  Answer answer_;
  int listener_ = -1;
  int port_ = 0;
  mutable std::mutex lock_;
  std::vector<std::string> received_;
  std::thread thread_;
};
