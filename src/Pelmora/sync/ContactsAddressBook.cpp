// Contacts folders in the address book: the folder-list synchronisation creates and deletes
// local contacts folders behind the client's back, so the engine registers each new one with
// the client's contacts address-book provider (an entry of its container, and the search path)
// and removes the registration before the folder goes.
//
// The entry names the folder by its entry ID in the local store's form, with the local store's
// PR_STORE_ENTRYID beside it; the removal looks for exactly that form, byte for byte, so the
// entry the add made is the one found.
#include <cstring>

#include "MapiWrapper/MapiException.h"
#include "MapiWrapper/MapiPtrs.h"
#include "Pelmora/sync/SyncEngine.h"
#include "platform/mapi/mapicode.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"

namespace {

// The contacts provider's UID in PR_AB_PROVIDER_ID.
constexpr BYTE kContactsProviderUid[16] = {0xFD, 0x42, 0xAA, 0x0A, 0x18, 0xC7, 0x1A, 0x10,
                                           0xE8, 0x85, 0x0B, 0x65, 0x1C, 0x24, 0x00, 0x00};
constexpr ULONG PR_CONTACTS_FOLDER_ENTRYID = 0x66100102;
constexpr ULONG PR_CONTACTS_UNICODE_MASK = 0x66110003;
constexpr ULONG PR_CONTACTS_STORE_NAME = 0x6612001E;
constexpr ULONG PR_CONTACTS_FOLDER_NAME = 0x6613001E;
constexpr ULONG PR_CONTACTS_ENABLED = 0x6614000B;

// Turns each failed call into a CMAPIException, which the public methods below catch and return as
// their HRESULT.
void Check(HRESULT hr) {
  if (FAILED(hr)) throw CMAPIException(hr, nullptr);
}

// The lengths must be equal. When count is 0 the memcmp is skipped, so empty values with null
// pointers still compare equal.
bool SameBytes(const SBinary& a, const BYTE* bytes, size_t count) {
  return a.cb == count && (count == 0 || std::memcmp(a.lpb, bytes, count) == 0);
}

// The contacts provider's container, or null when the profile has no such provider.
ComPtr<IABContainer> OpenContactsContainer(IAddrBook* book) {
  // A null address book throws, and so reaches the caller's catch as MAPI_E_NOT_INITIALIZED.
  if (!book) throw CMAPIException(MAPI_E_NOT_INITIALIZED, nullptr);
  ComPtr<IABContainer> root;
  ULONG type = 0;
  Check(book->OpenEntry(0, nullptr, nullptr, MAPI_BEST_ACCESS, &type, reinterpret_cast<LPUNKNOWN*>(root.Out())));
  ComPtr<IMAPITable> table;
  Check(root->GetHierarchyTable(0, table.Out()));
  // Column 0 holds each provider container's entry ID and column 1 its PR_AB_PROVIDER_ID. Rows
  // missing either value are skipped below.
  CMapiRowSet rows(QueryAllRows(table.get(), {PR_ENTRYID, PR_AB_PROVIDER_ID}));
  for (ULONG r = 0; r < rows.Count(); ++r) {
    CMapiBuffer provider = rows.GetCell(r, 1);
    CMapiBuffer id = rows.GetCell(r, 0);
    if (provider.type() != PT_BINARY || id.type() != PT_BINARY) continue;
    const SBinary& uid = provider->Value.bin;
    // The UID may be longer than the 16 bytes compared; only its start has to match.
    if (uid.cb < sizeof kContactsProviderUid || std::memcmp(uid.lpb, kContactsProviderUid, sizeof kContactsProviderUid))
      continue;
    ComPtr<IABContainer> container;
    Check(book->OpenEntry(id->Value.bin.cb, reinterpret_cast<LPENTRYID>(id->Value.bin.lpb), nullptr, MAPI_BEST_ACCESS,
                          &type, reinterpret_cast<LPUNKNOWN*>(container.Out())));
    // The first matching container is returned, and later ones are not looked at.
    return container;
  }
  return {};
}

// The row of the container's hierarchy whose folder entry ID is exactly folderId; -1 when none.
int FindFolderRow(const CMapiRowSet& rows, ULONG column, const std::vector<BYTE>& folderId) {
  // Compares whole values, so a stored ID that is a prefix or an extension of folderId does not
  // match. Example: a 46-byte folderId matches only a 46-byte cell with the same bytes.
  for (ULONG r = 0; r < rows.Count(); ++r) {
    CMapiBuffer cell = rows.GetCell(r, column);
    if (cell.type() == PT_BINARY && SameBytes(cell->Value.bin, folderId.data(), folderId.size()))
      return static_cast<int>(r);
  }
  return -1;
}

// FreeProws frees each row's property array and then the row set. This wrapper gives unique_ptr a
// plain function pointer as its deleter.
void FreeSearchPath(LPSRowSet rows) { FreeProws(rows); }

}  // namespace

