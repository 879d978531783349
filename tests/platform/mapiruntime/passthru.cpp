// The pass-through test provider (see passthru.h).
#include "passthru.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include "platform/com/comobject.h"
#include "platform/mapi/mapicom.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"
#include "platform/mapi/spooler.h"
#include "platform/pst/pst.h"
#include "platform/pst/store_format.h"
#include "platform/ui/ddx.h"
#include "platform/ui/dialog.h"
#include "platform/win/library.h"

ARVOLIN_COM_INTERFACE(ISmtpSubmit, IID_ISmtpSubmit, IUnknown);

namespace {

// g_lock guards both g_events and g_support; every function here that reads or writes either one,
// including the exported ones at the end, takes it first.
std::mutex g_lock;
std::string g_events;
// Holds a reference to the support object from the latest Open, so a test can reach it through
// PassthruSupport after a logon; PassthruReset drops it.
ComPtr<IMAPISupport> g_support;

// Appends one newline-terminated line under g_lock, so lines logged from different threads never
// interleave inside a line.
void Log(const std::string& line) {
  std::lock_guard lock(g_lock);
  g_events += line + "\n";
}

// Reads one property as an 8-bit string and returns a copy, freeing the MAPI buffer; a missing
// property and an empty one both give "", so callers treat empty as not set.
std::string Text(IMAPIProp* obj, ULONG tag) {
  LPSPropValue v = nullptr;
  if (FAILED(HrGetOneProp(obj, tag, &v))) return {};
  std::string out = v->Value.lpszA;
  MAPIFreeBuffer(v);
  return out;
}

// Copies the property's cb bytes into a std::string, which keeps embedded zero bytes; returns
// empty when the property cannot be read.
std::string Binary(IMAPIProp* obj, ULONG tag) {
  LPSPropValue v = nullptr;
  if (FAILED(HrGetOneProp(obj, tag, &v))) return {};
  std::string out(reinterpret_cast<const char*>(v->Value.bin.lpb), v->Value.bin.cb);
  MAPIFreeBuffer(v);
  return out;
}

// Builds a store entry ID that names the PST file at path, so the support object can open it with
// OpenEntry.
std::string PstEntryId(const std::string& path) {
  // The zero-filled header must be at least 52 bytes long for all three copies below to stay
  // inside it.
  std::string e(pst::kStorePathOffset, '\0');
  std::memcpy(e.data() + 4, pst::kStoreWrapUid, 16);
  // The 10 bytes copied include the string's terminating zero.
  std::memcpy(e.data() + 22, "mspst.dll", 10);
  std::memcpy(e.data() + 36, pst::kPstProviderUid, 16);
  // The path and one terminating zero follow the header; for example, "/tmp/a.pst" (10 characters)
  // gives kStorePathOffset + 11 bytes.
  return e + path + std::string(1, '\0');
}

// Expands into the class where it is used, forwarding every IMAPIProp method unchanged to the
// member given as inner.
#define PASSTHRU_PROP_METHODS(inner)                                                                                 \
  HRESULT GetLastError(HRESULT hr, ULONG f, LPMAPIERROR* e) override { return inner->GetLastError(hr, f, e); }      \
  HRESULT SaveChanges(ULONG f) override { return inner->SaveChanges(f); }                                            \
  HRESULT GetProps(LPSPropTagArray t, ULONG f, ULONG* c, LPSPropValue* v) override {                               \
    return inner->GetProps(t, f, c, v);                                                                              \
  }                                                                                                                  \
  HRESULT GetPropList(ULONG f, LPSPropTagArray* t) override { return inner->GetPropList(f, t); }                     \
  HRESULT OpenProperty(ULONG tag, LPCIID i, ULONG o, ULONG f, LPUNKNOWN* u) override {                              \
    return inner->OpenProperty(tag, i, o, f, u);                                                                     \
  }                                                                                                                  \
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

// Declared ahead because PassFolder calls Wrap, while Wrap's definition below constructs
// PassFolder.
HRESULT Wrap(ComPtr<IMAPISupport> support, ULONG type, LPUNKNOWN* object);

// The addresses of a message's recipients, comma-separated.
std::string RecipientAddresses(IMessage* msg) {
  ComPtr<IMAPITable> table;
  // Any failure to reach the recipients gives an empty list rather than an error.
  if (FAILED(msg->GetRecipientTable(0, table.Out()))) return {};
  SizedSPropTagArray(1, cols) = {1, {PR_EMAIL_ADDRESS}};
  LPSRowSet rows = nullptr;
  if (FAILED(HrQueryAllRows(table.get(), reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0, &rows)))
    return {};
  std::string out;
  // A row whose column carries a different tag, for example when the address is missing, is
  // skipped; recipients "a@x" and "b@y" give "a@x,b@y".
  for (ULONG i = 0; i < rows->cRows; ++i)
    if (rows->aRow[i].lpProps[0].ulPropTag == PR_EMAIL_ADDRESS)
      out += (out.empty() ? "" : ",") + std::string(rows->aRow[i].lpProps[0].Value.lpszA);
  // Releases the rows together with their property values, which the strings above were copied
  // from.
  FreeProws(rows);
  return out;
}

// A message as the provider hands it out: it answers ISmtpSubmit, as the real provider's
// message wrapper does, and records each message it is asked to send instead of sending it
// ("SendBySmtp <subject> to <addresses>" in the events and, when ARVOLIN_PASSTHRU_SENT names
// a file, as a line appended to it). With ARVOLIN_PASSTHRU_SEND_FAILS set, sending fails.
class PassMessage final : public ComObject<IMessage, ISmtpSubmit> {
 public:
  // Owns the reference to the wrapped message; every method other than SendBySmtp forwards to it.
  explicit PassMessage(ComPtr<IMessage> inner) : inner_(std::move(inner)) {}
  PASSTHRU_PROP_METHODS(inner_)
  HRESULT GetAttachmentTable(ULONG f, LPMAPITABLE* t) override { return inner_->GetAttachmentTable(f, t); }
  HRESULT OpenAttach(ULONG n, LPCIID i, ULONG f, LPATTACH* a) override { return inner_->OpenAttach(n, i, f, a); }
  HRESULT CreateAttach(LPCIID i, ULONG f, ULONG* n, LPATTACH* a) override { return inner_->CreateAttach(i, f, n, a); }
  HRESULT DeleteAttach(ULONG n, ULONG_PTR ui, LPMAPIPROGRESS p, ULONG f) override {
    return inner_->DeleteAttach(n, ui, p, f);
  }
  HRESULT GetRecipientTable(ULONG f, LPMAPITABLE* t) override { return inner_->GetRecipientTable(f, t); }
  HRESULT ModifyRecipients(ULONG f, LPADRLIST l) override { return inner_->ModifyRecipients(f, l); }
  HRESULT SubmitMessage(ULONG f) override { return inner_->SubmitMessage(f); }
  HRESULT SetReadFlag(ULONG f) override { return inner_->SetReadFlag(f); }

