/*
 * Keeps a process-wide table of registered class objects and local-server connectors behind one
 * mutex. CoRegisterClassObject adds an entry under a fresh cookie that CoRevokeClassObject later
 * removes. CoGetClassObject and CoCreateInstance look objects up by CLSID and context, and
 * CoCreateInstance falls back to a registered connector when the caller allows a local server.
 */
#include "platform/com/classtable.h"

#include "platform/com/comptr.h"

#include <map>
#include <mutex>
#include <vector>

namespace {

struct ClassEntry {
  DWORD cookie;
  CLSID clsid;
  CLSCTX context;
  ComPtr<IUnknown> object;
};

struct GuidLess {
  // Plain byte order, used only to key the connector map.
  bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }
};

struct ClassTable {
  std::mutex lock;
  std::vector<ClassEntry> classes;
  std::map<CLSID, LocalServerConnector, GuidLess> connectors;
  // Cookies start at 1 and each registration takes the next value.
  DWORD nextCookie = 1;
};

ClassTable& Table() {
  static ClassTable table;
  return table;
}

ComPtr<IUnknown> FindClassObject(REFCLSID clsid, CLSCTX context) {
  ClassTable& t = Table();
  std::lock_guard<std::mutex> hold(t.lock);
  for (const auto& e : t.classes) {
    // The context is a bit mask, so any shared bit matches; when a CLSID is registered twice, the
    // earliest matching registration wins.
    if (IsEqualGUID(e.clsid, clsid) && (e.context & context)) return e.object;
  }
  return {};
}

LocalServerConnector FindConnector(REFCLSID clsid) {
  ClassTable& t = Table();
  std::lock_guard<std::mutex> hold(t.lock);
  auto it = t.connectors.find(clsid);
  return it == t.connectors.end() ? LocalServerConnector{} : it->second;
}

}  // namespace

HRESULT CoRegisterClassObject(REFCLSID rclsid, IUnknown* pUnk, CLSCTX dwClsContext, DWORD, DWORD* lpdwRegister) {
  if (!pUnk || !lpdwRegister) return E_INVALIDARG;
  ClassTable& t = Table();
  std::lock_guard<std::mutex> hold(t.lock);
  DWORD cookie = t.nextCookie++;
  t.classes.push_back({cookie, rclsid, dwClsContext, ComPtr<IUnknown>(pUnk)});
  *lpdwRegister = cookie;
  return S_OK;
}

HRESULT CoRevokeClassObject(DWORD dwRegister) {
  ComPtr<IUnknown> released;  // released outside the lock: its destructor may call back in
  {
    ClassTable& t = Table();
    std::lock_guard<std::mutex> hold(t.lock);
    for (auto it = t.classes.begin(); it != t.classes.end(); ++it) {
      if (it->cookie == dwRegister) {
        // The object is moved out so that, on return, the lock guard is destroyed before released
        // and the final release runs unlocked.
        released = std::move(it->object);
        t.classes.erase(it);
        return S_OK;
      }
    }
  }
  return E_INVALIDARG;
}

HRESULT CoGetClassObject(REFCLSID rclsid, CLSCTX dwClsContext, void*, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  ComPtr<IUnknown> object = FindClassObject(rclsid, dwClsContext);
  if (!object) return REGDB_E_CLASSNOTREG;
  return object->QueryInterface(riid, ppv);
}

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, CLSCTX dwClsContext, REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // A registered class object is tried first; the connector is consulted only when none matches
  // the context.
  if (ComPtr<IUnknown> object = FindClassObject(rclsid, dwClsContext)) {
    ComPtr<IClassFactory> factory;
    HRESULT hr = object.As(IID_IClassFactory, &factory);
    if (FAILED(hr)) return hr;
    return factory->CreateInstance(pUnkOuter, riid, ppv);
  }
  if (dwClsContext & CLSCTX_LOCAL_SERVER) {
    if (LocalServerConnector connect = FindConnector(rclsid)) {
      if (pUnkOuter) return CLASS_E_NOAGGREGATION;
      return connect(riid, ppv);
    }
  }
  return REGDB_E_CLASSNOTREG;
}

HRESULT OleRun(IUnknown* pUnknown) { return pUnknown ? S_OK : E_INVALIDARG; }

void CoRegisterLocalServerConnector(REFCLSID rclsid, LocalServerConnector connector) {
  ClassTable& t = Table();
  std::lock_guard<std::mutex> hold(t.lock);
  // An empty connector unregisters the CLSID.
  if (connector) {
    t.connectors[rclsid] = std::move(connector);
  } else {
    t.connectors.erase(rclsid);
  }
}
