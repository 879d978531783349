// Paths, the user's name, file attributes, the system folder and whole-value local time.
#include "platform/win/folders.h"
#include "platform/win/path.h"
#include "platform/win/sysinfo.h"
#include "platform/win/time.h"

#include "platform/win/error.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include "support/TempDir.h"

TEST(Paths, JoinAndCut) {
  struct Case {
    const char* dir;
    const char* name;
    const char* joined;
  } joins[] = {{"/a/b", "c.pst", "/a/b/c.pst"}, {"/a/b/", "c", "/a/b/c"}, {"", "c", "c"}, {"/a", "", "/a"},
               {"/", "x", "/x"}};
  for (const auto& c : joins) EXPECT_EQ(PathJoin(c.dir, c.name), c.joined) << c.dir << " + " << c.name;
  EXPECT_EQ(PathFileName("/home/u/mail.pst"), "mail.pst");
  EXPECT_EQ(PathFileName("mail.pst"), "mail.pst");
  // A path ending in a slash has no file name.
  EXPECT_EQ(PathFileName("/home/u/"), "");
  EXPECT_EQ(PathFolder("/home/u/mail.pst"), "/home/u");
  // A file at the root keeps "/" as its folder, while a bare name has an empty folder.
  EXPECT_EQ(PathFolder("/mail.pst"), "/");
  EXPECT_EQ(PathFolder("mail.pst"), "");
}

TEST(SysInfo, UserNameReportsSizesAsThePlatformDoes) {
  passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  std::string expected = pw->pw_name;
  char small[1];
  DWORD size = sizeof small;
  // A 1-byte buffer cannot hold any name, so the call fails, sets ERROR_INSUFFICIENT_BUFFER and
  // reports the size needed, NUL included.
  EXPECT_FALSE(GetUserNameA(small, &size));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(size, expected.size() + 1);
  char buf[260];
  size = sizeof buf;
  ASSERT_TRUE(GetUserNameA(buf, &size));
  EXPECT_EQ(std::string(buf), expected);
  // On success the reported size also counts the NUL.
  EXPECT_EQ(size, expected.size() + 1);
}

TEST(SysInfo, FileAttributes) {
  std::string dir = test_support::MakeTempDir("arvolin-attr-");
  std::string file = dir + "/mail.pst";
  std::ofstream(file) << "x";
  EXPECT_EQ(GetFileAttributesA(dir.c_str()) & FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY);
  DWORD attrs = GetFileAttributesA(file.c_str());
  EXPECT_NE(attrs, INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(attrs & FILE_ATTRIBUTE_DIRECTORY, 0u);
  std::string gone = dir + "/moved.pst";
  // The error is cleared first so the check shows that the failing call set it itself.
  SetLastError(0);
  EXPECT_EQ(GetFileAttributesA(gone.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  std::filesystem::remove_all(dir);
}

TEST(SysInfo, SystemFolderFollowsTheEnvironment) {
  ::setenv("ARVOLIN_SYSTEM_DIR", "/opt/arvolin/system", 1);
  char buf[MAX_PATH];
  // On success the call returns the length without the NUL, 19 here.
  EXPECT_EQ(GetSystemDirectoryA(buf, sizeof buf), std::strlen("/opt/arvolin/system"));
  EXPECT_STREQ(buf, "/opt/arvolin/system");
  // A 5-byte buffer is too small, so the call returns the size needed including the NUL, 20.
  EXPECT_EQ(GetSystemDirectoryA(buf, 5), std::strlen("/opt/arvolin/system") + 1) << "too small: the size needed";
  ::unsetenv("ARVOLIN_SYSTEM_DIR");
  ::setenv("ARVOLIN_APPDATA", "/home/x/.local/share", 1);
  // Without ARVOLIN_SYSTEM_DIR, the folder is arvolin/system under ARVOLIN_APPDATA.
  EXPECT_EQ(SystemFolder(), "/home/x/.local/share/arvolin/system");
  ::unsetenv("ARVOLIN_APPDATA");
}

TEST(SysInfo, FolderPathAnswersHresults) {
  ::setenv("ARVOLIN_APPDATA", "/nonexistent/arvolin-appdata", 1);
  char buf[MAX_PATH];
  // A folder that does not exist and a folder id the call does not serve both give a negative
  // HRESULT.
  EXPECT_LT(SHGetFolderPathA(nullptr, CSIDL_APPDATA, nullptr, 0, buf), 0);
  EXPECT_LT(SHGetFolderPathA(nullptr, 0x7F, nullptr, 0, buf), 0);
  ::setenv("ARVOLIN_APPDATA", "/tmp", 1);
  // An existing folder gives 0 and copies its path into the buffer.
  EXPECT_EQ(SHGetFolderPathA(nullptr, CSIDL_APPDATA, nullptr, 0, buf), 0);
  EXPECT_STREQ(buf, "/tmp");
  ::unsetenv("ARVOLIN_APPDATA");
}

TEST(SysInfo, PrivateHeapAndSocketsStartUp) {
  HANDLE h = HeapCreate(0, 8192, 0);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(HeapDestroy(h));
  // A pointer that is not a heap from HeapCreate is refused.
  EXPECT_FALSE(HeapDestroy(reinterpret_cast<HANDLE>(&h)));
  WSADATA data;
  EXPECT_EQ(WSAStartup(MAKEWORD(1, 1), &data), 0);
  // The version asked for, 1.1, is the one granted.
  EXPECT_EQ(data.wVersion, MAKEWORD(1, 1));
  EXPECT_EQ(WSACleanup(), 0);
}

TEST(LocalFileTime, UsesTheOffsetInForceNow) {
  // Berlin in winter: the whole-value conversion applies today's offset to a summer date too.
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  SYSTEMTIME summer{2006, 7, 0, 6, 10, 0, 0, 0};
  FILETIME utc, local, back;
  ASSERT_TRUE(SystemTimeToFileTime(&summer, &utc));
  ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
  std::int64_t now = std::time(nullptr);
  std::int64_t offset = FileTimeToTicks(local) - FileTimeToTicks(utc);
  // Ticks count 100 ns, 10^7 to the second. The offset applied must be the one in force now, not
  // the one for the summer date, so the check holds in any season of the run.
  EXPECT_EQ(offset, static_cast<std::int64_t>(LocalUtcOffsetSeconds(now)) * 10000000LL);
  ASSERT_TRUE(LocalFileTimeToFileTime(&local, &back));
  // Converting back subtracts the same offset, so the original UTC value returns exactly.
  EXPECT_EQ(FileTimeToTicks(back), FileTimeToTicks(utc));
  // A null input fails instead of being read.
  EXPECT_FALSE(FileTimeToLocalFileTime(nullptr, &local));
  ::unsetenv("TZ");
  ::tzset();
}