  HRESULT SendBySmtp() override {
    // The variable is checked on each call, so a test can switch failure on or off between sends.
    if (std::getenv("ARVOLIN_PASSTHRU_SEND_FAILS")) {
      Log("SendBySmtp failed");
      return MAPI_E_NETWORK_ERROR;
    }
    // For subject "Hi" and the two recipients above, line is "Hi to a@x,b@y".
    std::string line = Text(inner_.get(), PR_SUBJECT) + " to " + RecipientAddresses(inner_.get());
    Log("SendBySmtp " + line);
    if (const char* file = std::getenv("ARVOLIN_PASSTHRU_SENT"))
      std::ofstream(file, std::ios::app) << line << "\n";
    return S_OK;
  }

 private:
  ComPtr<IMessage> inner_;
};

// A folder whose messages are created, copied and deleted through the provider, as the real
// provider's folder wrappers do: copies and moves go to the support object's copy.
class PassFolder final : public ComObject<IMAPIFolder> {
 public:
  PassFolder(ComPtr<IMAPIFolder> inner, ComPtr<IMAPISupport> support)
      : inner_(std::move(inner)), support_(std::move(support)), name_(Text(inner_.get(), PR_DISPLAY_NAME)) {}
  PASSTHRU_PROP_METHODS(inner_)
  HRESULT GetContentsTable(ULONG f, LPMAPITABLE* t) override { return inner_->GetContentsTable(f, t); }
  HRESULT GetHierarchyTable(ULONG f, LPMAPITABLE* t) override { return inner_->GetHierarchyTable(f, t); }
  HRESULT OpenEntry(ULONG cb, LPENTRYID e, LPCIID i, ULONG f, ULONG* type, LPUNKNOWN* out) override {
    HRESULT hr = inner_->OpenEntry(cb, e, i, f, type, out);
    // The object that is opened comes back wrapped, so messages and subfolders reached from a
    // wrapped folder are wrappers too; on failure hr is returned and nothing is wrapped.
    return SUCCEEDED(hr) ? Wrap(support_, *type, out) : hr;
  }
  HRESULT SetSearchCriteria(LPSRestriction r, LPENTRYLIST l, ULONG f) override {
    return inner_->SetSearchCriteria(r, l, f);
  }
  HRESULT GetSearchCriteria(ULONG f, LPSRestriction* r, LPENTRYLIST* l, ULONG* s) override {
    return inner_->GetSearchCriteria(f, r, l, s);
  }
  HRESULT CreateMessage(LPCIID i, ULONG f, LPMESSAGE* m) override {
    Log("CreateMessage " + name_);
    return inner_->CreateMessage(i, f, m);
  }
  HRESULT CopyMessages(LPENTRYLIST l, LPCIID i, LPVOID d, ULONG_PTR ui, LPMAPIPROGRESS p, ULONG f) override {
    Log("CopyMessages " + name_);
    // This wrapper, not inner_, is passed as the source folder, so the support object's copy works
    // through the wrapper.
    return support_->CopyMessages(&IID_IMAPIFolder, static_cast<IMAPIFolder*>(this), l, i, d, ui, p, f);
  }
  HRESULT DeleteMessages(LPENTRYLIST l, ULONG_PTR ui, LPMAPIPROGRESS p, ULONG f) override {
    Log("DeleteMessages " + name_);
    return inner_->DeleteMessages(l, ui, p, f);
  }
  HRESULT CreateFolder(ULONG t, LPTSTR n, LPTSTR c, LPCIID i, ULONG f, LPMAPIFOLDER* out) override {
    // Logs the new folder's name rather than name_; a null name is logged as empty.
    Log(std::string("CreateFolder ") + (n ? n : ""));
    HRESULT hr = inner_->CreateFolder(t, n, c, i, f, out);
    if (SUCCEEDED(hr)) {
      // CreateFolder can only yield a folder, so the type is fixed rather than read back from the
      // inner call.
      ULONG type = MAPI_FOLDER;
      hr = Wrap(support_, type, reinterpret_cast<LPUNKNOWN*>(out));
    }
    return hr;
  }
  HRESULT CopyFolder(ULONG cb, LPENTRYID e, LPCIID i, LPVOID d, LPTSTR n, ULONG_PTR ui, LPMAPIPROGRESS p,
                     ULONG f) override {
    Log("CopyFolder " + name_);
    return support_->CopyFolder(&IID_IMAPIFolder, static_cast<IMAPIFolder*>(this), cb, e, i, d, n, ui, p, f);
  }
  HRESULT DeleteFolder(ULONG cb, LPENTRYID e, ULONG_PTR ui, LPMAPIPROGRESS p, ULONG f) override {
    Log("DeleteFolder " + name_);
    return inner_->DeleteFolder(cb, e, ui, p, f);
  }
  HRESULT SetReadFlags(LPENTRYLIST l, ULONG_PTR ui, LPMAPIPROGRESS p, ULONG f) override {
    return inner_->SetReadFlags(l, ui, p, f);
  }
  HRESULT GetMessageStatus(ULONG cb, LPENTRYID e, ULONG f, ULONG* s) override {
    return inner_->GetMessageStatus(cb, e, f, s);
  }
  HRESULT SetMessageStatus(ULONG cb, LPENTRYID e, ULONG n, ULONG m, ULONG* o) override {
    return inner_->SetMessageStatus(cb, e, n, m, o);
  }
  HRESULT SaveContentsSort(LPSSortOrderSet s, ULONG f) override { return inner_->SaveContentsSort(s, f); }
  HRESULT EmptyFolder(ULONG_PTR ui, LPMAPIPROGRESS p, ULONG f) override { return inner_->EmptyFolder(ui, p, f); }

