// Append from a client process through the session bus into the store file of a dravix
// started by bus activation, beside a bare call that dravix answers without touching a file
// (GetOutgoingQueueSize), 12 KiB that only travel (dravix refuses the call by its signature
// before reading it) and a call the bus daemon answers itself. Latency per call, median
// and 99th percentile, for messages of 1 KiB and 12 KiB (the largest that stays in the entry).
// The calls are measured in turns of short blocks, so that the machine's load hits all alike.
// The store's server is never reached, so every append stays in the file.
//
// With "output": a backlog of output entries (mail of everyday sizes, every tenth in a body
// file) read through the bus by a reader that handles each entry before it leaves the queue,
// once by PeekEntry and then Pop for each entry, once by PeekEntries in batches that carry the
// acknowledgement of the batch before; entries and calls per second, rounds interleaved.
//
//   bench_queue_app [calls per kind, default 20000]
//   bench_queue_app output [entries, default 10000] [rounds, default 3]
#include "queue/app/PrivateBus.h"  // tests/queue/app

#include "platform/com/bstr.h"
#include "platform/com/classtable.h"
#include "platform/com/taskmem.h"
#include "queue/CDXMMapstore.h"
#include "queue/QueueEntries.h"
#include "queue/proxy/QueueBus.h"
#include "queue/proxy/QueueProxy.h"

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Program {
  arvolin::testing::PrivateBus bus;
  ComPtr<IQueueApp> app;
  ComPtr<IIMAPQueue> queue;
  std::string error;

  Program() {
    if (!bus.ok()) {
      error = bus.error();
      return;
    }
    std::string reg = std::string(ARVOLIN_BINARY_DIR) + "/src/queue/dravix -RegServer";
    if (std::system(reg.c_str()) != 0) {
      error = "registration failed";
      return;
    }
    if (FAILED(CoCreateInstance(CLSID_QueueApp, nullptr, CLSCTX_ALL, IID_IQueueApp, app.OutVoid()))) {
      error = "dravix did not start";
      return;
    }
    app->Ref();
    Bstr server(u"127.0.0.1"), user(u"bench"), pw(u"bench"), id(u"bench.pst");
    Bstr file = Bstr::FromAnsi(bus.folder() + "/bench.dat");
    if (app->Logon(server, user, pw, 0x10001, id, file, server, 0, user, pw, nullptr, queue.Out()) != S_OK)
      error = "logon failed";
  }
  ~Program() {
    queue.Reset();
    if (app) app->Rel();
  }
};

std::string Message(std::size_t size) {
  std::string s = "From: bench@example.org\r\nSubject: " + std::to_string(size) + " bytes\r\n\r\n";
  s.resize(size, 'x');
  return s;
}

struct Kind {
  const char* name;
  std::function<bool()> call;
  std::vector<double> micros;
};

// A store file whose output queue holds n message entries, as a synchronisation leaves them.
void Prefill(const std::string& file, int n) {
  CDXMMapstore store(file);
  CDXlist out = store.OutQueue();
  for (int i = 0; i < n; ++i) {
    const std::string body = Message(i % 10 == 0 ? 16000 : 2000 + static_cast<std::size_t>(i % 7) * 500);
    const std::string flags = std::to_string(i + 1) + "\\Seen";
    if (body.size() >= 12288) {
      const std::string path = store.NewBodyFileName();
      std::FILE* f = std::fopen(path.c_str(), "wb");
      std::fwrite(body.data(), 1, body.size(), f);
      std::fclose(f);
      out.Add(MakeOutMessageByFileEntry("INBOX.Big", i + 1, flags.c_str(), path, "FE"));
    } else {
      out.Add(MakeOutMessageEntry("INBOX.Big", i + 1, flags.c_str(), body.data(), body.size(), "FE"));
    }
  }
}

// Reads every message entry; false when one went missing or came twice.
using Reader = std::function<bool(IIMAPQueue* q, int n, int* calls)>;

bool PeekAndPop(IIMAPQueue* q, int n, int* calls) {
  int seen = 0;
  for (;;) {
    QueueOutCommand cmd = DX_OUT_NOTHING, popped = DX_OUT_NOTHING;
    char *e = nullptr, *f = nullptr, *m = nullptr, *b = nullptr, *v = nullptr;
    int uid = 0;
    ++*calls;
    if (FAILED(q->PeekEntry(0, &cmd, &e, &f, &uid, &m, &b, &v))) return false;
    for (char* t : {e, f, m, b, v}) CoTaskMemFree(t);
    if (cmd == DX_OUT_NOTHING) return seen == n;
    if (cmd == DX_OUT_MESSAGE || cmd == DX_OUT_MESSAGE_BY_FILE) {
      if (uid != ++seen) return false;
    }
    e = f = m = b = v = nullptr;
    ++*calls;
    if (FAILED(q->Pop(0, &popped, &e, &f, &uid, &m, &b, &v))) return false;
    for (char* t : {e, f, m, b, v}) CoTaskMemFree(t);
  }
}

Reader Batches(int count, unsigned bytes) {
  return [count, bytes](IIMAPQueue* q, int n, int* calls) {
    int seen = 0;
    unsigned handled = 0;
    for (;;) {
      int got = 0;
      QueueOutEntry* entries = nullptr;
      ++*calls;
      if (FAILED(q->PeekEntries(0, handled, count, bytes, &got, &entries))) return false;
      bool ordered = true;
      for (int i = 0; i < got; ++i) {
        if (entries[i].Command == DX_OUT_MESSAGE || entries[i].Command == DX_OUT_MESSAGE_BY_FILE)
          ordered = ordered && entries[i].UID == ++seen;
        handled = entries[i].Handle;
      }
      FreeQueueOutEntries(entries, got);
      if (!ordered) return false;
      if (got == 0) return seen == n;
    }
  };
}

