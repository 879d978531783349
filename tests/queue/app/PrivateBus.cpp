/*
 * Starts a dbus-daemon of its own for one test, points the process at it through environment
 * variables, and runs the build's queue program as a child. The constructor makes a scratch folder
 * with a services folder and a separate short folder for the daemon's socket, writes a
 * configuration naming both, starts the daemon and reads its address and pid from its output. Any
 * failure on the way sets error_ and returns with pid_ at -1, so ok() stays false. The destructor
 * signals the daemon and removes both folders. ownerPid asks the daemon itself over a fresh
 * connection, so it needs a started bus.
 */
#include "PrivateBus.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include "queue/proxy/QueueBus.h"
#include "support/TempDir.h"

namespace arvolin::testing {

// The scratch folder comes from mkdtemp; registry, application data and bus services are pointed
// below it for this process and whatever it starts.
PrivateBus::PrivateBus() {
  std::string tmpl = test_support::TempPattern("dravix-bus-");
  if (!mkdtemp(tmpl.data())) {
    error_ = "mkdtemp failed";
    return;
  }
  folder_ = tmpl;
  serviceDir_ = folder_ + "/services";
  std::filesystem::create_directories(serviceDir_);
  setenv("ARVOLIN_DBUS_SERVICES", serviceDir_.c_str(), 1);
  setenv("ARVOLIN_REGISTRY", (folder_ + "/registry").c_str(), 1);
  setenv("ARVOLIN_APPDATA", (folder_ + "/appdata").c_str(), 1);
  // The bus leaves its socket file behind when it ends, so it gets a short folder of its own.
  std::string socketTmpl = "/tmp/arvolin-bus-XXXXXX";
  if (!mkdtemp(socketTmpl.data())) {
    error_ = "mkdtemp failed";
    return;
  }
  socketDir_ = socketTmpl;
  std::string config = folder_ + "/bus.conf";
  {
    std::ofstream c(config);
    c << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n  <type>session</type>\n"
      // Not below the folder: a socket's path must fit in 108 bytes, whatever the folder's.
      << "  <listen>unix:dir=" << socketDir_ << "</listen>\n"
      << "  <servicedir>" << serviceDir_ << "</servicedir>\n"
      // Everything may be sent and received, but nobody eavesdrops on the passwords that
      // travel to the queue program.
      << "  <policy context=\"default\">\n    <allow send_destination=\"*\"/>\n"
         "    <allow receive_sender=\"*\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n";
  }
  // --fork makes the daemon detach, so pclose returns; the code takes the first output line as the
  // address and the second as the pid.
  std::string cmd = "dbus-daemon --config-file=" + config + " --fork --print-address=1 --print-pid=1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    error_ = "cannot run dbus-daemon";
    return;
  }
  char line[1024];
  if (fgets(line, sizeof line, p)) {
    address_ = line;
    while (!address_.empty() && (address_.back() == '\n')) address_.pop_back();
  }
  // atoi gives 0 for a line that is no number, which the check below rejects.
  if (fgets(line, sizeof line, p)) pid_ = std::atoi(line);
  pclose(p);
  if (address_.empty() || pid_ <= 0) {
    error_ = "dbus-daemon did not start";
    // pid_ is put back to -1 so ok() is false and the destructor sends no signal; the folders made
    // so far are still removed by the destructor.
    pid_ = -1;
    return;
  }
  // Set only once the daemon is up, so later session-bus connections of this process and its
  // children reach this daemon.
  setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

PrivateBus::~PrivateBus() {
  // The daemon gets SIGTERM without waiting for it; the error_code overloads keep the destructor
  // from throwing when a folder is already gone.
  if (pid_ > 0) kill(pid_, SIGTERM);
  std::error_code ec;
  if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
  if (!socketDir_.empty()) std::filesystem::remove_all(socketDir_, ec);
}

pid_t PrivateBus::ownerPid(const std::string& name) const {
  if (!ok()) return 0;
  try {
    auto connection = sdbus::createSessionBusConnectionWithAddress(address_);
    auto dbus = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    std::uint32_t pid = 0;
    // An empty name asks for queuebus::kBusName. When no connection owns the name the daemon
    // answers with an error, which the catch turns into 0.
    dbus->callMethod("GetConnectionUnixProcessID")
        .onInterface("org.freedesktop.DBus")
        .withArguments(name.empty() ? std::string(queuebus::kBusName) : name)
        .storeResultsTo(pid);
    return static_cast<pid_t>(pid);
  } catch (const sdbus::Error&) {
    return 0;  // nobody owns the name
  }
}

int RunDravix(const std::vector<std::string>& args) {
  static const std::string program = ARVOLIN_BINARY_DIR "/src/queue/dravix";
  pid_t pid = fork();
  if (pid < 0) return -1;
  // In the child, argv is the program followed by args and a null; execv returns only on failure,
  // and _exit(127) then ends the copy of the test process without running its exit handlers.
  if (pid == 0) {
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal gives -1; otherwise its own exit code, 127 when it could not be
  // started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace arvolin::testing
