// The folder wrapper's access-control lists end to end: the real queue program on a private
// bus against Cyrus, read back with an IMAP client of its own.
#include "Pelmora/objects/StoreObjectsSupport.h"
#include "imapclient/Imap4Client.h"
#include "imapclient/Imap4Response.h"
#include "servers/cyrus/CyrusServer.h"

using namespace objects_test;

namespace {

// Runs the shared StoreObjectsTest fixture with the queue seam QueueSeam::Dravix.
class StoreObjectsCyrusTest : public StoreObjectsTest {
 protected:
  QueueSeam Seam() const override { return QueueSeam::Dravix; }

  // connect and login return 0 on success; each failure prints the client's own error text.
  void Connect() {
    ASSERT_EQ(0, imap.connect(cyrus->address().c_str(), cyrus->imapPort())) << imap.errorMessage();
    ASSERT_EQ(0, imap.login(account.user.c_str(), account.password.c_str())) << imap.errorMessage();
    ASSERT_EQ(IMAP4_TAGGED_OK, imap.taggedStatus()) << imap.taggedText();
  }
  // A mailbox counts as existing when MYRIGHTS both returns 0 and gets a tagged OK.
  bool Exists(const std::string& mailbox) {
    return imap.myRights(mailbox.c_str()) == 0 && imap.taggedStatus() == IMAP4_TAGGED_OK;
  }
  // The rights Cyrus keeps for identifier on mailbox; empty when none.
  std::string Rights(const std::string& mailbox, const std::string& identifier) {
    if (imap.getAcl(mailbox.c_str()) != 0 || imap.taggedStatus() != IMAP4_TAGGED_OK) return {};
    // Scans every response for ACL entries; the first one whose identifier matches wins.
    for (int i = 0; i < imap.numResponses(); ++i) {
      auto* acl = dynamic_cast<Imap4AclResponse*>(imap.response(i));
      for (int k = 0; acl && k < acl->count(); ++k)
        if (identifier == acl->identifier(k)) return acl->rights(k);
    }
    return {};
  }

  Imap4Client imap;
};

// MAPI folders appear on the server as INBOX.<name>. Bob's rights are granted on the server
// directly, and the MAPI move must leave them on INBOX.Team.Shared and remove INBOX.Shared.
TEST_F(StoreObjectsCyrusTest, AMovedFolderKeepsTheRightsASecondUserHasOnTheServer) {
  Connect();
  std::string sharedId;
  ComPtr<IMAPIFolder> team = Mkdir(ipm.get(), "Team");
  {
    ComPtr<IMAPIFolder> shared = Mkdir(ipm.get(), "Shared");
    sharedId = getBinary(shared.get(), PR_ENTRYID);
  }
  // Waits until the queue program has created both mailboxes, since the ACL can only be set on an
  // existing one.
  ASSERT_TRUE(WaitFor([&] { return Exists("INBOX.Shared") && Exists("INBOX.Team"); }));
  arvolin::testing::CyrusAccount bob = cyrus->addUser("bob");
  ASSERT_EQ(0, imap.setAcl("INBOX.Shared", bob.user.c_str(), "lrsw"));
  ASSERT_EQ(IMAP4_TAGGED_OK, imap.taggedStatus());

  ASSERT_EQ(S_OK, ipm->CopyFolder(static_cast<ULONG>(sharedId.size()), reinterpret_cast<LPENTRYID>(sharedId.data()),
                                  nullptr, team.get(), const_cast<char*>("Shared"), 0, nullptr, FOLDER_MOVE));
  ASSERT_TRUE(WaitFor([&] { return !Rights("INBOX.Team.Shared", bob.user).empty() && !Exists("INBOX.Shared"); }));
  EXPECT_EQ(Rights("INBOX.Team.Shared", bob.user), "lrsw");
  imap.logout();
}

}  // namespace
