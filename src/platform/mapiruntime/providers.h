// Provider libraries: a service's or store provider's library, loaded once per process and
// never unloaded (a provider's threads may outlive the logoff that released it). The local
// store's library "mspst.dll" is built in; any other name is found with FindPluginFile
// ("PELMORA.DLL" is libpelmora.so) and must export MSProviderInit and its service entry.
#pragma once

#include <functional>
#include <memory>

#include "platform/mapi/mapispi.h"
#include "platform/mapiruntime/common.h"

class SharedLibrary;

namespace mapirt {

// One provider object (from MSProviderInit). When the last holder lets go, the provider is
// shut down and released; the next user of the library gets a new one.
class ProviderInstance {
 public:
  explicit ProviderInstance(ComPtr<IMSProvider> provider) : provider_(std::move(provider)) {}
  ~ProviderInstance();
  IMSProvider* get() const { return provider_.get(); }

 private:
  ComPtr<IMSProvider> provider_;
};

class ProviderLibrary {
 public:
  // MAPI_E_NOT_FOUND when no library of that name is found; MAPI_E_CALL_FAILED (with a line
  // on stderr saying why) when it cannot be loaded.
  static HRESULT Get(const std::string& name, std::shared_ptr<ProviderLibrary>* out);

  bool BuiltIn() const { return !library_; }
  const std::string& Name() const { return name_; }
  HINSTANCE Instance() const;

  // Calls the message service entry of the library (entryName; "ServiceEntry" when empty).
  HRESULT ServiceEntry(const std::string& entryName, LPMAPISUP support, ULONG_PTR uiParam, ULONG flags,
                       ULONG context, ULONG cValues, LPSPropValue props, LPPROVIDERADMIN admin,
                       LPMAPIERROR* error);
  // The library's provider object; MSProviderInit runs when none is alive.
  HRESULT Provider(std::shared_ptr<ProviderInstance>* out);

  ProviderLibrary(std::string name, std::shared_ptr<SharedLibrary> library);

 private:
  std::string name_;
  std::shared_ptr<SharedLibrary> library_;  // null: built in
  std::mutex mutex_;
  std::weak_ptr<ProviderInstance> provider_;
};

// The built-in local store service (mspst.cpp).
HRESULT PstServiceEntry(LPVOID hInstance, LPMALLOC lpMalloc, LPMAPISUP lpMAPISup, ULONG_PTR ulUIParam, ULONG ulFlags,
                        ULONG ulContext, ULONG cValues, LPSPropValue lpProps, LPPROVIDERADMIN lpProviderAdmin,
                        LPMAPIERROR* lppMapiError);
HRESULT PstProviderInit(LPVOID hInstance, LPMALLOC lpMalloc, LPALLOCATEBUFFER lpAllocateBuffer,
                        LPALLOCATEMORE lpAllocateMore, LPFREEBUFFER lpFreeBuffer, ULONG ulFlags, ULONG ulMAPIVer,
                        ULONG* lpulProviderVer, LPMSPROVIDER* lppMSProvider);

}  // namespace mapirt
