/*
 * Module entry points: the extension entry hands out a fresh extension object, unregistering
 * deletes the client's cached extension list under the local application-data folder, and
 * unloading waits until no extension object is alive.
 */
#include "addin/CorvalisExports.h"

#include "addin/CorvalisApp.h"
#include "addin/CorvalisExt.h"
#include "platform/win/folders.h"
#include "platform/win/path.h"

#include <cstdio>
#include <new>

namespace corvalis {

LPEXCHEXT ExchEntryPoint() {
  CCorvalisApp::Instance().SetPageBusy(false);
  return new (std::nothrow) CCorvalisExt();
}

HRESULT DllRegisterServer() { return S_OK; }

HRESULT DllUnregisterServer() {
  char folder[MAX_PATH] = {};
  // If the folder path can't be found, nothing is removed and S_OK is still returned.
  if (SHGetFolderPathA(nullptr, CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, folder) == S_OK) {
    std::string cache = PathJoin(PathJoin(PathJoin(folder, "Microsoft"), "Outlook"), "extend.dat");
    std::remove(cache.c_str());
  }
  return S_OK;
}

HRESULT DllGetClassObject(REFCLSID, REFIID, LPVOID* ppv) {
  if (ppv) *ppv = nullptr;
  return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT DllCanUnloadNow() { return CCorvalisExt::LiveObjects() == 0 ? S_OK : S_FALSE; }

}  // namespace corvalis
