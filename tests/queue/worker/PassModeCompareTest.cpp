// The pipelined pass loop against the lockstep one on the same work, each on the worker's own
// thread: every output entry, in order, and the server's end state are the same. The one
// difference allowed: a message that two neighbouring synchronisation steps both fetch (the
// steps share their border UID) was reported twice in lockstep and is reported once now.
//
// Synchronisation runs over folders of every shape that matters to the steps (empty, one
// message, 50, 51, 10,000, holes in the UID range) on Cyrus, and on a scripted peer that
// refuses SEARCH; an upload of 1,000 mixed commands runs on Cyrus.
#include "WorkerTestSupport.h"

#include "servers/cyrus/CyrusServer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

using namespace workertest;
using arvolin::testing::CyrusAccount;
using arvolin::testing::CyrusServer;
using PassMode = QueueWorker::PassMode;

namespace {

// Cyrus writes each message with fsync; on a memory file system the folders of 10,000 messages
// are filled in seconds. Set before the process's instance starts (one process per test).
[[maybe_unused]] const bool kSpoolInMemory = [] {
  struct stat st {};
  if (std::getenv("TMPDIR") == nullptr && ::stat("/dev/shm", &st) == 0 && (st.st_mode & S_IXOTH))
    ::setenv("TMPDIR", "/dev/shm", 1);
  return true;
}();

const int kPlainLogin = MakeLogonFlags(DX_SECURITY_NONE, false, DX_AUTH_LOGON);

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// What a run left in the output queue, each entry as one comparable text (a body file by its
// content, a folder's UIDVALIDITY by a placeholder: the two runs may use folders of their own).
struct Outcome {
  std::vector<std::string> entries;
  int repeats = 0;  // message entries that repeated the message right before them
};

Outcome Describe(const std::vector<OutEntry>& out, bool dropRepeats) {
  Outcome o;
  std::int64_t previousUid = -1;
  for (const OutEntry& e : out) {
    const std::int32_t code = e.Code();
    const bool message = code == DX_OUT_MESSAGE || code == DX_OUT_MESSAGE_BY_FILE;
    if (message && e.Int(3) == previousUid) {
      ++o.repeats;
      if (dropRepeats) continue;
    }
    previousUid = message ? e.Int(3) : -1;
    std::string text;
    for (std::size_t k = 0; k < e.items.size(); ++k) {
      std::string item = e.items[k];
      if (code == DX_OUT_MESSAGE_BY_FILE && k == 5) item = "file:" + ReadFile(e.Text(5));
      if ((code == DX_OUT_FOLDER_UIDVALIDITY && k == 3) || (code == DX_OUT_UID && k == 5)) item = "V";
      // The server gives \Recent to the first session that sees a message selected: the
      // modes select at different times (the pipelined one appends unselected).
      for (std::size_t at; (at = item.find("\\Recent")) != std::string::npos;) item.erase(at, 7);
      text += std::to_string(item.size()) + ":" + item + "|";
    }
    o.entries.push_back(std::move(text));
  }
  return o;
}

// Runs the queued work on the worker's thread in the given mode until the input queue is
// empty, stops the worker and describes its output queue.
Outcome RunInMode(const std::string& server, const CyrusAccount& a, PassMode mode,
            const std::function<void(CDXMMapstore&)>& queue, bool dropRepeats) {
  Harness h(server, a.user, a.password, kPlainLogin);
  h.worker().SetPassMode(mode);
  // The pause's length changes nothing but the time the lockstep run takes.
  if (mode == PassMode::Lockstep) h.worker().SetPassPause(5);
  queue(h.store());
  EXPECT_EQ(h.worker().Start(), 0);
  EXPECT_TRUE(WaitFor([&] { return InputCount(h.store()) == 0; }, std::chrono::minutes(5)));
  // Stopping closes the store file; it keeps the entries for reading them back.
  h.worker().Stop();
  CDXMMapstore store(h.folder() + "/queue.dat");
  EXPECT_TRUE(store.IsOpen());
  return Describe(Outputs(store), dropRepeats);
}

// Both outcomes alike entry by entry (the first difference shown, not 10,000 entries).
void ExpectSame(const Outcome& lockstep, const Outcome& pipelined, const std::string& what) {
  EXPECT_EQ(pipelined.repeats, 0) << what;
  ASSERT_EQ(pipelined.entries.size(), lockstep.entries.size()) << what;
  for (std::size_t i = 0; i < lockstep.entries.size(); ++i)
    ASSERT_EQ(pipelined.entries[i], lockstep.entries[i]) << what << ": entry " << i << " differs";
}

// UID -> flags, X-ARVO-ENTRYID and body of every message of the folder.
std::map<std::uint32_t, std::string> FolderState(const std::string& server, const CyrusAccount& a,
                                                 const std::string& folder) {
  Imap4Client c;
  std::map<std::uint32_t, std::string> state;
  EXPECT_EQ(c.connect(server.c_str(), 143), 0);
  EXPECT_EQ(c.login(a.user.c_str(), a.password.c_str()), 0);
  EXPECT_EQ(c.select(folder.c_str()), 0);
  EXPECT_EQ(c.taggedStatus(), IMAP4_TAGGED_OK) << folder;
  EXPECT_EQ(c.uidFetch("1:*", "(UID FLAGS BODY.PEEK[])"), 0);
  for (int i = 0; i < c.numResponses(); ++i) {
    auto* f = dynamic_cast<Imap4FetchResponse*>(c.response(i));
    if (f == nullptr || f->body() == nullptr) continue;
    std::string text;
    // \Recent belongs to the session that saw the message first, not to the message.
    for (int k = 0; f->flags() != nullptr && k < f->flags()->count(); ++k) {
      std::string flag = f->flags()->flag(k);
      if (flag != "\\Recent") text += flag;
    }
    state[f->uid()] = text + "|" + *f->body();
  }
  c.logout();
  return state;
}

// Two folder states alike (the first difference shown, not whole folders).
void ExpectSameState(const std::map<std::uint32_t, std::string>& a, const std::map<std::uint32_t, std::string>& b,
                     const std::string& what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    ASSERT_EQ(i->first, j->first) << what;
    ASSERT_TRUE(i->second == j->second) << what << ": message " << i->first << " differs";
  }
}

