// The per-store engine of the queue program: one thread that takes the head entry of the
// store's input queue, turns it into a command object, runs it over the worker's own IMAP
// connection and removes the entry or keeps it for another try. The worker decides when to
// connect, logs in, remembers whether it is online, and offers connection services (tests,
// direct connections) to the program's main thread.
//
// Threads: the worker thread runs the queue; the main thread sets settings, asks for
// connections and tests. Settings texts are guarded by a lock of their own and handed out as
// copies (they are changed under the worker lock too); state, last try, stay-online and the
// delimiter are atomics. Connection attempts of
// the thread, ConnectNow, Start and Stop are serialised by the worker lock. List operations
// on the store take the store lock only for the operation itself. The synchronous operations
// and SendSmtp may come from threads of their own: they hold the worker's gate (Gate()),
// which Stop closes, waiting for them, before the worker goes; the sends' waits for their
// server are cut first.
#pragma once

#include "imapclient/Imap4Client.h"
#include "platform/win/sync.h"
#include "queue/CDXMMapstore.h"
#include "queue/QueueWorkerLink.h"
#include "queue/contract/DravixLib.h"
#include "queue/worker/RefusedLogin.h"

class CKSMTPSession;

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class CKmailppCommand;

class QueueWorker : public QueueWorkerLink {
 public:
  // Seconds, as C time(); tests replace it so that the 60-second wait passes at once.
  using Clock = std::function<std::time_t()>;
  // The tray dialog's status refresh (it only tries its own lock, so it never blocks).
  using StatusCallback = std::function<void(QueueWorker&)>;

  static constexpr int kImapPort = 143;
  static constexpr int kImapsPort = 993;
  static constexpr std::time_t kRetrySeconds = 60;
  static constexpr DWORD kPassPauseMs = 50;
  // A connection or command that has waited this long for its server without a byte is told
  // as one whose server does not answer (ConnectionState), while it goes on waiting.
  static constexpr int kSilentSeconds = 10;
  // How long a trial connection (CanConnect, TrialConnect) waits for the greeting.
  static constexpr int kTrialConnectSeconds = 5;

  // How passes follow each other. Pipelined: a pass that carried out its command is followed
  // by the next at once (the pause comes only after a pass that did no work), a folder still
  // selected on the connection is not selected again for a command that needs none of its
  // fresh counters, and a synchronisation keeps several searches and fetches in flight.
  // Lockstep: one IMAP command at a time, a SELECT before every folder command and the pause
  // after every pass; kept so that both can be run on the same work and compared.
  enum class PassMode { Pipelined, Lockstep };

  // The counters of the SELECT that opened the folder still selected on the worker's connection;
  // selection is the client's number for that selection (Imap4Client::selection).
  struct SelectedFolder {
    std::uint64_t selection = 0;
    std::uint32_t uidValidity = 0, uidNext = 0, exists = 0, recent = 0;
  };

  // A message of a folder's flag listing: its UID and the server's flags.
  using ListedFlags = std::pair<std::uint32_t, std::vector<std::string>>;
  // A folder's last flag listing with the counters of the selection it was made in. Where the
  // server keeps mod-sequences, the same UIDVALIDITY, UIDNEXT, EXISTS and HIGHESTMODSEQ mean
  // the same messages with the same flags.
  struct FolderListing {
    std::uint32_t uidValidity = 0, uidNext = 0, exists = 0;
    std::uint64_t modSeq = 0;
    std::vector<ListedFlags> messages;
  };

  QueueWorker();
  ~QueueWorker() override;
  QueueWorker(const QueueWorker&) = delete;
  QueueWorker& operator=(const QueueWorker&) = delete;

