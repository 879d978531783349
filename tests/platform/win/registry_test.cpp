/*
 * Tests of the registry calls, run against hive files in a fresh directory for each test. The
 * fixture names that directory through ARVOLIN_REGISTRY and removes it afterwards. Each test works
 * through RegKey handles and checks results and error codes. Several tests also read a hive's
 * file, one text file per root named after the root with a .reg suffix, or write one by hand to
 * test parsing. Two helpers create a key and read a value in two calls, size first. One test
 * spawns two copies of a separate writer program; they inherit the environment, so both write the
 * same hive file.
 */
#include "platform/win/error.h"
#include "platform/win/registry.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// environ is passed to posix_spawn so that the writer processes see the ARVOLIN_REGISTRY setting
// made in SetUp.
extern char** environ;

namespace fs = std::filesystem;

namespace {

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name joins the process id and the test name, so tests never share hive files,
    // whether they run in other processes or one after another.
    dir_ = fs::temp_directory_path() / ("arvolin-reg-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Removing first clears a directory with the same name that an earlier run left behind when it
    // died before TearDown.
    fs::remove_all(dir_);
    ::setenv("ARVOLIN_REGISTRY", dir_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Returns the raw text of a hive's file, for checks on the written format.
  std::string HiveText(const char* hive) {
    std::ifstream f(dir_ / (std::string(hive) + ".reg"));
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  void WriteHive(const char* hive, const std::string& text) {
    // The directory is created here because SetUp only names it and the registry may not have
    // written anything yet.
    fs::create_directories(dir_);
    std::ofstream(dir_ / (std::string(hive) + ".reg")) << text;
  }

  fs::path dir_;
};

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros work only in functions returning
// void; on failure the returned key is simply empty.
RegKey Create(HKEY root, const char* path) {
  RegKey k;
  EXPECT_EQ(RegCreateKeyExA(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, k.Out(), nullptr), ERROR_SUCCESS);
  return k;
}

// A first call with no buffer learns the size and a second fills a buffer of exactly that size, so
// the result keeps every terminating NUL. The two sentinel texts tell which of the two calls
// failed.
std::string QueryString(HKEY k, const char* name) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExA(k, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return "<missing>";
  std::string buf(size, '\0');
  if (RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size) != ERROR_SUCCESS)
    return "<failed>";
  return buf;
}

}  // namespace

TEST_F(Registry, CreateOpenSetQueryWithSizeFirst) {
  DWORD disp = 0;
  RegKey k;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ZEMTRA\\Arvolin", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            k.Out(), &disp),
            ERROR_SUCCESS);
  // The first create of this path reports a new key; the same create at the end of the test
  // reports the existing one.
  EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
  // path is 12 characters plus its NUL, so the size query must report 13, and a 4-byte buffer gets
  // ERROR_MORE_DATA with the needed 13 written back into smallSize.
  const char path[] = "/opt/arvolin";
  ASSERT_EQ(RegSetValueExA(k.get(), "InstallPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(path), sizeof path),
            ERROR_SUCCESS);
  DWORD interval = 300;
  ASSERT_EQ(RegSetValueExA(k.get(), "Resync Interval", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&interval), 4),
            ERROR_SUCCESS);

  RegKey r;
  // The key path and the value name differ in case from how they were created, so both lookups
  // must ignore case.
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\zemtra\\ARVOLIN", 0, KEY_READ, r.Out()), ERROR_SUCCESS);
  DWORD type = 0, size = 0;
  ASSERT_EQ(RegQueryValueExA(r.get(), "installpath", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, sizeof path);
  char small[4];
  DWORD smallSize = sizeof small;
  EXPECT_EQ(RegQueryValueExA(r.get(), "InstallPath", nullptr, &type, reinterpret_cast<BYTE*>(small), &smallSize),
            ERROR_MORE_DATA);
  EXPECT_EQ(smallSize, sizeof path);
  // QueryString returns all 13 bytes, so the expected string is built with the NUL included.
  EXPECT_EQ(QueryString(r.get(), "InstallPath"), std::string(path, sizeof path));
  DWORD got = 0, gotSize = 4;
  ASSERT_EQ(RegQueryValueExA(r.get(), "Resync Interval", nullptr, &type, reinterpret_cast<BYTE*>(&got), &gotSize),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(got, 300u);
  // Even with a null data pointer the call looks the name up, and reports a missing value as
  // ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(RegQueryValueExA(r.get(), "Nope", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
  // Read-only handles refuse changes; missing keys do not open.
  EXPECT_EQ(RegSetValueExA(r.get(), "x", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&got), 4), ERROR_ACCESS_DENIED);
  RegKey none;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Missing", 0, KEY_READ, none.Out()), ERROR_FILE_NOT_FOUND);
  // A failed open leaves the handle empty, which RegKey's bool conversion reports as false.
  EXPECT_FALSE(none);
  // A second create opens.
  RegKey again;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ZEMTRA\\Arvolin", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            again.Out(), &disp),
            ERROR_SUCCESS);
  EXPECT_EQ(disp, REG_OPENED_EXISTING_KEY);
  // A pointer to a local variable is not a handle the registry issued, so closing it is refused.
  EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(&disp)), ERROR_INVALID_HANDLE);
}

