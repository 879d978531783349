/*
 * Test helpers for the queue worker: they put input entries into a queue store the way clients do,
 * read input and output entries back as raw item bytes, run a worker whose clock the test sets,
 * and stand in for the IMAP server on a loopback address. Each input helper binds a fresh queue
 * object to the store and turns any result other than S_OK into an exception, while direct reads
 * and writes of the queues take the store lock. Harness owns the worker, its store file and a
 * queue object bound to both, and releases the queue object before the worker. FakeImapServer
 * answers with scripted replies on its accept thread, one connection at a time. ImapTap relays
 * each connection to a real server on a thread of its own, counting commands and letting a test
 * rewrite or cut server lines.
 */
#include "WorkerTestSupport.h"

#include <gtest/gtest.h>

#include "LoopbackServer.h"
#include "platform/win/registry.h"
#include "queue/IMAPQueue.h"
#include "queue/QueueEntries.h"
#include "queue/contract/QueueUidCommands.h"
#include "settings/Settings.h"
#include "support/Wait.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace workertest {

// Reads item i as a native-order 32-bit integer; an index past the end or an item not exactly 4
// bytes long yields 0, so Code() of an empty entry is 0.
std::int32_t OutEntry::Int(std::size_t i) const {
  std::int32_t v = 0;
  if (i < items.size() && items[i].size() == 4) std::memcpy(&v, items[i].data(), 4);
  return v;
}

// Returns the bytes before the first zero; with no zero, find gives npos and the whole item comes
// back, and an index past the end gives an empty string.
std::string OutEntry::Text(std::size_t i) const {
  if (i >= items.size()) return {};
  const std::string& s = items[i];
  return s.substr(0, s.find('\0'));
}

