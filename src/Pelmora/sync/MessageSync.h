// What the engine's message handlers share: the logon's field table made on first use, entry
// IDs turned into the local store's form, and the process's memory of server messages that
// could not be imported.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/comptr.h"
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

// The contents table of the local folder the incoming messages go into, kept open from one
// batch of that folder to the next. While a view of it is open the local store keeps the
// table's rows current with every change, whoever makes it, so a batch reads the folder's
// UIDs from memory; without one the store builds every row again from its file, and an
// import would cost the square of the folder's size.
class HeldContents {
 public:
  // Runs read on the contents table of folder (a folder of the local store): the table held
  // when it is the folder held, else a new one, which is then held. A failed read lets the
  // table go, so that the next batch starts from a new one.
  HRESULT With(IMAPIFolder* folder, const std::function<HRESULT(IMAPITable*)>& read);
  // When the importing thread ends; a batch of another folder lets go of the one held itself.
  void Release();

 private:
  std::mutex lock_;
  std::vector<BYTE> folderId_;
  ComPtr<IMAPITable> table_;
};

}  // namespace message_sync
