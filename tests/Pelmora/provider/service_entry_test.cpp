// The message service entry as the runtime calls it for each context and flag: what it
// writes into the provider's profile section, when it shows the dialog, that the module-wide
// lock is free again after every way out, and the provider section reader's refusal of a
// provider row without a UID.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>

#include "Pelmora/provider/ServiceEntry.h"
#include "Pelmora/setup/DlgConnect.h"
#include "Pelmora/support/ServiceWorld.h"
#include "platform/mapi/mapicom.h"

using namespace config_test;

namespace {

// A bit the tests expect ServiceEntry to reject with MAPI_E_UNKNOWN_FLAGS, both alone and combined
// with SERVICE_UI_ALWAYS.
constexpr ULONG kUnknownFlag = 0x40;

class ServiceEntryTest : public ServiceWorld {
 protected:
  // Configuring again from another thread must not wait on a lock an earlier call kept.
  void ExpectLockFree(const std::string& profile) {
    // The lambda captures profile by reference. A Configure that blocks on a lock still held turns
    // into a test failure after 20 seconds instead of a silent hang of the suite.
    auto again = std::async(std::launch::async, [&] { return Configure(profile, 0); });
    ASSERT_EQ(std::future_status::ready, again.wait_for(std::chrono::seconds(20)))
        << "ServiceEntry kept the module-wide lock";
    // Finishing is not enough: a plain reconfigure with no flags must also succeed on the state
    // the earlier call left.
    EXPECT_TRUE(SUCCEEDED(again.get()));
  }
};

TEST_F(ServiceEntryTest, ContextsAndFlagsOnAFreshService) {
  struct Case {
    const char* what;
    std::function<HRESULT(ServiceEntryTest&, const std::string&)> call;
    HRESULT expected;
    bool providerRecorded;  // PR_MDB_PROVIDER written
    std::string displayName;  // what the catalogue gives the provider, unless the caller gave one
  };
  // Each case gets a profile of its own, so what one case writes into a provider section cannot
  // show up in the next case's checks.
  const Case cases[] = {
      {"create without a dialog", [](auto& t, auto& p) { return t.CreateService(p); }, S_OK, false, kProductName},
      {"configure without anything",
       [](auto& t, auto& p) {
         t.CreateService(p);
         return t.Configure(p, 0);
       },
       S_OK, true, kProductName},
      {"configure with a dialog allowed and a name, but no account",
       [](auto& t, auto& p) {
         t.CreateService(p);
         // SERVICE_UI_ALLOWED only permits a dialog. With no account named none is shown, as the
         // check after the loop shows, and the given name replaces the catalogue name.
         return t.Configure(p, SERVICE_UI_ALLOWED, {TextProp(PR_DISPLAY_NAME, "Mine")});
       },
       S_OK, true, "Mine"},
      {"unknown flag",
       [](auto& t, auto& p) {
         t.CreateService(p);
         return t.Configure(p, kUnknownFlag);
       },
       MAPI_E_UNKNOWN_FLAGS, false, kProductName},
      {"provider creation",
       [](auto& t, auto& p) {
         t.CreateService(p);
         // Adds a further provider to the service through its provider admin. The service entry is
         // expected to have nothing to do, so no PR_MDB_PROVIDER is written.
         MAPIUID service = t.ServiceUid(p);
         ComPtr<IProviderAdmin> providers;
         EXPECT_EQ(S_OK, t.Services(p)->AdminProviders(&service, 0, providers.Out()));
         MAPIUID added{};
         return providers->CreateProvider(const_cast<char*>("MS_ARV"), 0, nullptr, 0, 0, &added);
       },
       S_OK, false, kProductName},  // the runtime takes the entry's "nothing to do" as success
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Profiles are named Fresh0, Fresh1 and so on, one per case, in table order.
    std::string profile = "Fresh" + std::to_string(n++);
    MakeProfile(profile);
    EXPECT_EQ(c.expected, c.call(*this, profile));
    SectionValues s = Section(profile);
    // Turning count into a bool lets one check cover both directions: written when expected and
    // absent otherwise.
    EXPECT_EQ(c.providerRecorded, s.count(PR_MDB_PROVIDER) == 1);
    if (c.providerRecorded) {
      // The property holds the 16 raw bytes of kProviderMdbUid, so they are compared as a 16-byte
      // string and not as text.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(kProviderMdbUid.ab), 16), s[PR_MDB_PROVIDER]);
    }
    EXPECT_EQ(0u, s.count(PR_IMAPSTORE_INITIALIZED)) << "the first logon completes a service";
    EXPECT_EQ(0u, s.count(PR_IMAPSTORE_IDENTITY));
    EXPECT_EQ(c.displayName, s[PR_DISPLAY_NAME]);
    ExpectLockFree(profile);
  }
  // Checked once after all cases: none of the calls above, including the one with
  // SERVICE_UI_ALLOWED, opened a dialog.
  EXPECT_TRUE(host->Dialogs().empty()) << "a service without a store shows no dialog unless it is asked for";
}

// Asked for in any case, the dialog opens on a service that names no account yet, so that the
// person can type it there; leaving it with Cancel says so and keeps nothing.
TEST_F(ServiceEntryTest, TheDialogAskedForInAnyCaseOpensOnANewServiceAndItsCancelIsNoSuccess) {
  // serviceKept says whether a service still exists after the cancel: a cancelled create leaves
  // none, a cancelled configure keeps the one made before.
  struct Case {
    const char* what;
    std::function<HRESULT(ServiceEntryTest&, const std::string&)> call;
    bool serviceKept;
  } cases[] = {
      {"create", [](auto& t, auto& p) { return t.CreateService(p, SERVICE_UI_ALWAYS); }, false},
      {"configure",
       [](auto& t, auto& p) {
         EXPECT_EQ(S_OK, t.CreateService(p));
         return t.Configure(p, SERVICE_UI_ALWAYS);
       },
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string profile = "Asked" + std::to_string(n++);
    MakeProfile(profile);
    host->Clear();
    // The host is scripted before the call. It expects the connect dialog, checks that its server
    // field is empty and then presses cancel.
    host->ExpectDialog(CDlgConnect::IDD)
        .Inspect([](CDialog& d) { EXPECT_EQ("", d.GetDlgItemText(CDlgConnect::IDC_IMAPSERVER)); })
        .Press("cancel");
    EXPECT_EQ(MAPI_E_USER_CANCEL, c.call(*this, profile));
    // Exactly one dialog is shown and every scripted step is used up, so the cancel really came
    // from the scripted press.
    EXPECT_EQ(1u, host->Dialogs().size());
    EXPECT_EQ(0u, host->StepsLeft());
    MAPIUID none{};
    MAPIUID uid = ServiceUid(profile);
    EXPECT_EQ(c.serviceKept, std::memcmp(uid.ab, none.ab, sizeof uid.ab) != 0);
    if (c.serviceKept) {
      SectionValues s = Section(profile);
      EXPECT_EQ(0u, s.count(PR_IMAPSTORE_INITIALIZED));
      EXPECT_EQ(0u, s.count(PR_IMAPSTORE_IDENTITY));
    } else {
      // After a cancelled create the profile has no service, so one is made before ExpectLockFree,
      // which configures it.
      ASSERT_EQ(S_OK, CreateService(profile));
    }
    ExpectLockFree(profile);
  }
}

TEST_F(ServiceEntryTest, ContextsAndFlagsOnAConfiguredService) {
  struct Case {
    const char* what;
    ULONG flags;
    std::vector<SPropValue> props;
    std::function<void(ScriptedUiHost&)> person;
    HRESULT expected;
    bool dialog;
    std::map<ULONG, std::string> changed;  // what differs from the stored settings afterwards
  };
  // Each case starts from the same stored settings. A server name containing ';' is refused
  // because the identity is ';'-separated, and the unknown flag is refused before any dialog, even
  // with SERVICE_UI_ALWAYS.
  const Case cases[] = {
      {"nothing asked", 0, {}, nullptr, S_OK, false, {}},
      {"sender and SMTP flags without a dialog", 0,
       {TextProp(PR_IMAPSTORE_SENDER_NAME, "Alice Berg"), LongProp(PR_IMAPSTORE_SMTP_FLAGS, 0x1002)}, nullptr, S_OK,
       false, {{PR_IMAPSTORE_SENDER_NAME, "Alice Berg"}, {PR_IMAPSTORE_SMTP_FLAGS, "4098"}}},
      {"a server name the identity cannot hold", 0, {TextProp(PR_IMAPSTORE_IMAP_SERVER, "imap;evil")}, nullptr,
       MAPI_E_INVALID_PARAMETER, false, {}},
      {"dialog cancelled", SERVICE_UI_ALWAYS, {TextProp(PR_IMAPSTORE_PASSWORD, "typed-in-vain")},
       [](ScriptedUiHost& h) { h.ExpectDialog(CDlgConnect::IDD).SetText("password", "typed").Press("cancel"); },
       MAPI_E_USER_CANCEL, true, {}},
      {"dialog confirmed as it stands", SERVICE_UI_ALLOWED, {},
       [](ScriptedUiHost& h) {
         // The dialog opens filled from the stored settings. Only the display name is retyped, so
         // that is the one change expected in the section.
         h.ExpectDialog(CDlgConnect::IDD)
             .Inspect([](CDialog& d) {
               EXPECT_EQ("alice", d.GetDlgItemText(CDlgConnect::IDC_USER));
               EXPECT_EQ("imap.example.org", d.GetDlgItemText(CDlgConnect::IDC_IMAPSERVER));
             })
             .SetText("displayname", "Renamed")
             .Press("ok");
       },
       S_OK, true, {{PR_DISPLAY_NAME, "Renamed"}}},
      {"unknown flag", SERVICE_UI_ALWAYS | kUnknownFlag, {}, nullptr, MAPI_E_UNKNOWN_FLAGS, false, {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string profile = "Configured" + std::to_string(n++);
    MakeConfiguredService(profile);
    SectionValues before = Section(profile);
    host->Clear();
    // Only the dialog cases script a person; in the others the host has nothing queued.
    if (c.person) c.person(*host);
    EXPECT_EQ(c.expected, Configure(profile, c.flags, c.props));
    EXPECT_EQ(c.dialog, !host->Dialogs().empty());
    // No scripted step may remain unused, so a dialog case that never reached its script fails
    // here.
    EXPECT_EQ(0u, host->StepsLeft());
    SectionValues after = Section(profile);
    // The expected section is the stored one with each changed tag overwritten. SMTP flags 0x1002
    // are compared as their decimal text "4098", the form SectionValues holds.
    for (auto& [tag, value] : c.changed) before[tag] = value;
    // The profile name is left out of the comparison on both sides.
    after.erase(PR_PROFILE_NAME);
    before.erase(PR_PROFILE_NAME);
    EXPECT_EQ(before, after);
    // identity_ is the identity MakeConfiguredService stored; even the refused and cancelled cases
    // must leave it as it was.
    EXPECT_EQ(identity_, after[PR_IMAPSTORE_IDENTITY]) << "the store keeps its identity";
    ExpectLockFree(profile);
  }
  // Checked once after all cases against the raw stored profile data: the configured password text
  // must not appear in it.
  EXPECT_EQ(std::string::npos, RegistryBytes().find("old-secret")) << "passwords are sealed in the profile";
}

// A changed login without a dialog is kept only when the connection test passes, as the
// dialog's OK would; here no queue program can run the test, and the refusal says so.
TEST_F(ServiceEntryTest, AChangedLoginThatCannotBeTestedIsRefusedWithItsReason) {
  // Each change touches the login, so each needs a connection test before it may be stored.
  const std::vector<std::pair<const char*, SPropValue>> changes = {
      {"password", TextProp(PR_IMAPSTORE_PASSWORD, "new-secret")},
      {"server", TextProp(PR_IMAPSTORE_IMAP_SERVER, "imap2.example.org")},
      {"login method", LongProp(PR_IMAPSTORE_IMAP_FLAGS, 0x21002)},
  };
  int n = 0;
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    std::string profile = "Changed" + std::to_string(n++);
    MakeConfiguredService(profile);
    SectionValues before = Section(profile);
    // ConfigureExplained returns both the HRESULT and the error text the refusal carries.
    auto [hr, why] = ConfigureExplained(profile, 0, {change});
    EXPECT_EQ(MAPI_E_LOGON_FAILED, hr);
    // rfind with start position 0 only matches at the beginning, so the result is 0 exactly when
    // the text starts with the given reason.
    EXPECT_EQ(0u, why.rfind("The login could not be tested: ", 0)) << why;
    // The whole section is unchanged, not only the changed property: a refused change writes
    // nothing.
    EXPECT_EQ(before, Section(profile));
    EXPECT_TRUE(host->Boxes().empty()) << "nobody is there to answer a box";
    ExpectLockFree(profile);
  }
  EXPECT_EQ(std::string::npos, RegistryBytes().find("new-secret"));
}

TEST_F(ServiceEntryTest, AServiceWhoseSettingsWentMissingAnswersWithTheWarningAndChangesNothing) {
  MakeConfiguredService("Partial");
  // A counted array of one tag. Removing the delimiter leaves the configured service with an
  // incomplete set of settings.
  SizedSPropTagArray(1, gone) = {1, {PR_IMAPSTORE_DELIMITER}};
  ASSERT_EQ(S_OK, ProviderSection("Partial")->DeleteProps(reinterpret_cast<LPSPropTagArray>(&gone), nullptr));
  SectionValues before = Section("Partial");
  // Even a change unrelated to the login, a comment, gets the warning and is not written.
  EXPECT_EQ(MAPI_W_ERRORS_RETURNED, Configure("Partial", 0, {TextProp(PR_COMMENT, "x")}));
  EXPECT_EQ(before, Section("Partial"));
  ExpectLockFree("Partial");
}

// A provider table whose row has no provider UID: the section reader names the fault and opens
// nothing, where reading the UID from the error value would open a section by garbage.
class RowWithoutUidAdmin : public ComObject<IProviderAdmin> {
 public:
  // Reports no extended error information: it sets the out-pointer to null and succeeds.
  HRESULT GetLastError(HRESULT, ULONG, LPMAPIERROR* e) override {
    *e = nullptr;
    return S_OK;
  }
  // The table only has the instance key and display name columns, so a reader asking for the
  // provider UID gets an error value in that column instead of a UID.
  HRESULT GetProviderTable(ULONG, LPMAPITABLE* out) override {
    SizedSPropTagArray(2, cols) = {2, {PR_INSTANCE_KEY, PR_DISPLAY_NAME}};
    ComPtr<ITableData> data;
    // PR_INSTANCE_KEY is the index column, so HrModifyRow adds the single row under the key
    // "row-1".
    HRESULT hr = CreateTable(&IID_IMAPITableData, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, nullptr, 0,
                             PR_INSTANCE_KEY, reinterpret_cast<LPSPropTagArray>(&cols), data.Out());
    if (FAILED(hr)) return hr;
    std::string key = "row-1";
    SPropValue values[2] = {BinProp(PR_INSTANCE_KEY, key), TextProp(PR_DISPLAY_NAME, "no uid")};
    SRow row{0, 2, values};
    if (FAILED(hr = data->HrModifyRow(&row))) return hr;
    return data->HrGetView(nullptr, nullptr, 0, out);
  }
  HRESULT CreateProvider(LPTSTR, ULONG, LPSPropValue, ULONG_PTR, ULONG, MAPIUID*) override { return E_NOTIMPL; }
  HRESULT DeleteProvider(LPMAPIUID) override { return E_NOTIMPL; }
  // Counts every call and fails, so the test can tell whether the reader tried to open any
  // section.
  HRESULT OpenProfileSection(LPMAPIUID, LPCIID, ULONG, LPPROFSECT*) override {
    ++opened;
    return E_FAIL;
  }
  int opened = 0;
};

TEST_F(ServiceEntryTest, AProviderRowWithoutItsUidOpensNoSection) {
  auto admin = MakeComObject<RowWithoutUidAdmin>();
  ComPtr<IProfSect> section;
  // Four outcomes together: MAPI_E_NOT_FOUND, a null section, no open attempt, and exactly one
  // message box naming the function and the wrong property tag.
  EXPECT_EQ(MAPI_E_NOT_FOUND, OpenProviderProfileSection(admin.get(), section.Out()));
  EXPECT_FALSE(section);
  EXPECT_EQ(0, admin->opened);
  ASSERT_EQ(1u, host->Boxes().size());
  EXPECT_EQ("OpenProviderProfileSection", host->Boxes()[0].caption);
  EXPECT_NE(std::string::npos, host->Boxes()[0].text.find("wrong property tag")) << host->Boxes()[0].text;
}

}  // namespace
