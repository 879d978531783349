/*
 * Runs each connection of a LoopbackServer as a scripted session. The greeting goes out first.
 * Each client line is then stripped of CR and LF, recorded under lock_ for received(), and
 * answered by the script. The session ends when the client closes, the script returns kClose, or
 * after the answer to QUIT.
 */
#include "ScriptedSmtpServer.h"

ScriptedSmtpServer::ScriptedSmtpServer(std::string greeting, Answer answer)
    : answer_(std::move(answer)) {
  server_ = std::make_unique<prototest::LoopbackServer>([this, greeting](int connection) {
    prototest::sendText(connection, greeting);
    for (;;) {
      std::string line = prototest::receiveLine(connection);
      if (line.empty()) return;
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      {
        std::lock_guard<std::mutex> guard(lock_);
        received_.push_back(line);
      }
      // The script runs outside the lock, so received() can be called while an answer is being
      // built.
      std::string reply = answer_(line);
      if (reply == kClose) return;
      prototest::sendText(connection, reply);
      if (line == "QUIT") return;
    }
  });
}

std::vector<std::string> ScriptedSmtpServer::received() const {
  std::lock_guard<std::mutex> guard(lock_);
  return received_;
}
