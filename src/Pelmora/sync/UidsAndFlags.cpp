// The server's identity of messages and folders in the local store: the UID the server gave
// an appended message, the read and replied states and the message list of a whole folder at
// the end of its synchronisation, and the folder's UIDVALIDITY at its start. Every change made
// here goes to the local store only: none of it becomes a command for the server.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <unordered_map>

#include "MapiWrapper/MapiException.h"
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
  }
}

void CSyncEngine::NoteSyncRequest(const std::string& name, SteadyTime when) {
  std::lock_guard<std::mutex> hold(readLock_);
  std::deque<SteadyTime>& asked = syncRequests_[name];
  asked.push_back(when);
  // An answer that never came (the folder went) leaves its time behind: the list stays short.
  while (asked.size() > 8) asked.pop_front();
}

CSyncEngine::SteadyTime CSyncEngine::SyncRequestOf(const std::string& name, bool take) {
  std::lock_guard<std::mutex> hold(readLock_);
  auto found = syncRequests_.find(name);
  // Asked for by an ended process: before anything this one changed.
  if (found == syncRequests_.end() || found->second.empty()) return started_;
  const SteadyTime when = found->second.front();
  if (take) found->second.pop_front();
  return when;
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
      return hr == MAPI_E_NOT_FOUND || hr == MAPI_E_INVALID_ENTRYID ? S_OK : hr;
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
    const SteadyTime requested = SyncRequestOf(name, true);
    std::vector<LONG> missing;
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
