// The worker against a scripted peer on the standard IMAP port of a loopback address of its
// own: servers that refuse UID 0, refuse searches or flag passes, claim more bytes than they
// send, answer with cut response codes, raise alerts, drop the connection, or break TLS.
#include "WorkerTestSupport.h"

#include "imapclient/proto/ShortSource.h"
#include "platform/ui/msgbox.h"
#include "platform/win/codepage.h"
#include "platform/win/registry.h"
#include "queue/QueueEntries.h"
#include "queue/commands/CKAppendCmd.h"
#include "queue/commands/CKFolderCmd.h"
#include "queue/commands/CKmailppCommand.h"
#include "settings/Settings.h"
#include "support/TmpfsMount.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>

using namespace workertest;

namespace {

const int kPlainLogin = MakeLogonFlags(DX_SECURITY_NONE, false, DX_AUTH_LOGON);

std::string FetchLine(unsigned uid, const std::string& flags, const std::string& body, std::size_t claimedSize) {
  return "* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) + " FLAGS (" + flags +
         ") RFC822.SIZE " + std::to_string(claimedSize) + " BODY[] {" + std::to_string(body.size()) + "}\r\n" +
         body + ")\r\n";
}

bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// A folder of three messages (UIDs 1-3, UIDNEXT 4) on a server that, as RFC 3501 allows,
// refuses every set that holds UID 0.
struct StrictServer {
  std::string searchAnswer = "* SEARCH 1 2 3\r\n";
  bool refuseSearch = false;
  bool refuseFlagPass = false;

  std::string operator()(const std::string& tag, const std::string& command) const {
    if (StartsWith(command, "SELECT"))
      return "* 3 EXISTS\r\n* OK [UIDVALIDITY 77] ok\r\n* OK [UIDNEXT 4] ok\r\n" + tag + " OK [READ-WRITE] done\r\n";
    if (command.find(" 0:") != std::string::npos || command.find(" 0,") != std::string::npos)
      return tag + " BAD Invalid sequence\r\n";
    if (StartsWith(command, "UID SEARCH"))
      return refuseSearch ? tag + " NO search is switched off\r\n" : searchAnswer + tag + " OK done\r\n";
    if (StartsWith(command, "UID FETCH") && command.find("(FLAGS UID)") != std::string::npos) {
      if (refuseFlagPass) return tag + " NO try later\r\n";
      return "* 1 FETCH (UID 1 FLAGS (\\Seen))\r\n* 2 FETCH (UID 2 FLAGS ())\r\n* 3 FETCH (UID 3 FLAGS (\\Flagged "
             "\\Seen))\r\n" +
             tag + " OK done\r\n";
    }
    if (StartsWith(command, "UID FETCH"))
      return FetchLine(1, "\\Seen", "one\r\n", 5) + FetchLine(2, "", "two\r\n", 5) +
             FetchLine(3, "\\Flagged \\Seen", "three\r\n", 7) + tag + " OK done\r\n";
    return tag + " BAD unexpected\r\n";
  }
};

// A folder where message E1 has a copy at UID 7 while copyThere holds; APPEND answers as
// append(tag) does.
// A folder holding these messages by UID that answers the searches and fetches by which copies
// are found and proven as a server does (a HEADER search matches substrings); the APPEND as
// append says.
std::string FolderOfTexts(const std::string& tag, const std::string& command,
                          const std::map<std::uint32_t, std::string>& texts,
                          const std::function<std::string(const std::string&)>& append) {
  if (StartsWith(command, "SELECT")) return "* OK [UIDVALIDITY 5] ok\r\n" + tag + " OK done\r\n";
  if (StartsWith(command, "APPEND")) return append(tag);
  if (StartsWith(command, "UID SEARCH")) {
    std::vector<std::string> wanted;
    const std::string key = "HEADER \"X-ARVO-ENTRYID\" \"";
    for (std::size_t at = command.find(key); at != std::string::npos; at = command.find(key, at + 1)) {
      const std::size_t start = at + key.size();
      wanted.push_back(command.substr(start, command.find('"', start) - start));
    }
    std::string hits;
    for (const auto& [uid, text] : texts) {
      const std::string id = EntryIdHeaderOf(text);
      if (!id.empty() && std::any_of(wanted.begin(), wanted.end(), [&](const std::string& w) { return id.find(w) != std::string::npos; }))
        hits += " " + std::to_string(uid);
    }
    return "* SEARCH" + hits + "\r\n" + tag + " OK done\r\n";
  }
  if (StartsWith(command, "UID FETCH")) {
    const std::string set = command.substr(10, command.find(' ', 10) - 10);
    std::string lines;
    std::uint32_t n = 0;
    for (const auto& [uid, text] : texts) {
      ++n;
      if (("," + set + ",").find("," + std::to_string(uid) + ",") == std::string::npos) continue;
      const std::string id = EntryIdHeaderOf(text);
      if (command.find("HEADER.FIELDS") != std::string::npos) {
        const std::string field = id.empty() ? "\r\n" : "X-ARVO-ENTRYID: " + id + "\r\n\r\n";
        lines += "* " + std::to_string(n) + " FETCH (UID " + std::to_string(uid) + " RFC822.SIZE " +
                 std::to_string(text.size()) + " BODY[HEADER.FIELDS (X-ARVO-ENTRYID)] {" +
                 std::to_string(field.size()) + "}\r\n" + field + ")\r\n";
      } else {
        lines += "* " + std::to_string(n) + " FETCH (UID " + std::to_string(uid) + " BODY[] {" +
                 std::to_string(text.size()) + "}\r\n" + text + ")\r\n";
      }
    }
    return lines + tag + " OK done\r\n";
  }
  return tag + " OK done\r\n";
}

}  // namespace

// Flag changes queued behind a synchronisation were made after the folder was asked for: its
// flag list tells the state they give, so that the store provider does not undo them.
TEST(WorkerSync, TheFlagListTellsTheStateOfChangesQueuedBehindIt) {
  StrictServer script;
  FakeImapServer server([&](const std::string& t, const std::string& c) {
    return StartsWith(c, "UID STORE") ? t + " OK done\r\n" : script(t, c);
  });
  Harness h(server.address(), "alice", "secret", kPlainLogin);
  QueueSync(h.store(), "INBOX", 4, 77);
  QueueSetFlag(h.store(), 1, "INBOX", "E1", "\\Seen", false);
  QueueSetFlag(h.store(), 2, "INBOX", "E2", "\\Seen", true);
  QueueSetFlag(h.store(), 3, "INBOX.Other", "E3", "\\Seen", false);
  h.worker().RunPass();
  auto flags = OutputsOfCode(h.store(), DX_OUT_FLAGS);
  ASSERT_EQ(flags.size(), 1u);
  EXPECT_EQ(flags[0].Text(3), "1\r\n2\\Seen\r\n3\\Flagged\\Seen\r\n");
  ASSERT_TRUE(h.RunUntilEmpty());
}

TEST(WorkerSync, StartsRangesAtOneAndWritesFlagsAfterTaggedOk) {
  StrictServer script;
  FakeImapServer server([&](const std::string& t, const std::string& c) { return script(t, c); });
  Harness h(server.address(), "alice", "secret", kPlainLogin);
  QueueSync(h.store(), "INBOX", 0, -1);
  ASSERT_TRUE(h.RunUntilEmpty());

  for (const std::string& c : server.commands()) EXPECT_EQ(c.find(" 0:"), std::string::npos) << c;
  auto validity = OutputsOfCode(h.store(), DX_OUT_FOLDER_UIDVALIDITY);
  ASSERT_EQ(validity.size(), 1u);
  EXPECT_EQ(validity[0].Int(3), 77);
  auto messages = OutputsOfCode(h.store(), DX_OUT_MESSAGE);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[2].Int(3), 3);
  EXPECT_EQ(messages[2].Text(4), "3\\Flagged\\Seen");
  EXPECT_EQ(messages[2].items[5], "three\r\n");
  auto flags = OutputsOfCode(h.store(), DX_OUT_FLAGS);
  ASSERT_EQ(flags.size(), 1u);
  EXPECT_EQ(flags[0].Text(3), "1\\Seen\r\n2\r\n3\\Flagged\\Seen\r\n");
  EXPECT_TRUE(OutputsOfCode(h.store(), DX_OUT_GENERAL_ERROR).empty());
}

// The folder asked for again with the same old state while its new messages came (a second
// look at it before the store took them): they come once, and both flag lists name them. The
// same ask made when no synchronisation ran is answered in full.
TEST(WorkerSync, ASecondSynchronisationAskedWhileTheFirstRanBringsNothingAgain) {
  for (const bool afterRunning : {true, false}) {
    SCOPED_TRACE(afterRunning ? "asked while the first ran" : "asked on its own");
    StrictServer script;
    FakeImapServer server([&](const std::string& t, const std::string& c) { return script(t, c); });
    Harness h(server.address(), "alice", "secret", kPlainLogin);
    QueueSync(h.store(), "INBOX", 0, -1);
    {
      StoreLock lock(h.store().Lock());
      h.store().InQueue().Add(MakeSyncInFolderEntry("INBOX", 0, 77, -1, "F1", afterRunning));
    }
    ASSERT_TRUE(h.RunUntilEmpty());
    EXPECT_EQ(OutputsOfCode(h.store(), DX_OUT_MESSAGE).size(), afterRunning ? 3u : 6u);
    auto flags = OutputsOfCode(h.store(), DX_OUT_FLAGS);
    ASSERT_EQ(flags.size(), 2u);
    EXPECT_EQ(flags[1].Text(3), flags[0].Text(3));
  }
}

TEST(WorkerSync, RefusedFlagPassWritesNoFlagList) {
  // An empty flag list would make the store provider delete every local message.
  StrictServer script;
  script.refuseFlagPass = true;
  FakeImapServer server([&](const std::string& t, const std::string& c) { return script(t, c); });
  Harness h(server.address(), "alice", "secret", kPlainLogin);
  QueueSync(h.store(), "INBOX", 4, 77);
  ASSERT_TRUE(h.RunUntilEmpty());
  EXPECT_TRUE(OutputsOfCode(h.store(), DX_OUT_FLAGS).empty());
  EXPECT_TRUE(OutputsOfCode(h.store(), DX_OUT_GENERAL_ERROR).empty());
}

TEST(WorkerSync, RefusedSearchFallsBackToRangeFetches) {
  StrictServer script;
  script.refuseSearch = true;
  FakeImapServer server([&](const std::string& t, const std::string& c) { return script(t, c); });
  Harness h(server.address(), "alice", "secret", kPlainLogin);
  QueueSync(h.store(), "INBOX", 0, 12);  // another UIDVALIDITY: everything is new
  ASSERT_TRUE(h.RunUntilEmpty());
  bool rangeFetched = false;
  for (const std::string& c : server.commands())
    if (StartsWith(c, "UID FETCH 1:4 (FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[]")) rangeFetched = true;
  EXPECT_TRUE(rangeFetched);
  EXPECT_EQ(OutputsOfCode(h.store(), DX_OUT_MESSAGE).size(), 3u);
}

