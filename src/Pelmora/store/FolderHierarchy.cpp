// The folder wrapper's operations on the folder tree: creating, deleting, copying and emptying
// folders locally and, where the folders are synchronised, on the server.
#include <cstring>
#include <memory>
#include <vector>

#include "MapiWrapper/MapiAllocators.h"
#include "MapiWrapper/MapiException.h"
#include "MapiWrapper/MapiPtrs.h"
#include "Pelmora/base/StoreProps.h"
#include "Pelmora/base/Trace.h"
#include "Pelmora/store/ClientLogon.h"
#include "Pelmora/store/ClientMapiFolder.h"
#include "Pelmora/store/ClientMsgStore.h"
#include "Pelmora/store/WrapperSupport.h"
#include "platform/mapi/mapiguid.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"
#include "platform/win/codepage.h"
#include "queue/contract/FolderNames.h"

using wrapper_support::EntryIdRows;
using wrapper_support::InnerEntryID;
using wrapper_support::MapiFree;

namespace {

using RowSetHolder = std::unique_ptr<SRowSet, void (*)(LPSRowSet)>;

// A folder's parents are followed at most this far; a longer chain is taken as broken.
constexpr int kMaxDepth = 256;


// The HRESULT of the read is dropped, so callers see only the returned value and take a zero cb as
// no value.
CMapiBinary BinaryOf(IMAPIProp* obj, ULONG tag) {
  CMapiBinary out;
  HRESULT hr = S_OK;
  IMAPIPropPtr(obj).TryGetBinaryProp(out, tag, hr);
  return out;
}

// Opens an entry of the given store by a binary id, with best access and the default interface,
// and reports its object type.
HRESULT OpenIn(IMsgStore* store, const SBinary& id, IUnknown** out, ULONG* type) {
  return store->OpenEntry(id.cb, reinterpret_cast<LPENTRYID>(id.lpb), nullptr, MAPI_BEST_ACCESS, type, out);
}

}  // namespace

// Returns a MAPI-allocated array of the ten tags that hold a folder's synchronisation state; the
// caller frees it with the MAPI allocator. Null means the allocation failed or resolving a named
// tag threw.
LPSPropTagArray CClientMapiFolder::GetSyncStateTags() {
  LPSPropTagArray tags = nullptr;
  if (FAILED(wrapper_support::AllocateBuffer(CbNewSPropTagArray(10), &tags))) return nullptr;
  try {
    ULONG values[] = {NamedTag(KTAGUID, PT_LONG),
                      NamedTag(K_IMAP_SUBSCRIBED, PT_LONG),
                      NamedTag(K_IMAP_FOLDER_PREFIXED, PT_LONG),
                      NamedTag(K_UIDVALIDITY, PT_LONG),
                      PR_IMAPSTORE_NOT_ON_SERVER,
                      NamedTag(K_FOLDER_NOSELECT, PT_LONG),
                      PR_IMAPSTORE_OFFLINE,
                      NamedTag(K_IMAP_FOLDER_TYPE_SET, PT_LONG),
                      NamedTag(K_IMAP_FOLDERCLASS_UID, PT_LONG),
                      NamedTag(K_DUMMY, PT_LONG)};
    // cValues must match the ten entries of values, because memcpy fills exactly the ten slots
    // allocated above.
    tags->cValues = 10;
    std::memcpy(tags->aulPropTag, values, sizeof(values));
    return tags;
  } catch (...) {
    g_mapiAllocators.freeBuffer(tags);
    return nullptr;
  }
}

HRESULT CClientMapiFolder::ClearSyncState(bool wholeSubtree) {
  std::unique_ptr<SPropTagArray, MapiFree> tags(GetSyncStateTags());
  if (!tags) return MAPI_E_CALL_FAILED;
  // With wholeSubtree the tags go from the inner folder and everything below it; otherwise only
  // from this folder, through its own DeleteProps.
  if (wholeSubtree) return DeletePropsInSubtree(inner_.get(), tags.get());
  return DeleteProps(tags.get(), nullptr);
}

