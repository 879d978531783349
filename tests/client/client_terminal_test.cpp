// arvolin-client in a terminal: a person types commands at its prompt and fills in the
// dialog a service shows, through a pseudo-terminal, as in an interactive session.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "ClientWorld.h"

namespace client_test {
namespace {

class Terminal {
 public:
  Terminal(const std::string& program, const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~Terminal() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  bool ok() const { return pid_ > 0; }

  // Reads until text shows after what was waited for before; false after the time-out.
  bool WaitFor(const std::string& text, int ms = 10000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      size_t at = screen_.find(text, mark_);
      if (at != std::string::npos) {
        mark_ = at + text.size();
        return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (left <= 0 || !ReadSome(static_cast<int>(left))) return false;
    }
  }
  void Type(const std::string& line) {
    std::string s = line + "\n";
    EXPECT_EQ(::write(master_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  // Reads to the end and returns the exit code.
  int End() {
    while (ReadSome(10000)) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ended_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  const std::string& screen() const { return screen_; }

 private:
  bool ReadSome(int ms) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;  // EIO once the program has gone
    screen_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  bool ended_ = false;
  std::string screen_;
  size_t mark_ = 0;
};

class ClientTerminalTest : public ClientWorld {};

// A person adds the service with its dialog: the password is typed where it is not echoed,
// and appears neither on the screen nor under the registry folder; the service then logs on.
TEST_F(ClientTerminalTest, APersonConfiguresAServiceInItsDialogWithoutThePasswordShowing) {
  const std::string secret = "Tr0ub4dor&3-horse";
  Terminal t(ClientProgram(), {}, env_);
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t.WaitFor("arvolin> ")) << t.screen();
  t.Type("profile create Mail");
  ASSERT_TRUE(t.WaitFor("profile \"Mail\" created")) << t.screen();
  ASSERT_TRUE(t.WaitFor("arvolin> ")) << t.screen();
  t.Type("service add MSARV --ui");
  ASSERT_TRUE(t.WaitFor("[Pass-through Store]")) << t.screen();
  ASSERT_TRUE(t.WaitFor("Pass-through Store> ")) << t.screen();
  t.Type("set path " + File("store.pst"));
  ASSERT_TRUE(t.WaitFor("Pass-through Store> ")) << t.screen();
  t.Type("set password");
  ASSERT_TRUE(t.WaitFor("password (not shown): ")) << t.screen();
  t.Type(secret);
  ASSERT_TRUE(t.WaitFor("Pass-through Store> ")) << t.screen();
  t.Type("press ok");
  ASSERT_TRUE(t.WaitFor("service MSARV added to profile \"Mail\"")) << t.screen();
  ASSERT_TRUE(t.WaitFor("arvolin> ")) << t.screen();
  t.Type("quit");
  EXPECT_EQ(t.End(), 0) << t.screen();
  EXPECT_EQ(t.screen().find(secret), std::string::npos) << t.screen();
  EXPECT_NE(t.screen().find("password  ********"), std::string::npos) << t.screen();
  EXPECT_EQ(ReadTree(File("registry")).find(secret), std::string::npos);

  Result r = Run({"logon", "Mail", ";", "folders"});
  EXPECT_EQ(r.status, 0) << r.all();
  EXPECT_NE(r.out.find("Inbox  [IPF.Note]"), std::string::npos) << r.out;
}

// Cancelling the dialog adds nothing.
TEST_F(ClientTerminalTest, ACancelledDialogLeavesNoService) {
  ASSERT_EQ(Run({"profile", "create", "Mail"}).status, 0);
  Terminal t(ClientProgram(), {"-p", "Mail", "service", "add", "MSARV", "--ui"}, env_);
  ASSERT_TRUE(t.WaitFor("Pass-through Store> ")) << t.screen();
  t.Type("press cancel");
  EXPECT_EQ(t.End(), 1) << t.screen();
  EXPECT_NE(t.screen().find("the configuration was cancelled; the service was not added"), std::string::npos)
      << t.screen();
  EXPECT_EQ(Run({"-p", "Mail", "service", "list"}).out, "");
}

}  // namespace
}  // namespace client_test
