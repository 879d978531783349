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

// The UIDs of a set text ("4,17").
void AddUidsOfSet(const char* set, std::set<LONG>& out) {
  for (const char* p = set; *p;) {
    char* end = nullptr;
    const unsigned long uid = std::strtoul(p, &end, 10);
    if (end == p) break;
    out.insert(static_cast<LONG>(uid));
    p = *end == ',' ? end + 1 : end;
  }
}

}  // namespace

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

bool CSyncEngine::IsUploadOfAMessageIn(IMAPIFolder* folder, const std::string& entryIdHex) {
  const std::string hex = InnerHexOf(entryIdHex);
  if (hex.empty() || !folder) return false;
  try {
    CMapiBinary id;
    id.FromHexString(hex.c_str());
    ComPtr<IMessage> message;
    if (FAILED(OpenById(host_.InnerStore(), std::vector<BYTE>(id.lpb, id.lpb + id.cb), message.Out())) || !message)
      return false;
    CMapiBinary parent = IMessagePtr(message.get()).GetBinaryProp(PR_PARENT_ENTRYID);
    CMapiBinary here = IMAPIFolderPtr(folder).GetBinaryProp(PR_ENTRYID);
    return InnerFormOf(parent.AsSBinary()) == InnerFormOf(here.AsSBinary());
  } catch (...) {
    return false;
  }
}

CSyncEngine::DeletionsTogether::DeletionsTogether(CSyncEngine& engine) : engine_(engine) {
  std::lock_guard<std::mutex> hold(engine_.deletedLock_);
  ++engine_.deletionsTogether_;
}

CSyncEngine::DeletionsTogether::~DeletionsTogether() {
  std::lock_guard<std::mutex> hold(engine_.deletedLock_);
  if (--engine_.deletionsTogether_ > 0) return;
  std::optional<std::vector<DeletedAhead>> held = std::move(engine_.heldDeletedAhead_);
  engine_.heldDeletedAhead_.reset();
  const bool changed = std::exchange(engine_.heldDeletedAheadChanged_, false);
  if (held && changed) engine_.WriteDeletedAheadLocked(*held);
}

std::vector<CSyncEngine::DeletedAhead> CSyncEngine::ReadDeletedAheadLocked() {
  if (heldDeletedAhead_) return *heldDeletedAhead_;
  std::vector<DeletedAhead> list;
  IMsgStore* inner = host_.InnerStore();
  if (!inner) return list;
  const std::string text = IMsgStorePtr(inner).GetStringPropNoThrow(PR_IMAPSTORE_DELETED_AHEAD);
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const size_t a = line.find(' ');
    const size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
    if (b == std::string::npos) continue;
    list.push_back({line.substr(b + 1), line.substr(a + 1, b - a - 1), static_cast<LONG>(std::atol(line.c_str()))});
  }
  if (deletionsTogether_ > 0) heldDeletedAhead_ = list;
  return list;
}

void CSyncEngine::WriteDeletedAheadLocked(const std::vector<DeletedAhead>& list) {
  if (deletionsTogether_ > 0) {
    heldDeletedAhead_ = list;
    heldDeletedAheadChanged_ = true;
    return;
  }
  IMsgStore* inner = host_.InnerStore();
  if (!inner) return;
  std::string text;
  for (const DeletedAhead& d : list)
    text += std::to_string(static_cast<long>(d.uid)) + ' ' + d.entryIdHex + ' ' + d.folder + '\n';
  if (text.empty()) {
    SPropTagArray tags{1, {PR_IMAPSTORE_DELETED_AHEAD}};
    inner->DeleteProps(&tags, nullptr);
    return;
  }
  SPropValue v{};
  v.ulPropTag = PR_IMAPSTORE_DELETED_AHEAD;
  v.Value.lpszA = text.data();
  // Unwritten, the message may come back as it did before the list: nothing to undo.
  HrSetOneProp(inner, &v);
}

