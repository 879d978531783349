// A plug-in that calls the platform from inside a module of its own.
#include "platform/com/classtable.h"
#include "platform/mapi/mapiutil.h"
#include "platform/pst/pst.h"
#include "platform/ui/msgbox.h"
#include "platform/win/library.h"

ARVOLIN_EXPORT HRESULT ProbeCreateInstance(const CLSID* clsid, IUnknown** out) {
  return CoCreateInstance(*clsid, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(out));
}

ARVOLIN_EXPORT int ProbeMessageBox(const char* text) { return MessageBoxA(nullptr, text, "Probe", MB_OKCANCEL); }

// Creates a folder below the IPM subtree of the store at path, opening the store itself.
ARVOLIN_EXPORT HRESULT ProbeCreateFolder(const char* path, const char* name) {
  LPMDB store = nullptr;
  HRESULT hr = pst::OpenLocalStore(path, 0, &store);
  if (FAILED(hr)) return hr;
  LPSPropValue ipm = nullptr;
  hr = HrGetOneProp(store, PR_IPM_SUBTREE_ENTRYID, &ipm);
  LPMAPIFOLDER folder = nullptr;
  ULONG type = 0;
  if (SUCCEEDED(hr))
    hr = store->OpenEntry(ipm->Value.bin.cb, reinterpret_cast<LPENTRYID>(ipm->Value.bin.lpb), nullptr, MAPI_MODIFY,
                          &type, reinterpret_cast<LPUNKNOWN*>(&folder));
  LPMAPIFOLDER created = nullptr;
  if (SUCCEEDED(hr))
    hr = folder->CreateFolder(FOLDER_GENERIC, const_cast<char*>(name), nullptr, nullptr, 0, &created);
  if (created) created->Release();
  if (folder) folder->Release();
  MAPIFreeBuffer(ipm);
  store->Release();
  return hr;
}

// Not marked for export: the host must not see it.
extern "C" int ProbeHiddenHelper() { return 1; }
