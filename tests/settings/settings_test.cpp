/*
 * Tests how the settings code reads registry values of each stored type, and how it derives the
 * install path and the client version. SettingsTest gives every test its own folder, named by
 * process id and test name, and points ARVOLIN_REGISTRY into it. Set and SetSetting write raw
 * value bytes of a chosen type through the registry API, and the tests check the read routines
 * against them.
 */
#include "platform/win/error.h"
#include "platform/win/registry.h"
#include "settings/Settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("arvolin-settings-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Removing the folder first clears anything left by an earlier run that died before TearDown.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("ARVOLIN_REGISTRY", (dir_ / "registry").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Set(const char* key, const char* name, DWORD type, const std::string& data) {
    RegKey k;
    // An ASSERT inside this void helper returns only from Set, and the calling test goes on.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, k.Out(), nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(k.get(), name, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                             static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
  }
  void SetSetting(const char* name, DWORD type, const std::string& data) { Set(kSettingsKey, name, type, data); }
  // The four bytes of v, in host memory order.
  static std::string Dword(DWORD v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

  fs::path dir_;
};

}  // namespace

TEST_F(SettingsTest, StoredTypeAgainstReadRoutine) {
  EXPECT_EQ(ReadRegistryDword(settings::kResyncInterval), 0u) << "no key at all";
  EXPECT_EQ(ReadRegistryDword(settings::kMessageSizeLimit), 4096u) << "its default";
  EXPECT_EQ(ReadRegistryString(settings::kProfilePath), "");
  EXPECT_EQ(GetInstallPath(), "");

  // String data here counts its terminating NUL: "300" is 4 bytes and "%HOME%/pst" is 11.
  SetSetting("Resync Interval", REG_SZ, std::string("300", 4));
  SetSetting("Show INBOX", REG_DWORD, Dword(1));
  SetSetting("Sync Waste", REG_DWORD, Dword(0));
  // A value with only the high bit set must still read as true.
  SetSetting("Delete Missing Folders", REG_DWORD, Dword(0x80000000u));
  SetSetting("Annotations Only", REG_BINARY, Dword(1));
  SetSetting("Ignore Cert Errors", REG_SZ, std::string("1", 2));
  // Two bytes stored as REG_DWORD are too short, so they read as 0.
  SetSetting("Short", REG_DWORD, std::string("\x01\x00", 2));
  SetSetting("Profile Path", REG_EXPAND_SZ, std::string("%HOME%/pst", 11));
  // Reading stops at the first NUL, so "junk" after it is dropped.
  SetSetting("Plain", REG_SZ, std::string("/data\0junk", 11));
  SetSetting("Empty", REG_SZ, std::string(1, '\0'));
  SetSetting("Multi", REG_MULTI_SZ, std::string("a\0b\0", 5));
  SetSetting("Number", REG_DWORD, Dword(7));

  struct DwordCase {
    const char* name;
    DWORD dword;
    bool flag;
  } dwords[] = {
      {"Resync Interval", 0, false},  // a string where a number belongs reads 0
      {"Show INBOX", 1, true},
      {"Sync Waste", 0, false},
      {"Delete Missing Folders", 0x80000000u, true},
      {"Annotations Only", 0, false},  // binary of the right size is still not a DWORD
      {"Ignore Cert Errors", 0, false},
      {"Short", 0, false},
      {"No Folder Auto Sync", 0, false},
  };
  // "No Folder Auto Sync" is never written, so it reads as 0 and false.
  for (const auto& c : dwords) {
    EXPECT_EQ(ReadRegistryDword(MachineSetting{c.name}), c.dword) << c.name;
    EXPECT_EQ(ReadRegistryFlag(MachineSetting{c.name}), c.flag) << c.name;
  }
  struct StringCase {
    const char* name;
    const char* text;
  } strings[] = {
      {"Profile Path", "%HOME%/pst"},  // not expanded
      {"Plain", "/data"},
      {"Empty", ""},
      {"Multi", ""},
      {"Number", ""},
      {"Missing", ""},
  };
  // A number stored as 0, or as another type, stands for its default.
  SetSetting("Message Size Limit MB", REG_DWORD, Dword(0));
  SetSetting("Mail File Limit MB", REG_SZ, std::string("5", 2));
  EXPECT_EQ(ReadRegistryDword(settings::kMessageSizeLimit), 4096u);
  EXPECT_EQ(ReadRegistryDword(settings::kMailFileLimit), 2048u);
  SetSetting("Message Size Limit MB", REG_DWORD, Dword(100));
  EXPECT_EQ(ReadRegistryDword(settings::kMessageSizeLimit), 100u);
  // Multi and Number are stored as types other than REG_SZ or REG_EXPAND_SZ, so they read as "".
  for (const auto& c : strings) EXPECT_EQ(ReadRegistryString(MachineSetting{c.name}), c.text) << c.name;
}

