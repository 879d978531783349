#include "queue/commands/CKmailppCommand.h"

#include "imapclient/Imap4Client.h"
#include "queue/CDXMMapstore.h"
#include "queue/QueueEntries.h"
#include "queue/worker/QueueWorker.h"

#include <cerrno>
#include <stdexcept>

namespace {

bool IsDiskFull(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

}  // namespace

int CKmailppCommand::Execute() { return -1; }

void CKmailppCommand::ReportError() {
  CDXlist entry = MakeOutErrorEntry();
  CDXMMapstore& store = Store();
  StoreLock lock(store.Lock());
  store.OutQueue().Add(entry);
}

int CKmailppCommand::FailLocally(std::string text) {
  localFailure_ = true;
  localFailureText_ = std::move(text);
  return -1;
}

int CKmailppCommand::FailTransiently() {
  transientFailure_ = true;
  return -1;
}

int CKmailppCommand::RunAgain(std::string why) {
  runAgain_ = true;
  localFailureText_ = std::move(why);
  return -1;
}

bool CKmailppCommand::ServerAgreed() const { return client_->taggedStatus() == IMAP4_TAGGED_OK; }

namespace {

// A refusal's words with its response code, as the server wrote them.
std::string RefusalWords(const Imap4TextResponse& refusal) {
  return refusal.responseCode().empty() ? refusal.text() : "[" + refusal.responseCode() + "] " + refusal.text();
}

bool ForWantOfRights(const std::string& words) { return words.find("Permission denied") != std::string::npos; }

}  // namespace

bool CKmailppCommand::RefusedForRights() const {
  if (ServerAgreed()) return false;
  for (int i = 0; i < client_->numResponses(); ++i) {
    Imap4Response* r = client_->response(i);
    if (r != nullptr && (r->isNamed("NO") || r->isNamed("BAD")) &&
        ForWantOfRights(RefusalWords(*static_cast<Imap4TextResponse*>(r))))
      return true;
  }
  return false;
}

CDXMMapstore& CKmailppCommand::Store() const {
  CDXMMapstore* store = worker_ != nullptr ? worker_->Store() : nullptr;
  if (store == nullptr) throw std::logic_error("command without a store");
  return *store;
}

bool CKmailppCommand::IsFinalError() {
  errorCode_ = E_IMAP_NO_ERROR;
  errorText_ = "No Error";
  if (localFailure_) {
    errorCode_ = E_IMAP_GENERAL_ERROR;
    errorText_ = localFailureText_;
    return true;
  }
  if (runAgain_) {
    errorText_ = localFailureText_;
    return false;
  }
  if (transientFailure_) {
    if (worker_->IsOnline() == 1) worker_->GoOffline(false);
    errorCode_ = E_IMAP_OFFLINE;
    errorText_ = "Offline";
    return false;
  }

  // The call never went out because the connection had been closed under the command (a
  // refused reconnect, the tray going offline): the answers the client still holds belong to
  // an earlier command, and the entry waits for the next login.
  if (client_->errorCode() == CLIENT_ERROR_BAD_STATE && !client_->isConnected()) {
    if (worker_->IsOnline() == 1) worker_->GoOffline(false);
    errorCode_ = E_IMAP_OFFLINE;
    errorText_ = "Offline";
    return false;
  }

  return ClassifyAnswers(true);
}

bool CKmailppCommand::ClassifyByClientError() {
  errorText_ = "Offline";
  switch (client_->errorCode()) {
    case CLIENT_ERROR_NONE:
    case CLIENT_ERROR_CANCELLED:
      worker_->GoOffline(false);
      errorCode_ = E_IMAP_OFFLINE;
      return false;
    case CLIENT_ERROR_TIMED_OUT:
      // A server that stopped answering: the entry waits for it, and the connection's state
      // tells of it. Nothing is wrong with the folder.
      worker_->GoOffline(false);
      errorCode_ = E_IMAP_TIMEOUT;
      errorText_ = "Timeout";
      return false;
    case CLIENT_ERROR_BAD_STATE:
      // The client refused the command itself, on a connection that is still fine (an
      // argument no command line can carry): a bad argument, final, and no reason to go
      // offline. A closed connection was taken care of before.
      errorCode_ = E_IMAP_GENERAL_ERROR;
      errorText_ = client_->errorMessage();
      return true;
    case CLIENT_ERROR_BAD_RESPONSE:
      worker_->GoOffline(false);
      errorCode_ = E_IMAP_OFFLINE;
      return true;
    case CLIENT_ERROR_CONNECTION_DROPPED:
      worker_->GoOffline(false);
      errorCode_ = E_IMAP_TIMEOUT;
      return false;
    case CLIENT_ERROR_SYSTEM:
      if (!IsDiskFull(client_->systemError())) break;
      // A message that could not be kept here leaves the connection in the middle of its
      // answer; the server is fine. Tried again as after a failed login, so that a disk that
      // stays full is not read at full speed.
      worker_->GoOffline(true);
      errorCode_ = E_IMAP_DISK_FULL;
      errorText_ = Store().BodyFolder();
      if (errorText_.size() > 1 && errorText_.back() == '/') errorText_.pop_back();
      return false;
    default:
      break;
  }
  worker_->GoOffline(true);
  errorCode_ = E_IMAP_OFFLINE;
  return false;
}

bool CKmailppCommand::ClassifyAnswers(bool checkFolder) {
  int count = client_->numResponses();
  if (count == 0) return ClassifyByClientError();

  bool refused = false;
  std::string searched;  // the refusal with its response code, as the server wrote it
  for (int i = 0; i < count; ++i) {
    Imap4Response* r = client_->response(i);
    if (r == nullptr) continue;
    if (r->isNamed("NO") || r->isNamed("BAD")) {
      auto* text = static_cast<Imap4TextResponse*>(r);
      errorText_ = text->text();
      searched = RefusalWords(*text);
      refused = true;
    }
    if (r->isNamed("BYE")) {
      worker_->GoOffline(false);
      errorCode_ = E_IMAP_TIMEOUT;
      errorText_ = "Timeout";
      return false;
    }
    if (!refused) continue;
    if (searched.find("Mailbox does not exist") != std::string::npos) {
      if (checkFolder) {
        const std::string said = errorText_;
        switch (FolderOnServer()) {
          case FolderCheck::kAnswered:
            break;
          case FolderCheck::kAskedAgain:
            errorText_ = "No Error";
            return ClassifyAnswers(false);
          case FolderCheck::kMadeAnew:
            // Nothing is told: the folder is there, and the next run finds what it holds now.
            runAgain_ = true;
            errorText_ = "the folder was made anew on the server";
            return false;
          case FolderCheck::kThere:
            errorCode_ = E_IMAP_GENERAL_ERROR;
            errorText_ = said;
            return true;
        }
      }
      errorCode_ = E_IMAP_FOLDER_MISSING;
      return true;
    }
    if (ForWantOfRights(searched)) {
      errorCode_ = E_IMAP_RIGHTS;
      return true;
    }
    if (searched.find("[CLOSED] IMAP connection lost") != std::string::npos ||
        searched.find("Lock when already locked") != std::string::npos) {
      worker_->GoOffline(false);
      errorCode_ = E_IMAP_OFFLINE;
      return false;
    }
    if (searched.find("connect") != std::string::npos) {
      worker_->GoOffline(true);
      errorCode_ = E_IMAP_CONNECTION_ERROR;
      return false;
    }
  }
  if (refused) {
    // A refusal without a known cause is final, and the user learns the server's words.
    errorCode_ = E_IMAP_GENERAL_ERROR;
    return true;
  }
  // Answers arrived but the command never completed: the connection failed under it, and
  // the entry must not be dropped as if it had been carried out.
  if (client_->taggedStatus() == IMAP4_TAGGED_NONE && client_->errorCode() != CLIENT_ERROR_NONE)
    return ClassifyByClientError();
  return true;
}
