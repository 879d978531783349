// The synchronisation engine over a real local store and the queue program's real queue
// object (over a store file of its own), with a host that records what the engine hands to
// the handlers of the later parts, and a queue face that records each command before it
// reaches the queue object.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MapiWrapper/MapiPtrs.h"
#include "Pelmora/base/StoreProps.h"
#include "Pelmora/setup/SyncPrompts.h"
#include "Pelmora/sync/SyncEngine.h"
#include "platform/com/taskmem.h"
#include "platform/mapi/mapicode.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"
#include "platform/pst/pst.h"
#include "platform/pst/pst_test_util.h"
#include "queue/CDXMMapstore.h"
#include "queue/IMAPQueue.h"
#include "queue/contract/QueueUidCommands.h"
#include "queue/QueueEntries.h"
#include "queue/QueueWorkerLink.h"

namespace sync_test {

// Turns a null pointer into "<null>", so a recorded line is never built from a null pointer.
inline std::string S(const char* p) { return p ? p : "<null>"; }

// Worker link bound to the queue object. It keeps the credentials it is given as
// "server|user|flags", without the password, and answers every SMTP send with
// E_SMTP_UNKNOWN_ERROR.
class NoWorker : public QueueWorkerLink {
 public:
  void SetImapCredentials(const char* server, const char* user, const char*, int flags) override {
    imap = std::string(server) + "|" + user + "|" + std::to_string(flags);
  }
  QueueSmtpError SendSmtp(const char*, const char*, const char*, std::string&) override { return E_SMTP_UNKNOWN_ERROR; }
  std::string imap;
};

// Records every queueing call as a line, then hands it to the real queue object. The UID
// commands with their validity are recorded as the plain ones are.
class RecordingQueue final : public ComObject<DispatchImpl<IIMAPQueue>, SupportErrorInfoImpl<&IID_IIMAPQueue>,
                                              IQueueUidCommands> {
 public:
  // The queue object that each call is forwarded to.
  ComPtr<IIMAPQueue> real;
  // Only Note checks this. Pop, Peek, ExpungeFolder, the ACL calls and the other pass-through
  // methods still reach the real queue.
  HRESULT failWith = S_OK;  // every queueing call fails with it when set
  // When set, the folder lists the server "gives", one a call (the last one repeats), in place
  // of the real queue's; SubscribeDirect then only records.
  std::vector<std::string> folderLists;
  // Counts the hierarchical status calls answered from folderLists and picks the list each one
  // gets.
  int folderListCalls = 0;
  // Runs on the calling thread before each recorded call goes on.
  std::function<void(const std::string&)> beforeCall;

  // Returns a copy taken under the lock, so a test can read while engine threads keep recording.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> hold(lock_);
    return calls_;
  }
  void Clear() {
    std::lock_guard<std::mutex> hold(lock_);
    calls_.clear();
  }
  // Matches by prefix: "SetFlag" counts the lines from both SetFlag and SetFlagUnder, because both
  // record the same form.
  int Count(const std::string& prefix) {
    std::lock_guard<std::mutex> hold(lock_);
    int n = 0;
    for (auto& c : calls_) n += c.rfind(prefix, 0) == 0;
    return n;
  }

