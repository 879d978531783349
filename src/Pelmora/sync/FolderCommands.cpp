// Folder commands: the local changes that become commands of the store's queue, the IMAP name
// of every local folder, the synchronisation request with its set of folders still waiting
// for their answer, the password prompt after a refused login, and the prompt for another name
// of a folder whose name the server refused.
//
// The senders catch everything and give no result: the queue program reports what the server
// refused later, as output entries, and a change that could not be handed to it is told to the
// person at once. A failed queue call ends the operation there, so a folder is never subscribed
// whose creation could not be queued.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "MapiWrapper/MapiException.h"
#include "MapiWrapper/MapiPtrs.h"
#include "Pelmora/base/ProfileProps.h"
#include "Pelmora/base/StoreProps.h"
#include "Pelmora/base/Trace.h"
#include "Pelmora/res/PelmoraStrings.h"
#include "Pelmora/sync/HelpFunctions.h"
#include "Pelmora/sync/SyncEngine.h"
#include "platform/com/bstr.h"
#include "platform/mapi/mapicode.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"
#include "platform/win/ascii.h"
#include "platform/win/codepage.h"
#include "platform/win/time.h"
#include "queue/contract/FolderNames.h"

namespace {

constexpr const char* kInbox = "INBOX";

void Check(HRESULT hr) {
  if (FAILED(hr)) throw CMAPIException(hr, nullptr);
}

bool IsOffline(IMAPIProp* folder) { return IMAPIPropPtr(folder).GetLongPropNoThrow(PR_IMAPSTORE_OFFLINE) != 0; }

bool IsCalendar(IMAPIProp* folder) {
  std::string cls = IMAPIPropPtr(folder).GetStringPropNoThrow(PR_CONTAINER_CLASS);
  return AsciiEqualNoCase(cls, "IPF.Appointment");
}

std::string EntryIdHex(IMAPIProp* object, ULONG tag = PR_ENTRYID) {
  return IMAPIPropPtr(object).GetBinaryProp(tag).ToHexString();
}

ULONGLONG FileTimeNow() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  return static_cast<ULONGLONG>(FileTimeToTicks(now));
}

// The characters of a folder name (UTF-8) that servers refuse in names, or may, as the prompt
// names them: each once, a control character as its escape ("\t"), followed by ", ". Letters
// of any script, digits, blanks, "-" and "_" are taken everywhere; those the prompt names
// anyway are left out.
std::string SpecialCharacters(const std::string& name) {
  static const std::string kNamedAnyway = "./\"#'`";
  std::string out;
  std::string seen;
  for (unsigned char c : name) {
    if (c >= 0x80 || std::isalnum(c) || c == ' ' || c == '-' || c == '_') continue;
    if (kNamedAnyway.find(static_cast<char>(c)) != std::string::npos || seen.find(static_cast<char>(c)) != std::string::npos)
      continue;
    seen += static_cast<char>(c);
    if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
    out += ", ";
  }
  return out;
}

}  // namespace

// ---- Names -------------------------------------------------------------------------------

std::vector<BYTE> CSyncEngine::InnerFormOf(const SBinary& entryId) {
  if (host_.ClassifyEntryID(entryId.cb, entryId.lpb) == kOwnStoreForm)
    return host_.OtherEntryIDForm(entryId.cb, entryId.lpb);
  return std::vector<BYTE>(entryId.lpb, entryId.lpb + entryId.cb);
}

std::vector<BYTE> CSyncEngine::FaceFormOf(const SBinary& entryId) {
  if (host_.ClassifyEntryID(entryId.cb, entryId.lpb) == kInnerStoreForm)
    return host_.OtherEntryIDForm(entryId.cb, entryId.lpb);
  return std::vector<BYTE>(entryId.lpb, entryId.lpb + entryId.cb);
}

