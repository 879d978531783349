// A private world for the configuration tests: registry, system folder, key file and data
// folders under a temporary folder of the test's own, and a scripted person in front of the
// dialogs. MAPI is initialised for the test's life when asked.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "platform/mapi/mapix.h"
#include "platform/ui/msgbox.h"
#include "support/TempDir.h"

namespace config_test {

inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class ConfigWorld : public ::testing::Test {
 protected:
  explicit ConfigWorld(bool initialiseMapi = true) : mapi_(initialiseMapi) {}

  void SetUp() override {
    dir_ = test_support::MakeTempDir("arvolin-config-");
    ::setenv("ARVOLIN_REGISTRY", (dir_ + "/registry").c_str(), 1);
    ::setenv("ARVOLIN_SYSTEM_DIR", (dir_ + "/system").c_str(), 1);
    ::setenv("ARVOLIN_KEYFILE", (dir_ + "/key/secret.key").c_str(), 1);
    ::setenv("ARVOLIN_APPDATA", (dir_ + "/appdata").c_str(), 1);
    ::setenv("ARVOLIN_LANGID", "0x0409", 1);
    std::filesystem::create_directories(dir_ + "/system");
    if (mapi_) {
      ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
    }
  }
  void TearDown() override {
    if (mapi_) MAPIUninitialize();
    EXPECT_EQ(host->Errors(), std::vector<std::string>{}) << "steps the person could not take";
    std::filesystem::remove_all(dir_);
    for (const char* v : {"ARVOLIN_REGISTRY", "ARVOLIN_SYSTEM_DIR", "ARVOLIN_KEYFILE", "ARVOLIN_APPDATA", "ARVOLIN_LANGID"})
      ::unsetenv(v);
  }

 public:
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::string SystemInf() const { return Path("system/MAPISVC.INF"); }

  std::shared_ptr<ScriptedUiHost> host = std::make_shared<ScriptedUiHost>();
  ScopedUiHost scopedHost{host};
  std::string dir_;

 private:
  bool mapi_;
};

}  // namespace config_test
