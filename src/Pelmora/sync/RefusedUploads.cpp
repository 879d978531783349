// Items this computer shows where the server does not have them, and what the engine does about
// each. A message whose append the server refused (no room in the folder, or another refusal of
// the message itself) waits here, marked UPLOAD_REFUSED, its folder keeping the server's words
// (PR_IMAPSTORE_UPLOADS_REFUSED); every synchronisation asked of the folder hands it on again,
// until its UID comes, and while it waits each synchronisation tells it, with where the server
// still has one that was moved. A change refused for want of rights goes the other way, as a
// refused deletion or mark does: the folder shows the server's version again, and the person's
// is kept in Sync Issues/Server Failures. A folder the server no longer has tells at every
// synchronisation what it shows: what the server still has elsewhere, and what only this
// computer has.
#include <algorithm>

#include "MapiWrapper/MapiException.h"
#include "MapiWrapper/MapiPtrs.h"
#include "Pelmora/base/StoreProps.h"
#include "Pelmora/base/Trace.h"
#include "Pelmora/res/PelmoraStrings.h"
#include "Pelmora/sync/HelpFunctions.h"
#include "Pelmora/sync/SyncEngine.h"
#include "platform/mapi/mapicode.h"
#include "platform/mapi/mapiguid.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"
#include "platform/win/codepage.h"

namespace {

void Check(HRESULT hr) {
  if (FAILED(hr)) throw CMAPIException(hr, nullptr);
}

std::string Utf8String(unsigned id) { return AnsiToUtf8(PelmoraString(id)); }

std::string TextOf(const SPropValue& v) {
  if (PROP_TYPE(v.ulPropTag) == PT_UNICODE && v.Value.lpszW)
    return Utf16ToUtf8(reinterpret_cast<const char16_t*>(v.Value.lpszW));
  if (PROP_TYPE(v.ulPropTag) == PT_STRING8 && v.Value.lpszA) return v.Value.lpszA;
  return {};
}

// A notice names this many items; the rest it counts.
constexpr size_t kNamed = 5;

std::string NamesListed(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size() && i < kNamed; ++i)
    out += (out.empty() ? "" : ", ") + FormatText(Utf8String(IDS_ITEM_NAMED), {names[i]});
  if (names.size() > kNamed) out += " " + FormatText(Utf8String(IDS_ITEMS_MORE), {std::to_string(names.size() - kNamed)});
  return out;
}

SBinary Entry(const std::vector<BYTE>& id) { return SBinary{static_cast<ULONG>(id.size()), const_cast<BYTE*>(id.data())}; }

void SetText(IMAPIProp* object, ULONG tag, const std::string& utf8) {
  std::u16string wide = Utf8ToUtf16(utf8);
  SPropValue v{};
  v.ulPropTag = tag;
  v.Value.lpszW = reinterpret_cast<LPWSTR>(wide.data());
  Check(HrSetOneProp(object, &v));
}

}  // namespace

std::string CSyncEngine::WhereItemsAre(IMAPIFolder* folder, bool refusedOnly, size_t* count) {
  *count = 0;
  ComPtr<IMAPITable> table;
  Check(folder->GetContentsTable(0, table.Out()));
  enum { kSubject, kState, kMovedFrom };
  CMapiRowSet rows(QueryAllRows(table.get(), {PR_SUBJECT_W, PR_IMAPSTORE_UPLOAD_STATE, PR_IMAPSTORE_MOVED_FROM}));
  // By the folder the server still has them in ("" for none), in the order first met.
  std::vector<std::pair<std::string, std::vector<std::string>>> places;
  for (ULONG i = 0; i < rows.Count(); ++i) {
    const SPropValue* v = rows.rows->aRow[i].lpProps;
    const LONG state = PROP_TYPE(v[kState].ulPropTag) == PT_LONG ? v[kState].Value.l : 0;
    if (refusedOnly && !(state & UPLOAD_REFUSED)) continue;
    ++*count;
    const std::string place = ServerPlaceOfMove(TextOf(v[kMovedFrom]));
    auto at = std::find_if(places.begin(), places.end(), [&](const auto& p) { return p.first == place; });
    if (at == places.end()) at = places.insert(places.end(), {place, {}});
    at->second.push_back(TextOf(v[kSubject]));
  }
  // Those only here last.
  std::stable_partition(places.begin(), places.end(), [](const auto& p) { return !p.first.empty(); });
  std::string out;
  for (const auto& [place, names] : places) {
    if (!out.empty()) out += ' ';
    out += place.empty() ? FormatText(Utf8String(IDS_ITEMS_HERE_ONLY), {NamesListed(names)})
                         : FormatText(Utf8String(IDS_ITEMS_STILL_IN), {place, NamesListed(names)});
  }
  return out;
}

