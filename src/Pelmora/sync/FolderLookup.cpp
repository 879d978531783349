// Server folder names and local folders: the lookup of the local folder of a server folder,
// the creation of the local folders a server folder lacks, and the handling of the server's
// error reports (a message, the folder put offline, a refused folder kept here as a notice, or
// the password prompt).
//
// A server name is split at the delimiter into path elements below the local store's IPM
// subtree; a leading "INBOX" and delimiter is left out, since the local tree shows the
// INBOX's subfolders at the top (such folders are marked K_IMAP_FOLDER_PREFIXED). An element
// matches a subfolder's display name, else its saved name (PR_IMAPSTORE_ORIGINAL_NAME, the
// name before an owner label was added), exactly and case-sensitively.
#include <cstdlib>
#include <cstring>

#include "MapiWrapper/MapiException.h"
#include "MapiWrapper/MapiNames.h"
#include "MapiWrapper/MapiPtrs.h"
#include "Pelmora/base/StoreProps.h"
#include "Pelmora/base/Trace.h"
#include "Pelmora/res/PelmoraStrings.h"
#include "Pelmora/sync/SyncEngine.h"
#include "platform/mapi/mapicode.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"
#include "platform/win/codepage.h"
#include "platform/win/path.h"
#include "queue/contract/FolderNames.h"
#include "settings/Settings.h"

namespace {

constexpr const char* kProductCaption = "ZEMTRA Arvolin";

// The commands that change the messages of a folder on the server: a refusal of one leaves the
// folder as readable as it was.
bool IsChange(int command) {
  return command == DX_IN_APPEND || command == DX_IN_APPEND_BY_FILE || command == DX_IN_SET_FLAG ||
         command == DX_IN_DELETE_UIDS || command == DX_IN_EXPUNGE_FOLDER;
}

struct SplitName {
  std::vector<std::string> elements;
  bool prefixed = false;  // "INBOX" and the delimiter were left out
};

SplitName Split(const std::string& name, const std::string& delimiter) {
  SplitName out;
  std::string rest = name;
  if (!delimiter.empty() && rest.size() >= 6 && rest.compare(0, 5, "INBOX") == 0 && rest[5] == delimiter[0]) {
    rest.erase(0, 6);
    out.prefixed = true;
  }
  const char d = delimiter.empty() ? '\0' : delimiter[0];
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = d ? rest.find(d, start) : std::string::npos;
    if (end == std::string::npos) end = rest.size();
    if (end > start) out.elements.push_back(rest.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool CellIs(const CMapiRowSet& rows, ULONG row, ULONG column, const std::string& utf8) {
  CMapiBuffer cell = rows.GetCell(row, column);
  return cell.type() == PT_UNICODE && cell.Utf8() == utf8;
}

// The subfolder of parent that element (UTF-8) names: display name first, then the saved name.
HRESULT OpenChild(IMsgStore* store, IMAPIFolder* parent, const std::string& element, IMAPIFolder** child) {
  CMapiRowSet rows;
  IMAPIFolderPtr(parent).HierarchyRows(rows, {PR_DISPLAY_NAME_W, PR_ENTRYID, PR_IMAPSTORE_ORIGINAL_NAME_W});
  int match = -1;
  for (ULONG column : {0u, 2u}) {
    for (ULONG r = 0; r < rows.Count() && match < 0; ++r)
      if (CellIs(rows, r, column, element)) match = static_cast<int>(r);
    if (match >= 0) break;
  }
  if (match < 0) return MAPI_E_NOT_FOUND;
  CMapiBuffer id = rows.GetCell(static_cast<ULONG>(match), 1);
  if (id.type() != PT_BINARY) return MAPI_E_NOT_FOUND;
  ULONG type = 0;
  return store->OpenEntry(id->Value.bin.cb, reinterpret_cast<LPENTRYID>(id->Value.bin.lpb), nullptr,
                          MAPI_BEST_ACCESS, &type, reinterpret_cast<LPUNKNOWN*>(child));
}

// The local folder of the server's INBOX (shown with "Show INBOX"). The local store compares
// names without case, so beside the store's own Inbox (which stands for INBOX/Inbox) the INBOX
// takes a name of its own and keeps "INBOX" as its saved name, which its server name and the
// lookup use.
constexpr const char* kServerInboxName = "INBOX (server)";

HRESULT CreateServerInbox(IMAPIFolder* root, IMAPIFolder** folder) {
  HRESULT hr = root->CreateFolder(FOLDER_GENERIC, const_cast<LPTSTR>("INBOX"), const_cast<LPTSTR>(kProductCaption),
                                  nullptr, 0, folder);
  if (hr != MAPI_E_COLLISION) return hr;
  hr = root->CreateFolder(FOLDER_GENERIC, const_cast<LPTSTR>(kServerInboxName), const_cast<LPTSTR>(kProductCaption),
                          nullptr, 0, folder);
  if (FAILED(hr)) return hr;
  IMAPIFolderPtr(*folder).SetStringProp(PR_IMAPSTORE_ORIGINAL_NAME, "INBOX");
  return hr;
}

// A refusal's words (ANSI) on the folder (of the local store), in tag, as one line of wide text.
void WriteRefusal(IMAPIProp* folder, ULONG tag, const std::string& words) {
  const std::string line = CSyncEngine::OneLine(words);
  TraceToServerWindow("Folder refused: " + line);
  std::u16string wide = AnsiToUtf16(line);
  SPropValue v{};
  v.ulPropTag = tag;
  v.Value.lpszW = reinterpret_cast<LPWSTR>(wide.data());
  CheckHr(HrSetOneProp(folder, &v));
}

bool IsGroupwareClass(const std::string& cls) {
  return cls == "IPF.Contact" || cls == "IPF.Task" || cls == "IPF.Appointment" || cls == "IPF.StickyNote";
}

}  // namespace

HRESULT CSyncEngine::OpenInnerEntry(const SBinary& entryId, LPUNKNOWN* out) {
  *out = nullptr;
  IMsgStore* inner = host_.InnerStore();
  if (!inner) return MAPI_E_NOT_INITIALIZED;
  std::vector<BYTE> id = InnerFormOf(entryId);
  ULONG type = 0;
  return inner->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()), nullptr,
                          MAPI_BEST_ACCESS, &type, out);
}

