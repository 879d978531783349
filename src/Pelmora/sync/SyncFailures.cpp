// Failures the person is told of: those that end in no message of the server's own (a local
// save, a change that did not reach the queue program) and the server's refusals. Each is
// shown through the host as the server errors are, and stands until the same work succeeds,
// so that the mail client's waiting commands can say it and fail.
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdio>

#include "MapiWrapper/MapiException.h"
#include "MapiWrapper/MapiNames.h"
#include "MapiWrapper/MapiPtrs.h"
#include "Pelmora/base/Trace.h"
#include "Pelmora/res/PelmoraStrings.h"
#include "Pelmora/sync/SyncEngine.h"
#include "platform/com/hresult.h"
#include "platform/mapi/mapicode.h"
#include "platform/mapi/mapitags.h"
#include "platform/win/codepage.h"
#include "platform/win/error.h"
#include "platform/win/path.h"
#include "queue/contract/FolderNames.h"

// Its lines, trimmed, after a sentence's end joined by a blank, else by "; ".
std::string CSyncEngine::OneLine(const std::string& text) {
  std::string out;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = std::min(text.find('\n', at), text.size());
    size_t first = text.find_first_not_of(" \t\r", at);
    size_t last = text.find_last_not_of(" \t\r", end == 0 ? 0 : end - 1);
    if (first != std::string::npos && first < end && last != std::string::npos && last >= first) {
      if (!out.empty()) out += std::string(".!?:").find(out.back()) != std::string::npos ? " " : "; ";
      out.append(text, first, last - first + 1);
    }
    at = end + 1;
  }
  return out;
}

namespace {

bool IsDiskFull(HRESULT hr) {
  return hr == MAPI_E_NOT_ENOUGH_DISK || hr == STG_E_MEDIUMFULL || hr == HRESULT_FROM_WIN32(ERROR_DISK_FULL);
}

constexpr const char* kQueueKeys = "queue\n";

bool IsMessageEntry(QueueOutCommand code) { return code == DX_OUT_MESSAGE || code == DX_OUT_MESSAGE_BY_FILE; }

}  // namespace

std::string CSyncEngine::SaveFailureKey(const std::string& folder) { return "save\n" + folder + "\n"; }

std::string CSyncEngine::ServerFailureKey(const std::string& folder, int command) {
  std::string key = "server\n" + folder + "\n";
  return command < 0 ? key : key + std::to_string(command);
}

std::string CSyncEngine::QueueFailureKey(const std::string& folder) { return kQueueKeys + folder + "\n"; }

std::string CSyncEngine::UploadFailureKey(const std::string& folder) { return "upload\n" + folder + "\n"; }

std::string CSyncEngine::LogonFailureKey(const std::string& what) { return kLogonFailure + what + "\n"; }

std::string CSyncEngine::FailureWords(HRESULT hr, const std::string& folder) {
  const std::string name = GetErrorWords(hr);
  if (!IsDiskFull(hr)) return name;
  return PelmoraString(IDS_DISK_FULL) + ", " + name + (folder.empty() ? "" : ". " + MakeRoomWords(folder));
}

std::string CSyncEngine::MakeRoomWords(const std::string& folder) {
  struct statvfs disk {};
  std::string free = "?";
  if (::statvfs(folder.c_str(), &disk) == 0) {
    const std::uint64_t bytes = static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
    free = bytes == 0 ? "0 KB" : SizeShown(bytes);
  }
  return PelmoraFormat(IDS_MAKE_ROOM, {folder, free});
}

std::string CSyncEngine::LocalPath(IMAPIProp* folder) {
  try {
    IMsgStore* inner = host_.InnerStore();
    if (!folder || !inner) return {};
    const CMapiBinary id = IMAPIPropPtr(folder).GetBinaryProp(PR_ENTRYID);
    std::vector<BYTE> innerId = InnerFormOf(id.AsSBinary());
    const std::string path = IMsgStorePtr(inner).GetFolderPath(
        SBinary{static_cast<ULONG>(innerId.size()), innerId.data()}, "/", nullptr, true);
    return path.size() > 1 ? path.substr(1) : std::string();
  } catch (...) {
    TraceCaught("LocalPath");
    return {};
  }
}