// UIDs are unsigned 32-bit numbers: a LastSeen of 2^31 or more (what the append of such a
// UID leaves in queued synchronisations) starts the search just below it, not at UID 1.
TEST(WorkerSync, LastSeenOf2To31AndAboveIsAnUnsignedUid) {
  std::atomic<int> searches{0};
  FakeImapServer server([&](const std::string& tag, const std::string& command) -> std::string {
    if (StartsWith(command, "SELECT"))
      return "* 1 EXISTS\r\n* OK [UIDVALIDITY 77] ok\r\n* OK [UIDNEXT 2147483658] ok\r\n" + tag + " OK done\r\n";
    // Searching up from UID 1 would take 43 million steps: cut it short.
    if (StartsWith(command, "UID SEARCH")) return ++searches > 3 ? "DROP" : "* SEARCH\r\n" + tag + " OK done\r\n";
    return tag + " OK done\r\n";
  });
  Harness h(server.address(), "alice", "secret", kPlainLogin);
  QueueSync(h.store(), "INBOX", static_cast<int>(0x80000005u), 77);
  h.worker().RunPass();
  std::vector<std::string> searched;
  for (const std::string& c : server.commands())
    if (StartsWith(c, "UID SEARCH")) searched.push_back(c);
  EXPECT_EQ(searched, std::vector<std::string>{"UID SEARCH CHARSET UTF-8 NOT DELETED UID 2147483652:2147483658"});
  EXPECT_EQ(InputCount(h.store()), 0u);
}

TEST(WorkerFetch, TakesTheLiteralsOwnLengthNotTheClaimedSize) {
  FakeImapServer server([](const std::string& tag, const std::string& command) -> std::string {
    if (StartsWith(command, "SELECT")) return "* OK [UIDVALIDITY 5] ok\r\n* OK [UIDNEXT 9] ok\r\n" + tag + " OK done\r\n";
    if (StartsWith(command, "UID FETCH"))
      return FetchLine(7, "", "short body", 1000000) + FetchLine(8, "", std::string(13000, 'b'), 12) + tag +
             " OK done\r\n";
    return tag + " BAD unexpected\r\n";
  });
  Harness h(server.address(), "alice", "secret", kPlainLogin);
  QueueFetch(h.store(), "INBOX", 5, "7:8");
  ASSERT_TRUE(h.RunUntilEmpty());
  auto inEntry = OutputsOfCode(h.store(), DX_OUT_MESSAGE);
  ASSERT_EQ(inEntry.size(), 1u);
  EXPECT_EQ(inEntry[0].items[5], "short body");
  auto byFile = OutputsOfCode(h.store(), DX_OUT_MESSAGE_BY_FILE);
  ASSERT_EQ(byFile.size(), 1u);
  EXPECT_EQ(arvolin::testing::readFileBytes(byFile[0].Text(5)), std::string(13000, 'b'));
}

// A large message that cannot be kept for a full disk (a tmpfs of its own under the body files;
// root) fails nothing for good: its fetch stays queued, the worker waits as after a failed login
// instead of reading it again at once, and the report names the folder whose disk is full. A
// report nobody heard before the queue program ended goes when it starts again, and the fetch,
// run again with room, brings the message.
TEST(WorkerFetch, AMessageThatCannotBeKeptOnAFullDiskStaysQueuedAndIsToldWithItsFolder) {
  const std::string large = std::string(1500000, 'x') + "\r\nend\r\n";
  FakeImapServer server([&](const std::string& tag, const std::string& command) -> std::string {
    if (StartsWith(command, "SELECT")) return "* OK [UIDVALIDITY 5] ok\r\n* OK [UIDNEXT 9] ok\r\n" + tag + " OK done\r\n";
    if (StartsWith(command, "UID FETCH 7 ")) return FetchLine(7, "", large, large.size()) + tag + " OK done\r\n";
    return tag + " BAD unexpected\r\n";
  });
  Harness h(server.address(), "alice", "secret", kPlainLogin);
  const std::string bodies = h.store().BodyFolder();
  auto disk = std::make_unique<TmpfsMount>(bodies, 256u << 10);
  if (!disk->mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  QueueFetch(h.store(), "INBOX", 5, "7");
  for (int i = 0; i < 5 && OutputsOfCode(h.store(), DX_OUT_GENERAL_ERROR).empty(); ++i) h.worker().RunPass();
  auto errors = OutputsOfCode(h.store(), DX_OUT_GENERAL_ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Int(3), E_IMAP_DISK_FULL);
  EXPECT_EQ(errors[0].Text(4) + "/", bodies);
  EXPECT_EQ(InputCount(h.store()), 1u);
  EXPECT_EQ(h.worker().IsOnline(), 0);
  EXPECT_EQ(h.worker().LastError(), "the disk is full at " + errors[0].Text(4) + "; a command waits for room there");
  EXPECT_TRUE(OutputsOfCode(h.store(), DX_OUT_MESSAGE_BY_FILE).empty());

  h.Restart();
  EXPECT_TRUE(OutputsOfCode(h.store(), DX_OUT_GENERAL_ERROR).empty());
  disk.reset();
  ASSERT_TRUE(h.RunUntilEmpty());
  auto byFile = OutputsOfCode(h.store(), DX_OUT_MESSAGE_BY_FILE);
  ASSERT_EQ(byFile.size(), 1u);
  EXPECT_TRUE(arvolin::testing::readFileBytes(byFile[0].Text(5)) == large);
}

// A large message goes from the connection into its body file as it arrives; one beyond the
// "Message Size Limit MB" setting, from a server that cannot search by size, is passed over on
// its announced size and named as left on the server: nothing of it kept, and no error.
TEST(WorkerFetch, LargeMessagesArriveAsBodyFilesAndOneOverTheSizeLimitIsLeftOnTheServer) {
  const std::string large = std::string(1500000, 'x') + "\r\nend\r\n";
  FakeImapServer server([&](const std::string& tag, const std::string& command) -> std::string {
    if (StartsWith(command, "SELECT")) return "* OK [UIDVALIDITY 5] ok\r\n* OK [UIDNEXT 9] ok\r\n" + tag + " OK done\r\n";
    if (StartsWith(command, "UID FETCH 7 ")) return FetchLine(7, "", large, 12) + tag + " OK done\r\n";
    if (StartsWith(command, "UID FETCH 8 "))
      return "* 8 FETCH (UID 8 BODY[] {" + std::to_string(3u << 20) + "}\r\n" + std::string(3u << 20, 'y') + ")\r\n" +
             tag + " OK done\r\n";
    return tag + " BAD unexpected\r\n";
  });
  MessageSizeLimit limit(2);
  Harness h(server.address(), "alice", "secret", kPlainLogin);
  QueueFetch(h.store(), "INBOX", 5, "8");
  QueueFetch(h.store(), "INBOX", 5, "7");
  for (int i = 0; i < 5 && InputCount(h.store()) > 0; ++i) h.worker().RunPass();
  EXPECT_EQ(InputCount(h.store()), 0u);
  auto byFile = OutputsOfCode(h.store(), DX_OUT_MESSAGE_BY_FILE);
  ASSERT_EQ(byFile.size(), 1u);
  EXPECT_TRUE(arvolin::testing::readFileBytes(byFile[0].Text(5)) == large);
  EXPECT_TRUE(OutputsOfCode(h.store(), DX_OUT_GENERAL_ERROR).empty());
  auto left = OutputsOfCode(h.store(), DX_OUT_MESSAGE_LEFT);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Int(3), 8);
  EXPECT_EQ(left[0].Text(4), std::to_string(3u << 20) + " " + std::to_string(2u << 20));
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(h.store().BodyFolder())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u) << "only the reported message's body file";
}

// One message the server will not hand out, among others it hands out: the synchronisation
// brings the others and fails nothing; asked for by its UID, it is named with the server's words.
TEST(WorkerFetch, AMessageTheServerRefusesIsNamedAndHoldsBackNothing) {
  FakeImapServer server([](const std::string& tag, const std::string& command) -> std::string {
    if (StartsWith(command, "SELECT"))
      return "* OK [UIDVALIDITY 5] ok\r\n* OK [UIDNEXT 10] ok\r\n" + tag + " OK done\r\n";
    if (StartsWith(command, "UID SEARCH")) return "* SEARCH 7 8 9\r\n" + tag + " OK done\r\n";
    if (StartsWith(command, "UID FETCH 7,8,9 (FLAGS INTERNALDATE"))
      return FetchLine(7, "", "seven", 5) + FetchLine(9, "", "nine", 4) + tag +
             " NO Some messages could not be read\r\n";
    if (StartsWith(command, "UID FETCH 8 (FLAGS INTERNALDATE")) return tag + " NO Message 8 is damaged\r\n";
    if (StartsWith(command, "UID FETCH 8 (UID RFC822.SIZE ENVELOPE)"))
      return "* 2 FETCH (UID 8 RFC822.SIZE 1234 ENVELOPE (NIL \"Damaged\" ((\"Bob\" NIL \"bob\" \"example.org\")) NIL "
             "NIL "
             "NIL NIL NIL NIL NIL))\r\n" +
             tag + " OK done\r\n";
    if (StartsWith(command, "UID FETCH 1:10 (FLAGS UID)"))
      return "* 1 FETCH (UID 7 FLAGS ())\r\n* 2 FETCH (UID 8 FLAGS ())\r\n* 3 FETCH (UID 9 FLAGS ())\r\n" + tag +
             " OK done\r\n";
    return tag + " BAD unexpected\r\n";
  });
  Harness h(server.address(), "alice", "secret", kPlainLogin);
  QueueSync(h.store(), "INBOX", 0, -1);
  ASSERT_TRUE(h.RunUntilEmpty());
  std::vector<std::int32_t> came;
  for (const OutEntry& e : OutputsOfCode(h.store(), DX_OUT_MESSAGE)) came.push_back(e.Int(3));
  EXPECT_EQ(came, (std::vector<std::int32_t>{7, 9}));
  EXPECT_EQ(OutputsOfCode(h.store(), DX_OUT_FLAGS).size(), 1u);
  EXPECT_TRUE(OutputsOfCode(h.store(), DX_OUT_GENERAL_ERROR).empty());

  QueueFetch(h.store(), "INBOX", 5, "8");
  ASSERT_TRUE(h.RunUntilEmpty());
  EXPECT_TRUE(OutputsOfCode(h.store(), DX_OUT_GENERAL_ERROR).empty());
  auto left = OutputsOfCode(h.store(), DX_OUT_MESSAGE_LEFT);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Int(3), 8);
  EXPECT_EQ(left[0].Text(4), "1234 0 Message 8 is damaged");
  EXPECT_EQ(left[0].Text(5), "Subject: Damaged\r\nFrom: Bob <bob@example.org>\r\n");
}

