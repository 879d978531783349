// The provider's dialogs driven by a scripted person: the account settings with their
// defaults, imported accounts and the selection shown for each flags word; acceptance when
// the connection cannot be tested and for names the store identity cannot hold; the password,
// missing-store and folder-name prompts; and the removal dialog over real profiles.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Pelmora/setup/DlgConnect.h"
#include "Pelmora/setup/DlgDeinstall.h"
#include "Pelmora/setup/DlgPstMissing.h"
#include "Pelmora/setup/ErrorRename.h"
#include "Pelmora/setup/ImportAccount.h"
#include "Pelmora/setup/PasswordDialog.h"
#include "Pelmora/support/ServiceWorld.h"
#include "platform/win/codepage.h"
#include "platform/win/error.h"
#include "platform/win/registry.h"
#include "platform/win/sysinfo.h"
#include "queue/contract/DravixLib.h"

using namespace config_test;

namespace {

// Reads the current Windows account name into a zeroed 260-byte buffer; the defaults test expects
// the user field to hold exactly this string. A failed call is reported by EXPECT_TRUE, and the
// empty buffer is still returned.
std::string LoginName() {
  char name[260] = {};
  DWORD size = sizeof name;
  EXPECT_TRUE(GetUserNameA(name, &size));
  return name;
}

std::string Selected(CDialog& d, int id) {
  auto* box = d.Control<CComboBox>(id);
  int at = box ? box->GetCurSel() : -1;
  return at < 0 ? "<none>" : box->GetLBText(at);
}

// Collects every combo item in list order. The pointer is re-checked in the loop condition, so a
// missing control gives an empty vector instead of a dereference.
std::vector<std::string> Items(CDialog& d, int id) {
  std::vector<std::string> out;
  auto* box = d.Control<CComboBox>(id);
  for (int i = 0; box && i < box->GetCount(); ++i) out.push_back(box->GetLBText(i));
  return out;
}

// Only BST_CHECKED counts; an indeterminate box reads as not ticked.
bool Ticked(CDialog& d, int id) { return d.IsDlgButtonChecked(id) == BST_CHECKED; }

// What the dialog shows for a flags word pair.
struct Shown {
  // The fields follow the order in which ShownIn reads the controls, so a brace list in a test
  // maps one-to-one onto the controls.
  std::string imapSecurity, imapAuth;
  bool imapValidate;
  std::string smtpSecurity, smtpAuth;
  bool smtpValidate;
  // Memberwise equality over all six fields lets one EXPECT_EQ compare a whole screen state.
  friend bool operator==(const Shown&, const Shown&) = default;
  // Prints "security/auth/validate" for IMAP and then SMTP, with bools as 1 or 0, so a gtest
  // failure shows which of the six differed.
  friend std::ostream& operator<<(std::ostream& os, const Shown& s) {
    return os << s.imapSecurity << "/" << s.imapAuth << "/" << s.imapValidate << " " << s.smtpSecurity << "/"
              << s.smtpAuth << "/" << s.smtpValidate;
  }
};

// Reads the IMAP security, auth and validate controls, then the same three for SMTP, and returns
// them in Shown's field order.
Shown ShownIn(CDialog& d) {
  using C = CDlgConnect;
  return {Selected(d, C::IDC_IMAPSECURITY), Selected(d, C::IDC_IMAPAUTH),   Ticked(d, C::IDC_IMAPVALIDATE),
          Selected(d, C::IDC_SMTPSECURITY), Selected(d, C::IDC_SMTPAUTH), Ticked(d, C::IDC_SMTPVALIDATE)};
}

// Creates or opens the key under HKEY_CURRENT_USER, then writes each text and each DWORD. With
// wide set, every text becomes little-endian UTF-16 stored as REG_BINARY; otherwise it is REG_SZ.
// A failing ASSERT only returns from this function, so callers continue with a partly written key.
void SetKey(const std::string& path, const std::vector<std::pair<std::string, std::string>>& texts,
            const std::vector<std::pair<std::string, DWORD>>& numbers, bool wide) {
  RegKey key;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                                           key.Out(), nullptr));
  for (const auto& [name, value] : texts) {
    std::string bytes;
    DWORD type = REG_SZ;
    if (wide) {
      // Each UTF-16 unit is stored low byte first, so 'A' (0x0041) becomes the bytes 0x41, 0x00.
      for (char16_t c : AnsiToUtf16(value)) bytes += {static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
      // Two zero bytes make a single UTF-16 terminator, and the size passed below includes them.
      bytes += std::string(2, '\0');
      type = REG_BINARY;
    } else {
      // The explicit '\0' puts the terminator inside the byte count, as REG_SZ data is written
      // with it.
      bytes = value + '\0';
    }
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key.get(), name.c_str(), 0, type,
                                            reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size())));
  }
  // Each number is written as its four native-order bytes under REG_DWORD.
  for (const auto& [name, value] : numbers)
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key.get(), name.c_str(), 0, REG_DWORD,
                                            reinterpret_cast<const BYTE*>(&value), sizeof value));
}

