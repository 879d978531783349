// A MAPI profile with the provider's message service, as the mail client makes it, on a
// private session bus: the
// service entered into the system folder's MAPISVC.INF by the provider's own merge, the
// runtime loading libpelmora.so for every ServiceEntry call, and the provider's profile
// section read and written through the runtime's administration.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ConfigWorld.h"
#include "MapiWrapper/MapiHolders.h"
#include "Pelmora/base/ProfileProps.h"
#include "Pelmora/provider/PelmoraExports.h"
#include "platform/com/comptr.h"
#include "platform/mapi/mapicode.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"
#include "platform/mapi/mapix.h"
#include "queue/app/PrivateBus.h"

namespace config_test {

inline SPropValue TextProp(ULONG tag, const char* text) {
  SPropValue v{tag, 0, {}};
  v.Value.lpszA = const_cast<char*>(text);
  return v;
}
inline SPropValue LongProp(ULONG tag, LONG l) {
  SPropValue v{tag, 0, {}};
  v.Value.l = l;
  return v;
}
inline SPropValue BoolProp(ULONG tag, bool b) {
  SPropValue v{tag, 0, {}};
  v.Value.b = b;
  return v;
}
// The value points into bytes, which must outlive it.
inline SPropValue BinProp(ULONG tag, const std::string& bytes) {
  SPropValue v{tag, 0, {}};
  v.Value.bin.cb = static_cast<ULONG>(bytes.size());
  v.Value.bin.lpb = reinterpret_cast<LPBYTE>(const_cast<char*>(bytes.data()));
  return v;
}

// What a profile section holds, by tag: texts, numbers and byte blocks as text.
using SectionValues = std::map<ULONG, std::string>;

inline SectionValues ReadSection(IProfSect* section) {
  SectionValues out;
  if (!section) return out;  // the failure was reported where the section was looked for
  ULONG count = 0;
  LPSPropValue values = nullptr;
  EXPECT_TRUE(SUCCEEDED(section->GetProps(nullptr, 0, &count, &values)));
  CMapiBuffer owned(values);
  for (ULONG i = 0; i < count; ++i) {
    const SPropValue& v = values[i];
    switch (PROP_TYPE(v.ulPropTag)) {
      case PT_STRING8: out[v.ulPropTag] = v.Value.lpszA; break;
      case PT_LONG: out[v.ulPropTag] = std::to_string(v.Value.l); break;
      case PT_BOOLEAN: out[v.ulPropTag] = v.Value.b ? "TRUE" : "FALSE"; break;
      case PT_BINARY:
        out[v.ulPropTag] = std::string(reinterpret_cast<const char*>(v.Value.bin.lpb), v.Value.bin.cb);
        break;
      default: break;
    }
  }
  return out;
}

class ServiceWorld : public ConfigWorld {
 protected:
  void SetUp() override {
    // A bus of the test's own, where the queue program is not registered unless a test
    // registers it: credentials handed on go nowhere.
    bus = std::make_unique<arvolin::testing::PrivateBus>();
    ASSERT_TRUE(bus->ok()) << bus->error();
    ConfigWorld::SetUp();
    WriteBytes(SystemInf(), "[Services]\r\n");
    ASSERT_EQ(0, pelmora::DllMergeInf());
  }
  void TearDown() override {
    ConfigWorld::TearDown();
    bus.reset();
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

  std::unique_ptr<arvolin::testing::PrivateBus> bus;

 public:
  ComPtr<IProfAdmin> ProfAdmin() {
    ComPtr<IProfAdmin> a;
    EXPECT_EQ(S_OK, MAPIAdminProfiles(0, a.Out()));
    return a;
  }
  ComPtr<IMsgServiceAdmin> Services(const std::string& profile) {
    ComPtr<IMsgServiceAdmin> s;
    EXPECT_EQ(S_OK, ProfAdmin()->AdminServices(const_cast<char*>(profile.c_str()), nullptr, 0, 0, s.Out()));
    return s;
  }
  void MakeProfile(const std::string& profile) {
    ASSERT_EQ(S_OK, ProfAdmin()->CreateProfile(const_cast<char*>(profile.c_str()), nullptr, 0, 0));
  }
  // The UID of the profile's service of that name; zero when there is none.
  MAPIUID ServiceUid(const std::string& profile, const char* name = "MSARV") {
    ComPtr<IMAPITable> table;
    EXPECT_EQ(S_OK, Services(profile)->GetMsgServiceTable(0, table.Out()));
    LPSRowSet rows = nullptr;
    SizedSPropTagArray(2, cols) = {2, {PR_SERVICE_UID, PR_SERVICE_NAME}};
    EXPECT_EQ(S_OK, HrQueryAllRows(table.get(), reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0, &rows));
    CMapiRowSet owned(rows);
    MAPIUID uid{};
    for (ULONG i = 0; rows && i < rows->cRows; ++i) {
      const SPropValue* v = rows->aRow[i].lpProps;
      if (v[1].ulPropTag == PR_SERVICE_NAME && std::string(v[1].Value.lpszA) == name)
        std::memcpy(uid.ab, v[0].Value.bin.lpb, sizeof uid.ab);
    }
    return uid;
  }
  HRESULT CreateService(const std::string& profile, ULONG flags = 0) {
    return Services(profile)->CreateMsgService(const_cast<char*>("MSARV"), const_cast<char*>("Arvolin"), 0, flags);
  }
  HRESULT Configure(const std::string& profile, ULONG flags, std::vector<SPropValue> props = {}) {
    MAPIUID uid = ServiceUid(profile);
    return Services(profile)->ConfigureMsgService(&uid, 0, flags, static_cast<ULONG>(props.size()),
                                                  props.empty() ? nullptr : props.data());
  }
  // Configure, and the service entry's own words for its failure (GetLastError of the same
  // administration object), empty when it gave none.
  std::pair<HRESULT, std::string> ConfigureExplained(const std::string& profile, ULONG flags,
                                                     std::vector<SPropValue> props = {}) {
    MAPIUID uid = ServiceUid(profile);
    ComPtr<IMsgServiceAdmin> services = Services(profile);
    HRESULT hr = services->ConfigureMsgService(&uid, 0, flags, static_cast<ULONG>(props.size()),
                                               props.empty() ? nullptr : props.data());
    LPMAPIERROR error = nullptr;
    EXPECT_EQ(S_OK, services->GetLastError(hr, 0, &error));
    std::string text = error && error->lpszError ? error->lpszError : "";
    MAPIFreeBuffer(error);
    return {hr, text};
  }
  // The provider's own profile section of the profile's service.
  // Null, with the failed step reported, when the profile has no such section.
  ComPtr<IProfSect> ProviderSection(const std::string& profile) {
    ComPtr<IProfSect> section;
    MAPIUID service = ServiceUid(profile);
    ComPtr<IMsgServiceAdmin> services = Services(profile);
    if (!services) return section;
    ComPtr<IProviderAdmin> providers;
    EXPECT_EQ(S_OK, services->AdminProviders(&service, 0, providers.Out()));
    if (!providers) return section;
    ComPtr<IMAPITable> table;
    EXPECT_EQ(S_OK, providers->GetProviderTable(0, table.Out()));
    if (!table) return section;
    LPSRowSet rows = nullptr;
    SizedSPropTagArray(1, cols) = {1, {PR_PROVIDER_UID}};
    EXPECT_EQ(S_OK, HrQueryAllRows(table.get(), reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0, &rows));
    CMapiRowSet owned(rows);
    EXPECT_TRUE(rows && rows->cRows > 0) << "the service of " << profile << " has no provider";
    if (!rows || rows->cRows == 0) return section;
    MAPIUID uid;
    std::memcpy(uid.ab, rows->aRow[0].lpProps[0].Value.bin.lpb, sizeof uid.ab);
    EXPECT_EQ(S_OK, providers->OpenProfileSection(&uid, nullptr, MAPI_MODIFY, section.Out()));
    return section;
  }
  SectionValues Section(const std::string& profile) { return ReadSection(ProviderSection(profile).get()); }
  SectionValues ServiceSection(const std::string& profile) {
    MAPIUID uid = ServiceUid(profile);
    ComPtr<IProfSect> section;
    EXPECT_EQ(S_OK, Services(profile)->OpenProfileSection(&uid, nullptr, 0, section.Out()));
    return ReadSection(section.get());
  }

  // A service as its first logon leaves it: every setting, identity and record key stored.
  void MakeConfiguredService(const std::string& profile, const std::string& storePath = "/data/work.pst") {
    MakeProfile(profile);
    ASSERT_EQ(S_OK, CreateService(profile));
    identity_ = "imap.example.org;" + profile + ";" + storePath;
    std::string recordKey(16, '\x5A');
    std::string mdb(reinterpret_cast<const char*>(kProviderMdbUid.ab), 16);
    std::vector<SPropValue> values = {
        TextProp(PR_IMAPSTORE_IDENTITY, identity_.c_str()),
        TextProp(PR_DISPLAY_NAME, "Work mail"),
        TextProp(PR_COMMENT, "ZEMTRA Arvolin"),
        BinProp(PR_STORE_RECORD_KEY, recordKey),
        TextProp(PR_IMAPSTORE_PASSWORD, "old-secret"),
        BoolProp(PR_IMAPSTORE_CONFIGURED, true),
        TextProp(PR_IMAPSTORE_USER, "alice"),
        TextProp(PR_PROVIDER_DISPLAY, kProviderDisplay),
        TextProp(PR_IMAPSTORE_IMAP_SERVER, "imap.example.org"),
        TextProp(PR_IMAPSTORE_ACCOUNT_NAME, profile.c_str()),
        TextProp(PR_IMAPSTORE_PST_PATH, storePath.c_str()),
        TextProp(PR_IMAPSTORE_PST_DISPLAY_NAME, "alice@imap.example.org"),
        LongProp(PR_IMAPSTORE_IMAP_FLAGS, 0x11002),
        TextProp(PR_IMAPSTORE_SENDER_NAME, "Alice"),
        TextProp(PR_IMAPSTORE_SENDER_EMAIL, "alice@example.org"),
        TextProp(PR_IMAPSTORE_SMTP_SERVER, "smtp.example.org"),
        LongProp(PR_IMAPSTORE_SMTP_FLAGS, 0x11002),
        LongProp(PR_IMAPSTORE_DELIMITER, '.'),
        BoolProp(PR_IMAPSTORE_INITIALIZED, true),
        BinProp(PR_MDB_PROVIDER, mdb),
    };
    ComPtr<IProfSect> section = ProviderSection(profile);
    ASSERT_TRUE(section);
    ASSERT_EQ(S_OK, section->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr));
  }

  // Every hive file of the registry, for looking for secrets in clear.
  std::string RegistryBytes() {
    std::string all;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(Path("registry")))
      if (entry.is_regular_file()) all += ReadBytes(entry.path().string());
    return all;
  }

  std::string identity_;
};

}  // namespace config_test
