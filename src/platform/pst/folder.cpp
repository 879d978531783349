/*
 * Implements MAPI folders of a local store on top of its StoreCore rows. Properties load from and
 * save to the folder's row, and table, search, message and subfolder calls run inside guarded, or
 * guardedPair when a second store is involved. Calls that change rows do so inside transactions.
 * Only after the commit do they tell the LocalStore what changed, through messageSaved,
 * messageRemoved, folderChanged and folderRemoved. A search folder holds no messages of its own;
 * messageHere and the scope of its stored criteria let it read, flag and delete messages of the
 * folders it searches. write, CreateFolder and CopyFolder refuse a name a sibling already uses,
 * compared with foldCase.
 */
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <set>

#include "platform/pst/restriction_codec.h"

#include "platform/pst/objects.h"
#include "platform/win/ascii.h"

namespace pst {

namespace {

std::string bytesOf(ULONG cb, const void* p) {
  // A null pointer or a zero length gives an empty string instead of reading p.
  if (!p || cb == 0) return {};
  return std::string(static_cast<const char*>(p), cb);
}

// Folder names are compared in UTF-8 without regard to the case of ASCII and Latin-1 letters.
std::string foldCase(std::string s) {
  // Bytes below 0x80 are ASCII and are lowered directly. A lead byte 0xC3 followed by 0x80–0x9E
  // encodes U+00C0–U+00DE, and adding 0x20 to the second byte gives the lowercase letter: "É" (C3
  // 89) becomes "é" (C3 A9). 0x97 is the multiplication sign, which has no lowercase form. Other
  // multi-byte sequences are left as they are.
  for (std::size_t k = 0; k < s.size(); ++k) {
    auto u = static_cast<unsigned char>(s[k]);
    if (u < 0x80) {
      s[k] = AsciiLower(s[k]);
    } else if (u == 0xC3 && k + 1 < s.size()) {
      auto v = static_cast<unsigned char>(s[k + 1]);
      if (v >= 0x80 && v <= 0x9E && v != 0x97) s[k + 1] = static_cast<char>(v + 0x20);
      ++k;
    }
  }
  return s;
}

std::string utf8Of(const Prop& text) {
  // Converts the value to UTF-16 through coerce, then to UTF-8. A value coerce cannot convert
  // gives an empty string.
  auto w = coerce(text, PROP_TAG(PT_UNICODE, propIdOf(text.tag)));
  return w ? utf16leToUtf8(w->b) : std::string();
}

std::string folderName(StoreCore& core, ObjectId id) {
  auto p = core.loadProp(id, PROP_ID(PR_DISPLAY_NAME));
  return p ? utf8Of(*p) : std::string();
}

std::optional<ObjectId> childNamed(StoreCore& core, ObjectId parent, const std::string& utf8) {
  std::string want = foldCase(utf8);
  // A linear scan that loads every subfolder's name; the first folded match wins.
  for (const auto& c : core.children(parent, Kind::Folder))
    if (foldCase(folderName(core, c.id)) == want) return c.id;
  return std::nullopt;
}

// A caller's text argument (narrow, or UTF-16 with MAPI_UNICODE) as the value to keep: narrow
// when the ANSI code page holds it, wide otherwise.
std::optional<Prop> textArg(LPTSTR s, ULONG flags, ULONG tagA) {
  if (!s) return std::nullopt;
  Prop p;
  p.tag = tagA;
  if (!(flags & MAPI_UNICODE)) {
    p.b = s;
    return p;
  }
  auto* w = reinterpret_cast<const WCHAR*>(s);
  std::size_t n = 0;
  while (w[n]) ++n;
  std::string wide = u16ToBytes(std::u16string_view(w, n));
  std::string narrow = utf16leToAnsi(wide);
  // The narrow form is kept only when converting it back gives the same UTF-16 bytes. A character
  // the ANSI code page lacks fails this round trip, and the value then keeps its UTF-16 form under
  // the PT_UNICODE tag.
  if (ansiToUtf16le(narrow) == wide) {
    p.b = std::move(narrow);
  } else {
    p.tag = CHANGE_PROP_TYPE(tagA, PT_UNICODE);
    p.b = std::move(wide);
  }
  return p;
}

LocalFolder* asLocalFolder(void* p) {
  if (!p) return nullptr;
  // The caller's pointer is taken as an IMAPIFolder and cast down, so a folder that is not a
  // LocalFolder gives null.
  return dynamic_cast<LocalFolder*>(static_cast<IMAPIFolder*>(p));
}

}  // namespace

LocalFolder::LocalFolder(std::shared_ptr<LocalStore> store, ObjectId id, bool writable)
    : PropCore(std::move(store), writable), id_(id) {}

std::optional<ObjectRow> LocalFolder::messageHere(ULONG cb, const void* eid) {
  auto id = store_->core().idFromEntryId(bytesOf(cb, eid));
  auto row = id ? store_->core().object(*id) : std::nullopt;
  // Only messages whose parent is this folder are accepted directly. An unresolvable entry id, or
  // a row that is not a message, gives nullopt.
  if (!row || row->kind != Kind::Message || !row->parent) return std::nullopt;
  if (row->parent == id_) return row;
  // A search folder answers for the normal messages of the folders it searches; the row keeps
  // the folder the message lives in.
  auto self = store_->core().object(id_);
  // A search folder with no criteria shows nothing. Messages with flag bit 1 set, treated as
  // associated throughout this file, never pass here.
  if (!self || self->flags != FOLDER_SEARCH || (row->flags & 1)) return std::nullopt;
  auto crit = store_->searchCriteria(id_);
  if (!crit || !store_->inScope(*crit, *row->parent)) return std::nullopt;
  return row;
}

HRESULT LocalFolder::checkAlive() {
  auto row = store_->core().object(id_);
  // Once the folder row is deleted, the calls that check liveness fail with MAPI_E_OBJECT_DELETED.
  return row && row->kind == Kind::Folder ? S_OK : MAPI_E_OBJECT_DELETED;
}

PropMap LocalFolder::stored() { return store_->core().loadProps(id_); }
PropMap LocalFolder::storedFor(LPSPropTagArray tags) {
  // When fewIds gives an id list, only those ids are loaded; otherwise every stored property is
  // loaded.
  const auto ids = fewIds(tags);
  return ids ? store_->core().loadProps(id_, *ids) : stored();
}
std::vector<Prop> LocalFolder::computed() { return store_->folderComputed(id_); }

std::vector<Prop> LocalFolder::computedFor(LPSPropTagArray tags) {
  // A null tag list means every property, so it gets the counts too. Any requested count or
  // PR_SUBFOLDERS also needs the full computation.
  if (!tags) return computed();
  for (ULONG k = 0; k < tags->cValues; ++k) {
    switch (PROP_ID(tags->aulPropTag[k])) {
      case PROP_ID(PR_CONTENT_COUNT):
      case PROP_ID(PR_CONTENT_UNREAD):
      case PROP_ID(PR_ASSOC_CONTENT_COUNT):
      case PROP_ID(PR_SUBFOLDERS):
        return computed();
      default:
        break;
    }
  }
  // The counts are reads of their own, and most reads of a folder ask for none of them.
  return store_->folderComputed(id_, false);
}

bool LocalFolder::isReadOnly(std::uint16_t id) {
  switch (id) {
    case PROP_ID(PR_FOLDER_TYPE):
    case PROP_ID(PR_CONTENT_COUNT):
    case PROP_ID(PR_CONTENT_UNREAD):
    case PROP_ID(PR_ASSOC_CONTENT_COUNT):
    case PROP_ID(PR_SUBFOLDERS):
    case PROP_ID(PR_ACCESS):
    case PROP_ID(PR_ACCESS_LEVEL):
      return true;
    default:
      return PropCore::isReadOnly(id);
  }
}

HRESULT LocalFolder::write(std::vector<Prop> props) {
  // All names are checked before the transaction opens, so a collision or an empty name leaves
  // every property unchanged.
  if (HRESULT hr = checkAlive(); FAILED(hr)) return hr;
  auto row = store_->core().object(id_);
  for (const auto& p : props) {
    // Two folders of one parent never share a name.
    if (propIdOf(p.tag) == PROP_ID(PR_DISPLAY_NAME) && row->parent) {
      std::string name = utf8Of(p);
      if (name.empty()) return MAPI_E_INVALID_PARAMETER;
      auto other = childNamed(store_->core(), *row->parent, name);
      if (other && *other != id_) return MAPI_E_COLLISION;
    }
  }
  Transaction t(store_->core().db());
  for (const auto& p : props) store_->core().setProp(id_, p);
  // Every successful write also stamps PR_LAST_MODIFICATION_TIME with the current time, in the
  // same transaction.
  store_->core().setProp(id_, makeLong(PR_LAST_MODIFICATION_TIME, nowFiletime()));
  t.commit();
  // Listeners hear of the change only after the commit.
  store_->folderChanged(id_);
  return S_OK;
}

HRESULT LocalFolder::remove(const std::vector<std::uint16_t>& ids) {
  if (HRESULT hr = checkAlive(); FAILED(hr)) return hr;
  Transaction t(store_->core().db());
  for (auto id : ids) store_->core().deleteProp(id_, id);
  t.commit();
  store_->folderChanged(id_);
  return S_OK;
}

HRESULT LocalFolder::openExtra(ULONG tag, LPCIID iid, ULONG, ULONG flags, LPUNKNOWN* out) {
  // Only tables open here. MAPI_UNICODE is passed on, and for the associated contents it is
  // combined with MAPI_ASSOCIATED.
  if (*iid != IID_IMAPITable) return MAPI_E_NO_SUPPORT;
  LPMAPITABLE t = nullptr;
  HRESULT hr;
  // Each getter clears its output first, so on failure t stays null and out receives null.
  if (tag == PR_CONTAINER_CONTENTS)
    hr = GetContentsTable(flags & MAPI_UNICODE, &t);
  else if (tag == PR_FOLDER_ASSOCIATED_CONTENTS)
    hr = GetContentsTable(MAPI_ASSOCIATED | (flags & MAPI_UNICODE), &t);
  else if (tag == PR_CONTAINER_HIERARCHY)
    hr = GetHierarchyTable(flags & MAPI_UNICODE, &t);
  else
    return MAPI_E_NO_SUPPORT;
  *out = t;
  return hr;
}

HRESULT LocalFolder::GetContentsTable(ULONG ulFlags, LPMAPITABLE* lppTable) {
  if (!lppTable) return MAPI_E_INVALID_PARAMETER;
  *lppTable = nullptr;
  return guarded(*store_, [&]() -> HRESULT {
    if (HRESULT hr = checkAlive(); FAILED(hr)) return hr;
    return store_->contentsView(id_, (ulFlags & MAPI_ASSOCIATED) != 0, lppTable);
  });
}

HRESULT LocalFolder::GetHierarchyTable(ULONG ulFlags, LPMAPITABLE* lppTable) {
  if (!lppTable) return MAPI_E_INVALID_PARAMETER;
  *lppTable = nullptr;
  return guarded(*store_, [&]() -> HRESULT {
    if (HRESULT hr = checkAlive(); FAILED(hr)) return hr;
    // Of ulFlags, only CONVENIENT_DEPTH reaches hierarchyView.
    return store_->hierarchyView(id_, (ulFlags & CONVENIENT_DEPTH) != 0, lppTable);
  });
}

HRESULT LocalFolder::OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags,
                               ULONG* lpulObjType, LPUNKNOWN* lppUnk) {
  if (cbEntryID == 0) {
    // No entry ID opens the folder itself.
    if (!lppUnk) return MAPI_E_INVALID_PARAMETER;
    // The reference added here is the one the caller owns and must release.
    AddRef();
    *lppUnk = static_cast<IMAPIFolder*>(this);
    if (lpulObjType) *lpulObjType = MAPI_FOLDER;
    return S_OK;
  }
  // Any other id is resolved through the store rather than through this folder.
  return openEntryIn(store_, cbEntryID, lpEntryID, lpInterface, ulFlags, lpulObjType, lppUnk);
}

