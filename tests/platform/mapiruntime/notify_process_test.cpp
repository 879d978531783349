// Notifications between the processes of one user: this test program and notify_probe, a
// process of its own, subscribe and notify through support objects.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/mapiruntime/notify_wire.h"
#include "platform/mapiruntime/session.h"
#include "runtime_fixture.h"

namespace fs = std::filesystem;
using rt_test::AsKey;
using rt_test::KeyBytes;
using rt_test::Sink;

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// How a probe runs: as this user with the test's runtime folder unless told otherwise. Another
// user runs a copy whose folder it can reach (a build's folders need not be open to others).
struct ProbeRun {
  uid_t uid = 0;
  std::string runtimeDir;
  std::string program = NOTIFY_PROBE;
  std::string libraries;
};

// A copy of notify_probe and of the library it loads from the build, in dir, for another user.
ProbeRun CopiedProbe(const std::string& dir, uid_t uid, const std::string& runtimeDir) {
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  for (const char* file : {NOTIFY_PROBE, PLATFORM_LIBRARY})
    fs::copy_file(file, fs::path(dir) / fs::path(file).filename(), fs::copy_options::overwrite_existing);
  return {uid, runtimeDir, dir + "/" + fs::path(NOTIFY_PROBE).filename().string(), dir};
}

