// The account's password changed on the server. Each password is offered to the server once
// however many commands, minutes and queue programs follow (servers lock an account after a
// few refused logins): a relay in front of Cyrus writes down every LOGIN it passes on. The
// prompt for the password, answered with the right one, lets the waiting command go on and
// succeed; left unanswered, or answered with another wrong one, the command fails in words that
// name the refusal and how to give the new password. arvolin-client with the system's provider,
// dravix on a private bus, Cyrus; the server read back with Python's imaplib.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "RoadWorld.h"
#include "servers/tls/ScriptServer.h"

namespace client_test {
namespace {

class PasswordRoadTest : public RoadWorld {
 protected:
  // How often the server was offered each password.
  std::map<std::string, int> Logins() {
    std::map<std::string, int> out;
    for (const std::string& line : SplitLines(Read(logins_))) {
      const size_t blank = line.rfind(' ');
      if (blank != std::string::npos) ++out[line.substr(blank + 1)];
    }
    return out;
  }
  // What the prompt's answers are: the password field set, then OK.
  static std::string Answer(const std::string& password) { return "set password\n" + password + "\npress ok\n"; }
  // A failed command's words for the refusal.
  void ExpectToldRefused(const Result& r) {
    EXPECT_EQ(r.status, 1) << r.all();
    EXPECT_TRUE(Has(r.err, "refused the login of ")) << r.all();
    EXPECT_TRUE(Has(r.err, "the queue program does not try this password again")) << r.all();
    EXPECT_TRUE(Has(r.err, "arvolin-client -p Desk service configure MSARV password=@stdin")) << r.all();
    EXPECT_FALSE(Has(r.all(), "tries again every minute")) << r.all();
  }

  std::string logins_;
};

TEST_F(PasswordRoadTest, EachPasswordIsOfferedOnceAndTheRightAnswerAtThePromptLetsTheCommandGoOn) {
  CyrusAccount alice = cyrus_->addUser("alice");
  arvolin::testing::ScriptServer relay;
  std::string error;
  const std::string address = arvolin::testing::loopbackAddressForProcess(1);
  logins_ = File("logins");
  ASSERT_TRUE(relay.startOnPort({"/usr/bin/python3", SourceFile("tests/client/port_relay.py"), "--host", address,
                                 "--to", Host() + ":143", "--logins", logins_},
                                1143, &error))
      << error;
  // In the clear, so that the relay reads the logins.
  AddAccount("Desk", alice, {"server=" + address + ":" + std::to_string(relay.port()), "imap-security=None"});
  ASSERT_EQ(Session("Desk", {}).status, 0);
  const std::string old = alice.password;
  ASSERT_GE(Logins()[old], 1) << Read(logins_);
  const int before = Logins()[old];

  // The password changes on the server.
  const std::string fresh = old + "-new", wrong = old + "-typo";
  ASSERT_TRUE(cyrus_->addUser(alice.user, fresh, false));
  const std::string mail = WriteMail(File("lunch.eml"), "Lunch on Friday", "Bob <bob@example.org>");

  // Nobody answers the prompt: the command fails in words, the old password offered once.
  Result unanswered = Run({"logon", "Desk", ";", "put", "Inbox", mail, ";", "wait-idle", "120"}, "", nullptr, 180);
  ExpectToldRefused(unanswered);
  EXPECT_TRUE(Has(unanswered.out, "Please enter the password")) << unanswered.out;
  EXPECT_EQ(Logins()[old], before + 1) << Read(logins_);

  // Later commands, more than a minute on, and the queue programs they start, offer it no more.
  // (the prompt each brings is closed unanswered)
  Result later = Run({"logon", "Desk", ";", "wait", "65", ";", "wait-idle", "120"}, "esc\n", nullptr, 180);
  ExpectToldRefused(later);
  Result next = Run({"logon", "Desk", ";", "wait-idle", "120"}, "esc\n", nullptr, 180);
  ExpectToldRefused(next);
  EXPECT_EQ(Logins()[old], before + 1) << Read(logins_);

  // The old password typed again is not offered; a wrong one is, once, and asked for again.
  Result typo = Run({"logon", "Desk", ";", "wait-idle", "120"}, Answer(old) + Answer(wrong) + "esc\n", nullptr, 180);
  ExpectToldRefused(typo);
  EXPECT_EQ(Logins()[old], before + 1) << Read(logins_);
  EXPECT_EQ(Logins()[wrong], 1) << Read(logins_);

  // The right answer: the command goes on and succeeds, the mail reaches the server, and the
  // next logon asks for nothing.
  Result answered = Run({"logon", "Desk", ";", "wait-idle", "120"}, Answer(fresh), nullptr, 180);
  EXPECT_EQ(answered.status, 0) << answered.all();
  EXPECT_TRUE(Has(answered.out, "Please enter the password")) << answered.out;
  EXPECT_FALSE(Has(answered.err, "refused")) << answered.err;
  EXPECT_FALSE(Has(answered.all(), fresh)) << "no secret shown\n" << answered.all();
  alice.password = fresh;
  EXPECT_EQ(Subjects(OnServer(alice, "INBOX.Inbox")), (std::multiset<std::string>{"Lunch on Friday"})) << answered.all();
  Result again = Session("Desk", {});
  EXPECT_EQ(again.status, 0) << again.all();
  EXPECT_FALSE(Has(again.out, "Please enter the password")) << again.out;
  EXPECT_EQ(Logins()[old], before + 1) << Read(logins_);
  EXPECT_EQ(Logins()[wrong], 1) << Read(logins_);
}

}  // namespace
}  // namespace client_test