// How often lockstep reported a message twice in a synchronisation from start up to uidNext:
// once for every step border below uidNext that is a message of the folder.
int BorderRepeats(const std::set<std::uint32_t>& uids, std::uint32_t start, std::uint32_t uidNext) {
  int n = 0;
  for (std::uint32_t b = std::max<std::uint32_t>(start, 1) + 50; b < uidNext; b += 50) n += uids.count(b) ? 1 : 0;
  return n;
}

std::string Body(std::uint32_t i) {
  // Every eleventh message large enough for a body file.
  return Message("S" + std::to_string(i), "message " + std::to_string(i), i % 11 == 0 ? 13000 : 600 + i % 900);
}

struct Shape {
  const char* name;
  std::uint32_t messages;
  std::set<std::uint32_t> expunged;
};

class SyncShapes : public ::testing::TestWithParam<Shape> {};

TEST_P(SyncShapes, PipelinedSyncReportsWhatLockstepReportedOnce) {
  ARVOLIN_REQUIRE_CYRUS(cyrus);
  const Shape& shape = GetParam();
  CyrusAccount a = cyrus.addUser("pm");
  std::vector<std::string> bodies;
  for (std::uint32_t i = 1; i <= shape.messages; ++i) bodies.push_back(Body(i));
  std::string error;
  ASSERT_TRUE(cyrus.appendMessages(a, "INBOX", bodies, &error)) << error;
  std::set<std::uint32_t> uids;
  for (std::uint32_t i = 1; i <= shape.messages; ++i)
    if (!shape.expunged.count(i)) uids.insert(i);
  if (!shape.expunged.empty()) {
    Imap4Client c;
    ASSERT_EQ(c.connect(cyrus.address().c_str(), 143), 0);
    ASSERT_EQ(c.login(a.user.c_str(), a.password.c_str()), 0);
    ASSERT_EQ(c.select("INBOX"), 0);
    std::string set;
    for (std::uint32_t uid : shape.expunged) set += (set.empty() ? "" : ",") + std::to_string(uid);
    ASSERT_EQ(c.uidStore(set.c_str(), "+FLAGS.SILENT", "(\\Deleted)"), 0);
    ASSERT_EQ(c.expunge(), 0);
    c.logout();
  }
  const auto before = FolderState(cyrus.address(), a, "INBOX");
  ASSERT_EQ(before.size(), uids.size());
  const std::uint32_t uidNext = shape.messages + 1;
  const std::uint32_t middle = uidNext > 75 ? uidNext - 75 : 0;
  // Everything, the newest part, and nothing new.
  auto queue = [&](CDXMMapstore& s) {
    QueueSync(s, "INBOX", 0, -1);
    QueueSync(s, "INBOX", static_cast<int>(middle), -1);
    QueueSync(s, "INBOX", static_cast<int>(uidNext), -1);
  };
  Outcome lockstep = RunInMode(cyrus.address(), a, PassMode::Lockstep, queue, true);
  Outcome pipelined = RunInMode(cyrus.address(), a, PassMode::Pipelined, queue, false);
  ExpectSame(lockstep, pipelined, shape.name);
  EXPECT_EQ(lockstep.repeats,
            BorderRepeats(uids, 0, uidNext) + BorderRepeats(uids, middle > 0 ? middle - 1 : 0, uidNext))
      << shape.name;
  // UIDVALIDITY, messages, flags: for the first two runs; UIDVALIDITY and flags for the third,
  // whose store does not know the folder's UIDVALIDITY yet.
  std::size_t reported = uids.size() + static_cast<std::size_t>(std::count_if(
                                           uids.begin(), uids.end(), [&](std::uint32_t u) { return u + 1 >= middle; }));
  EXPECT_EQ(pipelined.entries.size(), reported + 6) << shape.name;
  ExpectSameState(FolderState(cyrus.address(), a, "INBOX"), before, shape.name);
}

