// The entry points of the provider's plug-in module, with C linkage: the store provider
// entry, the message service and profile wizard entries, and the MAPISVC.INF maintenance of
// the installer. The plug-in exports these and nothing else.
#pragma once

#include "platform/mapi/mapispi.h"

using WIZARDPROC = LONG_PTR (*)(HWND window, UINT msg, WPARAM wParam, LPARAM lParam);

extern "C" {

// MAPI's message store provider entry (MSPROVIDERINIT). Always reports the provider's SPI
// version; MAPI_E_VERSION for an older MAPI.
HRESULT MSProviderInit(LPVOID hInstance, LPMALLOC lpMalloc, LPALLOCATEBUFFER lpAllocateBuffer,
                       LPALLOCATEMORE lpAllocateMore, LPFREEBUFFER lpFreeBuffer, ULONG ulFlags, ULONG ulMAPIVer,
                       ULONG* lpulProviderVer, LPMSPROVIDER* lppMSProvider);

// MAPI's message service entry (MSGSERVICEENTRY): creating and configuring the service.
// SERVICE_UI_ALWAYS opens the settings dialog even for a service that names no account yet; a
// dialog left with Cancel gives MAPI_E_USER_CANCEL and changes nothing. A login that does not
// pass the connection test gives MAPI_E_LOGON_FAILED, its reason (the server's words where
// there are some) in the extended error.
HRESULT ServiceEntry(LPVOID hInstance, LPMALLOC lpMalloc, LPMAPISUP lpMAPISup, ULONG_PTR ulUIParam, ULONG ulFlags,
                     ULONG ulContext, ULONG cValues, LPSPropValue lpProps, LPPROVIDERADMIN lpProviderAdmin,
                     LPMAPIERROR* lppMapiError);

// The profile wizard entry: a resource name and a procedure that answers every message with 0.
HRESULT WizardEntry(LPVOID hInstance, LPTSTR* lpszResourceName, WIZARDPROC* lppWizardProc, LPMAPIPROP lpMapiProp,
                    LPVOID lpMapiSupportObject);

// Merges the service's sections into MAPISVC.INF: 0 merged, 1 no MAPISVC.INF found, -1 the
// section names could not be loaded.
LONG DllMergeInf();
// The same merge for installers that call it so; always 0.
LONG Commit(LONG unused);
// Removes the service's sections (keeping backups) and offers to remove the profiles' services:
// 0 when nothing is left to remove, else 1.
LONG DllUninstall();
// DllUninstall for installers that call it so; always 0.
LONG Uninstall(LONG unused);

}  // extern "C"

// The same entry points as functions of the provider library: the plug-in's exports forward to
// them, and the provider's own tests call them in process.
using WIZARDENTRY = HRESULT(LPVOID hInstance, LPTSTR* lpszResourceName, WIZARDPROC* lppWizardProc,
                            LPMAPIPROP lpMapiProp, LPVOID lpMapiSupportObject);
namespace pelmora {
MSPROVIDERINIT MSProviderInit;
MSGSERVICEENTRY ServiceEntry;
WIZARDENTRY WizardEntry;
LONG DllMergeInf();
LONG DllUninstall();
}  // namespace pelmora
