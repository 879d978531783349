// Sessions: MAPIInitialize, MAPILogonEx and IMAPISession over SessionCore.
#include "platform/mapiruntime/session.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"
#include "platform/mapi/propbag.h"
#include "platform/mapiruntime/entryid.h"
#include "platform/mapiruntime/mapisvc.h"
#include "platform/mapiruntime/model.h"
#include "platform/mapiruntime/notify.h"
#include "platform/mapiruntime/profiles.h"
#include "platform/mapiruntime/profsect.h"
#include "platform/pst/local_store.h"
#include "platform/win/ascii.h"

namespace mapirt {

namespace {

// Counts MAPIInitialize calls not yet balanced by MAPIUninitialize; MAPILogonEx and
// WrapStoreEntryID refuse to run while it is zero.
std::mutex g_initLock;
ULONG g_initCount = 0;

// PR_INSTANCE_KEY is the table's index; each provider's row is keyed by the 16 bytes of its
// section UID, and OpenEntry and ModifyStatusRow look rows up by that key.
const std::vector<ULONG> kStatusColumns = {
    PR_INSTANCE_KEY,     PR_ENTRYID,        PR_OBJECT_TYPE,      PR_RESOURCE_TYPE,      PR_PROVIDER_DISPLAY,
    PR_DISPLAY_NAME,     PR_PROVIDER_DLL_NAME, PR_RESOURCE_METHODS, PR_RESOURCE_FLAGS,  PR_STATUS_CODE,
    PR_STATUS_STRING,    PR_IDENTITY_DISPLAY, PR_IDENTITY_ENTRYID, PR_IDENTITY_SEARCH_KEY};

// The subsystem row is keyed by a default Uid, and its status entry ID is built from the same Uid,
// so OpenEntry on that ID finds this row.
Row SubsystemRow() {
  return {MakeBinary(PR_INSTANCE_KEY, UidBytes(Uid{})),
          MakeBinary(PR_ENTRYID, MakeRuntimeId(RuntimeObject::Status, Uid{})),
          MakeLong(PR_OBJECT_TYPE, MAPI_STATUS),
          MakeLong(PR_RESOURCE_TYPE, MAPI_SUBSYSTEM),
          MakeString(PR_PROVIDER_DISPLAY, "MAPI Subsystem"),
          MakeString(PR_DISPLAY_NAME, "MAPI Subsystem"),
          MakeLong(PR_RESOURCE_METHODS, 0),
          MakeLong(PR_RESOURCE_FLAGS, 0),
          MakeLong(PR_STATUS_CODE, STATUS_AVAILABLE),
          MakeString(PR_STATUS_STRING, "Available")};
}

// The status object of a status row that no provider object answers for.
class StatusObject final : public mapi::MemoryPropObject<IMAPIStatus> {
 public:
  // Copies each value into the bag through a one-entry buffer, as SectionState::Load does, and
  // stops at the first failure.
  HRESULT Init(const Row& values) {
    for (const auto& v : values) {
      LPSPropValue buf = nullptr;
      if (HRESULT hr = MAPIAllocateBuffer(sizeof(SPropValue), reinterpret_cast<void**>(&buf)); FAILED(hr)) return hr;
      HRESULT hr = pst::toSPropValue(v, v.tag, *buf, buf);
      if (SUCCEEDED(hr)) hr = Bag().SetProps(1, buf, nullptr);
      MAPIFreeBuffer(buf);
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }
  HRESULT ValidateState(ULONG_PTR, ULONG) override { return S_OK; }
  HRESULT SettingsDialog(ULONG_PTR, ULONG) override { return MAPI_E_NO_SUPPORT; }
  HRESULT ChangePassword(LPTSTR, LPTSTR, ULONG) override { return MAPI_E_NO_SUPPORT; }
  HRESULT FlushQueues(ULONG_PTR, ULONG, LPENTRYID, ULONG) override { return MAPI_E_NO_SUPPORT; }
};

}  // namespace

bool MapiInitialized() {
  std::lock_guard lock(g_initLock);
  return g_initCount > 0;
}

// Safe after an explicit logoff, since Logoff returns at once when loggedOff_ is already set.
SessionCore::~SessionCore() { Logoff(); }

// Each Session object wrapping this core counts as one holder.
void SessionCore::AddHolder() {
  std::lock_guard lock(mutex_);
  ++holders_;
}

void SessionCore::ReleaseHolder() {
  {
    std::lock_guard lock(mutex_);
    // Logoff is called after the lock is released because it takes mutex_ itself, and std::mutex
    // cannot be locked twice by one thread.
    if (--holders_ > 0) return;
  }
  Logoff();
}

bool SessionCore::LoggedOff() const {
  std::lock_guard lock(mutex_);
  return loggedOff_;
}

// The caller must hold mutex_. A route whose logon is gone gives null.
std::shared_ptr<StoreLogon> SessionCore::RouteLocked(const Uid& uid) {
  auto it = routes_.find(uid);
  return it == routes_.end() ? nullptr : it->second.lock();
}

// Maps a provider UID found in entry IDs to the logon that owns it, so OpenEntry and
// CompareEntryIDs can route such IDs to that provider.
void SessionCore::RegisterProviderUid(const Uid& uid, const std::shared_ptr<StoreLogon>& logon) {
  std::lock_guard lock(mutex_);
  routes_[uid] = logon;
}

// An entry ID already opened by a logon of the same mode, compared ignoring flags, returns that
// logon's store. Otherwise the store's provider section in the profile gives the library,
// overriding the name in the wrapped ID, and without a section only the built-in library is
// accepted. The provider calls run without mutex_ held, so two concurrent first opens of one ID
// can both log on.
HRESULT SessionCore::OpenMsgStore(ULONG_PTR uiParam, std::string_view entryId, LPCIID iid, ULONG flags, LPMDB* out) {
  if (!out) return MAPI_E_INVALID_PARAMETER;
  *out = nullptr;
  auto wrapped = UnwrapStoreId(entryId);
  if (!wrapped) return MAPI_E_INVALID_ENTRYID;
  bool spooler = (flags & MDB_SPOOLER) != 0;
  // MDB_SPOOLER chooses between SpoolerLogon and Logon below, so it is removed before the flags
  // reach the provider.
  flags &= ~MDB_SPOOLER;
  auto handOut = [&](const ComPtr<IMsgStore>& store) {
    // A null interface ID asks for IMsgStore.
    return HandOut(store, iid ? iid : &IID_IMsgStore, reinterpret_cast<void**>(out));
  };
  std::string spoolSecurity;
  {
    std::lock_guard lock(mutex_);
    if (loggedOff_) return MAPI_E_END_OF_SESSION;
    for (auto& l : logons_) {
      bool known = std::any_of(l->entryIds.begin(), l->entryIds.end(),
                               [&](const std::string& e) { return SameIgnoringFlags(e, entryId); });
      if (known && l->spooler == spooler) return handOut(l->store);
      // A spooler logon gets the security bytes that the last matching ordinary logon received, so
      // the ordinary logon must come first for the spooler to have them.
      if (known && !l->spooler) spoolSecurity = l->spoolSecurity;
    }
  }
  auto provider = FindStoreProvider(profile_, entryId);
  std::string library = wrapped->library;
  Uid section{}, service{};
  if (provider) {
    section = provider->uid;
    service = provider->service;
    if (!provider->library().empty()) library = provider->library();
  } else if (!AsciiEqualNoCase(library, kPstLibrary)) {
    return MAPI_E_NOT_FOUND;
  }
  std::shared_ptr<ProviderLibrary> lib;
  if (HRESULT hr = ProviderLibrary::Get(library, &lib); FAILED(hr)) return hr;
  auto logon = std::make_shared<StoreLogon>();
  logon->library = lib;
  if (HRESULT hr = lib->Provider(&logon->provider); FAILED(hr)) return hr;
  logon->section = section;
  logon->service = service;
  logon->spooler = spooler;
  // shared_from_this requires that the core is owned by a shared_ptr, as MAPILogonEx does.
  logon->support = MakeLogonSupport(shared_from_this(), section, service, library);
  BindSupport(logon->support.get(), logon);
  // The provider takes a non-const entry ID, so a private copy is handed to it.
  std::string id(entryId);
  LPMAPIERROR error = nullptr;
  LPMSLOGON mslogon = nullptr;
  LPMDB store = nullptr;
  HRESULT hr;
  if (spooler) {
    hr = logon->provider->get()->SpoolerLogon(
        logon->support.get(), uiParam, const_cast<char*>(profile_.c_str()), static_cast<ULONG>(id.size()),
        reinterpret_cast<LPENTRYID>(id.data()), flags, iid, static_cast<ULONG>(spoolSecurity.size()),
        reinterpret_cast<LPBYTE>(spoolSecurity.data()), &error, &mslogon, &store);
  } else {
    ULONG cbSecurity = 0;
    LPBYTE security = nullptr;
    hr = logon->provider->get()->Logon(logon->support.get(), uiParam, const_cast<char*>(profile_.c_str()),
                                       static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()), flags,
                                       iid, &cbSecurity, &security, &error, &mslogon, &store);
    if (security) {
      logon->spoolSecurity = Bytes(cbSecurity, security);
      MAPIFreeBuffer(security);
    }
  }
  // The provider's extended error is released unread.
  MAPIFreeBuffer(error);
  // Both results are attached before hr is checked, so whatever the provider returned is released
  // even when the logon fails.
  logon->logon = ComPtr<IMSLogon>::Attach(mslogon);
  ComPtr<IMsgStore> held = ComPtr<IMsgStore>::Attach(store);
  if (FAILED(hr)) return hr;
  if (!held) return MAPI_E_CALL_FAILED;
  logon->store = held;
  logon->entryIds.push_back(id);
  // A provider that configured itself during the logon now has an entry ID of its own.
  if (provider)
    if (auto now = FindProvider(profile_, section)) logon->entryIds.push_back(now->storeEntryId());
  {
    std::lock_guard lock(mutex_);
    // The session may have logged off while the provider ran; the new logon is then dropped
    // instead of joining logons_.
    if (loggedOff_) return MAPI_E_END_OF_SESSION;
    logons_.push_back(logon);
  }
  return handOut(held);
}

// The kind of ID is tested in a fixed order: wrapped store IDs open the store, status IDs are
// answered by the provider or the status table, one-off and other runtime IDs go to the address
// book, and anything else is routed by its provider UID. The status test must precede the general
// runtime test, which would otherwise send status IDs to the address book.
HRESULT SessionCore::OpenEntry(std::string_view entryId, LPCIID iid, ULONG flags, ULONG* objType, LPUNKNOWN* out) {
  if (!out) return MAPI_E_INVALID_PARAMETER;
  *out = nullptr;
  if (entryId.empty()) return MAPI_E_INVALID_ENTRYID;
  if (LoggedOff()) return MAPI_E_END_OF_SESSION;
  std::string id(entryId);
  if (UnwrapStoreId(id)) {
    LPMDB store = nullptr;
    // MAPI_MODIFY or MAPI_BEST_ACCESS on the entry becomes MDB_WRITE on the store.
    HRESULT hr = OpenMsgStore(0, id, iid, (flags & (MAPI_MODIFY | MAPI_BEST_ACCESS)) ? MDB_WRITE : 0, &store);
    if (SUCCEEDED(hr)) {
      *out = store;
      if (objType) *objType = MAPI_STORE;
    }
    return hr;
  }
  if (auto rt = ParseRuntimeId(id); rt && rt->kind == RuntimeObject::Status) {
    Row values;
    std::shared_ptr<StoreLogon> logon;
    {
      std::lock_guard lock(mutex_);
      // When several logons share the section, the last one in the list is used.
      for (auto& l : logons_)
        if (l->section == rt->id) logon = l;
    }
    if (logon && logon->logon) {
      HRESULT hr = logon->logon->OpenStatusEntry(iid, flags, objType, reinterpret_cast<LPVOID*>(out));
      // A provider without its own status object falls back to a generic one built from its row in
      // the status table.
      if (hr != MAPI_E_NO_SUPPORT) return hr;
    }
    if (HRESULT hr = EnsureStatusTable(); FAILED(hr)) return hr;
    SPropValue key{};
    std::string keyBytes = UidBytes(rt->id);
    key.ulPropTag = PR_INSTANCE_KEY;
    // 16 is the length of the UID bytes that key the status table.
    key.Value.bin = {16, reinterpret_cast<LPBYTE>(keyBytes.data())};
    LPSRow row = nullptr;
    // Any failure to find the row is reported as MAPI_E_NOT_FOUND.
    if (HRESULT hr = status_->HrQueryRow(&key, &row, nullptr); FAILED(hr)) return MAPI_E_NOT_FOUND;
    for (ULONG i = 0; i < row->cValues; ++i) {
      Prop p;
      if (pst::fromSPropValue(row->lpProps[i], p)) values.push_back(std::move(p));
    }
    MAPIFreeBuffer(row);
    auto status = MakeComObject<StatusObject>();
    if (HRESULT hr = status->Init(values); FAILED(hr)) return hr;
    if (objType) *objType = MAPI_STATUS;
    return HandOut(ComPtr<IMAPIStatus>(status), iid, reinterpret_cast<void**>(out));
  }
  if (ParseOneOffId(id) || ParseRuntimeId(id)) {
    ComPtr<IAddrBook> ab;
    if (HRESULT hr = OpenAddressBook(nullptr, ab.Out()); FAILED(hr)) return hr;
    return ab->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()), iid, flags, objType,
                         out);
  }
  auto uid = ProviderUidOf(id);
  std::shared_ptr<StoreLogon> logon;
  if (uid) {
    std::lock_guard lock(mutex_);
    logon = RouteLocked(*uid);
  }
  if (!logon) return MAPI_E_UNKNOWN_ENTRYID;
  if (logon->logon)
    return logon->logon->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()), iid, flags,
                                   objType, out);
  return logon->store->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()), iid, flags,
                                 objType, out);
}

