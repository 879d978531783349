// The free/busy trigger of the set-property command (DX_FP_GENERATE_INCIDENT) against a real
// HTTPS server on the IMAP server's host: path, request, skip rule and certificate handling.
#include "WorkerTestSupport.h"
#include "platform/net/HttpsRequest.h"
#include "platform/ui/msgbox.h"
#include "platform/win/registry.h"
#include "queue/QueueEntries.h"
#include "queue/commands/CKmailppCommand.h"
#include "servers/https/HttpsTestServer.h"
#include "settings/Settings.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>

using arvolin::testing::HttpsTestServer;
using arvolin::testing::RecordedEvent;

namespace {

// Header names compare with exact case. A missing header returns "", the same as an empty one,
// which is what the "no Authorization" checks rely on.
std::string Header(const RecordedEvent& request, const std::string& name) {
  for (const auto& line : request.all("header"))
    if (line.compare(0, name.size() + 2, name + ": ") == 0) return line.substr(name.size() + 2);
  return {};
}

// Percent escapes compare without regard to case.
std::string Upper(std::string text) {
  // The cast to unsigned char avoids passing negative values to std::toupper. Bytes from 0x80
  // upward would otherwise be undefined behaviour.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class FreeBusyTest : public ::testing::Test {
 protected:
  // Each test gets its own registry file, so "Ignore Cert Errors" never carries over between
  // tests.
  void SetUp() override { ::setenv("ARVOLIN_REGISTRY", (registry_.path() + "/registry").c_str(), 1); }
  // This clears the trusted CA so a later test does not inherit trust in this test's server.
  void TearDown() override { arvolin::net::SetDefaultCaFile(""); }

  void Start(const std::string& kind, bool trusted = true) {
    std::string error;
    ASSERT_TRUE(server_.start(kind, &error)) << error;
    // The harness gets only the host name, so a trigger can reach the server only on port 443.
    if (server_.port() != 443) GTEST_SKIP() << "port 443 needs root";
    arvolin::net::SetDefaultCaFile(trusted ? server_.caFile() : "");
    // The password holds a colon, which checks that Basic credentials carry everything after the
    // first colon as the password.
    harness_ = std::make_unique<workertest::Harness>(server_.host(), "fred", "se:cret", DX_SECURITY_NONE);
  }
  void Queue(const std::string& folder) {
    StoreLock lock(harness_->store().Lock());
    harness_->store().InQueue().Add(MakeSetFolderPropEntry(folder.c_str(), DX_FP_GENERATE_INCIDENT, ""));
  }
  void QueueOther() {
    StoreLock lock(harness_->store().Lock());
    harness_->store().InQueue().Add(MakeCreateFolderEntry("INBOX/Other", "F1"));
  }
  // Runs the head entry's command on this thread (no IMAP connection is needed) and drops it.
  void RunHead() {
    std::unique_ptr<CKmailppCommand> command = harness_->worker().CreateCommand();
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->Execute(), 0) << "the trigger never fails the entry";
    harness_->worker().DropHeadCommand();
  }
  void SetIgnoreCertErrors() {
    RegKey key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.Out(),
                              nullptr),
              ERROR_SUCCESS);
    DWORD one = 1;
    ASSERT_EQ(RegSetValueExA(key.get(), "Ignore Cert Errors", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4),
              ERROR_SUCCESS);
  }

  arvolin::testing::TempFolder registry_{"arvolin-freebusy-reg"};
  HttpsTestServer server_;
  std::unique_ptr<workertest::Harness> harness_;
};

}  // namespace

TEST_F(FreeBusyTest, PathsAndRequest) {
  Start("server");
  // The worker has no connection, so the delimiter is "/".
  struct Case {
    const char* folder;  // ANSI code page
    const char* path;    // "" when nothing may be sent
  } cases[] = {
      {"INBOX/Calendar", "/freebusy/trigger/fred/Calendar.pfb"},
      {"INBOX", "/freebusy/trigger/fred/INBOX.pfb"},
      {"user/anna/Calendar", "/freebusy/trigger/anna/Calendar.pfb"},
      {"Calendar", "/freebusy/trigger/Calendar.pfb"},
      {"INBOX/Kalender f\xFCr alle", "/freebusy/trigger/fred/Kalender%20f%C3%BCr%20alle.pfb"},
      {"INBOX/a?b#c", "/freebusy/trigger/fred/a%3Fb%23c.pfb"},
      {"user/../admin/Calendar", ""},
      {"INBOX/Calendar/..", ""},
  };
  std::vector<std::string> expected;
  // The user part comes from INBOX (the logged-on user) or from user/<name>, and a folder outside
  // both has no user part. The ANSI byte 0xFC goes out as its UTF-8 escapes %C3%BC, and "?" and
  // "#" are escaped. Folders with a ".." step send nothing and add no expected path.
  for (const Case& c : cases) {
    Queue(c.folder);
    RunHead();
    if (*c.path) expected.push_back(c.path);
  }
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), expected.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].name, "GET");
    // Upper makes the escape digits compare without regard to case. It also folds the rest of the
    // path, which holds no case-sensitive difference here.
    EXPECT_EQ(Upper(requests[i].get("path")), Upper(expected[i]));
    EXPECT_EQ(requests[i].get("version"), "HTTP/1.0");
    EXPECT_EQ(Header(requests[i], "User-Agent"), "ZEMTRA Arvolin  1.1.0106");
    EXPECT_EQ(Header(requests[i], "Accept"), "*/*");
    EXPECT_EQ(Header(requests[i], "Authorization"), "Basic ZnJlZDpzZTpjcmV0");  // fred:se:cret
  }
}

