/*
 * Finds a folder that only this user can enter and keeps it open. Listen puts a socket with a
 * random name there and starts a thread that hands each packet it receives to the receiver. Send
 * lists the folder on the caller's thread and sends the packet to every other socket of this user
 * that it finds. The folder is looked up once, under the mutex, and shared by both. The destructor
 * wakes the thread through an eventfd, joins it, and then removes the socket's name.
 */
#include "platform/mapiruntime/notify_peers.h"

#include <dirent.h>
#include <fcntl.h>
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
#include "platform/win/localsocket.h"

namespace mapirt {

namespace {

// The folder (made when missing and asked to) must be the user's, and open to nobody else in
// the ways refused.
bool OwnFolder(const std::string& dir, mode_t refused, bool make = true) {
  // mkdir's 0700 applies only to a new folder. On EEXIST the check still runs, and lstat does not
  // follow a symlink, so a link or another user's folder fails.
  if (make && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st;
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & refused) == 0;
}

// The runtime folder may be seen by others, not written; the sockets' folder is entered by
// nobody else. Held open, so that sockets are reached whatever the folder's path.
UniqueFd SocketFolder(std::string* dir, std::string* why) {
  std::string base;
  // XDG_RUNTIME_DIR is used only when it is set, is not empty, and is already this user's folder
  // with no write access for group or others. It is never created.
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x && OwnFolder(x, S_IWGRP | S_IWOTH, false)) base = x;
  if (base.empty()) {
    // The fallback folder is created when it is missing. If it exists but belongs to someone else
    // or is writable by others, there is no folder at all.
    base = "/tmp/arvolin-" + std::to_string(::geteuid());
    if (!OwnFolder(base, S_IWGRP | S_IWOTH)) {
      *why = "no runtime folder of this user's alone (XDG_RUNTIME_DIR, else " + base + ")";
      return UniqueFd();
    }
  }
  *dir = base + "/arvolin-notify";
  UniqueFd fd;
  if (OwnFolder(*dir, 0077)) fd = OpenOwnFolder(*dir, 0077);
  if (fd.get() < 0) *why = *dir + " is not a folder of this user's alone";
  return fd;
}

// Random and short, so that the name fits a socket address after /proc/self/fd/N/.
std::string SocketName() {
  std::random_device random;
  // Two 32-bit draws are combined into 64 bits and printed as exactly 16 hex digits, which
  // text[20] holds along with its terminator.
  std::uint64_t tag = (std::uint64_t{random()} << 32) | random();
  char text[20];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(tag));
  return text;
}

}  // namespace

struct PeerLink::State {
  std::mutex mutex;
  std::string folder;    // found on first use
  UniqueFd folderFd;
  std::string why;       // why there is no folder
  // Set on the first lookup, so a failed lookup is kept in why and never retried.
  bool checked = false;
  std::string own;       // this process's socket's name, once it listens
  // stopFd is an eventfd; the destructor writes to it to wake Run's poll.
  UniqueFd listenFd, stopFd;
  Receiver receiver;
  std::thread thread;

  // Under the mutex.
  const std::string& Folder() {
    if (!checked) {
      checked = true;
      folderFd = SocketFolder(&folder, &why);
      if (folderFd.get() < 0) folder.clear();
    }
    return folder;
  }

