// The bus face with small objects of the test's own on the server side: names, argument
// order and types, out-parameters that stay untouched, the per-client use count.
#include "PrivateBus.h"

#include "platform/com/classtable.h"
#include "platform/com/taskmem.h"
#include "queue/app/MessageLoop.h"
#include "queue/app/QueueStub.h"
#include "queue/contract/DravixTypeLib.h"
#include "queue/proxy/QueueBus.h"
#include "queue/proxy/QueueProxy.h"

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <future>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <mutex>
#include <new>
#include <thread>
#include <sys/mman.h>
#include <unistd.h>

using arvolin::testing::PrivateBus;

namespace {

// A null pointer would be logged as "<null>"; the expected logs below show "" where the client
// passed nullptr, so a null text reaches the server as an empty one.
std::string Str(const char* s) { return s ? s : "<null>"; }

// A block of the given size in which every byte value occurs, different for each seed.
std::string Block(std::size_t size, unsigned seed = 1) {
  std::string b(size, '\0');
  // Byte i is (i*13 + i/256 + seed*7) modulo 256; 13 is odd, so each run of 256 bytes from a
  // multiple of 256 holds every value once. With seed 1: byte 0 is 7, byte 1 is 20, byte 256 is 8.
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<char>(i * 13 + i / 256 + seed * 7);
  return b;
}

// Large bodies are noted by size and digest, not kept whole.
std::string Digest(const char* data, std::size_t size) {
  // Up to 100000 bytes the body is logged whole, so the 70000-byte block stays readable; larger
  // ones become "#size:hash". Client and server run in one process, so std::hash gives both sides
  // the same digest.
  if (size <= 100000) return std::string(data, size);
  return "#" + std::to_string(size) + ":" + std::to_string(std::hash<std::string_view>()({data, size}));
}

// Answer returns it for DX_OUT_MESSAGE_BY_FILE after writing only the code.
constexpr HRESULT kBodyFileGone = static_cast<HRESULT>(0x80030002u);  // STG_E_FILENOTFOUND

// Records what arrives and answers from a small script.
class FakeQueue : public ComObject<DispatchImpl<IIMAPQueue>, SupportErrorInfoImpl<&IID_IIMAPQueue>> {
 public:
  // calls is filled by Note on the server's thread; the tests read it after the call that wrote it
  // has been answered.
  std::mutex lock;
  std::vector<std::string> calls;
  // Chooses what Answer and Peek write; the default writes nothing but the code.
  QueueOutCommand popCode = DX_OUT_NOTHING;
  std::string popBody = "Subject: x\r\n\r\nbody";  // of DX_OUT_MESSAGE
  // exchange(false) clears the flag as it is read, so exactly one call fails.
  std::atomic<bool> outOfMemory{false};  // the next GetFolderStatusDirect runs out of memory

