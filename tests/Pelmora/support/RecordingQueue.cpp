/*
 * Serves the queue application's COM classes to tests, recording each call as a "|"-joined text
 * together with the calling thread and a per-object number. Register creates a RecordingQueue and
 * registers a class factory that holds it only weakly. The factory makes RecordingQueueApp
 * objects, whose Logon and LogonRunning hand out RecordingImapQueue objects, and both kinds hold
 * the RecordingQueue by shared pointer so it outlives them. The call log, known store IDs,
 * scripted output entries, refusals and holds all live in the RecordingQueue under one mutex.
 * Tests script failures through createResult, logonResult, refResult, RefuseCalls and goneCalls,
 * and can park callers with HoldCalls or HoldOutput until the matching release.
 */
#include "Pelmora/support/RecordingQueue.h"

#include <algorithm>
#include <set>

#include "platform/com/bstr.h"
#include "platform/com/classtable.h"
#include "queue/contract/QueueUidCommands.h"
#include "platform/com/comerror.h"
#include "platform/com/taskmem.h"
#include "platform/win/codepage.h"
#include "platform/win/sync.h"
#include "queue/contract/DravixTypeLib.h"
#include "queue/proxy/QueueProxy.h"

namespace store_test {

namespace {

// A null C string and a null BSTR both record as empty text, and ints record in decimal.
std::string Text(const char* s) { return s ? s : ""; }
std::string Text(BSTR s) { return s ? Utf16ToUtf8(Utf16FromBstr(s)) : std::string(); }
std::string Text(int n) { return std::to_string(n); }

// The fold appends each argument after a "|", so Join("SetFlag", 7, "INBOX") gives
// "SetFlag|7|INBOX"; a null argument still adds its separator, which keeps field positions fixed.
template <class... Args>
std::string Join(const char* method, const Args&... args) {
  std::string out = method;
  ((out += "|" + Text(args)), ...);
  return out;
}

// The UID commands as the program's own queue objects take them, with the validity of their
// UIDs, recorded under the plain commands' names with the validity last.
class RecordingImapQueue final : public ComObject<DispatchImpl<IIMAPQueue>, IQueueUidCommands> {
 public:
  // hold_ keeps the RecordingQueue alive for this object's life, and owner_ refers into it; hold_
  // is declared first, so it is initialised before owner_ dereferences it.
  explicit RecordingImapQueue(std::shared_ptr<RecordingQueue> owner)
      : hold_(std::move(owner)), owner_(*hold_), id_(owner_.NextQueueId()) {}
  // Records the release so that tests can see when the client let go of this queue object.
  ~RecordingImapQueue() override { owner_.Record("~IMAPQueue", id_); }

