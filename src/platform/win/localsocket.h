// Unix sockets that only one user's processes reach, in a folder of that user's. A socket
// address holds only 108 bytes while a runtime folder's path may be longer, so a socket whose
// path does not fit is bound and reached through its folder held open (/proc/self/fd/N/name).
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <string>
#include <utility>

// A file descriptor, closed with the object.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.release());
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1);

 private:
  int fd_;
};

// The folder opened without following a symbolic link (O_PATH), or nothing when it is not
// this user's or others have any of the refused mode bits on it. The check is made on what
// was opened, so the folder cannot be swapped in between.
UniqueFd OpenOwnFolder(const std::string& dir, mode_t refused);

// Whether the peer of a connected socket runs as this user.
bool PeerIsThisUser(int fd);

// The address of the socket name in the folder dir, which the caller holds open as dirFd.
class LocalSocketAddress {
 public:
  LocalSocketAddress() = default;
  LocalSocketAddress(const std::string& dir, int dirFd, const std::string& name);
  // False when neither the path nor the held folder's name fits an address.
  bool usable() const { return usable_; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  socklen_t size() const { return sizeof addr_; }

 private:
  sockaddr_un addr_{};
  bool usable_ = false;
};