  void Note(std::string s) {
    std::lock_guard<std::mutex> g(lock);
    calls.push_back(std::move(s));
  }
  HRESULT DeleteFolder(const char* f, const char* e) override { Note("DeleteFolder " + Str(f) + " " + Str(e)); return S_OK; }
  HRESULT RenameFolder(const char* a, const char* b, const char* e) override {
    Note("RenameFolder " + Str(a) + " " + Str(b) + " " + Str(e));
    return S_OK;
  }
  HRESULT CreateFolder(const char* f, const char* e) override { Note("CreateFolder " + Str(f) + " " + Str(e)); return S_OK; }
  // VARIANT_BOOL is logged as its number, so VARIANT_TRUE shows as -1.
  HRESULT SyncInFolder(const char* f, int last, int validity, VARIANT_BOOL now, const char* e) override {
    Note("SyncInFolder " + Str(f) + " " + std::to_string(last) + " " + std::to_string(validity) + " " +
         std::to_string(now) + " " + Str(e));
    return S_OK;
  }
  HRESULT ExpungeFolder(const char*, const char*) override { return S_OK; }
  // The body goes through Digest with its size, so zero bytes inside it are kept in the log.
  HRESULT Append(const char* f, const char* entry, const char* contents, unsigned size, const char* flags,
                 const char* fe, int appendFlags, const char* submit) override {
    Note("Append " + Str(f) + " " + Str(entry) + " [" + Digest(contents, size) + "] " + std::to_string(size) +
         " " + Str(flags) + " " + Str(fe) + " " + std::to_string(appendFlags) + " " + Str(submit));
    return S_OK;
  }
  HRESULT SetFlag(int, const char*, const char*, const char*, VARIANT_BOOL, const char*) override { return S_OK; }
  // Pop and PeekEntry answer alike; only the log tells which method the bus delivered.
  HRESULT Pop(int token, QueueOutCommand* cmd, char** entry, char** folder, int* uid, char** misc, char** body,
              char** val) override {
    Note("Pop " + std::to_string(token));
    return Answer(cmd, entry, folder, uid, misc, body, val);
  }
  HRESULT PeekEntry(int token, QueueOutCommand* cmd, char** entry, char** folder, int* uid, char** misc, char** body,
                    char** val) override {
    Note("PeekEntry " + std::to_string(token));
    return Answer(cmd, entry, folder, uid, misc, body, val);
  }
  // Hands out the scripted entries, each with a handle of its own.
  std::vector<std::pair<QueueOutCommand, std::string>> batch;  // code, body
  // Allocates batch.size()+1 entries in task memory. Entry i gets handle 100+i, entry "E"+i,
  // folder INBOX and UID i+1; a message carries a copy of its text as body, misc "1" and no pVal,
  // any other code its text in pVal and no body. Index 1 thus has handle 101, "E1" and UID 2.
  HRESULT PeekEntries(int token, unsigned handled, int maxCount, unsigned maxBytes, int* count,
                      QueueOutEntry** entries) override {
    Note("PeekEntries " + std::to_string(token) + " " + std::to_string(handled) + " " + std::to_string(maxCount) +
         " " + std::to_string(maxBytes));
    auto* out = static_cast<QueueOutEntry*>(CoTaskMemAlloc(sizeof(QueueOutEntry) * (batch.size() + 1)));
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const auto& [code, text] = batch[i];
      const bool message = code == DX_OUT_MESSAGE;
      char* body = nullptr;
      if (message) {
        // The copy takes text.size()+1 bytes, so a terminator follows the body although
        // msgBodySize leaves it out.
        body = static_cast<char*>(CoTaskMemAlloc(text.size() + 1));
        std::memcpy(body, text.data(), text.size() + 1);
      }
      out[i] = QueueOutEntry{static_cast<unsigned>(100 + i), code, CoTaskMemStrDup("E" + std::to_string(i)),
                             CoTaskMemStrDup("INBOX"), static_cast<int>(i + 1), message ? CoTaskMemStrDup("1") : nullptr,
                             body, static_cast<unsigned>(message ? text.size() : 0), message ? nullptr : CoTaskMemStrDup(text)};
    }
    *count = static_cast<int>(batch.size());
    *entries = out;
    return S_OK;
  }
  // Writes only what the code carries: nothing but cmd for DX_OUT_NOTHING; entry, folder and uid
  // for a UID; all items with val null for a message; for DX_OUT_MESSAGE_BY_FILE cmd and a
  // failure.
  HRESULT Answer(QueueOutCommand* cmd, char** entry, char** folder, int* uid, char** misc, char** body, char** val) {
    *cmd = popCode;
    if (popCode == DX_OUT_UID) {
      *entry = CoTaskMemStrDup("E1");
      *folder = CoTaskMemStrDup("INBOX.\xe4");
      *uid = 42;
    } else if (popCode == DX_OUT_MESSAGE) {
      *entry = CoTaskMemStrDup("E2");
      *folder = CoTaskMemStrDup("INBOX");
      *uid = 7;
      *misc = CoTaskMemStrDup("7\\Seen");
      *body = CoTaskMemStrDup(popBody);
      *val = nullptr;
    } else if (popCode == DX_OUT_MESSAGE_BY_FILE) {
      return kBodyFileGone;  // the entry's code, and nothing else
    }
    return S_OK;
  }
  HRESULT Unsubscribe(const char*) override { return S_OK; }
  HRESULT SetACLDirect(const char*, const char*, const char*, VARIANT_BOOL) override { return S_OK; }
  HRESULT Subscribe(const char*) override { return S_OK; }
  HRESULT SubscribeDirect(const char*) override { return S_OK; }
  HRESULT GetOutgoingQueueSize(int* n) override { *n = 3; return S_OK; }
  HRESULT GetFolderCount(const char* folderEntryId, int* n) override {
    Note(std::string("GetFolderCount ") + folderEntryId);
    *n = std::string(folderEntryId) == "FE" ? 2000 : -1;
    return S_OK;
  }
  HRESULT GetConnectionState(int* state, int* seconds, int* unreachable, int* changes, char** text) override {
    Note("GetConnectionState");
    *state = 0;
    *seconds = 95;
    *unreachable = E_IMAP_CONNECTION_FAILED;
    *changes = 4;
    *text = CoTaskMemStrDup("cannot connect to imap.example.org: Connection refused");
    return S_OK;
  }
  HRESULT GetSmtpWait(QueueSmtpStep* step, int* seconds, int* limit, char** server) override {
    Note("GetSmtpWait");
    *step = DX_SMTP_ANSWER;
    *seconds = 12;
    *limit = 300;
    *server = CoTaskMemStrDup("smtp.example.org:25");
    return S_OK;
  }
  HRESULT GetBytesMoved(unsigned int* moved) override {
    Note("GetBytesMoved");
    *moved = 3000000000u;
    return S_OK;
  }
  HRESULT SetStorage(unsigned*, unsigned*) override { Note("SetStorage"); return S_OK; }
  HRESULT SendSmtp(const char*, const char*, const char* message, char** text, QueueSmtpError* err) override {
    Note("SendSmtp [" + Digest(message, std::strlen(message)) + "]");
    *err = E_SMTP_RCPT_FAILED;
    *text = CoTaskMemStrDup("550 no such user");
    return S_OK;
  }
  HRESULT UnsubscribeDirect(const char*) override { return S_OK; }
  HRESULT Peek(int, QueueOutCommand* cmd, char** folder) override {
    *cmd = popCode;
    // The folder is written only for a code other than DX_OUT_NOTHING, and is null for every code
    // but a message.
    if (popCode != DX_OUT_NOTHING) *folder = popCode == DX_OUT_MESSAGE ? CoTaskMemStrDup("INBOX") : nullptr;
    return S_OK;
  }
  HRESULT FetchMessages(const char*, int, const char*, const char*) override { return S_OK; }
  HRESULT SetACL(const char*, const char*, const char*, VARIANT_BOOL, const char*) override { return S_OK; }
  HRESULT GetACL(const char*, const char*, int* token) override { *token = 5; return S_OK; }
  HRESULT GetFolderProp(const char*, QueuePropType, int* token) override { *token = 6; return S_OK; }
  HRESULT DeleteUids(const char*, const char*, const char*, const char*) override { return S_OK; }
  HRESULT SetFolderProp(const char*, QueuePropType, const char*) override { return S_OK; }
  HRESULT SetCredentials(const char*, const char*, const char*, int, int) override { return S_OK; }
  HRESULT GetACLDirect(const char*, char** acls) override { *acls = nullptr; return S_FALSE; }
  HRESULT GetFolderStatusDirect(char** s) override {
    // The exception leaves the method; the test expects E_OUTOFMEMORY at the client and the next
    // call to work.
    if (outOfMemory.exchange(false)) throw std::bad_alloc();
    *s = CoTaskMemStrDup("<FolderList/>");
    return S_OK;
  }
  HRESULT GetFolderStatusHierarchicalDirect(VARIANT_BOOL, char** s) override { *s = CoTaskMemStrDup(""); return S_OK; }
};

