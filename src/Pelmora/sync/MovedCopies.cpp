// The deleting half of a move waits for the new copy: the server copies of a message moved
// from one folder to another that goes to the server stay where they are until the message's
// copy in its new folder is on the server. So the server never holds none of it, also when the
// new folder has gone from the server (another program deleted it) and the copy goes up only
// once the folder is back.
//
// A move is a copy and a deletion. The folder wrapper's CopyMessages copies each message on
// its own within a MoveTogether, which learns each one's new copy; DeleteMessages
// (FolderCommands.cpp), the one place that decides which server copies go, hands the moved
// message's copies here instead of deleting them. They are kept in the old folder's
// PR_IMAPSTORE_MOVES_WAITING, which keeps them out of its listings, and named in the new
// copy's PR_IMAPSTORE_MOVED_FROM. The new copy's UID (OnUid) sends their deletion. A new copy
// moved on again before that hands them on to its own new copy; one deleted, or moved where
// nothing goes to the server, lets them go at once, as the person's deletion of the message.
//
// The new copy's list is changed in place (ChangeStoredInPlace) together with a look at its
// UID, and the UID's answer reads the list after writing the UID: whichever comes second sends
// the deletion. Taking a message's line out of the folder's list, under movesLock_, is what
// lets one of them send it, once.
#include <algorithm>
#include <cstdlib>
#include <optional>

#include "MapiWrapper/MapiException.h"
#include "MapiWrapper/MapiNames.h"
#include "MapiWrapper/MapiPtrs.h"
#include "Pelmora/base/StoreProps.h"
#include "Pelmora/base/Trace.h"
#include "Pelmora/sync/HelpFunctions.h"
#include "Pelmora/sync/SyncEngine.h"
#include "platform/mapi/mapicode.h"
#include "platform/mapi/mapiguid.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"
#include "platform/pst/pst.h"

thread_local CSyncEngine::MoveTogether* CSyncEngine::moving_ = nullptr;

namespace {

// A line of a folder's PR_IMAPSTORE_MOVES_WAITING.
struct Waiting {
  std::string uids, entryIdHex;
  LONG validity = -1;
};

// The lines of a list, without their ends.
std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::vector<Waiting> ParseWaiting(const std::string& text) {
  std::vector<Waiting> out;
  for (const std::string& line : LinesOf(text)) {
    const size_t a = line.find(' '), b = a == std::string::npos ? a : line.find(' ', a + 1);
    if (b == std::string::npos) continue;
    out.push_back({line.substr(0, a), line.substr(a + 1, b - a - 1), static_cast<LONG>(std::strtol(line.c_str() + b + 1, nullptr, 10))});
  }
  return out;
}

std::string WaitingText(const std::vector<Waiting>& list) {
  std::string text;
  for (const Waiting& w : list) text += w.uids + ' ' + w.entryIdHex + ' ' + std::to_string(w.validity) + '\n';
  return text;
}

// Folders are written through in the local store: no SaveChanges follows.
HRESULT WriteWaiting(IMAPIFolder* folder, const std::vector<Waiting>& list) {
  if (list.empty()) {
    SPropTagArray tags{1, {PR_IMAPSTORE_MOVES_WAITING}};
    return folder->DeleteProps(&tags, nullptr);
  }
  const std::string text = WaitingText(list);
  SPropValue v{};
  v.ulPropTag = PR_IMAPSTORE_MOVES_WAITING;
  v.Value.lpszA = const_cast<char*>(text.c_str());
  return HrSetOneProp(folder, &v);
}

std::string TextOf(const SPropValue& cell) {
  return PROP_TYPE(cell.ulPropTag) == PT_STRING8 && cell.Value.lpszA ? cell.Value.lpszA : "";
}

}  // namespace

// ---- The move under way ---------------------------------------------------------------------

CSyncEngine::MoveTogether::MoveTogether(CSyncEngine& engine, IMAPIFolder* destination)
    : engine_(engine), outer_(moving_) {
  moving_ = this;
  {
    std::lock_guard<std::mutex> hold(engine_.movingLock_);
    ++engine_.movesUnderWay_;
  }
  try {
    const CMapiBinary id = IMAPIFolderPtr(destination).GetBinaryProp(PR_ENTRYID);
    destination_ = engine_.InnerFormOf(id.AsSBinary());
    ComPtr<IMAPIFolder> inner;
    if (SUCCEEDED(engine_.OpenInnerEntry(id.AsSBinary(), reinterpret_cast<LPUNKNOWN*>(inner.Out()))) && inner)
      goesUp_ = SavesGoToServer(inner.get(), nullptr, true);
  } catch (...) {
    // A destination of another store: its copies are no concern of this one.
    TraceCaught("MoveTogether: the folder moved into");
  }
}

