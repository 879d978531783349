/*
 * Passes WM_COPYDATA messages between processes of the same user over Unix SOCK_SEQPACKET sockets
 * whose paths come from window titles. On the receiving side, CopyDataWindow::Create binds and
 * listens on the title's socket in a private runtime folder and starts a thread that accepts one
 * connection at a time, hands the payload to the handler and sends back its 64-bit answer. On the
 * sending side, FindWindowA turns a title into a handle that is the address of a path in a list
 * that only grows, and SendMessageTimeoutA connects, sends one packet and waits for the answer
 * within one deadline. Both sides check the socket file's owner and mode, and the peer's user,
 * before exchanging data.
 */
#include "platform/win/window.h"

#include "platform/win/error.h"
#include "platform/win/localsocket.h"
#include "platform/win/path.h"
#include "platform/win/privatefiles.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

// Wire form (one SOCK_SEQPACKET packet each way): the request is the header below followed
// by cbData bytes; the answer is the 8-byte LRESULT, little-endian.
namespace {

// Serve checks this together with kVersion and drops any packet that does not match.
constexpr std::uint32_t kMagic = 0x57565241u;  // "ARVW"
constexpr std::uint32_t kVersion = 1;
// The largest payload, 1 MiB. SendMessageTimeoutA refuses anything larger, and Serve sizes its
// receive buffer to the header plus this.
constexpr std::size_t kMaxData = 1u << 20;

// Fixed-width fields keep the layout the same at both ends. The header is copied with memcpy in
// host order, and the static_assert pins it to 32 bytes.
struct Header {
  std::uint32_t magic;
  std::uint32_t version;
  std::uint32_t msg;
  std::uint32_t cbData;
  std::uint64_t wParam;
  std::uint64_t dwData;
};
static_assert(sizeof(Header) == 32);

using Fd = UniqueFd;

Fd OpenPrivateFolder(const std::string& dir) { return OpenOwnFolder(dir, S_IWGRP | S_IWOTH); }

// XDG_RUNTIME_DIR is used only when it opens as a private folder. Otherwise /tmp/arvolin-<euid> is
// created and checked the same way. An empty result means no usable folder, and WindowSocketPath
// then fails.
std::string RuntimeFolder() {
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x && OpenPrivateFolder(x).get() >= 0) return x;
  std::string dir = "/tmp/arvolin-" + std::to_string(::geteuid());
  if (!MakePrivateFolders(dir)) return {};
  return OpenPrivateFolder(dir).get() >= 0 ? dir : std::string();
}

// A window socket's name in its folder, which is held open and must be the user's alone.
class SocketName {
 public:
  // A path with no slash, or one that ends in a slash, leaves the name unusable; "/x" gives the
  // folder "/".
  explicit SocketName(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 == path.size()) return;
    name_ = path.substr(slash + 1);
    std::string dir = slash ? path.substr(0, slash) : "/";
    dir_ = OpenPrivateFolder(dir);
    address_ = LocalSocketAddress(dir, dir_.get(), name_);
  }
  bool usable() const { return address_.usable(); }
  const sockaddr* addr() const { return address_.get(); }
  socklen_t size() const { return address_.size(); }

  bool Stat(struct stat& st) const {
    // AT_SYMLINK_NOFOLLOW makes a symbolic link describe itself, so a link to another socket fails
    // the socket check.
    return usable() && ::fstatat(dir_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  }
  // This user's socket, which nobody else may reach.
  bool IsOwnSocket() const {
    struct stat st;
    // Mode bits 0077 must be clear, so a socket with any group or other permission is refused.
    return Stat(st) && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 0077) == 0;
  }
  bool Chmod(mode_t mode) const { return ::fchmodat(dir_.get(), name_.c_str(), mode, 0) == 0; }
  void Unlink() const { ::unlinkat(dir_.get(), name_.c_str(), 0); }

 private:
  Fd dir_;
  std::string name_;
  LocalSocketAddress address_;
};

// Waits for events on fd until the deadline; false on time-out or error.
bool WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // The time left is recomputed on each round, so EINTR retries do not extend the deadline; each
    // poll lasts at most 60 s.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // Other revents, such as POLLHUP or POLLERR alone, count as failure.
    if (n > 0) return (p.revents & events) != 0;
  }
}

std::mutex& HandleLock() {
  static std::mutex m;
  return m;
}
// Window handles point into this list; entries are never removed, so a handle stays valid.
std::deque<std::string>& Handles() {
  static std::deque<std::string> h;
  return h;
}