// Walks innerFolder and its subfolders with an explicit stack instead of recursion. Each folder's
// tags are deleted and the folder saved. The first failure becomes the result while the walk goes
// on. Children are opened in the inner store, so the walk never leaves it.
HRESULT CClientMapiFolder::DeletePropsInSubtree(IMAPIFolder* innerFolder, const SPropTagArray* tags) {
  if (!innerFolder || !tags || !store_) return MAPI_E_INVALID_PARAMETER;
  HRESULT hr = S_OK;
  try {
    std::vector<std::pair<ComPtr<IMAPIFolder>, int>> pending{{ComPtr<IMAPIFolder>(innerFolder), 0}};
    while (!pending.empty()) {
      // The back element is moved out before pop_back, so the pushes below cannot invalidate it.
      auto [folder, depth] = std::move(pending.back());
      pending.pop_back();
      HRESULT deleted = folder->DeleteProps(const_cast<LPSPropTagArray>(tags), nullptr);
      if (SUCCEEDED(deleted)) deleted = folder->SaveChanges(KEEP_OPEN_READWRITE);
      if (FAILED(deleted) && SUCCEEDED(hr)) hr = deleted;
      // A folder at kMaxDepth loses its tags, but its children are not visited, which bounds the
      // walk on a very deep or looping tree.
      if (depth >= kMaxDepth) continue;
      ComPtr<IMAPITable> table;
      if (FAILED(folder->GetHierarchyTable(0, table.Out()))) continue;
      LPSRowSet rows = nullptr;
      if (FAILED(EntryIdRows(table.get(), &rows))) continue;
      RowSetHolder hold(rows, FreeProws);
      for (ULONG r = 0; r < rows->cRows; ++r) {
        const SPropValue& id = rows->aRow[r].lpProps[0];
        if (id.ulPropTag != PR_ENTRYID) continue;
        ULONG type = 0;
        ComPtr<IUnknown> child;
        if (FAILED(OpenIn(store_->InnerStore(), id.Value.bin, child.Out(), &type)) || type != MAPI_FOLDER) continue;
        // Children pushed last are taken first, so the walk goes depth first.
        pending.emplace_back(ComPtr<IMAPIFolder>(static_cast<IMAPIFolder*>(child.get())), depth + 1);
      }
    }
  } catch (...) {
    // An exception stops the walk, and folders still on the stack keep their tags.
    if (SUCCEEDED(hr)) hr = E_FAIL;
  }
  return hr;
}

