// The late-bound face of both interfaces, answered from the type-library data, driven against
// small recording objects.
#include "platform/com/bstr.h"
#include "platform/com/taskmem.h"
#include "platform/com/variant.h"
#include "queue/contract/DravixTypeLib.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A null pointer becomes the text <null>, so a log line can still be built; building std::string
// from a null pointer is undefined.
std::string S(const char* p) { return p ? p : "<null>"; }

// Test double for the queue interface: each method reports success and records its name and
// selected arguments in last, so tests can see what the dispatch layer delivered. Methods with
// outputs fill them with fixed values that the tests compare against.
class RecordingQueue final : public ComObject<DispatchImpl<IIMAPQueue>, SupportErrorInfoImpl<&IID_IIMAPQueue>> {
 public:
  // Text of the most recent call; it stays empty until some method reaches the object.
  std::string last;

  HRESULT DeleteFolder(const char* f, const char* id) override { return Log("DeleteFolder " + S(f) + " " + S(id)); }
  HRESULT RenameFolder(const char* o, const char* n, const char*) override {
    return Log("RenameFolder " + S(o) + " " + S(n));
  }
  HRESULT CreateFolder(const char* f, const char*) override { return Log("CreateFolder " + S(f)); }
  HRESULT SyncInFolder(const char* f, int lastSeen, int uidValidity, VARIANT_BOOL now, const char*) override {
    return Log("SyncInFolder " + S(f) + " " + std::to_string(lastSeen) + " " + std::to_string(uidValidity) + " " +
               std::to_string(now));
  }
  HRESULT ExpungeFolder(const char* f, const char*) override { return Log("ExpungeFolder " + S(f)); }
  HRESULT Append(const char* f, const char*, const char* contents, unsigned size, const char*, const char*,
                 int flags, const char*) override {
    // Only size bytes of contents are logged, so a body passed with size 5 shows just its first
    // five bytes.
    return Log("Append " + S(f) + " " + std::string(contents, size) + " " + std::to_string(flags));
  }
  HRESULT SetFlag(int uid, const char*, const char*, const char* flags, VARIANT_BOOL on, const char*) override {
    return Log("SetFlag " + std::to_string(uid) + " " + S(flags) + " " + std::to_string(on));
  }
  // With token 0 only the command is written, and every other output keeps the caller's value.
  // Otherwise the strings are allocated with CoTaskMemStrDup for the caller to free, and pVal, the
  // last parameter, becomes the call's result through dispatch.
  HRESULT Pop(int token, QueueOutCommand* cmd, char** entryId, char** folder, int* uid, char**, char**,
              char** pVal) override {
    Log("Pop " + std::to_string(token));
    if (token == 0) {
      *cmd = DX_OUT_NOTHING;
      return S_OK;
    }
    *cmd = DX_OUT_UID;
    *entryId = CoTaskMemStrDup("00AB");
    *folder = CoTaskMemStrDup("INBOX/\x80uro");
    *uid = 42;
    *pVal = CoTaskMemStrDup("ret");
    return S_OK;
  }
  HRESULT Unsubscribe(const char* f) override { return Log("Unsubscribe " + S(f)); }
  HRESULT SetACLDirect(const char*, const char*, const char*, VARIANT_BOOL) override { return Log("SetACLDirect"); }
  HRESULT Subscribe(const char* f) override { return Log("Subscribe " + S(f)); }
  HRESULT SubscribeDirect(const char*) override { return Log("SubscribeDirect"); }
  HRESULT GetOutgoingQueueSize(int* pVal) override {
    *pVal = 7;
    return Log("GetOutgoingQueueSize");
  }
  HRESULT SetStorage(unsigned*, unsigned*) override { return Log("SetStorage"); }
  // err is the last parameter, so through dispatch it becomes the VT_I4 result, while errorString
  // goes back through the caller's BSTR reference.
  HRESULT SendSmtp(const char*, const char*, const char*, char** errorString, QueueSmtpError* err) override {
    *errorString = CoTaskMemStrDup("550 no");
    *err = E_SMTP_RCPT_FAILED;
    return Log("SendSmtp");
  }
  HRESULT UnsubscribeDirect(const char*) override { return Log("UnsubscribeDirect"); }
  HRESULT Peek(int, QueueOutCommand* cmd, char**) override {
    *cmd = DX_OUT_ACLS;
    return Log("Peek");
  }
  HRESULT FetchMessages(const char*, int, const char*, const char* uids) override { return Log("FetchMessages " + S(uids)); }
  HRESULT SetACL(const char*, const char*, const char*, VARIANT_BOOL, const char*) override { return Log("SetACL"); }
  HRESULT GetACL(const char*, const char*, int* token) override {
    *token = 5;
    return Log("GetACL");
  }
  HRESULT GetFolderProp(const char*, QueuePropType type, int* token) override {
    *token = 6;
    return Log("GetFolderProp " + std::to_string(type));
  }
  HRESULT DeleteUids(const char*, const char* uids, const char*, const char*) override { return Log("DeleteUids " + S(uids)); }
  HRESULT SetFolderProp(const char*, QueuePropType, const char* v) override { return Log("SetFolderProp " + S(v)); }
  HRESULT SetCredentials(const char*, const char*, const char*, int flags, int type) override {
    return Log("SetCredentials " + std::to_string(flags) + " " + std::to_string(type));
  }
  HRESULT GetACLDirect(const char*, char** acls) override {
    *acls = CoTaskMemStrDup("anyone lr");
    return Log("GetACLDirect");
  }
  HRESULT GetFolderStatusDirect(char**) override { return Log("GetFolderStatusDirect"); }
  HRESULT GetFolderStatusHierarchicalDirect(VARIANT_BOOL, char**) override {
    return Log("GetFolderStatusHierarchicalDirect");
  }
  HRESULT PeekEntry(int token, QueueOutCommand* cmd, char**, char**, int*, char**, char**, char**) override {
    *cmd = DX_OUT_NOTHING;
    return Log("PeekEntry " + std::to_string(token));
  }
  HRESULT PeekEntries(int token, unsigned handled, int maxCount, unsigned maxBytes, int* count,
                      QueueOutEntry** entries) override {
    // The entry array lives in task memory and holds one entry; the test releases it with
    // FreeQueueOutEntries.
    auto* one = static_cast<QueueOutEntry*>(CoTaskMemAlloc(sizeof(QueueOutEntry)));
    *one = QueueOutEntry{9, DX_OUT_UID, CoTaskMemStrDup("00AB"), CoTaskMemStrDup("INBOX"), 42, nullptr, nullptr, 0,
                         nullptr};
    *count = 1;
    *entries = one;
    return Log("PeekEntries " + std::to_string(token) + " " + std::to_string(handled) + " " +
               std::to_string(maxCount) + " " + std::to_string(maxBytes));
  }
  // The count goes back as the call's result, where the test expects 2000.
  HRESULT GetFolderCount(const char* folderEntryId, int* count) override {
    *count = 2000;
    return Log(std::string("GetFolderCount ") + folderEntryId);
  }
  // The four integers go out by reference; text, the last parameter, becomes the BSTR result.
  HRESULT GetConnectionState(int* state, int* seconds, int* unreachable, int* changes, char** text) override {
    *state = 0;
    *seconds = 90;
    *unreachable = E_IMAP_TLS_FAILED;
    *changes = 3;
    *text = CoTaskMemStrDup("cannot connect");
    return Log("GetConnectionState");
  }
  HRESULT GetSmtpWait(QueueSmtpStep*, int*, int*, char**) override { return Log("GetSmtpWait"); }

