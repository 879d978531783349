// The provider support object (IMAPISupport): what MAPI offers a provider during a logon, and
// during the configuration of its service (ServiceEntry).
#include <mutex>
#include <vector>

#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"
#include "platform/mapiruntime/copy.h"
#include "platform/mapiruntime/entryid.h"
#include "platform/mapiruntime/mapisvc.h"
#include "platform/mapiruntime/model.h"
#include "platform/mapiruntime/notify.h"
#include "platform/mapiruntime/profsect.h"
#include "platform/mapiruntime/session.h"
#include "platform/mapiruntime/spooler_signal.h"
#include "platform/pst/pst.h"
#include "platform/win/ascii.h"
#include "platform/win/codepage.h"

namespace mapirt {

namespace {

// With core_ alive, session-level calls go to the SessionCore. With core_ empty or expired, they
// fall back to profile-only behaviour or MAPI_E_NO_SUPPORT. logon_ stays empty until BindSupport
// runs after the provider has logged on, so calls needing the logon cannot reach it before then.
class Support final : public ComObject<IMAPISupport> {
 public:
  // A logon's support object (core set) or a configuration one (core empty, section = the
  // service's own).
  Support(std::weak_ptr<SessionCore> core, std::string profile, const Uid& section, const Uid& service,
          std::string library)
      : core_(std::move(core)),
        profile_(std::move(profile)),
        section_(section),
        service_(service),
        library_(std::move(library)) {}

  ~Support() override {
    // Every connection recorded by Subscribe and not dropped by Unsubscribe is taken off the hub
    // when the support object goes.
    for (ULONG c : subscriptions_) NotificationHub::Instance().Unsubscribe(c);
  }

  void Bind(const std::shared_ptr<StoreLogon>& logon) {
    std::lock_guard lock(mutex_);
    // Held weakly because StoreLogon::support holds this object; a strong pointer here would make
    // a cycle keeping both alive.
    logon_ = logon;
  }

  HRESULT GetLastError(HRESULT, ULONG, LPMAPIERROR* lpp) override { return NoError(lpp); }

  // Each out pointer is optional and null ones are skipped; the routines handed out are the MAPI
  // allocators this process itself uses.
  HRESULT GetMemAllocRoutines(LPALLOCATEBUFFER* a, LPALLOCATEMORE* m, LPFREEBUFFER* f) override {
    if (a) *a = MAPIAllocateBuffer;
    if (m) *m = MAPIAllocateMore;
    if (f) *f = MAPIFreeBuffer;
    return S_OK;
  }

  HRESULT Subscribe(LPNOTIFKEY key, ULONG mask, ULONG flags, LPMAPIADVISESINK sink, ULONG* connection) override {
    // A key of zero length is refused along with null pointers; connection is cleared before the
    // hub call so a failure leaves it zero.
    if (!key || !key->cb || !sink || !connection) return MAPI_E_INVALID_PARAMETER;
    *connection = 0;
    ULONG c = 0;
    HRESULT hr = NotificationHub::Instance().Subscribe(Bytes(key->cb, key->ab), mask, flags, sink, &c);
    if (FAILED(hr)) return hr;
    std::lock_guard lock(mutex_);
    // Recorded only after the hub accepted, so the destructor never unsubscribes a connection that
    // was never made.
    subscriptions_.push_back(c);
    *connection = c;
    return S_OK;
  }

  HRESULT Unsubscribe(ULONG connection) override {
    {
      std::lock_guard lock(mutex_);
      // Erasing a connection this object never recorded changes nothing; the hub is asked to drop
      // it regardless.
      std::erase(subscriptions_, connection);
    }
    return NotificationHub::Instance().Unsubscribe(connection);
  }

  HRESULT Notify(LPNOTIFKEY key, ULONG count, LPNOTIFICATION notes, ULONG* flags) override {
    if (!key || !key->cb || !count || !notes) return MAPI_E_INVALID_PARAMETER;
    // Zeroed so the provider never sees a cancel flag.
    if (flags) *flags = 0;
    return NotificationHub::Instance().Notify(Bytes(key->cb, key->ab), count, notes);
  }

