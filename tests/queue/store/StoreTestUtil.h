// Helpers shared by the queue store tests: a private folder per test and raw file access.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/TempDir.h"
#include "support/TmpfsMount.h"

// Owns a fresh folder from test_support::MakeTempDir for the length of one test and deletes it,
// with everything inside, on destruction. Copying is deleted, so only one object ever removes a
// given folder.
class TempDir {
 public:
  TempDir() : path_(test_support::MakeTempDir("queue-store-")) {}
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor, where an
    // exception would end the program.
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // Only joins name onto the folder's path and touches nothing on disk, so the file need not exist
  // yet.
  std::string File(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Reads exactly length bytes at offset with pread, so no shared file position is involved. A read
// that returns fewer bytes, for example one reaching past the end of the file, throws instead of
// handing back the zero-filled rest of the buffer.
inline std::vector<unsigned char> ReadRaw(const std::string& file, std::uint64_t offset, std::size_t length) {
  std::vector<unsigned char> out(length);
  int fd = ::open(file.c_str(), O_RDONLY);
  if (fd < 0) throw std::runtime_error("open failed: " + file);
  // The descriptor is closed before the length check, so the throw below leaves no open file
  // behind.
  ssize_t n = ::pread(fd, out.data(), length, static_cast<off_t>(offset));
  ::close(fd);
  if (n != static_cast<ssize_t>(length)) throw std::runtime_error("short read: " + file);
  return out;
}

// memcpy into a native integer reads the eight bytes in the machine's byte order and needs no
// alignment at offset. ReadRaw32 below does the same with four bytes.
inline std::uint64_t ReadRaw64(const std::string& file, std::uint64_t offset) {
  auto b = ReadRaw(file, offset, 8);
  std::uint64_t v;
  std::memcpy(&v, b.data(), 8);
  return v;
}

inline std::uint32_t ReadRaw32(const std::string& file, std::uint64_t offset) {
  auto b = ReadRaw(file, offset, 4);
  std::uint32_t v;
  std::memcpy(&v, b.data(), 4);
  return v;
}

// Opens without O_CREAT, so the file must already exist. The bytes are overwritten in place at
// offset and the file is not truncated.
inline void WriteRaw(const std::string& file, std::uint64_t offset, const void* bytes, std::size_t length) {
  int fd = ::open(file.c_str(), O_WRONLY);
  if (fd < 0) throw std::runtime_error("open failed: " + file);
  ssize_t n = ::pwrite(fd, bytes, length, static_cast<off_t>(offset));
  ::close(fd);
  if (n != static_cast<ssize_t>(length)) throw std::runtime_error("short write: " + file);
}

inline void WriteRaw64(const std::string& file, std::uint64_t offset, std::uint64_t v) { WriteRaw(file, offset, &v, 8); }

inline std::uint64_t FileSize(const std::string& file) { return std::filesystem::file_size(file); }

// The bytes of a whole file.
inline std::string ReadWhole(const std::string& file) {
  // Reads in 64 KiB pieces until read returns zero or less, and returns what has been gathered by
  // then.
  std::string out;
  int fd = ::open(file.c_str(), O_RDONLY);
  if (fd < 0) throw std::runtime_error("open failed: " + file);
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

inline void WriteWhole(const std::string& file, const std::string& bytes) {
  // Creates the file or truncates it to empty, with mode 0600, and requires the single write to
  // take every byte.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) throw std::runtime_error("open failed: " + file);
  ssize_t n = ::write(fd, bytes.data(), bytes.size());
  ::close(fd);
  if (n != static_cast<ssize_t>(bytes.size())) throw std::runtime_error("short write: " + file);
}