std::string CSyncEngine::FolderShown(const std::string& imapName) {
  ComPtr<IMAPIFolder> folder;
  std::string path;
  if (!imapName.empty() && SUCCEEDED(FindFolderByImapName(imapName, folder.Out(), true)) && folder)
    path = LocalPath(folder.get());
  if (path.empty()) {
    path = FolderNameUtf8(imapName);
    const std::string delimiter = host_.Delimiter();
    const std::string prefix = "INBOX" + delimiter;
    if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0) path.erase(0, prefix.size());
    if (delimiter.size() == 1) std::replace(path.begin(), path.end(), delimiter[0], '/');
  }
  return Utf8ToAnsi(path);
}

void CSyncEngine::ReportFailure(const std::string& key, const std::string& text, bool silent, const QueueWork* work) {
  const std::string line = OneLine(text);
  bool tell = false;
  {
    std::lock_guard<std::mutex> hold(failuresLock_);
    ++reports_;
    std::set<QueueWork> waiting;
    if (work) waiting.insert(*work);
    auto standing = std::find_if(failures_.begin(), failures_.end(), [&](const Failure& f) { return f.key == key; });
    if (standing != failures_.end()) {
      // Told already; it moves to the end, as the one reported last.
      waiting.merge(standing->waiting);
      failures_.erase(standing);
      failures_.push_back({key, line, std::move(waiting)});
      return;
    }
    failures_.push_back({key, line, std::move(waiting)});
    const auto now = std::chrono::steady_clock::now();
    auto told = told_.find(key);
    if (!silent && (told == told_.end() || now - told->second >= kRetellAfter)) {
      told_[key] = now;
      tell = true;
    }
  }
  TraceToServerWindow("Sync failure: " + line);
  // Outside the lock: the message waits for the person, and waiting commands read what stands.
  if (tell) host_.ShowError(text);
}

void CSyncEngine::ResolveFailures(const std::string& keyPrefix) {
  std::lock_guard<std::mutex> hold(failuresLock_);
  std::erase_if(failures_, [&](const Failure& f) { return f.key.compare(0, keyPrefix.size(), keyPrefix) == 0; });
}

bool CSyncEngine::WasTold(const std::string& key) const {
  std::lock_guard<std::mutex> hold(failuresLock_);
  return told_.count(key) != 0;
}

ULONG CSyncEngine::FailureReports() const {
  std::lock_guard<std::mutex> hold(failuresLock_);
  return reports_;
}

std::vector<std::string> CSyncEngine::StandingFailures() const {
  std::lock_guard<std::mutex> hold(failuresLock_);
  std::vector<std::string> out;
  for (const Failure& f : failures_) out.push_back(f.text);
  return out;
}

void CSyncEngine::NoteHandlerFailure(QueueOutCommand code, const std::string& folder, HRESULT hr, bool dropped,
                                     int uid) {
  // A full disk fails every try alike, and the entries behind this one too: told at the first.
  if (!dropped && !IsDiskFull(hr)) return;
  if (IsMessageEntry(code) && !IsDiskFull(hr) && !folder.empty()) {
    message_sync::RememberFailedImport(host_.QueueStoreId(), folder, uid);
    const std::string uidText = std::to_string(static_cast<unsigned long>(static_cast<ULONG>(uid)));
    NoteLeft(folder, uid,
             FormatText(AnsiToUtf8(PelmoraString(IDS_MESSAGE_NOT_TAKEN)),
                        {uidText, AnsiToUtf8(FolderShown(folder)), AnsiToUtf8(FailureWords(hr))}));
    return;
  }
  const unsigned text = IsMessageEntry(code) ? IDS_MESSAGES_NOT_SAVED : IDS_ANSWER_NOT_APPLIED;
  // Saved into the store file, beside which the store writes what it saves.
  const std::string storeFolder(PathFolder(host_.QueueStoreId()));
  ReportFailure(SaveFailureKey(folder), PelmoraFormat(text, {FolderShown(folder), FailureWords(hr, storeFolder)}));
}