std::string CSyncEngine::GetImapFolderName(IMAPIProp* folder) {
  std::string name;
  try {
    if (!folder || !host_.InnerStore()) return name;
    IMAPIPropPtr props(folder);
    // One read of the folder: every save asks.
    const ULONG prefixedTag = props.GetIDFromName(&PS_PUBLIC_STRINGS, K_IMAP_FOLDER_PREFIXED, PT_LONG, MAPI_CREATE);
    ULONG count = 0;
    CMapiBuffer values = props.GetProps(&count, {PR_ENTRYID, prefixedTag});
    const auto* v = static_cast<const SPropValue*>(values.get());
    if (!v || count != 2 || v[0].ulPropTag != PR_ENTRYID) throw CMAPIException(MAPI_E_NOT_FOUND, "GetImapFolderName");
    const bool prefixed = v[1].ulPropTag == prefixedTag && v[1].Value.l != -1;
    const SBinary& eid = v[0].Value.bin;
    if (host_.ClassifyEntryID(eid.cb, eid.lpb) == kNeitherStore) return name;
    std::vector<BYTE> inner = InnerFormOf(eid);
    const std::string delimiter = host_.Delimiter();
    const SBinary innerId{static_cast<ULONG>(inner.size()), inner.data()};
    IMsgStorePtr store(host_.InnerStore());
    std::vector<BYTE> rootId;
    {
      std::lock_guard<std::mutex> hold(ipmRootLock_);
      if (ipmRootId_.empty()) {
        const CMapiBinary read = store.GetBinaryProp(PR_IPM_SUBTREE_ENTRYID);
        ipmRootId_.assign(read.lpb, read.lpb + read.cb);
      }
      rootId = ipmRootId_;
    }
    const SBinary root{static_cast<ULONG>(rootId.size()), rootId.data()};
    std::string path = store.GetFolderPath(innerId, delimiter, &root);
    const size_t at = delimiter.empty() ? std::string::npos : path.find(delimiter[0]);
    path = at == std::string::npos ? path : path.substr(at + 1);
    if (prefixed) path = kInbox + delimiter + path;
    name = QueueFolderName(path);
  } catch (...) {
    TraceCaught("GetImapFolderName");
  }
  return name;
}

// ---- Commands of local changes -----------------------------------------------------------

bool CSyncEngine::AskFolderName(std::string& name, bool serverRefused) {
  const std::string delimiter = host_.Delimiter();
  for (;;) {
    std::string typed = name;
    if (!host_.AskFolderName(typed, SpecialCharacters(name), serverRefused ? std::string() : delimiter) ||
        typed.empty())
      return false;
    name = typed;
    if (delimiter.empty() || name.find(delimiter[0]) == std::string::npos) return true;
    serverRefused = false;
  }
}

bool CSyncEngine::CreateImapFolder(IMAPIFolder* parent, IMAPIFolder* newFolder, const std::string& displayName,
                                   const std::string& entryIdHex) {
  std::string server;
  NoteFolderTreeChange();
  try {
    IMAPIFolderPtr folder(newFolder);
    folder.SetNamedProp(K_IMAP_SUBSCRIBED, PT_LONG, 1);
    folder.SetNamedProp(K_UIDVALIDITY, PT_LONG, -1);
    std::string base = FolderNameUtf8(GetImapFolderName(parent));
    if (base.empty()) {
      base = kInbox;
      folder.SetNamedProp(K_IMAP_FOLDER_PREFIXED, PT_LONG, 2);
    } else if (IMAPIPropPtr(parent).GetNamedLongProp(K_IMAP_FOLDER_PREFIXED, PT_LONG, -1) != -1 &&
               folder.GetNamedLongProp(K_IMAP_FOLDER_PREFIXED, PT_LONG, -1) == -1) {
      // Below a prefixed folder the new one is under INBOX on the server too; without the mark
      // its later commands would name a folder outside INBOX.
      folder.SetNamedProp(K_IMAP_FOLDER_PREFIXED, PT_LONG, 1);
    }
    // A delimiter in the name would put the folder at another level of the server's tree.
    std::string name = displayName;
    const std::string delimiter = host_.Delimiter();
    server = QueueFolderName(base + delimiter + name);
    if (!delimiter.empty() && name.find(delimiter[0]) != std::string::npos) {
      if (!AskFolderName(name, false)) {
        // Stays a local copy only, as one the server refused: the command that made it says so.
        Check(newFolder->SaveChanges(KEEP_OPEN_READWRITE));
        NoteFolderRefused(newFolder, PelmoraFormat(IDS_ERROR_CREATING_FOLDER,
                                                   {Utf8ToAnsi(name), PelmoraFormat(IDS_NAME_HOLDS_DELIMITER, {delimiter})}));
        return true;
      }
      Check(folder.HrSetTextUtf8(PR_DISPLAY_NAME, name));
      server = QueueFolderName(base + delimiter + name);
    }
    Check(newFolder->SaveChanges(KEEP_OPEN_READWRITE));
    Check(host_.WithQueue([&](IIMAPQueue* queue) { return queue->CreateFolder(server.c_str(), entryIdHex.c_str()); }));
    Check(host_.WithQueue([&](IIMAPQueue* queue) { return queue->Subscribe(server.c_str()); }));
    NoteQueued({WorkKind::CreateFolder, server, entryIdHex});
  } catch (...) {
    ReportNotQueued("CreateImapFolder", {WorkKind::CreateFolder, server, entryIdHex}, CaughtFailure());
    return false;
  }
  return true;
}