// Adds nothing to ServiceWorld; it gives the tests a common fixture name, and UnverifiedTest
// derives from it.
class DialogTest : public ServiceWorld {};

// Checks labels, combo contents, default selections, the prefilled user, the password style and
// the title font, then repeats part of it with a language override.
TEST_F(DialogTest, DefaultsShowTheSecureChoicesTheLoginNameAndTheUsersLanguage) {
  CDlgConnect dialog;
  // SetDefaults must run before DoModal; the checks below read what it placed in the settings.
  dialog.SetDefaults();
  // The script names the dialog resource it expects, inspects it, then presses Escape, so DoModal
  // returns IDCANCEL.
  host->ExpectDialog(CDlgConnect::IDD)
      .Inspect([](CDialog& d) {
        EXPECT_EQ("Account Settings", d.GetDlgItemText(CDlgConnect::IDC_TITLE));
        EXPECT_EQ("Incoming mail server:", d.GetDlgItemText(CDlgConnect::IDC_IMAPSERVER_LABEL));
        EXPECT_EQ("Validate Certificate", d.GetDlgItemText(CDlgConnect::IDC_IMAPVALIDATE));
        EXPECT_EQ("IMAP Arvolin", d.GetWindowText()) << "the caption keeps the template's text";
        EXPECT_EQ((std::vector<std::string>{"None", "SSL", "TLS", "TLS when possible"}),
                  Items(d, CDlgConnect::IDC_IMAPSECURITY));
        EXPECT_EQ((std::vector<std::string>{"Password", "Plain", "NTLM", "Password (CRAM MD5)"}),
                  Items(d, CDlgConnect::IDC_IMAPAUTH));
        EXPECT_EQ((std::vector<std::string>{"None", "SSL", "TLS", "TLS when possible"}),
                  Items(d, CDlgConnect::IDC_SMTPSECURITY));
        // By default IMAP shows TLS with password auth and validation, and SMTP shows TLS with no
        // auth and validation.
        EXPECT_EQ((Shown{"TLS", "Password", true, "TLS", "None", true}), ShownIn(d));
        EXPECT_EQ(LoginName(), d.GetDlgItemText(CDlgConnect::IDC_USER));
        EXPECT_EQ("ZEMTRA Arvolin", d.GetDlgItemText(CDlgConnect::IDC_DISPLAYNAME));
        EXPECT_TRUE(d.Control<CEdit>(CDlgConnect::IDC_PASSWORD)->IsPassword());
        LOGFONT dialogFont{}, titleFont{};
        d.GetFont()->GetLogFont(&dialogFont);
        d.GetDlgItem(CDlgConnect::IDC_TITLE)->GetFont()->GetLogFont(&titleFont);
        // The title's font height is four times the dialog's. Comparing lfHeight directly also
        // holds when both heights are negative character heights.
        EXPECT_EQ(4 * dialogFont.lfHeight, titleFont.lfHeight);
      })
      .Escape();
  // Even after Escape, the flags set by SetDefaults remain: a new data file is wanted because
  // neither user nor server is set.
  EXPECT_EQ(IDCANCEL, dialog.DoModal());
  EXPECT_TRUE(dialog.createDataFile) << "no user and no server: a new account";
  EXPECT_TRUE(dialog.modified);

  ::setenv("ARVOLIN_LANGID", "0x0407", 1);
  CDlgConnect german;
  german.SetDefaults();
  host->Inspect([](CDialog& d) {
        EXPECT_EQ("Posteingangsserver:", d.GetDlgItemText(CDlgConnect::IDC_IMAPSERVER_LABEL));
        // The literal is split after the hex escape so that the following letters "f" and "e" are
        // not read as further hex digits of that escape.
        EXPECT_EQ("Zertifikat pr\xFC" "fen", d.GetDlgItemText(CDlgConnect::IDC_IMAPVALIDATE));
      })
      .Escape();
  // The result is not checked; only the translated labels matter here.
  german.DoModal();
}

