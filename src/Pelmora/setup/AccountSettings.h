// The account settings of a store: the in-memory form of the profile section's properties,
// with which the service entry, the provider's logon and the configuration dialog work, even
// when no dialog is shown.
//
// Texts hold at most 259 characters (longer input is cut). The IMAP server and the profile
// name must not contain ';', since the store identity joins them with ';' and the store path
// (which may contain ';') follows the second one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/mapi/mapidefs.h"

struct ImportedAccount;

constexpr std::size_t kSettingsTextMax = 259;

// Secure defaults of a new account: STARTTLS required with certificate validation, and for
// IMAP the password login inside TLS; SMTP authenticates only when the person chooses to.
constexpr int kDefaultImapFlags = 0x11002;  // DX_SECURITY_USE_TLS | DX_SECURITY_VALIDATE_CERT | DX_AUTH_LOGON << 16
constexpr int kDefaultSmtpFlags = 0x1002;   // DX_SECURITY_USE_TLS | DX_SECURITY_VALIDATE_CERT

// The three fields of a store identity.
struct StoreIdentity {
  std::string server;     // up to the first ';'
  std::string profile;    // up to the second ';'
  std::string storePath;  // the rest, ';' included
};

// The one place an identity text is split. Nothing for a text with fewer than two ';'.
std::optional<StoreIdentity> SplitStoreIdentity(std::string_view identity);
// "%s;%s;%s"; nothing when the server or the profile name contains ';'.
std::optional<std::string> JoinStoreIdentity(std::string_view server, std::string_view profile,
                                             std::string_view storePath);

enum class SettingsProblem {
  None,
  ServerHasSeparator,   // ';' in the IMAP server
  ProfileHasSeparator,  // ';' in the profile name
};

class CAccountSettings {
 public:
  // The record is left empty; every user fills it with one of the Set* operations.
  CAccountSettings() = default;

  // Clears the record and applies the dialog's defaults: display name, account name and
  // comment "ZEMTRA Arvolin"; store path and store display name "ZEMTRA Arvolin001"; the secure
  // flags words. Returns 0.
  HRESULT SetDefaults();
  // The same with the service entry's defaults for an incomplete stored set: account name
  // "ZEMTRA", store path and store display name "ZEMTRA001".
  HRESULT SetServiceEntryDefaults();
  // Takes the values whose tags it knows (the 12 texts, both flags words, the delimiter's low
  // byte); other tags and error values are skipped. Returns 0.
  HRESULT SetFromProps(ULONG count, const SPropValue* props);
  // An account imported from another client: names, servers and user; the password empty;
  // both servers with TLS required and certificate validation, whatever the other client
  // used; SMTP authentication when the account used it. Returns 0.
  HRESULT SetFromAccount(const ImportedAccount& account);
  // The 16 profile properties of the written set (base/ProfileProps.h), in one buffer from the
  // module's allocator table that the caller frees.
  HRESULT BuildProps(ULONG* count, LPSPropValue* props) const;
  // Both the IMAP server and the user name are there.
  bool IsComplete() const;

  // Whether the names can form an identity.
  SettingsProblem Validate() const;
  // The identity of these settings; nothing when Validate finds a problem.
  std::optional<std::string> MakeIdentity() const;
  // A new local store file in dataFolder: store display name "user@server" (server cut to 20
  // characters), store path "<dataFolder>/<profile>_<tick>_<display>.pst" with every name
  // made a safe file-name component, and the identity. False, with nothing changed, when
  // Validate finds a problem.
  bool PrepareNewDataFile(const std::string& dataFolder, DWORD tickCount);

  // The IMAP flags word for a connection now: "Ignore Cert Errors" (read at each call) clears
  // the validation bit here only, never in the stored word.
  int ImapFlagsForConnection() const;

  const std::string& Identity() const { return identity_; }
  const std::string& User() const { return user_; }
  const std::string& Password() const { return password_; }
  const std::string& DisplayName() const { return displayName_; }
  int ImapFlags() const { return imapFlags_; }
  const std::string& ImapServer() const { return imapServer_; }
  const std::string& SmtpServer() const { return smtpServer_; }
  const std::string& AccountName() const { return accountName_; }
  const std::string& PstPath() const { return pstPath_; }
  const std::string& PstDisplayName() const { return pstDisplayName_; }
  const std::string& SenderEmail() const { return senderEmail_; }
  const std::string& SenderName() const { return senderName_; }
  const std::string& ProfileName() const { return profileName_; }
  const std::string& Comment() const { return comment_; }
  int SmtpFlags() const { return smtpFlags_; }
  char Delimiter() const { return delimiter_; }

  void SetIdentity(std::string_view v) { Assign(identity_, v); }
  void SetUser(std::string_view v) { Assign(user_, v); }
  void SetPassword(std::string_view v) { Assign(password_, v); }
  void SetDisplayName(std::string_view v) { Assign(displayName_, v); }
  void SetImapFlags(int v) { imapFlags_ = v; }
  void SetImapServer(std::string_view v) { Assign(imapServer_, v); }
  void SetSmtpServer(std::string_view v) { Assign(smtpServer_, v); }
  void SetAccountName(std::string_view v) { Assign(accountName_, v); }
  void SetPstPath(std::string_view v) { Assign(pstPath_, v); }
  void SetPstDisplayName(std::string_view v) { Assign(pstDisplayName_, v); }
  void SetSenderEmail(std::string_view v) { Assign(senderEmail_, v); }
  void SetSenderName(std::string_view v) { Assign(senderName_, v); }
  void SetProfileName(std::string_view v) { Assign(profileName_, v); }
  void SetComment(std::string_view v) { Assign(comment_, v); }
  void SetSmtpFlags(int v) { smtpFlags_ = v; }
  void SetDelimiter(char v) { delimiter_ = v; }

 private:
  static void Assign(std::string& field, std::string_view value);
  void Clear();

  std::string identity_;
  std::string user_;
  std::string password_;
  std::string displayName_;
  int imapFlags_ = 0;
  std::string imapServer_;
  std::string smtpServer_;
  std::string accountName_;
  std::string pstPath_;
  std::string pstDisplayName_;
  std::string senderEmail_;
  std::string senderName_;
  std::string profileName_;
  std::string comment_;
  int smtpFlags_ = 0;
  char delimiter_ = 0;
};
