// The folder wrapper's access-control lists end to end: the real queue program on a private
// bus against Cyrus, read back with an IMAP client of its own.
#include "Pelmora/store/StoreObjectsSupport.h"
#include "imapclient/Imap4Client.h"
#include "imapclient/Imap4Response.h"
#include "servers/cyrus/CyrusServer.h"
#include "servers/https/HttpsTestServer.h"

#include <cstdlib>
#include <memory>

using namespace objects_test;

namespace {

class StoreObjectsCyrusTest : public StoreObjectsTest {
 protected:
  // Hands QueueSeam::Dravix to the base fixture, which decides from it how the store's commands
  // are carried; in this file they end up on the Cyrus server, where the IMAP client reads them
  // back.
  QueueSeam Seam() const override { return QueueSeam::Dravix; }

  // Logs in as the fixture's own account, so the mailboxes read back are the INBOX tree the store
  // writes to. The ASSERTs return only from this helper, not from the test that calls it.
  void Connect() {
    ASSERT_EQ(0, imap.connect(cyrus->address().c_str(), cyrus->imapPort())) << imap.errorMessage();
    ASSERT_EQ(0, imap.login(account.user.c_str(), account.password.c_str())) << imap.errorMessage();
    ASSERT_EQ(IMAP4_TAGGED_OK, imap.taggedStatus()) << imap.taggedText();
  }
  // Uses MYRIGHTS as a probe: a zero return together with a tagged OK means the mailbox exists and
  // this account may see it. Any failure reads as absent, so callers can poll it with WaitFor
  // while the queue is still working.
  bool Exists(const std::string& mailbox) {
    return imap.myRights(mailbox.c_str()) == 0 && imap.taggedStatus() == IMAP4_TAGGED_OK;
  }
  // The rights Cyrus keeps for identifier on mailbox; empty when none.
  std::string Rights(const std::string& mailbox, const std::string& identifier) {
    // A failed or refused GETACL gives the same empty answer as a missing entry, so WaitFor can
    // poll this before the mailbox has been moved into place.
    if (imap.getAcl(mailbox.c_str()) != 0 || imap.taggedStatus() != IMAP4_TAGGED_OK) return {};
    for (int i = 0; i < imap.numResponses(); ++i) {
      // Untagged responses that are not ACL responses cast to null, and the inner loop's condition
      // skips them. The first entry whose identifier matches wins, searched across every ACL
      // response.
      auto* acl = dynamic_cast<Imap4AclResponse*>(imap.response(i));
      for (int k = 0; acl && k < acl->count(); ++k)
        if (identifier == acl->identifier(k)) return acl->rights(k);
    }
    return {};
  }