// Creates the folder in the inner store and hands back its wrapper, then decides whether a server
// folder is made too. These stay local: search folders, IMAPSTORE_LOCAL_ONLY requests, children of
// local-only parents, the outbox, and folders outside the IPM subtree.
HRESULT CClientMapiFolder::CreateFolder(ULONG ulFolderType, LPTSTR lpszFolderName, LPTSTR lpszFolderComment,
                                        LPCIID lpInterface, ULONG ulFlags, LPMAPIFOLDER* lppFolder) {
  if (!lppFolder) return MAPI_E_INVALID_PARAMETER;
  *lppFolder = nullptr;
  CClientLogon* logon = Logon();
  if (!logon || !store_) return E_UNEXPECTED;
  IMAPIFolderPtr self(static_cast<IMAPIFolder*>(this));
  // The provider's own flag is read here and stripped before the inner call, which does not know
  // it.
  bool localOnly = (ulFlags & IMAPSTORE_LOCAL_ONLY) != 0;
  LONG parentLocal = 0;
  try {
    // No folder may be created under a parent marked no-select.
    if (self.GetNamedLongProp(K_FOLDER_NOSELECT, PT_LONG, 0) != 0) return E_ACCESSDENIED;
    parentLocal = self.GetLongPropNoThrow(PR_IMAPSTORE_NOT_ON_SERVER);
  } catch (...) {
    return E_FAIL;
  }

  ComPtr<IMAPIFolder> created;
  HRESULT hr = inner_->CreateFolder(ulFolderType, lpszFolderName, lpszFolderComment, lpInterface,
                                    ulFlags & ~IMAPSTORE_LOCAL_ONLY, created.Out());
  if (FAILED(hr)) return hr;
  try {
    IUnknown* out = nullptr;
    // When wrapping fails, the inner folder stays created and the caller receives no folder.
    if (HRESULT wrapped = logon->WrapObject(MAPI_FOLDER, created.get(), &out); FAILED(wrapped)) return wrapped;
    *lppFolder = static_cast<IMAPIFolder*>(out);
  } catch (...) {
    return hr;
  }
  TraceHr("CClientMapiFolder::CreateFolder", hr);
  if (ulFolderType == FOLDER_SEARCH || localOnly) return hr;

  // The local folder exists now; what follows decides whether the server gets one too, and a
  // failure on the way leaves the local folder as it is.
  try {
    IMAPIFolderPtr newInner(created.get());
    if (parentLocal != 0) {
      // A child of a local-only folder inherits that mark.
      newInner.SetProp(PR_IMAPSTORE_NOT_ON_SERVER, LONG{1});
      return hr;
    }
    IMAPIFolderPtr newWrapper(*lppFolder);
    CMapiBinary newId = BinaryOf(*lppFolder, PR_ENTRYID);
    CMapiBinary outbox = BinaryOf(store_->StoreFace(), PR_IPM_OUTBOX_ENTRYID);
    // The outbox is compared only when the store names one. A new folder that is the outbox gets
    // neither a server folder nor the local-only mark.
    if (outbox.cb && newId == outbox) return hr;

    CMapiBinary subtree = BinaryOf(store_->StoreFace(), PR_IPM_SUBTREE_ENTRYID);
    bool synchronised = false;
    bool prefixed = false;
    // A folder created directly under the IPM subtree is synchronised and prefixed.
    if (subtree.cb && BinaryOf(static_cast<IMAPIFolder*>(this), PR_ENTRYID) == subtree) {
      synchronised = true;
      prefixed = true;
    } else {
      CMapiBinary current = self.GetBinaryProp(PR_PARENT_ENTRYID);
      // Climbs this folder's parents for at most kMaxDepth steps. It stops at the subtree, an
      // empty id, a non-folder, or an entry whose parent is itself. Only reaching the subtree
      // makes the new folder synchronised, and its flags then come from this folder, not from the
      // ancestor.
      for (int depth = 0; depth < kMaxDepth && current.cb; ++depth) {
        if (current == subtree) {
          synchronised = self.GetNamedLongProp(K_IMAP_SUBSCRIBED, PT_LONG, -1) != -1;
          prefixed = wrapper_support::HasNamedLong(self, K_IMAP_FOLDER_PREFIXED);
          break;
        }
        ULONG type = 0;
        ComPtr<IUnknown> parent;
        // CheckHr throws on a failed open; the catch below traces it, and the new folder is left
        // without any mark.
        CheckHr(OpenIn(store_->StoreFace(), current.AsSBinary(), parent.Out(), &type));
        if (type != MAPI_FOLDER) break;
        CMapiBinary next = BinaryOf(static_cast<IMAPIFolder*>(parent.get()), PR_PARENT_ENTRYID);
        if (next == current) break;  // the store's root: outside the IPM subtree
        current = std::move(next);
      }
    }

    if (synchronised) {
      newInner.SetNamedProp(K_IMAP_SUBSCRIBED, PT_LONG, 1);
      if (prefixed) newInner.SetNamedProp(K_IMAP_FOLDER_PREFIXED, PT_LONG, 1);
      // The server folder is requested with the new folder's display name in UTF-8 and its inner
      // entry id in hex.
      store_->SyncEngine().CreateImapFolder(inner_.get(), created.get(), newInner.GetTextUtf8NoThrow(PR_DISPLAY_NAME),
                                            newInner.GetBinaryProp(PR_ENTRYID).ToHexString());
    } else {
      newInner.SetProp(PR_IMAPSTORE_NOT_ON_SERVER, LONG{1});
    }
    // This runs after both branches, local-only and synchronised.
    store_->SyncEngine().LocalizeUserFolder();
  } catch (...) {
    TraceCaught("CreateFolder: making the folder on the server");
  }
  return hr;
}