// Records Logon and hands out its one FakeQueue; useCount moves with each Ref and Rel that reaches
// this object.
class FakeApp : public ComObject<DispatchImpl<IQueueApp>, SupportErrorInfoImpl<&IID_IQueueApp>> {
 public:
  std::mutex lock;
  std::vector<std::string> calls;
  std::atomic<int> useCount{0};
  // The single queue every Logon and LogonRunning hands out, so the tests read one log whatever
  // path the call took.
  ComPtr<FakeQueue> queue = MakeComObject<FakeQueue>();
  // Written by Logon and compared by LogonRunning, so only the logged-on store id finds the
  // running queue.
  std::u16string lastStoreId;

  void Note(std::string s) {
    std::lock_guard<std::mutex> g(lock);
    calls.push_back(std::move(s));
  }
  HRESULT Logon(BSTR server, BSTR, BSTR password, int flags, BSTR storeId, BSTR, BSTR, int, BSTR, BSTR, int* status,
                IIMAPQueue** pVal) override {
    Note("Logon " + AnsiFromBstr(server) + " " + AnsiFromBstr(password) + " " + std::to_string(flags));
    lastStoreId = Utf16FromBstr(storeId);
    *status = 77;  // a value that must not reach the caller
    *pVal = queue.get();
    // The caller owns the pointer it receives, so a reference is added for it.
    queue->AddRef();
    return S_OK;
  }
  HRESULT Show() override { return S_OK; }
  HRESULT Hide() override { return S_OK; }
  HRESULT Rel() override { --useCount; return S_OK; }
  HRESULT Test(DXConnTest type, BSTR server, BSTR, BSTR, int, QueueImapError* result, BSTR* text) override {
    // Returns S_OK without writing result or text.
    if (type == DX_TEST_IMAP_CRED && AnsiFromBstr(server) == "failed inside") return S_OK;  // nothing written
    if (type == DX_TEST_IMAP_CRED) {
      *result = E_IMAP_NO_ERROR;
      *text = SysAllocStringFromAnsi(".");
    } else if (type == DX_TEST_ONLINE) {
      *result = E_IMAP_OFFLINE;
    }
    return S_OK;
  }
  HRESULT LogonRunning(BSTR id, IIMAPQueue** pVal) override {
    if (Utf16FromBstr(id) != lastStoreId) {
      *pVal = nullptr;
      return S_FALSE;
    }
    *pVal = queue.get();
    queue->AddRef();
    return S_OK;
  }
  HRESULT Shutdown() override { return S_OK; }
  HRESULT Ref() override { ++useCount; return S_OK; }
};

// The server half, on a thread of its own that plays the program's main thread.
class Server {
 public:
  // The thread connects to the private bus, takes the queue's bus name and serves app through a
  // QueueStub on its message loop. The constructor waits until loop_ is set, so the destructor
  // always has a loop to stop; the stub's scope ends on that thread after Run returns, before the
  // loop and the connection go.
  explicit Server(const std::string& address) {
    std::promise<void> ready;
    auto started = ready.get_future();
    // ready is captured by reference; that holds because the constructor does not return before
    // set_value.
    thread_ = std::thread([this, address, &ready] {
      auto bus = sdbus::createSessionBusConnectionWithAddress(address);
      bus->requestName(queuebus::kBusName);
      MessageLoop loop(bus.get());
      {
        QueueStub stub(*bus, ComPtr<IQueueApp>(app.get()), &loop, [this] { ++lastClientGone; });
        loop_ = &loop;
        ready.set_value();
        loop.Run();
      }
    });
    started.wait();
  }
  // PostQuit makes Run return on the server's thread; join waits for the stub to be torn down
  // before app and the other members are destroyed.
  ~Server() {
    loop_->PostQuit(0);
    thread_.join();
  }
  ComPtr<FakeApp> app = MakeComObject<FakeApp>();
  std::atomic<int> lastClientGone{0};

 private:
  std::thread thread_;
  MessageLoop* loop_ = nullptr;
};

// bus is the first member, so the daemon is running and the environment points at it before SetUp;
// members go in reverse order, so the daemon is stopped last.
class BusFaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus.ok()) << bus.error();
    server = std::make_unique<Server>(bus.address());
    // The object created here reaches the Server's FakeApp over the bus, as the logs the tests
    // check show.
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_QueueApp, nullptr, CLSCTX_ALL, IID_IQueueApp, app.OutVoid()));
  }
  void TearDown() override {
    // The client is let go first, then the server thread is stopped.
    app.Reset();
    server.reset();
  }
  // status starts at -5 and must still be -5 afterwards: FakeApp writes 77 into it, and that value
  // must not reach the caller.
  ComPtr<IIMAPQueue> LogonQueue() {
    Bstr server(u"imap.example"), user(u"u"), pw(u"p\u00e9"), id(u"C:\\store\u20ac.pst"), file(u"f.dat");
    int status = -5;
    ComPtr<IIMAPQueue> q;
    EXPECT_EQ(S_OK, app->Logon(server, user, pw, 0x10001, id, file, server, 0, user, pw, &status, q.Out()));
    EXPECT_EQ(-5, status);
    return q;
  }

  PrivateBus bus;
  std::unique_ptr<Server> server;
  ComPtr<IQueueApp> app;
};

