// The server's identity of messages and folders in the local store: the UID the server gave
// an appended message, the read and replied states and the message list of a whole folder at
// the end of its synchronisation, and the folder's UIDVALIDITY at its start. Every change made
// here goes to the local store only: none of it becomes a command for the server.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "MapiWrapper/MapiException.h"
#include "MapiWrapper/MapiNames.h"
#include "MapiWrapper/MapiPtrs.h"
#include "Pelmora/base/StoreProps.h"
#include "Pelmora/base/Trace.h"
#include "Pelmora/sync/HelpFunctions.h"
#include "Pelmora/sync/MessageSync.h"
#include "Pelmora/sync/SyncEngine.h"
#include "platform/mapi/mapicode.h"
#include "platform/mapi/mapiguid.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"
#include "platform/pst/pst.h"
#include "platform/win/ascii.h"

using namespace message_sync;

namespace {

constexpr LONG kRepliedIcon = 0x105;
// FetchMessages asks for this many UIDs at a time.
constexpr size_t kFetchBatch = 52;

void Check(HRESULT hr) {
  if (FAILED(hr)) throw CMAPIException(hr, nullptr);
}

HRESULT ErrorOf(const CMAPIException& e) { return FAILED(e.hr) ? e.hr : E_FAIL; }

template <class I>
HRESULT OpenById(IMsgStore* store, const std::vector<BYTE>& id, I** out) {
  *out = nullptr;
  if (!store || id.empty()) return MAPI_E_INVALID_ENTRYID;
  ULONG type = 0;
  return store->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data())),
                          nullptr, MAPI_BEST_ACCESS, &type, reinterpret_cast<LPUNKNOWN*>(out));
}

bool IsGroupwareFolderClass(const std::string& cls) { return cls == "IPF.Appointment" || cls == "IPF.Contact"; }

}  // namespace

void AddUidsOfSet(const char* set, std::set<LONG>& out) {
  for (const char* p = set; *p;) {
    char* end = nullptr;
    const unsigned long uid = std::strtoul(p, &end, 10);
    if (end == p) break;
    out.insert(static_cast<LONG>(uid));
    p = *end == ',' ? end + 1 : end;
  }
}

// ---- Read states changed here ---------------------------------------------------------------

void CSyncEngine::NoteReadChange(IMessage* message) {
  try {
    CMapiBinary id = IMessagePtr(message).GetBinaryProp(PR_ENTRYID);
    const SteadyTime now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> hold(readLock_);
    readChanges_[std::vector<BYTE>(id.lpb, id.lpb + id.cb)] = now;
  } catch (...) {
    TraceCaught("NoteReadChange");
  }
}

void CSyncEngine::NoteSyncRequest(const std::string& name, SteadyTime when) {
  std::lock_guard<std::mutex> hold(readLock_);
  std::deque<SteadyTime>& asked = syncRequests_[name];
  asked.push_back(when);
  // An answer that never came (the folder went) leaves its time behind: the list stays short.
  while (asked.size() > 8) asked.pop_front();
}

CSyncEngine::SteadyTime CSyncEngine::SyncRequestOf(const std::string& name, bool take, bool* asked) {
  std::lock_guard<std::mutex> hold(readLock_);
  auto found = syncRequests_.find(name);
  const bool ours = found != syncRequests_.end() && !found->second.empty();
  if (asked) *asked = ours;
  // Asked for by an ended process: before anything this one changed.
  if (!ours) return started_;
  const SteadyTime when = found->second.front();
  if (take) found->second.pop_front();
  return when;
}

// ---- Messages deleted here whose server copy may still come ----------------------------------

std::string CSyncEngine::InnerHexOf(const std::string& entryIdHex) {
  const size_t first = entryIdHex.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  std::string hex = entryIdHex.substr(first, entryIdHex.find_last_not_of(" \t\r\n") + 1 - first);
  if (hex.size() % 2) return {};
  for (char& c : hex) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
    c = AsciiUpper(c);
  }
  CMapiBinary bin;
  bin.FromHexString(hex.c_str());
  const std::vector<BYTE> inner = InnerFormOf(bin.AsSBinary());
  return BinToHexString(static_cast<ULONG>(inner.size()), inner.data());
}

std::vector<BYTE> CSyncEngine::UploadOfAMessageIn(IMAPIFolder* folder, const std::string& entryIdHex) {
  const std::string hex = InnerHexOf(entryIdHex);
  if (hex.empty() || !folder) return {};
  try {
    CMapiBinary bin;
    bin.FromHexString(hex.c_str());
    std::vector<BYTE> id(bin.lpb, bin.lpb + bin.cb);
    ComPtr<IMessage> message;
    if (FAILED(OpenById(host_.InnerStore(), id, message.Out())) || !message) return {};
    CMapiBinary parent = IMessagePtr(message.get()).GetBinaryProp(PR_PARENT_ENTRYID);
    CMapiBinary here = IMAPIFolderPtr(folder).GetBinaryProp(PR_ENTRYID);
    if (InnerFormOf(parent.AsSBinary()) != InnerFormOf(here.AsSBinary())) return {};
    return id;
  } catch (...) {
    return {};
  }
}

// A line a message: "<uid or 0> <entry ID hex>[ <UIDVALIDITY>][ open]". Given names, the lines
// are an older store's, which name their folder in place of the validity.
CSyncEngine::DeletedList CSyncEngine::ParseDeletedAhead(const std::string& text, std::vector<std::string>* names) {
  constexpr std::string_view kOpen = "open";
  DeletedList list;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const size_t a = line.find(' ');
    if (a == std::string::npos) continue;
    const size_t b = line.find(' ', a + 1);
    DeletedAhead d{line.substr(a + 1, b == std::string::npos ? b : b - a - 1),
                   static_cast<LONG>(std::atol(line.c_str())), std::nullopt};
    if (d.entryIdHex.empty() || (names && b == std::string::npos)) continue;
    if (names) {
      names->push_back(line.substr(b + 1));
    } else if (b != std::string::npos) {
      std::string_view rest = std::string_view(line).substr(b + 1);
      if (rest.ends_with(kOpen)) {
        d.open = true;
        rest.remove_suffix(kOpen.size());
      }
      if (!rest.empty() && std::isdigit(static_cast<unsigned char>(rest.front())))
        d.validity = static_cast<LONG>(std::strtoul(std::string(rest).c_str(), nullptr, 10));
    }
    list.push_back(std::move(d));
  }
  return list;
}