HRESULT CSyncEngine::AddContactsFolderToAddressBook(IMAPIFolder* folder) {
  try {
    IAddrBook* book = host_.AddressBook();
    ComPtr<IABContainer> contacts = OpenContactsContainer(book);
    // Without the contacts provider nothing is registered, and the call still succeeds.
    if (!contacts) return S_OK;
    ComPtr<IMAPIProp> entry;
    Check(contacts->CreateEntry(0, nullptr, 0, entry.Out()));

    ULONG count = 0;
    CMapiBuffer values = IMAPIFolderPtr(folder).GetProps(
        &count, {PR_ENTRYID, PR_DISPLAY_NAME, PR_STORE_ENTRYID, PR_STORE_UNICODE_MASK});
    const SPropValue* v = values.prop();
    // The entry ID and the store ID are required. The name and the mask may be missing, and then
    // an empty name and 0 are used below.
    if (count != 4 || PROP_TYPE(v[0].ulPropTag) != PT_BINARY || PROP_TYPE(v[2].ulPropTag) != PT_BINARY)
      return MAPI_E_NOT_FOUND;
    // Both IDs are stored in the inner form, the same form that
    // RemoveContactsFolderFromAddressBook computes, so its byte comparison finds this entry.
    std::vector<BYTE> folderId = InnerFormOf(v[0].Value.bin);
    std::vector<BYTE> storeId = InnerFormOf(v[2].Value.bin);
    const char* folderName = PROP_TYPE(v[1].ulPropTag) == PT_STRING8 ? v[1].Value.lpszA : "";
    const LONG mask = PROP_TYPE(v[3].ulPropTag) == PT_LONG ? v[3].Value.l : 0;
    const std::string storeName = IMAPIPropPtr(host_.StoreFace()).GetStringPropNoThrow(PR_DISPLAY_NAME);

    // props only points into folderId, storeId, storeName and values, and all of them live until
    // SaveChanges.
    SPropValue props[7]{};
    props[0].ulPropTag = PR_CONTACTS_FOLDER_ENTRYID;
    props[0].Value.bin = {static_cast<ULONG>(folderId.size()), folderId.data()};
    props[1].ulPropTag = PR_CONTACTS_UNICODE_MASK;
    props[1].Value.l = mask;
    props[2].ulPropTag = PR_CONTACTS_STORE_NAME;
    props[2].Value.lpszA = const_cast<char*>(storeName.c_str());
    props[3].ulPropTag = PR_CONTACTS_FOLDER_NAME;
    props[3].Value.lpszA = const_cast<char*>(folderName);
    props[4].ulPropTag = PR_DISPLAY_NAME;
    props[4].Value.lpszA = const_cast<char*>(folderName);
    props[5].ulPropTag = PR_CONTACTS_ENABLED;
    props[5].Value.b = TRUE;
    props[6].ulPropTag = PR_STORE_ENTRYID;
    props[6].Value.bin = {static_cast<ULONG>(storeId.size()), storeId.data()};
    Check(entry->SetProps(7, props, nullptr));
    Check(entry->SaveChanges(0));

    ComPtr<IMAPITable> table;
    Check(contacts->GetHierarchyTable(0, table.Out()));
    CMapiRowSet rows(QueryAllRows(table.get(), {PR_ENTRYID, PR_CONTACTS_FOLDER_ENTRYID}));
    // The new container is found by its folder ID. If it is not listed, MAPI_E_NOT_FOUND is
    // returned, but the entry stays saved.
    const int row = FindFolderRow(rows, 1, folderId);
    if (row < 0) return MAPI_E_NOT_FOUND;
    CMapiBuffer containerId = rows.GetCell(static_cast<ULONG>(row), 0);
    if (containerId.type() != PT_BINARY) return MAPI_E_NOT_FOUND;
    ComPtr<IUnknown> container;
    ULONG type = 0;
    Check(book->OpenEntry(containerId->Value.bin.cb, reinterpret_cast<LPENTRYID>(containerId->Value.bin.lpb), nullptr,
                          MAPI_BEST_ACCESS, &type, container.Out()));

    // The folder's contacts are searched last.
    LPSRowSet path = nullptr;
    Check(book->GetSearchPath(0, &path));
    std::unique_ptr<SRowSet, void (*)(LPSRowSet)> oldPath(path, FreeSearchPath);
    // A null search path counts as empty, so the new path then holds only this container.
    const ULONG oldRows = path ? path->cRows : 0;
    LPSRowSet newPath = nullptr;
    Check(MAPIAllocateBuffer(static_cast<ULONG>(CbNewSRowSet(oldRows + 1)), reinterpret_cast<void**>(&newPath)));
    std::unique_ptr<SRowSet, void (*)(LPSRowSet)> hold(newPath, [](LPSRowSet p) { MAPIFreeBuffer(p); });
    newPath->cRows = oldRows + 1;
    // Old rows are copied shallowly, so their property arrays still belong to oldPath. oldPath is
    // freed only when the block ends, after SetSearchPath has returned.
    for (ULONG r = 0; r < oldRows; ++r) newPath->aRow[r] = path->aRow[r];
    SPropValue last{};
    last.ulPropTag = PR_ENTRYID;
    last.Value.bin = containerId->Value.bin;
    newPath->aRow[oldRows].ulAdrEntryPad = 0;
    newPath->aRow[oldRows].cValues = 1;
    // The added row points at the stack value last, which lives until SetSearchPath below has been
    // called.
    newPath->aRow[oldRows].lpProps = &last;
    // Example: a path of 3 rows becomes 4 rows, with the folder's container fourth.
    return book->SetSearchPath(0, newPath);
  } catch (const CMAPIException& e) {
    return e.hr;
  } catch (...) {
    return E_FAIL;
  }
}

