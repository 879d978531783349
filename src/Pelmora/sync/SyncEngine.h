// The synchronisation engine. Its state (the polling thread, the pending-folder set, the folder
// synchronised last, the contents table incoming messages are looked up in) and its work live
// in CSyncEngine: the polling thread and the handlers of the queue program's output, the
// commands of local changes and the append of a saved message, the folder lookup, the folder
// list, the shared-folder labels, the server errors and the contacts folders. The engine knows
// its store only through SyncHost, so tests run it over a bare local store and a recording
// queue; it asks the person nothing itself, its questions go through the host. Sources, one a
// concern: PopThread.cpp (with OutputReader.h), IncomingMessages.cpp, UidsAndFlags.cpp,
// MessageAppend.cpp, FolderCommands.cpp, FolderLookup.cpp, FolderListSync.cpp,
// SharedFolderLabels.cpp, ContactsAddressBook.cpp, SyncFailures.cpp; what it needs of its store
// is SyncHost.h. The IMAP state's property names and tags are base/StoreProps.h's.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <set>
#include <string>
#include <vector>

#include "MapiWrapper/MapiHolders.h"
#include "Pelmora/sync/MessageSync.h"
#include "Pelmora/sync/OutputReader.h"
#include "Pelmora/sync/SyncHost.h"
#include "platform/com/comptr.h"
#include "platform/com/taskmem.h"
#include "platform/mapi/mapidefs.h"
#include "platform/mapi/mapispi.h"
#include "platform/win/sync.h"
#include "queue/contract/DravixLib.h"

struct _xmlNode;
namespace mail {
class Message;
}

// The IMAP flags of a message's flag text, as ParseImapFlags reports them.
enum ImapFlagBits : ULONG {
  kImapSeen = 0x01,
  kImapAnswered = 0x02,
  kImapFlagged = 0x04,
  kImapDeleted = 0x08,
  kImapDraft = 0x10,
  kImapRecent = 0x20,
};

// The UID (the text's leading decimal number) and the flags found anywhere in the text
// (case-sensitive).
void ParseImapFlags(LONG* uid, ULONG* mask, const char* flagText);

// Adds uid to a UID set text ("4,17") unless it is there.
void AddUidToSet(std::string& set, LONG uid);
// The UIDs of a set text ("4,17").
void AddUidsOfSet(const char* set, std::set<LONG>& out);

// Inside a catch block: what was caught as an HRESULT (a failure).
HRESULT CaughtFailure();
// Inside a catch block: a failure that the work goes on without, traced with where it was.
void TraceCaught(const char* where);

// A size as a person reads it ("287.0 MB"; in kilobytes below a megabyte).
std::string SizeShown(std::uint64_t bytes);

// ---- The engine ---------------------------------------------------------------------------

class CSyncEngine {
 public:
  // A pass offers an entry to its handler at most this many times; then it is dropped.
  static constexpr int kHandlerTries = 5;
  // The pause of the polling thread after a pass that found nothing to do.
  static constexpr DWORD kIdlePauseMs = 50;

  explicit CSyncEngine(SyncHost& host);
  // Stops the polling thread: no thread outlives its engine.
  ~CSyncEngine();
  CSyncEngine(const CSyncEngine&) = delete;
  CSyncEngine& operator=(const CSyncEngine&) = delete;

  // ---- Polling thread (PopThread.cpp) ------------------------------------------------------
  // Starts the thread unless this engine has started its thread already. While another engine
  // of the process polls the same local store (an earlier store of the file still ending), the
  // thread waits for that one to end before it polls. Under the DLL-wide lock.
  void StartPopThread();
  // Returns when the thread has ended. On the thread itself it only asks the thread to end
  // after the pass it is in.
  void StopPopThread();
  // True while the thread polls (not while it waits for another engine's thread to end).
  bool PopThreadRunning() const;
  // The thread's pause between passes ends now: someone waits for its next passes.
  void PassSoon();
  // On the engine's own polling thread, in a pass that dropped the store's last reference:
  // destroy runs when the thread ends, after the pass, and true is returned; else false.
  bool DeferToPopThreadEnd(std::function<void()> destroy);
  // One pass: 1 when the resynchronisation check ended it before anything was read, else 0.
  int DispatchQueueOutput();
  // 1 when the pass must not read the queue.
  int CheckResync();
  // Code 16: K_ACCESS of the whole tree from the user's own rights, then the default
  // folder kinds.
  HRESULT OnCheckAcls();
  static bool IsOnline() { return true; }

