// A scripted TCP server on a loopback address for the faults a real server will not
// produce. Each accepted connection runs the script on the server's thread.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "imapclient/ClientError.h"
#include "imapclient/NameResolver.h"

namespace prototest {

// Owns a file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A listening socket on address:port (port 0 picks a free one).
Fd listenOn(const std::string& address, int port, int backlog = 16);
int localPort(int fd);
// A loopback port nothing listens on (it was free a moment ago).
int closedPort();

class LoopbackServer {
 public:
  using Script = std::function<void(int connection)>;

  // Accepts `connections` connections one after the other and runs the script on each.
  explicit LoopbackServer(Script script, int connections = 1,
                          const std::string& address = "127.0.0.1");
  ~LoopbackServer();

  const std::string& address() const { return address_; }
  int port() const { return port_; }

 private:
  std::string address_;
  Fd listener_;
  int port_ = 0;
  std::thread thread_;
};

// Script helpers.
void sendText(int fd, const std::string& text);
// Reads up to and including the next line feed; "" at the end of the stream.
std::string receiveLine(int fd);
// Sends a reset instead of an orderly close.
void resetConnection(int fd);

// Keeps the last error it was given.
struct RecordingHandler : ErrorHandler {
  void setError(std::int32_t c, std::int32_t s, const char* m) override {
    code = c;
    system = s;
    message = m != nullptr ? m : "(none)";
    ++calls;
  }
  std::int32_t code = 0;
  std::int32_t system = 0;
  std::string message;
  int calls = 0;
};

// A resolver that answers every name with fixed addresses (IPv4 or IPv6 text).
class FixedResolver : public NameResolver {
 public:
  explicit FixedResolver(std::vector<std::string> addresses);
  int resolve(const char*) override { return addresses_.empty() ? -1 : 0; }
  void cleanup() override {}
  int addressCount() const override { return static_cast<int>(addresses_.size()); }
  HostAddress address(int index) const override;
  const char* hostName() const override { return ""; }
  int errorCode() const override { return 0; }

 private:
  std::vector<HostAddress> addresses_;
};

}  // namespace prototest
