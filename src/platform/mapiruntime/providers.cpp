/*
 * Loads provider libraries by name into a process-wide map that never drops an entry, and calls
 * their entry points. Get resolves names without regard to case; the built-in store's name gets a
 * ProviderLibrary with no SharedLibrary, whose calls go to PstServiceEntry and PstProviderInit
 * instead. Provider keeps only a weak pointer to the ProviderInstance it made, so one IMSProvider
 * is shared by all current holders and MSProviderInit runs again after the last holder releases
 * it.
 */
#include "platform/mapiruntime/providers.h"

#include <cstdio>
#include <map>
#include <mutex>

#include "platform/mapi/mapiutil.h"
#include "platform/mapiruntime/mapisvc.h"
#include "platform/win/ascii.h"
#include "platform/win/library.h"

namespace mapirt {

ProviderInstance::~ProviderInstance() {
  ULONG flags = 0;
  // Shutdown runs before the ComPtr member releases the provider; the flags it returns are
  // ignored.
  if (provider_) provider_->Shutdown(&flags);
}

ProviderLibrary::ProviderLibrary(std::string name, std::shared_ptr<SharedLibrary> library)
    : name_(std::move(name)), library_(std::move(library)) {}

HINSTANCE ProviderLibrary::Instance() const { return library_ ? library_->Handle() : nullptr; }

// The key is lower-cased, so kPstLibrary must be lower case to match. A failed find or load is not
// stored, so the next call tries again; the first spelling of a name that succeeds is the one Name
// returns.
HRESULT ProviderLibrary::Get(const std::string& name, std::shared_ptr<ProviderLibrary>* out) {
  static std::mutex lock;
  static std::map<std::string, std::shared_ptr<ProviderLibrary>> loaded;
  std::lock_guard guard(lock);
  std::string key = AsciiToLower(name);
  if (auto it = loaded.find(key); it != loaded.end()) {
    *out = it->second;
    return S_OK;
  }
  std::shared_ptr<SharedLibrary> lib;
  if (key != kPstLibrary) {
    std::string file = FindPluginFile(name);
    if (file.empty()) return MAPI_E_NOT_FOUND;
    std::string error;
    lib = SharedLibrary::Load(file, &error);
    if (!lib) {
      std::fprintf(stderr, "MAPI: cannot load %s: %s\n", file.c_str(), error.c_str());
      return MAPI_E_CALL_FAILED;
    }
  }
  auto p = std::make_shared<ProviderLibrary>(name, std::move(lib));
  loaded[key] = p;
  *out = p;
  return S_OK;
}

HRESULT ProviderLibrary::ServiceEntry(const std::string& entryName, LPMAPISUP support, ULONG_PTR uiParam, ULONG flags,
                                      ULONG context, ULONG cValues, LPSPropValue props, LPPROVIDERADMIN admin,
                                      LPMAPIERROR* error) {
  // Without a loaded library the built-in entry is used and Instance is null.
  MSGSERVICEENTRY* entry = PstServiceEntry;
  if (library_) {
    entry = library_->Function<MSGSERVICEENTRY>(entryName.empty() ? "ServiceEntry" : entryName.c_str());
    if (!entry) return MAPI_E_NOT_FOUND;
  }
  return entry(Instance(), nullptr, support, uiParam, flags, context, cValues, props, admin, error);
}

// The mutex makes concurrent callers share one provider instead of each running MSProviderInit.
// The provider version it reports is not checked, and success with no provider object counts as
// failure.
HRESULT ProviderLibrary::Provider(std::shared_ptr<ProviderInstance>* out) {
  std::lock_guard guard(mutex_);
  if (auto p = provider_.lock()) {
    *out = p;
    return S_OK;
  }
  MSPROVIDERINIT* init = PstProviderInit;
  if (library_) {
    init = library_->Function<MSPROVIDERINIT>("MSProviderInit");
    if (!init) return MAPI_E_NOT_FOUND;
  }
  ULONG version = 0;
  LPMSPROVIDER raw = nullptr;
  HRESULT hr = init(Instance(), nullptr, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, 0, CURRENT_SPI_VERSION,
                    &version, &raw);
  if (FAILED(hr)) return hr;
  if (!raw) return MAPI_E_CALL_FAILED;
  auto p = std::make_shared<ProviderInstance>(ComPtr<IMSProvider>::Attach(raw));
  provider_ = p;
  *out = p;
  return S_OK;
}

}  // namespace mapirt
