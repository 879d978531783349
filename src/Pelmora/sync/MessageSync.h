// What the engine's message handlers share: the logon's field table made on first use, entry
// IDs turned into the local store's form, and the process's memory of server messages that
// could not be imported.
#pragma once

#include <string>
#include <vector>

#include "platform/mapi/mapidefs.h"

class CClientLogon;
class CFieldTable;

namespace message_sync {

// The logon's field table, made on prop (a folder or message of the store) when the logon has
// none yet. Under the logon lock, so that the polling thread and a saving thread never make
// two. Null without a logon or without an install folder; throws CMAPIException when the
// table's names cannot be resolved.
CFieldTable* FieldTableOf(CClientLogon* logon, IMAPIProp* prop);

// An entry ID of either store's form in the local store's form.
std::vector<BYTE> InnerForm(CClientLogon* logon, ULONG cb, const BYTE* bytes);
// The same in the form the provider's store opens (its wrappers).
std::vector<BYTE> FaceForm(CClientLogon* logon, ULONG cb, const BYTE* bytes);

// A server message whose import failed is remembered for the life of the process, by store,
// folder and UID, so that it is neither fetched nor imported again.
void RememberFailedImport(const std::string& store, const std::string& folder, LONG uid);
bool IsFailedImport(const std::string& store, const std::string& folder, LONG uid);

}  // namespace message_sync
