// The access bits of the rights texts Cyrus reports for a second user of a folder, granted in
// the letters of today's ACL extension and in the legacy ones.
#include <gtest/gtest.h>

#include "Pelmora/base/StoreProps.h"
#include "imapclient/Imap4Client.h"
#include "imapclient/Imap4Response.h"
#include "platform/mapi/mapidefs.h"
#include "servers/cyrus/CyrusServer.h"

using arvolin::testing::CyrusAccount;
using arvolin::testing::CyrusServer;

namespace {

constexpr LONG kRead = MAPI_ACCESS_READ;
constexpr LONG kModify = MAPI_ACCESS_MODIFY;
constexpr LONG kDelete = MAPI_ACCESS_DELETE;
constexpr LONG kHierarchy = MAPI_ACCESS_CREATE_HIERARCHY;
constexpr LONG kContents = MAPI_ACCESS_CREATE_CONTENTS;
constexpr LONG kAssociated = MAPI_ACCESS_CREATE_ASSOCIATED;

// The rights Cyrus reports for identifier on mailbox; "<none>" when it reports none.
std::string ReportedRights(Imap4Client& client, const char* mailbox, const std::string& identifier) {
  EXPECT_EQ(client.getAcl(mailbox), 0) << client.errorMessage();
  for (int i = 0; i < client.numResponses(); ++i) {
    auto* acl = dynamic_cast<Imap4AclResponse*>(client.response(i));
    if (!acl) continue;
    for (int k = 0; k < acl->count(); ++k) {
      if (identifier == acl->identifier(k)) return acl->rights(k);
    }
  }
  return "<none>";
}

TEST(ImapRightsToAccess, TextsWithoutServer) {
  const struct {
    const char* rights;
    LONG access;
  } cases[] = {
      {"", kAssociated},
      {"lrs", kAssociated | kRead},
      {"rd", kAssociated | kRead | kDelete},
      {"lrswipcd", kAssociated | kRead | kModify | kDelete | kHierarchy | kContents},
      {"lrswipcda", kAssociated | kRead | kModify | kDelete | kHierarchy | kContents},
      {"LRS", kAssociated},  // letters are case-sensitive
      // Today's letters: a message goes only with "t" and "e", whatever "d" beside them says.
      {"lrswitd", kAssociated | kRead | kContents},
      {"lrswited", kAssociated | kRead | kModify | kDelete | kContents},
      {"lrsed", kAssociated | kRead},
      // A change puts a new copy in place of the old one: without "i" there is none.
      {"lrswd", kAssociated | kRead | kDelete},
  };
  for (const auto& c : cases) EXPECT_EQ(ImapRightsToAccess(c.rights), c.access) << c.rights;
  EXPECT_EQ(ImapRightsToAccess(nullptr), kAssociated);
}

TEST(ImapRightsToAccess, RightsAsCyrusReportsThem) {
  ARVOLIN_REQUIRE_CYRUS(cyrus);
  CyrusAccount owner = cyrus.addUser("owner");
  CyrusAccount other = cyrus.addUser("other");
  Imap4Client client;
  ASSERT_EQ(client.connect(cyrus.address().c_str(), cyrus.imapPort()), 0) << client.errorMessage();
  ASSERT_EQ(client.login(owner.user.c_str(), owner.password.c_str()), 0) << client.errorMessage();
  ASSERT_EQ(client.taggedStatus(), IMAP4_TAGGED_OK);
  const char* mailbox = "INBOX.Shared";
  ASSERT_EQ(client.create(mailbox), 0);
  ASSERT_EQ(client.taggedStatus(), IMAP4_TAGGED_OK) << client.taggedText();

  const struct {
    const char* granted;
    LONG access;
  } cases[] = {
      {"lrs", kAssociated | kRead},
      {"lrsi", kAssociated | kRead | kContents},
      {"lrswi", kAssociated | kRead | kContents},
      // Marked deleted, never expunged: no deletion, and no change, whose old copy would stay.
      {"lrswit", kAssociated | kRead | kContents},
      {"lrswite", kAssociated | kRead | kModify | kDelete | kContents},
      {"lrte", kAssociated | kRead | kDelete},
      // Today's letters: Cyrus reports the legacy c and d beside them.
      {"lrswipkxte", kAssociated | kRead | kModify | kDelete | kHierarchy | kContents},
      {"lrswipkxtea", kAssociated | kRead | kModify | kDelete | kHierarchy | kContents},
      // Legacy letters as an older client grants them.
      {"lrswipcd", kAssociated | kRead | kModify | kDelete | kHierarchy | kContents},
      {"lrd", kAssociated | kRead | kDelete},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.granted);
    ASSERT_EQ(client.setAcl(mailbox, other.user.c_str(), c.granted), 0);
    ASSERT_EQ(client.taggedStatus(), IMAP4_TAGGED_OK) << client.taggedText();
    std::string reported = ReportedRights(client, mailbox, other.user);
    EXPECT_EQ(ImapRightsToAccess(reported.c_str()), c.access) << "Cyrus reports " << reported;
  }
  client.logout();
}

}  // namespace