std::string CSyncEngine::DeletedAheadText(const DeletedList& list) {
  std::string text;
  for (const DeletedAhead& d : list) {
    text += std::to_string(static_cast<long>(d.uid)) + ' ' + d.entryIdHex;
    if (d.validity) text += ' ' + std::to_string(static_cast<ULONG>(*d.validity));
    if (d.open) text += " open";
    text += '\n';
  }
  return text;
}

namespace {

// The folder's UIDVALIDITY, when known. Read before the list's lock is taken: through the
// store's face a named property takes the logon's lock.
std::optional<LONG> KnownValidity(IMAPIFolder* folder) {
  const LONG known = IMAPIFolderPtr(folder).GetNamedLongProp(K_UIDVALIDITY, PT_LONG, -1);
  return known != -1 ? std::optional<LONG>(known) : std::nullopt;
}

// Unwritten, a message may come back as it did before the list: nothing to undo.
HRESULT WriteDeletedText(IMAPIProp* object, const std::string& text) {
  if (text.empty()) {
    SPropTagArray tags{1, {PR_IMAPSTORE_DELETED_AHEAD}};
    return object->DeleteProps(&tags, nullptr);
  }
  SPropValue v{};
  v.ulPropTag = PR_IMAPSTORE_DELETED_AHEAD;
  v.Value.lpszA = const_cast<char*>(text.c_str());
  return HrSetOneProp(object, &v);
}

}  // namespace

CSyncEngine::DeletionsTogether::DeletionsTogether(CSyncEngine& engine) : engine_(engine) {
  std::lock_guard<std::mutex> hold(engine_.deletedLock_);
  ++engine_.deletionsTogether_;
}

CSyncEngine::DeletionsTogether::~DeletionsTogether() {
  std::lock_guard<std::mutex> hold(engine_.deletedLock_);
  --engine_.deletionsTogether_;
  engine_.FinishDeletedAheadLocked();
}

CSyncEngine::FolderDeleted& CSyncEngine::DeletedAheadOfLocked(IMAPIFolder* folder) {
  if (!storeListTaken_) {
    storeListTaken_ = true;
    TakeOverStoreListLocked();
  }
  std::vector<BYTE> id;
  bool inner = false;
  try {
    CMapiBinary entry = IMAPIFolderPtr(folder).GetBinaryProp(PR_ENTRYID);
    id = InnerFormOf(entry.AsSBinary());
    inner = id == std::vector<BYTE>(entry.lpb, entry.lpb + entry.cb);
  } catch (...) {
    TraceCaught("the folder of a deletion");
  }
  auto [it, added] = heldDeletedAhead_.try_emplace(BinToHexString(static_cast<ULONG>(id.size()), id.data()));
  FolderDeleted& held = it->second;
  if (added && !id.empty()) {
    // Read through the folder given (the store's face passes it on); written in the local store.
    held.folder = ComPtr<IMAPIFolder>(folder);
    held.innerId = inner ? std::vector<BYTE>() : std::move(id);
    held.list = ParseDeletedAhead(IMAPIFolderPtr(folder).GetStringPropNoThrow(PR_IMAPSTORE_DELETED_AHEAD));
  }
  return held;
}

HRESULT CSyncEngine::WriteDeletedAheadLocked(const FolderDeleted& held) {
  if (!held.folder) return MAPI_E_NOT_FOUND;
  ComPtr<IMAPIFolder> inner;
  if (!held.innerId.empty())
    if (HRESULT hr = OpenById(host_.InnerStore(), held.innerId, inner.Out()); FAILED(hr)) return hr;
  return WriteDeletedText(inner ? inner.get() : held.folder.get(), DeletedAheadText(held.list));
}

void CSyncEngine::FinishDeletedAheadLocked() {
  if (deletionsTogether_ > 0) return;
  for (auto& [key, held] : heldDeletedAhead_) {
    if (held.changed && FAILED(WriteDeletedAheadLocked(held)))
      TraceToServerWindow("The list of messages deleted here was not kept");
  }
  // Read again at the next use: another logon of the store may change it meanwhile.
  heldDeletedAhead_.clear();
}

void CSyncEngine::TakeOverStoreListLocked() {
  IMsgStore* inner = host_.InnerStore();
  if (!inner) return;
  const std::string text = IMsgStorePtr(inner).GetStringPropNoThrow(PR_IMAPSTORE_DELETED_AHEAD);
  if (text.empty()) return;
  // A folder no longer here takes its lines along.
  std::vector<std::string> names;
  DeletedList lines = ParseDeletedAhead(text, &names);
  std::map<std::string, DeletedList> byFolder;
  for (size_t i = 0; i < lines.size(); ++i) byFolder[names[i]].push_back(std::move(lines[i]));
  bool kept = true;
  for (auto& [name, ofFolder] : byFolder) {
    ComPtr<IMAPIFolder> folder;
    if (FAILED(FindFolderByImapName(name, folder.Out(), true)) || !folder) continue;
    FolderDeleted& held = DeletedAheadOfLocked(folder.get());
    for (DeletedAhead& d : ofFolder) {
      if (std::none_of(held.list.begin(), held.list.end(),
                       [&](const DeletedAhead& h) { return h.entryIdHex == d.entryIdHex; }))
        held.list.push_back(std::move(d));
    }
    if (FAILED(WriteDeletedAheadLocked(held))) kept = false;
  }
  // Taken over again by the next logon when a folder did not take its lines.
  if (kept) WriteDeletedText(inner, "");
}

void CSyncEngine::NoteDeletedAhead(IMAPIFolder* folder, const std::string& entryIdHex, LONG uid, bool open) {
  const std::string hex = InnerHexOf(entryIdHex);
  if (hex.empty() || !folder) return;
  const std::optional<LONG> validity = uid > 0 ? KnownValidity(folder) : std::nullopt;
  std::lock_guard<std::mutex> hold(deletedLock_);
  // Kept from before the deletion is queued: an answer handled meanwhile finds it already.
  deletedHere_[hex] = SteadyTime::max();
  FolderDeleted& held = DeletedAheadOfLocked(folder);
  auto found =
      std::find_if(held.list.begin(), held.list.end(), [&](const DeletedAhead& d) { return d.entryIdHex == hex; });
  if (found == held.list.end()) {
    held.list.push_back({hex, uid > 0 ? uid : 0, validity, open});
    held.changed = true;
  } else {
    if (uid > 0 && found->uid != uid) {
      found->uid = uid;
      found->validity = validity;
      held.changed = true;
    }
    if (open && !found->open) {
      found->open = true;
      held.changed = true;
    }
  }
  FinishDeletedAheadLocked();
}