 private:
  ComPtr<IMAPIFolder> inner_;
  ComPtr<IMAPISupport> support_;
  std::string name_;
};

// Adopts the reference held in *object and replaces it with a wrapper: messages become
// PassMessage, folders become PassFolder, and any other type passes through untouched; it always
// returns S_OK.
HRESULT Wrap(ComPtr<IMAPISupport> support, ULONG type, LPUNKNOWN* object) {
  if (type == MAPI_MESSAGE) {
    auto inner = ComPtr<IMessage>::Attach(static_cast<IMessage*>(static_cast<IUnknown*>(*object)));
    *object = static_cast<IMessage*>(MakeComObject<PassMessage>(std::move(inner)).Detach());
    return S_OK;
  }
  if (type != MAPI_FOLDER) return S_OK;
  auto inner = ComPtr<IMAPIFolder>::Attach(static_cast<IMAPIFolder*>(static_cast<IUnknown*>(*object)));
  *object = static_cast<IMAPIFolder*>(MakeComObject<PassFolder>(std::move(inner), std::move(support)).Detach());
  return S_OK;
}

// Wraps the local store: the spooler's queue and message completion are handled here, objects that
// are opened come back wrapped, and all other calls are forwarded.
class PassStore final : public ComObject<IMsgStore> {
 public:
  PassStore(ComPtr<IMsgStore> inner, ComPtr<IMAPISupport> support)
      : inner_(std::move(inner)), support_(std::move(support)) {}
  // The events show when the last reference to the store is gone.
  ~PassStore() override { Log("store released"); }
  PASSTHRU_PROP_METHODS(inner_)
  HRESULT Advise(ULONG cb, LPENTRYID e, ULONG m, LPMAPIADVISESINK s, ULONG* c) override {
    return inner_->Advise(cb, e, m, s, c);
  }
  HRESULT Unadvise(ULONG c) override { return inner_->Unadvise(c); }
  HRESULT CompareEntryIDs(ULONG cb1, LPENTRYID e1, ULONG cb2, LPENTRYID e2, ULONG f, ULONG* r) override {
    return inner_->CompareEntryIDs(cb1, e1, cb2, e2, f, r);
  }
  HRESULT OpenEntry(ULONG cb, LPENTRYID e, LPCIID i, ULONG f, ULONG* type, LPUNKNOWN* out) override {
    // A local type is used so that Wrap knows what was opened even when the caller passes a null
    // type pointer.
    ULONG t = 0;
    HRESULT hr = inner_->OpenEntry(cb, e, i, f, &t, out);
    if (type) *type = t;
    return SUCCEEDED(hr) ? Wrap(support_, t, out) : hr;
  }
  HRESULT SetReceiveFolder(LPTSTR c, ULONG f, ULONG cb, LPENTRYID e) override {
    return inner_->SetReceiveFolder(c, f, cb, e);
  }
  HRESULT GetReceiveFolder(LPTSTR c, ULONG f, ULONG* cb, LPENTRYID* e, LPTSTR* x) override {
    return inner_->GetReceiveFolder(c, f, cb, e, x);
  }
  HRESULT GetReceiveFolderTable(ULONG f, LPMAPITABLE* t) override { return inner_->GetReceiveFolderTable(f, t); }
  HRESULT StoreLogoff(ULONG* f) override {
    Log("StoreLogoff");
    return inner_->StoreLogoff(f);
  }
  HRESULT AbortSubmit(ULONG cb, LPENTRYID e, ULONG f) override { return inner_->AbortSubmit(cb, e, f); }
  // The Outbox's submitted messages, as the spooler reads them.
  HRESULT GetOutgoingQueue(ULONG, LPMAPITABLE* out) override {
    ComPtr<IMAPIFolder> outbox;
    // The Outbox entry ID is read from the inner store; if it is missing, the ID is empty.
    std::string id = Binary(inner_.get(), PR_IPM_OUTBOX_ENTRYID);
    ULONG type = 0;
    if (HRESULT hr = inner_->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()), nullptr,
                                       0, &type, reinterpret_cast<LPUNKNOWN*>(outbox.Out()));
        FAILED(hr))
      return hr;
    ComPtr<IMAPITable> contents;
    if (HRESULT hr = outbox->GetContentsTable(0, contents.Out()); FAILED(hr)) return hr;
    // Keeps only the rows whose PR_MESSAGE_FLAGS has the MSGFLAG_SUBMIT bit set, that is, the
    // messages still waiting to be sent.
    SRestriction r{};
    r.rt = RES_BITMASK;
    r.res.resBitMask = {BMR_NEZ, PR_MESSAGE_FLAGS, MSGFLAG_SUBMIT};
    if (HRESULT hr = contents->Restrict(&r, 0); FAILED(hr)) return hr;
    *out = contents.Detach();
    return S_OK;
  }
  HRESULT SetLockState(LPMESSAGE m, ULONG s) override { return inner_->SetLockState(m, s); }
  HRESULT FinishedMsg(ULONG, ULONG cb, LPENTRYID e) override {
    Log("FinishedMsg");
    ComPtr<IMessage> msg;
    ULONG type = 0;
    // Opening goes through this store's OpenEntry, so msg is a PassMessage wrapper opened for
    // writing.
    if (HRESULT hr = OpenEntry(cb, e, nullptr, MAPI_MODIFY, &type, reinterpret_cast<LPUNKNOWN*>(msg.Out())); FAILED(hr))
      return hr;
    LPSPropValue flags = nullptr;
    if (SUCCEEDED(HrGetOneProp(msg.get(), PR_MESSAGE_FLAGS, &flags))) {
      // Clearing both bits takes the message out of GetOutgoingQueue's restriction and marks it as
      // no longer unsent; if the flags cannot be read, they are left as they are.
      flags->Value.ul &= ~(MSGFLAG_SUBMIT | MSGFLAG_UNSENT);
      HrSetOneProp(msg.get(), flags);
      MAPIFreeBuffer(flags);
    }
    // The results of setting and saving are not checked; only DoSentMail's result is returned.
    msg->SaveChanges(KEEP_OPEN_READWRITE);
    // The message's reference passes to DoSentMail.
    return support_->DoSentMail(0, msg.Detach());
  }
  HRESULT NotifyNewMail(LPNOTIFICATION n) override { return inner_->NotifyNewMail(n); }

 private:
  ComPtr<IMsgStore> inner_;
  ComPtr<IMAPISupport> support_;
};

