#include "ScriptedSmtpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

ScriptedSmtpServer::ScriptedSmtpServer(std::string greeting, Answer answer)
    : answer_(std::move(answer)) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      listen(listener_, 1) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    return;
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this, greeting = std::move(greeting)] { run(greeting); });
}

ScriptedSmtpServer::~ScriptedSmtpServer() {
  finish();
  if (listener_ >= 0) close(listener_);
}

void ScriptedSmtpServer::finish() {
  if (thread_.joinable()) thread_.join();
}

std::vector<std::string> ScriptedSmtpServer::received() const {
  std::lock_guard<std::mutex> guard(lock_);
  return received_;
}

void ScriptedSmtpServer::run(std::string greeting) {
  pollfd p{listener_, POLLIN, 0};
  if (poll(&p, 1, 10000) != 1) return;
  int peer = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (peer < 0) return;
  auto sendText = [peer](const std::string& text) {
    return send(peer, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  };
  std::string pending;
  bool open = sendText(greeting);
  while (open) {
    size_t end;
    while ((end = pending.find('\n')) == std::string::npos) {
      pollfd q{peer, POLLIN, 0};
      char buffer[4096];
      ssize_t n = poll(&q, 1, 10000) == 1 ? recv(peer, buffer, sizeof buffer, 0) : 0;
      if (n <= 0) {
        open = false;
        break;
      }
      pending.append(buffer, static_cast<size_t>(n));
    }
    if (!open) break;
    std::string line = pending.substr(0, end);
    pending.erase(0, end + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    {
      std::lock_guard<std::mutex> guard(lock_);
      received_.push_back(line);
    }
    std::string reply = answer_(line);
    if (reply == kClose) break;
    open = sendText(reply) && line != "QUIT";
  }
  close(peer);
}