namespace {

// Adds the entry directly to the input queue under the store lock, without going through a queue
// object.
void AddInput(CDXMMapstore& store, const CDXlist& entry) {
  StoreLock lock(store.Lock());
  store.InQueue().Add(entry);
}

// Copies every item of every sub-list into an OutEntry as a byte string, so the result holds its
// own bytes once the caller drops the store lock.
std::vector<OutEntry> ReadList(CDXlist list) {
  std::vector<OutEntry> out;
  for (std::uint32_t i = 0; i < list.Count(); ++i) {
    CDXlist entry = list.GetList(i);
    OutEntry e;
    for (std::uint32_t k = 0; k < entry.Count(); ++k) {
      std::vector<std::byte> bytes = entry.GetData(k).Bytes();
      e.items.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

namespace {

// The store's queue object, as the program binds it, for queueing exactly as clients do.
ComPtr<CIMAPQueue> QueueOf(CDXMMapstore& store) {
  // Each call creates and binds a new object with no worker attached; a failed Bind throws, so no
  // helper queues into an unbound object.
  ComPtr<CIMAPQueue> queue = CIMAPQueue::Create();
  if (!queue->Bind(&store, nullptr)) throw std::runtime_error("queue object not bound");
  return queue;
}

// Any result other than S_OK, S_FALSE included, ends the test step with an exception.
void Check(HRESULT hr) {
  if (hr != S_OK) throw std::runtime_error("queueing failed");
}

}  // namespace

void QueueAppend(CDXMMapstore& store, const std::string& folder, const std::string& entryId, const std::string& body,
                 const std::string& flags, const std::string& folderEntryId, int appendFlags,
                 const std::string& date) {
  // The body goes as a pointer and byte count rather than as a C string, so a body holding zero
  // bytes is passed whole.
  Check(QueueOf(store)->Append(folder.c_str(), entryId.c_str(), body.data(), static_cast<unsigned>(body.size()),
                               flags.c_str(), folderEntryId.c_str(), appendFlags, date.c_str()));
}

void QueueSync(CDXMMapstore& store, const std::string& folder, int lastSeen, int uidValidity,
               const std::string& folderEntryId) {
  Check(QueueOf(store)->SyncInFolder(folder.c_str(), lastSeen, uidValidity, -1, folderEntryId.c_str()));
}

void QueueFetch(CDXMMapstore& store, const std::string& folder, int uidValidity, const std::string& uids,
                const std::string& folderEntryId) {
  Check(QueueOf(store)->FetchMessages(folder.c_str(), uidValidity, folderEntryId.c_str(), uids.c_str()));
}

void QueueSetFlag(CDXMMapstore& store, int uid, const std::string& folder, const std::string& entryId,
                  const std::string& flags, bool on, const std::string& folderEntryId) {
  // on maps to -1 and off to 0, the int form SetFlag takes.
  Check(QueueOf(store)->SetFlag(uid, folder.c_str(), entryId.c_str(), flags.c_str(), on ? -1 : 0,
                                folderEntryId.c_str()));
}

void QueueDeleteUids(CDXMMapstore& store, const std::string& folder, const std::string& uids,
                     const std::string& msgEntryId, const std::string& folderEntryId) {
  Check(QueueOf(store)->DeleteUids(folder.c_str(), uids.c_str(), msgEntryId.c_str(), folderEntryId.c_str()));
}

void QueueSetFlagUnder(CDXMMapstore& store, int validity, int uid, const std::string& folder,
                       const std::string& entryId, const std::string& flags, bool on,
                       const std::string& folderEntryId) {
  ComPtr<IQueueUidCommands> byUid;
  // The UID commands sit on a second interface; if the queue object refuses it, Check throws
  // before anything is queued.
  Check(QueueOf(store)->QueryInterface(IID_IQueueUidCommands, byUid.OutVoid()));
  Check(byUid->SetFlagUnder(validity, uid, folder.c_str(), entryId.c_str(), flags.c_str(), on ? -1 : 0,
                            folderEntryId.c_str()));
}

void QueueDeleteUidsUnder(CDXMMapstore& store, int validity, const std::string& folder, const std::string& uids,
                          const std::string& msgEntryId, const std::string& folderEntryId) {
  ComPtr<IQueueUidCommands> byUid;
  Check(QueueOf(store)->QueryInterface(IID_IQueueUidCommands, byUid.OutVoid()));
  Check(byUid->DeleteUidsUnder(validity, folder.c_str(), uids.c_str(), msgEntryId.c_str(), folderEntryId.c_str()));
}

// Writes two 4-byte items of input entry i under the store lock: sent 2 and validity 7 store the
// integers 2 and 7 at kAppendSent and kAppendValidity.
void SetAppendSent(CDXMMapstore& store, std::uint32_t i, int sent, std::uint32_t validity) {
  StoreLock lock(store.Lock());
  const std::int32_t value = sent, folder = static_cast<std::int32_t>(validity);
  CDXlist entry = store.InQueue().GetList(i);
  entry.GetData(kAppendSent).Write(4, &value);
  entry.GetData(kAppendValidity).Write(4, &folder);
}

void KeepSentText(CDXMMapstore& store, const std::string& folder, const std::string& entryId, const std::string& text,
                  std::uint32_t validity, int ups) {
  // Only the digest and size of the text are kept, not the text itself, together with the folder,
  // entry ID, upload count and UIDVALIDITY.
  OwnCopies::Text kept;
  kept.folder = folder;
  kept.entryId = entryId;
  kept.digest = DigestOf(text);
  kept.size = text.size();
  kept.ups = ups;
  kept.validity = validity;
  store.Copies().Keep(kept);
}

void QueueExpunge(CDXMMapstore& store, const std::string& folder, const std::string& folderEntryId) {
  Check(QueueOf(store)->ExpungeFolder(folder.c_str(), folderEntryId.c_str()));
}

void QueueCode(CDXMMapstore& store, std::int32_t code) {
  // A one-item entry holding just the code, placed with AddInput rather than through the queue
  // object.
  CDXlist entry(1);
  entry.Add(MakeIntItem(code));
  AddInput(store, entry);
}

std::vector<OutEntry> Outputs(CDXMMapstore& store) {
  StoreLock lock(store.Lock());
  return ReadList(store.OutQueue());
}

std::vector<OutEntry> OutputsOfCode(CDXMMapstore& store, std::int32_t code) {
  // Reads all outputs once under the lock, then keeps those whose first item equals code, in queue
  // order.
  std::vector<OutEntry> all = Outputs(store), some;
  for (auto& e : all)
    if (e.Code() == code) some.push_back(std::move(e));
  return some;
}

std::uint32_t InputCount(CDXMMapstore& store) {
  StoreLock lock(store.Lock());
  return store.InQueue().Count();
}

OutEntry InputEntry(CDXMMapstore& store, std::uint32_t i) {
  StoreLock lock(store.Lock());
  std::vector<OutEntry> all = ReadList(store.InQueue());
  // Reads the whole input queue; an index past the end gives an empty entry, whose Code() is 0.
  return i < all.size() ? all[i] : OutEntry{};
}

// The body is filled with whole sample lines while they fit and then padded with x, leaving room
// for the final CRLF, so the text is exactly bodyBytes long whenever bodyBytes is at least the
// header length plus 2; with the default 0 no filling happens and the text is the headers plus one
// CRLF.
std::string Message(const std::string& entryId, const std::string& subject, std::size_t bodyBytes) {
  std::string m = "From: Alice <alice@example.org>\r\nTo: bob@example.org\r\nSubject: " + subject +
                  "\r\nX-ARVO-ENTRYID: " + entryId + "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\n";
  std::string line = "The quick brown fox jumps over the lazy dog 0123456789.\r\n";
  while (m.size() + line.size() + 2 <= bodyBytes) m += line;
  while (m.size() + 2 < bodyBytes) m += "x";
  // For example, with 200 header bytes and bodyBytes 300, one 57-byte line fits (200+57+2 is at
  // most 300) and a second does not, so 41 x are added to reach 298 and this CRLF makes 300.
  m += "\r\n";
  return m;
}

// The worker is set up, with its store and queue object, before the constructor returns.
Harness::Harness(const std::string& server, const std::string& user, const std::string& password, int flags)
    : server_(server), user_(user), password_(password), flags_(flags) {
  StartWorker();
}

// The store file is always queue.dat in the harness's own temp folder, so Restart reopens the same
// file. The clock closure reads now_ at every call, so Advance moves the worker's time without a
// restart. Unlike the helpers' queue objects, this one is bound to the worker too.
void Harness::StartWorker() {
  worker_ = std::make_unique<QueueWorker>();
  worker_->SetStore(std::make_unique<CDXMMapstore>(folder_.path() + "/queue.dat"));
  worker_->SetServer(server_.c_str(), user_.c_str(), password_.c_str(), flags_, 0);
  worker_->SetStoreID("STORE1");
  worker_->SetClock([this] { return now_.load(); });
  queue_ = CIMAPQueue::Create();
  queue_->Bind(worker_->Store(), worker_.get());
}

// The queue object is released before the worker because it is bound to the worker and to the
// store the worker owns; the new worker opens the same store file.
void Harness::Restart() {
  queue_.Reset();
  worker_.reset();
  StartWorker();
}

// Same order as Restart: the queue object goes before the worker that owns its store.
Harness::~Harness() {
  queue_.Reset();
  worker_.reset();
}

// Emptiness is checked before each pass, so an already empty queue runs no pass, and maxPasses 0
// just reports whether the queue is empty now. Passes run synchronously on this thread.
bool Harness::RunUntilEmpty(int maxPasses) {
  for (int i = 0; i < maxPasses; ++i) {
    if (InputCount(store()) == 0) return true;
    worker_->RunPass();
  }
  return InputCount(store()) == 0;
}

// Rechecks the condition every 20 ms.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  return arvolin::testing::WaitUntil(condition, limit, std::chrono::milliseconds(20));
}

// ---------------------------------------------------------------------------------------

namespace {

// Hands each connection accepted on listener to take until stop is set.
std::thread AcceptLoop(int listener, std::atomic<bool>& stop, std::function<void(int fd)> take) {
  // The 100 ms poll timeout bounds how long a set stop goes unnoticed; timeouts and poll errors
  // both just loop. take runs on this thread, so the next accept waits until it returns.
  return std::thread([listener, &stop, take = std::move(take)] {
    while (!stop.load()) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) take(fd);
    }
  });
}

}  // namespace

// release hands the listening descriptor to this object, which closes it in the destructor. Each
// connection is served and closed on the accept thread, so a second connection waits until the
// first ends.
FakeImapServer::FakeImapServer(Handler handler, std::string address)
    : address_(std::move(address)), handler_(std::move(handler)) {
  listener_ = prototest::listenOn(address_, QueueWorker::kImapPort).release();
  thread_ = AcceptLoop(listener_, stop_, [this](int fd) {
    Serve(fd);
    ::close(fd);
  });
}

// stop_ ends both the accept loop and any Serve wait within one poll period; the listener is
// closed only after the thread has joined.
FakeImapServer::~FakeImapServer() {
  stop_.store(true);
  ::shutdown(listener_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(listener_);
}

// Copies under the lock, since Serve appends from the accept thread.
std::vector<std::string> FakeImapServer::commands() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}

std::string FakeImapServer::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

void FakeImapServer::Serve(int fd) {
  // The greeting advertises STARTTLS and UIDPLUS before any command is read.
  prototest::sendText(fd, "* OK [CAPABILITY IMAP4rev1 STARTTLS UIDPLUS] fake ready\r\n");
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ready = 0;
    // Waits in 100 ms slices so that a set stop_ ends the connection even while the peer is
    // silent; ready stays 0 when stop_ was already set.
    while (!stop_.load() && (ready = ::poll(&p, 1, 100)) == 0) {
    }
    // Zero here means stop was requested; a negative value is a poll error.
    if (ready <= 0) return;
    std::string line = prototest::receiveLine(fd);
    // An empty line means the peer closed the connection.
    if (line.empty()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // received_ keeps each command line with its line end, before any parsing.
      received_ += line;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    std::size_t space = line.find(' ');
    std::string tag = line.substr(0, space);
    std::string command = space == std::string::npos ? std::string() : line.substr(space + 1);
    // A literal: ask for it and take it with the line.
    if (!command.empty() && command.back() == '}') {
      std::size_t open = command.rfind('{');
      std::size_t size = std::stoul(command.substr(open + 1));
      prototest::sendText(fd, "+ go ahead\r\n");
      std::string bytes;
      while (bytes.size() < size + 2) {
        char buffer[4096];
        // Reads no more than what remains, so bytes of the next command stay in the socket.
        ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, size + 2 - bytes.size()), 0);
        if (n <= 0) return;
        bytes.append(buffer, static_cast<std::size_t>(n));
      }
      command += "\r\n" + bytes.substr(0, size);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      commands_.push_back(command);
    }
    // Only the first word is compared, case-insensitively.
    std::string upper = command.substr(0, command.find(' '));
    for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    std::string answer;
    if (upper == "LOGIN") {
      answer = tag + " OK logged in\r\n";
    } else if (upper == "LIST") {
      std::lock_guard<std::mutex> lock(mutex_);
      // The lock guards listDelimiter_, which setListDelimiter changes from the test thread.
      answer = "* LIST (\\HasNoChildren) " + listDelimiter_ + " INBOX\r\n" + tag + " OK done\r\n";
    } else if (upper == "LOGOUT") {
      // LOGOUT ends Serve, and the caller closes the socket.
      prototest::sendText(fd, "* BYE bye\r\n" + tag + " OK done\r\n");
      return;
    } else if (upper == "STARTTLS" && startTlsGarbage_.load()) {
      // No tagged answer follows; the loop goes back to reading and records whatever the client
      // sends next.
      prototest::sendText(fd, tag + " OK begin TLS\r\nthis is not a TLS handshake\r\n");
      // Keep reading: whatever the client sends now is recorded.
      continue;
    } else {
      // The handler returns the whole answer, untagged lines and tagged reply, built from tag.
      answer = handler_(tag, command);
    }
    // "DROP" at the end: send what comes before it, then close the connection.
    if (answer.size() >= 4 && answer.compare(answer.size() - 4, 4, "DROP") == 0) {
      prototest::sendText(fd, answer.substr(0, answer.size() - 4));
      return;
    }
    prototest::sendText(fd, answer);
  }
}

