// A private session bus for one test: its own dbus-daemon with a service folder of its own,
// stopped when the object goes. Its configuration sets no limits, so the daemon keeps its
// defaults (a message of at most 32 MiB, 16 descriptors), which are lower than a
// distribution's session bus sets: what crosses here crosses there. The test's process (and so everything the bus starts) gets
// its own registry, application-data and bus-services folders under folder().
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace arvolin::testing {

class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  bool ok() const { return pid_ > 0; }
  const std::string& error() const { return error_; }
  const std::string& address() const { return address_; }
  const std::string& folder() const { return folder_; }        // scratch folder of the test
  const std::string& serviceDir() const { return serviceDir_; }
  // The process that owns a name on this bus (the queue program's by default), 0 when none.
  pid_t ownerPid(const std::string& name = "") const;

 private:
  std::string folder_, socketDir_, serviceDir_, address_, error_;
  int pid_ = -1;
};

// Runs the build's queue program with these arguments and waits for it: its exit code, -1 when
// it did not end normally.
int RunDravix(const std::vector<std::string>& args);

}  // namespace arvolin::testing
