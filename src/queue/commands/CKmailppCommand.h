// The base of every queued command: built from one input entry by QueueWorker::CreateCommand,
// run once on the worker's thread, classified when it failed and destroyed.
#pragma once

#include "queue/contract/DravixLib.h"

#include <cstdint>
#include <string>

class QueueWorker;
class Imap4Client;
class CDXMMapstore;

class CKmailppCommand {
 public:
  CKmailppCommand(std::int32_t commandCode, std::int32_t token = 0)
      : token_(token), commandCode_(commandCode) {}
  virtual ~CKmailppCommand() = default;
  CKmailppCommand(const CKmailppCommand&) = delete;
  CKmailppCommand& operator=(const CKmailppCommand&) = delete;

  // 0 on success, nonzero on failure.
  virtual int Execute();
  // Writes the failure into the output queue.
  virtual void ReportError();
  // Classifies the failure from what the client holds of its last command: true when the
  // entry is to be removed. Sets the error code and text.
  bool IsFinalError();
  // The worker removed the entry (done, or failed for good): release what only the entry
  // used. Nothing the entry names may go before the entry itself, or a crash in between
  // would bring the entry back without it.
  virtual void OnRemoved() {}
  // The entry is about to go after a final failure: what only it knows is saved now.
  virtual void BeforeRemoval() {}

  void Bind(QueueWorker* worker, Imap4Client* client) {
    worker_ = worker;
    client_ = client;
  }
  std::int32_t Token() const { return token_; }
  std::int32_t CommandCode() const { return commandCode_; }
  std::int32_t ErrorCode() const { return errorCode_; }
  bool RunsAgain() const { return runAgain_; }
  const std::string& ErrorText() const { return errorText_; }

 protected:
  // A failure found before anything was sent (an argument the server must never see): the
  // classification then removes the entry with E_IMAP_GENERAL_ERROR and this text.
  int FailLocally(std::string text);
  // A failure that leaves the connection unusable before the command's own call went out:
  // the classification keeps the entry and has the worker connect again.
  int FailTransiently();
  // The command's work is not known to be done and nothing failed: the entry stays, and runs
  // again as after an ending (the head counts as a retry); nothing is reported.
  int RunAgain(std::string why);
  // Whether the last IMAP call ended with the server's tagged OK.
  bool ServerAgreed() const;
  // Whether the server refused the last IMAP call for want of the user's rights.
  bool RefusedForRights() const;
  CDXMMapstore& Store() const;

  // What a refusal that says "Mailbox does not exist" turned out to mean, asked of the server
  // by FolderOnServer.
  enum class FolderCheck {
    kAnswered,    // the refusal stands as it came: the folder is missing
    kAskedAgain,  // the folder was looked for again and not selected: that answer is classified
    kMadeAnew,    // the folder is there under another UIDVALIDITY: the command runs again in it
    kThere,       // the folder is there as it was: the refusal was of something else
  };
  // A selection the server lost (the folder deleted, and perhaps made again, by another
  // program) is refused with the same words as a folder that is gone: a command that has a
  // folder looks for it by name before it is taken for missing. The base has none.
  virtual FolderCheck FolderOnServer() { return FolderCheck::kAnswered; }

  QueueWorker* worker_ = nullptr;
  Imap4Client* client_ = nullptr;
  std::int32_t token_;
  std::int32_t commandCode_;
  std::int32_t errorCode_ = E_IMAP_NO_ERROR;
  std::string errorText_;
  bool localFailure_ = false;
  bool transientFailure_ = false;
  bool runAgain_ = false;
  std::string localFailureText_;

 private:
  // The classification of the answers the client holds; checkFolder: a missing folder is
  // looked for again first.
  bool ClassifyAnswers(bool checkFolder);
  // What the connection's state says when the server's answers say nothing.
  bool ClassifyByClientError();
};
