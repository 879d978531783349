/*
 * Supports Unix sockets reachable only by the current user: UniqueFd owns a descriptor,
 * OpenOwnFolder checks owner and mode on the folder as opened, PeerIsThisUser checks the connected
 * peer's uid, and LocalSocketAddress builds the socket path, falling back to the held folder's
 * /proc/self/fd name when the path is too long.
 */
#include "platform/win/localsocket.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

void UniqueFd::Reset(int fd) {
  // The old descriptor is closed before the new one is adopted.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

UniqueFd OpenOwnFolder(const std::string& dir, mode_t refused) {
  UniqueFd fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  // Any failure gives an empty UniqueFd, and the opened descriptor closes as fd goes; with refused
  // 022, a folder writable by group or others is rejected.
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & refused) != 0)
    return UniqueFd();
  return fd;
}

bool PeerIsThisUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

LocalSocketAddress::LocalSocketAddress(const std::string& dir, int dirFd, const std::string& name) {
  if (dirFd < 0 || name.empty()) return;
  std::string address = dir + (dir.ends_with('/') ? "" : "/") + name;
  // That name reaches the folder only while dirFd stays open in this process.
  if (address.size() >= sizeof addr_.sun_path) address = "/proc/self/fd/" + std::to_string(dirFd) + "/" + name;
  // Still too long: the address stays zeroed and usable_ stays false.
  if (address.size() >= sizeof addr_.sun_path) return;
  addr_.sun_family = AF_UNIX;
  std::memcpy(addr_.sun_path, address.c_str(), address.size() + 1);
  usable_ = true;
}