  // ---- Output handlers (IncomingMessages.cpp, UidsAndFlags.cpp) ---------------------------
  // Each answers as QueueOutputHandlers says: S_OK when the entry is done with, S_FALSE when the
  // handler told the output reader itself how far it got, a failure to have it offered again.
  // The entry being handled is still in the queue while its handler runs. Every change goes to
  // the local store only.
  // The UID the server gave an appended message, in a folder of that UIDVALIDITY (-1: not
  // said). A UID of another validity than the folder's known one is not taken: the folder was
  // made anew on the server, and its next synchronisation settles it.
  HRESULT OnUid(const CMapiBinary& entryId, const char* folderName, int uid, int uidValidity = -1);
  // A fetched message, and the messages of the same folder after it in the batch read with it.
  // Takes over the four texts; own as QueueOutputHandlers::OnMessage says.
  HRESULT OnMessage(MessageBody msgBody, const CMapiBinary& entryId, CoTaskMemPtr<char> folderName, int uid,
                    CoTaskMemPtr<char> misc, CoTaskMemPtr<char> own = {});
  // A folder's message list at the end of its synchronisation: read and replied states, the
  // messages the server no longer has, and the fetch of those it has and the folder lacks.
  HRESULT OnFlags(const char* flagsText, const CMapiBinary& entryId, const char* folderName, int uid);
  // A folder's UIDVALIDITY at the start of its synchronisation; a changed one empties it.
  HRESULT OnUidValidity(const CMapiBinary& entryId, const char* folderName, int uidValidity);
  // The end of the deletion by entry ID of a message deleted here (DX_OUT_DELETION_DONE): no
  // answer of its uploads comes after it, so the note of the deletion goes, unless a copy may
  // still show (mayShow) or is known by its UID (the folder's list settles that one). The folder
  // by its entry ID (hex), else by its name.
  HRESULT OnDeletionDone(const CMapiBinary& entryId, const char* folderName, int mayShow, const char* folderEntryIdHex);

  // ---- Messages that stay on the server (LeftOnServer.cpp) ---------------------------------
  // A message the queue program left on the server, larger than the size limit or refused by the
  // server (sizes: "SIZE LIMIT" in bytes, or "SIZE 0 WORDS"; header: its Subject and From lines
  // as the server has them): told once through the host in words that say what to change, and
  // kept with its folder as a notice until it arrives or leaves the server. Notices fail no
  // waiting command.
  HRESULT OnMessageLeft(const char* folderName, int uid, const char* sizes, const char* header);
  // The notice (UTF-8) of a message of the folder that stays on the server, told unless the
  // folder holds it already.
  HRESULT NoteLeft(const std::string& name, LONG uid, std::string notice);
  // At a folder's message list: the notices of the messages that are no longer left go.
  void SettleLeftOnServer(IMAPIFolder* folder, const std::string& name, const std::function<bool(LONG)>& stillLeft);
  // After the first done messages of a run were imported: the notices of those that came go.
  void NoteArrived(message_sync::ImportRun& batch, const std::vector<message_sync::Incoming>& run, size_t done);
  // The notices of every folder (UTF-8), folder by folder: its messages that stay on the
  // server, and a refusal of the folder itself; a refused rename, which leaves nothing
  // standing, is among them once.
  std::vector<std::string> StandingNotices();

  // ---- What the server does not have where this computer shows it (RefusedUploads.cpp) -----
  // The server refused to take message into folder (both the local store's), in these words,
  // for want of neither rights nor the folder: it waits here, marked, and goes up again at each
  // synchronisation of the folder. The words to tell (ANSI): what of the folder waits, and
  // where the server has it; empty when the message waits for no answer (its UID came since,
  // or it is gone).
  // told: whether this process handed on the append refused (else nothing is told: the folder's
  // next synchronisation tries again).
  std::string UploadRefused(IMAPIFolder* folder, const std::vector<BYTE>& message, const std::string& words,
                            bool* told);
  // The server refused a change of message in folder (both the local store's) for want of
  // rights: the person's version goes to Sync Issues/Server Failures, the folder shows the
  // server's again at its next synchronisation, and the copies a move of it left waiting show
  // in their folders again. The words to tell (ANSI; display: the folder's name); empty when it
  // could not be kept so.
  std::string KeepRefusedVersion(IMAPIFolder* folder, const std::vector<BYTE>& message, const std::string& display,
                                 const std::string& words);
  // Before a synchronisation of the folder (its entry ID as hex, either store's) is asked for:
  // what the server refused of it goes again.
  void RetryRefusedUploads(const std::string& folderEntryIdHex);
  // The standing notices (UTF-8) of a folder of the local store: its uploads the server refused,
  // and what it shows once the server no longer has it; empty when there is nothing to tell.
  std::string RefusedUploadsNotice(IMAPIFolder* folder);
  std::string FolderGoneNotice(IMAPIFolder* folder);

  // ---- Local saves (MessageAppend.cpp) -----------------------------------------------------
  // The folder of a save as its preparation read it, for the save's hand-over: a save reads
  // its folder once.
  struct SaveFolder {
    CMapiBinary id;
    ComPtr<IMAPIFolder> folder;
    bool mirrored = false;
    std::string folderClass;
  };
  // Before the local store saves message for the client: a message of a mirrored folder is
  // marked as waiting to be handed on, and its server copy's UID joins the copies that go
  // once a newer one is there, both in the save itself. True when this process now counts the
  // message as waiting; SaveDone follows the save with that answer. Until its own hand-over,
  // a save this process counted is not taken up by the hand-on of waiting saves. read: the
  // folder as found, for the save's hand-over.
  // whenBack: also in a folder that is offline only because the server did not have it, whose
  // saves go up once it is back.
  bool PrepareSave(IMessage* message, SaveFolder* read = nullptr, bool whenBack = false);
  void SaveDone(IMessage* message, bool counted, bool saved);
  // The saved message of the local store, queued for the server under the logon lock. resumed:
  // a save that may have been handed on already (by a process that ended, or a call that
  // failed on its way). False when it could not be handed on and still waits. folder: as the
  // save's preparation read it.
  bool AppendMessage(IMessage* message, bool resumed = false, const SaveFolder* folder = nullptr);
  // Hands on what still waits: the saves of this logon whose hand-over failed and, with
  // earlierLogons, those that ended processes left (looked for when the store says there may
  // be some). False when some still wait.
  bool HandOnWaitingSaves(bool earlierLogons);
  // Whether saves of this process wait whose hand-over failed.
  bool FailedHandOversWait();
  // The store's mark of waiting saves goes once nothing of this logon nor of earlier ones waits.
  void ClearWaitingMarkIfDone();