HRESULT CSyncEngine::RemoveContactsFolderFromAddressBook(IMAPIFolder* folder) {
  try {
    IAddrBook* book = host_.AddressBook();
    ComPtr<IABContainer> contacts = OpenContactsContainer(book);
    // As in the add, a profile without the provider leaves nothing to remove.
    if (!contacts) return S_OK;
    CMapiBinary id = IMAPIPropPtr(folder).GetBinaryProp(PR_ENTRYID);
    std::vector<BYTE> folderId = InnerFormOf(id.AsSBinary());

    ComPtr<IMAPITable> table;
    Check(contacts->GetHierarchyTable(0, table.Out()));
    CMapiRowSet rows(QueryAllRows(table.get(), {PR_ENTRYID, PR_CONTACTS_FOLDER_ENTRYID, PR_DISPLAY_NAME}));
    const int row = FindFolderRow(rows, 1, folderId);
    // A folder that was never registered, or was already removed, is not an error.
    if (row < 0) return S_OK;
    CMapiBuffer entryId = rows.GetCell(static_cast<ULONG>(row), 0);
    if (entryId.type() != PT_BINARY) return MAPI_E_NOT_FOUND;
    const SBinary& found = entryId->Value.bin;

    LPSRowSet path = nullptr;
    Check(book->GetSearchPath(0, &path));
    std::unique_ptr<SRowSet, void (*)(LPSRowSet)> oldPath(path, FreeSearchPath);
    const ULONG oldRows = path ? path->cRows : 0;
    LPSRowSet newPath = nullptr;
    // The new path is sized for all old rows, since at most that many survive.
    Check(MAPIAllocateBuffer(static_cast<ULONG>(CbNewSRowSet(oldRows)), reinterpret_cast<void**>(&newPath)));
    std::unique_ptr<SRowSet, void (*)(LPSRowSet)> hold(newPath, [](LPSRowSet p) { MAPIFreeBuffer(p); });
    newPath->cRows = 0;
    // Every row holding a PR_ENTRYID equal to the container's ID is dropped, wherever that
    // property sits in the row, and the other rows keep their order. Example: rows A, C, B with C
    // the container give A, B.
    for (ULONG r = 0; r < oldRows; ++r) {
      const SRow& each = path->aRow[r];
      bool isFolder = false;
      for (ULONG c = 0; c < each.cValues; ++c)
        if (each.lpProps[c].ulPropTag == PR_ENTRYID && SameBytes(each.lpProps[c].Value.bin, found.lpb, found.cb))
          isFolder = true;
      if (!isFolder) newPath->aRow[newPath->cRows++] = each;
    }
    // The search path is changed before the entry is deleted, so a deleted container is never left
    // on it. If this step fails, the entry stays.
    Check(book->SetSearchPath(0, newPath));

    SBinary one = found;
    ENTRYLIST list{1, &one};
    // Only the one container entry is deleted. found still points into entryId, which lives to the
    // end of the block.
    return contacts->DeleteEntries(&list, 0);
  } catch (const CMAPIException& e) {
    return e.hr;
  } catch (...) {
    return E_FAIL;
  }
}