TEST_F(Registry, EveryTypeSurvivesTheFileAndTheFileReadsAsRegedit4) {
  {
    // The key goes out of scope at the closing brace, which closes its handle before the file is
    // read.
    RegKey k = Create(HKEY_CURRENT_USER, "Software\\Types");
    // The text mixes quotes, a backslash and bytes above 0x7F, each of which needs escaping or
    // re-encoding in the file.
    const char text[] = "caf\xE9 \"q\" back\\slash \x80";
    const char expand[] = "%HOME%\\x";
    // sizeof counts the literal's own final NUL, so the value is 9 bytes ending in two NULs, as
    // the expected hex(7) line shows.
    const char multi[] = "one\0two\0";
    const BYTE bin[] = {0, 1, 0xFE, 0xFF};
    DWORD dw = 0xDEADBEEF;
    // A null value name sets the key's default value, which the file writes as @; the 5 bytes
    // include the NUL.
    ASSERT_EQ(RegSetValueExA(k.get(), nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>("dflt"), 5), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(k.get(), "Text", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text), 0);
    ASSERT_EQ(RegSetValueExA(k.get(), "Expand", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(expand), sizeof expand), 0);
    ASSERT_EQ(RegSetValueExA(k.get(), "Multi", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi), sizeof multi), 0);
    ASSERT_EQ(RegSetValueExA(k.get(), "Bin", 0, REG_BINARY, bin, sizeof bin), 0);
    ASSERT_EQ(RegSetValueExA(k.get(), "Dw", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dw), 4), 0);
    // A value holding a newline cannot be written as a quoted string on one line, so the file
    // keeps it as hex(1) bytes, and the backslash in its name is doubled.
    ASSERT_EQ(RegSetValueExA(k.get(), "Line\\Break", 0, REG_SZ, reinterpret_cast<const BYTE*>("a\nb"), 4), 0);
  }
  std::string file = HiveText("HKEY_CURRENT_USER");
  // rfind from position 0 tests that the file starts with the header.
  EXPECT_EQ(file.rfind("REGEDIT4\n", 0), 0u);
  EXPECT_NE(file.find("[HKEY_CURRENT_USER\\Software\\Types]\n@=\"dflt\"\n"), std::string::npos);
  // The file holds the text re-encoded, two bytes for the first high byte and three for the
  // second, with the quotes and the backslash escaped; reading it back must restore the original
  // 22 bytes.
  EXPECT_NE(file.find("\"Text\"=\"caf\xC3\xA9 \\\"q\\\" back\\\\slash \xE2\x82\xAC\"\n"), std::string::npos);
  // A DWORD is written as eight lowercase hex digits.
  EXPECT_NE(file.find("\"Dw\"=dword:deadbeef\n"), std::string::npos);
  EXPECT_NE(file.find("\"Bin\"=hex:00,01,fe,ff\n"), std::string::npos);
  EXPECT_NE(file.find("\"Multi\"=hex(7):6f,6e,65,00,74,77,6f,00,00\n"), std::string::npos);
  EXPECT_NE(file.find("\"Line\\\\Break\"=hex(1):61,0a,62,00\n"), std::string::npos);

  RegKey r;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Types", 0, KEY_READ, r.Out()), ERROR_SUCCESS);
  // An empty name reads the default value.
  EXPECT_EQ(QueryString(r.get(), ""), std::string("dflt", 5));
  EXPECT_EQ(QueryString(r.get(), "Text"), std::string("caf\xE9 \"q\" back\\slash \x80", 22));
  EXPECT_EQ(QueryString(r.get(), "Multi"), std::string("one\0two\0", 9));
  EXPECT_EQ(QueryString(r.get(), "Line\\Break"), std::string("a\nb", 4));
  DWORD type = 0, size = 0;
  ASSERT_EQ(RegQueryValueExA(r.get(), "Expand", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_EXPAND_SZ);
  ASSERT_EQ(RegQueryValueExA(r.get(), "Bin", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_BINARY);
  EXPECT_EQ(size, 4u);
}

// The file uses CRLF line ends, a comment line, a key path with a space, and a hex line that a
// trailing backslash continues onto an indented line; the reader must accept all of them.
TEST_F(Registry, ReadsHandWrittenFilesWithContinuationsAndComments) {
  WriteHive("HKEY_LOCAL_MACHINE",
            "REGEDIT4\r\n\r\n; a comment\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App "
            "Paths\\OUTLOOK.EXE]\r\n\"Path\"=\"/opt/client\"\r\n\"Big\"=hex:01,02,\\\r\n  03,04\r\n"
            "\"Small\"=dword:1f\r\n");
  RegKey k;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\OUTLOOK.EXE",
                          0, KEY_READ, k.Out()),
            ERROR_SUCCESS);
  EXPECT_EQ(QueryString(k.get(), "Path"), std::string("/opt/client", 12));
  // The two halves of the continued hex line join into one 4-byte value.
  EXPECT_EQ(QueryString(k.get(), "Big"), std::string("\x01\x02\x03\x04", 4));
  DWORD v = 0, size = 4;
  // A null type pointer is allowed, and dword:1f reads as 31.
  ASSERT_EQ(RegQueryValueExA(k.get(), "Small", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size), ERROR_SUCCESS);
  EXPECT_EQ(v, 0x1Fu);
}

