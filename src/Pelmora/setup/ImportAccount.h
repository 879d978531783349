// The mail accounts of other clients in a MAPI profile, from which an unconfigured service
// takes its first settings: the newer client's POP3 and IMAP accounts under the profile, and
// the older client's Internet mail accounts named by the profile and kept by its account
// manager.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Pelmora/setup/ImportedAccount.h"
#include "platform/win/registry.h"

// The accounts of the profile in the order the client lists them; none for an empty profile
// name or one that cannot name a registry key. Accounts that cannot be read are left out.
std::vector<ImportedAccount> ImportAccounts(const std::string& profileName, ULONG clientMajor);

// Readers of other clients' accounts from their registry keys; nothing when a value cannot be
// read as the account needs it.
std::optional<ImportedAccount> ReadPop3Account(HKEY key);
std::optional<ImportedAccount> ReadImapAccount(HKEY key);
std::optional<ImportedAccount> ReadOmiAccount(HKEY key);

// Where the platform keeps its profiles, and the names the other clients' accounts go by.
inline constexpr const char* kProfilesKey =
    "Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows Messaging Subsystem\\Profiles";
inline constexpr const char* kAccountsSubkey = "9375CFF0413111d3B88A00104B2A6676";
inline constexpr const char* kPop3AccountClsid = "{ED475411-B0D6-11D2-8C3B-00104B2A6676}";
inline constexpr const char* kImapAccountClsid = "{ED475412-B0D6-11D2-8C3B-00104B2A6676}";
inline constexpr const char* kInternetMailServiceValue = "001e3d13";
inline constexpr const char* kInternetMailServiceClsid = "{8B8853C0-37BD-11D2-A4E2-006008AF820E}";
inline constexpr const char* kInternetMailAccountNameValue = "001e661f";
inline constexpr const char* kOmiAccountsKey = "Software\\Microsoft\\Office\\Outlook\\OMI Account Manager\\Accounts";