  HRESULT DeleteFolder(const char* f, const char* e) override {
    return Note("DeleteFolder " + S(f), [&] { return real->DeleteFolder(f, e); });
  }
  HRESULT RenameFolder(const char* o, const char* n, const char* e) override {
    return Note("RenameFolder " + S(o) + " " + S(n), [&] { return real->RenameFolder(o, n, e); });
  }
  HRESULT CreateFolder(const char* f, const char* e) override {
    return Note("CreateFolder " + S(f), [&] { return real->CreateFolder(f, e); });
  }
  // The now flag and the error text are not part of the line.
  HRESULT SyncInFolder(const char* f, int last, int validity, VARIANT_BOOL now, const char* e) override {
    return Note("SyncInFolder " + S(f) + " " + std::to_string(last) + " " + std::to_string(validity),
                [&] { return real->SyncInFolder(f, last, validity, now, e); });
  }
  // Neither recorded nor subject to failWith.
  HRESULT ExpungeFolder(const char* f, const char* e) override { return real->ExpungeFolder(f, e); }
  HRESULT Append(const char* f, const char* id, const char* c, unsigned int n, const char* fl, const char* fe, int a,
                 const char* t) override {
    // Only the folder is recorded, not the content, flags or date.
    return Note("Append " + S(f), [&] { return real->Append(f, id, c, n, fl, fe, a, t); });
  }
  HRESULT SetFlag(int uid, const char* f, const char* id, const char* flags, VARIANT_BOOL on,
                  const char* fe) override {
    return Note("SetFlag " + std::to_string(uid) + " " + S(f) + " " + S(flags) + (on ? " on" : " off"),
                [&] { return real->SetFlag(uid, f, id, flags, on, fe); });
  }
  HRESULT Pop(int t, QueueOutCommand* c, char** e, char** f, int* u, char** m, char** b, char** v) override {
    // Read calls are recorded directly, so they are logged even when failWith is set and never run
    // beforeCall; Commands filters them out.
    Record("Pop");
    return real->Pop(t, c, e, f, u, m, b, v);
  }
  HRESULT Unsubscribe(const char* f) override {
    return Note("Unsubscribe " + S(f), [&] { return real->Unsubscribe(f); });
  }
  HRESULT SetACLDirect(const char* f, const char* u, const char* a, VARIANT_BOOL r) override {
    return real->SetACLDirect(f, u, a, r);
  }
  HRESULT Subscribe(const char* f) override { return Note("Subscribe " + S(f), [&] { return real->Subscribe(f); }); }
  HRESULT SubscribeDirect(const char* f) override {
    // This still goes through Note, so failWith applies even when folderLists answers.
    return Note("SubscribeDirect " + S(f), [&] { return folderLists.empty() ? real->SubscribeDirect(f) : S_OK; });
  }
  HRESULT GetOutgoingQueueSize(int* n) override { return real->GetOutgoingQueueSize(n); }
  HRESULT GetFolderCount(const char* fe, int* n) override { return real->GetFolderCount(fe, n); }
  HRESULT GetConnectionState(int* s, int* o, int* u, int* c, char** t) override {
    return real->GetConnectionState(s, o, u, c, t);
  }
  HRESULT GetSmtpWait(QueueSmtpStep* s, int* w, int* l, char** t) override { return real->GetSmtpWait(s, w, l, t); }
  HRESULT SetStorage(unsigned int* s, unsigned int* w) override { return real->SetStorage(s, w); }
  HRESULT SendSmtp(const char* fr, const char* to, const char* m, char** e, QueueSmtpError* r) override {
    return real->SendSmtp(fr, to, m, e, r);
  }
  HRESULT UnsubscribeDirect(const char* f) override { return real->UnsubscribeDirect(f); }
  HRESULT Peek(int t, QueueOutCommand* c, char** f) override {
    Record("Peek");
    return real->Peek(t, c, f);
  }
  HRESULT FetchMessages(const char* f, int v, const char* fe, const char* u) override {
    return Note("FetchMessages " + S(f) + " " + S(u), [&] { return real->FetchMessages(f, v, fe, u); });
  }
  HRESULT SetACL(const char* f, const char* u, const char* a, VARIANT_BOOL r, const char* fe) override {
    return real->SetACL(f, u, a, r, fe);
  }
  HRESULT GetACL(const char* f, const char* fe, int* t) override { return real->GetACL(f, fe, t); }
  HRESULT GetFolderProp(const char* f, QueuePropType p, int* t) override { return real->GetFolderProp(f, p, t); }
  HRESULT SetFlagUnder(int validity, int uid, const char* f, const char* id, const char* flags, VARIANT_BOOL on,
                       const char* fe) override {
    return Note("SetFlag " + std::to_string(uid) + " " + S(f) + " " + S(flags) + (on ? " on" : " off"), [&] {
      ComPtr<IQueueUidCommands> byUid;
      // Without IQueueUidCommands on the real queue, this falls back to the plain SetFlag, and the
      // validity goes unused.
      if (FAILED(real->QueryInterface(IID_IQueueUidCommands, byUid.OutVoid()))) return real->SetFlag(uid, f, id, flags, on, fe);
      return byUid->SetFlagUnder(validity, uid, f, id, flags, on, fe);
    });
  }
  HRESULT DeleteUidsUnder(int validity, const char* f, const char* u, const char* m, const char* fe) override {
    return Note("DeleteUids " + S(f) + " " + S(u), [&] {
      ComPtr<IQueueUidCommands> byUid;
      // Same fallback as for SetFlagUnder, to the plain DeleteUids.
      if (FAILED(real->QueryInterface(IID_IQueueUidCommands, byUid.OutVoid()))) return real->DeleteUids(f, u, m, fe);
      return byUid->DeleteUidsUnder(validity, f, u, m, fe);
    });
  }
  HRESULT DeleteUids(const char* f, const char* u, const char* m, const char* fe) override {
    return Note("DeleteUids " + S(f) + " " + S(u), [&] { return real->DeleteUids(f, u, m, fe); });
  }
  HRESULT SetFolderProp(const char* f, QueuePropType p, const char* v) override {
    // The property type appears as its number.
    return Note("SetFolderProp " + S(f) + " " + std::to_string(p) + " " + S(v),
                [&] { return real->SetFolderProp(f, p, v); });
  }
  HRESULT SetCredentials(const char* s, const char* u, const char* p, int fl, int t) override {
    // The password is written into the line, so a test can check what was passed.
    return Note("SetCredentials " + S(s) + " " + S(u) + " " + S(p) + " " + std::to_string(fl) + " " +
                    std::to_string(t),
                [&] { return real->SetCredentials(s, u, p, fl, t); });
  }
  HRESULT GetACLDirect(const char* f, char** a) override { return real->GetACLDirect(f, a); }
  HRESULT GetFolderStatusDirect(char** s) override { return real->GetFolderStatusDirect(s); }
  HRESULT GetFolderStatusHierarchicalDirect(VARIANT_BOOL q, char** s) override {
    if (folderLists.empty()) return real->GetFolderStatusHierarchicalDirect(q, s);
    // The index stops at the last list: with lists {A, B}, the calls get A, B, B, B and so on.
    const std::string& list = folderLists[std::min<size_t>(folderListCalls++, folderLists.size() - 1)];
    *s = CoTaskMemStrDup(list);
    return S_OK;
  }
  HRESULT PeekEntry(int t, QueueOutCommand* c, char** e, char** f, int* u, char** m, char** b, char** v) override {
    Record("PeekEntry");
    return real->PeekEntry(t, c, e, f, u, m, b, v);
  }
  HRESULT PeekEntries(int t, unsigned int h, int n, unsigned int b, int* c, QueueOutEntry** e) override {
    Record("PeekEntries");
    return real->PeekEntries(t, h, n, b, c, e);
  }

