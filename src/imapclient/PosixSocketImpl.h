// Plain TCP socket: non-blocking POSIX socket, poll with time-outs, and an eventfd as the
// cancel event so that cancel() from another thread ends a wait at once.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "imapclient/NameResolver.h"
#include "imapclient/SocketImpl.h"

class PosixSocketImpl : public SocketImpl {
 public:
  static constexpr int kDefaultTimeoutSeconds = 90;

  PosixSocketImpl();
  ~PosixSocketImpl() override;
  PosixSocketImpl(const PosixSocketImpl&) = delete;
  PosixSocketImpl& operator=(const PosixSocketImpl&) = delete;

  const char* className() const override { return "PosixSocketImpl"; }
  void setErrorHandler(ErrorHandler* handler) override { handler_ = handler; }
  void cancel() override;
  void setTimeouts(int seconds) override;
  void setReadTimeout(int seconds) override { readTimeout_ = seconds; }
  void setWriteTimeout(int seconds) override { writeTimeout_ = seconds; }
  int initialize() override;
  int connect(const char* host, int port) override;
  int close() override;
  bool canStartTls() const override { return false; }
  int startTls(const char* serverName) override;
  int read(void* buffer, int size) override;
  int write(const void* data, int length) override;
  const char* errorMessage() const override { return error_.message(); }
  std::int32_t errorCode() const override { return error_.code(); }
  std::int32_t systemError() const override { return error_.systemError(); }
  std::int64_t waitingSince() const override { return waitingSince_.load(); }
  std::uint64_t bytesMoved() const override { return moved_.load(); }

  SocketState state() const { return state_; }
  int readTimeout() const { return readTimeout_; }
  int writeTimeout() const { return writeTimeout_; }

  // Replaces the resolver made for each connect (tests give names several addresses).
  using ResolverFactory = std::function<std::unique_ptr<NameResolver>()>;
  void setResolverFactory(ResolverFactory factory) { resolverFactory_ = std::move(factory); }

 private:
  enum class Operation { Connect, Read, Write };
  enum class WaitResult { Ready, Failed };

  void recordError(std::int32_t code, std::int32_t systemError, const char* message);
  bool checkState(SocketState required);
  int attemptConnect(const HostAddress& address, int port);
  WaitResult waitFor(short events, int timeoutSeconds, Operation operation);
  // After a failed recv or send: true when the call should be made again (interrupted, or
  // the wait for readiness succeeded); otherwise the error is recorded and the socket failed.
  bool retryAfter(int err, Operation operation);
  // Counts what the peer has taken of what was sent since the last look; true when that grew
  // and more is still to be taken.
  bool noteTaken();
  void releaseHandle();
  void failConnection();

  SocketState state_ = SOCKET_STATE_CREATED;
  ErrorHandler* handler_ = nullptr;
  ErrorTriple error_;
  int fd_ = -1;
  int readTimeout_ = kDefaultTimeoutSeconds;
  int writeTimeout_ = kDefaultTimeoutSeconds;
  std::atomic<int> cancelled_{0};
  std::atomic<std::int64_t> waitingSince_{0};
  std::atomic<std::uint64_t> moved_{0};
  std::uint64_t sent_ = 0;   // handed to the system on this connection
  std::uint64_t taken_ = 0;  // of those, taken by the peer as last seen
  int cancelEvent_ = -1;  // eventfd, made with the object so that cancel() never races
  int cancelEventErrno_ = 0;
  ResolverFactory resolverFactory_;
};
