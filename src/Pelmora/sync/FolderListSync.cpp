// The folder-list synchronisation: the local tree follows the server's folder list (folders new
// on the server are subscribed, the local folders they need are made, local folders the server
// no longer lists go), and the default folders' kinds are told to the server once per store.
//
// The list is the queue program's FolderList document (UTF-8). The whole text of the last list
// applied is kept in the store's K_LAST_SYNCXML: a folder that is unsubscribed and selectable
// now but was not so in that list is new on the server and gets subscribed; a folder the user
// unsubscribed stays so.
//
// At logon the list is asked of the store's queue and applied when the polling thread takes
// the answer: the logon and everything from the local store go on whether the server answers
// or not. The add-in's run asks for it directly and waits.
//
// Deleting is where data can be lost, so a local folder whose server folder is missing is kept,
// with everything below it, while anything in its tree may still hold the person's work: a
// folder the server refused (offline), one whose creation may still be on its way (made here,
// never answered by the server and absent from the last list), one whose synchronisation is
// still waiting for its answer, a local-only folder, or an item without a server UID. A list
// without INBOX is no list of this account's folders (a server that failed half-way) and
// changes nothing.
#include <libxml/tree.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "MapiWrapper/MapiException.h"
#include "MapiWrapper/MapiPtrs.h"
#include "Pelmora/base/StoreProps.h"
#include "Pelmora/base/Trace.h"
#include "Pelmora/conversion/KolabXmlNodes.h"
#include "Pelmora/sync/SyncEngine.h"
#include "platform/mapi/mapicode.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"
#include "platform/win/ascii.h"
#include "queue/contract/FolderNames.h"
#include "settings/Settings.h"

namespace {

using kolab_xml::Attribute;
using kolab_xml::SameName;

bool IsElement(const xmlNode* node, const char* name) {
  return node && node->type == XML_ELEMENT_NODE && SameName(node, name);
}

// A server name (UTF-8 in the list) as the engine names folders.
std::string ImapName(const xmlNode* nameElement) { return QueueFolderName(kolab_xml::Text(nameElement)); }

// The names of the folders a path selects, each folder's "name" children in order.
std::vector<std::string> NamesAt(xmlDoc* doc, const char* path) {
  std::vector<std::string> out;
  kolab_xml::Context context = kolab_xml::NewContext(doc);
  kolab_xml::Result result = kolab_xml::Select(context.get(), path);
  const xmlNodeSet* set = kolab_xml::Nodes(result);
  for (int i = 0; i < kolab_xml::Count(set); ++i)
    for (const xmlNode* c = set->nodeTab[i]->children; c; c = c->next)
      if (IsElement(c, "name")) out.push_back(ImapName(c));
  return out;
}

// Whether a top-level folder of the list is INBOX.
bool ListHasInbox(const xmlNode* root) {
  for (const xmlNode* f = root->children; f; f = f->next) {
    if (!IsElement(f, "folder")) continue;
    for (const xmlNode* c = f->children; c; c = c->next)
      if (IsElement(c, "name") && AsciiEqualNoCase(kolab_xml::Text(c), "INBOX")) return true;
  }
  return false;
}

bool Contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

HRESULT OpenRow(IMsgStore* store, const CMapiRowSet& rows, ULONG row, ULONG column, IUnknown** out) {
  CMapiBuffer id = rows.GetCell(row, column);
  if (id.type() != PT_BINARY) return MAPI_E_NOT_FOUND;
  ULONG type = 0;
  return store->OpenEntry(id->Value.bin.cb, reinterpret_cast<LPENTRYID>(id->Value.bin.lpb), nullptr,
                          MAPI_BEST_ACCESS, &type, out);
}

// The subfolders of a folder, opened in store.
std::vector<ComPtr<IMAPIFolder>> Subfolders(IMsgStore* store, IMAPIFolder* folder) {
  std::vector<ComPtr<IMAPIFolder>> out;
  CMapiRowSet rows;
  IMAPIFolderPtr(folder).HierarchyRows(rows, {PR_ENTRYID});
  for (ULONG r = 0; r < rows.Count(); ++r) {
    ComPtr<IMAPIFolder> child;
    if (SUCCEEDED(OpenRow(store, rows, r, 0, reinterpret_cast<IUnknown**>(child.Out()))) && child)
      out.push_back(std::move(child));
  }
  return out;
}

// Whether a message of the folder has no server UID yet. Hidden (associated) messages never go
// to the server, so they do not count.
bool HoldsUnsentItems(IMAPIFolder* folder) {
  const ULONG uidTag = NamedPropTag(folder, KTAGUID, PT_LONG);
  ComPtr<IMAPITable> table;
  if (FAILED(folder->GetContentsTable(0, table.Out())) || !table) return true;  // unreadable: assume so
  CMapiRowSet rows(QueryAllRows(table.get(), {uidTag}));
  for (ULONG r = 0; r < rows.Count(); ++r)
    if (rows.GetCellType(r, 0) != PT_LONG) return true;
  return false;
}

constexpr int kMaxTreeDepth = 256;

// The local folders that stay here because the server no longer had them, below root.
std::vector<ComPtr<IMAPIFolder>> FoldersGoneFromServer(IMsgStore* store, IMAPIFolder* root) {
  std::vector<ComPtr<IMAPIFolder>> gone, tree = Subfolders(store, root);
  for (size_t i = 0; i < tree.size(); ++i) {
    if (IMAPIFolderPtr(tree[i].get()).GetLongPropNoThrow(PR_IMAPSTORE_OFFLINE) == IMAPSTORE_OFFLINE_FOLDER_MISSING)
      gone.push_back(tree[i]);
    for (ComPtr<IMAPIFolder>& sub : Subfolders(store, tree[i].get())) tree.push_back(std::move(sub));
  }
  return gone;
}

}  // namespace