 private:
  // Engine threads call this concurrently, so every access to calls_ holds lock_.
  void Record(std::string line) {
    std::lock_guard<std::mutex> hold(lock_);
    calls_.push_back(std::move(line));
  }
  template <class F>
  HRESULT Note(std::string line, F&& call) {
    // A set failure returns before beforeCall runs and before anything is recorded, so a failed
    // call leaves no line.
    if (FAILED(failWith)) return failWith;
    // Runs outside the lock, so the hook may call Calls, Count or Clear without deadlocking.
    if (beforeCall) beforeCall(line);
    Record(std::move(line));
    // The line is recorded before the real call, so it appears even when that call fails.
    return call();
  }
  std::mutex lock_;
  std::vector<std::string> calls_;
};

// The engine's store: a local store file; the store's face is the local store itself unless a
// test sets another; the handlers of the later parts record their calls.
class TestHost : public SyncHost {
 public:
  ComPtr<IMsgStore> store;
  IMsgStore* face = nullptr;  // null: the store itself
  // Takes precedence over face: StoreFace then returns null.
  bool faceMissing = false;
  ComPtr<IMAPISupport> support;
  ComPtr<IAddrBook> addressBook;
  std::string delimiter = "/";
  bool showInbox = true;
  ComPtr<RecordingQueue> queue;
  bool noQueue = false;
  std::string password;  // what PasswordChanged was told
  CSyncEngine* errorsTo = nullptr;  // when set, error entries are handled by this engine
  CSyncEngine* messagesTo = nullptr;  // when set, fetched messages are handled by this engine
  std::function<void()> askedForAddressBook;  // the import of each message asks for it

