/*
 * Tests for the free/busy trigger. BuildFreeBusyTriggerPath turns a folder name, its hierarchy
 * delimiter and a user into a percent-encoded trigger path, or refuses it. SendFreeBusyTrigger
 * sends one GET to an HttpsTestServer started with a chosen certificate kind, and updates the
 * certificate mode it gets by reference from the prompt's answer. HttpsGet is also called
 * directly, to show that each relaxing flag accepts only its own failure and that a bad host is
 * refused. Prompt answers come from a recording lambda or from a scripted UI host.
 */
#include "platform/net/FreeBusyTrigger.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/msgbox.h"
#include "platform/win/error.h"
#include "servers/https/HttpsTestServer.h"

namespace arvolin::net {
namespace {

using arvolin::testing::HttpsTestServer;
using arvolin::testing::RecordedEvent;

// One row of the path table: the three inputs and the expected path, or null when the input must
// be refused.
struct PathCase {
  const char* folder;
  const char* delimiter;
  const char* user;
  const char* path;  // nullptr: refused
};

TEST(FreeBusyTriggerPath, FolderNamesMapToEncodedPaths) {
  // From the table: an "INBOX" prefix places the folder under the user, "user" plus a name places
  // it under that name, and anything else sits at the top. An empty delimiter leaves the name
  // unsplit. Spaces, '?', '#', '%', '+', a '/' inside the user and each UTF-8 byte are
  // percent-encoded, while '@' stays. Any "." or ".." segment, in the folder or as the user, is
  // refused, but "..." is an ordinary name.
  const PathCase cases[] = {
      {"INBOX/Calendar", "/", "fred", "/freebusy/trigger/fred/Calendar.pfb"},
      {"user/anna/Calendar", "/", "fred", "/freebusy/trigger/anna/Calendar.pfb"},
      {"user/anna/Work/Calendar", "/", "fred", "/freebusy/trigger/anna/Work/Calendar.pfb"},
      {"Calendar", "/", "fred", "/freebusy/trigger/Calendar.pfb"},
      {"INBOX", "/", "fred", "/freebusy/trigger/fred/INBOX.pfb"},
      {"INBOX/Calendar", "", "fred", "/freebusy/trigger/INBOX/Calendar.pfb"},
      {"INBOX.Calendar", ".", "fred", "/freebusy/trigger/fred/Calendar.pfb"},
      {"user.anna.Calendar", ".", "fred", "/freebusy/trigger/anna.Calendar.pfb"},
      {"INBOX/My Calendar", "/", "fred", "/freebusy/trigger/fred/My%20Calendar.pfb"},
      {"INBOX/Kalender \xC3\xA4", "/", "fred", "/freebusy/trigger/fred/Kalender%20%C3%A4.pfb"},
      {"INBOX/a?b#c%d", "/", "fred", "/freebusy/trigger/fred/a%3Fb%23c%25d.pfb"},
      {"user/an na/Cal+x", "/", "fred", "/freebusy/trigger/an%20na/Cal%2Bx.pfb"},
      {"INBOX/Calendar", "/", "fred@example.org", "/freebusy/trigger/fred@example.org/Calendar.pfb"},
      {"INBOX/Calendar", "/", "a/b", "/freebusy/trigger/a%2Fb/Calendar.pfb"},
      {"INBOX/.hidden", "/", "fred", "/freebusy/trigger/fred/.hidden.pfb"},
      {"INBOX/...", "/", "fred", "/freebusy/trigger/fred/....pfb"},
      {"INBOX/..", "/", "fred", nullptr},
      {"INBOX/.", "/", "fred", nullptr},
      {"user/../Calendar", "/", "fred", nullptr},
      {"user/anna/./Calendar", "/", "fred", nullptr},
      {"Calendar/../../etc", "/", "fred", nullptr},
      {"INBOX/Calendar", "/", "..", nullptr},
      {"INBOX.Calendar", ".", ".", nullptr},
  };
  for (const auto& c : cases) {
    auto path = BuildFreeBusyTriggerPath(c.folder, c.delimiter, c.user);
    if (c.path) {
      // ASSERT stops at the first case with no path, so the dereference on the next line never
      // sees an empty optional.
      ASSERT_TRUE(path.has_value()) << c.folder;
      EXPECT_EQ(*path, c.path) << c.folder;
    } else {
      EXPECT_FALSE(path.has_value()) << c.folder << " gave " << path.value_or("");
    }
  }
}

// Returns the value of the recorded header line that begins exactly with "Name: ", matched
// case-sensitively, or "" when there is none, so "" means the header was not sent. A second match
// fails the test.
std::string Header(const RecordedEvent& request, const std::string& name) {
  std::string found;
  for (const auto& line : request.all("header")) {
    if (line.compare(0, name.size() + 2, name + ": ") == 0) {
      EXPECT_TRUE(found.empty()) << "header " << name << " sent twice";
      found = line.substr(name.size() + 2);
    }
  }
  return found;
}

class FreeBusyTriggerTest : public ::testing::Test {
 protected:
  void Start(const std::string& kind) {
    std::string error;
    ASSERT_TRUE(server_.start(kind, &error)) << error;
  }
  // The target points at the running server and trusts its CA file. The password contains a colon,
  // which Basic credentials carry because only the first colon separates the user from the
  // password.
  FreeBusyServer Target(bool ignoreCertErrors = false) {
    FreeBusyServer target;
    target.host = server_.host();
    target.port = server_.port();
    target.user = "fred";
    target.password = "se:cret";
    target.ignoreCertErrors = ignoreCertErrors;
    target.caFile = server_.caFile();
    return target;
  }

