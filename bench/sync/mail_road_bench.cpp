// The whole road for mail, each figure beside the plain IMAP work it is measured against, on a
// private Cyrus, in one run:
//   down  a folder of N messages (10,000 unless given) synchronised into an empty local store
//         through arvolin-client, the provider, the queue program on a private bus, the polling
//         thread and the import; against one raw "UID FETCH 1:* BODY.PEEK[]" of the folder and
//         against mbsync pulling it into a Maildir;
//   up    M local saves (1,000 unless given) uploaded until the server holds them all; against
//         a plain client appending the same messages one after the other;
//   full  the same saves into the folder of N messages synchronised down before; against the
//         plain client appending them into a copy of that folder.
// With "full", only the last case, in R rounds (5 unless given) interleaved with the plain
// client (in the clear and over STARTTLS, as dravix runs), and the medians; each round's saves go
// into the folder the rounds before filled.
// The client figures include starting the client and its logon; that cost alone (a client
// that logs on and finds the queue idle) is printed too.
//
// With "memory", one large mail (100 MB unless given) goes up by "put" and another comes down
// into the local store instead and is then moved into another folder, then the server's copy of
// the put mail into a second profile,
// with the peak memory of the client and of dravix (VmHWM), each beside the time a plain client
// (Python's imaplib) takes to APPEND the same file or to FETCH the same message, over STARTTLS as
// dravix's connection runs and, for comparison, in the clear; then the mail synchronised down
// read here: "show" and "show --full" of its text, or with "file" "show" and "save" of the
// attached file, with the client's peak. In R rounds (3 unless given), each into folders and a
// second profile of its own, then the medians. With "file", the mail is a short text with the
// bytes as an attached file (base64) instead of its body.
//
// With "down", only the download, in rounds: each round takes every folder size given (1,000,
// 4,000 and 16,000 unless given) by the raw fetch, by mbsync and by the whole road into a
// fresh profile, one after the other, so that a change of the machine's load meets all three;
// then the medians, the time a message and the ratios.
//
//   sync_mail_road_bench [messages] [saves]
//   sync_mail_road_bench memory [megabytes] [file] [rounds]
//   sync_mail_road_bench down [rounds] [messages...]
//   sync_mail_road_bench full [messages] [saves] [rounds]
//   sync_mail_road_bench folders [folders] [mails] [rounds]
//
// With "folders", F folders of M small mails each (50 and 20 unless given): in each round the
// first "sync" of a fresh profile (whose first logon, the folder list, is made before and not
// counted) and the same sync again with nothing new, beside mbsync's first pull into an empty
// Maildir and its run again with nothing new, one after the other; then the medians; last, the
// same sync of the first round's profile with the server's processes ended, which must fail
// within 15 s, saying why.
//
// With TMPDIR on a memory file system (TMPDIR=/dev/shm), the server's spool, the local stores,
// the queue program's files and the saves' mail files all lie in memory.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "MapiWrapper/MapiPtrs.h"
#include "mail/mimepp.h"
#include "platform/mapi/mapitags.h"
#include "platform/pst/pst.h"
#include "platform/win/library.h"
#include "platform/win/registry.h"
#include "queue/app/PrivateBus.h"
#include "servers/cyrus/CyrusServer.h"
#include "support/LargeText.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using arvolin::testing::CyrusAccount;
using arvolin::testing::CyrusServer;
using arvolin::testing::RawImapSession;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Mail of everyday sizes; every tenth message is large enough to travel through a body file.
std::string Corpus(int i, const char* kind) {
  const std::size_t size = i % 10 == 0 ? 16000 : 2000 + static_cast<std::size_t>(i % 7) * 500;
  std::string m = "From: Sender " + std::to_string(i % 13) + " <sender" + std::to_string(i % 13) +
                  "@example.org>\r\nTo: Reader <reader@example.org>\r\nSubject: " + kind + " " + std::to_string(i) +
                  "\r\nDate: Tue, 5 Mar 2024 10:00:00 +0100\r\nMessage-ID: <" + kind + std::to_string(i) +
                  "@example.org>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n";
  while (m.size() < size) m += "The quick brown fox jumps over the lazy dog, line after line of it.\r\n";
  return m;
}

// Runs a program with the bench's environment; its exit status, its output in *out.
// With cpu, the program's own processor time (user and system), which the machine's load
// changes far less than the wall clock.
// A process's peak as its parent learns it (ru_maxrss) starts from what it held when it was
// forked: a child of this program would carry the mail it holds. So a measured command runs
// under a fresh copy of this program ("--measured FILE COMMAND..."), small when it forks, which
// writes the command's own peak into FILE.
constexpr const char* kMeasured = "--measured";