  // What the handlers answer, by output code; S_OK when not set. A function may change it.
  std::map<int, std::function<HRESULT()>> answer;
  // Lines in handling order. Read them through Handled, since handler threads append under lock_.
  std::vector<std::string> handled;

  void ClearHandled() {
    std::lock_guard<std::mutex> hold(lock_);
    handled.clear();
  }
  std::vector<std::string> Handled() {
    std::lock_guard<std::mutex> hold(lock_);
    return handled;
  }

  IMsgStore* InnerStore() override { return store.get(); }
  // Order: faceMissing, then the set face, then the local store.
  IMsgStore* StoreFace() override { return faceMissing ? nullptr : face ? face : store.get(); }
  IMAPISupport* Support() override { return support.get(); }
  IAddrBook* AddressBook() override {
    // The hook runs on every request, not only the first.
    if (askedForAddressBook) askedForAddressBook();
    return addressBook.get();
  }
  std::string Delimiter() override { return delimiter; }
  bool ShowInbox() override { return showInbox; }
  // Every entry ID counts as the inner store's form, and OtherEntryIDForm returns its bytes
  // unchanged.
  EntryIDForm ClassifyEntryID(ULONG, const BYTE*) override { return kInnerStoreForm; }
  std::vector<BYTE> OtherEntryIDForm(ULONG cb, const BYTE* bytes) override { return {bytes, bytes + cb}; }
  ComPtr<IIMAPQueue> Queue() override {
    // Either flag gives an empty pointer, so the engine sees no queue.
    if (noQueue || !queue) return {};
    return ComPtr<IIMAPQueue>(queue.get());
  }
  ComPtr<IQueueApp> app;
  ComPtr<IQueueApp> QueueApp() override { return app; }
  // A store of its own for each host: the failed imports a process remembers are kept by store,
  // and must not reach the next test run in the same process.
  std::string QueueStoreId() override { return storeId_; }
  void PasswordChanged(const std::string& pw) override { password = pw; }
  // Recorded under code 16, which SetDefaultAnnotations shares, so one answer entry covers both;
  // the HRESULT it gives is discarded here.
  void UpdateAccessRights(IMAPIFolder*, const std::string& user) override { Record(16, "UpdateAccessRights " + user); }
  HRESULT ResubmitMessage(IMessage*) override { return Record(0, "ResubmitMessage"); }
  void SetDefaultAnnotations() override { Record(16, "SetDefaultAnnotations"); }
  // The provider's own dialogs, which a test answers through a scripted UI host.
  bool AskPassword(const std::string& server, const std::string& user, std::string& pw) override {
    return AskPasswordDialog(server, user, pw);
  }
  bool AskFolderName(std::string& name, const std::string& avoid, const std::string& heldDelimiter) override {
    return AskFolderNameDialog(name, avoid, heldDelimiter);
  }
  void ShowError(const std::string& message) override { ShowErrorBox(message); }

