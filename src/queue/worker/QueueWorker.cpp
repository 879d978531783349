#include "queue/worker/QueueWorker.h"

#include "platform/win/codepage.h"
#include "queue/QueueEntries.h"
#include "queue/commands/CKFolderCmd.h"
#include "queue/commands/CKmailppCommand.h"
#include "queue/contract/ServerAddress.h"
#include "queue/worker/CommandFactory.h"
#include "settings/Settings.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

namespace {

// A fetched message larger than the setting's limit is passed over before any of it is kept. No
// limit goes beyond the largest message an IMAP server can announce.
std::uint64_t MessageLimit() {
  return std::min(static_cast<std::uint64_t>(ReadRegistryDword(settings::kMessageSizeLimit)) << 20,
                  Imap4ResponseReader::kLargestMessage);
}

// The text of the first "NO" among the client's answers to its last command.
std::string RefusalText(Imap4Client& client) {
  int count = client.numResponses();
  for (int i = 0; i < count; ++i) {
    Imap4Response* r = client.response(i);
    if (r != nullptr && r->isNamed("NO")) return static_cast<Imap4TextResponse*>(r)->text();
  }
  return "unknown error";
}

}  // namespace

QueueWorker::QueueWorker() {
  if (ReadRegistryFlag(settings::kIgnoreCertErrors)) certificateMode_ = 1;
}

QueueWorker::~QueueWorker() { Stop(); }

// ---------------------------------------------------------------------------------------
// Settings

int QueueWorker::SetServer(const char* server, const char* user, const char* password, int flags, int index) {
  CriticalSectionLock lock(lock_);
  auto text = [](const char* s) { return std::string(s != nullptr ? s : ""); };
  {
    std::lock_guard settings(settingsLock_);
    if (index == 1) {
      smtpServer_ = text(server);
      smtpUser_ = text(user);
      smtpPassword_ = text(password);
      smtpFlags_ = flags;
    } else if (index == 0) {
      const RefusedLogin::Credentials before = ImapCredentialsLocked();
      imapServer_ = text(server);
      imapUser_ = text(user);
      imapPassword_ = text(password);
      imapFlags_ = flags;
      CredentialsChanged(before);
    }
  }
  if (index == 0 && running_.load()) QueueReconnect();
  return 0;
}

void QueueWorker::SetImapCredentials(const char* server, const char* user, const char* password, int flags) {
  CriticalSectionLock lock(lock_);
  {
    std::lock_guard settings(settingsLock_);
    const RefusedLogin::Credentials before = ImapCredentialsLocked();
    imapServer_ = server != nullptr ? server : "";
    imapUser_ = user != nullptr ? user : "";
    imapPassword_ = password != nullptr ? password : "";
    imapFlags_ = flags;
    CredentialsChanged(before);
  }
  // Past the wait even within the same second.
  lastTry_.fetch_sub(kRetrySeconds + 1);
  InputQueued();
}

void QueueWorker::CredentialsChanged(const RefusedLogin::Credentials& before) {
  const RefusedLogin::Credentials now = ImapCredentialsLocked();
  if (now == before) {
    // The same ones given again (a prompt answered with the password refused): not tried, but
    // the provider is told once more, so that it asks again.
    if (refused_.Matches(now)) refusalTold_ = false;
    return;
  }
  proven_.store(false);
  if (refused_.Matches(now)) {
    refusalTold_ = false;
    return;
  }
  // A refusal of other settings no longer holds the queue: these are tried at the next chance.
  if (state_.load() == 0 && unreachable_.load() == E_IMAP_LOGON_FAILED) {
    unreachable_.store(E_IMAP_NO_ERROR);
    state_.store(-1);
  }
}

void QueueWorker::RetryNow() {
  if (state_.load() != 0) return;
  lastTry_.fetch_sub(kRetrySeconds + 1);
  InputQueued();
}

std::uint64_t QueueWorker::FetchLimit() {
  const std::uint64_t limit = MessageLimit();
  client_.setLiteralSpool(&spool_, CKFolderCmd::kBodyFileThreshold, limit);
  return limit;
}

void QueueWorker::QueueReconnect() {
  if (!store_) return;
  CDXlist entry = MakeReconnectEntry();
  {
    StoreLock lock(store_->Lock());
    store_->InQueue().Add(entry);
  }
  InputQueued();
}

void QueueWorker::InputQueued() { wakeEvent_->Set(); }

std::string QueueWorker::ServerName(int index) const {
  std::lock_guard settings(settingsLock_);
  return index == 1 ? smtpServer_ : imapServer_;
}

std::string QueueWorker::UserName(int index) const {
  std::lock_guard settings(settingsLock_);
  return index == 1 ? smtpUser_ : imapUser_;
}

std::string QueueWorker::Password(int index) const {
  std::lock_guard settings(settingsLock_);
  return index == 1 ? smtpPassword_ : imapPassword_;
}