class PassLogon final : public ComObject<IMSLogon> {
 public:
  // store_ is the PassStore wrapper that Open creates, so entries opened through the logon are
  // wrapped in the same way.
  explicit PassLogon(ComPtr<IMsgStore> store) : store_(std::move(store)) {}
  HRESULT GetLastError(HRESULT, ULONG, LPMAPIERROR* e) override {
    // This logon never has error details to report, so it succeeds and returns no error structure.
    if (e) *e = nullptr;
    return S_OK;
  }
  // Only logs the call; the store itself is not logged off here.
  HRESULT Logoff(ULONG*) override {
    Log("IMSLogon::Logoff");
    return S_OK;
  }
  HRESULT OpenEntry(ULONG cb, LPENTRYID e, LPCIID i, ULONG f, ULONG* t, LPUNKNOWN* u) override {
    return store_->OpenEntry(cb, e, i, f, t, u);
  }
  HRESULT CompareEntryIDs(ULONG cb1, LPENTRYID e1, ULONG cb2, LPENTRYID e2, ULONG f, ULONG* r) override {
    return store_->CompareEntryIDs(cb1, e1, cb2, e2, f, r);
  }
  HRESULT Advise(ULONG cb, LPENTRYID e, ULONG m, LPMAPIADVISESINK s, ULONG* c) override {
    return store_->Advise(cb, e, m, s, c);
  }
  HRESULT Unadvise(ULONG c) override { return store_->Unadvise(c); }
  // Status objects are not offered by this provider.
  HRESULT OpenStatusEntry(LPCIID, ULONG, ULONG*, LPVOID*) override { return MAPI_E_NO_SUPPORT; }