// The one place that knows which server copies go with a message deleted here, and the deleting
// half of a move: the copy of its UID, the older copies a change left to go once its new copy is
// there, and the copy of a change's upload that may still be queued, on its way, or answered and
// not yet taken in, which the queue program finds by the entry ID. Of a move whose new copy goes
// to the server, the copies known by their UIDs go only once that copy is there
// (MovedCopies.cpp); what earlier moves left waiting for this message goes on waiting for its
// new copy, or goes with the message.
void CSyncEngine::DeleteMessages(IMAPIFolder* folder, IMessage* message, const std::string& folderEntryIdHex) {
  std::string name, messageHex;
  try {
    IMessagePtr msg(message);
    messageHex = EntryIdHex(message);
    const std::vector<BYTE> newCopy = NewCopyOf(messageHex);
    const bool moving = !newCopy.empty();
    PassOnMovesWaiting(message, newCopy);
    if (IsOffline(folder)) return;
    // -1: the folder was deleted on the server, which counts as not mirrored.
    const LONG subscribed = IMAPIPropPtr(folder).GetNamedLongProp(K_IMAP_SUBSCRIBED, PT_LONG, 0);
    if (subscribed == 0 || subscribed == -1) return;
    name = GetImapFolderName(folder);
    // The UIDs are of the folder's validity as the store knows it: a folder made anew on the
    // server since keeps its messages of those numbers.
    const LONG validity = IMAPIPropPtr(folder).GetNamedLongProp(K_UIDVALIDITY, PT_LONG, -1);
    // Noted before the copies are read: a synchronisation asked for before this deletion may
    // still deliver a copy, and an append's answer taken in from now on deletes its copy itself.
    // A copy that waits for a move's new one is not this list's to delete again.
    NoteDeletedAhead(folder, messageHex, moving ? 0 : msg.GetNamedLongProp(KTAGUID, PT_LONG, -1));
    const ServerCopies copies = StoredCopiesOf(message);
    std::string uids = copies.older;
    if (copies.uid > 0) AddUidToSet(uids, copies.uid);
    if (moving && !uids.empty()) {
      WaitForNewCopy(folder, messageHex, uids, validity, newCopy);
      uids.clear();
      if (copies.uploading) NoteDeletedAhead(folder, messageHex, 0, true);
    } else {
      if (copies.uid > 0 || copies.uploading) NoteDeletedAhead(folder, messageHex, copies.uid, copies.uploading);
      if (!copies.older.empty()) NoteOlderCopiesGoing(folder, messageHex, copies.older);
    }
    auto deleteUids = [&](const std::string& set) {
      return host_.WithQueue([&](IIMAPQueue* queue) {
        return DeleteUidsUnder(queue, validity, name.c_str(), set.c_str(), messageHex.c_str(),
                               folderEntryIdHex.c_str());
      });
    };
    const bool sends = !uids.empty() || copies.uploading;
    HRESULT hr = uids.empty() ? S_OK : deleteUids(uids);
    if (SUCCEEDED(hr) && copies.uploading) hr = deleteUids("force");
    // Nothing sent now: the record of a deletion on its way goes.
    DeletionQueued(folder, messageHex, SUCCEEDED(hr) && sends);
    Check(hr);
    NoteQueued({WorkKind::DeleteMessage, name, messageHex});
  } catch (...) {
    ReportNotQueued("DeleteMessages", {WorkKind::DeleteMessage, name, messageHex}, CaughtFailure());
  }
}

