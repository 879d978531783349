// The worker against a private Cyrus instance: appends, fetches, flags, deletions, expunges
// and folder synchronisation with their output entries, logins on every transport and
// method, and a server that dies in the middle of a run of appends.
#include "WorkerTestSupport.h"

#include "imapclient/TlsDefaults.h"
#include "queue/QueueEntries.h"
#include "servers/cyrus/CyrusServer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>

using namespace workertest;
using arvolin::testing::CyrusAccount;
using arvolin::testing::CyrusServer;

namespace {

const int kPlainLogin = MakeLogonFlags(DX_SECURITY_NONE, false, DX_AUTH_LOGON);

// UID -> the X-ARVO-ENTRYID of every message in the selected folder.
std::map<std::uint32_t, std::string> EntryIdsOfSelected(Imap4Client& client) {
  std::map<std::uint32_t, std::string> ids;
  client.uidFetch("1:*", "(UID BODY.PEEK[HEADER.FIELDS (X-ARVO-ENTRYID)])");
  for (int i = 0; i < client.numResponses(); ++i) {
    auto* f = dynamic_cast<Imap4FetchResponse*>(client.response(i));
    if (f == nullptr || f->body() == nullptr) continue;
    std::string h = *f->body();
    std::size_t colon = h.find(':');
    std::string id = colon == std::string::npos ? "" : h.substr(colon + 1);
    id.erase(0, id.find_first_not_of(' '));
    id = id.substr(0, id.find_first_of("\r\n"));
    ids[f->uid()] = id;
  }
  return ids;
}

// A direct session of the test's own user, to set the scene and to look at the result.
class Mailbox {
 public:
  explicit Mailbox(CyrusServer& cyrus) : cyrus_(cyrus), account_(cyrus.addUser("wk")) {
    EXPECT_FALSE(account_.user.empty());
    EXPECT_EQ(client_.connect(cyrus.address().c_str(), cyrus.imapPort()), 0) << client_.errorMessage();
    EXPECT_EQ(client_.login(account_.user.c_str(), account_.password.c_str()), 0);
    EXPECT_EQ(client_.taggedStatus(), IMAP4_TAGGED_OK);
  }
  const CyrusAccount& account() const { return account_; }
  std::unique_ptr<Harness> Worker(int flags = kPlainLogin) {
    return std::make_unique<Harness>(cyrus_.address(), account_.user, account_.password, flags);
  }
  // A worker whose connections go through a tap.
  std::unique_ptr<Harness> Worker(const ImapTap& tap) {
    return std::make_unique<Harness>(tap.address(), account_.user, account_.password, kPlainLogin);
  }

  void Create(const std::string& folder) {
    EXPECT_EQ(client_.create(folder.c_str()), 0);
    EXPECT_EQ(client_.taggedStatus(), IMAP4_TAGGED_OK) << client_.taggedText();
  }
  void Delete(const std::string& folder) {
    client_.select("INBOX");
    EXPECT_EQ(client_.deleteMailbox(folder.c_str()), 0);
    EXPECT_EQ(client_.taggedStatus(), IMAP4_TAGGED_OK) << client_.taggedText();
  }
  std::uint32_t Append(const std::string& folder, const std::string& text, const char* flags = nullptr) {
    EXPECT_EQ(client_.appendText(folder.c_str(), flags, nullptr, text.c_str()), 0);
    std::string code = client_.taggedResponseCode();
    unsigned validity = 0, uid = 0;
    std::sscanf(code.c_str(), "APPENDUID %u %u", &validity, &uid);
    return uid;
  }
  std::uint32_t Select(const std::string& folder, std::uint32_t* uidNext = nullptr) {
    EXPECT_EQ(client_.select(folder.c_str()), 0);
    std::uint32_t validity = 0;
    for (int i = 0; i < client_.numResponses(); ++i) {
      auto* ok = dynamic_cast<Imap4OkResponse*>(client_.response(i));
      if (ok == nullptr || ok->isTagged()) continue;
      unsigned v = 0;
      if (std::sscanf(ok->responseCode().c_str(), "UIDVALIDITY %u", &v) == 1) validity = v;
      if (uidNext != nullptr && std::sscanf(ok->responseCode().c_str(), "UIDNEXT %u", &v) == 1) *uidNext = v;
    }
    return validity;
  }
  // UID -> the message's X-ARVO-ENTRYID.
  std::map<std::uint32_t, std::string> EntryIds(const std::string& folder) {
    Select(folder);
    return EntryIdsOfSelected(client_);
  }
  int CountOf(const std::string& folder, const std::string& entryId) {
    int n = 0;
    for (auto& [uid, id] : EntryIds(folder)) n += id == entryId ? 1 : 0;
    return n;
  }
  std::string Flags(const std::string& folder, std::uint32_t uid) {
    Select(folder);
    client_.uidFetchUid(uid, "(FLAGS)");
    auto* f = dynamic_cast<Imap4FetchResponse*>(client_.findResponse("FETCH"));
    if (f == nullptr || f->flags() == nullptr) return "(none)";
    std::string text;
    for (int i = 0; i < f->flags()->count(); ++i) text += f->flags()->flag(i);
    return text;
  }
  std::string Body(const std::string& folder, std::uint32_t uid) {
    Select(folder);
    client_.uidFetchUid(uid, "(BODY.PEEK[])");
    auto* f = dynamic_cast<Imap4FetchResponse*>(client_.findResponse("FETCH"));
    return f != nullptr && f->body() != nullptr ? *f->body() : std::string();
  }
  void MarkDeleted(const std::string& folder, std::uint32_t uid) {
    Select(folder);
    client_.uidStoreUid(uid, "+FLAGS.SILENT", "(\\Deleted)");
  }
  void Expunge(const std::string& folder, std::uint32_t uid) {
    MarkDeleted(folder, uid);
    client_.expunge();
  }
  void SetFlag(const std::string& folder, std::uint32_t uid, const char* flag) {
    Select(folder);
    client_.uidStoreUid(uid, "+FLAGS.SILENT", flag);
  }

 private:
  CyrusServer& cyrus_;
  CyrusAccount account_;
  Imap4Client client_;
};

// Trusts the fixture's certificate authority for one test.
struct TrustCyrus {
  explicit TrustCyrus(CyrusServer& cyrus) { TlsDefaults::instance()->setDefaultCaFile(cyrus.caFile()); }
  ~TrustCyrus() { TlsDefaults::instance()->setDefaultCaFile(""); }
};

std::string MessageOfSize(const std::string& entryId, std::size_t size) {
  std::string m = Message(entryId, "size " + std::to_string(size), size);
  EXPECT_EQ(m.size(), size);
  return m;
}

}  // namespace

TEST(WorkerCyrusAppend, UidReachesOutputAndQueuedEntriesOfTheMessage) {
  ARVOLIN_REQUIRE_CYRUS(cyrus);
  Mailbox box(cyrus);
  box.Create("INBOX.Work");
  auto h = box.Worker();
  QueueAppend(h->store(), "INBOX.Work", "E1", Message("E1", "first"), "\\Seen", "FW", 0, "01-Feb-2024 10:00:00 +0100");
  QueueSetFlag(h->store(), 0, "INBOX.Work", "E1", "\\Flagged", true, "FW");
  QueueSync(h->store(), "INBOX.Work", 1, -1, "FW");
  QueueSync(h->store(), "INBOX", 1, -1, "FI");

  h->worker().RunPass();
  auto uids = OutputsOfCode(h->store(), DX_OUT_UID);
  ASSERT_EQ(uids.size(), 1u);
  EXPECT_EQ(uids[0].Text(2), "E1");
  EXPECT_EQ(uids[0].Text(3), "INBOX.Work");
  std::uint32_t uid = static_cast<std::uint32_t>(uids[0].Int(4));
  auto ids = box.EntryIds("INBOX.Work");
  ASSERT_EQ(ids.count(uid), 1u);
  EXPECT_EQ(ids[uid], "E1");
  EXPECT_EQ(InputEntry(h->store(), 0).Int(1), static_cast<std::int32_t>(uid));      // the flag change
  EXPECT_EQ(InputEntry(h->store(), 1).Int(2), static_cast<std::int32_t>(uid + 1));  // same folder
  EXPECT_EQ(InputEntry(h->store(), 2).Int(2), 1);                                   // other folder

  ASSERT_TRUE(h->RunUntilEmpty());
  std::string flags = box.Flags("INBOX.Work", uid);
  EXPECT_NE(flags.find("\\Seen"), std::string::npos) << flags;
  EXPECT_NE(flags.find("\\Flagged"), std::string::npos) << flags;
  EXPECT_TRUE(OutputsOfCode(h->store(), DX_OUT_GENERAL_ERROR).empty());
}

