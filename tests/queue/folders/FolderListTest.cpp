// The FolderList documents (hierarchical and flat) of a seeded folder tree on Cyrus.
#include "FolderTestSupport.h"

#include "queue/QueueEntries.h"

#include <libxml/parser.h>

#include <regex>

using namespace folderstest;

namespace {

// Replaces every "{U}" with the user's name and "{P}" with the peer's.
std::string Fill(std::string text, const std::string& user, const std::string& peer) {
  // std::regex_replace replaces every match, and the braces are escaped because "{" opens a repeat
  // count in a regex. The user is filled in first, so a user name that itself held "{P}" would
  // then be filled again with the peer's name.
  text = std::regex_replace(text, std::regex("\\{U\\}"), user);
  return std::regex_replace(text, std::regex("\\{P\\}"), peer);
}

}  // namespace

// Adds the seeding and document fetching shared by the tests below. peer_ is set only by Seed, so
// any test whose expected text names the peer must call Seed first.
class FolderListTest : public CyrusFolderTest {
 protected:
  // INBOX with Calendar (event.default, one sub-folder), Contacts (contact), "R&D" and, shared
  // by the peer with read rights, user.<peer>.Shared.
  void Seed(bool annotateMore) {
    // A second account owns INBOX.Shared and grants the test account "lr" on it. From the test
    // account's side that folder appears as user.<peer>.Shared under the non-selectable "user" and
    // "user.<peer>" levels of the expected documents.
    peer_ = server_->addUser("peer");
    auto peer = Probe(peer_, annotateMore);
    Create(*peer, "INBOX.Shared");
    ASSERT_EQ(peer->setAcl("INBOX.Shared", account_.user.c_str(), "lr"), 0);
    auto probe = Probe(account_, annotateMore);
    // Subscribing INBOX gives it subscribed="yes". Of the created folders, only Calendar and "R&D"
    // are subscribed, so Sub and Contacts must come out with subscribed="no".
    ASSERT_EQ(probe->subscribe("INBOX"), 0);
    Create(*probe, "INBOX.Calendar", true);
    Create(*probe, "INBOX.Calendar.Sub");
    Create(*probe, "INBOX.Contacts");
    // The ampersand checks that both documents escape names, as "INBOX.R&amp;D".
    Create(*probe, "INBOX.R&D", true);
    // Giving the peer "lrs" here is what puts a second user element in Contacts' acl.
    ASSERT_EQ(probe->setAcl("INBOX.Contacts", peer_.user.c_str(), "lrs"), 0);
    auto worker = Worker(account_, annotateMore);
    // The classes are set through the worker's own queue, so annotateMore decides how they are
    // stored. Only the annotated form keeps the ".default" mark, which becomes default="yes".
    Queue(*worker, MakeSetFolderPropEntry("INBOX.Calendar", DX_FP_FOLDERTYPE, "IPF.Appointment.default"));
    Queue(*worker, MakeSetFolderPropEntry("INBOX.Contacts", DX_FP_FOLDERTYPE, "IPF.Contact"));
    Run(*worker);
  }
  // Each call logs on a new worker. The first argument to GetFolderStatusDirect chooses the
  // hierarchical document and the second the quick form. EXPECT rather than ASSERT lets the caller
  // still compare whatever text came back.
  std::string Hierarchical(bool annotateMore, bool quick) {
    auto worker = Worker(account_, annotateMore);
    std::string text;
    EXPECT_EQ(worker->worker().GetFolderStatusDirect(true, quick, text), S_OK);
    return text;
  }

  CyrusAccount peer_;
};

// The comparison is exact, so attribute order, two-space indentation and the trailing newline all
// count. The shared folder carries only myrights="lr" and no acl element.
TEST_F(FolderListTest, HierarchicalDocument) {
  Seed(true);
  std::string expected = Fill(R"(<?xml version="1.0" encoding="UTF-8"?>
<FolderList version="1.0">
  <folder selectable="yes" children="yes" myrights="lrswipkxtecdan" subscribed="yes">
    <name>INBOX</name>
    <folder selectable="yes" children="yes" type="IPF.Appointment" default="yes" myrights="lrswipkxtecdan" subscribed="yes">
      <name>INBOX.Calendar</name>
      <folder selectable="yes" myrights="lrswipkxtecdan" subscribed="no">
        <name>INBOX.Calendar.Sub</name>
        <acl>
          <user right="lrswipkxtecdan">{U}</user>
        </acl>
      </folder>
      <acl>
        <user right="lrswipkxtecdan">{U}</user>
      </acl>
    </folder>
    <folder selectable="yes" type="IPF.Contact" myrights="lrswipkxtecdan" subscribed="no">
      <name>INBOX.Contacts</name>
      <acl>
        <user right="lrswipkxtecdan">{U}</user>
        <user right="lrs">{P}</user>
      </acl>
    </folder>
    <folder selectable="yes" myrights="lrswipkxtecdan" subscribed="yes">
      <name>INBOX.R&amp;D</name>
      <acl>
        <user right="lrswipkxtecdan">{U}</user>
      </acl>
    </folder>
    <acl>
      <user right="lrswipkxtecdan">{U}</user>
    </acl>
  </folder>
  <folder children="yes" subscribed="no">
    <name>user</name>
    <folder children="yes" subscribed="no">
      <name>user.{P}</name>
      <folder selectable="yes" myrights="lr" subscribed="no">
        <name>user.{P}.Shared</name>
      </folder>
    </folder>
  </folder>
</FolderList>
)",
                              account_.user, peer_.user);
  EXPECT_EQ(Hierarchical(true, false), expected);
}

