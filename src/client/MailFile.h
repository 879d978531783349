// A mail file as put reads it: a regular file is read where it lies, anything else (a pipe, a
// device) is first read into a memory file no further than the limit, so that neither is copied
// onto the heap and something that never ends is refused once it passes the limit.
#pragma once

#include <string>

#include "platform/com/comptr.h"
#include "platform/com/stream.h"
#include "queue/contract/QueueEntryFiles.h"

namespace client {

class MailFile {
 public:
  // ClientError, in words, for a folder, a file that cannot be read and one beyond limit bytes
  // (saying how much of it was read). limitSetting names the setting that sets the limit.
  MailFile(const std::string& path, unsigned long long limit, const std::string& limitSetting);
  MailFile(const MailFile&) = delete;
  MailFile& operator=(const MailFile&) = delete;
  ~MailFile() = default;

  // The mail as a stream read from the file as it is read.
  ComPtr<IStream> Stream() const;
  unsigned long long Size() const { return size_; }

 private:
  FileDescriptor file_;
  unsigned long long size_ = 0;
};

}  // namespace client
