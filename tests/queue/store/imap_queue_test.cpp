// The IMAPQueue object over a real store file: the entry each method stores, Pop's decode of
// every output entry, tokens, body files, binding, credentials and the rewrites of queued entries.
#include "queue/IMAPQueue.h"

#include "platform/com/taskmem.h"
#include "queue/FileStreamBuffer.h"
#include "queue/QueueEntries.h"
#include "queue/store/StoreTestUtil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <atomic>
#include <functional>
#include <thread>

namespace {

using Bytes = std::string;  // raw item bytes
// Text items are stored with their terminating zero, so T("ab") is three bytes.
Bytes T(const std::string& s) { return s + '\0'; }
// Ints are the four bytes of the value in machine order. VARIANT_BOOL is two bytes, so B(-1) and
// B(VARIANT_TRUE) are the same bytes.
Bytes I(std::int32_t v) { return Bytes(reinterpret_cast<const char*>(&v), 4); }
Bytes B(VARIANT_BOOL v) { return Bytes(reinterpret_cast<const char*>(&v), 2); }

// Each item's raw bytes in order, for byte-exact comparisons with the expected lists.
std::vector<Bytes> Items(const CDXlist& e) {
  std::vector<Bytes> out;
  for (std::uint32_t i = 0; i < e.Count(); ++i) {
    auto b = e.GetData(i).Bytes();
    out.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
  }
  return out;
}

// Records the direct credential call as "server|user|password|flags". SendSmtp either records its
// arguments and answers a recipient failure with a fixed text, or throws while fail is set, so the
// tests can see how the queue reports a throwing worker.
class FakeWorker : public QueueWorkerLink {
 public:
  void SetImapCredentials(const char* server, const char* user, const char* password, int flags) override {
    imap = std::string(server) + "|" + user + "|" + password + "|" + std::to_string(flags);
  }
  QueueSmtpError SendSmtp(const char* from, const char* to, const char* message, std::string& errorText) override {
    if (fail) throw std::runtime_error("socket gone");
    sent = std::string(from) + "|" + to + "|" + message;
    errorText = "550 no such user";
    return E_SMTP_RCPT_FAILED;
  }
  std::string imap, sent;
  bool fail = false;
};

class ImapQueueTest : public testing::Test {
 protected:
  void SetUp() override {
    // The key file variable is pointed into this test's own folder before the store and queue are
    // made.
    setenv("ARVOLIN_KEYFILE", dir.File("secret.key").c_str(), 1);
    store = std::make_unique<CDXMMapstore>(dir.File("store.dat"));
    ASSERT_TRUE(store->IsOpen());
    queue = CIMAPQueue::Create();
    ASSERT_TRUE(queue->Bind(store.get(), &worker));
  }
  void TearDown() override {
    // The queue is released before the store, because Bind handed it the store by pointer.
    queue = nullptr;
    store.reset();
  }
  // The newest entry of the input queue. It needs at least one entry to be queued.
  CDXlist LastIn() {
    CDXlist in = store->InQueue();
    return in.GetList(in.Count() - 1);
  }

