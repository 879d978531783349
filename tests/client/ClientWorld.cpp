/*
 * Runs the client, and other programs of the build, as processes of their own inside a temporary
 * world for each test. SetUp builds the folder tree, MAPISVC.INF and the environment map, and
 * records the install path in the world's registry. Start writes the input to files and forks a
 * child whose standard streams are redirected to base.in, .out and .err. Finish polls until the
 * child exits or times out, gathers thread stacks before any kill, and reads the output files.
 * Run, RunProgram and Script are each Start followed by Finish.
 */
#include "ClientWorld.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/mapiruntime/runtime_fixture.h"
#include "platform/win/error.h"
#include "platform/win/registry.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace client_test {

namespace {

// The parent of a process, 0 when it cannot be read.
pid_t ParentOf(pid_t pid) {
  // A missing status file or PPid line yields 0, which ends the ancestor walk in QueuePrograms.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("PPid:", 0) == 0) return static_cast<pid_t>(std::atol(line.c_str() + 5));
  return 0;
}

// The queue programs this test process started (through its private buses).
std::vector<pid_t> QueuePrograms() {
  std::vector<pid_t> found;
  std::error_code ec;
  // The error_code turns a failure to read /proc into an empty list instead of an exception.
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(e.path() / "comm");
    std::string program;
    // comm holds the program name; only processes named dravix are kept.
    if (!std::getline(comm, program) || program != "dravix") continue;
    const pid_t pid = static_cast<pid_t>(std::atol(name.c_str()));
    // Walks up the ancestors until pid 1 or an unreadable parent. A dravix process counts when
    // this test process is its ancestor at any depth.
    for (pid_t up = ParentOf(pid); up > 1; up = ParentOf(up))
      if (up == ::getpid()) {
        found.push_back(pid);
        break;
      }
  }
  return found;
}

// Every thread's stack of a program that did not end and of the queue programs beside it, as
// eu-stack reads them: what a hang waited for. Empty where eu-stack is not installed.
std::string StacksOf(pid_t pid) {
  std::string text;
  std::vector<pid_t> pids{pid};
  for (pid_t q : QueuePrograms()) pids.push_back(q);
  for (pid_t p : pids) {
    // timeout bounds each eu-stack run to 30 s, so a stuck tool cannot stall the failure report;
    // 2>&1 puts its own messages into the text.
    const std::string command = "timeout 30 eu-stack -p " + std::to_string(p) + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) continue;
    std::string stacks;
    char buffer[4096];
    // Reads the pipe to its end but stops storing once 64 KiB is held. A whole chunk is appended
    // each time, so up to 4095 bytes more can be kept.
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
      if (stacks.size() < 64 * 1024) stacks.append(buffer, n);
    ::pclose(pipe);
    text += "\n--- threads of process " + std::to_string(p) + (p == pid ? "" : " (dravix)") + ":\n" + stacks;
  }
  return text;
}

}  // namespace

std::string ClientProgram() { return ARVOLIN_BINARY_DIR "/src/client/arvolin-client"; }
std::string SourceFile(const std::string& relative) { return std::string(ARVOLIN_SOURCE_DIR) + "/" + relative; }

std::vector<std::string> MailProfileLines(const std::string& storePath) {
  // The store path goes into the service line as a property value, so the profile's store is a
  // file inside the world.
  return {"profile create Mail", "service add MSARV 0x6700001E=" + storePath + " PR_DISPLAY_NAME=Mail"};
}