// Messages left on the server are cut out of a fetch's UID set, its ranges around them.
TEST(WorkerFetch, UidSetsLoseTheMessagesLeftOnTheServer) {
  const struct {
    const char* set;
    std::set<std::uint32_t> left;
    const char* rest;
  } cases[] = {
      {"4,7,9", {7}, "4,9"},    {"1:10", {1, 5, 10}, "2:4,6:9"}, {"10:1", {5}, "1:4,6:10"},
      {"3:4,8", {3, 4, 8}, ""}, {"1:*,6", {6}, "1:*"},           {"4294967294:4294967295", {4294967295u}, "4294967294"},
      {"2:3", {}, "2:3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    EXPECT_EQ(CKFolderCmd::WithoutUids(c.set, c.left), c.rest);
  }
}

TEST(WorkerResponseCodes, CutCodesAreReadWithinTheirBounds) {
  FakeImapServer server([](const std::string& tag, const std::string& command) -> std::string {
    if (StartsWith(command, "SELECT")) return "* OK [UIDVALIDITY] ok\r\n* OK [UIDNEXT] ok\r\n" + tag + " OK done\r\n";
    if (StartsWith(command, "APPEND")) return tag + " OK [APPENDUID 5] stored\r\n";
    return tag + " BAD unexpected\r\n";
  });
  Harness h(server.address(), "alice", "secret", kPlainLogin);
  QueueAppend(h.store(), "INBOX", "E1", Message("E1", "cut codes"));
  ASSERT_TRUE(h.RunUntilEmpty());
  EXPECT_TRUE(OutputsOfCode(h.store(), DX_OUT_UID).empty());
  EXPECT_TRUE(OutputsOfCode(h.store(), DX_OUT_GENERAL_ERROR).empty());
}

namespace {

// The folder command's response code reader, for the tests.
struct CodeReader : CKFolderCmd {
  using CKFolderCmd::ParseCodeNumber;
};

// A text in a heap block of exactly its length with nothing behind it: reading past its end
// is a heap overflow that AddressSanitizer reports.
class ExactBytes {
 public:
  explicit ExactBytes(std::string_view text) : bytes_(new char[text.size()]), size_(text.size()) {
    if (size_ != 0) std::memcpy(bytes_.get(), text.data(), size_);
  }
  std::string_view view() const { return {bytes_.get(), size_}; }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_;
};

}  // namespace

TEST(WorkerResponseCodes, CodeNumbersComeOnlyFromTheCodesOwnBytes) {
  // Cut codes, each alone in a block of its own size: nothing is read behind them.
  for (const char* cut : {"UIDVALIDITY", "UIDVALIDITY ", "UIDVALIDITY  ", "uidvalidity x"}) {
    SCOPED_TRACE(cut);
    ExactBytes code(cut);
    std::uint32_t value = 12345;
    EXPECT_FALSE(CodeReader::ParseCodeNumber(code.view(), "UIDVALIDITY", &value));
    EXPECT_EQ(value, 12345u);
  }
  for (const char* cut : {"UIDNEXT", "UIDNEXT ", "UIDNEXT  "}) {
    SCOPED_TRACE(cut);
    ExactBytes code(cut);
    std::uint32_t value = 12345;
    EXPECT_FALSE(CodeReader::ParseCodeNumber(code.view(), "UIDNEXT", &value));
    EXPECT_EQ(value, 12345u);
  }
  for (const char* cut : {"APPENDUID", "APPENDUID ", "APPENDUID 5", "APPENDUID 5 ", "APPENDUID  5  "}) {
    SCOPED_TRACE(cut);
    ExactBytes code(cut);
    std::uint32_t validity = 1, uid = 2;
    EXPECT_FALSE(CKAppendCmd::ParseAppendUid(code.view(), &validity, &uid));
    EXPECT_EQ(validity, 1u);
    EXPECT_EQ(uid, 2u);
  }

  // Whole codes whose last digit is the block's last byte.
  std::uint32_t value = 0;
  ExactBytes validity("UIDVALIDITY 77");
  EXPECT_TRUE(CodeReader::ParseCodeNumber(validity.view(), "UIDVALIDITY", &value));
  EXPECT_EQ(value, 77u);
  ExactBytes next("uidnext 4294967295");
  EXPECT_TRUE(CodeReader::ParseCodeNumber(next.view(), "UIDNEXT", &value));
  EXPECT_EQ(value, 4294967295u);
  ExactBytes tooLarge("UIDNEXT 4294967296");
  EXPECT_FALSE(CodeReader::ParseCodeNumber(tooLarge.view(), "UIDNEXT", &value));
  std::uint32_t appendValidity = 0, appendUid = 0;
  ExactBytes appendUidCode("APPENDUID 1234 56");
  EXPECT_TRUE(CKAppendCmd::ParseAppendUid(appendUidCode.view(), &appendValidity, &appendUid));
  EXPECT_EQ(appendValidity, 1234u);
  EXPECT_EQ(appendUid, 56u);

  // A code that ends where more text follows in memory: the number is that of the code alone.
  const std::string longer = "UIDVALIDITY 7788 APPENDUID 5 8";
  value = 0;
  EXPECT_TRUE(CodeReader::ParseCodeNumber(std::string_view(longer).substr(0, 14), "UIDVALIDITY", &value));
  EXPECT_EQ(value, 77u);
  EXPECT_FALSE(CodeReader::ParseCodeNumber(std::string_view(longer).substr(0, 11), "UIDVALIDITY", &value));
  EXPECT_EQ(value, 77u);
  appendValidity = appendUid = 0;
  EXPECT_FALSE(CKAppendCmd::ParseAppendUid(std::string_view(longer).substr(17, 11), &appendValidity, &appendUid));
  EXPECT_EQ(appendUid, 0u);
  EXPECT_TRUE(CKAppendCmd::ParseAppendUid(std::string_view(longer).substr(17), &appendValidity, &appendUid));
  EXPECT_EQ(appendValidity, 5u);
  EXPECT_EQ(appendUid, 8u);
}

// The UIDs of an APPEND of several messages, in their order; any other shape is no answer.
TEST(WorkerResponseCodes, AppendUidSetsNameEveryMessageOnce) {
  struct Case {
    const char* code;
    std::size_t count;
    std::vector<std::uint32_t> uids;  // empty: refused
  } cases[] = {
      {"APPENDUID 9 5", 1, {5}},
      {"APPENDUID 9 5:7", 3, {5, 6, 7}},
      {"APPENDUID 9 5,9:10,12", 4, {5, 9, 10, 12}},
      {"appenduid 9 4294967294:4294967295", 2, {4294967294u, 4294967295u}},
      {"APPENDUID 9 5:7", 2, {}},                // more than were sent
      {"APPENDUID 9 5:6", 3, {}},                // fewer
      {"APPENDUID 9 1:4294967295", 3, {}},       // a hostile range is not expanded
      {"APPENDUID 9 7:5", 3, {}},                // backwards
      {"APPENDUID 9 0:2", 3, {}},                // no UID is 0
      {"APPENDUID 9 5,5", 2, {}},                // a UID named twice
      {"APPENDUID 9 5:6,5", 3, {}},
      {"APPENDUID 9 5:6,6:7", 4, {}},
      {"APPENDUID 9 6,5", 2, {}},                // not ascending
      {"APPENDUID 9 5,", 1, {}},
      {"APPENDUID 9 5 6", 2, {}},
      {"APPENDUID 9", 1, {}},
      {"COPYUID 9 1 5", 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    ExactBytes code(c.code);
    std::vector<std::uint32_t> uids = {1};
    EXPECT_EQ(CKAppendCmd::ParseAppendUids(code.view(), c.count, &uids), !c.uids.empty());
    EXPECT_EQ(uids, c.uids);  // nothing of a refused set is left
  }
}

TEST(WorkerSelect, AlertShowsOneBoxAndFailsTheCommand) {
  auto host = std::make_shared<ScriptedUiHost>();
  ScopedUiHost scoped(host);
  FakeImapServer server([](const std::string& tag, const std::string& command) -> std::string {
    if (StartsWith(command, "SELECT")) return tag + " NO [ALERT] Your quota is exhausted\r\n";
    return tag + " BAD unexpected\r\n";
  });
  Harness h(server.address(), "alice", "secret", kPlainLogin);
  QueueExpunge(h.store(), "INBOX", "F9");
  ASSERT_TRUE(h.RunUntilEmpty());
  auto boxes = host->Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "ZEMTRA Arvolin");
  EXPECT_NE(boxes[0].text.find(":\nYour quota is exhausted"), std::string::npos) << boxes[0].text;
  EXPECT_EQ(boxes[0].type & MB_ICONMASK, MB_ICONWARNING);
  EXPECT_EQ(boxes[0].type & MB_MODEMASK, MB_SYSTEMMODAL);
  auto errors = OutputsOfCode(h.store(), DX_OUT_GENERAL_ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Int(3), E_IMAP_GENERAL_ERROR);
  EXPECT_EQ(errors[0].Text(4), "Your quota is exhausted");
  EXPECT_EQ(errors[0].Int(5), DX_IN_EXPUNGE_FOLDER);
  EXPECT_EQ(errors[0].Text(6), "F9");
}

// The queue program has no screen: a box goes to standard error, where a server's control
// characters could clear or forge what the terminal shows.
TEST(WorkerSelect, AnAlertOnStandardErrorShowsControlCharactersEscaped) {
  ScopedUiHost none(nullptr);
  FakeImapServer server([](const std::string& tag, const std::string& command) -> std::string {
    if (StartsWith(command, "SELECT")) return tag + " NO [ALERT] quota\x1b[2J\x1b]0;forged\x07 \xc2\x9b" "1A full\r\n";
    return tag + " BAD unexpected\r\n";
  });
  Harness h(server.address(), "alice", "secret", kPlainLogin);
  QueueExpunge(h.store(), "INBOX", "F9");
  ::testing::internal::CaptureStderr();
  const bool emptied = h.RunUntilEmpty();
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(emptied);
  EXPECT_NE(printed.find("quota\\x1b[2J\\x1b]0;forged\\x07 \\u009b1A full"), std::string::npos) << printed;
  EXPECT_EQ(printed.find_first_of("\x1b\x07"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("\xc2\x9b"), std::string::npos) << printed;
}

// How a refused SELECT is classified: removed or kept, which code, and the worker's state.
TEST(WorkerClassification, RefusalTextsDecideRemovalAndCode) {
  struct Case {
    const char* answer;
    bool removed;
    int code;
    int state;
  };
  const Case cases[] = {
      {"NO Mailbox does not exist", true, E_IMAP_FOLDER_MISSING, 1},
      {"NO Permission denied for this folder", true, E_IMAP_RIGHTS, 1},
      {"NO permission denied", true, E_IMAP_GENERAL_ERROR, 1},
      {"BAD [CLOSED] IMAP connection lost", false, E_IMAP_OFFLINE, -1},
      {"NO backend connection refused", false, E_IMAP_CONNECTION_ERROR, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    std::string answer = c.answer;
    FakeImapServer server([&](const std::string& tag, const std::string& command) -> std::string {
      if (StartsWith(command, "SELECT")) return tag + " " + answer + "\r\n";
      return tag + " BAD unexpected\r\n";
    });
    Harness h(server.address(), "alice", "secret", kPlainLogin);
    QueueExpunge(h.store(), "INBOX.Gone", "F2");
    h.worker().RunPass();
    EXPECT_EQ(InputCount(h.store()), c.removed ? 0u : 1u);
    EXPECT_EQ(h.worker().IsOnline(), c.state);
    auto errors = OutputsOfCode(h.store(), DX_OUT_GENERAL_ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].Text(2), "INBOX.Gone");
    EXPECT_EQ(errors[0].Int(3), c.code);
  }
}

// A refusal of the command's own call is a failure, reported with the server's words.
TEST(WorkerClassification, RefusedChangesAreReportedNotDropped) {
  struct Case {
    const char* verb;
    std::function<void(CDXMMapstore&)> queue;
    int code;
  };
  const Case cases[] = {
      {"APPEND", [](CDXMMapstore& s) { QueueAppend(s, "INBOX", "E1", Message("E1", "x")); }, DX_IN_APPEND},
      {"UID STORE", [](CDXMMapstore& s) { QueueSetFlagUnder(s, 5, 4, "INBOX", "E1", "\\Seen", true); }, DX_IN_SET_FLAG},
      {"UID STORE", [](CDXMMapstore& s) { QueueDeleteUidsUnder(s, 5, "INBOX", "4", "E1"); }, DX_IN_DELETE_UIDS},
      {"UID FETCH", [](CDXMMapstore& s) { QueueFetch(s, "INBOX", 5, "4"); }, DX_IN_FETCH_MESSAGES},
      {"EXPUNGE", [](CDXMMapstore& s) { QueueExpunge(s, "INBOX"); }, DX_IN_EXPUNGE_FOLDER},
      {"UID SEARCH",
       [](CDXMMapstore& s) {
         KeepSentText(s, "INBOX", "E1", "x", 5);
         QueueDeleteUids(s, "INBOX", "force", "E1");
       },
       DX_IN_DELETE_UIDS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    std::string verb = c.verb;
    FakeImapServer server([&](const std::string& tag, const std::string& command) -> std::string {
      if (StartsWith(command, "SELECT")) return "* OK [UIDVALIDITY 5] ok\r\n" + tag + " OK done\r\n";
      if (StartsWith(command, verb)) return tag + " NO Over quota\r\n";
      return tag + " OK done\r\n";
    });
    Harness h(server.address(), "alice", "secret", kPlainLogin);
    c.queue(h.store());
    h.worker().RunPass();
    EXPECT_EQ(InputCount(h.store()), 0u);
    auto errors = OutputsOfCode(h.store(), DX_OUT_GENERAL_ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].Int(3), E_IMAP_GENERAL_ERROR);
    EXPECT_EQ(errors[0].Text(4), "Over quota");
    EXPECT_EQ(errors[0].Int(5), c.code);
    EXPECT_TRUE(OutputsOfCode(h.store(), DX_OUT_UID).empty());
  }
}

// A change refused with "Mailbox does not exist" after its folder was selected: the folder is
// selected again by name before anything is decided. Under another UIDVALIDITY (made again
// since) the change runs again and is left undone there, with nothing told; under the same one
// the refusal was of something else and is told in the server's words, and the folder is not
// taken for missing.
TEST(WorkerClassification, AFolderRefusedAsMissingIsLookedForByNameFirst) {
  struct Case {
    const char* what;
    int validityAgain;  // of the second SELECT
    int errors, stores;
  };
  const Case cases[] = {
      {"made again", 6, 0, 1},
      {"there as it was", 5, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int selects = 0, stores = 0;
    FakeImapServer server([&](const std::string& tag, const std::string& command) -> std::string {
      if (StartsWith(command, "SELECT")) {
        const int validity = ++selects == 1 ? 5 : c.validityAgain;
        return "* OK [UIDVALIDITY " + std::to_string(validity) + "] ok\r\n" + tag + " OK done\r\n";
      }
      if (StartsWith(command, "UID STORE")) {
        ++stores;
        return tag + " NO Mailbox does not exist\r\n";
      }
      return tag + " OK done\r\n";
    });
    Harness h(server.address(), "alice", "secret", kPlainLogin);
    QueueSetFlagUnder(h.store(), 5, 4, "INBOX.Work", "E1", "\\Seen", true);
    ASSERT_TRUE(h.RunUntilEmpty(5));
    EXPECT_EQ(selects, 2);
    EXPECT_EQ(stores, c.stores);
    auto errors = OutputsOfCode(h.store(), DX_OUT_GENERAL_ERROR);
    ASSERT_EQ(errors.size(), static_cast<std::size_t>(c.errors));
    if (!errors.empty()) {
      EXPECT_EQ(errors[0].Int(3), E_IMAP_GENERAL_ERROR);
      EXPECT_EQ(errors[0].Text(4), "Mailbox does not exist");
    }
  }
}

// The loop goes on without its pause only after a pass that carried out its command: a pass
// that found nothing to do, could not connect, or failed or kept its command rests first, so a
// failing server is never hammered.
TEST(WorkerQueue, OnlyAPassThatCarriedOutItsCommandAsksForTheNextAtOnce) {
  struct Case {
    const char* what;
    std::string selectAnswer;  // "" for no entry at all
    bool worked;
  };
  const Case cases[] = {
      {"empty queue", "", false},
      {"done", "* OK [UIDVALIDITY 5] ok\r\n{tag} OK done\r\n", true},
      {"refused for good", "{tag} NO Mailbox does not exist\r\n", false},
      {"kept: the connection dropped", "* 1 EXISTS\r\nDROP", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeImapServer server([&](const std::string& tag, const std::string& command) -> std::string {
      std::string answer = StartsWith(command, "SELECT") ? c.selectAnswer : "{tag} OK done\r\n";
      for (std::size_t at; (at = answer.find("{tag}")) != std::string::npos;) answer.replace(at, 5, tag);
      return answer;
    });
    Harness h(server.address(), "alice", "secret", kPlainLogin);
    if (!c.selectAnswer.empty()) QueueExpunge(h.store(), "INBOX");
    EXPECT_EQ(h.worker().RunPass(), c.worked);
  }
  // Offline, within the wait before the next attempt: nothing is tried, and the loop rests.
  Harness unreachable("127.0.0.1", "alice", "secret", kPlainLogin);
  QueueExpunge(unreachable.store(), "INBOX");
  unreachable.worker().GoOffline(true);
  EXPECT_FALSE(unreachable.worker().RunPass());
  EXPECT_EQ(InputCount(unreachable.store()), 1u);
}

TEST(WorkerClassification, DroppedConnectionKeepsTheEntryWithoutReport) {
  FakeImapServer server([](const std::string& tag, const std::string& command) -> std::string {
    if (StartsWith(command, "SELECT")) return "* 1 EXISTS\r\nDROP";
    return tag + " BAD unexpected\r\n";
  });
  Harness h(server.address(), "alice", "secret", kPlainLogin);
  QueueSetFlag(h.store(), 3, "INBOX", "E1", "\\Seen", true);
  h.worker().RunPass();
  EXPECT_EQ(InputCount(h.store()), 1u);
  EXPECT_TRUE(Outputs(h.store()).empty());
  EXPECT_EQ(h.worker().IsOnline(), -1);
  EXPECT_TRUE(h.worker().HeadIsRetry());
}

class ShortBodyAppend : public CKAppendCmd {
 public:
  using CKAppendCmd::CKAppendCmd;

 protected:
  std::unique_ptr<StreamBuffer> OpenBody() override { return std::make_unique<ShortSource>(); }
};

TEST(WorkerClassification, AppendWhoseBodyRunsShortIsKeptForTheNextConnection) {
  FakeImapServer server([](const std::string& tag, const std::string& command) -> std::string {
    if (StartsWith(command, "SELECT")) return "* OK [UIDVALIDITY 5] ok\r\n" + tag + " OK done\r\n";
    return tag + " OK done\r\n";
  });
  Harness h(server.address(), "alice", "secret", kPlainLogin);
  int code = 0;
  ASSERT_TRUE(h.worker().ConnectNow(true, &code)) << code;
  ShortBodyAppend append("INBOX", "E1", "", "", "F1", 0, "");
  append.Bind(&h.worker(), &h.worker().Client());
  EXPECT_NE(append.Execute(), 0);
  // The server still waits for the rest of the literal: the connection is gone, and the
  // message with it only until the next one.
  EXPECT_FALSE(h.worker().Client().isConnected());
  EXPECT_FALSE(append.IsFinalError());
  EXPECT_EQ(append.ErrorCode(), E_IMAP_OFFLINE);
}

// The copy an earlier try may have stored goes once the new one is stored: the server never
// holds none of the message, and holds it once in the end.
TEST(WorkerQueue, AppendCutOffBeforeItsAnswerRemovesTheStoredCopyOnceTheNewOneIsStored) {
  std::atomic<int> appends{0};
  FakeImapServer server([&](const std::string& tag, const std::string& command) {
    // The first copy is stored, but the connection breaks before the answer. Beside it lies
    // another program's mail that names the message and is as long, which stays.
    std::map<std::uint32_t, std::string> texts{{6, Message("E1", "Once")}};
    if (appends > 0) texts[7] = Message("E1", "once");
    return FolderOfTexts(tag, command, texts, [&](const std::string& t) {
      return ++appends == 1 ? std::string("DROP") : t + " OK [APPENDUID 5 8] stored\r\n";
    });
  });
  Harness h(server.address(), "alice", "secret", kPlainLogin);
  QueueAppend(h.store(), "INBOX", "E1", Message("E1", "once"));
  ASSERT_TRUE(h.RunUntilEmpty(10));
  std::vector<std::string> order;
  for (const std::string& c : server.commands())
    for (const char* verb : {"APPEND", "UID STORE 7 +FLAGS.SILENT \\Deleted", "UID EXPUNGE 7"})
      if (StartsWith(c, verb)) order.push_back(verb);
  EXPECT_EQ(order, (std::vector<std::string>{"APPEND", "APPEND", "UID STORE 7 +FLAGS.SILENT \\Deleted",
                                             "UID EXPUNGE 7"}));
  auto uids = OutputsOfCode(h.store(), DX_OUT_UID);
  ASSERT_EQ(uids.size(), 1u);
  EXPECT_EQ(uids[0].Int(4), 8);
  EXPECT_EQ(uids[0].Int(5), 5) << "the UID's validity";
  EXPECT_FALSE(h.worker().HeadIsRetry());
  // Both tries are accounted for, one copy kept by its UID and the other gone: nothing is left
  // to prove later.
  EXPECT_EQ(h.store().Copies().Count(), 0u);
}

// A folder of many messages makes each search slow, and a search may only find what is this
// store's own: an append searches where one of its own copies can be, no further. That is an
// append that went up before (in a program that ended, or a try cut short; an entry of an older
// version, which does not count, when it was in the file as the program took it) and one whose
// message has texts kept whose copies are not all known. The store provider's search flag alone
// finds nothing to prove.
TEST(WorkerQueue, AnAppendSearchesOnlyWhereACopyOfItsOwnCanBe) {
  FakeImapServer server([&](const std::string& tag, const std::string& command) -> std::string {
    return FolderOfTexts(tag, command, {}, [](const std::string& t) { return t + " OK [APPENDUID 5 8] stored\r\n"; });
  });
  auto searched = [&server] {
    std::vector<std::string> ids;
    for (const std::string& c : server.commands())
      if (StartsWith(c, "UID SEARCH"))
        for (const char* id : {"\"E1\"", "\"E2\"", "\"E3\"", "\"E4\"", "\"E5\"", "\"E6\""})
          if (c.find(id) != std::string::npos) ids.push_back(id);
    return ids;
  };
  auto olderEntry = [](CDXMMapstore& store, const std::string& id) {
    StoreLock lock(store.Lock());
    const std::string text = Message(id, "older version");
    store.InQueue().Add(EntryBuilder(DX_IN_APPEND, 8)
                            .Text("INBOX")
                            .Text(id)
                            .Bytes(text.data(), text.size())
                            .Text("")
                            .Text("F1")
                            .Int(0)
                            .Text("")
                            .Take());
  };
  {
    Harness h(server.address(), "alice", "secret", kPlainLogin);
    QueueAppend(h.store(), "INBOX", "E1", Message("E1", "sent by a program that ended"));
    SetAppendSent(h.store(), 0, 1, 5);
    h.Restart();
    QueueAppend(h.store(), "INBOX", "E2", Message("E2", "plain"));
    QueueAppend(h.store(), "INBOX", "E3", Message("E3", "flagged only"), "", "F1", DX_AF_FORCE_SEARCH);
    KeepSentText(h.store(), "INBOX", "E4", Message("E4", "an earlier text"), 5);
    QueueAppend(h.store(), "INBOX", "E4", Message("E4", "a later text"));
    ASSERT_TRUE(h.RunUntilEmpty(20));
    // E1's search takes E4's along.
    EXPECT_EQ(searched(), (std::vector<std::string>{"\"E1\"", "\"E4\""}));
    EXPECT_EQ(OutputsOfCode(h.store(), DX_OUT_UID).size(), 4u);
  }
  {
    Harness h(server.address(), "alice", "secret", kPlainLogin);
    olderEntry(h.store(), "E5");
    h.Restart();
    olderEntry(h.store(), "E6");
    ASSERT_TRUE(h.RunUntilEmpty(20));
    EXPECT_EQ(searched(), (std::vector<std::string>{"\"E1\"", "\"E4\"", "\"E5\""}));
    EXPECT_EQ(OutputsOfCode(h.store(), DX_OUT_UID).size(), 2u);
  }
}

// Appends of one folder that each must search share one search of the folder; each removes
// only its own copies, proven by their texts, and a search of another folder, or a retry, is
// made anew. A message that names one of them but is not one of their texts stays, however
// like it is.
TEST(WorkerQueue, PendingSearchesOfOneFolderGoAsOneCommand) {
  std::vector<std::string> searches;
  // The folder: E2's earlier text at 7, E22's mail at 8 (HEADER matches substrings, so "E2"
  // finds it), E5's earlier text at 9, and at 10 a mail naming E2 as long as its text.
  const std::map<std::uint32_t, std::string> held{{7, Message("E2", "old two")},
                                                  {8, Message("E22", "old two")},
                                                  {9, Message("E5", "old five")},
                                                  {10, Message("E2", "Old two")}};
  FakeImapServer server([&](const std::string& tag, const std::string& command) -> std::string {
    if (StartsWith(command, "UID SEARCH")) searches.push_back(command);
    return FolderOfTexts(tag, command, held, [](const std::string& t) { return t + " OK [APPENDUID 5 20] stored\r\n"; });
  });
  Harness h(server.address(), "alice", "secret", kPlainLogin);
  QueueAppend(h.store(), "INBOX", "E1", Message("E1", "first of the program"));
  QueueAppend(h.store(), "INBOX", "E2", Message("E2", "copy at 7"), "", "F1", DX_AF_FORCE_SEARCH);
  QueueAppend(h.store(), "INBOX", "E3", Message("E3", "plain"));
  QueueAppend(h.store(), "INBOX.Other", "E4", Message("E4", "other folder"), "", "F2", DX_AF_FORCE_SEARCH);
  QueueAppend(h.store(), "INBOX", "E5", Message("E5", "copy at 9"), "", "F1", DX_AF_FORCE_SEARCH);
  SetAppendSent(h.store(), 0, 1, 5);  // E1 went up in a program that ended
  KeepSentText(h.store(), "INBOX", "E2", Message("E2", "old two"), 5);
  KeepSentText(h.store(), "INBOX.Other", "E4", Message("E4", "old four"), 5);
  KeepSentText(h.store(), "INBOX", "E5", Message("E5", "old five"), 5);
  h.Restart();
  ASSERT_TRUE(h.RunUntilEmpty(20));
  // The first search covers E1, E2 and E5; E4's folder is searched on its own; E5, after
  // the other folder was selected, once more. Only E2's and E5's own copies go.
  ASSERT_EQ(searches.size(), 3u);
  EXPECT_EQ(searches[0], "UID SEARCH CHARSET US-ASCII OR OR HEADER \"X-ARVO-ENTRYID\" \"E1\" HEADER "
                         "\"X-ARVO-ENTRYID\" \"E2\" HEADER \"X-ARVO-ENTRYID\" \"E5\"");
  EXPECT_EQ(searches[1], "UID SEARCH CHARSET US-ASCII HEADER \"X-ARVO-ENTRYID\" \"E4\"");
  EXPECT_EQ(searches[2], "UID SEARCH CHARSET US-ASCII HEADER \"X-ARVO-ENTRYID\" \"E5\"");
  std::vector<std::string> deletions;
  for (const std::string& c : server.commands())
    if (StartsWith(c, "UID STORE") || StartsWith(c, "UID EXPUNGE")) deletions.push_back(c);
  EXPECT_EQ(deletions, (std::vector<std::string>{"UID STORE 7 +FLAGS.SILENT \\Deleted", "UID EXPUNGE 7",
                                                  "UID STORE 9 +FLAGS.SILENT \\Deleted", "UID EXPUNGE 9"}));
  EXPECT_EQ(OutputsOfCode(h.store(), DX_OUT_UID).size(), 5u);
  // E2's and E5's texts are accounted for. E4's earlier copy was never found, and E1 may have
  // stored a copy as its program ended that no search has seen yet: their texts stay to be
  // proven (E4's with its newer one, the message's own).
  EXPECT_TRUE(h.store().Copies().Group("INBOX", "E2").empty());
  EXPECT_TRUE(h.store().Copies().Group("INBOX", "E5").empty());
  EXPECT_EQ(h.store().Copies().Group("INBOX", "E1").size(), 1u);
  EXPECT_EQ(h.store().Copies().Group("INBOX.Other", "E4").size(), 2u);
}

// The look at the folders that a logon asks for changes nothing on the server: a mail put
// here behind it goes up first, and the look still comes before what waits behind the mail.
TEST(WorkerQueue, AnUploadGoesBeforeTheFolderListItWaitsBehind) {
  struct Case {
    const char* what;
    bool append;
    std::vector<std::string> order;
  };
  const Case cases[] = {
      {"an upload waits", true, {"SELECT", "APPEND", "LSUB", "EXPUNGE"}},
      {"none waits", false, {"LSUB", "SELECT", "EXPUNGE"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeImapServer server([&](const std::string& tag, const std::string& command) {
      return FolderOfTexts(tag, command, {}, [](const std::string& t) { return t + " OK [APPENDUID 5 8] stored\r\n"; });
    });
    Harness h(server.address(), "alice", "secret", kPlainLogin);
    {
      StoreLock lock(h.store().Lock());
      h.store().InQueue().Add(MakeFolderListEntry(0));
    }
    QueueSync(h.store(), "Synced", 0, 5);
    if (c.append) QueueAppend(h.store(), "INBOX", "E1", Message("E1", "put here"));
    QueueExpunge(h.store(), "Archive");
    ASSERT_TRUE(h.RunUntilEmpty(20));
    std::vector<std::string> order;
    for (const std::string& command : server.commands())
      for (const char* verb : {"SELECT", "APPEND", "LSUB", "EXPUNGE"})
        if (StartsWith(command, verb) && (std::string(verb) != "SELECT" || command.find("Synced") != std::string::npos))
          order.push_back(verb);
    EXPECT_EQ(order, c.order);
  }
}

// An append the server refuses (over quota, say) leaves the earlier copy where it is.
TEST(WorkerQueue, ARefusedAppendLeavesTheEarlierCopyOnTheServer) {
  FakeImapServer server([&](const std::string& tag, const std::string& command) {
    return FolderOfTexts(tag, command, {{7, Message("E1", "kept")}},
                         [](const std::string& t) { return t + " NO [OVERQUOTA] Over quota\r\n"; });
  });
  Harness h(server.address(), "alice", "secret", kPlainLogin);
  KeepSentText(h.store(), "INBOX", "E1", Message("E1", "kept"), 5);
  QueueAppend(h.store(), "INBOX", "E1", Message("E1", "too big"), "", "F1", DX_AF_FORCE_SEARCH);
  ASSERT_TRUE(h.RunUntilEmpty(10));
  bool appended = false;
  for (const std::string& c : server.commands()) {
    appended = appended || StartsWith(c, "APPEND");
    EXPECT_FALSE(StartsWith(c, "UID STORE")) << c;
    EXPECT_FALSE(StartsWith(c, "UID EXPUNGE")) << c;
  }
  EXPECT_TRUE(appended);
}

TEST(WorkerQueue, AppendCutOffAndThenSupersededRemovesTheStoredCopy) {
  std::atomic<int> appends{0};
  FakeImapServer server([&](const std::string& tag, const std::string& command) {
    // The first copy is stored, but the connection breaks before the answer.
    std::map<std::uint32_t, std::string> texts;
    if (appends > 0) texts[7] = Message("E1", "first");
    return FolderOfTexts(tag, command, texts, [&](const std::string& t) {
      return ++appends == 1 ? std::string("DROP") : t + " OK [APPENDUID 5 8] stored\r\n";
    });
  });
  Harness h(server.address(), "alice", "secret", kPlainLogin);
  QueueAppend(h.store(), "INBOX", "E1", Message("E1", "first"));
  h.worker().RunPass();
  ASSERT_EQ(InputCount(h.store()), 1u);
  // A newer version of the message is queued while the first try's fate is unknown.
  QueueAppend(h.store(), "INBOX", "E1", Message("E1", "second"));
  ASSERT_TRUE(h.RunUntilEmpty(10));
  // The superseded try's text is kept, and its copy goes once the newer one is stored.
  std::vector<std::string> order;
  for (const std::string& c : server.commands())
    for (const char* verb : {"APPEND", "UID STORE 7 +FLAGS.SILENT \\Deleted", "UID EXPUNGE 7"})
      if (StartsWith(c, verb)) order.push_back(verb);
  EXPECT_EQ(order, (std::vector<std::string>{"APPEND", "APPEND", "UID STORE 7 +FLAGS.SILENT \\Deleted",
                                             "UID EXPUNGE 7"}));
  std::string second;
  for (const std::string& c : server.commands())
    if (StartsWith(c, "APPEND")) second = c;
  EXPECT_NE(second.find("Subject: second"), std::string::npos);
  EXPECT_EQ(h.store().Copies().Count(), 0u);
}

TEST(WorkerQueue, AppendBehindASearchThatTimedOutIsTriedAgainNotDropped) {
  std::atomic<int> searches{0};
  FakeImapServer server([&](const std::string& tag, const std::string& command) -> std::string {
    if (StartsWith(command, "SELECT")) return "* OK [UIDVALIDITY 5] ok\r\n" + tag + " OK done\r\n";
    // The first search of the old copies takes longer than the client waits.
    if (StartsWith(command, "UID SEARCH")) {
      if (++searches == 1) std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      return "* SEARCH\r\n" + tag + " OK done\r\n";
    }
    if (StartsWith(command, "APPEND")) return tag + " OK [APPENDUID 5 9] stored\r\n";
    return tag + " OK done\r\n";
  });
  Harness h(server.address(), "alice", "secret", kPlainLogin);
  h.worker().Client().setTimeouts(2, 5);
  KeepSentText(h.store(), "INBOX", "E1", Message("E1", "an earlier text"), 5);
  QueueAppend(h.store(), "INBOX", "E1", Message("E1", "slow search"), "", "F1", DX_AF_FORCE_SEARCH);
  h.worker().RunPass();
  // The connection that timed out cannot carry the APPEND: the message waits for the next one.
  EXPECT_EQ(InputCount(h.store()), 1u);
  ASSERT_TRUE(h.RunUntilEmpty(20));
  auto uids = OutputsOfCode(h.store(), DX_OUT_UID);
  ASSERT_EQ(uids.size(), 1u);
  EXPECT_EQ(uids[0].Int(4), 9);
  EXPECT_EQ(searches.load(), 2);
}

TEST(WorkerQueue, ChangeBehindACommandThatGotOverATimeOutGoesOutOnANewConnection) {
  // The synchronisation's flag pass takes longer than the client waits; the synchronisation
  // is done without it, but its connection is broken.
  std::atomic<int> flagPasses{0};
  FakeImapServer server([&](const std::string& tag, const std::string& command) -> std::string {
    if (StartsWith(command, "SELECT"))
      return "* 3 EXISTS\r\n* OK [UIDVALIDITY 77] ok\r\n* OK [UIDNEXT 4] ok\r\n" + tag + " OK done\r\n";
    if (StartsWith(command, "UID FETCH") && command.find("(FLAGS UID)") != std::string::npos) {
      if (++flagPasses == 1) std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      return "* 1 FETCH (UID 1 FLAGS (\\Seen))\r\n" + tag + " OK done\r\n";
    }
    return tag + " OK done\r\n";
  });
  Harness h(server.address(), "alice", "secret", kPlainLogin);
  h.worker().Client().setTimeouts(2, 5);
  QueueSync(h.store(), "INBOX", 4, 77);
  QueueSetFlag(h.store(), 3, "INBOX", "E1", "\\Seen", true);
  h.worker().RunPass();
  ASSERT_EQ(InputCount(h.store()), 1u);
  // The flag change never goes out on the broken connection, where it would fail as if
  // refused for good and be lost.
  ASSERT_TRUE(h.RunUntilEmpty(10));
  std::vector<std::string> commands = server.commands();
  EXPECT_EQ(std::count_if(commands.begin(), commands.end(), [](const std::string& c) { return StartsWith(c, "LOGIN "); }),
            2);
  EXPECT_EQ(commands.back(), "UID STORE 3 +FLAGS.SILENT \\Seen");
  EXPECT_TRUE(OutputsOfCode(h.store(), DX_OUT_GENERAL_ERROR).empty());
}

TEST(WorkerQueue, SynchronisationWhoseSearchTimedOutIsTriedAgainNotDropped) {
  std::atomic<int> searches{0};
  StrictServer strict;
  FakeImapServer server([&](const std::string& tag, const std::string& command) -> std::string {
    // The first search for new messages takes longer than the client waits.
    if (StartsWith(command, "UID SEARCH") && ++searches == 1)
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    return strict(tag, command);
  });
  Harness h(server.address(), "alice", "secret", kPlainLogin);
  h.worker().Client().setTimeouts(2, 5);
  QueueSync(h.store(), "INBOX", 0, 77);
  h.worker().RunPass();
  // The fetches that would stand in for the search cannot go out on the broken connection:
  // the synchronisation waits for the next one.
  EXPECT_EQ(InputCount(h.store()), 1u);
  ASSERT_TRUE(h.RunUntilEmpty(10));
  EXPECT_EQ(searches.load(), 2);
  EXPECT_EQ(OutputsOfCode(h.store(), DX_OUT_MESSAGE).size(), 3u);
  EXPECT_EQ(OutputsOfCode(h.store(), DX_OUT_FLAGS).size(), 1u);
}

// A deletion by entry ID ends with an entry that says so, after the answers of the message's
// appends queued before it, naming the copies of its texts that may still show: those that went
// up and that it neither found nor knows by UID. Given up for good, it says so all the same; a
// deletion by UID, or one that names no message, says nothing.
TEST(WorkerQueue, ADeletionByEntryIdTellsItsEndAndTheCopiesThatMayStillShow) {
  struct Case {
    const char* what;
    bool onServer;        // the copy of the text that went up is in the folder
    bool sent;            // a text of the message went up before, its answer never came
    const char* uids;     // the deletion's UID set
    const char* entryId;  // the deletion's message
    bool refused;         // the server refuses the search
    int told;             // the copies that may still show, -1: no entry
  };
  const Case cases[] = {
      {"nothing went up before", false, false, "force", "E1", false, 0},
      {"its copy found and deleted", true, true, "force", "E1", false, 0},
      {"its copy not there yet", false, true, "force", "E1", false, 1},
      {"the search refused for good", true, true, "force", "E1", true, 1},
      {"a deletion by UID", true, true, "7", "E1", false, -1},
      {"no message named", true, true, "force", "", false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::map<std::uint32_t, std::string> texts;
    if (c.onServer) texts[7] = Message("E1", "sent");
    FakeImapServer server([&](const std::string& tag, const std::string& command) -> std::string {
      if (c.refused && StartsWith(command, "UID SEARCH")) return tag + " NO Over quota\r\n";
      return FolderOfTexts(tag, command, texts,
                           [](const std::string& t) { return t + " OK [APPENDUID 5 9] stored\r\n"; });
    });
    Harness h(server.address(), "alice", "secret", kPlainLogin);
    if (c.sent) KeepSentText(h.store(), "INBOX", "E1", Message("E1", "sent"), 5);
    QueueAppend(h.store(), "INBOX", "E1", Message("E1", "changed"));
    QueueDeleteUidsUnder(h.store(), 5, "INBOX", c.uids, c.entryId);
    ASSERT_TRUE(h.RunUntilEmpty(10));
    const std::vector<OutEntry> out = Outputs(h.store());
    std::vector<OutEntry> done = OutputsOfCode(h.store(), DX_OUT_DELETION_DONE);
    if (c.told < 0) {
      EXPECT_TRUE(done.empty());
      continue;
    }
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].Text(2), "E1");
    EXPECT_EQ(done[0].Text(3), "INBOX");
    EXPECT_EQ(done[0].Int(4), c.told);
    EXPECT_EQ(done[0].Text(5), "F1");
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back().Code(), DX_OUT_DELETION_DONE) << "an answer of an append came after the deletion's end";
    EXPECT_EQ(OutputsOfCode(h.store(), DX_OUT_UID).size(), 1u);
  }
}

TEST(WorkerQueue, ForcedDeleteCutOffBeforeItsSearchIsTriedAgain) {
  std::atomic<int> searches{0};
  FakeImapServer server([&](const std::string& tag, const std::string& command) -> std::string {
    if (StartsWith(command, "UID SEARCH") && ++searches == 1) return "DROP";
    return FolderOfTexts(tag, command, {{7, Message("E1", "sent")}}, [](const std::string& t) { return t + " OK\r\n"; });
  });
  Harness h(server.address(), "alice", "secret", kPlainLogin);
  KeepSentText(h.store(), "INBOX", "E1", Message("E1", "sent"), 5);
  QueueDeleteUids(h.store(), "INBOX", "force", "E1");
  h.worker().RunPass();
  // The copy is still on the server: the deletion must not count as done.
  EXPECT_EQ(InputCount(h.store()), 1u);
  ASSERT_TRUE(h.RunUntilEmpty(10));
  bool expunged = false;
  for (const std::string& c : server.commands()) expunged = expunged || StartsWith(c, "UID EXPUNGE 7");
  EXPECT_TRUE(expunged);
  EXPECT_TRUE(OutputsOfCode(h.store(), DX_OUT_GENERAL_ERROR).empty());
}

// Arguments no command may carry are reported as bad arguments before anything is sent: the
// entry goes, the worker stays online, and what is queued behind goes out on the same
// connection.
TEST(WorkerClassification, BadArgumentsAreReportedAsSuchAndKeepTheConnection) {
  struct Case {
    const char* what;
    std::function<void(CDXMMapstore&)> queue;
    int code;
    const char* neverSent;  // nothing holding this went out
  };
  const std::string longName(10 << 20, 'n');
  const Case cases[] = {
      {"flags with a line break", [](CDXMMapstore& s) { QueueSetFlag(s, 4, "INBOX", "E1", "\\Seen\r\nX", true); },
       DX_IN_SET_FLAG, "\\Seen"},
      {"flags that are no flags", [](CDXMMapstore& s) { QueueSetFlag(s, 4, "INBOX", "E1", "(\\Seen", true); },
       DX_IN_SET_FLAG, "(\\Seen"},
      {"append flags that are no flags", [](CDXMMapstore& s) { QueueAppend(s, "INBOX", "E1", "x", "\\Seen)"); },
       DX_IN_APPEND, "APPEND"},
      {"a UID set that is no set", [](CDXMMapstore& s) { QueueDeleteUids(s, "INBOX", "1,abc", "E1"); },
       DX_IN_DELETE_UIDS, "abc"},
      {"a UID set holding 0", [](CDXMMapstore& s) { QueueFetch(s, "INBOX", 5, "0:4"); }, DX_IN_FETCH_MESSAGES, "0:4"},
      {"a submit time with a line break",
       [](CDXMMapstore& s) { QueueAppend(s, "INBOX", "E1", "x", "", "F1", 0, "1-Jan-2006 10:00:00 +0100\r\nX"); },
       DX_IN_APPEND, "APPEND"},
      {"a 10 MB folder name", [&](CDXMMapstore& s) { QueueExpunge(s, longName); }, DX_IN_EXPUNGE_FOLDER, "nnnn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeImapServer server([&](const std::string& tag, const std::string& command) -> std::string {
      if (StartsWith(command, "SELECT")) return "* OK [UIDVALIDITY 5] ok\r\n" + tag + " OK done\r\n";
      if (command.find("abc") != std::string::npos || command.find(" 0:") != std::string::npos)
        return tag + " BAD Invalid sequence in command, please reconnect\r\n";
      return tag + " OK done\r\n";
    });
    Harness h(server.address(), "alice", "secret", kPlainLogin);
    c.queue(h.store());
    QueueExpunge(h.store(), "INBOX");
    ASSERT_TRUE(h.RunUntilEmpty(5));
    auto errors = OutputsOfCode(h.store(), DX_OUT_GENERAL_ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].Int(3), E_IMAP_GENERAL_ERROR);
    EXPECT_EQ(errors[0].Int(5), c.code);
    EXPECT_EQ(h.worker().IsOnline(), 1);
    std::vector<std::string> commands = server.commands();
    EXPECT_EQ(std::count_if(commands.begin(), commands.end(), [](const std::string& x) { return StartsWith(x, "LOGIN"); }),
              1);
    for (const std::string& x : commands)
      EXPECT_TRUE(StartsWith(x, "LOGIN") || x.find(c.neverSent) == std::string::npos) << x.substr(0, 80);
  }
}

// A response the reader refuses as malformed (here a literal of 4 GiB) answers the command
// with an error entry and drops it; connections that fail right after their login back off
// like failed logins instead of reconnecting many times a second.
TEST(WorkerFaults, MalformedAnswersDropTheCommandAndReconnectsBackOff) {
  FakeImapServer server([](const std::string& tag, const std::string& command) -> std::string {
    if (StartsWith(command, "SELECT"))
      return "* 1 EXISTS\r\n* OK [UIDVALIDITY 5] ok\r\n* OK [UIDNEXT 2] ok\r\n" + tag + " OK done\r\n";
    if (StartsWith(command, "UID SEARCH")) return "* SEARCH 1\r\n" + tag + " OK done\r\n";
    if (StartsWith(command, "UID FETCH")) return "* 1 FETCH (UID 1 BODY[] {4294967296}\r\n";
    return tag + " OK done\r\n";
  });
  Harness h(server.address(), "alice", "secret", kPlainLogin);
  QueueSync(h.store(), "INBOX", 0, 5);
  QueueFetch(h.store(), "INBOX", 5, "1");
  QueueFetch(h.store(), "INBOX", 5, "2");  // another message: the same one is not asked for twice
  auto logins = [&] {
    std::vector<std::string> commands = server.commands();
    return std::count_if(commands.begin(), commands.end(), [](const std::string& x) { return StartsWith(x, "LOGIN"); });
  };
  for (int i = 0; i < 20; ++i) h.worker().RunPass();
  // The synchronisation and the first fetch are answered and dropped; the second fetch waits
  // for the next try, a minute on.
  auto errors = OutputsOfCode(h.store(), DX_OUT_GENERAL_ERROR);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].Int(5), DX_IN_SYNC_IN_FOLDER);
  EXPECT_EQ(errors[1].Int(5), DX_IN_FETCH_MESSAGES);
  EXPECT_EQ(InputCount(h.store()), 1u);
  EXPECT_EQ(logins(), 2);
  EXPECT_EQ(h.worker().IsOnline(), 0);
  h.Advance(61);
  ASSERT_TRUE(h.RunUntilEmpty(5));
  EXPECT_EQ(logins(), 3);
}

