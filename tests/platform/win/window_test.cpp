// The trace window: a WM_COPYDATA socket that only its owner's user reaches.
#include "platform/win/window.h"

#include "platform/win/error.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>
#include "support/TempDir.h"

namespace {

// A socket file bound at path by a process that is gone; reached through the working folder,
// since the path may be longer than a socket address takes.
void LeaveSocket(const std::string& path, mode_t mode) {
  // The working folder is saved here and put back before the assertion, because a failing
  // ASSERT_EQ returns from this function and would otherwise leave the whole test process in the
  // socket's folder.
  auto cwd = std::filesystem::current_path();
  std::filesystem::path p(path);
  std::filesystem::current_path(p.parent_path());
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string name = p.filename().string();
  std::strcpy(addr.sun_path, name.c_str());
  // addr was zero-initialised, so the bare file name copied into sun_path stays terminated even
  // though the whole structure's size is passed.
  int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  std::filesystem::current_path(cwd);
  ASSERT_EQ(bound, 0) << path << ": " << std::strerror(errno);
  ::chmod(path.c_str(), mode);
  ::close(fd);
}

// Run with a short runtime folder and with one whose path is longer than a socket address.
class WindowTest : public ::testing::TestWithParam<std::size_t> {
 protected:
  // With parameter 0 the loop never runs and dir_ is the temporary folder itself. Otherwise
  // folders of 'r's, each 1 to 60 characters, are added until the length is reached: from a
  // 30-character top_ and 200, it grows to 91, then 152, then 48 more characters for 201.
  void SetUp() override {
    top_ = test_support::MakeTempDir("arvolin-window-test-");
    dir_ = top_;
    while (dir_.size() < GetParam()) {
      dir_ += "/" + std::string(std::clamp<std::size_t>(GetParam() - dir_.size(), 1, 60), 'r');
      // Each level is made 0700, so only the owner may write there;
      // RuntimeFolderOthersCanWriteIsNotUsed loosens dir_ on purpose.
      ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0) << dir_;
    }
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    title_ = "ServerTrace";
  }
  void TearDown() override {
    ::unsetenv("XDG_RUNTIME_DIR");
    // remove_all takes the nested folders and any socket files left in them.
    std::filesystem::remove_all(top_);
  }

  // Wraps the bytes in a COPYDATASTRUCT and sends it with a timeout. The return is nonzero when
  // the owner answered, with the handler's LRESULT in answer; zero on failure, with the reason in
  // GetLastError, as the tests check.
  LRESULT Send(HWND w, ULONG_PTR dwData, const std::string& bytes, UINT timeoutMs, DWORD_PTR* answer) {
    COPYDATASTRUCT cds{dwData, static_cast<DWORD>(bytes.size()), const_cast<char*>(bytes.data())};
    return SendMessageTimeoutA(w, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), SMTO_ABORTIFHUNG, timeoutMs,
                               answer);
  }

  std::string top_;
  std::string dir_;
  std::string title_;
};

// 200 makes the runtime folder longer than a socket address can hold, so the long case only passes
// if the window binds without the full path.
INSTANTIATE_TEST_SUITE_P(RuntimeFolder, WindowTest, ::testing::Values(0, 200),
                         [](const auto& info) { return info.param ? "LongPath" : "ShortPath"; });

