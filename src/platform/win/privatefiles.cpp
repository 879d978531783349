#include "platform/win/privatefiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

// The modes are set again after creation: the umask could have taken bits from the owner too.

bool MakePrivateFolders(const std::string& dir) {
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    std::string cur = dir.substr(0, i);
    if (::mkdir(cur.c_str(), 0700) == 0)
      ::chmod(cur.c_str(), 0700);
    else if (errno != EEXIST)
      return false;
  }
  struct stat st;
  return !dir.empty() && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int OpenPrivateFile(const std::string& path, int flags) {
  flags |= O_CLOEXEC;
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
      ::fchmod(fd, 0600);
      return fd;
    }
    if (errno != EEXIST || (flags & O_EXCL)) return -1;
    fd = ::open(path.c_str(), flags & ~O_CREAT);
    // Removed between the two calls: make it again.
    if (fd >= 0 || errno != ENOENT) return fd;
  }
}

bool WritePrivateFile(const std::string& path, std::string_view content) {
  std::string tmp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(::gettid());
  ::unlink(tmp.c_str());  // left by a process of the same number that died
  int fd = OpenPrivateFile(tmp, O_WRONLY | O_EXCL);
  if (fd < 0) return false;
  size_t done = 0;
  bool ok = true;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  ::close(fd);
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}
