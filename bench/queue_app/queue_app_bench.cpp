// Append of a 1 KiB message from a client process through the session bus into the store
// file of a dravix started by bus activation: latency per call (median and 99th percentile)
// and appends per second with 1 and 8 client threads. The store's server is never reached,
// so every append stays in the file.
#include "queue/app/PrivateBus.h"  // tests/queue/app

#include "platform/com/bstr.h"
#include "platform/com/classtable.h"
#include "queue/proxy/QueueProxy.h"

#include <benchmark/benchmark.h>
#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace {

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

Program& Shared() {
  static Program program;
  return program;
}

const std::string& Message() {
  static const std::string m = [] {
    std::string s = "From: bench@example.org\r\nSubject: 1 KiB\r\n\r\n";
    s.resize(1024, 'x');
    return s;
  }();
  return m;
}

void BM_AppendRoundTrip(benchmark::State& state) {
  Program& p = Shared();
  if (!p.error.empty()) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  const std::string& m = Message();
  std::vector<double> micros;
  micros.reserve(1 << 16);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    HRESULT hr = p.queue->Append("INBOX", "E", m.data(), static_cast<unsigned>(m.size()), "", "F", 0, nullptr);
    auto t1 = std::chrono::steady_clock::now();
    if (hr != S_OK) {
      state.SkipWithError("Append failed");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(m.size()));
  if (!micros.empty()) {
    std::sort(micros.begin(), micros.end());
    // Per thread; averaged over the threads.
    state.counters["median_us"] = benchmark::Counter(micros[micros.size() / 2], benchmark::Counter::kAvgThreads);
    state.counters["p99_us"] = benchmark::Counter(micros[std::min(micros.size() - 1, micros.size() * 99 / 100)],
                                                 benchmark::Counter::kAvgThreads);
  }
}
BENCHMARK(BM_AppendRoundTrip)->Threads(1)->Threads(8)->UseRealTime();

// The bus alone: a call that only counts the input queue, for comparison.
void BM_QueueSizeRoundTrip(benchmark::State& state) {
  Program& p = Shared();
  if (!p.error.empty()) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  int n = 0;
  for (auto _ : state) {
    if (p.queue->GetOutgoingQueueSize(&n) != S_OK) {
      state.SkipWithError("GetOutgoingQueueSize failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueueSizeRoundTrip)->UseRealTime();

// The bus daemon alone answering (no program behind it), for comparison.
void BM_BusDaemonRoundTrip(benchmark::State& state) {
  Program& p = Shared();
  if (!p.error.empty()) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  auto connection = sdbus::createSessionBusConnectionWithAddress(p.bus.address());
  auto daemon = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  std::string id;
  for (auto _ : state) daemon->callMethod("GetId").onInterface("org.freedesktop.DBus").storeResultsTo(id);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BusDaemonRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