HRESULT CSyncEngine::OpenFaceEntry(const SBinary& entryId, LPUNKNOWN* out) {
  *out = nullptr;
  IMsgStore* face = host_.StoreFace();
  if (!face) return MAPI_E_NOT_INITIALIZED;
  std::vector<BYTE> id = FaceFormOf(entryId);
  ULONG type = 0;
  return face->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()), nullptr,
                         MAPI_BEST_ACCESS, &type, out);
}

HRESULT CSyncEngine::FindFolderByImapName(const std::string& name, IMAPIFolder** folder, bool inner) {
  if (!folder) return E_POINTER;
  *folder = nullptr;
  IMsgStore* store = host_.InnerStore();
  ComPtr<IMAPIFolder> current;
  if (HRESULT hr = OpenIpmRoot(store, current.Out()); FAILED(hr)) return hr;
  try {
    for (const std::string& element : Split(FolderNameUtf8(name), host_.Delimiter()).elements) {
      ComPtr<IMAPIFolder> child;
      if (FAILED(OpenChild(store, current.get(), element, child.Out())) || !child) return MAPI_E_NOT_FOUND;
      current = std::move(child);
    }
    if (inner) {
      *folder = current.Detach();
      return S_OK;
    }
    // Opened again through the store's face, so that later calls go through the wrapper; a
    // failure is reported, never a success without a folder.
    CMapiBinary id = IMAPIPropPtr(current.get()).GetBinaryProp(PR_ENTRYID);
    ComPtr<IUnknown> opened;
    if (HRESULT hr = OpenFaceEntry(id.AsSBinary(), opened.Out()); FAILED(hr)) return hr;
    if (!opened) return MAPI_E_NOT_FOUND;
    return opened->QueryInterface(IID_IMAPIFolder, reinterpret_cast<void**>(folder));
  } catch (...) {
    return MAPI_E_NOT_FOUND;
  }
}

