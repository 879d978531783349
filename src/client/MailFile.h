// A mail file as put reads it: a regular file is mapped where it lies, anything else (a pipe,
// a device) is read into a memory file no further than the limit, so that neither is copied
// onto the heap and something that never ends is refused once it passes the limit.
#pragma once

#include <string>
#include <string_view>

namespace client {

class MailFile {
 public:
  // ClientError, in words, for a folder, a file that cannot be read and one beyond limit bytes
  // (saying how much of it was read). limitSetting names the setting that sets the limit.
  MailFile(const std::string& path, unsigned long long limit, const std::string& limitSetting);
  MailFile(const MailFile&) = delete;
  MailFile& operator=(const MailFile&) = delete;
  ~MailFile();

  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }
  // The pages read so far leave this process's memory; the bytes stay readable (read again from
  // the file where they are needed).
  void DropPages() const;

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace client