// ---- The folder list ------------------------------------------------------------------------

HRESULT CSyncEngine::SyncFolderList(bool deleteMissing, bool subscribeNew, bool quick) {
  if (!host_.InnerStore()) return MAPI_E_NOT_INITIALIZED;
  CoTaskMemPtr<char> text;
  HRESULT hr = host_.WithQueue([&](IIMAPQueue* queue) {
    char* raw = nullptr;
    const HRESULT got = queue->GetFolderStatusHierarchicalDirect(quick ? VARIANT_TRUE : VARIANT_FALSE, &raw);
    text.reset(raw);
    return got;
  });
  if (hr == E_POINTER) return MAPI_E_NETWORK_ERROR;
  if (FAILED(hr)) return hr;
  return ApplyFolderList(text.get(), deleteMissing, subscribeNew, quick, false);
}

// The count of folder changes here goes with each folder list asked for, and comes back with
// the list: a list older than a change, even one asked for by an earlier session, is not applied.
constexpr LONG kTreeChangesMask = 0x7FFFFF;

LONG CSyncEngine::FolderTreeChanges() {
  IMsgStore* inner = host_.InnerStore();
  return inner ? IMAPIPropPtr(inner).GetNamedLongProp(K_FOLDER_TREE_CHANGES, PT_LONG, 0) & kTreeChangesMask : 0;
}

void CSyncEngine::NoteFolderTreeChange() {
  try {
    if (IMsgStore* inner = host_.InnerStore())
      IMAPIPropPtr(inner).SetNamedProp(K_FOLDER_TREE_CHANGES, PT_LONG, (FolderTreeChanges() + 1) & kTreeChangesMask);
  } catch (...) {
    TraceCaught("NoteFolderTreeChange");
  }
}

HRESULT CSyncEngine::AskForFolderList(int flags) {
  const LONG changes = FolderTreeChanges();
  treeChangesAsked_.store(changes);
  return host_.WithQueue([&](IIMAPQueue* queue) {
    return queue->GetFolderStatusHierarchical(flags | static_cast<int>(changes << DX_FL_ASKER_SHIFT));
  });
}

void CSyncEngine::RequestFolderList(bool quick) {
  const int flags = (quick ? DX_FL_QUICK : 0) | DX_FL_SUBSCRIBE_NEW;
  folderListWaiting_.store(true);
  if (SUCCEEDED(AskForFolderList(flags))) return;
  folderListWaiting_.store(false);
  SyncFolderList(ReadRegistryFlag(settings::kDeleteMissingFolders), true, quick);
}

