// A stand-in for the store provider's objects as the add-in meets them, over a real local
// store: the store answers OpenProperty(PR_ENTRYID, IID_IMsgStore) with the inner store and
// notes the private SaveChanges that asks for the folder-list synchronisation; folders opened
// through it note the private flags of GetContentsTable and SaveChanges (and pass everything
// else, without those bits, to the local store). PR_IMAPSTORE_FOLDER_NAME is kept on the inner
// folder as an ordinary property.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/comobject.h"
#include "platform/mapi/mapicom.h"
#include "platform/mapi/mapidefs.h"
#include "platform/mapi/mapiguid.h"
#include "platform/mapi/mapitags.h"

namespace addin_test {

// What the provider was asked to do, one line each ("sync folders", "contents 0x20000000 Calendar").
struct ProviderLog {
  // Guards lines so that Add and Lines may be called from different threads.
  std::mutex lock;
  std::vector<std::string> lines;
  void Add(std::string line) {
    std::lock_guard hold(lock);
    lines.push_back(std::move(line));
  }
  // Returns a copy taken under the lock, so a test can inspect it while more calls arrive.
  std::vector<std::string> Lines() {
    std::lock_guard hold(lock);
    return lines;
  }
};

// A call whose flags share any bit with this mask is treated as a private request and logged. For
// example, 0x20000000 & 0xE1000000 is non-zero.
constexpr ULONG kPrivateBits = 0xE1000000;

// Forwards the IMAPIProp methods to inner unchanged. OpenProperty and SaveChanges are left out so
// that each double can define them itself, and the macro is undefined after the two classes so it
// does not leak to includers.
#define ADDIN_DOUBLE_PROP_METHODS(inner)                                                                             \
  HRESULT GetLastError(HRESULT hr, ULONG f, LPMAPIERROR* e) override { return inner->GetLastError(hr, f, e); }      \
  HRESULT GetProps(LPSPropTagArray t, ULONG f, ULONG* c, LPSPropValue* v) override {                               \
    return inner->GetProps(t, f, c, v);                                                                              \
  }                                                                                                                  \
  HRESULT GetPropList(ULONG f, LPSPropTagArray* t) override { return inner->GetPropList(f, t); }                     \
  HRESULT SetProps(ULONG n, LPSPropValue v, LPSPropProblemArray* p) override { return inner->SetProps(n, v, p); }    \
  HRESULT DeleteProps(LPSPropTagArray t, LPSPropProblemArray* p) override { return inner->DeleteProps(t, p); }       \
  HRESULT CopyTo(ULONG ci, LPCIID ri, LPSPropTagArray ex, ULONG_PTR ui, LPMAPIPROGRESS pr, LPCIID i, LPVOID d,       \
                 ULONG f, LPSPropProblemArray* p) override {                                                         \
    return inner->CopyTo(ci, ri, ex, ui, pr, i, d, f, p);                                                            \
  }                                                                                                                  \
  HRESULT CopyProps(LPSPropTagArray in, ULONG_PTR ui, LPMAPIPROGRESS pr, LPCIID i, LPVOID d, ULONG f,               \
                    LPSPropProblemArray* p) override {                                                               \
    return inner->CopyProps(in, ui, pr, i, d, f, p);                                                                 \
  }                                                                                                                  \
  HRESULT GetNamesFromIDs(LPSPropTagArray* t, LPGUID g, ULONG f, ULONG* c, LPMAPINAMEID** n) override {             \
    return inner->GetNamesFromIDs(t, g, f, c, n);                                                                    \
  }                                                                                                                  \
  HRESULT GetIDsFromNames(ULONG c, LPMAPINAMEID* n, ULONG f, LPSPropTagArray* t) override {                         \
    return inner->GetIDsFromNames(c, n, f, t);                                                                       \
  }

// Wraps one folder of the local store. Only SaveChanges and GetContentsTable look at their flags;
// every other call goes to the inner folder as it came.
class FolderDouble final : public ComObject<IMAPIFolder> {
 public:
  FolderDouble(ComPtr<IMAPIFolder> inner, std::shared_ptr<ProviderLog> log) : inner_(std::move(inner)), log_(std::move(log)) {}
  ADDIN_DOUBLE_PROP_METHODS(inner_)
  HRESULT OpenProperty(ULONG tag, LPCIID i, ULONG o, ULONG f, LPUNKNOWN* u) override {
    return inner_->OpenProperty(tag, i, o, f, u);
  }
  // A save carrying any private bit is logged and reported as done, but never reaches the inner
  // folder, even when ordinary flags come with it. For example, 0x20000004 logs "save 0x20000004"
  // and saves nothing.
  HRESULT SaveChanges(ULONG f) override {
    if (f & kPrivateBits) {
      log_->Add("save " + Hex(f));
      return S_OK;
    }
    return inner_->SaveChanges(f);
  }
  // Unlike SaveChanges, the table is always opened: the private bits are logged, then cleared. For
  // example, 0x20000010 logs "contents 0x20000010" and passes 0x00000010 to the inner folder.
  HRESULT GetContentsTable(ULONG f, LPMAPITABLE* t) override {
    if (f & kPrivateBits) log_->Add("contents " + Hex(f));
    return inner_->GetContentsTable(f & ~kPrivateBits, t);
  }
  HRESULT GetHierarchyTable(ULONG f, LPMAPITABLE* t) override { return inner_->GetHierarchyTable(f, t); }
  // Subfolders opened here come back as the inner folder returns them, not as FolderDouble, so
  // calls on them reach the local store without being logged.
  HRESULT OpenEntry(ULONG cb, LPENTRYID e, LPCIID i, ULONG f, ULONG* type, LPUNKNOWN* out) override {
    return inner_->OpenEntry(cb, e, i, f, type, out);
  }
  HRESULT SetSearchCriteria(LPSRestriction r, LPENTRYLIST l, ULONG f) override { return inner_->SetSearchCriteria(r, l, f); }
  HRESULT GetSearchCriteria(ULONG f, LPSRestriction* r, LPENTRYLIST* l, ULONG* s) override {
    return inner_->GetSearchCriteria(f, r, l, s);
  }
  HRESULT CreateMessage(LPCIID i, ULONG f, LPMESSAGE* m) override { return inner_->CreateMessage(i, f, m); }
  HRESULT CopyMessages(LPENTRYLIST l, LPCIID i, LPVOID d, ULONG_PTR ui, LPMAPIPROGRESS p, ULONG f) override {
    return inner_->CopyMessages(l, i, d, ui, p, f);
  }
  HRESULT DeleteMessages(LPENTRYLIST l, ULONG_PTR ui, LPMAPIPROGRESS p, ULONG f) override {
    return inner_->DeleteMessages(l, ui, p, f);
  }
  HRESULT CreateFolder(ULONG t, LPTSTR n, LPTSTR c, LPCIID i, ULONG f, LPMAPIFOLDER* out) override {
    return inner_->CreateFolder(t, n, c, i, f, out);
  }
  HRESULT CopyFolder(ULONG cb, LPENTRYID e, LPCIID i, LPVOID d, LPTSTR n, ULONG_PTR ui, LPMAPIPROGRESS p, ULONG f) override {
    return inner_->CopyFolder(cb, e, i, d, n, ui, p, f);
  }
  HRESULT DeleteFolder(ULONG cb, LPENTRYID e, ULONG_PTR ui, LPMAPIPROGRESS p, ULONG f) override {
    return inner_->DeleteFolder(cb, e, ui, p, f);
  }
  HRESULT SetReadFlags(LPENTRYLIST l, ULONG_PTR ui, LPMAPIPROGRESS p, ULONG f) override {
    return inner_->SetReadFlags(l, ui, p, f);
  }
  HRESULT GetMessageStatus(ULONG cb, LPENTRYID e, ULONG f, ULONG* s) override { return inner_->GetMessageStatus(cb, e, f, s); }
  HRESULT SetMessageStatus(ULONG cb, LPENTRYID e, ULONG n, ULONG m, ULONG* o) override {
    return inner_->SetMessageStatus(cb, e, n, m, o);
  }
  HRESULT SaveContentsSort(LPSSortOrderSet s, ULONG f) override { return inner_->SaveContentsSort(s, f); }
  HRESULT EmptyFolder(ULONG_PTR ui, LPMAPIPROGRESS p, ULONG f) override { return inner_->EmptyFolder(ui, p, f); }