// notify_probe in a process of its own, its output (standard error too) in a file.
class Probe {
 public:
  Probe(const std::vector<std::string>& args, const std::string& out, const ProbeRun& run = {}) : out_(out) {
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      if (!run.runtimeDir.empty()) ::setenv("XDG_RUNTIME_DIR", run.runtimeDir.c_str(), 1);
      if (!run.libraries.empty()) ::setenv("LD_LIBRARY_PATH", run.libraries.c_str(), 1);
      if (run.uid && (::setgid(run.uid) != 0 || ::setuid(run.uid) != 0)) ::_exit(126);
      std::vector<char*> argv{const_cast<char*>(run.program.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(run.program.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~Probe() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool WaitFor(const std::string& text) const {
    for (int i = 0; i < 500; ++i) {
      if (Output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Its exit status (or 128 + the signal), waiting at most 30 s.
  int Finish() {
    int status = 0;
    for (int i = 0; i < 3000 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (::waitpid(pid_, &status, WNOHANG) == 0) return -1;  // the destructor ends it
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void Kill() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::string Output() const { return ReadFile(out_); }

 private:
  pid_t pid_ = -1;
  std::string out_;
};

// The sockets of the processes that listen, by name.
std::set<std::string> Sockets(const std::string& runtimeDir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(runtimeDir + "/arvolin-notify", ec))
    if (e.is_socket()) out.insert(e.path().filename().string());
  return out;
}

class NotifyProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_support::MakeTempDir("arvolin-notify-");
    support_ = mapirt::MakeConfigSupport("Mail", mapirt::Uid{}, "");
  }
  void TearDown() override {
    support_.Reset();
    fs::remove_all(dir_);
  }
  std::string File(const std::string& name) const { return dir_ + "/" + name; }
  static std::string RuntimeDir() { return std::getenv("XDG_RUNTIME_DIR"); }

  std::string dir_;
  ComPtr<IMAPISupport> support_;
};

// Extended events and new mail reach the subscribers of their key in another process, whole,
// in order; events of other kinds and other keys do not. The other process's notifications
// reach this one.
TEST_F(NotifyProcessTest, NotificationsReachTheSubscribersOfTheUsersOtherProcess) {
  Probe listener({"listen", "3A4B5C", "2"}, File("listener.out"));
  ASSERT_TRUE(listener.WaitFor("listening\n")) << listener.Output();

  std::string params("sub\0mitted", 10), entry("\x01\x02", 2), parent("\x03", 1);
  std::u16string cls = u"IPM.Note.Grüße";
  NOTIFICATION notes[3]{};
  notes[0].ulEventType = fnevExtended;
  notes[0].info.ext = {1, static_cast<ULONG>(params.size()), reinterpret_cast<LPBYTE>(params.data())};
  notes[1].ulEventType = fnevObjectCreated;
  notes[1].info.obj.cbEntryID = static_cast<ULONG>(entry.size());
  notes[1].info.obj.lpEntryID = reinterpret_cast<LPENTRYID>(entry.data());
  notes[2].ulEventType = fnevNewMail;
  notes[2].info.newmail = {static_cast<ULONG>(entry.size()),
                           reinterpret_cast<LPENTRYID>(entry.data()),
                           static_cast<ULONG>(parent.size()),
                           reinterpret_cast<LPENTRYID>(parent.data()),
                           MAPI_UNICODE,
                           reinterpret_cast<LPTSTR>(cls.data()),
                           MSGFLAG_UNMODIFIED};
  auto other = KeyBytes("C5B4A3"), key = KeyBytes("3A4B5C");
  ASSERT_EQ(support_->Notify(AsKey(other), 1, notes, nullptr), S_OK);
  ASSERT_EQ(support_->Notify(AsKey(key), 3, notes, nullptr), S_OK);
  EXPECT_EQ(listener.Finish(), 0) << listener.Output();
  EXPECT_EQ(listener.Output(), "listening\nextended 1 737562006d6974746564\nnewmail 0102 03 80000000 IPM.Note.Grüße " +
                                   std::to_string(MSGFLAG_UNMODIFIED) + "\n");

  Sink here;
  ComPtr<IMAPIAdviseSink> sink;
  ASSERT_EQ(HrAllocAdviseSink(&Sink::Call, &here, sink.Out()), S_OK);
  auto mine = KeyBytes("ABCDEF");
  ULONG connection = 0;
  ASSERT_EQ(support_->Subscribe(AsKey(mine), fnevExtended, NOTIFY_SYNC, sink.get(), &connection), S_OK);
  Probe sender({"send", "ABCDEF", "c0ffee"}, File("sender.out"));
  EXPECT_EQ(sender.Finish(), 0);
  ASSERT_TRUE(here.WaitFor(1));
  {
    std::lock_guard lock(here.m);
    EXPECT_EQ(here.got, std::vector<std::string>{"2147483648:\xc0\xff\xee"});
  }
  EXPECT_EQ(support_->Unsubscribe(connection), S_OK);
}

// A process that ended without taking its socket along leaves it behind; the first
// notification after that removes it and is not held up by it.
TEST_F(NotifyProcessTest, TheSocketOfAProcessThatEndedGoesWithTheNextNotification) {
  std::set<std::string> before = Sockets(RuntimeDir());
  Probe listener({"listen", "3A4B5C", "1"}, File("listener.out"));
  ASSERT_TRUE(listener.WaitFor("listening\n")) << listener.Output();
  std::set<std::string> during = Sockets(RuntimeDir());
  ASSERT_EQ(during.size(), before.size() + 1);
  listener.Kill();
  EXPECT_EQ(Sockets(RuntimeDir()), during) << "a killed process does not remove its socket";

  auto key = KeyBytes("3A4B5C");
  NOTIFICATION n{};
  n.ulEventType = fnevExtended;
  ASSERT_EQ(support_->Notify(AsKey(key), 1, &n, nullptr), S_OK);
  EXPECT_EQ(Sockets(RuntimeDir()), before);
}

// The processes reach each other through a runtime folder whose path is longer than a socket
// address takes.
TEST_F(NotifyProcessTest, NotificationsTravelThroughARuntimeFolderOfAnyLength) {
  std::string run = dir_;
  while (run.size() < 200) {
    run += "/" + std::string(60, 'r');
    ASSERT_EQ(::mkdir(run.c_str(), 0700), 0) << run;
  }
  ProbeRun there;
  there.runtimeDir = run;
  Probe listener({"listen", "3A4B5C", "1"}, File("listener.out"), there);
  ASSERT_TRUE(listener.WaitFor("listening\n")) << listener.Output();
  EXPECT_EQ(Sockets(run).size(), 1u);
  Probe sender({"send", "3A4B5C", "6c6f6e67"}, File("sender.out"), there);
  EXPECT_EQ(sender.Finish(), 0) << sender.Output();
  EXPECT_EQ(listener.Finish(), 0) << listener.Output();
  EXPECT_EQ(listener.Output(), "listening\nextended 1 6c6f6e67\n");
}

// A process that cannot reach the others (their sockets' folder is open to other users) says
// why, whether it listens or sends.
TEST_F(NotifyProcessTest, AProcessThatCannotReachTheOthersSaysWhy) {
  std::string run = File("run"), sockets = run + "/arvolin-notify";
  fs::create_directories(sockets);
  ASSERT_EQ(::chmod(run.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(sockets.c_str(), 0755), 0);
  std::string said = "MAPI: notifications do not travel between this user's processes: " + sockets +
                     " is not a folder of this user's alone\n";
  ProbeRun there;
  there.runtimeDir = run;
  Probe listener({"listen", "3A4B5C", "1"}, File("listener.out"), there);
  ASSERT_TRUE(listener.WaitFor("listening\n")) << listener.Output();
  EXPECT_EQ(listener.Output(), said + "listening\n");
  Probe sender({"send", "3A4B5C", "00"}, File("sender.out"), there);
  EXPECT_EQ(sender.Finish(), 0);
  EXPECT_EQ(sender.Output(), said);
}

// A process of another user reaches no subscriber: a packet that root writes straight into a
// listener's socket is refused, the same packet from a process of the listener's user is taken.
TEST_F(NotifyProcessTest, APacketFromAProcessOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  constexpr uid_t kNobody = 65534;
  // The other user's runtime folder, outside the test's own folders, which it may not enter.
  struct Top {
    std::string path = "/tmp/arvolin-peer-XXXXXX";
    Top() { ::mkdtemp(path.data()); }
    ~Top() { fs::remove_all(path); }
  } top;
  ::chmod(top.path.c_str(), 0755);
  std::string run = top.path + "/run";
  fs::create_directories(run);
  ASSERT_EQ(::chown(run.c_str(), kNobody, kNobody), 0);
  ::chmod(run.c_str(), 0700);

  ProbeRun asNobody = CopiedProbe(top.path + "/bin", kNobody, run);
  Probe listener({"listen", "3A4B5C", "1"}, File("listener.out"), asNobody);
  ASSERT_TRUE(listener.WaitFor("listening\n")) << listener.Output();
  std::set<std::string> sockets = Sockets(run);
  ASSERT_EQ(sockets.size(), 1u);

  std::string fromRoot = "from root";
  NOTIFICATION n{};
  n.ulEventType = fnevExtended;
  n.info.ext = {1, static_cast<ULONG>(fromRoot.size()), reinterpret_cast<LPBYTE>(fromRoot.data())};
  std::string packet = mapirt::EncodeNotifications("3A4B5C", 1, &n);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = run + "/arvolin-notify/" + *sockets.begin();
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
  ::close(fd);

  Probe sender({"send", "3A4B5C", "66726f6d206e6f626f6479"}, File("sender.out"), asNobody);
  EXPECT_EQ(sender.Finish(), 0);
  EXPECT_EQ(listener.Finish(), 0) << listener.Output();
  EXPECT_EQ(listener.Output(), "listening\nextended 1 66726f6d206e6f626f6479\n");
}

// What the decoder takes: whole packets of the kinds that travel; anything cut short, padded
// or of another kind is refused.
TEST(NotificationWire, OnlyWholePacketsOfTheKindsThatTravelAreTaken) {
  std::string params = "entry", cls = "IPM.Note";
  NOTIFICATION notes[2]{};
  notes[0].ulEventType = fnevExtended;
  notes[0].info.ext = {1, static_cast<ULONG>(params.size()), reinterpret_cast<LPBYTE>(params.data())};
  notes[1].ulEventType = fnevNewMail;
  notes[1].info.newmail.lpszMessageClass = cls.data();
  std::string packet = mapirt::EncodeNotifications("KEY", 2, notes);
  ASSERT_FALSE(packet.empty());
  NOTIFICATION created{};
  created.ulEventType = fnevObjectCreated;
  EXPECT_TRUE(mapirt::EncodeNotifications("KEY", 1, &created).empty()) << "nothing that travels, nothing to send";

  std::string key;
  ULONG count = 0;
  LPNOTIFICATION got = nullptr;
  ASSERT_EQ(mapirt::DecodeNotifications(packet, &key, &count, &got), S_OK);
  EXPECT_EQ(key, "KEY");
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(got[0].info.ext.pbEventParameters), got[0].info.ext.cb), "entry");
  EXPECT_STREQ(got[1].info.newmail.lpszMessageClass, "IPM.Note");
  MAPIFreeBuffer(got);

  std::string otherKind = packet;
  otherKind[4 + 4 + 4 + 3 + 4] = 0x7F;  // the first notification's event type
  const std::pair<const char*, std::string> bad[] = {
      {"cut short", packet.substr(0, packet.size() - 1)},
      {"padded", packet + std::string(1, '\0')},
      {"another kind", otherKind},
      {"no magic", "XXXX" + packet.substr(4)},
      {"a length beyond the end", packet.substr(0, 8) + std::string("\xff\xff\xff\x7f", 4) + packet.substr(12)},
      {"empty", ""},
  };
  for (const auto& [what, bytes] : bad) {
    got = nullptr;
    EXPECT_EQ(mapirt::DecodeNotifications(bytes, &key, &count, &got), MAPI_E_CORRUPT_DATA) << what;
    EXPECT_EQ(got, nullptr) << what;
  }
}

}  // namespace