TEST_F(BusFaceTest, ArgumentsArriveInOrderWithTheirBytes) {
  ComPtr<IIMAPQueue> q = LogonQueue();
  ASSERT_TRUE(q);
  // The UTF-16 store id, euro sign included, arrives as sent.
  EXPECT_EQ(u"C:\\store\u20ac.pst", server->app->lastStoreId);
  // Narrow text that is not UTF-8 and a body with a zero byte in it cross unchanged.
  const char body[] = {'a', '\0', 'b', '\xff'};
  // The folder name holds a byte above 0x7F on its own and the body a zero and a 0xFF byte; the
  // nullptr submit shows up as the empty last item of the log line.
  EXPECT_EQ(S_OK, q->Append("INBOX.M\xfcll", "E1", body, sizeof body, "\\Seen", "FE", 1, nullptr));
  EXPECT_EQ(S_OK, q->SyncInFolder("INBOX", 10, -1, VARIANT_TRUE, "FE"));
  EXPECT_EQ(S_OK, q->RenameFolder("A", "B", "FE"));
  std::vector<std::string> expected = {
      "Append INBOX.M\xfcll E1 [" + std::string(body, sizeof body) + "] 4 \\Seen FE 1 ",
      "SyncInFolder INBOX 10 -1 -1 FE", "RenameFolder A B FE"};
  EXPECT_EQ(expected, server->app->queue->calls);
  EXPECT_EQ(std::vector<std::string>{"Logon imap.example p\xe9 65537"}, server->app->calls);

  // A large block of every byte value, and the same sent by a client that marshals byte arrays
  // the bus library's own way, element by element: both arrive whole (the wire form is a
  // variant holding "ay").
  std::string large(70000, '\0');
  // The same bytes as Block with seed 0; 70000 stays below Digest's 100000, so the log holds it
  // whole.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 13 + i / 256);
  EXPECT_EQ(S_OK, q->Append("F", "E2", large.data(), static_cast<unsigned>(large.size()), "", "", 0, nullptr));
  // A connection of its own calls Append on the bus directly, with the body as a byte vector in a
  // variant and empty arrays for the texts.
  auto raw = sdbus::createSessionBusConnectionWithAddress(bus.address());
  auto proxy = sdbus::createProxy(*raw, queuebus::kBusName, "/com/zemtra/Dravix/IMAPQueue/1");
  std::vector<std::uint8_t> plain(large.begin(), large.end()), f{'F'}, e3{'E', '3'}, none;
  std::int32_t hr = -1;
  proxy->callMethod("Append")
      .onInterface(queuebus::kImapQueueInterface)
      .withArguments(f, e3, sdbus::Variant(plain), static_cast<std::uint32_t>(plain.size()), none, none,
                     std::int32_t{0}, none)
      .storeResultsTo(hr);
  EXPECT_EQ(S_OK, hr);
  const std::string tail = "] " + std::to_string(large.size()) + "   0 ";
  // Three calls from above plus the two appends.
  ASSERT_EQ(server->app->queue->calls.size(), 5u);
  // EXPECT_TRUE on == reports only the outcome, where EXPECT_EQ would print both 70000-byte
  // strings on failure.
  EXPECT_TRUE(server->app->queue->calls[3] == "Append F E2 [" + large + tail);
  EXPECT_TRUE(server->app->queue->calls[4] == "Append F E3 [" + large + tail);
}