  HRESULT ModifyStatusRow(ULONG count, LPSPropValue values, ULONG flags) override {
    // A zero count with null values is allowed and passed on to the session.
    if (count && !values) return MAPI_E_INVALID_PARAMETER;
    auto core = core_.lock();
    auto logon = Logon();
    // A configuration object, one whose session has gone, or one not yet bound answers
    // MAPI_E_NO_SUPPORT.
    if (!core || !logon) return MAPI_E_NO_SUPPORT;
    return core->ModifyStatusRow(logon, count, values, flags);
  }

  HRESULT OpenProfileSection(LPMAPIUID uid, ULONG flags, LPPROFSECT* out) override {
    if (!out) return MAPI_E_INVALID_PARAMETER;
    // A null uid opens this object's own section: the provider's section for a logon object, the
    // service's for a configuration one, since MakeConfigSupport passes the service UID as both.
    return mapirt::OpenProfileSection(profile_, uid ? ToUid(*uid) : section_, flags, out);
  }

  HRESULT RegisterPreprocessor(LPMAPIUID, LPTSTR, LPTSTR, LPSTR, LPSTR, ULONG) override { return MAPI_E_NO_SUPPORT; }

  HRESULT NewUID(LPMAPIUID uid) override {
    if (!uid) return MAPI_E_INVALID_PARAMETER;
    *uid = ToMapiUid(NewUid());
    return S_OK;
  }

  // Both calls are accepted and do nothing.
  HRESULT MakeInvalid(ULONG, LPVOID, ULONG, ULONG) override { return S_OK; }
  HRESULT SpoolerYield(ULONG) override { return S_OK; }

  HRESULT SpoolerNotify(ULONG flags, LPVOID) override {
    // Flags build up until the spooler takes or waits for them; the second argument is ignored.
    RaiseSpoolerSignal(flags);
    return S_OK;
  }

  HRESULT CreateOneOff(LPTSTR name, LPTSTR type, LPTSTR address, ULONG flags, ULONG* cb, LPENTRYID* out) override {
    ComPtr<IAddrBook> ab;
    // Goes through this object's OpenAddressBook, so the session's address book is used while the
    // session lives and a profile-only one otherwise.
    if (HRESULT hr = OpenAddressBook(nullptr, 0, ab.Out()); FAILED(hr)) return hr;
    return ab->CreateOneOff(name, type, address, flags, cb, out);
  }

  HRESULT SetProviderUID(LPMAPIUID uid, ULONG) override {
    if (!uid) return MAPI_E_INVALID_PARAMETER;
    auto core = core_.lock();
    auto logon = Logon();
    // Without a session, or before Bind, the UID is not registered, yet the call still reports
    // S_OK.
    if (core && logon) core->RegisterProviderUid(ToUid(*uid), logon);
    return S_OK;
  }

  HRESULT CompareEntryIDs(ULONG cb1, LPENTRYID e1, ULONG cb2, LPENTRYID e2, ULONG flags, ULONG* result) override {
    if (!result) return MAPI_E_INVALID_PARAMETER;
    // With a session, the session decides. Without one, two IDs count as equal when
    // SameIgnoringFlags holds for their raw bytes.
    if (auto core = core_.lock()) return core->CompareEntryIDs(Bytes(cb1, e1), Bytes(cb2, e2), flags, result);
    *result = SameIgnoringFlags(Bytes(cb1, e1), Bytes(cb2, e2)) ? TRUE : FALSE;
    return S_OK;
  }

  HRESULT OpenTemplateID(ULONG, LPENTRYID, ULONG, LPMAPIPROP, LPCIID, LPMAPIPROP* out, LPMAPIPROP) override {
    if (out) *out = nullptr;
    return MAPI_E_NO_SUPPORT;
  }