void CSyncEngine::NoteOlderCopiesGoing(IMAPIFolder* folder, const std::string& entryIdHex, const std::string& uids) {
  const std::string hex = InnerHexOf(entryIdHex);
  std::set<LONG> going;
  AddUidsOfSet(uids.c_str(), going);
  if (hex.empty() || !folder || going.empty()) return;
  const std::optional<LONG> validity = KnownValidity(folder);
  std::lock_guard<std::mutex> hold(deletedLock_);
  FolderDeleted& held = DeletedAheadOfLocked(folder);
  for (LONG uid : going) {
    if (uid <= 0) continue;
    const std::string key = hex + "." + std::to_string(static_cast<ULONG>(uid));
    deletedHere_[key] = std::chrono::steady_clock::now();
    if (std::none_of(held.list.begin(), held.list.end(), [&](const DeletedAhead& d) { return d.entryIdHex == key; })) {
      held.list.push_back({key, uid, validity});
      held.changed = true;
    }
  }
  FinishDeletedAheadLocked();
}

void CSyncEngine::DeletionQueued(IMAPIFolder* folder, const std::string& entryIdHex, bool queued) {
  const std::string hex = InnerHexOf(entryIdHex);
  std::lock_guard<std::mutex> hold(deletedLock_);
  auto found = deletedHere_.find(hex);
  if (found == deletedHere_.end()) return;
  if (queued) {
    // Taken once it is queued: whatever is asked for later is answered after it.
    found->second = std::chrono::steady_clock::now();
    return;
  }
  // Nothing goes to the server: its copy stays and the message comes back as before.
  deletedHere_.erase(found);
  if (!folder) return;
  FolderDeleted& held = DeletedAheadOfLocked(folder);
  held.changed |= std::erase_if(held.list, [&](const DeletedAhead& d) { return d.entryIdHex == hex; }) > 0;
  FinishDeletedAheadLocked();
}

bool CSyncEngine::WasDeletedAhead(IMAPIFolder* folder, const std::string& entryIdHex, LONG uid) {
  const std::string hex = InnerHexOf(entryIdHex);
  if ((hex.empty() && uid <= 0) || !folder) return false;
  const std::optional<LONG> validity = uid > 0 ? KnownValidity(folder) : std::nullopt;
  std::lock_guard<std::mutex> hold(deletedLock_);
  FolderDeleted& held = DeletedAheadOfLocked(folder);
  bool was = false;
  for (DeletedAhead& d : held.list) {
    // A copy that names no entry ID of this store is known by its UID.
    if (!((!hex.empty() && d.entryIdHex == hex) || (uid > 0 && d.uid == uid))) continue;
    if (uid > 0 && d.uid != uid) {
      d.uid = uid;
      d.validity = validity;
      held.changed = true;
    }
    was = true;
    break;
  }
  FinishDeletedAheadLocked();
  return was;
}

bool CSyncEngine::KeepsForLaterAnswers(DeletedAhead& line) {
  if (!line.open) return false;
  line.uid = 0;
  line.validity.reset();
  return true;
}

std::set<LONG> CSyncEngine::SettleDeletedAhead(IMAPIFolder* folder, const std::set<LONG>& listed, SteadyTime requested,
                                               bool asked, std::string& toDelete) {
  std::set<LONG> skip;
  if (!folder) return skip;
  std::lock_guard<std::mutex> hold(deletedLock_);
  FolderDeleted& held = DeletedAheadOfLocked(folder);
  for (DeletedAhead& d : held.list)
    if (d.uid > 0 && !listed.count(d.uid)) held.changed |= KeepsForLaterAnswers(d);
  held.changed |= std::erase_if(held.list, [&](const DeletedAhead& d) {
                    // No UID by now: an answer of its upload may still come, whatever this list
                    // says (it may answer a synchronisation an ended process asked for before the
                    // deletion); the end of the deletion, which the queue program tells, lets it go.
                    if (d.uid <= 0) return false;
                    auto here = deletedHere_.find(d.entryIdHex);
                    // The list came after the UID, so after the copy was made: not in it, the copy is gone.
                    if (!listed.count(d.uid)) {
                      if (here != deletedHere_.end()) deletedHere_.erase(here);
                      return true;
                    }
                    skip.insert(d.uid);
                    // An answer to a synchronisation asked for after the deletion was queued comes after the
                    // deletion ran on the server: the copy is still there, and goes again. Asked for earlier,
                    // the deletion on its way takes it.
                    if (asked && (here == deletedHere_.end() || here->second < requested)) AddUidToSet(toDelete, d.uid);
                    return false;
                  }) > 0;
  FinishDeletedAheadLocked();
  return skip;
}

HRESULT CSyncEngine::OnDeletionDone(const CMapiBinary& entryId, const char* folderName, int mayShow,
                                    const char* folderEntryIdHex) {
  const std::string hex = InnerHexOf(entryId.ToHexString());
  // A copy that may still show is known by this line when it comes, and by its UID from then on:
  // the line stays open.
  if (hex.empty() || mayShow > 0) return S_OK;
  try {
    ComPtr<IMAPIFolder> folder;
    CMapiBinary folderId;
    if (folderEntryIdHex && *folderEntryIdHex) folderId.FromHexString(folderEntryIdHex);
    if (folderId.cb == 0 || FAILED(OpenById(host_.InnerStore(), InnerFormOf(folderId.AsSBinary()), folder.Out())) ||
        !folder) {
      folder.Reset();
      const HRESULT hr = FindFolderByImapName(folderName ? folderName : "", folder.Out(), true);
      if (FAILED(hr) || !folder) return hr == MAPI_E_NOT_FOUND || SUCCEEDED(hr) ? S_OK : hr;
    }
    std::lock_guard<std::mutex> hold(deletedLock_);
    FolderDeleted& held = DeletedAheadOfLocked(folder.get());
    // A line with a UID goes when the folder's list no longer holds the copy.
    for (DeletedAhead& d : held.list)
      if (d.entryIdHex == hex) held.changed |= std::exchange(d.open, false);
    if (std::erase_if(held.list, [&](const DeletedAhead& d) { return d.entryIdHex == hex && d.uid <= 0; }) > 0) {
      held.changed = true;
      deletedHere_.erase(hex);
    }
    FinishDeletedAheadLocked();
    return S_OK;
  } catch (const CMAPIException& e) {
    return ErrorOf(e);
  } catch (...) {
    return E_FAIL;
  }
}