RefusedLogin::Credentials QueueWorker::ImapCredentialsLocked() const {
  return {imapServer_, imapUser_, imapPassword_, imapFlags_};
}

RefusedLogin::Credentials QueueWorker::ImapCredentials() const {
  std::lock_guard settings(settingsLock_);
  return ImapCredentialsLocked();
}

bool QueueWorker::SettingsRefused() {
  std::lock_guard settings(settingsLock_);
  return refused_.Matches(ImapCredentialsLocked());
}

std::string QueueWorker::RefusedLoginText() {
  std::lock_guard settings(settingsLock_);
  return imapServer_ + " refused the login of " + imapUser_ + ": " + refused_.Text();
}

int QueueWorker::LogonFlags(int index) const {
  std::lock_guard settings(settingsLock_);
  return index == 0 ? imapFlags_ : index == 1 ? smtpFlags_ : 0;
}

std::string QueueWorker::StoreID() const {
  std::lock_guard settings(settingsLock_);
  return storeId_;
}

void QueueWorker::SetStoreID(std::string id) {
  std::lock_guard settings(settingsLock_);
  storeId_ = std::move(id);
}

void QueueWorker::SetStore(std::unique_ptr<CDXMMapstore> store) {
  store_ = std::move(store);
  if (store_) {
    std::lock_guard settings(settingsLock_);
    refused_.Load(store_->FileName() + ".refused");
  }
  // Only an entry the file held when this program took it can have been under way in one that
  // ended (an entry leaves the file only once done); one queued since has never been tried. A
  // first append taken for a retry searches the whole folder for an earlier copy.
  bool held = false;
  if (store_ && store_->IsOpen()) {
    StoreLock lock(store_->Lock());
    held = store_->InQueue().Count() > 0;
  }
  headRetry_.store(held);
  // A full disk that an earlier run met and nobody heard of is history: the command that met it
  // is still queued, runs again now and tells it again if the disk is still full. Told now, it
  // would fail the next logon of the store, room or not.
  if (store_ && store_->IsOpen())
    DropOutput([](const CDXlist& entry) {
      return entry.Count() >= 4 && entry.GetData(0).AsInt() == DX_OUT_GENERAL_ERROR &&
             entry.GetData(3).AsInt() == E_IMAP_DISK_FULL;
    });
}

std::string QueueWorker::BodyFileSpool::keep(const std::function<bool(int fd)>& fill) {
  if (!worker_.store_) {
    errno = EBADF;
    return {};
  }
  return worker_.store_->WriteBodyFile(fill);
}

void QueueWorker::SetClock(Clock clock) { clock_ = std::move(clock); }

std::time_t QueueWorker::Now() const { return clock_ ? clock_() : std::time(nullptr); }

void QueueWorker::SetStatusCallback(StatusCallback callback) { status_ = std::move(callback); }

void QueueWorker::NoteFolderCount(const std::string& folderEntryId, std::uint32_t exists) {
  if (folderEntryId.empty()) return;
  std::lock_guard hold(countsLock_);
  folderCounts_[folderEntryId] = exists;
}

int QueueWorker::FolderCount(const std::string& folderEntryId) const {
  std::lock_guard hold(countsLock_);
  auto found = folderCounts_.find(folderEntryId);
  return found == folderCounts_.end() ? -1 : static_cast<int>(std::min<std::uint32_t>(found->second, INT32_MAX));
}

void QueueWorker::UpdateStatus() {
  if (status_) status_(*this);
}

void QueueWorker::SetState(int state, int unreachable) {
  // A server that answers without greeting may only be slow: it is no unreachable one.
  const bool refused = unreachable == E_IMAP_CONNECTION_FAILED || unreachable == E_IMAP_CERTIFICATE_ERROR ||
                       unreachable == E_IMAP_TLS_FAILED || unreachable == E_IMAP_LOGON_FAILED ||
                       unreachable == E_IMAP_TIMEOUT || unreachable == E_IMAP_CONNECTION_ERROR;
  unreachable_.store(state == 0 && refused ? unreachable : E_IMAP_NO_ERROR);
  state_.store(state);
  if (state == 1) {
    offlineSince_.store(0);
  } else if (state == 0) {
    std::time_t none = 0;
    offlineSince_.compare_exchange_strong(none, Now());
  }
}

void QueueWorker::SetLastError(std::string text) {
  std::lock_guard hold(lastErrorLock_);
  lastError_ = std::move(text);
}

std::string QueueWorker::LastError() const {
  std::lock_guard hold(lastErrorLock_);
  return lastError_;
}