HRESULT LocalFolder::SetSearchCriteria(LPSRestriction lpRestriction, LPENTRYLIST lpContainerList, ULONG ulSearchFlags) {
  if (!writable_) return MAPI_E_NO_ACCESS;
  return guarded(*store_, [&]() -> HRESULT {
    if (HRESULT hr = checkAlive(); FAILED(hr)) return hr;
    StoreCore& core = store_->core();
    // Only folders created as FOLDER_SEARCH accept criteria.
    if (core.object(id_)->flags != FOLDER_SEARCH) return MAPI_E_NO_SUPPORT;
    auto old = store_->searchCriteria(id_);
    // The first call sets both; later calls keep what they leave out.
    if (!old && (!lpRestriction || !lpContainerList)) return MAPI_E_INVALID_PARAMETER;
    LocalStore::SearchCriteria crit = old.value_or(LocalStore::SearchCriteria{});
    // A restriction the codec cannot encode fails the whole call with MAPI_E_TOO_COMPLEX before
    // anything is stored.
    if (lpRestriction && !encodeRestriction(*lpRestriction, crit.restriction)) return MAPI_E_TOO_COMPLEX;
    if (lpContainerList) {
      // A given container list replaces the old one entirely. Every entry must resolve to a
      // folder, or the call fails with nothing saved.
      crit.containers.clear();
      for (ULONG k = 0; k < lpContainerList->cValues; ++k) {
        const SBinary& b = lpContainerList->lpbin[k];
        auto id = core.idFromEntryId(bytesOf(b.cb, b.lpb));
        if (!id) return MAPI_E_INVALID_ENTRYID;
        auto row = core.object(*id);
        if (!row || row->kind != Kind::Folder) return MAPI_E_NOT_FOUND;
        crit.containers.push_back(*id);
      }
    }
    // Example: with RECURSIVE_SEARCH stored, a call giving only STOP_SEARCH yields
    // RECURSIVE_SEARCH | STOP_SEARCH. A later SHALLOW_SEARCH clears recursion, and RESTART_SEARCH
    // clears the stop. When both flags of a pair are given, RECURSIVE_SEARCH or STOP_SEARCH wins.
    ULONG keep = crit.flags;
    crit.flags = 0;
    // Depth and state flags each keep their last value unless given again.
    crit.flags |= (ulSearchFlags & (RECURSIVE_SEARCH | SHALLOW_SEARCH)) ? (ulSearchFlags & RECURSIVE_SEARCH)
                                                                         : (keep & RECURSIVE_SEARCH);
    crit.flags |= (ulSearchFlags & (STOP_SEARCH | RESTART_SEARCH)) ? (ulSearchFlags & STOP_SEARCH) : (keep & STOP_SEARCH);
    Transaction t(core.db());
    store_->setSearchCriteria(id_, crit);
    t.commit();
    // The criteria are committed before the search is refreshed, and refreshSearch's result
    // becomes the call's result.
    return store_->refreshSearch(id_);
  });
}