TEST_F(FreeBusyTest, SkippedWhenTheSameTriggerWaitsTwoPlacesOn) {
  Start("server");
  // [trigger F, other, trigger F, other]: the first one is left to the later one.
  Queue("INBOX/Calendar");
  QueueOther();
  Queue("INBOX/Calendar");
  QueueOther();
  // RunHead runs and drops the first trigger, leaving [other, trigger, other].
  RunHead();
  EXPECT_TRUE(server_.requests().empty());
  // [other, trigger F, other]: three entries only, so the trigger is sent.
  harness_->worker().DropHeadCommand();
  RunHead();
  EXPECT_EQ(server_.requests().size(), 1u);
  harness_->worker().DropHeadCommand();
  // Another folder two places on does not count.
  Queue("INBOX/Calendar");
  QueueOther();
  Queue("INBOX/Tasks");
  QueueOther();
  RunHead();
  EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(FreeBusyTest, IgnoreCertErrorsSendsWithCredentialsWithoutAsking) {
  SetIgnoreCertErrors();
  Start("untrusted", false);
  // The scripted host records every message box, and QueueAnswer supplies the replies in order.
  auto host = std::make_shared<ScriptedUiHost>();
  ScopedUiHost scoped(host);
  Queue("INBOX/Calendar");
  RunHead();
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(Header(requests[0], "Authorization"), "Basic ZnJlZDpzZTpjcmV0");
  EXPECT_TRUE(host->Boxes().empty());
}

TEST_F(FreeBusyTest, EveryBadCertificateKindWithAndWithoutIgnoreCertErrors) {
  auto host = std::make_shared<ScriptedUiHost>();
  ScopedUiHost scoped(host);
  for (const char* kind : {"expired", "wronghost", "selfsigned", "untrusted"}) {
    for (bool ignore : {false, true}) {
      // A new registry per round keeps the flag from an ignore=true round out of the following
      // ignore=false round.
      arvolin::testing::TempFolder registry("arvolin-freebusy-reg");
      ::setenv("ARVOLIN_REGISTRY", (registry.path() + "/registry").c_str(), 1);
      if (ignore) SetIgnoreCertErrors();
      // Start makes a new harness, so each round begins with a worker that has not yet answered
      // any certificate question.
      server_.stop();
      // The test CA is trusted, so only what the kind names is wrong.
      Start(kind);
      server_.clearRequests();
      // Accepting lets the request go out, but without credentials.
      if (!ignore) host->QueueAnswer(IDOK);
      Queue("INBOX/Calendar");
      RunHead();
      auto requests = server_.requests();
      ASSERT_EQ(requests.size(), 1u) << kind << " ignore=" << ignore;
      EXPECT_EQ(Header(requests[0], "Authorization"), ignore ? "Basic ZnJlZDpzZTpjcmV0" : "")
          << kind << " ignore=" << ignore;
    }
  }
  // Four boxes means one for each kind, all from the ignore=false rounds.
  EXPECT_EQ(host->Boxes().size(), 4u) << "asked only without the setting";
}

TEST_F(FreeBusyTest, UserAcceptsABadCertificateButTheHostGetsNoCredentials) {
  Start("selfsigned", false);
  auto host = std::make_shared<ScriptedUiHost>();
  ScopedUiHost scoped(host);
  host->QueueAnswer(IDOK);
  Queue("INBOX/Calendar");
  RunHead();
  EXPECT_EQ(host->Boxes().size(), 1u);
  // Once accepted, the answer is kept in the worker as CertificateMode 1, so later triggers go out
  // without asking again.
  EXPECT_EQ(harness_->worker().CertificateMode(), 1) << "the answer holds for the worker's life";
  Queue("INBOX/Calendar");
  RunHead();
  EXPECT_EQ(host->Boxes().size(), 1u) << "no second question";
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) EXPECT_EQ(Header(r, "Authorization"), "") << "unverified host";
}

TEST_F(FreeBusyTest, UserRefusesABadCertificate) {
  Start("expired");
  auto host = std::make_shared<ScriptedUiHost>();
  ScopedUiHost scoped(host);
  // Refusing sets CertificateMode 0. The second trigger is not asked about and sends nothing, and
  // each entry is still dropped from the queue.
  host->QueueAnswer(IDCANCEL);
  Queue("INBOX/Calendar");
  RunHead();
  EXPECT_EQ(harness_->worker().CertificateMode(), 0);
  Queue("INBOX/Calendar");
  RunHead();
  EXPECT_EQ(host->Boxes().size(), 1u);
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(workertest::InputCount(harness_->store()), 0u);
}
