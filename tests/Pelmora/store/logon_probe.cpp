// A mail client in a process of its own, for tests that end it as a crash would: logs the
// store of the profile named by its argument on (its registry, folders and bus come from the
// environment), makes its queue connection, says "ready", then logs off when a line
// "logoff" arrives on its standard input.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "Pelmora/base/ProfileProps.h"
#include "platform/com/comptr.h"
#include "platform/mapi/mapicode.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"
#include "platform/mapi/mapix.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  if (FAILED(MAPIInitialize(nullptr))) return 3;
  ComPtr<IMAPISession> session;
  if (FAILED(MAPILogonEx(0, argv[1], nullptr, MAPI_NEW_SESSION, session.Out()))) return 4;
  ComPtr<IMAPITable> stores;
  if (FAILED(session->GetMsgStoresTable(0, stores.Out()))) return 5;
  SizedSPropTagArray(2, cols) = {2, {PR_ENTRYID, PR_MDB_PROVIDER}};
  LPSRowSet rows = nullptr;
  if (FAILED(HrQueryAllRows(stores.get(), reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0, &rows)))
    return 6;
  std::string entryId;
  for (ULONG i = 0; i < rows->cRows; ++i) {
    const SPropValue* v = rows->aRow[i].lpProps;
    if (v[1].ulPropTag == PR_MDB_PROVIDER && v[1].Value.bin.cb == sizeof(MAPIUID) &&
        std::memcmp(v[1].Value.bin.lpb, kProviderMdbUid.ab, sizeof(MAPIUID)) == 0)
      entryId.assign(reinterpret_cast<const char*>(v[0].Value.bin.lpb), v[0].Value.bin.cb);
  }
  FreeProws(rows);
  if (entryId.empty()) return 7;
  auto* eid = reinterpret_cast<LPENTRYID>(entryId.data());
  auto cb = static_cast<ULONG>(entryId.size());
  ComPtr<IMsgStore> store;
  if (FAILED(session->OpenMsgStore(0, cb, eid, nullptr, MDB_WRITE, store.Out()))) return 8;
  ComPtr<IUnknown> self;
  ULONG type = 0;
  if (FAILED(store->OpenEntry(cb, eid, nullptr, 0, &type, self.Out()))) return 9;
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line) && line != "logoff") {
  }
  self.Reset();
  store.Reset();
  session->Logoff(0, 0, 0);
  session.Reset();
  MAPIUninitialize();
  return 0;
}
