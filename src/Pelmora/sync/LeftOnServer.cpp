// Messages that stay on the server: the queue program names a message larger than the size
// limit instead of fetching it, and one the server will not hand out (refused, or left out of
// an answer); the local store may refuse one too. None holds back its folder or the messages
// after it. The person is told of each once, in words that say what to change; the notice
// stays with its folder (PR_IMAPSTORE_LEFT_ON_SERVER, across logons) until the message arrives
// or leaves the server, and fails no waiting command.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "MapiWrapper/MapiException.h"
#include "MapiWrapper/MapiPtrs.h"
#include "Pelmora/base/StoreProps.h"
#include "Pelmora/base/Trace.h"
#include "Pelmora/res/PelmoraStrings.h"
#include "Pelmora/sync/SyncEngine.h"
#include "mail/Message.h"
#include "platform/mapi/mapicode.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"
#include "platform/win/codepage.h"

using namespace message_sync;

namespace {

using LeftList = std::vector<std::pair<LONG, std::string>>;  // UID, notice (UTF-8)

LeftList ParseLeft(const std::string& text) {
  LeftList list;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    list.emplace_back(std::atol(line.c_str()), line.substr(tab + 1));
  }
  return list;
}

LeftList ReadLeft(IMAPIFolder* folder) {
  CMapiBuffer value;
  if (FAILED(HrGetOneProp(folder, PR_IMAPSTORE_LEFT_ON_SERVER, value.OutProp())) ||
      value->ulPropTag != PR_IMAPSTORE_LEFT_ON_SERVER || !value->Value.lpszW)
    return {};
  return ParseLeft(Utf16ToUtf8(reinterpret_cast<const char16_t*>(value->Value.lpszW)));
}

void WriteLeft(IMAPIFolder* folder, const LeftList& list) {
  if (list.empty()) {
    SizedSPropTagArray(1, tags) = {1, {PR_IMAPSTORE_LEFT_ON_SERVER}};
    folder->DeleteProps(reinterpret_cast<LPSPropTagArray>(&tags), nullptr);
  } else {
    std::string text;
    for (const auto& [uid, notice] : list) text += std::to_string(uid) + "\t" + notice + "\n";
    std::u16string wide = Utf8ToUtf16(text);
    SPropValue v{};
    v.ulPropTag = PR_IMAPSTORE_LEFT_ON_SERVER;
    v.Value.lpszW = reinterpret_cast<LPWSTR>(wide.data());
    if (HRESULT hr = HrSetOneProp(folder, &v); FAILED(hr)) throw CMAPIException(hr, nullptr);
  }
  if (HRESULT hr = folder->SaveChanges(KEEP_OPEN_READWRITE); FAILED(hr)) throw CMAPIException(hr, nullptr);
}

// A size in megabytes as the setting counts them, with one decimal.
std::string Megabytes(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / (1 << 20));
  return text;
}

// The table's text, for formatting with UTF-8 arguments.
std::string Utf8String(unsigned id) { return AnsiToUtf8(PelmoraString(id)); }

// The message as the person knows it, from its header lines as the server has them.
std::string MessageNamed(const char* header, int uid) {
  mail::Message parsed;
  parsed.parseFrom(std::string(header ? header : "") + "\r\n");
  const std::string subject = parsed.subject().textInCharset("UTF-8");
  const mail::Address& from = parsed.originator();
  std::string sender = mail::Text(from.name(), from.charset()).textInCharset("UTF-8");
  if (!from.address().empty()) sender += sender.empty() ? from.address() : " <" + from.address() + ">";
  if (!subject.empty() && !sender.empty()) return FormatText(Utf8String(IDS_MESSAGE_SUBJECT_FROM), {subject, sender});
  if (!subject.empty()) return "\"" + subject + "\"";
  if (!sender.empty()) return FormatText(Utf8String(IDS_MESSAGE_FROM), {sender});
  return "UID " + std::to_string(static_cast<unsigned long>(static_cast<ULONG>(uid)));
}

}  // namespace