  // ---- Folder commands (FolderCommands.cpp) -------------------------------------------------
  // Every sender works on the calling thread's queue connection, catches everything and gives
  // no result; without a connection the rest is skipped.
  // Folder names: every IMAP name the engine hands out or takes (here, in the lookup, the
  // folder list, the pending set, the queue's commands and output entries) is in the narrow
  // form of queue/contract/FolderNames.h; display names are UTF-8.
  // Empty for the IPM subtree, for a folder of neither store, and on failure.
  std::string GetImapFolderName(IMAPIProp* folder);
  // False when it did not reach the queue program (told).
  bool CreateImapFolder(IMAPIFolder* parent, IMAPIFolder* newFolder, const std::string& displayName,
                        const std::string& entryIdHex);
  void DeleteMessages(IMAPIFolder* folder, IMessage* message, const std::string& folderEntryIdHex);
  // Held around the deletions of one call (a whole folder emptied): the folder's list of
  // messages deleted here is read and written once for all of them instead of once each.
  class DeletionsTogether {
   public:
    explicit DeletionsTogether(CSyncEngine& engine);
    ~DeletionsTogether();
    DeletionsTogether(const DeletionsTogether&) = delete;
    DeletionsTogether& operator=(const DeletionsTogether&) = delete;

   private:
    CSyncEngine& engine_;
  };
  // Held around a move of messages into destination on this thread (MovedCopies.cpp): each
  // message is copied after Expect names it, and the message then saved in destination is its
  // new copy; the deletions that end the move, on the same thread, leave the server copies of
  // a moved message until its new copy is on the server.
  class MoveTogether {
   public:
    MoveTogether(CSyncEngine& engine, IMAPIFolder* destination);
    ~MoveTogether();
    MoveTogether(const MoveTogether&) = delete;
    MoveTogether& operator=(const MoveTogether&) = delete;
    // message: an entry ID in either store's form.
    void Expect(const SBinary& message);

   private:
    friend class CSyncEngine;
    CSyncEngine& engine_;
    MoveTogether* outer_;
    std::vector<BYTE> destination_;  // the local store's entry ID
    bool goesUp_ = false;            // saves in destination go to the server, now or once it is back
    std::string expected_;           // the local store's entry ID, hex
    std::map<std::string, std::vector<BYTE>> copies_;
  };
  // After a message (of the local store) was saved for the client: the new copy of the message
  // a move on this thread expects.
  void NoteSavedCopy(IMessage* message);
  void SetReadFlags(IMessage* message, const char* flag, bool on);
  void DeleteImapFolder(IMAPIFolder* folder);
  // The display name the folder is to carry: the new one, another one the person gave when
  // the server could not take the new one, or the folder's present one when the person
  // cancelled (nothing is sent then). The inner folder already carries it.
  std::string RenameImapFolder(IMAPIFolder* folder, const std::string& newDisplayName);
  void RequestFolderSync(const std::string& name, LONG lastUid, LONG uidValidity, LONG unused,
                         const std::string& entryIdHex, bool force);
  // The store logged on to a new queue program (the old one went): the polling thread then asks
  // again for the folders asked of the old one and the folder synchronised last
  // (AskAgainAfterRestart), and hands on the saves still waiting.
  void QueueProgramRestarted();
  void AskAgainAfterRestart();
  void MarkFolderPending(const std::string& name);
  void UnmarkFolderPending(const std::string& name);
  bool IsFolderPending(const std::string& name);
  void ClearPendingFolders();
  // After a refused login: the password prompt; on OK the new password reaches the profile,
  // the store (sealed) and the queue program.
  HRESULT PromptCredentials();
  // A folder (of the local store) whose creation the server refused for its name
  // (PR_IMAPSTORE_FOLDER_REFUSED), asked for by the command that made it: the rename prompt,
  // and on OK the folder takes the name given and goes to the server under it, its refusal
  // gone (S_OK). MAPI_E_USER_CANCEL when the person gives none; S_FALSE when nothing was
  // refused of its name.
  HRESULT AskNameAgain(IMAPIFolder* folder);
  HRESULT OpenIpmRoot(IMsgStore* store, IMAPIFolder** folder);
  void ResendOutbox();

  // The folder synchronised last and when (FILETIME ticks, 0: none yet).
  std::string LastSyncFolder() const;
  ULONGLONG LastSyncTime() const;
  void SetLastSync(const std::string& name, ULONGLONG time);