void CSyncEngine::SetReadFlags(IMessage* message, const char* flag, bool on) {
  std::string name, messageHex;
  try {
    IMAPIPropPtr msg(message);
    CMapiBinary parentId = msg.GetBinaryProp(PR_PARENT_ENTRYID);
    std::vector<BYTE> inner = InnerFormOf(parentId.AsSBinary());
    ComPtr<IMAPIFolder> parent;
    ULONG type = 0;
    Check(host_.InnerStore()->OpenEntry(static_cast<ULONG>(inner.size()), reinterpret_cast<LPENTRYID>(inner.data()),
                                        nullptr, MAPI_BEST_ACCESS, &type,
                                        reinterpret_cast<LPUNKNOWN*>(parent.Out())));
    if (IsOffline(parent.get())) return;
    if (IMAPIPropPtr(parent.get()).GetNamedLongProp(K_IMAP_SUBSCRIBED, PT_LONG, 0) == -1) return;
    messageHex = EntryIdHex(message);
    const LONG uid = msg.GetNamedLongProp(KTAGUID, PT_LONG, -1);
    // Never seen on the server: an append on its way carries the state it had, and its UID's
    // answer sends what changed since.
    if (uid == -1) {
      if (flag && std::strcmp(flag, "\\Seen") == 0) NoteReadChange(message);
      return;
    }
    name = GetImapFolderName(parent.get());
    const std::string folderHex = parentId.ToHexString();
    const LONG validity = IMAPIPropPtr(parent.get()).GetNamedLongProp(K_UIDVALIDITY, PT_LONG, -1);
    Check(host_.WithQueue([&](IIMAPQueue* queue) {
      return SetFlagUnder(queue, validity, uid, name.c_str(), messageHex.c_str(), flag ? flag : "", on,
                          folderHex.c_str());
    }));
    NoteQueued({WorkKind::Flag, name, messageHex, flag ? flag : ""});
    if (flag && std::strcmp(flag, "\\Seen") == 0) NoteReadChange(message);
  } catch (...) {
    ReportNotQueued("SetReadFlags", {WorkKind::Flag, name, messageHex, flag ? flag : ""}, CaughtFailure());
  }
}

void CSyncEngine::DeleteImapFolder(IMAPIFolder* folder) {
  NoteFolderTreeChange();
  std::string name, hex;
  try {
    IMAPIFolderPtr f(folder);
    if (f.GetNamedLongProp(K_IMAP_SUBSCRIBED, PT_LONG, -1) == -1) return;  // not on the server
    if (IsOffline(folder)) return;
    name = GetImapFolderName(folder);
    hex = EntryIdHex(folder);
    Check(host_.WithQueue([&](IIMAPQueue* queue) { return queue->Unsubscribe(name.c_str()); }));
    Check(host_.WithQueue([&](IIMAPQueue* queue) { return queue->DeleteFolder(name.c_str(), hex.c_str()); }));
    // Marked gone only once the deletion is queued: a folder so marked is never deleted again.
    try {
      f.SetNamedProp(K_IMAP_SUBSCRIBED, PT_LONG, -1);
    } catch (...) {
      TraceCaught("DeleteImapFolder: marking the folder");
    }
    if (IsCalendar(folder))
      Check(host_.WithQueue([&](IIMAPQueue* queue) {
        return queue->SetFolderProp(name.c_str(), DX_FP_GENERATE_INCIDENT, name.c_str());
      }));
    NoteQueued({WorkKind::DeleteFolder, name, hex});
  } catch (...) {
    ReportNotQueued("DeleteImapFolder", {WorkKind::DeleteFolder, name, hex}, CaughtFailure());
  }
}