// The copy of an earlier text of the message, which this store sent and whose UID it never
// learnt, goes once the new one is stored. Another program's mail that names the message, and
// another message whose name holds it, stay.
TEST(WorkerCyrusAppend, ForceSearchReplacesTheEarlierCopy) {
  ARVOLIN_REQUIRE_CYRUS(cyrus);
  Mailbox box(cyrus);
  box.Append("INBOX", Message("E2", "old"));
  box.Append("INBOX", Message("E2", "Old"));
  box.Append("INBOX", Message("E22", "other"));
  const std::uint32_t validity = box.Select("INBOX");
  auto h = box.Worker();
  KeepSentText(h->store(), "INBOX", "E2", Message("E2", "old"), validity);
  QueueAppend(h->store(), "INBOX", "E2", Message("E2", "new"), "", "FI", DX_AF_FORCE_SEARCH);
  ASSERT_TRUE(h->RunUntilEmpty());
  EXPECT_TRUE(OutputsOfCode(h->store(), DX_OUT_GENERAL_ERROR).empty());
  std::multiset<std::string> subjects;
  for (auto& [uid, id] : box.EntryIds("INBOX")) {
    const std::string body = box.Body("INBOX", uid);
    const std::size_t at = body.find("Subject: ") + 9;
    subjects.insert(id + " " + body.substr(at, body.find('\r', at) - at));
  }
  EXPECT_EQ(subjects, (std::multiset<std::string>{"E2 new", "E2 Old", "E22 other"}));
  EXPECT_EQ(h->store().Copies().Count(), 0u) << "the earlier text is accounted for";
}

// Several appends searched for in one command: Cyrus takes the nested OR, and each message
// ends up on the server once, in its new form, beside the untouched E22.
TEST(WorkerCyrusAppend, SearchesOfSeveralAppendsTogetherLeaveEachMessageOnce) {
  ARVOLIN_REQUIRE_CYRUS(cyrus);
  Mailbox box(cyrus);
  box.Append("INBOX", Message("E2", "old"));
  box.Append("INBOX", Message("E22", "other"));
  box.Append("INBOX", Message("E7", "old"));
  box.Append("INBOX", Message("E7", "older still"));
  const std::uint32_t validity = box.Select("INBOX");
  auto h = box.Worker();
  KeepSentText(h->store(), "INBOX", "E2", Message("E2", "old"), validity);
  KeepSentText(h->store(), "INBOX", "E7", Message("E7", "older still"), validity);
  KeepSentText(h->store(), "INBOX", "E7", Message("E7", "old"), validity);
  for (const char* id : {"E2", "E7", "E9"})
    QueueAppend(h->store(), "INBOX", id, Message(id, "new"), "", "FI", DX_AF_FORCE_SEARCH);
  ASSERT_TRUE(h->RunUntilEmpty());
  EXPECT_TRUE(OutputsOfCode(h->store(), DX_OUT_GENERAL_ERROR).empty());
  for (const char* id : {"E2", "E7", "E9", "E22"}) EXPECT_EQ(box.CountOf("INBOX", id), 1) << id;
  for (auto& [uid, id] : box.EntryIds("INBOX"))
    EXPECT_NE(box.Body("INBOX", uid).find(id == "E22" ? "Subject: other" : "Subject: new"), std::string::npos) << id;
}

TEST(WorkerCyrusAppend, LaterAppendOfTheSameMessageSupersedesQueuedOnes) {
  ARVOLIN_REQUIRE_CYRUS(cyrus);
  Mailbox box(cyrus);
  auto h = box.Worker();
  QueueAppend(h->store(), "INBOX", "E3", Message("E3", "v1"));
  QueueAppend(h->store(), "INBOX", "E3", Message("E3", "v2", 13000));  // by file
  QueueAppend(h->store(), "INBOX", "E3", Message("E3", "v3"));
  std::string bodyFile = InputEntry(h->store(), 1).Text(3);
  ASSERT_TRUE(std::filesystem::exists(bodyFile));
  ASSERT_TRUE(h->RunUntilEmpty());
  EXPECT_FALSE(std::filesystem::exists(bodyFile));
  auto ids = box.EntryIds("INBOX");
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_NE(box.Body("INBOX", ids.begin()->first).find("Subject: v3"), std::string::npos);
  EXPECT_EQ(OutputsOfCode(h->store(), DX_OUT_UID).size(), 1u);
}

TEST(WorkerCyrusAppend, BodiesCrossTheBodyFileThresholdsByteForByte) {
  ARVOLIN_REQUIRE_CYRUS(cyrus);
  Mailbox box(cyrus);
  auto h = box.Worker();
  std::string inEntry = MessageOfSize("E12288", 12288), byFile = MessageOfSize("E12289", 12289);
  QueueAppend(h->store(), "INBOX", "E12288", inEntry);
  QueueAppend(h->store(), "INBOX", "E12289", byFile);
  EXPECT_EQ(InputEntry(h->store(), 0).Int(0), DX_IN_APPEND);
  EXPECT_EQ(InputEntry(h->store(), 1).Int(0), DX_IN_APPEND_BY_FILE);
  std::string bodyFile = InputEntry(h->store(), 1).Text(3);
  ASSERT_TRUE(h->RunUntilEmpty());
  EXPECT_FALSE(std::filesystem::exists(bodyFile));
  for (auto& [uid, id] : box.EntryIds("INBOX")) EXPECT_EQ(box.Body("INBOX", uid), id == "E12288" ? inEntry : byFile);

  // Fetched back: below 12288 bytes in the entry, from 12288 on in a body file.
  std::uint32_t small = box.Append("INBOX", MessageOfSize("E12287", 12287));
  std::uint32_t validity = box.Select("INBOX");
  QueueFetch(h->store(), "INBOX", static_cast<int>(validity), std::to_string(small) + ",1");
  ASSERT_TRUE(h->RunUntilEmpty());
  auto entries = OutputsOfCode(h->store(), DX_OUT_MESSAGE);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Int(3), static_cast<std::int32_t>(small));
  EXPECT_EQ(entries[0].items[5].size(), 12287u);
  auto files = OutputsOfCode(h->store(), DX_OUT_MESSAGE_BY_FILE);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(arvolin::testing::readFileBytes(files[0].Text(5)), inEntry);
}

TEST(WorkerCyrusAppend, RefusedAppendsAreReportedWithTheServersText) {
  ARVOLIN_REQUIRE_CYRUS(cyrus);
  Mailbox box(cyrus);
  auto h = box.Worker();
  QueueAppend(h->store(), "INBOX.Missing", "E4", Message("E4", "nowhere", 13000), "", "FM");
  std::string bodyFile = InputEntry(h->store(), 0).Text(3);
  ASSERT_TRUE(std::filesystem::exists(bodyFile));
  // Bare line feeds: Cyrus refuses the message itself with a tagged NO.
  QueueAppend(h->store(), "INBOX", "E5", "Subject: bare\nX-ARVO-ENTRYID: E5\n\nbody\n", "", "FI");
  ASSERT_TRUE(h->RunUntilEmpty());
  auto errors = OutputsOfCode(h->store(), DX_OUT_GENERAL_ERROR);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].Text(2), "INBOX.Missing");
  EXPECT_EQ(errors[0].Int(3), E_IMAP_FOLDER_MISSING);
  EXPECT_EQ(errors[0].Int(5), DX_IN_APPEND_BY_FILE);
  EXPECT_FALSE(std::filesystem::exists(bodyFile));  // nothing refers to it any more
  EXPECT_EQ(errors[0].Text(6), "FM");
  // Each names its message: what the server did not take waits for it in the store.
  EXPECT_EQ(errors[0].Text(7), "E4");
  EXPECT_EQ(errors[1].Text(7), "E5");
  EXPECT_EQ(errors[1].Int(3), E_IMAP_GENERAL_ERROR);
  EXPECT_FALSE(errors[1].Text(4).empty());
  EXPECT_NE(errors[1].Text(4), "No Error");
  EXPECT_TRUE(OutputsOfCode(h->store(), DX_OUT_UID).empty());
  EXPECT_EQ(box.CountOf("INBOX", "E5"), 0);
}

// Appends waiting behind the head go in its APPEND: each message once, with its own UID,
// flags and date, bodies in the entry and in files alike; a message superseded further back
// waits for its latest form.
TEST(WorkerCyrusAppend, AppendsWaitingTogetherGoInOneCommandEachWithItsOwnUid) {
  ARVOLIN_REQUIRE_CYRUS(cyrus);
  Mailbox box(cyrus);
  box.Create("INBOX.Work");
  const std::uint32_t validity = box.Select("INBOX.Work");
  auto h = box.Worker();
  // A head that went up in a program that ended looks for its copy, and goes alone.
  QueueAppend(h->store(), "INBOX.Work", "H0", Message("H0", "head"), "", "FW");
  SetAppendSent(h->store(), 0, 1, validity);
  std::map<std::string, std::string> bodies;
  for (int i = 1; i <= 12; ++i) {
    const std::string id = "T" + std::to_string(i);
    bodies[id] = Message(id, "together " + std::to_string(i), i % 4 == 0 ? 13000 : 0);
    QueueAppend(h->store(), "INBOX.Work", id, bodies[id], i % 2 ? "\\Seen" : "", "FW", 0,
                i == 3 ? "01-Feb-2024 10:00:00 +0100" : "");
  }
  bodies["T5"] = Message("T5", "latest");
  QueueAppend(h->store(), "INBOX.Work", "T5", bodies["T5"], "", "FW");
  h->Restart();
  h->worker().RunPass();
  h->worker().RunPass();
  // T1..T4 went with the second head; T5 waits for its later form.
  EXPECT_EQ(InputCount(h->store()), 9u);
  ASSERT_TRUE(h->RunUntilEmpty());
  EXPECT_TRUE(OutputsOfCode(h->store(), DX_OUT_GENERAL_ERROR).empty());

  std::map<std::uint32_t, std::string> onServer = box.EntryIds("INBOX.Work");
  EXPECT_EQ(onServer.size(), 13u);
  std::map<std::string, std::uint32_t> answered;
  for (const auto& entry : OutputsOfCode(h->store(), DX_OUT_UID))
    EXPECT_TRUE(answered.emplace(entry.Text(2), static_cast<std::uint32_t>(entry.Int(4))).second) << entry.Text(2);
  for (const auto& [id, body] : bodies) {
    SCOPED_TRACE(id);
    ASSERT_EQ(answered.count(id), 1u);
    const std::uint32_t uid = answered[id];
    EXPECT_EQ(onServer[uid], id);
    EXPECT_EQ(box.Body("INBOX.Work", uid), body);
    const bool seen = box.Flags("INBOX.Work", uid).find("\\Seen") != std::string::npos;
    EXPECT_EQ(seen, id != "T5" && std::stoi(id.substr(1)) % 2 == 1);
  }
}

