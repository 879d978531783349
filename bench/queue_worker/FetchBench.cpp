// How fast a large folder comes down: the worker's folder synchronisation into the output
// queue, a raw "UID FETCH 1:* BODY.PEEK[]" over one connection (the bound on this machine),
// and mbsync pulling the same folder into a Maildir.
#include "WorkerTestSupport.h"
#include "queue/commands/CKFolderCmd.h"
#include "BenchCyrus.h"
#include "servers/cyrus/CyrusServer.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

using arvolin::testing::CyrusServer;
using Clock = std::chrono::steady_clock;

namespace {

// Wall time on the steady clock since the given point, in seconds; changes to the system clock do
// not move it.
double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// True only when the connection, the LOGIN command and its tagged OK all succeed; the chain stops
// at the first failure, so a failed connect never sends LOGIN.
bool Login(Imap4Client& c, CyrusServer& cyrus, const arvolin::testing::CyrusAccount& a) {
  return c.connect(cyrus.address().c_str(), cyrus.imapPort()) == 0 &&
         c.login(a.user.c_str(), a.password.c_str()) == 0 && c.taggedStatus() == IMAP4_TAGGED_OK;
}

// Every tenth message is large enough for a body file.
std::string Corpus(int i) {
  // Sizes cycle by i % 7 through 2000, 2500 … 5000 bytes, and every index divisible by 10 takes
  // 16000 instead: i = 20 gives 16000, i = 23 gives 2000 + 2 * 500 = 3000.
  std::size_t size = i % 10 == 0 ? 16000 : 2000 + static_cast<std::size_t>(i % 7) * 500;
  return workertest::Message("B" + std::to_string(i), "message " + std::to_string(i), size);
}

// Appends messages 0 to count - 1 over four connections at once. Thread t takes indices t, t + 4,
// t + 8 …, so the server's UID order need not follow the indices. Returns false when any login or
// append failed, while the other threads carry on.
bool Fill(CyrusServer& cyrus, const arvolin::testing::CyrusAccount& a, int count, std::uint64_t* bytes) {
  const int kThreads = 4;
  std::vector<std::thread> threads;
  std::atomic<bool> ok{true};
  std::atomic<std::uint64_t> total{0};
  for (int t = 0; t < kThreads; ++t) {
    // ok and total are atomics shared by every thread through the reference capture; each thread
    // keeps its own client and connection.
    threads.emplace_back([&, t] {
      Imap4Client c;
      if (!Login(c, cyrus, a)) {
        // A failed login leaves this thread's quarter of the messages unsent.
        ok = false;
        return;
      }
      for (int i = t; i < count; i += kThreads) {
        std::string m = Corpus(i);
        // Counted before the append, so bytes also includes messages whose append was refused.
        total += m.size();
        if (c.appendText("INBOX", nullptr, nullptr, m.c_str()) != 0 || c.taggedStatus() != IMAP4_TAGGED_OK) ok = false;
      }
      c.logout();
    });
  }
  // Joined before ok and total are read, so every thread's last write is seen.
  for (auto& t : threads) t.join();
  *bytes = total;
  return ok;
}

// The clock starts after login and SELECT, so only the one fetch is timed. Returns -1 on any
// failure and then leaves messages unset. The count is the number of FETCH responses the client
// collected.
double RawFetch(CyrusServer& cyrus, const arvolin::testing::CyrusAccount& a, int* messages,
                const char* items = "(BODY.PEEK[])") {
  Imap4Client c;
  if (!Login(c, cyrus, a) || c.select("INBOX") != 0) return -1;
  auto start = Clock::now();
  if (c.uidFetch("1:*", items) != 0 || c.taggedStatus() != IMAP4_TAGGED_OK) return -1;
  double s = Seconds(start);
  *messages = 0;
  for (int i = 0; i < c.numResponses(); ++i)
    if (c.response(i)->isNamed("FETCH")) ++*messages;
  return s;
}

// The worker's own IMAP traffic without the queue store: searches and fetches in steps of 50
// UIDs with the worker's items, answers parsed and dropped.
double SteppedFetch(CyrusServer& cyrus, const arvolin::testing::CyrusAccount& a, int* messages,
                    double* searchSeconds) {
  Imap4Client c;
  std::uint32_t uidNext = 0;
  if (!Login(c, cyrus, a) || c.select("INBOX") != 0) return -1;
  // UIDNEXT is taken from the response codes of the OK lines that SELECT returned; if none carries
  // it, uidNext stays 0 and the loop below runs no step.
  for (int i = 0; i < c.numResponses(); ++i) {
    auto* ok = dynamic_cast<Imap4OkResponse*>(c.response(i));
    unsigned v = 0;
    if (ok != nullptr && std::sscanf(ok->responseCode().c_str(), "UIDNEXT %u", &v) == 1) uidNext = v;
  }
  auto start = Clock::now();
  *searchSeconds = 0;
  std::set<std::uint32_t> uids;
  // With uidNext 121 the ranges are 1:51, 51:101 and 101:121, so each border UID is fetched twice;
  // the set counts it once.
  for (std::uint32_t first = 1; first < uidNext; first += 50) {
    std::uint32_t last = std::min(first + 50, uidNext);
    std::string range = std::to_string(first) + ":" + std::to_string(last);
    auto searchStart = Clock::now();
    // Search time is summed apart, but it is also part of the total measured from start.
    if (c.uidSearch("UTF-8", ("NOT DELETED UID " + range).c_str()) != 0) return -1;
    *searchSeconds += Seconds(searchStart);
    if (c.uidFetch(range.c_str(), CKFolderCmd::kFetchItems) != 0) return -1;
    for (int i = 0; i < c.numResponses(); ++i) {
      // dynamic_cast skips every response that is not a FETCH.
      auto* f = dynamic_cast<Imap4FetchResponse*>(c.response(i));
      if (f != nullptr) uids.insert(f->uid());
    }
  }
  // A closing FETCH of FLAGS and UID over the whole range is part of the timed total.
  if (c.uidFetch(("1:" + std::to_string(uidNext)).c_str(), "(FLAGS UID)") != 0) return -1;
  double s = Seconds(start);
  *messages = static_cast<int>(uids.size());
  return s;
}

// Returns -1 when the worker cannot empty its input queue within 10 seconds, either for the
// expunge or for the synchronisation.
double WorkerFetch(CyrusServer& cyrus, const arvolin::testing::CyrusAccount& a, int* messages) {
  workertest::Harness h(cyrus.address(), a.user, a.password, MakeLogonFlags(DX_SECURITY_NONE, false, DX_AUTH_LOGON));
  workertest::QueueExpunge(h.store(), "INBOX");  // connects and logs in before the clock starts
  if (!h.RunUntilEmpty(10)) return -1;
  workertest::QueueSync(h.store(), "INBOX", 0, -1);
  auto start = Clock::now();
  if (!h.RunUntilEmpty(10)) return -1;
  double s = Seconds(start);
  // A UID at the border of two search steps is reported twice; count each message once.
  std::set<std::int32_t> uids;
  for (const auto& e : workertest::Outputs(h.store()))
    if (e.Code() == DX_OUT_MESSAGE || e.Code() == DX_OUT_MESSAGE_BY_FILE) uids.insert(e.Int(3));
  *messages = static_cast<int>(uids.size());
  return s;
}

// Writes a configuration for a pull-only channel of INBOX into a temporary Maildir. The clock
// starts before the fork, so process start-up counts in the time.
double Mbsync(CyrusServer& cyrus, const arvolin::testing::CyrusAccount& a, int* messages) {
  arvolin::testing::TempFolder folder("arvolin-mbsync");
  std::string maildir = folder.path() + "/mail";
  std::filesystem::create_directories(maildir);
  std::string config = folder.path() + "/mbsyncrc";
  {
    std::ofstream f(config);
    f << "IMAPAccount bench\nHost " << cyrus.address() << "\nPort 143\nUser " << a.user << "\nPass " << a.password
      << "\nSSLType None\nAuthMechs LOGIN\n\nIMAPStore remote\nAccount bench\n\nMaildirStore local\nPath " << maildir
      << "/\nInbox " << maildir << "/INBOX\n\nChannel pull\nFar :remote:\nNear :local:\nPatterns INBOX\n"
      << "Create Near\nSync Pull\nSyncState *\n";
  }
  ::chmod(config.c_str(), 0600);
  auto start = Clock::now();
  std::fflush(stdout);
  pid_t child = fork();
  if (child == 0) {
    int devnull = ::open("/dev/null", O_WRONLY);
    // Only stderr is silenced, and -q quiets mbsync itself.
    if (devnull >= 0) dup2(devnull, STDERR_FILENO);
    execl("/usr/bin/mbsync", "mbsync", "-q", "-c", config.c_str(), "pull", static_cast<char*>(nullptr));
    // Reached only when exec failed; _exit skips the copied parent's exit handlers, and status 127
    // makes the parent return -1.
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  double s = Seconds(start);
  // Also -1 when mbsync was killed by a signal.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  *messages = 0;
  // A missing directory sets ec and adds nothing to the count.
  for (const char* sub : {"/INBOX/cur", "/INBOX/new"}) {
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(maildir + sub, ec); !ec && it != std::filesystem::directory_iterator();
         ++it)
      ++*messages;
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  int exitCode = 0;
  CyrusServer* server = BenchCyrus(&exitCode);
  if (server == nullptr) return exitCode;
  CyrusServer& cyrus = *server;
  auto account = cyrus.addUser("bench");
  std::uint64_t bytes = 0;
  auto start = Clock::now();
  if (!Fill(cyrus, account, count, &bytes)) {
    std::fprintf(stderr, "filling the folder failed\n");
    return 1;
  }
  std::printf("folder: %d messages, %.1f MB, filled in %.1f s\n", count, static_cast<double>(bytes) / 1e6,
              Seconds(start));

  int raw = 0, items = 0, stepped = 0, worker = 0, mbsync = 0;
  // Every measurement reads the same filled folder, one after the other.
  double rawSeconds = RawFetch(cyrus, account, &raw);
  double itemsSeconds = RawFetch(cyrus, account, &items, CKFolderCmd::kFetchItems);
  double searchSeconds = 0;
  double steppedSeconds = SteppedFetch(cyrus, account, &stepped, &searchSeconds);
  double workerSeconds = WorkerFetch(cyrus, account, &worker);
  double mbsyncSeconds = Mbsync(cyrus, account, &mbsync);
  std::printf("raw UID FETCH 1:* BODY.PEEK[]   %8.2f s  %6d messages\n", rawSeconds, raw);
  std::printf("one UID FETCH 1:* of the worker's items %5.2f s  %6d messages\n", itemsSeconds, items);
  std::printf("the worker's IMAP steps alone    %8.2f s  %6d messages (%.2f s of it searching)\n",
              steppedSeconds, stepped, searchSeconds);
  std::printf("worker sync into output queue  %8.2f s  %6d messages\n", workerSeconds, worker);
  std::printf("mbsync into a Maildir          %8.2f s  %6d messages\n", mbsyncSeconds, mbsync);
  // A failed run returns -1, so a ratio is printed only when both times are positive.
  if (rawSeconds > 0 && workerSeconds > 0) std::printf("worker / raw    = %.2f\n", workerSeconds / rawSeconds);
  if (steppedSeconds > 0 && workerSeconds > 0)
    std::printf("worker / its IMAP steps alone = %.2f\n", workerSeconds / steppedSeconds);
  if (mbsyncSeconds > 0 && workerSeconds > 0) std::printf("worker / mbsync = %.2f\n", workerSeconds / mbsyncSeconds);
  if (rawSeconds > 0 && mbsyncSeconds > 0) std::printf("mbsync / raw    = %.2f\n", mbsyncSeconds / rawSeconds);
  // Exits 0 only when the raw fetch, the worker and mbsync each saw exactly count messages; the
  // two other counts do not decide it.
  return raw == count && worker == count && mbsync == count ? 0 : 1;
}