HRESULT LocalFolder::GetSearchCriteria(ULONG ulFlags, LPSRestriction* lppRestriction, LPENTRYLIST* lppContainerList,
                                       ULONG* lpulSearchState) {
  if (lppRestriction) *lppRestriction = nullptr;
  if (lppContainerList) *lppContainerList = nullptr;
  // Only narrow restrictions are returned; MAPI_UNICODE is refused after both outputs are cleared.
  if (ulFlags & MAPI_UNICODE) return MAPI_E_BAD_CHARWIDTH;
  return guarded(*store_, [&]() -> HRESULT {
    if (HRESULT hr = checkAlive(); FAILED(hr)) return hr;
    if (store_->core().object(id_)->flags != FOLDER_SEARCH) return MAPI_E_NO_SUPPORT;
    auto crit = store_->searchCriteria(id_);
    // A search folder whose criteria were never set reports MAPI_E_NOT_INITIALIZED.
    if (!crit) return MAPI_E_NOT_INITIALIZED;
    LPSRestriction r = nullptr;
    if (lppRestriction)
      if (HRESULT hr = decodeRestriction(crit->restriction, &r); FAILED(hr)) return MAPI_E_CORRUPT_STORE;
    if (lppContainerList) {
      ENTRYLIST* list = nullptr;
      HRESULT hr = MAPIAllocateBuffer(sizeof(ENTRYLIST), reinterpret_cast<void**>(&list));
      if (SUCCEEDED(hr)) {
        list->cValues = static_cast<ULONG>(crit->containers.size());
        // At least one SBinary is allocated, so an empty container list still gets a valid lpbin.
        // Every piece is allocated onto list, so one MAPIFreeBuffer releases them all.
        hr = MAPIAllocateMore(static_cast<ULONG>(sizeof(SBinary) * std::max<std::size_t>(1, crit->containers.size())), list,
                              reinterpret_cast<void**>(&list->lpbin));
      }
      for (std::size_t k = 0; SUCCEEDED(hr) && k < crit->containers.size(); ++k) {
        std::string e = store_->entryIdOf(crit->containers[k]);
        list->lpbin[k].cb = static_cast<ULONG>(e.size());
        hr = MAPIAllocateMore(static_cast<ULONG>(e.size()), list, reinterpret_cast<void**>(&list->lpbin[k].lpb));
        if (SUCCEEDED(hr)) std::memcpy(list->lpbin[k].lpb, e.data(), e.size());
      }
      // On any allocation failure both outputs stay null and everything allocated so far is freed.
      if (FAILED(hr)) {
        if (list) MAPIFreeBuffer(list);
        if (r) MAPIFreeBuffer(r);
        return hr;
      }
      *lppContainerList = list;
    }
    if (lppRestriction) *lppRestriction = r;
    if (lpulSearchState) {
      *lpulSearchState = (crit->flags & STOP_SEARCH) ? 0 : SEARCH_RUNNING;
      if (crit->flags & RECURSIVE_SEARCH) *lpulSearchState |= SEARCH_RECURSIVE;
    }
    return S_OK;
  });
}