TEST_F(DialogTest, EachFlagsWordIsShownAndComesBackUnchanged) {
  // Each case pairs an IMAP and an SMTP flags word with the six values the dialog should show for
  // them.
  struct Case {
    int imap, smtp;
    Shown shown;
  } cases[] = {
      {0x11002, 0x10003, {"TLS", "Password", true, "TLS when possible", "Password", false}},
      {0x20004, 0x1, {"SSL", "Plain", false, "None", "None", false}},
      {0x20004, 0x10004, {"SSL", "Plain", false, "SSL", "Password", false}},
      {0x31003, 0x41002, {"TLS when possible", "NTLM", true, "TLS", "Password (CRAM MD5)", true}},
      {0x40001, 0x1003, {"None", "Password (CRAM MD5)", false, "TLS when possible", "None", true}},
      // Values no item carries: nothing selected, and the stored value stays.
      {0x50007, 0x90002, {"<none>", "<none>", false, "TLS", "<none>", false}},
  };
  for (const Case& c : cases) {
    // The IMAP word is the trace label, so a failure names the case it came from.
    SCOPED_TRACE(c.imap);
    CDlgConnect dialog;
    dialog.SetDefaults();
    dialog.settings.SetUser("alice");
    dialog.settings.SetImapServer("imap.example.org");
    dialog.settings.SetImapFlags(c.imap);
    dialog.settings.SetSmtpFlags(c.smtp);
    // Pressing OK with no edits should close the dialog without a connection test.
    host->Inspect([&](CDialog& d) { EXPECT_EQ(c.shown, ShownIn(d)); }).Press("ok");
    EXPECT_EQ(IDOK, dialog.DoModal()) << "nothing changed: no test";
    // Both words must come back exactly as stored. In the last case no combo item matches, yet the
    // stored value is not replaced.
    EXPECT_EQ(c.imap, dialog.settings.ImapFlags());
    EXPECT_EQ(c.smtp, dialog.settings.SmtpFlags());
    EXPECT_FALSE(dialog.createDataFile);
  }
  // No case may raise a message box.
  EXPECT_TRUE(host->Boxes().empty());
}

