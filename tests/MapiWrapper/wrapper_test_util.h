// Fixtures of the wrapper tests: an in-memory local store with its IPM subtree and inbox, and
// decorators over real store objects that inject stream and table failures the store itself
// never produces.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "MapiWrapper/mapiwrapper.h"
#include "platform/com/comobject.h"
#include "platform/mapi/mapiguid.h"
#include "platform/mapi/mapiutil.h"
#include "platform/mapi/mapicom.h"
#include "platform/pst/pst.h"
#include "platform/win/codepage.h"

namespace wrapper_test {

// Each test gets a fresh store created in memory, so nothing carries over between tests. SetUp
// looks up the IPM root and the receive folder for "IPM.Note", and the helpers create their
// messages in inbox.
class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so tests can rely on all three
    // pointers being set.
    ASSERT_EQ(pst::OpenLocalStore(":memory:", pst::LOCALSTORE_CREATE, store.Out()), S_OK);
    ipm = store._getIPMRoot();
    inbox = store.GetReceiveFolder("IPM.Note");
    ASSERT_TRUE(ipm);
    ASSERT_TRUE(inbox);
  }

  IMAPIFolderPtr CreateFolder(IMAPIFolder* parent, const char* name) {
    IMAPIFolderPtr f;
    // CreateFolder takes a non-const name, hence the const_cast. If it fails, the failure is
    // recorded and an empty pointer is still returned.
    EXPECT_EQ(parent->CreateFolder(FOLDER_GENERIC, const_cast<char*>(name), nullptr, nullptr, 0, f.Out()), S_OK);
    return f;
  }

  // The new message goes into inbox with a null interface ID and no flags. It is not saved here.
  IMessagePtr NewMessage() { return inbox.CreateMessage(nullptr, 0); }

  // The returned SBinary points into keep, so keep must outlive it. GetBinaryProp throws if the
  // object has no PR_ENTRYID.
  static SBinary EntryIdOf(const CGenMapiPropPtr& obj, CMapiBinary& keep) {
    obj.GetBinaryProp(keep, PR_ENTRYID);
    return keep.AsSBinary();
  }

  IMsgStorePtr store;
  IMAPIFolderPtr ipm;
  IMAPIFolderPtr inbox;
};

// A stream over a real one that fails as told: Read after failReadAfter bytes, Write with an
// error or short, Commit with an error.
class FaultyStream : public ComObject<IStream> {
 public:
  FaultyStream(ComPtr<IStream> inner) : inner_(std::move(inner)) {}
  // Starts at the largest ULONG, so reads fail only after about 4 GB have been delivered.
  ULONG failReadAfter = ~0u;
  HRESULT writeError = S_OK;
  bool shortWrite = false;
  HRESULT commitError = S_OK;

  HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override {
    // The limit is checked before each read, so the read that crosses it still succeeds in full
    // and failure starts with the next call. With failReadAfter 65536, a 65536-byte read succeeds
    // and the one after it returns STG_E_ACCESSDENIED.
    if (read_ >= failReadAfter) return STG_E_ACCESSDENIED;
    ULONG got = 0;
    HRESULT hr = inner_->Read(pv, cb, &got);
    // Counts the bytes actually delivered across all calls, not the bytes asked for.
    read_ += got;
    if (pcbRead) *pcbRead = got;
    return hr;
  }
  HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
    if (FAILED(writeError)) return writeError;
    // A short write passes half the bytes on and reports what the inner stream wrote. For example,
    // 9 bytes become 4, while a one-byte write goes through whole.
    ULONG n = shortWrite && cb > 1 ? cb / 2 : cb;
    return inner_->Write(pv, n, pcbWritten);
  }
  HRESULT Seek(LARGE_INTEGER d, DWORD o, ULARGE_INTEGER* p) override { return inner_->Seek(d, o, p); }
  HRESULT SetSize(ULARGE_INTEGER s) override { return inner_->SetSize(s); }
  HRESULT CopyTo(IStream* s, ULARGE_INTEGER cb, ULARGE_INTEGER* r, ULARGE_INTEGER* w) override {
    return inner_->CopyTo(s, cb, r, w);
  }
  // A set commit error replaces the inner Commit entirely, so nothing is committed.
  HRESULT Commit(DWORD f) override { return FAILED(commitError) ? commitError : inner_->Commit(f); }
  HRESULT Revert() override { return inner_->Revert(); }
  HRESULT LockRegion(ULARGE_INTEGER a, ULARGE_INTEGER b, DWORD c) override { return inner_->LockRegion(a, b, c); }
  HRESULT UnlockRegion(ULARGE_INTEGER a, ULARGE_INTEGER b, DWORD c) override { return inner_->UnlockRegion(a, b, c); }
  HRESULT Stat(STATSTG* s, DWORD f) override { return inner_->Stat(s, f); }
  HRESULT Clone(IStream** p) override { return inner_->Clone(p); }

 private:
  ComPtr<IStream> inner_;
  // Total bytes handed out by Read so far, compared with failReadAfter.
  ULONG read_ = 0;
};