// Identical bytes are equal. A wrapped store ID equals only another wrapped ID naming the same
// library, without regard to case, and an inner ID equal ignoring flags; one-off IDs compare by
// address type and address, also without regard to case. IDs of different providers are unequal
// with S_OK; without a live logon for the provider, bytes are compared ignoring flags, and
// otherwise the provider decides.
HRESULT SessionCore::CompareEntryIDs(std::string_view a, std::string_view b, ULONG flags, ULONG* result) {
  if (!result) return MAPI_E_INVALID_PARAMETER;
  *result = FALSE;
  if (a == b) {
    *result = TRUE;
    return S_OK;
  }
  auto wa = UnwrapStoreId(a), wb = UnwrapStoreId(b);
  if (wa || wb) {
    *result = wa && wb && AsciiEqualNoCase(wa->library, wb->library) && SameIgnoringFlags(wa->original, wb->original);
    return S_OK;
  }
  auto oa = ParseOneOffId(a), ob = ParseOneOffId(b);
  if (oa || ob) {
    *result =
        oa && ob && AsciiEqualNoCase(oa->addressType, ob->addressType) && AsciiEqualNoCase(oa->address, ob->address);
    return S_OK;
  }
  auto ua = ProviderUidOf(a), ub = ProviderUidOf(b);
  if (!ua || !ub) return MAPI_E_UNKNOWN_ENTRYID;
  if (*ua != *ub) return S_OK;
  std::shared_ptr<StoreLogon> logon;
  {
    std::lock_guard lock(mutex_);
    logon = RouteLocked(*ua);
  }
  if (!logon) {
    *result = SameIgnoringFlags(a, b);
    return S_OK;
  }
  // Copies, because the provider calls take non-const entry IDs.
  std::string x(a), y(b);
  auto* e1 = reinterpret_cast<LPENTRYID>(x.data());
  auto* e2 = reinterpret_cast<LPENTRYID>(y.data());
  auto n1 = static_cast<ULONG>(x.size()), n2 = static_cast<ULONG>(y.size());
  if (logon->logon) return logon->logon->CompareEntryIDs(n1, e1, n2, e2, flags, result);
  return logon->store->CompareEntryIDs(n1, e1, n2, e2, flags, result);
}