// Dropping the queued appends of a message edits the queue under the store lock, but the
// server's search for its copies runs without it: the store's other callers go on meanwhile.
TEST(WorkerQueue, ForcedDeleteHoldsNoStoreLockWhileTheServerAnswers) {
  std::promise<void> searching, answer;
  std::shared_future<void> released = answer.get_future().share();
  std::atomic<bool> told{false};
  FakeImapServer server([&](const std::string& tag, const std::string& command) -> std::string {
    if (StartsWith(command, "SELECT")) return "* OK [UIDVALIDITY 5] ok\r\n" + tag + " OK done\r\n";
    if (StartsWith(command, "UID SEARCH")) {
      if (!told.exchange(true)) searching.set_value();
      released.wait_for(std::chrono::seconds(10));
      return "* SEARCH\r\n" + tag + " OK done\r\n";
    }
    return tag + " OK done\r\n";
  });
  Harness h(server.address(), "alice", "secret", kPlainLogin);
  KeepSentText(h.store(), "INBOX", "E1", Message("E1", "sent"), 5);
  QueueAppend(h.store(), "INBOX", "E1", Message("E1", "old"));
  QueueDeleteUids(h.store(), "INBOX", "force", "E1");
  {
    StoreLock lock(h.store().Lock());
    h.store().InQueue().Remove(0);  // the append was taken; the deletion is at the head
  }
  QueueAppend(h.store(), "INBOX", "E1", Message("E1", "pending"));
  std::thread worker([&] { h.worker().RunPass(); });
  ASSERT_EQ(searching.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto size = std::async(std::launch::async, [&] {
    int n = -1;
    h.queue().GetOutgoingQueueSize(&n);
    return n;
  });
  bool answered = size.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  answer.set_value();
  worker.join();
  EXPECT_TRUE(answered) << "the store's methods waited for the server";
  EXPECT_EQ(size.get(), 1);  // the deletion; the pending append of the message is gone
  EXPECT_EQ(InputCount(h.store()), 0u);
}

// A by-file append removes its body file only after its entry: a crash in between finds the
// entry with its body and sends it again, instead of reporting a delivered message as lost.
TEST(WorkerQueue, ByFileAppendKeepsItsBodyUntilItsEntryIsGone) {
  FakeImapServer server([](const std::string& tag, const std::string& command) -> std::string {
    if (StartsWith(command, "SELECT")) return "* OK [UIDVALIDITY 5] ok\r\n" + tag + " OK done\r\n";
    if (StartsWith(command, "APPEND")) return tag + " OK [APPENDUID 5 9] stored\r\n";
    return tag + " OK done\r\n";
  });
  Harness h(server.address(), "alice", "secret", kPlainLogin);
  QueueAppend(h.store(), "INBOX", "E1", Message("E1", "large", 20000));
  ASSERT_EQ(InputEntry(h.store(), 0).Int(0), DX_IN_APPEND_BY_FILE);
  const std::string body = InputEntry(h.store(), 0).Text(3);
  int code = 0;
  ASSERT_TRUE(h.worker().ConnectNow(true, &code)) << code;
  {
    // The program dies right after the server stored the message.
    std::unique_ptr<CKmailppCommand> command = h.worker().CreateCommand();
    ASSERT_TRUE(command);
    EXPECT_EQ(command->Execute(), 0);
    EXPECT_TRUE(std::filesystem::exists(body));
  }
  ASSERT_TRUE(h.RunUntilEmpty(5));
  EXPECT_TRUE(OutputsOfCode(h.store(), DX_OUT_GENERAL_ERROR).empty());
  EXPECT_EQ(OutputsOfCode(h.store(), DX_OUT_UID).size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(body));
}

// Entries no command can be made of (no command for the code, items missing or of the wrong
// size) leave the queue for files beside it, are traced, and each is told once, with the
// folder it still names; what waits behind them runs.
TEST(WorkerQueue, EntriesNoCommandCanBeMadeOfAreKeptAsideAndToldOnce) {
  std::vector<std::string> traced;
  SetStoreDiagnosticSink([&](const std::string& line) { traced.push_back(line); });
  struct Restore {
    ~Restore() { SetStoreDiagnosticSink(nullptr); }
  } restore;
  FakeImapServer server([](const std::string& tag, const std::string&) { return tag + " OK done\r\n"; });
  Harness h(server.address(), "alice", "secret", kPlainLogin);
  const std::string body = Message("U1", "kept");
  {
    // The append's flags item is 2 bytes where 4 belong.
    StoreLock lock(h.store().Lock());
    h.store().InQueue().Add(EntryBuilder(DX_IN_APPEND, 8)
                                .Text("INBOX.Work")
                                .Text("U1")
                                .Bytes(body.data(), body.size())
                                .Text("")
                                .Text("FW")
                                .Bool(0)
                                .Text("")
                                .Take());
  }
  QueueCode(h.store(), 6);
  QueueCode(h.store(), DX_IN_LOGIN);
  QueueCode(h.store(), 99);
  QueueCode(h.store(), DX_IN_GET_ACL);
  QueueExpunge(h.store(), "INBOX", "FI");
  for (int i = 0; i < 10; ++i) h.worker().RunPass();
  EXPECT_EQ(InputCount(h.store()), 0u);
  const std::vector<std::string> commands = server.commands();
  EXPECT_EQ(std::count_if(commands.begin(), commands.end(), [](const std::string& c) { return StartsWith(c, "EXPUNGE"); }),
            1);

  auto errors = OutputsOfCode(h.store(), DX_OUT_GENERAL_ERROR);
  ASSERT_EQ(errors.size(), 5u);
  EXPECT_EQ(errors[0].Int(5), DX_IN_APPEND);
  EXPECT_EQ(errors[0].Int(3), E_IMAP_GENERAL_ERROR);
  EXPECT_EQ(errors[0].Text(2), "INBOX.Work");
  EXPECT_EQ(errors[0].Text(6), "FW");
  const std::vector<std::int32_t> codes = {6, DX_IN_LOGIN, 99, DX_IN_GET_ACL};
  for (std::size_t i = 0; i < codes.size(); ++i) EXPECT_EQ(errors[i + 1].Int(5), codes[i]);

  std::vector<std::string> kept;
  for (const auto& file : std::filesystem::directory_iterator(h.folder()))
    if (file.path().filename().string().rfind("queue.dat.unreadable-", 0) == 0) kept.push_back(file.path().string());
  ASSERT_EQ(kept.size(), 5u);
  std::size_t named = errors[0].Text(4).find("kept in ");
  ASSERT_NE(named, std::string::npos) << errors[0].Text(4);
  const std::string appendFile = errors[0].Text(4).substr(named + 8);
  EXPECT_NE(std::find(kept.begin(), kept.end(), appendFile), kept.end()) << appendFile;
  const std::string content = arvolin::testing::readFileBytes(appendFile);
  EXPECT_NE(content.find(std::string("\n2 3\nU1\0\n", 9)), std::string::npos);
  EXPECT_NE(content.find(body), std::string::npos);
  EXPECT_EQ(std::filesystem::status(appendFile).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(std::count_if(traced.begin(), traced.end(),
                          [](const std::string& l) { return l.find("cannot be read") != std::string::npos; }),
            5);
}

TEST(WorkerConnect, TlsWhenPossibleNeverFallsBackAfterAFailedHandshake) {
  FakeImapServer server([](const std::string& tag, const std::string&) { return tag + " OK done\r\n"; });
  server.setStartTlsGarbage(true);
  Harness h(server.address(), "alice", "secret", MakeLogonFlags(DX_SECURITY_TLS_POSSIBLE, false, DX_AUTH_LOGON));
  QueueExpunge(h.store(), "INBOX");
  h.worker().RunPass();
  EXPECT_EQ(h.worker().IsOnline(), 0);
  auto errors = OutputsOfCode(h.store(), DX_OUT_GENERAL_ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Int(3), E_IMAP_TLS_FAILED);
  EXPECT_EQ(errors[0].Int(5), DX_IN_LOGIN);
  EXPECT_EQ(server.received().find("LOGIN"), std::string::npos);
  EXPECT_EQ(server.received().find("secret"), std::string::npos);
}

TEST(WorkerConnect, TlsWhenPossibleUsesPlainTextWhenStartTlsIsNotOffered) {
  FakeImapServer server([](const std::string& tag, const std::string& command) -> std::string {
    if (StartsWith(command, "STARTTLS")) return tag + " BAD unknown command\r\n";
    return tag + " OK done\r\n";
  });
  Harness h(server.address(), "alice", "secret", MakeLogonFlags(DX_SECURITY_TLS_POSSIBLE, false, DX_AUTH_LOGON));
  QueueExpunge(h.store(), "INBOX");
  ASSERT_TRUE(h.RunUntilEmpty());
  EXPECT_EQ(h.worker().IsOnline(), 1);
  EXPECT_NE(server.received().find("LOGIN alice"), std::string::npos);
}

// TLS required of a server that offers no STARTTLS: the account's test and the worker's own
// login say so, and what to set instead; nothing goes out in the clear.
TEST(WorkerConnect, TlsRequiredOfAServerWithoutStartTlsIsToldInWords) {
  FakeImapServer server([](const std::string& tag, const std::string& command) -> std::string {
    if (StartsWith(command, "STARTTLS")) return tag + " BAD unknown command\r\n";
    return tag + " OK done\r\n";
  });
  const int flags = MakeLogonFlags(DX_SECURITY_USE_TLS, false, DX_AUTH_LOGON);
  const std::string words =
      "the server offers no STARTTLS, and imap-security TLS requires it; set imap-security None to connect without "
      "encryption, or SSL for port 993";
  QueueWorker tester;
  std::string text;
  EXPECT_EQ(tester.TestImapCredentials(Utf8ToUtf16(server.address()), u"alice", u"secret", flags, &text),
            E_IMAP_TLS_FAILED);
  EXPECT_EQ(text, server.address() + ":143: " + words);

  Harness h(server.address(), "alice", "secret", flags);
  QueueExpunge(h.store(), "INBOX");
  h.worker().RunPass();
  auto errors = OutputsOfCode(h.store(), DX_OUT_GENERAL_ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Int(3), E_IMAP_TLS_FAILED);
  EXPECT_EQ(errors[0].Text(4), words);
  EXPECT_EQ(h.worker().LastError(), server.address() + ":143: " + words);
  EXPECT_EQ(server.received().find("LOGIN"), std::string::npos);
}

TEST(WorkerConnect, UnreachableServerRetriesOnlyAfterSixtySeconds) {
  // Nothing listens on this address.
  Harness h(arvolin::testing::loopbackAddressForProcess(2), "alice", "secret", kPlainLogin);
  QueueExpunge(h.store(), "INBOX");
  QueueSync(h.store(), "INBOX", 0, -1);  // waits too, but changes nothing on the server
  h.worker().RunPass();
  h.worker().RunPass();
  h.Advance(60);
  h.worker().RunPass();
  auto errors = OutputsOfCode(h.store(), DX_OUT_GENERAL_ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Text(2), "dummy");
  EXPECT_EQ(errors[0].Int(3), E_IMAP_CONNECTION_FAILED);
  EXPECT_EQ(errors[0].Text(4), "unknown error");
  EXPECT_EQ(errors[0].Int(5), DX_IN_LOGIN);
  EXPECT_EQ(h.worker().IsOnline(), 0);
  h.Advance(1);
  h.worker().RunPass();
  EXPECT_EQ(OutputsOfCode(h.store(), DX_OUT_GENERAL_ERROR).size(), 2u);
  EXPECT_EQ(InputCount(h.store()), 2u);
  // Why the entry waits, and since the first failed try, not the last.
  int state = -1, seconds = -1, unreachable = 0, changes = -1;
  char* why = nullptr;
  ASSERT_EQ(h.queue().GetConnectionState(&state, &seconds, &unreachable, &changes, &why), S_OK);
  CoTaskMemPtr<char> held(why);
  EXPECT_EQ(state, 0);
  EXPECT_EQ(seconds, 61);
  EXPECT_EQ(unreachable, E_IMAP_CONNECTION_FAILED);
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(StartsWith(why, "cannot connect to " + arvolin::testing::loopbackAddressForProcess(2) + ":143: ")) << why;
  EXPECT_GT(std::strlen(why), std::strlen("cannot connect to :143: ") + arvolin::testing::loopbackAddressForProcess(2).size())
      << why;

  // Cleared stay-online: no attempt at all.
  h.worker().SetStayOnline(false);
  h.Advance(100);
  h.worker().RunPass();
  EXPECT_EQ(OutputsOfCode(h.store(), DX_OUT_GENERAL_ERROR).size(), 2u);
  // Back on after more than a minute: the next pass tries.
  h.worker().SetStayOnline(true);
  h.worker().RunPass();
  EXPECT_EQ(OutputsOfCode(h.store(), DX_OUT_GENERAL_ERROR).size(), 3u);
  // New credentials through the queue object reach the worker at once, without an entry,
  // and let it try again right away.
  EXPECT_EQ(h.queue().SetCredentials(arvolin::testing::loopbackAddressForProcess(2).c_str(), "alice", "other",
                                     kPlainLogin, 0),
            S_OK);
  EXPECT_EQ(h.worker().Password(0), "other");
  EXPECT_EQ(InputCount(h.store()), 2u);
  h.worker().RunPass();
  EXPECT_EQ(OutputsOfCode(h.store(), DX_OUT_GENERAL_ERROR).size(), 4u);
}

TEST(WorkerConnect, ConnectionServicesLeaveOrSetTheStateAsTheySay) {
  FakeImapServer server([](const std::string& tag, const std::string&) { return tag + " OK done\r\n"; });
  Harness h(server.address(), "alice", "secret", kPlainLogin);
  // A trial connection and a direct connection leave the worker's own state alone.
  EXPECT_TRUE(h.worker().CanConnect());
  Imap4Client direct;
  EXPECT_TRUE(h.worker().OpenDirectConnection(direct));
  EXPECT_TRUE(direct.isConnected());
  direct.logout();
  direct.disconnect();
  EXPECT_EQ(h.worker().IsOnline(), -1);

  int code = -1;
  EXPECT_TRUE(h.worker().ConnectNow(false, &code));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(h.worker().IsOnline(), 1);
  EXPECT_EQ(h.worker().HierarchyDelimiter(false), '.');
  h.worker().GoOffline(true);
  EXPECT_EQ(h.worker().IsOnline(), 0);
  EXPECT_FALSE(h.worker().Client().isConnected());
  h.worker().SetStayOnline(false);
  EXPECT_FALSE(h.worker().ConnectNow(true, &code));
  EXPECT_FALSE(h.worker().CanConnect());
}

TEST(WorkerConnect, NilDelimiterReadsAsSlash) {
  FakeImapServer server([](const std::string& tag, const std::string&) { return tag + " OK done\r\n"; });
  server.setListDelimiter("NIL");
  Harness h(server.address(), "alice", "secret", kPlainLogin);
  int code = 0;
  ASSERT_TRUE(h.worker().ConnectNow(false, &code));
  EXPECT_EQ(h.worker().HierarchyDelimiter(false), '/');
}

TEST(WorkerSettings, NewImapServerOnARunningWorkerQueuesOneReconnect) {
  Harness h(arvolin::testing::loopbackAddressForProcess(2), "alice", "secret", kPlainLogin);
  h.worker().SetStayOnline(false);  // the thread must not work the queue meanwhile
  QueueExpunge(h.store(), "INBOX");
  h.worker().SetServer("other", "bob", "pw", kPlainLogin, 0);
  EXPECT_EQ(InputCount(h.store()), 1u);  // not started yet: nothing queued
  ASSERT_EQ(h.worker().Start(), 0);
  h.worker().SetServer("third", "bob", "pw", kPlainLogin, 0);
  h.worker().SetServer("smtp", "bob", "pw", kPlainLogin, 1);
  ASSERT_EQ(InputCount(h.store()), 2u);
  EXPECT_EQ(InputEntry(h.store(), 1).Int(0), DX_IN_RECONNECT);
  EXPECT_EQ(h.worker().ServerName(0), "third");
  EXPECT_EQ(h.worker().ServerName(1), "smtp");
}

TEST(WorkerThread, StartsStopsAndDropsOnlyTokenAnswers) {
  Harness h(arvolin::testing::loopbackAddressForProcess(2), "alice", "secret", kPlainLogin);
  for (std::int32_t token : {7, 0, 9}) {
    CDXlist entry(3);
    entry.Add(MakeIntItem(token == 7 ? DX_OUT_ACLS : DX_OUT_GENERAL_ERROR));
    entry.Add(MakeIntItem(token));
    entry.Add(MakeTextItem("x"));
    StoreLock lock(h.store().Lock());
    h.store().OutQueue().Add(entry);
  }
  h.worker().DropTokenAnswers();
  auto left = Outputs(h.store());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Int(1), 0);

  EXPECT_EQ(h.worker().Start(), 0);
  EXPECT_EQ(h.worker().Start(), -1);
  EXPECT_TRUE(h.worker().Running());
  h.worker().Stop();
  EXPECT_FALSE(h.worker().Running());
  EXPECT_EQ(h.worker().Store(), nullptr);

  // A worker that was never started stops at once.
  QueueWorker idle;
  idle.Stop();
  EXPECT_FALSE(idle.Running());
}

TEST(WorkerThread, WorkersStartedTogetherStopApart) {
  FakeImapServer server([](const std::string& tag, const std::string&) { return tag + " OK done\r\n"; });
  Harness first(server.address(), "alice", "secret", kPlainLogin);
  Harness second(server.address(), "alice", "secret", kPlainLogin);
  // One thread, one second: the usual start of several stores.
  ASSERT_EQ(first.worker().Start(), 0);
  ASSERT_EQ(second.worker().Start(), 0);
  first.worker().Stop();
  // The second worker's thread still carries out what is queued.
  QueueSetFlag(second.store(), 3, "INBOX", "E1", "\\Seen", true);
  EXPECT_TRUE(WaitFor([&] { return InputCount(second.store()) == 0; }, std::chrono::seconds(10)));
  second.worker().Stop();
}

TEST(WorkerThread, StopReturnsWhenTheThreadCouldNotBeCreated) {
  // Every thread created from here on asks for more stack than the address space holds, so
  // that creating the worker's thread fails as it does when the system has no room left.
  pthread_attr_t saved;
  ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
  pthread_attr_t huge;
  ASSERT_EQ(pthread_attr_init(&huge), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&huge, std::size_t{1} << 60), 0);
  ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
  auto worker = std::make_unique<QueueWorker>();
  int started = worker->Start();
  EXPECT_EQ(pthread_setattr_default_np(&saved), 0);
  pthread_attr_destroy(&huge);
  pthread_attr_destroy(&saved);
  ASSERT_EQ(started, -1);
  EXPECT_FALSE(worker->Running());

  // Stop runs on a thread of its own, so that a Stop waiting for ever fails the test instead
  // of hanging it.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> stopped = done->get_future();
  std::thread([worker = worker.get(), done] {
    worker->Stop();
    done->set_value();
  }).detach();
  if (stopped.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    // The stopping thread still uses the worker (and so would its destructor): leave it.
    static_cast<void>(worker.release());
    FAIL() << "Stop waits for a thread that was never created";
  }
  EXPECT_FALSE(worker->Running());
}