bool CSyncEngine::CreateFolderPath(const std::string& name, const std::string& folderClass, int notSelectable,
                                   const std::string& rights, int outsideInbox) {
  try {
    if (!host_.ShowInbox() && name == "INBOX") return true;
    const SplitName path = Split(FolderNameUtf8(name), host_.Delimiter());
    if (path.elements.empty()) return true;  // the IPM subtree itself is no server folder
    IMsgStore* store = host_.InnerStore();
    ComPtr<IMAPIFolder> current;
    if (FAILED(OpenIpmRoot(store, current.Out()))) return true;
    bool created = false;
    for (const std::string& element : path.elements) {
      ComPtr<IMAPIFolder> child;
      created = false;
      if (FAILED(OpenChild(store, current.get(), element, child.Out())) || !child) {
        // Without this level the levels below have no place: the path stops here.
        HRESULT hr = name == "INBOX" ? CreateServerInbox(current.get(), child.Out())
                                     : IMAPIFolderPtr(current.get())
                                           .HrCreateFolder(FOLDER_GENERIC, element, kProductCaption, OPEN_IF_EXISTS,
                                                           child.Out());
        if (FAILED(hr) || !child) return true;
        // The local store tells sibling names apart without regard to the case of Latin
        // letters: it cannot keep a second folder beside one whose name differs only so, and
        // this server folder stays without one rather than share the other's. The server's
        // INBOX has a name of its own beside the store's Inbox.
        if (name != "INBOX" && IMAPIFolderPtr(child.get()).GetTextUtf8NoThrow(PR_DISPLAY_NAME) != element) {
          TraceToServerWindow("CreateFolderPath: no local folder for \"" + FolderNameUtf8(name) +
                              "\": its name differs only in case from another one's");
          return false;
        }
        created = true;
        try {
          IMAPIFolderPtr made(child.get());
          made.SetNamedProp(K_IMAP_SUBSCRIBED, PT_LONG, 1);
          if (path.prefixed) made.SetNamedProp(K_IMAP_FOLDER_PREFIXED, PT_LONG, 1);
          child->SaveChanges(KEEP_OPEN_READWRITE);
        } catch (...) {
          TraceCaught("CreateFolderPath: marking a new folder");
        }
      }
      current = std::move(child);
    }

    IMAPIFolderPtr last(current.get());
    if (!folderClass.empty()) last.SetStringProp(PR_CONTAINER_CLASS, folderClass.c_str());
    if (folderClass == "IPF.Contact" && created) AddContactsFolderToAddressBook(current.get());
    if (outsideInbox > 0 && IsGroupwareClass(folderClass)) {
      bool undecided = true;
      try {
        undecided = last.GetNamedProp(K_SHOW_USER, PT_LONG).empty();
      } catch (const CMAPIException&) {
      }
      if (undecided) last.SetNamedProp(K_SHOW_USER, PT_LONG, 1);
    }
    last.SetNamedProp(K_ACCESS, PT_LONG, rights.empty() ? 0 : ImapRightsToAccess(rights.c_str()));
    last.SetNamedProp(K_IMAP_FOLDER_TYPE_SET, PT_LONG, 1);
    if (notSelectable) {
      last.SetNamedProp(K_FOLDER_NOSELECT, PT_LONG, 1);
      std::string page = PelmoraString(IDS_SUBFOLDER_ONLY_PAGE);
      last.SetHomePage(PathJoin(GetInstallPath(), page).c_str());
    } else {
      last.SetNamedProp(K_FOLDER_NOSELECT, PT_LONG, 0);
      last.DeleteProp(PR_FOLDER_WEBVIEWINFO);
      if (!created) BringBackFolder(current.get(), name);
    }
    current->SaveChanges(KEEP_OPEN_READWRITE);
  } catch (...) {
    TraceCaught("CreateFolderPath: the folder's server state");
  }
  return true;
}

