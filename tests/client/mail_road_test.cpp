// Mail handled here stays the mail it is for every other client of the account: a received mail
// filed into another folder reaches it as it came, a retitled one keeps its identity and thread,
// and a sent mail's copy carries the Message-ID that went out. What the server holds is read by
// another IMAP client (road_peer.py: imaplib and Python's email package), and by a second machine.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "RoadWorld.h"
#include "servers/smtp/SmtpTestServer.h"

namespace client_test {
namespace {

class MailAsItCameRoadTest : public RoadWorld {};

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A server copy without the property header fields this system puts in front of a mail's text.
std::string WithoutPropertyHeaders(const std::string& text) {
  size_t at = 0;
  while (at < text.size() && (text.compare(at, 7, "X-ARVO-") == 0 || text.compare(at, 7, "X-ARVO_") == 0 ||
                              ((text[at] == ' ' || text[at] == '\t') && at > 0))) {
    const size_t end = text.find("\r\n", at);
    if (end == std::string::npos) break;
    at = end + 2;
  }
  return text.substr(at);
}

// The header fields of one server message (by UID) as Python's email package reads them.
Lines FieldsOf(const std::string& headers, const std::string& uid, bool withPropertyHeaders = false) {
  Lines out;
  for (const std::string& line : SplitLines(headers)) {
    if (line.rfind(uid + " ", 0) != 0) continue;
    const std::string field = line.substr(uid.size() + 1);
    if (!withPropertyHeaders && (field.rfind("X-ARVO-", 0) == 0 || field.rfind("X-ARVO_", 0) == 0)) continue;
    out.push_back(field);
  }
  return out;
}

Lines Without(Lines fields, const std::string& name) {
  std::erase_if(fields, [&](const std::string& f) { return f.rfind(name + ": ", 0) == 0; });
  return fields;
}

std::string MessageIdOf(const std::string& text) {
  std::smatch m;
  return std::regex_search(text, m, std::regex("\r?\n[Mm]essage-[Ii][Dd]: *(<[^>\r\n]+>)")) ? m[1].str() : "";
}

TEST_F(MailAsItCameRoadTest, AReceivedMailFiledOrRetitledHereStaysTheMailItWasForEveryOtherClient) {
  CyrusAccount alice = cyrus_->addUser("alice");
  AddAccount("Desk", alice);
  AddAccount("Laptop", alice);
  const std::string received = Read(SourceFile("tests/client/data/received.eml"));
  // A second mail of the thread, which is retitled here.
  const std::string second =
      Replaced(Replaced(received, "<reply-2@example.org>", "<reply-3@example.org>"),
               "Subject: =?iso-8859-1?Q?Re:_Pr=FCfbericht_f=FCr_M=E4rz?=", "Subject: Zweiter Bericht");
  std::ofstream(File("received.eml"), std::ios::binary) << received;
  std::ofstream(File("second.eml"), std::ios::binary) << second;
  ASSERT_EQ(Session("Desk", {}).status, 0);
  Peer(alice, {"append", "INBOX.Inbox", File("received.eml")});
  Peer(alice, {"append", "INBOX.Inbox", File("second.eml")});

  Result desk = Session("Desk", {"sync --folders Inbox", "mkdir Inbox/Projects", "ls Inbox",
                                 "mark-read Inbox \"Re: Prüfbericht für März\"",
                                 "move Inbox \"Re: Prüfbericht für März\" Inbox/Projects",
                                 "set Inbox \"Zweiter Bericht\" \"Subject=Neuer Titel\"",
                                 "set Inbox/Projects 1 \"Categories=Work, Friends\"", "wait-idle 120",
                                 "show Inbox/Projects 1 --all"});
  ASSERT_EQ(desk.status, 0) << desk.all();
  // The item here holds the mail's identity, its thread and its header as it came.
  for (const char* shown : {"PR_INTERNET_MESSAGE_ID = \"<reply-2@example.org>\"",
                            "PR_IN_REPLY_TO_ID = \"<report-1@example.net>\"",
                            "PR_INTERNET_REFERENCES = \"<thread-0@example.net> <report-1@example.net>\""})
    EXPECT_TRUE(Has(desk.out, shown)) << shown << "\n" << desk.out;
  EXPECT_TRUE(Has(desk.out.substr(desk.out.find("PR_TRANSPORT_MESSAGE_HEADERS")), "DKIM-Signature: v=1")) << desk.out;

  // Filed and given categories: in its new folder as it came, byte for byte after the property
  // header fields (which carry the categories), with no winmail.dat; gone from the old one.
  const std::string filed = Peer(alice, {"messages", "INBOX.Inbox.Projects"});
  ASSERT_EQ(SplitLines(filed).size(), 1u) << filed;
  const std::string filedUid = filed.substr(0, filed.find(' '));
  EXPECT_FALSE(Has(filed, "ms-tnef")) << filed;
  EXPECT_EQ(WithoutPropertyHeaders(Peer(alice, {"body", "INBOX.Inbox.Projects", filedUid})), received);
  EXPECT_EQ(FieldsOf(Peer(alice, {"headers", "INBOX.Inbox.Projects"}), filedUid),
            FieldsOf(Peer(alice, {"file-headers", File("received.eml")}), "0"));
  EXPECT_EQ(Peer(alice, {"flags", "INBOX.Inbox.Projects"}).find("\\Seen") != std::string::npos, true);

  // Retitled: the new subject, and every other field, body and attachment as it came.
  const std::string inbox = Peer(alice, {"messages", "INBOX.Inbox"});
  ASSERT_EQ(SplitLines(inbox).size(), 1u) << inbox;
  const std::string retitledUid = inbox.substr(0, inbox.find(' '));
  const Lines retitled = FieldsOf(Peer(alice, {"headers", "INBOX.Inbox"}), retitledUid);
  EXPECT_EQ(Without(retitled, "Subject"), Without(FieldsOf(Peer(alice, {"file-headers", File("second.eml")}), "0"), "Subject"));
  EXPECT_NE(std::find(retitled.begin(), retitled.end(), "Subject: Neuer Titel"), retitled.end()) << inbox;
  std::multiset<std::string> parts, sent;
  for (const std::string& line : SplitLines(Peer(alice, {"digests", "INBOX.Inbox"})))
    parts.insert(line.substr(line.find(' ') + 1));
  for (const std::string& line : SplitLines(Peer(alice, {"file-digests", File("second.eml")})))
    sent.insert(line.substr(line.find(' ') + 1));
  EXPECT_EQ(parts, sent) << "both bodies and the PDF as they came, and nothing more";
  // Each field once, the property header fields among them.
  const Lines all = FieldsOf(Peer(alice, {"headers", "INBOX.Inbox"}), retitledUid, true);
  for (const char* once : {"Message-ID", "Subject", "X-ARVO-ENTRYID", "From", "Date"})
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [&](const std::string& f) { return f.rfind(std::string(once) + ": ", 0) == 0; }), 1)
        << once;