 private:
  ComPtr<IMsgStore> store_;
};

// Creates, for both client and spooler logons, a logon and a store that share one PassStore over
// the PST file named in the profile.
class PassProvider final : public ComObject<IMSProvider> {
 public:
  ~PassProvider() override { Log("provider released"); }
  // Only records the call; there is nothing to release.
  HRESULT Shutdown(ULONG*) override {
    Log("Shutdown");
    return S_OK;
  }
  HRESULT Logon(LPMAPISUP sup, ULONG_PTR, LPTSTR, ULONG, LPENTRYID, ULONG, LPCIID, ULONG* cbSec, LPBYTE* sec,
                LPMAPIERROR* err, LPMSLOGON* logon, LPMDB* store) override {
    Log("Logon");
    // No security data is returned to be stored with the profile.
    if (cbSec) *cbSec = 0;
    if (sec) *sec = nullptr;
    return Open(sup, err, logon, store);
  }
  HRESULT SpoolerLogon(LPMAPISUP sup, ULONG_PTR, LPTSTR, ULONG, LPENTRYID, ULONG, LPCIID, ULONG, LPBYTE,
                       LPMAPIERROR* err, LPMSLOGON* logon, LPMDB* store) override {
    Log("SpoolerLogon");
    return Open(sup, err, logon, store);
  }
  // Two IDs are equal when they have the same length and the same bytes; *r becomes 1 or 0, and
  // the flags are ignored.
  HRESULT CompareStoreIDs(ULONG cb1, LPENTRYID e1, ULONG cb2, LPENTRYID e2, ULONG, ULONG* r) override {
    *r = cb1 == cb2 && std::memcmp(e1, e2, cb1) == 0;
    return S_OK;
  }