// The handler may run on another thread, so it records under the mutex; its 77 must come back as
// Send's answer.
TEST_P(WindowTest, OwnerReceivesTextAndDataAndAnswers) {
  std::mutex m;
  std::vector<std::pair<ULONG_PTR, std::string>> got;
  auto window = CopyDataWindow::Create(title_, [&](ULONG_PTR data, std::string_view text) -> LRESULT {
    std::lock_guard lock(m);
    got.emplace_back(data, std::string(text));
    return 77;
  });
  ASSERT_TRUE(window);
  // The socket lies below the runtime folder, so in the long case its path is at least 200
  // characters.
  ASSERT_GE(window->SocketPath().size(), GetParam());
  struct stat st;
  ASSERT_EQ(::lstat(window->SocketPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  HWND w = FindWindowA(nullptr, "ServerTrace");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(FindWindowA(nullptr, "ServerTrace"), w) << "one window, one handle";
  // The length 14 keeps the trailing zero byte, which a constructor taking only the pointer would
  // drop.
  std::string text("ZEMTRA: hello\0", 14);
  DWORD_PTR answer = 0;
  ASSERT_NE(Send(w, 1000, text, 2000, &answer), 0);
  EXPECT_EQ(answer, 77u);
  std::lock_guard lock(m);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, 1000u);
  EXPECT_EQ(got[0].second, text) << "the bytes arrive as sent, terminator included";
}

// With no owner the lookup fails with ERROR_FILE_NOT_FOUND; a lookup by class name finds nothing
// either.
TEST_P(WindowTest, NoWindowWithoutOwnerOrForAForeignSocket) {
  SetLastError(0);
  EXPECT_EQ(FindWindowA(nullptr, "ServerTrace"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(FindWindowA("SomeClass", nullptr), nullptr);

  // A socket others may reach is not taken for the window.
  LeaveSocket(WindowSocketPath("ServerTrace"), 0666);
  // The 0666 socket at the window's own path is passed over, so no handle comes back.
  EXPECT_EQ(FindWindowA(nullptr, "ServerTrace"), nullptr);
}

// rfind(dir_, 0) is a prefix test: once dir_ is writable by anyone, the path returned must not
// start with it.
TEST_P(WindowTest, RuntimeFolderOthersCanWriteIsNotUsed) {
  ::chmod(dir_.c_str(), 0777);
  std::string path = WindowSocketPath("ServerTrace");
  EXPECT_EQ(path.rfind(dir_, 0), std::string::npos) << path;
}

// The handler blocks until release is set, so the 200 ms send must give up with ERROR_TIMEOUT well
// inside the 5 s bound. m, cv and release are declared before window and so outlive it.
TEST_P(WindowTest, SlowOwnerRunsIntoTheTimeOut) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  auto window = CopyDataWindow::Create(title_, [&](ULONG_PTR, std::string_view) -> LRESULT {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release; });
    return 1;
  });
  ASSERT_TRUE(window);
  HWND w = FindWindowA(nullptr, "ServerTrace");
  ASSERT_NE(w, nullptr);
  auto start = std::chrono::steady_clock::now();
  SetLastError(0);
  EXPECT_EQ(Send(w, 1000, "x", 200, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  {
    std::lock_guard lock(m);
    // Setting release lets the blocked handler return before window goes out of scope.
    release = true;
  }
  cv.notify_all();
}

TEST_P(WindowTest, SecondOwnerIsRefusedAndADeadOwnersSocketIsReplaced) {
  auto first = CopyDataWindow::Create(title_, [](ULONG_PTR, std::string_view) -> LRESULT { return 1; });
  ASSERT_TRUE(first);
  std::string error;
  // A second owner of the same title is refused with an "already open" message; its handler is
  // never needed, so nullptr is passed.
  EXPECT_FALSE(CopyDataWindow::Create(title_, nullptr, &error));
  EXPECT_NE(error.find("already open"), std::string::npos) << error;

  // A socket file left behind by an owner that is gone.
  std::string path = first->SocketPath();
  first.reset();
  EXPECT_FALSE(std::filesystem::exists(path)) << "the owner removes its socket";
  // A 0600 socket with nobody behind it, as a crashed owner would leave, must not block the next
  // Create.
  LeaveSocket(path, 0600);
  std::atomic<int> calls{0};
  auto second = CopyDataWindow::Create(title_, [&](ULONG_PTR, std::string_view) -> LRESULT { return ++calls; });
  ASSERT_TRUE(second) << "a stale socket is replaced";
  HWND w = FindWindowA(nullptr, "ServerTrace");
  ASSERT_NE(w, nullptr);
  EXPECT_NE(Send(w, 1, "y", 2000, nullptr), 0);
  // The one send reaches the second handler exactly once.
  EXPECT_EQ(calls.load(), 1);
}

// After the window is gone its old handle fails at once with ERROR_INVALID_HANDLE instead of
// waiting out the 2000 ms.
TEST_P(WindowTest, HandleOfAClosedWindowFailsQuickly) {
  auto window = CopyDataWindow::Create(title_, [](ULONG_PTR, std::string_view) -> LRESULT { return 1; });
  ASSERT_TRUE(window);
  HWND w = FindWindowA(nullptr, "ServerTrace");
  window.reset();
  SetLastError(0);
  EXPECT_EQ(Send(w, 1000, "gone", 2000, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  UINT other = 0x0010;
  // Another message id sent to the dead handle fails too, within 100 ms.
  EXPECT_EQ(SendMessageTimeoutA(w, other, 0, 0, 0, 100, nullptr), 0);
}

}  // namespace