  // ---- settings ----
  // Index 0: IMAP (and a reconnect entry when the thread runs); index 1: SMTP. Returns 0.
  int SetServer(const char* server, const char* user, const char* password, int flags, int index);
  // Replaces the IMAP settings at once and lets an offline worker try again right away.
  void SetImapCredentials(const char* server, const char* user, const char* password, int flags) override;
  // Sends one message at once on the calling thread (QueueWorkerSmtp.cpp).
  QueueSmtpError SendSmtp(const char* from, const char* toList, const char* message, std::string& errorText) override;
  SmtpWait SmtpWaiting() const override;
  // Ends a rest taken with an empty input queue (any thread).
  void InputQueued() override;
  void QueueReconnect();
  // A worker offline until its next try tries again at once (its server was seen answering).
  void RetryNow();
  std::string ServerName(int index) const;
  std::string UserName(int index) const;
  std::string Password(int index) const;
  int LogonFlags(int index) const;
  std::string StoreID() const;
  void SetStoreID(std::string id);
  // Takes ownership of the store's queue store file.
  void SetStore(std::unique_ptr<CDXMMapstore> store);
  CDXMMapstore* Store() const { return store_.get(); }
  Imap4Client& Client() { return client_; }

  // -1 not connected (try at the next chance), 0 offline (wait), 1 online.
  int IsOnline() const { return state_.load(); }
  bool StayOnline() const { return stayOnline_.load() != 0; }
  void SetStayOnline(bool on) { stayOnline_.store(on ? 1 : 0); }
  // -1 ask, 0 strict, 1 relaxed ("Ignore Cert Errors" at construction).
  int CertificateMode() const { return certificateMode_; }
  std::time_t LastTry() const { return lastTry_.load(); }
  // Since when the worker has been offline (its state 0 the last time it was set, whatever
  // came between tries); 0 once it is online again or before it first failed.
  std::time_t OfflineSince() const { return offlineSince_.load(); }
  // The last failure that keeps the queue waiting, in words: a failed connection or login, or
  // a command kept for another try; empty once a login or a command succeeds.
  std::string LastError() const;
  HRESULT ConnectionState(int& state, int& offlineSeconds, int& unreachable, std::string& lastError) const override;
  std::uint64_t BytesMoved() const override { return client_.bytesMoved(); }

  void SetPassMode(PassMode mode) { passMode_.store(mode); }
  PassMode Mode() const { return passMode_.load(); }
  // The pause after a pass (kPassPauseMs unless set). A pause taken with the input queue empty
  // ends early when an entry is queued (Pipelined only); one taken while the head entry is held
  // back (offline, a kept or failed command) runs its full length.
  void SetPassPause(DWORD milliseconds) { passPause_.store(milliseconds); }
  // The worker thread's own: read and written by the commands it runs.
  SelectedFolder& Selected() { return selected_; }
  // The "Message Size Limit MB" setting in bytes as it stands now, no more than a message can
  // be: a larger message stays on the server. Read again for each command that fetches, so that
  // a changed setting holds from the next synchronisation on; the client's spool passes over a
  // larger message from then on (the worker's thread only).
  std::uint64_t FetchLimit();

  void SetClock(Clock clock);
  std::time_t Now() const;
  void SetStatusCallback(StatusCallback callback);

  // ---- thread ----
  // 0 started; -1 when a thread exists already or cannot be created.
  int Start();
  // Ends the thread after its current pass, then closes the store.
  void Stop();
  bool Running() const { return running_.load(); }