HRESULT LocalFolder::CreateMessage(LPCIID, ULONG ulFlags, LPMESSAGE* lppMessage) {
  if (!lppMessage) return MAPI_E_INVALID_PARAMETER;
  *lppMessage = nullptr;
  if (!writable_) return MAPI_E_NO_ACCESS;
  return guarded(*store_, [&]() -> HRESULT {
    if (HRESULT hr = checkAlive(); FAILED(hr)) return hr;
    // A search folder only shows messages of other folders, so no message can be created in it.
    if (store_->core().object(id_)->flags == FOLDER_SEARCH) return MAPI_E_NO_SUPPORT;
    MessageNode node;
    // This method writes no row; the new message exists as a node handed to LocalMessage.
    node.associated = (ulFlags & MAPI_ASSOCIATED) != 0;
    ULONG flags = MSGFLAG_READ | MSGFLAG_UNSENT | (node.associated ? MSGFLAG_ASSOCIATED : 0);
    node.props[PROP_ID(PR_MESSAGE_FLAGS)] = makeLong(PR_MESSAGE_FLAGS, flags);
    ComPtr<LocalMessage> m = MakeComObject<LocalMessage>(store_, 0, id_, std::move(node), true);
    *lppMessage = m.Detach();
    return S_OK;
  });
}

