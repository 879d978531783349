// Profile administration: IProfAdmin, IMsgServiceAdmin, IProviderAdmin and MAPIAdminProfiles.
#include <cstring>
#include <mutex>

#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"
#include "platform/mapiruntime/entryid.h"
#include "platform/mapiruntime/model.h"
#include "platform/mapiruntime/profiles.h"
#include "platform/mapiruntime/profsect.h"
#include "platform/mapiruntime/session.h"
#include "platform/win/ascii.h"

namespace mapirt {

namespace {

// The last extended error a service entry reported, for GetLastError.
class LastError {
 public:
  // Copies both strings out of the entry's error so the caller may free the MAPIERROR right after;
  // a null error keeps empty text and zero codes. The mutex keeps Keep and Get from interleaving
  // on the shared fields.
  void Keep(HRESULT hr, const MAPIERROR* e) {
    std::lock_guard lock(mutex_);
    hr_ = hr;
    text_ = e && e->lpszError ? e->lpszError : "";
    component_ = e && e->lpszComponent ? e->lpszComponent : "";
    lowLevel_ = e ? e->ulLowLevelError : 0;
    context_ = e ? e->ulContext : 0;
  }
  // Hands back an error only when hr equals the result last kept and some text or component was
  // kept; otherwise the out pointer stays null with S_OK. The copy is one MAPIAllocateBuffer block
  // with its strings chained on through MAPIAllocateMore, so one MAPIFreeBuffer by the caller
  // releases all of it.
  HRESULT Get(HRESULT hr, LPMAPIERROR* out) {
    if (!out) return MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
    std::lock_guard lock(mutex_);
    if (hr != hr_ || (text_.empty() && component_.empty())) return S_OK;
    LPMAPIERROR e = nullptr;
    if (HRESULT a = MAPIAllocateBuffer(sizeof(MAPIERROR), reinterpret_cast<void**>(&e)); FAILED(a)) return a;
    *e = MAPIERROR{MAPI_ERROR_VERSION, nullptr, nullptr, lowLevel_, context_};
    // Walks the two string fields in turn; an empty one leaves its pointer null instead of
    // pointing at an empty string.
    for (auto [from, to] : {std::pair{&text_, &e->lpszError}, std::pair{&component_, &e->lpszComponent}}) {
      if (from->empty()) continue;
      if (HRESULT a = MAPIAllocateMore(static_cast<ULONG>(from->size() + 1), e, reinterpret_cast<void**>(to)); FAILED(a)) {
        // Freeing the parent block also releases any string already chained to it by
        // MAPIAllocateMore.
        MAPIFreeBuffer(e);
        return a;
      }
      std::memcpy(*to, from->c_str(), from->size() + 1);
    }
    *out = e;
    return S_OK;
  }