  HRESULT DeleteFolder(const char* f, const char* fe) override { return Take(Join("DeleteFolder", f, fe)); }
  HRESULT RenameFolder(const char* a, const char* b, const char* fe) override {
    return Take(Join("RenameFolder", a, b, fe));
  }
  HRESULT CreateFolder(const char* f, const char* fe) override { return Take(Join("CreateFolder", f, fe)); }
  HRESULT SyncInFolder(const char* f, int last, int validity, VARIANT_BOOL now, const char* fe) override {
    // The VARIANT_BOOL is recorded as 1 or 0, so every nonzero true value gives the same text.
    return Take(Join("SyncInFolder", f, last, validity, now != VARIANT_FALSE ? 1 : 0, fe));
  }
  HRESULT ExpungeFolder(const char* f, const char* fe) override { return Take(Join("ExpungeFolder", f, fe)); }
  HRESULT Append(const char* f, const char* eid, const char* contents, unsigned int size, const char* flags,
                 const char* fe, int appendFlags, const char* submitTime) override {
    // Exactly size bytes are taken, so contents need not be terminated.
    std::string body = contents ? std::string(contents, size) : std::string();
    return Take(Join("Append", f, eid, body.c_str(), flags, fe, appendFlags, submitTime));
  }
  HRESULT SetFlag(int uid, const char* f, const char* eid, const char* flags, VARIANT_BOOL on,
                  const char* fe) override {
    return Take(Join("SetFlag", uid, f, eid, flags, on != VARIANT_FALSE ? 1 : 0, fe));
  }
  HRESULT SetFlagUnder(int validity, int uid, const char* f, const char* eid, const char* flags, VARIANT_BOOL on,
                       const char* fe) override {
    // Recorded under the plain SetFlag name with validity as an extra last field, so one prefix
    // count covers both forms.
    return Take(Join("SetFlag", uid, f, eid, flags, on != VARIANT_FALSE ? 1 : 0, fe, validity));
  }
  HRESULT DeleteUidsUnder(int validity, const char* f, const char* uids, const char* eid, const char* fe) override {
    // Same scheme as SetFlagUnder: the DeleteUids name with validity appended last.
    return Take(Join("DeleteUids", f, uids, eid, fe, validity));
  }
  HRESULT Pop(int token, QueueOutCommand* command, char** eid, char** folder, int* uid, char** misc, char** body,
              char** value) override {
    return Read(true, token, command, eid, folder, uid, misc, body, value);
  }
  // As Pop, the entry kept; not recorded, so that a reader that peeks and then pops shows as
  // one Pop.
  HRESULT PeekEntry(int token, QueueOutCommand* command, char** eid, char** folder, int* uid, char** misc,
                    char** body, char** value) override {
    return Read(false, token, command, eid, folder, uid, misc, body, value);
  }
  HRESULT Read(bool pop, int token, QueueOutCommand* command, char** eid, char** folder, int* uid, char** misc,
               char** body, char** value) {
    // While goneCalls is positive, each call uses one up and answers kQueueServerUnavailable
    // without touching the output.
    if (owner_.TakeGone()) return kQueueServerUnavailable;
    OutputEntry e;
    if (!(pop ? owner_.PopOutput(token, e) : owner_.PeekOutput(token, e))) {
      *command = DX_OUT_NOTHING;
      return S_OK;
    }
    // Only pops are recorded.
    if (pop) owner_.Record(Join("Pop", token), id_);
    *command = e.command;
    *eid = CoTaskMemStrDup(e.entryId);
    *folder = CoTaskMemStrDup(e.folder);
    *uid = e.uid;
    *misc = CoTaskMemStrDup(e.misc);
    *body = CoTaskMemStrDup(e.body);
    *value = CoTaskMemStrDup(e.value);
    return S_OK;
  }
  // One entry per answer; acknowledging it takes it out as Pop does, and is recorded so.
  HRESULT PeekEntries(int token, unsigned int handled, int maxCount, unsigned int, int* count,
                      QueueOutEntry** entries) override {
    if (owner_.TakeGone()) return kQueueServerUnavailable;
    if (count) *count = 0;
    if (entries) *entries = nullptr;
    OutputEntry e;
    // Acknowledgement by handle: an answer carries a new handle, and a later call passing that
    // handle as handled pops and records the entry first. For example, the first call returns
    // handle 1, and a call with handled 1 pops that entry and then returns the next one with
    // handle 2; passing 0 or a stale handle pops nothing.
    if (handled != 0 && handled == lastHandle_ && owner_.PopOutput(token, e)) owner_.Record(Join("Pop", token), id_);
    // Cleared before peeking, so each handle can acknowledge only once, and no handle is
    // outstanding when nothing is returned.
    lastHandle_ = 0;
    // count stays 0 when maxCount is not positive or no entry waits; at most one entry is
    // returned, whatever maxCount is.
    if (maxCount <= 0 || !owner_.PeekOutput(token, e)) return S_OK;
    // A single QueueOutEntry in task memory, owned by the caller together with its strings.
    auto* out = static_cast<QueueOutEntry*>(CoTaskMemAlloc(sizeof(QueueOutEntry)));
    if (!out) return E_OUTOFMEMORY;
    // Counts up from 1, so handle 0 never names an answer.
    lastHandle_ = ++handles_;
    *out = QueueOutEntry{lastHandle_,
                         e.command,
                         CoTaskMemStrDup(e.entryId),
                         CoTaskMemStrDup(e.folder),
                         e.uid,
                         CoTaskMemStrDup(e.misc),
                         CoTaskMemStrDup(e.body),
                         static_cast<unsigned int>(e.body.size()),
                         CoTaskMemStrDup(e.value)};
    *count = 1;
    *entries = out;
    return S_OK;
  }
  HRESULT Unsubscribe(const char* f) override { return Take(Join("Unsubscribe", f)); }
  HRESULT SetACLDirect(const char* f, const char* user, const char* acl, VARIANT_BOOL remove) override {
    return Take(Join("SetACLDirect", f, user, acl, remove != VARIANT_FALSE ? 1 : 0));
  }
  HRESULT Subscribe(const char* f) override { return Take(Join("Subscribe", f)); }
  HRESULT SubscribeDirect(const char* f) override { return Take(Join("SubscribeDirect", f)); }
  // The fixed answers are written before Take, so they are in place even when Take refuses the
  // call.
  HRESULT GetOutgoingQueueSize(int* n) override {
    *n = 0;
    return Take("GetOutgoingQueueSize");
  }
  HRESULT GetFolderCount(const char* fe, int* n) override {
    *n = -1;
    return Take(Join("GetFolderCount", fe));
  }
  HRESULT GetConnectionState(int* state, int* seconds, int* unreachable, int* changes, char** text) override {
    *state = 1;
    *seconds = 0;
    *unreachable = 0;
    *changes = 0;
    *text = nullptr;
    return Take("GetConnectionState");
  }
  HRESULT GetSmtpWait(QueueSmtpStep* step, int* seconds, int* limit, char** server) override {
    *step = DX_SMTP_NONE;
    *seconds = *limit = 0;
    *server = nullptr;
    return Take("GetSmtpWait");
  }
  // Neither recorded nor affected by goneCalls.
  HRESULT SetStorage(unsigned int*, unsigned int*) override { return E_NOTIMPL; }
  HRESULT SendSmtp(const char* from, const char* to, const char* message, char** error, QueueSmtpError* err) override {
    *error = nullptr;
    *err = E_SMTP_NO_ERROR;
    return Take(Join("SendSmtp", from, to, message));
  }
  HRESULT UnsubscribeDirect(const char* f) override { return Take(Join("UnsubscribeDirect", f)); }
  // Always reports nothing; it is neither recorded nor affected by goneCalls or the output
  // entries.
  HRESULT Peek(int, QueueOutCommand* command, char** folder) override {
    *command = DX_OUT_NOTHING;
    *folder = nullptr;
    return S_OK;
  }
  HRESULT FetchMessages(const char* f, int validity, const char* fe, const char* uids) override {
    return Take(Join("FetchMessages", f, validity, fe, uids));
  }
  HRESULT SetACL(const char* f, const char* user, const char* acl, VARIANT_BOOL remove, const char* fe) override {
    return Take(Join("SetACL", f, user, acl, remove != VARIANT_FALSE ? 1 : 0, fe));
  }
  HRESULT GetACL(const char* f, const char* fe, int* token) override {
    *token = 1;
    return Take(Join("GetACL", f, fe));
  }
  HRESULT GetFolderProp(const char* f, QueuePropType type, int* token) override {
    *token = 1;
    return Take(Join("GetFolderProp", f, static_cast<int>(type)));
  }
  HRESULT DeleteUids(const char* f, const char* uids, const char* eid, const char* fe) override {
    return Take(Join("DeleteUids", f, uids, eid, fe));
  }
  HRESULT SetFolderProp(const char* f, QueuePropType type, const char* value) override {
    return Take(Join("SetFolderProp", f, static_cast<int>(type), value));
  }
  HRESULT SetCredentials(const char* server, const char* user, const char* password, int flags, int type) override {
    return Take(Join("SetCredentials", server, user, password, flags, type));
  }
  HRESULT GetACLDirect(const char* f, char** acls) override {
    *acls = CoTaskMemStrDup(std::string());
    return Take(Join("GetACLDirect", f));
  }
  HRESULT GetFolderStatusDirect(char** status) override {
    *status = CoTaskMemStrDup(std::string("<FolderList/>"));
    return Take("GetFolderStatusDirect");
  }
  HRESULT GetFolderStatusHierarchicalDirect(VARIANT_BOOL quick, char** status) override {
    *status = CoTaskMemStrDup(std::string("<FolderList/>"));
    return Take(Join("GetFolderStatusHierarchicalDirect", quick != VARIANT_FALSE ? 1 : 0));
  }