HRESULT LocalFolder::CopyMessages(LPENTRYLIST lpMsgList, LPCIID, LPVOID lpDestFolder, ULONG_PTR, LPMAPIPROGRESS,
                                  ULONG ulFlags) {
  if (!lpMsgList || !lpDestFolder) return MAPI_E_INVALID_PARAMETER;
  LocalFolder* dest = asLocalFolder(lpDestFolder);
  if (!dest) return MAPI_E_NO_SUPPORT;  // only folders of local stores take messages here
  // A copy needs no write access to the source, but a move does.
  bool move = (ulFlags & MESSAGE_MOVE) != 0;
  if (move && !writable_) return MAPI_E_NO_ACCESS;
  auto destStore = dest->store_;
  ObjectId destId = dest->id_;
  bool same = destStore == store_;
  return guardedPair(*store_, *destStore, [&]() -> HRESULT {
    if (HRESULT hr = checkAlive(); FAILED(hr)) return hr;
    if (HRESULT hr = dest->checkAlive(); FAILED(hr)) return hr;
    StoreCore& src = store_->core();
    StoreCore& dst = destStore->core();
    // A search folder shows messages of other folders and holds none of its own.
    if (dst.object(destId)->flags == FOLDER_SEARCH) return MAPI_E_NO_SUPPORT;
    struct Done {
      ObjectId from, to, folder;
      bool assoc;
    };
    std::vector<Done> done;
    bool partial = false;
    {
      // The source always gets a transaction. The destination gets its own only when it is another
      // store.
      std::optional<Transaction> ts;
      ts.emplace(src.db());
      std::optional<Transaction> td;
      if (!same) td.emplace(dst.db());
      for (ULONG k = 0; k < lpMsgList->cValues; ++k) {
        auto row = messageHere(lpMsgList->lpbin[k].cb, lpMsgList->lpbin[k].lpb);
        // Ids that do not resolve to a message visible here are skipped and reported as partial
        // completion, not as a failure of the whole call.
        if (!row) {
          partial = true;
          continue;
        }
        ObjectId id = row->id;
        ObjectId folder = *row->parent;
        bool assoc = (row->flags & 1) != 0;
        // A move within one store only reparents the row, so the message keeps its id. Every other
        // case copies it.
        if (same && move) {
          if (destId == folder) continue;  // moved onto itself: nothing happens
          src.reparent(id, destId);
          done.push_back({id, id, folder, assoc});
        } else {
          // The whole message is loaded from the source and saved as a new object under destId.
          // For a move, the source row is then deleted.
          ObjectId to = dst.saveMessage(0, destId, src.loadMessage(id));
          if (move) src.deleteObject(id);
          done.push_back({id, to, folder, assoc});
        }
      }
      // The destination commits before the source, so a move's deletion from the source is
      // committed only after its copy is.
      if (td) td->commit();
      ts->commit();
    }
    // Notices run after both commits, one set per message handled. Each source folder a move took
    // messages from gets a single folderChanged.
    std::set<ObjectId> left;
    for (const auto& d : done) {
      if (move) {
        store_->messageRemoved(d.folder, d.from, d.assoc);
        left.insert(d.folder);
      }
      destStore->messageSaved(destId, d.to, d.assoc, 0);
      Event e;
      e.type = move ? fnevObjectMoved : fnevObjectCopied;
      e.objType = MAPI_MESSAGE;
      e.eid = destStore->entryIdOf(d.to);
      e.parent = destStore->entryIdOf(destId);
      e.oldEid = store_->entryIdOf(d.from);
      e.oldParent = store_->entryIdOf(d.folder);
      destStore->queueEvent(e);
      // Across stores, the source store also reports the moved message as deleted.
      if (!same && move) store_->notifyObject(fnevObjectDeleted, MAPI_MESSAGE, d.from, d.folder);
    }
    for (ObjectId f : left) store_->folderChanged(f);
    return partial ? MAPI_W_PARTIAL_COMPLETION : S_OK;
  });
}

HRESULT LocalFolder::DeleteMessages(LPENTRYLIST lpMsgList, ULONG_PTR, LPMAPIPROGRESS, ULONG) {
  if (!lpMsgList) return MAPI_E_INVALID_PARAMETER;
  if (!writable_) return MAPI_E_NO_ACCESS;
  return guarded(*store_, [&]() -> HRESULT {
    if (HRESULT hr = checkAlive(); FAILED(hr)) return hr;
    StoreCore& core = store_->core();
    // A search folder deletes the messages it shows from the folders they live in.
    std::optional<LocalStore::SearchCriteria> search;
    // search stays empty for a search folder with no criteria, and then only direct children can
    // be deleted.
    if (core.object(id_)->flags == FOLDER_SEARCH) search = store_->searchCriteria(id_);
    struct Gone {
      ObjectId id, folder;
      bool assoc;
    };
    std::vector<Gone> gone;
    bool partial = false;
    Transaction t(core.db());
    for (ULONG k = 0; k < lpMsgList->cValues; ++k) {
      const SBinary& b = lpMsgList->lpbin[k];
      auto id = core.idFromEntryId(bytesOf(b.cb, b.lpb));
      auto row = id ? core.object(*id) : std::nullopt;
      // For a search folder the scope test alone decides; the associated bit is not checked here.
      bool here = row && row->kind == Kind::Message && row->parent &&
                  (row->parent == id_ || (search && store_->inScope(*search, *row->parent)));
      if (!here) {
        partial = true;
        continue;
      }
      core.deleteObject(*id);
      gone.push_back({*id, *row->parent, (row->flags & 1) != 0});
    }
    t.commit();
    // Each affected folder gets one folderChanged after all the per-message notices.
    std::set<ObjectId> touched;
    for (const auto& g : gone) {
      store_->messageRemoved(g.folder, g.id, g.assoc);
      store_->notifyObject(fnevObjectDeleted, MAPI_MESSAGE, g.id, g.folder);
      touched.insert(g.folder);
    }
    for (ObjectId f : touched) store_->folderChanged(f);
    return partial ? MAPI_W_PARTIAL_COMPLETION : S_OK;
  });
}

