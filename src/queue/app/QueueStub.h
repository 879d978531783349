// The queue program's face on the session bus: exports an IQueueApp and the IIMAPQueue
// objects it hands out (queue/proxy/QueueBus.h has the names and the type mapping). Calls
// arrive on the thread that serves the connection.
//
// Calls that wait for a server (Test, SendSmtp and the synchronous folder operations) run on
// threads of their own, and their answers are sent from the loop's thread when they are done:
// one slow server holds up no other caller.
//
// Use count per bus client: the program's use count must not be lowered by a client that
// did not raise it. Each client (a bus connection, one per client process) has its own
// count of Ref calls; its Rel reaches the object only while that count is above 0, and when
// the client leaves the bus (ends or crashes) its remaining Refs are released for it.
#pragma once

#include "platform/com/comptr.h"
#include "queue/contract/DravixLib.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

namespace sdbus {
class IConnection;
class IObject;
}  // namespace sdbus

class MessageLoop;

class QueueStub {
 public:
  // loop: the loop that serves the connection; the answers of the calls run elsewhere are
  // sent through it. Without one, every call is answered where it arrives.
  // lastClientGone: called when a client that used QueueApp left the bus, no other such client
  // is left and no IMAPQueue has been handed out.
  QueueStub(sdbus::IConnection& bus, ComPtr<IQueueApp> app, MessageLoop* loop,
            std::function<void()> lastClientGone = {});
  ~QueueStub();
  QueueStub(const QueueStub&) = delete;
  QueueStub& operator=(const QueueStub&) = delete;

  // Withdraws every IMAPQueue from the bus (their stores are closed); later calls on them
  // fail at the caller.
  void WithdrawQueues();

  // The Refs a client holds (tests and diagnostics).
  int RefsOf(const std::string& client) const;
  std::size_t ExportedQueues() const { return queues_.size(); }
  // Clients that reached QueueApp and are still on the bus.
  std::size_t Clients() const { return clients_.size(); }

  // Runs work on a thread of its own; the function it returns is then run on the loop's
  // thread (to send the answer). Without a loop both run at once, here.
  void Offload(std::function<std::function<void()>()> work);

 private:
  struct Job {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  struct ExportedQueue;
  void ExportQueueApp();
  std::string Export(IIMAPQueue* queue);  // takes over the caller's reference
  std::string Sender() const;
  void Seen(const std::string& client);
  void ClientLeft(const std::string& client);

  sdbus::IConnection& bus_;
  ComPtr<IQueueApp> app_;
  MessageLoop* loop_;
  std::list<Job> jobs_;  // joined when done, and all of them when the stub goes
  std::function<void()> lastClientGone_;
  std::unique_ptr<sdbus::IObject> appObject_;
  std::map<IUnknown*, std::unique_ptr<ExportedQueue>> queues_;
  std::uint64_t nextQueue_ = 1;
  std::map<std::string, int> refs_;
  std::set<std::string> clients_;
};