HRESULT QueueWorker::ConnectionState(int& state, int& offlineSeconds, int& unreachable, std::string& lastError) const {
  unreachable = unreachable_.load();
  state = state_.load();
  const std::time_t since = offlineSince_.load();
  offlineSeconds = state == 0 && since != 0 ? static_cast<int>(std::clamp<std::time_t>(Now() - since, 0, INT32_MAX)) : 0;
  lastError = LastError();
  // Told while the connection or the command still waits: its own time-out comes far later.
  if (const int silent = client_.silentSeconds(); silent >= kSilentSeconds) {
    unreachable = E_IMAP_TIMEOUT;
    offlineSeconds = 0;
    lastError = SilentServerText(ServerName(0), LogonFlags(0)) + " (nothing for " + std::to_string(silent) + " s)";
  }
  return S_OK;
}

std::string QueueWorker::SilentServerText(const std::string& server, int flags) {
  return "the IMAP server " +
         ServerAddressText(ServerEndpoint(server, (flags & DX_SECURITY_SSL) != 0 ? kImapsPort : kImapPort)) +
         " does not answer";
}

int QueueWorker::Unreachability(int code, const Imap4Client& client) {
  return code != E_IMAP_NO_ERROR && client.errorCode() == CLIENT_ERROR_TIMED_OUT ? E_IMAP_TIMEOUT : code;
}

std::string QueueWorker::LoginFailureText(int code, const std::string& server, int flags, const std::string& user,
                                          Imap4Client& client, const std::string& why) {
  const std::string where = ServerAddressText(ServerEndpoint(server, (flags & DX_SECURITY_SSL) != 0 ? kImapsPort : kImapPort));
  if (!why.empty()) return where + ": " + why;
  // The client's own words name the cause of a failed connection; a refused login has the
  // server's.
  const std::string cause = client.errorMessage();
  auto withCause = [&](std::string text) { return cause.empty() ? text : text + ": " + cause; };
  switch (code) {
    case E_IMAP_CONNECTION_FAILED:
      // "cannot resolve NAME" says it all.
      if (client.errorCode() == CLIENT_ERROR_UNKNOWN_HOST) return cause;
      // It took no connection or said nothing on it: no greeting within the time a server takes.
      if (client.errorCode() == CLIENT_ERROR_TIMED_OUT) return SilentServerText(server, flags);
      return withCause("cannot connect to " + where);
    case E_IMAP_TIMEOUT:
      return SilentServerText(server, flags) + " the login of " + user;
    case E_IMAP_UNKNOWN_ERROR:
      return where + " did not greet as an IMAP server";
    case E_IMAP_CERTIFICATE_ERROR:
      return CertificateRefusalText(false, where, cause == kUntrustedCertificate, cause);
    case E_IMAP_TLS_FAILED:
      return withCause("TLS with " + where + " failed");
    case E_IMAP_LOGON_FAILED:
      return server + " refused the login of " + user + ": " + RefusalText(client);
    default:
      return withCause("logging in to " + where + " failed");
  }
}

// ---------------------------------------------------------------------------------------
// Thread

int QueueWorker::Start() {
  CriticalSectionLock lock(lock_);
  if (running_.load() || thread_.Running()) return -1;
  // Events are found by name in the process: two workers started by one thread within one
  // second must not share a stop event, or stopping one would end the other's thread.
  static std::atomic<unsigned> started{0};
  char name[80];
  std::snprintf(name, sizeof name, "QueueThread%u%u.%u", static_cast<unsigned>(GetCurrentThreadId()),
                static_cast<unsigned>(std::time(nullptr)), started.fetch_add(1) + 1);
  stopEventName_ = name;
  stopEvent_ = Event::Create(true, false, stopEventName_);
  running_.store(true);
  if (!thread_.Start([this] { Run(); })) {
    // No thread will ever clear the flag, so Stop must not wait for it.
    running_.store(false);
    return -1;
  }
  return 0;
}

void QueueWorker::Stop() {
  // A send waiting for its SMTP server would hold the gate, and with it the ending program and
  // every logon to it, until its time-out: its wait is cut, as the IMAP client's is below.
  CutSmtpSends();
  // Calls of other threads that use the worker (the synchronous operations) end first, and no
  // new one starts.
  Gate()->Close();
  // Waits without the worker lock: the thread takes it when it connects.
  while (running_.load()) {
    if (stopEvent_) stopEvent_->Set();
    // Nor for the server: a login or command waiting on one that does not answer would hold the
    // ending program, and every logon to it, until its time-out. The wait is cut as going
    // offline cuts it, the command staying queued; on every round, since a connection made
    // after a cut waits anew.
    client_.cancel();
    if (thread_.Wait(100) == WAIT_OBJECT_0) break;
  }
  thread_.Join();
  running_.store(false);
  store_.reset();
  stopEvent_.reset();
}