 private:
  // A gone call returns before anything is recorded, while a refused call is still recorded and
  // answered with its failure; Record may block first when the text matches a HoldCalls prefix.
  HRESULT Take(std::string text) {
    if (owner_.TakeGone()) return kQueueServerUnavailable;
    const HRESULT answer = owner_.RefusalOf(text);
    owner_.Record(std::move(text), id_);
    return answer;
  }

  std::shared_ptr<RecordingQueue> hold_;
  RecordingQueue& owner_;
  int id_;
  // handles_ numbers every PeekEntries answer, and lastHandle_ is the one that may still be
  // acknowledged.
  unsigned int handles_ = 0, lastHandle_ = 0;
};

class RecordingQueueApp final : public ComObject<DispatchImpl<IQueueApp>> {
 public:
  explicit RecordingQueueApp(std::shared_ptr<RecordingQueue> owner)
      : hold_(std::move(owner)), owner_(*hold_), id_(owner_.NextAppId()) {}
  ~RecordingQueueApp() override { owner_.Record("~QueueApp", id_); }

  HRESULT Logon(BSTR server, BSTR user, BSTR password, int flags, BSTR storeId, BSTR file, BSTR smtp, int smtpFlags,
                BSTR smtpUser, BSTR smtpPassword, int*, IIMAPQueue** out) override {
    *out = nullptr;
    // Recorded before logonResult is read, so failed logons appear in the log as well.
    owner_.Record(Join("Logon", server, user, password, flags, storeId, file, smtp, smtpFlags, smtpUser, smtpPassword),
                  id_);
    HRESULT hr = owner_.logonResult.load();
    if (FAILED(hr)) return hr;
    // Only a successful Logon adds storeId, which LogonRunning later checks.
    owner_.AddStore(Text(storeId));
    *out = MakeComObject<RecordingImapQueue>(owner_.shared_from_this()).Detach();
    return S_OK;
  }
  HRESULT Show() override { return Plain("Show"); }
  HRESULT Hide() override { return Plain("Hide"); }
  HRESULT Rel() override { return Plain("Rel"); }
  HRESULT Test(DXConnTest type, BSTR server, BSTR user, BSTR, int flags, QueueImapError* result,
               BSTR* message) override {
    owner_.Record(Join("Test", static_cast<int>(type), server, user, flags), id_);
    *result = E_IMAP_NO_ERROR;
    // Only the credential test fills the message; the password argument is not recorded.
    if (type == DX_TEST_IMAP_CRED) *message = SysAllocStringFromUtf16(Utf8ToUtf16("."));
    return S_OK;
  }
  HRESULT LogonRunning(BSTR storeId, IIMAPQueue** out) override {
    *out = nullptr;
    owner_.Record(Join("LogonRunning", storeId), id_);
    // A store that no Logon added, or one dropped by ForgetStores, gives S_FALSE with a null
    // queue.
    if (!owner_.KnowsStore(Text(storeId))) return S_FALSE;
    *out = MakeComObject<RecordingImapQueue>(owner_.shared_from_this()).Detach();
    return S_OK;
  }
  HRESULT Shutdown() override { return Plain("Shutdown"); }
  HRESULT Ref() override {
    // Recorded as "Ref" so that CountingObjectsEnded can pair it with this object's "~QueueApp".
    owner_.Record("Ref", id_);
    return owner_.refResult.load();
  }