HRESULT CSyncEngine::OnFolderList(const char* list, int flags) {
  // A folder made, renamed or deleted here since the list was asked for is not in it yet, and
  // the list would take it for one the server lost: the list is asked for again, behind that
  // command in the queue, unless a list asked for since is on its way already.
  const LONG changes = FolderTreeChanges();
  if (((flags >> DX_FL_ASKER_SHIFT) & kTreeChangesMask) != changes) {
    if (treeChangesAsked_.load() == changes) return S_OK;
    if (SUCCEEDED(AskForFolderList(flags & ((1 << DX_FL_ASKER_SHIFT) - 1)))) return S_OK;
  }
  const HRESULT hr = ApplyFolderList(list, ReadRegistryFlag(settings::kDeleteMissingFolders),
                                     (flags & DX_FL_SUBSCRIBE_NEW) != 0, (flags & DX_FL_QUICK) != 0, true);
  // A run that subscribed folders waits for the list it asked for again.
  if (hr != S_FALSE) folderListWaiting_.store(false);
  return S_OK;
}

HRESULT CSyncEngine::ApplyFolderList(const char* list, bool deleteMissing, bool subscribeNew, bool quick,
                                     bool queued) {
  try {
    IMsgStore* innerStore = host_.InnerStore();
    if (!innerStore) return MAPI_E_NOT_INITIALIZED;
    if (!list || !*list || std::strcmp(list, "error") == 0) return MAPI_E_NETWORK_ERROR;
    kolab_xml::Doc doc = kolab_xml::ParseDocument(list, std::strlen(list));
    if (!doc) return MAPI_E_CORRUPT_DATA;
    xmlNode* root = xmlDocGetRootElement(doc.get());
    if (!root) return MAPI_E_CORRUPT_DATA;
    if (!ListHasInbox(root)) {
      TraceToServerWindow("SyncFolderList: the server's folder list has no INBOX; nothing changed");
      return MAPI_E_CORRUPT_DATA;
    }

    IMsgStorePtr inner(innerStore);
    const std::string previous = inner.GetNamedStringPropNoThrow(K_LAST_SYNCXML);
    kolab_xml::Doc old = previous.empty() ? nullptr : kolab_xml::ParseDocument(previous.data(), previous.size());

    if (subscribeNew && old) {
      const char* candidates = "//folder[@subscribed = \"no\" and @selectable = \"yes\"]";
      const std::vector<std::string> fresh = NamesAt(doc.get(), candidates);
      const std::vector<std::string> before = NamesAt(old.get(), candidates);
      bool subscribed = false;
      for (const std::string& name : fresh) {
        if (Contains(before, name)) continue;
        CheckHr(host_.WithQueue([&](IIMAPQueue* queue) {
          return queued ? queue->Subscribe(name.c_str()) : queue->SubscribeDirect(name.c_str());
        }));
        subscribed = true;
      }
      // The list is asked for again, now with these folders subscribed; in the queue, behind
      // the subscriptions.
      if (subscribed && queued) {
        CheckHr(AskForFolderList(quick ? DX_FL_QUICK : 0));
        return S_FALSE;
      }
      if (subscribed) return SyncFolderList(deleteMissing, false, quick);
    }

    std::vector<ComPtr<IMAPIFolder>> gone;
    if (ComPtr<IMAPIFolder> ipm; SUCCEEDED(OpenIpmRoot(innerStore, ipm.Out())) && ipm)
      gone = FoldersGoneFromServer(innerStore, ipm.get());
    std::vector<std::string> serverNames;
    for (xmlNode* child = root->children; child; child = child->next)
      if (IsElement(child, "folder")) ReadFolderListXml(child, serverNames, 0);
    // A folder the server has again is brought up to date now: the person may have opened it
    // while it stayed here, before the list came.
    for (ComPtr<IMAPIFolder>& folder : gone) {
      if (IMAPIFolderPtr(folder.get()).GetLongPropNoThrow(PR_IMAPSTORE_OFFLINE) != 0) continue;
      ComPtr<IMAPIFolder> face;
      ComPtr<IMAPITable> contents;
      if (SUCCEEDED(FindFolderByImapName(GetImapFolderName(folder.get()), face.Out(), false)) && face)
        face->GetContentsTable(IMAPSTORE_FORCE_SYNC, contents.Out());
    }

    if (deleteMissing) {
      std::set<std::string> seenBefore;
      if (old)
        for (std::string& name : NamesAt(old.get(), "//folder")) seenBefore.insert(std::move(name));
      DeleteMissingFolders(serverNames, seenBefore);
    }

    inner.SetNamedProp(K_LAST_SYNCXML, PT_STRING8, list);
    LocalizeUserFolder();
    return S_OK;
  } catch (const CMAPIException& e) {
    TraceToServerWindow("SyncFolderList: ended by a failure");
    return FAILED(e.hr) ? e.hr : E_FAIL;
  } catch (...) {
    TraceToServerWindow("SyncFolderList: ended by a failure");
    return E_FAIL;
  }
}

