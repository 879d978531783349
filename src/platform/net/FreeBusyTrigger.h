// The free/busy trigger: after a calendar folder changed, a GET of
// "/freebusy/trigger/<folder path>.pfb" on the IMAP server's host asks the server to rebuild
// the folder's free/busy list. The queue worker owns the certificate mode and calls
// SendFreeBusyTrigger on its thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/HttpsRequest.h"

namespace arvolin::net {

constexpr char kFreeBusyAgent[] = "ZEMTRA Arvolin  1.1.0106";
constexpr int kFreeBusyMaxSends = 20;

// The worker's certificate mode.
constexpr int FREEBUSY_CERT_ASK = -1;
constexpr int FREEBUSY_CERT_STRICT = 0;
constexpr int FREEBUSY_CERT_RELAXED = 1;

// Answers of the certificate-error dialog.
constexpr DWORD ERROR_CANCELLED = 1223;
constexpr DWORD ERROR_INTERNET_FORCE_RETRY = 12032;
constexpr DWORD FLAGS_ERROR_UI_FILTER_FOR_ERRORS = 0x01;
constexpr DWORD FLAGS_ERROR_UI_FLAGS_CHANGE_OPTIONS = 0x02;
constexpr DWORD FLAGS_ERROR_UI_FLAGS_GENERATE_DATA = 0x04;

// The trigger path of a folder (UTF-8 IMAP name). The name is split at its first delimiter;
// a first part "INBOX" stands for the user's own folders (the user's name comes first), any
// other first part (such as "user" before another user's folders) is dropped. Every path
// segment is percent-encoded, the user's name as one segment. A "." or ".." segment is
// refused (nullopt): it would name another place on the server.
std::optional<std::string> BuildFreeBusyTriggerPath(std::string_view folder,
                                                    std::string_view delimiter,
                                                    std::string_view user);

struct FreeBusyServer {
  std::string host;  // the IMAP server's name
  int port = 443;
  std::string user;
  std::string password;
  // The user's "Ignore Cert Errors" setting: only then do the credentials go to a host whose
  // certificate could not be verified.
  bool ignoreCertErrors = false;
  std::string caFile;  // extra trust anchors; empty: the process default
};

// Asks the user whether to go on despite a certificate error. Returns ERROR_SUCCESS to relax
// the request, ERROR_CANCELLED to stay strict, anything else to ask again next time.
using CertificateErrorPrompt =
    std::function<DWORD(const std::string& host, DWORD error, DWORD flags)>;

// The dialog through the process's UI host: OK relaxes, Cancel stays strict.
DWORD ShowCertificateErrorDialog(const std::string& host, DWORD error, DWORD flags);

// Sends the GET at most kFreeBusyMaxSends times. A certificate error is handled by
// certificateMode: ask (prompt; OK relaxes the request and sets relaxed, Cancel sets strict),
// relaxed (relax the request: unknown CA, wrong name and bad dates are accepted) or strict
// (send again unchanged). Returns 0 once a response arrived (its status is not looked at),
// -1 otherwise.
int SendFreeBusyTrigger(const FreeBusyServer& server, const std::string& path,
                        int& certificateMode,
                        const CertificateErrorPrompt& prompt = ShowCertificateErrorDialog);

}  // namespace arvolin::net