int Output(int entries, int rounds) {
  arvolin::testing::PrivateBus bus;
  if (!bus.ok()) {
    std::fprintf(stderr, "skipped: %s\n", bus.error().c_str());
    return 1;
  }
  if (std::system((std::string(ARVOLIN_BINARY_DIR) + "/src/queue/dravix -RegServer").c_str()) != 0) return 1;
  ComPtr<IQueueApp> app;
  if (FAILED(CoCreateInstance(CLSID_QueueApp, nullptr, CLSCTX_ALL, IID_IQueueApp, app.OutVoid()))) return 1;
  app->Ref();
  struct Kind {
    const char* name;
    Reader read;
    double seconds = 0;
    long calls = 0;
  };
  std::vector<Kind> kinds = {{"PeekEntry, then Pop", PeekAndPop},
                             {"PeekEntries, 32 / 1 MiB", Batches(32, 1u << 20)},
                             {"PeekEntries, 256 / 4 MiB", Batches(256, 4u << 20)}};
  int store = 0;
  for (int round = 0; round < rounds; ++round) {
    for (Kind& k : kinds) {
      const std::string name = "output-" + std::to_string(++store);
      const std::string file = bus.folder() + "/" + name + ".dat";
      Prefill(file, entries);
      Bstr server(u"127.0.0.1"), user(u"bench"), pw(u"bench"), id = Bstr::FromAnsi(name), path = Bstr::FromAnsi(file);
      ComPtr<IIMAPQueue> q;
      if (app->Logon(server, user, pw, 0x10001, id, path, server, 0, user, pw, nullptr, q.Out()) != S_OK) return 1;
      int calls = 0;
      auto t0 = Clock::now();
      if (!k.read(q.get(), entries, &calls)) {
        std::fprintf(stderr, "%s: entries missing, doubled or out of order\n", k.name);
        return 1;
      }
      k.seconds += std::chrono::duration<double>(Clock::now() - t0).count();
      k.calls += calls;
    }
  }
  std::printf("%d entries, %d rounds\n%-28s %12s %12s %10s\n", entries, rounds, "reader", "entries/s", "calls/s",
              "speed-up");
  for (const Kind& k : kinds) {
    const double perSecond = entries * rounds / k.seconds;
    std::printf("%-28s %12.0f %12.0f %9.2fx\n", k.name, perSecond, k.calls / k.seconds,
                kinds[0].seconds / k.seconds);
  }
  app->Rel();
  return 0;
}

double Percentile(std::vector<double> v, int p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * static_cast<std::size_t>(p) / 100)];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "output")
    return Output(argc > 2 ? std::max(1, std::atoi(argv[2])) : 10000, argc > 3 ? std::max(1, std::atoi(argv[3])) : 3);
  const int calls = argc > 1 ? std::max(100, std::atoi(argv[1])) : 20000;
  Program p;
  if (!p.error.empty()) {
    std::fprintf(stderr, "skipped: %s\n", p.error.c_str());
    return 1;
  }
  const std::string small = Message(1024), large = Message(12288);
  int n = 0;
  auto connection = sdbus::createSessionBusConnectionWithAddress(p.bus.address());
  auto daemon = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  std::string id;
  auto queueObject = sdbus::createProxy(*connection, "com.zemtra.Dravix", "/com/zemtra/Dravix/IMAPQueue/1");
  const queuebus::Bytes block(12288, 'x');
  std::vector<Kind> kinds = {
      {"bare call answered by dravix", [&] { return p.queue->GetOutgoingQueueSize(&n) == S_OK; }, {}},
      {"Append 1 KiB", [&] {
         return p.queue->Append("INBOX", "E", small.data(), static_cast<unsigned>(small.size()), "", "F", 0, nullptr) ==
                S_OK;
       }, {}},
      {"Append 12 KiB", [&] {
         return p.queue->Append("INBOX", "E", large.data(), static_cast<unsigned>(large.size()), "", "F", 0, nullptr) ==
                S_OK;
       }, {}},
      // The transport alone: 12 KiB to dravix, which refuses the call by its signature unread.
      {"12 KiB refused unread by dravix", [&] {
         try {
           queueObject->callMethod("Ping").onInterface("org.freedesktop.DBus.Peer").withArguments(block);
         } catch (const sdbus::Error&) {
         }
         return true;
       }, {}},
      {"call answered by the bus daemon", [&] {
         daemon->callMethod("GetId").onInterface("org.freedesktop.DBus").storeResultsTo(id);
         return true;
       }, {}},
  };
  const int kBlock = 100;
  for (int done = 0; done < calls; done += kBlock) {
    for (Kind& k : kinds) {
      for (int i = 0; i < kBlock; ++i) {
        auto t0 = Clock::now();
        if (!k.call()) {
          std::fprintf(stderr, "%s failed\n", k.name);
          return 1;
        }
        k.micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    }
  }
  const double bare = Percentile(kinds[0].micros, 50);
  std::printf("%-34s %10s %10s %14s\n", "call", "median", "p99", "median / bare");
  for (const Kind& k : kinds) {
    double median = Percentile(k.micros, 50);
    std::printf("%-34s %7.1f us %7.1f us %13.2fx\n", k.name, median, Percentile(k.micros, 99), median / bare);
  }
  std::printf("goal: Append up to 12 KiB at most 1.2x the bare call\n");
  return 0;
}