bool CSyncEngine::ReadFolderListXml(_xmlNode* folderElement, std::vector<std::string>& serverNames,
                                    int outsideInbox) {
  std::string name;
  bool named = false;
  std::vector<xmlNode*> subfolders;
  for (xmlNode* c = folderElement->children; c; c = c->next) {
    if (IsElement(c, "name")) {
      name = ImapName(c);
      named = !name.empty();
      if (outsideInbox == 0) outsideInbox = AsciiEqualNoCase(name, "INBOX") ? -1 : 1;
    } else if (IsElement(c, "folder")) {
      subfolders.push_back(c);
    }
  }
  if (!named) return false;

  const std::string myrights = Attribute(folderElement, "myrights");
  const bool selectable = Attribute(folderElement, "selectable") == "yes";
  const bool subscribed = Attribute(folderElement, "subscribed") == "yes";
  const bool children = Attribute(folderElement, "children") == "yes";
  const std::string type = Attribute(folderElement, "type");
  if (!selectable && !children && subfolders.empty()) return false;

  bool below = false;
  for (xmlNode* sub : subfolders) below |= ReadFolderListXml(sub, serverNames, outsideInbox);
  const bool mirrored = subscribed && selectable;
  if (!below && !mirrored) return false;

  // A name the local store cannot keep has no folder, and stands for none of the local ones.
  if (!CreateFolderPath(name, type, selectable ? 0 : 1, myrights, outsideInbox)) return false;
  serverNames.push_back(name);
  return true;
}

std::vector<std::string> CSyncEngine::SyncFolderListLevel(IMAPIFolder* folder, const std::string& prefix) {
  std::vector<std::string> out;
  IMsgStore* store = host_.InnerStore();
  CMapiRowSet rows;
  IMAPIFolderPtr(folder).HierarchyRows(rows, {PR_DISPLAY_NAME_W, PR_ENTRYID, PR_IMAPSTORE_ORIGINAL_NAME_W});
  const std::string delimiter = host_.Delimiter();
  const std::string path = FolderNameUtf8(prefix);
  for (ULONG r = 0; r < rows.Count(); ++r) {
    std::string name = rows.GetCellType(r, 2) != PT_ERROR ? rows.GetCell(r, 2).Utf8() : rows.GetCell(r, 0).Utf8();
    ComPtr<IMAPIFolder> sub;
    if (FAILED(OpenRow(store, rows, r, 1, reinterpret_cast<IUnknown**>(sub.Out()))) || !sub) continue;
    IMAPIFolderPtr subPtr(sub.get());
    if (subPtr.GetNamedLongProp(K_IMAP_SUBSCRIBED, PT_LONG, -1) == -1) continue;
    std::string imapPath = path.empty() && subPtr.GetNamedLongProp(K_IMAP_FOLDER_PREFIXED, PT_LONG, -1) != -1
                               ? "INBOX" + delimiter + name
                               : path + name;
    out.push_back(QueueFolderName(imapPath));
    std::vector<std::string> below = SyncFolderListLevel(sub.get(), QueueFolderName(imapPath + delimiter));
    out.insert(out.end(), below.begin(), below.end());
  }
  return out;
}