 private:
  // Every logging method returns this S_OK, so a call's HRESULT differs only where a method
  // returns a value of its own.
  HRESULT Log(std::string s) {
    last = std::move(s);
    return S_OK;
  }
};

// Test double for the application object: it owns one RecordingQueue for its whole life and hands
// out that same object from Logon.
class RecordingApp final : public ComObject<DispatchImpl<IQueueApp>> {
 public:
  // Holds one reference, so once every handed-out reference is released the queue's count is back
  // to 1.
  ComPtr<RecordingQueue> queue = MakeComObject<RecordingQueue>();
  std::string last;

  HRESULT Logon(BSTR server, BSTR, BSTR, int flags, BSTR store, BSTR, BSTR, int, BSTR, BSTR, int*,
                IIMAPQueue** pVal) override {
    // flags is logged in decimal, so the test's 0x11002 appears as 69634.
    last = "Logon " + AnsiFromBstr(server) + " " + std::to_string(flags) + " " + AnsiFromBstr(store);
    *pVal = queue.get();
    (*pVal)->AddRef();
    return S_OK;
  }
  HRESULT Show() override { return Log("Show"); }
  HRESULT Hide() override { return Log("Hide"); }
  HRESULT Rel() override { return Log("Rel"); }
  HRESULT Test(DXConnTest kind, BSTR server, BSTR, BSTR, int, QueueImapError* result, BSTR* message) override {
    last = "Test " + std::to_string(kind) + " " + AnsiFromBstr(server);
    *result = E_IMAP_LOGON_FAILED;
    *message = SysAllocStringFromAnsi("/");
    return S_OK;
  }
  HRESULT LogonRunning(BSTR, IIMAPQueue** pVal) override {
    *pVal = nullptr;
    // S_FALSE is a success code, so Invoke passes it through along with a null dispatch result.
    return S_FALSE;
  }
  HRESULT Shutdown() override { return Log("Shutdown"); }
  HRESULT Ref() override { return Log("Ref"); }