HRESULT SessionCore::GetMsgStoresTable(LPMAPITABLE* out) {
  if (!out) return MAPI_E_INVALID_PARAMETER;
  *out = nullptr;
  if (LoggedOff()) return MAPI_E_END_OF_SESSION;
  std::vector<Row> rows;
  // Built from the profile on each call, so every store provider in the profile has a row whether
  // or not it is logged on.
  for (const auto& s : LoadServices(profile_))
    for (const auto& p : s.providers)
      if (p.isStore()) rows.push_back(StoreRow(s, p));
  return MakeTable(PR_INSTANCE_KEY, kStoreColumns, rows, out);
}

// Created on first use with only the subsystem row; the lock makes concurrent first calls share
// one table.
HRESULT SessionCore::EnsureStatusTable() {
  std::lock_guard lock(mutex_);
  if (status_) return S_OK;
  ComPtr<ITableData> data;
  if (HRESULT hr = MakeTableData(PR_INSTANCE_KEY, kStatusColumns, &data); FAILED(hr)) return hr;
  if (HRESULT hr = pst::putRow(data.get(), SubsystemRow()); FAILED(hr)) return hr;
  status_ = data;
  return S_OK;
}

HRESULT SessionCore::GetStatusTable(LPMAPITABLE* out) {
  if (!out) return MAPI_E_INVALID_PARAMETER;
  *out = nullptr;
  if (LoggedOff()) return MAPI_E_END_OF_SESSION;
  if (HRESULT hr = EnsureStatusTable(); FAILED(hr)) return hr;
  ComPtr<ITableData> data;
  {
    std::lock_guard lock(mutex_);
    // A reference is taken under the lock because Logoff moves status_ out concurrently.
    data = status_;
  }
  return data->HrGetView(nullptr, nullptr, 0, out);
}