std::string SizeShown(std::uint64_t bytes) {
  if (bytes >= (1 << 20)) return Megabytes(bytes);
  char text[32];
  std::snprintf(text, sizeof text, "%.1f KB", std::max(0.1, static_cast<double>(bytes) / 1024));
  return text;
}

HRESULT CSyncEngine::OnMessageLeft(const char* folderName, int uid, const char* sizes, const char* header) {
  const std::string name = folderName ? folderName : "";
  char* rest = nullptr;
  const std::uint64_t size = std::strtoull(sizes ? sizes : "", &rest, 10);
  const std::uint64_t limit = std::strtoull(rest, &rest, 10);
  if (limit == 0) {
    // Refused by the server, whose words follow; without them, left out of its answer.
    const std::string words = *rest == ' ' ? rest + 1 : rest;
    const std::string message = MessageNamed(header, uid), folder = AnsiToUtf8(FolderShown(name));
    return NoteLeft(name, uid,
                    words.empty()
                        ? FormatText(Utf8String(IDS_MESSAGE_NOT_DELIVERED), {message, SizeShown(size), folder})
                        : FormatText(Utf8String(IDS_MESSAGE_REFUSED), {message, SizeShown(size), folder, words}));
  }
  const std::uint64_t mb = std::uint64_t{1} << 20;
  std::string notice = FormatText(Utf8String(IDS_MESSAGE_OVER_LIMIT),
                                  {MessageNamed(header, uid), Megabytes(size), AnsiToUtf8(FolderShown(name)),
                                   std::to_string(limit / mb) + " MB", std::to_string((size + mb - 1) / mb)});
  return NoteLeft(name, uid, std::move(notice));
}

HRESULT CSyncEngine::NoteLeft(const std::string& name, LONG uid, std::string notice) {
  ComPtr<IMAPIFolder> folder;
  if (HRESULT hr = FindFolderByImapName(name, folder.Out(), true); FAILED(hr) || !folder)
    return hr == MAPI_E_NOT_FOUND || SUCCEEDED(hr) ? S_OK : hr;
  // One line: the folder keeps its notices a line each.
  for (char& c : notice)
    if (c == '\r' || c == '\n' || c == '\t') c = ' ';
  try {
    LeftList list = ReadLeft(folder.get());
    auto known = std::find_if(list.begin(), list.end(), [&](const auto& line) { return line.first == uid; });
    {
      std::lock_guard<std::mutex> hold(leftLock_);
      leftUids_[name].insert(uid);
    }
    // Told already, in these words: it stands as it is.
    if (known != list.end() && known->second == notice) return S_OK;
    if (known != list.end())
      known->second = notice;
    else
      list.emplace_back(uid, notice);
    WriteLeft(folder.get(), list);
  } catch (const CMAPIException& e) {
    return FAILED(e.hr) ? e.hr : E_FAIL;
  }
  TraceToServerWindow("Left on the server: " + notice);
  host_.ShowNotice(Utf8ToAnsi(notice));
  return S_OK;
}

void CSyncEngine::SettleLeftOnServer(IMAPIFolder* folder, const std::string& name,
                                     const std::function<bool(LONG)>& stillLeft) {
  try {
    LeftList list = ReadLeft(folder);
    std::set<LONG> uids;
    const size_t before = list.size();
    std::erase_if(list, [&](const auto& line) { return !stillLeft(line.first); });
    for (const auto& line : list) uids.insert(line.first);
    {
      std::lock_guard<std::mutex> hold(leftLock_);
      if (uids.empty())
        leftUids_.erase(name);
      else
        leftUids_[name] = uids;
    }
    if (list.size() != before) WriteLeft(folder, list);
  } catch (...) {
    TraceCaught("SettleLeftOnServer");
  }
}