  // Formats the value as 0x followed by eight upper-case hex digits, e.g. 0x20000000. These ten
  // characters plus the terminator fit the 16-byte buffer.
  static std::string Hex(ULONG v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
  }

 private:
  ComPtr<IMAPIFolder> inner_;
  std::shared_ptr<ProviderLog> log_;
};

// Wraps the local store in three ways. Asking it for IID_IMsgStore yields the inner store. One
// SaveChanges value is logged as the folder-list sync. Folders opened through OpenEntry are
// wrapped in FolderDouble, so their flagged calls land in the same log.
class StoreDouble final : public ComObject<IMsgStore> {
 public:
  StoreDouble(ComPtr<IMsgStore> inner, std::shared_ptr<ProviderLog> log) : inner_(std::move(inner)), log_(std::move(log)) {}
  ADDIN_DOUBLE_PROP_METHODS(inner_)
  HRESULT OpenProperty(ULONG tag, LPCIID i, ULONG o, ULONG f, LPUNKNOWN* u) override {
    // The tag is not examined: any OpenProperty naming IID_IMsgStore gets the inner store, with a
    // reference added that the caller releases.
    if (i && IsEqualGUID(*i, IID_IMsgStore)) {
      if (!u) return E_INVALIDARG;
      *u = inner_.get();
      inner_->AddRef();
      return S_OK;
    }
    return inner_->OpenProperty(tag, i, o, f, u);
  }
  HRESULT SaveChanges(ULONG f) override {
    // Only this exact value counts as the sync request; any other flags, private bits included, go
    // to the inner store.
    if (f == 0x47114711) {
      log_->Add("sync folders");
      return S_OK;
    }
    return inner_->SaveChanges(f);
  }
  HRESULT Advise(ULONG cb, LPENTRYID e, ULONG m, LPMAPIADVISESINK s, ULONG* c) override { return inner_->Advise(cb, e, m, s, c); }
  HRESULT Unadvise(ULONG c) override { return inner_->Unadvise(c); }
  HRESULT CompareEntryIDs(ULONG cb1, LPENTRYID e1, ULONG cb2, LPENTRYID e2, ULONG f, ULONG* r) override {
    return inner_->CompareEntryIDs(cb1, e1, cb2, e2, f, r);
  }
  HRESULT OpenEntry(ULONG cb, LPENTRYID e, LPCIID i, ULONG f, ULONG* type, LPUNKNOWN* out) override {
    // A local type variable is passed so the kind of object is known even when the caller supplies
    // no type pointer.
    ULONG t = 0;
    HRESULT hr = inner_->OpenEntry(cb, e, i, f, &t, out);
    if (type) *type = t;
    // Only folders are wrapped; messages and other objects return exactly as the inner store gave
    // them.
    if (SUCCEEDED(hr) && t == MAPI_FOLDER) {
      // Attach adopts the reference the inner store returned without adding one, and Detach passes
      // the new double's single reference to the caller, so the reference counts stay balanced.
      auto folder = ComPtr<IMAPIFolder>::Attach(static_cast<IMAPIFolder*>(static_cast<IUnknown*>(*out)));
      *out = static_cast<IMAPIFolder*>(MakeComObject<FolderDouble>(std::move(folder), log_).Detach());
    }
    return hr;
  }
  HRESULT SetReceiveFolder(LPTSTR c, ULONG f, ULONG cb, LPENTRYID e) override { return inner_->SetReceiveFolder(c, f, cb, e); }
  HRESULT GetReceiveFolder(LPTSTR c, ULONG f, ULONG* cb, LPENTRYID* e, LPTSTR* x) override {
    return inner_->GetReceiveFolder(c, f, cb, e, x);
  }
  HRESULT GetReceiveFolderTable(ULONG f, LPMAPITABLE* t) override { return inner_->GetReceiveFolderTable(f, t); }
  HRESULT StoreLogoff(ULONG* f) override { return inner_->StoreLogoff(f); }
  HRESULT AbortSubmit(ULONG cb, LPENTRYID e, ULONG f) override { return inner_->AbortSubmit(cb, e, f); }
  HRESULT GetOutgoingQueue(ULONG f, LPMAPITABLE* t) override { return inner_->GetOutgoingQueue(f, t); }
  HRESULT SetLockState(LPMESSAGE m, ULONG s) override { return inner_->SetLockState(m, s); }
  HRESULT FinishedMsg(ULONG f, ULONG cb, LPENTRYID e) override { return inner_->FinishedMsg(f, cb, e); }
  HRESULT NotifyNewMail(LPNOTIFICATION n) override { return inner_->NotifyNewMail(n); }

 private:
  // Shared with every FolderDouble this store creates, so store and folder requests appear in one
  // log, in the order they were made.
  ComPtr<IMsgStore> inner_;
  std::shared_ptr<ProviderLog> log_;
};

#undef ADDIN_DOUBLE_PROP_METHODS

}  // namespace addin_test
