// The built-in local store service ("MSPST MS"): configuring it with PR_PST_PATH makes the
// store file; its provider logs the store on from the wrapped entry ID or the path in its
// profile section.
#include <filesystem>

#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"
#include "platform/mapiruntime/entryid.h"
#include "platform/mapiruntime/providers.h"
#include "platform/pst/pst.h"
#include "platform/pst/store_format.h"

namespace mapirt {

namespace {

// Any failure gives empty text, so a missing property and an empty one read the same.
std::string TextProp(IMAPIProp* obj, ULONG tag) {
  LPSPropValue v = nullptr;
  if (FAILED(HrGetOneProp(obj, tag, &v))) return {};
  std::string out = v->Value.lpszA ? v->Value.lpszA : "";
  MAPIFreeBuffer(v);
  return out;
}

// Matches the whole tag, so a value with the same ID but another type, such as PT_ERROR, is not
// found.
const SPropValue* Given(ULONG count, const SPropValue* props, ULONG tag) {
  for (ULONG i = 0; i < count; ++i)
    if (props[i].ulPropTag == tag) return &props[i];
  return nullptr;
}

// The provider's own section: the first row of the service's provider table.
HRESULT ProviderSection(LPPROVIDERADMIN admin, LPPROFSECT* out) {
  ComPtr<IMAPITable> table;
  if (HRESULT hr = admin->GetProviderTable(0, table.Out()); FAILED(hr)) return hr;
  SizedSPropTagArray(1, cols) = {1, {PR_PROVIDER_UID}};
  LPSRowSet rows = nullptr;
  // Only the first row is asked for.
  if (HRESULT hr = HrQueryAllRows(table.get(), reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 1, &rows);
      FAILED(hr))
    return hr;
  HRESULT hr = MAPI_E_NOT_FOUND;
  // An empty table, or a first column that is not a 16-byte UID, leaves MAPI_E_NOT_FOUND. The rows
  // are freed on every path after the query.
  if (rows->cRows && rows->aRow[0].lpProps[0].ulPropTag == PR_PROVIDER_UID &&
      rows->aRow[0].lpProps[0].Value.bin.cb == sizeof(MAPIUID))
    hr = admin->OpenProfileSection(reinterpret_cast<LPMAPIUID>(rows->aRow[0].lpProps[0].Value.bin.lpb), nullptr,
                                   MAPI_MODIFY, out);
  FreeProws(rows);
  return hr;
}

// A path the caller gives overrides the section's. The store is opened with LOCALSTORE_CREATE, so
// a missing file is made. The store's IDs are then copied into the provider's section together
// with the absolute path and PR_MDB_PROVIDER.
HRESULT Configure(ULONG count, LPSPropValue props, LPPROVIDERADMIN admin) {
  ComPtr<IProfSect> section;
  if (HRESULT hr = ProviderSection(admin, section.Out()); FAILED(hr)) return hr;
  std::string path = TextProp(section.get(), PR_PST_PATH);
  // A given path with a null string makes the path empty, which returns MAPI_E_UNCONFIGURED.
  if (const SPropValue* p = Given(count, props, PR_PST_PATH)) path = p->Value.lpszA ? p->Value.lpszA : "";
  if (path.empty()) return MAPI_E_UNCONFIGURED;
  // The store is known by its path for good (it is the store ID at byte 53): keep it absolute.
  std::error_code ec;
  path = std::filesystem::absolute(path, ec).lexically_normal().string();
  if (ec) return MAPI_E_INVALID_PARAMETER;
  ComPtr<IMsgStore> store;
  if (HRESULT hr = pst::OpenLocalStore(path, pst::LOCALSTORE_CREATE, store.Out()); FAILED(hr)) return hr;
  std::string display = TextProp(section.get(), PR_DISPLAY_NAME);
  // The store's name changes only when the caller gives a non-null display name.
  if (const SPropValue* p = Given(count, props, PR_DISPLAY_NAME); p && p->Value.lpszA) {
    display = p->Value.lpszA;
    SPropValue name{};
    name.ulPropTag = PR_DISPLAY_NAME;
    name.Value.lpszA = const_cast<char*>(display.c_str());
    if (HRESULT hr = store->SetProps(1, &name, nullptr); FAILED(hr)) return hr;
  }
  LPSPropValue ids = nullptr;
  SizedSPropTagArray(3, want) = {3, {PR_STORE_ENTRYID, PR_RECORD_KEY, PR_DISPLAY_NAME}};
  ULONG n = 0;
  if (HRESULT hr = store->GetProps(reinterpret_cast<LPSPropTagArray>(&want), 0, &n, &ids); FAILED(hr)) return hr;
  // The caller's values are kept except those of type PT_ERROR. Any PR_PST_PATH of any type is
  // then replaced by the absolute path.
  std::vector<SPropValue> values(props, props + count);
  std::erase_if(values, [](const SPropValue& v) { return PROP_TYPE(v.ulPropTag) == PT_ERROR; });
  // A shallow copy under a new tag: binary and text values still point into ids.
  auto add = [&values](ULONG tag, const SPropValue& from) {
    SPropValue v = from;
    v.ulPropTag = tag;
    values.push_back(v);
  };
  SPropValue pathValue{};
  pathValue.ulPropTag = PR_PST_PATH;
  pathValue.Value.lpszA = path.data();
  std::erase_if(values, [](const SPropValue& v) { return PROP_ID(v.ulPropTag) == PROP_ID(PR_PST_PATH); });
  values.push_back(pathValue);
  add(PR_ENTRYID, ids[0]);
  add(PR_STORE_ENTRYID, ids[0]);
  add(PR_RECORD_KEY, ids[1]);
  add(PR_STORE_RECORD_KEY, ids[1]);
  // The store's display name is copied only when the store returned one.
  if (PROP_TYPE(ids[2].ulPropTag) != PT_ERROR) add(PR_DISPLAY_NAME, ids[2]);
  SPropValue mdb{};
  mdb.ulPropTag = PR_MDB_PROVIDER;
  // Points at the static provider UID, so nothing needs freeing.
  mdb.Value.bin = {16, const_cast<LPBYTE>(pst::kPstProviderUid)};
  values.push_back(mdb);
  HRESULT hr = section->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr);
  // ids is freed only after SetProps, because values points into it, as it does into path and
  // display.
  MAPIFreeBuffer(ids);
  return hr;
}

class PstProvider final : public ComObject<IMSProvider> {
 public:
  HRESULT Shutdown(ULONG*) override { return S_OK; }