std::string CSyncEngine::RenameImapFolder(IMAPIFolder* folder, const std::string& newDisplayName) {
  NoteFolderTreeChange();
  std::string accepted = newDisplayName;
  std::string oldName, hex;
  try {
    if (IsOffline(folder)) return accepted;
    hex = EntryIdHex(folder);
    oldName = GetImapFolderName(folder);
    const std::string oldPath = FolderNameUtf8(oldName);
    const std::string delimiter = host_.Delimiter();
    const size_t last = delimiter.empty() ? std::string::npos : oldPath.rfind(delimiter[0]);
    if (!delimiter.empty() && accepted.find(delimiter[0]) != std::string::npos) {
      if (!AskFolderName(accepted, false)) {
        // Nothing goes to the server; the folder keeps the name it has there.
        accepted = last == std::string::npos ? oldPath : oldPath.substr(last + 1);
        return accepted;
      }
      CheckHr(IMAPIPropPtr(folder).HrSetTextUtf8(PR_DISPLAY_NAME, accepted));
    }
    const std::string newName =
        QueueFolderName(last == std::string::npos ? accepted : oldPath.substr(0, last + 1) + accepted);
    Check(host_.WithQueue(
        [&](IIMAPQueue* queue) { return queue->RenameFolder(oldName.c_str(), newName.c_str(), hex.c_str()); }));
    if (IsCalendar(folder)) {
      for (const std::string& n : {oldName, newName})
        Check(host_.WithQueue([&](IIMAPQueue* queue) {
          return queue->SetFolderProp(n.c_str(), DX_FP_GENERATE_INCIDENT, n.c_str());
        }));
    }
    NoteQueued({WorkKind::RenameFolder, oldName, hex});
  } catch (...) {
    ReportNotQueued("RenameImapFolder", {WorkKind::RenameFolder, oldName, hex}, CaughtFailure());
  }
  return accepted;
}

// ---- Synchronisation requests -------------------------------------------------------------

void CSyncEngine::RequestFolderSync(const std::string& name, LONG lastUid, LONG uidValidity, LONG /*unused*/,
                                    const std::string& entryIdHex, bool force) {
  {
    std::lock_guard<std::mutex> hold(lastSyncLock_);
    if (name == lastSyncFolder_ && !force) return;
    lastSyncFolder_ = name;
  }
  {
    std::lock_guard<std::mutex> hold(pendingLock_);
    if (!pendingFolders_.insert(name).second) return;  // its answer has not come yet
  }
  // Before the folder's list is asked for: what the server refused goes up again first, and the
  // list finds its copies there once it takes them.
  RetryRefusedUploads(entryIdHex);
  try {
    const SteadyTime asked = std::chrono::steady_clock::now();
    Check(host_.WithQueue([&](IIMAPQueue* queue) {
      return queue->SyncInFolder(name.c_str(), lastUid, uidValidity, VARIANT_TRUE, entryIdHex.c_str());
    }));
    NoteSyncRequest(name, asked);
    std::lock_guard<std::mutex> hold(lastSyncLock_);
    lastSyncTime_ = FileTimeNow();
  } catch (...) {
    TraceCaught("RequestFolderSync");
  }
}

void CSyncEngine::QueueProgramRestarted() { restarted_ = true; }

void CSyncEngine::AskAgainAfterRestart() {
  if (!restarted_.exchange(false)) return;
  std::set<std::string> names;
  {
    std::lock_guard<std::mutex> hold(pendingLock_);
    names.swap(pendingFolders_);
  }
  {
    std::lock_guard<std::mutex> hold(lastSyncLock_);
    if (!lastSyncFolder_.empty()) names.insert(lastSyncFolder_);
  }
  // What the old program was asked for may have died with it; the folder shown last is
  // brought up to date too, as the person looks at it.
  for (const std::string& name : names) {
    try {
      ComPtr<IMAPIFolder> folder;
      if (FAILED(FindFolderByImapName(name, folder.Out(), false)) || !folder) continue;
      ComPtr<IMAPITable> table;
      folder->GetContentsTable(IMAPSTORE_FORCE_SYNC, table.Out());
    } catch (...) {
      TraceCaught("AskAgainAfterRestart: a folder");
    }
  }
  HandOnWaitingSaves(false);
}