// Decides what OpenProperty hands out: the real stream, or a FaultyStream around it.
using StreamHook = std::function<void(FaultyStream&)>;

// The real OpenProperty always runs first. The result is wrapped only when the open succeeded, a
// hook is set and the interface asked for is IStream. A null iid or any other interface passes
// through unchanged.
inline HRESULT HookedOpenProperty(IMAPIProp* inner, const StreamHook& hook, ULONG tag, LPCIID iid, ULONG opts,
                                  ULONG flags, LPUNKNOWN* out) {
  HRESULT hr = inner->OpenProperty(tag, iid, opts, flags, out);
  if (FAILED(hr) || !hook || !iid || *iid != IID_IStream) return hr;
  // The raw stream pointer from *out is attached to the wrapper, and *out is then replaced by the
  // wrapper.
  auto faulty = MakeComObject<FaultyStream>(ComPtr<IStream>::Attach(static_cast<IStream*>(*out)));
  // The hook sets the failure fields before the caller gets the stream, so they apply from the
  // first call.
  hook(*faulty);
  *out = static_cast<IStream*>(faulty.Detach());
  return hr;
}

// Forwards every IMAPIProp method to the named member, except OpenProperty, which goes through
// HookedOpenProperty. The class that uses the macro must therefore have a member called
// streamHook.
#define WRAPPER_TEST_DELEGATE_IMAPIPROP(inner)                                                                     \
  HRESULT GetLastError(HRESULT h, ULONG f, LPMAPIERROR* e) override { return inner->GetLastError(h, f, e); }     \
  HRESULT SaveChanges(ULONG f) override { return inner->SaveChanges(f); }                                        \
  HRESULT GetProps(LPSPropTagArray t, ULONG f, ULONG* c, LPSPropValue* v) override {                             \
    return inner->GetProps(t, f, c, v);                                                                          \
  }                                                                                                              \
  HRESULT GetPropList(ULONG f, LPSPropTagArray* t) override { return inner->GetPropList(f, t); }                 \
  HRESULT OpenProperty(ULONG t, LPCIID i, ULONG o, ULONG f, LPUNKNOWN* u) override {                             \
    return HookedOpenProperty(inner.get(), streamHook, t, i, o, f, u);                                           \
  }                                                                                                              \
  HRESULT SetProps(ULONG c, LPSPropValue v, LPSPropProblemArray* p) override { return inner->SetProps(c, v, p); } \
  HRESULT DeleteProps(LPSPropTagArray t, LPSPropProblemArray* p) override { return inner->DeleteProps(t, p); }   \
  HRESULT CopyTo(ULONG a, LPCIID b, LPSPropTagArray c, ULONG_PTR d, LPMAPIPROGRESS e, LPCIID f, LPVOID g, ULONG h, \
                 LPSPropProblemArray* i) override {                                                              \
    return inner->CopyTo(a, b, c, d, e, f, g, h, i);                                                             \
  }                                                                                                              \
  HRESULT CopyProps(LPSPropTagArray a, ULONG_PTR b, LPMAPIPROGRESS c, LPCIID d, LPVOID e, ULONG f,               \
                    LPSPropProblemArray* g) override {                                                           \
    return inner->CopyProps(a, b, c, d, e, f, g);                                                                \
  }                                                                                                              \
  HRESULT GetNamesFromIDs(LPSPropTagArray* a, LPGUID b, ULONG c, ULONG* d, LPMAPINAMEID** e) override {          \
    return inner->GetNamesFromIDs(a, b, c, d, e);                                                                \
  }                                                                                                              \
  HRESULT GetIDsFromNames(ULONG a, LPMAPINAMEID* b, ULONG c, LPSPropTagArray* d) override {                      \
    return inner->GetIDsFromNames(a, b, c, d);                                                                   \
  }

// An attachment whose streams go through the hook.
class HookedAttach : public ComObject<IAttach> {
 public:
  // The hook is stored as a copy, so later changes to the message's hook do not reach an
  // attachment already wrapped.
  HookedAttach(ComPtr<IAttach> inner, StreamHook hook) : inner_(std::move(inner)), streamHook(std::move(hook)) {}
  WRAPPER_TEST_DELEGATE_IMAPIPROP(inner_)

 private:
  ComPtr<IAttach> inner_;
  StreamHook streamHook;
};