TEST_F(BusFaceTest, OutParametersAsALocalCallerGetsThem) {
  ComPtr<IIMAPQueue> q = LogonQueue();
  ASSERT_TRUE(q);
  // Every text pointer starts at marker, so comparing pointers shows whether the call wrote it.
  char marker[] = "untouched";
  char *entry = marker, *folder = marker, *misc = marker, *body = marker, *val = marker;
  int uid = -9;
  QueueOutCommand cmd = DX_OUT_ERROR;
  // No entry: only Command is written.
  ASSERT_EQ(S_OK, q->Pop(0, &cmd, &entry, &folder, &uid, &misc, &body, &val));
  EXPECT_EQ(DX_OUT_NOTHING, cmd);
  EXPECT_TRUE(entry == marker && folder == marker && misc == marker && body == marker && val == marker);
  EXPECT_EQ(-9, uid);
  // A UID entry: its three items, task memory, the rest untouched.
  server->app->queue->popCode = DX_OUT_UID;
  ASSERT_EQ(S_OK, q->Pop(0, &cmd, &entry, &folder, &uid, &misc, &body, &val));
  EXPECT_EQ(DX_OUT_UID, cmd);
  EXPECT_STREQ("E1", entry);
  EXPECT_STREQ("INBOX.\xe4", folder);
  EXPECT_EQ(42, uid);
  EXPECT_TRUE(misc == marker && body == marker && val == marker);
  // The strings come back in task memory, which the caller frees.
  CoTaskMemFree(entry);
  CoTaskMemFree(folder);
  // A message: pVal is NULL. PeekEntry travels as its own method with Pop's items.
  server->app->queue->popCode = DX_OUT_MESSAGE;
  // PeekEntry runs first, then Pop; the log is cleared each round so each sees only its own call.
  for (bool peek : {true, false}) {
    server->app->queue->calls.clear();
    ASSERT_EQ(S_OK, peek ? q->PeekEntry(0, &cmd, &entry, &folder, &uid, &misc, &body, &val)
                         : q->Pop(0, &cmd, &entry, &folder, &uid, &misc, &body, &val));
    EXPECT_EQ(std::vector<std::string>{peek ? "PeekEntry 0" : "Pop 0"}, server->app->queue->calls);
    EXPECT_STREQ("E2", entry);
    EXPECT_EQ(7, uid);
    EXPECT_STREQ("7\\Seen", misc);
    EXPECT_STREQ("Subject: x\r\n\r\nbody", body);
    EXPECT_EQ(nullptr, val);
    // val was written null, so only the four texts are freed.
    for (char* p : {entry, folder, misc, body}) CoTaskMemFree(p);
  }
  // A failed Pop that still names the entry's code (its body file is gone): the code arrives
  // with the failure, the texts stay untouched.
  server->app->queue->popCode = DX_OUT_MESSAGE_BY_FILE;
  cmd = DX_OUT_NOTHING;
  // The previous round left freed pointers in these, so the markers are put back before checking
  // that nothing is written.
  entry = folder = misc = body = val = marker;
  EXPECT_EQ(kBodyFileGone, q->Pop(0, &cmd, &entry, &folder, &uid, &misc, &body, &val));
  EXPECT_EQ(DX_OUT_MESSAGE_BY_FILE, cmd);
  EXPECT_TRUE(entry == marker && folder == marker && misc == marker && body == marker && val == marker);
  // Peek of a non-message code: folder NULL.
  server->app->queue->popCode = DX_OUT_FLAGS;
  char* peeked = marker;
  ASSERT_EQ(S_OK, q->Peek(0, &cmd, &peeked));
  EXPECT_EQ(DX_OUT_FLAGS, cmd);
  // Peek wrote null for the non-message code over the marker.
  EXPECT_EQ(nullptr, peeked);

  int n = 0, token = 0;
  EXPECT_EQ(S_OK, q->GetOutgoingQueueSize(&n));
  EXPECT_EQ(3, n);
  EXPECT_EQ(S_OK, q->GetFolderCount("FE", &n));
  EXPECT_EQ(2000, n);
  EXPECT_EQ(S_OK, q->GetFolderCount("OTHER", &n));
  EXPECT_EQ(-1, n);
  int state = -1, seconds = 0, unreachable = 0, changes = 0;
  char* why = nullptr;
  EXPECT_EQ(S_OK, q->GetConnectionState(&state, &seconds, &unreachable, &changes, &why));
  EXPECT_EQ(0, state);
  EXPECT_EQ(95, seconds);
  EXPECT_EQ(E_IMAP_CONNECTION_FAILED, unreachable);
  EXPECT_EQ(4, changes);
  ASSERT_NE(why, nullptr);
  EXPECT_STREQ(why, "cannot connect to imap.example.org: Connection refused");
  CoTaskMemFree(why);
  QueueSmtpStep step = DX_SMTP_NONE;
  int limit = 0;
  char* where = nullptr;
  EXPECT_EQ(S_OK, q->GetSmtpWait(&step, &seconds, &limit, &where));
  EXPECT_EQ(DX_SMTP_ANSWER, step);
  EXPECT_EQ(12, seconds);
  EXPECT_EQ(300, limit);
  ASSERT_NE(where, nullptr);
  EXPECT_STREQ(where, "smtp.example.org:25");
  CoTaskMemFree(where);
  unsigned int moved = 0;
  EXPECT_EQ(S_OK, q->GetBytesMoved(&moved));
  // The value above the largest int arrives unchanged.
  EXPECT_EQ(3000000000u, moved);
  EXPECT_EQ(S_OK, q->GetACL("INBOX", "FE", &token));
  EXPECT_EQ(5, token);
  char* text = nullptr;
  QueueSmtpError err = E_SMTP_NO_ERROR;
  EXPECT_EQ(S_OK, q->SendSmtp("a@x", "b@x", "msg", &text, &err));
  EXPECT_EQ(E_SMTP_RCPT_FAILED, err);
  EXPECT_STREQ("550 no such user", text);
  CoTaskMemFree(text);
  char* acls = marker;
  // S_FALSE crosses as it is, with acls written null.
  EXPECT_EQ(S_FALSE, q->GetACLDirect("INBOX", &acls));
  EXPECT_EQ(nullptr, acls);

  // Test: pResult and messageString only for the kinds that answer them.
  QueueImapError result = E_IMAP_TIMEOUT;
  Bstr message;
  Bstr none;
  // An SMTP credential test answers neither item, so result keeps E_IMAP_TIMEOUT and message stays
  // null.
  EXPECT_EQ(S_OK, app->Test(DX_TEST_SMTP_CRED, none, none, none, 0, &result, message.Out()));
  EXPECT_EQ(E_IMAP_TIMEOUT, result);
  EXPECT_EQ(nullptr, message.get());
  EXPECT_EQ(S_OK, app->Test(DX_TEST_IMAP_CRED, none, none, none, 0, &result, message.Out()));
  EXPECT_EQ(E_IMAP_NO_ERROR, result);
  EXPECT_EQ(".", message.Ansi());
  // A credential test that could not run writes nothing; the bus cannot carry "untouched", and
  // the caller must not read it as a success.
  Bstr failing = Bstr::FromAnsi("failed inside");
  result = E_IMAP_TIMEOUT;
  EXPECT_EQ(S_OK, app->Test(DX_TEST_IMAP_CRED, failing, none, none, 0, &result, message.Out()));
  // The caller gets E_IMAP_UNKNOWN_ERROR in place of its preset E_IMAP_TIMEOUT.
  EXPECT_EQ(E_IMAP_UNKNOWN_ERROR, result);
}

TEST_F(BusFaceTest, LogonRunningAndOneObjectPerQueue) {
  ComPtr<IIMAPQueue> first = LogonQueue();
  ComPtr<IIMAPQueue> none;
  Bstr other(u"C:\\other.pst"), same(u"C:\\store\u20ac.pst");
  // An id that was never logged on gives S_FALSE and no object.
  EXPECT_EQ(S_FALSE, app->LogonRunning(other, none.Out()));
  EXPECT_FALSE(none);
  ComPtr<IIMAPQueue> again;
  EXPECT_EQ(S_OK, app->LogonRunning(same, again.Out()));
  ASSERT_TRUE(again);
  // The object from LogonRunning reaches the same queue, as the last log line shows.
  EXPECT_EQ(S_OK, again->CreateFolder("X", "FE"));
  EXPECT_EQ("CreateFolder X FE", server->app->queue->calls.back());
}