// Without annotations the class still reaches the document, but without the default mark that Seed
// asked for on Calendar.
TEST_F(FolderListTest, ConfigurationMessagesOnlyWhenNotQuick) {
  Seed(false);
  std::string full = Hierarchical(false, false);
  EXPECT_NE(full.find("<folder selectable=\"yes\" children=\"yes\" type=\"IPF.Appointment\" myrights="),
            std::string::npos)
      << full;
  EXPECT_NE(full.find("type=\"IPF.Contact\""), std::string::npos);
  EXPECT_EQ(full.find("default=\"yes\""), std::string::npos) << "the message does not keep the default mark";

  std::string quick = Hierarchical(false, true);
  EXPECT_EQ(quick.find("type="), std::string::npos) << quick;

  // With "Annotations Only" set, a full (non-quick) document also drops the classes when the
  // server has no annotations.
  SetRegistryFlag("Annotations Only", 1);
  EXPECT_EQ(Hierarchical(false, false).find("type="), std::string::npos);
  // Apart from the classes the documents agree.
  EXPECT_EQ(std::regex_replace(full, std::regex(" type=\"[^\"]*\""), ""), quick);
}

// In the flat form every property is a child element. children and subscribed appear only when
// "yes", which is why the Contacts block has neither. No type appears even against the annotating
// server.
TEST_F(FolderListTest, FlatDocument) {
  Seed(true);
  auto worker = Worker(account_);
  std::string text;
  ASSERT_EQ(worker->worker().GetFolderStatusDirect(false, false, text), S_OK);
  std::string contacts = Fill(R"(  <folder>
    <name>INBOX.Contacts</name>
    <selectable>yes</selectable>
    <acl>
      <user>{U}</user>
      <right>lrswipkxtecdan</right>
    </acl>
    <acl>
      <user>{P}</user>
      <right>lrs</right>
    </acl>
  </folder>
)",
                              account_.user, peer_.user);
  EXPECT_NE(text.find(contacts), std::string::npos) << text;
  std::string calendar = Fill(R"(  <folder>
    <name>INBOX.Calendar</name>
    <selectable>yes</selectable>
    <children>yes</children>
    <acl>
      <user>{U}</user>
      <right>lrswipkxtecdan</right>
    </acl>
    <subscribed>yes</subscribed>
  </folder>
)",
                              account_.user, peer_.user);
  EXPECT_NE(text.find(calendar), std::string::npos) << text;
  // rfind with start position 0 can only match at the very beginning, so this checks that the text
  // starts with the declaration and root element.
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<FolderList version=\"1.0\">\n", 0), 0u);
  EXPECT_NE(text.find("<name>INBOX.R&amp;D</name>"), std::string::npos);
  EXPECT_NE(text.find("<name>user." + peer_.user + ".Shared</name>"), std::string::npos);
  EXPECT_EQ(text.find("type="), std::string::npos);
}

// The message goes into INBOX on the server without annotations, where the class is taken from
// such messages.
TEST_F(FolderListTest, MessageTextThatXmlCannotCarryLeavesTheDocumentReadable) {
  // Anyone may mail the user a message that names a folder class: on a server without
  // annotations it decides the class of the inbox. A control character in it must not make
  // the whole folder list unreadable.
  auto probe = Probe(account_, false);
  ASSERT_EQ(probe->appendText("INBOX", nullptr, nullptr,
                              "From: a@example.org\r\nX-FOLDERCLASS: IPF.\x01Note\r\nSubject: hi\r\n\r\nbody\r\n"),
            0);
  ASSERT_EQ(probe->taggedStatus(), IMAP4_TAGGED_OK) << probe->taggedText();
  std::string text = Hierarchical(false, false);
  xmlDoc* doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                              XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  EXPECT_NE(doc, nullptr) << text;
  xmlFreeDoc(doc);
  EXPECT_NE(text.find("<name>INBOX</name>"), std::string::npos) << text;
  EXPECT_EQ(text.find("type="), std::string::npos) << "a class that XML cannot carry is no class";
}
