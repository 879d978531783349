// Append from a client process through the session bus into the store file of a dravix
// started by bus activation, beside a bare call that dravix answers without touching a file
// (GetOutgoingQueueSize), 12 KiB that only travel (dravix refuses the call by its signature
// before reading it) and a call the bus daemon answers itself. Latency per call, median
// and 99th percentile, for messages of 1 KiB and 12 KiB (the largest that stays in the entry).
// The calls are measured in turns of short blocks, so that the machine's load hits all alike.
// The store's server is never reached, so every append stays in the file.
//
//   bench_queue_app [calls per kind, default 20000]
#include "queue/app/PrivateBus.h"  // tests/queue/app

#include "platform/com/bstr.h"
#include "platform/com/classtable.h"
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

double Percentile(std::vector<double> v, int p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * static_cast<std::size_t>(p) / 100)];
}

}  // namespace

int main(int argc, char** argv) {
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