  void Run() {
    std::string buffer(kMaxNotificationPacket, '\0');
    for (;;) {
      pollfd p[2] = {{listenFd.get(), POLLIN, 0}, {stopFd.get(), POLLIN, 0}};
      // Any poll error other than EINTR ends the thread. The thread stays joinable, so Listen does
      // not start it again.
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The stop event is checked before the listener, so stopping wins even when a connection is
      // waiting.
      if (p[1].revents) return;
      if (!(p[0].revents & POLLIN)) continue;
      UniqueFd conn(::accept4(listenFd.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn.get() < 0 || !PeerIsThisUser(conn.get())) continue;
      // A sender writes at once; one that does not is not waited for long.
      pollfd c[2] = {{conn.get(), POLLIN, 0}, {stopFd.get(), POLLIN, 0}};
      // Waits at most one second per connection, so a silent peer delays the others by no more
      // than that.
      if (::poll(c, 2, 1000) <= 0 || c[1].revents) {
        if (c[1].revents) return;
        continue;
      }
      // MSG_TRUNC makes recv report the record's real length, so an oversized packet shows up as n
      // above buffer.size() and is dropped instead of being delivered cut short.
      ssize_t n = ::recv(conn.get(), buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT);
      if (n <= 0 || static_cast<size_t>(n) > buffer.size()) continue;
      // The view is valid only until the next recv overwrites buffer.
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
  ::unlinkat(s_->folderFd.get(), s_->own.c_str(), 0);
}

bool PeerLink::Listen(Receiver receiver, std::string* why) {
  std::lock_guard lock(s_->mutex);
  // A second call keeps the first receiver and reports success.
  if (s_->thread.joinable()) return true;
  auto fail = [&](std::string text) {
    if (why) *why = std::move(text);
    return false;
  };
  const std::string& dir = s_->Folder();
  if (dir.empty()) return fail(s_->why);
  int folder = s_->folderFd.get();
  std::string name = SocketName();
  LocalSocketAddress addr(dir, folder, name);
  if (!addr.usable()) return fail("no socket address reaches " + dir);
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (fd.get() < 0 || ::bind(fd.get(), addr.get(), addr.size()) != 0)
    return fail("cannot bind a socket in " + dir + ": " + std::strerror(errno));
  UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
  if (::fchmodat(folder, name.c_str(), 0600, 0) != 0 || ::listen(fd.get(), 64) != 0 || stop.get() < 0) {
    // errno is saved before unlinkat can change it. The name created by bind is removed again, so
    // senders find no socket that nobody listens on.
    std::string error = std::strerror(errno);
    ::unlinkat(folder, name.c_str(), 0);
    return fail("cannot listen on a socket in " + dir + ": " + error);
  }
  // State changes only after every step succeeds, so a failed Listen can be tried again.
  s_->own = name;
  s_->listenFd.Reset(fd.release());
  s_->stopFd.Reset(stop.release());
  s_->receiver = std::move(receiver);
  // The thread holds a raw pointer to State; the destructor joins the thread before s_ is
  // destroyed.
  s_->thread = std::thread([s = s_.get()] { s->Run(); });
  return true;
}

int PeerLink::Send(std::string_view packet, std::string* why) {
  std::string dir, own;
  int folder;
  {
    std::lock_guard lock(s_->mutex);
    dir = s_->Folder();
    folder = s_->folderFd.get();
    own = s_->own;
    if (dir.empty()) {
      if (why) *why = s_->why;
      return -1;
    }
  }
  // An empty packet sends nothing but still reports a missing folder as -1.
  if (packet.empty()) return 0;
  // Listed through the kept descriptor, not the path; fdopendir owns listing once it succeeds.
  int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = listing < 0 ? nullptr : ::fdopendir(listing);
  if (!d) {
    if (why) *why = dir + " cannot be read: " + std::strerror(errno);
    if (listing >= 0) ::close(listing);
    return -1;
  }
  int sent = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    struct stat st;
    // Only this user's sockets, not symlinks and not this process's own, are tried; "." and ".."
    // fail the socket test.
    if (name == own || ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode) ||
        st.st_uid != ::geteuid())
      continue;
    LocalSocketAddress addr(dir, folder, name);
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!addr.usable() || fd.get() < 0) continue;
    timeval wait{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    if (::connect(fd.get(), addr.get(), addr.size()) != 0) {
      if (errno == ECONNREFUSED) ::unlinkat(folder, name.c_str(), 0);  // nobody listens there any more
      continue;
    }
    if (!PeerIsThisUser(fd.get())) continue;
    // Only a fully sent packet counts. MSG_NOSIGNAL turns a closed peer into an error instead of
    // SIGPIPE.
    if (::send(fd.get(), packet.data(), packet.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(packet.size())) ++sent;
  }
  ::closedir(d);
  return sent;
}

}  // namespace mapirt