  HRESULT OpenEntry(ULONG cb, LPENTRYID eid, LPCIID iid, ULONG flags, ULONG* type, LPUNKNOWN* out) override {
    if (!out) return MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
    std::string id = Bytes(cb, eid);
    // An empty or zero-length entry ID is refused before any routing.
    if (id.empty()) return MAPI_E_INVALID_ENTRYID;
    // The local store a provider keeps its data in opens directly, with or without a session.
    if (auto wrapped = UnwrapStoreId(id); wrapped && AsciiEqualNoCase(wrapped->library, kPstLibrary)) {
      LPMDB store = nullptr;
      // The whole wrapped ID, not the inner one UnwrapStoreId found, is what the local store is
      // opened from.
      HRESULT hr = pst::OpenLocalStoreFromEntryID(cb, eid, 0, &store);
      if (FAILED(hr)) return hr;
      // Attach adopts the reference OpenLocalStoreFromEntryID returned, so hold releases it on
      // return whatever HandOut does.
      ComPtr<IMsgStore> hold = ComPtr<IMsgStore>::Attach(store);
      if (type) *type = MAPI_STORE;
      return HandOut(hold, iid, reinterpret_cast<void**>(out));
    }
    // Anything else goes to the session when there is one. Only without a session are one-off and
    // runtime IDs sent to the address book; any other ID is unknown.
    if (auto core = core_.lock()) return core->OpenEntry(id, iid, flags, type, out);
    if (ParseOneOffId(id) || ParseRuntimeId(id)) {
      ComPtr<IAddrBook> ab;
      if (HRESULT hr = OpenAddressBook(nullptr, 0, ab.Out()); FAILED(hr)) return hr;
      return ab->OpenEntry(cb, eid, iid, flags, type, out);
    }
    return MAPI_E_UNKNOWN_ENTRYID;
  }

