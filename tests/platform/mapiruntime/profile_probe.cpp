// Writes or reads a profile in a process of its own, for the test that profiles survive a
// restart:  profile_probe write PROFILE STOREFILE PASSWORD  |  profile_probe read PROFILE
#include <cstdio>
#include <cstring>
#include <string>

#include "passthru.h"
#include "platform/com/comptr.h"
#include "platform/mapi/mapicom.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"
#include "platform/mapi/mapix.h"

namespace {

// A third copy of the password is written here so that the read mode can show whether a value in
// this range survives a restart.
constexpr ULONG kVault = PROP_TAG(PT_STRING8, 0x67F0);  // MAPI's secure range

// Prints the step that failed and its HRESULT as eight hex digits, and gives exit code 1; bad
// arguments exit with 2.
int Fail(const char* what, HRESULT hr) {
  std::fprintf(stderr, "%s failed: %08x\n", what, static_cast<unsigned>(hr));
  return 1;
}

// Opens the profile section of the first provider in the service, the same section the provider's
// Configure uses; a service with no providers gives MAPI_E_NOT_FOUND.
HRESULT ProviderSection(IMsgServiceAdmin* admin, LPPROFSECT* out) {
  ComPtr<IMAPITable> t;
  if (HRESULT hr = admin->GetProviderTable(0, t.Out()); FAILED(hr)) return hr;
  SizedSPropTagArray(1, cols) = {1, {PR_PROVIDER_UID}};
  LPSRowSet rows = nullptr;
  if (HRESULT hr = HrQueryAllRows(t.get(), reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0, &rows);
      FAILED(hr))
    return hr;
  HRESULT hr = rows->cRows ? admin->OpenProfileSection(reinterpret_cast<LPMAPIUID>(rows->aRow[0].lpProps[0].Value.bin.lpb),
                                                       nullptr, MAPI_MODIFY, out)
                           : MAPI_E_NOT_FOUND;
  FreeProws(rows);
  return hr;
}

// Prints "label=value" for a readable string property and "label missing" otherwise, so the test
// can compare lines.
void Print(IMAPIProp* obj, const char* label, ULONG tag) {
  LPSPropValue v = nullptr;
  if (SUCCEEDED(HrGetOneProp(obj, tag, &v))) {
    std::printf("%s=%s\n", label, v->Value.lpszA);
    MAPIFreeBuffer(v);
  } else {
    std::printf("%s missing\n", label);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string mode = argv[1], profile = argv[2];
  if (HRESULT hr = MAPIInitialize(nullptr); FAILED(hr)) return Fail("MAPIInitialize", hr);
  ComPtr<IProfAdmin> admin;
  if (HRESULT hr = MAPIAdminProfiles(0, admin.Out()); FAILED(hr)) return Fail("MAPIAdminProfiles", hr);
  ComPtr<IMsgServiceAdmin> services;
  if (mode == "write") {
    if (argc < 5) return 2;
    // The profile is created without a password, and the service is added under the name MSARV.
    if (HRESULT hr = admin->CreateProfile(argv[2], nullptr, 0, 0); FAILED(hr)) return Fail("CreateProfile", hr);
    if (HRESULT hr = admin->AdminServices(argv[2], nullptr, 0, 0, services.Out()); FAILED(hr))
      return Fail("AdminServices", hr);
    if (HRESULT hr = services->CreateMsgService(const_cast<char*>("MSARV"), nullptr, 0, 0); FAILED(hr))
      return Fail("CreateMsgService", hr);
    ComPtr<IProfSect> section;
    if (HRESULT hr = ProviderSection(services.get(), section.Out()); FAILED(hr)) return Fail("section", hr);
    SPropValue values[3]{};
    values[0].ulPropTag = PR_PASSTHRU_PATH;
    values[0].Value.lpszA = argv[3];
    values[1].ulPropTag = PR_PASSTHRU_PASSWORD;
    values[1].Value.lpszA = argv[4];
    values[2].ulPropTag = kVault;
    values[2].Value.lpszA = argv[4];
    // All three values go into the provider section in one SetProps call; the password is stored
    // under both PR_PASSTHRU_PASSWORD and kVault.
    if (HRESULT hr = section->SetProps(3, values, nullptr); FAILED(hr)) return Fail("SetProps", hr);
  } else {
    if (HRESULT hr = admin->AdminServices(argv[2], nullptr, 0, 0, services.Out()); FAILED(hr))
      return Fail("AdminServices", hr);
    ComPtr<IProfSect> section;
    if (HRESULT hr = ProviderSection(services.get(), section.Out()); FAILED(hr)) return Fail("section", hr);
    Print(section.get(), "path", PR_PASSTHRU_PATH);
    Print(section.get(), "password", PR_PASSTHRU_PASSWORD);
    Print(section.get(), "vault", kVault);
    // PR_PROFILE_NAME shows whether the section reports the profile it belongs to.
    Print(section.get(), "profile", PR_PROFILE_NAME);
  }
  // Both objects are released before MAPIUninitialize, so none of them outlives the subsystem.
  services.Reset();
  admin.Reset();
  MAPIUninitialize();
  return 0;
}