// Long flag lists make a long command line: as many go together as one line holds, and every
// message arrives with its flags.
TEST(WorkerCyrusAppend, LongFlagListsGoTogetherOnlyAsFarAsOneLineHolds) {
  ARVOLIN_REQUIRE_CYRUS(cyrus);
  Mailbox box(cyrus);
  auto h = box.Worker();
  std::string flags;
  for (int k = 0; k < 60; ++k) flags += (k ? " $KeywordOfSomeLength" : "$KeywordOfSomeLength") + std::to_string(k);
  QueueAppend(h->store(), "INBOX", "L0", Message("L0", "alone"), flags, "FI");
  for (int i = 1; i <= 12; ++i) {
    const std::string id = "L" + std::to_string(i);
    QueueAppend(h->store(), "INBOX", id, Message(id, "long flags"), flags, "FI", 0, "01-Feb-2024 10:00:00 +0100");
  }
  ASSERT_TRUE(h->RunUntilEmpty());
  EXPECT_TRUE(OutputsOfCode(h->store(), DX_OUT_GENERAL_ERROR).empty());
  EXPECT_EQ(OutputsOfCode(h->store(), DX_OUT_UID).size(), 13u);
  std::map<std::uint32_t, std::string> onServer = box.EntryIds("INBOX");
  ASSERT_EQ(onServer.size(), 13u);
  EXPECT_NE(box.Flags("INBOX", onServer.rbegin()->first).find("$KeywordOfSomeLength59"), std::string::npos);
}

// A message the server refuses keeps back none of those that were to go with it, and after
// the refused batch each of its messages goes alone: the refused one is sent twice in all,
// not once more for every message in front of it.
TEST(WorkerCyrusAppend, ARefusedMessageAmongThoseWaitingTogetherKeepsBackNoOther) {
  ARVOLIN_REQUIRE_CYRUS(cyrus);
  Mailbox box(cyrus);
  ImapTap tap(cyrus.address());
  auto h = box.Worker(tap);
  QueueAppend(h->store(), "INBOX", "R0", Message("R0", "first"), "", "FI");
  QueueAppend(h->store(), "INBOX", "R1", Message("R1", "second"), "", "FI");
  QueueAppend(h->store(), "INBOX", "R2", Message("R2", "third", 13000), "", "FI");
  // Bare line feeds: Cyrus refuses the message itself.
  QueueAppend(h->store(), "INBOX", "R3", "Subject: bare\nX-ARVO-ENTRYID: R3\n\nbody\n", "", "FI");
  QueueAppend(h->store(), "INBOX", "R4", Message("R4", "fifth"), "", "FI");
  ASSERT_TRUE(h->RunUntilEmpty());
  auto errors = OutputsOfCode(h->store(), DX_OUT_GENERAL_ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Int(3), E_IMAP_GENERAL_ERROR);
  std::set<std::string> answered;
  for (const auto& entry : OutputsOfCode(h->store(), DX_OUT_UID)) answered.insert(entry.Text(2));
  EXPECT_EQ(answered, (std::set<std::string>{"R0", "R1", "R2", "R4"}));
  for (const char* id : {"R0", "R1", "R2", "R4"}) EXPECT_EQ(box.CountOf("INBOX", id), 1) << id;
  EXPECT_EQ(box.CountOf("INBOX", "R3"), 0);
  // R0 alone (a new worker's first head), R1 with R2..R4 refused, then R1, R2, R3, R4 alone.
  EXPECT_EQ(tap.Commands("APPEND"), 6);
  EXPECT_EQ(tap.Refusals(), 2);
}

// With a large folder selected the server goes through its index after every command: a
// folder the connection has selected once is left again and takes the appends unselected.
// One deleted meanwhile (the append is refused with TRYCREATE) is selected again and told
// missing, as a folder that was never there: the message is not taken for done.
TEST(WorkerCyrusAppend, AppendsGoToAFolderLeftUnselectedAndOneGoneMeanwhileIsToldMissing) {
  ARVOLIN_REQUIRE_CYRUS(cyrus);
  Mailbox box(cyrus);
  box.Create("INBOX.Work");
  ImapTap tap(cyrus.address());
  auto h = box.Worker(tap);
  // One at a time, so that none goes together with another.
  for (const char* id : {"U0", "U1", "U2", "U3"}) {
    QueueAppend(h->store(), "INBOX.Work", id, Message(id, id), "", "FW");
    ASSERT_TRUE(h->RunUntilEmpty()) << id;
  }
  for (const char* id : {"U0", "U1", "U2", "U3"}) EXPECT_EQ(box.CountOf("INBOX.Work", id), 1) << id;
  EXPECT_EQ(OutputsOfCode(h->store(), DX_OUT_UID).size(), 4u);
  // U0 (a new worker's first head) searched the selected folder; U1 found it selected and
  // left it; U2 and U3 went without a SELECT.
  EXPECT_EQ(tap.Commands("SELECT"), 1);
  EXPECT_EQ(tap.Commands("UNSELECT"), 1);
  EXPECT_EQ(tap.Commands("APPEND"), 4);

  box.Delete("INBOX.Work");
  QueueAppend(h->store(), "INBOX.Work", "U4", Message("U4", "gone"), "", "FW");
  ASSERT_TRUE(h->RunUntilEmpty());
  auto errors = OutputsOfCode(h->store(), DX_OUT_GENERAL_ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Text(2), "INBOX.Work");
  EXPECT_EQ(errors[0].Int(3), E_IMAP_FOLDER_MISSING);
  EXPECT_EQ(OutputsOfCode(h->store(), DX_OUT_UID).size(), 4u);
  EXPECT_EQ(tap.Commands("SELECT"), 2) << "the refused append's folder is looked for again";
}

