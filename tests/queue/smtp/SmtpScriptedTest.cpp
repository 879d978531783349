// Sending against a scripted SMTP peer on port 25 of this process's address, for what
// aiosmtpd will not do (refuse DATA itself).
#include "LoopbackServer.h"
#include "imapclient/SmtpClient.h"
#include "platform/win/codepage.h"
#include "queue/worker/QueueWorker.h"
#include "servers/tls/ScriptServer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// One connection on address:25, greeted with greeting (none when empty); the script answers
// each received line (without CR LF), and an answer kClose ends the connection unanswered.
class ScriptedPeer {
 public:
  using Answer = std::function<std::string(const std::string& line)>;
  // A one-byte sentinel that Serve compares with the script's answer by value; a script that
  // returns it ends the connection, and the sentinel itself is never sent.
  static constexpr const char* kClose = "\x04";
  // The listener is bound here, before the thread starts, so a client that connects right after
  // construction already finds it listening.
  ScriptedPeer(const std::string& address, Answer answer, std::string greeting = "220 scripted\r\n")
      : answer_(std::move(answer)), greeting_(std::move(greeting)) {
    listener_ = prototest::listenOn(address, 25);
    // Serve runs on its own thread and reads answer_, greeting_ and listener_, which are all set
    // by the time this line runs.
    thread_ = std::thread([this] { Serve(); });
  }
  // The peer must not outlive a test's expectations, so the destructor closes the listener and
  // joins, blocking until Serve returns after its one connection or its poll.
  ~ScriptedPeer() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  // Tests assert this before sending, so a failed bind, for example without rights to port 25,
  // stops the test instead of letting the send time out.
  bool listening() const { return listener_.get() >= 0; }
  // Returns a copy taken under the lock, so a test can read it while Serve may still be appending.
  std::vector<std::string> received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  // Serves exactly one connection: it waits up to 10 s for a client, then answers lines in arrival
  // order until the client closes, the script returns kClose, or QUIT has been answered.
  void Serve() {
    pollfd p{listener_.get(), POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return;
    int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // With an empty greeting the client waits for a 220 that never comes, which is the "silent
    // port" case.
    if (!greeting_.empty()) prototest::sendText(fd, greeting_);
    for (;;) {
      std::string line = prototest::receiveLine(fd);
      // This check comes before the line ends are stripped, so a blank line that arrives with its
      // CR LF does not end the loop; only an empty result from receiveLine does.
      if (line.empty()) break;
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      {
        // Each line is recorded before the script sees it, so received() also lists the line that
        // drew kClose.
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
      }
      // The script may block here, as in the waiting test; every later line then waits behind it
      // on this thread.
      std::string reply = answer_(line);
      // The connection closes with no reply, so the client sees it end in the middle of a command.
      if (reply == kClose) break;
      // An empty reply sends nothing, which is how scripts let lines of message text pass
      // unanswered.
      if (!reply.empty()) prototest::sendText(fd, reply);
      // The reply to QUIT goes out first, and then the connection closes.
      if (line == "QUIT") break;
    }
    ::close(fd);
  }

  Answer answer_;
  std::string greeting_;
  prototest::Fd listener_;
  std::thread thread_;
  // Guards lines_ only; answer_ is called only from the serving thread.
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class SmtpScriptedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Binding port 25 needs root, so the whole fixture is skipped for other users rather than
    // failing.
    if (::geteuid() != 0) GTEST_SKIP() << "port 25 needs root";
    ::setenv("ARVOLIN_REGISTRY", (registry_.path() + "/registry").c_str(), 1);
  }
  // Each test gets its own registry folder, which SetUp publishes through ARVOLIN_REGISTRY before
  // any worker is made.
  arvolin::testing::TempFolder registry_{"arvolin-smtp-reg"};
  // Peer and worker in a test share this address, so the worker's port-25 connection reaches the
  // scripted peer.
  std::string address_ = arvolin::testing::loopbackAddressForProcess(2);
};

}  // namespace