  HttpsTestServer server_;
  int prompts_ = 0;
  DWORD promptError_ = 0;
  DWORD promptFlags_ = 0;
  // The returned prompt counts its calls, keeps the last error and flags, and always gives the
  // same answer. It captures this, so it must not outlive the fixture.
  CertificateErrorPrompt Answer(DWORD answer) {
    return [this, answer](const std::string&, DWORD error, DWORD flags) {
      ++prompts_;
      promptError_ = error;
      promptFlags_ = flags;
      return answer;
    };
  }
};

TEST_F(FreeBusyTriggerTest, ValidCertificateGetsOneRequestWithCredentials) {
  Start("server");
  int mode = FREEBUSY_CERT_ASK;
  auto path = BuildFreeBusyTriggerPath("INBOX/My Calendar", "/", "fred");
  ASSERT_TRUE(path);
  // With a valid certificate the prompt is never called, and the mode stays FREEBUSY_CERT_ASK.
  EXPECT_EQ(SendFreeBusyTrigger(Target(), *path, mode, Answer(ERROR_SUCCESS)), 0);
  EXPECT_EQ(prompts_, 0);
  EXPECT_EQ(mode, FREEBUSY_CERT_ASK);

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.name, "GET");
  EXPECT_EQ(r.get("path"), "/freebusy/trigger/fred/My%20Calendar.pfb");
  // The request line, the fixed headers and Basic credentials for the target's user are checked on
  // the one recorded request.
  EXPECT_EQ(r.get("version"), "HTTP/1.0");
  EXPECT_EQ(Header(r, "User-Agent"), "ZEMTRA Arvolin  1.1.0106");
  EXPECT_EQ(Header(r, "Accept"), "*/*");
  EXPECT_EQ(Header(r, "Authorization"), "Basic ZnJlZDpzZTpjcmV0");  // fred:se:cret
}

// Each broken certificate fails a strict request with its own error code. The self-signed and
// untrusted kinds share ERROR_INTERNET_INVALID_CA.
TEST_F(FreeBusyTriggerTest, CertificateFailuresAreToldApart) {
  struct Case {
    const char* kind;
    DWORD error;
  } cases[] = {{"expired", ERROR_INTERNET_SEC_CERT_DATE_INVALID},
               {"wronghost", ERROR_INTERNET_SEC_CERT_CN_INVALID},
               {"selfsigned", ERROR_INTERNET_INVALID_CA},
               {"untrusted", ERROR_INTERNET_INVALID_CA}};
  for (const auto& c : cases) {
    Start(c.kind);
    HttpsGetRequest request;
    request.host = server_.host();
    request.port = server_.port();
    request.path = "/x";
    request.caFile = server_.caFile();
    auto strict = HttpsGet(request);
    EXPECT_FALSE(strict.sent) << c.kind;
    EXPECT_EQ(strict.error, c.error) << c.kind << ": " << strict.message;

    // Each relaxing flag accepts only the failure it names.
    DWORD flag = c.error == ERROR_INTERNET_SEC_CERT_DATE_INVALID ? SECURITY_FLAG_IGNORE_CERT_DATE_INVALID
                 : c.error == ERROR_INTERNET_SEC_CERT_CN_INVALID ? SECURITY_FLAG_IGNORE_CERT_CN_INVALID
                                                                 : SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    // Every relaxing flag except the matching one: the request must still fail.
    request.securityFlags = (SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID |
                             SECURITY_FLAG_IGNORE_CERT_DATE_INVALID) & ~flag;
    EXPECT_FALSE(HttpsGet(request).sent) << c.kind << " passed without its own flag";
    // The matching flag alone: the request now goes through and gets status 200.
    request.securityFlags = flag;
    auto relaxed = HttpsGet(request);
    EXPECT_TRUE(relaxed.sent) << c.kind << ": " << relaxed.message;
    EXPECT_EQ(relaxed.status, 200) << c.kind;
  }
}

// For each certificate kind, four sends run in turn against one server. They share its request log
// and the prompt counter, so the expected counts accumulate from one send to the next.
TEST_F(FreeBusyTriggerTest, BadCertificateByMode) {
  for (const char* kind : {"expired", "wronghost", "selfsigned", "untrusted"}) {
    SCOPED_TRACE(kind);
    Start(kind);
    server_.clearRequests();
    const std::string path = "/freebusy/trigger/fred/Calendar.pfb";

    // Strict: every send fails, nobody is asked, nothing reaches the server.
    prompts_ = 0;
    int mode = FREEBUSY_CERT_STRICT;
    // Strict mode returns -1 without prompting.
    EXPECT_EQ(SendFreeBusyTrigger(Target(), path, mode, Answer(ERROR_SUCCESS)), -1);
    EXPECT_EQ(mode, FREEBUSY_CERT_STRICT);
    EXPECT_EQ(prompts_, 0);

    // Asking, cancelled: strict from then on (asked once only).
    mode = FREEBUSY_CERT_ASK;
    EXPECT_EQ(SendFreeBusyTrigger(Target(), path, mode, Answer(ERROR_CANCELLED)), -1);
    EXPECT_EQ(mode, FREEBUSY_CERT_STRICT);
    EXPECT_EQ(prompts_, 1);
    // The prompt receives ERROR_INTERNET_INVALID_CA and the same flags for every certificate kind,
    // including the expired and wrong-host ones.
    EXPECT_EQ(promptError_, ERROR_INTERNET_INVALID_CA);
    EXPECT_EQ(promptFlags_, 7u);
    // No request is recorded, because the handshake with the bad certificate was never completed.
    EXPECT_TRUE(server_.requests().empty());

    // Asking, accepted: the request goes out relaxed, but the password does not go to an
    // unverified host without "Ignore Cert Errors".
    mode = FREEBUSY_CERT_ASK;
    EXPECT_EQ(SendFreeBusyTrigger(Target(), path, mode, Answer(ERROR_SUCCESS)), 0);
    EXPECT_EQ(mode, FREEBUSY_CERT_RELAXED);
    EXPECT_EQ(prompts_, 2);
    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].get("path"), path);
    // After an accepted prompt, the request is sent without an Authorization header.
    EXPECT_EQ(Header(requests[0], "Authorization"), "");

