/*
 * Reads a file's bytes through a POSIX descriptor for StreamBuffer: open replaces any earlier
 * descriptor, size asks fstat on each call, and read loops until count bytes or end of file.
 */
#include "queue/FileStreamBuffer.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

FileStreamBuffer::~FileStreamBuffer() { close(); }

int FileStreamBuffer::open(const std::string& path) {
  // Closing first keeps a repeated open from leaking the earlier descriptor.
  close();
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return -1;
  ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
  return 0;
}

int FileStreamBuffer::close() {
  if (fd_ < 0) return -1;
  int r = ::close(fd_);
  fd_ = -1;
  return r == 0 ? 0 : -1;
}

std::int64_t FileStreamBuffer::size() {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_size);
}

std::int64_t FileStreamBuffer::read(void* buffer, std::int64_t count) {
  if (fd_ < 0 || buffer == nullptr || count <= 0) return 0;
  char* out = static_cast<char*>(buffer);
  std::int64_t done = 0;
  while (done < count) {
    ssize_t n = ::read(fd_, out + done, static_cast<std::size_t>(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 0;
    // End of file: the bytes gathered so far are returned, possibly fewer than count.
    if (n == 0) break;
    done += n;
  }
  return done;
}
