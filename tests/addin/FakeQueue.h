// The queue program as the add-in's dialogs meet it, scripted in process for the answers a
// real queue program does not give on demand: an answer that never comes, a store whose queue
// is not running, an access list the server refuses. Registered as the process's QueueApp
// class for the life of a FakeQueueProgram.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/com/bstr.h"
#include "platform/com/classtable.h"
#include "platform/com/comobject.h"
#include "platform/com/dispatchimpl.h"
#include "platform/com/taskmem.h"
#include "queue/contract/DravixLib.h"
#include "queue/contract/DravixTypeLib.h"

namespace addin_test {

// Turns a null C string into an empty one, because std::string cannot be built from a null
// pointer; every recorded call line passes its arguments through it.
inline std::string Text(const char* s) { return s ? s : ""; }

// Plays the store's queue. Each request a dialog makes is appended to calls as one text line. The
// two asynchronous requests, GetACL and GetFolderProp, hand out a fixed token that Pop later
// answers from the scripted fields.
class FakeQueue final : public ComObject<DispatchImpl<IIMAPQueue>, SupportErrorInfoImpl<&IID_IIMAPQueue>> {
 public:
  // Script
  std::string aclDirect = "myright\r\nlrswipkxtecda\r\n";  // "error" for a refused list
  // Pop reads this on every poll, so a test may set it after the dialog has asked; until then each
  // poll for the ACL token sees DX_OUT_NOTHING.
  std::optional<std::string> aclAnswer;                     // the DX_OUT_ACLS text of GetACL; none: never answers
  // Pop uses this for any token other than kAclToken, including tokens GetFolderProp never handed
  // out.
  std::optional<std::string> freeBusyAnswer;                // the DX_OUT_FOLDER_PROP text; none: never answers
  std::string folderList = "<FolderList version=\"1.0\"/>";
  // Only SetACLDirect returns this; SetACL always reports S_OK, so a refused change can be
  // scripted on the direct path alone.
  HRESULT setAclResult = S_OK;

  // Record
  std::vector<std::string> calls;
  // Counts polls whether or not they were answered, e.g. polls[kAclToken] == 3 after three Pop
  // calls for the ACL request.
  std::map<int, int> polls;  // token -> Pop calls

  // The second argument is ignored and every call gets the same token, so overlapping ACL requests
  // share one entry in polls.
  HRESULT GetACL(const char* f, const char*, int* token) override {
    calls.push_back("GetACL " + Text(f));
    *token = kAclToken;
    return S_OK;
  }
  // The type is logged as its integer value, so expected lines must be built with std::to_string
  // of the enum.
  HRESULT GetFolderProp(const char* f, QueuePropType type, int* token) override {
    calls.push_back("GetFolderProp " + Text(f) + " " + std::to_string(type));
    *token = kPropToken;
    return S_OK;
  }
  // cmd is set to DX_OUT_NOTHING before the script is read, so an unanswered poll still leaves it
  // defined. Of the string outputs, only val is filled, and only when there is an answer.
  HRESULT Pop(int token, QueueOutCommand* cmd, char**, char**, int*, char**, char**, char** val) override {
    ++polls[token];
    *cmd = DX_OUT_NOTHING;
    const std::optional<std::string>& answer = token == kAclToken ? aclAnswer : freeBusyAnswer;
    if (answer) {
      *cmd = token == kAclToken ? DX_OUT_ACLS : DX_OUT_FOLDER_PROP;
      *val = CoTaskMemStrDup(*answer);
    }
    return S_OK;
  }
  // The add-in never peeks; nothing waits for a polling thread here.
  HRESULT PeekEntry(int, QueueOutCommand* cmd, char**, char**, int*, char**, char**, char**) override {
    *cmd = DX_OUT_NOTHING;
    return S_OK;
  }
  // Reports an empty result, writing each out parameter only when its pointer is not null.
  HRESULT PeekEntries(int, unsigned int, int, unsigned int, int* count, QueueOutEntry** entries) override {
    if (count) *count = 0;
    if (entries) *entries = nullptr;
    return S_OK;
  }
  // When the script holds "error", the text is still handed out, together with S_FALSE, so the
  // add-in sees both the code and the string.
  HRESULT GetACLDirect(const char* f, char** acls) override {
    calls.push_back("GetACLDirect " + Text(f));
    *acls = CoTaskMemStrDup(aclDirect);
    return aclDirect == "error" ? S_FALSE : S_OK;
  }
  HRESULT SetACLDirect(const char* f, const char* u, const char* acl, VARIANT_BOOL remove) override {
    // A set remove flag appends " remove", e.g. "SetACLDirect INBOX bob lrs remove".
    calls.push_back("SetACLDirect " + Text(f) + " " + Text(u) + " " + Text(acl) + (remove ? " remove" : ""));
    return setAclResult;
  }
  HRESULT SetACL(const char* f, const char* u, const char* acl, VARIANT_BOOL remove, const char*) override {
    calls.push_back("SetACL " + Text(f) + " " + Text(u) + " " + Text(acl) + (remove ? " remove" : ""));
    return S_OK;
  }
  HRESULT SetFolderProp(const char* f, QueuePropType type, const char* value) override {
    // Only the first byte of value is logged, as a number: a value of "1" logs 49, and a null
    // value logs 0.
    calls.push_back("SetFolderProp " + Text(f) + " " + std::to_string(type) + " " + std::to_string(value ? value[0] : 0));
    return S_OK;
  }
  HRESULT SubscribeDirect(const char* f) override {
    calls.push_back("SubscribeDirect " + Text(f));
    return S_OK;
  }
  HRESULT UnsubscribeDirect(const char* f) override {
    calls.push_back("UnsubscribeDirect " + Text(f));
    return S_OK;
  }
  // quick is logged through std::to_string, so VARIANT_TRUE appears as -1 and VARIANT_FALSE as 0.
  HRESULT GetFolderStatusHierarchicalDirect(VARIANT_BOOL quick, char** s) override {
    calls.push_back("GetFolderStatusHierarchicalDirect " + std::to_string(quick));
    *s = CoTaskMemStrDup(folderList);
    return S_OK;
  }

