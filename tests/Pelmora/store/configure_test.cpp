// The first logon of a service that is not configured yet, as a person meets it: settings
// taken from another client's account without a dialog, the configuration dialog accepted or
// cancelled, a service that lost only its record key; and a store file that moved.
#include <gtest/gtest.h>

#include "LogonTestSupport.h"
#include "Pelmora/base/ProfileProps.h"
#include "Pelmora/setup/DlgConnect.h"
#include "Pelmora/setup/DlgPstMissing.h"
#include "Pelmora/setup/ImportAccount.h"
#include "Pelmora/setup/PasswordDialog.h"
#include "Pelmora/support/StoreWorld.h"
#include "platform/mapi/mapicode.h"
#include "platform/win/error.h"
#include "platform/win/registry.h"

using namespace store_test;

namespace {

// Each value is stored as REG_SZ with its length plus one, so the terminating NUL is written too.
void SetAccountKey(const std::string& path, const std::vector<std::pair<std::string, std::string>>& texts) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS,
            RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr));
  for (const auto& [name, value] : texts)
    RegSetValueExA(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>(value.size() + 1));
  RegCloseKey(key);
}

class ConfigureTest : public StoreWorld {
 public:
  std::string Text(const config_test::SectionValues& values, ULONG tag) {
    auto it = values.find(tag);
    // <missing> marks an absent tag, so a test can tell it from an empty value.
    return it == values.end() ? std::string("<missing>") : it->second;
  }
};

TEST_F(ConfigureTest, HiddenConfigurationTakesAnotherClientsAccountAndTheTypedPassword) {
  // With Hide Configuration set, the service must take its settings from the other client's
  // account under the profile's accounts subkey and ask only for the password.
  SetSetting("Hide Configuration", 1);
  AddUnconfiguredService("Imported");
  SetAccountKey(std::string(kProfilesKey) + "\\Imported\\" + kAccountsSubkey + "\\00000001",
                {{"clsid", kImapAccountClsid},
                 {"Account Name", "Office"},
                 {"Display Name", "Bob"},
                 {"Email", "bob@example.org"},
                 {"IMAP Server", "imap.example.org"},
                 {"IMAP User", "bob"},
                 {"SMTP Server", "smtp.example.org"}});
  host->ExpectDialog(CPasswordDialog::IDD).SetText("password", "typed-secret").Press("ok");

  LoggedOnStore logon = Logon("Imported");
  ASSERT_EQ(S_OK, logon.hr);
  EXPECT_EQ(std::vector<int>{CPasswordDialog::IDD}, host->Dialogs()) << "no settings dialog";
  EXPECT_TRUE(host->Boxes().empty()) << "nothing said after a hidden configuration";
  // The count is exact, and the queued text carries the imported server and user followed by the
  // default IMAP flags.
  ASSERT_EQ(1, queue->Count("Test|")) << "the login was tried before the settings were taken";
  EXPECT_EQ("Test|2|imap.example.org|bob|" + std::to_string(kDefaultImapFlags), queue->Texts("Test|")[0]);

  config_test::SectionValues section = Section("Imported");
  // Configuration writes a 16-byte record key into the provider section.
  EXPECT_EQ(16u, Text(section, PR_STORE_RECORD_KEY).size());
  EXPECT_EQ("TRUE", Text(section, PR_IMAPSTORE_INITIALIZED));
  EXPECT_EQ("typed-secret", Text(section, PR_IMAPSTORE_PASSWORD));
  std::string path = Text(section, PR_IMAPSTORE_PST_PATH);
  EXPECT_TRUE(std::filesystem::exists(path)) << path;
  // The identity joins server, service name and store path with semicolons, so it changes with the
  // path, as the moved-file test shows.
  EXPECT_EQ("imap.example.org;Imported;" + path, Text(section, PR_IMAPSTORE_IDENTITY));
  EXPECT_EQ("ZEMTRA - Office", Text(ServiceSection("Imported"), PR_DISPLAY_NAME)) << "named after the account";
  ComPtr<IMsgStore> inner = InnerOf(logon.store.get());
  // The user name reaches the inner store as a named property, and the typed password is read back
  // from that store.
  EXPECT_EQ("bob", NamedText(inner.get(), K_IMAP_USERNAME));
  EXPECT_EQ("typed-secret", GetStorePassword(inner.get()));
}