// The message text holds lines that read as commands; since the peer refuses DATA with 554, none
// of them may reach it, and the send must fail with E_SMTP_MESSAGE_FAILED.
TEST_F(SmtpScriptedTest, RefusedDataSendsNoMessageText) {
  ScriptedPeer peer(address_, [](const std::string& line) -> std::string {
    if (line.rfind("EHLO", 0) == 0) return "250 scripted\r\n";
    if (line == "DATA") return "554 5.3.0 no data today\r\n";
    if (line == "QUIT") return "221 bye\r\n";
    return "250 ok\r\n";
  });
  ASSERT_TRUE(peer.listening());
  QueueWorker worker;
  worker.SetServer(address_.c_str(), "", "", DX_SECURITY_NONE, 1);
  std::string text;
  // Were the text sent after the refused DATA, "RSET" and "MAIL FROM:<x@y>" would arrive as
  // separate command lines.
  EXPECT_EQ(worker.SendSmtp("a@example.org", "b@example.org\r\n", "RSET\r\nMAIL FROM:<x@y>\r\n", text),
            E_SMTP_MESSAGE_FAILED);
  for (const auto& line : peer.received()) {
    EXPECT_NE(line, "RSET") << "message text read as a command";
    // x@y appears only in the message text, so finding it in any received line means text went
    // out.
    EXPECT_EQ(line.find("x@y"), std::string::npos);
  }
}

// What went wrong on the way in, in words: a port that never greets (one that waits for TLS
// from the start), and STARTTLS asked of a server that offers none. A peer that ends the
// connection after the text's end leaves the outcome unknown; one that answers takes it.
TEST_F(SmtpScriptedTest, FailuresOnTheWayInAreToldInWordsAndALostAnswerAfterTheTextIsUnknown) {
  const std::string where = address_ + ":25";
  // Builds a fresh script for each case; inText is that script's own state, set by the 354 answer
  // to DATA and cleared by the lone dot.
  auto plain = [](bool closeAtEnd) {
    return [closeAtEnd, inText = false](const std::string& line) mutable -> std::string {
      if (inText) {
        // Lines of message text get no reply.
        if (line != ".") return "";
        inText = false;
        // With closeAtEnd the connection ends after the whole text was sent, so the client cannot
        // know whether it was taken.
        return closeAtEnd ? ScriptedPeer::kClose : "250 ok\r\n";
      }
      // A multi-line EHLO reply ("250-" continues it) announces SIZE but not STARTTLS, so asking
      // for STARTTLS draws 502.
      if (line.rfind("EHLO", 0) == 0) return "250-scripted\r\n250 SIZE 1000000\r\n";
      if (line == "STARTTLS") return "502 5.5.1 not implemented\r\n";
      if (line == "DATA") {
        inText = true;
        return "354 go on\r\n";
      }
      if (line == "QUIT") return "221 bye\r\n";
      return "250 ok\r\n";
    };
  };
  struct Case {
    const char* name;
    int security;
    bool greets, closeAtEnd;
    QueueSmtpError result;
    std::string words;
  } cases[] = {
      {"silent port", DX_SECURITY_USE_TLS, false, false, E_SMTP_SERVER_FAILED,
       "no greeting from " + where + " within 15 s, nor an answer to a TLS handshake: the server accepts connections "
       "but does not answer"},
      {"no STARTTLS", DX_SECURITY_USE_TLS, true, false, E_SMTP_TLS_FAILED,
       "the server offers no STARTTLS, and smtp-security TLS requires it; set smtp-security None to send without "
       "encryption, or SSL for port 465"},
      {"SSL on port 25", DX_SECURITY_SSL, true, false, E_SMTP_TLS_FAILED,
       "the server offers no STARTTLS, and smtp-security SSL requires it; set smtp-security None to send without "
       "encryption, or SSL for port 465"},
      {"no answer to the text", DX_SECURITY_NONE, true, true, E_SMTP_OUTCOME_UNKNOWN, "Connection dropped"},
      {"answered", DX_SECURITY_NONE, true, false, E_SMTP_NO_ERROR, ""},
  };
  // Each case gets a new peer, and that peer's destructor joins its thread at the end of the
  // iteration, before the next case binds port 25 again.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case that does not greet passes an empty greeting.
    ScriptedPeer peer(address_, plain(c.closeAtEnd), c.greets ? "220 scripted\r\n" : "");
    ASSERT_TRUE(peer.listening());
    QueueWorker worker;
    worker.SetServer(address_.c_str(), "", "", c.security, 1);
    std::string text;
    // The body is 3000 bytes of 'x' with no line end.
    EXPECT_EQ(worker.SendSmtp("a@example.org", "b@example.org\r\n", std::string(3000, 'x').c_str(), text), c.result);
    // Only the "answered" case has no expected words; there, only the result is checked.
    if (!c.words.empty()) {
      EXPECT_EQ(text, c.words);
    }
  }
}