    // "Ignore Cert Errors" set: relaxed without asking, with the credentials.
    mode = FREEBUSY_CERT_RELAXED;
    // The Answer here would cancel, but prompts_ stays at 2, which shows that ignoreCertErrors
    // skips the prompt altogether.
    EXPECT_EQ(SendFreeBusyTrigger(Target(true), path, mode, Answer(ERROR_CANCELLED)), 0);
    EXPECT_EQ(mode, FREEBUSY_CERT_RELAXED);
    EXPECT_EQ(prompts_, 2);
    requests = server_.requests();
    // The log still holds the earlier request, so this one is the second.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(Header(requests[1], "Authorization"), "Basic ZnJlZDpzZTpjcmV0");
    // Stopped so that the next kind can start the server afresh.
    server_.stop();
  }
}

// Without a prompt argument the default dialog is used, and it goes through the installed UI host.
// ScopedUiHost installs the scripted host for this scope, and QueueAnswer supplies the button that
// gets pressed.
TEST_F(FreeBusyTriggerTest, DialogGoesThroughTheUiHost) {
  Start("selfsigned");
  auto host = std::make_shared<ScriptedUiHost>();
  ScopedUiHost scoped(host);
  host->QueueAnswer(IDOK);
  int mode = FREEBUSY_CERT_ASK;
  EXPECT_EQ(SendFreeBusyTrigger(Target(), "/freebusy/trigger/Calendar.pfb", mode), 0);
  EXPECT_EQ(mode, FREEBUSY_CERT_RELAXED);
  auto boxes = host->Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(boxes[0].text.find(server_.host()), std::string::npos);
  // The box must name the server host and offer OK and Cancel.
  EXPECT_EQ(boxes[0].type & MB_TYPEMASK, MB_OKCANCEL);

  // Clear empties the record of boxes, so the cancelled run below is counted alone.
  host->Clear();
  host->QueueAnswer(IDCANCEL);
  mode = FREEBUSY_CERT_ASK;
  EXPECT_EQ(SendFreeBusyTrigger(Target(), "/freebusy/trigger/Calendar.pfb", mode), -1);
  EXPECT_EQ(mode, FREEBUSY_CERT_STRICT);
  EXPECT_EQ(host->Boxes().size(), 1u);
}

TEST_F(FreeBusyTriggerTest, NoServerFailsWithoutAsking) {
  Start("server");
  FreeBusyServer target = Target();
  // The target is taken while the server runs. After stop nothing listens, so the send fails with
  // -1 and never prompts.
  server_.stop();
  int mode = FREEBUSY_CERT_ASK;
  EXPECT_EQ(SendFreeBusyTrigger(target, "/freebusy/trigger/Calendar.pfb", mode,
                                Answer(ERROR_SUCCESS)),
            -1);
  EXPECT_EQ(prompts_, 0);
}

TEST_F(FreeBusyTriggerTest, HostThatIsNoHostNameIsRefused) {
  HttpsGetRequest request;
  // The host contains a '/' and a '?', and is refused as an invalid URL.
  request.host = "127.0.0.1/evil?x=";
  request.path = "/freebusy/trigger/Calendar.pfb";
  auto result = HttpsGet(request);
  EXPECT_FALSE(result.sent);
  EXPECT_EQ(result.error, ERROR_INTERNET_INVALID_URL);
}

}  // namespace
}  // namespace arvolin::net