  // ---- Folder lookup and server errors (FolderLookup.cpp) ---------------------------------
  HRESULT FindFolderByImapName(const std::string& name, IMAPIFolder** folder, bool inner);
  // False when the local store cannot keep a folder of this name beside another one's (no
  // folder is made then); true otherwise, also when making the folder failed.
  bool CreateFolderPath(const std::string& name, const std::string& folderClass, int notSelectable,
                        const std::string& rights, int outsideInbox);
  HRESULT OnGeneralError(const char* serverText, const char* folderName, int errorCode, const char* failedCommand,
                         const CMapiBinary& entryId);

  // ---- Folder list (FolderListSync.cpp) ------------------------------------------------------
  // The local tree brought up to date with the server's list. S_OK when the list was applied;
  // a failure when there was none, it was "error" or unreadable, or it was refused (a list
  // without INBOX is taken for a broken one and changes nothing).
  HRESULT SyncFolderList(bool deleteMissing, bool subscribeNew, bool quick);
  // The logon's run: the list is asked of the store's queue and applied by the polling thread
  // when it comes (OnFolderList), so that nothing here waits for the server; until then
  // FolderListWaiting. A queue program that cannot take the request is asked directly
  // (SyncFolderList).
  void RequestFolderList(bool quick);
  HRESULT OnFolderList(const char* list, int flags);
  bool FolderListWaiting() const { return folderListWaiting_.load(); }
  // True while the password is asked for after a refused login (PR_IMAPSTORE_PASSWORD_ASKED).
  bool PasswordAsked() const { return passwordAsked_.load(); }
  // The body of both runs, given the list's text. queued: folders to subscribe are subscribed
  // through the queue, and the list asked for again there.
  HRESULT ApplyFolderList(const char* text, bool deleteMissing, bool subscribeNew, bool quick, bool queued);
  // The IMAP names of the local folders below folder that are on the server, a folder before
  // its subfolders; prefix is folder's IMAP name and the delimiter ("" for the IPM subtree).
  std::vector<std::string> SyncFolderListLevel(IMAPIFolder* folder, const std::string& prefix);
  // One <folder> of the list and its subfolders: the local folders it needs are made and their
  // names appended to serverNames. outsideInbox: 0 for a top-level element, then -1 inside
  // the INBOX tree and 1 elsewhere. True when the folder or one below it is to be mirrored.
  bool ReadFolderListXml(_xmlNode* folderElement, std::vector<std::string>& serverNames, int outsideInbox);
  // Once per store: the default mail, calendar, contacts, tasks and notes folders' kinds. The
  // logon and the polling thread both ask; the second waits for the first and sends nothing.
  void SetDefaultAnnotations();

  // ---- Shared folder labels (SharedFolderLabels.cpp) -----------------------------------------
  // The top-level "user" folder gets its localised name, the folders below each owner's folder
  // the owner's label as their K_SHOW_USER asks. The HRESULT of opening the IPM subtree, or 0.
  HRESULT LocalizeUserFolder();
  void ApplyUserPostfix(IMsgStore* store, IMAPIFolder* folder, const std::string& owner);
  // Takes the labels off every folder below folder (a tree copied or moved away).
  void ClearUserPostfix(IMsgStore* store, IMAPIFolder* folder);

  // ---- Contacts folders (ContactsAddressBook.cpp) -------------------------------------------
  HRESULT AddContactsFolderToAddressBook(IMAPIFolder* folder);
  HRESULT RemoveContactsFolderFromAddressBook(IMAPIFolder* folder);
  HRESULT AddFolderToReminders(IMAPIFolder* folder);

