/*
 * Test fixtures that prepare TLS material and a TLS peer by running outside programs. runProgram
 * spawns a command found through PATH and waits for its exit status. TestCertificates makes a
 * fresh temporary directory and runs the certificate script in it. TlsTestServer starts the Python
 * server with pipes on its stdin and stdout, reads the ports it announces up to READY, and on
 * destruction closes its stdin, sends SIGTERM and reaps it.
 */
#include "TlsTestServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>

extern char** environ;

namespace prototest {

namespace {

// Builds a null-terminated argv whose pointers point into args, so args must stay alive and
// unchanged for as long as the result is used.
std::vector<char*> argvOf(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

int runProgram(const std::vector<std::string>& args) {
  // argvOf needs mutable strings, so the const arguments are copied first.
  std::vector<std::string> copy = args;
  std::vector<char*> argv = argvOf(copy);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  // A wait interrupted by a signal is retried; any other waitpid failure gives -1.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child ended by a signal also gives -1; a real exit status is 0 to 255, so -1 cannot be
  // mistaken for one.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TestCertificates::TestCertificates(const std::vector<std::string>& extraNames) {
  // mkdtemp replaces the trailing XXXXXX in place; when it fails, dir_ stays empty, ok_ stays
  // false and the destructor removes nothing.
  std::string pattern = (std::filesystem::temp_directory_path() / "arvolin-tls-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return;
  dir_ = pattern;
  std::vector<std::string> args = {"bash", ARVOLIN_SOURCE_DIR "/tests/servers/tls/make-certs.sh",
                                   dir_};
  // The script gets the directory first, then each extra name as a further argument.
  args.insert(args.end(), extraNames.begin(), extraNames.end());
  ok_ = runProgram(args) == 0;
}

TestCertificates::~TestCertificates() {
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

TlsTestServer::TlsTestServer(const std::string& certDir, const std::vector<std::string>& listeners,
                             const std::string& address)
    : address_(address) {
  int in[2], out[2];
  // Both pipes are close-on-exec, so the child keeps only the ends duplicated onto its stdin and
  // stdout, and dup2 clears that flag on those copies.
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  std::vector<std::string> args = {"/usr/bin/python3",
                                   ARVOLIN_SOURCE_DIR "/tests/servers/tls/tls_server.py",
                                   "--address", address, "--certdir", certDir};
  for (const std::string& l : listeners) {
    args.push_back("--listen");
    args.push_back(l);
  }
  std::vector<char*> argv = argvOf(args);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // The parent has closed the child's ends, so read on out[0] returns 0 once the child exits; the
  // write end of the child's stdin stays open until the destructor.
  stdinFd_ = in[1];
  if (rc != 0) {
    pid_ = -1;
    ::close(out[0]);
    return;
  }
  // Reads "PORT name n" lines up to "READY".
  std::string text;
  char buffer[256];
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    // Waits at most 30 seconds for each chunk; a timeout, a poll error or end of file stops the
    // wait with ok_ still false.
    if (::poll(&p, 1, 30000) <= 0) break;
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // The whole text gathered so far is searched, so a READY line split across two reads is still
    // found.
    if (text.find("READY\n") != std::string::npos) {
      ok_ = true;
      break;
    }
  }
  ::close(out[0]);
  std::istringstream lines(text);
  std::string word, name;
  int port;
  while (lines >> word) {
    // Parsing also runs without READY, so ports announced before a failure are kept; for the text
    // "PORT tls 40123\nREADY\n", ports_ maps tls to 40123.
    if (word == "PORT" && lines >> name >> port) ports_[name] = port;
  }
}

TlsTestServer::~TlsTestServer() {
  // Closes the child's stdin first, then terminates and reaps the child so none is left behind;
  // pid_ stays -1 when the spawn failed, and then nothing is signalled.
  if (stdinFd_ >= 0) ::close(stdinFd_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

int TlsTestServer::port(const std::string& name) const {
  auto it = ports_.find(name);
  return it == ports_.end() ? 0 : it->second;
}

}  // namespace prototest
