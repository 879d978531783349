// Folders and files made for the user: 0700 and 0600 under any umask, existing ones untouched.
#include "platform/win/privatefiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "support/TempDir.h"

namespace {

// The permission bits of the path itself, not following a link; 0 if it cannot be read.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string Content(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class PrivateFiles : public ::testing::TestWithParam<mode_t> {
 protected:
  // Each run uses the umask from the parameter, and TearDown restores the previous one.
  void SetUp() override { old_ = ::umask(GetParam()); }
  void TearDown() override { ::umask(old_); }
  test_support::TempDir dir_;
  mode_t old_ = 022;
};

// 0277 would leave a new folder at 0400 even if 0700 were requested, so a 0700 result under it
// cannot come from the requested mode alone.
INSTANTIATE_TEST_SUITE_P(Umask, PrivateFiles, ::testing::Values(0000, 0022, 0277));

TEST_P(PrivateFiles, FoldersAndTheirParentsAre0700AndExistingOnesKeepTheirMode) {
  ASSERT_EQ(::mkdir(dir_.file("shared").c_str(), 0755), 0);
  ::chmod(dir_.file("shared").c_str(), 0755);
  std::string deep = dir_.file("shared/a/b/c");
  ASSERT_TRUE(MakePrivateFolders(deep));
  for (const char* made : {"shared/a", "shared/a/b", "shared/a/b/c"}) EXPECT_EQ(ModeOf(dir_.file(made)), 0700u) << made;
  EXPECT_EQ(ModeOf(dir_.file("shared")), 0755u);
  EXPECT_TRUE(MakePrivateFolders(deep)) << "a folder that is there is no error";

  std::ofstream(dir_.file("file")) << "x";
  // A path that is a file, or lies below a file, fails.
  EXPECT_FALSE(MakePrivateFolders(dir_.file("file")));
  EXPECT_FALSE(MakePrivateFolders(dir_.file("file/below")));
}

TEST_P(PrivateFiles, FilesAre0600AndExistingOnesAreOpenedAsTheyAre) {
  std::string path = dir_.file("store.dat");
  int fd = OpenPrivateFile(path, O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "abc", 3), 3);
  ::close(fd);
  EXPECT_EQ(ModeOf(path), 0600u);

  ::chmod(path.c_str(), 0640);
  fd = OpenPrivateFile(path, O_RDONLY);
  ASSERT_GE(fd, 0);
  char buf[3];
  EXPECT_EQ(::read(fd, buf, 3), 3);
  ::close(fd);
  EXPECT_EQ(ModeOf(path), 0640u) << "an existing file keeps its mode";

  errno = 0;
  // O_EXCL on a file that already exists fails with EEXIST.
  EXPECT_EQ(OpenPrivateFile(path, O_WRONLY | O_EXCL), -1);
  EXPECT_EQ(errno, EEXIST);
}

TEST_P(PrivateFiles, WholeFilesReplaceTheOldOneAndLeaveNothingBeside) {
  std::string path = dir_.file("hive.reg");
  std::ofstream(path) << "old";
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(WritePrivateFile(path, "new content"));
  EXPECT_EQ(Content(path), "new content");
  EXPECT_EQ(ModeOf(path), 0600u);
  // A missing parent folder fails rather than being created.
  EXPECT_FALSE(WritePrivateFile(dir_.file("missing/hive.reg"), "x"));
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.path())) ++entries;
  // Only hive.reg remains in the folder.
  EXPECT_EQ(entries, 1) << "no temporary file is left";
}

}  // namespace