  // ---- Failures the person is told of (SyncFailures.cpp) -----------------------------------
  // A failure that no later work of the engine mends by itself: a local save, a server's
  // refusal, a change that did not reach the queue program. Its text (ANSI, as the messages
  // are) is shown through the host when its key becomes standing (again only after
  // kRetellAfter, so that a failure that comes and goes is no stream of messages), and it
  // stands until the same work succeeds or the engine goes: the mail client's waiting commands
  // read what stands (the store's PR_IMAPSTORE_SYNC_FAILURES) and fail while anything does.
  // A piece of work handed to the queue program: a message's append, flag change or deletion
  // (subject: its entry ID, detail: the flag), a folder's creation, rename or deletion
  // (subject: its entry ID), the first upload of the top folders.
  enum class WorkKind { Append, Flag, DeleteMessage, CreateFolder, RenameFolder, DeleteFolder, TopFolders };
  struct QueueWork {
    WorkKind kind = WorkKind::Append;
    std::string folder = {}, subject = {}, detail = {};
    auto operator<=>(const QueueWork&) const = default;
  };
  static constexpr std::chrono::minutes kRetellAfter{5};
  // silent: it stands without a message (its cause has been told already).
  // work: what a queue failure waits on (joins what the standing failure waits on).
  void ReportFailure(const std::string& key, const std::string& text, bool silent = false,
                     const QueueWork* work = nullptr);
  // Every standing failure whose key starts with keyPrefix is over.
  void ResolveFailures(const std::string& keyPrefix);
  // Whether a failure of this key was told in this session.
  bool WasTold(const std::string& key) const;
  // The standing failures' texts, each on one line, the one reported last (again) last.
  std::vector<std::string> StandingFailures() const;
  // How many failures have been reported in the engine's life, again or not: a caller that
  // compares it before and after its work learns whether that work failed.
  ULONG FailureReports() const;
  // The passes the polling thread has finished, each having handed on the saves it found
  // waiting and the output it read.
  ULONG PollPasses() const { return pollPasses_.load(); }
  // The keys, by IMAP folder name: its local saves of what the server sent; a refusal of the
  // server (the failed command); a change that did not reach the queue program (the store's
  // own, folder empty, when there is no connection at all or the work has no folder). A prefix
  // (command -1) names every refusal of the folder. A failure of the logon at the queue
  // program is the store's.
  static std::string SaveFailureKey(const std::string& folder);
  static std::string ServerFailureKey(const std::string& folder, int command = -1);
  static std::string QueueFailureKey(const std::string& folder);
  // The folder's uploads the server refused (not for want of rights): they stand until one of
  // them, or another upload of the folder, is taken.
  static std::string UploadFailureKey(const std::string& folder);
  static std::string LogonFailureKey(const std::string& what);
  // The cause of a failure in words ("the disk is full, MAPI_E_NOT_ENOUGH_DISK (0x8004010d). Make
  // room on the disk of ..."), ANSI: a full disk with the folder it would hold (if known) and
  // what to do.
  static std::string FailureWords(HRESULT hr, const std::string& folder = {});
  // What to do about a full disk that holds folder (its free space said), ANSI.
  static std::string MakeRoomWords(const std::string& folder);
  // The text of a message box on one line, as failures and notices stand.
  static std::string OneLine(const std::string& text);
  // The name of a folder as the person knows it: its path here (display names joined by "/"),
  // ANSI; of a folder not here, the path its IMAP name would have.
  std::string FolderShown(const std::string& imapName);
  // The path here of folder (either store's), UTF-8; empty when it has none.
  std::string LocalPath(IMAPIProp* folder);
  // After a handler's outcome for an output entry of folder: a failure to keep what the
  // server sent is told (a full disk at once, anything else once the entry is dropped); work
  // done for the folder ends its failures. A message the store could not take (uid) holds
  // back nothing else: it is named as left on the server and not asked for again this logon.
  void NoteHandlerFailure(QueueOutCommand code, const std::string& folder, HRESULT hr, bool dropped, int uid = 0);
  void NoteHandled(QueueOutCommand code, const std::string& folder);
  // A sender's failure to hand work of folder to the queue program: traced, and told; it
  // stands until that work, or work that makes it moot (the message's or folder's deletion, a
  // later append of the message), is handed over: NoteQueued.
  void ReportNotQueued(const char* sender, const QueueWork& work, HRESULT hr);
  void NoteQueued(const QueueWork& work);

 private:
  enum class Pass { Idle, Handled, Failed, Resync };
  Pass RunPass();
  HRESULT Dispatch(QueueOutputEntry entry);
  // Asks for a name without the delimiter until one is given (true) or the person cancels; the
  // prompt says who refused the name: the server (serverRefused, naming the special characters of
  // the name it has) or this program, for the delimiter it holds.
  bool AskFolderName(std::string& name, bool serverRefused);
  // The server refused to make the folder (props: through either store), or to give it its
  // name: it stays on this computer only, and words (the message's text) stand as its notice.
  // Nobody is asked: the answer may come long after the command that made the folder.
  // offline: the value of PR_IMAPSTORE_OFFLINE it gets.
  void NoteFolderRefused(IMAPIProp* folder, const std::string& words, LONG offline = 1);
  // The server refused the folder (props: through either store) the new name given here: it
  // takes its old name back (oldName: its IMAP name), and the refusal stands on it in words
  // (shown: the name refused, ANSI) until told (PR_IMAPSTORE_RENAME_REFUSED).
  void RenameRefused(IMAPIProp* folder, const std::string& oldName, const std::string& shown,
                     const std::string& serverText);
  // The server refused command (a change of the folder's messages) for want of this user's
  // rights, in the folder the user may still read: it stays in the synchronisation, what was
  // refused is refused here up front, and the server's copies and marks come back where a
  // deletion or a mark was refused, its version where an upload of message (the local store's
  // entry ID; empty when not known) was. The words to tell.
  std::string RefusedChange(IMAPIProp* folder, int command, const std::string& display, const std::string& server,
                            const std::vector<BYTE>& message = {});
  // The run's messages into the local folder, in order, up to the first that fails (its
  // failure is returned); done: how many were handled.
  HRESULT ImportMessages(message_sync::ImportRun& batch, std::vector<message_sync::Incoming>& run, size_t& done);
  // One of them, parsed, which goes before the message is saved; throws CMAPIException when it
  // fails. keepText: its text is kept for a second try.
  void ImportOne(message_sync::ImportRun& batch, message_sync::Incoming& current,
                 std::unique_ptr<mail::Message> parsed, bool keepText);
  // The upload state after a hand-over of the text of save number saves: no longer waiting
  // (unless saved again since), an append under way that carried the read state read.
  void MarkHanded(IMessage* message, const CMapiBinary& entryId, bool read, LONG saves);
  // Read states changed here and the synchronisations asked for, both as they happened: an
  // answer to a synchronisation asked for before a change may predate it on the server.
  using SteadyTime = std::chrono::steady_clock::time_point;
  void NoteReadChange(IMessage* message);
  void NoteSyncRequest(const std::string& name, SteadyTime when);
  // When the synchronisation of the folder that the next answer belongs to was asked for
  // (taken off the list with take); asked: whether this process asked for it.
  SteadyTime SyncRequestOf(const std::string& name, bool take, bool* asked = nullptr);
  // Whether the read state of the message (local store entry ID) changed here after a
  // synchronisation asked for then; a change the answer covers is forgotten.
  bool ReadChangedSince(const std::vector<BYTE>& entryId, SteadyTime requested, bool forgetOlder);
  void UncountLocked(const std::vector<BYTE>& id);
  // Holds a save's entry ID in handing_ while its hand-over runs.
  class HandingClaim {
   public:
    HandingClaim(CSyncEngine* engine, std::vector<BYTE> id) : engine_(engine), id_(std::move(id)) {}
    HandingClaim(HandingClaim&& other) noexcept : engine_(std::exchange(other.engine_, nullptr)), id_(std::move(other.id_)) {}
    HandingClaim& operator=(HandingClaim&&) = delete;
    ~HandingClaim();