void QueueWorker::Run() {
  std::shared_ptr<Event> stop = Event::Open(stopEventName_);
  // A store that cannot be read counts as holding input: the loop then rests its full length.
  auto hasInput = [this] {
    try {
      return HasPendingCommand();
    } catch (...) {
      return true;
    }
  };
  while (stop && stop->Wait(0) != WAIT_OBJECT_0) {
    wakeEvent_->Reset();
    const bool hadInput = hasInput();
    bool worked = false;
    try {
      worked = RunPass();
    } catch (...) {
      // The head entry stays and runs again on the next pass.
    }
    // With the last command carried out, whatever waits behind it goes at once; after a pass
    // with nothing done (an empty queue, offline, a kept or failed command) the loop rests.
    // Lockstep keeps the old loop's rest after every pass, wake or not.
    if (worked && passMode_.load() != PassMode::Lockstep) continue;
    // A head entry held back must not run again on every queued entry: only an idle worker
    // takes the wake.
    const bool idle = passMode_.load() != PassMode::Lockstep && (!hadInput || !hasInput());
    if (idle)
      WaitForAnyEvent({stop.get(), wakeEvent_.get()}, passPause_.load());
    else
      stop->Wait(passPause_.load());
  }
  try {
    if (client_.isConnected()) client_.logout();
    client_.disconnect();
  } catch (...) {
    // The worker ends: the connection goes either way.
  }
  try {
    DropTokenAnswers();
  } catch (...) {
    // The worker ends: nobody waits for the answers any more.
  }
  running_.store(false);
}

bool QueueWorker::RunPass() {
  if (!HasPendingCommand()) return false;
  if (state_.load() != 1) {
    if (stayOnline_.load() == 0) return false;
    std::time_t now = Now();
    std::unique_lock<CriticalSection> lock(lock_);
    // A refused login waits for other credentials, however long: the provider is told once.
    if (SettingsRefused()) {
      if (!refusalTold_) {
        refusalTold_ = true;
        SetLastError(RefusedLoginText());
        lastTry_.store(now);
        SetState(0, E_IMAP_LOGON_FAILED);
        std::string text;
        {
          std::lock_guard settings(settingsLock_);
          text = refused_.Text();
        }
        lock.unlock();
        UpdateStatus();
        WriteLoginFailure(E_IMAP_LOGON_FAILED, text);
        return false;
      }
      lock.unlock();
      UpdateStatus();
      return false;
    }
    if (!(state_.load() < 0 || now - lastTry_.load() > kRetrySeconds)) {
      lock.unlock();
      UpdateStatus();
      return false;
    }
    int code = ConnectAndLogin();
    if (code != 0) {
      // Read while the lock keeps the main thread's connect off the client.
      const bool refused = code == E_IMAP_LOGON_FAILED;
      if (refused) refusalTold_ = true;
      const std::string why = refused ? RefusedLoginText()
                                      : LoginFailureText(code, ServerName(0), LogonFlags(0), UserName(0), client_, connectWhy_);
      std::string text = connectWhy_.empty() ? RefusalText(client_) : connectWhy_;
      if (refused) {
        std::lock_guard settings(settingsLock_);
        text = refused_.Text();
      }
      const int unreachable = Unreachability(code, client_);
      SetLastError(why);
      // Under the lock: credentials that came while this login failed move it back after,
      // so that they are tried at once instead of after the wait.
      lastTry_.store(now);
      lock.unlock();
      SetState(0, unreachable);
      UpdateStatus();
      WriteLoginFailure(unreachable, text);
      return false;
    }
    lock.unlock();
    UpdateStatus();
  }

  std::unique_lock<CriticalSection> busy(commandLock_);
  // The tray may have taken the worker offline meanwhile.
  if (state_.load() != 1) return false;
  // The connection failed under a call whose caller got over it (a time-out of a command's
  // side step, or of the LIST after login). A command sent on it would fail as if refused
  // for good and be dropped: connect again first, on the next pass.
  if (!client_.isConnected()) {
    int online = 1;
    state_.compare_exchange_strong(online, -1);
    return false;
  }
  LetUploadPass();
  bool unrunnable = false;
  std::unique_ptr<CKmailppCommand> command = CreateCommand(&unrunnable);
  if (!command) {
    // An entry that can never run leaves the queue; one whose command comes later waits.
    if (unrunnable) KeepHeadAside();
    return false;
  }
  int result;
  try {
    result = command->Execute();
  } catch (...) {
    headRetry_.store(true);
    SetLastError("a command failed and waits for another try");
    NoteConnectionOutcome();
    throw;
  }
  if (result == 0) {
    DropHeadCommand();
    command->OnRemoved();
    SetLastError({});
  } else {
    const bool final = command->IsFinalError();
    // Told before the entry goes: in between, the queue would look idle with the failure unseen.
    if (command->ErrorCode() != E_IMAP_TIMEOUT && !command->RunsAgain()) command->ReportError();
    if (final) {
      command->BeforeRemoval();
      DropHeadCommand();
      command->OnRemoved();
    } else {
      headRetry_.store(true);
      SetLastError(command->ErrorCode() == E_IMAP_DISK_FULL
                       ? "the disk is full at " + command->ErrorText() + "; a command waits for room there"
                       : "a command was cut short and waits for another try: " + command->ErrorText());
    }
  }
  NoteConnectionOutcome();
  return result == 0;
}