TEST_F(Registry, MalformedOrMissingHiveReadsEmptyAndIsKeptAside) {
  RegKey k;
  // With no hive file at all the hive is empty, so even Software does not exist.
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software", 0, KEY_READ, k.Out()), ERROR_FILE_NOT_FOUND);
  // Each text breaks the format in one way: no header, a value before any key, a DWORD wider than
  // 32 bits, a bad hex digit, an unclosed key bracket, a key under another root than the file's,
  // and an unterminated string. In each case Software must fail to open.
  for (const char* bad : {"not a registry file\n", "REGEDIT4\n\"orphan\"=\"value\"\n",
                          "REGEDIT4\n[HKEY_CURRENT_USER\\Software]\n\"x\"=dword:123456789\n",
                          "REGEDIT4\n[HKEY_CURRENT_USER\\Software]\n\"x\"=hex:0g\n",
                          "REGEDIT4\n[HKEY_CURRENT_USER\\Software\n", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\X]\n",
                          "REGEDIT4\n[HKEY_CURRENT_USER\\Software]\n\"x\"=\"unterminated\n"}) {
    SCOPED_TRACE(bad);
    WriteHive("HKEY_CURRENT_USER", bad);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software", 0, KEY_READ, k.Out()), ERROR_FILE_NOT_FOUND);
    std::string diag = ::testing::internal::GetCapturedStderr();
    // The diagnostic on stderr must name the file so that the user can find it.
    EXPECT_NE(diag.find("HKEY_CURRENT_USER.reg"), std::string::npos) << diag;
  }
  // A change replaces the unreadable file but keeps it beside for the user.
  ::testing::internal::CaptureStderr();
  // This is the first write to a hive whose file could not be read; stderr is captured only to
  // keep the diagnostic out of the test output.
  RegKey w = Create(HKEY_CURRENT_USER, "Software\\New");
  ::testing::internal::GetCapturedStderr();
  bool kept = false;
  for (const auto& e : fs::directory_iterator(dir_)) {
    // The set-aside copy's name starts with the hive file's name followed by .bad-; the rest of
    // the name is not checked.
    if (e.path().filename().string().rfind("HKEY_CURRENT_USER.reg.bad-", 0) == 0) kept = true;
  }
  EXPECT_TRUE(kept);
  EXPECT_NE(HiveText("HKEY_CURRENT_USER").find("[HKEY_CURRENT_USER\\Software\\New]"), std::string::npos);
}

