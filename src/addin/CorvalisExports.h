// The add-in module's entry points; the plug-in's export file forwards to these.
#pragma once

#include "platform/com/guid.h"
#include "platform/outlook/exchext.h"

namespace corvalis {

// A new extension object (one reference); null when memory runs out. Clears the page-busy flag.
LPEXCHEXT ExchEntryPoint();
// Registers nothing: the mail client's extension entry is made outside the module.
HRESULT DllRegisterServer();
// Deletes the mail client's cache of extension registrations (it rebuilds it); S_OK always.
HRESULT DllUnregisterServer();
// The module serves no COM classes.
HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv);
// S_OK once no extension object of the module is alive.
HRESULT DllCanUnloadNow();

}  // namespace corvalis