void ClientWorld::SetUp() {
  std::string tmpl = test_support::TempPattern("arvolin-client-");
  // mkdtemp replaces the pattern's placeholder characters in place, so dir_ takes the name that
  // was actually created.
  ASSERT_TRUE(::mkdtemp(tmpl.data()));
  dir_ = tmpl;
  fs::create_directories(dir_ + "/system");
  fs::create_directories(dir_ + "/run");
  ::chmod((dir_ + "/run").c_str(), 0700);
  std::ofstream(dir_ + "/system/MAPISVC.INF", std::ios::binary) << rt_test::kMapiSvcInf;
  // env_ is applied only in the forked child. The bus address names a socket that does not exist,
  // so the client has no session bus unless a subclass replaces the address.
  env_ = {
      {"ARVOLIN_REGISTRY", dir_ + "/registry"},   {"ARVOLIN_SYSTEM_DIR", dir_ + "/system"},
      {"ARVOLIN_KEYFILE", dir_ + "/key/secret.key"}, {"ARVOLIN_APPDATA", dir_ + "/appdata"},
      {"ARVOLIN_LOCAL_APPDATA", dir_ + "/local"}, {"XDG_RUNTIME_DIR", dir_ + "/run"},
      {"ARVOLIN_PASSTHRU_SENT", dir_ + "/sent.txt"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir_ + "/no-bus"},
  };
  // The installation folder, where the client finds fields.ini.
  ::setenv("ARVOLIN_REGISTRY", env_["ARVOLIN_REGISTRY"].c_str(), 1);
  // These registry calls run while ARVOLIN_REGISTRY names the world's registry file, and the
  // variable is removed right after.
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ZEMTRA\\Arvolin", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  std::string data = SourceFile("data");
  // The size counts the terminating NUL, as REG_SZ data expects.
  RegSetValueExA(key, "InstallPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                 static_cast<DWORD>(data.size() + 1));
  RegCloseKey(key);
  ::unsetenv("ARVOLIN_REGISTRY");
}

void ClientWorld::Setting(const char* name, DWORD value) {
  ::setenv("ARVOLIN_REGISTRY", env_["ARVOLIN_REGISTRY"].c_str(), 1);
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ZEMTRA\\Arvolin", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  RegCloseKey(key);
  ::unsetenv("ARVOLIN_REGISTRY");
}

void ClientWorld::TearDown() {
  std::error_code ec;
  // The error_code keeps a failed removal from throwing out of TearDown.
  fs::remove_all(dir_, ec);
}

Result ClientWorld::Run(const std::vector<std::string>& args, const std::string& input, const std::string* extraFd,
                        int timeoutSeconds) {
  return RunProgram(ClientProgram(), args, input, extraFd, timeoutSeconds);
}

Result ClientWorld::RunProgram(const std::string& program, const std::vector<std::string>& args,
                               const std::string& input, const std::string* extraFd, int timeoutSeconds) {
  Started started = Start(program, args, input, extraFd);
  return Finish(started, timeoutSeconds);
}

ClientWorld::Started ClientWorld::Start(const std::string& program, const std::vector<std::string>& args,
                                        const std::string& input, const std::string* extraFd) {
  // This counter is shared by every test in the process, so each run gets fresh .in, .out and .err
  // names.
  static int runs = 0;
  Started started;
  started.base = dir_ + "/run-" + std::to_string(++runs);
  const std::string& base = started.base;
  // The input goes to a file before the fork, so the child reads a file rather than a pipe. Large
  // input then cannot block on a parent that is only polling.
  std::ofstream(base + ".in", std::ios::binary) << input;
  if (extraFd) std::ofstream(base + ".fd3", std::ios::binary) << *extraFd;
  started.pid = fork();
  if (started.pid == 0) {
    int in = ::open((base + ".in").c_str(), O_RDONLY);
    int out = ::open((base + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open((base + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (extraFd) ::dup2(::open((base + ".fd3").c_str(), O_RDONLY), 3);
    // The environment is set after the fork, so only the child's environment changes.
    for (const auto& [k, v] : env_) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  return started;
}

Result ClientWorld::Finish(Started& started, int timeoutSeconds) {
  Result r;
  int status = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  while (::waitpid(started.pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      // Stacks must be read before the kill, while the hung process and its dravix programs still
      // exist.
      const std::string stacks = StacksOf(started.pid);
      ::kill(started.pid, SIGKILL);
      ::waitpid(started.pid, &status, 0);
      ADD_FAILURE() << "the program did not end within " << timeoutSeconds << " s" << stacks;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // For example, a kill after a timeout (SIGKILL, 9) gives 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // After a kill, these files hold whatever was written before it.
  r.out = Read(started.base + ".out");
  r.err = Read(started.base + ".err");
  return r;
}

bool ClientWorld::WaitForOutput(const Started& started, const std::string& text, int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    // Rereads the whole output file every 20 ms. The process's end is not checked, so false comes
    // only once ms have passed.
    if (Read(started.base + ".out").find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

Result ClientWorld::Script(const std::vector<std::string>& lines, const std::string& input, int timeoutSeconds) {
  static int scripts = 0;
  std::string path = dir_ + "/script-" + std::to_string(++scripts) + ".txt";
  std::ofstream s(path);
  for (const auto& l : lines) s << l << "\n";
  // Closing the stream flushes the script to disk before the client reads it.
  s.close();
  return Run({"-f", path}, input, nullptr, timeoutSeconds);
}

std::string ClientWorld::Read(const std::string& path) const {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // A file that cannot be opened yields an empty string.
  s << in.rdbuf();
  return s.str();
}

std::string ClientWorld::ReadTree(const std::string& folder) const {
  std::string all;
  std::error_code ec;
  // A missing folder yields an empty string. Files are joined in the iterator's order, which is
  // unspecified.
  for (const auto& e : fs::recursive_directory_iterator(folder, ec))
    if (e.is_regular_file()) all += Read(e.path().string());
  return all;
}

}  // namespace client_test