HRESULT LocalFolder::CreateFolder(ULONG ulFolderType, LPTSTR lpszFolderName, LPTSTR lpszFolderComment, LPCIID,
                                  ULONG ulFlags, LPMAPIFOLDER* lppFolder) {
  if (!lppFolder) return MAPI_E_INVALID_PARAMETER;
  *lppFolder = nullptr;
  // Arguments are checked before write access, so a bad name is reported even on a read-only
  // folder.
  if (ulFolderType != FOLDER_GENERIC && ulFolderType != FOLDER_SEARCH) return MAPI_E_INVALID_PARAMETER;
  auto name = textArg(lpszFolderName, ulFlags, PR_DISPLAY_NAME_A);
  if (!name || name->b.empty()) return MAPI_E_INVALID_PARAMETER;
  if (!writable_) return MAPI_E_NO_ACCESS;
  auto comment = textArg(lpszFolderComment, ulFlags, PR_COMMENT_A);
  return guarded(*store_, [&]() -> HRESULT {
    if (HRESULT hr = checkAlive(); FAILED(hr)) return hr;
    StoreCore& core = store_->core();
    // The clash test folds case, so "Inbox" collides with an existing "INBOX". With
    // OPEN_IF_EXISTS, that existing folder is returned instead, opened writable.
    if (auto existing = childNamed(core, id_, utf8Of(*name))) {
      if (!(ulFlags & OPEN_IF_EXISTS)) return MAPI_E_COLLISION;
      ComPtr<LocalFolder> f = MakeComObject<LocalFolder>(store_, *existing, true);
      *lppFolder = f.Detach();
      return S_OK;
    }
    Transaction t(core.db());
    // The folder type is stored as the row's flags, which the FOLDER_SEARCH checks in this file
    // read.
    ObjectId id = core.insertObject(Kind::Folder, id_, 0, ulFolderType);
    core.setProp(id, *name);
    // An empty comment is not stored. Creation and modification times share one timestamp.
    if (comment && !comment->b.empty()) core.setProp(id, *comment);
    std::int64_t now = nowFiletime();
    core.setProp(id, makeLong(PR_CREATION_TIME, now));
    core.setProp(id, makeLong(PR_LAST_MODIFICATION_TIME, now));
    t.commit();
    store_->folderCreated(id);
    ComPtr<LocalFolder> f = MakeComObject<LocalFolder>(store_, id, true);
    *lppFolder = f.Detach();
    return S_OK;
  });
}