  TempDir dir;
  std::unique_ptr<CDXMMapstore> store;
  FakeWorker worker;
  ComPtr<CIMAPQueue> queue;
};

// The queue object's interface i.
template <class I>
ComPtr<I> QI(IIMAPQueue& q) {
  ComPtr<I> out;
  EXPECT_EQ(q.QueryInterface(ComInterfaceTraits<I>::iid[0], out.OutVoid()), S_OK);
  return out;
}

TEST_F(ImapQueueTest, EachQueueingMethodStoresItsItems) {
  struct Case {
    const char* name;
    std::function<HRESULT(IIMAPQueue&)> call;
    std::vector<Bytes> items;
  };
  // Every case calls one method and lists the exact items its entry must hold, the command code
  // first. The cases share one store and run in order, so later ones depend on earlier ones:
  // "SetFlag after a fetch" carries the 99 that FetchMessages named for j.
  const std::vector<Case> cases = {
      {"DeleteFolder", [](IIMAPQueue& q) { return q.DeleteFolder("INBOX/a", "0A"); }, {I(0), T("INBOX/a"), T("0A")}},
      {"RenameFolder", [](IIMAPQueue& q) { return q.RenameFolder("a", "b", "0B"); }, {I(1), T("a"), T("b"), T("0B")}},
      {"CreateFolder", [](IIMAPQueue& q) { return q.CreateFolder("c", "0C"); }, {I(2), T("c"), T("0C")}},
      {"ExpungeFolder", [](IIMAPQueue& q) { return q.ExpungeFolder("d", "0D"); }, {I(3), T("d"), T("0D")}},
      {"Subscribe", [](IIMAPQueue& q) { return q.Subscribe("e"); }, {I(4), T("e")}},
      {"Unsubscribe", [](IIMAPQueue& q) { return q.Unsubscribe("f"); }, {I(5), T("f")}},
      {"SyncInFolder", [](IIMAPQueue& q) { return q.SyncInFolder("g", 17, -1, VARIANT_TRUE, "0G"); },
       {I(8), T("g"), I(17), I(-1), B(-1), T("0G")}},
      {"Append", [](IIMAPQueue& q) { return q.Append("h", "E1", "ab\0c", 4, "\\Seen", "0H", 1, "01-Jan-2020"); },
       {I(9), T("h"), T("E1"), Bytes("ab\0c", 4), T("\\Seen"), T("0H"), I(1), T("01-Jan-2020"), I(0), I(-1)}},
      {"Append of nothing", [](IIMAPQueue& q) { return q.Append("h", "E2", nullptr, 0, "", "0H", 0, ""); },
       {I(9), T("h"), T("E2"), Bytes(), T(""), T("0H"), I(0), T(""), I(0), I(-1)}},
      {"SetFlag", [](IIMAPQueue& q) { return q.SetFlag(0, "i", "E3", "\\Seen", VARIANT_FALSE, "0I"); },
       {I(10), I(0), T("i"), T("E3"), T("\\Seen"), B(0), T("0I"), I(-1)}},
      {"FetchMessages", [](IIMAPQueue& q) { return q.FetchMessages("j", 99, "0J", "1:5"); },
       {I(12), T("j"), I(99), T("0J"), T("1:5")}},
      // The UID commands carry the UIDVALIDITY the provider named last for their folder.
      {"SetFlag after a fetch", [](IIMAPQueue& q) { return q.SetFlag(5, "j", "E4", "\\Flagged", VARIANT_TRUE, "0J"); },
       {I(10), I(5), T("j"), T("E4"), T("\\Flagged"), B(-1), T("0J"), I(99)}},
      {"SyncInFolder naming one", [](IIMAPQueue& q) { return q.SyncInFolder("j", 6, 98, VARIANT_FALSE, "0J"); },
       {I(8), T("j"), I(6), I(98), B(0), T("0J")}},
      {"DeleteUids after a sync", [](IIMAPQueue& q) { return q.DeleteUids("j", "3", "MSG", "0J"); },
       {I(17), T("j"), T("3"), T("0J"), T("MSG"), I(98)}},
      {"SetACL", [](IIMAPQueue& q) { return q.SetACL("k", "anyone", "lr", VARIANT_TRUE, "0K"); },
       {I(14), T("k"), T("anyone"), T("lr"), B(-1), T("0K")}},
      {"DeleteUids", [](IIMAPQueue& q) { return q.DeleteUids("l", "force", "MSG", "FOLDER"); },
       {I(17), T("l"), T("force"), T("FOLDER"), T("MSG"), I(-1)}},
      // With the validity the caller learnt the UIDs under, whatever the program heard last.
      {"SetFlagUnder",
       [](IIMAPQueue& q) {
         return QI<IQueueUidCommands>(q)->SetFlagUnder(41, 5, "j", "E4", "\\Seen", VARIANT_TRUE, "0J");
       },
       {I(10), I(5), T("j"), T("E4"), T("\\Seen"), B(-1), T("0J"), I(41)}},
      {"DeleteUidsUnder",
       [](IIMAPQueue& q) { return QI<IQueueUidCommands>(q)->DeleteUidsUnder(-1, "j", "3", "MSG", "0J"); },
       {I(17), T("j"), T("3"), T("0J"), T("MSG"), I(-1)}},
      {"SetFolderProp", [](IIMAPQueue& q) { return q.SetFolderProp("m", DX_FP_FOLDERTYPE, "event.default"); },
       {I(19), T("m"), I(1), T("event.default")}},
      {"null texts", [](IIMAPQueue& q) { return q.CreateFolder(nullptr, nullptr); }, {I(2), T(""), T("")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.call(*queue), S_OK);
    CDXlist e = LastIn();
    EXPECT_EQ(Items(e), c.items);
    // The entry's list chunk has room for exactly its items; Subscribe's for three.
    const std::uint64_t capacity = e.Chunk().capacity;
    EXPECT_EQ(capacity, std::string(c.name) == "Subscribe" ? 24u : 8 * c.items.size());
  }
  int size = 0;
  ASSERT_EQ(queue->GetOutgoingQueueSize(&size), S_OK);
  // Each of the 20 cases queued one entry and none was taken, so the reported size equals the case
  // count.
  EXPECT_EQ(size, static_cast<int>(cases.size()));
}

// The same from the caller's memory and, as the bus face hands a large body over, from a file.
TEST_F(ImapQueueTest, AppendKeeps12288BytesInTheEntryAndWritesLargerBodiesToAFile) {
  // One byte above the 12288 kept inside the entry. The last byte differs, so a copy cut short by
  // one byte would not compare equal.
  std::string body(12289, 'x');
  body.back() = 'y';
  const std::string source = dir.File("source");
  WriteWhole(source, body);
  // The same descriptor serves both file appends. Both must yield the body from its first byte, so
  // the queue cannot depend on where the descriptor's position was left.
  FileDescriptor file(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file);
  for (bool fromFile : {false, true}) {
    SCOPED_TRACE(fromFile ? "from a file" : "from memory");
    auto append = [&](unsigned size) {
      return fromFile ? queue->AppendFile("INBOX", "E", file.get(), size, "", "F", 0, "t")
                      : queue->Append("INBOX", "E", body.data(), size, "", "F", 0, "t");
    };
    // At exactly 12288 bytes, the body stays in the entry as item 3, under the plain append code.
    ASSERT_EQ(append(12288), S_OK);
    EXPECT_EQ(LastIn().GetData(0).AsInt(), DX_IN_APPEND);
    EXPECT_EQ(Items(LastIn())[3], body.substr(0, 12288));
    // One byte more switches to the by-file code. Item 3 becomes a path inside BodyFolder with no
    // dot in the name after the folder, and that file holds all 12289 bytes.
    ASSERT_EQ(append(12289), S_OK);
    CDXlist e = LastIn();
    EXPECT_EQ(e.GetData(0).AsInt(), DX_IN_APPEND_BY_FILE);
    const std::string path = e.GetData(3).AsString();
    EXPECT_TRUE(path.starts_with(store->BodyFolder()));
    EXPECT_EQ(path.find('.', store->BodyFolder().size()), std::string::npos);
    EXPECT_EQ(ReadWhole(path), body);
  }
}

TEST_F(ImapQueueTest, PopDecodesEveryOutputEntry) {
  // A real body file, so that the by-file case can be read and its deletion seen at the end.
  const std::string bodyPath = store->NewBodyFileName();
  std::ofstream(bodyPath, std::ios::binary) << "big body";
  CDXlist deleteShort = EntryBuilder(DX_OUT_DELETE, 3).Int(0).Text("MSGID").Take();
  CDXlist deleteLong = EntryBuilder(DX_OUT_DELETE, 4).Int(0).Text("INBOX").Int(7).Take();
  CDXlist lastSeen = EntryBuilder(DX_OUT_FOLDER_LASTSEEN, 5).Int(0).Text("INBOX").Int(8).Text("EID").Take();
  CDXlist header = EntryBuilder(DX_OUT_MESSAGE_HEADER, 3).Int(0).Text("x").Take();
  // A pointer sentinel: check compares addresses, so kUnset means the call left the out-argument
  // alone, and nullptr means it wrote null. A uid of -77 means the same for the int.
  const char* kUnset = "unset";
  struct Out {
    int command;
    const char* entryId;
    const char* folder;
    int uid;
    const char* misc;
    std::string body;
    const char* val;
  };
  struct Case {
    const char* name;
    CDXlist entry;
    Out expected;
  };
  // Worked values: a validity of -7 comes back in val as its unsigned decimal, 2^32 - 7 =
  // 4294967289. UID 3000000000 comes back in the int as 3000000000 - 2^32 = -1294967296. Bodies
  // arrive with a trailing zero byte.
  std::vector<Case> cases = {
      {"uid", MakeOutUidEntry("EID", "INBOX", 42), {1, "EID", "INBOX", 42, kUnset, kUnset, kUnset}},
      {"uid of a known validity", MakeOutUidEntry("EID", "INBOX", 43, -7),
       {1, "EID", "INBOX", 43, kUnset, kUnset, "4294967289"}},
      {"message", MakeOutMessageEntry("INBOX", 5, "5\\Seen", "ab", 2, "FEID"), {2, "FEID", "INBOX", 5, "5\\Seen", std::string("ab\0", 3), nullptr}},
      {"message proven one of ours", MakeOutMessageEntry("INBOX", 6, "6", "ab", 2, "FEID", "latest 00AB"),
       {2, "FEID", "INBOX", 6, "6", std::string("ab\0", 3), "latest 00AB"}},
      {"flags", MakeOutFlagsEntry("INBOX", "5\\Seen\r\n", "FEID"), {4, "FEID", "INBOX", -77, kUnset, kUnset, "5\\Seen\r\n"}},
      {"delete, short", deleteShort, {5, "MSGID", nullptr, 0, kUnset, kUnset, kUnset}},
      {"delete, long", deleteLong, {5, nullptr, "INBOX", 7, kUnset, kUnset, kUnset}},
      {"last seen", lastSeen, {9, "EID", "INBOX", 8, kUnset, kUnset, kUnset}},
      {"uid validity",
       MakeOutUidValidityEntry("INBOX", 1234, "FEID"),
       {10, "FEID", "INBOX", 1234, kUnset, kUnset, kUnset}},
      {"acls", MakeOutAclsEntry(0, "anyone\r\nlr\r\n"), {12, kUnset, kUnset, -77, kUnset, kUnset, "anyone\r\nlr\r\n"}},
      {"error", MakeOutErrorEntry(), {13, kUnset, kUnset, -77, kUnset, kUnset, "Unknown"}},
      {"folder prop", MakeOutFolderPropEntry(0, "event"), {14, kUnset, kUnset, -77, kUnset, kUnset, "event"}},
      {"general error",
       MakeOutGeneralErrorEntry(0, "INBOX/x", E_IMAP_RIGHTS, "NO denied", DX_IN_CREATE_FOLDER, "FEID"),
       {15, "FEID", "INBOX/x", 7, "2", kUnset, "NO denied"}},
      {"general error of a message",
       MakeOutGeneralErrorEntry(0, "INBOX/x", E_IMAP_GENERAL_ERROR, "NO Over quota", DX_IN_APPEND, "FEID", "MSGID"),
       {15, "FEID", "INBOX/x", 9, "9 MSGID", kUnset, "NO Over quota"}},
      {"login failure",
       MakeOutLoginFailureEntry(5, "unknown error"),
       {15, nullptr, "dummy", 5, "22", kUnset, "unknown error"}},
      {"message by file",
       MakeOutMessageByFileEntry("INBOX", 9, "9", bodyPath, "FEID"),
       {17, "FEID", "INBOX", 9, "9", std::string("big body\0", 9), nullptr}},
      {"header", header, {3, kUnset, kUnset, -77, kUnset, kUnset, kUnset}},
      {"message left",
       MakeOutMessageLeftEntry("INBOX", 3000000000u, 5000000, 1048576, "Subject: big\r\n", "FEID"),
       {18, "FEID", "INBOX", -1294967296, "5000000 1048576", kUnset, "Subject: big\r\n"}},
      {"folder list",
       MakeOutFolderListEntry("<folders/>", DX_FL_QUICK | (7 << DX_FL_ASKER_SHIFT)),
       {19, kUnset, kUnset, DX_FL_QUICK | (7 << DX_FL_ASKER_SHIFT), kUnset, kUnset, "<folders/>"}},
      {"deletion done",
       MakeOutDeletionDoneEntry("EID", "INBOX", 2, "FEID"),
       {20, "EID", "INBOX", 2, "FEID", kUnset, kUnset}},
  };
  for (auto& c : cases) store->OutQueue().Add(c.entry);
  // PeekEntry answers as Pop does and keeps the entry (and its body file); Pop then takes it.
  for (size_t n = 0; n < 2 * cases.size(); ++n) {
    const Case& c = cases[n / 2];
    const bool peek = n % 2 == 0;
    SCOPED_TRACE(std::string(c.name) + (peek ? ", peeked" : ", popped"));
    const size_t before = store->OutQueue().Count();
    QueueOutCommand command = DX_OUT_NOTHING;
    char* unset = const_cast<char*>(kUnset);
    char *entryId = unset, *folder = unset, *misc = unset, *body = unset, *val = unset;
    int uid = -77;
    if (peek) {
      ASSERT_EQ(queue->PeekEntry(0, &command, &entryId, &folder, &uid, &misc, &body, &val), S_OK);
      EXPECT_EQ(store->OutQueue().Count(), before);
      // Peeking must leave the by-file entry's body file on disk.
      if (c.expected.command == DX_OUT_MESSAGE_BY_FILE) {
        EXPECT_TRUE(std::filesystem::exists(bodyPath));
      }
    } else {
      ASSERT_EQ(queue->Pop(0, &command, &entryId, &folder, &uid, &misc, &body, &val), S_OK);
      EXPECT_EQ(store->OutQueue().Count(), before - 1);
    }
    EXPECT_EQ(command, c.expected.command);
    // Frees every string the call wrote, not the sentinel. Each output is a separate CoTaskMem
    // allocation that the caller owns.
    auto check = [&](char* got, const char* want) {
      if (want == kUnset) {
        EXPECT_EQ(got, unset);
      } else if (want == nullptr) {
        EXPECT_EQ(got, nullptr);
      } else {
        ASSERT_NE(got, nullptr);
        EXPECT_STREQ(got, want);
      }
      if (got != unset) CoTaskMemFree(got);
    };
    check(entryId, c.expected.entryId);
    check(folder, c.expected.folder);
    check(misc, c.expected.misc);
    check(val, c.expected.val);
    EXPECT_EQ(uid, c.expected.uid);
    if (c.expected.body == kUnset) {
      EXPECT_EQ(body, unset);
    } else {
      ASSERT_NE(body, nullptr);
      // Compares by the expected size, so the trailing zero byte is checked as well.
      EXPECT_EQ(std::string(body, c.expected.body.size()), c.expected.body);
      CoTaskMemFree(body);
    }
  }
  EXPECT_EQ(store->OutQueue().Count(), 0u);
  // Popping the by-file entry deleted its body file.
  EXPECT_FALSE(std::filesystem::exists(bodyPath));
}

TEST_F(ImapQueueTest, PopAndPeekFollowTokensAndOrder) {
  store->OutQueue().Add(MakeOutFlagsEntry("INBOX", "", "F1"));
  store->OutQueue().Add(MakeOutMessageEntry("Sent", 3, "3", "m", 1, "F2"));
  store->OutQueue().Add(MakeOutAclsEntry(77, "a\r\nl\r\n"));
  QueueOutCommand command = DX_OUT_UID;
  char* sentinel = const_cast<char*>("untouched");
  char* text = sentinel;
  int uid = -5;
  // Token 5 matches no entry: the answer is DX_OUT_NOTHING, and nothing is written. All five text
  // outputs share one variable, so a write to any of them would show.
  ASSERT_EQ(queue->Pop(5, &command, &text, &text, &uid, &text, &text, &text), S_OK);
  EXPECT_EQ(command, DX_OUT_NOTHING);
  EXPECT_EQ(text, sentinel);
  EXPECT_EQ(uid, -5);
  EXPECT_EQ(store->OutQueue().Count(), 3u);

  char* folder = sentinel;
  // Token 0 finds the flags entry. Peek reports its folder as null, while Pop gave "INBOX" for a
  // flags entry in the test above.
  ASSERT_EQ(queue->Peek(0, &command, &folder), S_OK);
  EXPECT_EQ(command, DX_OUT_FLAGS);
  EXPECT_EQ(folder, nullptr);
  // Token 77 passes over the two earlier token-0 entries to reach the ACL answer, without taking
  // anything.
  ASSERT_EQ(queue->Peek(77, &command, &folder), S_OK);
  EXPECT_EQ(command, DX_OUT_ACLS);
  char* val = nullptr;
  // Pop accepts null for every output except command. Only val is filled, here with the flags
  // entry's empty text.
  ASSERT_EQ(queue->Pop(0, &command, nullptr, nullptr, nullptr, nullptr, nullptr, &val), S_OK);
  EXPECT_EQ(command, DX_OUT_FLAGS);
  EXPECT_STREQ(val, "");
  CoTaskMemFree(val);
  // The message is now the first token-0 entry. The ACL answer is still queued, so two entries
  // remain.
  ASSERT_EQ(queue->Peek(0, &command, &folder), S_OK);
  EXPECT_EQ(command, DX_OUT_MESSAGE);
  EXPECT_STREQ(folder, "Sent");
  CoTaskMemFree(folder);
  EXPECT_EQ(store->OutQueue().Count(), 2u);
}

TEST_F(ImapQueueTest, DamagedOutputEntryIsDroppedInsteadOfBlockingTheQueue) {
  // A message entry built with only three items, which Pop cannot decode as a message.
  store->OutQueue().Add(EntryBuilder(DX_OUT_MESSAGE, 3).Int(0).Text("INBOX").Take());
  store->OutQueue().Add(MakeOutErrorEntry());
  std::vector<std::string> lines;
  SetStoreDiagnosticSink([&](const std::string& l) { lines.push_back(l); });
  QueueOutCommand command = DX_OUT_NOTHING;
  char* val = nullptr;
  // The damaged entry gives E_FAIL and exactly one diagnostic line. It is removed, so the next Pop
  // reaches the error entry behind it.
  EXPECT_EQ(queue->Pop(0, &command, nullptr, nullptr, nullptr, nullptr, nullptr, &val), E_FAIL);
  EXPECT_EQ(val, nullptr);
  SetStoreDiagnosticSink(nullptr);
  EXPECT_EQ(lines.size(), 1u);
  ASSERT_EQ(queue->Pop(0, &command, nullptr, nullptr, nullptr, nullptr, nullptr, &val), S_OK);
  EXPECT_EQ(command, DX_OUT_ERROR);
  EXPECT_STREQ(val, "Unknown");
  CoTaskMemFree(val);
}

// ---- PeekEntries ----

// One answer of PeekEntries, kept as the caller sees it.
struct Answer {
  // Owns the array PeekEntries returned and frees it on destruction. entries holds struct copies
  // whose string pointers still point into that array, so they are valid only as long as the
  // Answer lives.
  HRESULT hr = E_FAIL;
  std::vector<QueueOutEntry> entries;
  QueueOutEntry* array = nullptr;
  ~Answer() { FreeQueueOutEntries(array, static_cast<int>(entries.size())); }
  std::vector<std::string> Ids() const {
    std::vector<std::string> ids;
    for (const auto& e : entries) ids.push_back(e.EntryID ? e.EntryID : "<null>");
    return ids;
  }
  // 0 when no entry carries id. Passing 0 as handled acknowledges nothing.
  unsigned int Handle(const std::string& id) const {
    for (const auto& e : entries)
      if (e.EntryID && id == e.EntryID) return e.Handle;
    return 0;
  }
};

// maxCount and maxBytes bound one answer. handled acknowledges an entry of the previous answer.
// When no array comes back, entries stays empty.
std::unique_ptr<Answer> Peek(IIMAPQueue& q, unsigned int handled, int maxCount, unsigned int maxBytes, int token = 0) {
  auto a = std::make_unique<Answer>();
  int count = -1;
  a->hr = q.PeekEntries(token, handled, maxCount, maxBytes, &count, &a->array);
  if (a->array) a->entries.assign(a->array, a->array + count);
  return a;
}

std::vector<std::string> QueuedIds(CDXMMapstore& store) {
  std::vector<std::string> ids;
  CDXlist out = store.OutQueue();
  for (std::uint32_t i = 0; i < out.Count(); ++i) {
    CDXlist e = out.GetList(i);
    const int code = e.GetData(0).AsInt();
    // The entry ID sits at item 2 for UID entries and at item 6 for the others. For ACL answers,
    // item 2 is their text, "A" below.
    ids.push_back(e.GetData(code == DX_OUT_UID ? 2 : code == DX_OUT_ACLS ? 2 : 6).AsString());
  }
  return ids;
}

// A folder listed again while its messages come finds them missing still: what a fetch waiting
// or under way, or the output, brings already is not fetched again, and the rest is.
TEST_F(ImapQueueTest, AFetchAsksOnlyForTheMessagesNotComingAlready) {
  // Gives the UID set (item 4) of the entry the call queued, or "nothing" when no entry was added.
  auto fetch = [&](const char* folder, int validity, const char* uids) -> std::string {
    const std::uint32_t before = store->InQueue().Count();
    EXPECT_EQ(queue->FetchMessages(folder, validity, "F", uids), S_OK);
    return store->InQueue().Count() == before ? "nothing" : LastIn().GetData(4).AsString();
  };
  EXPECT_EQ(fetch("INBOX", 7, "1,2"), "1,2");  // the head: under way
  // 2 is already asked for by the first fetch, so only 3 goes.
  EXPECT_EQ(fetch("INBOX", 7, "2,3"), "3");
  EXPECT_EQ(fetch("INBOX", 7, "1:3"), "nothing");
  // The range 4:5 is written out as single UIDs, and 1, already coming, is left out.
  EXPECT_EQ(fetch("INBOX", 7, "4:5,1"), "4,5");
  EXPECT_EQ(fetch("Sent", 7, "1,2"), "1,2");  // another folder's UIDs
  EXPECT_EQ(fetch("INBOX", 8, "1"), "1");      // the folder made anew: other messages
  // A set it cannot read goes as it is.
  EXPECT_EQ(fetch("INBOX", 7, "1:*"), "1:*");

  // Messages 9 and 10 already in the output, one inside its entry and one by file, count as
  // coming. The body file of 10 need not exist.
  store->OutQueue().Add(MakeOutMessageEntry("Drafts", 9, "9", "m", 1, "F"));
  store->OutQueue().Add(MakeOutMessageByFileEntry("Drafts", 10, "10", store->BodyFolder() + "b", "F"));
  EXPECT_EQ(fetch("Drafts", 7, "9,10,11"), "11");
  // Done and handed on: asked again, it is fetched again.
  store->InQueue().Remove(0);
  // The head fetch of 1,2 is gone, so those are asked again. 3 is still covered by the second
  // fetch.
  EXPECT_EQ(fetch("INBOX", 7, "1,2,3"), "1,2");
}

// A UID command carries the folder's UIDVALIDITY the provider knows: the one it named last, or
// a new one of the worker's report once it has handled the report (acknowledged or popped), not
// while it is only handed out.
TEST_F(ImapQueueTest, UidCommandsCarryTheUidValidityTheProviderKnows) {
  // Queues a DeleteUids and a SetFlag for folder and requires both to carry the same validity,
  // items 5 and 7.
  auto carried = [&](const char* folder) {
    EXPECT_EQ(queue->DeleteUids(folder, "1", "M", "F"), S_OK);
    const std::int32_t deletion = LastIn().GetData(5).AsInt();
    EXPECT_EQ(queue->SetFlag(1, folder, "M", "\\Seen", VARIANT_TRUE, "F"), S_OK);
    EXPECT_EQ(LastIn().GetData(7).AsInt(), deletion);
    return deletion;
  };
  EXPECT_EQ(carried("INBOX"), -1);
  ASSERT_EQ(queue->SyncInFolder("INBOX", 1, -1, VARIANT_TRUE, "F"), S_OK);  // names none
  EXPECT_EQ(carried("INBOX"), -1);
  ASSERT_EQ(queue->SyncInFolder("INBOX", 1, 7, VARIANT_TRUE, "F"), S_OK);
  EXPECT_EQ(carried("INBOX"), 7);
  EXPECT_EQ(carried("Other"), -1);

  store->OutQueue().Add(MakeOutUidValidityEntry("INBOX", 8, "F"));
  store->OutQueue().Add(MakeOutUidValidityEntry("Other", 3, "G"));
  // Handing both reports out changes nothing. Acknowledging the first (INBOX's) with maxCount 0
  // makes 8 current, while Other's, only handed out, leaves -1.
  auto handedOut = Peek(*queue, 0, 10, 1 << 20);
  ASSERT_EQ(handedOut->entries.size(), 2u);
  EXPECT_EQ(carried("INBOX"), 7);
  auto handled = Peek(*queue, handedOut->entries[0].Handle, 0, 0);
  EXPECT_EQ(carried("INBOX"), 8);
  EXPECT_EQ(carried("Other"), -1);

  store->OutQueue().Add(MakeOutUidValidityEntry("INBOX", 9, "F"));
  QueueOutCommand command = DX_OUT_NOTHING;
  char* val = nullptr;
  // The first Pop takes Other's report, ahead of the new INBOX one. Popping both makes 3 and 9
  // current.
  ASSERT_EQ(queue->Pop(0, &command, nullptr, nullptr, nullptr, nullptr, nullptr, &val), S_OK);  // Other's
  CoTaskMemFree(val);
  ASSERT_EQ(queue->Pop(0, &command, nullptr, nullptr, nullptr, nullptr, nullptr, &val), S_OK);
  CoTaskMemFree(val);
  EXPECT_EQ(command, DX_OUT_FOLDER_UIDVALIDITY);
  EXPECT_EQ(carried("INBOX"), 9);
  EXPECT_EQ(carried("Other"), 3);
}

TEST_F(ImapQueueTest, PeekEntriesAnswersInOrderWithinItsBoundsAndRemovesOnlyWhatWasAcknowledged) {
  const std::string bodyPath = store->NewBodyFileName();
  const std::string big(20000, 'b');
  WriteWhole(bodyPath, big);
  // Output order: E1, A (token 77), E2, E3, E4 (by file, 20000 bytes), E5.
  store->OutQueue().Add(MakeOutUidEntry("E1", "INBOX", 1));
  store->OutQueue().Add(MakeOutAclsEntry(77, "A"));  // another reader's answer: never touched
  store->OutQueue().Add(MakeOutUidEntry("E2", "INBOX", 2));
  store->OutQueue().Add(MakeOutMessageEntry("INBOX", 3, "3", "ab", 2, "E3"));
  store->OutQueue().Add(MakeOutMessageByFileEntry("INBOX", 4, "4", bodyPath, "E4"));
  store->OutQueue().Add(MakeOutUidEntry("E5", "INBOX", 5));
  using Ids = std::vector<std::string>;

  // Token 0 with at most three entries gives E1, E2 and E3, skipping A. Handing them out removes
  // nothing.
  auto first = Peek(*queue, 0, 3, 1 << 20);
  ASSERT_EQ(first->hr, S_OK);
  EXPECT_EQ(first->Ids(), (Ids{"E1", "E2", "E3"}));
  EXPECT_EQ(QueuedIds(*store), (Ids{"E1", "A", "E2", "E3", "E4", "E5"}));  // nothing left yet
  const QueueOutEntry& message = first->entries[2];
  EXPECT_EQ(message.Command, DX_OUT_MESSAGE);
  // msgBodySize leaves out the trailing zero, which is still there after the two body bytes.
  EXPECT_EQ(std::string(message.msgBody, message.msgBodySize + 1), std::string("ab\0", 3));
  EXPECT_STREQ(message.misc, "3");
  EXPECT_EQ(first->entries[0].msgBody, nullptr);
  EXPECT_EQ(first->entries[0].UID, 1);

  // E1 and E2 were handled, E3 was not: it comes again, first. The byte bound ends the answer
  // before the body file's 20000 bytes.
  auto second = Peek(*queue, first->Handle("E2"), 10, 1000);
  ASSERT_EQ(second->hr, S_OK);
  EXPECT_EQ(second->Ids(), (Ids{"E3"}));
  // Acknowledging E2's handle removed E1 and E2, both handed out up to it, and left A and the
  // unacknowledged E3.
  EXPECT_EQ(QueuedIds(*store), (Ids{"A", "E3", "E4", "E5"}));

  // A handle that the last answer does not hold acknowledges nothing (here E1's, of an earlier
  // answer); a first entry larger than the bound still comes, alone, with its body.
  ASSERT_EQ(Peek(*queue, first->Handle("E1"), 10, 1000)->Ids(), (Ids{"E3"}));
  // The third answer hands out E3. The fourth acknowledges E3 and, with a bound of one byte, still
  // gives E4 alone with its whole 20000-byte body.
  auto third = Peek(*queue, 0, 10, 1000);
  auto fourth = Peek(*queue, third->Handle("E3"), 10, 1);
  EXPECT_EQ(fourth->Ids(), (Ids{"E4"}));
  ASSERT_EQ(fourth->entries.size(), 1u);
  EXPECT_EQ(std::string(fourth->entries[0].msgBody, fourth->entries[0].msgBodySize), big);
  EXPECT_EQ(QueuedIds(*store), (Ids{"A", "E4", "E5"}));

  // Acknowledging alone (no count): the body file goes with its entry, and only then.
  EXPECT_TRUE(std::filesystem::exists(bodyPath));
  // An acknowledgement with maxCount 0 may pass null for count and array.
  EXPECT_EQ(queue->PeekEntries(0, fourth->Handle("E4"), 0, 0, nullptr, nullptr), S_OK);
  EXPECT_FALSE(std::filesystem::exists(bodyPath));
  EXPECT_EQ(QueuedIds(*store), (Ids{"A", "E5"}));
  // Token 77 reaches A, which reports a null entry ID.
  EXPECT_EQ(Peek(*queue, 0, 10, 1000, 77)->Ids(), (Ids{"<null>"}));  // ACL answers carry no entry ID
}

// A handed-out entry that another reader took meanwhile is not found again by its place in
// the file, even when the emptied store was reset and a new entry sits where it was.
TEST_F(ImapQueueTest, AnAcknowledgementNeverTakesAnEntryItDidNotHandOut) {
  // A 9 MiB body: enough that emptying the store makes it reset its space.
  const std::string body(9 << 20, 'm');  // enough for the store to reset its space once emptied
  store->OutQueue().Add(MakeOutMessageEntry("INBOX", 1, "1", body.data(), body.size(), "E1"));
  // The file offset of E1's list chunk, where the reset will place the next entry.
  const std::uint64_t where = store->OutQueue().GetList(0).Chunk().offset;
  auto answer = Peek(*queue, 0, 10, 1000);
  ASSERT_EQ(answer->entries.size(), 1u);
  QueueOutCommand command = DX_OUT_NOTHING;
  char* taken = nullptr;
  // A Pop, as another reader, takes E1 after the answer handed it out.
  ASSERT_EQ(queue->Pop(0, &command, nullptr, nullptr, nullptr, nullptr, &taken, nullptr), S_OK);
  CoTaskMemFree(taken);
  ASSERT_LT(store->EndOfUsed(), where + 1000);  // reset
  store->OutQueue().Add(MakeOutUidEntry("E9", "INBOX", 9));
  ASSERT_EQ(store->OutQueue().GetList(0).Chunk().offset, where);  // the reset placed it there
  // The stale handle acknowledges nothing. E9 survives at the same offset, so a handle cannot be a
  // plain file offset.
  EXPECT_EQ(queue->PeekEntries(0, answer->entries[0].Handle, 0, 0, nullptr, nullptr), S_OK);
  EXPECT_EQ(QueuedIds(*store), std::vector<std::string>{"E9"});
}

TEST_F(ImapQueueTest, TokensAreDrawnInOrderAndStoredInTheEntry) {
  int first = 0, second = 0, third = 0;
  // Tokens are drawn 1, 2, 3 from a fresh queue and written into the entries. The second GetACL is
  // input entry 1.
  ASSERT_EQ(queue->GetACL("INBOX", "FE", &first), S_OK);
  ASSERT_EQ(queue->GetACL("INBOX", "FE", &second), S_OK);
  ASSERT_EQ(queue->GetFolderProp("Cal", DX_FP_INCIDENCE_FOR, &third), S_OK);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(third, second + 1);
  EXPECT_EQ(Items(store->InQueue().GetList(1)), (std::vector<Bytes>{I(13), T("INBOX"), I(second), T("FE")}));
  EXPECT_EQ(Items(LastIn()), (std::vector<Bytes>{I(15), T("Cal"), I(third), I(2)}));
}

TEST_F(ImapQueueTest, MissingBodyFileIsReportedNeverFaked) {
  // A by-file entry naming a file that does not exist, followed by one naming a directory.
  store->OutQueue().Add(MakeOutMessageByFileEntry("INBOX", 1, "1", store->BodyFolder() + "gone", "F"));
  const std::string dirAsBody = store->NewBodyFileName();
  std::filesystem::create_directory(dirAsBody);  // exists but cannot be read as a file
  store->OutQueue().Add(MakeOutMessageByFileEntry("INBOX", 2, "2", dirAsBody, "F"));
  QueueOutCommand command = DX_OUT_NOTHING;
  char* body = nullptr;
  // The missing file gives kBodyFileMissing and its entry is dropped. The directory gives
  // kBodyFileUnreadable, and that entry and the directory are both kept.
  EXPECT_EQ(queue->Pop(0, &command, nullptr, nullptr, nullptr, nullptr, &body, nullptr), CIMAPQueue::kBodyFileMissing);
  EXPECT_EQ(body, nullptr);
  EXPECT_EQ(store->OutQueue().Count(), 1u);  // dropped: it can never be served
  EXPECT_EQ(queue->Pop(0, &command, nullptr, nullptr, nullptr, nullptr, &body, nullptr), CIMAPQueue::kBodyFileUnreadable);
  EXPECT_EQ(body, nullptr);
  EXPECT_EQ(store->OutQueue().Count(), 1u);  // kept for a later try
  EXPECT_TRUE(std::filesystem::exists(dirAsBody));
}

// A body file that exists but can never be read must not hold up every later answer: after a
// few tries its entry is answered with an error in its place, and the next entries flow.
TEST_F(ImapQueueTest, UnreadableBodyFileIsAnsweredWithAnErrorAfterAFewTries) {
  const std::string dirAsBody = store->NewBodyFileName();
  std::filesystem::create_directory(dirAsBody);  // exists but cannot be read as a file
  store->OutQueue().Add(MakeOutMessageByFileEntry("INBOX", 2, "2", dirAsBody, "F2"));
  store->OutQueue().Add(MakeOutUidEntry("E1", "INBOX", 7));
  std::vector<HRESULT> results;
  std::vector<QueueOutCommand> commands;
  std::string folder, misc, entryId, text;
  int uid = -1;
  // Pops until a UID command comes, at most 20 times. Each round's outputs start null, so
  // CoTaskMemFree of the unwritten ones is harmless.
  for (int i = 0; i < 20 && (commands.empty() || commands.back() != DX_OUT_UID); ++i) {
    QueueOutCommand command = DX_OUT_NOTHING;
    char *e = nullptr, *f = nullptr, *m = nullptr, *b = nullptr, *v = nullptr;
    int u = -1;
    results.push_back(queue->Pop(0, &command, &e, &f, &u, &m, &b, &v));
    commands.push_back(command);
    if (command == DX_OUT_GENERAL_ERROR) {
      folder = f ? f : "";
      misc = m ? m : "";
      entryId = e ? e : "";
      text = v ? v : "";
      uid = u;
    }
    for (char* p : {e, f, m, b, v}) CoTaskMemFree(p);
  }
  const int tries = CIMAPQueue::kBodyFileReadTries;
  // Exactly tries + 1 pops: tries - 1 unreadable results, then a general error in place of the
  // entry, then E1.
  ASSERT_EQ(results.size(), static_cast<std::size_t>(tries + 1));
  for (int i = 0; i + 1 < tries; ++i) EXPECT_EQ(results[i], CIMAPQueue::kBodyFileUnreadable) << i;
  EXPECT_EQ(results[tries - 1], S_OK);
  EXPECT_EQ(commands[tries - 1], DX_OUT_GENERAL_ERROR);
  // The error names the folder, E_IMAP_GENERAL_ERROR in the uid field, the fetch command code in
  // misc, and the entry's ID F2.
  EXPECT_EQ(folder, "INBOX");
  EXPECT_EQ(uid, E_IMAP_GENERAL_ERROR);
  EXPECT_EQ(misc, std::to_string(DX_IN_FETCH_MESSAGES));
  EXPECT_EQ(entryId, "F2");
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(results[tries], S_OK);
  EXPECT_EQ(commands[tries], DX_OUT_UID);
  EXPECT_EQ(store->OutQueue().Count(), 0u);
}

// A damaged or altered store file can name any file as a body file: only files in the
// store's body folder are ever deleted.
TEST_F(ImapQueueTest, OnlyBodyFilesInTheBodyFolderAreEverDeleted) {
  const std::string victim = dir.File("victim.txt");
  // Starts with the body folder but climbs out with "..". A check on the path prefix alone would
  // let it through.
  const std::string sneaky = store->BodyFolder() + "../victim.txt";
  for (const std::string& path : {victim, sneaky}) {
    SCOPED_TRACE(path);
    WriteWhole(victim, "precious");
    // Popping the by-file entry must answer S_OK without deleting the file outside the folder.
    store->OutQueue().Add(MakeOutMessageByFileEntry("INBOX", 1, "1", path, "F"));
    QueueOutCommand command = DX_OUT_NOTHING;
    char* body = nullptr;
    EXPECT_EQ(queue->Pop(0, &command, nullptr, nullptr, nullptr, nullptr, &body, nullptr), S_OK);
    CoTaskMemFree(body);
    EXPECT_EQ(ReadWhole(victim), "precious");

    store->InQueue().Add(MakeAppendByFileEntry("INBOX", "MSG", path, "", "F", 0, ""));
    // The queued append is still removed and counted, yet the file it names stays untouched.
    EXPECT_EQ(RemoveQueuedAppends(*store, "MSG"), 1);
    EXPECT_EQ(ReadWhole(victim), "precious");
  }
  // The store's own body files still go.
  const std::string own = store->NewBodyFileName();
  WriteWhole(own, "body");
  store->InQueue().Add(MakeAppendByFileEntry("INBOX", "MSG", own, "", "F", 0, ""));
  EXPECT_EQ(RemoveQueuedAppends(*store, "MSG"), 1);
  EXPECT_FALSE(std::filesystem::exists(own));
}

TEST_F(ImapQueueTest, EntriesThatWereNotStoredAreReportedAsFailures) {
  TempDir other;
  CDXMMapstore holder(other.File("s.dat"));
  SetStoreDiagnosticSink([](const std::string&) {});
  // A second store on a file already held by holder is refused. The sink swallows the diagnostics
  // meanwhile.
  CDXMMapstore refused(other.File("s.dat"));  // the file is in use: no mapping
  SetStoreDiagnosticSink(nullptr);
  ASSERT_FALSE(refused.IsOpen());
  auto q = CIMAPQueue::Create();
  // Binding to a store that did not open still succeeds, and then every call fails.
  ASSERT_TRUE(q->Bind(&refused, &worker));
  EXPECT_TRUE(FAILED(q->Subscribe("INBOX")));
  EXPECT_TRUE(FAILED(q->Append("INBOX", "E", "x", 1, "", "", 0, "")));
  EXPECT_TRUE(FAILED(q->Append("INBOX", "E", std::string(20000, 'b').data(), 20000, "", "", 0, "")));
  int token = -1;
  EXPECT_TRUE(FAILED(q->GetACL("INBOX", "", &token)));
  // A failed GetACL leaves the token at 0.
  EXPECT_EQ(token, 0);
  int size = -1;
  EXPECT_TRUE(FAILED(q->GetOutgoingQueueSize(&size)));
  QueueOutCommand command;
  EXPECT_TRUE(FAILED(q->Pop(0, &command, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)));
  // No body file was left behind for the refused append.
  EXPECT_TRUE(std::filesystem::is_empty(other.Path() / "ZEMTRA"));
}

TEST_F(ImapQueueTest, BindingIsInternalAndAnUnboundObjectRefusesEverything) {
  unsigned int a = 0, b = 0;
  // A bound object refuses SetStorage as not implemented. An unbound one refuses it as unexpected,
  // below.
  EXPECT_EQ(queue->SetStorage(&a, &b), E_NOTIMPL);
  TempDir other;
  CDXMMapstore second(other.File("s.dat"));
  // A second Bind is refused, and the queue keeps using the first store.
  EXPECT_FALSE(queue->Bind(&second, nullptr));
  ASSERT_EQ(queue->Subscribe("INBOX"), S_OK);
  EXPECT_EQ(store->InQueue().Count(), 1u);
  EXPECT_EQ(second.InQueue().Count(), 0u);

  auto unbound = CIMAPQueue::Create();
  int n = 0;
  QueueOutCommand command;
  QueueSmtpError err;
  EXPECT_EQ(unbound->SetStorage(&a, &b), E_UNEXPECTED);
  EXPECT_EQ(unbound->Subscribe("INBOX"), E_UNEXPECTED);
  EXPECT_EQ(unbound->GetOutgoingQueueSize(&n), E_UNEXPECTED);
  EXPECT_EQ(unbound->Pop(0, &command, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), E_UNEXPECTED);
  EXPECT_EQ(unbound->Peek(0, &command, nullptr), E_UNEXPECTED);
  EXPECT_EQ(unbound->SetCredentials("s", "u", "p", 0, 0), E_UNEXPECTED);
  EXPECT_EQ(unbound->SendSmtp("a", "b", "c", nullptr, &err), E_UNEXPECTED);
}

TEST_F(ImapQueueTest, CredentialsReachTheWorkerOrAreQueuedSealed) {
  int before = 0, after = 0;
  queue->GetOutgoingQueueSize(&before);
  // With a last argument of 0, the credentials go straight to the worker and nothing is queued.
  // 0x10001 reads as 65537.
  ASSERT_EQ(queue->SetCredentials("imap.example", "joe", "s3cret-imap", 0x10001, 0), S_OK);
  queue->GetOutgoingQueueSize(&after);
  EXPECT_EQ(after, before);
  EXPECT_EQ(worker.imap, "imap.example|joe|s3cret-imap|65537");

  const std::string password = "Very-Secret-Smtp-Password";
  // With 1, they are queued as a six-item entry. CredentialsEntryPassword recovers the password
  // from item 3, yet the plain password appears nowhere in the store file's used bytes.
  ASSERT_EQ(queue->SetCredentials("smtp.example", "joe", password.c_str(), 0x10002, 1), S_OK);
  CDXlist e = LastIn();
  ASSERT_EQ(e.Count(), 6u);
  EXPECT_EQ(e.GetData(0).AsInt(), DX_IN_SET_CREDENTIALS);
  EXPECT_EQ(e.GetData(1).AsString(), "smtp.example");
  EXPECT_EQ(e.GetData(4).AsInt(), 0x10002);
  EXPECT_EQ(e.GetData(5).AsInt(), 1);
  EXPECT_EQ(CredentialsEntryPassword(e.GetData(3)), password);
  const auto used = ReadRaw(dir.File("store.dat"), 0, store->EndOfUsed());
  EXPECT_EQ(std::search(used.begin(), used.end(), password.begin(), password.end()), used.end());

  // A worker that is going has closed its gate: the direct call no longer reaches it.
  worker.Gate()->Close();
  worker.imap.clear();
  // After the gate is closed, the direct call gives E_UNEXPECTED and the worker sees nothing.
  EXPECT_EQ(queue->SetCredentials("imap.example", "joe", "later", 0x10001, 0), E_UNEXPECTED);
  EXPECT_EQ(worker.imap, "");
}

TEST_F(ImapQueueTest, SendSmtpReportsTheWorkersOutcome) {
  char* text = nullptr;
  QueueSmtpError err = E_SMTP_NO_ERROR;
  // The worker's code and text pass through, and the text is a CoTaskMem string.
  ASSERT_EQ(queue->SendSmtp("a@x", "b@y", "msg", &text, &err), S_OK);
  EXPECT_EQ(err, E_SMTP_RCPT_FAILED);
  EXPECT_STREQ(text, "550 no such user");
  CoTaskMemFree(text);
  EXPECT_EQ(worker.sent, "a@x|b@y|msg");
  worker.fail = true;
  text = const_cast<char*>("x");
  // A throwing worker still gives S_OK, with E_SMTP_UNKNOWN_ERROR and text set to null. text
  // starts non-null so the overwrite shows.
  ASSERT_EQ(queue->SendSmtp("a@x", "b@y", "msg", &text, &err), S_OK);
  EXPECT_EQ(err, E_SMTP_UNKNOWN_ERROR);
  EXPECT_EQ(text, nullptr);
}

TEST_F(ImapQueueTest, AppendedUidRewritesQueuedEntries) {
  // Input queue: [0] SetFlag MSG, [1] SetFlag OTHER, [2] SyncIn INBOX 40, [3] SyncIn INBOX 50, [4]
  // SyncIn Sent 10.
  queue->SetFlag(0, "INBOX", "MSG", "\\Seen", VARIANT_TRUE, "F");
  queue->SetFlag(0, "INBOX", "OTHER", "\\Seen", VARIANT_TRUE, "F");
  queue->SyncInFolder("INBOX", 40, -1, VARIANT_TRUE, "F");
  queue->SyncInFolder("INBOX", 50, -1, VARIANT_TRUE, "F");
  queue->SyncInFolder("Sent", 10, -1, VARIANT_TRUE, "F");
  ApplyAppendedUid(*store, "MSG", "INBOX", 42, 77);
  CDXlist in = store->InQueue();
  // The flag change takes the UID and the validity the append found it under.
  EXPECT_EQ(in.GetList(0).GetData(1).AsInt(), 42);
  EXPECT_EQ(in.GetList(0).GetData(7).AsInt(), 77);
  EXPECT_EQ(in.GetList(1).GetData(1).AsInt(), 0);
  // 40 is not above 42, so it becomes 43. 50 is already above and stays. Sent is another folder
  // and is untouched.
  EXPECT_EQ(in.GetList(2).GetData(2).AsInt(), 43);
  EXPECT_EQ(in.GetList(3).GetData(2).AsInt(), 50);
  EXPECT_EQ(in.GetList(4).GetData(2).AsInt(), 10);
  // The output gains a UID entry for MSG with the UID and the validity.
  EXPECT_EQ(Items(store->OutQueue().GetList(0)), (std::vector<Bytes>{I(1), I(0), T("MSG"), T("INBOX"), I(42), I(77)}));

  // The highest UID an int carries: LastSeen becomes the next 32-bit value, not an overflow.
  queue->SyncInFolder("Big", 7, -1, VARIANT_TRUE, "F");
  // For 0x7FFFFFFF, the later sync becomes 0x80000000.
  ApplyAppendedUid(*store, "MSG", "Big", 0x7FFFFFFF);
  EXPECT_EQ(static_cast<std::uint32_t>(LastIn().GetData(2).AsInt()), 0x80000000u);
}

// UIDs are unsigned 32-bit numbers: those of 2^31 and above are rewritten and compared as such.
TEST_F(ImapQueueTest, AppendedUidsOf2To31AndAboveRewriteQueuedEntries) {
  for (std::uint32_t uid : {0x80000000u, 0xFFFFFFF0u}) {
    SCOPED_TRACE(uid);
    while (store->InQueue().Count() > 0) store->InQueue().Remove(0);
    while (store->OutQueue().Count() > 0) store->OutQueue().Remove(0);
    queue->SetFlag(0, "INBOX", "MSG", "\\Seen", VARIANT_TRUE, "F");
    queue->SyncInFolder("INBOX", 7, -1, VARIANT_TRUE, "F");
    // As an int, 0xFFFFFFF8 is negative. It must still count as above the UID, so the comparison
    // is unsigned.
    queue->SyncInFolder("INBOX", static_cast<int>(0xFFFFFFF8u), -1, VARIANT_TRUE, "F");  // above the UID
    ApplyAppendedUid(*store, "MSG", "INBOX", uid);
    CDXlist in = store->InQueue();
    EXPECT_EQ(static_cast<std::uint32_t>(in.GetList(0).GetData(1).AsInt()), uid);
    // 7 becomes uid + 1, for example 0xFFFFFFF1 for 0xFFFFFFF0, while 0xFFFFFFF8 stays.
    EXPECT_EQ(static_cast<std::uint32_t>(in.GetList(1).GetData(2).AsInt()), uid + 1);
    EXPECT_EQ(static_cast<std::uint32_t>(in.GetList(2).GetData(2).AsInt()), 0xFFFFFFF8u);
    ASSERT_EQ(store->OutQueue().Count(), 1u);
    EXPECT_EQ(static_cast<std::uint32_t>(store->OutQueue().GetList(0).GetData(4).AsInt()), uid);
  }
}

TEST_F(ImapQueueTest, ForcedDeleteRemovesEveryQueuedAppendOfTheMessage) {
  std::string big(13000, 'z');
  // The second MSG append is 13000 bytes, above 12288, so it goes to a body file.
  queue->Append("INBOX", "MSG", "a", 1, "", "F", 0, "");
  queue->Subscribe("INBOX");
  queue->Append("INBOX", "MSG", big.data(), static_cast<unsigned>(big.size()), "", "F", 0, "");
  const std::string bodyFile = LastIn().GetData(3).AsString();
  queue->Append("INBOX", "MSG2", "b", 1, "", "F", 0, "");
  queue->Append("INBOX", "MS", "c", 1, "", "F", 0, "");
  // Both MSG appends go. MSG2 and MS stay, so the ID must match exactly and not by prefix. The
  // body file goes too.
  EXPECT_EQ(RemoveQueuedAppends(*store, "MSG"), 2);
  CDXlist in = store->InQueue();
  ASSERT_EQ(in.Count(), 3u);
  EXPECT_EQ(in.GetList(0).GetData(0).AsInt(), DX_IN_SUBSCRIBE);
  EXPECT_EQ(in.GetList(1).GetData(2).AsString(), "MSG2");
  EXPECT_EQ(in.GetList(2).GetData(2).AsString(), "MS");
  EXPECT_FALSE(std::filesystem::exists(bodyFile));
}

TEST_F(ImapQueueTest, LateBoundCallsReachTheSameMethods) {
  UINT count = 0;
  ASSERT_EQ(queue->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(queue->InterfaceSupportsErrorInfo(IID_IIMAPQueue), S_OK);
  EXPECT_EQ(queue->InterfaceSupportsErrorInfo(IID_IQueueApp), S_FALSE);
  std::u16string name = u"Subscribe";
  LPOLESTR names[] = {name.data()};
  DISPID id = 0;
  // Subscribe's dispatch ID is 11. The locale and the GUID_NULL interface are passed as late-bound
  // callers pass them.
  ASSERT_EQ(queue->GetIDsOfNames(GUID_NULL, names, 1, 1033, &id), S_OK);
  EXPECT_EQ(id, 11);
  VARIANT arg{};
  arg.vt = VT_LPSTR;
  arg.pszVal = const_cast<char*>("INBOX/late");
  // One positional argument, a VT_LPSTR, with no named arguments.
  DISPPARAMS params{&arg, nullptr, 1, 0};
  ASSERT_EQ(queue->Invoke(id, GUID_NULL, 1033, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(Items(LastIn()), (std::vector<Bytes>{I(4), T("INBOX/late")}));
}

// The worker thread takes entries while the main thread queues: the store lock keeps every
// entry whole and counted once.
TEST_F(ImapQueueTest, QueueingWhileAnotherThreadTakesEntries) {
  constexpr int kEntries = 3000;
  std::atomic<bool> done{false};
  std::vector<std::string> taken;
  // Takes the head entry under the store lock and spins while the queue is empty, until done is
  // set and the queue is drained.
  std::thread worker([&] {
    for (;;) {
      StoreLock lock(store->Lock());
      CDXlist in = store->InQueue();
      if (in.Count() == 0) {
        if (done.load()) break;
        continue;
      }
      taken.push_back(in.GetList(0).GetData(1).AsString());
      in.Remove(0);
    }
  });
  for (int i = 0; i < kEntries; ++i) ASSERT_EQ(queue->Subscribe(std::to_string(i).c_str()), S_OK);
  done = true;
  worker.join();
  ASSERT_EQ(taken.size(), static_cast<std::size_t>(kEntries));
  // Taken strictly in the order queued, each exactly once.
  for (int i = 0; i < kEntries; ++i) EXPECT_EQ(taken[i], std::to_string(i));
}

TEST(FileStreamBufferTest, ReadsABodyFileInPieces) {
  TempDir dir;
  const std::string path = dir.File("body");
  std::ofstream(path, std::ios::binary) << "0123456789";
  FileStreamBuffer f;
  // With no file open, size is 0, read gives 0 and close gives -1.
  EXPECT_EQ(f.open(dir.File("missing")), -1);
  EXPECT_EQ(f.size(), 0);
  char buf[8];
  EXPECT_EQ(f.read(buf, 4), 0);
  EXPECT_EQ(f.close(), -1);
  ASSERT_EQ(f.open(path), 0);
  EXPECT_EQ(f.size(), 10);
  std::string got;
  // Pieces of 4, 4 and 2 bytes, then 0 at the end. A second close gives -1 again.
  for (std::int64_t n; (n = f.read(buf, 4)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(got, "0123456789");
  EXPECT_EQ(f.close(), 0);
  EXPECT_EQ(f.close(), -1);
}

}  // namespace