// A message whose streams (and those of its new attachments) go through the hook, and whose
// recipient table can be made to fail.
class HookedMessage : public ComObject<IMessage> {
 public:
  explicit HookedMessage(ComPtr<IMessage> inner) : inner_(std::move(inner)) {}
  StreamHook streamHook;
  // Checked before anything else in GetRecipientTable. Any failing code is returned as is.
  HRESULT recipientTableError = S_OK;
  std::function<HRESULT(LPMAPITABLE*)> recipientTable;  // answers in place of the message's own

  WRAPPER_TEST_DELEGATE_IMAPIPROP(inner_)
  HRESULT GetAttachmentTable(ULONG f, LPMAPITABLE* t) override { return inner_->GetAttachmentTable(f, t); }
  // Existing attachments opened through here are not wrapped, so their streams are the real ones.
  HRESULT OpenAttach(ULONG n, LPCIID i, ULONG f, LPATTACH* a) override { return inner_->OpenAttach(n, i, f, a); }
  HRESULT CreateAttach(LPCIID i, ULONG f, ULONG* n, LPATTACH* a) override {
    // Only attachments created while a hook is set are wrapped. The wrapper takes the raw
    // attachment, and the caller receives the wrapper in *a.
    HRESULT hr = inner_->CreateAttach(i, f, n, a);
    if (FAILED(hr) || !streamHook) return hr;
    *a = MakeComObject<HookedAttach>(ComPtr<IAttach>::Attach(*a), streamHook).Detach();
    return hr;
  }
  HRESULT DeleteAttach(ULONG n, ULONG_PTR u, LPMAPIPROGRESS p, ULONG f) override {
    return inner_->DeleteAttach(n, u, p, f);
  }
  // Order of precedence: the set error, then the replacement table, then the message's own table.
  HRESULT GetRecipientTable(ULONG f, LPMAPITABLE* t) override {
    if (FAILED(recipientTableError)) return recipientTableError;
    if (recipientTable) return recipientTable(t);
    return inner_->GetRecipientTable(f, t);
  }
  HRESULT ModifyRecipients(ULONG f, LPADRLIST l) override { return inner_->ModifyRecipients(f, l); }
  HRESULT SubmitMessage(ULONG f) override { return inner_->SubmitMessage(f); }
  HRESULT SetReadFlag(ULONG f) override { return inner_->SetReadFlag(f); }

 private:
  ComPtr<IMessage> inner_;
};

// Hands the hooked object to the wrapper type, so wrapper calls go through the hooks.
inline IMessagePtr Hooked(const ComPtr<HookedMessage>& m) { return IMessagePtr(m.get()); }

// A new embedded message of m, open for writing; it is kept when it and attach are saved.
inline IMessagePtr NewEmbeddedMessage(IMessagePtr& m, const char* name, ComPtr<IAttach>& attach) {
  IMessagePtr inner;
  // If AddAttachment fails, attach stays empty, and the open below is skipped.
  EXPECT_EQ(m.AddAttachment(name, ATTACH_EMBEDDED_MSG, attach.Out(), nullptr), S_OK);
  if (attach) {
    // MAPI_CREATE with MAPI_MODIFY creates the embedded message open for writing. On failure,
    // inner stays empty.
    EXPECT_EQ(attach->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, MAPI_CREATE | MAPI_MODIFY,
                                   reinterpret_cast<LPUNKNOWN*>(inner.Out())),
              S_OK);
  }
  return inner;
}

}  // namespace wrapper_test

namespace wrapper_test {

// Defines one override that returns MAPI_E_NO_SUPPORT without touching its arguments.
#define WRAPPER_TEST_NO_SUPPORT(sig) \
  HRESULT sig override { return MAPI_E_NO_SUPPORT; }

// An address book that makes one-off entry IDs of the readable form
// "ONEOFF:<name>:<type>:<address>" ("ONEOFFW:" and the texts in UTF-8 where they came wide) and
// answers MAPI_E_NO_SUPPORT to everything else. failOneOff makes CreateOneOff fail with that code.
class OneOffAddressBook : public ComObject<IAddrBook> {
 public:
  // Any failing code here makes CreateOneOff return it before anything is allocated or written.
  HRESULT failOneOff = S_OK;

