// Sending one message at once through the store's SMTP settings, on the calling thread.
#include "queue/commands/CKSMTPSession.h"
#include "queue/worker/QueueWorker.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

bool HasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// The recipients of a CR LF separated list: every piece counts, an empty one too; text after
// the last CR LF is the last recipient.
std::vector<std::string> SplitRecipients(std::string_view list) {
  std::vector<std::string> recipients;
  std::size_t position = 0;
  while (position < list.size()) {
    std::size_t end = list.find("\r\n", position);
    if (end == std::string_view::npos) {
      recipients.emplace_back(list.substr(position));
      break;
    }
    recipients.emplace_back(list.substr(position, end - position));
    position = end + 2;
  }
  return recipients;
}

}  // namespace

int QueueWorker::TestSmtpServer(const std::string& server, const std::string& user, const std::string& password,
                                int flags, std::string* text) {
  CKSMTPSession session;
  session.Init(server, user, password, flags);
  if (session.Connect() == 0) {
    session.Quit();
    return E_IMAP_NO_ERROR;
  }
  if (text) *text = session.ErrorText().empty() ? "the SMTP server could not be reached" : session.ErrorText();
  // Nothing answered: the server may be out of reach from here only for now.
  if (!session.Reached()) return E_IMAP_OFFLINE;
  switch (session.Result()) {
    case E_SMTP_SERVER_AUTH_FAILED:
      return E_IMAP_LOGON_FAILED;
    case E_SMTP_TLS_FAILED:
      return E_IMAP_TLS_FAILED;
    case E_SMTP_SMTP_FAILED:
      return E_IMAP_UNKNOWN_ERROR;
    default:
      return E_IMAP_CONNECTION_FAILED;
  }
}

QueueSmtpError QueueWorker::SendSmtp(const char* from, const char* toList, const char* message,
                                     std::string& errorText) {
  errorText.clear();
  std::string_view sender = from != nullptr ? from : "";
  std::string_view list = toList != nullptr ? toList : "";
  // Caller text must not end or add a command line.
  if (sender.empty() || sender.find('@') == std::string_view::npos || HasLineBreak(sender)) return E_SMTP_FROM_FAILED;
  if (list.empty() || list.find('@') == std::string_view::npos) return E_SMTP_RCPT_FAILED;
  std::vector<std::string> recipients = SplitRecipients(list);
  if (recipients.empty()) return E_SMTP_RCPT_FAILED;
  for (const std::string& recipient : recipients)
    if (HasLineBreak(recipient)) return E_SMTP_RCPT_FAILED;

  CKSMTPSession session;
  session.Init(ServerName(1), UserName(1), Password(1), LogonFlags(1));
  // Seen by SmtpWaiting while it runs.
  struct Listed {
    QueueWorker& worker;
    CKSMTPSession* session;
    Listed(QueueWorker& w, CKSMTPSession* s) : worker(w), session(s) {
      std::lock_guard hold(worker.smtpLock_);
      worker.smtpSends_.push_back(session);
      // The worker is stopping: the send is given up before it waits for anything.
      if (worker.smtpCut_) session->Cancel();
    }
    ~Listed() {
      std::lock_guard hold(worker.smtpLock_);
      std::erase(worker.smtpSends_, session);
    }
    Listed(const Listed&) = delete;
    Listed& operator=(const Listed&) = delete;
  } listed(*this, &session);
  if (session.Connect() != 0) {
    if (!session.ErrorText().empty()) errorText = session.ErrorText();
    return session.Result();
  }
  if (session.Send(std::string(sender), recipients, message != nullptr ? message : "") != 0) {
    if (!session.ErrorText().empty()) errorText = session.ErrorText();
    session.Quit();
    return session.Result();
  }
  session.Quit();
  return E_SMTP_NO_ERROR;
}

// A send cut after its text tells its caller that the server may have the mail; one cut
// before has left nothing with the server, and goes again later.
void QueueWorker::CutSmtpSends() {
  std::lock_guard hold(smtpLock_);
  smtpCut_ = true;
  for (CKSMTPSession* session : smtpSends_) session->Cancel();
}

QueueWorkerLink::SmtpWait QueueWorker::SmtpWaiting() const {
  SmtpWait longest;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard hold(smtpLock_);
  for (const CKSMTPSession* session : smtpSends_) {
    const CKSMTPSession::Waiting waiting = session->WaitingFor();
    if (waiting.step == DX_SMTP_NONE) continue;
    const int seconds = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(now - waiting.since).count());
    if (longest.step != DX_SMTP_NONE && seconds <= longest.seconds) continue;
    longest = {waiting.step, seconds, waiting.limitSeconds, session->Where()};
  }
  return longest;
}
