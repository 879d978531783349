// An HTTPS server (https_server.py) on a loopback address of this process, for tests. It
// answers every GET with 200 and records each request's method, path, version and headers.
#pragma once

#include <string>
#include <vector>

#include "servers/tls/ScriptServer.h"

namespace arvolin::testing {

class HttpsTestServer {
 public:
  HttpsTestServer();
  // On the given loopback address, e.g. that of another test server on the same host.
  explicit HttpsTestServer(std::string host);
  // Makes the certificate set for this process's address (once).
  bool prepare(std::string* error);
  // Serves with the certificate of the given kind (TestCertificates::certFile). Port 443 when
  // it can be bound (root), else a free port.
  bool start(const std::string& certificateKind, std::string* error);
  void stop() { process_.stop(); }

  const std::string& host() const { return host_; }
  int port() const { return process_.port(); }
  std::string caFile() const { return certs_.caFile(); }

  // One event per request: name = method; fields "path", "version", "header" ("Name: value").
  std::vector<RecordedEvent> requests() const;
  void clearRequests();

 private:
  TempFolder record_{"arvolin-https"};
  TestCertificates certs_;
  bool prepared_ = false;
  std::string host_;
  ScriptServer process_;
};

}  // namespace arvolin::testing