TEST_F(DialogTest, ImportedAccountsOfEveryKindFillTheDialogWithTlsRequired) {
  const std::string profiles = kProfilesKey;
  // The first account of the newer profile is written in the wide binary form, with SSL values of
  // 0 and SMTP auth turned on.
  SetKey(profiles + "\\Newer\\" + kAccountsSubkey + "\\00000001",
         {{"Account Name", "Home POP"}, {"Display Name", "Alice Pop"}, {"Email", "alice@pop.example"},
          {"POP3 Server", "pop.example"}, {"POP3 User", "alicep"}, {"SMTP Server", "smtp.pop.example"}},
         {{"POP3 Use SSL", 0}, {"SMTP Use SSL", 0}, {"SMTP Use Auth", 1}, {"SMTP Auth Method", 2}}, true);
  // The clsid goes into the same key in a second call because SetKey applies one wide flag to all
  // of its texts.
  SetKey(profiles + "\\Newer\\" + kAccountsSubkey + "\\00000001", {{"clsid", kPop3AccountClsid}}, {}, false);
  // The account name holds non-ASCII bytes to check that they survive the UTF-16 round trip.
  SetKey(profiles + "\\Newer\\" + kAccountsSubkey + "\\00000002",
         {{"Account Name", "Work IMAP \xE9t\xE9"}, {"Display Name", "Alice Work"}, {"Email", "alice@work.example"},
          {"IMAP Server", "imap.work.example"}, {"IMAP User", "alicew"}, {"SMTP Server", "smtp.work.example"}},
         {{"IMAP Use SSL", 1}, {"SMTP Use SSL", 1}}, true);
  SetKey(profiles + "\\Newer\\" + kAccountsSubkey + "\\00000002", {{"clsid", kImapAccountClsid}}, {}, false);
  SetKey(profiles + "\\Newer\\" + kAccountsSubkey + "\\00000003", {{"clsid", "{00000000-0000-0000-0000-000000000000}"}},
         {}, false);
  // The older profile's entry names the internet mail service and an account name. That name, "Old
  // Mail", matches the Account Name written next under kOmiAccountsKey.
  SetKey(profiles + "\\Older\\0a0d020000000000c000000000000046",
         {{kInternetMailServiceValue, kInternetMailServiceClsid}, {kInternetMailAccountNameValue, "Old Mail"}}, {},
         false);
  // The older client's account values are plain REG_SZ text and DWORDs, unlike the newer profile's
  // binary form.
  SetKey(std::string(kOmiAccountsKey) + "\\00000009",
         {{"Account Name", "Old Mail"}, {"SMTP Display Name", "Alice Old"}, {"SMTP Email Address", "alice@old.example"},
          {"POP3 Server", "pop.old.example"}, {"POP3 User Name", "aliceo"}, {"SMTP Server", "smtp.old.example"}},
         {{"SMTP Use Sicily", 2}, {"POP3 Secure Connection", 0}}, false);

  struct Expected {
    std::string display, email, server, user, smtp, sender;
    Shown shown;
  };
  std::vector<ImportedAccount> newer = ImportAccounts("Newer", 16);
  std::vector<ImportedAccount> older = ImportAccounts("Older", 9);
  ASSERT_EQ(2u, newer.size()) << "an account of another kind is left out";
  ASSERT_EQ(1u, older.size());
  // For this older-client case the SMTP user is taken from the POP3 user name.
  EXPECT_EQ("aliceo", older[0].smtpUser) << "the older client's SMTP logon as the incoming user";
  EXPECT_TRUE(ImportAccounts("Newer", 9).empty()) << "the older client's road finds nothing in a newer profile";
  // A profile name containing a parent-folder step finds no accounts.
  EXPECT_TRUE(ImportAccounts("..\\Newer", 16).empty());

  // Every imported account shows TLS with validation on both sides, whatever its stored SSL
  // values. For example, the first stored POP3 Use SSL 0 and still shows TLS. Only the first shows
  // password auth for SMTP.
  const std::pair<ImportedAccount, Expected> cases[] = {
      {newer[0],
       {"Home POP", "alice@pop.example", "pop.example", "alicep", "smtp.pop.example", "Alice Pop",
        {"TLS", "Password", true, "TLS", "Password", true}}},
      {newer[1],
       {"Work IMAP \xE9t\xE9", "alice@work.example", "imap.work.example", "alicew", "smtp.work.example", "Alice Work",
        {"TLS", "Password", true, "TLS", "None", true}}},
      {older[0],
       {"Old Mail", "alice@old.example", "pop.old.example", "aliceo", "smtp.old.example", "Alice Old",
        {"TLS", "Password", true, "TLS", "None", true}}},
  };
  for (const auto& [account, expected] : cases) {
    const Expected& e = expected;  // a lambda below reads it, and may not capture a binding
    SCOPED_TRACE(e.display);
    CDlgConnect dialog;
    dialog.SetDefaults();
    dialog.settings.SetPassword("left over");
    dialog.SetFromAccount(account);
    // The imported fields alone make the settings complete, with no password.
    EXPECT_TRUE(dialog.IsComplete());
    EXPECT_EQ("", dialog.settings.Password());
    host->Inspect([&](CDialog& d) {
          using C = CDlgConnect;
          EXPECT_EQ(e.display, d.GetDlgItemText(C::IDC_DISPLAYNAME));
          EXPECT_EQ(e.email, d.GetDlgItemText(C::IDC_SENDEREMAIL));
          EXPECT_EQ(e.server, d.GetDlgItemText(C::IDC_IMAPSERVER));
          EXPECT_EQ(e.user, d.GetDlgItemText(C::IDC_USER));
          EXPECT_EQ(e.smtp, d.GetDlgItemText(C::IDC_SMTPSERVER));
          EXPECT_EQ(e.sender, d.GetDlgItemText(C::IDC_SENDERNAME));
          EXPECT_EQ(e.shown, ShownIn(d));
        })
        .Escape();
    dialog.DoModal();
  }
}

TEST_F(DialogTest, LeavingTheIncomingServerFillsOnlyAnUntouchedOutgoingServer) {
  CDlgConnect dialog;
  dialog.SetDefaults();
  // Moving focus to the user field leaves the server field, which copies the server into an empty
  // SMTP field. Once SMTP has been typed, a later server change no longer overwrites it.
  host->SetText("server", "imap.example.org")
      .Do(UiAction::Focus("user"))
      .Inspect([](CDialog& d) { EXPECT_EQ("imap.example.org", d.GetDlgItemText(CDlgConnect::IDC_SMTPSERVER)); })
      .SetText("smtp-server", "smtp.example.org")
      .SetText("server", "other.example.org")
      .Do(UiAction::Focus("user"))
      .Inspect([](CDialog& d) { EXPECT_EQ("smtp.example.org", d.GetDlgItemText(CDlgConnect::IDC_SMTPSERVER)); })
      .Escape();
  dialog.DoModal();
}

// A configured account: the queue program cannot be reached on this bus.
class UnverifiedTest : public DialogTest {
 protected:
  // Builds a complete account whose password is "old", so a test can tell whether a new password
  // was kept. The delimiter argument sets whether a folder delimiter is already known; 0 means
  // none.
  void Configured(CDlgConnect& dialog, char delimiter) {
    dialog.SetDefaults();
    dialog.settings.SetUser("alice");
    dialog.settings.SetPassword("old");
    dialog.settings.SetImapServer("imap.example.org");
    dialog.settings.SetDelimiter(delimiter);
    dialog.settings.SetProfileName("Work");
  }
};