void CSyncEngine::ForgetDeletedAhead(IMAPIFolder* folder) {
  if (!folder) return;
  std::lock_guard<std::mutex> hold(deletedLock_);
  FolderDeleted& held = DeletedAheadOfLocked(folder);
  for (const DeletedAhead& d : held.list) deletedHere_.erase(d.entryIdHex);
  held.changed |= !held.list.empty();
  held.list.clear();
  FinishDeletedAheadLocked();
}

void CSyncEngine::NewValidityForDeletedAhead(IMAPIFolder* folder, LONG known, LONG validity) {
  if (!folder) return;
  std::lock_guard<std::mutex> hold(deletedLock_);
  FolderDeleted& held = DeletedAheadOfLocked(folder);
  for (auto it = held.list.begin(); it != held.list.end();) {
    if (it->uid <= 0) {
      ++it;
      continue;
    }
    // A UID learnt before the folder's first validity is one of it; one of an older file's
    // lines holds until the folder's next validity, which is all that is known of it.
    const bool holds = it->validity ? *it->validity == validity : known == -1;
    if (!holds) {
      held.changed = true;
      if (KeepsForLaterAnswers(*it)) {
        ++it;
        continue;
      }
      deletedHere_.erase(it->entryIdHex);
      it = held.list.erase(it);
      continue;
    }
    if (!it->validity) {
      it->validity = validity;
      held.changed = true;
    }
    ++it;
  }
  FinishDeletedAheadLocked();
}

bool CSyncEngine::ReadChangedSince(const std::vector<BYTE>& entryId, SteadyTime requested, bool forgetOlder) {
  std::lock_guard<std::mutex> hold(readLock_);
  auto found = readChanges_.find(entryId);
  if (found == readChanges_.end()) return false;
  if (found->second > requested) return true;
  if (forgetOlder) readChanges_.erase(found);
  return false;
}

// The usual answer to an append: the message as it was handed on, no other copy of it on the
// server. Its few values are written in place without opening the message (which reads every
// value it has, a large body among them), read and written in one step, so that the mark the
// save's hand-over writes meanwhile is neither lost nor left behind. False: the long way.
bool CSyncEngine::RecordUidInPlace(const std::vector<BYTE>& id, int uid, std::vector<BYTE>& parent) {
  IMsgStore* inner = host_.InnerStore();
  if (!inner) return false;
  const ULONG uidTag = IMsgStorePtr(inner).GetIDFromName(&PS_PUBLIC_STRINGS, KTAGUID, PT_LONG, MAPI_CREATE);
  if (PROP_TYPE(uidTag) != PT_LONG) return false;
  enum { kUid, kOld, kNotOnServer, kState, kFlags, kParent };
  const std::vector<ULONG> tags = {
      uidTag,           PR_IMAPSTORE_OLD_UIDS, PR_IMAPSTORE_NOT_ON_SERVER, PR_IMAPSTORE_UPLOAD_STATE,
      PR_MESSAGE_FLAGS, PR_PARENT_ENTRYID};
  return ChangeStoredInPlace(inner, id, tags, kParent,
                             [&](const SPropValue* read, std::vector<SPropValue>& set, std::vector<ULONG>& remove) {
                               auto has = [&](int k) { return read[k].ulPropTag == tags[k]; };
                               if (!has(kParent) || PROP_TYPE(read[kOld].ulPropTag) != PT_ERROR) return false;
                               const LONG held = has(kUid) ? read[kUid].Value.l : 0;
                               if (held != 0 && held != uid) return false;
                               const LONG state = has(kState) ? read[kState].Value.l : 0;
                               const bool isRead = has(kFlags) && (read[kFlags].Value.l & MSGFLAG_READ);
                               if ((state & UPLOAD_HANDED) && isRead != ((state & UPLOAD_HANDED_READ) != 0))
                                 return false;
                               auto setLong = [&](ULONG tag, LONG value) {
                                 SPropValue v{};
                                 v.ulPropTag = tag;
                                 v.Value.l = value;
                                 set.push_back(v);
                               };
                               setLong(uidTag, uid);
                               if (has(kNotOnServer)) setLong(PR_IMAPSTORE_NOT_ON_SERVER, 0);
                               const LONG handed = UPLOAD_HANDED | UPLOAD_HANDED_READ | UPLOAD_REFUSED;
                               if (state & handed) {
                                 if (state & ~handed)
                                   setLong(PR_IMAPSTORE_UPLOAD_STATE, state & ~handed);
                                 else
                                   remove.push_back(PR_IMAPSTORE_UPLOAD_STATE);
                               }
                               const SBinary& p = read[kParent].Value.bin;
                               parent.assign(p.lpb, p.lpb + p.cb);
                               return true;
                             });
}


bool CSyncEngine::TakeValidityOfUid(const std::vector<BYTE>& id, const char* folderName, int uid, LONG validity) {
  IMsgStore* inner = host_.InnerStore();
  CMapiBuffer hold;
  const SPropValue* parent = StoredValue(inner, id, PR_PARENT_ENTRYID, hold);
  // Gone, or not to be read so: the UID's own road tells.
  if (!parent) return true;
  const SBinary& p = parent->Value.bin;
  ComPtr<IMAPIFolder> folder;
  Check(OpenById(inner, std::vector<BYTE>(p.lpb, p.lpb + p.cb), folder.Out()));
  IMAPIFolderPtr f(folder.get());
  const LONG known = f.GetNamedLongProp(K_UIDVALIDITY, PT_LONG, -1);
  if (known == validity) return true;
  if (known == -1) {
    // A folder made here learns its validity with the first UID it is given.
    f.SetNamedProp(K_UIDVALIDITY, PT_LONG, validity);
    Check(folder->SaveChanges(KEEP_OPEN_READWRITE));
    return true;
  }
  char line[320];
  std::snprintf(line, sizeof line,
                "OnUid: UID %d in %s is of UIDVALIDITY %lu, the folder here of %lu: it was made anew on the server, "
                "and its next synchronisation settles it",
                uid, folderName ? folderName : "", static_cast<unsigned long>(static_cast<ULONG>(validity)),
                static_cast<unsigned long>(static_cast<ULONG>(known)));
  TraceToServerWindow(line);
  return false;
}