   private:
    CSyncEngine* engine_;  // null: another hand-over holds the ID
    std::vector<BYTE> id_;
  };
  // Nothing when a resumed hand-over meets one under way.
  std::optional<HandingClaim> ClaimHanding(const std::vector<BYTE>& id, bool resumed);
  // Messages deleted here whose server copy may still come: a synchronisation asked for before
  // the deletion reached the server may deliver it, and it must not come back as a new
  // message. Each folder keeps its own list (so a rename carries it and the folder's deletion
  // ends it), so that a restart in between changes nothing.
  struct DeletedAhead {
    std::string entryIdHex;        // the entry ID in the local store's form
    LONG uid = 0;                  // the copy's UID once known, else 0
    std::optional<LONG> validity;  // the folder's UIDVALIDITY the UID is one of; none while unknown
    // A deletion by entry ID is on its way: an answer of one of its uploads may still come with
    // another UID, so the line outlives its copy until the queue program tells the end.
    bool open = false;
  };
  using DeletedList = std::vector<DeletedAhead>;
  // The entry ID in the local store's form, as hex text; empty when it is not hex.
  std::string InnerHexOf(const std::string& entryIdHex);
  // Before the deletion goes to the queue program (uid: 0 while the copy's is not known; open:
  // one by entry ID goes too); then DeletionQueued says whether it went, and one that did not go
  // is forgotten.
  void NoteDeletedAhead(IMAPIFolder* folder, const std::string& entryIdHex, LONG uid, bool open = false);
  // The older copies (uids, a UID set) of the message entryIdHex, whose deletion has just been
  // queued: an answer to a synchronisation asked for before it may still deliver them, and they
  // must not come as messages of their own. A line each, apart from the message's own line.
  void NoteOlderCopiesGoing(IMAPIFolder* folder, const std::string& entryIdHex, const std::string& uids);
  // A UID given to a message this process is deleting: its copy goes by that UID as well.
  void DeleteCopyOfMessageGoing(IMAPIFolder* folder, const CMapiBinary& entryId, const char* folderName, LONG uid);
  // Deletes the copy of that UID in the server folder name, under folder's UIDVALIDITY.
  void DeleteCopyByUid(IMAPIFolder* folder, const std::string& name, LONG uid);
  // The server copies of a message that go with it, as the local store holds them now (an
  // object opened earlier may not know the latest): its UID (-1: none), the older copies still to
  // go (a UID set), and whether an upload of it may still be on its way, whose copy only the
  // queue program can find by the entry ID.
  struct ServerCopies {
    LONG uid = -1;
    std::string older;
    bool uploading = true;
  };
  ServerCopies StoredCopiesOf(IMessage* message);
  void DeletionQueued(IMAPIFolder* folder, const std::string& entryIdHex, bool queued);
  // The message of that entry ID when it still lies in folder (its local store form), else
  // empty. Asked only of entry IDs the queue program proved a server copy's text to be an upload
  // of: a header naming one proves nothing.
  std::vector<BYTE> UploadOfAMessageIn(IMAPIFolder* folder, const std::string& entryIdHex);
  // A copy of that message's newest upload (local store form): a message still without a UID
  // takes the copy's, as its append's answer would have given it (an answer without one never
  // comes); of one that holds another UID, the two copies keep one between them; one that is
  // going keeps as it is.
  void TakeUidOfUpload(const std::vector<BYTE>& message, const std::string& folder, LONG uid);
  // A copy of an older upload of that message: it goes once the message's newer copy is on
  // the server (at once when it is there already).
  void DropEarlierUpload(const std::vector<BYTE>& message, IMAPIFolder* folder, const std::string& name, LONG uid);
  // A UID of that validity given to the message id (local store form): a folder that does not
  // know its validity yet learns it; false (traced) when the folder knows another one.
  bool TakeValidityOfUid(const std::vector<BYTE>& id, const char* folderName, int uid, LONG validity);
  bool RecordUidInPlace(const std::vector<BYTE>& id, int uid, std::vector<BYTE>& parent);
  HRESULT RecordUid(const CMapiBinary& entryId, const std::vector<BYTE>& id, const char* folderName, int uid,
                    int uidValidity, std::vector<BYTE>& parentId);
  // Whether the copy of that entry ID (or, with none, of that UID) in folder is such a one; a
  // UID learnt is kept with it.
  bool WasDeletedAhead(IMAPIFolder* folder, const std::string& entryIdHex, LONG uid);
  // A line whose copy is gone: one still open forgets the copy's UID and waits for the end of
  // its deletion (true); any other goes.
  static bool KeepsForLaterAnswers(DeletedAhead& line);
  // At a folder's message list: the UIDs of such copies, which the folder does not lack. A copy
  // the list no longer holds is forgotten; one still there in the answer to a synchronisation
  // asked for after the deletion is deleted on the server again (in toDelete). A message whose
  // copy's UID is not known, or whose deletion by entry ID is still open, stays until
  // OnDeletionDone.
  std::set<LONG> SettleDeletedAhead(IMAPIFolder* folder, const std::set<LONG>& listed, SteadyTime requested, bool asked,
                                    std::string& toDelete);
  // The server refuses this user's deletions in folder: its copies are not deleted, and come
  // back as the server lists them.
  void ForgetDeletedAhead(IMAPIFolder* folder);
  // At the folder's UIDVALIDITY (known: the one it had): a UID holds only under the validity it
  // was given under; copies known by their entry ID stay.
  void NewValidityForDeletedAhead(IMAPIFolder* folder, LONG known, LONG validity);
  // The folder's list, and the folder it was read from (null when it has no entry ID); innerId:
  // the local store's entry ID when that folder is not the local store's own.
  struct FolderDeleted {
    ComPtr<IMAPIFolder> folder;
    std::vector<BYTE> innerId;
    DeletedList list;
    bool changed = false;
  };
  FolderDeleted& DeletedAheadOfLocked(IMAPIFolder* folder);
  HRESULT WriteDeletedAheadLocked(const FolderDeleted& held);
  // Writes the lists changed, and lets them go unless deletions go together.
  void FinishDeletedAheadLocked();
  // Stores of older versions kept one list for the whole store: its lines go to their folders.
  void TakeOverStoreListLocked();
  static DeletedList ParseDeletedAhead(const std::string& text, std::vector<std::string>* names = nullptr);
  static std::string DeletedAheadText(const DeletedList& list);
  // Moves whose deletion waits for the new copy (MovedCopies.cpp). The new copy (local store
  // form) that a move on this thread made of the message (entry ID hex), when it goes to the
  // server, now or once its folder is back; else empty.
  std::vector<BYTE> NewCopyOf(const std::string& entryIdHex);
  // The server copies uids (a UID set of validity) of the message entryIdHex, moved out of
  // folder, go once its new copy is on the server (at once when it is there already).
  void WaitForNewCopy(IMAPIFolder* folder, const std::string& entryIdHex, const std::string& uids, LONG validity,
                      const std::vector<BYTE>& newCopy);
  // The message goes from its folder: what earlier moves left waiting for it goes on waiting
  // for its new copy, or, with none, goes now.
  void PassOnMovesWaiting(IMessage* message, const std::vector<BYTE>& newCopy);
  // The message (local store form) has its copy on the server: the copies it waited for go.
  void ReleaseMovesOf(const std::vector<BYTE>& message);
  // Adds lines of PR_IMAPSTORE_MOVED_FROM to the message; false (nothing written) when its
  // copy is on the server already, or the store cannot tell.
  bool AddMovedFrom(const std::vector<BYTE>& message, const std::string& lines);
  // The deletions of the copies that the lines name (PR_IMAPSTORE_MOVED_FROM) go to the server.
  void SendMovesWaiting(const std::string& lines);
  // At a folder's message list: the UIDs of its copies that wait for a move's new copy, which
  // the folder does not lack; those the list no longer holds, and those of another UIDVALIDITY,
  // are forgotten.
  std::set<LONG> SettleMovesWaiting(IMAPIFolder* folder, const std::set<LONG>& listed);
  // A new copy that will not go to the server: the copies its moves (the lines of its
  // PR_IMAPSTORE_MOVED_FROM) left waiting stay on the server and show in their folders again.
  // The folders (the local store's entry IDs), whose synchronisation brings them.
  std::vector<std::vector<BYTE>> GiveUpMoves(const std::string& lines);
  // The path here (UTF-8) of the folder where the server still has a message moved away, by
  // those lines; empty when its copies there went.
  std::string ServerPlaceOfMove(const std::string& lines);
  // The items of a folder of the local store (those refused, or all), told by where the server
  // has them (UTF-8); count: how many.
  std::string WhereItemsAre(IMAPIFolder* folder, bool refusedOnly, size_t* count);
  // The folder's synchronisation, asked for even when it was the one asked for last.
  void AskForSync(IMAPIFolder* folder);
  // A message that could not be handed on keeps the link to its server copy.
  void KeepServerCopy(IMessage* message);
  // The entry IDs of the messages marked waiting in folder and below.
  void FindWaitingSaves(IMAPIFolder* folder, std::vector<std::vector<BYTE>>& out);
  void NotifyNewMailFor(IMAPIFolder* folder, IMessage* message);
  // Deletes every message of a folder, in the local store only.
  void EmptyFolderContents(IMAPIFolder* folder);
  // Deletes the local folders of the missing names (inner store only), subfolders first;
  // seenBefore: the names of the previous list.
  void DeleteMissingFolders(const std::vector<std::string>& serverNames, const std::set<std::string>& seenBefore);
  // Why the tree of a folder the server no longer lists must stay; empty when it may go.
  std::string KeepReason(IMAPIFolder* folder, const std::set<std::string>& seenBefore, int depth);
  // K_FOLDER_TREE_CHANGES of the store, and its count raised by one before the tree here changes.
  LONG FolderTreeChanges();
  void NoteFolderTreeChange();
  // Asks the queue for the folder list, with the count of changes so far in the asker's bits.
  HRESULT AskForFolderList(int flags);
  // A local folder of a selectable server folder (the inner store's) that went offline because
  // the server did not have it comes back online: the copies of the old server folder's
  // messages go, and the items that never went to the server go up into the new one. The
  // caller saves the folder.
  void BringBackFolder(IMAPIFolder* folder, const std::string& name);
  // An entry ID in the local store's form, and in the form the store's face takes.
  std::vector<BYTE> InnerFormOf(const SBinary& entryId);
  std::vector<BYTE> FaceFormOf(const SBinary& entryId);
  // Opens an entry (MAPI_BEST_ACCESS) by an entry ID in either form: in the local store, or
  // through the store's face.
  HRESULT OpenInnerEntry(const SBinary& entryId, LPUNKNOWN* out);
  HRESULT OpenFaceEntry(const SBinary& entryId, LPUNKNOWN* out);