void QueueWorker::NoteConnectionOutcome() {
  if (client_.isConnected()) {
    servedSinceLogin_ = true;
    failedAfterLogin_ = 0;
    return;
  }
  // A connection that served before it failed is taken again at once; one that fails before
  // serving anything, twice in a row, is a server that cannot be worked with right now (a
  // malformed answer, a drop at the same command): wait as after a failed login.
  if (servedSinceLogin_ || ++failedAfterLogin_ < 2) return;
  failedAfterLogin_ = 0;
  SetState(0);
  lastTry_.store(Now());
  UpdateStatus();
}

// ---------------------------------------------------------------------------------------
// Connections

int QueueWorker::Connect(const std::string& server, int flags, Imap4Client& client, std::string* why) {
  if (why) why->clear();
  int security = flags & 0xFFF;
  bool verify = (flags & DX_SECURITY_VALIDATE_CERT) != 0;
  // Each connection carries its own verification setting.
  client.setVerifyCertificate(verify);
  if ((flags & DX_SECURITY_SSL) != 0) {
    ServerAddress address = ServerEndpoint(server, kImapsPort);
    try {
      if (client.connectTls(address.host.c_str(), address.port) == 0) return E_IMAP_NO_ERROR;
    } catch (...) {
      // Told by the client's error code below.
    }
    std::int32_t code = client.errorCode();
    client.disconnect();
    // A certificate that fails the check is the same fault on both roads to TLS.
    if ((code == CLIENT_ERROR_CERTIFICATE || code == CLIENT_ERROR_TLS_RESERVED_13) && verify)
      return E_IMAP_CERTIFICATE_ERROR;
    return E_IMAP_CONNECTION_FAILED;
  }
  ServerAddress address = ServerEndpoint(server, kImapPort);
  for (;;) {
    try {
      if (client.connect(address.host.c_str(), address.port) != 0) {
        client.disconnect();
        return E_IMAP_CONNECTION_FAILED;
      }
    } catch (...) {
      client.disconnect();
      return E_IMAP_CONNECTION_FAILED;
    }
    if (client.findResponse("ok") == nullptr) {
      client.disconnect();
      return E_IMAP_UNKNOWN_ERROR;
    }
    if (security != DX_SECURITY_USE_TLS && security != DX_SECURITY_TLS_POSSIBLE) return E_IMAP_NO_ERROR;
    if (client.starttls() != 0) {
      client.disconnect();
      return E_IMAP_TLS_FAILED;
    }
    if (client.taggedStatus() != IMAP4_TAGGED_OK) {
      client.disconnect();
      if (security == DX_SECURITY_USE_TLS) {
        if (why) *why = NoStartTlsText(false, "TLS");
        return E_IMAP_TLS_FAILED;
      }
      // The server does not offer STARTTLS: "when possible" means plain text here.
      security = DX_SECURITY_NONE;
      client.setVerifyCertificate(false);
      continue;
    }
    if (client.upgradeToTls(address.host.c_str()) == 0) return E_IMAP_NO_ERROR;
    // A handshake or certificate failure never falls back to plain text: the password
    // would follow in the clear to whoever broke the handshake.
    std::int32_t code = client.errorCode();
    client.disconnect();
    if ((code == CLIENT_ERROR_CERTIFICATE || code == CLIENT_ERROR_TLS_RESERVED_13) && verify)
      return E_IMAP_CERTIFICATE_ERROR;
    return E_IMAP_TLS_FAILED;
  }
}

int QueueWorker::Login(const std::string& user, const std::string& password, int method, Imap4Client& client) {
  int result;
  switch (method) {
    case DX_AUTH_PLAIN:
      result = client.authenticatePlain(user.c_str(), password.c_str());
      break;
    case DX_AUTH_NTLM:
      result = client.authenticateNtlm(user.c_str(), password.c_str());
      break;
    case DX_AUTH_CRAMMD5:
      result = client.authenticateCramMd5(user.c_str(), password.c_str());
      break;
    default:
      result = client.login(user.c_str(), password.c_str());
      break;
  }
  if (result == 0 && client.taggedStatus() == IMAP4_TAGGED_OK) return E_IMAP_NO_ERROR;
  // Only the server's own no is a refused login: an answer that never came (a server that
  // stopped answering, a connection that broke) says nothing of the password.
  const Imap4TaggedStatus status = client.taggedStatus();
  const int code = status == IMAP4_TAGGED_NO || status == IMAP4_TAGGED_BAD ? E_IMAP_LOGON_FAILED
                   : client.errorCode() == CLIENT_ERROR_TIMED_OUT         ? E_IMAP_TIMEOUT
                                                                          : E_IMAP_CONNECTION_ERROR;
  client.disconnect();
  return code;
}