HRESULT CSyncEngine::OnUid(const CMapiBinary& entryId, const char* folderName, int uid, int uidValidity) {
  if (entryId.cb == 0) return S_OK;
  try {
    const std::vector<BYTE> id = InnerFormOf(entryId.AsSBinary());
    {
      std::lock_guard<std::mutex> hold(waitingLock_);
      handedHere_.erase(id);
    }
    if (uidValidity != -1 && !TakeValidityOfUid(id, folderName, uid, uidValidity)) return S_OK;
    std::vector<BYTE> parentId;
    if (!RecordUidInPlace(id, uid, parentId)) {
      const HRESULT hr = RecordUid(entryId, id, folderName, uid, uidValidity, parentId);
      if (hr != S_OK) return hr == S_FALSE ? S_OK : hr;
    }
    ComPtr<IMAPIFolder> folder;
    Check(OpenById(host_.InnerStore(), parentId, folder.Out()));
    IMAPIFolderPtr f(folder.get());
    if (uid >= f.GetNamedLongProp(K_UID_LASTUID, PT_LONG, 0)) {
      f.SetNamedProp(K_UID_LASTUID, PT_LONG, uid + 1);
      Check(folder->SaveChanges(0));
    }
    DeleteCopyOfMessageGoing(folder.get(), entryId, folderName, uid);
    ReleaseMovesOf(id);
    return S_OK;
  } catch (const CMAPIException& e) {
    return ErrorOf(e);
  } catch (...) {
    return E_FAIL;
  }
}

void CSyncEngine::DeleteCopyOfMessageGoing(IMAPIFolder* folder, const CMapiBinary& entryId, const char* folderName,
                                           LONG uid) {
  const std::string hex = InnerHexOf(entryId.ToHexString());
  {
    std::lock_guard<std::mutex> hold(deletedLock_);
    if (hex.empty() || !deletedHere_.count(hex)) return;
  }
  // Deleted here while this answer was on its way: the deletion went by entry ID, and the queue
  // program, whose answer was taken in meanwhile, may no longer tie the copy to it.
  WasDeletedAhead(folder, hex, uid);
  DeleteCopyByUid(folder, folderName ? folderName : "", uid);
}

void CSyncEngine::DeleteCopyByUid(IMAPIFolder* folder, const std::string& name, LONG uid) {
  IMAPIFolderPtr f(folder);
  const LONG validity = f.GetNamedLongProp(K_UIDVALIDITY, PT_LONG, -1);
  const std::string folderHex = f.GetBinaryProp(PR_ENTRYID).ToHexString();
  const std::string uids = std::to_string(static_cast<ULONG>(uid));
  Check(host_.WithQueue([&](IIMAPQueue* queue) {
    return DeleteUidsUnder(queue, validity, name.c_str(), uids.c_str(), "dummy", folderHex.c_str());
  }));
}

CSyncEngine::ServerCopies CSyncEngine::StoredCopiesOf(IMessage* message) {
  ServerCopies copies;
  IMsgStore* inner = host_.InnerStore();
  if (!inner || !message) return copies;
  try {
    IMessagePtr msg(message);
    const ULONG uidTag = IMsgStorePtr(inner).GetIDFromName(&PS_PUBLIC_STRINGS, KTAGUID, PT_LONG, MAPI_CREATE);
    const std::vector<ULONG> tags = {uidTag, PR_IMAPSTORE_OLD_UIDS, PR_IMAPSTORE_UPLOAD_STATE};
    const std::vector<BYTE> id = InnerFormOf(msg.GetBinaryProp(PR_ENTRYID).AsSBinary());
    CMapiBuffer stored;
    ULONG count = 0;
    const SPropValue* v = nullptr;
    ComPtr<ILocalStoreRead> reader;
    if (SUCCEEDED(inner->QueryInterface(IID_ILocalStoreRead, reader.OutVoid())) && reader) {
      std::vector<ULONG> array(tags.size() + 1);
      array[0] = static_cast<ULONG>(tags.size());
      std::copy(tags.begin(), tags.end(), array.begin() + 1);
      LPSPropValue values = nullptr;
      const HRESULT hr =
          reader->GetStoredProps(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data())),
                                 reinterpret_cast<LPSPropTagArray>(array.data()), 0, &count, &values);
      stored = CMapiBuffer(values);
      if (SUCCEEDED(hr)) v = values;
    }
    // A store that cannot be read so: the object as it stands.
    if (!v) {
      stored = msg.GetProps(&count, {tags[0], tags[1], tags[2]});
      v = static_cast<const SPropValue*>(stored.get());
    }
    auto has = [&](size_t i) { return v && i < count && v[i].ulPropTag == tags[i]; };
    if (has(0)) copies.uid = v[0].Value.l;
    if (has(1) && v[1].Value.lpszA) copies.older = v[1].Value.lpszA;
    const LONG state = has(2) ? v[2].Value.l : 0;
    copies.uploading = copies.uid <= 0 || (state & (UPLOAD_WAITING | UPLOAD_HANDED)) != 0;
  } catch (...) {
    TraceCaught("StoredCopiesOf");
  }
  return copies;
}

