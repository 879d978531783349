// Crash safety with real processes: a child works a store and is killed with SIGKILL at a
// random moment; after every kill the store must open cleanly and hold exactly the entries of
// the completed operations, in order, plus or minus the one operation under way.
//   QUEUE_CRASH_ROUNDS (default 60) and QUEUE_CRASH_SEED set the number of rounds and the seed;
//   tests/queue/store/crash_soak.sh runs many more.
#include "queue/CDXMMapstore.h"
#include "queue/store/StoreTestUtil.h"
#include "queue/store/crash_workload.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <poll.h>
#include <random>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// One operation that the child announced on a "B" line. Queue 0 is the output queue and 1 the
// input queue, as the child picks them. A pos of -1 on an add means the end of the queue.
struct Op {
  int queue = 1;
  bool add = true;
  bool rewrite = false;  // leaves the entry's content as it was
  int pos = -1;
  std::uint64_t seq = 0;
};

using Model = std::array<std::vector<std::uint64_t>, 2>;

// Replays op on the model the way the store must have done it. For example, adding seq 9 at pos 1
// to {4,5} gives {4,9,5}, while pos -1 or any pos at or past the size appends. A remove whose pos
// lies past the end leaves the queue as it was.
void Apply(Model& m, const Op& op) {
  auto& q = m[op.queue];
  if (op.rewrite) return;
  if (op.add) {
    if (op.pos < 0 || static_cast<std::size_t>(op.pos) >= q.size()) {
      q.push_back(op.seq);
    } else {
      q.insert(q.begin() + op.pos, op.seq);
    }
  } else if (static_cast<std::size_t>(op.pos) < q.size()) {
    q.erase(q.begin() + op.pos);
  }
}

