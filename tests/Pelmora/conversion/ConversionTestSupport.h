// Fixtures of the item conversion tests: a local store with an inbox, messages in it, a
// registry folder of the test's own whose "InstallPath" names the tree's data folder, and the
// process's time zone pinned for the test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "MapiWrapper/mapiwrapper.h"
#include "platform/mapi/mapiutil.h"
#include "platform/pst/pst.h"

namespace conversion_test {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/conversion_test_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets TZ for the life of the object and puts the old value back afterwards.
class PinnedZone {
 public:
  explicit PinnedZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old, hadOld_ = true;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~PinnedZone() {
    if (hadOld_)
      ::setenv("TZ", old_.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::string old_;
  bool hadOld_ = false;
};

// Points the registry at a folder of the test's own whose machine hive names installPath.
class InstallRegistry {
 public:
  explicit InstallRegistry(const std::string& installPath) { Write(installPath); }
  void Write(const std::string& installPath) {
    std::ofstream hive(dir_.file("HKEY_LOCAL_MACHINE.reg"));
    hive << "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\ZEMTRA\\Arvolin]\n";
    if (!installPath.empty()) hive << "\"InstallPath\"=\"" << installPath << "\"\n";
    ::setenv("ARVOLIN_REGISTRY", dir_.path().c_str(), 1);
  }
  static std::string TreeDataFolder() { return std::string(ARVOLIN_SOURCE_DIR) + "/data"; }

 private:
  TempDir dir_;
};

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pst::OpenLocalStore(":memory:", pst::LOCALSTORE_CREATE, store.Out()), S_OK);
    inbox = store.GetReceiveFolder("IPM.Note");
    ASSERT_TRUE(inbox);
    message = inbox.CreateMessage(nullptr, 0);
    ASSERT_TRUE(message);
  }

  IMsgStorePtr store;
  IMAPIFolderPtr inbox;
  IMessagePtr message;
};

}  // namespace conversion_test