// Calls that are worked off the program's main thread, many and from several clients at once:
// every one is answered. (A job that let go of its call's answer only after it counted as done
// was joined by the main thread while that held the bus connection's lock, which letting go of
// the answer waits for: the program stopped answering.)
TEST_F(BusFaceTest, CallsWorkedOffTheMainThreadAreAllAnswered) {
  ComPtr<IIMAPQueue> first = LogonQueue();
  ASSERT_TRUE(first);
  constexpr int kClients = 4, kCalls = 400;
  std::atomic<int> answered{0};
  // The clients run under std::async, so the test thread can stop waiting after 120 s. Each client
  // makes its own IQueueApp and finds the queue with LogonRunning; answered counts only rounds in
  // which both calls returned S_OK.
  auto calls = std::async(std::launch::async, [&] {
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
      clients.emplace_back([&] {
        ComPtr<IQueueApp> own;
        ComPtr<IIMAPQueue> q;
        Bstr id(u"C:\\store\u20ac.pst");
        if (FAILED(CoCreateInstance(CLSID_QueueApp, nullptr, CLSCTX_ALL, IID_IQueueApp, own.OutVoid())) ||
            own->LogonRunning(id, q.Out()) != S_OK)
          return;
        for (int i = 0; i < kCalls; ++i) {
          char* status = nullptr;
          if (q->SubscribeDirect("INBOX") == S_OK &&
              q->GetFolderStatusHierarchicalDirect(VARIANT_TRUE, &status) == S_OK)
            ++answered;
          // status stays null when a call failed, and freeing null does nothing.
          CoTaskMemFree(status);
        }
      });
    for (std::thread& t : clients) t.join();
  });
  if (calls.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    ADD_FAILURE() << "the program stopped answering after " << answered.load() << " calls";
    // Returning would run the future's destructor, which waits for the stuck clients, so the
    // process ends here.
    std::_Exit(1);  // its main thread cannot be stopped now
  }
  // 4 clients times 400 rounds: 1600 answered rounds.
  EXPECT_EQ(answered.load(), kClients * kCalls);
}

TEST_F(BusFaceTest, SetStorageAndForgedSizesDoNotCrossTheBus) {
  ComPtr<IIMAPQueue> q = LogonQueue();
  unsigned a = 0, b = 0;
  // As the bound object in the program answers any caller.
  EXPECT_EQ(E_NOTIMPL, q->SetStorage(&a, &b));
  auto raw = sdbus::createSessionBusConnectionWithAddress(bus.address());
  auto proxy = sdbus::createProxy(*raw, queuebus::kBusName, "/com/zemtra/Dravix/IMAPQueue/1");
  // No such method on the bus.
  EXPECT_THROW(proxy->callMethod("SetStorage").onInterface(queuebus::kImapQueueInterface).withArguments(0u, 0u),
               sdbus::Error);
  // A size that the byte block does not back is refused before the object sees it.
  std::int32_t hr = 0;
  // Four bytes claiming a size of 100000 are refused with E_INVALIDARG, and no Append appears in
  // the log.
  queuebus::Bytes four{1, 2, 3, 4}, empty;
  proxy->callMethod("Append")
      .onInterface(queuebus::kImapQueueInterface)
      .withArguments(empty, empty, sdbus::Variant(std::vector<std::uint8_t>(four.begin(), four.end())),
                     std::uint32_t{100000}, empty, empty, std::int32_t{0}, empty)
      .storeResultsTo(hr);
  EXPECT_EQ(E_INVALIDARG, hr);
  for (const auto& c : server->app->queue->calls) EXPECT_EQ(std::string::npos, c.find("Append")) << c;
  for (const auto& c : server->app->queue->calls) EXPECT_NE("SetStorage", c);
}

// Memory running out while a call is served: that call fails at its caller, and the program
// keeps serving.
TEST_F(BusFaceTest, AFailureInsideACallIsAnsweredAndTheProgramGoesOn) {
  ComPtr<IIMAPQueue> q = LogonQueue();
  ASSERT_TRUE(q);
  server->app->queue->outOfMemory = true;
  char* status = nullptr;
  // The failing call leaves status null; the calls after it show the server still serving.
  EXPECT_EQ(E_OUTOFMEMORY, q->GetFolderStatusDirect(&status));
  EXPECT_EQ(nullptr, status);
  ASSERT_EQ(S_OK, q->GetFolderStatusDirect(&status));
  EXPECT_STREQ("<FolderList/>", status);
  CoTaskMemFree(status);
  int n = 0;
  EXPECT_EQ(S_OK, q->GetOutgoingQueueSize(&n));
}