  HRESULT OnUid(const CMapiBinary& id, const char* folder, int uid, int validity) override {
    // A validity of -1 adds nothing. Any other value is printed unsigned, so -2 shows as "under
    // 4294967294".
    return Record(DX_OUT_UID, "OnUid " + id.ToHexString() + " " + S(folder) + " " + std::to_string(uid) +
                                  (validity != -1 ? " under " + std::to_string(static_cast<unsigned>(validity)) : ""));
  }
  HRESULT OnMessage(MessageBody body, const CMapiBinary& id, CoTaskMemPtr<char> folder, int uid,
                    CoTaskMemPtr<char> misc, CoTaskMemPtr<char> own) override {
    // Forwarded calls are not added to handled.
    if (messagesTo)
      return messagesTo->OnMessage(std::move(body), id, std::move(folder), uid, std::move(misc), std::move(own));
    return Record(DX_OUT_MESSAGE, "OnMessage " + id.ToHexString() + " " + S(folder.get()) + " " +
                                      std::to_string(uid) + " " + S(misc.get()) + " [" + std::string(body.view()) +
                                      "]" + (own && *own ? " (" + S(own.get()) + ")" : ""));
  }
  HRESULT OnFlags(const char* flags, const CMapiBinary& id, const char* folder, int) override {
    return Record(DX_OUT_FLAGS, "OnFlags " + id.ToHexString() + " " + S(folder) + " [" + S(flags) + "]");
  }
  HRESULT OnUidValidity(const CMapiBinary& id, const char* folder, int validity) override {
    return Record(DX_OUT_FOLDER_UIDVALIDITY,
                  "OnUidValidity " + id.ToHexString() + " " + S(folder) + " " + std::to_string(validity));
  }
  HRESULT OnGeneralError(const char* text, const char* folder, int code, const char* command,
                         const CMapiBinary& id) override {
    // Forwarded like OnMessage, without a handled line.
    if (errorsTo) return errorsTo->OnGeneralError(text, folder, code, command, id);
    return Record(DX_OUT_GENERAL_ERROR, "OnGeneralError " + S(text) + " " + S(folder) + " " + std::to_string(code) +
                                            " " + S(command) + " " + id.ToHexString());
  }
  HRESULT OnCheckAcls() override { return Record(DX_OUT_CHECK_ACLS, "OnCheckAcls"); }

 private:
  // The answer function is copied under the lock and called after releasing it, so it may record
  // again, read Handled or change answer.
  HRESULT Record(int code, std::string line) {
    std::function<HRESULT()> fn;
    {
      std::lock_guard<std::mutex> hold(lock_);
      handled.push_back(std::move(line));
      auto it = answer.find(code);
      if (it != answer.end()) fn = it->second;
    }
    return fn ? fn() : S_OK;
  }
  std::mutex lock_;
  // The counter is shared by all hosts in the process: the first host gets "store-1", the next
  // "store-2".
  const std::string storeId_ = [] {
    static std::atomic<int> hosts{0};
    return "store-" + std::to_string(++hosts);
  }();
};

// The queue program's queue object over a store file of its own, recorded for a host.
struct QueueFile {
  std::unique_ptr<CDXMMapstore> store;
  NoWorker worker;
  ComPtr<CIMAPQueue> real;

  // The store file opens first, then the queue object binds to it and to the worker, and the
  // recording queue wraps it last. A failed ASSERT returns before the host gets a queue.
  void Open(const std::string& path, TestHost& host) {
    store = std::make_unique<CDXMMapstore>(path);
    ASSERT_TRUE(store->IsOpen());
    real = CIMAPQueue::Create();
    ASSERT_TRUE(real->Bind(store.get(), &worker));
    host.queue = MakeComObject<RecordingQueue>();
    host.queue->real = ComPtr<IIMAPQueue>(real.get());
  }
  // Releases in the reverse order of Open: the host's recording queue, the queue object, then the
  // store file.
  void Close(TestHost& host) {
    host.queue = nullptr;
    real = nullptr;
    store.reset();
  }
};

