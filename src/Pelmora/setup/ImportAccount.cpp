/*
 * Reads the mail account settings of other mail clients from the current user's registry, so an
 * unconfigured service can start from them. ImportAccounts opens one profile key and chooses a
 * path by the client's major version. The newer client's accounts sit under a fixed subkey of the
 * profile and are read by class id. The older client's profile only names its accounts, which are
 * then looked up by name under the account manager key. Every value goes through Query, so a
 * missing or mistyped value gives an empty string or 0 instead of dropping the account.
 */
#include "Pelmora/setup/ImportAccount.h"

#include <strings.h>

#include <optional>
#include <stdexcept>

#include "platform/win/ascii.h"
#include "platform/win/codepage.h"
#include "platform/win/error.h"
#include "platform/win/registry.h"

namespace {

constexpr std::size_t kTextMax = 259;  // characters of a 260-character buffer

struct RawValue {
  DWORD type = REG_NONE;
  std::string bytes;
};

// Two queries: the first asks only for the size, and the second fills a buffer of that size and
// sets size to the bytes written. A zero-byte value skips the second call and comes back empty
// with its type. Any failed query gives nothing, including one where the value grew between the
// two calls.
std::optional<RawValue> Query(HKEY key, const char* name) {
  RawValue v;
  DWORD size = 0;
  if (RegQueryValueExA(key, name, nullptr, &v.type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
  v.bytes.resize(size);
  if (size && RegQueryValueExA(key, name, nullptr, &v.type, reinterpret_cast<BYTE*>(v.bytes.data()), &size) !=
                  ERROR_SUCCESS)
    return std::nullopt;
  v.bytes.resize(size);
  return v;
}

std::string Cut(std::string s) {
  if (s.size() > kTextMax) s.resize(kTextMax);
  return s;
}

// A narrow text value (REG_SZ or REG_EXPAND_SZ), up to its terminator.
std::string NarrowText(HKEY key, const char* name) {
  auto v = Query(key, name);
  if (!v || (v->type != REG_SZ && v->type != REG_EXPAND_SZ)) return {};
  // Text past the first zero byte is dropped; with no zero, find gives npos and the whole value is
  // kept before the cut to kTextMax.
  return Cut(v->bytes.substr(0, v->bytes.find('\0')));
}

// The newer client keeps its texts as UTF-16 bytes; a narrow text is taken as it is.
std::string WideText(HKEY key, const char* name) {
  auto v = Query(key, name);
  if (!v) return {};
  if (v->type == REG_SZ || v->type == REG_EXPAND_SZ) return Cut(v->bytes.substr(0, v->bytes.find('\0')));
  if (v->type != REG_BINARY) return {};
  std::u16string text;
  // Bytes are paired little-endian, so 0x41 0x00 gives u'A'. An odd last byte is ignored, and
  // reading stops at the first zero unit or after kTextMax units.
  for (std::size_t i = 0; i + 1 < v->bytes.size() && text.size() < kTextMax; i += 2) {
    char16_t c = static_cast<char16_t>(static_cast<unsigned char>(v->bytes[i]) |
                                       static_cast<unsigned char>(v->bytes[i + 1]) << 8);
    if (c == 0) break;
    text.push_back(c);
  }
  // The limit is applied again after conversion, because the converted text's length in bytes need
  // not equal its unit count.
  return Cut(Utf16ToAnsi(text));
}

// A 4-byte number; 0 when missing or of another size.
DWORD Number(HKEY key, const char* name) {
  auto v = Query(key, name);
  if (!v || v->bytes.size() != sizeof(DWORD) || (v->type != REG_DWORD && v->type != REG_BINARY)) return 0;
  DWORD n = 0;
  // The least significant byte comes first: 0x02 0x00 0x00 0x00 gives 2.
  for (int i = 3; i >= 0; --i) n = n << 8 | static_cast<unsigned char>(v->bytes[static_cast<std::size_t>(i)]);
  return n;
}

// Maps the client's two values to ImportedAccount::smtpAuth. Authentication not set to 1 gives 0;
// with it on, method 1 gives 2, method 2 gives 3, and any other method, a missing one included,
// gives 1.
LONG SmtpAuthentication(HKEY key) {
  if (Number(key, "SMTP Use Auth") != 1) return 0;
  switch (Number(key, "SMTP Auth Method")) {
    case 1: return 2;
    case 2: return 3;
    default: return 1;
  }
}

bool Readable(HKEY key) {
  DWORD subKeys = 0, values = 0;
  return RegQueryInfoKeyA(key, &subKeys, nullptr, &values, nullptr, nullptr) == ERROR_SUCCESS;
}

// The newer client's account of either kind: the same values but the incoming server's.
std::optional<ImportedAccount> ReadNewerClientAccount(HKEY key, const char* protocol) {
  // Only an unreadable key gives nothing; missing values leave empty strings and false or 0
  // fields.
  if (!Readable(key)) return std::nullopt;
  std::string p(protocol);
  ImportedAccount a;
  a.accountName = WideText(key, "Account Name");
  a.displayName = WideText(key, "Display Name");
  a.emailAddress = WideText(key, "Email");
  a.replyAddress = WideText(key, "Reply Email");
  a.organisation = WideText(key, "Organization");
  // The incoming values carry the protocol as a prefix, so "POP3" reads "POP3 Server" and "POP3
  // User", and "IMAP" reads "IMAP Server".
  a.incomingServer = WideText(key, (p + " Server").c_str());
  a.incomingUser = WideText(key, (p + " User").c_str());
  a.smtpServer = WideText(key, "SMTP Server");
  a.smtpUser = WideText(key, "SMTP User");
  a.incomingTls = Number(key, (p + " Use SSL").c_str()) != 0;
  a.smtpTls = Number(key, "SMTP Use SSL") != 0;
  a.smtpAuth = SmtpAuthentication(key);
  return a;
}

std::vector<std::string> SubkeyNames(HKEY key) {
  std::vector<std::string> names;
  for (DWORD i = 0;; ++i) {
    char name[260];
    DWORD size = sizeof name;
    if (RegEnumKeyExA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(name, size);
  }
  return names;
}

RegKey Open(HKEY parent, const std::string& path) {
  RegKey k;
  if (RegOpenKeyExA(parent, path.c_str(), 0, KEY_READ, k.Out()) != ERROR_SUCCESS) return RegKey();
  return k;
}

void ImportNewerClient(HKEY profile, std::vector<ImportedAccount>& out) {
  RegKey accounts = Open(profile, kAccountsSubkey);
  if (!accounts) return;
  for (const std::string& name : SubkeyNames(accounts.get())) {
    RegKey account = Open(accounts.get(), name);
    if (!account) continue;
    std::string clsid = NarrowText(account.get(), "clsid");
    std::optional<ImportedAccount> read;
    // The class id, compared without case, chooses the reader; accounts of any other class are
    // skipped.
    if (AsciiEqualNoCase(clsid, kPop3AccountClsid))
      read = ReadPop3Account(account.get());
    else if (AsciiEqualNoCase(clsid, kImapAccountClsid))
      read = ReadImapAccount(account.get());
    if (read) out.push_back(std::move(*read));
  }
}

void ImportOlderClient(HKEY profile, std::vector<ImportedAccount>& out) {
  std::vector<std::string> names;
  // Each profile section whose service value names the Internet mail service adds the account name
  // it holds.
  for (const std::string& section : SubkeyNames(profile)) {
    RegKey key = Open(profile, section);
    if (key && AsciiEqualNoCase(NarrowText(key.get(), kInternetMailServiceValue), kInternetMailServiceClsid))
      names.push_back(NarrowText(key.get(), kInternetMailAccountNameValue));
  }
  if (names.empty()) return;
  RegKey accounts = Open(HKEY_CURRENT_USER, kOmiAccountsKey);
  if (!accounts) return;
  std::vector<std::string> keys = SubkeyNames(accounts.get());
  // Accounts come out in the order of the collected names. For each name every account key is
  // searched, so two keys with the same name are both imported.
  for (const std::string& wanted : names) {
    for (const std::string& name : keys) {
      RegKey account = Open(accounts.get(), name);
      if (!account || NarrowText(account.get(), "Account Name") != wanted) continue;
      if (auto read = ReadOmiAccount(account.get())) out.push_back(std::move(*read));
    }
  }
}

}  // namespace

std::optional<ImportedAccount> ReadPop3Account(HKEY key) { return ReadNewerClientAccount(key, "POP3"); }

std::optional<ImportedAccount> ReadImapAccount(HKEY key) { return ReadNewerClientAccount(key, "IMAP"); }

std::optional<ImportedAccount> ReadOmiAccount(HKEY key) {
  try {
    if (!Readable(key)) return std::nullopt;
    ImportedAccount a;
    a.accountName = NarrowText(key, "Account Name");
    a.displayName = NarrowText(key, "SMTP Display Name");
    a.emailAddress = NarrowText(key, "SMTP Email Address");
    a.replyAddress = NarrowText(key, "SMTP Reply To Email Address");
    a.organisation = NarrowText(key, "SMTP Organization Name");
    a.incomingServer = NarrowText(key, "POP3 Server");
    a.incomingUser = NarrowText(key, "POP3 User Name");
    a.smtpServer = NarrowText(key, "SMTP Server");
    // When "SMTP Use Sicily" is 2 the outgoing user is the incoming user; otherwise the separate
    // "SMTP User" value is read.
    a.smtpUser = Number(key, "SMTP Use Sicily") == 2 ? a.incomingUser : NarrowText(key, "SMTP User");
    a.incomingTls = Number(key, "POP3 Secure Connection") != 0;
    a.smtpTls = Number(key, "SMTP Secure Connection") != 0;
    a.smtpAuth = 0;
    return a;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<ImportedAccount> ImportAccounts(const std::string& profileName, ULONG clientMajor) {
  std::vector<ImportedAccount> out;
  // The name becomes one key below the profiles, never a path to another key.
  if (profileName.empty() || profileName.find('\\') != std::string::npos) return out;
  RegKey profile = Open(HKEY_CURRENT_USER, std::string(kProfilesKey) + "\\" + profileName);
  if (!profile) return out;
  // Major version 10 and above use the newer client's layout.
  if (clientMajor >= 10)
    ImportNewerClient(profile.get(), out);
  else
    ImportOlderClient(profile.get(), out);
  return out;
}
