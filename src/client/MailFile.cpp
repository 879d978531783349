/*
 * Makes a mail file readable as a stream with a known size, refusing folders and anything larger
 * than the limit. A regular file is measured by fstat and read in place. A pipe or device is
 * copied into a memory file, at most one byte past the limit, and that count becomes the size.
 * Stream then wraps the kept descriptor over size_ bytes.
 */
#include "client/MailFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "client/ClientSupport.h"
#include "client/CommandWords.h"
#include "platform/com/viewstream.h"
#include "queue/contract/QueueEntryFiles.h"

namespace client {

namespace {

std::string Megabytes(unsigned long long bytes) { return std::to_string(bytes >> 20) + " MB"; }

ClientError CannotRead(const std::string& path, int error) {
  return ClientError("cannot read " + path + ": " + std::strerror(error));
}

// What a pipe or a device gives, up to one byte past limit, into a memory file: reading that
// byte is how an end that never comes is told from one at the limit.
FileDescriptor CopyToMemoryFile(int in, const std::string& path, unsigned long long limit, unsigned long long& read) {
  FileDescriptor memory(::memfd_create("arvolin-put", MFD_CLOEXEC));
  if (!memory) throw ClientError(std::string("cannot make a memory file for the mail: ") + std::strerror(errno));
  char chunk[1 << 16];
  read = 0;
  // With limit 10, at most 11 bytes are read: reaching 11 proves the input exceeds the limit.
  while (read <= limit) {
    // Never asks beyond limit + 1, so at most one byte more than a mail may hold is ever copied.
    const size_t want = static_cast<size_t>(std::min<unsigned long long>(sizeof chunk, limit + 1 - read));
    const ssize_t n = ::read(in, chunk, want);
    // An interrupted read is retried, not taken as an error.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw CannotRead(path, errno);
    if (n == 0) break;
    // Write may take fewer bytes than given; the rest is written again until the chunk is all
    // kept.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(memory.get(), chunk + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) throw ClientError(std::string("cannot keep the mail in a memory file: ") + std::strerror(errno));
      done += w;
    }
    read += static_cast<unsigned long long>(n);
  }
  return memory;
}

}  // namespace

MailFile::MailFile(const std::string& path, unsigned long long limit, const std::string& limitSetting) {
  auto tooLarge = [&](const std::string& size, const std::string& after = "") {
    return ClientError(Quoted(path) + " is " + size + ", more than a mail may be (" + Megabytes(limit) +
                       "; the setting \"" + limitSetting + "\" sets the limit)" + after);
  };
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) throw CannotRead(path, errno);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) throw CannotRead(path, errno);
  if (S_ISDIR(st.st_mode)) throw ClientError(Quoted(path) + " is a folder, not a mail file");
  // For a pipe or device this size is replaced below by the bytes actually copied.
  unsigned long long size = static_cast<unsigned long long>(st.st_size);
  if (S_ISREG(st.st_mode)) {
    // A file of exactly limit bytes is accepted.
    if (size > limit) throw tooLarge(Megabytes(size));
  } else {
    file = CopyToMemoryFile(file.get(), path, limit, size);
    if (size > limit)
      throw tooLarge("larger than " + Megabytes(limit), ": it went on after " + std::to_string(size) + " bytes read");
  }
  file_ = std::move(file);
  size_ = size;
}

ComPtr<IStream> MailFile::Stream() const {
  ComPtr<IStream> stream;
  // Each call makes a new stream over the same descriptor, from offset 0 for size_ bytes.
  if (HRESULT hr = CreateStreamOnFile(file_.get(), 0, size_, stream.Out()); FAILED(hr))
    throw ClientError("cannot read the mail file again (" + HrText(hr) + ")");
  return stream;
}

}  // namespace client