void CSyncEngine::NoteArrived(ImportRun& batch, const std::vector<Incoming>& run, size_t done) {
  std::set<LONG> came;
  {
    std::lock_guard<std::mutex> hold(leftLock_);
    auto left = leftUids_.find(batch.name);
    if (left == leftUids_.end()) return;
    for (size_t i = 0; i < done; ++i)
      if (left->second.count(run[i].uid) && !IsFailedImport(batch.storeKey, batch.name, run[i].uid))
        came.insert(run[i].uid);
  }
  if (!came.empty()) SettleLeftOnServer(batch.folder, batch.name, [&](LONG uid) { return !came.count(uid); });
}

std::vector<std::string> CSyncEngine::StandingNotices() {
  std::vector<std::string> out;
  try {
    ComPtr<IMAPIFolder> root;
    IMsgStore* inner = host_.InnerStore();
    if (FAILED(OpenIpmRoot(inner, root.Out())) || !root) return out;
    ComPtr<IMAPITable> table;
    if (FAILED(root->GetHierarchyTable(CONVENIENT_DEPTH, table.Out()))) return out;
    // A table cuts long texts: it only shows which folders hold notices, read from each then.
    CMapiRowSet rows(QueryAllRows(table.get(), {PR_ENTRYID, PR_IMAPSTORE_LEFT_ON_SERVER, PR_IMAPSTORE_FOLDER_REFUSED,
                                                PR_IMAPSTORE_RENAME_REFUSED, PR_IMAPSTORE_UPLOADS_REFUSED,
                                                PR_IMAPSTORE_OFFLINE}));
    for (ULONG i = 0; i < rows.Count(); ++i) {
      const SPropValue* v = rows.rows->aRow[i].lpProps;
      const bool left = PROP_TYPE(v[1].ulPropTag) != PT_ERROR, refused = PROP_TYPE(v[2].ulPropTag) != PT_ERROR;
      const bool renameRefused = PROP_TYPE(v[3].ulPropTag) != PT_ERROR;
      const bool uploadsRefused = PROP_TYPE(v[4].ulPropTag) != PT_ERROR;
      const bool gone = PROP_TYPE(v[5].ulPropTag) == PT_LONG && v[5].Value.l == IMAPSTORE_OFFLINE_FOLDER_MISSING;
      if (PROP_TYPE(v[0].ulPropTag) != PT_BINARY || (!left && !refused && !renameRefused && !uploadsRefused && !gone))
        continue;
      ComPtr<IMAPIFolder> folder;
      ULONG type = 0;
      if (FAILED(inner->OpenEntry(v[0].Value.bin.cb, reinterpret_cast<LPENTRYID>(v[0].Value.bin.lpb), nullptr,
                                  renameRefused || uploadsRefused ? MAPI_BEST_ACCESS : 0, &type,
                                  reinterpret_cast<LPUNKNOWN*>(folder.Out()))))
        continue;
      CMapiBuffer refusal;
      if (refused && SUCCEEDED(HrGetOneProp(folder.get(), PR_IMAPSTORE_FOLDER_REFUSED, refusal.OutProp())))
        out.push_back(refusal.Utf8());
      // A refused rename is told once: the folder kept its name, and nothing of it stands.
      CMapiBuffer rename;
      if (renameRefused && SUCCEEDED(HrGetOneProp(folder.get(), PR_IMAPSTORE_RENAME_REFUSED, rename.OutProp()))) {
        out.push_back(rename.Utf8());
        SPropTagArray told{1, {PR_IMAPSTORE_RENAME_REFUSED}};
        folder->DeleteProps(&told, nullptr);
      }
      for (auto& [uid, notice] : ReadLeft(folder.get())) out.push_back(std::move(notice));
      // What waits here for the server, and what a folder the server no longer has shows, are
      // told at every synchronisation while they last.
      for (std::string notice : {uploadsRefused ? RefusedUploadsNotice(folder.get()) : std::string(),
                                 gone ? FolderGoneNotice(folder.get()) : std::string()})
        if (!notice.empty()) out.push_back(std::move(notice));
    }
  } catch (...) {
    TraceCaught("StandingNotices");
  }
  return out;
}