 private:
  // Shared by both logon kinds: reads the path from the profile, opens the PST through the support
  // object, registers the store's record key as the provider UID, keeps the support object in
  // g_support, and returns a logon and a store built on one PassStore.
  HRESULT Open(LPMAPISUP sup, LPMAPIERROR* err, LPMSLOGON* logon, LPMDB* store) {
    if (err) *err = nullptr;
    ComPtr<IProfSect> section;
    if (HRESULT hr = sup->OpenProfileSection(nullptr, MAPI_MODIFY, section.Out()); FAILED(hr)) return hr;
    std::string path = Text(section.get(), PR_PASSTHRU_PATH);
    // A profile that was never given a store file fails here before anything is opened.
    if (path.empty()) return MAPI_E_UNCONFIGURED;
    std::string pstId = PstEntryId(path);
    ComPtr<IMsgStore> inner;
    ULONG type = 0;
    // Every failure to open the PST is reported as MAPI_E_CORRUPT_STORE, whatever the cause.
    if (HRESULT hr = sup->OpenEntry(static_cast<ULONG>(pstId.size()), reinterpret_cast<LPENTRYID>(pstId.data()),
                                    nullptr, MAPI_BEST_ACCESS, &type, reinterpret_cast<LPUNKNOWN*>(inner.Out()));
        FAILED(hr))
      return MAPI_E_CORRUPT_STORE;
    std::string key = Binary(inner.get(), PR_STORE_RECORD_KEY);
    // The UID is registered only when the record key is exactly 16 bytes long; any other length
    // skips it silently.
    if (key.size() == sizeof(MAPIUID))
      if (HRESULT hr = sup->SetProviderUID(reinterpret_cast<LPMAPIUID>(key.data()), 0); FAILED(hr)) return hr;
    ComPtr<IMAPISupport> keep(sup);
    {
      // The lock is taken so that PassthruSupport and PassthruReset see either the old support
      // object or the new one.
      std::lock_guard lock(g_lock);
      g_support = keep;
    }
    ComPtr<IMsgStore> mine(MakeComObject<PassStore>(inner, keep).get());
    *logon = MakeComObject<PassLogon>(mine).Detach();
    *store = mine.Detach();
    return S_OK;
  }
};

