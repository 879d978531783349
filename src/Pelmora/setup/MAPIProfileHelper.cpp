/*
 * Handles one MAPI profile at a time. Open drops every held object, gets the profile administrator
 * and the profile's service administrator, and creates the profile when asked. RefreshProviders
 * then reads the provider table again into providerRows_, which FindProvider and AddPstService
 * refresh before reading, so they see services added since. Rows are read by the positions in
 * ProviderColumn, which must follow the tag order passed to QueryAllRows.
 */
#include "Pelmora/setup/MAPIProfileHelper.h"

#include <cstring>
#include <optional>
#include <vector>

#include "MapiWrapper/MapiAllocators.h"
#include "MapiWrapper/MapiException.h"
#include "Pelmora/base/ProfileProps.h"
#include "platform/mapi/mapicode.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"

namespace {

// Positions of the four tags requested in RefreshProviders; reordering one list without the other
// makes Cell reject every value.
enum ProviderColumn : ULONG { kColServiceUid, kColDisplayName, kColProviderDisplay, kColServiceName };

// MAPI takes non-const text, and the string must outlive the call it is passed to.
LPTSTR Text(const std::string& s) { return const_cast<LPTSTR>(s.c_str()); }

bool SameUid(const SBinary& bin, const MAPIUID& uid) {
  return bin.cb == sizeof(MAPIUID) && bin.lpb && std::memcmp(bin.lpb, uid.ab, sizeof uid.ab) == 0;
}

const SPropValue* Cell(const SRow& row, ULONG column, ULONG tag) {
  // A column whose property is missing comes back with a different tag, so the tag check also
  // filters out missing values.
  if (column >= row.cValues || row.lpProps[column].ulPropTag != tag) return nullptr;
  return &row.lpProps[column];
}

}  // namespace

CMAPIProfileHelper::~CMAPIProfileHelper() {
  // Released in the reverse order of acquisition: rows, table, then the administrators.
  providerRows_.Release();
  providerTable_.Release();
  serviceAdmin_.Reset();
  profAdmin_.Reset();
}

HRESULT CMAPIProfileHelper::OpenProfile(const std::string& profileName) { return Open(profileName, false); }

HRESULT CMAPIProfileHelper::CreateProfile(const std::string& profileName) { return Open(profileName, true); }

HRESULT CMAPIProfileHelper::Open(const std::string& profileName, bool create) {
  providerRows_.Release();
  providerTable_.Release();
  serviceAdmin_.Reset();
  profAdmin_.Reset();
  // Everything held is dropped first, so a failed open keeps nothing from an earlier profile.
  opened_ = created_ = false;
  profileName_ = profileName;
  try {
    CheckHr(MAPIAdminProfiles(0, profAdmin_.Out()));
    HRESULT hr = profAdmin_->AdminServices(Text(profileName_), nullptr, 0, 0, serviceAdmin_.Out());
    if (SUCCEEDED(hr)) {
      opened_ = true;
    } else if (create) {
      hr = profAdmin_->CreateProfile(Text(profileName_), nullptr, 0, 0);
      created_ = SUCCEEDED(hr);
    }
    // A failed open without creation returns its HRESULT without reading providers. A throw from
    // RefreshProviders returns the caught exception's hr.
    if (SUCCEEDED(hr)) RefreshProviders();
    return hr;
  } catch (const CMAPIException& e) {
    e.Trace(create ? "CMAPIProfileHelper::CreateProfile" : "CMAPIProfileHelper::OpenProfile");
    return e.hr;
  }
}

void CMAPIProfileHelper::RefreshProviders() {
  if (!profAdmin_) CheckHr(MAPIAdminProfiles(0, profAdmin_.Out()));
  serviceAdmin_.Reset();
  // A fresh service administrator is taken on every refresh, for the profile currently named in
  // profileName_.
  CheckHr(profAdmin_->AdminServices(Text(profileName_), nullptr, 0, MAPI_DIALOG, serviceAdmin_.Out()));
  providerRows_.Release();
  providerTable_.Release();
  CheckHr(serviceAdmin_->GetProviderTable(0, providerTable_.Out()));
  // The table is rewound so that QueryAllRows reads from the first row.
  providerTable_.SeekRow(BOOKMARK_BEGINNING, 0);
  providerRows_.Set(
      QueryAllRows(providerTable_.get(), {PR_SERVICE_UID, PR_DISPLAY_NAME, PR_PROVIDER_DISPLAY, PR_SERVICE_NAME}));
}

HRESULT CMAPIProfileHelper::FindProvider(const char* displayName, const char* serviceName, MAPIUID* serviceUid) {
  RefreshProviders();
  for (ULONG i = 0; i < providerRows_.Count(); ++i) {
    const SRow& row = providerRows_.rows->aRow[i];
    const SPropValue* service = Cell(row, kColServiceName, PR_SERVICE_NAME);
    const SPropValue* display = Cell(row, kColDisplayName, PR_DISPLAY_NAME);
    // Both names are tested on the same row, so the first row matching either one wins; a null
    // argument turns off its test.
    bool match = (serviceName && service && std::strcmp(service->Value.lpszA, serviceName) == 0) ||
                 (displayName && display && std::strcmp(display->Value.lpszA, displayName) == 0);
    const SPropValue* uid = Cell(row, kColServiceUid, PR_SERVICE_UID);
    if (match && uid && uid->Value.bin.cb == sizeof(MAPIUID)) {
      // serviceUid may be null when the caller only tests whether the provider exists.
      if (serviceUid) std::memcpy(serviceUid->ab, uid->Value.bin.lpb, sizeof serviceUid->ab);
      return S_OK;
    }
  }
  return MAPI_E_NOT_FOUND;
}