 private:
  std::mutex mutex_;
  HRESULT hr_ = S_OK;
  std::string text_, component_;
  ULONG lowLevel_ = 0, context_ = 0;
};

// Declared ahead because CallServiceEntry hands every service entry a provider administration
// object, and ProviderAdmin is defined further down.
ComPtr<IProviderAdmin> MakeProviderAdmin(const std::string& profile, const Uid& service);

// Calls a service's entry with a configuration support object and its provider administration.
HRESULT CallServiceEntry(const std::string& profile, const Uid& service, ULONG_PTR ui, ULONG flags, ULONG context,
                         ULONG cValues, LPSPropValue props, LastError* lastError) {
  // Looks the service up in the profile, loads the library named by PR_SERVICE_DLL_NAME and calls
  // the entry named by PR_SERVICE_ENTRY_NAME. The entry gets a configuration support object and a
  // provider admin bound to the same profile and service. Its extended error is kept only when
  // lastError is given, and its result is returned unchanged.
  auto info = FindService(profile, service);
  if (!info) return MAPI_E_NOT_FOUND;
  std::string library = StringOf(info->values, PR_SERVICE_DLL_NAME);
  std::shared_ptr<ProviderLibrary> lib;
  if (HRESULT hr = ProviderLibrary::Get(library, &lib); FAILED(hr)) return hr;
  auto support = MakeConfigSupport(profile, service, library);
  auto admin = MakeProviderAdmin(profile, service);
  LPMAPIERROR error = nullptr;
  HRESULT hr = lib->ServiceEntry(StringOf(info->values, PR_SERVICE_ENTRY_NAME), support.get(), ui, flags, context,
                                 cValues, props, admin.get(), &error);
  if (lastError) lastError->Keep(hr, error);
  MAPIFreeBuffer(error);
  return hr;
}

// A null iid is accepted as the default interface; any other interface than the three listed is
// refused before the profile store is touched.
HRESULT OpenSection(const std::string& profile, LPMAPIUID uid, LPCIID iid, ULONG flags, LPPROFSECT* out) {
  if (!uid || !out) return MAPI_E_INVALID_PARAMETER;
  if (iid && *iid != IID_IProfSect && *iid != IID_IMAPIProp && *iid != IID_IUnknown)
    return MAPI_E_INTERFACE_NOT_SUPPORTED;
  return OpenProfileSection(profile, ToUid(*uid), flags, out);
}

// Holds only a profile name and a service UID. Each call reads the profile store again, so nothing
// is cached between calls.
class ProviderAdmin final : public ComObject<IProviderAdmin> {
 public:
  ProviderAdmin(std::string profile, const Uid& service) : profile_(std::move(profile)), service_(service) {}

  HRESULT GetLastError(HRESULT, ULONG, LPMAPIERROR* lpp) override { return NoError(lpp); }
  // A service that is no longer in the profile gives an empty table, not an error.
  HRESULT GetProviderTable(ULONG, LPMAPITABLE* out) override {
    if (!out) return MAPI_E_INVALID_PARAMETER;
    std::vector<Row> rows;
    if (auto s = FindService(profile_, service_))
      for (const auto& p : s->providers) rows.push_back(ProviderRow(*s, p));
    return MakeTable(PR_INSTANCE_KEY, kProviderColumns, rows, out);
  }
  // Adds the provider to the profile before calling the service entry, so the entry can already
  // see it. If the entry fails with anything but MAPI_E_NO_SUPPORT, the provider is removed again.
  // uid is written only on success.
  HRESULT CreateProvider(LPTSTR name, ULONG cValues, LPSPropValue props, ULONG_PTR ui, ULONG flags,
                         MAPIUID* uid) override {
    if (!name || !uid || (cValues && !props)) return MAPI_E_INVALID_PARAMETER;
    auto service = FindService(profile_, service_);
    if (!service) return MAPI_E_NOT_FOUND;
    MapiSvcInf inf;
    if (HRESULT hr = MapiSvcInf::Load(&inf); FAILED(hr)) return hr;
    auto section = inf.SectionProps(name);
    if (!section) return MAPI_E_NOT_FOUND;
    Uid made{};
    if (HRESULT hr = AddProvider(profile_, service_, service->name(), {name, *section}, cValues, props, &made);
        FAILED(hr))
      return hr;
    // A null LastError: errors from provider entries are not kept for GetLastError.
    HRESULT hr = CallServiceEntry(profile_, service_, ui, flags, MSG_SERVICE_PROVIDER_CREATE, cValues, props, nullptr);
    // A service that has nothing to do for a new provider says so.
    if (FAILED(hr) && hr != MAPI_E_NO_SUPPORT) {
      RemoveProvider(profile_, made);
      return hr;
    }
    *uid = ToMapiUid(made);
    return S_OK;
  }
  // Only a provider of this admin's own service can be deleted. The service entry is told first,
  // and the provider is removed only if the entry succeeds or reports MAPI_E_NO_SUPPORT.
  HRESULT DeleteProvider(LPMAPIUID uid) override {
    if (!uid) return MAPI_E_INVALID_PARAMETER;
    auto p = FindProvider(profile_, ToUid(*uid));
    if (!p || p->service != service_) return MAPI_E_NOT_FOUND;
    HRESULT hr = CallServiceEntry(profile_, service_, 0, 0, MSG_SERVICE_PROVIDER_DELETE, 0, nullptr, nullptr);
    if (FAILED(hr) && hr != MAPI_E_NO_SUPPORT) return hr;
    return RemoveProvider(profile_, p->uid);
  }
  HRESULT OpenProfileSection(LPMAPIUID uid, LPCIID iid, ULONG flags, LPPROFSECT* out) override {
    return OpenSection(profile_, uid, iid, flags, out);
  }

