// Folders and files that the programs make for a user: they hold the person's mail, contacts,
// settings and secrets, so folders are made 0700 and files 0600, whatever the umask. Folders
// and files that exist already keep their modes.
#pragma once

#include <string>
#include <string_view>

// Makes dir and any missing folder above it. True when dir is a folder afterwards.
bool MakePrivateFolders(const std::string& dir);

// open(2) of path with flags, O_CREAT added: a file it makes is 0600. With O_EXCL in flags
// an existing file is an error (EEXIST). The descriptor, or -1 with errno.
int OpenPrivateFile(const std::string& path, int flags);

// A private file written a piece at a time that stands whole or not at all: a new file at path
// (an existing one is an error, EEXIST) or, with replace, a file beside path that is renamed over
// it once written. Until Finish succeeds, the object removes what it wrote when it goes.
class PrivateFileWriter {
 public:
  PrivateFileWriter(const std::string& path, bool replace);
  PrivateFileWriter(const PrivateFileWriter&) = delete;
  PrivateFileWriter& operator=(const PrivateFileWriter&) = delete;
  ~PrivateFileWriter();
  // The errno of a failed open, else 0.
  int OpenError() const { return openError_; }
  // false with errno.
  bool Write(std::string_view bytes);
  // The bytes reach the disk and the file takes its place; false with errno.
  bool Finish();

 private:
  void Abandon();
  std::string path_, written_;  // written_: where the bytes go (path_ itself or a file beside it)
  int fd_ = -1;
  int openError_ = 0;
};

// Replaces path by a file holding content, or leaves it as it was: the content goes to a
// private file beside it first, reaches the disk, and is then renamed over path.
bool WritePrivateFile(const std::string& path, std::string_view content);