// An unset or empty variable gives fallback. Text that strtoull cannot read gives 0.
std::uint64_t EnvNumber(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

// Runs the child program with its standard output on a pipe and turns what it writes into lines.
// Unless Kill already reaped the child, the destructor kills and reaps it.
class ChildRun {
 public:
  ChildRun(const std::string& store, std::uint64_t firstSeq, std::uint64_t seed) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    // In the forked process, standard output becomes the pipe's write end, both original ends are
    // closed, and exec replaces the process. _Exit(127) runs only when exec returned, and it skips
    // the copied test state's destructors and buffers.
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      std::string a = std::to_string(firstSeq), b = std::to_string(seed);
      ::execl(CRASH_CHILD, CRASH_CHILD, store.c_str(), a.c_str(), b.c_str(), static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    ::close(fds[1]);
    fd_ = fds[0];
  }
  ~ChildRun() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }

  // Reads what the child wrote until the deadline, its end or stop(); false when it ended.
  bool ReadUntil(std::chrono::steady_clock::time_point deadline, const std::function<void(const std::string&)>& line,
                 const std::function<bool()>& stop = [] { return false; }) {
    for (;;) {
      // stop is checked before every poll, so the line that sets ready ends the reading at once,
      // even while more data waits in the pipe.
      if (stop()) return true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() < 0) return true;
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r == 0) return true;
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      // Zero from read means every write end is closed, that is, the child has ended. This makes
      // ReadUntil return false.
      if (n <= 0) return false;
      Feed(std::string_view(buf, static_cast<std::size_t>(n)), line);
    }
  }

  // Kills the child and hands over every complete line it wrote before it died.
  int Kill(const std::function<void(const std::string&)>& line) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Clearing pid_ keeps the destructor from signalling a process that has already been reaped.
    pid_ = -1;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd_, buf, sizeof buf)) > 0) Feed(std::string_view(buf, static_cast<std::size_t>(n)), line);
    return status;
  }

 private:
  // Joins pieces across reads: "B 1 a" followed by "dd -1 5\n" is handed over once, as "B 1 add -1
  // 5", without its newline.
  void Feed(std::string_view data, const std::function<void(const std::string&)>& line) {
    partial_.append(data);
    std::size_t nl;
    while ((nl = partial_.find('\n')) != std::string::npos) {
      line(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::string partial_;
};

// Reads both queues under the store lock, in the same numbering as Op::queue. The first entry that
// CheckCrashEntry rejects sets problem and gives nothing.
std::optional<Model> ReadStore(CDXMMapstore& store, std::string& problem) {
  Model m;
  StoreLock lock(store.Lock());
  for (int q = 0; q < 2; ++q) {
    CDXlist queue = q == 0 ? store.OutQueue() : store.InQueue();
    for (std::uint32_t i = 0; i < queue.Count(); ++i) {
      auto seq = CheckCrashEntry(queue.GetList(i));
      if (!seq) {
        problem = "damaged entry at queue " + std::to_string(q) + " position " + std::to_string(i);
        return std::nullopt;
      }
      m[q].push_back(*seq);
    }
  }
  return m;
}

// Prints each queue's size and at most its first 12 sequence numbers, followed by "..." when there
// are more.
std::string Show(const Model& m) {
  std::ostringstream s;
  for (int q = 0; q < 2; ++q) {
    s << "queue " << q << " (" << m[q].size() << "):";
    for (std::size_t i = 0; i < m[q].size() && i < 12; ++i) s << ' ' << m[q][i];
    s << (m[q].size() > 12 ? " ...\n" : "\n");
  }
  return s.str();
}

TEST(StoreCrash, KilledWriterLeavesAValidStoreWithExactlyTheCompletedEntries) {
  TempDir dir;
  const std::string name = dir.File("store.dat");
  const std::uint64_t rounds = EnvNumber("QUEUE_CRASH_ROUNDS", 60);
  // Without QUEUE_CRASH_SEED the seed is random. The scoped trace prints it on failure, so that
  // run can be repeated.
  const std::uint64_t seed = EnvNumber("QUEUE_CRASH_SEED", std::random_device{}());
  SCOPED_TRACE("QUEUE_CRASH_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  std::vector<std::string> diagnostics;
  SetStoreDiagnosticSink([&](const std::string& l) { diagnostics.push_back(l); });

  Model model;
  std::uint64_t nextSeq = 1;
  std::uint64_t totalOps = 0, maxFile = 0;
  for (std::uint64_t round = 0; round < rounds; ++round) {
    // pending is the operation of the last "B" line that has had no "E" or "F" yet. completed
    // counts only the "E" lines of this round.
    std::optional<Op> pending;
    std::uint64_t completed = 0;
    auto onLine = [&](const std::string& l) {
      if (l == "E") {
        ASSERT_TRUE(pending.has_value());
        Apply(model, *pending);
        // The child raises its number before calling Add, so a number counts as used even when the
        // add was refused with "F" below.
        if (pending->add) nextSeq = pending->seq + 1;
        pending.reset();
        ++completed;
      } else if (l == "F") {
        ASSERT_TRUE(pending.has_value());
        if (pending->add) nextSeq = pending->seq + 1;
        pending.reset();
      } else if (l.rfind("B ", 0) == 0) {
        // Parses "<queue> <kind> <pos> <seq>". Any kind other than add or rewrite is taken as a
        // remove.
        std::istringstream in(l.substr(2));
        Op op;
        std::string kind;
        in >> op.queue >> kind >> op.pos >> op.seq;
        op.add = kind == "add";
        op.rewrite = kind == "rewrite";
        pending = op;
      }
    };
    {
      // Each child starts numbering at nextSeq, so sequence numbers stay distinct across rounds.
      ChildRun child(name, nextSeq, rng());
      using namespace std::chrono;
      // About one round in ten skips waiting for "R" and kills within 3 ms, possibly while the
      // child is still opening or setting up the store.
      bool early = rng() % 10 == 0;  // now and then while the child is still opening the file
      auto start = steady_clock::now();
      if (!early) {
        bool ready = false;
        child.ReadUntil(
            start + seconds(20),
            [&](const std::string& l) {
              if (l == "R") ready = true; else onLine(l);
            },
            [&] { return ready; });
        ASSERT_TRUE(ready) << "the child did not open the store";
      }
      // Early rounds wait under 3 ms. Otherwise one round in eight waits 100 to 300 ms, to let the
      // file grow, and the rest wait 0.5 to 40.5 ms.
      auto delay = microseconds(early ? rng() % 3000 : rng() % 8 == 0 ? 100000 + rng() % 200000 : 500 + rng() % 40000);
      // The child loops until it is killed, so ReadUntil returning false means it ended by itself,
      // and the round fails.
      ASSERT_TRUE(child.ReadUntil(steady_clock::now() + delay, [&](const std::string& l) {
        if (l != "R") onLine(l);
      })) << "the child ended by itself";
      int status = child.Kill([&](const std::string& l) {
        if (l != "R") onLine(l);
      });
      // Only a death by SIGKILL is accepted. An exit code from the child, such as 4 for a store it
      // could not open, fails the test.
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
    }
    totalOps += completed;
    if (std::filesystem::exists(name)) maxFile = std::max<std::uint64_t>(maxFile, FileSize(name));

    // Reopening after the kill must succeed. The diagnostic sink must also not have received any
    // line containing "corrupt", checked over every line collected so far.
    CDXMMapstore store(name);
    ASSERT_TRUE(store.IsOpen()) << "round " << round;
    for (const auto& d : diagnostics) ASSERT_EQ(d.find("corrupt"), std::string::npos) << "round " << round << ": " << d;
    std::string problem;
    auto actual = ReadStore(store, problem);
    ASSERT_TRUE(actual.has_value()) << "round " << round << ": " << problem;
    // The store may hold the model, or the model with the operation under way applied. Anything
    // else fails the round.
    Model with = model;
    if (pending) Apply(with, *pending);
    if (*actual == model) {
      // Even when the add under way left no trace, its number is skipped, so no later entry shares
      // a number with one that might be partly written.
      if (pending && pending->add) nextSeq = pending->seq + 1;  // never reuse a number
    } else if (pending && *actual == with) {
      model = with;
      if (pending->add) nextSeq = pending->seq + 1;
    } else {
      FAIL() << "round " << round << ": store holds\n"
             << Show(*actual) << "expected\n"
             << Show(model) << (pending ? "or, with the operation under way,\n" + Show(with) : "");
    }
  }
  // Detaches the sink before diagnostics, which the sink's lambda refers to, goes out of scope.
  SetStoreDiagnosticSink(nullptr);
  RecordProperty("operations", std::to_string(totalOps));
  std::printf("%llu rounds, %llu completed operations, largest file %llu MiB, seed %llu\n",
              static_cast<unsigned long long>(rounds), static_cast<unsigned long long>(totalOps),
              static_cast<unsigned long long>(maxFile >> 20), static_cast<unsigned long long>(seed));
  EXPECT_GT(totalOps, 0u);
}

}  // namespace