 private:
  HRESULT Log(std::string s) {
    last = std::move(s);
    return S_OK;
  }
};

// Arguments in the caller's order; Invoke gets them reversed.
struct Args {
  // Owns each VARIANT it builds; every builder appends one argument in caller order and returns
  // *this, so calls chain.
  std::vector<VARIANT> v;
  ~Args() {
    // Frees the strings it owns; by-reference entries only point at the test's locals, and
    // VariantClear leaves those alone.
    for (auto& x : v) VariantClear(&x);
  }
  Args& Int(int i) {
    VARIANT x{};
    x.vt = VT_I4;
    x.lVal = i;
    v.push_back(x);
    return *this;
  }
  Args& Short(short i) {
    VARIANT x{};
    x.vt = VT_I2;
    x.iVal = i;
    v.push_back(x);
    return *this;
  }
  Args& Bool(bool b) {
    VARIANT x{};
    x.vt = VT_BOOL;
    x.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
    v.push_back(x);
    return *this;
  }
  Args& Str(std::string_view ansi) {
    VARIANT x{};
    x.vt = VT_BSTR;
    x.bstrVal = SysAllocStringFromAnsi(ansi);
    v.push_back(x);
    return *this;
  }
  // The variable pointed to receives the callee's output. Its type must match what the method
  // expects, or Invoke reports a type mismatch, as the PeekEntries test shows.
  Args& Ref(VARTYPE vt, void* p) {
    VARIANT x{};
    x.vt = VT_BYREF | vt;
    x.byref = p;
    v.push_back(x);
    return *this;
  }
  DISPPARAMS Params() {
    // IDispatch expects rgvarg last argument first, so reversed copies go into rev. The array
    // stays valid until Params runs again or the Args is destroyed, and no named arguments are
    // passed.
    rev.assign(v.rbegin(), v.rend());
    // An empty list passes a null array with a count of 0.
    return DISPPARAMS{rev.empty() ? nullptr : rev.data(), nullptr, static_cast<UINT>(rev.size()), 0};
  }
  std::vector<VARIANT> rev;  // shallow copies; owned by v
};

// Looks up one name with locale 1033; a failed lookup is recorded as a test failure.
DISPID IdOf(IDispatch* d, const char16_t* name) {
  DISPID id = 0;
  LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
  EXPECT_EQ(d->GetIDsOfNames(GUID_NULL, names, 1, 1033, &id), S_OK);
  return id;
}

// Resolves the name and invokes it as a plain method with no exception info; result and argErr may
// be omitted.
HRESULT Call(IDispatch* d, const char16_t* name, Args& a, VARIANT* result = nullptr, UINT* argErr = nullptr) {
  DISPPARAMS p = a.Params();
  return d->Invoke(IdOf(d, name), GUID_NULL, 1033, DISPATCH_METHOD, &p, result, nullptr, argErr);
}

}  // namespace