// The row is keyed by the logon's section UID. With STATUSROW_UPDATE the old row's values are kept
// and the given ones merged over them; without it the row is rebuilt from the given values alone.
// For example, an update passing only PR_STATUS_CODE keeps the row's identity columns and replaces
// its status code.
HRESULT SessionCore::ModifyStatusRow(const std::shared_ptr<StoreLogon>& logon, ULONG count, const SPropValue* values,
                                     ULONG flags) {
  if (HRESULT hr = EnsureStatusTable(); FAILED(hr)) return hr;
  ComPtr<ITableData> data;
  {
    std::lock_guard lock(mutex_);
    if (loggedOff_) return MAPI_E_END_OF_SESSION;
    data = status_;
  }
  std::string key = UidBytes(logon->section);
  Row row;
  if (flags & STATUSROW_UPDATE) {
    SPropValue k{};
    k.ulPropTag = PR_INSTANCE_KEY;
    k.Value.bin = {16, reinterpret_cast<LPBYTE>(key.data())};
    LPSRow old = nullptr;
    if (SUCCEEDED(data->HrQueryRow(&k, &old, nullptr))) {
      for (ULONG i = 0; i < old->cValues; ++i) {
        Prop p;
        if (pst::fromSPropValue(old->lpProps[i], p)) row.push_back(std::move(p));
      }
      MAPIFreeBuffer(old);
    }
  }
  for (ULONG i = 0; i < count; ++i) {
    Prop p;
    if (PROP_TYPE(values[i].ulPropTag) != PT_ERROR && pst::fromSPropValue(values[i], p)) Put(row, std::move(p));
  }
  // The key, entry ID, object type and library name are always set here, so a provider cannot
  // change them.
  Put(row, MakeBinary(PR_INSTANCE_KEY, key));
  Put(row, MakeBinary(PR_ENTRYID, MakeRuntimeId(RuntimeObject::Status, logon->section)));
  Put(row, MakeLong(PR_OBJECT_TYPE, MAPI_STATUS));
  Put(row, MakeString(PR_PROVIDER_DLL_NAME, logon->library->Name()));
  if (!Find(row, PR_RESOURCE_TYPE)) Put(row, MakeLong(PR_RESOURCE_TYPE, MAPI_STORE_PROVIDER));
  // When no resource flags were given or kept, the profile decides: STATUS_DEFAULT_STORE only for
  // the default store's provider section.
  if (!Find(row, PR_RESOURCE_FLAGS)) {
    auto provider = FindProvider(profile_, logon->section);
    ULONG resourceFlags = provider && provider->isDefaultStore() ? STATUS_DEFAULT_STORE : 0;
    Put(row, MakeLong(PR_RESOURCE_FLAGS, static_cast<LONG>(resourceFlags)));
  }
  return pst::putRow(data.get(), row);
}