// S_FALSE: the message is gone, and nothing is left to do.
HRESULT CSyncEngine::RecordUid(const CMapiBinary& entryId, const std::vector<BYTE>& id, const char* folderName, int uid,
                               int uidValidity, std::vector<BYTE>& parentId) {
  ComPtr<IMessage> message;
  if (HRESULT hr = OpenById(host_.InnerStore(), id, message.Out()); FAILED(hr)) {
    // The user deleted it before the answer came: that deletion removes the server copy by
    // its entry ID. Whatever else kept it from opening, the server copy stays, and the next
    // synchronisation brings it back rather than losing it.
    char line[256];
    std::snprintf(line, sizeof line, "OnUid: the message of UID %d in %s does not open (0x%08X)", uid,
                  folderName ? folderName : "", static_cast<unsigned>(hr));
    TraceToServerWindow(line);
    if (hr == MAPI_E_NOT_FOUND || hr == MAPI_E_INVALID_ENTRYID) {
      // Remembered with its UID, so that the folder's list does not fetch the copy again. The
      // deletion by entry ID may have run before the answer was taken in: this copy, the
      // message's own by the server's answer, goes by its UID too.
      ComPtr<IMAPIFolder> folder;
      if (SUCCEEDED(FindFolderByImapName(folderName ? folderName : "", folder.Out(), true)) && folder &&
          WasDeletedAhead(folder.get(), entryId.ToHexString(), uid) && uidValidity != -1) {
        const std::string folderHex = IMAPIFolderPtr(folder.get()).GetBinaryProp(PR_ENTRYID).ToHexString();
        const std::string uids = std::to_string(static_cast<ULONG>(uid));
        host_.WithQueue([&](IIMAPQueue* queue) {
          return DeleteUidsUnder(queue, uidValidity, folderName, uids.c_str(), "dummy", folderHex.c_str());
        });
      }
      return S_FALSE;
    }
    return hr;
  }
  CMapiBinary parent = IMessagePtr(message.get()).GetBinaryProp(PR_PARENT_ENTRYID);
  parentId.assign(parent.lpb, parent.lpb + parent.cb);
  const std::string name = folderName ? folderName : "";
  for (int attempt = 0;; ++attempt) {
    IMessagePtr msg(message.get());
    const LONG held = msg.GetNamedLongProp(KTAGUID, PT_LONG, 0);
    std::string old = msg.GetStringPropNoThrow(PR_IMAPSTORE_OLD_UIDS);
    LONG keep = uid;
    if (held != 0 && held != uid) {
      // Two server copies of one message (an append ran while the UID of an earlier one was
      // on its way): the later keeps it, the earlier goes.
      keep = std::max(held, static_cast<LONG>(uid));
      AddUidToSet(old, std::min(held, static_cast<LONG>(uid)));
    }
    // The UIDs are of the folder's validity as the store knows it.
    LONG validity = -1;
    ComPtr<IMAPIFolder> folder;
    if (!name.empty() && (!old.empty() || (msg.GetLongPropNoThrow(PR_IMAPSTORE_UPLOAD_STATE) & UPLOAD_HANDED))) {
      if (SUCCEEDED(OpenById(host_.InnerStore(), parentId, folder.Out())) && folder)
        validity = IMAPIFolderPtr(folder.get()).GetNamedLongProp(K_UIDVALIDITY, PT_LONG, -1);
    }
    // The new copy is on the server: the older ones go now. Asked again, should this entry
    // come twice, the server has nothing left to delete.
    if (!old.empty() && !name.empty()) {
      const std::string folderHex = parent.ToHexString();
      Check(host_.WithQueue([&](IIMAPQueue* queue) {
        return DeleteUidsUnder(queue, validity, name.c_str(), old.c_str(), "dummy", folderHex.c_str());
      }));
      NoteOlderCopiesGoing(folder.get(), CMapiBinary(msg.GetBinaryProp(PR_ENTRYID)).ToHexString(), old);
    }
    msg.SetNamedProp(KTAGUID, PT_LONG, keep);
    LONG notOnServer = 0;
    if (msg.TryGetLongProp(PR_IMAPSTORE_NOT_ON_SERVER, notOnServer)) msg.SetLongProp(PR_IMAPSTORE_NOT_ON_SERVER, 0);
    LONG state = 0;
    // On the server now: nothing of it waits, refused before or not.
    const LONG handed = UPLOAD_HANDED | UPLOAD_HANDED_READ | UPLOAD_REFUSED;
    if (msg.TryGetLongProp(PR_IMAPSTORE_UPLOAD_STATE, state) && (state & handed)) {
      if (state & ~handed)
        msg.SetLongProp(PR_IMAPSTORE_UPLOAD_STATE, state & ~handed);
      else
        msg.DeleteProp(PR_IMAPSTORE_UPLOAD_STATE);
    }
    if (!old.empty()) msg.DeleteProp(PR_IMAPSTORE_OLD_UIDS);
    // Read or unread here since the append left: the new copy learns it.
    const bool read = (msg.GetLongPropNoThrow(PR_MESSAGE_FLAGS) & MSGFLAG_READ) != 0;
    if (!name.empty() && (state & UPLOAD_HANDED) && read != ((state & UPLOAD_HANDED_READ) != 0)) {
      const std::string messageHex = CMapiBinary(msg.GetBinaryProp(PR_ENTRYID)).ToHexString();
      const std::string folderHex = parent.ToHexString();
      Check(host_.WithQueue([&](IIMAPQueue* queue) {
        return SetFlagUnder(queue, validity, keep, name.c_str(), messageHex.c_str(), "\\Seen", read,
                            folderHex.c_str());
      }));
      NoteReadChange(message.get());
    }
    const HRESULT saved = message->SaveChanges(KEEP_OPEN_READWRITE);
    if (SUCCEEDED(saved)) break;
    // Saved by the client meanwhile: once more on the message as it is now.
    if (saved != MAPI_E_OBJECT_CHANGED || attempt >= 2) return saved;
    message.Reset();
    Check(OpenById(host_.InnerStore(), id, message.Out()));
  }
  return S_OK;
}

void CSyncEngine::TakeUidOfUpload(const std::vector<BYTE>& message, const std::string& folder, LONG uid) {
  ComPtr<IMessage> opened;
  Check(OpenById(host_.InnerStore(), message, opened.Out()));
  IMessagePtr m(opened.get());
  const LONG held = m.GetNamedLongProp(KTAGUID, PT_LONG, 0);
  if (held == uid) return;
  // A second copy of an upload that has its UID: the server took an append whose answer never
  // came (a queue program ended while the server still stored it), and it went again. One of
  // the two goes, as when two answers meet; not while a save is on its way up, whose own answer
  // settles its copies.
  if (held != 0 && (m.GetLongPropNoThrow(PR_IMAPSTORE_UPLOAD_STATE) & (UPLOAD_WAITING | UPLOAD_HANDED))) return;
  std::set<LONG> going;
  AddUidsOfSet(m.GetStringPropNoThrow(PR_IMAPSTORE_OLD_UIDS).c_str(), going);
  if (going.count(uid)) return;
  opened.Reset();
  const SBinary id{static_cast<ULONG>(message.size()), const_cast<BYTE*>(message.data())};
  Check(OnUid(CMapiBinary(id), folder.c_str(), uid));
}