std::set<std::uint32_t> Holes() {
  // A whole step, step borders, single gaps and the last message.
  std::set<std::uint32_t> holes = {1, 50, 51, 52, 100, 101, 149, 300};
  for (std::uint32_t u = 153; u <= 260; ++u) holes.insert(u);
  for (std::uint32_t u = 7; u < 300; u += 13) holes.insert(u);
  return holes;
}

void PrintTo(const Shape& shape, std::ostream* out) { *out << shape.name; }

INSTANTIATE_TEST_SUITE_P(Shapes, SyncShapes,
                         ::testing::Values(Shape{"empty", 0, {}}, Shape{"one", 1, {}}, Shape{"fifty", 50, {}},
                                           Shape{"fiftyone", 51, {}}, Shape{"tenthousand", 10000, {}},
                                           Shape{"holes", 300, Holes()}),
                         [](const ::testing::TestParamInfo<Shape>& info) { return std::string(info.param.name); });

// A server that refuses SEARCH: the ranges are fetched step by step, in both modes.
TEST(PassModeCompare, SyncOnAServerThatRefusesSearch) {
  std::set<std::uint32_t> uids;
  for (std::uint32_t u = 1; u <= 130; ++u)
    if (u != 7 && u != 52 && (u < 99 || u > 103)) uids.insert(u);
  auto fetchLine = [](std::uint32_t uid, bool withBody) {
    std::string flags = uid % 3 == 0 ? "\\Seen" : "";
    std::string line = "* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) + " FLAGS (" + flags + ")";
    if (withBody) {
      std::string body = Message("S" + std::to_string(uid), "m");
      line += " RFC822.SIZE " + std::to_string(body.size()) + " BODY[] {" + std::to_string(body.size()) + "}\r\n" + body;
    }
    return line + ")\r\n";
  };
  FakeImapServer server([&](const std::string& tag, const std::string& command) -> std::string {
    if (command.rfind("SELECT", 0) == 0)
      return "* " + std::to_string(uids.size()) + " EXISTS\r\n* OK [UIDVALIDITY 77] ok\r\n* OK [UIDNEXT 131] ok\r\n" +
             tag + " OK [READ-WRITE] done\r\n";
    if (command.rfind("UID SEARCH", 0) == 0) return tag + " NO search is switched off\r\n";
    unsigned first = 0, last = 0;
    if (std::sscanf(command.c_str(), "UID FETCH %u:%u", &first, &last) == 2) {
      bool bodies = command.find("BODY.PEEK[]") != std::string::npos;
      std::string answer;
      for (std::uint32_t uid : uids)
        if (uid >= first && uid <= last) answer += fetchLine(uid, bodies);
      return answer + tag + " OK done\r\n";
    }
    return tag + " BAD unexpected\r\n";
  });
  CyrusAccount a{"alice", "secret"};
  auto queue = [](CDXMMapstore& s) {
    QueueSync(s, "INBOX", 0, 12);
    QueueSync(s, "INBOX", 40, -1);
  };
  Outcome lockstep = RunInMode(server.address(), a, PassMode::Lockstep, queue, true);
  Outcome pipelined = RunInMode(server.address(), a, PassMode::Pipelined, queue, false);
  ExpectSame(lockstep, pipelined, "no SEARCH");
  EXPECT_EQ(lockstep.repeats, BorderRepeats(uids, 0, 131) + BorderRepeats(uids, 39, 131));
  EXPECT_EQ(pipelined.entries.size(), uids.size() + std::count_if(uids.begin(), uids.end(),
                                                                  [](std::uint32_t u) { return u >= 39; }) + 4);
}