void CSyncEngine::NoteDeletedAhead(const std::string& folder, const std::string& entryIdHex, LONG uid) {
  const std::string hex = InnerHexOf(entryIdHex);
  if (hex.empty() || folder.empty() || folder.find('\n') != std::string::npos) return;
  std::lock_guard<std::mutex> hold(deletedLock_);
  // Kept from before the deletion is queued: an answer handled meanwhile finds it already.
  deletedHere_[{folder, hex}] = SteadyTime::max();
  std::vector<DeletedAhead> list = ReadDeletedAheadLocked();
  for (DeletedAhead& d : list) {
    if (d.folder != folder || d.entryIdHex != hex) continue;
    if (uid > 0 && d.uid != uid) {
      d.uid = uid;
      WriteDeletedAheadLocked(list);
    }
    return;
  }
  list.push_back({folder, hex, uid > 0 ? uid : 0});
  WriteDeletedAheadLocked(list);
}

void CSyncEngine::DeletionQueued(const std::string& folder, const std::string& entryIdHex, bool queued) {
  const std::string hex = InnerHexOf(entryIdHex);
  std::lock_guard<std::mutex> hold(deletedLock_);
  auto found = deletedHere_.find({folder, hex});
  if (found == deletedHere_.end()) return;
  if (queued) {
    // Taken once it is queued: whatever is asked for later is answered after it.
    found->second = std::chrono::steady_clock::now();
    return;
  }
  // Nothing goes to the server: its copy stays and the message comes back as before.
  deletedHere_.erase(found);
  std::vector<DeletedAhead> list = ReadDeletedAheadLocked();
  std::erase_if(list, [&](const DeletedAhead& d) { return d.folder == folder && d.entryIdHex == hex; });
  WriteDeletedAheadLocked(list);
}

bool CSyncEngine::WasDeletedAhead(const std::string& folder, const std::string& entryIdHex, LONG uid) {
  const std::string hex = InnerHexOf(entryIdHex);
  if (hex.empty() && uid <= 0) return false;
  std::lock_guard<std::mutex> hold(deletedLock_);
  std::vector<DeletedAhead> list = ReadDeletedAheadLocked();
  for (DeletedAhead& d : list) {
    // A copy that names no entry ID of this store is known by its UID.
    if (d.folder != folder || !((!hex.empty() && d.entryIdHex == hex) || (uid > 0 && d.uid == uid))) continue;
    if (uid > 0 && d.uid != uid) {
      d.uid = uid;
      WriteDeletedAheadLocked(list);
    }
    return true;
  }
  return false;
}

std::set<LONG> CSyncEngine::SettleDeletedAhead(const std::string& folder, const std::set<LONG>& listed,
                                               SteadyTime requested, bool asked, std::string& toDelete) {
  std::set<LONG> skip;
  std::lock_guard<std::mutex> hold(deletedLock_);
  std::vector<DeletedAhead> list = ReadDeletedAheadLocked();
  const size_t before = list.size();
  std::erase_if(list, [&](const DeletedAhead& d) {
    if (d.folder != folder) return false;
    auto here = deletedHere_.find({d.folder, d.entryIdHex});
    // An answer to a synchronisation asked for after the deletion was queued comes after the
    // deletion ran on the server.
    const bool after = asked && (here == deletedHere_.end() || here->second < requested);
    bool gone = false;
    if (d.uid > 0) {
      // The list came after the UID, so after the copy was made: not in it, the copy is gone.
      gone = !listed.count(d.uid);
      if (!gone) {
        skip.insert(d.uid);
        if (after) AddUidToSet(toDelete, d.uid);
      }
    } else {
      // No UID by now: the append went with the deletion and no copy was made.
      gone = after;
    }
    if (gone && here != deletedHere_.end()) deletedHere_.erase(here);
    return gone;
  });
  if (list.size() != before) WriteDeletedAheadLocked(list);
  return skip;
}

