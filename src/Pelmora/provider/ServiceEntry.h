// The message service's configuration: the work behind ServiceEntry and WizardEntry, and the
// store identity of a configured service (record key, wrapped store entry ID, display names)
// in the provider's profile section.
#pragma once

#include <string>

#include "platform/mapi/mapispi.h"

class CAccountSettings;

// Makes a new record key (out), the wrapped store entry ID for it, and writes the provider
// display, display name, entry IDs, identity, MDB provider and record key on the profile
// section. MAPI_E_UNCONFIGURED for an empty account name.
HRESULT InitializeStoreFile(const CAccountSettings& settings, MAPIUID* recordKey, IMAPISupport* support,
                            IProfSect* profileSection);

// The provider's profile section, opened for writing through the provider administration.
// MAPI_E_NOT_FOUND when the provider table has no row or its first column holds no UID.
HRESULT OpenProviderProfileSection(IProviderAdmin* providerAdmin, IProfSect** profileSection);

// Writes the values one at a time, in order; the first failure is returned after the rest
// were tried. 0 for an empty array.
HRESULT WriteProfileProps(IProfSect* profileSection, ULONG count, const SPropValue* props);

// The provider's store entry ID for recordKey, wrapped by MAPI for the provider's library
// (MAPIInitialize around a second try when MAPI is not initialised). The caller frees *entryId
// with the module's freeBuffer.
HRESULT HrWrapStoreEntryID(IMAPISupport* support, const MAPIUID& recordKey, ULONG* cbEntryId, LPENTRYID* entryId);

// Passes new credentials to the running queue of the store with this identity (IMAP, then
// SMTP). Failures are swallowed: the queue program's absence never fails the configuration.
void SetCredentials(const std::string& identity, const CAccountSettings& settings);
