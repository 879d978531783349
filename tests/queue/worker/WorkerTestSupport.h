// Shared pieces of the worker tests: a worker over a private queue store file with a clock
// the test moves, input entries composed as the queue object stores them, output entries
// read back, and a scripted IMAP peer on the standard port of a loopback address of its own.
#pragma once

#include "imapclient/Imap4Client.h"
#include "queue/CDXMMapstore.h"
#include "queue/IMAPQueue.h"
#include "queue/worker/QueueWorker.h"
#include "servers/tls/ScriptServer.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace workertest {

// One output entry, items as raw bytes.
struct OutEntry {
  std::vector<std::string> items;
  std::int32_t Int(std::size_t i) const;
  // A text item without its terminating zero.
  std::string Text(std::size_t i) const;
  std::int32_t Code() const { return Int(0); }
};

// Input entries, queued through the store's queue object as its clients queue them.
void QueueAppend(CDXMMapstore& store, const std::string& folder, const std::string& entryId, const std::string& body,
                 const std::string& flags = "", const std::string& folderEntryId = "F1", int appendFlags = 0,
                 const std::string& date = "");
void QueueSync(CDXMMapstore& store, const std::string& folder, int lastSeen, int uidValidity,
               const std::string& folderEntryId = "F1");
void QueueFetch(CDXMMapstore& store, const std::string& folder, int uidValidity, const std::string& uids,
                const std::string& folderEntryId = "F1");
void QueueSetFlag(CDXMMapstore& store, int uid, const std::string& folder, const std::string& entryId,
                  const std::string& flags, bool on, const std::string& folderEntryId = "F1");
void QueueDeleteUids(CDXMMapstore& store, const std::string& folder, const std::string& uids,
                     const std::string& msgEntryId, const std::string& folderEntryId = "F1");
// The same with the UIDVALIDITY the UIDs were learnt under, as the store provider queues them.
void QueueSetFlagUnder(CDXMMapstore& store, int validity, int uid, const std::string& folder,
                       const std::string& entryId, const std::string& flags, bool on,
                       const std::string& folderEntryId = "F1");
void QueueDeleteUidsUnder(CDXMMapstore& store, int validity, const std::string& folder, const std::string& uids,
                          const std::string& msgEntryId, const std::string& folderEntryId = "F1");
void QueueExpunge(CDXMMapstore& store, const std::string& folder, const std::string& folderEntryId = "F1");
// An entry holding only its code (codes without a command, or whose command comes later).
void QueueCode(CDXMMapstore& store, std::int32_t code);
// Input entry i, an append, as a program that ended left it: its text sent this many times to
// the folder of that UIDVALIDITY.
void SetAppendSent(CDXMMapstore& store, std::uint32_t i, int sent, std::uint32_t validity);
// A text of the message that went up this many times to the folder of that UIDVALIDITY and
// whose copy is known by no UID, as the store keeps such texts (OwnCopies).
void KeepSentText(CDXMMapstore& store, const std::string& folder, const std::string& entryId, const std::string& text,
                  std::uint32_t validity, int ups = 1);

std::vector<OutEntry> Outputs(CDXMMapstore& store);
std::vector<OutEntry> OutputsOfCode(CDXMMapstore& store, std::int32_t code);
std::uint32_t InputCount(CDXMMapstore& store);
// The items of input entry i.
OutEntry InputEntry(CDXMMapstore& store, std::uint32_t i);

// The "Message Size Limit MB" setting while it lives (Set changes it); removed at its end.
class MessageSizeLimit {
 public:
  explicit MessageSizeLimit(unsigned megabytes) { Set(megabytes); }
  ~MessageSizeLimit();
  MessageSizeLimit(const MessageSizeLimit&) = delete;
  MessageSizeLimit& operator=(const MessageSizeLimit&) = delete;
  void Set(unsigned megabytes);
};

// A message with the system's entry-ID header, CRLF line ends.
std::string Message(const std::string& entryId, const std::string& subject, std::size_t bodyBytes = 0);

// A worker over a store file in a folder of its own, with a clock the test sets.
class Harness {
 public:
  Harness(const std::string& server, const std::string& user, const std::string& password, int flags);
  ~Harness();
  QueueWorker& worker() { return *worker_; }
  CDXMMapstore& store() { return *worker_->Store(); }
  // The queue object bound to this worker's store and to the worker itself.
  CIMAPQueue& queue() { return *queue_; }
  void Advance(std::time_t seconds) { now_ += seconds; }
  // Drives passes on the calling thread until the input queue is empty or passes run out;
  // true when it emptied.
  bool RunUntilEmpty(int maxPasses = 200);
  // Ends the worker and starts a new one over the same store file, as a queue program that
  // ended and was started again.
  void Restart();
  const std::string& folder() const { return folder_.path(); }

 private:
  arvolin::testing::TempFolder folder_{"arvolin-worker"};
  std::atomic<std::time_t> now_{1'000'000};
  void StartWorker();

  std::string server_, user_, password_;
  int flags_;
  std::unique_ptr<QueueWorker> worker_;
  ComPtr<CIMAPQueue> queue_;
};

// Polls until the condition holds or the time is up.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit);

// An IMAP peer on address:143 that greets, answers LOGIN, LIST and LOGOUT itself and hands
// every other command line to the script, which returns the full answer (untagged lines and
// the tagged reply). Literals are taken after a "+" continuation.
class FakeImapServer {
 public:
  // tag, command line without tag and CRLF (literal bytes appended after a CRLF)
  using Handler = std::function<std::string(const std::string& tag, const std::string& command)>;

  explicit FakeImapServer(Handler handler, std::string address = arvolin::testing::loopbackAddressForProcess(3));
  ~FakeImapServer();
  const std::string& address() const { return address_; }
  // Every command line received, in order (without tags).
  std::vector<std::string> commands() const;
  // Everything received as bytes, for checks that nothing secret went out in clear text.
  std::string received() const;
  // STARTTLS: answer OK and then send garbage instead of a handshake.
  void setStartTlsGarbage(bool on) { startTlsGarbage_ = on; }
  // The delimiter field of the LIST answer, as sent ("\".\"" by default, or NIL).
  void setListDelimiter(const std::string& field) {
    std::lock_guard<std::mutex> lock(mutex_);
    listDelimiter_ = field;
  }

 private:
  void Serve(int fd);

  std::string address_;
  int listener_ = -1;
  Handler handler_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> startTlsGarbage_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> commands_;
  std::string received_;
  std::string listDelimiter_ = "\".\"";
  std::thread thread_;
};

// A tap between the worker and a real server: it listens on address:143 and passes every byte
// of each connection on to target:143, counts the commands the worker sends by name, and lets
// a test rewrite the server's lines or cut the connection at one of them.
class ImapTap {
 public:
  // Given each whole line from the server (with its CRLF): the line to pass on, or nothing to
  // cut the connection before it.
  using Rewrite = std::function<std::optional<std::string>(const std::string& line)>;

  explicit ImapTap(std::string target, std::string address = arvolin::testing::loopbackAddressForProcess(3));
  ~ImapTap();
  const std::string& address() const { return address_; }
  void SetRewrite(Rewrite rewrite);
  // How many commands of that name ("APPEND") the worker sent; the server's tagged NO
  // answers.
  int Commands(const std::string& name) const;
  int Refusals() const;

 private:
  void Serve(int client);

  std::string target_, address_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  Rewrite rewrite_;
  std::map<std::string, int> commands_;
  int refusals_ = 0;
  std::thread thread_;
  std::vector<std::thread> connections_;
};

}  // namespace workertest
