// The services and providers of a profile as its sections hold them (profiles.h), and the
// rows of the tables that show them.
#pragma once

#include "platform/mapiruntime/common.h"
#include "platform/mapiruntime/mapisvc.h"

namespace mapirt {

struct ProviderInfo {
  Uid uid{};
  Uid service{};
  Row values;
  bool isStore() const;
  bool isDefaultStore() const;
  std::string library() const;  // PR_PROVIDER_DLL_NAME
  // What the store is known by: PR_ENTRYID (or PR_STORE_ENTRYID) of the section, else the
  // runtime's stand-in that names the provider until it has written one.
  std::string storeEntryId() const;
};

struct ServiceInfo {
  Uid uid{};
  Row values;
  std::vector<ProviderInfo> providers;
  std::string name() const { return StringOf(values, PR_SERVICE_NAME); }
  bool holdsDefaultStore() const;
};

// Services in the order they were created, each with its providers in their order.
std::vector<ServiceInfo> LoadServices(const std::string& profile);
std::optional<ServiceInfo> FindService(const std::string& profile, const Uid& service);
std::optional<ProviderInfo> FindProvider(const std::string& profile, const Uid& provider);
// The store provider that the entry ID names: its section's entry ID (flag bytes aside) or the
// runtime's stand-in for a provider that has written none yet.
std::optional<ProviderInfo> FindStoreProvider(const std::string& profile, std::string_view entryId);

// Makes the sections of a new service from its catalogue entry; the service becomes the last
// one. A store provider that may be the default store becomes it when there is none.
HRESULT AddService(const std::string& profile, const InfService& service, const std::string& displayName,
                   Uid* serviceUid);
// Adds a provider to a service from a catalogue section.
HRESULT AddProvider(const std::string& profile, const Uid& service, const std::string& serviceName,
                    const InfProvider& provider, ULONG cValues, const SPropValue* values, Uid* providerUid);
// Removes the sections of a service and of its providers.
HRESULT RemoveService(const std::string& profile, const Uid& service);
HRESULT RemoveProvider(const std::string& profile, const Uid& provider);
// Makes the store provider the profile's default store (and no other).
HRESULT MakeDefaultStore(const std::string& profile, const Uid& provider);

// Table rows.
Row ServiceRow(const ServiceInfo& s);
Row ProviderRow(const ServiceInfo& s, const ProviderInfo& p);
Row StoreRow(const ServiceInfo& s, const ProviderInfo& p);
extern const std::vector<ULONG> kServiceColumns;
extern const std::vector<ULONG> kProviderColumns;
extern const std::vector<ULONG> kStoreColumns;

}  // namespace mapirt