// A refusal names the server, what it refused (the sender, which recipient, the message) and its
// reply; one for now (4xx), and a connection that ends before the text went, asks to be tried
// again later, since nothing was taken.
TEST_F(SmtpScriptedTest, RefusalsNameWhatWasRefusedAndThoseForNowAskForALaterTry) {
  // Ends in a space so that later text such as "to the recipient" follows directly.
  const std::string where = "the SMTP server " + address_ + ":25 ";
  struct Case {
    const char* name;
    std::string mail, goodRcpt, badRcpt, data, end;  // the replies, "" for 250 (354 for DATA)
    QueueSmtpError result;
    std::string words;
  } cases[] = {
      {"one recipient of two refused", "", "", "550 5.1.1 <c@example.org>: no such user", "", "",
       E_SMTP_RCPT_FAILED, where + "refused the recipient c@example.org: 550 5.1.1 <c@example.org>: no such user"},
      {"a recipient for now", "", "", "451 4.3.0 try again later", "", "", E_SMTP_TRY_LATER,
       where + "refused the recipient c@example.org: 451 4.3.0 try again later"},
      {"the sender", "553 5.7.1 sender not allowed", "", "", "", "", E_SMTP_FROM_FAILED,
       where + "refused the sender a@example.org: 553 5.7.1 sender not allowed"},
      {"the text for now", "", "", "", "", "421 4.3.2 shutting down", E_SMTP_TRY_LATER,
       where + "refused the message: 421 4.3.2 shutting down"},
      {"the text", "", "", "", "", "554 5.6.0 content rejected", E_SMTP_MESSAGE_FAILED,
       where + "refused the message: 554 5.6.0 content rejected"},
      {"DATA for now", "", "", "", "451 4.3.0 not now", "", E_SMTP_TRY_LATER,
       where + "refused the message: 451 4.3.0 not now"},
      {"the connection ends at a recipient", "", "", ScriptedPeer::kClose, "", "", E_SMTP_TRY_LATER,
       "no answer from " + where + "to the recipient c@example.org: Connection dropped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Returns the case's reply when one is given and the default otherwise; passing kClose as a
    // reply ends the connection at that command.
    auto reply = [](const std::string& given, const char* otherwise) { return given.empty() ? otherwise : given; };
    // Captures c by reference, which holds because the peer is destroyed at the end of the
    // iteration, before c moves on.
    ScriptedPeer peer(address_, [&, inText = false](const std::string& line) mutable -> std::string {
      if (inText) {
        if (line != ".") return "";
        inText = false;
        return reply(c.end, "250 ok") + "\r\n";
      }
      std::string answer = "250 ok";
      if (line.rfind("EHLO", 0) == 0) answer = "250 scripted";
      if (line.rfind("MAIL FROM", 0) == 0) answer = reply(c.mail, "250 ok");
      // Only these exact RCPT lines get the case's replies; any other command gets 250.
      if (line == "RCPT TO:<b@example.org>") answer = reply(c.goodRcpt, "250 ok");
      if (line == "RCPT TO:<c@example.org>") answer = reply(c.badRcpt, "250 ok");
      if (line == "DATA") {
        answer = reply(c.data, "354 go on");
        // Text mode starts only on a 354 answer; when DATA is refused, the next line, such as
        // QUIT, is handled as a command.
        inText = answer.rfind("354", 0) == 0;
      }
      if (line == "QUIT") answer = "221 bye";
      // kClose is returned bare so Serve can recognise it; with CR LF appended it would go out as
      // an ordinary reply.
      return answer == ScriptedPeer::kClose ? answer : answer + "\r\n";
    });
    ASSERT_TRUE(peer.listening());
    QueueWorker worker;
    worker.SetServer(address_.c_str(), "", "", DX_SECURITY_NONE, 1);
    std::string text;
    // Two recipients: b is always accepted, and c draws badRcpt. For "one recipient of two
    // refused", b gets 250 and c gets 550, giving E_SMTP_RCPT_FAILED with c named in the words.
    EXPECT_EQ(worker.SendSmtp("a@example.org", "b@example.org\r\nc@example.org\r\n", "Subject: s\r\n\r\nhi\r\n", text),
              c.result);
    EXPECT_EQ(text, c.words);
  }
}

// While a send waits for its server, the worker says what for, since when and where: before the
// text, and after it, until the server answers.
TEST_F(SmtpScriptedTest, ASendThatWaitsForItsServerSaysWhatItWaitsFor) {
  std::mutex lock;
  std::condition_variable changed;
  bool answer = false;
  ScriptedPeer peer(address_, [&, inText = false](const std::string& line) mutable -> std::string {
    if (inText) {
      if (line != ".") return "";
      inText = false;
      // After the final dot the script blocks the serving thread for up to 30 s until the test
      // sets answer, which keeps the worker waiting for the reply to its text.
      std::unique_lock hold(lock);
      changed.wait_for(hold, std::chrono::seconds(30), [&] { return answer; });
      return "250 ok\r\n";
    }
    if (line == "DATA") {
      inText = true;
      return "354 go on\r\n";
    }
    return line == "QUIT" ? "221 bye\r\n" : "250 ok\r\n";
  });
  ASSERT_TRUE(peer.listening());
  QueueWorker worker;
  worker.SetServer(address_.c_str(), "", "", DX_SECURITY_NONE, 1);
  EXPECT_EQ(worker.SmtpWaiting().step, DX_SMTP_NONE) << "no send is under way";
  // Written by the sending thread and read only after join.
  QueueSmtpError result = E_SMTP_UNKNOWN_ERROR;
  std::thread sending([&] {
    std::string text;
    result = worker.SendSmtp("a@example.org", "b@example.org\r\n", std::string(3000, 'x').c_str(), text);
  });
  QueueWorkerLink::SmtpWait wait;
  // Polls every 20 ms, at most 300 times (about 6 s), until the worker reports waiting at least a
  // second for the answer.
  for (int i = 0; i < 300 && !(wait.step == DX_SMTP_ANSWER && wait.seconds >= 1); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    wait = worker.SmtpWaiting();
  }
  EXPECT_EQ(wait.step, DX_SMTP_ANSWER);
  EXPECT_GE(wait.seconds, 1);
  EXPECT_EQ(wait.limit, SmtpClient::kTimeoutSeconds);
  EXPECT_EQ(wait.server, address_ + ":25");
  {
    // Setting answer under the lock and then notifying makes the waiting predicate see true; the
    // peer then replies 250 and the send completes.
    std::lock_guard hold(lock);
    answer = true;
  }
  changed.notify_all();
  sending.join();
  EXPECT_EQ(result, E_SMTP_NO_ERROR);
  EXPECT_EQ(worker.SmtpWaiting().step, DX_SMTP_NONE) << "the send is over";
}