void CSyncEngine::DropEarlierUpload(const std::vector<BYTE>& message, IMAPIFolder* folder, const std::string& name,
                                    LONG uid) {
  ComPtr<IMessage> opened;
  Check(OpenById(host_.InnerStore(), message, opened.Out()));
  IMessagePtr m(opened.get());
  const LONG held = m.GetNamedLongProp(KTAGUID, PT_LONG, 0);
  std::string old = m.GetStringPropNoThrow(PR_IMAPSTORE_OLD_UIDS);
  std::set<LONG> going;
  AddUidsOfSet(old.c_str(), going);
  if (held == uid || going.count(uid)) return;
  if (held == 0 || (m.GetLongPropNoThrow(PR_IMAPSTORE_UPLOAD_STATE) & (UPLOAD_WAITING | UPLOAD_HANDED))) {
    // The newer copy's UID has not come: this one goes with the other older ones then.
    AddUidToSet(old, uid);
    m.SetStringProp(PR_IMAPSTORE_OLD_UIDS, old.c_str());
    Check(opened->SaveChanges(KEEP_OPEN_READWRITE));
    return;
  }
  DeleteCopyByUid(folder, name, uid);
  NoteOlderCopiesGoing(folder, CMapiBinary(m.GetBinaryProp(PR_ENTRYID)).ToHexString(),
                       std::to_string(static_cast<ULONG>(uid)));
}

HRESULT CSyncEngine::OnFlags(const char* flagsText, const CMapiBinary& entryId, const char* folderName, int) {
  ClearPendingFolders();
  const std::string name = folderName ? folderName : "";
  try {
    ComPtr<IMAPIFolder> folder;
    if (entryId.cb == 0 || FAILED(OpenById(host_.InnerStore(), InnerFormOf(entryId.AsSBinary()), folder.Out())) ||
        !folder) {
      folder.Reset();
      HRESULT hr = FindFolderByImapName(name, folder.Out(), true);
      if (FAILED(hr) || !folder) return hr == MAPI_E_NOT_FOUND || SUCCEEDED(hr) ? S_OK : hr;
    }
    IMAPIFolderPtr f(folder.get());
    const ULONG uidTag = f.GetIDFromName(&PS_PUBLIC_STRINGS, KTAGUID, PT_LONG, MAPI_CREATE);
    const std::string cls = f.GetStringPropNoThrow(PR_CONTAINER_CLASS);
    const LONG classUid = f.GetNamedLongProp(K_IMAP_FOLDERCLASS_UID, PT_LONG, -1);

    ComPtr<IMAPITable> table;
    Check(folder->GetContentsTable(0, table.Out()));
    enum { kId, kFlagsCopy, kUid, kListed, kSize, kIcon, kNotOnServer, kOldUids };
    CMapiRowSet rows(QueryAllRows(table.get(), {PR_ENTRYID, PR_IMAPSTORE_MESSAGE_FLAGS, uidTag, PR_MESSAGE_FLAGS,
                                                PR_MESSAGE_SIZE, PR_ICON_INDEX, PR_IMAPSTORE_NOT_ON_SERVER,
                                                PR_IMAPSTORE_OLD_UIDS}));
    std::vector<bool> listed(rows.Count(), false);
    std::unordered_map<LONG, ULONG> byUid;
    // Older copies of local messages, which go once the newer copies' UIDs have come: not
    // messages the folder lacks.
    std::set<LONG> going;
    for (ULONG i = rows.Count(); i-- > 0;) {  // the first row of a UID wins
      const SPropValue& v = rows.rows->aRow[i].lpProps[kUid];
      if (PROP_TYPE(v.ulPropTag) == PT_LONG) byUid[v.Value.l] = i;
      const SPropValue& old = rows.rows->aRow[i].lpProps[kOldUids];
      if (PROP_TYPE(old.ulPropTag) == PT_STRING8 && old.Value.lpszA) AddUidsOfSet(old.Value.lpszA, going);
    }

    const std::string storeKey = host_.QueueStoreId();
    bool asked = false;
    const SteadyTime requested = SyncRequestOf(name, true, &asked);
    std::vector<LONG> missing;
    std::set<LONG> listedUids;
    const char* p = flagsText ? flagsText : "";
    while (*p) {
      const char* end = std::strstr(p, "\r\n");
      const size_t len = end ? static_cast<size_t>(end - p) : std::strlen(p);
      const std::string line(p, len);
      p += len + (end ? 2 : 0);
      if (line.empty()) continue;
      const LONG uid = std::atol(line.c_str());
      const bool seen = line.find("\\Seen") != std::string::npos;
      const bool deleted = line.find("\\Deleted") != std::string::npos;
      const bool answered = line.find("\\Answered") != std::string::npos;
      // A copy marked deleted is gone for this store, which never takes it in.
      if (!deleted) listedUids.insert(uid);
      auto found = byUid.find(uid);
      if (found == byUid.end()) {
        if (!deleted && uid != classUid && !going.count(uid) && !IsFailedImport(storeKey, name, uid))
          missing.push_back(uid);
        continue;
      }
      const SRow& row = rows.rows->aRow[found->second];
      const SPropValue& copy = row.lpProps[kFlagsCopy];
      const bool readLocally = PROP_TYPE(copy.ulPropTag) == PT_LONG && (copy.Value.l & 1);
      const SPropValue& icon = row.lpProps[kIcon];
      const bool repliedLocally = PROP_TYPE(icon.ulPropTag) == PT_LONG && icon.Value.l == kRepliedIcon;
      const SPropValue& rowId = row.lpProps[kId];
      // Read or unread here after this synchronisation was asked for: the answer may predate
      // the change on the server, and the change stands.
      const bool changedHere =
          PROP_TYPE(rowId.ulPropTag) == PT_BINARY &&
          ReadChangedSince(std::vector<BYTE>(rowId.Value.bin.lpb, rowId.Value.bin.lpb + rowId.Value.bin.cb), requested,
                           true);
      const bool changeRead = !IsGroupwareFolderClass(cls) && readLocally != seen && !changedHere;
      const bool changeReplied = answered != repliedLocally;
      if (changeRead || changeReplied) {
        try {
          const SBinary& id = row.lpProps[kId].Value.bin;
          ComPtr<IMessage> message;
          Check(OpenById(host_.InnerStore(), std::vector<BYTE>(id.lpb, id.lpb + id.cb), message.Out()));
          IMessagePtr m(message.get());
          if (changeRead) {
            m.SetLongProp(PR_IMAPSTORE_MESSAGE_FLAGS, ServerCopyFlags(seen));
            message->SetReadFlag(seen ? SUPPRESS_RECEIPT : CLEAR_READ_FLAG);
          }
          if (changeReplied) m.SetLongProp(PR_ICON_INDEX, answered ? kRepliedIcon : 0);
          Check(message->SaveChanges(0));
        } catch (...) {
          TraceToServerWindow("OnFlags: the server's flags of UID " + std::to_string(uid) + " in " + name +
                              " were not kept");
        }
      }
      if (!deleted) listed[found->second] = true;
    }

    // What the server no longer has, or has marked deleted, goes locally; messages the server
    // never confirmed (no UID yet) stay.
    for (ULONG i = 0; i < rows.Count(); ++i) {
      const SRow& row = rows.rows->aRow[i];
      if (listed[i] || PROP_TYPE(row.lpProps[kUid].ulPropTag) != PT_LONG ||
          PROP_TYPE(row.lpProps[kId].ulPropTag) != PT_BINARY)
        continue;
      try {
        HrDeleteMessage(ComPtr<IMAPIFolder>(folder.get()), row.lpProps[kId].Value.bin, 0);
      } catch (...) {
        TraceToServerWindow("OnFlags: a message the server no longer has stays in " + name);
      }
    }

    SettleLeftOnServer(folder.get(), name, [&](LONG uid) { return listedUids.count(uid) && !byUid.count(uid); });

    std::string deleteAgain;
    const std::set<LONG> deletedHere = SettleDeletedAhead(folder.get(), listedUids, requested, asked, deleteAgain);
    const std::set<LONG> movedAway = SettleMovesWaiting(folder.get(), listedUids);
    std::erase_if(missing, [&](LONG uid) { return deletedHere.count(uid) != 0 || movedAway.count(uid) != 0; });
    if (!deleteAgain.empty()) {
      // Not sent, it is tried again with the next list that still holds the copy.
      const std::string folderHex = f.GetBinaryProp(PR_ENTRYID).ToHexString();
      const LONG validity = f.GetNamedLongProp(K_UIDVALIDITY, PT_LONG, -1);
      host_.WithQueue([&](IIMAPQueue* queue) {
        return DeleteUidsUnder(queue, validity, name.c_str(), deleteAgain.c_str(), "dummy", folderHex.c_str());
      });
    }

    if (!missing.empty()) {
      const LONG validity = f.GetNamedLongProp(K_UIDVALIDITY, PT_LONG, -1);
      const std::string folderHex = f.GetBinaryProp(PR_ENTRYID).ToHexString();
      std::string list;
      size_t inList = 0;
      for (size_t i = 0; i < missing.size(); ++i) {
        char number[16];
        std::snprintf(number, sizeof number, inList ? ",%lu" : "%lu",
                      static_cast<unsigned long>(static_cast<ULONG>(missing[i])));
        list += number;
        if (++inList == kFetchBatch || i + 1 == missing.size()) {
          Check(host_.WithQueue([&](IIMAPQueue* queue) {
            return queue->FetchMessages(name.c_str(), validity, folderHex.c_str(), list.c_str());
          }));
          list.clear();
          inList = 0;
        }
      }
    }
    Check(folder->SaveChanges(0));
    return S_OK;
  } catch (const CMAPIException& e) {
    return ErrorOf(e);
  } catch (...) {
    return E_FAIL;
  }
}