TEST(QueueDispatch, NamesMapToDispidsWithoutCase) {
  auto q = MakeComObject<RecordingQueue>();
  UINT count = 0;
  EXPECT_EQ(q->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
  // Names match regardless of case; 27 is the dispid the library gives
  // GetFolderStatusHierarchicalDirect.
  EXPECT_EQ(IdOf(q.get(), u"DeleteFolder"), 1);
  EXPECT_EQ(IdOf(q.get(), u"getfolderstatushierarchicaldirect"), 27);
  // Method plus parameter names; an unknown one is flagged and reported.
  LPOLESTR names[] = {const_cast<LPOLESTR>(u"Append"), const_cast<LPOLESTR>(u"SIZE"), const_cast<LPOLESTR>(u"bogus")};
  // After the method name, each parameter name maps to its zero-based position: SIZE is Append's
  // fourth parameter, so it gets 3.
  DISPID ids[3];
  // One unknown name fails the whole call, yet the ids of the known names are still filled in.
  EXPECT_EQ(q->GetIDsOfNames(GUID_NULL, names, 3, 1033, ids), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[0], 6);
  EXPECT_EQ(ids[1], 3);
  EXPECT_EQ(ids[2], DISPID_UNKNOWN);
  LPOLESTR nope[] = {const_cast<LPOLESTR>(u"Frobnicate")};
  EXPECT_EQ(q->GetIDsOfNames(GUID_NULL, nope, 1, 1033, ids), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[0], DISPID_UNKNOWN);
}

TEST(QueueDispatch, InvokeConvertsTextIntegersAndBooleans) {
  auto q = MakeComObject<RecordingQueue>();
  Args append;
  // Size 5 keeps Body plus the 0x80 byte, and the short 1 arrives in the int flags parameter.
  append.Str("INBOX").Str("E1").Str("Body\x80xyz").Int(5).Str("\\Seen").Str("F1").Short(1).Str("now");
  EXPECT_EQ(Call(q.get(), u"Append", append), S_OK);
  EXPECT_EQ(q->last, "Append INBOX Body\x80 1");  // the euro sign came back as its ANSI byte

  Args sync;
  sync.Str("Cal").Int(10).Int(-1).Bool(true).Str("F");
  EXPECT_EQ(Call(q.get(), u"SyncInFolder", sync), S_OK);
  // The true boolean arrives as VARIANT_TRUE, which prints as -1.
  EXPECT_EQ(q->last, "SyncInFolder Cal 10 -1 -1");

  Args props;
  // Only two arguments are passed; the token, GetFolderProp's last parameter, comes back as the
  // VT_I4 result 6.
  props.Str("Cal").Int(DX_FP_INCIDENCE_FOR);
  VARIANT result;
  VariantInit(&result);
  EXPECT_EQ(Call(q.get(), u"GetFolderProp", props, &result), S_OK);
  // The property type reaches the object as its enum value 2.
  EXPECT_EQ(q->last, "GetFolderProp 2");
  EXPECT_EQ(result.vt, VT_I4);
  EXPECT_EQ(result.lVal, 6);
}

TEST(QueueDispatch, OutParametersAndRetvalComeBackConverted) {
  auto q = MakeComObject<RecordingQueue>();
  std::int32_t command = -1;
  BSTR entryId = nullptr;
  char* folder = nullptr;  // narrow out-parameters may also be taken as task memory
  int uid = 0;
  BSTR misc = nullptr, body = nullptr;
  Args pop;
  // The six values after the token match Pop's six reference parameters; the seventh, pVal,
  // becomes the result.
  pop.Int(3)
      .Ref(VT_I4, &command)
      .Ref(VT_BSTR, &entryId)
      .Ref(VT_LPSTR, &folder)
      .Ref(VT_I4, &uid)
      .Ref(VT_BSTR, &misc)
      .Ref(VT_BSTR, &body);
  VARIANT result;
  VariantInit(&result);
  ASSERT_EQ(Call(q.get(), u"Pop", pop, &result), S_OK);
  EXPECT_EQ(command, DX_OUT_UID);
  EXPECT_EQ(Utf16FromBstr(entryId), u"00AB");
  // The narrow text came back as task memory, so this holder frees it.
  CoTaskMemPtr<char> folderHolder(folder);
  EXPECT_STREQ(folder, "INBOX/\x80uro");
  EXPECT_EQ(uid, 42);
  EXPECT_EQ(misc, nullptr);  // not written by the callee: left alone
  ASSERT_EQ(result.vt, VT_BSTR);
  EXPECT_EQ(Utf16FromBstr(result.bstrVal), u"ret");
  VariantClear(&result);
  // A BSTR out-value belongs to the caller.
  SysFreeString(entryId);

  BSTR err = nullptr;
  Args smtp;
  // Three strings plus errorString by reference; err comes back as the result.
  smtp.Str("a@b").Str("c@d").Str("msg").Ref(VT_BSTR, &err);
  ASSERT_EQ(Call(q.get(), u"SendSmtp", smtp, &result), S_OK);
  EXPECT_EQ(result.vt, VT_I4);
  EXPECT_EQ(result.lVal, E_SMTP_RCPT_FAILED);
  EXPECT_EQ(Utf16FromBstr(err), u"550 no");
  SysFreeString(err);

  Args countArgs;
  countArgs.Str("FE1");
  ASSERT_EQ(Call(q.get(), u"GetFolderCount", countArgs, &result), S_OK);
  EXPECT_EQ(q->last, "GetFolderCount FE1");
  EXPECT_EQ(result.vt, VT_I4);
  EXPECT_EQ(result.lVal, 2000);
  VariantClear(&result);

  int state = -1, seconds = -1, unreachable = -1, changes = -1;
  Args stateArgs;
  stateArgs.Ref(VT_I4, &state).Ref(VT_I4, &seconds).Ref(VT_I4, &unreachable).Ref(VT_I4, &changes);
  ASSERT_EQ(Call(q.get(), u"GetConnectionState", stateArgs, &result), S_OK);
  EXPECT_EQ(state, 0);
  EXPECT_EQ(seconds, 90);
  EXPECT_EQ(unreachable, E_IMAP_TLS_FAILED);
  EXPECT_EQ(changes, 3);
  ASSERT_EQ(result.vt, VT_BSTR);
  EXPECT_EQ(Utf16FromBstr(result.bstrVal), u"cannot connect");
  VariantClear(&result);

  // An array of entries is handed through as the callee made it.
  int count = 0;
  QueueOutEntry* entries = nullptr;
  Args batch;
  // Token 0, handled 7, maxCount 10 and maxBytes 4096, then count and the entry pointer by
  // reference.
  batch.Int(0).Int(7).Int(10).Int(4096).Ref(VT_I4, &count).Ref(VT_PTR, &entries);
  ASSERT_EQ(Call(q.get(), u"PeekEntries", batch), S_OK);
  EXPECT_EQ(q->last, "PeekEntries 0 7 10 4096");
  ASSERT_EQ(count, 1);
  ASSERT_NE(entries, nullptr);
  EXPECT_EQ(entries[0].Handle, 9u);
  EXPECT_STREQ(entries[0].FolderName, "INBOX");
  FreeQueueOutEntries(entries, count);
  Args notAnArray;
  // The sixth argument is an integer reference where an entry pointer is required, so Invoke
  // refuses it with a type mismatch.
  notAnArray.Int(0).Int(0).Int(10).Int(4096).Ref(VT_I4, &count).Ref(VT_I4, &count);
  EXPECT_EQ(Call(q.get(), u"PeekEntries", notAnArray), DISP_E_TYPEMISMATCH);

  // The result is freed by Invoke itself when the caller does not want it.
  Args acl;
  acl.Str("INBOX");
  EXPECT_EQ(Call(q.get(), u"GetACLDirect", acl, nullptr), S_OK);
}

TEST(QueueDispatch, RefusesBadCallsWithTheirCodes) {
  auto q = MakeComObject<RecordingQueue>();
  Args tooFew;
  tooFew.Str("INBOX");
  // DeleteFolder takes two arguments; a call with one is refused before the object runs.
  EXPECT_EQ(Call(q.get(), u"DeleteFolder", tooFew), DISP_E_BADPARAMCOUNT);

  Args wrongType;
  wrongType.Str("INBOX").Str("not a number").Int(1).Bool(false).Str("F");
  UINT argErr = 99;
  EXPECT_EQ(Call(q.get(), u"SyncInFolder", wrongType, nullptr, &argErr), DISP_E_TYPEMISMATCH);
  // With five arguments reversed, the caller's second one, the text, sits at index 5 - 1 - 1 = 3.
  EXPECT_EQ(argErr, 3u);  // LastSeen, counted from the end as the arguments arrive

  Args none;
  DISPPARAMS p = none.Params();
  // An unknown dispid is refused.
  EXPECT_EQ(q->Invoke(99, GUID_NULL, 0, DISPATCH_METHOD, &p, nullptr, nullptr, nullptr), DISP_E_MEMBERNOTFOUND);
  // riid must be GUID_NULL; any other interface id is refused.
  EXPECT_EQ(q->Invoke(1, IID_IUnknown, 0, DISPATCH_METHOD, &p, nullptr, nullptr, nullptr), DISP_E_UNKNOWNINTERFACE);
  DISPID named = 0;
  Args two;
  two.Str("a").Str("b");
  DISPPARAMS np = two.Params();
  np.rgdispidNamedArgs = &named;
  np.cNamedArgs = 1;
  // Named arguments are refused even with a valid dispid and enough arguments.
  EXPECT_EQ(q->Invoke(1, GUID_NULL, 0, DISPATCH_METHOD, &np, nullptr, nullptr, nullptr), DISP_E_NONAMEDARGS);
  EXPECT_EQ(q->last, "");  // nothing reached the object
}

TEST(QueueDispatch, AppHandsOutQueuesAndBstrResults) {
  auto app = MakeComObject<RecordingApp>();
  int status = 0;
  Args logon;
  logon.Str("imap.example").Str("u").Str("p").Int(0x11002).Str("STORE1").Str("/tmp/q").Str("smtp").Int(0x10001)
      .Str("su").Str("sp").Ref(VT_I4, &status);
  VARIANT result;
  VariantInit(&result);
  // Eleven arguments match Logon's parameters up to the int* status; the last parameter, the
  // queue, comes back as a VT_DISPATCH result.
  ASSERT_EQ(Call(app.get(), u"Logon", logon, &result), S_OK);
  EXPECT_EQ(app->last, "Logon imap.example 69634 STORE1");
  ASSERT_EQ(result.vt, VT_DISPATCH);
  IIMAPQueue* queue = nullptr;
  ASSERT_EQ(result.pdispVal->QueryInterface(IID_IIMAPQueue, reinterpret_cast<void**>(&queue)), S_OK);
  // The result is the application's own queue object, not a new one.
  EXPECT_EQ(queue, static_cast<IIMAPQueue*>(app->queue.get()));
  queue->Release();
  VariantClear(&result);
  // The reference from QueryInterface and the one in the result are both released, which leaves
  // only the app's own.
  EXPECT_EQ(app->queue->RefCount(), 1u);

  QueueImapError outcome = E_IMAP_NO_ERROR;
  Args test;
  // The outcome comes back through its reference and the message as the BSTR result.
  test.Int(DX_TEST_IMAP_CRED).Str("srv").Str("u").Str("p").Int(0x10001).Ref(VT_I4, &outcome);
  ASSERT_EQ(Call(app.get(), u"Test", test, &result), S_OK);
  EXPECT_EQ(outcome, E_IMAP_LOGON_FAILED);
  ASSERT_EQ(result.vt, VT_BSTR);
  EXPECT_EQ(Utf16FromBstr(result.bstrVal), u"/");
  VariantClear(&result);

  Args running;
  running.Str("nope");
  EXPECT_EQ(Call(app.get(), u"LogonRunning", running, &result), S_FALSE);
  EXPECT_EQ(result.vt, VT_DISPATCH);
  EXPECT_EQ(result.pdispVal, nullptr);
}

TEST(QueueDispatch, QueryInterfaceWalksTheInterfaceChain) {
  auto q = MakeComObject<RecordingQueue>();
  // Each supported id hands back an added reference, released at once so that the count ends at 1.
  for (const IID* iid : {&IID_IUnknown, &IID_IDispatch, &IID_IIMAPQueue, &IID_ISupportErrorInfo}) {
    void* p = nullptr;
    EXPECT_EQ(q->QueryInterface(*iid, &p), S_OK);
    static_cast<IUnknown*>(p)->Release();
  }
  void* p = reinterpret_cast<void*>(1);
  // A failed query sets the out-pointer to null even when it held a value before.
  EXPECT_EQ(q->QueryInterface(IID_IQueueApp, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  ISupportErrorInfo* sei = nullptr;
  ASSERT_EQ(q->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&sei)), S_OK);
  // Error info is claimed only for the IID given to SupportErrorInfoImpl.
  EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IID_IIMAPQueue), S_OK);
  EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IID_IQueueApp), S_FALSE);
  sei->Release();
  EXPECT_EQ(q->RefCount(), 1u);
}
