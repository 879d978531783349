/*
 * Keeps a profile's services and providers in its profile sections and turns them into table rows.
 * A provider's section is one whose PR_PROVIDER_UID equals its own section UID and whose 16-byte
 * PR_SERVICE_UID names its service. The order of services is kept as concatenated UIDs in
 * PR_SERVICES of the global section. LoadServices rebuilds the whole model from the sections on
 * every call, and the Find, Add and MakeDefaultStore functions each start from a fresh load, so
 * nothing is held between calls. ServiceRow, ProviderRow and StoreRow then build the rows that the
 * profile's tables show.
 */
#include "platform/mapiruntime/model.h"

#include <algorithm>

#include "platform/mapi/mapispi.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapix.h"
#include "platform/mapiruntime/entryid.h"
#include "platform/mapiruntime/profiles.h"
#include "platform/mapiruntime/profsect.h"

namespace mapirt {

namespace {

// Splits the packed value into 16-byte UIDs. A missing value gives an empty list, and a trailing
// piece shorter than 16 bytes is dropped: 40 bytes give two UIDs.
std::vector<Uid> UidList(const std::optional<std::string>& bytes) {
  std::vector<Uid> out;
  if (!bytes) return out;
  for (size_t i = 0; i + 16 <= bytes->size(); i += 16) out.push_back(UidFromBytes(bytes->data() + i));
  return out;
}

// The inverse of UidList: each UID's 16 bytes, concatenated in list order.
std::string UidListBytes(const std::vector<Uid>& uids) {
  std::string out;
  for (const auto& u : uids) out += UidBytes(u);
  return out;
}

// The stand-in store entry ID of a provider that has not written its own yet.
std::string StandInStoreId(const ProviderInfo& p) {
  // Four zero bytes followed by the provider's UID, wrapped with its library name.
  // FindStoreProvider rebuilds this same value to recognise a provider by an ID handed out
  // earlier.
  return WrapStoreId(p.library(), std::string(4, '\0') + UidBytes(p.uid));
}

// stable_partition moves only the service-name property to the front and keeps the other values in
// the order they were given.
HRESULT WriteRow(const std::string& profile, const Uid& uid, Row values) {
  // The service name first: it decides which of the values are secrets.
  std::stable_partition(values.begin(), values.end(),
                        [](const Prop& p) { return PROP_ID(p.tag) == PROP_ID(PR_SERVICE_NAME); });
  return WriteSection(profile, uid, values);
}

}  // namespace

// A section without PR_RESOURCE_TYPE counts as not a store, and one without PR_DEFAULT_STORE
// counts as not the default.
bool ProviderInfo::isStore() const { return LongOf(values, PR_RESOURCE_TYPE).value_or(0) == MAPI_STORE_PROVIDER; }
bool ProviderInfo::isDefaultStore() const { return LongOf(values, PR_DEFAULT_STORE).value_or(0) != 0; }
std::string ProviderInfo::library() const { return StringOf(values, PR_PROVIDER_DLL_NAME); }

std::string ProviderInfo::storeEntryId() const {
  if (auto e = BinaryOf(values, PR_ENTRYID); e && !e->empty()) return *e;
  if (auto e = BinaryOf(values, PR_STORE_ENTRYID); e && !e->empty()) return *e;
  return StandInStoreId(*this);
}

bool ServiceInfo::holdsDefaultStore() const {
  return std::any_of(providers.begin(), providers.end(), [](const ProviderInfo& p) { return p.isDefaultStore(); });
}

// Works in two passes. The first collects every provider section except the global one. The second
// walks PR_SERVICES in order and gives each listed service the providers that name it.
std::vector<ServiceInfo> LoadServices(const std::string& profile) {
  Row global = ReadSection(profile, kGlobalSectionUid);
  std::vector<ServiceInfo> services;
  std::vector<ProviderInfo> providers;
  for (const Uid& uid : ProfileStore::Sections(profile)) {
    if (uid == kGlobalSectionUid) continue;
    Row values = ReadSection(profile, uid);
    auto own = BinaryOf(values, PR_PROVIDER_UID);
    auto service = BinaryOf(values, PR_SERVICE_UID);
    // A section only counts as a provider when it names itself as the provider and names a
    // well-formed service UID. A service section, whose PR_PROVIDER_UID is absent, is therefore
    // never taken as a provider.
    if (own && own->size() == 16 && UidFromBytes(own->data()) == uid && service && service->size() == 16) {
      providers.push_back({uid, UidFromBytes(service->data()), std::move(values)});
    }
  }
  for (const Uid& uid : UidList(BinaryOf(global, PR_SERVICES))) {
    ServiceInfo s;
    s.uid = uid;
    s.values = ReadSection(profile, uid);
    // A UID in PR_SERVICES whose section reads as empty is skipped, and its providers are not
    // shown either.
    if (s.values.empty()) continue;
    for (const auto& p : providers)
      if (p.service == uid) s.providers.push_back(p);
    // A missing ordinal counts as 0. Ties keep the order in which ProfileStore::Sections returned
    // the sections.
    std::stable_sort(s.providers.begin(), s.providers.end(), [](const ProviderInfo& a, const ProviderInfo& b) {
      return LongOf(a.values, PR_PROVIDER_ORDINAL).value_or(0) < LongOf(b.values, PR_PROVIDER_ORDINAL).value_or(0);
    });
    services.push_back(std::move(s));
  }
  return services;
}

// Only services reachable through PR_SERVICES can be found, because the search goes through
// LoadServices.
std::optional<ServiceInfo> FindService(const std::string& profile, const Uid& service) {
  for (auto& s : LoadServices(profile))
    if (s.uid == service) return s;
  return std::nullopt;
}

std::optional<ProviderInfo> FindProvider(const std::string& profile, const Uid& provider) {
  for (auto& s : LoadServices(profile))
    for (auto& p : s.providers)
      if (p.uid == provider) return p;
  return std::nullopt;
}

std::optional<ProviderInfo> FindStoreProvider(const std::string& profile, std::string_view entryId) {
  for (auto& s : LoadServices(profile))
    for (auto& p : s.providers) {
      if (!p.isStore()) continue;
      for (ULONG tag : {PR_ENTRYID, PR_STORE_ENTRYID})
        if (auto e = BinaryOf(p.values, tag); e && SameIgnoringFlags(*e, entryId)) return p;
      if (SameIgnoringFlags(StandInStoreId(p), entryId)) return p;
    }
  return std::nullopt;
}

// The steps run in order: the service section, then its place at the end of PR_SERVICES, then each
// provider. If writing the order fails, the new service section is deleted. If a provider fails,
// RemoveService drops the service, the providers already made and its order entry. *serviceUid is
// set only on success.
HRESULT AddService(const std::string& profile, const InfService& service, const std::string& displayName,
                   Uid* serviceUid) {
  Uid uid = NewUid();
  Row values = service.props;
  Put(values, MakeString(PR_SERVICE_NAME, service.name));
  Put(values, MakeBinary(PR_SERVICE_UID, UidBytes(uid)));
  // An empty display name leaves whatever display name the catalogue section gave, if any.
  if (!displayName.empty()) Put(values, MakeString(PR_DISPLAY_NAME, displayName));
  if (HRESULT hr = WriteRow(profile, uid, values); FAILED(hr)) return hr;
  Row global = ReadSection(profile, kGlobalSectionUid);
  auto order = UidList(BinaryOf(global, PR_SERVICES));
  order.push_back(uid);
  if (HRESULT hr = WriteSection(profile, kGlobalSectionUid, {MakeBinary(PR_SERVICES, UidListBytes(order))}); FAILED(hr)) {
    ProfileStore::DeleteSection(profile, uid);
    return hr;
  }
  for (const auto& p : service.providers) {
    Uid ignored;
    // Catalogue providers get no extra values, only their section's property lines.
    if (HRESULT hr = AddProvider(profile, uid, service.name, p, 0, nullptr, &ignored); FAILED(hr)) {
      RemoveService(profile, uid);
      return hr;
    }
  }
  *serviceUid = uid;
  return S_OK;
}

// ordinal is the number of providers this service already has, so the first provider gets 0 and
// the next gets 1. haveDefault looks across every service in the profile.
HRESULT AddProvider(const std::string& profile, const Uid& service, const std::string& serviceName,
                    const InfProvider& provider, ULONG cValues, const SPropValue* values, Uid* providerUid) {
  Uid uid = NewUid();
  ULONG ordinal = 0;
  bool haveDefault = false;
  for (const auto& s : LoadServices(profile))
    for (const auto& p : s.providers) {
      if (p.service == service) ++ordinal;
      haveDefault = haveDefault || p.isDefaultStore();
    }
  Row row = provider.props;
  for (ULONG i = 0; i < cValues; ++i) {
    Prop p;
    // Caller values of type PT_ERROR, and values that fromSPropValue cannot convert, are dropped.
    // The rest are put after the catalogue properties.
    if (PROP_TYPE(values[i].ulPropTag) != PT_ERROR && pst::fromSPropValue(values[i], p)) Put(row, std::move(p));
  }
  Put(row, MakeString(PR_SERVICE_NAME, serviceName));
  Put(row, MakeBinary(PR_SERVICE_UID, UidBytes(service)));
  Put(row, MakeBinary(PR_PROVIDER_UID, UidBytes(uid)));
  Put(row, MakeLong(PR_PROVIDER_ORDINAL, static_cast<LONG>(ordinal)));
  // A provider becomes the default store only when it is a store, its resource flags carry
  // STATUS_DEFAULT_STORE, and no provider in the profile is the default yet. A second eligible
  // store therefore gets FALSE.
  bool store = LongOf(row, PR_RESOURCE_TYPE).value_or(0) == MAPI_STORE_PROVIDER;
  bool eligible = (LongOf(row, PR_RESOURCE_FLAGS).value_or(0) & STATUS_DEFAULT_STORE) != 0;
  Put(row, MakeBool(PR_DEFAULT_STORE, store && eligible && !haveDefault));
  if (HRESULT hr = WriteRow(profile, uid, row); FAILED(hr)) return hr;
  *providerUid = uid;
  return S_OK;
}

// Only the provider's own section goes. The service and the other providers stay.
HRESULT RemoveProvider(const std::string& profile, const Uid& provider) {
  return ProfileStore::DeleteSection(profile, provider);
}

// The service section carries PR_SERVICE_UID equal to its own UID, so this loop deletes it
// together with its providers. The first failed delete returns at once and leaves PR_SERVICES as
// it was.
HRESULT RemoveService(const std::string& profile, const Uid& service) {
  for (const Uid& uid : ProfileStore::Sections(profile)) {
    Row values = ReadSection(profile, uid);
    auto owner = BinaryOf(values, PR_SERVICE_UID);
    if (owner && owner->size() == 16 && UidFromBytes(owner->data()) == service)
      if (HRESULT hr = ProfileStore::DeleteSection(profile, uid); FAILED(hr)) return hr;
  }
  Row global = ReadSection(profile, kGlobalSectionUid);
  auto order = UidList(BinaryOf(global, PR_SERVICES));
  // Every occurrence of the UID is removed from the order.
  std::erase(order, service);
  return WriteSection(profile, kGlobalSectionUid, {MakeBinary(PR_SERVICES, UidListBytes(order))});
}

// Only stores whose flag differs are written. When no store provider has that UID, each store that
// was the default is cleared and MAPI_E_NOT_FOUND is returned.
HRESULT MakeDefaultStore(const std::string& profile, const Uid& provider) {
  bool found = false;
  for (const auto& s : LoadServices(profile))
    for (const auto& p : s.providers)
      if (p.isStore()) {
        bool mine = p.uid == provider;
        found = found || mine;
        if (mine != p.isDefaultStore())
          if (HRESULT hr = WriteSection(profile, p.uid, {MakeBool(PR_DEFAULT_STORE, mine)}); FAILED(hr)) return hr;
      }
  return found ? S_OK : MAPI_E_NOT_FOUND;
}

const std::vector<ULONG> kServiceColumns = {PR_INSTANCE_KEY,     PR_SERVICE_UID,       PR_SERVICE_NAME,
                                            PR_DISPLAY_NAME,     PR_RESOURCE_FLAGS,    PR_SERVICE_DLL_NAME,
                                            PR_SERVICE_ENTRY_NAME};
const std::vector<ULONG> kProviderColumns = {PR_INSTANCE_KEY,      PR_PROVIDER_UID,     PR_SERVICE_UID,
                                             PR_SERVICE_NAME,      PR_DISPLAY_NAME,     PR_PROVIDER_DISPLAY,
                                             PR_PROVIDER_DLL_NAME, PR_RESOURCE_TYPE,    PR_RESOURCE_FLAGS,
                                             PR_PROVIDER_ORDINAL};
const std::vector<ULONG> kStoreColumns = {PR_INSTANCE_KEY,  PR_ENTRYID,       PR_RECORD_KEY,     PR_DISPLAY_NAME,
                                          PR_PROVIDER_DISPLAY, PR_RESOURCE_FLAGS, PR_DEFAULT_STORE, PR_MDB_PROVIDER,
                                          PR_SERVICE_UID,   PR_PROVIDER_UID,   PR_OBJECT_TYPE,    PR_RESOURCE_TYPE};

namespace {
// Copies only the PT_STRING8 form of the tag. The row is left without the tag when the section
// does not hold it.
void CopyText(Row& row, const Row& from, ULONG tag) {
  if (const Prop* p = Find(from, CHANGE_PROP_TYPE(tag, PT_STRING8))) Put(row, *p);
}
}  // namespace

Row ServiceRow(const ServiceInfo& s) {
  Row row;
  Put(row, MakeBinary(PR_INSTANCE_KEY, UidBytes(s.uid)));
  Put(row, MakeBinary(PR_SERVICE_UID, UidBytes(s.uid)));
  for (ULONG tag : {PR_SERVICE_NAME, PR_DISPLAY_NAME, PR_SERVICE_DLL_NAME, PR_SERVICE_ENTRY_NAME}) CopyText(row, s.values, tag);
  // A SERVICE_DEFAULT_STORE bit stored in the section is ignored; it is set again only when one of
  // the service's providers is the default store.
  ULONG flags = static_cast<ULONG>(LongOf(s.values, PR_RESOURCE_FLAGS).value_or(0)) & ~SERVICE_DEFAULT_STORE;
  if (s.holdsDefaultStore()) flags |= SERVICE_DEFAULT_STORE;
  Put(row, MakeLong(PR_RESOURCE_FLAGS, static_cast<LONG>(flags)));
  return row;
}

Row ProviderRow(const ServiceInfo& s, const ProviderInfo& p) {
  Row row;
  Put(row, MakeBinary(PR_INSTANCE_KEY, UidBytes(p.uid)));
  Put(row, MakeBinary(PR_PROVIDER_UID, UidBytes(p.uid)));
  Put(row, MakeBinary(PR_SERVICE_UID, UidBytes(s.uid)));
  Put(row, MakeString(PR_SERVICE_NAME, s.name()));
  for (ULONG tag : {PR_DISPLAY_NAME, PR_PROVIDER_DISPLAY, PR_PROVIDER_DLL_NAME}) CopyText(row, p.values, tag);
  // A provider without a display name of its own shows the service's display name.
  if (!Find(row, PR_DISPLAY_NAME)) CopyText(row, s.values, PR_DISPLAY_NAME);
  Put(row, MakeLong(PR_RESOURCE_TYPE, LongOf(p.values, PR_RESOURCE_TYPE).value_or(0)));
  // The STATUS_DEFAULT_STORE bit always follows PR_DEFAULT_STORE rather than the stored flags.
  ULONG flags = static_cast<ULONG>(LongOf(p.values, PR_RESOURCE_FLAGS).value_or(0)) & ~STATUS_DEFAULT_STORE;
  if (p.isDefaultStore()) flags |= STATUS_DEFAULT_STORE;
  Put(row, MakeLong(PR_RESOURCE_FLAGS, static_cast<LONG>(flags)));
  Put(row, MakeLong(PR_PROVIDER_ORDINAL, LongOf(p.values, PR_PROVIDER_ORDINAL).value_or(0)));
  return row;
}

Row StoreRow(const ServiceInfo& s, const ProviderInfo& p) {
  Row row = ProviderRow(s, p);
  Put(row, MakeBinary(PR_ENTRYID, p.storeEntryId()));
  // Without a stored record key, the provider's UID bytes stand in for it. PR_MDB_PROVIDER is
  // added only when the section holds one.
  Put(row, MakeBinary(PR_RECORD_KEY, BinaryOf(p.values, PR_RECORD_KEY).value_or(UidBytes(p.uid))));
  Put(row, MakeBool(PR_DEFAULT_STORE, p.isDefaultStore()));
  if (auto mdb = BinaryOf(p.values, PR_MDB_PROVIDER)) Put(row, MakeBinary(PR_MDB_PROVIDER, *mdb));
  Put(row, MakeLong(PR_OBJECT_TYPE, MAPI_STORE));
  return row;
}

}  // namespace mapirt
