// The store provider's entry: the SPI version check, the module's allocators and one provider
// object for each call; and the installer's entries, which maintain MAPISVC.INF.
#include <new>

#include "Pelmora/base/ProviderModule.h"
#include "Pelmora/provider/ClientProvider.h"
#include "Pelmora/provider/PelmoraExports.h"
#include "Pelmora/setup/MapiSvcInf.h"
#include "platform/mapi/mapicode.h"

namespace pelmora {

HRESULT MSProviderInit(LPVOID /*hInstance*/, LPMALLOC /*lpMalloc*/, LPALLOCATEBUFFER allocateBuffer,
                       LPALLOCATEMORE allocateMore, LPFREEBUFFER freeBuffer, ULONG /*flags*/, ULONG mapiVersion,
                       ULONG* providerVersion, LPMSPROVIDER* provider) {
  CriticalSectionLock lock(DllLock());
  if (providerVersion) *providerVersion = CURRENT_SPI_VERSION;
  if (mapiVersion < CURRENT_SPI_VERSION) return MAPI_E_VERSION;
  if (!provider || !allocateBuffer || !allocateMore || !freeBuffer) return E_INVALIDARG;
  HRESULT hr = ProviderApp().SaveMapiAllocators(allocateBuffer, allocateMore, freeBuffer);
  if (FAILED(hr)) return hr;
  *provider = nullptr;
  try {
    *provider = new CClientProvider();  // owned by its reference count
  } catch (const std::bad_alloc&) {
    ProviderApp().DestroyPrivateHeap();
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

LONG DllMergeInf() { return MergeServiceInf(); }
LONG DllUninstall() { return RemoveServiceInf(); }

}  // namespace pelmora