 private:
  std::string profile_;
  Uid service_;
};

ComPtr<IProviderAdmin> MakeProviderAdmin(const std::string& profile, const Uid& service) {
  return MakeComObject<ProviderAdmin>(profile, service);
}

// The lastError_ member collects the extended errors of the create, delete and configure entry
// calls. GetLastError returns one only for the matching result code.
class ServiceAdmin final : public ComObject<IMsgServiceAdmin> {
 public:
  explicit ServiceAdmin(std::string profile) : profile_(std::move(profile)) {}

  HRESULT GetLastError(HRESULT hr, ULONG, LPMAPIERROR* lpp) override { return lastError_.Get(hr, lpp); }

  HRESULT GetMsgServiceTable(ULONG, LPMAPITABLE* out) override {
    if (!out) return MAPI_E_INVALID_PARAMETER;
    std::vector<Row> rows;
    for (const auto& s : LoadServices(profile_)) rows.push_back(ServiceRow(s));
    return MakeTable(PR_INSTANCE_KEY, kServiceColumns, rows, out);
  }

  // The service is added to the profile before its entry runs with MSG_SERVICE_CREATE, so the
  // entry can configure it. Any entry failure removes it again. A null display name falls back to
  // the one in the service's description.
  HRESULT CreateMsgService(LPTSTR name, LPTSTR display, ULONG_PTR ui, ULONG flags) override {
    if (!name || !*name) return MAPI_E_INVALID_PARAMETER;
    if (!ProfileStore::Exists(profile_)) return MAPI_E_NOT_FOUND;
    MapiSvcInf inf;
    if (HRESULT hr = MapiSvcInf::Load(&inf); FAILED(hr)) return hr;
    auto service = inf.Service(name);
    if (!service) return MAPI_E_NOT_FOUND;
    // A service marked SERVICE_SINGLE_COPY may appear once per profile; names are compared
    // ignoring case, and a missing PR_RESOURCE_FLAGS counts as no flags.
    if (LongOf(service->props, PR_RESOURCE_FLAGS).value_or(0) & SERVICE_SINGLE_COPY)
      for (const auto& s : LoadServices(profile_))
        if (AsciiEqualNoCase(s.name(), service->name)) return MAPI_E_NO_ACCESS;
    Uid uid{};
    if (HRESULT hr = AddService(profile_, *service, display ? display : service->displayName, &uid); FAILED(hr))
      return hr;
    HRESULT hr = CallServiceEntry(profile_, uid, ui, flags, MSG_SERVICE_CREATE, 0, nullptr, &lastError_);
    if (FAILED(hr)) {
      RemoveService(profile_, uid);
      return hr;
    }
    return S_OK;
  }

  // MAPI_E_NOT_FOUND from the entry call is tolerated, so the service is still removed from the
  // profile.
  HRESULT DeleteMsgService(LPMAPIUID uid) override {
    if (!uid) return MAPI_E_INVALID_PARAMETER;
    Uid service = ToUid(*uid);
    if (!FindService(profile_, service)) return MAPI_E_NOT_FOUND;
    HRESULT hr = CallServiceEntry(profile_, service, 0, 0, MSG_SERVICE_DELETE, 0, nullptr, &lastError_);
    // A service whose library is gone can still be taken out of the profile.
    if (FAILED(hr) && hr != MAPI_E_NOT_FOUND) return hr;
    return RemoveService(profile_, service);
  }

