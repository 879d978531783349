/*
 * A plain TCP socket on a non-blocking descriptor. connect resolves the host and tries its
 * addresses in turn, and read and write loop on recv and send. Every would-block case goes through
 * waitFor, which polls the socket beside an eventfd that cancel() writes from any thread.
 * checkState enforces the order created, initialized, connected, and a failure or close ends that
 * order. Progress is published in atomics for watching threads.
 */
#include "imapclient/PosixSocketImpl.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <string>

namespace {

constexpr const char* kConnectFailure = "System failure in Connect operation";
constexpr const char* kReadFailure = "System failure in Read operation";
constexpr const char* kWriteFailure = "System failure in Write operation";

// These errors mean an established connection was lost, so they are reported as dropped rather
// than as a system failure.
bool isDropped(int err) {
  return err == ENETRESET || err == ECONNABORTED || err == ECONNRESET || err == ETIMEDOUT ||
         err == EPIPE;
}

}  // namespace

PosixSocketImpl::PosixSocketImpl() {
  // Made here rather than in initialize() so that cancel() from another thread never races
  // with its creation; a failure is reported by initialize().
  cancelEvent_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (cancelEvent_ < 0) cancelEventErrno_ = errno;
}

PosixSocketImpl::~PosixSocketImpl() {
  state_ = SOCKET_STATE_DESTROYED;
  releaseHandle();
  if (cancelEvent_ >= 0) ::close(cancelEvent_);
  handler_ = nullptr;
}

void PosixSocketImpl::recordError(std::int32_t code, std::int32_t systemError,
                                     const char* message) {
  reportSocketError(error_, handler_, code, systemError, message);
}

bool PosixSocketImpl::checkState(SocketState required) {
  return requireSocketState(state_, required, error_, handler_);
}

void PosixSocketImpl::cancel() {
  // A cancel made while no wait is running is not lost: the eventfd stays readable, so the next
  // waitFor ends at once as cancelled.
  cancelled_.exchange(1);
  if (cancelEvent_ >= 0) {
    std::uint64_t one = 1;
    ssize_t ignored = ::write(cancelEvent_, &one, sizeof one);
    (void)ignored;
  }
}

void PosixSocketImpl::setTimeouts(int seconds) {
  readTimeout_ = seconds;
  writeTimeout_ = seconds;
}

int PosixSocketImpl::initialize() {
  if (!checkState(SOCKET_STATE_CREATED)) return -1;
  // Without a cancel event the socket is left failed, so connect's state check refuses it later.
  if (cancelEvent_ < 0) {
    recordError(CLIENT_ERROR_SYSTEM, cancelEventErrno_, "System in Initialize routine");
    state_ = SOCKET_STATE_FAILED;
    return -1;
  }
  state_ = SOCKET_STATE_INITIALIZED;
  return 0;
}

void PosixSocketImpl::releaseHandle() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void PosixSocketImpl::failConnection() {
  state_ = SOCKET_STATE_FAILED;
  releaseHandle();
}

bool PosixSocketImpl::noteTaken() {
  // There is nothing to learn without a socket, or when every sent byte is already counted as
  // taken.
  if (fd_ < 0 || sent_ == taken_) return false;
  int queued = 0;
  // SIOCOUTQ gives the bytes still queued unacknowledged, and what was sent minus that has been
  // taken. For example, sent_ 1000 and queued 300 give taken 700; if taken_ was 500, moved_ grows
  // by 200.
  if (::ioctl(fd_, SIOCOUTQ, &queued) != 0 || queued < 0) return false;
  const std::uint64_t taken = sent_ - std::min<std::uint64_t>(sent_, static_cast<std::uint64_t>(queued));
  if (taken <= taken_) return false;
  moved_.fetch_add(taken - taken_);
  taken_ = taken;
  // Only while more waits to be taken: the acknowledgement of the last bytes of a command comes
  // from the peer's system whether or not the server behind it works.
  return queued > 0;
}