TEST_F(ConfigureTest, TheAcceptedDialogConfiguresTheServiceAndSaysSoOnce) {
  AddUnconfiguredService("Dialog");
  host->ExpectDialog(CDlgConnect::IDD)
      .SetText("user", "carol")
      .SetText("password", "carols-secret")
      .SetText("server", "imap.example.org")
      .Press("ok");
  LoggedOnStore logon = Logon("Dialog");
  ASSERT_EQ(S_OK, logon.hr);
  EXPECT_EQ(std::vector<int>{CDlgConnect::IDD}, host->Dialogs());
  // There is one message box after the accepted dialog; the second logon below must not add
  // another.
  ASSERT_EQ(1u, host->Boxes().size());
  EXPECT_EQ("The ZEMTRA Arvolin has been successfully configured. Please restart Outlook to begin automatic folder "
            "synchronisation.",
            host->Boxes()[0].text);
  EXPECT_EQ("carol", NamedText(InnerOf(logon.store.get()).get(), K_IMAP_USERNAME));
  logon.Logoff();
  // Waiting for the first store to end makes the second logon open the store anew.
  ASSERT_TRUE(WaitForStoreEnd());

  logon = Logon("Dialog");
  ASSERT_EQ(S_OK, logon.hr);
  // Dialogs and Boxes are totals over the whole test, so staying at 1 means the second logon added
  // neither a dialog nor a box.
  EXPECT_EQ(1u, host->Dialogs().size()) << "a configured service logs on without a dialog";
  EXPECT_EQ(1u, host->Boxes().size()) << "said once per store and process";
}

TEST_F(ConfigureTest, AfterACancelledDialogTheSameProviderRefusesAtOnce) {
  AddUnconfiguredService("Cancel");
  host->ExpectDialog(CDlgConnect::IDD).Escape();
  // The in-process logon keeps hold of the provider, so Again can try through the same provider
  // after the cancel.
  InProcessLogon first = LogonInProcess("Cancel");
  EXPECT_EQ(MAPI_E_LOGON_FAILED, first.hr);
  EXPECT_FALSE(first.store);
  EXPECT_FALSE(first.msLogon);
  // The second attempt fails without showing a dialog, so the dialog count stays at 1.
  InProcessLogon again = first.Again();
  EXPECT_EQ(MAPI_E_LOGON_FAILED, again.hr);
  EXPECT_EQ(1u, host->Dialogs().size()) << "no second dialog";
  // Cancelling writes no record key into the profile section.
  EXPECT_EQ("<missing>", Text(Section("Cancel"), PR_STORE_RECORD_KEY));
}

TEST_F(ConfigureTest, AServiceMissingOnlyItsRecordKeyIsCompletedWithoutADialog) {
  ConfigureStore("Keyless", DefaultAccount());
  SizedSPropTagArray(1, key) = {1, {PR_STORE_RECORD_KEY}};
  // Only the record key is deleted; server, user and store path stay in the section.
  ASSERT_EQ(S_OK, ProviderSection("Keyless")->DeleteProps(reinterpret_cast<LPSPropTagArray>(&key), nullptr));
  LoggedOnStore logon = Logon("Keyless");
  ASSERT_EQ(S_OK, logon.hr);
  // The stored settings are enough, so no dialog is shown, and the missing key is generated with
  // the same 16 bytes as a fresh one.
  EXPECT_TRUE(host->Dialogs().empty());
  config_test::SectionValues section = Section("Keyless");
  EXPECT_EQ(16u, Text(section, PR_STORE_RECORD_KEY).size());
  EXPECT_EQ(account.user, NamedText(InnerOf(logon.store.get()).get(), K_IMAP_USERNAME)) << "its stored settings";
  EXPECT_EQ(1, queue->Count("Test|"));
}

TEST_F(ConfigureTest, AMovedStoreFileIsFollowedWhereThePersonPointsAndOtherwiseNothingOpens) {
  ConfigureStore("Moved", DefaultAccount());
  std::string oldPath = Path("stores/Moved.pst");
  std::string newPath = Path("elsewhere/Moved.pst");
  std::filesystem::create_directories(Path("elsewhere"));
  std::filesystem::rename(oldPath, newPath);
  // The dialog is accepted, and the file chooser that follows is answered with the new location.
  host->ExpectDialog(DlgPstMissing::IDD).Press("ok").ChooseFile(newPath);
  LoggedOnStore logon = Logon("Moved");
  ASSERT_EQ(S_OK, logon.hr);
  config_test::SectionValues section = Section("Moved");
  // Both the identity and the path now name the new location.
  EXPECT_EQ(DefaultAccount().server + ";Moved;" + newPath, Text(section, PR_IMAPSTORE_IDENTITY));
  EXPECT_EQ(newPath, Text(section, PR_IMAPSTORE_PST_PATH));
  // The inner store's entry ID contains its file path, so searching it for the new path shows
  // which file was opened.
  std::string id = Binary(InnerOf(logon.store.get()).get(), PR_STORE_ENTRYID);
  EXPECT_NE(std::string::npos, id.find(newPath)) << "the store opened is the moved file";
  logon.Logoff();
  ASSERT_TRUE(WaitForStoreEnd());

  // With the file gone and the dialog escaped, logon fails and the profile keeps the last path it
  // was given.
  std::filesystem::remove(newPath);
  host->ExpectDialog(DlgPstMissing::IDD).Escape();
  logon = Logon("Moved");
  EXPECT_EQ(MAPI_E_LOGON_FAILED, logon.hr);
  EXPECT_FALSE(logon.store);
  EXPECT_EQ(newPath, Text(Section("Moved"), PR_IMAPSTORE_PST_PATH)) << "the profile is left as it was";
}

}  // namespace