namespace {

// The UID set of a tagged "[APPENDUID v set]" line, or "" for any other line.
std::string AppendUidSet(const std::string& line) {
  const std::size_t at = line.find("[APPENDUID ");
  if (at == std::string::npos || line[0] == '*') return {};
  const std::size_t set = line.find(' ', at + 11) + 1;
  return line.substr(set, line.find(']', set) - set);
}

// Five appends: the first goes alone, the four behind it together. The first went up in a
// program that ended before its answer: it looks for its copy, and goes alone.
void QueueFiveAppends(Harness& h, std::uint32_t validity) {
  for (const char* id : {"A0", "A1", "A2", "A3", "A4"}) QueueAppend(h.store(), "INBOX", id, Message(id, id), "", "FI");
  SetAppendSent(h.store(), 0, 1, validity);
  h.Restart();
}

// Each message is on the server once, and the UID told for each is that of its copy.
void ExpectEachMessageOnceWithItsUid(Mailbox& box, Harness& h) {
  std::map<std::uint32_t, std::string> onServer = box.EntryIds("INBOX");
  std::map<std::string, std::uint32_t> told;
  for (const auto& entry : OutputsOfCode(h.store(), DX_OUT_UID)) told[entry.Text(2)] = static_cast<std::uint32_t>(entry.Int(4));
  EXPECT_EQ(onServer.size(), 5u);
  for (const char* id : {"A0", "A1", "A2", "A3", "A4"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(box.CountOf("INBOX", id), 1);
    ASSERT_EQ(told.count(id), 1u);
    EXPECT_EQ(onServer[told[id]], id);
  }
  EXPECT_TRUE(OutputsOfCode(h.store(), DX_OUT_GENERAL_ERROR).empty());
}

}  // namespace

// An answer that names a UID twice is no answer: the messages find their copies as after an
// ending, and none is told another's UID.
TEST(WorkerCyrusAppend, AnAnswerNamingAUidTwiceLeavesTheMessagesToFindTheirCopies) {
  ARVOLIN_REQUIRE_CYRUS(cyrus);
  Mailbox box(cyrus);
  ImapTap tap(cyrus.address());
  tap.SetRewrite([](const std::string& line) -> std::optional<std::string> {
    const std::string set = AppendUidSet(line);
    const std::size_t colon = set.find(':');
    if (colon == std::string::npos) return line;
    // "5:8" names as many UIDs as "5,5:7", which names 5 twice.
    const std::uint32_t first = std::stoul(set), last = std::stoul(set.substr(colon + 1));
    std::string twice = std::to_string(first) + "," + std::to_string(first) + ":" + std::to_string(last - 1);
    std::string changed = line;
    changed.replace(changed.find(set), set.size(), twice);
    return changed;
  });
  auto h = box.Worker(tap);
  QueueFiveAppends(*h, box.Select("INBOX"));
  ASSERT_TRUE(h->RunUntilEmpty());
  EXPECT_EQ(tap.Commands("APPEND"), 1 + 1 + 4);  // alone, together, then each again
  ExpectEachMessageOnceWithItsUid(box, *h);
}

// The queue program ends after the server took a batch and before its answer came: the next
// start finds every copy, the head's and its followers', and leaves each message once.
TEST(WorkerCyrusAppend, ABatchTakenJustBeforeAnEndingIsFoundByTheNextStart) {
  ARVOLIN_REQUIRE_CYRUS(cyrus);
  Mailbox box(cyrus);
  ImapTap tap(cyrus.address());
  std::atomic<int> cut{0};
  tap.SetRewrite([&](const std::string& line) -> std::optional<std::string> {
    if (AppendUidSet(line).find(':') == std::string::npos || cut.exchange(1) != 0) return line;
    return std::nullopt;
  });
  auto h = box.Worker(tap);
  QueueFiveAppends(*h, box.Select("INBOX"));
  h->worker().RunPass();
  EXPECT_EQ(InputCount(h->store()), 4u);
  h->worker().RunPass();
  ASSERT_EQ(cut.load(), 1) << "the batch's answer never came";
  ASSERT_EQ(box.EntryIds("INBOX").size(), 5u);  // the server holds the batch
  ASSERT_EQ(InputCount(h->store()), 4u);

  h->Restart();
  ASSERT_TRUE(h->RunUntilEmpty());
  ExpectEachMessageOnceWithItsUid(box, *h);
}

TEST(WorkerCyrusMessages, FetchFlagsDeleteAndExpungeWithTheirEntries) {
  ARVOLIN_REQUIRE_CYRUS(cyrus);
  Mailbox box(cyrus);
  std::uint32_t a = box.Append("INBOX", Message("A", "a"), "(\\Answered)");
  std::uint32_t b = box.Append("INBOX", Message("B", "b"));
  std::uint32_t c = box.Append("INBOX", Message("C", "c"));
  std::uint32_t validity = box.Select("INBOX");
  auto h = box.Worker();
  QueueFetch(h->store(), "INBOX", static_cast<int>(validity) + 1, "1:*");  // stale UIDVALIDITY: nothing
  QueueFetch(h->store(), "INBOX", static_cast<int>(validity), std::to_string(a) + "," + std::to_string(b), "FI");
  QueueSetFlag(h->store(), static_cast<int>(a), "INBOX", "A", "\\Flagged", true);
  QueueSetFlag(h->store(), static_cast<int>(a), "INBOX", "A", "\\Answered", false);
  QueueDeleteUids(h->store(), "INBOX", std::to_string(b), "B");
  ASSERT_TRUE(h->RunUntilEmpty());

  auto messages = OutputsOfCode(h->store(), DX_OUT_MESSAGE);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].Text(2), "INBOX");
  EXPECT_EQ(messages[0].Int(3), static_cast<std::int32_t>(a));
  EXPECT_EQ(messages[0].Text(4), std::to_string(a) + "\\Answered");  // the fetch left \Seen alone
  EXPECT_EQ(messages[0].items[5], Message("A", "a"));
  EXPECT_EQ(messages[0].Text(6), "FI");
  EXPECT_EQ(box.Flags("INBOX", a), "\\Flagged");
  EXPECT_EQ(box.EntryIds("INBOX").count(b), 0u);

  box.MarkDeleted("INBOX", c);
  QueueExpunge(h->store(), "INBOX");
  ASSERT_TRUE(h->RunUntilEmpty());
  EXPECT_EQ(box.EntryIds("INBOX").count(c), 0u);
  EXPECT_TRUE(OutputsOfCode(h->store(), DX_OUT_GENERAL_ERROR).empty());
}

// Every copy of the message's texts goes, those of earlier texts whose UIDs never came and that
// of a queued append that went up before (its program ended); the queued appends go. A mail of
// another program that names the message stays, as does every other message.
TEST(WorkerCyrusMessages, ForceDeletesEveryCopyAndDropsQueuedAppends) {
  ARVOLIN_REQUIRE_CYRUS(cyrus);
  Mailbox box(cyrus);
  box.Append("INBOX", Message("E6", "one"));
  box.Append("INBOX", Message("E6", "two"));
  box.Append("INBOX", Message("E6", "One"));
  box.Append("INBOX", Message("E6", "three", 13000));
  box.Append("INBOX", Message("E7", "keep"));
  const std::uint32_t validity = box.Select("INBOX");
  auto h = box.Worker();
  KeepSentText(h->store(), "INBOX", "E6", Message("E6", "one"), validity);
  KeepSentText(h->store(), "INBOX", "E6", Message("E6", "two"), validity);
  QueueDeleteUids(h->store(), "INBOX", "force", "");  // no ID: must touch nothing
  QueueDeleteUids(h->store(), "INBOX", "force", "E6");
  QueueAppend(h->store(), "INBOX", "E6", Message("E6", "three", 13000));
  QueueAppend(h->store(), "INBOX", "E6", Message("E6", "four"));
  SetAppendSent(h->store(), 2, 1, validity);
  std::string bodyFile = InputEntry(h->store(), 2).Text(3);
  ASSERT_TRUE(std::filesystem::exists(bodyFile));
  ASSERT_TRUE(h->RunUntilEmpty());
  EXPECT_FALSE(std::filesystem::exists(bodyFile));
  ASSERT_EQ(box.CountOf("INBOX", "E6"), 1);
  for (auto& [uid, id] : box.EntryIds("INBOX"))
    if (id == "E6") {
      EXPECT_NE(box.Body("INBOX", uid).find("Subject: One"), std::string::npos);
    }
  EXPECT_EQ(box.CountOf("INBOX", "E7"), 1);
  EXPECT_EQ(h->store().Copies().Count(), 0u) << "every copy accounted for";
}

// UIDs name messages of one state of a folder: a folder deleted and made again on the server
// after the store provider learned its UIDs holds other messages under them. A deletion or a
// flag change carries the UIDVALIDITY its UIDs were learnt under, which no restart of the
// program loses, and changes nothing under another; one whose validity is not known (the plain
// commands after a restart, an entry queued by an older program) changes nothing either. Under
// the folder's present validity its UIDs are of it.
TEST(WorkerCyrusMessages, UidsOfAFolderMadeAgainOnTheServerChangeNothingThere) {
  ARVOLIN_REQUIRE_CYRUS(cyrus);
  Mailbox box(cyrus);
  const std::string folder = "INBOX.Again";
  box.Create(folder);
  box.Append(folder, Message("A1", "old one"));
  box.Append(folder, Message("A2", "old two"));
  const std::uint32_t before = box.Select(folder);
  auto h = box.Worker();
  QueueFetch(h->store(), folder, static_cast<int>(before), "1:*");
  QueueFetch(h->store(), "INBOX", 0, "1");  // the worker's connection leaves the folder
  ASSERT_TRUE(h->RunUntilEmpty());

  box.Delete(folder);
  box.Create(folder);
  ASSERT_EQ(box.Append(folder, Message("B1", "new one")), 1u);
  ASSERT_EQ(box.Append(folder, Message("B2", "new two")), 2u);
  ASSERT_EQ(box.Append(folder, Message("B3", "new three")), 3u);
  const std::uint32_t after = box.Select(folder);
  ASSERT_NE(after, before);
  QueueDeleteUidsUnder(h->store(), static_cast<int>(before), folder, "1", "A1");
  QueueSetFlagUnder(h->store(), static_cast<int>(before), 2, folder, "A2", "\\Flagged", true);
  h->Restart();
  QueueDeleteUids(h->store(), folder, "3", "A3");
  QueueSetFlag(h->store(), 3, folder, "A3", "\\Flagged", true);
  {
    // As an older program queued it: no UIDVALIDITY item.
    StoreLock lock(h->store().Lock());
    h->store().InQueue().Add(EntryBuilder(DX_IN_DELETE_UIDS, 5).Text(folder).Text("3").Text("").Text("A3").Take());
  }
  ASSERT_TRUE(h->RunUntilEmpty());
  EXPECT_EQ(box.EntryIds(folder), (std::map<std::uint32_t, std::string>{{1, "B1"}, {2, "B2"}, {3, "B3"}}));
  EXPECT_EQ(box.Flags(folder, 2).find("\\Flagged"), std::string::npos) << box.Flags(folder, 2);
  EXPECT_EQ(box.Flags(folder, 3).find("\\Flagged"), std::string::npos) << box.Flags(folder, 3);

  QueueDeleteUidsUnder(h->store(), static_cast<int>(after), folder, "1", "B1");
  QueueSetFlagUnder(h->store(), static_cast<int>(after), 2, folder, "B2", "\\Flagged", true);
  ASSERT_TRUE(h->RunUntilEmpty());
  EXPECT_EQ(box.EntryIds(folder), (std::map<std::uint32_t, std::string>{{2, "B2"}, {3, "B3"}}));
  EXPECT_EQ(box.Flags(folder, 2), "\\Flagged");
  EXPECT_TRUE(OutputsOfCode(h->store(), DX_OUT_GENERAL_ERROR).empty());
}