  // Not used by the add-in.
  HRESULT DeleteFolder(const char*, const char*) override { return E_NOTIMPL; }
  HRESULT RenameFolder(const char*, const char*, const char*) override { return E_NOTIMPL; }
  HRESULT CreateFolder(const char*, const char*) override { return E_NOTIMPL; }
  HRESULT SyncInFolder(const char*, int, int, VARIANT_BOOL, const char*) override { return E_NOTIMPL; }
  HRESULT ExpungeFolder(const char*, const char*) override { return E_NOTIMPL; }
  HRESULT Append(const char*, const char*, const char*, unsigned, const char*, const char*, int, const char*) override {
    return E_NOTIMPL;
  }
  HRESULT SetFlag(int, const char*, const char*, const char*, VARIANT_BOOL, const char*) override { return E_NOTIMPL; }
  HRESULT Unsubscribe(const char*) override { return E_NOTIMPL; }
  HRESULT Subscribe(const char*) override { return E_NOTIMPL; }
  HRESULT GetOutgoingQueueSize(int*) override { return E_NOTIMPL; }
  HRESULT GetFolderCount(const char*, int*) override { return E_NOTIMPL; }
  HRESULT GetConnectionState(int*, int*, int*, int*, char**) override { return E_NOTIMPL; }
  HRESULT GetSmtpWait(QueueSmtpStep*, int*, int*, char**) override { return E_NOTIMPL; }
  HRESULT SetStorage(unsigned*, unsigned*) override { return E_NOTIMPL; }
  HRESULT SendSmtp(const char*, const char*, const char*, char**, QueueSmtpError*) override { return E_NOTIMPL; }
  HRESULT Peek(int, QueueOutCommand*, char**) override { return E_NOTIMPL; }
  HRESULT FetchMessages(const char*, int, const char*, const char*) override { return E_NOTIMPL; }
  HRESULT DeleteUids(const char*, const char*, const char*, const char*) override { return E_NOTIMPL; }
  HRESULT SetCredentials(const char*, const char*, const char*, int, int) override { return E_NOTIMPL; }
  HRESULT GetFolderStatusDirect(char**) override { return E_NOTIMPL; }