 private:
  HRESULT Plain(const char* method) {
    owner_.Record(method, id_);
    return S_OK;
  }

  std::shared_ptr<RecordingQueue> hold_;
  RecordingQueue& owner_;
  int id_;
};

class Factory final : public ComObject<IClassFactory> {
 public:
  // A weak pointer, so the class registration does not keep the RecordingQueue alive.
  explicit Factory(std::weak_ptr<RecordingQueue> owner) : owner_(std::move(owner)) {}
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    auto owner = owner_.lock();
    // Once the test has dropped the RecordingQueue, creation fails with CO_E_SERVER_EXEC_FAILURE.
    if (!owner) return CO_E_SERVER_EXEC_FAILURE;
    // createResult scripts a creation failure before any object is made.
    if (HRESULT hr = owner->createResult.load(); FAILED(hr)) return hr;
    return MakeComObject<RecordingQueueApp>(owner)->QueryInterface(riid, ppv);
  }
  // Lock requests are accepted and ignored.
  HRESULT LockServer(BOOL) override { return S_OK; }

 private:
  std::weak_ptr<RecordingQueue> owner_;
};

}  // namespace

std::shared_ptr<RecordingQueue> RecordingQueue::Register() {
  auto queue = std::make_shared<RecordingQueue>();
  ComPtr<Factory> factory = MakeComObject<Factory>(queue);
  DWORD cookie = 0;
  // Registered for both local-server and in-process contexts with REGCLS_MULTIPLEUSE, so one
  // factory serves every creation; on failure the queue is still returned with registered_ false.
  if (SUCCEEDED(CoRegisterClassObject(CLSID_QueueApp, factory.get(), CLSCTX_LOCAL_SERVER | CLSCTX_INPROC_SERVER,
                                      REGCLS_MULTIPLEUSE, &cookie))) {
    queue->cookie_ = cookie;
    queue->registered_ = true;
  }
  return queue;
}

