// A one-connection SMTP peer on 127.0.0.1 that answers from a script, for replies and
// exchanges a real server will not produce (malformed NTLM challenges, odd status codes,
// dropped connections).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "LoopbackServer.h"

class ScriptedSmtpServer {
 public:
  // The answer to one received line (without its CR LF); kClose drops the connection.
  using Answer = std::function<std::string(const std::string& line)>;
  static constexpr const char* kClose = "<close>";

  ScriptedSmtpServer(std::string greeting, Answer answer);

  int port() const { return server_->port(); }
  // Lines received so far, without CR LF.
  std::vector<std::string> received() const;
  // Waits until the client closed the connection (or the script dropped it).
  void finish() { server_.reset(); }

 private:
  Answer answer_;
  mutable std::mutex lock_;
  std::vector<std::string> received_;
  std::unique_ptr<prototest::LoopbackServer> server_;
};
