// The crash test's child: works a store with random inserts and removes until it is killed.
// Before each operation it writes "B <queue> <add|rem|rewrite> <position> <seq>" to standard output,
// after it "E", or "F" when the store refused it unchanged (full); the parent replays the completed operations and allows the one under way
// either to have happened or not.
//   queue_store_crash_child <store file> <first sequence number> <random seed>
#include "queue/CDXMMapstore.h"
#include "queue/store/crash_workload.h"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <unistd.h>

namespace {
void Say(const std::string& line) {
  std::string l = line + "\n";
  const char* p = l.data();
  std::size_t left = l.size();
  while (left > 0) {
    ssize_t n = ::write(1, p, left);
    if (n <= 0) std::_Exit(3);
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  std::uint64_t seq = std::strtoull(argv[2], nullptr, 10);
  std::mt19937_64 rng(std::strtoull(argv[3], nullptr, 10));
  SetStoreDiagnosticSink([](const std::string& l) { std::fprintf(stderr, "%s\n", l.c_str()); });
  CDXMMapstore store(argv[1]);
  if (!store.IsOpen()) return 4;
  Say("R");
  bool filling = true;
  bool draining = false;  // after the file filled up: empty both queues so the space comes back
  for (std::uint64_t op = 0;; ++op) {
    if (op % 300 == 0) filling = rng() % 2 == 0;
    StoreLock lock(store.Lock());
    if (draining && store.InQueue().Count() == 0 && store.OutQueue().Count() == 0) draining = false;
    int q = rng() % 4 == 0 ? 0 : 1;  // the output queue gets inserts and removes anywhere
    if (draining) q = store.OutQueue().Count() > 0 ? 0 : 1;
    CDXlist queue = q == 0 ? store.OutQueue() : store.InQueue();
    const std::uint32_t n = queue.Count();
    const bool add = !draining && (n == 0 || (rng() % 100) < (filling ? 80u : 20u));
    try {
      if (n > 0 && !draining && rng() % 10 == 0) {
        // Rewrites that must leave the entry as it was: an int in place, a text in a new chunk.
        const std::uint32_t pos = static_cast<std::uint32_t>(rng() % n);
        CDXlist entry = queue.GetList(pos);
        Say("B " + std::to_string(q) + " rewrite " + std::to_string(pos) + " 0");
        CDXdata code = entry.GetData(0);
        std::int32_t v = code.AsInt();
        code.Write(4, &v);
        CDXdata text = entry.GetData(3);
        std::string t = text.AsString();
        text.Write(t.size() + 1, t.c_str());
      } else if (add) {
        int pos = -1;
        if (q == 0 && n > 0 && rng() % 2 == 0) pos = static_cast<int>(rng() % (n + 1));
        CDXlist entry = MakeCrashEntry(seq);
        Say("B " + std::to_string(q) + " add " + std::to_string(pos) + " " + std::to_string(seq));
        ++seq;
        queue.Add(entry, pos);
      } else {
        std::uint32_t pos = q == 0 ? static_cast<std::uint32_t>(rng() % n) : 0;
        Say("B " + std::to_string(q) + " rem " + std::to_string(pos) + " 0");
        queue.Remove(pos);
      }
    } catch (const store_exception& e) {
      if (e.Code() != STG_E_MEDIUMFULL) throw;
      Say("F");  // refused: the store is unchanged
      draining = true;
      continue;
    }
    Say("E");
  }
}