// The queue commands a host's queue got, without the calls that read the output.
inline std::vector<std::string> Commands(TestHost& host) {
  std::vector<std::string> out;
  for (auto& c : host.queue->Calls())
    if (c != "Pop" && c != "Peek" && c != "PeekEntry" && c != "PeekEntries") out.push_back(c);
  return out;
}

inline void MakeIpmSubtree(IMsgStore* store) {
  ULONG count = 0;
  LPSPropValue values = nullptr;
  // MAPI_FORCE_CREATE makes the IPM subtree folders the engine looks for; the returned property
  // values are freed at once.
  ASSERT_EQ(HrValidateIPMSubtree(store, MAPI_FORCE_CREATE, &count, &values, nullptr), S_OK);
  MAPIFreeBuffer(values);
}

// A local store file with its IPM subtree, a queue store file and the engine over both.
class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The key file and the registry point into the test's own directory before any store is
    // opened.
    setenv("ARVOLIN_KEYFILE", dir.file("secret.key").c_str(), 1);
    setenv("ARVOLIN_REGISTRY", dir.file("registry").c_str(), 1);
    ASSERT_EQ(pst::OpenLocalStore(dir.file("local.pst"), pst::LOCALSTORE_CREATE, host.store.Out()), S_OK);
    MakeIpmSubtree(host.store.get());
    queue.Open(dir.file("queue.dat"), host);
    // The engine comes last, once the host has its local store and its queue.
    engine = std::make_unique<CSyncEngine>(host);
  }
  void TearDown() override {
    // The engine goes first, while the host's queue is still open, and the queue file closes after
    // it.
    engine.reset();
    queue.Close(host);
  }

  ComPtr<IMAPIFolder> Root() {
    ComPtr<IMAPIFolder> root;
    // The root is found through the engine's own lookup, over the local store.
    EXPECT_EQ(engine->OpenIpmRoot(host.store.get(), root.Out()), S_OK);
    return root;
  }
  // A folder below parent (the IPM subtree when null), made with the given named LONG values.
  ComPtr<IMAPIFolder> Folder(IMAPIFolder* parent, const std::string& name,
                             std::vector<std::pair<LPCWSTR, LONG>> values = {}) {
    ComPtr<IMAPIFolder> root;
    if (!parent) {
      root = Root();
      parent = root.get();
    }
    ComPtr<IMAPIFolder> f;
    EXPECT_EQ(IMAPIFolderPtr(parent).HrCreateFolder(FOLDER_GENERIC, name, nullptr, 0, f.Out()), S_OK);  // UTF-8
    for (auto& [n, v] : values) IMAPIFolderPtr(f.get()).SetNamedProp(n, PT_LONG, v);
    return f;
  }
  ComPtr<IMessage> Message(IMAPIFolder* folder, LONG uid = -1) {
    ComPtr<IMessage> m;
    EXPECT_EQ(folder->CreateMessage(nullptr, 0, m.Out()), S_OK);
    // -1 leaves KTAGUID unset, unlike MessagesWorld::Message, where anything up to 0 does.
    if (uid != -1) IMessagePtr(m.get()).SetNamedProp(KTAGUID, PT_LONG, uid);
    EXPECT_EQ(m->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    return m;
  }
  static std::string Hex(IMAPIProp* object, ULONG tag = PR_ENTRYID) {
    return IMAPIPropPtr(object).GetBinaryProp(tag).ToHexString();
  }
  std::vector<std::string> Commands() { return sync_test::Commands(host); }
  // The number of output entries waiting in the queue's store file.
  size_t OutCount() { return queue.store->OutQueue().Count(); }

  // Declared first, so it is destroyed last, after the engine and the queue have closed the files
  // inside it.
  pst_test::TempDir dir;
  TestHost host;
  QueueFile queue;
  std::unique_ptr<CSyncEngine> engine;
};

}  // namespace sync_test