  SyncHost& host_;
  COutputReader output_{host_};

  // Shared with the thread, which outside a pass uses nothing else of the engine but the
  // held contents table below, which it lets go of as it ends.
  struct PopState;
  std::shared_ptr<PopState> pop_;
  std::unique_ptr<Thread> popThread_;  // set once, by the start
  std::mutex joinLock_;

  // The contents table incoming messages are looked up in.
  message_sync::HeldContents importContents_;

  // An entry whose handler failed: its identity and how often.
  std::string failedEntry_;
  int failedTries_ = 0;

  // The local store's PR_IPM_SUBTREE_ENTRYID, read once: every save names its folder by it.
  std::mutex ipmRootLock_;
  std::vector<BYTE> ipmRootId_;

  mutable std::mutex pendingLock_;
  std::set<std::string> pendingFolders_;
  mutable std::mutex lastSyncLock_;
  std::string lastSyncFolder_;
  ULONGLONG lastSyncTime_ = 0;

  // Saves waiting to be handed on. unhanded_ counts the marks this process made and has not
  // handed on yet (counted_: those whose entry IDs are known); waitingSaves_ are the saves whose
  // hand-over failed; handing_ are the saves being handed on now; handedHere_ the messages this
  // process handed on whose answer has not come (a refusal of an earlier process's hand-over is
  // no news: this process tries again, and tells what it meets).
  std::mutex waitingLock_;
  int storeSaysWaiting_ = -1;  // the store's PR_IMAPSTORE_UPLOADS_WAITING as last written here
  long unhanded_ = 0;
  bool earlierHandedOn_ = false;
  std::set<std::vector<BYTE>> counted_, waitingSaves_, handing_, handedHere_;