int QueueWorker::ConnectAndLogin() {
  client_.setLiteralSpool(&spool_, CKFolderCmd::kBodyFileThreshold, MessageLimit());
  if (int code = LogInWithSettings(client_, &connectWhy_); code != 0) return code;
  client_.setTrace(false);
  HierarchyDelimiter(true);
  servedSinceLogin_ = false;
  SetLastError({});
  SetState(1);
  return 0;
}

int QueueWorker::LogInWithSettings(Imap4Client& client, std::string* why) {
  if (why) why->clear();
  const RefusedLogin::Credentials c = ImapCredentials();
  if (SettingsRefused()) return E_IMAP_LOGON_FAILED;
  int code = Connect(c.server, c.flags & 0xFFFF, client, why);
  if (code != 0) return code;
  // Bounded by what a server that does not answer takes to be told: a login stuck on one says
  // nothing of the password, and the next goes on without it.
  std::unique_lock<std::timed_mutex> one(loginLock_, std::defer_lock);
  if (!proven_.load()) (void)one.try_lock_for(std::chrono::seconds(kSilentSeconds));
  // Refused while this one waited its turn.
  if (SettingsRefused()) {
    client.disconnect();
    return E_IMAP_LOGON_FAILED;
  }
  code = Login(c.user, c.password, static_cast<int>(static_cast<std::uint32_t>(c.flags) >> 16), client);
  std::lock_guard settings(settingsLock_);
  // Settings changed meanwhile say nothing of this login's.
  if (ImapCredentialsLocked() != c) return code;
  if (code == E_IMAP_LOGON_FAILED) {
    refused_.Remember(c, RefusalText(client));
  } else if (code == E_IMAP_NO_ERROR) {
    refused_.Forget();
    proven_.store(true);
  }
  return code;
}

void QueueWorker::WriteLoginFailure(int code, const std::string& text) {
  if (!store_) return;
  CDXlist entry = MakeOutLoginFailureEntry(code, text.c_str());
  StoreLock lock(store_->Lock());
  store_->OutQueue().Add(entry);
}

int QueueWorker::GoOffline(bool wait) {
  if (state_.load() == 1) {
    // Under a running command only the connection is cut: a LOGOUT would free the answers
    // the command is reading. Its next call then fails and the entry stays.
    std::unique_lock<CriticalSection> idle(commandLock_, std::try_to_lock);
    if (idle.owns_lock() && client_.isConnected()) client_.logout();
    client_.disconnect();
  }
  if (wait) {
    SetState(0);
    lastTry_.store(Now());
  } else {
    SetState(-1);
  }
  return 0;
}

char QueueWorker::HierarchyDelimiter(bool refresh) {
  char known = delimiter_.load();
  if (known != 0 && !refresh) return known;
  char found = 0;
  if (client_.list("", "INBOX") == 0) {
    int count = client_.numResponses();
    for (int i = 0; i < count; ++i) {
      Imap4Response* r = client_.response(i);
      if (r != nullptr && r->isNamed("LIST")) found = static_cast<Imap4ListResponse*>(r)->delimiter();
    }
  }
  if (found == 0) found = '/';
  delimiter_.store(found);
  return found;
}

bool QueueWorker::ConnectNow(bool force, int* code) {
  if (code != nullptr) *code = 0;
  if (state_.load() == 1) return true;
  if (stayOnline_.load() == 0) return false;
  std::time_t now = Now();
  bool online = false;
  {
    CriticalSectionLock lock(lock_);
    // A command still finishing on the cut connection must not see a new one under it.
    std::unique_lock<CriticalSection> idle(commandLock_, std::try_to_lock);
    if (idle.owns_lock() && (state_.load() < 0 || force || now - lastTry_.load() > kRetrySeconds)) {
      int result = ConnectAndLogin();
      if (result != 0) {
        SetLastError(result == E_IMAP_LOGON_FAILED
                         ? RefusedLoginText()
                         : LoginFailureText(result, ServerName(0), LogonFlags(0), UserName(0), client_, connectWhy_));
        SetState(0, Unreachability(result, client_));
        lastTry_.store(now);
        if (code != nullptr) *code = result;
      } else {
        online = true;
      }
    }
  }
  UpdateStatus();
  return online;
}

bool QueueWorker::CanConnect() {
  if (state_.load() == 1) return true;
  if (stayOnline_.load() == 0) return false;
  return TrialConnect(ServerName(0), LogonFlags(0));
}

bool QueueWorker::TrialConnect(const std::string& server, int flags) {
  QueueWorker probe;
  Imap4Client client;
  // A trial answers someone who waits: a server that has not greeted by then does not answer.
  client.setConnectTimeout(kTrialConnectSeconds);
  bool ok = probe.Connect(server, flags, client) == 0;
  client.disconnect();
  return ok;
}

