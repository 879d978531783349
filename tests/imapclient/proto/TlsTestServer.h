// TLS test fixtures: certificates made at run time (tests/servers/tls/make-certs.sh) and the
// loopback TLS server tests/servers/tls/tls_server.py, run as a child process.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace prototest {

// A temporary folder with the certificates of make-certs.sh; removed on destruction.
class TestCertificates {
 public:
  // extraNames: further subjectAltName entries of the leaves, e.g. "IP:127.3.4.5".
  explicit TestCertificates(const std::vector<std::string>& extraNames = {});
  ~TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  const std::string& dir() const { return dir_; }
  std::string caFile() const { return dir_ + "/ca.pem"; }
  bool ok() const { return ok_; }

 private:
  std::string dir_;
  bool ok_ = false;
};

// Runs tls_server.py with listeners given as "name=mode[:certbase]" (see the script); each
// listens on address with a free port.
class TlsTestServer {
 public:
  TlsTestServer(const std::string& certDir, const std::vector<std::string>& listeners,
                const std::string& address = "127.0.0.1");
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  bool ok() const { return ok_; }
  const std::string& address() const { return address_; }
  // 0 for an unknown name.
  int port(const std::string& name) const;

 private:
  std::string address_;
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  std::map<std::string, int> ports_;
  bool ok_ = false;
};

// Runs a program and waits for it; its exit status, or -1 when it could not start.
int runProgram(const std::vector<std::string>& argv);

}  // namespace prototest