std::string CSyncEngine::RefusedUploadsNotice(IMAPIFolder* folder) {
  CMapiBuffer words;
  if (FAILED(HrGetOneProp(folder, PR_IMAPSTORE_UPLOADS_REFUSED, words.OutProp()))) return {};
  size_t count = 0;
  const std::string where = WhereItemsAre(folder, true, &count);
  if (count == 0) {
    // All up since, or gone from here: nothing waits.
    IMAPIPropPtr(folder).DeleteProp(PR_IMAPSTORE_UPLOADS_REFUSED);
    return {};
  }
  return FormatText(Utf8String(IDS_UPLOADS_REFUSED), {LocalPath(folder), words.Utf8(), where});
}

std::string CSyncEngine::FolderGoneNotice(IMAPIFolder* folder) {
  if (IMAPIPropPtr(folder).GetLongPropNoThrow(PR_IMAPSTORE_OFFLINE) != IMAPSTORE_OFFLINE_FOLDER_MISSING) return {};
  size_t count = 0;
  const std::string where = WhereItemsAre(folder, false, &count);
  return count == 0 ? std::string() : FormatText(Utf8String(IDS_FOLDER_GONE_ITEMS), {LocalPath(folder), where});
}

std::string CSyncEngine::UploadRefused(IMAPIFolder* folder, const std::vector<BYTE>& message, const std::string& words,
                                       bool* told) {
  {
    std::lock_guard<std::mutex> hold(waitingLock_);
    *told = handedHere_.erase(message) != 0;
  }
  IMsgStore* inner = host_.InnerStore();
  if (!inner || !folder) return {};
  try {
    // Only while an append of it is unanswered: a later save's UID may have come first.
    const bool waits = ChangeStoredInPlace(
        inner, message, {PR_IMAPSTORE_UPLOAD_STATE}, 1,
        [](const SPropValue* read, std::vector<SPropValue>& set, std::vector<ULONG>&) {
          const LONG state = read[0].ulPropTag == PR_IMAPSTORE_UPLOAD_STATE ? read[0].Value.l : 0;
          if (!(state & (UPLOAD_WAITING | UPLOAD_HANDED))) return false;
          SPropValue v{};
          v.ulPropTag = PR_IMAPSTORE_UPLOAD_STATE;
          v.Value.l = state | UPLOAD_REFUSED;
          set.push_back(v);
          return true;
        });
    if (!waits) {
      TraceToServerWindow("UploadRefused: the refused message waits no more (taken since, or gone)");
      return {};
    }
    {
      // Told with where the server has it: a move that made it notes its old copies only
      // after the save whose append was refused.
      std::unique_lock<std::mutex> hold(movingLock_);
      movesEnded_.wait_for(hold, std::chrono::seconds(5), [&] { return movesUnderWay_ == 0; });
    }
    std::string line = words;
    std::replace_if(line.begin(), line.end(), [](char c) { return c == '\r' || c == '\n' || c == '\t'; }, ' ');
    SetText(folder, PR_IMAPSTORE_UPLOADS_REFUSED, line);
    folder->SaveChanges(KEEP_OPEN_READWRITE);
    return Utf8ToAnsi(RefusedUploadsNotice(folder));
  } catch (...) {
    TraceCaught("UploadRefused");
    return {};
  }
}

void CSyncEngine::RetryRefusedUploads(const std::string& folderEntryIdHex) {
  try {
    ComPtr<IMAPIFolder> folder;
    CMapiBinary id;
    id.FromHexString(folderEntryIdHex.c_str());
    if (FAILED(OpenInnerEntry(id.AsSBinary(), reinterpret_cast<LPUNKNOWN*>(folder.Out()))) || !folder) return;
    CMapiBuffer words;
    if (FAILED(HrGetOneProp(folder.get(), PR_IMAPSTORE_UPLOADS_REFUSED, words.OutProp()))) return;
    ComPtr<IMAPITable> table;
    Check(folder->GetContentsTable(0, table.Out()));
    CMapiRowSet rows(QueryAllRows(table.get(), {PR_ENTRYID, PR_IMAPSTORE_UPLOAD_STATE}));
    bool any = false;
    for (ULONG i = 0; i < rows.Count(); ++i) {
      const SPropValue* v = rows.rows->aRow[i].lpProps;
      if (PROP_TYPE(v[0].ulPropTag) != PT_BINARY || PROP_TYPE(v[1].ulPropTag) != PT_LONG ||
          !(v[1].Value.l & UPLOAD_REFUSED))
        continue;
      any = true;
      ComPtr<IMessage> message;
      if (FAILED(OpenInnerEntry(v[0].Value.bin, reinterpret_cast<LPUNKNOWN*>(message.Out()))) || !message) continue;
      // As a save of it: its text made anew, with what changed here meanwhile.
      AppendMessage(message.get());
    }
    if (!any) IMAPIPropPtr(folder.get()).DeleteProp(PR_IMAPSTORE_UPLOADS_REFUSED);
  } catch (...) {
    TraceCaught("RetryRefusedUploads");
  }
}