// The test's bus runs with the daemon's default limits, which refuse a message over 32 MiB:
// bodies far larger cross all the same, in both directions, whole.
TEST_F(BusFaceTest, BodiesBeyondTheBussMessageLimitCrossWhole) {
  ComPtr<IIMAPQueue> q = LogonQueue();
  ASSERT_TRUE(q);
  // 40 << 20 is 41943040 bytes, 40 MiB, above the daemon's 32 MiB limit.
  const std::size_t kLarge = 40u << 20;
  {
    auto raw = sdbus::createSessionBusConnectionWithAddress(bus.address());
    auto proxy = sdbus::createProxy(*raw, queuebus::kBusName, "/com/zemtra/Dravix/IMAPQueue/1");
    queuebus::Bytes huge(kLarge, 'x');
    auto call = proxy->createMethodCall(queuebus::kImapQueueInterface, "Append");
    call << huge;
    // A single message carrying the 40 MiB array is refused, showing the limit is in force.
    EXPECT_THROW(proxy->callMethod(call), sdbus::Error)
        << "the bus took a message that its default limit refuses";
  }

  const std::string up = Block(kLarge);
  ASSERT_EQ(S_OK, q->Append("F", "E1", up.data(), static_cast<unsigned>(up.size()), "", "FE", 0, nullptr));
  std::string text = Block(kLarge, 3);
  // The server measures SendSmtp's message with strlen, so a zero byte would cut it short.
  for (char& c : text) c = c == '\0' ? ' ' : c;  // narrow text: no zero byte inside
  char* error = nullptr;
  QueueSmtpError err = E_SMTP_NO_ERROR;
  ASSERT_EQ(S_OK, q->SendSmtp("a@x", "b@x", text.c_str(), &error, &err));
  CoTaskMemFree(error);
  {
    auto& calls = server->app->queue->calls;
    ASSERT_GE(calls.size(), 2u);
    // The second-last log line is the Append, the last the SendSmtp; the empty flags leave two
    // spaces.
    EXPECT_EQ(calls[calls.size() - 2], "Append F E1 [" + Digest(up.data(), up.size()) + "] " + std::to_string(kLarge) + "  FE 0 ");
    EXPECT_EQ(calls.back(), "SendSmtp [" + Digest(text.data(), text.size()) + "]");
  }

  // Down: Pop's and PeekEntry's body, and the bodies of PeekEntries beside small entries.
  server->app->queue->popCode = DX_OUT_MESSAGE;
  // Pop and PeekEntry now hand back the 40 MiB text as body.
  server->app->queue->popBody = text;
  for (bool peek : {false, true}) {
    QueueOutCommand cmd = DX_OUT_NOTHING;
    char *entry = nullptr, *folder = nullptr, *misc = nullptr, *body = nullptr, *val = nullptr;
    int uid = 0;
    ASSERT_EQ(S_OK, peek ? q->PeekEntry(0, &cmd, &entry, &folder, &uid, &misc, &body, &val)
                         : q->Pop(0, &cmd, &entry, &folder, &uid, &misc, &body, &val));
    ASSERT_NE(body, nullptr);
    // strlen stops at the first zero byte, so equal digests show the body arrived whole and
    // terminated.
    EXPECT_EQ(Digest(body, std::strlen(body)), Digest(text.data(), text.size())) << (peek ? "PeekEntry" : "Pop");
    EXPECT_STREQ("E2", entry);
    for (char* p : {entry, folder, misc, body}) CoTaskMemFree(p);
  }
  const std::string medium = Block(3u << 20, 5);
  // A UID, the 40 MiB message, a small one, a 3 MiB one and a flags entry: together well over the
  // 32 MiB limit in one answer.
  server->app->queue->batch = {{DX_OUT_UID, "77"}, {DX_OUT_MESSAGE, text}, {DX_OUT_MESSAGE, "small"},
                               {DX_OUT_MESSAGE, medium}, {DX_OUT_FLAGS, "1 \\Seen"}};
  int count = 0;
  QueueOutEntry* entries = nullptr;
  ASSERT_EQ(S_OK, q->PeekEntries(0, 77, 10, 1u << 30, &count, &entries));
  // The arguments cross unchanged: 1u << 30 is 1073741824.
  EXPECT_EQ(server->app->queue->calls.back(), "PeekEntries 0 77 10 1073741824");
  ASSERT_EQ(count, 5);
  // Handle 100, entry "E0" and UID 1 follow FakeQueue's numbering for index 0.
  EXPECT_EQ(entries[0].Handle, 100u);
  EXPECT_EQ(entries[0].Command, DX_OUT_UID);
  EXPECT_STREQ(entries[0].EntryID, "E0");
  EXPECT_EQ(entries[0].UID, 1);
  EXPECT_EQ(entries[0].msgBody, nullptr);  // not a code that carries a body
  EXPECT_STREQ(entries[0].pVal, "77");     // the UID's validity
  // The null slots are entries whose body is not compared in this loop.
  const std::string* bodies[] = {nullptr, &text, nullptr, &medium};
  for (int i : {1, 3}) {
    ASSERT_EQ(entries[i].msgBodySize, bodies[i]->size()) << i;
    EXPECT_EQ(Digest(entries[i].msgBody, entries[i].msgBodySize), Digest(bodies[i]->data(), bodies[i]->size())) << i;
    EXPECT_STREQ(entries[i].misc, "1");
  }
  // Reading msgBodySize + 1, that is 6 bytes, checks that a terminator follows "small".
  EXPECT_EQ(std::string(entries[2].msgBody, entries[2].msgBodySize + 1), std::string("small\0", 6));
  EXPECT_EQ(entries[4].Command, DX_OUT_FLAGS);
  EXPECT_STREQ(entries[4].pVal, "1 \\Seen");
  // Frees the array and the strings its entries hold.
  FreeQueueOutEntries(entries, count);
}

// A client's body file is read in place only when it is a memory file sealed against change
// and holds exactly the body: a pipe would hold the program's thread, a file the client can
// shrink would fault it.
TEST_F(BusFaceTest, ABodyFileThatTheClientCouldChangeOrHoldIsRefused) {
  ComPtr<IIMAPQueue> q = LogonQueue();
  ASSERT_TRUE(q);
  auto raw = sdbus::createSessionBusConnectionWithAddress(bus.address());
  auto proxy = sdbus::createProxy(*raw, queuebus::kBusName, "/com/zemtra/Dravix/IMAPQueue/1");
  // Sends a descriptor inside the variant in place of the body bytes, with every text empty.
  auto append = [&](int fd, std::uint32_t size) {
    queuebus::Bytes none;
    std::int32_t hr = 0;
    proxy->callMethod("Append")
        .onInterface(queuebus::kImapQueueInterface)
        .withArguments(none, none, sdbus::Variant(sdbus::UnixFd(fd)), size, none, none, std::int32_t{0}, none)
        .storeResultsTo(hr);
    return hr;
  };
  int pipeEnds[2];
  ASSERT_EQ(0, pipe(pipeEnds));
  FileDescriptor reader(pipeEnds[0]), writer(pipeEnds[1]);
  FileDescriptor unsealed(memfd_create("body", MFD_CLOEXEC));
  ASSERT_EQ(4, write(unsealed.get(), "body", 4));
  FileDescriptor sealed = queuebus::SealedBodyFile("body", 4);
  // A pipe is refused.
  EXPECT_EQ(E_INVALIDARG, append(reader.get(), 0));
  // A memory file that holds the 4 bytes but is not sealed is refused.
  EXPECT_EQ(E_INVALIDARG, append(unsealed.get(), 4));
  // A sealed file whose size is not the stated 5 bytes is refused.
  EXPECT_EQ(E_INVALIDARG, append(sealed.get(), 5));
  for (const auto& c : server->app->queue->calls) EXPECT_EQ(std::string::npos, c.find("Append")) << c;
  EXPECT_EQ(S_OK, append(sealed.get(), 4));
  // The three empty texts and the empty last item give the runs of spaces around "[body] 4".
  EXPECT_EQ(server->app->queue->calls.back(), "Append   [body] 4   0 ");
}