PosixSocketImpl::WaitResult PosixSocketImpl::waitFor(short events, int timeoutSeconds,
                                                           Operation operation) {
  using Clock = std::chrono::steady_clock;
  // A wait measures silence, not length: each byte the peer takes of what was sent starts it
  // anew, so a transfer over a slow link that moves is never cut as a hang. The system's
  // buffer holds what a slow peer has yet to take, and wakes a writer only once much of it has
  // gone; what went meanwhile is seen by looking at least this often.
  constexpr auto kLook = std::chrono::seconds(1);
  // What the peer took before this wait is no sign of it now.
  if (operation != Operation::Connect) noteTaken();
  // A negative timeout counts as zero, so the wait gives up at the first quiet poll unless the
  // peer is still taking bytes.
  const auto timeout = std::chrono::seconds(timeoutSeconds < 0 ? 0 : timeoutSeconds);
  auto began = Clock::now();
  auto deadline = began + timeout;
  auto startWait = [&](Clock::time_point at) {
    // Never 0, which means no wait.
    waitingSince_.store(
        std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count()));
  };
  // waitingSince_ holds the steady-clock milliseconds at which the current silence began, so other
  // threads can judge how long it has lasted.
  startWait(began);
  // Clears waitingSince_ on every return from the loop, so 0 means no wait is in progress.
  struct Done {
    std::atomic<std::int64_t>& since;
    ~Done() { since.store(0); }
  } done{waitingSince_};
  const char* failure = operation == Operation::Connect ? kConnectFailure
                        : operation == Operation::Read  ? kReadFailure
                                                        : kWriteFailure;
  for (;;) {
    const auto now = Clock::now();
    // Polls in slices of at most kLook, so the send queue is re-read even while no event arrives.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(std::min(deadline - now, Clock::duration(kLook)));
    long long ms = left.count() < 0 ? 0 : left.count();
    pollfd fds[2] = {{fd_, events, 0}, {cancelEvent_, POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(ms > INT_MAX ? INT_MAX : ms));
    if (n < 0) {
      if (errno == EINTR) continue;
      recordError(CLIENT_ERROR_SYSTEM, errno, failure);
      return WaitResult::Failed;
    }
    if (n == 0) {
      // A quiet slice in which the peer took more bytes restarts the whole timeout, not just the
      // slice.
      if (operation != Operation::Connect && noteTaken()) {
        began = Clock::now();
        deadline = began + timeout;
        startWait(began);
        continue;
      }
      // Slices can end before the deadline, so only a quiet poll at or past the deadline times
      // out.
      if (Clock::now() < deadline) continue;
      recordError(CLIENT_ERROR_TIMED_OUT, 0, "Network operation timed out");
      return WaitResult::Failed;
    }
    // Readiness wins over a cancel that fires at the same moment, and the next wait then sees the
    // cancel. Errors and hang-ups also count as ready and are left for the following call to
    // report.
    if (fds[0].revents != 0) {
      if (operation != Operation::Connect) noteTaken();
      return WaitResult::Ready;
    }
    if (fds[1].revents != 0) {
      std::uint64_t count;
      ssize_t ignored = ::read(cancelEvent_, &count, sizeof count);
      (void)ignored;
      if (cancelled_.load() != 0)
        recordError(CLIENT_ERROR_CANCELLED, 0, "Network operation canceled");
      else
        recordError(CLIENT_ERROR_INTERNAL, 0, "Internal error");
      return WaitResult::Failed;
    }
  }
}

int PosixSocketImpl::attemptConnect(const HostAddress& address, int port) {
  // A fresh socket for every address: a socket whose attempt timed out may still be
  // connecting and cannot be reused.
  releaseHandle();
  sent_ = taken_ = 0;
  fd_ = ::socket(address.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    recordError(CLIENT_ERROR_SYSTEM, errno, kConnectFailure);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  sockaddr_in v4{};
  sockaddr_in6 v6{};
  const sockaddr* sa = reinterpret_cast<const sockaddr*>(&v4);
  socklen_t length = sizeof v4;
  if (address.family == AF_INET6) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<std::uint16_t>(port));
    v6.sin6_addr = address.v6;
    sa = reinterpret_cast<const sockaddr*>(&v6);
    length = sizeof v6;
  } else {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<std::uint16_t>(port));
    v4.sin_addr = address.v4;
  }
  int err = 0;
  if (::connect(fd_, sa, length) == 0) return 0;
  err = errno;
  // A non-blocking connect normally answers EINPROGRESS. Completion shows as writability, and
  // SO_ERROR then holds the result.
  if (err == EINPROGRESS || err == EINTR) {
    if (waitFor(POLLOUT, writeTimeout_, Operation::Connect) != WaitResult::Ready) return -1;
    socklen_t len = sizeof err;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
      recordError(CLIENT_ERROR_SYSTEM, errno, kConnectFailure);
      return -1;
    }
    if (err == 0) return 0;
    // A reset during the handshake is reported as dropped, and connect() then stops trying further
    // addresses.
    if (err == ECONNRESET) {
      recordError(CLIENT_ERROR_CONNECTION_DROPPED, err, "Connection dropped");
      return -1;
    }
  }
  // Both the immediate errno of connect and the SO_ERROR of a completed attempt are classified
  // here.
  switch (err) {
    case ECONNREFUSED:
      recordError(CLIENT_ERROR_CONNECTION_REFUSED, err, "Connection refused");
      break;
    case ENETUNREACH:
    case EHOSTUNREACH:
      recordError(CLIENT_ERROR_HOST_UNREACHABLE, err, "Host unreachable");
      break;
    case ETIMEDOUT:
      recordError(CLIENT_ERROR_TIMED_OUT, err, "Network operation timed out");
      break;
    default:
      recordError(CLIENT_ERROR_SYSTEM, err, kConnectFailure);
      break;
  }
  return -1;
}