void CSyncEngine::NoteFolderRefused(IMAPIProp* folder, const std::string& words, LONG offline) {
  try {
    CMapiBinary id = IMAPIPropPtr(folder).GetBinaryProp(PR_ENTRYID);
    ComPtr<IMAPIProp> inner;
    if (FAILED(OpenInnerEntry(id.AsSBinary(), reinterpret_cast<LPUNKNOWN*>(inner.Out()))) || !inner) return;
    IMAPIPropPtr(inner.get()).SetProp(PR_IMAPSTORE_OFFLINE, offline);
    if (!words.empty()) WriteRefusal(inner.get(), PR_IMAPSTORE_FOLDER_REFUSED, words);
    inner->SaveChanges(KEEP_OPEN_READWRITE);
  } catch (...) {
    TraceCaught("NoteFolderRefused");
  }
}

void CSyncEngine::RenameRefused(IMAPIProp* folder, const std::string& oldName, const std::string& shown,
                                const std::string& serverText) {
  try {
    const std::string path = FolderNameUtf8(oldName);
    const std::string delimiter = host_.Delimiter();
    const size_t last = delimiter.empty() ? std::string::npos : path.rfind(delimiter[0]);
    const std::string old = last == std::string::npos ? path : path.substr(last + 1);
    CMapiBinary id = IMAPIPropPtr(folder).GetBinaryProp(PR_ENTRYID);
    ComPtr<IMAPIProp> inner;
    CheckHr(OpenInnerEntry(id.AsSBinary(), reinterpret_cast<LPUNKNOWN*>(inner.Out())));
    IMAPIPropPtr f(inner.get());
    // In the local store only: no rename goes to the server.
    if (!old.empty() && FAILED(f.HrSetTextUtf8(PR_DISPLAY_NAME, old)))
      TraceToServerWindow("RenameRefused: " + path + " could not take its name back here");
    // Both names as paths here, as the person knows the folder.
    const size_t slash = shown.rfind('/');
    const std::string oldShown = (slash == std::string::npos ? "" : shown.substr(0, slash + 1)) + Utf8ToAnsi(old);
    WriteRefusal(inner.get(), PR_IMAPSTORE_RENAME_REFUSED,
                 PelmoraFormat(IDS_ERROR_RENAMING_FOLDER, {oldShown, shown, serverText, Utf8ToAnsi(old)}));
  } catch (...) {
    TraceCaught("RenameRefused");
  }
}