int Measured(int argc, char** argv) {
  if (argc < 4) return 2;
  pid_t child = fork();
  if (child == 0) {
    execv(argv[3], argv + 3);
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (child < 0 || wait4(child, &status, 0, &usage) != child) return 127;
  std::ofstream(argv[2]) << usage.ru_maxrss;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int Run(std::vector<std::string> args, const std::string& input = "", std::string* out = nullptr,
        double* cpu = nullptr, long* peakKb = nullptr) {
  std::string peakPath;
  if (peakKb) {
    peakPath = test_support::TempPattern("arvolin-bench-peak-");
    const int p = ::mkstemp(peakPath.data());
    if (p < 0) return -1;
    ::close(p);
    args.insert(args.begin(), {"/proc/self/exe", kMeasured, peakPath});
  }
  std::string inPath = test_support::TempPattern("arvolin-bench-in-");
  std::string outPath = test_support::TempPattern("arvolin-bench-out-");
  int in = ::mkstemp(inPath.data()), o = ::mkstemp(outPath.data());
  if (in < 0 || o < 0) return -1;
  if (::write(in, input.data(), input.size()) != static_cast<ssize_t>(input.size())) return -1;
  ::lseek(in, 0, SEEK_SET);
  std::fflush(stdout);
  pid_t child = fork();
  if (child == 0) {
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(o, 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  wait4(child, &status, 0, &usage);
  if (cpu)
    *cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  if (peakKb) {
    *peakKb = -1;
    std::ifstream(peakPath) >> *peakKb;
    ::unlink(peakPath.c_str());
  }
  if (out) {
    std::ifstream f(outPath, std::ios::binary);
    out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  ::close(in);
  ::close(o);
  ::unlink(inPath.c_str());
  ::unlink(outPath.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

const std::string kClient = ARVOLIN_BINARY_DIR "/src/client/arvolin-client";

std::string Script(const std::string& folder, const std::vector<std::string>& lines,
                   const std::string& profile = "Work") {
  static int n = 0;
  std::string path = folder + "/script-" + std::to_string(++n) + ".txt";
  std::ofstream s(path);
  s << "logon " << profile << "\n";
  for (const auto& l : lines) s << l << "\n";
  return path;
}

// One timed client run of the lines; -1 when it failed. Its output in *output, where given.
double TimedClient(const std::string& folder, const std::vector<std::string>& lines, double* cpu = nullptr,
                   long* peakKb = nullptr, const std::string& profile = "Work", std::string* output = nullptr) {
  std::string path = Script(folder, lines, profile), mine;
  std::string& out = output ? *output : mine;
  auto start = Clock::now();
  int status = Run({kClient, "-f", path}, "", &out, cpu, peakKb);
  double s = Seconds(start);
  if (status != 0) {
    std::fprintf(stderr, "client failed (%d):\n%s\n", status, out.c_str());
    return -1;
  }
  return s;
}

// The local stores under appdata.
std::set<std::string> LocalStores(const std::string& appdata) {
  std::set<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(appdata))
    if (e.path().extension() == ".pst") files.insert(e.path().string());
  return files;
}

// Messages of a top-level folder of a local store.
int StoreCount(const std::string& file, const std::string& name) {
  ComPtr<IMsgStore> store;
  if (FAILED(pst::OpenLocalStore(file, 0, store.Out()))) return -1;
  IMAPIFolderPtr folder = IMsgStorePtr(store.get())._getIPMRoot().FindChild(name.c_str());
  return folder ? static_cast<int>(folder.GetLongPropNoThrow(PR_CONTENT_COUNT)) : -1;
}

// Messages of a top-level folder of a profile's local store under appdata.
int LocalCount(const std::string& appdata, const char* name, const std::string& profile = "Work") {
  // The provider names a profile's store file after the profile.
  for (const std::string& file : LocalStores(appdata))
    if (fs::path(file).filename().string().rfind(profile + "_", 0) == 0) return StoreCount(file, name);
  return -1;
}

RawImapSession* Login(RawImapSession& s, const CyrusAccount& a) {
  std::string reply = s.exchange("l1", "l1 LOGIN " + a.user + " \"" + a.password + "\"\r\n");
  return reply.find("l1 OK") == 0 ? &s : nullptr;
}

double RawFetch(CyrusServer& cyrus, const CyrusAccount& a, const std::string& folder, int* messages) {
  RawImapSession s(cyrus.address());
  if (!s.ok() || !Login(s, a) || s.exchange("s1", "s1 SELECT " + folder + "\r\n").find("s1 OK") != 0) return -1;
  auto start = Clock::now();
  s.send("zf9 UID FETCH 1:* BODY.PEEK[]\r\n");
  *messages = 0;
  for (;;) {
    std::string line = s.line();
    if (line.empty() && !s.ok()) return -1;
    if (line.rfind("zf9 ", 0) == 0) return line.rfind("zf9 OK", 0) == 0 ? Seconds(start) : -1;
    // Each answer's literal is read as lines of its own; only the answers' first lines count.
    if (line.rfind("* ", 0) == 0 && line.find(" FETCH (") != std::string::npos) ++*messages;
  }
}

// fresh: into an empty Maildir; otherwise into the one the run before left (nothing new).
double Mbsync(CyrusServer& cyrus, const CyrusAccount& a, const std::string& folder, const std::string& scratch,
              int* messages, bool fresh = true) {
  const std::string maildir = scratch + "/maildir";
  if (fresh) fs::remove_all(maildir);
  // mbsync names folders below the server's personal namespace ("INBOX.") with '/' for the
  // server's separator.
  std::string pattern = folder.rfind("INBOX.", 0) == 0 ? folder.substr(6) : folder;
  std::replace(pattern.begin(), pattern.end(), '.', '/');
  fs::create_directories(maildir);
  const std::string config = scratch + "/mbsyncrc";
  {
    std::ofstream f(config);
    // Like the local store, which does not wait for the disk either.
    f << "FSync no\n\nIMAPAccount bench\nHost " << cyrus.address() << "\nPort 143\nUser " << a.user << "\nPass " << a.password
      << "\nSSLType None\nAuthMechs LOGIN\n\nIMAPStore remote\nAccount bench\n\nMaildirStore local\nPath " << maildir
      << "/\nInbox " << maildir << "/INBOX\nSubFolders Verbatim\n\nChannel pull\nFar :remote:\nNear :local:\nPatterns " << pattern
      << "\nCreate Near\nSync Pull\nSyncState *\n";
  }
  ::chmod(config.c_str(), 0600);
  auto start = Clock::now();
  std::string out;
  if (Run({"/usr/bin/mbsync", "-q", "-c", config, "pull"}, "", &out) != 0) {
    std::fprintf(stderr, "mbsync failed:\n%s\n", out.c_str());
    return -1;
  }
  double s = Seconds(start);
  *messages = 0;
  for (const auto& e : fs::recursive_directory_iterator(maildir)) {
    const std::string box = e.path().parent_path().filename().string();
    if (e.is_regular_file() && (box == "cur" || box == "new")) ++*messages;
  }
  if (*messages == 0) std::fprintf(stderr, "mbsync brought nothing:\n%s\n", out.c_str());
  return s;
}

// A client that sends each APPEND and waits for its answer, one after the other; after
// STARTTLS, as dravix's connection runs, when tls is set.
double PlainAppends(CyrusServer& cyrus, const CyrusAccount& a, const std::string& folder,
                    const std::vector<std::string>& messages, bool tls = false) {
  RawImapSession s(cyrus.address());
  if (!s.ok() || (tls && !s.startTls(cyrus.caFile())) || !Login(s, a)) return -1;
  auto start = Clock::now();
  int n = 0;
  for (const std::string& m : messages) {
    const std::string tag = "a" + std::to_string(++n);
    s.send(tag + " APPEND " + folder + " {" + std::to_string(m.size()) + "}\r\n");
    if (s.line().rfind("+", 0) != 0) return -1;
    if (s.exchange(tag, m + "\r\n").rfind(tag + " OK", 0) != 0) return -1;
  }
  return Seconds(start);
}

// The texts of the folder's last n messages as the server holds them (the client's exported
// saves, which carry the message's properties besides the mail).
std::vector<std::string> LastTexts(CyrusServer& cyrus, const CyrusAccount& a, const std::string& folder, int n) {
  std::vector<std::string> texts;
  RawImapSession s(cyrus.address());
  if (!s.ok() || !Login(s, a)) return texts;
  s.send("t0 EXAMINE " + folder + "\r\n");
  long exists = -1;
  for (std::string line = s.line(); !line.empty() && line.rfind("t0 ", 0) != 0; line = s.line())
    if (line.rfind("* ", 0) == 0 && line.find(" EXISTS") != std::string::npos) exists = std::atol(line.c_str() + 2);
  if (exists < n) return texts;
  s.send("t1 FETCH " + std::to_string(exists - n + 1) + ":* BODY.PEEK[]\r\n");
  for (std::string line = s.line(); !line.empty() && line.rfind("t1 ", 0) != 0; line = s.line()) {
    const size_t open = line.rfind('{');
    if (line.rfind("* ", 0) != 0 || open == std::string::npos || line.back() != '}') continue;
    const size_t size = std::strtoul(line.c_str() + open + 1, nullptr, 10);
    std::string text;
    while (text.size() < size) {
      std::string part = s.line();
      if (part.empty() && !s.ok()) return {};
      text += part + "\r\n";
    }
    text.resize(size);
    texts.push_back(std::move(text));
  }
  return texts;
}

int ServerCount(CyrusServer& cyrus, const CyrusAccount& a, const std::string& folder) {
  RawImapSession s(cyrus.address());
  if (!s.ok() || !Login(s, a)) return -1;
  s.send("c1 STATUS " + folder + " (MESSAGES)\r\n");
  int count = -1;
  for (;;) {
    std::string line = s.line();
    if (line.empty()) return -1;
    if (auto at = line.find("MESSAGES "); line.rfind("* STATUS", 0) == 0 && at != std::string::npos)
      count = std::atoi(line.c_str() + at + 9);
    if (line.rfind("c1 ", 0) == 0) return count;
  }
}

// The largest VmHWM of the process owning the queue program's name while it runs: an instance
// ends with its last client, so it is read while the client works.
class DravixPeak {
 public:
  explicit DravixPeak(const arvolin::testing::PrivateBus& bus)
      : thread_([this, &bus] {
          pid_t pid = 0;
          while (!stop_) {
            if (pid == 0 || ::kill(pid, 0) != 0) pid = bus.ownerPid();
            if (pid != 0) {
              std::ifstream status("/proc/" + std::to_string(pid) + "/status");
              std::string line;
              while (std::getline(status, line)) {
                if (line.rfind("VmHWM:", 0) == 0) peakKb_ = std::max<long>(peakKb_, std::atol(line.c_str() + 6));
              }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
        }) {}
  ~DravixPeak() { Stop(); }
  long Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peakKb_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peakKb_{0};
  std::thread thread_;
};

// The plain client's side of the memory road: Python's imaplib appending the file to a folder
// (mode "append") or fetching the folder's one message (mode "fetch"), on a connection of its
// own, after STARTTLS as the client's own connections are or without it ("tls" or "clear");
// prints the seconds of the command alone and the bytes it carried.
constexpr const char* kPlainClient = R"py(import imaplib, ssl, sys, time
host, user, mode, folder, security = sys.argv[1:6]
password = sys.stdin.readline().rstrip("\n")
imap = imaplib.IMAP4(host)
if security == "tls":
    imap.starttls(ssl.create_default_context())
imap.login(user, password)
if mode == "append":
    with open(sys.argv[6], "rb") as f:
        data = f.read()
    start = time.monotonic()
    status, _ = imap.append(folder, None, None, data)
    size = len(data)
else:
    imap.select(folder, readonly=True)
    start = time.monotonic()
    status, answer = imap.uid("FETCH", "1:*", "(BODY.PEEK[])")
    size = sum(len(part[1]) for part in answer if isinstance(part, tuple))
seconds = time.monotonic() - start
imap.logout()
print("%.3f %d" % (seconds, size) if status == "OK" else "failed " + status)
)py";

// The seconds of the plain client's command, or -1; the bytes it carried in *bytes.
double PlainClient(CyrusServer& cyrus, const CyrusAccount& a, const std::string& mode, const std::string& folder,
                   const std::string& file, bool tls, long long* bytes) {
  std::vector<std::string> args{"/usr/bin/python3",   "-c", kPlainClient, cyrus.address(), a.user, mode, folder,
                                tls ? "tls" : "clear"};
  if (!file.empty()) args.push_back(file);
  std::string out;
  double seconds = -1;
  *bytes = 0;
  if (Run(args, a.password + "\n", &out) != 0 || std::sscanf(out.c_str(), "%lf %lld", &seconds, bytes) != 2) {
    std::fprintf(stderr, "the plain client's %s failed:\n%s\n", mode.c_str(), out.c_str());
    return -1;
  }
  return seconds;
}

// The plain client's command over TLS, as the road's own connection runs, and in the clear.
struct Anchor {
  double tls = -1;
  double clear = -1;
  long long bytes = 0;  // carried over TLS
};

// Both anchors of a command; -1 where one failed or carried other than `expected` bytes (when given).
Anchor PlainAnchor(CyrusServer& cyrus, const CyrusAccount& a, const std::string& mode, const std::string& folder,
                   const std::string& file, long long expected = -1) {
  Anchor anchor;
  long long bytes = 0;
  for (bool tls : {true, false}) {
    double seconds = PlainClient(cyrus, a, mode, folder, file, tls, &bytes);
    if (expected >= 0 && bytes != expected) seconds = -1;
    (tls ? anchor.tls : anchor.clear) = seconds;
    if (tls) anchor.bytes = bytes;
  }
  return anchor;
}

double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The memory road: one large mail up through "put", one down into the local store, and the put
// mail's server copy into a second profile; each beside the plain client's APPEND of the same
// file or FETCH of the same server message, timed in the same run.
int MemoryRoad(CyrusServer& cyrus, const CyrusAccount& account, arvolin::testing::PrivateBus& bus,
               std::size_t megabytes, bool asFile, int rounds) {
  const std::string scratch = bus.folder();
  std::string mail =
      "From: Sender <sender@example.org>\r\nTo: Reader <reader@example.org>\r\nSubject: large\r\n"
      "Date: Tue, 5 Mar 2024 10:00:00 +0100\r\nMessage-ID: <large@example.org>\r\nMIME-Version: 1.0\r\n";
  std::uintmax_t fileBytes = 0;  // of the attached file
  if (asFile) {
    mail +=
        "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nattached\r\n"
        "--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=large.bin\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\n";
    std::string bytes;
    test_support::AppendLargeText(bytes, megabytes << 20, 88172645463325252ull);
    fileBytes = bytes.size();
    const mimepp::String encoded = mimepp::encodeBase64(bytes);
    mail.append(encoded.data(), encoded.size());
    mail += "\r\n--b--\r\n";
  } else {
    mail += "Content-Type: text/plain; charset=us-ascii\r\n\r\n";
    test_support::AppendLargeText(mail, megabytes << 20, 88172645463325252ull);
  }
  const double size = static_cast<double>(mail.size()) / (1 << 20);
  const std::string path = scratch + "/large.eml";
  std::ofstream(path, std::ios::binary) << mail;
  RawImapSession admin(cyrus.address());
  if (!Login(admin, account) || admin.exchange("m1", "m1 CREATE INBOX.Plain\r\n").rfind("m1 OK", 0) != 0) {
    std::fprintf(stderr, "making the plain client's folder failed\n");
    return 1;
  }
  std::printf(
      "mail %.1f MiB, %d rounds; peaks (VmHWM) and their multiple of the mail, the client's processor time;\n"
      "the plain client's command on the same server beside each road, and the road's time as a multiple of it\n",
      size, rounds);
  // One road's figures over the rounds.
  struct Road {
    const char* step;
    const char* command;
    std::vector<double> seconds, tls, clear;
    long clientKb = 0, dravixKb = 0;
    bool whole = true;
  };
  Road up, down, filed, second;
  up.step = "put, uploaded";
  up.command = "APPEND";
  down.step = "synchronised down";
  down.command = "FETCH";
  filed.step = "filed into another folder";
  filed.command = "APPEND";
  second.step = "put mail, second profile";
  second.command = "FETCH";
  std::vector<double> idle;
  // The mail synchronised down, read here: show (its text's start, or its header and the file's
  // row), the whole text (show --full) or the attached file saved. No server takes part, so no
  // plain client stands beside them.
  struct Reading {
    const char* step;
    std::vector<double> seconds;
    long clientKb = 0;
    bool whole = true;
  };
  Reading show{"show", {}}, entire{asFile ? "save of the attached file" : "show --full", {}};
  auto readHere = [&](Reading& reading, const std::vector<std::string>& lines, auto&& check) {
    long kb = 0;
    double cpu = 0;
    std::string out;
    const double seconds = TimedClient(scratch, lines, &cpu, &kb, "Work", &out);
    const bool done = seconds >= 0 && check(out);
    std::printf("%-26s %5.2f s  client %6.1f MiB %4.2fx %4.2f s cpu  %s\n", reading.step, seconds, kb / 1024.0,
                kb / 1024.0 / size, cpu, done ? "done" : "NOT DONE");
    std::fflush(stdout);
    reading.seconds.push_back(seconds);
    reading.clientKb = std::max(reading.clientKb, kb);
    reading.whole = reading.whole && done;
  };
  auto report = [&](Road& road, double seconds, double cpu, long clientKb, long dravixKb, bool arrived,
                    const Anchor& anchor) {
    auto times = [&](double a) { return a > 0 ? seconds / a : 0.0; };
    std::printf(
        "%-26s %5.2f s  client %6.1f MiB %4.2fx %4.2f s cpu  dravix %5.1f MiB %4.2fx  %-6s %5.2f s %4.1fx"
        " (in the clear %5.2f s %4.1fx)  %s\n",
        road.step, seconds, clientKb / 1024.0, clientKb / 1024.0 / size, cpu, dravixKb / 1024.0,
        dravixKb / 1024.0 / size, road.command, anchor.tls, times(anchor.tls), anchor.clear, times(anchor.clear),
        arrived ? "arrived" : "DID NOT ARRIVE");
    std::fflush(stdout);
    road.seconds.push_back(seconds);
    road.tls.push_back(anchor.tls);
    road.clear.push_back(anchor.clear);
    road.clientKb = std::max(road.clientKb, clientKb);
    road.dravixKb = std::max(road.dravixKb, dravixKb);
    road.whole = road.whole && arrived && seconds >= 0 && anchor.tls > 0 && anchor.clear > 0;
  };

  for (int round = 1; round <= rounds; ++round) {
    const std::string n = std::to_string(round), upName = "Up" + n, bigName = "Big" + n, laptop = "Laptop" + n;
    std::string error;
    const std::string filedName = "Filed" + n;
    if (TimedClient(scratch, {"mkdir " + upName, "mkdir " + bigName, "mkdir " + filedName, "wait-idle 120"}) < 0 ||
        !cyrus.appendMessages(account, "INBOX." + bigName, {mail}, &error) ||
        Run({kClient, "profile", "create", laptop}) != 0 ||
        Run({kClient, "-p", laptop, "service", "add", "MSARV", "PR_DISPLAY_NAME=Laptop mail",
             "0x6701001E=" + cyrus.address(), "0x6604001E=" + account.user, "0x6602001E=@stdin"},
            account.password + "\n") != 0) {
      std::fprintf(stderr, "setting up round %d failed: %s\n", round, error.c_str());
      return 1;
    }
    std::printf("round %d\n", round);
    long clientKb = 0;
    double cpu = 0;
    DravixPeak upPeak(bus);
    const double upSeconds = TimedClient(scratch, {"put " + upName + " " + path, "wait-idle 3600"}, &cpu, &clientKb);
    const long upDravixKb = upPeak.Stop();
    report(up, upSeconds, cpu, clientKb, upDravixKb, ServerCount(cyrus, account, "INBOX." + upName) == 1,
           PlainAnchor(cyrus, account, "append", "INBOX.Plain", path));

    DravixPeak downPeak(bus);
    const double downSeconds = TimedClient(scratch, {"ls " + bigName, "wait-idle 3600"}, &cpu, &clientKb);
    const long downDravixKb = downPeak.Stop();
    const Anchor fetch =
        PlainAnchor(cyrus, account, "fetch", "INBOX." + bigName, "", static_cast<long long>(mail.size()));
    report(down, downSeconds, cpu, clientKb, downDravixKb, LocalCount(scratch + "/appdata", bigName.c_str()) == 1,
           fetch);
    // What every road pays whatever the mail's size: the client's start, its logon, the queue's
    // settling and the client's end, as the same command with nothing new to fetch.
    idle.push_back(TimedClient(scratch, {"ls " + bigName, "wait-idle 3600"}));

    readHere(show, {"show " + bigName + " 1"}, [&](const std::string& out) {
      return out.find(asFile ? "large.bin" : "--full prints it whole") != std::string::npos;
    });
    if (asFile) {
      const std::string saved = scratch + "/saved-" + n + ".bin";
      readHere(entire, {"save " + bigName + " 1 large.bin " + saved}, [&](const std::string&) {
        std::error_code ec;
        const bool same = fs::file_size(saved, ec) == fileBytes;
        fs::remove(saved, ec);
        return same;
      });
    } else {
      // The text as lines: its CR LF line ends written as LF.
      readHere(entire, {"show " + bigName + " 1 --full"}, [&](const std::string& out) {
        return out.find("--full prints it whole") == std::string::npos && out.size() > (megabytes << 20) / 10 * 9;
      });
    }

    // The mail synchronised down, moved into another folder: its text goes up there.
    DravixPeak filedPeak(bus);
    const double filedSeconds =
        TimedClient(scratch, {"move " + bigName + " 1 " + filedName, "wait-idle 3600"}, &cpu, &clientKb);
    const long filedDravixKb = filedPeak.Stop();
    report(filed, filedSeconds, cpu, clientKb, filedDravixKb, ServerCount(cyrus, account, "INBOX." + filedName) == 1,
           PlainAnchor(cyrus, account, "append", "INBOX.Plain", path));

    // The server's copy of the put mail into a second profile of the account.
    DravixPeak secondPeak(bus);
    const double secondSeconds = TimedClient(scratch, {"ls " + upName, "wait-idle 3600"}, &cpu, &clientKb, laptop);
    const long secondDravixKb = secondPeak.Stop();
    const Anchor upFetch = PlainAnchor(cyrus, account, "fetch", "INBOX." + upName, "");
    if (round == 1)
      std::printf("(the put mail's server copy: %.1f MiB)\n", static_cast<double>(upFetch.bytes) / (1 << 20));
    report(second, secondSeconds, cpu, clientKb, secondDravixKb,
           LocalCount(scratch + "/appdata", upName.c_str(), laptop) == 1, upFetch);
  }

  std::printf("\nmedians of %d rounds, the highest peaks:\n", rounds);
  bool whole = true;
  for (Road* road : {&up, &down, &filed, &second}) {
    const double s = Median(road->seconds), t = Median(road->tls), c = Median(road->clear);
    std::printf("%-26s %5.2f s  client %4.2fx  dravix %4.2fx  %-6s %5.2f s %4.1fx (in the clear %5.2f s %4.1fx)%s\n",
                road->step, s, road->clientKb / 1024.0 / size, road->dravixKb / 1024.0 / size, road->command, t,
                t > 0 ? s / t : 0.0, c, c > 0 ? s / c : 0.0, road->whole ? "" : "  NOT WHOLE");
    whole = whole && road->whole;
  }
  for (Reading* reading : {&show, &entire}) {
    std::printf("%-26s %5.2f s  client %4.2fx%s\n", reading->step, Median(reading->seconds),
                reading->clientKb / 1024.0 / size, reading->whole ? "" : "  NOT DONE");
    whole = whole && reading->whole;
  }
  const double fixed = Median(idle), fetch = Median(down.tls);
  std::printf("(the down road's command with nothing new: %.2f s; the road beyond it: %.2f s, %.1fx FETCH)\n", fixed,
              Median(down.seconds) - fixed, fetch > 0 ? (Median(down.seconds) - fixed) / fetch : 0.0);
  return whole ? 0 : 1;
}

// A profile with the account.
bool AddProfile(CyrusServer& cyrus, const CyrusAccount& account, const std::string& name) {
  return Run({kClient, "profile", "create", name}) == 0 &&
         Run({kClient, "-p", name, "service", "add", "MSARV", "PR_DISPLAY_NAME=" + name + " mail",
              "0x6701001E=" + cyrus.address(), "0x6604001E=" + account.user, "0x6602001E=@stdin"},
             account.password + "\n") == 0;
}

// The download in rounds, each size by all three ways in turn; the whole road goes into a fresh
// profile each time, whose first logon (the folder list) is made before and not counted.
int DownRounds(CyrusServer& cyrus, const CyrusAccount& account, const std::string& scratch, int rounds,
               const std::vector<int>& sizes) {
  for (int size : sizes) {
    std::vector<std::string> corpus;
    for (int i = 0; i < size; ++i) corpus.push_back(Corpus(i, "down"));
    std::string error;
    const std::string folder = "INBOX.Down" + std::to_string(size);
    RawImapSession admin(cyrus.address());
    // Subscribed, as a folder the client made would be.
    if (!Login(admin, account) || admin.exchange("m1", "m1 CREATE " + folder + "\r\n").rfind("m1 OK", 0) != 0 ||
        admin.exchange("m2", "m2 SUBSCRIBE " + folder + "\r\n").rfind("m2 OK", 0) != 0 ||
        !cyrus.appendMessages(account, folder, corpus, &error)) {
      std::fprintf(stderr, "filling %s failed: %s\n", folder.c_str(), error.c_str());
      return 1;
    }
  }
  struct Figures {
    std::vector<double> raw, mbsync, road, logon, cpu;
    std::vector<double> ratio, ratioWithoutLogon;  // of each round, whose figures are near in time
  };
  std::map<int, Figures> figures;
  bool complete = true;
  int profiles = 0;
  std::printf("%5s %6s %8s %8s %8s %8s %8s %6s\n", "round", "mails", "raw s", "mbsync s", "road s", "logon s",
              "cpu s", "road/mbsync");
  for (int round = 1; round <= rounds; ++round) {
    for (int size : sizes) {
      const std::string name = "Down" + std::to_string(size);
      int raw = 0, mbsync = 0;
      const double rawSeconds = RawFetch(cyrus, account, "INBOX." + name, &raw);
      const double mbsyncSeconds = Mbsync(cyrus, account, "INBOX." + name, scratch, &mbsync);
      const std::string profile = "Round" + std::to_string(++profiles);
      const std::set<std::string> before = LocalStores(scratch + "/appdata");
      double cpu = 0;
      double logon = -1, road = -1;
      if (AddProfile(cyrus, account, profile) && TimedClient(scratch, {"wait-idle 120"}, nullptr, nullptr, profile) >= 0) {
        logon = TimedClient(scratch, {"wait-idle 120"}, nullptr, nullptr, profile);
        road = TimedClient(scratch, {"ls " + name, "wait-idle 3600"}, &cpu, nullptr, profile);
      }
      int local = -1;
      for (const std::string& file : LocalStores(scratch + "/appdata"))
        if (!before.count(file)) local = StoreCount(file, name);
      const bool whole = raw == size && mbsync == size && local == size;
      complete = complete && whole;
      Figures& f = figures[size];
      f.raw.push_back(rawSeconds);
      f.mbsync.push_back(mbsyncSeconds);
      f.road.push_back(road);
      f.logon.push_back(logon);
      f.cpu.push_back(cpu);
      f.ratio.push_back(road / mbsyncSeconds);
      f.ratioWithoutLogon.push_back((road - logon) / mbsyncSeconds);
      std::printf("%5d %6d %8.2f %8.2f %8.2f %8.2f %8.2f %6.2f%s\n", round, size, rawSeconds, mbsyncSeconds, road,
                  logon, cpu, road / mbsyncSeconds, whole ? "" : "  INCOMPLETE");
      std::fflush(stdout);
    }
  }
  std::printf("\nmedians       raw s  mbsync s  road s  logon s  cpu s  road/mbsync  (road-logon)/mbsync  "
              "road ms/mail  mbsync ms/mail\n");
  for (int size : sizes) {
    const Figures& f = figures[size];
    const double mb = Median(f.mbsync), road = Median(f.road), logon = Median(f.logon);
    std::printf("%6d mails %7.2f %8.2f %7.2f %8.2f %6.2f %12.2f %20.2f %13.3f %15.3f\n", size, Median(f.raw), mb, road,
                logon, Median(f.cpu), Median(f.ratio), Median(f.ratioWithoutLogon), 1000 * (road - logon) / size,
                1000 * mb / size);
  }
  std::printf("(the ratios are the medians of each round's own; a mail's time is without the logon)\n");
  return complete ? 0 : 1;
}

void Ratio(const char* what, double a, double b) {
  if (a > 0 && b > 0) std::printf("%-34s = %.2f\n", what, a / b);
}

// The client lines that put the saves (written as files into scratch) into the folder and
// wait until the queue is idle; the saves' texts in *messages.
std::vector<std::string> SaveLines(const std::string& scratch, int saves, const std::string& folder,
                                   std::vector<std::string>* messages) {
  std::vector<std::string> lines;
  for (int i = 0; i < saves; ++i) {
    messages->push_back(Corpus(i, "up"));
    const std::string path = scratch + "/up-" + std::to_string(i) + ".eml";
    std::ofstream(path, std::ios::binary) << messages->back();
    lines.push_back("put " + folder + " " + path);
  }
  lines.push_back("wait-idle 3600");
  return lines;
}

// The saves into a full folder, round after round beside the plain client.
int FullFolderRounds(CyrusServer& cyrus, const CyrusAccount& account, const std::string& scratch, int count,
                     int saves, int rounds) {
  std::vector<std::string> corpus;
  for (int i = 0; i < count; ++i) corpus.push_back(Corpus(i, "down"));
  std::string error;
  RawImapSession admin(cyrus.address());
  if (!Login(admin, account) || admin.exchange("m2", "m2 CREATE INBOX.PlainBig\r\n").rfind("m2 OK", 0) != 0 ||
      !cyrus.appendMessages(account, "INBOX.Big", corpus, &error) ||
      !cyrus.appendMessages(account, "INBOX.PlainBig", corpus, &error)) {
    std::fprintf(stderr, "filling the folders failed: %s\n", error.c_str());
    return 1;
  }
  corpus.clear();
  if (TimedClient(scratch, {"ls Big", "wait-idle 3600"}) < 0 || LocalCount(scratch + "/appdata", "Big") != count) {
    std::fprintf(stderr, "the folder did not come down whole\n");
    return 1;
  }
  std::vector<std::string> messages;
  const std::vector<std::string> lines = SaveLines(scratch, saves, "Big", &messages);
  // The client's processor time (all its threads) beside the clock's: on a shared machine the
  // clock's figures move with the others' load.
  std::vector<double> client, plain, plainTls, logon, clientCpu, logonCpu, plainSame;
  long sentBytes = 0, mailBytes = 0;
  for (const std::string& m : messages) mailBytes += static_cast<long>(m.size());
  bool whole = true;
  for (int round = 0; round < rounds; ++round) {
    double cpu = 0;
    logon.push_back(TimedClient(scratch, {"wait-idle 120"}, &cpu));
    logonCpu.push_back(cpu);
    client.push_back(TimedClient(scratch, lines, &cpu));
    clientCpu.push_back(cpu);
    plain.push_back(PlainAppends(cyrus, account, "INBOX.PlainBig", messages));
    plainTls.push_back(PlainAppends(cyrus, account, "INBOX.PlainBig", messages, true));
    const int held = ServerCount(cyrus, account, "INBOX.Big");
    whole = whole && held == count + (round + 1) * saves && plainTls.back() > 0;
    // The same plain client with the texts the client sent: what the server's work on them costs.
    const std::vector<std::string> sent = LastTexts(cyrus, account, "INBOX.Big", saves);
    sentBytes = 0;
    for (const std::string& m : sent) sentBytes += static_cast<long>(m.size());
    plainSame.push_back(static_cast<int>(sent.size()) == saves ? PlainAppends(cyrus, account, "INBOX.PlainBig", sent) : -1);
    std::printf(
        "round %d: %d saves into the folder of %d %8.2f s (logon %.2f s; processor %.2f s, logon %.2f s), "
        "plain %8.2f s, over TLS %8.2f s, plain with the client's texts %8.2f s, %d on the server\n",
        round + 1, saves, count + round * saves, client.back(), logon.back(), clientCpu.back(), logonCpu.back(),
        plain.back(), plainTls.back(), plainSame.back(), held);
    std::fflush(stdout);
  }
  const double c = Median(client), p = Median(plain), pt = Median(plainTls), l = Median(logon);
  std::printf(
      "medians: client %.2f s, logon %.2f s, plain %.2f s, over TLS %.2f s; the client's processor %.2f s, "
      "at its logon %.2f s\n",
      c, l, p, pt, Median(clientCpu), Median(logonCpu));
  Ratio("uploads into the full folder / plain", c, p);
  Ratio("  without logon / plain", c - l, p);
  Ratio("uploads / plain over TLS", c, pt);
  const double same = Median(plainSame);
  std::printf("the client's texts: %.1f KB a save against %.1f KB of mail; the plain client appends them in %.2f s\n",
              sentBytes / 1024.0 / saves, mailBytes / 1024.0 / saves, same);
  Ratio("uploads / plain with those texts", c, same);
  return whole ? 0 : 1;
}

// The server's processes ended: "logon PROFILE --sync" of a profile synchronised before must
// end at once, not after its stall, failing and saying why. False when it did not.
bool ServerDown(CyrusServer& cyrus, const std::string& scratch, const std::string& profile) {
  constexpr double kAtMost = 15;
  std::string error;
  if (!cyrus.halt(&error)) {
    std::fprintf(stderr, "halting the server failed: %s\n", error.c_str());
    return false;
  }
  const std::string path = scratch + "/server-down.txt";
  std::ofstream(path) << "logon " << profile << " --sync --quiet\n";
  std::string out;
  const auto start = Clock::now();
  const int status = Run({kClient, "-f", path}, "", &out);
  const double seconds = Seconds(start);
  const bool resumed = cyrus.resume(&error);
  // The client's last words are the reason.
  while (!out.empty() && out.back() == '\n') out.pop_back();
  const size_t lastLine = out.rfind('\n');
  const std::string said = out.substr(lastLine == std::string::npos ? 0 : lastLine + 1);
  const bool told = status != 0 && seconds <= kAtMost;
  std::printf("sync with the server down: exit %d after %.2f s (at most %.0f s)%s\n  %s\n", status, seconds, kAtMost,
              told ? "" : "  TOO LATE OR NO FAILURE", said.c_str());
  if (!resumed) std::fprintf(stderr, "the server did not start again: %s\n", error.c_str());
  return told && resumed;
}

// Many small folders, the first sync and the one with nothing new, beside mbsync, in rounds.
int FolderRounds(CyrusServer& cyrus, const CyrusAccount& account, const std::string& scratch, int folders, int mails,
                 int rounds) {
  RawImapSession admin(cyrus.address());
  if (!Login(admin, account)) return 1;
  for (int f = 1; f <= folders; ++f) {
    const std::string folder = "INBOX.Many" + std::to_string(f);
    std::vector<std::string> corpus;
    for (int i = 0; i < mails; ++i) corpus.push_back(Corpus(i, "many").substr(0, 2500));
    std::string error;
    if (admin.exchange("m1", "m1 CREATE " + folder + "\r\n").rfind("m1 OK", 0) != 0 ||
        admin.exchange("m2", "m2 SUBSCRIBE " + folder + "\r\n").rfind("m2 OK", 0) != 0 ||
        !cyrus.appendMessages(account, folder, corpus, &error)) {
      std::fprintf(stderr, "filling %s failed: %s\n", folder.c_str(), error.c_str());
      return 1;
    }
  }
  std::vector<double> first, noop, mbFirst, mbNoop;
  bool whole = true;
  std::printf("%5s %9s %9s %9s %9s\n", "round", "first s", "mbsync s", "no-op s", "mbsync s");
  for (int round = 1; round <= rounds; ++round) {
    int pulled = 0, again = 0;
    mbFirst.push_back(Mbsync(cyrus, account, "INBOX.Many*", scratch, &pulled));
    mbNoop.push_back(Mbsync(cyrus, account, "INBOX.Many*", scratch, &again, false));
    const std::string profile = "Many" + std::to_string(round);
    double a = -1, b = -1;
    if (AddProfile(cyrus, account, profile) && TimedClient(scratch, {"wait-idle 120"}, nullptr, nullptr, profile) >= 0) {
      a = TimedClient(scratch, {"sync --quiet"}, nullptr, nullptr, profile);
      b = TimedClient(scratch, {"sync --quiet"}, nullptr, nullptr, profile);
    }
    first.push_back(a);
    noop.push_back(b);
    const int last = LocalCount(scratch + "/appdata", ("Many" + std::to_string(folders)).c_str(), profile);
    const bool complete = a > 0 && b > 0 && pulled == folders * mails && last == mails;
    whole = whole && complete;
    std::printf("%5d %9.2f %9.2f %9.2f %9.2f%s\n", round, a, mbFirst.back(), b, mbNoop.back(),
                complete ? "" : "  INCOMPLETE");
    std::fflush(stdout);
  }
  const double f = Median(first), n = Median(noop), mf = Median(mbFirst), mn = Median(mbNoop);
  std::printf("medians of %d folders of %d mails: first sync %.2f s, mbsync %.2f s; nothing new %.2f s, mbsync %.2f s\n",
              folders, mails, f, mf, n, mn);
  Ratio("first sync / mbsync's first pull", f, mf);
  Ratio("sync with nothing new / mbsync's", n, mn);
  return ServerDown(cyrus, scratch, "Many1") && whole ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == kMeasured) return Measured(argc, argv);
  const bool memory = argc > 1 && std::string(argv[1]) == "memory";
  const bool down = argc > 1 && std::string(argv[1]) == "down";
  const bool fullOnly = argc > 1 && std::string(argv[1]) == "full";
  const bool manyFolders = argc > 1 && std::string(argv[1]) == "folders";
  const int shift = fullOnly ? 1 : 0;
  const int count = argc > 1 + shift && !memory && !down && !manyFolders ? std::atoi(argv[1 + shift]) : 10000;
  const int saves = argc > 2 + shift && !memory && !down && !manyFolders ? std::atoi(argv[2 + shift]) : 1000;
  std::string why;
  if (!CyrusServer::available(&why)) {
    std::fprintf(stderr, "skipped: %s\n", why.c_str());
    return 0;
  }
  CyrusServer& cyrus = CyrusServer::shared();
  if (!cyrus.running()) {
    std::fprintf(stderr, "Cyrus did not start: %s\n", cyrus.startError().c_str());
    return 1;
  }
  const CyrusAccount account = cyrus.addUser("road");
  // The server's issuer beside the system's trust anchors, as a person's machine holds it: a
  // TLS connection then loads as many as it would there.
  test_support::TempDir trust("arvolin-trust-");
  const std::string anchors = trust.path() + "/anchors.pem";
  {
    std::ofstream out(anchors, std::ios::binary);
    if (std::ifstream system("/etc/ssl/certs/ca-certificates.crt", std::ios::binary); system) out << system.rdbuf();
    out << std::ifstream(cyrus.caFile(), std::ios::binary).rdbuf();
  }
  ::setenv("SSL_CERT_FILE", anchors.c_str(), 1);
  arvolin::testing::PrivateBus bus;  // also the registry and data folders of this process
  if (!bus.ok()) {
    std::fprintf(stderr, "no bus: %s\n", bus.error().c_str());
    return 1;
  }
  const std::string scratch = bus.folder();
  for (const char* sub : {"/system", "/run", "/key", "/local"}) fs::create_directories(scratch + sub);
  ::chmod((scratch + "/run").c_str(), 0700);
  ::setenv("ARVOLIN_SYSTEM_DIR", (scratch + "/system").c_str(), 1);
  ::setenv("ARVOLIN_KEYFILE", (scratch + "/key/secret.key").c_str(), 1);
  ::setenv("ARVOLIN_LOCAL_APPDATA", (scratch + "/local").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (scratch + "/run").c_str(), 1);
  ::setenv("ARVOLIN_LANGID", "0x0409", 1);
  {
    HKEY key = nullptr;
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ZEMTRA\\Arvolin", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                    nullptr);
    const std::string data = ARVOLIN_SOURCE_DIR "/data";
    RegSetValueExA(key, "InstallPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                   static_cast<DWORD>(data.size() + 1));
    RegCloseKey(key);
  }
  std::ofstream(scratch + "/system/MAPISVC.INF", std::ios::binary) << "[Services]\r\n";
  auto provider = SharedLibrary::Load(FindPluginFile("PELMORA.DLL"), nullptr);
  if (!provider || provider->Function<LONG()>("DllMergeInf")() != 0 ||
      Run({ARVOLIN_BINARY_DIR "/src/queue/dravix", "-RegServer"}) != 0 ||
      !AddProfile(cyrus, account, "Work") ||
      TimedClient(scratch, {"mkdir Big", "mkdir Up", "wait-idle 120"}) < 0) {
    std::fprintf(stderr, "setting up the account failed\n");
    return 1;
  }

  if (memory) {
    bool asFile = false;
    int memoryRounds = 3;
    for (int i = 3; i < argc; ++i) {
      if (std::string(argv[i]) == "file")
        asFile = true;
      else
        memoryRounds = std::max(1, std::atoi(argv[i]));
    }
    return MemoryRoad(cyrus, account, bus, argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100, asFile, memoryRounds);
  }
  if (down) {
    std::vector<int> sizes;
    for (int i = 3; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes = {1000, 4000, 16000};
    return DownRounds(cyrus, account, scratch, argc > 2 ? std::atoi(argv[2]) : 3, sizes);
  }
  if (manyFolders)
    return FolderRounds(cyrus, account, scratch, argc > 2 ? std::atoi(argv[2]) : 50, argc > 3 ? std::atoi(argv[3]) : 20,
                        argc > 4 ? std::atoi(argv[4]) : 3);
  if (fullOnly) return FullFolderRounds(cyrus, account, scratch, count, saves, argc > 4 ? std::atoi(argv[4]) : 5);

  // ---- down -------------------------------------------------------------------------------
  std::vector<std::string> corpus;
  std::uint64_t bytes = 0;
  for (int i = 0; i < count; ++i) {
    corpus.push_back(Corpus(i, "down"));
    bytes += corpus.back().size();
  }
  std::string error;
  auto fillStart = Clock::now();
  if (!cyrus.appendMessages(account, "INBOX.Big", corpus, &error)) {
    std::fprintf(stderr, "filling the folder failed: %s\n", error.c_str());
    return 1;
  }
  std::printf("folder: %d messages, %.1f MB, filled in %.1f s\n", count, static_cast<double>(bytes) / 1e6,
              Seconds(fillStart));
  corpus.clear();

  const double logon = TimedClient(scratch, {"wait-idle 120"});
  int raw = 0, mbsync = 0;
  const double rawSeconds = RawFetch(cyrus, account, "INBOX.Big", &raw);
  const double mbsyncSeconds = Mbsync(cyrus, account, "INBOX.Big", scratch, &mbsync);
  double roadCpu = 0;
  const double road = TimedClient(scratch, {"ls Big", "wait-idle 3600"}, &roadCpu);
  const int local = LocalCount(scratch + "/appdata", "Big");
  std::printf("client start, logon, idle queue     %8.2f s\n", logon);
  std::printf("raw UID FETCH 1:* BODY.PEEK[]       %8.2f s  %6d messages\n", rawSeconds, raw);
  std::printf("mbsync into a Maildir               %8.2f s  %6d messages\n", mbsyncSeconds, mbsync);
  std::printf("whole road into the local store     %8.2f s  %6d messages\n", road, local);
  std::printf("  of which the client's processor     %8.2f s\n", roadCpu);

  // ---- up ---------------------------------------------------------------------------------
  std::vector<std::string> messages;
  const std::vector<std::string> lines = SaveLines(scratch, saves, "Up", &messages);
  double uploadCpu = 0;
  const double upload = TimedClient(scratch, lines, &uploadCpu);
  const int uploaded = ServerCount(cyrus, account, "INBOX.Up");
  RawImapSession admin(cyrus.address());
  if (Login(admin, account)) admin.exchange("m1", "m1 CREATE INBOX.Plain\r\n");
  const double plain = PlainAppends(cyrus, account, "INBOX.Plain", messages);
  std::printf("%d saves uploaded by the client      %8.2f s  %6d on the server\n", saves, upload, uploaded);
  std::printf("  of which the client's processor     %8.2f s\n", uploadCpu);
  std::printf("plain client appending them         %8.2f s\n", plain);

  // ---- up into the full folder ------------------------------------------------------------
  std::vector<std::string> fullLines;
  for (int i = 0; i < saves; ++i) fullLines.push_back("put Big " + scratch + "/up-" + std::to_string(i) + ".eml");
  fullLines.push_back("wait-idle 3600");
  const double full = TimedClient(scratch, fullLines);
  const int fullUploaded = ServerCount(cyrus, account, "INBOX.Big") - count;
  for (int i = 0; i < count; ++i) corpus.push_back(Corpus(i, "down"));
  admin.exchange("m2", "m2 CREATE INBOX.PlainBig\r\n");
  if (!cyrus.appendMessages(account, "INBOX.PlainBig", corpus, &error)) {
    std::fprintf(stderr, "filling the copy of the folder failed: %s\n", error.c_str());
    return 1;
  }
  corpus.clear();
  const double plainFull = PlainAppends(cyrus, account, "INBOX.PlainBig", messages);
  std::printf("%d saves into the folder of %d      %8.2f s  %6d on the server\n", saves, count, full, fullUploaded);
  std::printf("plain client appending them there   %8.2f s\n", plainFull);

  Ratio("whole road / raw fetch", road, rawSeconds);
  Ratio("whole road / mbsync", road, mbsyncSeconds);
  Ratio("road without logon / raw fetch", road - logon, rawSeconds);
  Ratio("uploads / plain appends", upload, plain);
  Ratio("uploads without logon / plain", upload - logon, plain);
  Ratio("uploads into the full folder / plain", full, plainFull);
  Ratio("  without logon / plain", full - logon, plainFull);
  return raw == count && mbsync == count && local == count && uploaded == saves && fullUploaded == saves ? 0 : 1;
}