// Deletes every child of innerFolder. Each child folder first loses its own subfolders by
// recursion and has its server folder deleted through the sync engine, then is deleted locally.
// The first failed local deletion becomes the result while the rest are still tried.
HRESULT CClientMapiFolder::DeleteSubfolders(IMAPIFolder* innerFolder, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress,
                                            ULONG ulFlags) {
  if (!innerFolder || !store_) return MAPI_E_INVALID_PARAMETER;
  ComPtr<IMAPITable> table;
  HRESULT hr = innerFolder->GetHierarchyTable(0, table.Out());
  if (FAILED(hr)) return hr;
  LPSRowSet rows = nullptr;
  hr = EntryIdRows(table.get(), &rows);
  if (FAILED(hr)) return hr;
  RowSetHolder hold(rows, FreeProws);
  // The row set is freed on its own, so the table can be released before the loop.
  table.Reset();
  for (ULONG r = 0; r < rows->cRows; ++r) {
    const SPropValue& id = rows->aRow[r].lpProps[0];
    if (id.ulPropTag != PR_ENTRYID) continue;
    {
      ULONG type = 0;
      ComPtr<IUnknown> child;
      // A child that cannot be opened, or is not a folder, is still deleted locally, only without
      // the server step.
      if (SUCCEEDED(OpenIn(store_->InnerStore(), id.Value.bin, child.Out(), &type)) && type == MAPI_FOLDER) {
        auto* folder = static_cast<IMAPIFolder*>(child.get());
        // Depth first: every folder's server deletion goes just before its local one.
        try {
          // Results of the recursion and of the server step are not kept; only this level's
          // DeleteFolder results reach hr.
          DeleteSubfolders(folder, ulUIParam, lpProgress, ulFlags);
          store_->SyncEngine().DeleteImapFolder(folder);
        } catch (...) {
          TraceCaught("DeleteSubfolders: deleting a subfolder on the server");
        }
      }
    }
    HRESULT deleted = innerFolder->DeleteFolder(id.Value.bin.cb, reinterpret_cast<LPENTRYID>(id.Value.bin.lpb),
                                                ulUIParam, lpProgress, ulFlags);
    if (FAILED(deleted) && SUCCEEDED(hr)) hr = deleted;
  }
  return hr;
}

// Maps the caller's entry id to the inner store's id and queues the server deletion, then deletes
// the folder locally. The result is that of the local deletion.
HRESULT CClientMapiFolder::DeleteFolder(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG_PTR ulUIParam,
                                        LPMAPIPROGRESS lpProgress, ULONG ulFlags) {
  CClientLogon* logon = Logon();
  if (!logon || !store_) return E_UNEXPECTED;
  HRESULT hr = E_FAIL;
  try {
    InnerEntryID id(logon, cbEntryID, lpEntryID);
    ULONG cb = id.cb();
    LPENTRYID eid = id.eid();
    {
      ULONG type = 0;
      ComPtr<IUnknown> target;
      if (SUCCEEDED(inner_->OpenEntry(cb, eid, nullptr, MAPI_BEST_ACCESS, &type, target.Out())) &&
          type == MAPI_FOLDER) {
        // Once a server command is queued the local deletion follows, whatever happens here.
        try {
          auto* folder = static_cast<IMAPIFolder*>(target.get());
          // Subfolders get their own server deletions only when DEL_FOLDERS asks for them.
          if (ulFlags & DEL_FOLDERS) DeleteSubfolders(folder, ulUIParam, lpProgress, ulFlags);
          store_->SyncEngine().DeleteImapFolder(folder);
        } catch (...) {
          TraceCaught("DeleteFolder: deleting the folder on the server");
        }
      }
    }
    hr = inner_->DeleteFolder(cb, eid, ulUIParam, lpProgress, ulFlags);
  } catch (...) {
    hr = E_FAIL;
  }
  TraceHr("CClientMapiFolder::DeleteFolder", hr);
  return hr;
}

