// Where profiles live: the registry (HKEY_CURRENT_USER), under
//   Software\Microsoft\Windows NT\CurrentVersion\Windows Messaging Subsystem\Profiles
// one key per profile, and below it one key per profile section named by the section's UID
// (32 lower-case hexadecimal digits). The value "DefaultProfile" of the Profiles key names
// the default profile.
//
// A section's properties are values named by their type and ID as 8 lower-case hexadecimal
// digits ("001e3001" for PR_DISPLAY_NAME): PT_STRING8 as REG_SZ, PT_LONG and PT_BOOLEAN as
// REG_DWORD, every other type as REG_BINARY (little-endian numbers, strings in UTF-16LE,
// multi-valued types as a 32-bit count followed by the elements).
//
// Secrets (the passwords of the services, see IsSecretProperty) are never written in clear:
// such a value is named with the suffix ".sealed" and holds its bytes sealed with the
// per-user key (platform/win/secret.h), bound to the section and the value name.
//
// Sections that the runtime keeps itself: the global section (UID 13DBB0C8AA05101A9BB000AA002FC45A)
// holds PR_PROFILE_NAME, the list of services in creation order (PR_SERVICES, their UIDs one
// after another) and the address book's search path; each service has a section under its
// service UID (PR_SERVICE_UID, PR_SERVICE_NAME, PR_DISPLAY_NAME, the lines of its MAPISVC.INF
// section); each provider a section under its provider UID (PR_PROVIDER_UID, PR_SERVICE_UID,
// PR_SERVICE_NAME, PR_PROVIDER_ORDINAL, the lines of its MAPISVC.INF section, and whatever the
// provider writes there). The default store's provider section has STATUS_DEFAULT_STORE in
// PR_RESOURCE_FLAGS; no other section has.
#pragma once

#include "platform/mapiruntime/common.h"

namespace mapirt {

// Passwords of the services this system installs, and MAPI's secure property range, are
// kept sealed. serviceName is the PR_SERVICE_NAME of the section's service ("" when none).
bool IsSecretProperty(std::string_view serviceName, ULONG tag);

class ProfileStore {
 public:
  // Profile names become registry key names: no backslash, no control character, 1 to 64
  // characters.
  static bool ValidName(std::string_view name);

  static std::vector<std::string> List();
  static bool Exists(const std::string& profile);
  // MAPI_E_NO_ACCESS when a profile of that name exists.
  static HRESULT Create(const std::string& profile);
  static HRESULT Delete(const std::string& profile);  // MAPI_E_NOT_FOUND
  // Copies every section; sealed values are opened and sealed again for the copy.
  static HRESULT Copy(const std::string& from, const std::string& to);
  static std::string DefaultProfile();
  static HRESULT SetDefault(const std::string& profile);

  static std::vector<Uid> Sections(const std::string& profile);
  static bool SectionExists(const std::string& profile, const Uid& uid);
  // Every value of a section; MAPI_E_NOT_FOUND when the profile is gone. A sealed value that
  // cannot be opened (another user's key, altered) is left out.
  static HRESULT ReadSection(const std::string& profile, const Uid& uid, Row* out);
  // Writes one value (creating the section), sealed when IsSecretProperty says so, and
  // removes any value of the same property ID with another type.
  static HRESULT WriteValue(const std::string& profile, const Uid& uid, std::string_view serviceName,
                            const Prop& value);
  static HRESULT DeleteValue(const std::string& profile, const Uid& uid, ULONG propId);
  static HRESULT DeleteSection(const std::string& profile, const Uid& uid);
};

}  // namespace mapirt