TEST_F(UnverifiedTest, AnUntestedChangeIsKeptOnlyWhenThePersonConfirmsIt) {
  // answers are fed to the message boxes in order, result is DoModal's return, password is the one
  // left in the settings, and boxButtons is the expected button set of the single box.
  struct Case {
    const char* what;
    char delimiter;
    std::vector<int> answers;
    int result;
    std::string password;
    UINT boxButtons;
  } cases[] = {
      {"confirmed", '.', {IDYES}, IDOK, "new", MB_YESNO},
      {"declined, then cancelled", '.', {IDNO}, IDCANCEL, "old", MB_YESNO},
      {"no delimiter known yet: not kept", 0, {IDOK}, IDCANCEL, "old", MB_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clear empties the script and the box log, so each case counts only its own box.
    host->Clear();
    CDlgConnect dialog;
    Configured(dialog, c.delimiter);
    // Changing the password and pressing OK makes the dialog try to test the connection. That test
    // cannot run here, so a box appears.
    host->SetText("password", "new").Press("ok");
    for (int a : c.answers) host->AnswerBox(a);
    // When the change is not kept the dialog stays open, so the script has to cancel it.
    if (c.result == IDCANCEL) host->Press("cancel");
    EXPECT_EQ(c.result, dialog.DoModal());
    EXPECT_EQ(c.password, dialog.settings.Password());
    ASSERT_EQ(1u, host->Boxes().size());
    // MB_TYPEMASK keeps only the button bits and drops the icon bits. With no delimiter known, the
    // person gets only an OK box instead of a yes/no question.
    EXPECT_EQ(c.boxButtons, host->Boxes()[0].type & MB_TYPEMASK);
    EXPECT_NE(std::string::npos, host->Boxes()[0].text.find("could not be tested")) << host->Boxes()[0].text;
    // The delimiter is left as given in every case, including 0.
    EXPECT_EQ(c.delimiter, dialog.settings.Delimiter()) << "a delimiter of 0 is never taken";
  }

  // Without a person nothing untested is accepted.
  CDlgConnect silent;
  Configured(silent, '.');
  // With interactive off and modified on, AcceptSettings must decide without asking; it refuses
  // and raises no box.
  silent.interactive = false;
  silent.modified = true;
  host->Clear();
  EXPECT_FALSE(silent.AcceptSettings());
  EXPECT_TRUE(host->Boxes().empty());
}

TEST_F(UnverifiedTest, NamesTheIdentityCannotHoldAreRefused) {
  struct Case {
    const char* what;
    std::string server, profile;
    const char* says;
  } cases[] = {
      {"server", "imap;example.org", "Work", "incoming mail server must not contain"},
      {"profile", "imap.example.org", "Wo;rk", "name of the profile contains"},
      {"no server", "", "Work", "enter the incoming mail server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host->Clear();
    CDlgConnect dialog;
    Configured(dialog, '.');
    dialog.settings.SetProfileName(c.profile);
    // After the refusal box the dialog stays open, so the script cancels it.
    host->SetText("server", c.server).Press("ok").Press("cancel");
    EXPECT_EQ(IDCANCEL, dialog.DoModal());
    ASSERT_EQ(1u, host->Boxes().size());
    EXPECT_NE(std::string::npos, host->Boxes()[0].text.find(c.says)) << host->Boxes()[0].text;
    // The refused server never reaches the settings; the earlier value stays.
    EXPECT_EQ("imap.example.org", dialog.settings.ImapServer());

    // The same input with no person present is refused silently.
    CDlgConnect silent;
    Configured(silent, '.');
    silent.settings.SetImapServer(c.server);
    silent.settings.SetProfileName(c.profile);
    silent.interactive = false;
    silent.modified = true;
    EXPECT_FALSE(silent.AcceptSettings());
  }
}

// The logon sets up a new data file for an imported account; OK without changes runs no test.
TEST_F(DialogTest, AFailedDataFileIsReportedAndLeavesTheSettingsAsTheyWere) {
  // Writes the data-file folder under HKEY_LOCAL_MACHINE. An ASSERT inside the lambda returns only
  // from the lambda, not from the test.
  auto setProfilePath = [](const std::string& folder) {
    RegKey key;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ZEMTRA\\Arvolin", 0, nullptr, 0,
                                             KEY_WRITE, nullptr, key.Out(), nullptr));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key.get(), "Profile Path", 0, REG_SZ,
                                            reinterpret_cast<const BYTE*>(folder.c_str()),
                                            static_cast<DWORD>(folder.size() + 1)));
  };
  // A plain file named "blocked" stands where a folder is needed, so no folder can be created
  // beneath it.
  WriteBytes(Path("blocked"), "a file where a folder would go");
  setProfilePath(Path("blocked/profiles"));
  CDlgConnect dialog;
  dialog.SetDefaults();
  dialog.settings.SetUser("alice");
  dialog.settings.SetImapServer("imap.example.org");
  dialog.settings.SetProfileName("Work");
  dialog.createDataFile = true;
  // OK triggers the failing creation, the error box is acknowledged, and the still-open dialog is
  // cancelled.
  host->Press("ok").AnswerBox(IDOK).Press("cancel");
  EXPECT_EQ(IDCANCEL, dialog.DoModal());
  ASSERT_EQ(1u, host->Boxes().size());
  EXPECT_NE(std::string::npos, host->Boxes()[0].text.find("could not be created")) << host->Boxes()[0].text;
  // After the failure the data-file path keeps its default and the identity stays empty.
  EXPECT_EQ("ZEMTRA Arvolin001", dialog.settings.PstPath());
  EXPECT_EQ("", dialog.settings.Identity());
  ComPtr<IMsgServiceAdmin> hidden;
  // The hidden profile was not created, so opening its services fails.
  EXPECT_TRUE(FAILED(ProfAdmin()->AdminServices(const_cast<char*>(kHiddenProfileName), nullptr, 0, 0, hidden.Out())));

  // The same dialog object is reused with a writable folder; this time OK completes with no box.
  setProfilePath(Path("profiles"));
  host->Clear();
  host->Press("ok");
  EXPECT_EQ(IDOK, dialog.DoModal());
  EXPECT_TRUE(host->Boxes().empty());
  // The new file lies in a folder named after the login name, and the identity joins server,
  // profile and file path with ';'.
  EXPECT_EQ(Path("profiles/" + LoginName()), std::filesystem::path(dialog.settings.PstPath()).parent_path().string());
  EXPECT_TRUE(std::filesystem::exists(dialog.settings.PstPath()));
  EXPECT_EQ("imap.example.org;Work;" + dialog.settings.PstPath(), dialog.settings.Identity());
}

