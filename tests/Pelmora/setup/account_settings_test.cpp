// The account settings record: defaults that require TLS with certificate validation, the
// round trip through the profile's properties, accounts imported from other clients, the one
// split of the store identity, and local store paths built from outside names.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "MapiWrapper/MapiAllocators.h"
#include "Pelmora/base/FileNames.h"
#include "Pelmora/base/ProfileProps.h"
#include "Pelmora/setup/AccountSettings.h"
#include "Pelmora/setup/ImportedAccount.h"
#include "platform/win/error.h"
#include "platform/win/registry.h"
#include "queue/contract/DravixLib.h"
#include "settings/Settings.h"

namespace fs = std::filesystem;

namespace {

// The profile properties BuildProps made, freed at scope end.
struct Props {
  // count and values are filled by BuildProps as one MAPI buffer, which the destructor frees
  // through the module's allocator table.
  ULONG count = 0;
  LPSPropValue values = nullptr;
  ~Props() { g_mapiAllocators.freeBuffer(values); }
  const SPropValue* Find(ULONG tag) const {
    for (ULONG i = 0; i < count; ++i)
      if (values[i].ulPropTag == tag) return &values[i];
    return nullptr;
  }
  // A missing tag reads as "<missing>" or -1, so an absent property fails the equality checks
  // instead of dereferencing null.
  std::string Text(ULONG tag) const { return Find(tag) ? Find(tag)->Value.lpszA : "<missing>"; }
  LONG Long(ULONG tag) const { return Find(tag) ? Find(tag)->Value.l : -1; }
};

// The value keeps the caller's pointer, so the text must outlive the SPropValue; the literals and
// longName used below do.
SPropValue Text(ULONG tag, const char* text) {
  SPropValue v{tag, 0, {}};
  v.Value.lpszA = const_cast<char*>(text);
  return v;
}
SPropValue Long(ULONG tag, LONG l) {
  SPropValue v{tag, 0, {}};
  v.Value.l = l;
  return v;
}

class TempFolder {
 public:
  // The process id keeps parallel test processes apart; a folder left over from an earlier run
  // with the same id is removed first.
  TempFolder() : path_(fs::temp_directory_path() / ("arvolin-account-" + std::to_string(::getpid()))) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempFolder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

TEST(AccountSettings, DefaultsRequireTlsWithValidationAndBuildTheWrittenSet) {
  CAccountSettings s;
  ASSERT_EQ(s.SetDefaults(), S_OK);
  Props p;
  ASSERT_EQ(s.BuildProps(&p.count, &p.values), S_OK);
  // Exactly 16 properties, in the order of kProfileWriteSet, checked index by index.
  ASSERT_EQ(p.count, 16u);
  for (ULONG i = 0; i < p.count; ++i) EXPECT_EQ(p.values[i].ulPropTag, kProfileWriteSet[i]) << i;

  // SplitLogonFlags breaks a flag word into security mode, certificate validation and
  // authentication method. IMAP defaults to TLS with a logon, SMTP to TLS without authentication.
  EXPECT_EQ(SplitLogonFlags(p.Long(PR_IMAPSTORE_IMAP_FLAGS)),
            (LogonFlagsParts{DX_SECURITY_USE_TLS, true, DX_AUTH_LOGON}));
  EXPECT_EQ(SplitLogonFlags(p.Long(PR_IMAPSTORE_SMTP_FLAGS)), (LogonFlagsParts{DX_SECURITY_USE_TLS, true, DX_AUTH_NONE}));
  EXPECT_EQ(p.Long(PR_IMAPSTORE_DELIMITER), 0);
  EXPECT_EQ(p.Find(PR_IMAPSTORE_CONFIGURED)->Value.b, TRUE);
  EXPECT_EQ(p.Text(PR_IMAPSTORE_ACCOUNT_NAME), "ZEMTRA Arvolin");
  EXPECT_EQ(p.Text(PR_DISPLAY_NAME), "ZEMTRA Arvolin");
  EXPECT_EQ(p.Text(PR_COMMENT), "ZEMTRA Arvolin");
  // With no data folder chosen yet, the default store path is just the account name followed by
  // "001".
  EXPECT_EQ(p.Text(PR_IMAPSTORE_PST_PATH), "ZEMTRA Arvolin001");
  EXPECT_EQ(p.Text(PR_IMAPSTORE_PST_DISPLAY_NAME), "ZEMTRA Arvolin001");
  EXPECT_EQ(p.Text(PR_IMAPSTORE_USER), "");
  // Defaults name no user, so the record is not complete yet.
  EXPECT_FALSE(s.IsComplete());

  CAccountSettings service;
  service.SetUser("left over");
  // The service entry defaults clear the record first, which the leftover user shows, and use a
  // shorter account name than SetDefaults.
  service.SetServiceEntryDefaults();
  EXPECT_EQ(service.User(), "") << "the record is cleared first";
  EXPECT_EQ(service.AccountName(), "ZEMTRA");
  EXPECT_EQ(service.PstPath(), "ZEMTRA001");
  EXPECT_EQ(service.ImapFlags(), kDefaultImapFlags);
}

TEST(AccountSettings, ProfileValuesComeBackAsTheyWereStored) {
  // 400 characters is more than kSettingsTextMax; reading cuts the display name to exactly that
  // many.
  std::string longName(400, 'n');
  // PT_ERROR entries stand for properties missing from the section and must not overwrite
  // anything; PR_SUBJECT is not a setting and must be dropped.
  const SPropValue stored[] = {
      Text(PR_IMAPSTORE_IDENTITY, "imap.example.org;Work;/home/alice/w.pst"),
      Text(PR_IMAPSTORE_USER, "alice"),
      Text(PR_IMAPSTORE_PASSWORD, "s3cret"),
      Text(PR_DISPLAY_NAME, longName.c_str()),
      Text(PR_IMAPSTORE_IMAP_SERVER, "imap.example.org"),
      Text(PR_IMAPSTORE_SMTP_SERVER, "smtp.example.org"),
      Text(PR_IMAPSTORE_ACCOUNT_NAME, "Work"),
      Text(PR_IMAPSTORE_PST_PATH, "/home/alice/w.pst"),
      Text(PR_IMAPSTORE_PST_DISPLAY_NAME, "alice@imap.example.org"),
      Text(PR_IMAPSTORE_SENDER_EMAIL, "alice@example.org"),
      Text(PR_IMAPSTORE_SENDER_NAME, "Alice"),
      Text(PR_COMMENT, "note"),
      Long(PR_IMAPSTORE_IMAP_FLAGS, 0x41004),
      Long(PR_IMAPSTORE_SMTP_FLAGS, 0x11003),
      Long(PR_IMAPSTORE_DELIMITER, 0x12F),  // the character is the low byte
      Long(PROP_TAG(PT_ERROR, PROP_ID(PR_STORE_RECORD_KEY)), MAPI_E_NOT_FOUND),
      Long(PROP_TAG(PT_ERROR, PROP_ID(PR_IMAPSTORE_CONFIGURED)), MAPI_E_NOT_FOUND),
      Text(PR_SUBJECT, "not a setting"),
  };
  CAccountSettings s;
  s.SetDefaults();
  ASSERT_EQ(s.SetFromProps(static_cast<ULONG>(std::size(stored)), stored), S_OK);
  EXPECT_TRUE(s.IsComplete());
  // Only the low byte of 0x12F is kept: 0x2F, the '/' character.
  EXPECT_EQ(s.Delimiter(), '/');
  EXPECT_EQ(s.DisplayName(), std::string(kSettingsTextMax, 'n'));

  Props p;
  ASSERT_EQ(s.BuildProps(&p.count, &p.values), S_OK);
  for (const SPropValue& v : stored) {
    // Every stored text comes back unchanged except PR_SUBJECT, which is dropped, and the display
    // name, which was cut.
    if (PROP_TYPE(v.ulPropTag) == PT_STRING8 && v.ulPropTag != PR_SUBJECT && v.ulPropTag != PR_DISPLAY_NAME) {
      EXPECT_EQ(p.Text(v.ulPropTag), v.Value.lpszA);
    }
  }
  EXPECT_EQ(p.Text(PR_DISPLAY_NAME).size(), kSettingsTextMax);
  EXPECT_EQ(p.Long(PR_IMAPSTORE_IMAP_FLAGS), 0x41004);
  EXPECT_EQ(p.Long(PR_IMAPSTORE_SMTP_FLAGS), 0x11003);
  EXPECT_EQ(p.Long(PR_IMAPSTORE_DELIMITER), '/');
  EXPECT_EQ(p.Find(PR_SUBJECT), nullptr);
}

TEST(AccountSettings, ImportedAccountsGetTlsAndValidationWhateverTheOtherClientUsed) {
  struct Case {
    bool incomingTls, smtpTls;
    LONG smtpAuth;
    int smtpFlags;
  };
  // The expected IMAP word is 0x11002 whatever incomingTls is. The SMTP word depends only on
  // smtpAuth, 0x11002 when it is nonzero and 0x1002 when it is zero, whatever smtpTls is.
  const Case cases[] = {
      {true, true, 1, 0x11002},
      {false, false, 0, 0x1002},
      {false, true, 3, 0x11002},
      {true, false, 0, 0x1002},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.smtpFlags);
    ImportedAccount a;
    a.accountName = "Home";
    a.incomingServer = "mail.example.net";
    a.incomingUser = "bob";
    a.smtpServer = "out.example.net";
    a.displayName = "Bob";
    a.emailAddress = "bob@example.net";
    a.incomingTls = c.incomingTls;
    a.smtpTls = c.smtpTls;
    a.smtpAuth = c.smtpAuth;
    CAccountSettings s;
    s.SetDefaults();
    // Both are set beforehand: the import must clear the old password but keep the local store
    // path.
    s.SetPassword("old");
    s.SetPstPath("/kept.pst");
    ASSERT_EQ(s.SetFromAccount(a), S_OK);
    EXPECT_EQ(s.ImapFlags(), 0x11002);
    EXPECT_EQ(s.SmtpFlags(), c.smtpFlags);
    // The account name becomes the display name, while the other client's display name becomes the
    // sender name.
    EXPECT_EQ(s.DisplayName(), "Home");
    EXPECT_EQ(s.ImapServer(), "mail.example.net");
    EXPECT_EQ(s.User(), "bob");
    EXPECT_EQ(s.SmtpServer(), "out.example.net");
    EXPECT_EQ(s.SenderName(), "Bob");
    EXPECT_EQ(s.SenderEmail(), "bob@example.net");
    EXPECT_EQ(s.Password(), "");
    EXPECT_EQ(s.PstPath(), "/kept.pst");
    EXPECT_TRUE(s.IsComplete());
  }
}

TEST(AccountSettings, IdentityIsSplitOneWayEverywhere) {
  struct Case {
    const char* identity;
    bool valid;
    const char *server, *profile, *path;
  };
  // Only the first two ';' split: the third field keeps the rest, separators included. With fewer
  // than two separators the identity is invalid.
  const Case cases[] = {
      {"imap.example.org;Outlook;/home/a/mail.pst", true, "imap.example.org", "Outlook", "/home/a/mail.pst"},
      {"srv;prof;/data/a;b;c.pst", true, "srv", "prof", "/data/a;b;c.pst"},
      {"srv;prof;", true, "srv", "prof", ""},
      {";;", true, "", "", ""},
      {"srv;/only/one/separator.pst", false, nullptr, nullptr, nullptr},
      {"no separator", false, nullptr, nullptr, nullptr},
      {"", false, nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.identity);
    auto id = SplitStoreIdentity(c.identity);
    ASSERT_EQ(id.has_value(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(id->server, c.server);
    EXPECT_EQ(id->profile, c.profile);
    EXPECT_EQ(id->storePath, c.path);
    // Joining the parts gives back the exact input, so split and join are inverses for every valid
    // case.
    EXPECT_EQ(JoinStoreIdentity(id->server, id->profile, id->storePath), std::optional<std::string>(c.identity));
  }
  // A ';' in the server or profile would move the field boundaries on the next split, so joining
  // refuses it.
  EXPECT_FALSE(JoinStoreIdentity("evil;srv", "prof", "/p.pst"));
  EXPECT_FALSE(JoinStoreIdentity("srv", "my;profile", "/p.pst"));

  CAccountSettings s;
  s.SetDefaults();
  s.SetImapServer("imap;example");
  s.SetProfileName("Outlook");
  // Validate names which field holds the separator, and MakeIdentity gives nothing while it is
  // there.
  EXPECT_EQ(s.Validate(), SettingsProblem::ServerHasSeparator);
  EXPECT_FALSE(s.MakeIdentity());
  s.SetImapServer("imap.example.org");
  s.SetProfileName("Out;look");
  EXPECT_EQ(s.Validate(), SettingsProblem::ProfileHasSeparator);
  // Invalid settings make PrepareNewDataFile fail before touching the path, so the default from
  // SetDefaults remains.
  EXPECT_FALSE(s.PrepareNewDataFile("/tmp", 1));
  EXPECT_EQ(s.PstPath(), "ZEMTRA Arvolin001") << "nothing changed";
}

TEST(AccountSettings, NewDataFileStaysInsideTheDataFolderWhateverTheNames) {
  TempFolder folder;
  struct Case {
    const char *profile, *user, *server;
  };
  // Names built to escape the folder or break a file name: parent references, drive and backslash
  // forms, empty names and control characters.
  const Case cases[] = {
      {"Outlook", "alice", "imap.example.org"},
      {"../../etc", "../x", "evil/../../srv"},
      {"..", "..", ".."},
      {"C:\\Windows", "a:b", "srv\\share"},
      {"", "", "x"},
      {"line\nbreak", "tab\tuser", "host\x01"},
  };
  // The tick appears in the file name as lowercase hex, as 0xBEEF becomes "beef" below.
  DWORD tick = 0x1A2B;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.profile) + "|" + c.user + "|" + c.server);
    CAccountSettings s;
    s.SetDefaults();
    s.SetProfileName(c.profile);
    s.SetUser(c.user);
    s.SetImapServer(c.server);
    ASSERT_TRUE(s.PrepareNewDataFile(folder.path().string(), tick));

    fs::path path(s.PstPath());
    EXPECT_EQ(path.parent_path(), folder.path());
    EXPECT_EQ(path.extension(), ".pst");
    // No hidden file: the name never starts with a dot, even for a profile of "..".
    EXPECT_NE(path.filename().string()[0], '.');
    // A file made there lands in the folder itself.
    { std::ofstream(path) << "x"; }
    EXPECT_TRUE(fs::exists(folder.path() / path.filename()));
    // weakly_canonical resolves any ".." left in the path, so a traversal hidden in a component
    // would move the parent here.
    EXPECT_EQ(fs::weakly_canonical(path).parent_path(), fs::weakly_canonical(folder.path()));

    // The display name keeps the real names; the server is cut to 20 characters.
    EXPECT_EQ(s.PstDisplayName(), std::string(c.user) + "@" + std::string(c.server).substr(0, 20));
    // The identity holds the raw server and profile names, not the cleaned ones, and the cleaned
    // store path.
    auto id = SplitStoreIdentity(s.Identity());
    ASSERT_TRUE(id);
    EXPECT_EQ(id->server, c.server);
    EXPECT_EQ(id->profile, c.profile);
    EXPECT_EQ(id->storePath, s.PstPath());
  }

