// Folders and files of a test's own under TMPDIR. Every test program's home points TMPDIR into the
// build's scratch folder, so even what a killed test leaves behind stays with the build.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace test_support {

// A template for mkdtemp or mkstemp: PREFIX followed by six X under TMPDIR.
inline std::string TempPattern(const std::string& prefix) {
  return (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
}

// A new, empty folder whose name starts with PREFIX; the caller removes it.
inline std::string MakeTempDir(const std::string& prefix) {
  std::string path = TempPattern(prefix);
  if (!::mkdtemp(path.data())) throw std::runtime_error("cannot make a folder like " + path);
  return path;
}

// A folder removed with the object.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "arvolin-test-") : path_(MakeTempDir(prefix)) {}
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace test_support
