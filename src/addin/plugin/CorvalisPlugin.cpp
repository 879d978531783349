// The entry points of libcorvalis.so, the only names the module shows: each forwards to the
// add-in library.
#include "addin/CorvalisExports.h"
#include "platform/win/library.h"

ARVOLIN_EXPORT LPEXCHEXT ExchEntryPoint() { return corvalis::ExchEntryPoint(); }
ARVOLIN_EXPORT HRESULT DllRegisterServer() { return corvalis::DllRegisterServer(); }
ARVOLIN_EXPORT HRESULT DllUnregisterServer() { return corvalis::DllUnregisterServer(); }
ARVOLIN_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  return corvalis::DllGetClassObject(rclsid, riid, ppv);
}
ARVOLIN_EXPORT HRESULT DllCanUnloadNow() { return corvalis::DllCanUnloadNow(); }
