/*
 * Builds the free/busy trigger path from an IMAP folder name and sends it as one HTTPS GET, trying
 * again when certificate checks fail. BuildFreeBusyTriggerPath produces the path once.
 * SendFreeBusyTrigger then calls HttpsGet repeatedly with a single request object, and between
 * sends it may add relax flags to that object and drop its credentials. The caller's
 * certificateMode is both read and written, so an answer given to one prompt decides how later
 * triggers are handled. ShowCertificateErrorDialog is the default prompt.
 */
#include "platform/net/FreeBusyTrigger.h"

#include <vector>

#include "platform/ui/msgbox.h"
#include "platform/win/error.h"

namespace arvolin::net {

namespace {

// These are the three flags HttpsGet turns into relaxed checks. VerifyChain accepts unknown-CA and
// date errors, and the name flag switches host verification off.
constexpr DWORD kRelaxFlags = SECURITY_FLAG_IGNORE_UNKNOWN_CA |
                              SECURITY_FLAG_IGNORE_CERT_CN_INVALID |
                              SECURITY_FLAG_IGNORE_CERT_DATE_INVALID;

// AppendSegment keeps dots, so a segment like this would pass through unencoded; both callers
// refuse it instead.
bool IsDotSegment(std::string_view segment) { return segment == "." || segment == ".."; }

// Keeps RFC 3986's unreserved characters and "@"; everything else, "/" included, is
// percent-encoded.
void AppendSegment(std::string& path, std::string_view segment) {
  static const char hex[] = "0123456789ABCDEF";
  for (unsigned char c : segment) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~' || c == '@';
    if (keep) {
      path.push_back(static_cast<char>(c));
    } else {
      path.push_back('%');
      // Each byte becomes three characters in uppercase hex: a space (0x20) becomes "%20", and "/"
      // becomes "%2F".
      path.push_back(hex[c >> 4]);
      path.push_back(hex[c & 0xF]);
    }
  }
}

}  // namespace

std::optional<std::string> BuildFreeBusyTriggerPath(std::string_view folder,
                                                    std::string_view delimiter,
                                                    std::string_view user) {
  std::string_view first = folder;
  std::string_view rest = folder;
  // Only the first occurrence splits. With delimiter "." the name "INBOX.Team.Calendar" gives
  // first "INBOX" and rest "Team.Calendar", and the later dot stays in the rest. With no match or
  // an empty delimiter, first and rest are both the whole name.
  size_t at = delimiter.empty() ? std::string_view::npos : folder.find(delimiter);
  if (at != std::string_view::npos) {
    first = folder.substr(0, at);
    rest = folder.substr(at + delimiter.size());
  }

  std::string path = "/freebusy/trigger/";
  // With user "u1", "INBOX.Calendar" reaches "/freebusy/trigger/u1/" here and
  // "/freebusy/trigger/u1/Calendar.pfb" at the end. Any other first part does not appear in the
  // path.
  if (first == "INBOX") {
    if (IsDotSegment(user)) return std::nullopt;
    AppendSegment(path, user);
    path.push_back('/');
  }
  // "/" inside the rest separates path segments, as the server reads it.
  size_t start = 0;
  // Each piece between slashes is encoded on its own, so a "/" in the rest survives as a separator
  // while one in the user name became %2F. Empty pieces, such as those from "a//b", add nothing
  // but their slash.
  for (;;) {
    size_t end = rest.find('/', start);
    // When no further "/" exists, npos used as the length takes the rest to its end.
    std::string_view segment = rest.substr(start, end == std::string_view::npos ? end : end - start);
    if (IsDotSegment(segment)) return std::nullopt;
    AppendSegment(path, segment);
    if (end == std::string_view::npos) break;
    path.push_back('/');
    start = end + 1;
  }
  path += ".pfb";
  return path;
}

DWORD ShowCertificateErrorDialog(const std::string& host, DWORD /*error*/, DWORD /*flags*/) {
  std::string text = "The security certificate of " + host +
                     " is not valid or not trusted.\n\nDo you want to proceed?";
  int answer = MessageBoxA(nullptr, text.c_str(), "Security Warning",
                           MB_OKCANCEL | MB_ICONWARNING | MB_DEFBUTTON2);
  if (answer == IDOK) return ERROR_SUCCESS;
  if (answer == IDCANCEL) return ERROR_CANCELLED;
  return ERROR_INTERNET_FORCE_RETRY;
}

int SendFreeBusyTrigger(const FreeBusyServer& server, const std::string& path,
                        int& certificateMode, const CertificateErrorPrompt& prompt) {
  HttpsGetRequest request;
  request.host = server.host;
  request.port = server.port;
  request.path = path;
  request.agent = kFreeBusyAgent;
  // The request object is reused for every send, so flags and credential changes made below carry
  // into the following sends.
  request.http10 = true;
  request.headers = {"Accept: */*"};
  request.caFile = server.caFile;
  request.credentials.emplace(server.user, server.password);

  for (int send = 0; send < kFreeBusyMaxSends; ++send) {
    HttpsGetResult result = HttpsGet(request);
    // Any response counts, whatever its status. A failure that is not a certificate error ends the
    // attempts at once.
    if (result.sent) return 0;
    if (!IsCertificateError(result.error)) return -1;

    bool relax = false;
    // With no prompt the answer counts as "ask again": the mode stays ask and the request goes out
    // unchanged. OK relaxes from this send onward and records relaxed for later calls. Cancel
    // records strict.
    if (certificateMode == FREEBUSY_CERT_ASK) {
      DWORD answer = prompt ? prompt(server.host, ERROR_INTERNET_INVALID_CA,
                                     FLAGS_ERROR_UI_FILTER_FOR_ERRORS |
                                         FLAGS_ERROR_UI_FLAGS_CHANGE_OPTIONS |
                                         FLAGS_ERROR_UI_FLAGS_GENERATE_DATA)
                            : ERROR_INTERNET_FORCE_RETRY;
      if (answer == ERROR_SUCCESS) {
        relax = true;
        certificateMode = FREEBUSY_CERT_RELAXED;
      } else if (answer == ERROR_CANCELLED) {
        certificateMode = FREEBUSY_CERT_STRICT;
      }
    } else if (certificateMode == FREEBUSY_CERT_RELAXED) {
      relax = true;
    }
    // Flags are combined with |=, so relaxing on several rounds changes nothing further. Once the
    // credentials are reset they stay off for the remaining sends.
    if (relax) {
      request.securityFlags |= kRelaxFlags;
      // An unverified host gets the password only when the user said so in the settings.
      if (!server.ignoreCertErrors) request.credentials.reset();
    }
  }
  // Reached after kFreeBusyMaxSends certificate failures in a row, as when strict mode resends the
  // same request each time.
  return -1;
}

}  // namespace arvolin::net