bool CSyncEngine::ReadChangedSince(const std::vector<BYTE>& entryId, SteadyTime requested, bool forgetOlder) {
  std::lock_guard<std::mutex> hold(readLock_);
  auto found = readChanges_.find(entryId);
  if (found == readChanges_.end()) return false;
  if (found->second > requested) return true;
  if (forgetOlder) readChanges_.erase(found);
  return false;
}

HRESULT CSyncEngine::OnUid(const CMapiBinary& entryId, const char* folderName, int uid) {
  if (entryId.cb == 0) return S_OK;
  try {
    ComPtr<IMessage> message;
    const std::vector<BYTE> id = InnerFormOf(entryId.AsSBinary());
    if (HRESULT hr = OpenById(host_.InnerStore(), id, message.Out()); FAILED(hr)) {
      // The user deleted it before the answer came: that deletion removes the server copy by
      // its entry ID. Whatever else kept it from opening, the server copy stays, and the next
      // synchronisation brings it back rather than losing it.
      char line[256];
      std::snprintf(line, sizeof line, "OnUid: the message of UID %d in %s does not open (0x%08X)", uid,
                    folderName ? folderName : "", static_cast<unsigned>(hr));
      TraceToServerWindow(line);
      if (hr == MAPI_E_NOT_FOUND || hr == MAPI_E_INVALID_ENTRYID) {
        // Remembered with its UID, so that the folder's list does not fetch the copy again.
        WasDeletedAhead(folderName ? folderName : "", entryId.ToHexString(), uid);
        return S_OK;
      }
      return hr;
    }
    ComPtr<IMAPIFolder> folder;
    CMapiBinary parent = IMessagePtr(message.get()).GetBinaryProp(PR_PARENT_ENTRYID);
    Check(OpenById(host_.InnerStore(), std::vector<BYTE>(parent.lpb, parent.lpb + parent.cb), folder.Out()));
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
      // The new copy is on the server: the older ones go now. Asked again, should this entry
      // come twice, the server has nothing left to delete.
      if (!old.empty() && !name.empty()) {
        const std::string folderHex = parent.ToHexString();
        Check(host_.WithQueue([&](IIMAPQueue* queue) {
          return queue->DeleteUids(name.c_str(), old.c_str(), "dummy", folderHex.c_str());
        }));
      }
      msg.SetNamedProp(KTAGUID, PT_LONG, keep);
      LONG notOnServer = 0;
      if (msg.TryGetLongProp(PR_IMAPSTORE_NOT_ON_SERVER, notOnServer)) msg.SetLongProp(PR_IMAPSTORE_NOT_ON_SERVER, 0);
      LONG state = 0;
      const LONG handed = UPLOAD_HANDED | UPLOAD_HANDED_READ;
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
          return queue->SetFlag(keep, name.c_str(), messageHex.c_str(), "\\Seen", read ? VARIANT_TRUE : VARIANT_FALSE,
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
    IMAPIFolderPtr f(folder.get());
    if (uid >= f.GetNamedLongProp(K_UID_LASTUID, PT_LONG, 0)) {
      f.SetNamedProp(K_UID_LASTUID, PT_LONG, uid + 1);
      Check(folder->SaveChanges(0));
    }
    return S_OK;
  } catch (const CMAPIException& e) {
    return ErrorOf(e);
  } catch (...) {
    return E_FAIL;
  }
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
      listedUids.insert(uid);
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

    std::string deleteAgain;
    const std::set<LONG> deletedHere = SettleDeletedAhead(name, listedUids, requested, asked, deleteAgain);
    std::erase_if(missing, [&](LONG uid) { return deletedHere.count(uid) != 0; });
    if (!deleteAgain.empty()) {
      // Not sent, it is tried again with the next list that still holds the copy.
      const std::string folderHex = f.GetBinaryProp(PR_ENTRYID).ToHexString();
      host_.WithQueue([&](IIMAPQueue* queue) {
        return queue->DeleteUids(name.c_str(), deleteAgain.c_str(), "dummy", folderHex.c_str());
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
