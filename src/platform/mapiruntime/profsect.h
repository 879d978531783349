// Profile sections (IProfSect): the properties of one section of a profile, kept in the
// registry (profiles.h). Every change is written through at once, so SaveChanges has
// nothing left to do and a section survives the process. All objects open on one section in
// this process share its values; a section is read from the registry again when it is next
// opened after every object on it was released.
#pragma once

#include "platform/mapiruntime/common.h"

namespace mapirt {

// Opens the section uid of profile. Without MAPI_MODIFY the object refuses changes
// (MAPI_E_NO_ACCESS). MAPI_E_NOT_FOUND when the profile does not exist. The section answers
// PR_PROFILE_NAME and PR_OBJECT_TYPE, which are not stored.
HRESULT OpenProfileSection(const std::string& profile, const Uid& uid, ULONG flags, LPPROFSECT* out);

// The values of a section as stored, without opening an object (tables, lookups).
Row ReadSection(const std::string& profile, const Uid& uid);
// Writes values through the section object (so open objects see them); flags of the section.
HRESULT WriteSection(const std::string& profile, const Uid& uid, const Row& values);

}  // namespace mapirt
