// The library is called from several threads at once (the store provider's and the queue
// program's), and from processes that fork: what it shares between calls (converters, the
// random bytes of identifiers, a parsed tree read on demand) must not mix them up.
#include "mail/Message.h"
#include "mail/mimepp.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Boundaries and Message-IDs are new on every write, and a message without a Date field is
// dated when it is parsed.
std::string Masked(const std::string& text) {
  static const std::regex boundary("=_[0-9A-Za-z]{30}");
  static const std::regex id("Message-ID: <[^>]*>");
  static const std::regex date("(Date|X-ARVO_CLIENT_SUBMIT): [^\r]*");
  std::string out = std::regex_replace(text, boundary, "=_B");
  out = std::regex_replace(out, id, "Message-ID: <ID>");
  return std::regex_replace(out, date, "$1: <date>");
}

std::vector<std::string> Messages() {
  std::vector<std::string> out;
  for (const char* name : {"plain.eml", "alternative.eml", "mixed.eml", "mixed-alt.eml", "signed.eml", "rfc822.eml",
                           "groups.eml", "twocc.eml", "sent-bcc.eml"})
    out.push_back(mailtest::ReadFile(mailtest::FixturePath(name)));
  // Texts in charsets that each need a converter of their own.
  for (const char* charset : {"koi8-r", "ISO-8859-2", "windows-1251", "ISO-2022-JP", "big5"}) {
    out.push_back(std::string("From: =?") + charset + "?B?" + "\xe2\x82\xac?= <a@example.org>\r\nSubject: =?" + charset +
                  "?Q?x?=\r\nContent-Type: text/plain; charset=" + charset + "\r\n\r\nbody\r\n");
  }
  return out;
}

std::string Digest(const std::string& text) {
  mail::Message m;
  m.parseFrom(text);
  std::string out;
  m.serializeTo(out);
  std::string subject = m.subject().textInCharset("UTF-8");
  return Masked(out) + "|" + subject + "|" + m.memoText().textInCharset("UTF-16LE");
}

TEST(Threads, ParallelParsingAndWritingGiveWhatOneThreadGives) {
  std::vector<std::string> messages = Messages();
  std::vector<std::string> expected;
  for (const auto& text : messages) expected.push_back(Digest(text));

  constexpr int kThreads = 8;
  std::vector<std::vector<std::string>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 40; ++round) {
        for (size_t i = 0; i < messages.size(); ++i) {
          size_t k = (i + static_cast<size_t>(t)) % messages.size();
          std::string d = Digest(messages[k]);
          if (d != expected[k]) results[static_cast<size_t>(t)].push_back(d);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& r : results) EXPECT_TRUE(r.empty()) << r.front();
}

// One parsed tree, read by several threads at once: each body and part is taken from the
// parser's tree once, and every reader sees the same.
TEST(Threads, OneParsedTreeReadFromSeveralThreads) {
  std::string text = mailtest::ReadFile(mailtest::FixturePath("mixed-alt.eml"));
  std::string expected;
  {
    mimepp::Message copy(text);
    copy.parse();
    expected = copy.assemble();
  }
  for (int round = 0; round < 50; ++round) {
    mimepp::Message shared(text);
    shared.parse();
    std::vector<std::string> seen(6);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < seen.size(); ++t) threads.emplace_back([&, t] { seen[t] = shared.assemble(); });
    for (auto& th : threads) th.join();
    for (const auto& s : seen) ASSERT_EQ(s, expected);
  }
}

// The random part of an identifier "<time.random@host>".
std::string RandomPart(const std::string& id) {
  size_t dot = id.find('.');
  return dot == std::string::npos ? id : id.substr(dot + 1, id.find('@') - dot - 1);
}

// A forked child must not hand out the random bytes its parent hands out.
TEST(Threads, MessageIdsDifferAcrossThreadsAndForkedProcesses) {
  std::string first = mimepp::newMessageId();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string id = mimepp::newMessageId();
    ssize_t n = write(fds[1], id.data(), id.size());
    _exit(n == static_cast<ssize_t>(id.size()) ? 0 : 1);
  }
  close(fds[1]);
  std::string parent = mimepp::newMessageId();
  char buf[256];
  ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_GT(n, 0);
  std::string inChild(buf, static_cast<size_t>(n));
  EXPECT_EQ(RandomPart(inChild).size(), 32u);
  EXPECT_NE(RandomPart(inChild), RandomPart(parent));
  EXPECT_NE(RandomPart(inChild), RandomPart(first));

  std::vector<std::string> ids(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < ids.size(); ++t) threads.emplace_back([&, t] { ids[t] = mimepp::newMessageId(); });
  for (auto& th : threads) th.join();
  for (size_t a = 0; a < ids.size(); ++a) {
    EXPECT_EQ(ids[a].front(), '<');
    EXPECT_EQ(ids[a].back(), '>');
    for (size_t b = a + 1; b < ids.size(); ++b) EXPECT_NE(ids[a], ids[b]);
  }
}

}  // namespace