std::string CSyncEngine::KeepReason(IMAPIFolder* folder, const std::set<std::string>& seenBefore, int depth) {
  if (depth > kMaxTreeDepth) return "a tree too deep to check";
  IMAPIFolderPtr f(folder);
  if (f.GetLongPropNoThrow(PR_IMAPSTORE_OFFLINE) != 0) return "a folder the server refused";
  if (f.GetLongPropNoThrow(PR_IMAPSTORE_NOT_ON_SERVER) != 0 ||
      f.GetNamedLongProp(K_IMAP_SUBSCRIBED, PT_LONG, -1) == -1)
    return "a local-only folder";
  const std::string name = GetImapFolderName(folder);
  if (IsFolderPending(name)) return "a synchronisation waiting for its answer";
  // Made here and never answered by the server: its creation may still be queued.
  if (f.GetNamedLongProp(K_UIDVALIDITY, PT_LONG, 0) == -1 && !seenBefore.count(name))
    return "a folder whose creation may still be on its way";
  if (HoldsUnsentItems(folder)) return "items without a server UID";
  for (ComPtr<IMAPIFolder>& sub : Subfolders(host_.InnerStore(), folder)) {
    std::string why = KeepReason(sub.get(), seenBefore, depth + 1);
    if (!why.empty()) return why;
  }
  return {};
}

void CSyncEngine::BringBackFolder(IMAPIFolder* folder, const std::string& name) {
  IMAPIFolderPtr f(folder);
  if (f.GetLongPropNoThrow(PR_IMAPSTORE_OFFLINE) != IMAPSTORE_OFFLINE_FOLDER_MISSING) return;
  // The server's folder is another one now: the copies of the old one's messages went with it,
  // and what never went there goes up into it. Marked waiting before the folder is back, so
  // that an ending in between leaves them to the next logon's hand-on, once.
  const ULONG uidTag = NamedPropTag(folder, KTAGUID, PT_LONG);
  ComPtr<IMAPITable> table;
  CheckHr(folder->GetContentsTable(0, table.Out()));
  CMapiRowSet rows(QueryAllRows(table.get(), {PR_ENTRYID, uidTag}));
  std::vector<ComPtr<IMessage>> unsent;
  std::vector<SBinary> copies;
  for (ULONG r = 0; r < rows.Count(); ++r) {
    const SPropValue* v = rows.rows->aRow[r].lpProps;
    if (PROP_TYPE(v[0].ulPropTag) != PT_BINARY) continue;
    if (PROP_TYPE(v[1].ulPropTag) == PT_LONG) {
      copies.push_back(v[0].Value.bin);
      continue;
    }
    ComPtr<IMessage> message;
    ULONG type = 0;
    if (FAILED(folder->OpenEntry(v[0].Value.bin.cb, reinterpret_cast<LPENTRYID>(v[0].Value.bin.lpb), nullptr,
                                 MAPI_BEST_ACCESS, &type, reinterpret_cast<LPUNKNOWN*>(message.Out()))) ||
        !message)
      continue;
    const bool counted = PrepareSave(message.get(), nullptr, true);
    const HRESULT saved = message->SaveChanges(KEEP_OPEN_READWRITE);
    SaveDone(message.get(), counted, SUCCEEDED(saved));
    if (SUCCEEDED(saved)) unsent.push_back(std::move(message));
  }
  if (!copies.empty()) {
    ENTRYLIST list{static_cast<ULONG>(copies.size()), copies.data()};
    CheckHr(folder->DeleteMessages(&list, 0, nullptr, 0));
  }
  // Its validity is learnt anew, with the first UID the server gives it; what was kept of the
  // old folder's UIDs goes.
  f.SetNamedProp(K_UIDVALIDITY, PT_LONG, -1);
  f.SetNamedProp(K_UID_LASTUID, PT_LONG, -1);
  SizedSPropTagArray(3, old) = {3, {PR_IMAPSTORE_DELETED_AHEAD, PR_IMAPSTORE_MOVES_WAITING, PR_IMAPSTORE_OFFLINE}};
  CheckHr(folder->DeleteProps(reinterpret_cast<LPSPropTagArray>(&old), nullptr));
  TraceToServerWindow("SyncFolderList: " + name + " is on the server again and no longer offline; " +
                      std::to_string(unsent.size()) + " of its items go up into it");
  for (ComPtr<IMessage>& message : unsent) AppendMessage(message.get());
}