  std::mutex readLock_;
  std::map<std::vector<BYTE>, SteadyTime> readChanges_;
  std::map<std::string, std::deque<SteadyTime>> syncRequests_;
  const SteadyTime started_ = std::chrono::steady_clock::now();

  // When this process queued its deletions (by entry ID): a time point's maximum while the
  // deletion is on its way; an ended process's deletions are not here and count as older than
  // anything asked for now.
  std::mutex deletedLock_;
  std::map<std::string, SteadyTime> deletedHere_;
  bool storeListTaken_ = false;
  // While deletions go together: the folders' lists as they stand (by the folder's entry ID),
  // written to the store at their end; else only the one in use.
  int deletionsTogether_ = 0;
  std::map<std::string, FolderDeleted> heldDeletedAhead_;
  // Around the folders' lists of copies waiting for a move's new copy (read, changed, written).
  std::mutex movesLock_;
  // Moves under way on any thread: a move's new copy learns where its old copies wait only after
  // its own save, which may already have been refused.
  std::mutex movingLock_;
  std::condition_variable movesEnded_;
  int movesUnderWay_ = 0;
  // The move under way on this thread, if any (the innermost).
  static thread_local MoveTogether* moving_;

  // By folder: the UIDs of its notices as last read or written, so that an incoming batch
  // touches the folder's notices only when one of its messages has one.
  std::mutex leftLock_;
  std::map<std::string, std::set<LONG>> leftUids_;

  std::atomic<bool> resending_{false};
  std::atomic<bool> folderListWaiting_{false};
  std::atomic<bool> passwordAsked_{false};
  // K_FOLDER_TREE_CHANGES when this session last asked for a folder list, -1 before.
  std::atomic<LONG> treeChangesAsked_{-1};
  std::atomic<bool> restarted_{false};
  std::atomic<ULONG> pollPasses_{0};
  std::mutex defaultKindsLock_;

  static constexpr const char* kLogonFailure = "logon\n";
  struct Failure {
    std::string key, text;
    std::set<QueueWork> waiting;  // a queue failure's work not handed over yet
  };
  mutable std::mutex failuresLock_;
  std::vector<Failure> failures_;  // standing, the one reported last last
  ULONG reports_ = 0;
  std::map<std::string, std::chrono::steady_clock::time_point> told_;
};