RecordingQueue::~RecordingQueue() { Unregister(); }

void RecordingQueue::Unregister() {
  // registered_ is cleared, so a later call or the destructor after an explicit Unregister does
  // not revoke again.
  if (registered_) CoRevokeClassObject(static_cast<DWORD>(cookie_));
  registered_ = false;
}

// Returns a copy taken under the lock, so callers can iterate it while calls keep arriving.
std::vector<RecordedCall> RecordingQueue::Calls() const {
  std::lock_guard<std::mutex> hold(lock_);
  return calls_;
}

std::vector<std::string> RecordingQueue::Texts(const std::string& prefix) const {
  std::vector<std::string> out;
  for (const RecordedCall& c : Calls())
    if (c.text.rfind(prefix, 0) == 0) out.push_back(c.text);
  return out;
}

// An app object counts from its "Ref" until its "~QueueApp" appears; for example, Ref from object
// 2 followed by ~QueueApp from 2 empties the set and gives true.
bool RecordingQueue::CountingObjectsEnded() const {
  std::set<int> counting;
  for (const RecordedCall& c : Calls()) {
    if (c.text == "Ref") counting.insert(c.object);
    if (c.text == "~QueueApp") counting.erase(c.object);
  }
  return counting.empty();
}

int RecordingQueue::Count(const std::string& prefix) const { return static_cast<int>(Texts(prefix).size()); }

// Clears only the call log; the known stores and the output entries stay.
void RecordingQueue::Clear() {
  std::lock_guard<std::mutex> hold(lock_);
  calls_.clear();
}

void RecordingQueue::ForgetStores() {
  std::lock_guard<std::mutex> hold(lock_);
  stores_.clear();
}

void RecordingQueue::QueueOutput(OutputEntry entry) {
  std::lock_guard<std::mutex> hold(lock_);
  // Appended at the back; readers that pass a token take the first entry carrying it.
  output_.push_back(std::move(entry));
}

void RecordingQueue::Record(std::string text, int object) {
  std::unique_lock<std::mutex> hold(lock_);
  // A call whose text starts with the held prefix waits, with the lock released, until
  // ReleaseCalls clears the prefix; heldCalls_ lets CallHeld see the wait.
  if (!callHold_.empty() && text.rfind(callHold_, 0) == 0) {
    ++heldCalls_;
    callsReleased_.wait(hold, [&] { return callHold_.empty(); });
    --heldCalls_;
  }
  // Logged only after any hold ends, together with the thread the call came in on.
  calls_.push_back({std::move(text), GetCurrentThreadId(), object});
}

