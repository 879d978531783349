/*
 * Converts between a store's account settings and the profile's MAPI property values, and builds
 * and checks the three-part store identity "server;profile;storePath". The settings are filled by
 * SetFromProps, SetFromAccount or one of the Set*Defaults calls, and are written back by
 * BuildProps. Every text setter goes through Assign, so no field is longer than kSettingsTextMax.
 * MakeIdentity and PrepareNewDataFile call Validate first, so an identity is only built from names
 * without ';'.
 */
#include "Pelmora/setup/AccountSettings.h"

#include <cstdio>

#include "MapiWrapper/MapiAllocators.h"
#include "MapiWrapper/MapiHolders.h"
#include "Pelmora/base/FileNames.h"
#include "Pelmora/base/ProfileProps.h"
#include "Pelmora/setup/ImportedAccount.h"
#include "platform/mapi/mapicode.h"
#include "platform/win/path.h"
#include "queue/contract/DravixLib.h"
#include "settings/Settings.h"

// Ties the hex default words to the flag enums, so a change to the flag layout fails the build
// instead of storing other flags.
static_assert(kDefaultImapFlags == MakeLogonFlags(DX_SECURITY_USE_TLS, true, DX_AUTH_LOGON));
static_assert(kDefaultSmtpFlags == MakeLogonFlags(DX_SECURITY_USE_TLS, true, DX_AUTH_NONE));

namespace {

constexpr char kSeparator = ';';
// How much of the server name goes into the display name of a new store.
constexpr std::size_t kStoreNameServerChars = 20;

}  // namespace

