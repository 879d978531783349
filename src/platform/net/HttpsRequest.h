// The HTTPS client the free/busy trigger needs (it stands where WinINet stood): one GET, with
// the agent text, extra header lines, optional Basic credentials and HTTP/1.0, and the
// certificate failure told apart by the platform's error numbers so that callers can relax
// exactly what they name.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/win/wintypes.h"

namespace arvolin::net {

// Certificate errors of a send.
constexpr DWORD ERROR_INTERNET_SEC_CERT_DATE_INVALID = 12037;
constexpr DWORD ERROR_INTERNET_SEC_CERT_CN_INVALID = 12038;
constexpr DWORD ERROR_INTERNET_INVALID_CA = 12045;
constexpr DWORD ERROR_INTERNET_SEC_INVALID_CERT = 12169;
// Other failures.
constexpr DWORD ERROR_INTERNET_TIMEOUT = 12002;
constexpr DWORD ERROR_INTERNET_INVALID_URL = 12005;
constexpr DWORD ERROR_INTERNET_CANNOT_CONNECT = 12029;
constexpr DWORD ERROR_INTERNET_CONNECTION_RESET = 12031;

// Security flags of a request: each relaxes only the check it names.
constexpr DWORD SECURITY_FLAG_IGNORE_UNKNOWN_CA = 0x100;
constexpr DWORD SECURITY_FLAG_IGNORE_CERT_CN_INVALID = 0x1000;
constexpr DWORD SECURITY_FLAG_IGNORE_CERT_DATE_INVALID = 0x2000;

inline bool IsCertificateError(DWORD error) {
  return error == ERROR_INTERNET_SEC_CERT_DATE_INVALID ||
         error == ERROR_INTERNET_SEC_CERT_CN_INVALID || error == ERROR_INTERNET_INVALID_CA ||
         error == ERROR_INTERNET_SEC_INVALID_CERT;
}

struct HttpsGetRequest {
  std::string host;  // name or dotted address
  int port = 443;
  std::string path;  // starts with "/", already percent-encoded; sent as it stands
  std::string agent;
  bool http10 = false;
  // Whole header lines without CR LF; one named like a default header replaces it.
  std::vector<std::string> headers;
  // Basic credentials, sent with the request.
  std::optional<std::pair<std::string, std::string>> credentials;
  DWORD securityFlags = 0;
  // Extra trust anchors (PEM) beside the system's; empty: the process default
  // (SetDefaultCaFile, initially $ARVOLIN_CA_FILE).
  std::string caFile;
  long timeoutSeconds = 60;
};

struct HttpsGetResult {
  bool sent = false;  // a response arrived (whatever its status)
  long status = 0;
  DWORD error = 0;    // when not sent: a certificate error above, or another failure
  std::string message;
};

HttpsGetResult HttpsGet(const HttpsGetRequest& request);

void SetDefaultCaFile(std::string path);
std::string DefaultCaFile();

}  // namespace arvolin::net
