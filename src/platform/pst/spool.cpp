/*
 * Keeps large values in temporary files that have no name in any directory, so they vanish when
 * their last descriptor closes. A Spool owns one descriptor and tracks the size it has written. A
 * view instead reads a range of another file through a duplicated descriptor and refuses writes.
 * Reads and writes use pread and pwrite at explicit offsets, so spools shared between objects have
 * no seek position to disturb. copy moves bytes into a fresh writable spool in pieces of at most
 * kCopyPiece bytes, and SpooledValue::load brings a whole value into memory.
 */
#include "platform/pst/spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace pst {

namespace {

constexpr std::size_t kCopyPiece = std::size_t{1} << 20;

int makeUnlinked(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // Only these errors mean that unnamed files are not available here; any other failure is
  // returned as it is.
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  // A file system without unnamed files: a named one, gone from the directory at once.
  std::string name = dir + "/.spool-XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  // Unlinking at once leaves the file reachable only through fd.
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

}  // namespace

std::string Spool::dirFor(const std::string& storePath) {
  if (storePath.empty() || storePath == ":memory:") return {};
  auto slash = storePath.rfind('/');
  // A bare file name lives in the current directory, and a store at "/x" spools in "/".
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : storePath.substr(0, slash);
}

std::shared_ptr<Spool> Spool::create(const std::string& dir, int* err) {
  std::string where = dir;
  if (where.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    where = tmp && *tmp ? tmp : "/tmp";
  }
  int fd = makeUnlinked(where);
  if (fd < 0) {
    *err = errno;
    return nullptr;
  }
  *err = 0;
  return std::shared_ptr<Spool>(new Spool(fd, where));
}

std::shared_ptr<Spool> Spool::view(int fd, std::uint64_t offset, std::uint64_t size, const std::string& dir, int* err) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *err = EPERM;
    return nullptr;
  }
  // The test is size > st_size - offset, so no sum can overflow: in a 100-byte file, offset 90
  // allows at most 10 bytes.
  if (offset > static_cast<std::uint64_t>(st.st_size) || size > static_cast<std::uint64_t>(st.st_size) - offset) {
    *err = ERANGE;
    return nullptr;
  }
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) {
    *err = errno;
    return nullptr;
  }
  *err = 0;
  std::shared_ptr<Spool> v(new Spool(own, dir));
  v->size_ = size;
  v->offset_ = offset;
  v->view_ = true;
  return v;
}

Spool::~Spool() { ::close(fd_); }

int Spool::write(const void* data, std::size_t n, std::uint64_t at) {
  if (view_) return EROFS;
  const char* p = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < n) {
    ssize_t w = ::pwrite(fd_, p + done, n - done, static_cast<off_t>(at + done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // A pwrite that returns 0 sets no errno, so ENOSPC is reported instead.
      int e = w < 0 ? errno : ENOSPC;
      // What went past the old end in part is cut off again.
      if (at + done > size_) {
        int cut = ::ftruncate(fd_, static_cast<off_t>(size_));
        (void)cut;
      }
      return e;
    }
    done += static_cast<std::size_t>(w);
  }
  size_ = std::max(size_, at + n);
  return 0;
}

int Spool::resize(std::uint64_t size) {
  if (view_) return EROFS;
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return errno;
  size_ = size;
  return 0;
}

int Spool::read(void* out, std::size_t n, std::uint64_t at) const {
  char* p = static_cast<char*>(out);
  std::size_t done = 0;
  while (done < n) {
    // A view's reads are shifted by its start offset, while a plain spool's offset_ stays 0.
    ssize_t r = ::pread(fd_, p + done, n - done, static_cast<off_t>(offset_ + at + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errno;
    if (r == 0) return EIO;  // cut short under us
    done += static_cast<std::size_t>(r);
  }
  return 0;
}

std::shared_ptr<Spool> Spool::copy(std::uint64_t n, int* err) const {
  auto c = create(dir_, err);
  if (!c) return nullptr;
  // The buffer is only as large as n when n is under a piece, so a 3-byte copy uses a 3-byte
  // buffer, and an n of 0 runs no loop.
  std::vector<char> piece(std::min<std::uint64_t>(n, kCopyPiece));
  for (std::uint64_t at = 0; at < n; at += piece.size()) {
    std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), n - at));
    if ((*err = read(piece.data(), len, at)) || (*err = c->write(piece.data(), len, at))) return nullptr;
  }
  if (n == 0 && (*err = c->resize(0))) return nullptr;
  return c;
}

Prop SpooledValue::load() const {
  Prop p;
  p.tag = tag;
  p.b.resize(static_cast<std::size_t>(size));
  if (int e = spool->read(p.b.data(), p.b.size(), 0))
    throw DbError(SQLITE_IOERR, std::string("a value's spool cannot be read: ") + std::strerror(e));
  return p;
}

std::uint64_t spooledSize(const SpooledValues& values) {
  std::uint64_t n = 0;
  for (const auto& [id, v] : values) n += v.size;
  return n;
}

}  // namespace pst