// Only the first two ';' split, so for "mail;Main;C:\a;b.pst" the store path is "C:\a;b.pst".
std::optional<StoreIdentity> SplitStoreIdentity(std::string_view identity) {
  auto first = identity.find(kSeparator);
  if (first == std::string_view::npos) return std::nullopt;
  auto second = identity.find(kSeparator, first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  return StoreIdentity{std::string(identity.substr(0, first)), std::string(identity.substr(first + 1, second - first - 1)),
                       std::string(identity.substr(second + 1))};
}

std::optional<std::string> JoinStoreIdentity(std::string_view server, std::string_view profile,
                                             std::string_view storePath) {
  // A ';' here would move the field borders when the text is split again, so such names are
  // refused; the store path may hold ';'.
  if (server.find(kSeparator) != std::string_view::npos || profile.find(kSeparator) != std::string_view::npos)
    return std::nullopt;
  std::string out;
  // The +2 is for the two separators.
  out.reserve(server.size() + profile.size() + storePath.size() + 2);
  out.append(server).push_back(kSeparator);
  out.append(profile).push_back(kSeparator);
  out.append(storePath);
  return out;
}

void CAccountSettings::Assign(std::string& field, std::string_view value) {
  // A 300-character value keeps its first 259.
  field.assign(value.substr(0, kSettingsTextMax));
}

// Resets every field, flags and delimiter to 0, profile name included.
void CAccountSettings::Clear() { *this = CAccountSettings(); }

HRESULT CAccountSettings::SetDefaults() {
  Clear();
  imapFlags_ = kDefaultImapFlags;
  smtpFlags_ = kDefaultSmtpFlags;
  displayName_ = accountName_ = comment_ = kProductName;
  pstPath_ = pstDisplayName_ = "ZEMTRA Arvolin001";
  return S_OK;
}

// Display name and comment keep the values SetDefaults gave them.
HRESULT CAccountSettings::SetServiceEntryDefaults() {
  SetDefaults();
  accountName_ = "ZEMTRA";
  pstPath_ = pstDisplayName_ = "ZEMTRA001";
  return S_OK;
}

HRESULT CAccountSettings::SetFromProps(ULONG count, const SPropValue* props) {
  // A null array changes nothing; a field with no matching value keeps its earlier content.
  if (!props) return S_OK;
  for (ULONG i = 0; i < count; ++i) {
    const SPropValue& v = props[i];
    std::string* text = nullptr;
    // Matching is on the whole tag, property type included, so an error value with the same id
    // falls to default.
    switch (v.ulPropTag) {
      case PR_IMAPSTORE_IDENTITY: text = &identity_; break;
      case PR_IMAPSTORE_USER: text = &user_; break;
      case PR_IMAPSTORE_PASSWORD: text = &password_; break;
      case PR_DISPLAY_NAME: text = &displayName_; break;
      case PR_IMAPSTORE_IMAP_SERVER: text = &imapServer_; break;
      case PR_IMAPSTORE_SMTP_SERVER: text = &smtpServer_; break;
      case PR_IMAPSTORE_ACCOUNT_NAME: text = &accountName_; break;
      case PR_IMAPSTORE_PST_PATH: text = &pstPath_; break;
      case PR_IMAPSTORE_PST_DISPLAY_NAME: text = &pstDisplayName_; break;
      case PR_IMAPSTORE_SENDER_EMAIL: text = &senderEmail_; break;
      case PR_IMAPSTORE_SENDER_NAME: text = &senderName_; break;
      case PR_COMMENT: text = &comment_; break;
      case PR_IMAPSTORE_IMAP_FLAGS: imapFlags_ = v.Value.l; break;
      case PR_IMAPSTORE_SMTP_FLAGS: smtpFlags_ = v.Value.l; break;
      case PR_IMAPSTORE_DELIMITER: delimiter_ = static_cast<char>(v.Value.l & 0xFF); break;
      default: break;
    }
    // A null text leaves the field as it was.
    if (text && v.Value.lpszA) Assign(*text, v.Value.lpszA);
  }
  return S_OK;
}

// Identity, store path, store names and comment are left as they were.
HRESULT CAccountSettings::SetFromAccount(const ImportedAccount& account) {
  Assign(displayName_, account.accountName);
  Assign(senderEmail_, account.emailAddress);
  Assign(imapServer_, account.incomingServer);
  Assign(user_, account.incomingUser);
  Assign(smtpServer_, account.smtpServer);
  Assign(senderName_, account.displayName);
  password_.clear();
  // The other client's plain-text settings are not carried over: TLS is required either way.
  imapFlags_ = kDefaultImapFlags;
  smtpFlags_ = kDefaultSmtpFlags | (account.smtpAuth != 0 ? DX_AUTH_LOGON << kLogonAuthShift : 0);
  return S_OK;
}

// Both outputs are zeroed first, so on any failure the caller gets count 0 and null.
HRESULT CAccountSettings::BuildProps(ULONG* count, LPSPropValue* props) const {
  if (!count || !props) return E_INVALIDARG;
  *count = 0;
  *props = nullptr;
  void* buffer = nullptr;
  // The strings are allocated onto this buffer, so the caller frees the whole set with one call.
  HRESULT hr = g_mapiAllocators.allocateBuffer(static_cast<ULONG>(sizeof(SPropValue) * kProfileWriteCount), &buffer);
  if (FAILED(hr)) return hr;
  if (!buffer) return E_OUTOFMEMORY;
  auto* values = static_cast<SPropValue*>(buffer);
  ULONG n = 0;
  bool complete = true;
  auto text = [&](const std::string& value) {
    values[n] = SPropValue{kProfileWriteSet[n], 0, {}};
    values[n].Value.lpszA = MapiStrDupMore(value.c_str(), buffer);
    // A failed copy does not stop the filling; the check after the last entry frees the buffer and
    // fails.
    complete = complete && values[n].Value.lpszA;
    ++n;
  };
  auto number = [&](LONG value) {
    values[n] = SPropValue{kProfileWriteSet[n], 0, {}};
    values[n].Value.l = value;
    ++n;
  };
  // The order of kProfileWriteSet.
  text(password_);
  text(user_);
  text(identity_);
  text(displayName_);
  text(imapServer_);
  text(accountName_);
  text(pstPath_);
  text(pstDisplayName_);
  text(comment_);
  number(imapFlags_);
  number(smtpFlags_);
  // Going through unsigned char stores a delimiter byte above 0x7F as 128–255, not as a negative
  // number.
  number(static_cast<unsigned char>(delimiter_));
  values[n] = SPropValue{kProfileWriteSet[n], 0, {}};
  values[n++].Value.b = TRUE;
  text(senderName_);
  text(senderEmail_);
  text(smtpServer_);
  if (!complete) {
    g_mapiAllocators.freeBuffer(buffer);
    return E_OUTOFMEMORY;
  }
  *count = n;
  *props = values;
  return S_OK;
}

bool CAccountSettings::IsComplete() const { return !imapServer_.empty() && !user_.empty(); }

SettingsProblem CAccountSettings::Validate() const {
  // When both names hold ';', the server's problem is the one reported.
  if (imapServer_.find(kSeparator) != std::string::npos) return SettingsProblem::ServerHasSeparator;
  if (profileName_.find(kSeparator) != std::string::npos) return SettingsProblem::ProfileHasSeparator;
  return SettingsProblem::None;
}

std::optional<std::string> CAccountSettings::MakeIdentity() const {
  if (Validate() != SettingsProblem::None) return std::nullopt;
  // Uses the current store path and does not store the result.
  return JoinStoreIdentity(imapServer_, profileName_, pstPath_);
}

bool CAccountSettings::PrepareNewDataFile(const std::string& dataFolder, DWORD tickCount) {
  if (Validate() != SettingsProblem::None) return false;
  std::string displayName = user_ + "@" + imapServer_.substr(0, kStoreNameServerChars);
  char tick[16];
  // "%x" of a 32-bit tick needs at most 8 digits plus the terminator; tick 6699 gives "1a2b".
  std::snprintf(tick, sizeof tick, "%x", static_cast<unsigned>(tickCount));
  std::string fileName =
      SanitizeFileNameComponent(profileName_) + "_" + tick + "_" + SanitizeFileNameComponent(displayName) + ".pst";
  std::string path = PathJoin(dataFolder, SanitizeFileNameComponent(fileName));
  auto identity = JoinStoreIdentity(imapServer_, profileName_, path);
  // A cut path or identity would name another file than the one created.
  if (!identity || path.size() > kSettingsTextMax || identity->size() > kSettingsTextMax ||
      displayName.size() > kSettingsTextMax)
    return false;
  pstDisplayName_ = std::move(displayName);
  pstPath_ = std::move(path);
  identity_ = std::move(*identity);
  return true;
}

int CAccountSettings::ImapFlagsForConnection() const {
  int flags = imapFlags_;
  // Clears the validation bit only in the returned copy.
  if (ReadRegistryFlag(settings::kIgnoreCertErrors)) flags &= ~static_cast<int>(kLogonValidateCertBit);
  return flags;
}