// The service's settings as a person enters them (SERVICE_UI_ALWAYS): the store file and a
// password.
class PassSettingsDialog final : public CDialog {
 public:
  // Edit control 101 is exchanged with path and 102 with password; callers set path before DoModal
  // to fill it in and read both values afterwards.
  PassSettingsDialog() : CDialog(Template()) {}
  void DoDataExchange(CDataExchange* dx) override {
    DDX_Text(dx, 101, path);
    DDX_Text(dx, 102, password);
  }
  std::string path, password;

 private:
  static DialogTemplate Template() {
    DialogTemplate t;
    t.id = 100;
    t.caption = "Pass-through Store";
    t.controls = {
        ctl::Label(IDC_STATIC, "Store file:"),
        ctl::Edit(101, "path"),
        ctl::Label(IDC_STATIC, "Password:"),
        ctl::Edit(102, "password", ES_PASSWORD | ES_AUTOHSCROLL),
        ctl::Button(IDOK, "ok", "OK", BS_DEFPUSHBUTTON),
        ctl::Button(IDCANCEL, "cancel", "Cancel"),
    };
    return t;
  }
};

// Finds the first provider in the service, opens its profile section, stores the caller's
// properties and, when asked, the values entered in the dialog, creates the store file, and on
// first configuration gives the store its own identity.
HRESULT Configure(LPMAPISUP sup, ULONG uiFlags, ULONG count, LPSPropValue props, LPPROVIDERADMIN admin) {
  ComPtr<IMAPITable> table;
  if (HRESULT hr = admin->GetProviderTable(0, table.Out()); FAILED(hr)) return hr;
  SizedSPropTagArray(1, cols) = {1, {PR_PROVIDER_UID}};
  LPSRowSet rows = nullptr;
  if (HRESULT hr = HrQueryAllRows(table.get(), reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0, &rows);
      FAILED(hr))
    return hr;
  ComPtr<IProfSect> section;
  // Only the first provider row is used; a service with no providers gives MAPI_E_NOT_FOUND.
  HRESULT hr = rows->cRows ? admin->OpenProfileSection(reinterpret_cast<LPMAPIUID>(rows->aRow[0].lpProps[0].Value.bin.lpb),
                                                       nullptr, MAPI_MODIFY, section.Out())
                           : MAPI_E_NOT_FOUND;
  FreeProws(rows);
  if (FAILED(hr)) return hr;
  // The caller's values are written before the dialog, so the dialog shows the path the caller
  // just supplied.
  if (count && FAILED(hr = section->SetProps(count, props, nullptr))) return hr;
  if (uiFlags & SERVICE_UI_ALWAYS) {
    PassSettingsDialog dialog;
    dialog.path = Text(section.get(), PR_PASSTHRU_PATH);
    if (dialog.DoModal() != IDOK) return MAPI_E_USER_CANCEL;
    SPropValue entered[2]{};
    entered[0].ulPropTag = PR_PASSTHRU_PATH;
    // These pointers refer to the dialog's strings, which stay alive until SetProps below has
    // returned.
    entered[0].Value.lpszA = dialog.path.data();
    entered[1].ulPropTag = PR_PASSTHRU_PASSWORD;
    entered[1].Value.lpszA = dialog.password.data();
    if (FAILED(hr = section->SetProps(2, entered, nullptr))) return hr;
  }
  std::string path = Text(section.get(), PR_PASSTHRU_PATH);
  if (path.empty()) return MAPI_E_UNCONFIGURED;
  // The store file is made with the service, as the system's provider makes its own.
  ComPtr<IMsgStore> file;
  // Called with LOCALSTORE_CREATE so the file exists once configuration succeeds; the handle is
  // released at once because only the file is needed.
  if (FAILED(hr = pst::OpenLocalStore(path, pst::LOCALSTORE_CREATE, file.Out()))) return hr;
  file.Reset();
  // If PR_ENTRYID is already set, configuring again keeps the existing identity instead of minting
  // a new one.
  if (!Binary(section.get(), PR_ENTRYID).empty()) return S_OK;
  // A store identity of its own: the record key and the wrapped entry ID naming it.
  MAPIUID key;
  if (FAILED(hr = sup->NewUID(&key))) return hr;
  // The inner entry ID is 4 zero bytes followed by the 16-byte UID, 20 bytes in all, which
  // WrapStoreEntryID turns into a wrapped store entry ID.
  std::string inner(4, '\0');
  inner.append(reinterpret_cast<const char*>(key.ab), 16);
  ULONG cb = 0;
  LPENTRYID wrapped = nullptr;
  if (FAILED(hr = sup->WrapStoreEntryID(static_cast<ULONG>(inner.size()), reinterpret_cast<LPENTRYID>(inner.data()),
                                        &cb, &wrapped)))
    return hr;
  SPropValue values[4]{};
  values[0].ulPropTag = PR_ENTRYID;
  values[0].Value.bin = {cb, reinterpret_cast<LPBYTE>(wrapped)};
  // PR_STORE_ENTRYID is a copy of the PR_ENTRYID value with its tag changed, so both point at the
  // same wrapped bytes.
  values[1] = values[0];
  values[1].ulPropTag = PR_STORE_ENTRYID;
  values[2].ulPropTag = PR_RECORD_KEY;
  values[2].Value.bin = {16, key.ab};
  values[3].ulPropTag = PR_MDB_PROVIDER;
  values[3].Value.bin = {16, key.ab};
  hr = section->SetProps(4, values, nullptr);
  // Freed only after SetProps, because values[0] and values[1] point into this buffer.
  MAPIFreeBuffer(wrapped);
  return hr;
}

}  // namespace