  CAccountSettings s;
  s.SetDefaults();
  s.SetProfileName("Outlook");
  s.SetUser("alice");
  s.SetImapServer("imap.example.org.with.a.long.name");
  ASSERT_TRUE(s.PrepareNewDataFile("/data", 0xBEEF));
  // Built as profile, "_", tick in hex, "_", user, "@", the server cut to its first 20 characters
  // "imap.example.org.wit", then ".pst", under "/data".
  EXPECT_EQ(s.PstPath(), "/data/Outlook_beef_alice@imap.example.org.wit.pst");
  // The identity carries the full server name, not the cut one.
  EXPECT_EQ(s.Identity(), "imap.example.org.with.a.long.name;Outlook;/data/Outlook_beef_alice@imap.example.org.wit.pst");

  // A path that would have to be cut to fit is refused instead.
  EXPECT_FALSE(s.PrepareNewDataFile("/" + std::string(250, 'd'), 1));
  // The refused call leaves the previous path in place.
  EXPECT_EQ(s.PstPath(), "/data/Outlook_beef_alice@imap.example.org.wit.pst");
}

TEST(AccountSettings, IgnoringCertificateErrorsRelaxesOnlyTheConnectionNotTheStoredFlags) {
  TempFolder folder;
  setenv("ARVOLIN_REGISTRY", (folder.path() / "registry").c_str(), 1);
  CAccountSettings s;
  s.SetDefaults();
  // Without the registry value the connection uses the stored flags unchanged.
  EXPECT_EQ(s.ImapFlagsForConnection(), kDefaultImapFlags);

  RegKey key;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.Out(),
                            nullptr),
            ERROR_SUCCESS);
  DWORD on = 1;
  ASSERT_EQ(RegSetValueExA(key.get(), "Ignore Cert Errors", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&on), 4),
            ERROR_SUCCESS);
  // With the value set, only the flags used for connecting drop certificate validation while
  // keeping TLS; the stored flags and those written to the profile still validate.
  EXPECT_FALSE(LogonValidatesCert(s.ImapFlagsForConnection()));
  EXPECT_EQ(LogonSecurity(s.ImapFlagsForConnection()), DX_SECURITY_USE_TLS);
  EXPECT_EQ(s.ImapFlags(), kDefaultImapFlags);
  Props p;
  ASSERT_EQ(s.BuildProps(&p.count, &p.values), S_OK);
  EXPECT_TRUE(LogonValidatesCert(p.Long(PR_IMAPSTORE_IMAP_FLAGS)));
  unsetenv("ARVOLIN_REGISTRY");
}