  // A second machine shows each once, the filed one read.
  Result laptop = Session("Laptop", {"sync", "ls Inbox/Projects", "ls Inbox"});
  ASSERT_EQ(laptop.status, 0) << laptop.all();
  EXPECT_EQ(Listed(laptop, "Inbox/Projects"), std::multiset<std::string>{"Re: Prüfbericht für März"}) << laptop.out;
  EXPECT_EQ(Listed(laptop, "Inbox"), std::multiset<std::string>{"Neuer Titel"}) << laptop.out;
  EXPECT_TRUE(Has(laptop.out, "1  read    IPM.Note  \"Re: Prüfbericht für März\"")) << laptop.out;
  auto filedThere = Items("Laptop", "Inbox/Projects", {"Subject", "Categories"});
  ASSERT_EQ(filedThere.size(), 1u);
  EXPECT_EQ(filedThere.begin()->second["Categories"], "[\"Work\", \"Friends\"]");
}

TEST_F(MailAsItCameRoadTest, ASentMailAndItsCopyInSentItemsCarryOneMessageId) {
  arvolin::testing::SmtpTestServer smtp;
  std::string error;
  ASSERT_TRUE(smtp.start({}, &error)) << error;
  CyrusAccount alice = AddSendingAccount(smtp.host());
  AddAccount("Laptop", alice);
  const std::string mail = WriteMail(File("draft.eml"), "Lunch on Friday", "Bob <bob@example.org>");
  Result sent = Session("Desk", {"put Drafts " + mail, "submit Drafts \"Lunch on Friday\"", "wait-idle 120",
                                 "show \"Sent Items\" 1 --all"});
  ASSERT_EQ(sent.status, 0) << sent.all();
  ASSERT_EQ(smtp.messageCount(), 1);
  const std::string id = MessageIdOf("\n" + smtp.message(1));
  ASSERT_FALSE(id.empty()) << smtp.message(1);

  const std::string copy = Peer(alice, {"messages", "INBOX.Sent Items"});
  ASSERT_EQ(SplitLines(copy).size(), 1u) << copy;
  const Lines fields = FieldsOf(Peer(alice, {"headers", "INBOX.Sent Items"}), copy.substr(0, copy.find(' ')));
  EXPECT_NE(std::find(fields.begin(), fields.end(), "Message-ID: " + id), fields.end()) << copy;
  EXPECT_FALSE(Has(copy, "ms-tnef")) << copy;
  EXPECT_TRUE(std::regex_search(sent.out, std::regex("PR_INTERNET_MESSAGE_ID = \"" + id + "\""))) << sent.out;

  Result laptop = Session("Laptop", {"sync", "ls \"Sent Items\""});
  ASSERT_EQ(laptop.status, 0) << laptop.all();
  EXPECT_EQ(Listed(laptop, "\"Sent Items\"").count("Lunch on Friday"), 1u) << laptop.out;
}

}  // namespace
}  // namespace client_test