  // Two distinct values let Pop decide which request a poll belongs to.
  static constexpr int kAclToken = 41;
  static constexpr int kPropToken = 42;
};

// Plays the queue program's top-level object. Test and LogonRunning both compare against
// runningStore, and only a matching store ID yields the shared queue.
class FakeQueueApp final : public ComObject<DispatchImpl<IQueueApp>, SupportErrorInfoImpl<&IID_IQueueApp>> {
 public:
  ComPtr<FakeQueue> queue = MakeComObject<FakeQueue>();
  std::string runningStore;  // the store ID whose queue runs; "" for none
  QueueImapError online = E_IMAP_NO_ERROR;
  std::vector<std::string> calls;

  // Always fails without a queue, so any path through Logon ends with nothing to talk to.
  HRESULT Logon(BSTR, BSTR, BSTR, int, BSTR, BSTR, BSTR, int, BSTR, BSTR, int*, IIMAPQueue** q) override {
    calls.push_back("Logon");
    *q = nullptr;
    return E_FAIL;
  }
  // The result is online only for a server string equal to runningStore. For example, with
  // runningStore "S1", Test(..., "S1") gives online, while "S2" gives E_IMAP_OFFLINE.
  HRESULT Test(DXConnTest type, BSTR server, BSTR, BSTR, int, QueueImapError* result, BSTR*) override {
    calls.push_back("Test " + std::to_string(type) + " " + AnsiFromBstr(server));
    *result = AnsiFromBstr(server) == runningStore ? online : E_IMAP_OFFLINE;
    return S_OK;
  }
  HRESULT LogonRunning(BSTR storeId, IIMAPQueue** q) override {
    calls.push_back("LogonRunning " + AnsiFromBstr(storeId));
    *q = nullptr;
    // A null queue with S_FALSE models a store whose queue is not running. It is also the answer
    // when no running store is set at all.
    if (runningStore.empty() || AnsiFromBstr(storeId) != runningStore) return S_FALSE;
    *q = queue.get();
    // The out pointer gets its own reference, which the caller releases, while app keeps queue
    // alive for the test to inspect afterwards.
    queue->AddRef();
    return S_OK;
  }
  // These report success and do nothing else.
  HRESULT Show() override { return S_OK; }
  HRESULT Hide() override { return S_OK; }
  HRESULT Rel() override { return S_OK; }
  HRESULT Shutdown() override { return S_OK; }
  HRESULT Ref() override { return S_OK; }
};

// Every CreateInstance answers with the one app the factory was built with, so all instances
// created during a test share its script and its record. The outer unknown is ignored.
class FakeAppFactory final : public ComObject<IClassFactory> {
 public:
  explicit FakeAppFactory(ComPtr<FakeQueueApp> app) : app_(std::move(app)) {}
  HRESULT CreateInstance(IUnknown*, REFIID riid, void** ppv) override { return app_->QueryInterface(riid, ppv); }
  HRESULT LockServer(BOOL) override { return S_OK; }

 private:
  ComPtr<FakeQueueApp> app_;
};

// The fake queue program answers CoCreateInstance(CLSID_QueueApp) while this object lives.
class FakeQueueProgram {
 public:
  // app already exists here, because member initialisers run before the constructor body. COM
  // keeps its own reference to the factory once it is registered, so the local ComPtr may let go
  // when the constructor ends.
  FakeQueueProgram() {
    auto factory = MakeComObject<FakeAppFactory>(app);
    EXPECT_EQ(S_OK, CoRegisterClassObject(CLSID_QueueApp, factory.get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                                          &cookie_));
  }
  // After revocation, CoCreateInstance for CLSID_QueueApp no longer reaches this factory.
  ~FakeQueueProgram() { CoRevokeClassObject(cookie_); }
  // Copies are forbidden because each copy would revoke the same cookie.
  FakeQueueProgram(const FakeQueueProgram&) = delete;
  FakeQueueProgram& operator=(const FakeQueueProgram&) = delete;

  ComPtr<FakeQueueApp> app = MakeComObject<FakeQueueApp>();
  // Valid while app holds its queue; it refers to the same object that every created app instance
  // hands out.
  FakeQueue& queue() { return *app->queue.get(); }

 private:
  DWORD cookie_ = 0;
};

}  // namespace addin_test