  HRESULT Logon(LPMAPISUP support, ULONG_PTR, LPTSTR, ULONG cb, LPENTRYID eid, ULONG, LPCIID, ULONG* cbSecurity,
                LPBYTE* security, LPMAPIERROR* error, LPMSLOGON* logon, LPMDB* store) override {
    // This provider hands back no security data.
    if (cbSecurity) *cbSecurity = 0;
    if (security) *security = nullptr;
    return Open(support, cb, eid, error, logon, store);
  }

  HRESULT SpoolerLogon(LPMAPISUP support, ULONG_PTR, LPTSTR, ULONG cb, LPENTRYID eid, ULONG, LPCIID, ULONG, LPBYTE,
                       LPMAPIERROR* error, LPMSLOGON* logon, LPMDB* store) override {
    return Open(support, cb, eid, error, logon, store);
  }

  HRESULT CompareStoreIDs(ULONG cb1, LPENTRYID e1, ULONG cb2, LPENTRYID e2, ULONG, ULONG* result) override {
    if (!result) return MAPI_E_INVALID_PARAMETER;
    // Stores compare equal only when both IDs decode to paths and the paths match as text. An ID
    // that does not decode gives 0.
    auto a = pst::pathFromStoreEntryId(Bytes(cb1, e1)), b = pst::pathFromStoreEntryId(Bytes(cb2, e2));
    *result = a && b && *a == *b;
    return S_OK;
  }

 private:
  // The store logs on without a logon object of its own: the store object answers for it.
  HRESULT Open(LPMAPISUP support, ULONG cb, LPENTRYID eid, LPMAPIERROR* error, LPMSLOGON* logon, LPMDB* store) {
    if (error) *error = nullptr;
    if (logon) *logon = nullptr;
    if (!store || !support) return MAPI_E_INVALID_PARAMETER;
    *store = nullptr;
    // A wrapped entry ID carries the path. Without one, the path comes from PR_PST_PATH in the
    // provider's own section, which a null UID opens.
    std::optional<std::string> path = pst::pathFromStoreEntryId(Bytes(cb, eid));
    if (!path) {
      ComPtr<IProfSect> section;
      if (HRESULT hr = support->OpenProfileSection(nullptr, 0, section.Out()); FAILED(hr)) return hr;
      std::string p = TextProp(section.get(), PR_PST_PATH);
      if (p.empty()) return MAPI_E_UNCONFIGURED;
      path = p;
    }
    ComPtr<IMsgStore> opened;
    if (HRESULT hr = pst::OpenLocalStore(*path, 0, opened.Out()); FAILED(hr)) return hr;
    LPSPropValue key = nullptr;
    // The store's record key is registered as the provider UID only when it is 16 bytes long. A
    // failed lookup is not an error.
    if (SUCCEEDED(HrGetOneProp(opened.get(), PR_STORE_RECORD_KEY, &key)) && key->Value.bin.cb == sizeof(MAPIUID))
      support->SetProviderUID(reinterpret_cast<LPMAPIUID>(key->Value.bin.lpb), 0);
    MAPIFreeBuffer(key);
    *store = opened.Detach();
    return S_OK;
  }
};

}  // namespace

// Only MSG_SERVICE_CONFIGURE does any work. The other lifecycle contexts succeed without changes,
// and unknown ones get MAPI_E_NO_SUPPORT.
HRESULT PstServiceEntry(LPVOID, LPMALLOC, LPMAPISUP, ULONG_PTR, ULONG, ULONG context, ULONG cValues,
                        LPSPropValue lpProps, LPPROVIDERADMIN admin, LPMAPIERROR* error) {
  if (error) *error = nullptr;
  if (cValues && !lpProps) return MAPI_E_INVALID_PARAMETER;
  switch (context) {
    case MSG_SERVICE_CONFIGURE:
      if (!admin) return MAPI_E_INVALID_PARAMETER;
      return Configure(cValues, lpProps, admin);
    case MSG_SERVICE_CREATE:
    case MSG_SERVICE_INSTALL:
    case MSG_SERVICE_UNINSTALL:
    case MSG_SERVICE_DELETE:  // the data file stays; it is the user's
      return S_OK;
    default:
      return MAPI_E_NO_SUPPORT;
  }
}

HRESULT PstProviderInit(LPVOID, LPMALLOC, LPALLOCATEBUFFER, LPALLOCATEMORE, LPFREEBUFFER, ULONG, ULONG ulMAPIVer,
                        ULONG* lpulProviderVer, LPMSPROVIDER* lppMSProvider) {
  // The version is reported even when the call then fails.
  if (lpulProviderVer) *lpulProviderVer = CURRENT_SPI_VERSION;
  if (!lppMSProvider) return MAPI_E_INVALID_PARAMETER;
  if (ulMAPIVer < CURRENT_SPI_VERSION) return MAPI_E_VERSION;
  *lppMSProvider = MakeComObject<PstProvider>().Detach();
  return S_OK;
}

}  // namespace mapirt