// The folder the worker's connection has selected is deleted by another program, and made
// again with other mail or not: in the lost selection the server refuses every command as if
// the folder were gone. Only a folder the server no longer has by its name is told missing; in
// one made again a change by UID of the old folder is left undone, nothing is told, and the
// new mail stays as it came.
TEST(WorkerCyrusMessages, AFolderDeletedUnderItsSelectionIsToldMissingOnlyWhenItIsGone) {
  ARVOLIN_REQUIRE_CYRUS(cyrus);
  Mailbox box(cyrus);
  struct Case {
    const char* name;
    std::function<void(CDXMMapstore&, const std::string& folder, int validity)> queue;
  };
  const std::vector<Case> commands = {
      {"deletion",
       [](CDXMMapstore& s, const std::string& f, int v) { QueueDeleteUidsUnder(s, v, f, "1", "A1", "FP"); }},
      {"flag change",
       [](CDXMMapstore& s, const std::string& f, int v) { QueueSetFlagUnder(s, v, 2, f, "A2", "\\Seen", true, "FP"); }},
      {"fetch", [](CDXMMapstore& s, const std::string& f, int v) { QueueFetch(s, f, v, "1:*", "FP"); }},
  };
  int folders = 0;
  for (const Case& command : commands) {
    for (bool madeAgain : {true, false}) {
      SCOPED_TRACE(std::string(command.name) + (madeAgain ? " in a folder made again" : " in a folder gone"));
      // A folder of its own each time: the server keeps a deleted folder under its name and
      // the second, which then could not be deleted in the same second.
      const std::string folder = "INBOX.Projects" + std::to_string(++folders);
      box.Create(folder);
      box.Append(folder, Message("A1", "old one"));
      box.Append(folder, Message("A2", "old two"));
      const std::uint32_t before = box.Select(folder);
      auto h = box.Worker();
      QueueFetch(h->store(), folder, static_cast<int>(before), "1:*", "FP");  // the folder stays selected
      ASSERT_TRUE(h->RunUntilEmpty());
      const std::size_t fetched = OutputsOfCode(h->store(), DX_OUT_MESSAGE).size();
      ASSERT_EQ(fetched, 2u);

      box.Delete(folder);
      if (madeAgain) {
        box.Create(folder);
        ASSERT_EQ(box.Append(folder, Message("B1", "new one")), 1u);
        ASSERT_EQ(box.Append(folder, Message("B2", "new two")), 2u);
        ASSERT_NE(box.Select(folder), before);
      }
      command.queue(h->store(), folder, static_cast<int>(before));
      ASSERT_TRUE(h->RunUntilEmpty());
      const auto errors = OutputsOfCode(h->store(), DX_OUT_GENERAL_ERROR);
      if (madeAgain) {
        EXPECT_TRUE(errors.empty()) << errors[0].Text(4);
        EXPECT_EQ(box.EntryIds(folder), (std::map<std::uint32_t, std::string>{{1, "B1"}, {2, "B2"}}));
        EXPECT_EQ(box.Flags(folder, 2).find("\\Seen"), std::string::npos) << box.Flags(folder, 2);
        EXPECT_EQ(OutputsOfCode(h->store(), DX_OUT_MESSAGE).size(), fetched) << "nothing of another state is fetched";
      } else {
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].Text(2), folder);
        EXPECT_EQ(errors[0].Int(3), E_IMAP_FOLDER_MISSING);
        EXPECT_EQ(errors[0].Text(6), "FP");
      }
    }
  }
}

// UID sets whose command lines would outgrow the client's 8 KB go out in pieces: every
// listed message is fetched or deleted, none other.
TEST(WorkerCyrusMessages, LongUidSetsAreSentInPieces) {
  ARVOLIN_REQUIRE_CYRUS(cyrus);
  Mailbox box(cyrus);
  box.Create("INBOX.Many");
  for (int i = 1; i <= 60; ++i) ASSERT_EQ(box.Append("INBOX.Many", Message("M" + std::to_string(i), "many")), i);
  std::uint32_t validity = box.Select("INBOX.Many");
  // Every other UID up to 9999: some 25 KB of set, of which UIDs up to 60 exist.
  auto set = [](std::uint32_t first) {
    std::string text;
    for (std::uint32_t uid = first; uid < 10000; uid += 2) text += (text.empty() ? "" : ",") + std::to_string(uid);
    return text;
  };
  auto h = box.Worker();
  QueueFetch(h->store(), "INBOX.Many", static_cast<int>(validity), set(2));
  QueueDeleteUids(h->store(), "INBOX.Many", set(1), "");
  ASSERT_TRUE(h->RunUntilEmpty(5));
  EXPECT_TRUE(OutputsOfCode(h->store(), DX_OUT_GENERAL_ERROR).empty());
  EXPECT_EQ(h->worker().IsOnline(), 1);
  std::set<std::int32_t> fetched;
  for (const auto& m : OutputsOfCode(h->store(), DX_OUT_MESSAGE)) fetched.insert(m.Int(3));
  std::set<std::int32_t> even;
  for (int uid = 2; uid <= 60; uid += 2) even.insert(uid);
  EXPECT_EQ(fetched, even);
  std::set<std::int32_t> left;
  for (const auto& [uid, id] : box.EntryIds("INBOX.Many")) left.insert(static_cast<std::int32_t>(uid));
  EXPECT_EQ(left, even);
}

// A message over the "Message Size Limit MB" setting is named, not fetched, by the
// synchronisation and by a fetch of its UID among others: the others arrive and nothing fails.
// A raised limit brings it.
TEST(WorkerCyrusSync, AMessageOverTheSizeLimitIsLeftOnTheServerAndTheOthersArrive) {
  ARVOLIN_REQUIRE_CYRUS(cyrus);
  Mailbox box(cyrus);
  box.Create("INBOX.Big");
  const std::string large = Message("L", "=?utf-8?q?Quartalsbericht_f=C3=BCr_Q3?=", (1u << 20) + 4096);
  std::uint32_t small1 = box.Append("INBOX.Big", Message("S1", "first"));
  std::uint32_t big = box.Append("INBOX.Big", large);
  std::uint32_t small2 = box.Append("INBOX.Big", Message("S2", "second"));
  std::uint32_t validity = box.Select("INBOX.Big");
  MessageSizeLimit limit(1);
  auto h = box.Worker();
  auto uidsOf = [&](std::int32_t code) {
    std::vector<std::int32_t> uids;
    for (const OutEntry& e : OutputsOfCode(h->store(), code)) uids.push_back(e.Int(3));
    return uids;
  };
  auto expectLeft = [&](std::size_t times) {
    auto left = OutputsOfCode(h->store(), DX_OUT_MESSAGE_LEFT);
    ASSERT_EQ(left.size(), times);
    EXPECT_EQ(left.back().Int(3), static_cast<std::int32_t>(big));
    EXPECT_EQ(left.back().Text(4), std::to_string(large.size()) + " " + std::to_string(1u << 20));
    EXPECT_EQ(left.back().Text(5),
              "Subject: =?utf-8?q?Quartalsbericht_f=C3=BCr_Q3?=\r\nFrom: Alice <alice@example.org>\r\n");
    EXPECT_EQ(left.back().Text(6), "FB");
  };

  QueueSync(h->store(), "INBOX.Big", 0, -1, "FB");
  ASSERT_TRUE(h->RunUntilEmpty());
  EXPECT_EQ(uidsOf(DX_OUT_MESSAGE),
            (std::vector<std::int32_t>{static_cast<std::int32_t>(small1), static_cast<std::int32_t>(small2)}));
  EXPECT_TRUE(uidsOf(DX_OUT_MESSAGE_BY_FILE).empty());
  expectLeft(1);
  EXPECT_TRUE(OutputsOfCode(h->store(), DX_OUT_GENERAL_ERROR).empty());
  EXPECT_EQ(uidsOf(DX_OUT_FLAGS).size(), 1u) << "the folder's list still names it";

  // Asked for with the others, as a store that lacks it asks: named again; the others, whose
  // copies still wait in the output for the store, do not come a second time.
  QueueFetch(h->store(), "INBOX.Big", static_cast<int>(validity), std::to_string(small1) + ":" + std::to_string(small2),
             "FB");
  ASSERT_TRUE(h->RunUntilEmpty());
  EXPECT_EQ(uidsOf(DX_OUT_MESSAGE).size(), 2u);
  expectLeft(2);
  EXPECT_TRUE(OutputsOfCode(h->store(), DX_OUT_GENERAL_ERROR).empty());

  // A larger limit holds from the next command on.
  limit.Set(2);
  QueueFetch(h->store(), "INBOX.Big", static_cast<int>(validity), std::to_string(big), "FB");
  ASSERT_TRUE(h->RunUntilEmpty());
  auto byFile = OutputsOfCode(h->store(), DX_OUT_MESSAGE_BY_FILE);
  ASSERT_EQ(byFile.size(), 1u);
  EXPECT_EQ(byFile[0].Int(3), static_cast<std::int32_t>(big));
  EXPECT_TRUE(arvolin::testing::readFileBytes(byFile[0].Text(5)) == large);
  expectLeft(2);
}