ARVOLIN_EXPORT HRESULT MSProviderInit(LPVOID, LPMALLOC, LPALLOCATEBUFFER, LPALLOCATEMORE, LPFREEBUFFER, ULONG,
                                      ULONG ulMAPIVer, ULONG* lpulProviderVer, LPMSPROVIDER* lppMSProvider) {
  *lpulProviderVer = CURRENT_SPI_VERSION;
  if (ulMAPIVer < CURRENT_SPI_VERSION) return MAPI_E_VERSION;
  Log("MSProviderInit");
  *lppMSProvider = MakeComObject<PassProvider>().Detach();
  return S_OK;
}

ARVOLIN_EXPORT HRESULT ServiceEntry(LPVOID, LPMALLOC, LPMAPISUP sup, ULONG_PTR, ULONG flags, ULONG context, ULONG count,
                                    LPSPropValue props, LPPROVIDERADMIN admin, LPMAPIERROR* err) {
  if (err) *err = nullptr;
  // The log records the context as a number, for example "ServiceEntry " followed by the value of
  // MSG_SERVICE_CONFIGURE.
  Log("ServiceEntry " + std::to_string(context));
  switch (context) {
    case MSG_SERVICE_CONFIGURE: return Configure(sup, flags, count, props, admin);
    // Creating and deleting the service need no work from the provider; configuration does
    // everything.
    case MSG_SERVICE_CREATE:
    case MSG_SERVICE_DELETE: return S_OK;
    default: return MAPI_E_NO_SUPPORT;
  }
}

ARVOLIN_EXPORT const char* PassthruEvents() {
  // The caller gets a pointer into this static copy, which stays valid until the next call;
  // copying under the lock keeps Log from changing the text while it is being copied.
  static std::string copy;
  std::lock_guard lock(g_lock);
  copy = g_events;
  return copy.c_str();
}

ARVOLIN_EXPORT void PassthruReset() {
  std::lock_guard lock(g_lock);
  // Dropping the support object here releases the reference that Open kept.
  g_events.clear();
  g_support.Reset();
}

ARVOLIN_EXPORT IMAPISupport* PassthruSupport() {
  std::lock_guard lock(g_lock);
  // The extra reference belongs to the caller, who must release it; the result is null when no
  // logon has happened since the last reset.
  if (g_support) g_support->AddRef();
  return g_support.get();
}
