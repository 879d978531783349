// The entry points of libpelmora.so, the only names the module shows: each forwards to the
// provider library.
#include "Pelmora/provider/PelmoraExports.h"
#include "platform/win/library.h"

// The MAPI provider entry point: every argument passes through unchanged, and the provider
// library's HRESULT is returned as it stands.
ARVOLIN_EXPORT HRESULT MSProviderInit(LPVOID hInstance, LPMALLOC lpMalloc, LPALLOCATEBUFFER lpAllocateBuffer,
                                      LPALLOCATEMORE lpAllocateMore, LPFREEBUFFER lpFreeBuffer, ULONG ulFlags,
                                      ULONG ulMAPIVer, ULONG* lpulProviderVer, LPMSPROVIDER* lppMSProvider) {
  return pelmora::MSProviderInit(hInstance, lpMalloc, lpAllocateBuffer, lpAllocateMore, lpFreeBuffer, ulFlags,
                                 ulMAPIVer, lpulProviderVer, lppMSProvider);
}

// The profile service entry, forwarded with the same arguments and result.
ARVOLIN_EXPORT HRESULT ServiceEntry(LPVOID hInstance, LPMALLOC lpMalloc, LPMAPISUP lpMAPISup, ULONG_PTR ulUIParam,
                                    ULONG ulFlags, ULONG ulContext, ULONG cValues, LPSPropValue lpProps,
                                    LPPROVIDERADMIN lpProviderAdmin, LPMAPIERROR* lppMapiError) {
  return pelmora::ServiceEntry(hInstance, lpMalloc, lpMAPISup, ulUIParam, ulFlags, ulContext, cValues, lpProps,
                               lpProviderAdmin, lppMapiError);
}

// The out-pointers for the resource name and wizard procedure are handed on unchanged to the
// provider library.
ARVOLIN_EXPORT HRESULT WizardEntry(LPVOID hInstance, LPTSTR* lpszResourceName, WIZARDPROC* lppWizardProc,
                                   LPMAPIPROP lpMapiProp, LPVOID lpMapiSupportObject) {
  return pelmora::WizardEntry(hInstance, lpszResourceName, lppWizardProc, lpMapiProp, lpMapiSupportObject);
}

ARVOLIN_EXPORT LONG DllMergeInf() { return pelmora::DllMergeInf(); }

// Calls the same routine as DllMergeInf but discards its result and always returns 0; the LONG
// argument is ignored.
ARVOLIN_EXPORT LONG Commit(LONG) {
  pelmora::DllMergeInf();
  return 0;
}

ARVOLIN_EXPORT LONG DllUninstall() { return pelmora::DllUninstall(); }

// Likewise for DllUninstall: the argument is unused, and 0 is returned whatever the uninstall
// reports.
ARVOLIN_EXPORT LONG Uninstall(LONG) {
  pelmora::DllUninstall();
  return 0;
}
