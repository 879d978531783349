// Members that one area of the provider calls while another area is still building them.
// Each definition here answers the failure its caller copes with and names the area that
// replaces it; no test relies on one. The file goes away once every area has landed.

// ---- The provider object (the logon area replaces these with ClientProvider.cpp) ----------
// MSProviderInit hands one out; until the logon is built it counts references, answers its
// interfaces and refuses every logon.
#include <cstring>

#include "Pelmora/ClientProvider.h"
#include "Pelmora/ProviderModule.h"
#include "platform/mapi/mapicode.h"
#include "platform/mapi/mapiguid.h"

CClientProvider::CClientProvider() = default;

CClientProvider::~CClientProvider() { ProviderApp().DestroyPrivateHeap(); }

HRESULT CClientProvider::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_INVALIDARG;
  if (riid == IID_IMSProvider || riid == IID_IUnknown) {
    *ppv = static_cast<IMSProvider*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG CClientProvider::AddRef() {
  CriticalSectionLock hold(lock_);
  return static_cast<ULONG>(++refs_);
}

ULONG CClientProvider::Release() {
  LONG left;
  {
    CriticalSectionLock hold(lock_);
    left = --refs_;
  }
  if (left == 0) delete this;
  return static_cast<ULONG>(left);
}

HRESULT CClientProvider::Shutdown(ULONG*) { return S_OK; }

HRESULT CClientProvider::Logon(LPMAPISUP, ULONG_PTR, LPTSTR, ULONG, LPENTRYID, ULONG, LPCIID, ULONG*, LPBYTE*,
                               LPMAPIERROR*, LPMSLOGON* msLogon, LPMDB* mdb) {
  if (msLogon) *msLogon = nullptr;
  if (mdb) *mdb = nullptr;
  return MAPI_E_LOGON_FAILED;
}

HRESULT CClientProvider::SpoolerLogon(LPMAPISUP, ULONG_PTR, LPTSTR, ULONG, LPENTRYID, ULONG, LPCIID, ULONG, LPBYTE,
                                      LPMAPIERROR*, LPMSLOGON* msLogon, LPMDB* mdb) {
  if (msLogon) *msLogon = nullptr;
  if (mdb) *mdb = nullptr;
  return MAPI_E_LOGON_FAILED;
}

HRESULT CClientProvider::CompareStoreIDs(ULONG cb1, LPENTRYID id1, ULONG cb2, LPENTRYID id2, ULONG,
                                         ULONG* result) {
  bool same = id1 && id2 && cb1 == cb2 && std::memcmp(id1, id2, cb1) == 0;
  if (result) *result = same ? TRUE : FALSE;
  return same ? S_OK : MAPI_E_UNKNOWN_ENTRYID;
}

// ---- Output handlers of the synchronisation engine's later parts --------------------------
// Until they are built every entry of theirs fails, so the polling thread offers it a few
// times and then drops it with a trace line.
#include "Pelmora/ClientMapiFolder.h"
#include "Pelmora/ClientMapiMessage.h"
#include "Pelmora/ClientMsgStore.h"

// Incoming messages (sync/IncomingMessages.cpp).
HRESULT CClientMsgStore::OnMessage(CoTaskMemPtr<char>, const CMapiBinary&, CoTaskMemPtr<char>, int,
                                   CoTaskMemPtr<char>) {
  return E_NOTIMPL;
}
// UIDs, flags and UIDVALIDITY (sync/UidsAndFlags.cpp).
HRESULT CClientMsgStore::OnUid(const CMapiBinary&, const char*, int) { return E_NOTIMPL; }
HRESULT CClientMsgStore::OnFlags(const char*, const CMapiBinary&, const char*, int) { return E_NOTIMPL; }
HRESULT CClientMsgStore::OnUidValidity(const CMapiBinary&, const char*, int) { return E_NOTIMPL; }
// Folder-list synchronisation (sync/FolderListSync.cpp).
void CClientMsgStore::SetDefaultAnnotations() {}

// ---- Folder wrapper and message wrapper (the objects area builds these) -------------------
LONG ImapRightsToAccess(const char*) { return 0; }
void CClientMapiFolder::UpdateAccessRights(const std::string&) {}
HRESULT CClientMapiMessage::ResubmitMessage(ULONG) { return MAPI_E_NO_SUPPORT; }