// Keys nest at most 512 levels: a hand-made file nested far deeper must read as empty
// rather than overflow the stack when the hive is copied, written or released.
TEST_F(Registry, KeysNestedBeyondTheLimitAreRefused) {
  // This makes 200000 levels of \k under Software, far past the 512-level limit.
  std::string path = "HKEY_CURRENT_USER\\Software";
  for (int i = 0; i < 200000; ++i) path += "\\k";
  WriteHive("HKEY_CURRENT_USER", "REGEDIT4\n\n[" + path + "]\n\"x\"=dword:1\n");
  ::testing::internal::CaptureStderr();
  RegKey k;
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software", 0, KEY_READ, k.Out()), ERROR_FILE_NOT_FOUND);
  RegKey w = Create(HKEY_CURRENT_USER, "Software\\New");
  std::string diag = ::testing::internal::GetCapturedStderr();
  // Both the failed read and the write that follows ran with stderr captured, and the diagnostic
  // must name the file.
  EXPECT_NE(diag.find("HKEY_CURRENT_USER.reg"), std::string::npos) << diag;

  // What can be created can be read back: the deepest allowed key, and no deeper.
  std::string deep = "L1";
  // deep holds L1 to L512, which is 512 levels counted from the root handle.
  for (int i = 2; i <= 512; ++i) deep += "\\L" + std::to_string(i);
  RegKey d = Create(HKEY_CURRENT_USER, deep.c_str());
  RegKey tooDeep;
  // One more level is refused both as a full path from the root and as a name relative to a handle
  // already at the limit, so depth counts from the root, not from the handle.
  EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, (deep + "\\L513").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            tooDeep.Out(), nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegCreateKeyExA(d.get(), "L513", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, tooDeep.Out(), nullptr),
            ERROR_INVALID_PARAMETER);
  ::testing::internal::CaptureStderr();
  RegKey again;
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, deep.c_str(), 0, KEY_READ, again.Out()), ERROR_SUCCESS);
  // Opening the deepest key must print nothing, so a hive at the limit is not treated as
  // malformed.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(Registry, EnumerateAndDelete) {
  // This handle stays open for enumeration and to observe the deletion later; the three subkeys
  // are created through temporaries whose handles close at once.
  RegKey root = Create(HKEY_CLASSES_ROOT, "CLSID\\{F68555D1-9A11-442B-A86B-84F5548F2880}");
  Create(HKEY_CLASSES_ROOT, "CLSID\\{F68555D1-9A11-442B-A86B-84F5548F2880}\\LocalServer32");
  Create(HKEY_CLASSES_ROOT, "CLSID\\{F68555D1-9A11-442B-A86B-84F5548F2880}\\ProgID");
  Create(HKEY_CLASSES_ROOT, "CLSID\\{F68555D1-9A11-442B-A86B-84F5548F2880}\\AppID");
  for (const char* name : {"Zeta", "alpha", "Mid"}) {
    ASSERT_EQ(RegSetValueExA(root.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>("v"), 2), ERROR_SUCCESS);
  }
  std::vector<std::string> keys;
  char name[64];
  for (DWORD i = 0;; ++i) {
    // cch is reset on each pass because the call overwrites it with the name's length.
    DWORD cch = sizeof name;
    LSTATUS rc = RegEnumKeyExA(root.get(), i, name, &cch, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(rc, ERROR_SUCCESS);
    // On success cch holds the length without the NUL.
    EXPECT_EQ(cch, std::strlen(name));
    keys.push_back(name);
  }
  // The subkeys were created as LocalServer32, ProgID, AppID, yet they list in name order.
  EXPECT_EQ(keys, (std::vector<std::string>{"AppID", "LocalServer32", "ProgID"}));
  DWORD tiny = 3;
  // Index 1 is LocalServer32, 13 characters, which do not fit in 3, so the call reports
  // ERROR_MORE_DATA.
  EXPECT_EQ(RegEnumKeyExA(root.get(), 1, name, &tiny, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);

  std::vector<std::string> values;
  for (DWORD i = 0;; ++i) {
    DWORD cch = sizeof name, type = 0, cb = 0;
    LSTATUS rc = RegEnumValueA(root.get(), i, name, &cch, nullptr, &type, nullptr, &cb);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(rc, ERROR_SUCCESS);
    // Each value is "v" with its NUL, 2 bytes; the null data pointer asks for the size only.
    EXPECT_EQ(cb, 2u);
    values.push_back(name);
  }
  EXPECT_EQ(values, (std::vector<std::string>{"Zeta", "alpha", "Mid"}));  // creation order

  // Value names match without regard to case, so ALPHA deletes alpha and the second attempt finds
  // nothing.
  EXPECT_EQ(RegDeleteValueA(root.get(), "ALPHA"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueA(root.get(), "alpha"), ERROR_FILE_NOT_FOUND);
  // RegDeleteKeyA refuses a key that still has subkeys, while RegDeleteTreeA removes the key with
  // everything below it.
  EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, "CLSID\\{F68555D1-9A11-442B-A86B-84F5548F2880}"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKeyA(root.get(), "ProgID"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyA(root.get(), "ProgID"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteTreeA(HKEY_CLASSES_ROOT, "CLSID\\{F68555D1-9A11-442B-A86B-84F5548F2880}"), ERROR_SUCCESS);
  // The open handle now names a deleted key.
  DWORD size = 0;
  // The handle is still accepted, but each use now reports ERROR_KEY_DELETED.
  EXPECT_EQ(RegQueryValueExA(root.get(), "Zeta", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
  RegKey clsid;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "CLSID", 0, KEY_READ, clsid.Out()), ERROR_SUCCESS);
  // Starting at 9 shows that the call really wrote the 0.
  DWORD subkeys = 9;
  ASSERT_EQ(RegQueryInfoKeyA(clsid.get(), &subkeys, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(subkeys, 0u);
}

TEST_F(Registry, TwoProcessesWritingOneHiveLoseNoValue) {
  constexpr int kEach = 150;
  std::vector<pid_t> pids;
  for (const char* prefix : {"a", "b"}) {
    std::string count = std::to_string(kEach);
    // REGISTRY_WRITER is the writer program's path. Each child gets a prefix and the count, and
    // inherits environ and so the test's hive directory.
    char* argv[] = {const_cast<char*>(REGISTRY_WRITER), const_cast<char*>(prefix), count.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, REGISTRY_WRITER, nullptr, nullptr, argv, environ), 0);
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // A non-zero exit status means one of that child's calls failed.
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  RegKey k;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Race", 0, KEY_READ, k.Out()), ERROR_SUCCESS);
  DWORD values = 0;
  ASSERT_EQ(RegQueryInfoKeyA(k.get(), nullptr, nullptr, &values, nullptr, nullptr), ERROR_SUCCESS);
  // Each child writes 150 values. A write lost when one process rewrote the file over the other's
  // change would lower this count.
  EXPECT_EQ(values, 2u * kEach);
  for (const char* prefix : {"a", "b"}) {
    // Steps of 37 sample i = 0, 37, 74, 111 and 148 for each prefix.
    for (int i = 0; i < kEach; i += 37) {
      std::string name = std::string(prefix) + "-" + std::to_string(i);
      DWORD v = 0, size = 4;
      ASSERT_EQ(RegQueryValueExA(k.get(), name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size),
                ERROR_SUCCESS)
          << name;
      EXPECT_EQ(v, static_cast<DWORD>(i));
    }
  }
  // No temporary file is left behind.
  for (const auto& e : fs::directory_iterator(dir_)) {
    // Any file name containing .tmp. left in the hive directory fails the test.
    EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
  }
}

// A hive read once is not read again while the file stays as it was; every change to it is
// seen by the next read, also when it is rewritten in place at the same size in quick
// succession, or with its modification time put back.
TEST_F(Registry, AHiveChangedInPlaceIsReadAnewAtOnce) {
  // The values 100 to 121 all have three digits, so every rewrite keeps the file the same size.
  auto hive = [](int n) {
    return "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\T]\n\"V\"=\"value " + std::to_string(100 + n) + "\"\n";
  };
  auto read = [] {
    RegKey k;
    // A failed open yields an empty string, which no expected value matches.
    if (RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\T", 0, KEY_READ, k.Out()) != ERROR_SUCCESS) return std::string();
    return QueryString(k.get(), "V");
  };
  const fs::path file = dir_ / "HKEY_CURRENT_USER.reg";
  WriteHive("HKEY_CURRENT_USER", hive(0));
  // Old enough that its times alone stand for it.
  ::usleep(100 * 1000);
  // The value read includes its NUL, so it is 10 bytes.
  EXPECT_EQ(read(), std::string("value 100", 10));
  for (int n = 1; n <= 20; ++n) {
    WriteHive("HKEY_CURRENT_USER", hive(n));
    // Each rewrite follows the previous read at once, so the file's times may not have moved
    // between the two.
    EXPECT_EQ(read(), "value " + std::to_string(100 + n) + std::string(1, '\0')) << "rewrite " << n;
  }
  ::usleep(100 * 1000);
  EXPECT_EQ(read(), std::string("value 120", 10));
  // before holds the times of the file as it is now, to be put back after the next rewrite.
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  WriteHive("HKEY_CURRENT_USER", hive(21));
  const timespec times[2] = {before.st_atim, before.st_mtim};
  // utimensat restores the access and modification times from before the rewrite; the change time
  // cannot be set this way.
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(read(), std::string("value 121", 10)) << "modification time put back";
}