int QueueWorker::TestImapCredentials(std::u16string_view server, std::u16string_view user,
                                     std::u16string_view password, int flags, std::string* text) {
  Imap4Client client;
  // As the logon gives them to the worker: UTF-8, every character kept.
  std::string why;
  const std::string address = Utf16ToUtf8(server);
  int result = Connect(address, flags & 0xFFFF, client, &why);
  if (result != 0) {
    if (text == nullptr) return result;
    *text = LoginFailureText(result, address, flags, "", client, why);
    // The account is being set up: a server out of reach is most often a name or port mistyped.
    if (result == E_IMAP_CONNECTION_FAILED)
      *text += client.errorCode() == CLIENT_ERROR_UNKNOWN_HOST
                   ? " (check the server's name: server=NAME or NAME:PORT)"
                   : " (check the server's name and port, server=NAME:PORT, and that it is running)";
    return result;
  }
  result = Login(Utf16ToUtf8(user), Utf16ToUtf8(password), static_cast<int>(static_cast<std::uint32_t>(flags) >> 16),
                 client);
  if (result != 0) {
    if (text != nullptr)
      *text = result == E_IMAP_LOGON_FAILED ? RefusalText(client)
                                            : LoginFailureText(result, address, flags, Utf16ToUtf8(user), client, "");
    return result;
  }
  if (client.list("%", "%") == 0) {
    int count = client.numResponses();
    for (int i = 0; i < count; ++i) {
      Imap4Response* r = client.response(i);
      if (r == nullptr || !r->isNamed("LIST")) continue;
      char delimiter = static_cast<Imap4ListResponse*>(r)->delimiter();
      if (delimiter != 0 && text != nullptr) *text = std::string(1, delimiter);
    }
  }
  client.logout();
  client.disconnect();
  return 0;
}

bool QueueWorker::OpenDirectConnection(Imap4Client& client) {
  if (LogInWithSettings(client, nullptr) != 0) return false;
  client.setTrace(false);
  return true;
}

// ---------------------------------------------------------------------------------------
// The input queue

bool QueueWorker::HasPendingCommand() {
  if (!store_) return false;
  StoreLock lock(store_->Lock());
  return store_->InQueue().Count() > 0;
}

int QueueWorker::QueuedChanges() {
  if (!store_) return 0;
  StoreLock lock(store_->Lock());
  CDXlist in = store_->InQueue();
  int changes = 0;
  for (std::uint32_t i = 0; i < in.Count(); ++i) {
    CDXlist entry = in.GetList(i);
    if (entry.Count() == 0) continue;
    switch (entry.GetData(0).AsInt()) {
      case DX_IN_SYNC_IN_FOLDER:
      case DX_IN_FETCH_MESSAGES:
      case DX_IN_SELECT:
      case DX_IN_GET_ACL:
      case DX_IN_GET_FOLDER_PROP:
      case DX_IN_RECONNECT:
      case DX_IN_LOGIN:
      case DX_IN_SET_CREDENTIALS:
      case DX_IN_FOLDER_LIST:
        break;
      default:
        ++changes;
    }
  }
  return changes;
}

void QueueWorker::DropHeadCommand() {
  if (!store_) return;
  {
    StoreLock lock(store_->Lock());
    store_->InQueue().Remove(0);
  }
  headRetry_.store(false);
}

void QueueWorker::LetUploadPass() {
  if (!store_) return;
  StoreLock lock(store_->Lock());
  CDXlist in = store_->InQueue();
  try {
    const std::uint32_t count = in.Count();
    if (count < 2) return;
    CDXlist head = in.GetList(0);
    if (head.Count() < 2 || head.GetData(0).AsInt() != DX_IN_FOLDER_LIST) return;
    const int flags = head.GetData(1).AsInt();
    for (std::uint32_t i = 1; i < count; ++i) {
      const int code = in.GetList(i).GetData(0).AsInt();
      if (code != DX_IN_APPEND && code != DX_IN_APPEND_BY_FILE) continue;
      in.Add(MakeFolderListEntry(flags), static_cast<int>(i) + 1);
      in.Remove(0);
      headRetry_.store(false);
      return;
    }
  } catch (const store_exception&) {
    // An entry that cannot be read: the queue goes on in its order.
  }
}

void QueueWorker::KeepHeadAside() {
  if (!store_) return;
  {
    StoreLock lock(store_->Lock());
    CDXlist in = store_->InQueue();
    if (in.Count() == 0) return;
    // Read before the entry goes: an emptied queue may reuse its space.
    const EntryFolderItems items = ReadableFolderItems(in.GetList(0));
    std::string why = "no command can be made of it";
    if (items.code >= 0) why = "code " + std::to_string(items.code) + ", " + why;
    std::string kept = store_->KeepInputEntryAside(0, why);
    std::string text = "A queued change could not be read";
    if (kept.empty()) {
      // A queue that cannot go on behind it would hold back every later change.
      in.Remove(0);
      StoreDiagnostic("Queue store file " + StoreDiagnosticName(store_->FileName()) +
                      ": dropped the input entry that cannot be read (" + why + ")");
      text += " and was dropped";
    } else {
      text += "; it was kept in " + kept;
    }
    // Told once: the entry is out of the queue from here on.
    store_->OutQueue().Add(MakeOutGeneralErrorEntry(0, items.folder.c_str(), E_IMAP_GENERAL_ERROR, text.c_str(),
                                                    static_cast<QueueInCommand>(items.code),
                                                    items.folderEntryId.c_str()));
  }
  headRetry_.store(false);
}