CSyncEngine::MoveTogether::~MoveTogether() {
  moving_ = outer_;
  std::lock_guard<std::mutex> hold(engine_.movingLock_);
  if (--engine_.movesUnderWay_ == 0) engine_.movesEnded_.notify_all();
}

void CSyncEngine::MoveTogether::Expect(const SBinary& message) {
  const std::vector<BYTE> inner = engine_.InnerFormOf(message);
  expected_ = BinToHexString(static_cast<ULONG>(inner.size()), inner.data());
}

void CSyncEngine::NoteSavedCopy(IMessage* message) {
  MoveTogether* move = moving_;
  if (!move || &move->engine_ != this || move->expected_.empty() || !message) return;
  try {
    IMessagePtr m(message);
    // Only the message itself: a message its copy carries as an attachment is saved too.
    const CMapiBinary parent = m.GetBinaryProp(PR_PARENT_ENTRYID);
    if (InnerFormOf(parent.AsSBinary()) != move->destination_) return;
    const CMapiBinary id = m.GetBinaryProp(PR_ENTRYID);
    move->copies_[move->expected_] = InnerFormOf(id.AsSBinary());
  } catch (...) {
    TraceCaught("NoteSavedCopy");
  }
}

std::vector<BYTE> CSyncEngine::NewCopyOf(const std::string& entryIdHex) {
  MoveTogether* move = moving_;
  if (!move || &move->engine_ != this || !move->goesUp_) return {};
  auto found = move->copies_.find(InnerHexOf(entryIdHex));
  return found == move->copies_.end() ? std::vector<BYTE>() : found->second;
}

// ---- Copies waiting -------------------------------------------------------------------------

void CSyncEngine::WaitForNewCopy(IMAPIFolder* folder, const std::string& entryIdHex, const std::string& uids,
                                 LONG validity, const std::vector<BYTE>& newCopy) {
  const std::string hex = InnerHexOf(entryIdHex);
  const CMapiBinary id = IMAPIFolderPtr(folder).GetBinaryProp(PR_ENTRYID);
  const std::vector<BYTE> folderId = InnerFormOf(id.AsSBinary());
  ComPtr<IMAPIFolder> inner;
  CheckHr(OpenInnerEntry(id.AsSBinary(), reinterpret_cast<LPUNKNOWN*>(inner.Out())));
  {
    // In the folder's list first: its listings leave the copies alone from now on.
    std::lock_guard<std::mutex> hold(movesLock_);
    std::vector<Waiting> list = ParseWaiting(IMAPIFolderPtr(inner.get()).GetStringPropNoThrow(PR_IMAPSTORE_MOVES_WAITING));
    auto found = std::find_if(list.begin(), list.end(), [&](const Waiting& w) { return w.entryIdHex == hex; });
    if (found == list.end()) {
      list.push_back({uids, hex, validity});
    } else {
      std::set<LONG> all;
      AddUidsOfSet(found->uids.c_str(), all);
      AddUidsOfSet(uids.c_str(), all);
      found->uids.clear();
      for (LONG uid : all) AddUidToSet(found->uids, uid);
    }
    CheckHr(WriteWaiting(inner.get(), list));
  }
  const std::string line = BinToHexString(static_cast<ULONG>(folderId.size()), folderId.data()) + ' ' + hex + '\n';
  if (!AddMovedFrom(newCopy, line)) SendMovesWaiting(line);
}

