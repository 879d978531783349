/*
 * Runs https_server.py as a child process on a loopback address for tests. prepare() makes the
 * record folder's certificate set once; start() stops any earlier run, then launches the script
 * with the record folder, the chosen certificate and the key, asking ScriptServer for port 443.
 * The script writes requests.log in the record folder, which requests() parses and clearRequests()
 * deletes.
 */
#include "servers/https/HttpsTestServer.h"

#include <cstdio>
#include <utility>

namespace arvolin::testing {

HttpsTestServer::HttpsTestServer() : host_(loopbackAddressForProcess(1)) {}

HttpsTestServer::HttpsTestServer(std::string host) : host_(std::move(host)) {}

bool HttpsTestServer::prepare(std::string* error) {
  if (prepared_) return true;
  // An empty path means the temporary record folder could not be made.
  if (record_.path().empty()) {
    if (error) *error = "mkdtemp failed";
    return false;
  }
  prepared_ = certs_.make(host_, error);
  return prepared_;
}

bool HttpsTestServer::start(const std::string& certificateKind, std::string* error) {
  // Stopping first lets start() be called again to switch certificate kinds.
  stop();
  if (!prepare(error)) return false;
  std::vector<std::string> argv{"/usr/bin/python3",
                                ARVOLIN_SOURCE_DIR "/tests/servers/https/https_server.py",
                                "--host", host_, "--record", record_.path(),
                                "--cert", certs_.certFile(certificateKind),
                                "--key", certs_.keyFile()};
  return process_.startOnPort(argv, 443, error);
}

std::vector<RecordedEvent> HttpsTestServer::requests() const {
  return readRecord(record_.path() + "/requests.log");
}

}  // namespace arvolin::testing

namespace arvolin::testing {

void HttpsTestServer::clearRequests() { std::remove((record_.path() + "/requests.log").c_str()); }

}  // namespace arvolin::testing