bool QueueWorker::TakeKnownCopies(std::uint64_t selection, const std::string& entryId,
                                  std::vector<KnownCopy>* uids) {
  if (selection == 0 || selection != knownCopiesSelection_) {
    knownCopies_.clear();
    return false;
  }
  auto found = knownCopies_.find(entryId);
  if (found == knownCopies_.end()) return false;
  *uids = std::move(found->second);
  knownCopies_.erase(found);
  return true;
}

void QueueWorker::KeepKnownCopies(std::uint64_t selection,
                                  std::unordered_map<std::string, std::vector<KnownCopy>> copies) {
  knownCopiesSelection_ = selection;
  knownCopies_ = std::move(copies);
}

const QueueWorker::FolderListing* QueueWorker::KnownListing(const std::string& folder) const {
  auto found = listings_.find(folder);
  return found == listings_.end() ? nullptr : &found->second;
}

std::uint32_t QueueWorker::FetchedThrough(const std::string& folder, std::uint32_t uidValidity) const {
  auto found = fetchedThrough_.find(folder);
  return found == fetchedThrough_.end() || found->second.first != uidValidity ? 0 : found->second.second;
}

void QueueWorker::NoteFetchedThrough(const std::string& folder, std::uint32_t uidValidity, std::uint32_t uidNext) {
  auto& known = fetchedThrough_[folder];
  if (known.first != uidValidity || known.second < uidNext) known = {uidValidity, uidNext};
}

void QueueWorker::KeepListing(const std::string& folder, FolderListing listing) {
  listings_[folder] = std::move(listing);
}

std::unique_ptr<CKmailppCommand> QueueWorker::CreateCommand(bool* unrunnable) {
  if (unrunnable != nullptr) *unrunnable = false;
  if (!store_) return nullptr;
  std::unique_ptr<CKmailppCommand> command;
  CommandAvailability availability = CommandAvailability::Unrunnable;
  {
    StoreLock lock(store_->Lock());
    CDXlist in = store_->InQueue();
    if (in.Count() == 0) return nullptr;
    command = BuildCommand(in.GetList(0), &availability);
  }
  if (!command) {
    if (unrunnable != nullptr) *unrunnable = availability == CommandAvailability::Unrunnable;
    return nullptr;
  }
  command->Bind(this, &client_);
  return command;
}

std::vector<std::unique_ptr<CKmailppCommand>> QueueWorker::CommandsBehindHead(std::size_t limit) {
  std::vector<std::unique_ptr<CKmailppCommand>> commands;
  if (!store_) return commands;
  {
    StoreLock lock(store_->Lock());
    CDXlist in = store_->InQueue();
    for (std::uint32_t i = 1; i < in.Count() && commands.size() < limit; ++i) {
      CommandAvailability availability = CommandAvailability::Unrunnable;
      std::unique_ptr<CKmailppCommand> command = BuildCommand(in.GetList(i), &availability);
      if (!command) break;
      commands.push_back(std::move(command));
    }
  }
  for (auto& command : commands) command->Bind(this, &client_);
  return commands;
}

void QueueWorker::DropBehindHead(std::uint32_t count) {
  if (!store_ || count == 0) return;
  StoreLock lock(store_->Lock());
  CDXlist in = store_->InQueue();
  if (in.Count() < 2) return;
  // From the last one down, so that the positions still to go stay where they are.
  for (std::uint32_t i = std::min(count, in.Count() - 1); i >= 1; --i) {
    in.Remove(i);
    in = store_->InQueue();
  }
}

void QueueWorker::DropOutput(const std::function<bool(const CDXlist& entry)>& stale) {
  if (!store_) return;
  StoreLock lock(store_->Lock());
  CDXlist out = store_->OutQueue();
  std::vector<std::uint32_t> positions;
  for (std::uint32_t i = 0; i < out.Count(); ++i)
    if (stale(out.GetList(i))) positions.push_back(i);
  for (auto it = positions.rbegin(); it != positions.rend(); ++it) out.Remove(*it);
}

void QueueWorker::DropTokenAnswers() {
  DropOutput([](const CDXlist& entry) {
    if (entry.Count() < 2) return false;
    std::int32_t code = entry.GetData(0).AsInt();
    return (code == DX_OUT_ACLS || code == DX_OUT_FOLDER_PROP || code == DX_OUT_GENERAL_ERROR) &&
           entry.GetData(1).AsInt() != 0;
  });
}