HRESULT SessionCore::OpenAddressBook(LPCIID iid, LPADRBOOK* out) {
  if (!out) return MAPI_E_INVALID_PARAMETER;
  *out = nullptr;
  ComPtr<IAddrBook> ab;
  {
    std::lock_guard lock(mutex_);
    if (loggedOff_) return MAPI_E_END_OF_SESSION;
    // One address book per session, made on first request and shared by every later caller until
    // logoff.
    if (!addressBook_) addressBook_ = MakeAddressBook(profile_);
    ab = addressBook_;
  }
  return HandOut(ab, iid, reinterpret_cast<void**>(out));
}

// Only the profile changes; the store need not be open in this session.
HRESULT SessionCore::SetDefaultStore(std::string_view entryId) {
  auto provider = FindStoreProvider(profile_, entryId);
  if (!provider) return MAPI_E_NOT_FOUND;
  return MakeDefaultStore(profile_, provider->uid);
}

void SessionCore::Logoff() {
  std::vector<std::shared_ptr<StoreLogon>> logons;
  ComPtr<ITableData> status;
  ComPtr<IAddrBook> ab;
  {
    std::lock_guard lock(mutex_);
    // A second call returns at once. The state is moved out under the lock and the provider calls
    // below run without it held.
    if (loggedOff_) return;
    loggedOff_ = true;
    logons.swap(logons_);
    routes_.clear();
    status = std::move(status_);
    ab = std::move(addressBook_);
  }
  // Last opened, first gone; each store hears of the logoff, then its logon, then the
  // provider is shut down once no logon of any session uses it.
  for (auto it = logons.rbegin(); it != logons.rend(); ++it) {
    auto& l = **it;
    ULONG flags = LOGOFF_ORDERLY;
    if (l.store) l.store->StoreLogoff(&flags);
    flags = LOGOFF_ORDERLY;
    if (l.logon) l.logon->Logoff(&flags);
    l.logon.Reset();
    l.store.Reset();
    l.support.Reset();
    l.provider.reset();
  }
  // The status table and address book held in locals are released when the function returns, after
  // every logon.
  logons.clear();
}