// 1,000 queued commands of the kinds a store provider sends while offline: appends to two
// folders (some replaced by a later version, some to a folder that does not exist), flag
// changes waiting for their message's UID, deletions by entry ID, expunges, and a
// synchronisation of both folders at the end.
void QueueUpload(CDXMMapstore& s, const std::string& main, const std::string& other) {
  int queued = 0;
  auto count = [&](bool go) { queued += go ? 1 : 0; return go; };
  auto more = [&] { return queued < 998; };
  for (int i = 0; more(); ++i) {
    const std::string id = "E" + std::to_string(i);
    const std::string folder = i % 9 == 4 ? other : main;
    std::size_t size = 1500 + static_cast<std::size_t>(i * 37) % 4000;
    if (i % 97 == 13) size = 14000;  // through a body file
    if (count(true)) QueueAppend(s, folder, id, Message(id, "upload " + id, size), i % 5 == 0 ? "\\Seen" : "");
    if (more() && count(i % 4 == 1)) QueueSetFlag(s, 0, folder, id, "\\Flagged", true);
    if (more() && count(i % 6 == 2)) QueueSetFlag(s, 0, folder, id, "\\Seen", i % 12 != 2);
    if (more() && count(i % 25 == 3)) QueueAppend(s, folder, id, Message(id, "second version of " + id, size));
    // Deletions of a message stored before, and of one whose append still waits behind.
    if (more() && count(i % 80 == 7)) QueueDeleteUids(s, folder, "force", "E" + std::to_string(i - 4));
    if (more() && count(i % 80 == 47)) QueueDeleteUids(s, folder, "force", "E" + std::to_string(i + 1));
    if (more() && count(i % 100 == 50)) QueueAppend(s, "INBOX.missing", id + "m", Message(id + "m", "lost"));
    if (more() && count(i % 150 == 75)) QueueExpunge(s, folder);
  }
  QueueSync(s, main, 0, -1);
  QueueSync(s, other, 0, -1);
}

TEST(PassModeCompare, UploadOfAThousandCommands) {
  ARVOLIN_REQUIRE_CYRUS(cyrus);
  std::map<std::uint32_t, std::string> ends[2][2];
  Outcome outcomes[2];
  for (int m = 0; m < 2; ++m) {
    CyrusAccount a = cyrus.addUser("up");
    Imap4Client c;
    ASSERT_EQ(c.connect(cyrus.address().c_str(), 143), 0);
    ASSERT_EQ(c.login(a.user.c_str(), a.password.c_str()), 0);
    ASSERT_EQ(c.create("INBOX.Main"), 0);
    ASSERT_EQ(c.create("INBOX.Other"), 0);
    c.logout();
    auto queue = [](CDXMMapstore& s) {
      QueueUpload(s, "INBOX.Main", "INBOX.Other");
      ASSERT_EQ(InputCount(s), 1000u);
    };
    outcomes[m] = RunInMode(cyrus.address(), a, m == 0 ? PassMode::Lockstep : PassMode::Pipelined, queue, m == 0);
    ends[m][0] = FolderState(cyrus.address(), a, "INBOX.Main");
    ends[m][1] = FolderState(cyrus.address(), a, "INBOX.Other");
  }
  ExpectSame(outcomes[0], outcomes[1], "upload");
  ExpectSameState(ends[1][0], ends[0][0], "INBOX.Main");
  ExpectSameState(ends[1][1], ends[0][1], "INBOX.Other");
  // The work really happened: messages on the server, refusals reported.
  EXPECT_GT(ends[1][0].size(), 500u);
  EXPECT_GT(ends[1][1].size(), 50u);
  const std::int32_t general = DX_OUT_GENERAL_ERROR;
  const std::string errorCode = "4:" + std::string(reinterpret_cast<const char*>(&general), 4) + "|";
  int errors = 0;
  for (const std::string& e : outcomes[1].entries) errors += e.rfind(errorCode, 0) == 0 ? 1 : 0;
  EXPECT_GT(errors, 0);
}

}  // namespace