  // ---- connections ----
  // A QueueImapError: 0 connected, 1 no greeting, 2 connection failed, 3 certificate, 4 TLS.
  // why: the words for a failure the client's own error does not tell (no STARTTLS offered).
  int Connect(const std::string& server, int flags, Imap4Client& client, std::string* why = nullptr);
  // 0 logged in; E_IMAP_LOGON_FAILED when the server refused it (NO or BAD), E_IMAP_TIMEOUT
  // when its answer did not come in time, E_IMAP_CONNECTION_ERROR when the exchange failed
  // otherwise. The connection is closed on failure.
  int Login(const std::string& user, const std::string& password, int method, Imap4Client& client);
  int GoOffline(bool wait);
  char HierarchyDelimiter(bool refresh);
  bool ConnectNow(bool force, int* code);
  bool CanConnect();
  // The connection CanConnect tries, with the given settings, on a client of its own.
  static bool TrialConnect(const std::string& server, int flags);
  int TestImapCredentials(std::u16string_view server, std::u16string_view user,
                          std::u16string_view password, int flags, std::string* text);
  // The SMTP connection a send makes, up to its login, with the given settings (UTF-8, flags
  // the SMTP flags word): a QueueImapError (0 passed, E_IMAP_OFFLINE nothing answered) and,
  // when it did not pass, why.
  static int TestSmtpServer(const std::string& server, const std::string& user, const std::string& password, int flags,
                            std::string* text);
  bool OpenDirectConnection(Imap4Client& client);
  // The reconnect command: under the worker lock, closes an open connection (no LOGOUT), then
  // connects and logs in with the IMAP settings; 0 or the QueueImapError. The state and the
  // delimiter stay as they are.
  int Reconnect();

  // ---- synchronous folder operations (DirectOps.cpp), each on a connection of its own ----
  HRESULT SubscribeDirect(const char* folder, bool subscribe) override;
  HRESULT SetAclDirect(const char* folder, const char* user, const char* rights, bool remove) override;
  HRESULT GetAclDirect(const char* folder, std::string& acls) override;
  HRESULT GetFolderStatusDirect(bool hierarchical, bool quick, std::string& status) override;

  // ---- what the selections found (any thread) ----
  // A command of that folder entry ID selected its folder and found this many messages.
  void NoteFolderCount(const std::string& folderEntryId, std::uint32_t exists);
  int FolderCount(const std::string& folderEntryId) const override;

  // ---- the free/busy trigger (FreeBusy.cpp), on the worker's thread ----
  // GET of path on the IMAP server's host; 0 when the request was sent, else -1.
  int TriggerFreeBusy(const std::string& path);

  // ---- the input queue ----
  bool HasPendingCommand();
  int QueuedChanges() override;
  bool HeadMayRun() const override { return state_.load() == 1; }
  void DropHeadCommand();
  // The head entry, of which no command can be made, goes to a file beside the store file
  // (or, when none can be written, is dropped); either way the provider is told once.
  void KeepHeadAside();
  // The look at the server's folders that a logon asks for changes nothing there, and with a
  // far server it takes long: a mail put here meanwhile goes up before it, not after. Moves a
  // folder list at the head of the queue behind the first upload that waits.
  void LetUploadPass();
  // The command for the head entry; null when the queue is empty, when the entry has no
  // command, or when its command is not available in this build yet. *unrunnable is set for
  // an entry that can never run (no command for its code, or unreadable items).
  std::unique_ptr<CKmailppCommand> CreateCommand(bool* unrunnable = nullptr);
  // The commands of the entries right behind the head, in order, up to limit; they stop at
  // an entry that has no command. Only this thread removes entries other than by the head,
  // so they stay where they are while the head runs.
  std::vector<std::unique_ptr<CKmailppCommand>> CommandsBehindHead(std::size_t limit);
  // Removes the count entries behind the head, carried out with it.
  void DropBehindHead(std::uint32_t count);
  void DropTokenAnswers();
  // Removes the output entries that stale says are stale (under the store lock).
  void DropOutput(const std::function<bool(const CDXlist& entry)>& stale);
  // True while the head entry runs again after a try that failed or was cut short: the
  // server may hold part of that try's effect. A new worker counts its first head as such: a
  // program that ended may have been in the middle of it.
  bool HeadIsRetry() const { return headRetry_.load(); }
  // A copy that one search found for an append queued further back: own when it is a copy of
  // the text in that append's entry, else of a text kept in OwnCopies.
  struct KnownCopy {
    std::uint32_t uid;
    bool own;
  };
  // Copies by entry ID that one search found for appends queued further back, valid while the
  // folder stays selected (selection as the client numbers it): an append takes its own list
  // once (empty for none); false when none was kept for it.
  bool TakeKnownCopies(std::uint64_t selection, const std::string& entryId, std::vector<KnownCopy>* copies);
  void KeepKnownCopies(std::uint64_t selection, std::unordered_map<std::string, std::vector<KnownCopy>> copies);
  // The folder's last listing by its name on the server, or null (the worker's thread only).
  const FolderListing* KnownListing(const std::string& folder) const;
  void KeepListing(const std::string& folder, FolderListing listing);
  // The UIDNEXT up to which a synchronisation of this program brought the folder's new messages
  // under that UIDVALIDITY (0 when none did): a second one asked for with the same older state
  // (the folder looked at again while its mail came) starts there instead of bringing them
  // again. The worker's thread only.
  std::uint32_t FetchedThrough(const std::string& folder, std::uint32_t uidValidity) const;
  void NoteFetchedThrough(const std::string& folder, std::uint32_t uidValidity, std::uint32_t uidNext);