// The local store paths of a profile's local store services, in service order.
std::vector<std::string> StorePaths(ServiceWorld& world, const std::string& profile) {
  ComPtr<IMAPITable> table;
  EXPECT_EQ(S_OK, world.Services(profile)->GetProviderTable(0, table.Out()));
  LPSRowSet rows = nullptr;
  SizedSPropTagArray(2, cols) = {2, {PR_PROVIDER_UID, PR_SERVICE_NAME}};
  EXPECT_EQ(S_OK, HrQueryAllRows(table.get(), reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0, &rows));
  CMapiRowSet owned(rows);
  std::vector<std::string> paths;
  for (ULONG i = 0; rows && i < rows->cRows; ++i) {
    const SPropValue* v = rows->aRow[i].lpProps;
    if (v[1].ulPropTag != PR_SERVICE_NAME || std::string(v[1].Value.lpszA) != kPstServiceName) continue;
    MAPIUID uid;
    std::memcpy(uid.ab, v[0].Value.bin.lpb, sizeof uid.ab);
    ComPtr<IProfSect> section;
    EXPECT_EQ(S_OK, world.Services(profile)->OpenProfileSection(&uid, nullptr, 0, section.Out()));
    paths.push_back(ReadSection(section.get())[PR_PST_PATH]);
  }
  return paths;
}

// The older client's logon keeps its data files' services in the hidden profile.
TEST_F(DialogTest, ANewDataFileLeavesTheServicesAHiddenProfileAlreadyHeld) {
  std::string old = Path("old.pst");
  // Gives the hidden profile one local store service pointing at old.pst, so the test can see
  // whether it is touched.
  MakeProfile(kHiddenProfileName);
  ASSERT_EQ(S_OK, Services(kHiddenProfileName)->CreateMsgService(const_cast<char*>("MSPST MS"), nullptr, 0, 0));
  MAPIUID existing = ServiceUid(kHiddenProfileName, kPstServiceName);
  SPropValue path = TextProp(PR_PST_PATH, old.c_str());
  ASSERT_EQ(S_OK, Services(kHiddenProfileName)->ConfigureMsgService(&existing, 0, 0, 1, &path));

  CDlgConnect dialog;
  dialog.SetDefaults();
  dialog.settings.SetUser("alice");
  dialog.settings.SetImapServer("imap.example.org");
  dialog.settings.SetProfileName("Work");
  dialog.createDataFile = true;
  host->Press("ok");
  ASSERT_EQ(IDOK, dialog.DoModal());
  EXPECT_TRUE(std::filesystem::exists(dialog.settings.PstPath()));
  // The new data file is a different file, and the existing service must still be the only one,
  // pointing where it did.
  EXPECT_NE(old, dialog.settings.PstPath());
  EXPECT_EQ(std::vector<std::string>{old}, StorePaths(*this, kHiddenProfileName))
      << "the profile keeps its own service, pointing where it did";
}