HRESULT CSyncEngine::OnGeneralError(const char* serverText, const char* folderName, int errorCode,
                                    const char* failedCommand, const CMapiBinary& entryId) {
  // The prompt blocks this thread; a second one for the same entry would ask again.
  if (errorCode == E_IMAP_LOGON_FAILED) {
    // Told to a waiting command until the answer reached the queue program, however it ends.
    struct Asking {
      std::atomic<bool>& asked;
      explicit Asking(std::atomic<bool>& a) : asked(a) { asked.store(true); }
      ~Asking() { asked.store(false); }
    } asking(passwordAsked_);
    PromptCredentials();
    return S_OK;
  }
  const std::string server = serverText ? serverText : "";
  const std::string folderText = folderName ? folderName : "";
  const int command = failedCommand ? std::atoi(failedCommand) : -1;
  // A command that carried a message names it after its number (the local store's entry ID).
  std::vector<BYTE> refusedMessage;
  if (const char* blank = failedCommand ? std::strchr(failedCommand, ' ') : nullptr; blank && blank[1]) {
    CMapiBinary id;
    id.FromHexString(blank + 1);
    if (id.cb != 0) refusedMessage = InnerFormOf(id.AsSBinary());
  }

  // An empty ID would open the root folder, which no command names.
  ComPtr<IUnknown> object;
  if (entryId.cb != 0 && (FAILED(OpenFaceEntry(entryId.AsSBinary(), object.Out())) || !object) &&
      FAILED(OpenInnerEntry(entryId.AsSBinary(), object.Out())))
    object.Reset();
  if (!object) {
    // No folder here to show it on (an entry the queue program could not read, a folder
    // deleted here since): a refusal is the store's failure, told all the same. A server that
    // cannot be reached is the connection's state, which the waiting commands say.
    if (errorCode == E_IMAP_GENERAL_ERROR || errorCode == E_IMAP_RIGHTS)
      ReportFailure(ServerFailureKey({}, command), PelmoraFormat(IDS_CHANGES_NOT_QUEUED, {server}));
    return S_OK;
  }
  IMAPIProp* prop = nullptr;
  if (FAILED(object->QueryInterface(IID_IMAPIProp, reinterpret_cast<void**>(&prop))) || !prop) return S_OK;
  ComPtr<IMAPIProp> props = ComPtr<IMAPIProp>::Attach(prop);

  // The folder as the person knows it, by its path here, without the marks of its state; one
  // without a path is named as the server knows it. The messages are texts of the ANSI code page.
  const std::string path = LocalPath(props.get());
  const std::string display = path.empty() ? FolderShown(folderText) : Utf8ToAnsi(path);

  // Puts the folder offline in the local store, where no wrapper turns the change into work.
  auto setOffline = [&](LONG value) { NoteFolderRefused(props.get(), {}, value); };

  std::string message;
  std::string key = ServerFailureKey(folderText, command);
  switch (command) {
    case DX_IN_DELETE_FOLDER:
      message = PelmoraFormat(IDS_ERROR_DELETING_FOLDER, {display, server});
      break;
    case DX_IN_RENAME_FOLDER:
      // The folder was named anew here before the server answered: it takes its old name back,
      // the one the server has, and stays mirrored. Said once, as a notice would be.
      RenameRefused(props.get(), folderText, display, server);
      UnmarkFolderPending(folderText);
      return S_OK;
    case DX_IN_CREATE_FOLDER:
      // The folder stays here only, told as a notice: neither a prompt nor a box, which would
      // take their answers from whatever the person does now. The command that made or named
      // the folder reads the refusal while it waits for it, and asks for another name then.
      NoteFolderRefused(props.get(), PelmoraFormat(IDS_ERROR_CREATING_FOLDER, {display, server}));
      UnmarkFolderPending(folderText);
      return S_OK;
    case DX_IN_SYNC_IN_FOLDER:
    case DX_IN_APPEND:
    case DX_IN_APPEND_BY_FILE:
    case DX_IN_SET_FLAG:
    case DX_IN_SELECT:
    case DX_IN_DELETE_UIDS:
    case DX_IN_EXPUNGE_FOLDER:
    case DX_IN_FETCH_MESSAGES:
      if (errorCode == E_IMAP_NO_ERROR) return S_OK;
      if (errorCode == E_IMAP_DISK_FULL) {
        // Nothing the server did: the queue program could not keep what it sent, and tries the
        // command again. The folder's synchronisation still waits.
        ReportFailure(ServerFailureKey(folderText, command),
                      PelmoraFormat(IDS_MESSAGES_NOT_SAVED,
                                    {display, PelmoraString(IDS_DISK_FULL) + ". " + MakeRoomWords(server)}));
        return S_OK;
      }
      UnmarkFolderPending(folderText);
      if (errorCode == E_IMAP_RIGHTS && IsChange(command)) {
        message = RefusedChange(props.get(), command, display, server, refusedMessage);
        // Each refused change is told: its version is kept apart from the others'.
        if (!refusedMessage.empty())
          key += "\n" + BinToHexString(static_cast<ULONG>(refusedMessage.size()), refusedMessage.data());
      } else if (errorCode == E_IMAP_GENERAL_ERROR && !refusedMessage.empty() &&
                 (command == DX_IN_APPEND || command == DX_IN_APPEND_BY_FILE)) {
        // It waits here and goes again at the folder's synchronisations; one failure for the
        // folder, whose words name all that waits there.
        ComPtr<IMAPIFolder> inner;
        bool told = false;
        if (SUCCEEDED(OpenInnerEntry(entryId.AsSBinary(), reinterpret_cast<LPUNKNOWN*>(inner.Out()))) && inner)
          message = UploadRefused(inner.get(), refusedMessage, server, &told);
        if (message.empty() || !told) return S_OK;
        key = UploadFailureKey(folderText);
      } else if (errorCode == E_IMAP_RIGHTS) {
        message = PelmoraString(IDS_NO_ACCESS_LOCAL_ONLY);
        setOffline(1);
      } else if (errorCode == E_IMAP_FOLDER_MISSING) {
        // The answer to a change queued before the folder was known gone, come in a later
        // session: the person was told when it was marked, and each sync says it stays here.
        ComPtr<IMAPIProp> inner;
        if (SUCCEEDED(OpenInnerEntry(entryId.AsSBinary(), reinterpret_cast<LPUNKNOWN*>(inner.Out()))) && inner &&
            IMAPIPropPtr(inner.get()).GetLongPropNoThrow(PR_IMAPSTORE_OFFLINE) == IMAPSTORE_OFFLINE_FOLDER_MISSING &&
            !WasTold(ServerFailureKey(folderText)))
          return S_OK;
        message = PelmoraFormat(IDS_FOLDER_MOVED_OR_DELETED, {display});
        // The queue program tells this only of a folder the server no longer has by its name.
        setOffline(IMAPSTORE_OFFLINE_FOLDER_MISSING);
        // The folder's state, whichever command met it first: told once for the folder.
        key = ServerFailureKey(folderText);
      } else {
        message = PelmoraFormat(IDS_ERROR_ACCESSING_FOLDER, {display, server});
      }
      break;
    case DX_IN_SET_ACL:
      message = PelmoraFormat(IDS_NO_ACCESS_FOLDER_LOCAL_ONLY, {display, server});
      break;
    default:
      return S_OK;
  }
  ReportFailure(key, message);
  return S_OK;
}