namespace {

// The store's Sync Issues/Server Failures folder, where its root names it among the special
// folders (the fourth of PR_ADDITIONAL_REN_ENTRYIDS); null when it has none.
ComPtr<IMAPIFolder> ServerFailuresFolder(IMsgStore* inner) {
  try {
    IMsgStorePtr store(inner);
    IMAPIPropPtr root = store.OpenEntry(store._getIPMRoot().GetBinaryProp(PR_PARENT_ENTRYID).AsSBinary());
    CMapiBuffer special;
    constexpr ULONG kServerFailures = 3;
    if (FAILED(HrGetOneProp(root.get(), PR_ADDITIONAL_REN_ENTRYIDS, special.OutProp())) ||
        special->Value.MVbin.cValues <= kServerFailures || special->Value.MVbin.lpbin[kServerFailures].cb == 0)
      return {};
    IMAPIPropPtr kept = store.OpenEntry(special->Value.MVbin.lpbin[kServerFailures]);
    return ComPtr<IMAPIFolder>(static_cast<IMAPIFolder*>(kept.get()));
  } catch (...) {
    TraceCaught("ServerFailuresFolder");
    return {};
  }
}

}  // namespace

std::string CSyncEngine::KeepRefusedVersion(IMAPIFolder* folder, const std::vector<BYTE>& message,
                                            const std::string& display, const std::string& words) {
  try {
    ComPtr<IMAPIFolder> kept = ServerFailuresFolder(host_.InnerStore());
    if (!kept) return {};
    std::string subject, movedFrom;
    ULONG uidTag = 0;
    {
      ComPtr<IMessage> opened;
      if (FAILED(OpenInnerEntry(Entry(message), reinterpret_cast<LPUNKNOWN*>(opened.Out()))) || !opened) return {};
      IMessagePtr msg(opened.get());
      // Moved on since: the folder it is in now decides.
      if (InnerFormOf(msg.GetBinaryProp(PR_PARENT_ENTRYID).AsSBinary()) !=
          InnerFormOf(IMAPIFolderPtr(folder).GetBinaryProp(PR_ENTRYID).AsSBinary()))
        return {};
      subject = msg.GetTextUtf8NoThrow(PR_SUBJECT_W);
      movedFrom = msg.GetStringPropNoThrow(PR_IMAPSTORE_MOVED_FROM);
      uidTag = msg.GetIDFromName(&PS_PUBLIC_STRINGS, KTAGUID, PT_LONG, MAPI_CREATE);
    }

    // In the local store alone: nothing of it goes to the server, from either folder.
    SBinary id = Entry(message);
    ENTRYLIST list{1, &id};
    Check(folder->CopyMessages(&list, nullptr, kept.get(), 0, nullptr, MESSAGE_MOVE));
    // The person's version is an item of this computer now: none of the server's state goes with it.
    ComPtr<IMessage> moved;
    if (SUCCEEDED(OpenInnerEntry(id, reinterpret_cast<LPUNKNOWN*>(moved.Out()))) && moved) {
      SizedSPropTagArray(6, state) = {6,
                                      {uidTag, PR_IMAPSTORE_OLD_UIDS, PR_IMAPSTORE_UPLOAD_STATE,
                                       PR_IMAPSTORE_UPLOAD_SAVES, PR_IMAPSTORE_MOVED_FROM, PR_IMAPSTORE_NOT_ON_SERVER}};
      moved->DeleteProps(reinterpret_cast<LPSPropTagArray>(&state), nullptr);
      moved->SaveChanges(0);
    }
    // The server's version comes back at the folder's next list, which no longer finds the
    // older copy going; the copies a move left waiting show in their folders again.
    AskForSync(folder);
    for (const std::vector<BYTE>& from : GiveUpMoves(movedFrom)) {
      ComPtr<IMAPIFolder> source;
      if (SUCCEEDED(OpenInnerEntry(Entry(from), reinterpret_cast<LPUNKNOWN*>(source.Out()))) && source)
        AskForSync(source.get());
    }
    return PelmoraFormat(IDS_CHANGE_REFUSED_KEPT, {PelmoraFormat(IDS_ITEM_NAMED, {Utf8ToAnsi(subject)}), display, words,
                                                    Utf8ToAnsi(LocalPath(kept.get()))});
  } catch (...) {
    TraceCaught("KeepRefusedVersion");
    return {};
  }
}

void CSyncEngine::AskForSync(IMAPIFolder* folder) {
  IMAPIFolderPtr f(folder);
  const std::string name = GetImapFolderName(folder);
  if (name.empty()) return;
  RequestFolderSync(name, f.GetNamedLongProp(K_UID_LASTUID, PT_LONG, 0), f.GetNamedLongProp(K_UIDVALIDITY, PT_LONG, -1),
                    1, f.GetBinaryProp(PR_ENTRYID).ToHexString(), true);
}