// Cyrus leaves a message whose file it cannot read out of its answer to a fetch, and agrees to
// the fetch all the same. Asked for by UID beside others, such a message is named as left on
// the server, without words of the server's, with its size and envelope; the others arrive.
// One expunged meanwhile is not named. Readable again, it arrives.
TEST(WorkerCyrusSync, AMessageLeftOutOfAnAgreedFetchIsNamedAndOneExpungedIsNot) {
  ARVOLIN_REQUIRE_CYRUS(cyrus);
  Mailbox box(cyrus);
  box.Create("INBOX.Gaps");
  const std::uint32_t first = box.Append("INBOX.Gaps", Message("G1", "first"));
  const std::string unreadable = Message("G2", "unreadable");
  const std::uint32_t missing = box.Append("INBOX.Gaps", unreadable);
  const std::uint32_t gone = box.Append("INBOX.Gaps", Message("G3", "gone"));
  const std::uint32_t validity = box.Select("INBOX.Gaps");
  box.Expunge("INBOX.Gaps", gone);
  const std::filesystem::path file = cyrus.messageFile(box.account(), "INBOX.Gaps", missing);
  ASSERT_TRUE(std::filesystem::exists(file)) << file;
  const std::filesystem::perms readable = std::filesystem::status(file).permissions();
  std::filesystem::permissions(file, std::filesystem::perms::none);
  auto h = box.Worker();
  const std::string uids = std::to_string(first) + "," + std::to_string(missing) + "," + std::to_string(gone);
  QueueFetch(h->store(), "INBOX.Gaps", static_cast<int>(validity), uids, "FG");
  ASSERT_TRUE(h->RunUntilEmpty());
  auto came = OutputsOfCode(h->store(), DX_OUT_MESSAGE);
  ASSERT_EQ(came.size(), 1u);
  EXPECT_EQ(came[0].Int(3), static_cast<std::int32_t>(first));
  EXPECT_TRUE(OutputsOfCode(h->store(), DX_OUT_GENERAL_ERROR).empty());
  auto left = OutputsOfCode(h->store(), DX_OUT_MESSAGE_LEFT);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Int(3), static_cast<std::int32_t>(missing));
  EXPECT_EQ(left[0].Text(4), std::to_string(unreadable.size()) + " 0");
  EXPECT_EQ(left[0].Text(5), "Subject: unreadable\r\nFrom: Alice <alice@example.org>\r\n");

  std::filesystem::permissions(file, readable);
  QueueFetch(h->store(), "INBOX.Gaps", static_cast<int>(validity), std::to_string(missing), "FG");
  ASSERT_TRUE(h->RunUntilEmpty());
  came = OutputsOfCode(h->store(), DX_OUT_MESSAGE);
  ASSERT_EQ(came.size(), 2u);
  EXPECT_EQ(came[1].Int(3), static_cast<std::int32_t>(missing));
  EXPECT_EQ(OutputsOfCode(h->store(), DX_OUT_MESSAGE_LEFT).size(), 1u);
}

TEST(WorkerCyrusSync, NewChangedExpungedAndRevalidatedMessages) {
  ARVOLIN_REQUIRE_CYRUS(cyrus);
  Mailbox box(cyrus);
  box.Create("INBOX.Sync");
  std::uint32_t u1 = box.Append("INBOX.Sync", Message("S1", "1"));
  std::uint32_t u2 = box.Append("INBOX.Sync", Message("S2", "2"));
  std::uint32_t u3 = box.Append("INBOX.Sync", Message("S3", "3"), "(\\Seen)");
  std::uint32_t uidNext = 0;
  std::uint32_t validity = box.Select("INBOX.Sync", &uidNext);
  auto h = box.Worker();
  // What the folder holds on the server, as each run's selection found it: unknown before.
  auto count = [&](const char* folderEntryId) {
    int n = -2;
    EXPECT_EQ(S_OK, h->queue().GetFolderCount(folderEntryId, &n));
    return n;
  };
  EXPECT_EQ(count("FS"), -1);

  // First run: everything is new.
  QueueSync(h->store(), "INBOX.Sync", 0, -1, "FS");
  ASSERT_TRUE(h->RunUntilEmpty());
  EXPECT_EQ(count("FS"), 3);
  EXPECT_EQ(count("OTHER"), -1);
  auto v = OutputsOfCode(h->store(), DX_OUT_FOLDER_UIDVALIDITY);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(static_cast<std::uint32_t>(v[0].Int(3)), validity);
  EXPECT_EQ(OutputsOfCode(h->store(), DX_OUT_MESSAGE).size(), 3u);
  auto flags = OutputsOfCode(h->store(), DX_OUT_FLAGS);
  ASSERT_EQ(flags.size(), 1u);
  EXPECT_EQ(flags[0].Text(3), std::to_string(u1) + "\r\n" + std::to_string(u2) + "\r\n" + std::to_string(u3) +
                                   "\\Seen\r\n");
  auto order = Outputs(h->store());
  EXPECT_EQ(order.front().Code(), DX_OUT_FOLDER_UIDVALIDITY);
  EXPECT_EQ(order.back().Code(), DX_OUT_FLAGS);

  // Nothing new: only the flag list, as the server's mod-sequence says it stands, after the
  // SELECT alone; the commands are counted by the client's tags.
  const std::string listed = flags[0].Text(3);
  auto sync = [&] {
    { StoreLock lock(h->store().Lock()); while (h->store().OutQueue().Count() > 0) h->store().OutQueue().Remove(0); }
    const int before = h->worker().Client().lastTag();
    QueueSync(h->store(), "INBOX.Sync", static_cast<int>(uidNext), static_cast<int>(validity), "FS");
    EXPECT_TRUE(h->RunUntilEmpty());
    return h->worker().Client().lastTag() - before;
  };
  EXPECT_EQ(sync(), 1);
  ASSERT_EQ(Outputs(h->store()).size(), 1u);
  EXPECT_EQ(Outputs(h->store())[0].Code(), DX_OUT_FLAGS);
  EXPECT_EQ(Outputs(h->store())[0].Text(3), listed);

  // A flag another client set, and nothing else: listed again, and it arrives.
  box.SetFlag("INBOX.Sync", u2, "(\\Answered)");
  EXPECT_EQ(sync(), 2);
  ASSERT_EQ(Outputs(h->store()).size(), 1u);
  EXPECT_EQ(Outputs(h->store())[0].Text(3), std::to_string(u1) + "\r\n" + std::to_string(u2) + "\\Answered\r\n" +
                                                std::to_string(u3) + "\\Seen\r\n");

  // A changed flag, an expunged message and a new one.
  { StoreLock lock(h->store().Lock()); h->store().OutQueue().Remove(0); }
  box.SetFlag("INBOX.Sync", u1, "(\\Flagged)");
  box.Expunge("INBOX.Sync", u2);
  std::uint32_t u4 = box.Append("INBOX.Sync", Message("S4", "4"));
  QueueSync(h->store(), "INBOX.Sync", static_cast<int>(uidNext), static_cast<int>(validity), "FS");
  ASSERT_TRUE(h->RunUntilEmpty());
  auto messages = OutputsOfCode(h->store(), DX_OUT_MESSAGE);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back().Int(3), static_cast<std::int32_t>(u4));
  for (auto& m : messages) EXPECT_GE(static_cast<std::uint32_t>(m.Int(3)), u3);  // only the tail is fetched
  EXPECT_EQ(count("FS"), 3);  // one expunged, one new
  flags = OutputsOfCode(h->store(), DX_OUT_FLAGS);
  ASSERT_EQ(flags.size(), 1u);
  EXPECT_EQ(flags[0].Text(3), std::to_string(u1) + "\\Flagged\r\n" + std::to_string(u3) + "\\Seen\r\n" +
                                   std::to_string(u4) + "\r\n");

  // The folder made anew: another UIDVALIDITY, and everything is fetched again.
  { StoreLock lock(h->store().Lock()); while (h->store().OutQueue().Count() > 0) h->store().OutQueue().Remove(0); }
  box.Delete("INBOX.Sync");
  box.Create("INBOX.Sync");
  std::uint32_t n1 = box.Append("INBOX.Sync", Message("N1", "new"));
  std::uint32_t newValidity = box.Select("INBOX.Sync");
  ASSERT_NE(newValidity, validity);
  QueueSync(h->store(), "INBOX.Sync", static_cast<int>(u4 + 1), static_cast<int>(validity), "FS");
  ASSERT_TRUE(h->RunUntilEmpty());
  v = OutputsOfCode(h->store(), DX_OUT_FOLDER_UIDVALIDITY);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(static_cast<std::uint32_t>(v[0].Int(3)), newValidity);
  messages = OutputsOfCode(h->store(), DX_OUT_MESSAGE);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].Int(3), static_cast<std::int32_t>(n1));
  EXPECT_EQ(OutputsOfCode(h->store(), DX_OUT_FLAGS)[0].Text(3), std::to_string(n1) + "\r\n");
  EXPECT_EQ(count("FS"), 1);
}