HRESULT CSyncEngine::OnUidValidity(const CMapiBinary& entryId, const char* folderName, int uidValidity) {
  try {
    ComPtr<IMAPIFolder> folder;
    if (entryId.cb == 0 || FAILED(OpenById(host_.StoreFace(), FaceFormOf(entryId.AsSBinary()), folder.Out())) ||
        !folder) {
      folder.Reset();
      HRESULT hr = FindFolderByImapName(folderName ? folderName : "", folder.Out(), false);
      if (FAILED(hr) || !folder) return hr == MAPI_E_NOT_FOUND || SUCCEEDED(hr) ? S_OK : hr;
    }
    IMAPIFolderPtr f(folder.get());
    const LONG known = f.GetNamedLongProp(K_UIDVALIDITY, PT_LONG, -1);
    NewValidityForDeletedAhead(folder.get(), known, uidValidity);
    if (known != uidValidity && known != -1) {
      EmptyFolderContents(folder.get());
      f.SetNamedProp(K_UID_LASTUID, PT_LONG, -1);
    }
    f.SetNamedProp(K_UIDVALIDITY, PT_LONG, uidValidity);
    Check(folder->SaveChanges(KEEP_OPEN_READWRITE));
    return S_OK;
  } catch (const CMAPIException& e) {
    return ErrorOf(e);
  } catch (...) {
    return E_FAIL;
  }
}

void CSyncEngine::EmptyFolderContents(IMAPIFolder* folder) {
  if (!folder) return;
  try {
    ComPtr<IMAPITable> table;
    Check(folder->GetContentsTable(IMAPSTORE_LOCAL_ONLY, table.Out()));
    CMapiRowSet rows(QueryAllRows(table.get(), {PR_ENTRYID}));
    std::vector<SBinary> ids;
    for (ULONG i = 0; i < rows.Count(); ++i) {
      const SPropValue& v = rows.rows->aRow[i].lpProps[0];
      if (PROP_TYPE(v.ulPropTag) == PT_BINARY) ids.push_back(v.Value.bin);
    }
    if (ids.empty()) return;
    ENTRYLIST list{static_cast<ULONG>(ids.size()), ids.data()};
    folder->DeleteMessages(&list, 0, nullptr, IMAPSTORE_LOCAL_ONLY);
  } catch (...) {
    TraceToServerWindow("EmptyFolderContents: the folder was not emptied");
  }
}