  HRESULT GetOneOffTable(ULONG, LPMAPITABLE* out) override {
    if (out) *out = nullptr;
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT Address(ULONG_PTR*, LPADRPARM, LPADRLIST* out) override {
    if (out) *out = nullptr;
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT Details(ULONG_PTR*, LPFNDISMISS, LPVOID, ULONG, LPENTRYID, LPFNBUTTON, LPVOID, LPTSTR, ULONG) override {
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT NewEntry(ULONG_PTR, ULONG, ULONG, LPENTRYID, ULONG, LPENTRYID, ULONG* cb, LPENTRYID* out) override {
    if (cb) *cb = 0;
    if (out) *out = nullptr;
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT DoConfigPropsheet(ULONG_PTR, ULONG, LPTSTR, LPMAPITABLE, LPMAPIPROP, ULONG) override {
    return MAPI_E_NO_SUPPORT;
  }

  HRESULT CopyMessages(LPCIID srcIid, LPVOID srcFolder, LPENTRYLIST list, LPCIID dstIid, LPVOID dstFolder, ULONG_PTR,
                       LPMAPIPROGRESS, ULONG flags) override {
    if (!srcFolder || !dstFolder || !list) return MAPI_E_INVALID_PARAMETER;
    // A null interface ID counts as IMAPIFolder; any other interface is refused before any copying
    // starts.
    if ((srcIid && *srcIid != IID_IMAPIFolder) || (dstIid && *dstIid != IID_IMAPIFolder))
      return MAPI_E_INTERFACE_NOT_SUPPORTED;
    // Flags outside move, dialog and decline-ok fail at once; the accepted ones reach
    // CopyMessageList unchanged, and the progress object and window are ignored.
    if (flags & ~(MESSAGE_MOVE | MESSAGE_DIALOG | MAPI_DECLINE_OK)) return MAPI_E_UNKNOWN_FLAGS;
    return CopyMessageList(static_cast<IMAPIFolder*>(srcFolder), list, static_cast<IMAPIFolder*>(dstFolder), flags);
  }

  HRESULT CopyFolder(LPCIID srcIid, LPVOID srcFolder, ULONG cb, LPENTRYID eid, LPCIID dstIid, LPVOID dstFolder,
                     LPTSTR newName, ULONG_PTR, LPMAPIPROGRESS, ULONG flags) override {
    if (!srcFolder || !dstFolder || !cb || !eid) return MAPI_E_INVALID_PARAMETER;
    if ((srcIid && *srcIid != IID_IMAPIFolder) || (dstIid && *dstIid != IID_IMAPIFolder))
      return MAPI_E_INTERFACE_NOT_SUPPORTED;
    if (flags & ~(FOLDER_MOVE | FOLDER_DIALOG | COPY_SUBFOLDERS | MAPI_DECLINE_OK | MAPI_UNICODE))
      return MAPI_E_UNKNOWN_FLAGS;
    std::optional<std::u16string> name;
    // MAPI_UNICODE means newName is UTF-16; otherwise it is ANSI and converted. CopyOneFolder
    // therefore always gets UTF-16, and MAPI_UNICODE is stripped from its flags.
    if (newName && (flags & MAPI_UNICODE))
      name = std::u16string(reinterpret_cast<const WCHAR*>(newName));
    else if (newName)
      name = AnsiToUtf16(newName);
    return CopyOneFolder(static_cast<IMAPIFolder*>(srcFolder), Bytes(cb, eid), static_cast<IMAPIFolder*>(dstFolder),
                         name ? &*name : nullptr, flags & ~MAPI_UNICODE);
  }

  HRESULT DoCopyTo(LPCIID srcIid, LPVOID src, ULONG ciidExclude, LPCIID rgiidExclude, LPSPropTagArray excludeProps,
                   ULONG_PTR, LPMAPIPROGRESS, LPCIID dstIid, LPVOID dst, ULONG flags,
                   LPSPropProblemArray* problems) override {
    if (problems) *problems = nullptr;
    if (!src || !dst || (ciidExclude && !rgiidExclude)) return MAPI_E_INVALID_PARAMETER;
    // Exclusions are kept by property ID, so an excluded tag of any type excludes every type of
    // that property.
    std::set<ULONG> excluded;
    if (excludeProps)
      for (ULONG k = 0; k < excludeProps->cValues; ++k) excluded.insert(PROP_ID(excludeProps->aulPropTag[k]));
    // Excluding the sub-objects' interfaces keeps them out of the copy.
    for (ULONG k = 0; k < ciidExclude; ++k) {
      // Only IMessage and IMAPIFolder have an effect: the first drops attachment data objects, the
      // second the folder hierarchy. Other interface IDs are ignored.
      if (rgiidExclude[k] == IID_IMessage) excluded.insert(PROP_ID(PR_ATTACH_DATA_OBJ));
      if (rgiidExclude[k] == IID_IMAPIFolder) excluded.insert(PROP_ID(PR_CONTAINER_HIERARCHY));
    }
    return CopyObject(srcIid, AsProp(srcIid, src), excluded, AsProp(dstIid, dst), flags, problems);
  }

  HRESULT DoCopyProps(LPCIID srcIid, LPVOID src, LPSPropTagArray include, ULONG_PTR, LPMAPIPROGRESS, LPCIID dstIid,
                      LPVOID dst, ULONG flags, LPSPropProblemArray* problems) override {
    return CopySomeProps(srcIid, AsProp(srcIid, src), include, AsProp(dstIid, dst), flags, problems);
  }

  HRESULT DoProgressDialog(ULONG_PTR, ULONG, LPMAPIPROGRESS* out) override {
    if (out) *out = nullptr;
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT ReadReceipt(ULONG, LPMESSAGE, LPMESSAGE* out) override {
    if (out) *out = nullptr;
    return MAPI_E_NO_SUPPORT;
  }

  HRESULT PrepareSubmit(LPMESSAGE msg, ULONG* flags) override {
    if (!msg) return MAPI_E_INVALID_PARAMETER;
    // No flags are set, so nothing further is asked of the caller for the message.
    if (flags) *flags = 0;
    return S_OK;
  }

  // No address book entry here stands for a list, so there is nothing to expand; the message
  // goes to the spooler as it is.
  HRESULT ExpandRecips(LPMESSAGE msg, ULONG* flags) override {
    if (!msg) return MAPI_E_INVALID_PARAMETER;
    if (flags) *flags = NEEDS_SPOOLER;
    return S_OK;
  }

  // Accepted and ignored; no address book is updated.
  HRESULT UpdatePAB(ULONG, LPMESSAGE) override { return S_OK; }

  HRESULT DoSentMail(ULONG flags, LPMESSAGE msg) override;

  HRESULT OpenAddressBook(LPCIID iid, ULONG, LPADRBOOK* out) override {
    if (!out) return MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
    // A session's address book comes from the session; without one, a new address book for the
    // profile is made on every call.
    if (auto core = core_.lock()) return core->OpenAddressBook(iid, out);
    ComPtr<IAddrBook> ab = MakeAddressBook(profile_);
    return HandOut(ab, iid, reinterpret_cast<void**>(out));
  }

  HRESULT Preprocess(ULONG, ULONG, LPENTRYID) override { return MAPI_E_NO_SUPPORT; }
  HRESULT CompleteMsg(ULONG, ULONG, LPENTRYID) override { return MAPI_E_NO_SUPPORT; }

  // There are no transports to let go of the store.
  HRESULT StoreLogoffTransports(ULONG* flags) override {
    // flags is checked but left as the caller set it.
    if (!flags) return MAPI_E_INVALID_PARAMETER;
    return S_OK;
  }

  HRESULT StatusRecips(LPMESSAGE, LPADRLIST) override { return MAPI_E_NO_SUPPORT; }

  HRESULT WrapStoreEntryID(ULONG cb, LPENTRYID eid, ULONG* cbOut, LPENTRYID* out) override {
    if (!cb || !eid || !cbOut || !out) return MAPI_E_INVALID_PARAMETER;
    // The ID is wrapped with this object's library name, which OpenEntry reads back through
    // UnwrapStoreId to pick out local-store IDs.
    return AllocEntryId(WrapStoreId(library_, Bytes(cb, eid)), cbOut, out);
  }

  // Profile sections are written through as they change.
  HRESULT ModifyProfile(ULONG) override { return S_OK; }

  HRESULT IStorageFromStream(LPUNKNOWN, LPCIID, ULONG, LPSTORAGE* out) override {
    if (out) *out = nullptr;
    return MAPI_E_NO_SUPPORT;
  }

  HRESULT GetSvcConfigSupportObj(ULONG, LPMAPISUP* out) override {
    if (!out) return MAPI_E_INVALID_PARAMETER;
    *out = MakeConfigSupport(profile_, service_, library_).Detach();
    return S_OK;
  }

 private:
  std::shared_ptr<StoreLogon> Logon() {
    std::lock_guard lock(mutex_);
    // Null until Bind has run, and again once the session drops its StoreLogon.
    return logon_.lock();
  }

  std::weak_ptr<SessionCore> core_;
  std::string profile_;
  Uid section_;
  Uid service_;
  std::string library_;
  std::mutex mutex_;
  std::weak_ptr<StoreLogon> logon_;
  std::vector<ULONG> subscriptions_;
};

// A missing or unreadable property gives an empty string, which DoSentMail treats as absent.
std::string BinaryProp(IMAPIProp* obj, ULONG tag) {
  LPSPropValue v = nullptr;
  if (FAILED(HrGetOneProp(obj, tag, &v))) return {};
  std::string out = Bytes(v->Value.bin);
  MAPIFreeBuffer(v);
  return out;
}

// The sent message leaves its folder by the road the provider's store hands out, so that a
// provider sees the move (and carries it to its server) as any move of the user's.
HRESULT Support::DoSentMail(ULONG, LPMESSAGE msg) {
  if (!msg) return MAPI_E_INVALID_PARAMETER;
  // Adopts the caller's reference. All needed properties are read while it is held, and it is
  // released before any folder is opened.
  ComPtr<IMessage> hold = ComPtr<IMessage>::Attach(msg);
  std::string id = BinaryProp(msg, PR_ENTRYID);
  std::string parent = BinaryProp(msg, PR_PARENT_ENTRYID);
  std::string sent = BinaryProp(msg, PR_SENTMAIL_ENTRYID);
  bool deleteAfter = false;
  LPSPropValue v = nullptr;
  if (SUCCEEDED(HrGetOneProp(msg, PR_DELETE_AFTER_SUBMIT, &v))) {
    deleteAfter = v->Value.b != 0;
    MAPIFreeBuffer(v);
  }
  hold.Reset();  // the message is the caller's no more
  auto logon = Logon();
  // Needs a bound logon with a store, so a configuration object or one not yet bound gets
  // MAPI_E_NO_SUPPORT.
  if (!logon || !logon->store) return MAPI_E_NO_SUPPORT;
  // Without its own and its parent's entry ID the message cannot be found in a folder.
  if (id.empty() || parent.empty()) return MAPI_E_INVALID_ENTRYID;
  IMsgStore* store = logon->store.get();
  ComPtr<IMAPIFolder> from;
  ULONG type = 0;
  if (HRESULT hr = store->OpenEntry(static_cast<ULONG>(parent.size()), reinterpret_cast<LPENTRYID>(parent.data()),
                                    &IID_IMAPIFolder, MAPI_MODIFY, &type, reinterpret_cast<LPUNKNOWN*>(from.Out()));
      FAILED(hr))
    return hr;
  // The one-entry list borrows id's buffer; id lives to the end of the function, past both folder
  // calls.
  SBinary bin{static_cast<ULONG>(id.size()), reinterpret_cast<LPBYTE>(id.data())};
  ENTRYLIST list{1, &bin};
  // Delete-after-submit wins over a sent-mail folder: the message is deleted from its parent and
  // never moved.
  if (deleteAfter) return from->DeleteMessages(&list, 0, nullptr, 0);
  // Without PR_SENTMAIL_ENTRYID the message stays where it is and the call succeeds.
  if (sent.empty()) return S_OK;
  ComPtr<IMAPIFolder> to;
  if (HRESULT hr = store->OpenEntry(static_cast<ULONG>(sent.size()), reinterpret_cast<LPENTRYID>(sent.data()),
                                    &IID_IMAPIFolder, MAPI_MODIFY, &type, reinterpret_cast<LPUNKNOWN*>(to.Out()));
      FAILED(hr))
    return hr;
  // Moves the one message by the source folder's own CopyMessages with MESSAGE_MOVE and no
  // progress object.
  return from->CopyMessages(&list, &IID_IMAPIFolder, to.get(), 0, nullptr, MESSAGE_MOVE);
}

}  // namespace

ComPtr<IMAPISupport> MakeLogonSupport(const std::shared_ptr<SessionCore>& core, const Uid& section, const Uid& service,
                                      std::string library) {
  // The core is held weakly, so a logon's support object never keeps its session alive.
  return MakeComObject<Support>(core, core->Profile(), section, service, std::move(library));
}

ComPtr<IMAPISupport> MakeConfigSupport(const std::string& profile, const Uid& service, std::string library) {
  // The service UID serves as both section and service, so a null-uid OpenProfileSection opens the
  // service's own section.
  return MakeComObject<Support>(std::weak_ptr<SessionCore>(), profile, service, service, std::move(library));
}

void BindSupport(IMAPISupport* support, const std::shared_ptr<StoreLogon>& logon) {
  // Precondition: support must have come from MakeLogonSupport, since the cast takes it to be this
  // file's class.
  static_cast<Support*>(support)->Bind(logon);
}

}  // namespace mapirt