  // One connection per test, opened by Connect and shared by Exists and Rights; each test logs out
  // at its end.
  Imap4Client imap;
};

// Bob's rights are set on the server directly, never through the store, so the move has to fetch
// them from Cyrus and carry them to the new mailbox.
TEST_F(StoreObjectsCyrusTest, AMovedFolderKeepsTheRightsASecondUserHasOnTheServer) {
  Connect();
  // Only the entry ID outlives the block below, so the Shared folder object is already released
  // when CopyFolder moves it.
  std::string sharedId;
  ComPtr<IMAPIFolder> team = Mkdir(ipm.get(), "Team");
  {
    ComPtr<IMAPIFolder> shared = Mkdir(ipm.get(), "Shared");
    sharedId = getBinary(shared.get(), PR_ENTRYID);
  }
  // Folder creation reaches Cyrus through the queue after Mkdir returns, so the test polls until
  // both mailboxes are there.
  ASSERT_TRUE(WaitFor([&] { return Exists("INBOX.Shared") && Exists("INBOX.Team"); }));
  arvolin::testing::CyrusAccount bob = cyrus->addUser("bob");
  // Full rights string "lrsw", later compared verbatim at the new path.
  ASSERT_EQ(0, imap.setAcl("INBOX.Shared", bob.user.c_str(), "lrsw"));
  ASSERT_EQ(IMAP4_TAGGED_OK, imap.taggedStatus());

  ASSERT_EQ(S_OK, ipm->CopyFolder(static_cast<ULONG>(sharedId.size()), reinterpret_cast<LPENTRYID>(sharedId.data()),
                                  nullptr, team.get(), const_cast<char*>("Shared"), 0, nullptr, FOLDER_MOVE));
  // Waits for both halves of the move: the rights present under INBOX.Team.Shared and the old
  // mailbox gone.
  ASSERT_TRUE(WaitFor([&] { return !Rights("INBOX.Team.Shared", bob.user).empty() && !Exists("INBOX.Shared"); }));
  EXPECT_EQ(Rights("INBOX.Team.Shared", bob.user), "lrsw");
  imap.logout();
}

// The free/busy service on the IMAP server's host, trusted by the queue program that the test's
// bus starts.
class FreeBusyCyrusTest : public StoreObjectsCyrusTest {
 protected:
  // Each step can end the test early: no Cyrus, a server that did not start, or an HTTPS server
  // that could not bind 443. The CA file is exported before the base SetUp so the queue program
  // that the base starts inherits it.
  void SetUp() override {
    std::string why;
    if (!arvolin::testing::CyrusServer::available(&why)) GTEST_SKIP() << why;
    auto& server = arvolin::testing::CyrusServer::shared();
    ASSERT_TRUE(server.running()) << server.startError();
    https = std::make_unique<arvolin::testing::HttpsTestServer>(server.address());
    std::string error;
    ASSERT_TRUE(https->start("server", &error)) << error;
    // GoogleTest still calls TearDown after a skip in SetUp; https is set by now, and TearDown's
    // null check covers a skip at the earlier step.
    if (https->port() != 443) GTEST_SKIP() << "port 443 needs root";
    ::setenv("ARVOLIN_CA_FILE", https->caFile().c_str(), 1);
    StoreObjectsCyrusTest::SetUp();
  }
  // Undoes SetUp in reverse: the base fixture first, then the environment variable, then the HTTPS
  // server.
  void TearDown() override {
    StoreObjectsCyrusTest::TearDown();
    ::unsetenv("ARVOLIN_CA_FILE");
    if (https) https->stop();
  }
  // One path per request the HTTPS server recorded, in the order requests() returns them.
  std::vector<std::string> Paths() {
    std::vector<std::string> out;
    for (const auto& request : https->requests()) out.push_back(request.get("path"));
    return out;
  }

  std::unique_ptr<arvolin::testing::HttpsTestServer> https;
};

TEST_F(FreeBusyCyrusTest, ACalendarDeletionAsksTheServerForNewFreeBusyAndGoesOnWithoutIt) {
  Connect();
  ComPtr<IMAPIFolder> calendar = Mkdir(ipm.get(), "Meetings");
  SPropValue kind{};
  kind.ulPropTag = PR_CONTAINER_CLASS_A;
  kind.Value.lpszA = const_cast<char*>("IPF.Appointment");
  ASSERT_EQ(S_OK, calendar->SetProps(1, &kind, nullptr));
  std::string first = AddMessage(calendar.get(), "standup", 5);
  std::string second = AddMessage(calendar.get(), "review", 6);
  ASSERT_TRUE(WaitFor([&] { return Exists("INBOX.Meetings"); }));
  // Drops whatever traffic the folder setup caused, so only the deletion's request is compared
  // below.
  https->clearRequests();

  SBinary one = sbin(first);
  ENTRYLIST list{1, &one};
  ASSERT_EQ(S_OK, calendar->DeleteMessages(&list, 0, nullptr, 0));
  ASSERT_TRUE(WaitFor([&] { return !Paths().empty(); }));
  // Exactly one request, built from the account's user name and the folder's display name, with no
  // INBOX prefix and the .pfb suffix.
  EXPECT_EQ(Paths(), (std::vector<std::string>{"/freebusy/trigger/" + account.user + "/Meetings.pfb"}));

  // The service gone: the deletion is done, and the queue goes on with the next command.
  https->stop();
  // list still points at one, so overwriting one makes the same list name the second message.
  one = sbin(second);
  EXPECT_EQ(S_OK, calendar->DeleteMessages(&list, 0, nullptr, 0));
  EXPECT_TRUE(Subjects(calendar.get()).empty());
  Mkdir(ipm.get(), "After");
  // A new folder appearing on Cyrus shows that the queue handled the next command after the failed
  // trigger.
  EXPECT_TRUE(WaitFor([&] { return Exists("INBOX.After"); }));
  imap.logout();
}

}  // namespace
