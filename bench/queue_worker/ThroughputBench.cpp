// The worker's throughput on a private Cyrus, each figure beside the plain IMAP work it
// cannot beat:
//   uploads   1,000 queued 4 KB appends until all are on the server, against one plain client
//             (its own socket, TCP_NODELAY) appending the same messages one after the other;
//   flags     1,000 queued set-flag commands, against the plain client storing the same flags
//             (both in turns of 100, the worker's time from each block queued until done);
//   sync      a folder of 10,000 and of 40,000 messages synchronised into the output queue,
//             against one raw "UID FETCH 1:*" of the worker's items over one connection.
// The worker runs on its own thread with its real pass loop; work is queued through the queue
// object bound to it, as the program's clients queue it. Each figure is the median of
// several rounds, project and anchor measured in turns so that the machine's load hits both.
//
//   queue_worker_throughput_bench [rounds] [uploads] [flags] [sync] [sizes=10000,40000]
//     (no part named: all of them)
#include "WorkerTestSupport.h"
#include "queue/commands/CKFolderCmd.h"
#include "BenchCyrus.h"
#include "servers/cyrus/CyrusServer.h"


#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using arvolin::testing::CyrusAccount;
using arvolin::testing::CyrusServer;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

const int kPlainLogin = MakeLogonFlags(DX_SECURITY_NONE, false, DX_AUTH_LOGON);

void Check(HRESULT hr) {
  if (hr != S_OK) throw std::runtime_error("queueing failed");
}

// The anchor: a client that does nothing but send each command and wait for its answer.
class PlainClient {
 public:
  PlainClient(const std::string& address, const CyrusAccount& a) : session_(address) {
    if (!session_.ok()) throw std::runtime_error("connect");
    Command("LOGIN " + a.user + " " + a.password);
  }
  ~PlainClient() { session_.exchange("z", "z LOGOUT\r\n"); }
  // Sends the command and reads up to its tagged answer, which must be OK.
  void Command(const std::string& text) {
    std::string tag = "p" + std::to_string(++tag_);
    Check(tag, session_.exchange(tag, tag + " " + text + "\r\n"));
  }
  void Append(const std::string& folder, const std::string& message) {
    std::string tag = "p" + std::to_string(++tag_);
    session_.send(tag + " APPEND " + folder + " () {" + std::to_string(message.size()) + "}\r\n");
    if (session_.line().rfind("+", 0) != 0) throw std::runtime_error("no continuation");
    Check(tag, session_.exchange(tag, message + "\r\n"));
  }

 private:
  static void Check(const std::string& tag, const std::string& reply) {
    if (reply.compare(0, tag.size() + 3, tag + " OK") != 0) throw std::runtime_error("refused: " + reply);
  }

  arvolin::testing::RawImapSession session_;
  int tag_ = 0;
};