void CSyncEngine::DeleteMissingFolders(const std::vector<std::string>& serverNames,
                                       const std::set<std::string>& seenBefore) {
  IMsgStore* store = host_.InnerStore();
  ComPtr<IMAPIFolder> root;
  CheckHr(OpenIpmRoot(store, root.Out()));
  std::vector<std::string> missing;
  for (std::string& name : SyncFolderListLevel(root.get(), ""))
    if (!Contains(serverNames, name)) missing.push_back(std::move(name));
  // Descending byte order: a subfolder before its parent.
  std::sort(missing.begin(), missing.end(), std::greater<>());

  for (const std::string& name : missing) {
    try {
      ComPtr<IMAPIFolder> folder;
      if (FAILED(FindFolderByImapName(name, folder.Out(), true)) || !folder) continue;
      if (std::string why = KeepReason(folder.get(), seenBefore, 0); !why.empty()) {
        TraceToServerWindow("SyncFolderList: " + name + " is gone from the server but kept: " + why);
        continue;
      }
      IMAPIFolderPtr f(folder.get());
      IMAPIFolderPtr parent = f.Parent(store);
      CMapiBinary id = f.GetBinaryProp(PR_ENTRYID);
      // Every contacts folder of the tree leaves the address book with it.
      std::vector<ComPtr<IMAPIFolder>> tree{folder};
      for (size_t i = 0; i < tree.size(); ++i) {
        if (IMAPIPropPtr(tree[i].get()).GetStringPropNoThrow(PR_CONTAINER_CLASS) == "IPF.Contact")
          RemoveContactsFolderFromAddressBook(tree[i].get());
        for (ComPtr<IMAPIFolder>& sub : Subfolders(store, tree[i].get())) tree.push_back(std::move(sub));
      }
      tree.clear();
      folder = nullptr;
      // Every item left in the tree is a copy of one the server no longer has.
      CheckHr(parent->DeleteFolder(id.cb, reinterpret_cast<LPENTRYID>(id.lpb), 0, nullptr,
                                 DEL_FOLDERS | DEL_MESSAGES));
    } catch (...) {
      // This folder stays; the next goes on.
      TraceCaught("DeleteMissingFolders: a folder the server no longer has");
    }
  }
}

// ---- Default folder kinds -----------------------------------------------------------------------

void CSyncEngine::SetDefaultAnnotations() {
  std::lock_guard<std::mutex> once(defaultKindsLock_);
  try {
    IMsgStorePtr inner(host_.InnerStore());
    if (!inner) return;
    if (inner.GetNamedLongProp(K_DEFAULT_ANNOTATION_SET, PT_LONG, 0) != 0) return;
    ComPtr<IIMAPQueue> queue = host_.Queue();
    if (!queue) return;  // tried again at the next logon

    IMAPIFolderPtr inbox = inner.GetReceiveFolder("IPM");
    if (std::string name = GetImapFolderName(inbox.get()); !name.empty())
      CheckHr(queue->SetFolderProp(name.c_str(), DX_FP_FOLDERTYPE, "IPF.Note.default"));

    IMAPIFolderPtr root = inner.GetReceiveFolder("IPC");
    const std::pair<ULONG, const char*> defaults[] = {
        {PR_IPM_APPOINTMENT_ENTRYID, "IPF.Appointment.default"},
        {PR_IPM_CONTACT_ENTRYID, "IPF.Contact.default"},
        {PR_IPM_TASK_ENTRYID, "IPF.Task.default"},
        {PR_IPM_NOTE_ENTRYID, "IPF.StickyNote.default"},
    };
    for (const auto& [tag, value] : defaults) {
      CMapiBinary id;
      HRESULT hr = S_OK;
      root.TryGetBinaryProp(id, tag, hr);
      if (FAILED(hr) || id.cb == 0) continue;
      ComPtr<IUnknown> opened;
      const SBinary entry = id.AsSBinary();
      if (FAILED(inner.HrOpenEntry(&entry, opened.Out())) || !opened) continue;
      ComPtr<IMAPIFolder> folder;
      if (FAILED(opened->QueryInterface(IID_IMAPIFolder, reinterpret_cast<void**>(folder.Out()))) || !folder)
        continue;
      if (std::string name = GetImapFolderName(folder.get()); !name.empty())
        CheckHr(queue->SetFolderProp(name.c_str(), DX_FP_FOLDERTYPE, value));
    }
    inner.SetNamedProp(K_DEFAULT_ANNOTATION_SET, PT_LONG, 1);
  } catch (...) {
    // Not recorded: the next logon tries again.
    TraceCaught("SetDefaultAnnotations");
  }
}