// ---------------------------------------------------------------------------------------------

namespace {

// Several Session objects can wrap one core when MAPILogonEx reuses a shared session; each adds a
// holder, and the core logs off when the last of them is destroyed.
class Session final : public ComObject<IMAPISession> {
 public:
  explicit Session(std::shared_ptr<SessionCore> core) : core_(std::move(core)) { core_->AddHolder(); }
  ~Session() override { core_->ReleaseHolder(); }
  const std::shared_ptr<SessionCore>& Core() const { return core_; }

  HRESULT GetLastError(HRESULT, ULONG, LPMAPIERROR* lpp) override { return NoError(lpp); }
  HRESULT GetMsgStoresTable(ULONG, LPMAPITABLE* out) override { return core_->GetMsgStoresTable(out); }
  HRESULT OpenMsgStore(ULONG_PTR ui, ULONG cb, LPENTRYID eid, LPCIID iid, ULONG flags, LPMDB* out) override {
    if (!cb || !eid) return MAPI_E_INVALID_ENTRYID;
    return core_->OpenMsgStore(ui, Bytes(cb, eid), iid, flags, out);
  }
  HRESULT OpenAddressBook(ULONG_PTR, LPCIID iid, ULONG, LPADRBOOK* out) override {
    return core_->OpenAddressBook(iid, out);
  }
  HRESULT OpenProfileSection(LPMAPIUID uid, LPCIID iid, ULONG flags, LPPROFSECT* out) override {
    if (!uid || !out) return MAPI_E_INVALID_PARAMETER;
    // A null interface ID is accepted.
    if (iid && *iid != IID_IProfSect && *iid != IID_IMAPIProp && *iid != IID_IUnknown)
      return MAPI_E_INTERFACE_NOT_SUPPORTED;
    if (core_->LoggedOff()) return MAPI_E_END_OF_SESSION;
    return mapirt::OpenProfileSection(core_->Profile(), ToUid(*uid), flags, out);
  }
  HRESULT GetStatusTable(ULONG, LPMAPITABLE* out) override { return core_->GetStatusTable(out); }
  HRESULT OpenEntry(ULONG cb, LPENTRYID eid, LPCIID iid, ULONG flags, ULONG* type, LPUNKNOWN* out) override {
    return core_->OpenEntry(Bytes(cb, eid), iid, flags, type, out);
  }
  HRESULT CompareEntryIDs(ULONG cb1, LPENTRYID e1, ULONG cb2, LPENTRYID e2, ULONG flags, ULONG* result) override {
    return core_->CompareEntryIDs(Bytes(cb1, e1), Bytes(cb2, e2), flags, result);
  }
  // Notifications of a store's objects come from the store itself (IMsgStore::Advise).
  HRESULT Advise(ULONG cb, LPENTRYID eid, ULONG mask, LPMAPIADVISESINK sink, ULONG* connection) override {
    if (!sink || !connection || !mask) return MAPI_E_INVALID_PARAMETER;
    *connection = 0;
    // Notifications without an entry ID, or on anything other than a store, are not supported.
    if (!cb || !eid) return MAPI_E_NO_SUPPORT;
    ComPtr<IUnknown> target;
    ULONG type = 0;
    // Opening the store reuses this session's logon for it when one exists.
    if (HRESULT hr = core_->OpenEntry(Bytes(cb, eid), nullptr, 0, &type, target.Out()); FAILED(hr)) return hr;
    if (type != MAPI_STORE) return MAPI_E_NO_SUPPORT;
    // The cast holds because OpenEntry opens a store with a null interface ID, which OpenMsgStore
    // answers with IMsgStore.
    auto* store = static_cast<IMsgStore*>(static_cast<IUnknown*>(target.get()));
    ULONG c = 0;
    if (HRESULT hr = store->Advise(0, nullptr, mask, sink, &c); FAILED(hr)) return hr;
    std::lock_guard lock(mutex_);
    // Connection numbers are this session's own, starting at 1, and map to the store and its
    // connection; the stored ComPtr keeps the store alive until Unadvise.
    ULONG mine = next_++;
    advised_[mine] = {ComPtr<IMsgStore>(store), c};
    *connection = mine;
    return S_OK;
  }
  HRESULT Unadvise(ULONG connection) override {
    std::pair<ComPtr<IMsgStore>, ULONG> entry;
    {
      std::lock_guard lock(mutex_);
      auto it = advised_.find(connection);
      if (it == advised_.end()) return MAPI_E_NOT_FOUND;
      entry = std::move(it->second);
      advised_.erase(it);
    }
    // The store is called after the lock is released.
    return entry.first->Unadvise(entry.second);
  }
  HRESULT MessageOptions(ULONG_PTR, ULONG, LPTSTR, LPMESSAGE) override { return MAPI_E_NO_SUPPORT; }
  HRESULT QueryDefaultMessageOpt(LPTSTR, ULONG, ULONG* count, LPSPropValue* out) override {
    if (count) *count = 0;
    if (out) *out = nullptr;
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT EnumAdrTypes(ULONG, ULONG* count, LPTSTR** types) override {
    if (!count || !types) return MAPI_E_INVALID_PARAMETER;
    // sizeof kSmtp includes the terminating null, so five bytes are copied.
    static const char kSmtp[] = "SMTP";
    LPTSTR* list = nullptr;
    if (HRESULT hr = MAPIAllocateBuffer(sizeof(LPTSTR), reinterpret_cast<void**>(&list)); FAILED(hr)) return hr;
    char* text = nullptr;
    // The text is allocated with MAPIAllocateMore on the list, so the caller frees both with one
    // MAPIFreeBuffer on the list.
    if (HRESULT hr = MAPIAllocateMore(sizeof kSmtp, list, reinterpret_cast<void**>(&text)); FAILED(hr)) {
      MAPIFreeBuffer(list);
      return hr;
    }
    std::memcpy(text, kSmtp, sizeof kSmtp);
    list[0] = text;
    *count = 1;
    *types = list;
    return S_OK;
  }
  HRESULT QueryIdentity(ULONG* cb, LPENTRYID* out) override {
    if (!cb || !out) return MAPI_E_INVALID_PARAMETER;
    *cb = 0;
    *out = nullptr;
    return MAPI_E_NOT_FOUND;
  }
  HRESULT Logoff(ULONG_PTR, ULONG, ULONG) override {
    std::map<ULONG, std::pair<ComPtr<IMsgStore>, ULONG>> advised;
    {
      std::lock_guard lock(mutex_);
      advised.swap(advised_);
    }
    // Only this object's connections are removed; the core's logoff then ends the session for
    // every Session sharing it.
    for (auto& [c, e] : advised) e.first->Unadvise(e.second);
    core_->Logoff();
    return S_OK;
  }
  HRESULT SetDefaultStore(ULONG flags, ULONG cb, LPENTRYID eid) override {
    // The flags must be exactly MAPI_DEFAULT_STORE.
    if (flags != MAPI_DEFAULT_STORE) return MAPI_E_NO_SUPPORT;
    if (!cb || !eid) return MAPI_E_INVALID_ENTRYID;
    return core_->SetDefaultStore(Bytes(cb, eid));
  }
  HRESULT AdminServices(ULONG, LPSERVICEADMIN* out) override {
    if (!out) return MAPI_E_INVALID_PARAMETER;
    *out = MakeServiceAdmin(core_->Profile()).Detach();
    return S_OK;
  }
  HRESULT ShowForm(ULONG_PTR, LPMDB, LPMAPIFOLDER, LPCIID, ULONG, LPMESSAGE, ULONG, ULONG, ULONG, ULONG,
                   LPSTR) override {
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT PrepareForm(LPCIID, LPMESSAGE, ULONG* token) override {
    if (token) *token = 0;
    return MAPI_E_NO_SUPPORT;
  }

 private:
  std::shared_ptr<SessionCore> core_;
  std::mutex mutex_;
  ULONG next_ = 1;
  std::map<ULONG, std::pair<ComPtr<IMsgStore>, ULONG>> advised_;
};

// Cores of sessions opened with MAPI_ALLOW_OTHERS; weak pointers, so an entry never keeps a
// session alive, and dead entries are pruned at each logon.
std::mutex g_sharedLock;
std::vector<std::pair<std::string, std::weak_ptr<SessionCore>>> g_shared;

}  // namespace
}  // namespace mapirt

using namespace mapirt;

HRESULT MAPIInitialize(LPVOID lpMapiInit) {
  if (lpMapiInit) {
    auto* init = static_cast<LPMAPIINIT_0>(lpMapiInit);
    // The version is checked only when an init structure is given; its other fields are not read.
    if (init->ulVersion != MAPI_INIT_VERSION) return MAPI_E_VERSION;
  }
  std::lock_guard lock(g_initLock);
  ++g_initCount;
  return S_OK;
}

void MAPIUninitialize() {
  std::lock_guard lock(g_initLock);
  // The count never goes below zero, and open sessions are not ended.
  if (g_initCount > 0) --g_initCount;
}

// A null or empty name means the default profile, and a missing profile fails the logon. Without
// MAPI_NEW_SESSION a live shared core of the same profile, compared without regard to case, is
// reused: a logon to "Work" with MAPI_ALLOW_OTHERS, then one to "work" without MAPI_NEW_SESSION,
// share one core. A new core is shared only when this logon asks for MAPI_ALLOW_OTHERS. The window
// handle and password are ignored.
HRESULT MAPILogonEx(ULONG_PTR, LPTSTR lpszProfileName, LPTSTR, ULONG ulFlags, LPMAPISESSION* lppSession) {
  if (!lppSession) return MAPI_E_INVALID_PARAMETER;
  *lppSession = nullptr;
  if (!MapiInitialized()) return MAPI_E_NOT_INITIALIZED;
  std::string profile = lpszProfileName ? lpszProfileName : "";
  if (profile.empty()) profile = ProfileStore::DefaultProfile();
  if (profile.empty() || !ProfileStore::Exists(profile)) return MAPI_E_LOGON_FAILED;
  std::lock_guard lock(g_sharedLock);
  std::erase_if(g_shared, [](const auto& s) { return s.second.expired(); });
  if (!(ulFlags & MAPI_NEW_SESSION))
    for (auto& [name, weak] : g_shared)
      if (AsciiEqualNoCase(name, profile))
        if (auto core = weak.lock(); core && !core->LoggedOff()) {
          *lppSession = MakeComObject<Session>(core).Detach();
          return S_OK;
        }
  auto core = std::make_shared<SessionCore>(profile, ulFlags);
  if (ulFlags & MAPI_ALLOW_OTHERS) g_shared.emplace_back(profile, core);
  *lppSession = MakeComObject<Session>(core).Detach();
  return S_OK;
}

HRESULT WrapStoreEntryID(ULONG, LPTSTR lpszDLLName, ULONG cbOrigEntry, LPENTRYID lpOrigEntry, ULONG* lpcbWrappedEntry,
                         LPENTRYID* lppWrappedEntry) {
  if (!lpszDLLName || !*lpszDLLName || !cbOrigEntry || !lpOrigEntry || !lpcbWrappedEntry || !lppWrappedEntry)
    return MAPI_E_INVALID_PARAMETER;
  // The flags are ignored; the wrapped ID names the library so OpenMsgStore can find its provider,
  // and the result is allocated for the caller by AllocEntryId.
  if (!MapiInitialized()) return MAPI_E_NOT_INITIALIZED;
  return AllocEntryId(WrapStoreId(lpszDLLName, Bytes(cbOrigEntry, lpOrigEntry)), lpcbWrappedEntry, lppWrappedEntry);
}
