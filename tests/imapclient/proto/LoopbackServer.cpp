/*
 * Runs scripted TCP servers on loopback addresses for the socket tests. listenOn binds and listens
 * on an IPv4 text address, and localPort reads back the port the kernel picked. LoopbackServer
 * accepts connections on a background thread and runs one script per connection. The script
 * helpers send a whole string, read one line, or arm an abortive close, and FixedResolver parses
 * its address texts once, in its constructor.
 */
#include "LoopbackServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace prototest {

// A negative value means nothing is held, so reset() with the default argument only closes the
// current descriptor.
void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Fd listenOn(const std::string& address, int port, int backlog) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) throw std::runtime_error("socket");
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  // inet_pton returns 1 only for valid dotted IPv4 text, so an IPv6 address also throws here, with
  // the address text as the message.
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) throw std::runtime_error(address);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    throw std::runtime_error("bind " + address);
  if (::listen(fd.get(), backlog) != 0) throw std::runtime_error("listen");
  return fd;
}

int localPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// Binds port 0 to learn a free port, and the descriptor closes when probe leaves scope, so the
// returned port has no listener; another socket could still take it in between.
int closedPort() {
  Fd probe = listenOn("127.0.0.1", 0);
  return localPort(probe.get());
}

LoopbackServer::LoopbackServer(Script script, int connections, const std::string& address)
    : address_(address), listener_(listenOn(address, 0)), port_(localPort(listener_.get())) {
  int listener = listener_.get();
  thread_ = std::thread([listener, connections, script = std::move(script)] {
    for (int i = 0; i < connections; ++i) {
      pollfd p{listener, POLLIN, 0};
      // Gives up when no client comes, so that a failing test cannot hang here.
      if (::poll(&p, 1, 30000) <= 0) return;
      Fd connection(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
      if (connection.get() < 0) return;
      script(connection.get());
    }
  });
}

// Shuts the listener down before joining, so the thread's wait for further connections ends
// instead of running out its 30 s.
LoopbackServer::~LoopbackServer() {
  ::shutdown(listener_.get(), SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
}

void sendText(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE; any
    // error or zero return drops the rest of the text.
    ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

std::string receiveLine(int fd) {
  std::string line;
  char c;
  while (::recv(fd, &c, 1, 0) == 1) {
    line.push_back(c);
    if (c == '\n') break;
  }
  return line;
}

void resetConnection(int fd) {
  // Linger on with a zero time-out makes the later close, when the server's Fd leaves scope, send
  // a reset.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

FixedResolver::FixedResolver(std::vector<std::string> addresses) {
  for (const std::string& a : addresses) {
    HostAddress parsed;
    if (inet_pton(AF_INET, a.c_str(), &parsed.v4) == 1)
      parsed.family = AF_INET;
    else if (inet_pton(AF_INET6, a.c_str(), &parsed.v6) == 1)
      parsed.family = AF_INET6;
    addresses_.push_back(parsed);
  }
}

HostAddress FixedResolver::address(int index) const {
  // Any index outside 0..count-1, negative ones included, gives a value-initialized HostAddress.
  return index >= 0 && index < addressCount() ? addresses_[static_cast<std::size_t>(index)] : HostAddress{};
}

}  // namespace prototest