void CSyncEngine::NoteHandled(QueueOutCommand code, const std::string& folder) {
  if (folder.empty()) return;
  switch (code) {
    case DX_OUT_UID:
      // Its uploads go up again: the server takes the folder's messages once more. A list of the
      // folder says nothing of them.
      ResolveFailures(UploadFailureKey(folder));
      [[fallthrough]];
    case DX_OUT_MESSAGE:
    case DX_OUT_MESSAGE_BY_FILE:
      ResolveFailures(SaveFailureKey(folder));
      [[fallthrough]];
    case DX_OUT_FLAGS:
    case DX_OUT_FOLDER_UIDVALIDITY:
      ResolveFailures(ServerFailureKey(folder));
      break;
    default:
      break;
  }
}

namespace {

// Whether done, handed over, does the work that waits or makes it moot.
bool Settles(const CSyncEngine::QueueWork& done, const CSyncEngine::QueueWork& waiting) {
  using Kind = CSyncEngine::WorkKind;
  if (done.kind == Kind::DeleteFolder && waiting.folder == done.folder) return true;
  if (done.subject != waiting.subject) return false;
  switch (done.kind) {
    case Kind::Append:  // carries the message's flags as they are
      return waiting.kind == Kind::Append || waiting.kind == Kind::Flag;
    case Kind::DeleteMessage:
      return waiting.kind == Kind::Append || waiting.kind == Kind::Flag || waiting.kind == Kind::DeleteMessage;
    case Kind::Flag:
      return waiting.kind == Kind::Flag && waiting.detail == done.detail;
    case Kind::DeleteFolder:
      return waiting.kind == Kind::CreateFolder || waiting.kind == Kind::RenameFolder ||
             waiting.kind == Kind::DeleteFolder;
    default:
      return waiting.kind == done.kind;
  }
}

}  // namespace

void CSyncEngine::NoteQueued(const QueueWork& work) {
  std::lock_guard<std::mutex> hold(failuresLock_);
  std::erase_if(failures_, [&](Failure& f) {
    if (f.key.rfind(kQueueKeys, 0) != 0) return false;
    std::erase_if(f.waiting, [&](const QueueWork& waiting) { return Settles(work, waiting); });
    return f.waiting.empty();
  });
}

void CSyncEngine::ReportNotQueued(const char* sender, const QueueWork& work, HRESULT hr) {
  const std::string& folder = work.folder;
  char line[512];
  std::snprintf(line, sizeof line, "%s: a change of %s did not reach the queue program (0x%08X)", sender,
                FolderNameUtf8(folder).c_str(), static_cast<unsigned>(hr));
  TraceToServerWindow(line);
  if (hr != E_POINTER && !folder.empty()) {
    ReportFailure(QueueFailureKey(folder), PelmoraFormat(IDS_CHANGE_NOT_QUEUED, {FolderShown(folder), FailureWords(hr)}),
                  false, &work);
    return;
  }
  // Without a connection every change fails alike: one failure for the store, and no message
  // beside a failed logon at the queue program, which has said why.
  bool logonFailed = false;
  if (hr == E_POINTER) {
    std::lock_guard<std::mutex> hold(failuresLock_);
    logonFailed = std::any_of(failures_.begin(), failures_.end(),
                              [](const Failure& f) { return f.key.rfind(kLogonFailure, 0) == 0; });
  }
  const std::string why = hr == E_POINTER ? PelmoraString(IDS_NO_QUEUE_CONNECTION) : FailureWords(hr);
  ReportFailure(QueueFailureKey({}), PelmoraFormat(IDS_CHANGES_NOT_QUEUED, {why}), logonFailed, &work);
}

void TraceCaught(const char* where) {
  char line[256];
  std::snprintf(line, sizeof line, "%s: failed (0x%08X)", where, static_cast<unsigned>(CaughtFailure()));
  TraceToServerWindow(line);
}

HRESULT CaughtFailure() {
  try {
    throw;
  } catch (const CMAPIException& e) {
    return FAILED(e.hr) ? e.hr : E_FAIL;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}