HRESULT LocalFolder::CopyFolder(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID, LPVOID lpDestFolder,
                                LPTSTR lpszNewFolderName, ULONG_PTR, LPMAPIPROGRESS, ULONG ulFlags) {
  if (!cbEntryID || !lpEntryID || !lpDestFolder) return MAPI_E_INVALID_PARAMETER;
  LocalFolder* dest = asLocalFolder(lpDestFolder);
  if (!dest) return MAPI_E_NO_SUPPORT;
  bool move = (ulFlags & FOLDER_MOVE) != 0;
  if (move && !writable_) return MAPI_E_NO_ACCESS;
  auto newName = textArg(lpszNewFolderName, ulFlags, PR_DISPLAY_NAME_A);
  // An empty new name counts as none, so the folder keeps its own name.
  if (newName && newName->b.empty()) newName.reset();
  auto destStore = dest->store_;
  ObjectId destId = dest->id_;
  bool same = destStore == store_;
  return guardedPair(*store_, *destStore, [&]() -> HRESULT {
    StoreCore& src = store_->core();
    StoreCore& dst = destStore->core();
    auto id = src.idFromEntryId(bytesOf(cbEntryID, lpEntryID));
    auto row = id ? src.object(*id) : std::nullopt;
    // Only a direct subfolder of this folder can be copied or moved from here.
    if (!row || row->kind != Kind::Folder || row->parent != id_) return MAPI_E_NOT_FOUND;
    if (HRESULT hr = dest->checkAlive(); FAILED(hr)) return hr;
    // Within one store, copying or moving a folder into itself or one of its descendants is
    // refused.
    if (same && src.isAncestor(*id, destId)) return MAPI_E_FOLDER_CYCLE;
    std::string name = newName ? utf8Of(*newName) : folderName(src, *id);
    // When moving within one store, the folder itself is not counted as a clash, so a move into
    // its own parent is allowed.
    if (auto clash = childNamed(dst, destId, name); clash && !(same && move && *clash == *id))
      return MAPI_E_COLLISION;
    // A move within one store only reparents the row, so the folder keeps its id.
    if (same && move) {
      Transaction t(src.db());
      src.reparent(*id, destId);
      if (newName) src.setProp(*id, *newName);
      t.commit();
      store_->folderMoved(*id, id_);
      return S_OK;
    }
    // The subtree ids are read before anything is deleted, because folderRemoved needs them
    // afterwards.
    std::vector<ObjectId> subtree = src.subfolders(*id);
    ObjectId copy;
    {
      std::optional<Transaction> ts;
      if (move) ts.emplace(src.db());
      std::optional<Transaction> td;
      if (!same || !move) td.emplace(dst.db());
      // Moves always carry subfolders; copies carry them only with COPY_SUBFOLDERS.
      copy = dst.importFolder(src, *id, destId, move || (ulFlags & COPY_SUBFOLDERS));
      if (newName) dst.setProp(copy, *newName);
      if (move) src.deleteObject(*id);
      if (td) td->commit();
      if (ts) ts->commit();
    }
    destStore->folderCreated(copy, false);
    Event e;
    e.type = move ? fnevObjectMoved : fnevObjectCopied;
    e.objType = MAPI_FOLDER;
    e.eid = destStore->entryIdOf(copy);
    e.parent = destStore->entryIdOf(destId);
    e.oldEid = store_->entryIdOf(*id);
    e.oldParent = store_->entryIdOf(id_);
    destStore->queueEvent(std::move(e));
    // Only a move reports the source folder and its subtree as removed.
    if (move) store_->folderRemoved(*id, id_, subtree);
    return S_OK;
  });
}

HRESULT LocalFolder::DeleteFolder(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG_PTR, LPMAPIPROGRESS, ULONG ulFlags) {
  if (!cbEntryID || !lpEntryID) return MAPI_E_INVALID_PARAMETER;
  if (!writable_) return MAPI_E_NO_ACCESS;
  return guarded(*store_, [&]() -> HRESULT {
    StoreCore& core = store_->core();
    auto id = core.idFromEntryId(bytesOf(cbEntryID, lpEntryID));
    auto row = id ? core.object(*id) : std::nullopt;
    if (!row || row->kind != Kind::Folder || row->parent != id_) return MAPI_E_NOT_FOUND;
    // Without DEL_FOLDERS or DEL_MESSAGES, a folder that still holds subfolders or messages
    // (associated ones included) is refused.
    if (!(ulFlags & DEL_FOLDERS) && !core.children(*id, Kind::Folder).empty()) return MAPI_E_HAS_FOLDERS;
    if (!(ulFlags & DEL_MESSAGES) && !core.children(*id, Kind::Message).empty()) return MAPI_E_HAS_MESSAGES;
    // Subfolder ids are read before deletion so folderRemoved can report the whole subtree.
    std::vector<ObjectId> subtree = core.subfolders(*id);
    Transaction t(core.db());
    core.deleteObject(*id);
    t.commit();
    store_->folderRemoved(*id, id_, subtree);
    return S_OK;
  });
}

// CLEAR_READ_FLAG clears the read bit. Otherwise the bit is set, unless GENERATE_RECEIPT_ONLY
// leaves it alone. Example: RN_PENDING with SUPPRESS_RECEIPT becomes READ, with RN_PENDING
// cleared.
ULONG applyReadFlag(ULONG flags, ULONG readFlags) {
  if (readFlags & CLEAR_READ_FLAG)
    flags &= ~MSGFLAG_READ;
  else if (!(readFlags & GENERATE_RECEIPT_ONLY))
    flags |= MSGFLAG_READ;
  if (readFlags & (SUPPRESS_RECEIPT | CLEAR_RN_PENDING)) flags &= ~MSGFLAG_RN_PENDING;
  if (readFlags & CLEAR_NRN_PENDING) flags &= ~MSGFLAG_NRN_PENDING;
  return flags;
}