void CSyncEngine::MarkFolderPending(const std::string& name) {
  std::lock_guard<std::mutex> hold(pendingLock_);
  pendingFolders_.insert(name);
}

void CSyncEngine::UnmarkFolderPending(const std::string& name) {
  std::lock_guard<std::mutex> hold(pendingLock_);
  pendingFolders_.erase(name);
}

bool CSyncEngine::IsFolderPending(const std::string& name) {
  std::lock_guard<std::mutex> hold(pendingLock_);
  return pendingFolders_.count(name) != 0;
}

void CSyncEngine::ClearPendingFolders() {
  std::lock_guard<std::mutex> hold(pendingLock_);
  pendingFolders_.clear();
}

std::string CSyncEngine::LastSyncFolder() const {
  std::lock_guard<std::mutex> hold(lastSyncLock_);
  return lastSyncFolder_;
}

ULONGLONG CSyncEngine::LastSyncTime() const {
  std::lock_guard<std::mutex> hold(lastSyncLock_);
  return lastSyncTime_;
}

void CSyncEngine::SetLastSync(const std::string& name, ULONGLONG time) {
  std::lock_guard<std::mutex> hold(lastSyncLock_);
  lastSyncFolder_ = name;
  lastSyncTime_ = time;
}

// ---- Prompts ------------------------------------------------------------------------------

HRESULT CSyncEngine::PromptCredentials() {
  IMAPISupport* support = host_.Support();
  IMsgStore* face = host_.StoreFace();
  if (!support || !face) return MAPI_E_NOT_INITIALIZED;
  ComPtr<IProfSect> section;
  if (HRESULT hr = support->OpenProfileSection(nullptr, MAPI_MODIFY, section.Out()); FAILED(hr)) return hr;
  IMAPIPropPtr store(face);
  const std::string server = store.GetNamedStringPropNoThrow(K_IMAP_SERVER);
  const std::string user = store.GetNamedStringPropNoThrow(K_IMAP_USERNAME);
  const LONG flags = store.GetNamedLongProp(K_IMAP_SECURITY, PT_LONG, 0);
  {
    CMapiBuffer current;
    if (FAILED(HrGetOneProp(section.get(), PR_IMAPSTORE_PASSWORD, current.OutProp()))) return S_OK;
  }
  std::string password;
  if (!host_.AskPassword(server, user, password) || password.empty()) return S_OK;

  SPropValue value{};
  value.ulPropTag = PR_IMAPSTORE_PASSWORD;
  value.Value.lpszA = const_cast<char*>(password.c_str());
  if (HRESULT hr = HrSetOneProp(section.get(), &value); FAILED(hr)) return hr;
  try {
    SetStorePassword(host_.InnerStore() ? static_cast<IMAPIProp*>(host_.InnerStore()) : face, password);
  } catch (const CMAPIException& e) {
    return e.hr;
  }
  host_.PasswordChanged(password);
  return host_.WithQueue([&](IIMAPQueue* queue) {
    return queue->SetCredentials(server.c_str(), user.c_str(), password.c_str(), flags, 0);
  });
}