TEST(FileNames, EveryNameBecomesOneSafeComponent) {
  struct Case {
    std::string in, out;
  };
  // Each '/', '\\', ':', NUL, control character and DEL becomes '_'; an empty name becomes "_",
  // and leading dots and spaces are replaced, so ".." gives "__". ';', interior spaces and
  // non-ASCII letters are kept.
  const Case cases[] = {
      {"mail.pst", "mail.pst"},
      {"", "_"},
      {".", "_"},
      {"..", "__"},
      {"../x", "___x"},
      {"a/b\\c:d", "a_b_c_d"},
      {std::string("nul\0byte", 8), "nul_byte"},
      {"tab\tnew\nline\x7F", "tab_new_line_"},
      {" .hidden", "__hidden"},
      {"Ä Ö;ß", "Ä Ö;ß"},
  };
  for (const Case& c : cases) EXPECT_EQ(SanitizeFileNameComponent(c.in), c.out) << c.in;

  // Long names are cut at a character boundary.
  std::string umlauts;
  // Each "ä" takes two bytes in UTF-8, so 150 of them make 300 bytes. An even cut length that is a
  // prefix of the input shows that no character was split.
  for (int i = 0; i < 150; ++i) umlauts += "ä";
  std::string cut = SanitizeFileNameComponent(umlauts);
  EXPECT_LE(cut.size(), kMaxFileNameComponent);
  EXPECT_EQ(cut.size() % 2, 0u);
  EXPECT_EQ(cut, umlauts.substr(0, cut.size()));

  // One '/' is added only when the folder lacks it; an empty folder yields the bare name.
  EXPECT_EQ(JoinPath("/data", "a.pst"), "/data/a.pst");
  EXPECT_EQ(JoinPath("/data/", "a.pst"), "/data/a.pst");
  EXPECT_EQ(JoinPath("", "a.pst"), "a.pst");
}