// Works out where the copy should appear on the server and clears local-only marks in the source
// subtree. It then lets the MAPI support object do the copy, finds the copy by its expected server
// name, and either gives it the source's ACL and fresh sync properties or clears its sync state.
HRESULT CClientMapiFolder::CopyFolder(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, LPVOID lpDestFolder,
                                      LPTSTR lpszNewFolderName, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress,
                                      ULONG ulFlags) {
  CClientLogon* logon = Logon();
  if (!logon || !store_ || !lpDestFolder) return MAPI_E_INVALID_PARAMETER;
  // The destination is the caller's object: a folder only when it answers as one.
  ComPtr<IMAPIFolder> destinationHeld;
  if (FAILED(static_cast<IUnknown*>(lpDestFolder)->QueryInterface(IID_IMAPIFolder, destinationHeld.OutVoid())) ||
      !destinationHeld)
    return MAPI_E_INVALID_PARAMETER;
  IMAPIFolder* destination = destinationHeld.get();
  const std::string& delimiter = logon->DelimiterText();
  // In UTF-8; none keeps the folder's own name.
  std::string newName;
  // MAPI_UNICODE decides whether the caller's name is UTF-16 or ANSI; both end as UTF-8.
  if (lpszNewFolderName && (ulFlags & MAPI_UNICODE))
    newName = Utf16ToUtf8(reinterpret_cast<const WCHAR*>(lpszNewFolderName));
  else if (lpszNewFolderName)
    newName = AnsiToUtf8(lpszNewFolderName);
  std::string acl;
  bool haveAcl = false;
  bool destSynchronised = false;
  std::string expected;

  try {
    ULONG type = 0;
    ComPtr<IUnknown> opened;
    // The source is opened in the wrapped store with the caller's id, so it comes back as this
    // provider's folder when it belongs to it.
    CheckHr(store_->StoreFace()->OpenEntry(cbEntryID, lpEntryID, nullptr, MAPI_BEST_ACCESS, &type, opened.Out()));
    ComPtr<IMAPIFolder> sourceHeld;
    if (type != MAPI_FOLDER || FAILED(opened->QueryInterface(IID_IMAPIFolder, sourceHeld.OutVoid())))
      return MAPI_E_INVALID_ENTRYID;
    IMAPIFolder* source = sourceHeld.get();
    std::string sourceName = FolderNameUtf8(store_->SyncEngine().GetImapFolderName(source));

    // The display name the client took may carry what the provider adds to it.
    IMAPIFolderPtr sourcePtr(source);
    if (newName.empty()) newName = sourcePtr.GetTextUtf8NoThrow(PR_DISPLAY_NAME);
    // For an offline source the name is cut at the first " [Offline]", so "Inbox [Offline]"
    // becomes "Inbox"; anything after the marker goes too.
    if (sourcePtr.GetLongPropNoThrow(PR_IMAPSTORE_OFFLINE) != 0) {
      std::size_t mark = newName.find(" [Offline]");
      if (mark != std::string::npos) newName.erase(mark);
    }
    if (sourcePtr.GetNamedLongProp(K_SHOW_USER, PT_LONG, 0) == 1) {
      std::string postfix = AnsiToUtf8(sourcePtr.GetNamedStringPropNoThrow(K_USER_POSTFIX));
      // An empty postfix is skipped, since find would match it at position 0; otherwise its first
      // occurrence is removed.
      std::size_t at = postfix.empty() ? std::string::npos : newName.find(postfix);
      if (at != std::string::npos) newName.erase(at, postfix.size());
    }

    IMAPIFolderPtr destPtr(destination);
    CMapiBinary subtree = BinaryOf(store_->StoreFace(), PR_IPM_SUBTREE_ENTRYID);
    // The destination counts as synchronised when it has a subscription value of any kind, or when
    // it is the IPM subtree itself.
    destSynchronised = destPtr.GetNamedLongProp(K_IMAP_SUBSCRIBED, PT_LONG, -1) != -1 ||
                       (subtree.cb && BinaryOf(destination, PR_ENTRYID) == subtree);
    std::string destName = FolderNameUtf8(store_->SyncEngine().GetImapFolderName(destination));
    // Only a wrapped source has its ACL read, and that read can wait up to the ACL time limit.
    if (auto* sourceWrapper = dynamic_cast<CClientMapiFolder*>(source)) haveAcl = sourceWrapper->GetFolderAcl(acl);

    // Two folders without server names are not the same folder for that.
    if (!sourceName.empty() &&
        (sourceName == destName || destName.compare(0, sourceName.size() + delimiter.size(), sourceName + delimiter) == 0))
      return MAPI_E_FOLDER_CYCLE;
    // Reached only when the destination is neither the source nor below it. With source A and
    // delimiter /, destinations A and A/B give MAPI_E_FOLDER_CYCLE above, while AB does not. The
    // copy is expected under the destination's name, the delimiter and the new name, or under the
    // new name alone when the destination has no server name.
    expected = QueueFolderName(destName.empty() ? newName : destName + delimiter + newName);
  } catch (...) {
    // Any failure here leaves expected empty, so the copy is still made but the server steps after
    // it are skipped.
    TraceCaught("CopyFolder: reading the server names");
  }

  try {
    InnerEntryID id(logon, cbEntryID, lpEntryID);
    ULONG cb = id.cb();
    LPENTRYID eid = id.eid();
    ULONG type = 0;
    ComPtr<IUnknown> source;
    if (SUCCEEDED(store_->InnerStore()->OpenEntry(cb, eid, lpInterface, MAPI_BEST_ACCESS, &type, source.Out())) &&
        type == MAPI_FOLDER) {
      auto* folder = static_cast<IMAPIFolder*>(source.get());
      SizedSPropTagArray(1, localMark);
      localMark.cValues = 1;
      localMark.aulPropTag[0] = PR_IMAPSTORE_NOT_ON_SERVER;
      // The local-only mark is removed from the source and all its subfolders in the inner store
      // before the copy is made, and the user postfix is cleared.
      DeletePropsInSubtree(folder, reinterpret_cast<LPSPropTagArray>(&localMark));
      store_->SyncEngine().ClearUserPostfix(store_->InnerStore(), folder);
    }
  } catch (...) {
    TraceCaught("CopyFolder: clearing the local marks of the moved folder");
  }

  IMAPISupport* support = store_->Support();
  // Without the support object nothing is copied, though the marks above are already gone.
  if (!support) return MAPI_E_NO_SUPPORT;
  // The name goes on 8-bit where the ANSI code page holds it, as it always went.
  std::string ansiName;
  std::u16string wideName = Utf8ToUtf16(newName);
  // The name goes as 8-bit with MAPI_UNICODE cleared only when Utf8ToAnsiExact reports an exact
  // conversion; otherwise it goes as UTF-16 with MAPI_UNICODE set. The flag follows the form
  // passed, not the caller's.
  const bool narrow = Utf8ToAnsiExact(newName, ansiName);
  HRESULT hr = support->CopyFolder(&IID_IMAPIFolder, static_cast<IMAPIFolder*>(this), cbEntryID, lpEntryID,
                                   lpInterface, lpDestFolder,
                                   narrow ? ansiName.data() : reinterpret_cast<LPTSTR>(wideName.data()), ulUIParam,
                                   lpProgress, narrow ? ulFlags & ~MAPI_UNICODE : ulFlags | MAPI_UNICODE);
  TraceHr("CClientMapiFolder::CopyFolder", hr);
  if (FAILED(hr) || expected.empty()) return hr;

  try {
    ComPtr<IMAPIFolder> copy;
    // A copy not found under the expected name is left as the support object made it.
    if (FAILED(store_->SyncEngine().FindFolderByImapName(expected, copy.Out(), false)) || !copy) return hr;
    auto* copyWrapper = dynamic_cast<CClientMapiFolder*>(copy.get());
    IMAPIFolderPtr copyPtr(copy.get());
    // A copy in a synchronised destination, not marked local-only, gets the source's ACL when one
    // was read. Across its subtree it also loses the UID validity, user postfix and original-name
    // properties that belonged to the source. Any other copy has its whole subtree's sync state
    // cleared.
    if (destSynchronised && copyPtr.GetLongPropNoThrow(PR_IMAPSTORE_NOT_ON_SERVER) == 0) {
      if (copyWrapper && haveAcl) copyWrapper->SetAcl(acl);
      if (copyWrapper) {
        SizedSPropTagArray(4, fresh);
        fresh.cValues = 4;
        fresh.aulPropTag[0] = NamedTag(K_UIDVALIDITY, PT_LONG);
        fresh.aulPropTag[1] = NamedTag(K_SHOW_USER, PT_LONG);
        fresh.aulPropTag[2] = NamedTag(K_USER_POSTFIX, PT_STRING8);
        fresh.aulPropTag[3] = PR_IMAPSTORE_ORIGINAL_NAME;
        DeletePropsInSubtree(copyWrapper->Inner(), reinterpret_cast<LPSPropTagArray>(&fresh));
      }
      store_->SyncEngine().LocalizeUserFolder();
    } else if (copyWrapper) {
      copyWrapper->ClearSyncState(true);
    }
  } catch (...) {
    TraceCaught("CopyFolder: taking the copy to the server");
  }
  return hr;
}