int PosixSocketImpl::connect(const char* host, int port) {
  if (!checkState(SOCKET_STATE_INITIALIZED)) return -1;
  error_.clearCode();
  std::unique_ptr<NameResolver> resolver =
      resolverFactory_ ? resolverFactory_() : std::make_unique<PosixResolver>();
  // A null host, a failed lookup and an empty address list all become an unknown-host error.
  if (host == nullptr || resolver->resolve(host) != 0 || resolver->addressCount() == 0) {
    // Said as such: "unreachable" would send the person looking for a network fault.
    std::string why = std::string("cannot resolve ") + (host ? host : "");
    // EAI_SYSTEM adds no text, because its cause would be in errno, which is not carried along.
    if (int code = resolver->errorCode(); code != 0 && code != EAI_SYSTEM) why += std::string(" (") + gai_strerror(code) + ")";
    recordError(CLIENT_ERROR_UNKNOWN_HOST, 0, why.c_str());
  } else {
    for (int i = 0; i < resolver->addressCount(); ++i) {
      error_.clearCode();
      if (attemptConnect(resolver->address(i), port) == 0) {
        state_ = SOCKET_STATE_CONNECTED;
        return 0;
      }
      // Only refused, unreachable and timed-out attempts move on to the next address; a cancel or
      // a system error stops the loop.
      std::int32_t code = error_.code();
      if (code != CLIENT_ERROR_HOST_UNREACHABLE && code != CLIENT_ERROR_CONNECTION_REFUSED &&
          code != CLIENT_ERROR_TIMED_OUT)
        break;
    }
  }
  if (error_.code() == CLIENT_ERROR_NONE)
    recordError(CLIENT_ERROR_HOST_UNREACHABLE, 0, "Host unreachable");
  // The socket ends failed with its descriptor closed. Since the state is no longer initialized,
  // another connect on this object is refused.
  failConnection();
  return -1;
}

int PosixSocketImpl::close() {
  if (state_ == SOCKET_STATE_FAILED) return 0;
  state_ = SOCKET_STATE_CLOSED;
  releaseHandle();
  return 0;
}

int PosixSocketImpl::startTls(const char*) {
  recordError(CLIENT_ERROR_BAD_STATE, 0, "Function not implemented");
  return -1;
}

bool PosixSocketImpl::retryAfter(int err, Operation operation) {
  if (err == EINTR) return true;
  if (err == EAGAIN || err == EWOULDBLOCK) {
    bool reading = operation == Operation::Read;
    if (waitFor(reading ? POLLIN : POLLOUT, reading ? readTimeout_ : writeTimeout_, operation) ==
        WaitResult::Ready)
      return true;
  } else if (isDropped(err)) {
    recordError(CLIENT_ERROR_CONNECTION_DROPPED, err, "Connection dropped");
  } else {
    recordError(CLIENT_ERROR_SYSTEM, err,
                operation == Operation::Read ? kReadFailure : kWriteFailure);
  }
  // Every path without a ready socket, including a time-out or a cancel from waitFor, fails the
  // connection and closes its descriptor.
  failConnection();
  return false;
}

int PosixSocketImpl::read(void* buffer, int size) {
  if (!checkState(SOCKET_STATE_CONNECTED)) return 0;
  error_.clearCode();
  if (buffer == nullptr || size <= 0) return 0;
  for (;;) {
    ssize_t n = ::recv(fd_, buffer, static_cast<std::size_t>(size), 0);
    // A return of 0 from recv means the peer closed, and it comes back as 0 with no error
    // recorded.
    if (n >= 0) {
      // Received bytes count toward moved_ at once, while sent bytes enter it only as the peer
      // takes them (noteTaken).
      moved_.fetch_add(static_cast<std::uint64_t>(n));
      return static_cast<int>(n);
    }
    int cause = errno;
    if (cause == EAGAIN || cause == EWOULDBLOCK) {
      // Acknowledge what arrives next at once: a peer whose last small segment waits for our
      // acknowledgement would otherwise stall each answer by the delayed-ACK time.
      int one = 1;
      ::setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    }
    if (!retryAfter(cause, Operation::Read)) return 0;
  }
}

int PosixSocketImpl::write(const void* data, int length) {
  if (!checkState(SOCKET_STATE_CONNECTED)) return 0;
  error_.clearCode();
  const auto* p = static_cast<const char*>(data);
  int sent = 0;
  // Loops until everything is sent. A short return means the socket failed, with its error
  // recorded.
  while (sent < length) {
    ssize_t n = ::send(fd_, p + sent, static_cast<std::size_t>(length - sent), MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<int>(n);
      sent_ += static_cast<std::uint64_t>(n);
    } else if (!retryAfter(errno, Operation::Write))
      break;
  }
  return sent;
}
