/*
 * Makes folders and files that only their owner may use and writes files whole or not at all.
 * MakePrivateFolders creates each missing ancestor at 0700; OpenPrivateFile creates at 0600 or
 * opens an existing file; PrivateFileWriter writes through such a file, optionally a temporary
 * beside the target, and Finish syncs, closes and renames it into place; WritePrivateFile combines
 * these for one buffer.
 */
#include "platform/win/privatefiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

// The modes are set again after creation: the umask could have taken bits from the owner too.

bool MakePrivateFolders(const std::string& dir) {
  // Each prefix ending before a '/' and the whole path are made in turn: "/a/b" tries "/a", then
  // "/a/b"; starting at 1 skips an empty prefix for a leading '/'.
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    std::string cur = dir.substr(0, i);
    // Only a folder made here has its mode forced; an existing one keeps its mode.
    if (::mkdir(cur.c_str(), 0700) == 0)
      ::chmod(cur.c_str(), 0700);
    else if (errno != EEXIST)
      return false;
  }
  struct stat st;
  // An empty path, or one ending at a non-folder, fails.
  return !dir.empty() && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int OpenPrivateFile(const std::string& path, int flags) {
  flags |= O_CLOEXEC;
  for (;;) {
    // Creating with O_EXCL first tells whether the file is new, so only a new file has its mode
    // forced.
    int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
      ::fchmod(fd, 0600);
      return fd;
    }
    // With the caller's O_EXCL, an existing file is the error; otherwise the existing file is
    // opened without O_CREAT.
    if (errno != EEXIST || (flags & O_EXCL)) return -1;
    fd = ::open(path.c_str(), flags & ~O_CREAT);
    // Removed between the two calls: make it again.
    if (fd >= 0 || errno != ENOENT) return fd;
  }
}

PrivateFileWriter::PrivateFileWriter(const std::string& path, bool replace)
    : path_(path),
      written_(replace ? path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(::gettid()) : path) {
  if (replace) ::unlink(written_.c_str());  // left by a process of the same number that died
  // O_EXCL always, so without replace an existing path fails with EEXIST rather than being
  // overwritten.
  fd_ = OpenPrivateFile(written_, O_WRONLY | O_EXCL);
  if (fd_ < 0) openError_ = errno;
}

PrivateFileWriter::~PrivateFileWriter() { Abandon(); }

void PrivateFileWriter::Abandon() {
  if (fd_ < 0) return;
  const int error = errno;  // the caller's reason stands
  ::close(fd_);
  fd_ = -1;
  ::unlink(written_.c_str());
  errno = error;
}

bool PrivateFileWriter::Write(std::string_view bytes) {
  if (fd_ < 0) {
    errno = openError_ ? openError_ : EBADF;
    return false;
  }
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool PrivateFileWriter::Finish() {
  if (fd_ < 0) {
    errno = openError_ ? openError_ : EBADF;
    return false;
  }
  // fsync before rename, so the data is on disk before the name points to it; a failing close also
  // counts.
  int error = ::fsync(fd_) == 0 ? 0 : errno;
  if (::close(fd_) != 0 && error == 0) error = errno;
  fd_ = -1;
  // The rename happens only with replace; on any error the written file is removed, which without
  // replace is path itself.
  if (error == 0 && written_ != path_ && ::rename(written_.c_str(), path_.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(written_.c_str());
    errno = error;
    return false;
  }
  return true;
}

bool WritePrivateFile(const std::string& path, std::string_view content) {
  PrivateFileWriter file(path, true);
  return file.Write(content) && file.Finish();
}