// Deletes the folder's messages in one DeleteMessages call, then empties each subfolder through
// its own EmptyFolder; the subfolders themselves stay. Every step is tried even after a failure,
// and the first failing HRESULT is returned.
HRESULT CClientMapiFolder::EmptyFolder(ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress, ULONG ulFlags) {
  HRESULT hr = S_OK;
  // Only the first failure is kept; later ones are dropped.
  auto note = [&hr](HRESULT result) {
    if (FAILED(result) && SUCCEEDED(hr)) hr = result;
  };
  try {
    ComPtr<IMAPITable> contents;
    HRESULT step = GetContentsTable(0, contents.Out());
    LPSRowSet rows = nullptr;
    if (SUCCEEDED(step)) step = EntryIdRows(contents.get(), &rows);
    note(step);
    if (rows) {
      RowSetHolder hold(rows, FreeProws);
      contents.Reset();
      std::vector<SBinary> ids;
      for (ULONG r = 0; r < rows->cRows; ++r) {
        if (rows->aRow[r].lpProps[0].ulPropTag == PR_ENTRYID) ids.push_back(rows->aRow[r].lpProps[0].Value.bin);
      }
      if (!ids.empty()) {
        // The list points into the row set, which must stay alive until DeleteMessages returns;
        // hold keeps it for this scope.
        ENTRYLIST list{static_cast<ULONG>(ids.size()), ids.data()};
        // DEL_ASSOCIATED is cleared, so this call is never asked to remove associated contents.
        note(DeleteMessages(&list, ulUIParam, lpProgress, ulFlags & ~DEL_ASSOCIATED));
      }
    }

    ComPtr<IMAPITable> hierarchy;
    step = GetHierarchyTable(0, hierarchy.Out());
    LPSRowSet folders = nullptr;
    if (SUCCEEDED(step)) step = EntryIdRows(hierarchy.get(), &folders);
    note(step);
    if (folders) {
      RowSetHolder hold(folders, FreeProws);
      hierarchy.Reset();
      for (ULONG r = 0; r < folders->cRows; ++r) {
        const SPropValue& id = folders->aRow[r].lpProps[0];
        if (id.ulPropTag != PR_ENTRYID) continue;
        ULONG type = 0;
        ComPtr<IUnknown> child;
        // The child is opened through this folder's OpenEntry, and its EmptyFolder repeats the
        // same steps one level down.
        step = OpenEntry(id.Value.bin.cb, reinterpret_cast<LPENTRYID>(id.Value.bin.lpb), nullptr, MAPI_BEST_ACCESS,
                         &type, child.Out());
        if (SUCCEEDED(step) && type == MAPI_FOLDER) step = static_cast<IMAPIFolder*>(child.get())->EmptyFolder(
            ulUIParam, lpProgress, ulFlags);
        note(step);
      }
    }
  } catch (...) {
    // An exception replaces whatever result was noted with E_FAIL.
    hr = E_FAIL;
  }
  TraceHr("CClientMapiFolder::EmptyFolder", hr);
  return hr;
}