TEST_F(SettingsTest, InstallPathFitsIn260Bytes) {
  SetSetting("InstallPath", REG_SZ, std::string("/opt/arvolin\0", 13));
  EXPECT_EQ(GetInstallPath(), "/opt/arvolin");
  std::string longest(259, 'x');
  // 259 characters plus the NUL make 260 bytes, the most that fits; 260 characters plus the NUL
  // make 261, which reads as empty.
  SetSetting("InstallPath", REG_SZ, longest + '\0');
  EXPECT_EQ(GetInstallPath(), longest);
  SetSetting("InstallPath", REG_SZ, std::string(260, 'y') + '\0');
  EXPECT_EQ(GetInstallPath(), "") << "does not fit the buffer";
}

TEST_F(SettingsTest, ClientVersionFromAppPathsAndVersionFile) {
  DWORD ls = 0xABCD;
  // On failure GetOutlookVersion leaves the value behind ls untouched, as the 0xABCD marker shows.
  EXPECT_EQ(GetOutlookVersion(&ls), 0u) << "no App Paths entry";
  EXPECT_EQ(ls, 0xABCDu);

  fs::path client = dir_ / "client";
  fs::create_directories(client);
  Set(kClientAppPathsKey, "Path", REG_SZ, client.string() + '\0');
  EXPECT_EQ(GetOutlookVersion(&ls), 0u) << "no version file";
  EXPECT_EQ(ls, 0xABCDu);

  ASSERT_TRUE(WriteClientVersionFile(client.string(), 16, 0, 4266, 1001));
  EXPECT_EQ(GetOutlookVersion(&ls), 16u);
  // ls packs build and revision as 4266 << 16 | 1001.
  EXPECT_EQ(ls, (4266u << 16) | 1001u);

  struct Case {
    const char* content;
    DWORD major;
  } cases[] = {
      {"# installed by the stand-in\n  12.0.6423.1000  \n", 12},
      {"8.5.1.0\n", 8},
      {"16.0.4266\n", 0},
      {"16.0.4266.1001.7\n", 0},
      {"16.0.70000.1\n", 0},
      {"sixteen\n", 0},
      {"", 0},
  };
  // A leading comment line and surrounding spaces are accepted. Three or five parts, a build above
  // 65535 (which can't fit the upper 16 bits of ls), words and an empty file all read as 0.
  for (const auto& c : cases) {
    std::ofstream(client / kClientVersionFileName) << c.content;
    // The marker is reset before each call, so a leftover result can't pass the check below.
    ls = 0xABCD;
    DWORD major = GetOutlookVersion(&ls);
    EXPECT_EQ(major, c.major) << c.content;
    if (major == 0) {
      EXPECT_EQ(ls, 0xABCDu) << c.content;
    }
  }
  // A folder whose file name would pass 259 bytes reads as no client.
  fs::path deep = dir_ / std::string(240, 'd');
  // dir_ plus 240 'd's plus the version file name passes 259 bytes, so the path is refused even
  // though the file exists.
  fs::create_directories(deep);
  ASSERT_TRUE(WriteClientVersionFile(deep.string(), 16, 0, 1, 1));
  Set(kClientAppPathsKey, "Path", REG_SZ, deep.string() + '\0');
  EXPECT_EQ(GetOutlookVersion(&ls), 0u);
}