std::string CSyncEngine::RefusedChange(IMAPIProp* folder, int command, const std::string& display, const std::string& server,
                                       const std::vector<BYTE>& message) {
  const bool deletion = command == DX_IN_DELETE_UIDS || command == DX_IN_EXPUNGE_FOLDER;
  const bool upload = command == DX_IN_APPEND || command == DX_IN_APPEND_BY_FILE;
  std::string kept;
  try {
    CMapiBinary id = IMAPIPropPtr(folder).GetBinaryProp(PR_ENTRYID);
    ComPtr<IMAPIFolder> inner;
    if (SUCCEEDED(OpenInnerEntry(id.AsSBinary(), reinterpret_cast<LPUNKNOWN*>(inner.Out()))) && inner) {
      IMAPIFolderPtr f(inner.get());
      // What the server refused is refused here up front from now on, until the next logon
      // reads the rights again.
      const LONG access = f.GetNamedLongProp(K_ACCESS, PT_LONG, -1);
      const LONG refused = MAPI_ACCESS_MODIFY | (deletion ? MAPI_ACCESS_DELETE
                                                 : upload   ? MAPI_ACCESS_CREATE_CONTENTS
                                                            : 0);
      if (access >= 0 && (access & refused) != 0) {
        f.SetNamedProp(K_ACCESS, PT_LONG, access & ~refused);
        inner->SaveChanges(KEEP_OPEN_READWRITE);
      }
      // Deleted copies and marks come back as the server's next list names them; a message the
      // server did not take is kept apart, and the server's version comes back. One the
      // queue program did not name stays here.
      if (deletion) ForgetDeletedAhead(inner.get());
      if (upload && !message.empty()) kept = KeepRefusedVersion(inner.get(), message, display, server);
      if (!upload) AskForSync(inner.get());
    }
  } catch (...) {
    TraceCaught("RefusedChange");
  }
  if (!kept.empty()) return kept;
  const unsigned words = deletion ? IDS_DELETION_REFUSED : upload ? IDS_CHANGE_REFUSED : IDS_MARKS_REFUSED;
  return PelmoraFormat(words, {display, server});
}