  HRESULT CopyMsgService(LPMAPIUID, LPTSTR, LPCIID, LPCIID, LPVOID, ULONG_PTR, ULONG) override {
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT RenameMsgService(LPMAPIUID, ULONG, LPTSTR) override { return MAPI_E_NO_SUPPORT; }

  HRESULT ConfigureMsgService(LPMAPIUID uid, ULONG_PTR ui, ULONG flags, ULONG cValues, LPSPropValue props) override {
    if (!uid || (cValues && !props)) return MAPI_E_INVALID_PARAMETER;
    Uid service = ToUid(*uid);
    if (!FindService(profile_, service)) return MAPI_E_NOT_FOUND;
    return CallServiceEntry(profile_, service, ui, flags, MSG_SERVICE_CONFIGURE, cValues, props, &lastError_);
  }

  HRESULT OpenProfileSection(LPMAPIUID uid, LPCIID iid, ULONG flags, LPPROFSECT* out) override {
    return OpenSection(profile_, uid, iid, flags, out);
  }

  HRESULT MsgServiceTransportOrder(ULONG, LPMAPIUID, ULONG) override { return MAPI_E_NO_SUPPORT; }

  // Detach passes the new object's reference to the caller; out stays null when the service is
  // missing.
  HRESULT AdminProviders(LPMAPIUID uid, ULONG, LPPROVIDERADMIN* out) override {
    if (!uid || !out) return MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
    if (!FindService(profile_, ToUid(*uid))) return MAPI_E_NOT_FOUND;
    *out = MakeProviderAdmin(profile_, ToUid(*uid)).Detach();
    return S_OK;
  }

  HRESULT SetPrimaryIdentity(LPMAPIUID, ULONG) override { return MAPI_E_NO_SUPPORT; }

  // Unlike ProviderAdmin's table, this one lists the providers of every service in the profile.
  HRESULT GetProviderTable(ULONG, LPMAPITABLE* out) override {
    if (!out) return MAPI_E_INVALID_PARAMETER;
    std::vector<Row> rows;
    for (const auto& s : LoadServices(profile_))
      for (const auto& p : s.providers) rows.push_back(ProviderRow(s, p));
    return MakeTable(PR_INSTANCE_KEY, kProviderColumns, rows, out);
  }

 private:
  std::string profile_;
  LastError lastError_;
};

// Has no state of its own; every call goes to ProfileStore.
class ProfAdmin final : public ComObject<IProfAdmin> {
 public:
  HRESULT GetLastError(HRESULT, ULONG, LPMAPIERROR* lpp) override { return NoError(lpp); }

  // Each profile gets one row; PR_DEFAULT_PROFILE compares names ignoring case, so with default
  // "Work" the row "WORK" is marked default.
  HRESULT GetProfileTable(ULONG, LPMAPITABLE* out) override {
    if (!out) return MAPI_E_INVALID_PARAMETER;
    std::string def = ProfileStore::DefaultProfile();
    std::vector<Row> rows;
    for (const auto& name : ProfileStore::List())
      rows.push_back({MakeString(PR_DISPLAY_NAME, name), MakeBool(PR_DEFAULT_PROFILE, AsciiEqualNoCase(name, def))});
    return MakeTable(PR_DISPLAY_NAME, {PR_DISPLAY_NAME, PR_DEFAULT_PROFILE}, rows, out);
  }

  // Only MAPI_DEFAULT_SERVICES and MAPI_DIALOG are accepted. With default services, each one from
  // the service description is created through a ServiceAdmin on the new profile. The first
  // failure deletes the whole profile and returns that error.
  HRESULT CreateProfile(LPTSTR name, LPTSTR, ULONG_PTR ui, ULONG flags) override {
    if (!name || !ProfileStore::ValidName(name)) return MAPI_E_INVALID_PARAMETER;
    if (flags & ~(MAPI_DEFAULT_SERVICES | MAPI_DIALOG)) return MAPI_E_UNKNOWN_FLAGS;
    if (HRESULT hr = ProfileStore::Create(name); FAILED(hr)) return hr;
    // The first profile created while no default exists becomes the default.
    if (ProfileStore::DefaultProfile().empty()) ProfileStore::SetDefault(name);
    if (flags & MAPI_DEFAULT_SERVICES) {
      MapiSvcInf inf;
      if (HRESULT hr = MapiSvcInf::Load(&inf); FAILED(hr)) return hr;
      auto admin = MakeComObject<ServiceAdmin>(name);
      for (auto& service : inf.DefaultServices())
        if (HRESULT hr = admin->CreateMsgService(service.data(), nullptr, ui, 0); FAILED(hr)) {
          ProfileStore::Delete(name);
          return hr;
        }
    }
    return S_OK;
  }

