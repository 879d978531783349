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

namespace arvolin::testing {

PrivateBus::PrivateBus() {
  char tmpl[] = "/tmp/dravix-bus-XXXXXX";
  if (!mkdtemp(tmpl)) {
    error_ = "mkdtemp failed";
    return;
  }
  folder_ = tmpl;
  serviceDir_ = folder_ + "/services";
  std::filesystem::create_directories(serviceDir_);
  std::filesystem::create_directories(folder_ + "/sock");
  setenv("ARVOLIN_DBUS_SERVICES", serviceDir_.c_str(), 1);
  setenv("ARVOLIN_REGISTRY", (folder_ + "/registry").c_str(), 1);
  setenv("ARVOLIN_APPDATA", (folder_ + "/appdata").c_str(), 1);
  std::string config = folder_ + "/bus.conf";
  {
    std::ofstream c(config);
    c << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n  <type>session</type>\n"
      << "  <listen>unix:tmpdir=" << folder_ << "/sock</listen>\n"
      << "  <servicedir>" << serviceDir_ << "</servicedir>\n"
      << "  <policy context=\"default\">\n    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n";
  }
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
  if (fgets(line, sizeof line, p)) pid_ = std::atoi(line);
  pclose(p);
  if (address_.empty() || pid_ <= 0) {
    error_ = "dbus-daemon did not start";
    pid_ = -1;
    return;
  }
  setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

PrivateBus::~PrivateBus() {
  if (pid_ > 0) kill(pid_, SIGTERM);
  std::error_code ec;
  if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
}

}  // namespace arvolin::testing