// A worker on its own thread, logged in before any clock starts.
struct RunningWorker {
  workertest::Harness h;
  RunningWorker(CyrusServer& cyrus, const CyrusAccount& a) : h(cyrus.address(), a.user, a.password, kPlainLogin) {
    if (h.worker().Start() != 0) throw std::runtime_error("worker thread");
    workertest::QueueExpunge(h.store(), "INBOX");
    WaitEmpty();
  }
  void WaitEmpty() {
    while (workertest::InputCount(h.store()) != 0) std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  // From the first entry queued until the input queue is empty.
  double Time(const std::function<void()>& queue) {
    auto start = Clock::now();
    queue();
    WaitEmpty();
    return Seconds(start);
  }
};

std::string Upload(int i) { return workertest::Message("U" + std::to_string(i), "upload " + std::to_string(i), 4096); }

void CreateFolder(CyrusServer& cyrus, const CyrusAccount& a, const std::string& folder) {
  PlainClient c(cyrus.address(), a);
  c.Command("CREATE " + folder);
}

struct Figure {
  std::string name;
  double project = -1, anchor = -1, goal = 0;
  std::string unit = "s";
};

void Print(const std::vector<Figure>& figures) {
  std::printf("\n%-34s %12s %12s %8s %6s\n", "work", "project", "anchor", "ratio", "goal");
  for (const Figure& f : figures) {
    double ratio = f.project > 0 && f.anchor > 0 ? f.project / f.anchor : -1;
    char goal[16] = "";
    if (f.goal > 0) std::snprintf(goal, sizeof goal, "%.1fx", f.goal);
    std::printf("%-34s %10.3f %s %10.3f %s %7.2fx %6s\n", f.name.c_str(), f.project, f.unit.c_str(), f.anchor,
                f.unit.c_str(), ratio, goal);
  }
}

// ---- uploads and flags ------------------------------------------------------------------

// Project and anchor take turns in blocks of commands: Cyrus writes every change to disk, and
// a burst of load on the machine during one of two long runs made their ratio swing by 2x.
constexpr int kBlock = 100;

void UploadsAndFlags(CyrusServer& cyrus, int rounds, bool uploads, bool flags, std::vector<Figure>* figures) {
  const int kCount = 1000;
  std::vector<std::string> messages;
  for (int i = 0; i < kCount; ++i) messages.push_back(Upload(i));
  std::vector<double> upProject, upAnchor, flagProject, flagAnchor;
  for (int round = 0; round < rounds; ++round) {
    CyrusAccount a = cyrus.addUser("tp");
    const std::string mine = "INBOX.worker", plain = "INBOX.plain";
    CreateFolder(cyrus, a, mine);
    CreateFolder(cyrus, a, plain);
    RunningWorker w(cyrus, a);
    PlainClient c(cyrus.address(), a);

    double anchor = 0, project = 0;
    for (int from = 0; from < kCount; from += kBlock) {
      const int to = std::min(kCount, from + kBlock);
      auto start = Clock::now();
      for (int i = from; i < to; ++i) c.Append(plain, messages[static_cast<std::size_t>(i)]);
      anchor += Seconds(start);
      project += w.Time([&] {
        for (int i = from; i < to; ++i) {
          const std::string id = "U" + std::to_string(i);
          const std::string& m = messages[static_cast<std::size_t>(i)];
          Check(w.h.queue().Append(mine.c_str(), id.c_str(), m.data(), static_cast<unsigned>(m.size()), "", "F1", 0,
                                   ""));
        }
      });
    }
    upAnchor.push_back(anchor);
    upProject.push_back(project);
    std::vector<std::int32_t> uids;
    for (const auto& e : workertest::OutputsOfCode(w.h.store(), DX_OUT_UID)) uids.push_back(e.Int(4));
    if (static_cast<int>(uids.size()) != kCount) throw std::runtime_error("uploads: not every UID came back");
    std::printf("round %d: uploads %.3f s, plain client %.3f s\n", round + 1, project, anchor);
    if (!flags) continue;

    c.Command("SELECT " + plain);
    anchor = project = 0;
    for (int from = 0; from < kCount; from += kBlock) {
      const int to = std::min(kCount, from + kBlock);
      auto start = Clock::now();
      for (int uid = from + 1; uid <= to; ++uid)
        c.Command("UID STORE " + std::to_string(uid) + " +FLAGS.SILENT (\\Flagged)");
      anchor += Seconds(start);
      project += w.Time([&] {
        for (int i = from; i < to; ++i) {
          const std::string id = "U" + std::to_string(i);
          Check(w.h.queue().SetFlag(uids[static_cast<std::size_t>(i)], mine.c_str(), id.c_str(), "\\Flagged", -1,
                                    "F1"));
        }
      });
    }
    flagAnchor.push_back(anchor);
    flagProject.push_back(project);
    std::printf("round %d: flags %.3f s, plain client %.3f s\n", round + 1, project, anchor);
  }
  if (uploads) figures->push_back({"1,000 queued 4 KB appends", Median(upProject), Median(upAnchor), 1.3});
  if (flags) figures->push_back({"1,000 set-flag commands", Median(flagProject), Median(flagAnchor), 1.3});
}

// ---- synchronisation --------------------------------------------------------------------

bool Login(Imap4Client& c, CyrusServer& cyrus, const CyrusAccount& a) {
  return c.connect(cyrus.address().c_str(), cyrus.imapPort()) == 0 &&
         c.login(a.user.c_str(), a.password.c_str()) == 0 && c.taggedStatus() == IMAP4_TAGGED_OK;
}

// Every tenth message is large enough for a body file.
std::string Corpus(int i) {
  std::size_t size = i % 10 == 0 ? 16000 : 2000 + static_cast<std::size_t>(i % 7) * 500;
  return workertest::Message("B" + std::to_string(i), "message " + std::to_string(i), size);
}

void Fill(CyrusServer& cyrus, const CyrusAccount& a, int from, int to) {
  std::vector<std::string> messages;
  for (int i = from; i < to; ++i) messages.push_back(Corpus(i));
  std::string error;
  if (!cyrus.appendMessages(a, "INBOX", messages, &error)) throw std::runtime_error("filling the folder: " + error);
}

double RawFetch(CyrusServer& cyrus, const CyrusAccount& a, int* messages) {
  Imap4Client c;
  if (!Login(c, cyrus, a) || c.select("INBOX") != 0) throw std::runtime_error("raw fetch: login");
  auto start = Clock::now();
  if (c.uidFetch("1:*", CKFolderCmd::kFetchItems) != 0 || c.taggedStatus() != IMAP4_TAGGED_OK)
    throw std::runtime_error("raw fetch");
  double s = Seconds(start);
  *messages = 0;
  for (int i = 0; i < c.numResponses(); ++i)
    if (c.response(i)->isNamed("FETCH")) ++*messages;
  return s;
}

double WorkerSync(CyrusServer& cyrus, const CyrusAccount& a, int* messages, int* entries) {
  RunningWorker w(cyrus, a);
  double s = w.Time([&] { Check(w.h.queue().SyncInFolder("INBOX", 0, -1, -1, "F1")); });
  std::set<std::int32_t> uids;
  *entries = 0;
  for (const auto& e : workertest::Outputs(w.h.store())) {
    if (e.Code() != DX_OUT_MESSAGE && e.Code() != DX_OUT_MESSAGE_BY_FILE) continue;
    uids.insert(e.Int(3));
    ++*entries;
  }
  *messages = static_cast<int>(uids.size());
  return s;
}

void Sync(CyrusServer& cyrus, int rounds, const std::vector<int>& sizes, std::vector<Figure>* figures) {
  CyrusAccount a = cyrus.addUser("sy");
  int filled = 0;
  std::vector<std::pair<int, double>> perMessage;
  for (int size : sizes) {
    auto start = Clock::now();
    Fill(cyrus, a, filled, size);
    filled = size;
    std::printf("folder of %d messages filled in %.1f s\n", size, Seconds(start));
    std::vector<double> project, anchor;
    for (int round = 0; round < rounds; ++round) {
      int raw = 0, messages = 0, entries = 0;
      anchor.push_back(RawFetch(cyrus, a, &raw));
      project.push_back(WorkerSync(cyrus, a, &messages, &entries));
      std::printf("round %d at %d: sync %.3f s (%d messages in %d entries), raw fetch %.3f s (%d messages)\n",
                  round + 1, size, project.back(), messages, entries, anchor.back(), raw);
      if (messages != size || raw != size) throw std::runtime_error("sync: messages missing");
    }
    figures->push_back({"sync of " + std::to_string(size) + " messages", Median(project), Median(anchor), 1.3});
    perMessage.emplace_back(size, Median(project) / size * 1e6);
  }
  for (const auto& [size, us] : perMessage) std::printf("sync at %d messages: %.1f us per message\n", size, us);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  bool uploads = false, flags = false, sync = false;
  std::vector<int> sizes = {10000, 40000};
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "uploads") uploads = true;
    else if (arg == "flags") flags = true;
    else if (arg == "sync") sync = true;
    else if (arg.rfind("sizes=", 0) == 0) {
      sizes.clear();
      std::stringstream list(arg.substr(6));
      for (std::string n; std::getline(list, n, ',');) sizes.push_back(std::stoi(n));
    } else rounds = std::max(1, std::atoi(arg.c_str()));
  }
  if (!uploads && !flags && !sync) uploads = flags = sync = true;

  int exitCode = 0;
  CyrusServer* server = BenchCyrus(&exitCode);
  if (server == nullptr) return exitCode;
  CyrusServer& cyrus = *server;
  std::vector<Figure> figures;
  try {
    if (uploads || flags) UploadsAndFlags(cyrus, rounds, uploads, flags, &figures);
    if (sync) Sync(cyrus, rounds, sizes, &figures);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed: %s\n", e.what());
    Print(figures);
    return 1;
  }
  Print(figures);
  return 0;
}