  HRESULT CreateOneOff(LPTSTR name, LPTSTR type, LPTSTR address, ULONG flags, ULONG* cb, LPENTRYID* out) override {
    if (FAILED(failOneOff)) return failOneOff;
    // MAPI_UNICODE decides whether the LPTSTR arguments are read as UTF-16 and converted, or taken
    // as narrow strings.
    const bool wide = (flags & MAPI_UNICODE) != 0;
    auto text = [wide](LPTSTR s) {
      return wide ? Utf16ToUtf8(reinterpret_cast<const char16_t*>(s)) : std::string(s);
    };
    // For narrow texts "N", "T" and "X", the ID is "ONEOFF:N:T:X", which is 12 bytes.
    std::string id = std::string(wide ? "ONEOFFW:" : "ONEOFF:") + text(name) + ":" + text(type) + ":" + text(address);
    void* p = nullptr;
    // The buffer is exactly id.size() bytes with no terminating zero, so the caller must use *cb.
    // If the allocation fails, *cb and *out are left untouched.
    if (HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(id.size()), &p); FAILED(hr)) return hr;
    std::memcpy(p, id.data(), id.size());
    *cb = static_cast<ULONG>(id.size());
    *out = static_cast<LPENTRYID>(p);
    return S_OK;
  }
  // Every other address-book method returns MAPI_E_NO_SUPPORT.
  WRAPPER_TEST_NO_SUPPORT(ResolveName(ULONG_PTR, ULONG, LPTSTR, LPADRLIST))
  WRAPPER_TEST_NO_SUPPORT(GetLastError(HRESULT, ULONG, LPMAPIERROR*))
  WRAPPER_TEST_NO_SUPPORT(SaveChanges(ULONG))
  WRAPPER_TEST_NO_SUPPORT(GetProps(LPSPropTagArray, ULONG, ULONG*, LPSPropValue*))
  WRAPPER_TEST_NO_SUPPORT(GetPropList(ULONG, LPSPropTagArray*))
  WRAPPER_TEST_NO_SUPPORT(OpenProperty(ULONG, LPCIID, ULONG, ULONG, LPUNKNOWN*))
  WRAPPER_TEST_NO_SUPPORT(SetProps(ULONG, LPSPropValue, LPSPropProblemArray*))
  WRAPPER_TEST_NO_SUPPORT(DeleteProps(LPSPropTagArray, LPSPropProblemArray*))
  WRAPPER_TEST_NO_SUPPORT(CopyTo(ULONG, LPCIID, LPSPropTagArray, ULONG_PTR, LPMAPIPROGRESS, LPCIID, LPVOID, ULONG,
                                 LPSPropProblemArray*))
  WRAPPER_TEST_NO_SUPPORT(CopyProps(LPSPropTagArray, ULONG_PTR, LPMAPIPROGRESS, LPCIID, LPVOID, ULONG,
                                    LPSPropProblemArray*))
  WRAPPER_TEST_NO_SUPPORT(GetNamesFromIDs(LPSPropTagArray*, LPGUID, ULONG, ULONG*, LPMAPINAMEID**))
  WRAPPER_TEST_NO_SUPPORT(GetIDsFromNames(ULONG, LPMAPINAMEID*, ULONG, LPSPropTagArray*))
  WRAPPER_TEST_NO_SUPPORT(OpenEntry(ULONG, LPENTRYID, LPCIID, ULONG, ULONG*, LPUNKNOWN*))
  WRAPPER_TEST_NO_SUPPORT(CompareEntryIDs(ULONG, LPENTRYID, ULONG, LPENTRYID, ULONG, ULONG*))
  WRAPPER_TEST_NO_SUPPORT(Advise(ULONG, LPENTRYID, ULONG, LPMAPIADVISESINK, ULONG*))
  WRAPPER_TEST_NO_SUPPORT(Unadvise(ULONG))
  WRAPPER_TEST_NO_SUPPORT(NewEntry(ULONG_PTR, ULONG, ULONG, LPENTRYID, ULONG, LPENTRYID, ULONG*, LPENTRYID*))
  WRAPPER_TEST_NO_SUPPORT(Address(ULONG_PTR*, LPADRPARM, LPADRLIST*))
  WRAPPER_TEST_NO_SUPPORT(Details(ULONG_PTR*, LPFNDISMISS, LPVOID, ULONG, LPENTRYID, LPFNBUTTON, LPVOID, LPTSTR, ULONG))
  WRAPPER_TEST_NO_SUPPORT(RecipOptions(ULONG_PTR, ULONG, LPADRENTRY))
  WRAPPER_TEST_NO_SUPPORT(QueryDefaultRecipOpt(LPTSTR, ULONG, ULONG*, LPSPropValue*))
  WRAPPER_TEST_NO_SUPPORT(GetPAB(ULONG*, LPENTRYID*))
  WRAPPER_TEST_NO_SUPPORT(SetPAB(ULONG, LPENTRYID))
  WRAPPER_TEST_NO_SUPPORT(GetDefaultDir(ULONG*, LPENTRYID*))
  WRAPPER_TEST_NO_SUPPORT(SetDefaultDir(ULONG, LPENTRYID))
  WRAPPER_TEST_NO_SUPPORT(GetSearchPath(ULONG, LPSRowSet*))
  WRAPPER_TEST_NO_SUPPORT(SetSearchPath(ULONG, LPSRowSet))
  WRAPPER_TEST_NO_SUPPORT(PrepareRecips(ULONG, LPSPropTagArray, LPADRLIST))
};

#undef WRAPPER_TEST_NO_SUPPORT

}  // namespace wrapper_test