// Another client's Rel cannot take this client's Ref away; a client that leaves the bus
// gives back what it took.
TEST_F(BusFaceTest, UseCountIsKeptPerClient) {
  // This client's own Ref brings the count to 1.
  EXPECT_EQ(S_OK, app->Ref());
  auto waitFor = [&](auto pred) {
    // Polls up to 200 times at 10 ms, about 2 s, since the daemon reports the other client's
    // leaving after the fact.
    for (int i = 0; i < 200 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return pred();
  };
  {
    auto other = sdbus::createSessionBusConnectionWithAddress(bus.address());
    auto proxy = sdbus::createProxy(*other, queuebus::kBusName, queuebus::kQueueAppPath);
    std::int32_t hr = -1;
    for (int i = 0; i < 3; ++i) {
      proxy->callMethod("Rel").onInterface(queuebus::kQueueAppInterface).storeResultsTo(hr);
      EXPECT_EQ(S_OK, hr);
    }
    // Three Rel from a client that took nothing leave the count at 1.
    EXPECT_EQ(1, server->app->useCount.load());
    proxy->callMethod("Ref").onInterface(queuebus::kQueueAppInterface).storeResultsTo(hr);
    proxy->callMethod("Ref").onInterface(queuebus::kQueueAppInterface).storeResultsTo(hr);
    EXPECT_EQ(3, server->app->useCount.load());
  }  // the other client leaves without Rel
  // The other client's two Ref are given back when its connection goes, leaving this client's one.
  EXPECT_TRUE(waitFor([&] { return server->app->useCount.load() == 1; })) << server->app->useCount.load();
  EXPECT_EQ(S_OK, app->Rel());
  // After the count reached 0 the extra Rel is not passed on.
  EXPECT_EQ(S_OK, app->Rel());  // one more than this client took: not passed on
  EXPECT_EQ(0, server->app->useCount.load());
}

}  // namespace

namespace {

// method name -> "in-signature/out-signature", from introspection text.
std::map<std::string, std::string> Signatures(const std::string& xml, const std::string& iface) {
  // Takes the named interface's block, then for each method joins the types of its arguments by
  // direction into "in/out": a method with in "s" and "i" and out "i" gives "si/i". Only args with
  // type written before direction are matched.
  std::map<std::string, std::string> out;
  size_t at = xml.find("<interface name=\"" + iface + "\"");
  if (at == std::string::npos) return out;
  size_t end = xml.find("</interface>", at);
  std::regex method("<method name=\"([A-Za-z]+)\">([\\s\\S]*?)</method>");
  std::regex arg("<arg[^>]*type=\"([^\"]+)\"[^>]*direction=\"(in|out)\"");
  std::string body = xml.substr(at, end - at);
  for (std::sregex_iterator m(body.begin(), body.end(), method), e; m != e; ++m) {
    std::string in, outSig, args = (*m)[2];
    for (std::sregex_iterator a(args.begin(), args.end(), arg); a != e; ++a) ((*a)[2] == "in" ? in : outSig) += (*a)[1];
    out[(*m)[1]] = in + "/" + outSig;
  }
  return out;
}

// The description file from the source tree must list the same methods and signatures as the
// program answers by introspection for both objects.
TEST_F(BusFaceTest, InstalledDescriptionMatchesWhatTheProgramServes) {
  ComPtr<IIMAPQueue> q = LogonQueue();
  std::ifstream f(ARVOLIN_SOURCE_DIR "/src/queue/app/com.zemtra.Dravix.xml");
  std::string file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto raw = sdbus::createSessionBusConnectionWithAddress(bus.address());
  auto introspect = [&](const char* path) {
    auto proxy = sdbus::createProxy(*raw, queuebus::kBusName, path);
    std::string xml;
    proxy->callMethod("Introspect").onInterface("org.freedesktop.DBus.Introspectable").storeResultsTo(xml);
    return xml;
  };
  auto app = Signatures(file, queuebus::kQueueAppInterface);
  auto queue = Signatures(file, queuebus::kImapQueueInterface);
  EXPECT_EQ(8u, app.size());
  EXPECT_EQ(35u, queue.size());  // every method but SetStorage, and the UID commands with their validity
  EXPECT_EQ(app, Signatures(introspect(queuebus::kQueueAppPath), queuebus::kQueueAppInterface));
  EXPECT_EQ(queue, Signatures(introspect("/com/zemtra/Dravix/IMAPQueue/1"), queuebus::kImapQueueInterface));
}

}  // namespace

// Every logon without a queue program reaches this; under the leak checker a connection left
// behind by a failed attempt fails the test.
TEST(BusAddressTest, ABusThatCannotBeReachedFailsCreationAndLeavesNothingBehind) {
  // A missing socket path, an abstract name nobody listens on, and an address that does not parse:
  // each must give kQueueNoSessionBus and leave app null.
  for (const char* address : {"unix:path=/nonexistent/arvolin/bus", "unix:abstract=arvolin-none", "garbage"}) {
    SCOPED_TRACE(address);
    ComPtr<IQueueApp> app;
    EXPECT_EQ(kQueueNoSessionBus, ConnectQueueAppAt(address, IID_IQueueApp, app.OutVoid()));
    EXPECT_FALSE(app);
  }
}
