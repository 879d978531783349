#include "ScriptedImapServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <chrono>
#include <memory>

ScriptedImapServer::ScriptedImapServer(Script script) : script_(std::move(script)) {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at zero, so bind takes an ephemeral port, which getsockname then reports.
  bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  listen(listenFd_, 8);
  socklen_t len = sizeof sa;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { run(); });
}

ScriptedImapServer::~ScriptedImapServer() {
  // stop_ is set before the wake so the loop leaves at its next check; join then waits for any
  // running script to end.
  stop_ = true;
  std::uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);
  thread_.join();
  ::close(listenFd_);
  ::close(wakeFd_);
}

void ScriptedImapServer::run() {
  while (!stop_) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    // Wake-ups and poll failures return to the loop condition; the eventfd is never read, so once
    // written every later poll returns at once.
    if (poll(fds, 2, -1) <= 0 || (fds[1].revents & POLLIN)) continue;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // running_ brackets the script so join() can wait for it; the Peer's destructor calling
    // close() again does nothing, since close() resets both handles.
    running_ = 1;
    Peer peer(fd, this);
    script_(peer);
    peer.close();
    running_ = 0;
  }
}

void ScriptedImapServer::join() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Gives up after ten seconds so a script that hangs cannot hang the test.
  while (running_ && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void ScriptedImapServer::record(const char* data, std::size_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  received_.append(data, n);
}

std::string ScriptedImapServer::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

ScriptedImapServer::Peer::~Peer() { close(); }

bool ScriptedImapServer::Peer::startTls(const std::string& certFile, const std::string& keyFile) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!context || SSL_CTX_use_certificate_chain_file(context.get(), certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context.get(), keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    return false;
  tls_ = SSL_new(context.get());  // keeps its own reference on the context
  if (tls_ == nullptr || SSL_set_fd(tls_, fd_) != 1 || SSL_accept(tls_) != 1) {
    // Clears OpenSSL's error queue for this thread so a failed handshake leaves nothing for later
    // calls to find.
    ERR_clear_error();
    return false;
  }
  return true;
}

long ScriptedImapServer::Peer::receive(char* buffer, std::size_t size) {
  if (tls_ != nullptr) {
    int n = SSL_read(tls_, buffer, static_cast<int>(size));
    return n > 0 ? n : 0;
  }
  ssize_t n = ::recv(fd_, buffer, size, 0);
  return n > 0 ? n : 0;
}

void ScriptedImapServer::Peer::send(const std::string& bytes) {
  if (fd_ < 0) return;
  if (tls_ != nullptr)
    SSL_write(tls_, bytes.data(), static_cast<int>(bytes.size()));
  else
    (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

std::string ScriptedImapServer::Peer::readLine() {
  std::string line;
  char c;
  while (fd_ >= 0) {
    pollfd p{fd_, POLLIN, 0};
    // poll sees only the socket, so bytes TLS has already decrypted and buffered are checked
    // first. Reading one byte at a time leaves anything after the LF for the next call, and ten
    // seconds without data ends the line.
    if ((tls_ == nullptr || SSL_pending(tls_) == 0) && poll(&p, 1, 10000) <= 0) break;
    if (receive(&c, 1) != 1) break;
    server_->record(&c, 1);
    line.push_back(c);
    if (c == '\n') break;
  }
  return line;
}

std::string ScriptedImapServer::Peer::readBytes(std::size_t n) {
  std::string out;
  char buf[4096];
  while (fd_ >= 0 && out.size() < n) {
    pollfd p{fd_, POLLIN, 0};
    if ((tls_ == nullptr || SSL_pending(tls_) == 0) && poll(&p, 1, 10000) <= 0) break;
    long got = receive(buf, std::min(sizeof buf, n - out.size()));
    if (got <= 0) break;
    server_->record(buf, static_cast<std::size_t>(got));
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

bool ScriptedImapServer::Peer::hasPending() {
  char c;
  if (tls_ != nullptr && SSL_pending(tls_) > 0) return true;
  // MSG_PEEK leaves the byte for the next read, and MSG_DONTWAIT keeps the check from blocking.
  return fd_ >= 0 && ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
}

bool ScriptedImapServer::Peer::waitClosed(int timeoutMs) {
  char buf[4096];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (fd_ >= 0 && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    // The short poll lets the loop recheck the deadline. Data that still arrives is recorded, and
    // a read of zero, from a close or a failure, counts as closed.
    if (poll(&p, 1, 50) <= 0) continue;
    long got = receive(buf, sizeof buf);
    if (got <= 0) return true;
    server_->record(buf, static_cast<std::size_t>(got));
  }
  return false;
}

void ScriptedImapServer::Peer::close() {
  if (tls_ != nullptr) SSL_free(tls_);
  tls_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}