TEST_F(DialogTest, PasswordPromptEnablesOkOnTheFirstChangeAndMayReturnNothing) {
  CPasswordDialog dialog;
  dialog.userName = "alice";
  dialog.serverName = "imap.example.org";
  host->Inspect([](CDialog& d) {
        // OK starts disabled. Typing enables it, and clearing the field afterwards does not
        // disable it again, so OK returns an empty password.
        EXPECT_FALSE(d.GetDlgItem(IDOK)->IsWindowEnabled());
        EXPECT_EQ("Please enter the password for:\r\nalice@imap.example.org",
                  d.GetDlgItemText(CPasswordDialog::IDC_PROMPT));
        EXPECT_EQ("ZEMTRA Arvolin", d.GetWindowText());
        EXPECT_EQ(1044u, ResourceOfImage(d.Control<CStatic>(CPasswordDialog::IDC_PICTURE)->GetBitmap()));
      })
      .SetText("password", "s3cret")
      .SetText("password", "")
      .Press("ok");
  EXPECT_EQ(IDOK, dialog.DoModal());
  EXPECT_EQ("", dialog.password);

  CPasswordDialog typed;
  // Enter acts as OK and returns the typed text.
  host->SetText("password", "s3cret").Enter();
  EXPECT_EQ(IDOK, typed.DoModal());
  EXPECT_EQ("s3cret", typed.password);
}