bool CSyncEngine::AddMovedFrom(const std::vector<BYTE>& message, const std::string& lines) {
  IMsgStore* inner = host_.InnerStore();
  if (!inner) return false;
  const ULONG uidTag = IMsgStorePtr(inner).GetIDFromName(&PS_PUBLIC_STRINGS, KTAGUID, PT_LONG, MAPI_CREATE);
  enum { kMovedFrom, kUid, kState };
  std::string text;  // written from the cell that refers to it
  return ChangeStoredInPlace(inner, message, {PR_IMAPSTORE_MOVED_FROM, uidTag, PR_IMAPSTORE_UPLOAD_STATE}, 3,
                             [&](const SPropValue* read, std::vector<SPropValue>& set, std::vector<ULONG>&) {
                               const LONG uid = read[kUid].ulPropTag == uidTag ? read[kUid].Value.l : 0;
                               const LONG state =
                                   read[kState].ulPropTag == PR_IMAPSTORE_UPLOAD_STATE ? read[kState].Value.l : 0;
                               // Its newest text has its UID: nothing is on its way any more.
                               if (uid > 0 && !(state & (UPLOAD_WAITING | UPLOAD_HANDED))) return false;
                               text = TextOf(read[kMovedFrom]) + lines;
                               SPropValue v{};
                               v.ulPropTag = PR_IMAPSTORE_MOVED_FROM;
                               v.Value.lpszA = const_cast<char*>(text.c_str());
                               set.push_back(v);
                               return true;
                             });
}

void CSyncEngine::PassOnMovesWaiting(IMessage* message, const std::vector<BYTE>& newCopy) {
  try {
    const CMapiBinary id = IMessagePtr(message).GetBinaryProp(PR_ENTRYID);
    CMapiBuffer hold;
    const SPropValue* stored = StoredValue(host_.InnerStore(), InnerFormOf(id.AsSBinary()), PR_IMAPSTORE_MOVED_FROM, hold);
    const std::string lines = stored ? TextOf(*stored) : "";
    if (lines.empty()) return;
    if (newCopy.empty() || !AddMovedFrom(newCopy, lines)) SendMovesWaiting(lines);
  } catch (...) {
    TraceCaught("PassOnMovesWaiting");
  }
}

void CSyncEngine::ReleaseMovesOf(const std::vector<BYTE>& message) {
  CMapiBuffer hold;
  const SPropValue* stored = StoredValue(host_.InnerStore(), message, PR_IMAPSTORE_MOVED_FROM, hold);
  const std::string lines = stored ? TextOf(*stored) : "";
  if (lines.empty()) return;
  SendMovesWaiting(lines);
  // Gone only once sent: an ending in between sends them at the answer's next handling.
  ChangeStoredInPlace(host_.InnerStore(), message, {PR_IMAPSTORE_MOVED_FROM}, 1,
                      [&](const SPropValue* read, std::vector<SPropValue>&, std::vector<ULONG>& remove) {
                        // Only as read: a line written since is sent by its writer, which found the UID.
                        if (TextOf(read[0]) != lines) return false;
                        remove.push_back(PR_IMAPSTORE_MOVED_FROM);
                        return true;
                      });
}

void CSyncEngine::SendMovesWaiting(const std::string& lines) {
  for (const std::string& line : LinesOf(lines)) {
    const size_t blank = line.find(' ');
    if (blank == std::string::npos) continue;
    const std::string folderHex = line.substr(0, blank), hex = line.substr(blank + 1);
    std::string name;
    try {
      CMapiBinary folderId;
      folderId.FromHexString(folderHex.c_str());
      ComPtr<IMAPIFolder> folder;
      // The folder is gone here, and its copies with it.
      if (FAILED(OpenInnerEntry(folderId.AsSBinary(), reinterpret_cast<LPUNKNOWN*>(folder.Out()))) || !folder) continue;
      IMAPIFolderPtr f(folder.get());
      const LONG known = f.GetNamedLongProp(K_UIDVALIDITY, PT_LONG, -1);
      std::optional<Waiting> taken;
      {
        std::lock_guard<std::mutex> hold(movesLock_);
        std::vector<Waiting> list = ParseWaiting(f.GetStringPropNoThrow(PR_IMAPSTORE_MOVES_WAITING));
        auto found = std::find_if(list.begin(), list.end(), [&](const Waiting& w) { return w.entryIdHex == hex; });
        if (found == list.end()) continue;  // sent already, or gone from the server
        taken = *found;
        list.erase(found);
        CheckHr(WriteWaiting(folder.get(), list));
      }
      // Made anew on the server since, or no longer on it: the copies are gone with the old one.
      if ((taken->validity != -1 && known != -1 && taken->validity != known) ||
          f.GetLongPropNoThrow(PR_IMAPSTORE_OFFLINE) != 0 || f.GetNamedLongProp(K_IMAP_SUBSCRIBED, PT_LONG, -1) == -1)
        continue;
      name = GetImapFolderName(folder.get());
      // Out of the folder's listings until they are gone, as any deletion's copies.
      NoteOlderCopiesGoing(folder.get(), hex, taken->uids);
      CheckHr(host_.WithQueue([&](IIMAPQueue* queue) {
        return DeleteUidsUnder(queue, taken->validity, name.c_str(), taken->uids.c_str(), "dummy", folderHex.c_str());
      }));
      NoteQueued({WorkKind::DeleteMessage, name, hex});
    } catch (...) {
      // Kept as going: the folder's next listing that still holds them deletes them again.
      ReportNotQueued("SendMovesWaiting", {WorkKind::DeleteMessage, name, hex}, CaughtFailure());
    }
  }
}