  // Each service's entry is told MSG_SERVICE_DELETE and its result is not checked, so a failing
  // entry does not stop the profile's deletion.
  HRESULT DeleteProfile(LPTSTR name, ULONG) override {
    if (!name) return MAPI_E_INVALID_PARAMETER;
    if (!ProfileStore::Exists(name)) return MAPI_E_NOT_FOUND;
    for (const auto& s : LoadServices(name))
      CallServiceEntry(name, s.uid, 0, 0, MSG_SERVICE_DELETE, 0, nullptr, nullptr);
    return ProfileStore::Delete(name);
  }

  HRESULT ChangeProfilePassword(LPTSTR, LPTSTR, LPTSTR, ULONG) override { return MAPI_E_NO_SUPPORT; }

  // Only the target name is checked here; a missing source is left to ProfileStore::Copy to
  // report.
  HRESULT CopyProfile(LPTSTR from, LPTSTR, LPTSTR to, ULONG_PTR, ULONG) override {
    if (!from || !to || !ProfileStore::ValidName(to)) return MAPI_E_INVALID_PARAMETER;
    return ProfileStore::Copy(from, to);
  }

  // Renames by copy then delete. Whether the source was the default is read first, because it no
  // longer exists afterwards. A failed delete returns its error with the copy already in place.
  HRESULT RenameProfile(LPTSTR from, LPTSTR, LPTSTR to, ULONG_PTR, ULONG) override {
    if (!from || !to || !ProfileStore::ValidName(to)) return MAPI_E_INVALID_PARAMETER;
    bool wasDefault = AsciiEqualNoCase(ProfileStore::DefaultProfile(), from);
    if (HRESULT hr = ProfileStore::Copy(from, to); FAILED(hr)) return hr;
    if (HRESULT hr = ProfileStore::Delete(from); FAILED(hr)) return hr;
    return wasDefault ? ProfileStore::SetDefault(to) : S_OK;
  }

  HRESULT SetDefaultProfile(LPTSTR name, ULONG) override {
    if (!name) return MAPI_E_INVALID_PARAMETER;
    return ProfileStore::SetDefault(name);
  }

  // Fails with MAPI_E_NOT_FOUND before making an admin for a profile that does not exist; on
  // success the caller owns the detached reference.
  HRESULT AdminServices(LPTSTR name, LPTSTR, ULONG_PTR, ULONG, LPSERVICEADMIN* out) override {
    if (!name || !out) return MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
    if (!ProfileStore::Exists(name)) return MAPI_E_NOT_FOUND;
    *out = MakeComObject<ServiceAdmin>(name).Detach();
    return S_OK;
  }
};

}  // namespace

// Each call makes a separate ServiceAdmin with its own empty LastError.
ComPtr<IMsgServiceAdmin> MakeServiceAdmin(const std::string& profile) { return MakeComObject<ServiceAdmin>(profile); }

}  // namespace mapirt

// A null service name is looked up as the empty name.
BOOL IsServiceSecretProperty(LPCSTR lpszServiceName, ULONG ulPropTag) {
  return mapirt::IsSecretProperty(lpszServiceName ? lpszServiceName : "", ulPropTag);
}

// The out pointer is cleared before the flag and initialization checks, so the caller sees null on
// every failure after the pointer check. No flags are accepted.
HRESULT MAPIAdminProfiles(ULONG ulFlags, LPPROFADMIN* lppProfAdmin) {
  if (!lppProfAdmin) return MAPI_E_INVALID_PARAMETER;
  *lppProfAdmin = nullptr;
  if (ulFlags) return MAPI_E_UNKNOWN_FLAGS;
  if (!mapirt::MapiInitialized()) return MAPI_E_NOT_INITIALIZED;
  *lppProfAdmin = MakeComObject<mapirt::ProfAdmin>().Detach();
  return S_OK;
}