HRESULT CMAPIProfileHelper::AddPstService(const std::string& path, const std::string& /*unused*/,
                                          const std::string& profileName, const std::string& displayName,
                                          MAPIUID* added) {
  // CheckHr turns the code into a thrown CMAPIException.
  if (!serviceAdmin_) CheckHr(MAPI_E_NOT_INITIALIZED);
  // The local store services already there: the new one is the row that is not among them,
  // so a profile with other data files never has one of those reconfigured.
  RefreshProviders();
  std::vector<MAPIUID> before;
  for (ULONG i = 0; i < providerRows_.Count(); ++i) {
    const SRow& row = providerRows_.rows->aRow[i];
    if (const SPropValue* uid = Cell(row, kColServiceUid, PR_SERVICE_UID); uid && uid->Value.bin.cb == sizeof(MAPIUID)) {
      MAPIUID u;
      std::memcpy(u.ab, uid->Value.bin.lpb, sizeof u.ab);
      before.push_back(u);
    }
  }
  CheckHr(serviceAdmin_->CreateMsgService(const_cast<LPTSTR>(kPstServiceName), Text(displayName), 0, 0));
  // The refresh that follows opens the profile named here, so the rows read next belong to that
  // profile.
  profileName_ = profileName;
  RefreshProviders();

  std::optional<MAPIUID> created;
  for (ULONG i = 0; i < providerRows_.Count() && !created; ++i) {
    const SRow& row = providerRows_.rows->aRow[i];
    const SPropValue* service = Cell(row, kColServiceName, PR_SERVICE_NAME);
    const SPropValue* uid = Cell(row, kColServiceUid, PR_SERVICE_UID);
    if (!service || !uid || std::strcmp(service->Value.lpszA, kPstServiceName) != 0) continue;
    bool old = false;
    for (const MAPIUID& u : before) old = old || SameUid(uid->Value.bin, u);
    // A UID seen before the creation, or one of the wrong size, is not the new service.
    if (old || uid->Value.bin.cb != sizeof(MAPIUID)) continue;
    MAPIUID u;
    std::memcpy(u.ab, uid->Value.bin.lpb, sizeof u.ab);
    created = u;
  }
  if (!created) return MAPI_E_NOT_FOUND;

  SPropValue props[6] = {};
  props[0].ulPropTag = PR_DISPLAY_NAME;
  props[0].Value.lpszA = Text(displayName);
  props[1].ulPropTag = PR_PST_PATH;
  props[1].Value.lpszA = Text(path);
  props[2].ulPropTag = PR_PST_REMEMBER_PW;
  props[2].Value.b = TRUE;
  props[3].ulPropTag = PR_PST_ENCRYPTION;
  props[3].Value.l = static_cast<LONG>(0x80000000u);  // no encryption
  props[4].ulPropTag = PR_PST_PW_SZ_OLD;
  props[4].Value.lpszA = const_cast<LPSTR>("");
  props[5].ulPropTag = PR_PST_PW_SZ_NEW;
  props[5].Value.lpszA = const_cast<LPSTR>("");
  // The six properties set the display name and data file path, keep the password remembered with
  // empty old and new passwords, and ask for no encryption.
  HRESULT hr = serviceAdmin_->ConfigureMsgService(&*created, 0, 0, 6, props);
  if (hr == MAPI_E_EXTENDED_ERROR) {
    LPMAPIERROR error = nullptr;
    // Only the error details are fetched and freed; hr keeps the failure.
    if (SUCCEEDED(serviceAdmin_->GetLastError(hr, 0, &error))) MAPIFreeBuffer(error);
  }
  if (FAILED(hr)) {
    // The half-configured service is removed so that no unusable store stays in the profile; the
    // result of the deletion is ignored.
    serviceAdmin_->DeleteMsgService(&*created);
    return hr;
  }
  if (added) *added = *created;
  return S_OK;
}

HRESULT CMAPIProfileHelper::RemoveService(const MAPIUID& serviceUid) {
  if (!serviceAdmin_) return MAPI_E_NOT_INITIALIZED;
  // A local copy, because DeleteMsgService takes a non-const pointer.
  MAPIUID uid = serviceUid;
  return serviceAdmin_->DeleteMsgService(&uid);
}

HRESULT DeleteMapiProfile(const std::string& profileName) {
  // Uses its own administrator and none of the state of any CMAPIProfileHelper.
  ComPtr<IProfAdmin> admin;
  HRESULT hr = MAPIAdminProfiles(0, admin.Out());
  if (FAILED(hr)) return hr;
  return admin->DeleteProfile(Text(profileName), 0);
}