HRESULT CSyncEngine::AskNameAgain(IMAPIFolder* folder) {
  try {
    IMAPIFolderPtr f(folder);
    CMapiBuffer refused;
    if (FAILED(HrGetOneProp(folder, PR_IMAPSTORE_FOLDER_REFUSED, refused.OutProp())) ||
        refused.Utf8().find("Invalid mailbox name") == std::string::npos)
      return S_FALSE;
    std::string name = f.GetTextUtf8NoThrow(PR_DISPLAY_NAME);
    if (!AskFolderName(name, true)) return MAPI_E_USER_CANCEL;
    CMapiBinary parentId = f.GetBinaryProp(PR_PARENT_ENTRYID);
    ComPtr<IMAPIFolder> parent;
    Check(OpenInnerEntry(parentId.AsSBinary(), reinterpret_cast<LPUNKNOWN*>(parent.Out())));
    // The name first: one a sibling has leaves the folder as it was.
    Check(f.HrSetTextUtf8(PR_DISPLAY_NAME, name));
    Check(folder->SaveChanges(KEEP_OPEN_READWRITE));
    SizedSPropTagArray(2, refusal) = {2, {PR_IMAPSTORE_OFFLINE, PR_IMAPSTORE_FOLDER_REFUSED}};
    Check(folder->DeleteProps(reinterpret_cast<LPSPropTagArray>(&refusal), nullptr));
    if (!CreateImapFolder(parent.get(), folder, name, EntryIdHex(folder))) return MAPI_E_CALL_FAILED;
    return S_OK;
  } catch (...) {
    TraceCaught("AskNameAgain");
    return CaughtFailure();
  }
}

HRESULT CSyncEngine::OpenIpmRoot(IMsgStore* store, IMAPIFolder** folder) {
  if (!folder) return E_POINTER;
  *folder = nullptr;
  if (!store) return E_POINTER;
  CMapiBuffer subtree;
  if (HRESULT hr = HrGetOneProp(store, PR_IPM_SUBTREE_ENTRYID, subtree.OutProp()); FAILED(hr)) return hr;
  ULONG type = 0;
  return store->OpenEntry(subtree->Value.bin.cb, reinterpret_cast<LPENTRYID>(subtree->Value.bin.lpb), nullptr,
                          MAPI_BEST_ACCESS, &type, reinterpret_cast<LPUNKNOWN*>(folder));
}

void CSyncEngine::ResendOutbox() {
  if (resending_.exchange(true)) return;  // already running
  try {
    CMapiBuffer outboxId;
    IMsgStore* inner = host_.InnerStore();
    const bool haveOutbox = inner && SUCCEEDED(HrGetOneProp(inner, PR_IPM_OUTBOX_ENTRYID, outboxId.OutProp()));
    ComPtr<IQueueApp> app = host_.QueueApp();
    QueueImapError result = E_IMAP_OFFLINE;
    if (app) {
      Bstr store = Bstr::FromAnsi(host_.QueueStoreId());
      Bstr message;
      app->Test(DX_TEST_TRY_ONLINE, store.get(), nullptr, nullptr, 0, &result, message.Out());
    }
    if (result == E_IMAP_NO_ERROR && haveOutbox) {
      IMsgStore* face = host_.StoreFace();
      std::vector<BYTE> id = FaceFormOf(outboxId->Value.bin);
      ComPtr<IMAPIFolder> outbox;
      ULONG type = 0;
      Check(face->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()), nullptr,
                            MAPI_BEST_ACCESS, &type, reinterpret_cast<LPUNKNOWN*>(outbox.Out())));
      if (IMAPIPropPtr(outbox.get()).GetLongPropNoThrow(PR_CONTENT_COUNT) != 0) {
        ComPtr<IMAPITable> table;
        Check(outbox->GetContentsTable(0, table.Out()));
        CMapiRowSet rows(QueryAllRows(table.get(), {PR_ENTRYID}));
        for (ULONG r = 0; r < rows.Count(); ++r) {
          try {
            CMapiBuffer cell = rows.GetCell(r, 0);
            if (cell.type() != PT_BINARY) continue;
            ComPtr<IMessage> message;
            Check(outbox->OpenEntry(cell->Value.bin.cb, reinterpret_cast<LPENTRYID>(cell->Value.bin.lpb), nullptr,
                                    MAPI_BEST_ACCESS, &type, reinterpret_cast<LPUNKNOWN*>(message.Out())));
            host_.ResubmitMessage(message.get());
          } catch (...) {
            TraceCaught("ResendOutbox: a message");
          }
        }
      }
    }
  } catch (...) {
    TraceCaught("ResendOutbox");
  }
  resending_ = false;
}