TEST_F(DialogTest, MissingStoreAsksBeforeTakingAFileOfAnotherName) {
  // The candidate files sit in another folder from the missing store, including a name that
  // differs from the original only in letter case.
  for (const char* name : {"a/mail.pst", "b/mail.pst", "b/other.pst", "b/MAIL.pst"}) WriteBytes(Path(name), "x");
  struct Case {
    const char* what;
    // person scripts the run; questions is how many message boxes it should meet.
    std::function<void(ScriptedUiHost&)> person;
    int result;
    std::string newPath;
    size_t questions;
  } cases[] = {
      {"same name elsewhere", [&](auto& h) { h.Press("ok").ChooseFile(Path("b/mail.pst")); }, IDOK, Path("b/mail.pst"), 0},
      {"another name, confirmed",
       [&](auto& h) { h.Press("ok").ChooseFile(Path("b/other.pst")).AnswerBox(IDOK); }, IDOK, Path("b/other.pst"), 1},
      {"another name, refused, then chosen again",
       [&](auto& h) {
         h.Press("ok").ChooseFile(Path("b/other.pst")).AnswerBox(IDCANCEL).ChooseFile(Path("b/mail.pst"));
       },
       IDOK, Path("b/mail.pst"), 1},
      {"letter case counts",
       [&](auto& h) { h.Press("ok").ChooseFile(Path("b/MAIL.pst")).AnswerBox(IDOK); }, IDOK, Path("b/MAIL.pst"), 1},
      {"chooser cancelled", [&](auto& h) { h.Press("ok").CancelFile(); }, IDCANCEL, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host->Clear();
    DlgPstMissing dialog;
    dialog.oldPath = Path("a/gone/mail.pst");
    host->Inspect([&](CDialog& d) {
      std::string text = d.GetDlgItemText(DlgPstMissing::IDC_TEXT);
      EXPECT_NE(std::string::npos, text.find("used by the ZEMTRA Arvolin has been moved")) << text;
      EXPECT_NE(std::string::npos, text.find(Path("a/gone/mail.pst"))) << text;
    });
    c.person(*host);
    EXPECT_EQ(c.result, dialog.DoModal());
    EXPECT_EQ(c.newPath, dialog.newPath);
    EXPECT_EQ(c.questions, host->Boxes().size());
    // No scripted step may be left over; an answer the dialog never asked for would remain and
    // fail this check.
    EXPECT_EQ(0u, host->StepsLeft());
  }
}

TEST_F(DialogTest, RenamePromptReturnsTheLastTypedName) {
  ErrorRename dialog;
  dialog.message = "The IMAP server rejected the supplied foldername.";
  dialog.folderName = "Bad/Name";
  host->Inspect([](CDialog& d) {
        // The name field starts with the rejected name, and after two edits only the last typed
        // text is kept.
        EXPECT_EQ("Bad/Name", d.GetDlgItemText(ErrorRename::IDC_NAME));
        EXPECT_EQ("The IMAP server rejected the supplied foldername.", d.GetDlgItemText(ErrorRename::IDC_MESSAGE));
      })
      .SetText("name", "Good")
      .SetText("name", "Good Name")
      .Press("ok");
  EXPECT_EQ(IDOK, dialog.DoModal());
  EXPECT_EQ("Good Name", dialog.folderName);

  // Pressing OK without typing returns the name the dialog was given.
  ErrorRename untouched;
  untouched.folderName = "Kept";
  host->Press("ok");
  EXPECT_EQ(IDOK, untouched.DoModal());
  EXPECT_EQ("Kept", untouched.folderName);
}

TEST_F(DialogTest, RemovalDialogEndsAtOnceWhenNoProfileUsesTheProvider) {
  MakeProfile("Plain");
  CDlgDeinstall dialog;
  // With no profile using the provider, DoModal returns 0 and the dialog is marked done.
  EXPECT_EQ(0, dialog.DoModal());
  EXPECT_TRUE(dialog.done);
}

TEST_F(DialogTest, RemovalDialogRemovesOnlyTheProvidersServices) {
  MakeProfile("Work");
  // Two profiles get the provider's service. One of them also has a local store service of its
  // own, and the hidden profile holds only a local store.
  ASSERT_EQ(S_OK, CreateService("Work"));
  MakeProfile("Halvern");
  ASSERT_EQ(S_OK, CreateService("Halvern"));
  ASSERT_EQ(S_OK, Services("Halvern")->CreateMsgService(const_cast<char*>("MSPST MS"), const_cast<char*>("Own"), 0, 0));
  MakeProfile(kHiddenProfileName);
  ASSERT_EQ(S_OK, Services(kHiddenProfileName)->CreateMsgService(const_cast<char*>("MSPST MS"), nullptr, 0, 0));

  CDlgDeinstall dialog;
  host->Inspect([](CDialog& d) {
        auto* list = d.Control<CListBox>(CDlgDeinstall::IDC_SERVICES);
        // The list shows one "profile:service" entry for each provider service and none for the
        // other services.
        ASSERT_EQ(2, list->GetCount());
        EXPECT_EQ("Halvern:Arvolin", list->GetText(0));
        EXPECT_EQ("Work:Arvolin", list->GetText(1));
        EXPECT_EQ("Deinstallation ZEMTRA Arvolin", d.GetWindowText());
      })
      .Press("delete")
      .Inspect([](CDialog& d) {
        EXPECT_EQ(0, d.Control<CListBox>(CDlgDeinstall::IDC_SERVICES)->GetCount());
        // After deletion the list is empty, Delete is disabled and the cancel button reads
        // Continue.
        EXPECT_EQ("Continue", d.GetDlgItemText(IDCANCEL));
        EXPECT_FALSE(d.GetDlgItem(CDlgDeinstall::IDC_DELETE)->IsWindowEnabled());
      })
      .Press("datafiles")
      .Press("proceed");
  // The Continue button closes with IDCANCEL, and the dialog is still marked done.
  EXPECT_EQ(IDCANCEL, dialog.DoModal());
  EXPECT_TRUE(dialog.done);
  MAPIUID none{};
  // ServiceUid is compared with a zero-filled UID, the value this test treats as "no such
  // service".
  EXPECT_EQ(0, std::memcmp(none.ab, ServiceUid("Work").ab, 16));
  EXPECT_EQ(0, std::memcmp(none.ab, ServiceUid("Halvern").ab, 16));
  EXPECT_NE(0, std::memcmp(none.ab, ServiceUid("Halvern", "MSPST MS").ab, 16)) << "the person's own service stays";
  ComPtr<IMsgServiceAdmin> hidden;
  EXPECT_TRUE(FAILED(ProfAdmin()->AdminServices(const_cast<char*>(kHiddenProfileName), nullptr, 0, 0, hidden.Out())))
      << "the hidden profile held only local store services";
  // Exactly one shell request is made: explore on the data folder under appdata.
  ASSERT_EQ(1u, host->ShellRequests().size());
  EXPECT_EQ("explore", host->ShellRequests()[0].verb);
  EXPECT_EQ(Path("appdata/ZEMTRA/"), host->ShellRequests()[0].file);
}

}  // namespace
