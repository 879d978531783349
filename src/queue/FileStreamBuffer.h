// A body file as the byte source of an IMAP APPEND literal.
#pragma once

#include "imapclient/StreamBuffer.h"

#include <string>

class FileStreamBuffer : public StreamBuffer {
 public:
  FileStreamBuffer() = default;
  ~FileStreamBuffer() override;
  FileStreamBuffer(const FileStreamBuffer&) = delete;
  FileStreamBuffer& operator=(const FileStreamBuffer&) = delete;

  std::int64_t size() override;  // 0 when not open or on failure
  std::int64_t read(void* buffer, std::int64_t count) override;  // 0 on failure or when not open

  // 0, or -1 when the file does not exist or cannot be read.
  int open(const std::string& path);
  // 0, or -1 when not open or the close fails.
  int close();
  bool isOpen() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};
