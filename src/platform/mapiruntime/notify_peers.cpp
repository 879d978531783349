#include "platform/mapiruntime/notify_peers.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "platform/mapiruntime/notify_wire.h"

namespace mapirt {

namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void Reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// The folder (made when missing and asked to) must be the user's, and open to nobody else in
// the ways refused.
bool OwnFolder(const std::string& dir, mode_t refused, bool make = true) {
  if (make && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st;
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & refused) == 0;
}

// The runtime folder may be seen by others, not written; the sockets' folder is entered by
// nobody else.
std::string SocketFolder() {
  std::string base;
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x && OwnFolder(x, S_IWGRP | S_IWOTH, false)) base = x;
  if (base.empty()) {
    base = "/tmp/arvolin-" + std::to_string(::geteuid());
    if (!OwnFolder(base, S_IWGRP | S_IWOTH)) return {};
  }
  std::string dir = base + "/arvolin-notify";
  return OwnFolder(dir, 0077) ? dir : std::string();
}

bool SameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

bool Address(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Random and short: socket paths are limited to 107 bytes.
std::string SocketName() {
  std::random_device random;
  std::uint64_t tag = (std::uint64_t{random()} << 32) | random();
  char text[20];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(tag));
  return text;
}

}  // namespace

struct PeerLink::State {
  std::mutex mutex;
  std::string folder;    // found on first use
  bool checked = false;
  std::string own;       // this process's socket, once it listens
  Fd listenFd, stopFd;
  Receiver receiver;
  std::thread thread;

  // Under the mutex.
  const std::string& Folder() {
    if (!checked) {
      folder = SocketFolder();
      checked = true;
    }
    return folder;
  }

  void Run() {
    std::string buffer(kMaxNotificationPacket, '\0');
    for (;;) {
      pollfd p[2] = {{listenFd.get(), POLLIN, 0}, {stopFd.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents) return;
      if (!(p[0].revents & POLLIN)) continue;
      Fd conn(::accept4(listenFd.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn.get() < 0 || !SameUser(conn.get())) continue;
      // A sender writes at once; one that does not is not waited for long.
      pollfd c[2] = {{conn.get(), POLLIN, 0}, {stopFd.get(), POLLIN, 0}};
      if (::poll(c, 2, 1000) <= 0 || c[1].revents) {
        if (c[1].revents) return;
        continue;
      }
      ssize_t n = ::recv(conn.get(), buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT);
      if (n <= 0 || static_cast<size_t>(n) > buffer.size()) continue;
      receiver(std::string_view(buffer.data(), static_cast<size_t>(n)));
    }
  }
};

PeerLink::PeerLink() : s_(std::make_unique<State>()) {}

PeerLink::~PeerLink() {
  if (!s_->thread.joinable()) return;
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(s_->stopFd.get(), &one, sizeof one);
  s_->thread.join();
  ::unlink(s_->own.c_str());
}

bool PeerLink::Listen(Receiver receiver) {
  std::lock_guard lock(s_->mutex);
  if (s_->thread.joinable()) return true;
  const std::string& dir = s_->Folder();
  if (dir.empty()) return false;
  std::string path = dir + "/" + SocketName();
  sockaddr_un addr;
  if (!Address(path, &addr)) return false;
  Fd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (fd.get() < 0 || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  Fd stop(::eventfd(0, EFD_CLOEXEC));
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), 64) != 0 || stop.get() < 0) {
    ::unlink(path.c_str());
    return false;
  }
  s_->own = path;
  s_->listenFd.Reset(fd.release());
  s_->stopFd.Reset(stop.release());
  s_->receiver = std::move(receiver);
  s_->thread = std::thread([s = s_.get()] { s->Run(); });
  return true;
}

int PeerLink::Send(std::string_view packet) {
  std::string dir, own;
  {
    std::lock_guard lock(s_->mutex);
    dir = s_->Folder();
    own = s_->own;
  }
  if (dir.empty() || packet.empty()) return 0;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  int sent = 0;
  while (dirent* e = ::readdir(d)) {
    std::string path = dir + "/" + e->d_name;
    struct stat st;
    if (path == own || ::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) continue;
    sockaddr_un addr;
    Fd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!Address(path, &addr) || fd.get() < 0) continue;
    timeval wait{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (errno == ECONNREFUSED) ::unlink(path.c_str());  // nobody listens there any more
      continue;
    }
    if (!SameUser(fd.get())) continue;
    if (::send(fd.get(), packet.data(), packet.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(packet.size())) ++sent;
  }
  ::closedir(d);
  return sent;
}

}  // namespace mapirt