HRESULT LocalFolder::SetReadFlags(LPENTRYLIST lpMsgList, ULONG_PTR, LPMAPIPROGRESS, ULONG ulFlags) {
  if (!writable_) return MAPI_E_NO_ACCESS;
  return guarded(*store_, [&]() -> HRESULT {
    if (HRESULT hr = checkAlive(); FAILED(hr)) return hr;
    StoreCore& core = store_->core();
    // Each message with the folder it lives in, which for a search folder is not this one.
    std::vector<std::pair<ObjectId, ObjectId>> targets;
    bool partial = false;
    // A null list means every non-associated message that is a direct child of this folder, not
    // the messages a search folder shows.
    if (!lpMsgList) {
      for (const auto& m : core.children(id_, Kind::Message))
        if (!(m.flags & 1)) targets.emplace_back(m.id, id_);
    } else {
      for (ULONG k = 0; k < lpMsgList->cValues; ++k) {
        auto row = messageHere(lpMsgList->lpbin[k].cb, lpMsgList->lpbin[k].lpb);
        if (!row) {
          partial = true;
          continue;
        }
        targets.emplace_back(row->id, *row->parent);
      }
    }
    std::vector<std::pair<ObjectId, ObjectId>> changed;
    Transaction t(core.db());
    for (const auto& [m, folder] : targets) {
      auto p = core.loadProp(m, PROP_ID(PR_MESSAGE_FLAGS));
      // A message with no stored flags counts as 0, so setting the read flag writes just
      // MSGFLAG_READ.
      ULONG old = p ? static_cast<ULONG>(p->i) : 0;
      ULONG now = applyReadFlag(old, ulFlags);
      // Messages whose flags do not change are neither written nor announced.
      if (now == old) continue;
      core.setProp(m, makeLong(PR_MESSAGE_FLAGS, now));
      changed.emplace_back(m, folder);
    }
    t.commit();
    for (const auto& [m, folder] : changed) {
      // Each changed message gets a new version and a modified notice in the folder it lives in.
      store_->bumpVersion(m);
      store_->messageSaved(folder, m, false, fnevObjectModified);
    }
    return partial ? MAPI_W_PARTIAL_COMPLETION : S_OK;
  });
}

HRESULT LocalFolder::GetMessageStatus(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG, ULONG* lpulMessageStatus) {
  if (!lpulMessageStatus) return MAPI_E_INVALID_PARAMETER;
  *lpulMessageStatus = 0;
  return guarded(*store_, [&]() -> HRESULT {
    auto row = messageHere(cbEntryID, lpEntryID);
    if (!row) return MAPI_E_NOT_FOUND;
    ObjectId id = row->id;
    // A missing PR_MSG_STATUS reads as 0, and no write access is needed.
    auto p = store_->core().loadProp(id, PROP_ID(PR_MSG_STATUS));
    *lpulMessageStatus = p ? static_cast<ULONG>(p->i) : 0;
    return S_OK;
  });
}

HRESULT LocalFolder::SetMessageStatus(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulNewStatus, ULONG ulNewStatusMask,
                                      ULONG* lpulOldStatus) {
  if (!writable_) return MAPI_E_NO_ACCESS;
  return guarded(*store_, [&]() -> HRESULT {
    auto row = messageHere(cbEntryID, lpEntryID);
    if (!row) return MAPI_E_NOT_FOUND;
    ObjectId id = row->id;
    auto p = store_->core().loadProp(id, PROP_ID(PR_MSG_STATUS));
    ULONG old = p ? static_cast<ULONG>(p->i) : 0;
    if (lpulOldStatus) *lpulOldStatus = old;
    // Only bits inside the mask change. Example: old 0110, status 0001, mask 0011 gives 0101. The
    // value is written and announced even when it stays the same.
    ULONG now = (old & ~ulNewStatusMask) | (ulNewStatus & ulNewStatusMask);
    Transaction t(store_->core().db());
    store_->core().setProp(id, makeLong(PR_MSG_STATUS, now));
    t.commit();
    store_->messageSaved(*row->parent, id, (row->flags & 1) != 0, fnevObjectModified);
    return S_OK;
  });
}

HRESULT LocalFolder::EmptyFolder(ULONG_PTR, LPMAPIPROGRESS, ULONG ulFlags) {
  if (!writable_) return MAPI_E_NO_ACCESS;
  return guarded(*store_, [&]() -> HRESULT {
    if (HRESULT hr = checkAlive(); FAILED(hr)) return hr;
    StoreCore& core = store_->core();
    std::vector<std::pair<ObjectId, bool>> messages;
    // Associated messages stay unless DEL_ASSOCIATED is given. Every subfolder goes, with its
    // subtree ids read first for folderRemoved.
    for (const auto& m : core.children(id_, Kind::Message))
      if (!(m.flags & 1) || (ulFlags & DEL_ASSOCIATED)) messages.emplace_back(m.id, (m.flags & 1) != 0);
    std::vector<std::pair<ObjectId, std::vector<ObjectId>>> folders;
    for (const auto& f : core.children(id_, Kind::Folder)) folders.emplace_back(f.id, core.subfolders(f.id));
    Transaction t(core.db());
    for (const auto& [m, assoc] : messages) core.deleteObject(m);
    for (const auto& [f, sub] : folders) core.deleteObject(f);
    t.commit();
    for (const auto& [m, assoc] : messages) {
      store_->messageRemoved(id_, m, assoc);
      store_->notifyObject(fnevObjectDeleted, MAPI_MESSAGE, m, id_);
    }
    for (const auto& [f, sub] : folders) store_->folderRemoved(f, id_, sub);
    // The emptied folder gets one folderChanged after all the removal notices.
    store_->folderChanged(id_);
    return S_OK;
  });
}

}  // namespace pst