// Each accepted connection gets its own relay thread, added under the lock; the threads are joined
// only in the destructor.
ImapTap::ImapTap(std::string target, std::string address) : target_(std::move(target)), address_(std::move(address)) {
  listener_ = prototest::listenOn(address_, QueueWorker::kImapPort).release();
  thread_ = AcceptLoop(listener_, stop_, [this](int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.emplace_back([this, fd] { Serve(fd); });
  });
}

// The accept thread is joined first, so connections_ gets no new thread while the loop joins them;
// each relay sees stop_ within one poll period.
ImapTap::~ImapTap() {
  stop_.store(true);
  ::shutdown(listener_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  for (auto& t : connections_) t.join();
  ::close(listener_);
}

// Serve holds this same lock while applying rewrite_, so a new rewrite takes effect from the next
// server line.
void ImapTap::SetRewrite(Rewrite rewrite) {
  std::lock_guard<std::mutex> lock(mutex_);
  rewrite_ = std::move(rewrite);
}

// Names never seen count 0; find is used instead of operator[], so a query leaves the map
// unchanged.
int ImapTap::Commands(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = commands_.find(name);
  return found == commands_.end() ? 0 : found->second;
}

int ImapTap::Refusals() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return refusals_;
}

// Opens a separate connection to target_ on the IMAP port for every client; if that connect fails,
// nothing is relayed.
void ImapTap::Serve(int client) {
  prototest::Fd worker(client);
  prototest::Fd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(QueueWorker::kImapPort);
  ::inet_pton(AF_INET, target_.c_str(), &to.sin_addr);
  if (::connect(server.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return;
  // Loops until every byte is sent; MSG_NOSIGNAL turns a closed peer into an error return instead
  // of SIGPIPE.
  auto sendAll = [](int fd, const std::string& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
      ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  };
  std::string fromWorker, fromServer;
  char buffer[65536];
  // Both directions share one poll with a 100 ms timeout, so stop_ is seen at that interval.
  while (!stop_.load()) {
    pollfd p[2] = {{worker.get(), POLLIN, 0}, {server.get(), POLLIN, 0}};
    if (::poll(p, 2, 100) <= 0) continue;
    if (p[0].revents != 0) {
      ssize_t n = ::recv(worker.get(), buffer, sizeof buffer, 0);
      // Bytes are forwarded before any counting, and a failed read or send ends the relay.
      if (n <= 0 || !sendAll(server.get(), std::string(buffer, static_cast<std::size_t>(n)))) return;
      fromWorker.append(buffer, static_cast<std::size_t>(n));
      // Lines of message literals are counted too: no test message holds a command's shape.
      for (std::size_t end; (end = fromWorker.find('\n')) != std::string::npos; fromWorker.erase(0, end + 1)) {
        std::string line = fromWorker.substr(0, end);
        std::size_t space = line.find(' ');
        if (space == std::string::npos) continue;
        std::string name = line.substr(space + 1, line.find_first_of(" \r", space + 1) - space - 1);
        std::lock_guard<std::mutex> lock(mutex_);
        ++commands_[name];
      }
    }
    if (p[1].revents != 0) {
      ssize_t n = ::recv(server.get(), buffer, sizeof buffer, 0);
      if (n <= 0) return;
      fromServer.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t end; (end = fromServer.find('\n')) != std::string::npos; fromServer.erase(0, end + 1)) {
        // The line keeps its line end, so a rewrite sees and returns whole lines.
        std::optional<std::string> line = fromServer.substr(0, end + 1);
        {
          std::lock_guard<std::mutex> lock(mutex_);
          if (rewrite_) line = rewrite_(*line);
          // A refusal is a line containing " NO " that does not start with '*'. It is counted
          // after any rewrite, so a NO line that a rewrite produces is counted too.
          if (line && line->find(" NO ") != std::string::npos && (*line)[0] != '*') ++refusals_;
        }
        // A rewrite that returns nothing cuts the relay before that line reaches the worker.
        if (!line || !sendAll(worker.get(), *line)) return;
      }
    }
  }
}

// On failure ASSERT_EQ returns from this void function and leaves the value unset; the key is
// created if it is absent.
void MessageSizeLimit::Set(unsigned megabytes) {
  RegKey key;
  ASSERT_EQ(
      RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.Out(), nullptr),
      ERROR_SUCCESS);
  const DWORD mb = megabytes;
  ASSERT_EQ(
      RegSetValueExA(key.get(), "Message Size Limit MB", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&mb), sizeof mb),
      ERROR_SUCCESS);
}

// Only the value is deleted, and only if the key opens; the key itself remains.
MessageSizeLimit::~MessageSizeLimit() {
  RegKey key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_ALL_ACCESS, key.Out()) == ERROR_SUCCESS)
    RegDeleteValueA(key.get(), "Message Size Limit MB");
}

}  // namespace workertest