  // The appends of a batch the server refused go one by one until each has run: together,
  // the message it refused would fail every later batch that carried it. TakeAlone answers
  // for the head, once.
  void KeepAlone(const std::string& entryId) { alone_.insert(entryId); }
  bool IsAlone(const std::string& entryId) const { return alone_.count(entryId) != 0; }
  bool TakeAlone(const std::string& entryId) { return alone_.erase(entryId) != 0; }

  // One pass of the thread's loop (public so that tests can drive it without a thread); true
  // when it carried out a command, so that the next may follow at once.
  bool RunPass();

 private:
  void Run();
  // Ends the waits of the SMTP sends under way, and of every later one, at once
  // (QueueWorkerSmtp.cpp).
  void CutSmtpSends();
  // Connect and login with the IMAP settings; 0 or the QueueImapError. Worker lock held.
  int ConnectAndLogin();
  // Connects client and logs it in with the IMAP settings; 0 or the QueueImapError. Settings
  // the server refused are never offered again: E_IMAP_LOGON_FAILED without a connection.
  int LogInWithSettings(Imap4Client& client, std::string* why);
  RefusedLogin::Credentials ImapCredentials() const;
  RefusedLogin::Credentials ImapCredentialsLocked() const;
  // Whether the IMAP settings as they stand are the ones the server refused.
  bool SettingsRefused();
  // "SERVER refused the login of USER: its words", of the refusal that stands.
  std::string RefusedLoginText();
  // New IMAP settings (settings lock held): a refusal of other ones no longer stands.
  void CredentialsChanged(const RefusedLogin::Credentials& before);
  void WriteLoginFailure(int code, const std::string& text);
  // After a command: how its connection fared (the thread only).
  void NoteConnectionOutcome();
  void UpdateStatus();
  // unreachable: the QueueImapError of the failed connection or login that puts it offline.
  void SetState(int state, int unreachable = E_IMAP_NO_ERROR);
  void SetLastError(std::string text);
  // A failed connection or login in words, from what client holds of it: the server by its
  // address and port (flags: the IMAP flags word, whose SSL gives the standard port), the
  // client's own words for the cause of a failed connection (why: Connect's, when it gave any),
  // the server's for a refused login.
  static std::string LoginFailureText(int code, const std::string& server, int flags, const std::string& user,
                                      Imap4Client& client, const std::string& why);
  // "the IMAP server HOST:PORT does not answer".
  static std::string SilentServerText(const std::string& server, int flags);
  // The QueueImapError that keeps the worker offline after a failed connection or login: a
  // wait that ran out is a server that does not answer (E_IMAP_TIMEOUT), whatever step it was.
  static int Unreachability(int code, const Imap4Client& client);