TEST(WorkerCyrusLogin, EveryTransportAndMethodLogsIn) {
  ARVOLIN_REQUIRE_CYRUS(cyrus);
  TrustCyrus trust(cyrus);
  Mailbox box(cyrus);
  const int cases[] = {
      MakeLogonFlags(DX_SECURITY_NONE, false, DX_AUTH_LOGON),
      MakeLogonFlags(DX_SECURITY_USE_TLS, true, DX_AUTH_PLAIN),
      MakeLogonFlags(DX_SECURITY_TLS_POSSIBLE, true, DX_AUTH_NTLM),
      MakeLogonFlags(DX_SECURITY_SSL, true, DX_AUTH_CRAMMD5),
  };
  for (int flags : cases) {
    SCOPED_TRACE(flags);
    auto h = box.Worker(flags);
    QueueExpunge(h->store(), "INBOX");
    ASSERT_TRUE(h->RunUntilEmpty(5));
    EXPECT_EQ(h->worker().IsOnline(), 1);
    EXPECT_EQ(h->worker().HierarchyDelimiter(false), '.');
    EXPECT_TRUE(Outputs(h->store()).empty());
  }
  std::string text;
  const CyrusAccount& a = box.account();
  std::u16string server(cyrus.address().begin(), cyrus.address().end());
  std::u16string user(a.user.begin(), a.user.end()), password(a.password.begin(), a.password.end());
  QueueWorker tester;
  EXPECT_EQ(tester.TestImapCredentials(server, user, password, cases[1], &text), 0);
  EXPECT_EQ(text, ".");
  EXPECT_EQ(tester.TestImapCredentials(server, user, u"wrong", cases[0], &text), E_IMAP_LOGON_FAILED);
  EXPECT_FALSE(text.empty());
}

TEST(WorkerCyrusLogin, CertificateFailureIsNeverAPlainConnection) {
  ARVOLIN_REQUIRE_CYRUS(cyrus);  // its CA is not trusted here
  Mailbox box(cyrus);
  struct Case {
    int flags;
    int expected;
  };
  const Case cases[] = {
      {MakeLogonFlags(DX_SECURITY_USE_TLS, true, DX_AUTH_LOGON), E_IMAP_CERTIFICATE_ERROR},
      {MakeLogonFlags(DX_SECURITY_TLS_POSSIBLE, true, DX_AUTH_LOGON), E_IMAP_CERTIFICATE_ERROR},
      {MakeLogonFlags(DX_SECURITY_USE_TLS, false, DX_AUTH_LOGON), E_IMAP_NO_ERROR},
      // The same certificate on port 993 is the same fault.
      {MakeLogonFlags(DX_SECURITY_SSL, true, DX_AUTH_LOGON), E_IMAP_CERTIFICATE_ERROR},
      {MakeLogonFlags(DX_SECURITY_SSL, false, DX_AUTH_LOGON), E_IMAP_NO_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    auto h = box.Worker(c.flags);
    QueueExpunge(h->store(), "INBOX");
    h->worker().RunPass();
    auto errors = OutputsOfCode(h->store(), DX_OUT_GENERAL_ERROR);
    if (c.expected == E_IMAP_NO_ERROR) {
      EXPECT_TRUE(errors.empty());
      EXPECT_EQ(h->worker().IsOnline(), 1);
    } else {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].Int(3), c.expected);
      EXPECT_EQ(h->worker().IsOnline(), 0);
    }
  }
}

TEST(WorkerCyrusLogin, WrongPasswordWritesTheServersText) {
  ARVOLIN_REQUIRE_CYRUS(cyrus);
  Mailbox box(cyrus);
  Harness h(cyrus.address(), box.account().user, "not-the-password", kPlainLogin);
  QueueExpunge(h.store(), "INBOX");
  h.worker().RunPass();
  auto errors = OutputsOfCode(h.store(), DX_OUT_GENERAL_ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Int(3), E_IMAP_LOGON_FAILED);
  EXPECT_NE(errors[0].Text(4), "unknown error");
  EXPECT_FALSE(errors[0].Text(4).empty());
  EXPECT_EQ(h.worker().IsOnline(), 0);
  EXPECT_EQ(InputCount(h.store()), 1u);

  // Whoever waits for the queue learns why it waits, and the reason goes with the next login.
  int state = -1, seconds = -1, unreachable = 0, changes = -1;
  char* why = nullptr;
  ASSERT_EQ(h.queue().GetConnectionState(&state, &seconds, &unreachable, &changes, &why), S_OK);
  CoTaskMemPtr<char> held(why);
  EXPECT_EQ(state, 0);
  EXPECT_EQ(unreachable, E_IMAP_LOGON_FAILED);
  EXPECT_EQ(std::string(why), cyrus.address() + " refused the login of " + box.account().user + ": " + errors[0].Text(4));
  h.Advance(30);
  ASSERT_EQ(h.queue().GetConnectionState(&state, &seconds, &unreachable, &changes, &why), S_OK);
  held.reset(why);
  EXPECT_EQ(seconds, 30);
  EXPECT_EQ(h.queue().SetCredentials(cyrus.address().c_str(), box.account().user.c_str(),
                                     box.account().password.c_str(), kPlainLogin, 0),
            S_OK);
  h.worker().RunPass();
  EXPECT_EQ(InputCount(h.store()), 0u);
  ASSERT_EQ(h.queue().GetConnectionState(&state, &seconds, &unreachable, &changes, &why), S_OK);
  held.reset(why);
  EXPECT_EQ(state, 1);
  EXPECT_EQ(unreachable, 0);
  EXPECT_EQ(seconds, 0);
  EXPECT_STREQ(why, "");
}

// Servers lock an account after a few refused logins: a refused password is offered to the
// server once, not at the next minute's try, nor by a synchronous operation, nor by a queue
// program started again over the same store. The same password given again is not tried (the
// provider is told once more, so it asks again); another one is tried at once.
TEST(WorkerCyrusLogin, ARefusedPasswordIsNeverOfferedAgain) {
  ARVOLIN_REQUIRE_CYRUS(cyrus);
  Mailbox box(cyrus);
  const CyrusAccount& a = box.account();
  ImapTap tap(cyrus.address());
  Harness h(tap.address(), a.user, "not-the-password", kPlainLogin);
  auto setPassword = [&](const std::string& password) {
    EXPECT_EQ(h.queue().SetCredentials(tap.address().c_str(), a.user.c_str(), password.c_str(), kPlainLogin, 0), S_OK);
  };
  auto refusalsTold = [&] {
    size_t n = 0;
    for (const auto& e : OutputsOfCode(h.store(), DX_OUT_GENERAL_ERROR)) n += e.Int(3) == E_IMAP_LOGON_FAILED;
    return n;
  };
  QueueExpunge(h.store(), "INBOX");
  h.worker().RunPass();
  EXPECT_EQ(tap.Commands("LOGIN"), 1);
  EXPECT_EQ(refusalsTold(), 1u);
  const std::string refusedFile = h.store().FileName() + ".refused";
  std::ifstream kept(refusedFile, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(text.empty()) << "kept for the next queue program";
  EXPECT_EQ(text.find("not-the-password"), std::string::npos) << "no password in the file";

  for (int i = 0; i < 3; ++i) {
    h.Advance(QueueWorker::kRetrySeconds + 1);
    h.worker().RunPass();
  }
  std::string status;
  EXPECT_EQ(h.worker().GetFolderStatusDirect(true, false, status), S_FALSE);
  EXPECT_EQ(tap.Commands("LOGIN"), 1);
  EXPECT_EQ(refusalsTold(), 1u);

  // A queue program started again tells the refusal once, without a login.
  h.Restart();
  h.worker().RunPass();
  h.worker().RunPass();
  EXPECT_EQ(tap.Commands("LOGIN"), 1);
  EXPECT_EQ(refusalsTold(), 2u);
  int state = -1, seconds = -1, unreachable = 0, changes = -1;
  char* why = nullptr;
  ASSERT_EQ(h.queue().GetConnectionState(&state, &seconds, &unreachable, &changes, &why), S_OK);
  CoTaskMemPtr<char> held(why);
  EXPECT_EQ(state, 0);
  EXPECT_EQ(unreachable, E_IMAP_LOGON_FAILED);
  EXPECT_NE(std::string(why).find(" refused the login of " + a.user + ": "), std::string::npos) << why;

  setPassword("not-the-password");
  h.worker().RunPass();
  EXPECT_EQ(tap.Commands("LOGIN"), 1);
  EXPECT_EQ(refusalsTold(), 3u);

  setPassword("another-wrong-one");
  h.worker().RunPass();
  h.Advance(QueueWorker::kRetrySeconds + 1);
  h.worker().RunPass();
  EXPECT_EQ(tap.Commands("LOGIN"), 2);
  EXPECT_EQ(refusalsTold(), 4u);

  setPassword(a.password);
  h.worker().RunPass();
  EXPECT_EQ(tap.Commands("LOGIN"), 3);
  EXPECT_EQ(h.worker().IsOnline(), 1);
  EXPECT_EQ(InputCount(h.store()), 0u);
  EXPECT_FALSE(std::filesystem::exists(refusedFile)) << "the refusal is forgotten once a login succeeds";
}

// The server's answer to the login comes too late, or the connection is cut before it: no
// refused password (which would ask the person for another), but a server that does not answer
// or a login that broke, told in those words.
TEST(WorkerCyrusLogin, ALoginLeftUnansweredOrCutIsNoRefusedPassword) {
  ARVOLIN_REQUIRE_CYRUS(cyrus);
  Mailbox box(cyrus);
  const struct {
    const char* what;
    bool cut;
    int code;
    std::string why;
  } cases[] = {
      {"answered too late", false, E_IMAP_TIMEOUT, " does not answer the login of "},
      {"cut before its answer", true, E_IMAP_CONNECTION_ERROR, "failed: Connection dropped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ImapTap tap(cyrus.address());
    tap.SetRewrite([&](const std::string& line) -> std::optional<std::string> {
      if (line.find(" OK ") == std::string::npos || line.find("ogged in") == std::string::npos) return line;
      if (c.cut) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::seconds(3));
      return line;
    });
    auto h = box.Worker(tap);
    h->worker().Client().setTimeouts(1, 5);
    QueueExpunge(h->store(), "INBOX");
    h->worker().RunPass();
    auto errors = OutputsOfCode(h->store(), DX_OUT_GENERAL_ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].Int(3), c.code);
    EXPECT_EQ(errors[0].Int(5), DX_IN_LOGIN);
    int state = -1, seconds = -1, unreachable = 0, changes = -1;
    char* why = nullptr;
    ASSERT_EQ(h->queue().GetConnectionState(&state, &seconds, &unreachable, &changes, &why), S_OK);
    CoTaskMemPtr<char> held(why);
    EXPECT_EQ(state, 0);
    EXPECT_EQ(unreachable, c.code);
    EXPECT_NE(std::string(why).find(c.why), std::string::npos) << why;
    EXPECT_EQ(std::string(why).find("refused"), std::string::npos) << why;
    EXPECT_EQ(InputCount(h->store()), 1u);
  }
}

