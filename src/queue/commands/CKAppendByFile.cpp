#include "queue/commands/CKAppendByFile.h"

#include "queue/CDXMMapstore.h"

#include <unistd.h>

#if __has_include("queue/FileStreamBuffer.h")
#include "queue/FileStreamBuffer.h"
#else
#include "imapclient/StreamBuffer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace {
// Reads one body file until the queue store offers its own reader.
class FileStreamBuffer : public StreamBuffer {
 public:
  ~FileStreamBuffer() override { close(); }
  int open(const char* path) {
    fd_ = ::open(path, O_RDONLY | O_CLOEXEC);
    return fd_ < 0 ? -1 : 0;
  }
  int close() {
    if (fd_ < 0) return -1;
    int r = ::close(fd_);
    fd_ = -1;
    return r == 0 ? 0 : -1;
  }
  std::int64_t size() override {
    struct stat st {};
    return fd_ >= 0 && ::fstat(fd_, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
  }
  std::int64_t read(void* buffer, std::int64_t count) override {
    if (fd_ < 0 || count <= 0) return 0;
    for (;;) {
      ssize_t n = ::read(fd_, buffer, static_cast<std::size_t>(count));
      if (n < 0 && errno == EINTR) continue;
      return n < 0 ? 0 : n;
    }
  }

 private:
  int fd_ = -1;
};
}  // namespace
#endif

CKAppendByFile::CKAppendByFile(std::string queuedFolderName, std::string entryId, std::string bodyFilePath,
                               std::string flagString, std::string folderEntryId, std::int32_t appendFlags,
                               std::string date)
    : CKAppendCmd(std::move(queuedFolderName), std::move(entryId), std::string(), std::move(flagString),
                  std::move(folderEntryId), appendFlags, std::move(date), DX_IN_APPEND_BY_FILE),
      bodyFilePath_(std::move(bodyFilePath)) {}

int CKAppendByFile::Execute() {
  if (bodyFilePath_.empty()) return FailLocally("The message has no body file");
  return CKAppendCmd::Execute();
}

std::unique_ptr<StreamBuffer> CKAppendByFile::OpenBody() {
  auto file = std::make_unique<FileStreamBuffer>();
  if (file->open(bodyFilePath_.c_str()) != 0) return nullptr;
  return file;
}

void CKAppendByFile::ReleaseBody() { ::unlink(bodyFilePath_.c_str()); }