std::vector<std::vector<BYTE>> CSyncEngine::GiveUpMoves(const std::string& lines) {
  std::vector<std::vector<BYTE>> folders;
  for (const std::string& line : LinesOf(lines)) {
    const size_t blank = line.find(' ');
    if (blank == std::string::npos) continue;
    const std::string hex = line.substr(blank + 1);
    try {
      CMapiBinary folderId;
      folderId.FromHexString(line.substr(0, blank).c_str());
      ComPtr<IMAPIFolder> folder;
      if (FAILED(OpenInnerEntry(folderId.AsSBinary(), reinterpret_cast<LPUNKNOWN*>(folder.Out()))) || !folder) continue;
      std::lock_guard<std::mutex> hold(movesLock_);
      std::vector<Waiting> list = ParseWaiting(IMAPIFolderPtr(folder.get()).GetStringPropNoThrow(PR_IMAPSTORE_MOVES_WAITING));
      if (std::erase_if(list, [&](const Waiting& w) { return w.entryIdHex == hex; }) == 0) continue;
      CheckHr(WriteWaiting(folder.get(), list));
      folders.push_back(InnerFormOf(folderId.AsSBinary()));
    } catch (...) {
      TraceCaught("GiveUpMoves");
    }
  }
  return folders;
}

std::string CSyncEngine::ServerPlaceOfMove(const std::string& lines) {
  for (const std::string& line : LinesOf(lines)) {
    const size_t blank = line.find(' ');
    if (blank == std::string::npos) continue;
    const std::string hex = line.substr(blank + 1);
    CMapiBinary folderId;
    folderId.FromHexString(line.substr(0, blank).c_str());
    ComPtr<IMAPIFolder> folder;
    if (FAILED(OpenInnerEntry(folderId.AsSBinary(), reinterpret_cast<LPUNKNOWN*>(folder.Out()))) || !folder) continue;
    std::vector<Waiting> list;
    {
      std::lock_guard<std::mutex> hold(movesLock_);
      list = ParseWaiting(IMAPIFolderPtr(folder.get()).GetStringPropNoThrow(PR_IMAPSTORE_MOVES_WAITING));
    }
    // Its copies there still wait for this one: the server has it in that folder.
    if (std::any_of(list.begin(), list.end(), [&](const Waiting& w) { return w.entryIdHex == hex; }))
      return LocalPath(folder.get());
  }
  return {};
}

std::set<LONG> CSyncEngine::SettleMovesWaiting(IMAPIFolder* folder, const std::set<LONG>& listed) {
  std::set<LONG> waiting;
  if (!folder) return waiting;
  const LONG known = IMAPIFolderPtr(folder).GetNamedLongProp(K_UIDVALIDITY, PT_LONG, -1);
  std::lock_guard<std::mutex> hold(movesLock_);
  std::vector<Waiting> list = ParseWaiting(IMAPIFolderPtr(folder).GetStringPropNoThrow(PR_IMAPSTORE_MOVES_WAITING));
  if (list.empty()) return waiting;
  bool changed = false;
  for (auto it = list.begin(); it != list.end();) {
    std::set<LONG> uids;
    if (it->validity == -1 || known == -1 || it->validity == known) AddUidsOfSet(it->uids.c_str(), uids);
    std::string still;
    for (LONG uid : uids)
      if (listed.count(uid)) {
        AddUidToSet(still, uid);
        waiting.insert(uid);
      }
    if (still != it->uids) changed = true;
    if (still.empty()) {
      it = list.erase(it);
      continue;
    }
    it->uids = still;
    ++it;
  }
  if (changed && FAILED(WriteWaiting(folder, list)))
    TraceToServerWindow("SettleMovesWaiting: the folder's list of copies waiting for a move was not kept");
  return waiting;
}