  mutable CriticalSection lock_;
  // Guards the settings texts alone, so that reading them never waits for a connection attempt.
  mutable std::mutex settingsLock_;
  // Held by the thread while a command runs and its answers are read. Other threads only
  // try it: they never log out or connect the client under a command.
  CriticalSection commandLock_;
  // Keeps the large messages of the client's FETCH answers as body files of the store.
  class BodyFileSpool : public Imap4LiteralSpool {
   public:
    explicit BodyFileSpool(QueueWorker& worker) : worker_(worker) {}
    std::string keep(const std::function<bool(int fd)>& fill) override;

   private:
    QueueWorker& worker_;
  };
  BodyFileSpool spool_{*this};
  Imap4Client client_;
  std::unique_ptr<CDXMMapstore> store_;
  std::string stopEventName_;
  Thread thread_;
  std::shared_ptr<Event> stopEvent_;
  // Auto-reset; set by InputQueued, cleared before each pass so that only input queued after
  // the pass looked at the queue ends the rest.
  std::shared_ptr<Event> wakeEvent_ = Event::Create(false, false);
  std::atomic<bool> running_{false};

  std::string imapServer_, imapUser_, imapPassword_;
  int imapFlags_ = 0;
  // The IMAP settings the server refused last (under the settings lock), whether the provider
  // was told of the refusal that stands (the thread, under lock_), and whether the settings as
  // they stand have logged in once.
  RefusedLogin refused_;
  bool refusalTold_ = false;
  std::atomic<bool> proven_{false};
  // Logins with settings not proven yet go one at a time (the worker's and the synchronous
  // operations'), so that a refused password is offered once, not once per connection.
  std::timed_mutex loginLock_;
  std::string smtpServer_, smtpUser_, smtpPassword_;
  int smtpFlags_ = 0;
  std::string storeId_;

  std::atomic<int> state_{-1};
  std::atomic<int> stayOnline_{1};
  int certificateMode_ = -1;
  std::atomic<std::time_t> lastTry_{0};
  std::atomic<std::time_t> offlineSince_{0};
  // While offline because the server could not be reached: why (a QueueImapError), else 0.
  std::atomic<int> unreachable_{E_IMAP_NO_ERROR};
  mutable std::mutex lastErrorLock_;
  std::string lastError_;
  std::string connectWhy_;  // Connect's words for the last failed login, under lock_
  std::atomic<char> delimiter_{0};
  std::atomic<bool> headRetry_{true};
  // Whether a command ended with the connection of the last login still up, and how many
  // connections in a row failed before one did. Written by the thread, and by a tray login
  // only while it holds the command lock as well.
  bool servedSinceLogin_ = false;
  int failedAfterLogin_ = 0;

  std::atomic<PassMode> passMode_{PassMode::Pipelined};
  // The last selection's EXISTS of each folder, by its folder entry ID: read by other threads
  // while a synchronisation shows how far it has come.
  mutable std::mutex countsLock_;
  std::unordered_map<std::string, std::uint32_t> folderCounts_;
  std::atomic<DWORD> passPause_{kPassPauseMs};
  SelectedFolder selected_;
  std::uint64_t knownCopiesSelection_ = 0;
  std::unordered_map<std::string, std::vector<KnownCopy>> knownCopies_;
  std::unordered_set<std::string> alone_;
  std::unordered_map<std::string, FolderListing> listings_;
  std::unordered_map<std::string, std::pair<std::uint32_t, std::uint32_t>> fetchedThrough_;  // validity, UIDNEXT

  Clock clock_;
  StatusCallback status_;
  // The SMTP sends under way (each on its caller's thread), for SmtpWaiting and for Stop, which
  // cuts them (smtpCut_: and any that starts after).
  mutable std::mutex smtpLock_;
  std::vector<CKSMTPSession*> smtpSends_;
  bool smtpCut_ = false;
};