TEST(WorkerCyrusLogin, RefusalTextSurvivesAConnectFromTheMainThread) {
  ARVOLIN_REQUIRE_CYRUS(cyrus);
  Mailbox box(cyrus);
  const CyrusAccount& a = box.account();
  Harness h(cyrus.address(), a.user, "not-the-password", kPlainLogin);
  // Between the refused login and its entry, the user mends the password and connects from
  // the tray: the entry still carries the refusal, not the later session's answers.
  std::atomic<bool> once{false};
  h.worker().SetStatusCallback([&](QueueWorker& w) {
    if (once.exchange(true)) return;
    std::thread tray([&] {
      w.SetImapCredentials(cyrus.address().c_str(), a.user.c_str(), a.password.c_str(), kPlainLogin);
      int code = -1;
      EXPECT_TRUE(w.ConnectNow(true, &code));
    });
    tray.join();
  });
  QueueExpunge(h.store(), "INBOX");
  h.worker().RunPass();
  auto errors = OutputsOfCode(h.store(), DX_OUT_GENERAL_ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Int(3), E_IMAP_LOGON_FAILED);
  EXPECT_NE(errors[0].Text(4), "unknown error");
  EXPECT_FALSE(errors[0].Text(4).empty());
}

TEST(WorkerCyrusLogin, RefusedReconnectKeepsTheChangesQueuedBehindIt) {
  ARVOLIN_REQUIRE_CYRUS(cyrus);
  Mailbox box(cyrus);
  const CyrusAccount& a = box.account();
  std::uint32_t uid = box.Append("INBOX", Message("R1", "r"));
  const std::uint32_t validity = box.Select("INBOX");
  auto h = box.Worker();
  QueueExpunge(h->store(), "INBOX");
  ASSERT_TRUE(h->RunUntilEmpty(5));
  ASSERT_EQ(h->worker().IsOnline(), 1);

  // The password changes on a running worker and the server refuses the reconnect: the
  // connection is closed, and the change behind the reconnect must wait, not vanish.
  h->worker().SetImapCredentials(cyrus.address().c_str(), a.user.c_str(), "not-the-password", kPlainLogin);
  QueueCode(h->store(), DX_IN_RECONNECT);
  QueueSetFlagUnder(h->store(), static_cast<int>(validity), static_cast<int>(uid), "INBOX", "R1", "\\Flagged", true);
  for (int i = 0; i < 5; ++i) h->worker().RunPass();
  ASSERT_EQ(InputCount(h->store()), 1u);
  EXPECT_EQ(InputEntry(h->store(), 0).Code(), DX_IN_SET_FLAG);
  EXPECT_EQ(h->worker().IsOnline(), 0);
  for (const OutEntry& e : OutputsOfCode(h->store(), DX_OUT_GENERAL_ERROR)) {
    if (e.Int(5) == DX_IN_SET_FLAG) {
      EXPECT_EQ(e.Int(3), E_IMAP_OFFLINE);
    }
  }

  h->worker().SetImapCredentials(cyrus.address().c_str(), a.user.c_str(), a.password.c_str(), kPlainLogin);
  ASSERT_TRUE(h->RunUntilEmpty(5));
  EXPECT_EQ(box.Flags("INBOX", uid), "\\Flagged");
}

// The rest is far longer than the waits below: a worker that missed the wake of the queue
// object would still be resting when they give up, and Stop must end such a rest at once.
TEST(WorkerCyrusLoop, EntryQueuedDuringTheRestIsTakenUpAtOnce) {
  ARVOLIN_REQUIRE_CYRUS(cyrus);
  Mailbox box(cyrus);
  auto h = box.Worker();
  h->worker().SetPassPause(60 * 60 * 1000);
  ASSERT_EQ(h->worker().Start(), 0);
  auto queueAppend = [&](const std::string& id) {
    const std::string body = Message(id, "wake");
    ASSERT_EQ(h->queue().Append("INBOX", id.c_str(), body.data(), static_cast<unsigned>(body.size()), "", "FI", 0, ""),
              S_OK);
  };
  // The first rest begins before anything is queued; later ones after the queue ran empty.
  for (int i = 1; i <= 3; ++i) {
    const std::string id = "W" + std::to_string(i);
    queueAppend(id);
    ASSERT_TRUE(WaitFor([&] { return OutputsOfCode(h->store(), DX_OUT_UID).size() == static_cast<std::size_t>(i); },
                        std::chrono::seconds(60)))
        << id << " was not taken up";
  }
  h->worker().Stop();
  auto ids = box.EntryIds("INBOX");
  std::vector<std::string> arrived;
  for (auto& [uid, id] : ids) arrived.push_back(id);
  EXPECT_EQ(arrived, (std::vector<std::string>{"W1", "W2", "W3"}));
}

TEST(WorkerCyrusFaults, ServerDiesDuringAppendsAndEveryMessageArrivesOnce) {
  ARVOLIN_REQUIRE_CYRUS(cyrus);
  Mailbox box(cyrus);
  // The server's answer to the second append is held until the server is gone, and never
  // arrives: a busy machine cannot let the appends all finish before the server dies.
  ImapTap tap(cyrus.address());
  std::mutex lock;
  std::condition_variable changed;
  int answered = 0;
  bool held = false, halted = false;
  tap.SetRewrite([&](const std::string& line) -> std::optional<std::string> {
    if (line.find(" OK [APPENDUID ") == std::string::npos) return line;
    std::unique_lock<std::mutex> hold(lock);
    if (++answered != 2) return line;
    held = true;
    changed.notify_all();
    changed.wait(hold, [&] { return halted; });
    return std::nullopt;
  });
  auto h = box.Worker(tap);
  const int kCount = 200;
  for (int i = 0; i < kCount; ++i)
    QueueAppend(h->store(), "INBOX", "F" + std::to_string(i), Message("F" + std::to_string(i), "fault"));
  ASSERT_EQ(h->worker().Start(), 0);
  {
    std::unique_lock<std::mutex> hold(lock);
    ASSERT_TRUE(changed.wait_for(hold, std::chrono::seconds(60), [&] { return held; }));
  }
  std::string error;
  const bool stopped = cyrus.halt(&error);
  {
    std::lock_guard<std::mutex> hold(lock);
    halted = true;
  }
  changed.notify_all();
  ASSERT_TRUE(stopped) << error;
  // The worker notices, tries once, and waits for its (injected) minute; it goes offline just
  // before it tells of the failure.
  ASSERT_TRUE(WaitFor([&] {
    return h->worker().IsOnline() == 0 && !OutputsOfCode(h->store(), DX_OUT_GENERAL_ERROR).empty();
  }, std::chrono::seconds(60)));
  EXPECT_GT(InputCount(h->store()), 0u);
  auto failures = OutputsOfCode(h->store(), DX_OUT_GENERAL_ERROR);
  ASSERT_FALSE(failures.empty());
  EXPECT_EQ(failures.back().Int(3), E_IMAP_CONNECTION_FAILED);
  EXPECT_EQ(failures.back().Int(5), DX_IN_LOGIN);

  ASSERT_TRUE(cyrus.resume(&error)) << error;
  h->Advance(61);
  ASSERT_TRUE(WaitFor([&] { return InputCount(h->store()) == 0; }, std::chrono::seconds(120)));
  h->worker().Stop();

  Imap4Client client;  // a new connection after the restart
  ASSERT_EQ(client.connect(cyrus.address().c_str(), cyrus.imapPort()), 0);
  ASSERT_EQ(client.login(box.account().user.c_str(), box.account().password.c_str()), 0);
  ASSERT_EQ(client.select("INBOX"), 0);
  std::map<std::string, int> seen;
  for (auto& [uid, id] : EntryIdsOfSelected(client)) ++seen[id];
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kCount));
  for (auto& [id, n] : seen) EXPECT_EQ(n, 1) << id;
}
