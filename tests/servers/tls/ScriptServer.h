// Support for the Python test servers (SMTP, HTTPS): a loopback address per test process, a
// server process that announces "READY <port>" on its standard output, the records those
// servers write, and throw-away TLS certificates.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace arvolin::testing {

// 127.x.y.z for this process; x in 210..253 keeps clear of the Cyrus fixture's range. The
// instance number (0..3) tells apart several servers of one process.
std::string loopbackAddressForProcess(int instance = 0);

// A folder under $TMPDIR (or /tmp) removed with everything in it on destruction.
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix);
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// One child process running a server script. The child gets SIGTERM when the test process
// dies, so a crashed test leaves no server behind.
class ScriptServer {
 public:
  ScriptServer() = default;
  ~ScriptServer() { stop(); }
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  // Runs argv and waits up to 20 s for its "READY <port>" line; false with the reason (the
  // child's output) otherwise.
  bool start(const std::vector<std::string>& argv, std::string* error);
  // Adds "--port <standardPort>" where this process may bind it (root), else, or when that
  // fails (something else holds the port), "--port 0" for a free one.
  bool startOnPort(const std::vector<std::string>& argv, int standardPort, std::string* error);
  // SIGTERM, then SIGKILL after 5 s; waits for the child.
  void stop();
  bool running() const { return pid_ > 0; }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// One line of a server's record: the event's name and its fields in order (values as
// recorded, percent-encoded).
struct RecordedEvent {
  std::string name;
  std::vector<std::pair<std::string, std::string>> fields;

  // The first value of the field, decoded; "" when it is missing.
  std::string get(const std::string& field) const;
  // Every value of the field, in order.
  std::vector<std::string> all(const std::string& field) const;
  // A list field (items joined by ",") split into its items.
  std::vector<std::string> list(const std::string& field) const;
};

// Reads a record file: one event a line, tab-separated name=value fields with
// percent-encoded values. A missing file reads as no events.
std::vector<RecordedEvent> readRecord(const std::string& file);

// The whole file as bytes; "" when it cannot be read.
std::string readFileBytes(const std::string& file);

// Certificates made by tls/make_certs.sh for one host (see that script for the set).
class TestCertificates {
 public:
  TestCertificates() : folder_("arvolin-certs") {}
  bool make(const std::string& host, std::string* error);
  const std::string& folder() const { return folder_.path(); }
  std::string caFile() const { return folder() + "/ca.pem"; }
  std::string keyFile() const { return folder() + "/server.key"; }
  // kind: "server", "expired", "wronghost", "selfsigned" or "untrusted".
  std::string certFile(const std::string& kind) const { return folder() + "/" + kind + ".pem"; }

 private:
  TempFolder folder_;
};

}  // namespace arvolin::testing