HRESULT CSyncEngine::AddFolderToReminders(IMAPIFolder* folder) {
  try {
    IMsgStore* inner = host_.InnerStore();
    if (!inner) return MAPI_E_NOT_INITIALIZED;
    // The reminders folder is looked up by name under the receive folder for the "IPC" class. If
    // it is absent, the call gives MAPI_E_NOT_FOUND.
    IMAPIFolderPtr root = IMsgStorePtr(inner).GetReceiveFolder("IPC");
    IMAPIFolderPtr reminders = root.FindChild("Erinnerungen");
    if (!reminders) return MAPI_E_NOT_FOUND;
    LPSRestriction restriction = nullptr;
    LPENTRYLIST containers = nullptr;
    ULONG state = 0;
    Check(reminders->GetSearchCriteria(0, &restriction, &containers, &state));
    // Both outputs of GetSearchCriteria are freed on every way out of the block. That is after
    // SetSearchCriteria has used ids, whose elements point into containers.
    std::unique_ptr<void, void (*)(void*)> freeRestriction(restriction, [](void* p) { MAPIFreeBuffer(p); });
    std::unique_ptr<void, void (*)(void*)> freeContainers(containers, [](void* p) { MAPIFreeBuffer(p); });
    CMapiBinary id = IMAPIPropPtr(folder).GetBinaryProp(PR_ENTRYID);
    std::vector<SBinary> ids;
    if (containers)
      for (ULONG i = 0; i < containers->cValues; ++i) ids.push_back(containers->lpbin[i]);
    // The folder is appended to the folders already searched. A folder already listed is appended
    // again.
    ids.push_back(id.AsSBinary());
    ENTRYLIST list{static_cast<ULONG>(ids.size()), ids.data()};
    return reminders->SetSearchCriteria(nullptr, &list, 0);
  } catch (const CMAPIException& e) {
    return e.hr;
  } catch (...) {
    return E_FAIL;
  }
}