bool RecordingQueue::KnowsStore(const std::string& storeId) {
  std::lock_guard<std::mutex> hold(lock_);
  return std::find(stores_.begin(), stores_.end(), storeId) != stores_.end();
}

void RecordingQueue::AddStore(const std::string& storeId) {
  std::lock_guard<std::mutex> hold(lock_);
  stores_.push_back(storeId);
}

// Only one prefix at a time, so a later call replaces it; a success hr turns refusal off, because
// RefusalOf checks FAILED.
void RecordingQueue::RefuseCalls(std::string prefix, HRESULT hr) {
  std::lock_guard<std::mutex> hold(lock_);
  refused_ = std::move(prefix);
  refusal_ = hr;
}

HRESULT RecordingQueue::RefusalOf(const std::string& text) const {
  std::lock_guard<std::mutex> hold(lock_);
  return FAILED(refusal_) && text.rfind(refused_, 0) == 0 ? refusal_ : S_OK;
}

bool RecordingQueue::TakeGone() {
  // Decrements only while the count is positive: with goneCalls at 2, two calls get true and later
  // calls get false; compare_exchange_weak reloads n on failure, so concurrent callers cannot take
  // the count below zero.
  int n = goneCalls.load();
  while (n > 0)
    if (goneCalls.compare_exchange_weak(n, n - 1)) return true;
  return false;
}

void RecordingQueue::HoldOutput() {
  std::lock_guard<std::mutex> hold(lock_);
  outputHeld_ = true;
}

void RecordingQueue::ReleaseOutput() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    outputHeld_ = false;
  }
  // Notified after the lock is dropped, so woken readers can take it at once.
  outputReleased_.notify_all();
}

bool RecordingQueue::ReaderHeld() const {
  std::lock_guard<std::mutex> hold(lock_);
  return heldReaders_ > 0;
}

void RecordingQueue::HoldCalls(std::string prefix) {
  std::lock_guard<std::mutex> hold(lock_);
  // An empty prefix means no hold, since Record checks for an empty prefix first.
  callHold_ = std::move(prefix);
}

void RecordingQueue::ReleaseCalls() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    callHold_.clear();
  }
  callsReleased_.notify_all();
}

bool RecordingQueue::CallHeld() const {
  std::lock_guard<std::mutex> hold(lock_);
  return heldCalls_ > 0;
}

std::deque<OutputEntry>::iterator RecordingQueue::FindOutput(std::unique_lock<std::mutex>& hold, int token) {
  auto find = [&] {
    return std::find_if(output_.begin(), output_.end(), [token](const OutputEntry& e) { return e.token == token; });
  };
  // Waits only when an entry for the token exists and output is held, so a reader with nothing
  // waiting returns at once; the caller's lock is what the wait releases.
  if (find() == output_.end() || !outputHeld_) return find();
  ++heldReaders_;
  outputReleased_.wait(hold, [&] { return !outputHeld_; });
  --heldReaders_;
  // Searched again after waking, because output_ may have changed while the lock was released.
  return find();
}

bool RecordingQueue::PopOutput(int token, OutputEntry& out) {
  std::unique_lock<std::mutex> hold(lock_);
  auto it = FindOutput(hold, token);
  if (it == output_.end()) return false;
  out = std::move(*it);
  output_.erase(it);
  return true;
}

// Takes the front entry whatever its token, and it never waits on HoldOutput.
bool RecordingQueue::PopOutput(OutputEntry& out) {
  std::lock_guard<std::mutex> hold(lock_);
  if (output_.empty()) return false;
  out = std::move(output_.front());
  output_.pop_front();
  return true;
}

bool RecordingQueue::PeekOutput(int token, OutputEntry& out) {
  std::unique_lock<std::mutex> hold(lock_);
  auto it = FindOutput(hold, token);
  if (it == output_.end()) return false;
  // Copies the entry and leaves it queued.
  out = *it;
  return true;
}

}  // namespace store_test