const std::string* PathOf(HWND h) {
  std::lock_guard lock(HandleLock());
  for (const auto& p : Handles())
    if (reinterpret_cast<const void*>(&p) == static_cast<const void*>(h)) return &p;
  return nullptr;
}

}  // namespace

// Characters other than letters, digits, '.', '-' and '_' become '_'. "My App!" gives
// "arvolin-window-My_App_", so different titles can share one socket.
std::string WindowSocketPath(std::string_view title) {
  std::string dir = RuntimeFolder();
  if (dir.empty() || title.empty()) return {};
  std::string name = "arvolin-window-";
  for (char c : title) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_';
    name.push_back(ok ? c : '_');
  }
  return PathJoin(dir, name);
}

HWND FindWindowA(LPCSTR className, LPCSTR windowName) {
  // Only lookups by window name are handled, and any class name fails.
  if (className || !windowName) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  std::string path = WindowSocketPath(windowName);
  // A handle is made only for a socket that already exists and passes IsOwnSocket.
  if (path.empty() || !SocketName(path).IsOwnSocket()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  std::lock_guard lock(HandleLock());
  // The same path always yields the same handle.
  for (auto& p : Handles())
    if (p == path) return reinterpret_cast<HWND>(&p);
  Handles().push_back(path);
  return reinterpret_cast<HWND>(&Handles().back());
}

LRESULT SendMessageTimeoutA(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT, UINT timeoutMs,
                            DWORD_PTR* result) {
  // The result is cleared first, so every failure leaves 0 there.
  if (result) *result = 0;
  if (msg != WM_COPYDATA) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return 0;
  }
  const std::string* path = PathOf(hWnd);
  const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
  if (!path) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (!cds || cds->cbData > kMaxData || (cds->cbData && !cds->lpData)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // One deadline covers connecting, sending and waiting for the answer, so timeoutMs bounds the
  // whole exchange.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  SocketName name(*path);
  Fd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  // The socket file is checked again here, because it may have changed since FindWindowA.
  if (fd.get() < 0 || !name.IsOwnSocket()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (::connect(fd.get(), name.addr(), name.size()) != 0) {
    // On this non-blocking socket, a connection that cannot complete at once is waited for, as
    // writable, until the deadline.
    if (errno != EINPROGRESS && errno != EAGAIN) {
      SetLastError(ERROR_INVALID_HANDLE);
      return 0;
    }
    if (!WaitFor(fd.get(), POLLOUT, deadline)) {
      SetLastError(ERROR_TIMEOUT);
      return 0;
    }
  }
  if (!PeerIsThisUser(fd.get())) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  std::vector<char> packet(sizeof(Header) + cds->cbData);
  Header h{kMagic, kVersion, msg, cds->cbData, wParam, cds->dwData};
  std::memcpy(packet.data(), &h, sizeof h);
  if (cds->cbData) std::memcpy(packet.data() + sizeof h, cds->lpData, cds->cbData);
  // SOCK_SEQPACKET sends a packet whole or not at all, so a short count is an error. EAGAIN waits
  // for room until the deadline.
  for (;;) {
    ssize_t n = ::send(fd.get(), packet.data(), packet.size(), MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(packet.size())) break;
    if (n < 0 && (errno == EAGAIN || errno == EINTR) && WaitFor(fd.get(), POLLOUT, deadline)) continue;
    SetLastError(n < 0 && errno == EAGAIN ? ERROR_TIMEOUT : ERROR_INVALID_HANDLE);
    return 0;
  }
  std::int64_t answer = 0;
  for (;;) {
    if (!WaitFor(fd.get(), POLLIN, deadline)) {
      SetLastError(ERROR_TIMEOUT);
      return 0;
    }
    // An answer of any size other than 8 bytes fails, including 0 bytes when the receiver closes.
    ssize_t n = ::recv(fd.get(), &answer, sizeof answer, 0);
    if (n == static_cast<ssize_t>(sizeof answer)) break;
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (result) *result = static_cast<DWORD_PTR>(answer);
  return 1;
}

struct CopyDataWindow::ThreadHolder {
  std::thread thread;
};

// Derives the path, binds (replacing a dead socket file), restricts the file to 0600, listens,
// creates the stop eventfd and then starts the thread. Each failure after a successful bind
// removes the socket file.
std::unique_ptr<CopyDataWindow> CopyDataWindow::Create(const std::string& title, Handler handler,
                                                       std::string* error) {
  auto fail = [error](const std::string& why) -> std::unique_ptr<CopyDataWindow> {
    if (error) *error = why;
    return nullptr;
  };
  std::string path = WindowSocketPath(title);
  SocketName name(path);
  if (path.empty() || !name.usable()) return fail("no private runtime folder for the window socket");
  Fd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail(std::strerror(errno));
  if (::bind(fd.get(), name.addr(), name.size()) != 0) {
    // EADDRINUSE means a file with that name already exists.
    if (errno != EADDRINUSE) return fail(std::strerror(errno));
    // Somebody's socket file is there: a living owner answers a connection, a dead one not.
    Fd probe(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (probe.get() >= 0 && ::connect(probe.get(), name.addr(), name.size()) == 0)
      return fail("the window \"" + title + "\" is already open");
    struct stat st;
    // Only a socket owned by this user is removed; any other file there is left, and creation
    // fails.
    if (!name.Stat(st) || !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid())
      return fail(path + " is not a socket of this user");
    name.Unlink();
    if (::bind(fd.get(), name.addr(), name.size()) != 0) return fail(std::strerror(errno));
  }
  // chmod 0600 keeps other users from connecting, and listen allows up to 16 pending senders.
  if (!name.Chmod(0600) || ::listen(fd.get(), 16) != 0) {
    name.Unlink();
    return fail(std::strerror(errno));
  }
  // The destructor writes to this eventfd to wake the poll in Run.
  int stop = ::eventfd(0, EFD_CLOEXEC);
  if (stop < 0) {
    name.Unlink();
    return fail(std::strerror(errno));
  }
  struct stat st;
  // If the file cannot be stat-ed, inode and device stay 0.
  if (!name.Stat(st)) st = {};
  std::unique_ptr<CopyDataWindow> w(new CopyDataWindow(path, fd.release(), stop, std::move(handler)));
  // The identity of the socket file just created, which the destructor compares before unlinking.
  w->inode_ = st.st_ino;
  w->device_ = st.st_dev;
  // The thread gets a raw pointer; the destructor joins it in its body, before any member is
  // destroyed.
  w->thread_->thread = std::thread([raw = w.get()] { raw->Run(); });
  return w;
}

CopyDataWindow::CopyDataWindow(std::string path, int listenFd, int stopFd, Handler handler)
    : path_(std::move(path)),
      listenFd_(listenFd),
      stopFd_(stopFd),
      handler_(std::move(handler)),
      thread_(std::make_unique<ThreadHolder>()) {}

CopyDataWindow::~CopyDataWindow() {
  std::uint64_t one = 1;
  // Writing 8 bytes makes the eventfd readable, and Run takes that as the signal to stop.
  [[maybe_unused]] ssize_t n = ::write(stopFd_, &one, sizeof one);
  // The join comes before the descriptors are closed, so Run is no longer polling them when they
  // go.
  if (thread_->thread.joinable()) thread_->thread.join();
  // Only our own socket file goes: another owner may have replaced it meanwhile.
  struct stat st;
  if (::lstat(path_.c_str(), &st) == 0 && st.st_ino == inode_ && st.st_dev == device_) ::unlink(path_.c_str());
  ::close(listenFd_);
  ::close(stopFd_);
}

void CopyDataWindow::Run() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stop is checked before accepting, so a pending stop wins over waiting senders.
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    Fd conn(::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.get() < 0) continue;
    // Connections from other users are closed without an answer. Senders are served one at a time,
    // so a slow handler delays the rest.
    if (PeerIsThisUser(conn.get())) Serve(conn.get());
  }
}

void CopyDataWindow::Serve(int fd) {
  // A sender that connects and then says nothing must not stop the window.
  pollfd p{fd, POLLIN, 0};
  // Waits at most 5 s for the packet.
  if (::poll(&p, 1, 5000) <= 0) return;
  std::vector<char> buf(sizeof(Header) + kMaxData);
  // With MSG_TRUNC, recv returns the packet's real length even when it is larger than the buffer,
  // so an oversized packet is found and dropped.
  ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_TRUNC);
  if (n < static_cast<ssize_t>(sizeof(Header)) || static_cast<size_t>(n) > buf.size()) return;
  Header h;
  std::memcpy(&h, buf.data(), sizeof h);
  // cbData must match the bytes received exactly: n = 40 needs cbData = 8.
  if (h.magic != kMagic || h.version != kVersion || h.msg != WM_COPYDATA ||
      static_cast<size_t>(n) != sizeof h + h.cbData)
    return;
  // Without a handler the answer is 0. A failed send of the answer is ignored.
  std::int64_t answer = handler_ ? handler_(static_cast<ULONG_PTR>(h.dwData),
                                            std::string_view(buf.data() + sizeof h, h.cbData))
                                 : 0;
  ::send(fd, &answer, sizeof answer, MSG_NOSIGNAL);
}
