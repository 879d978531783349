// The local message store: one SQLite database file per store, offered as an IMsgStore.
#pragma once

#include <string>

#include "platform/mapi/mapidefs.h"

namespace pst {

// OpenLocalStore flags.
constexpr ULONG LOCALSTORE_CREATE = 0x00000001;  // make a new store when the file does not exist

// Opens the store at path; ":memory:" gives a new private store that lives as long as its
// objects. A missing file without LOCALSTORE_CREATE gives MAPI_E_NOT_FOUND; a file that is not
// a store, or a damaged one, MAPI_E_CORRUPT_STORE. Every open of one path in a process shares
// one store, so its notifications and live tables reach all openers. Another process may
// open the same file; its changes are seen by new reads here, but raise no notifications and
// do not reach tables already open.
HRESULT OpenLocalStore(const std::string& path, ULONG ulFlags, LPMDB* lppMDB);

// Opens the store named by a store entry ID (the path at byte 53, as PR_STORE_ENTRYID gives it).
HRESULT OpenLocalStoreFromEntryID(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulFlags, LPMDB* lppMDB);

}  // namespace pst
