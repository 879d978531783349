// A tmpfs of a given size mounted on a new folder: a disk that fills up for real. Needs root;
// mounted() is false otherwise.
#pragma once

#include <sys/mount.h>

#include <cstdint>
#include <filesystem>
#include <string>

class TmpfsMount {
 public:
  TmpfsMount(const std::filesystem::path& where, std::uint64_t bytes) : path_(where) {
    std::filesystem::create_directories(path_);
    std::string options = "size=" + std::to_string(bytes);
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~TmpfsMount() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  bool mounted() const { return mounted_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
  bool mounted_ = false;
};
