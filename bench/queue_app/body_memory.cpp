// Peak memory of a large message on its road through the bus: Append up to dravix and on to
// Cyrus, then back down from Cyrus through the worker and to the caller, once by PeekEntries
// and once by Pop. For each step the peak resident memory (VmHWM, reset before the step) of
// dravix and of the calling process, beside the message's size. The calling process holds
// the message it sends (and, going down, the copy it receives) itself; the memory files that
// carry bodies over the bus are shared memory, counted in a process's VmHWM only while it maps
// them (dravix maps an appended body while it writes it to its body file).
//
//   queue_app_body_memory [megabytes, default 100]      (root: starts Cyrus)
#include "queue/app/PrivateBus.h"  // tests/queue/app
#include "queue_worker/BenchCyrus.h"
#include "support/LargeText.h"

#include "platform/com/bstr.h"
#include "platform/com/classtable.h"
#include "platform/com/taskmem.h"
#include "queue/proxy/QueueBus.h"
#include "queue/proxy/QueueProxy.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace {

// VmHWM or VmRSS of a process, in MiB.
double Memory(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atof(line.c_str() + std::strlen(field) + 1) / 1024.0;
  }
  return -1;
}

// Sets the process's peak back to what it holds now.
void ResetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

bool WaitFor(const std::function<bool()>& pred, int seconds) {
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
       std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

std::string Message(std::size_t size) {
  std::string m = "From: bench@example.org\r\nSubject: large\r\n\r\n";
  test_support::AppendLargeText(m, size, 88172645463325252ull, 'A');
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  int code = 0;
  arvolin::testing::CyrusServer* cyrus = BenchCyrus(&code);
  if (!cyrus) return code;
  auto account = cyrus->addUser("memory");
  arvolin::testing::PrivateBus bus;
  if (!bus.ok()) {
    std::fprintf(stderr, "no bus: %s\n", bus.error().c_str());
    return 1;
  }
  if (std::system((std::string(ARVOLIN_BINARY_DIR) + "/src/queue/dravix -RegServer").c_str()) != 0) return 1;
  ComPtr<IQueueApp> app;
  if (FAILED(CoCreateInstance(CLSID_QueueApp, nullptr, CLSCTX_ALL, IID_IQueueApp, app.OutVoid()))) return 1;
  app->Ref();
  Bstr server = Bstr::FromAnsi(cyrus->address()), user = Bstr::FromAnsi(account.user),
       pw = Bstr::FromAnsi(account.password), id(u"memory.pst");
  Bstr file = Bstr::FromAnsi(bus.folder() + "/memory.dat");
  ComPtr<IIMAPQueue> q;
  if (app->Logon(server, user, pw, MakeLogonFlags(DX_SECURITY_NONE, false, DX_AUTH_LOGON), id, file, server, 0, user,
                 pw, nullptr, q.Out()) != S_OK)
    return 1;
  const pid_t dravix = bus.ownerPid();
  const pid_t self = getpid();

  std::string message = Message(megabytes << 20);
  const double size = static_cast<double>(message.size()) / (1 << 20);
  std::printf("message %.1f MiB; dravix holds %.1f MiB before, the caller %.1f MiB with the message\n", size,
              Memory(dravix, "VmRSS:"), Memory(self, "VmRSS:"));
  std::printf("%-44s %14s %14s\n", "step", "dravix peak", "caller peak");
  auto report = [&](const char* step, double callerBase) {
    double d = Memory(dravix, "VmHWM:"), c = Memory(self, "VmHWM:") - callerBase;
    std::printf("%-44s %8.1f MiB %4.2fx %7.1f MiB %4.2fx\n", step, d, d / size, c, c / size);
  };
  // Reads output entries (acknowledging them) until one has the code; whether a body equal to
  // the message came (compared where it arrived: a copy would count in the caller's peak).
  auto same = [&](const char* body, std::size_t n) { return n == message.size() && std::memcmp(body, message.data(), n) == 0; };
  auto drain = [&](QueueOutCommand until, bool pop) {
    bool body = false;
    unsigned int handled = 0;
    bool done = false;
    WaitFor(
        [&] {
          if (pop) {
            QueueOutCommand cmd = DX_OUT_NOTHING;
            char *e = nullptr, *f = nullptr, *m = nullptr, *b = nullptr, *v = nullptr;
            int uid = 0;
            q->Pop(0, &cmd, &e, &f, &uid, &m, &b, &v);
            if (b) body = body || same(b, std::strlen(b));
            for (char* t : {e, f, m, b, v}) CoTaskMemFree(t);
            return done = cmd == until;
          }
          int count = 0;
          QueueOutEntry* entries = nullptr;
          q->PeekEntries(0, handled, 16, 16u << 20, &count, &entries);
          for (int i = 0; i < count; ++i) {
            if (entries[i].msgBody) body = body || same(entries[i].msgBody, entries[i].msgBodySize);
            done = done || entries[i].Command == until;
            handled = entries[i].Handle;
          }
          FreeQueueOutEntries(entries, count);
          return done;
        },
        600);
    if (!pop) q->PeekEntries(0, handled, 0, 0, nullptr, nullptr);
    if (!done) std::fprintf(stderr, "the queue did not answer in time\n");
    return body;
  };

  double base = Memory(self, "VmRSS:");
  ResetPeak(dravix);
  ResetPeak(self);
  if (q->Append("INBOX", "BIG", message.data(), static_cast<unsigned>(message.size()), "", "FE", 0, nullptr) != S_OK) {
    std::fprintf(stderr, "Append failed\n");
    return 1;
  }
  report("Append (the call)", base);
  drain(DX_OUT_UID, false);
  report("Append and upload to the server", base);

  for (bool pop : {false, true}) {
    base = Memory(self, "VmRSS:");
    ResetPeak(dravix);
    ResetPeak(self);
    q->SyncInFolder("INBOX", 0, -1, VARIANT_TRUE, "FE");
    const bool whole = drain(DX_OUT_FLAGS, pop);
    report(pop ? "fetch from the server, down by Pop" : "fetch from the server, down by PeekEntries", base);
    if (!whole) std::fprintf(stderr, "the message did not come back whole\n");
  }
  q.Reset();
  app->Rel();
  return 0;
}