// A box that lets the user act on the tray while it is open, as a real one does.
class TrayWhileBoxIsOpen : public ScriptedUiHost {
 public:
  std::function<void()> action;
  int ShowMessageBox(const MessageBoxRequest& box) override {
    if (action) std::exchange(action, nullptr)();
    return ScriptedUiHost::ShowMessageBox(box);
  }
};

TEST(WorkerThread, TrayOfflineAndConnectDuringACommandLeaveItsAnswersAlone) {
  FakeImapServer server([](const std::string& tag, const std::string& command) -> std::string {
    if (StartsWith(command, "SELECT"))
      return "* NO [ALERT] Maintenance at noon\r\n* OK [UIDVALIDITY 5] ok\r\n" + tag + " OK done\r\n";
    return tag + " OK done\r\n";
  });
  Harness h(server.address(), "alice", "secret", kPlainLogin);
  QueueSetFlagUnder(h.store(), 5, 3, "INBOX", "E1", "\\Seen", true);
  auto host = std::make_shared<TrayWhileBoxIsOpen>();
  ScopedUiHost scoped(host);
  // The alert stops the worker in the middle of reading the SELECT's answers; meanwhile the
  // user goes offline and connects again from the tray.
  bool connected = true;
  host->action = [&] {
    std::thread tray([&] {
      h.worker().GoOffline(true);
      int code = 0;
      connected = h.worker().ConnectNow(true, &code);
    });
    tray.join();
  };
  h.worker().RunPass();
  // The command's connection was cut under it and not replaced: it stays for the next login.
  EXPECT_FALSE(connected);
  EXPECT_EQ(InputCount(h.store()), 1u);
  EXPECT_EQ(h.worker().IsOnline(), 0);
  h.Advance(61);
  ASSERT_TRUE(h.RunUntilEmpty(5));
  EXPECT_EQ(server.commands().back(), "UID STORE 3 +FLAGS.SILENT \\Seen");
}

TEST(WorkerSettings, ReadersSeeWholeValuesWhileCredentialsChange) {
  QueueWorker worker;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) {
      std::string server = (i % 2 != 0) ? std::string(200, 'a') : std::string("b");
      worker.SetImapCredentials(server.c_str(), server.c_str(), "pw", i);
    }
    done = true;
  });
  int mixed = 0;
  while (!done) {
    std::string s = worker.ServerName(0);
    if (!(s == "b" || s == std::string(200, 'a') || s.empty())) ++mixed;
  }
  writer.join();
  EXPECT_EQ(mixed, 0);
}
