// The two-way road for mail as a person travels it: arvolin-client with the system's provider,
// the queue program on a private bus and the Cyrus fixture. What reaches the server is read by
// another client of the account (Python's imaplib, imap_peer.py); what reaches the local store
// is read from its store file after the client has ended.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include "LoopbackServer.h"
#include "MapiWrapper/MapiPtrs.h"
#include "Pelmora/base/StoreProps.h"
#include "client/ProviderWorld.h"
#include "platform/mapi/mapiguid.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"
#include "platform/pst/pst.h"
#include "platform/win/library.h"
#include "queue/app/PrivateBus.h"
#include "queue/contract/DravixLib.h"
#include "queue/proxy/QueueBus.h"
#include "servers/cyrus/CyrusServer.h"
#include "servers/smtp/SmtpTestServer.h"

namespace fs = std::filesystem;

namespace {

using arvolin::testing::CyrusServer;
using client_test::Result;
using Lines = std::vector<std::string>;

// A message as the server holds it: "UID FLAGS|SUBJECT".
struct ServerMessage {
  LONG uid = 0;
  std::string flags, subject;
};

struct LocalMessage {
  std::string subject;
  LONG uid = -1;  // KTAGUID; -1 when the message has none
  bool read = false;
  LONG uploadState = 0;  // PR_IMAPSTORE_UPLOAD_STATE
  std::string oldUids;   // PR_IMAPSTORE_OLD_UIDS
  LONG flagStatus = 0;   // PR_FLAG_STATUS
};

// Between the queue program and Cyrus, on a loopback address of its own at the IMAP port. It
// can take the APPENDUID code out of each tagged answer, as a server without UIDPLUS answers an
// APPEND, and it can cut the next APPEND on its way: half of the message goes to the server,
// then nothing more, until the queue program's end closes the connection and the server drops
// what it had.
class ImapRelay {
 public:
  explicit ImapRelay(std::string target, bool stripAppendUid)
      : target_(std::move(target)), stripAppendUid_(stripAppendUid) {
    std::mt19937 random(static_cast<unsigned>(::getpid()) ^
                        static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    // Another process may hold an address: its bind fails, and the next is tried.
    for (int i = 0; i < 100 && listener_.get() < 0; ++i) {
      const std::string address =
          "127.250." + std::to_string(random() % 256) + "." + std::to_string(2 + random() % 250);
      try {
        listener_ = prototest::listenOn(address, 143);
        address_ = address;
      } catch (const std::exception&) {
      }
    }
    if (listener_.get() >= 0) accept_ = std::thread([this] { Accept(); });
  }
  ~ImapRelay() {
    stop_ = true;
    if (accept_.joinable()) accept_.join();
    for (std::thread& relay : relays_) relay.join();
  }
  ImapRelay(const ImapRelay&) = delete;
  ImapRelay& operator=(const ImapRelay&) = delete;

  const std::string& address() const { return address_; }
  int stripped() const { return stripped_; }
  void CutNextAppend() { cut_ = kArmed; }
  // Whether an APPEND was cut half way within the time.
  bool WaitForCut(std::chrono::seconds within) {
    for (auto end = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < end;) {
      if (cut_ == kCut) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cut_ == kCut;
  }

 private:
  enum { kOff, kArmed, kCut };

  void Accept() {
    while (!stop_) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int client = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) relays_.emplace_back([this, client] { Relay(prototest::Fd(client)); });
    }
  }
  static bool Send(int fd, const char* data, size_t size) {
    while (size > 0) {
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  // Whole lines of the server's: "<tag> OK [APPENDUID v u] text" becomes "<tag> OK text".
  void Strip(std::string& text) {
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at) + 1;
      const size_t tag = text.find(' ', at);
      if (text[at] != '*' && tag < end && text.compare(tag, 15, " OK [APPENDUID ") == 0) {
        const size_t close = text.find("] ", tag);
        if (close < end) {
          text.erase(tag + 4, close + 2 - (tag + 4));
          end -= close + 2 - (tag + 4);
          ++stripped_;
        }
      }
      at = end;
    }
  }
  // Where a connection is in cutting an APPEND.
  struct Cutting {
    bool inMessage = false;  // the APPEND line went, its message is going
    size_t toPass = 0;       // of its first half
    bool done = false;       // the half went: nothing more goes
  };
  // The client's bytes that may go on now: whole lines, and of an APPEND's message only its
  // first half, while a cut is asked for.
  std::string Passable(std::string& held, Cutting& cutting) {
    std::string out;
    if (!cutting.inMessage && cut_ != kArmed) {
      out.swap(held);
      return out;
    }
    for (;;) {
      if (cutting.inMessage) {
        const size_t take = std::min(held.size(), cutting.toPass);
        out += held.substr(0, take);
        held.erase(0, take);
        cutting.toPass -= take;
        if (cutting.toPass == 0) {
          cutting.done = true;
          held.clear();
          cut_ = kCut;
        }
        return out;
      }
      const size_t end = held.find('\n');
      if (end == std::string::npos) return out;
      const std::string line = held.substr(0, end + 1);
      held.erase(0, end + 1);
      out += line;
      const size_t open = line.rfind('{');
      if (line.find(" APPEND ") != std::string::npos && open != std::string::npos) {
        cutting.inMessage = true;
        cutting.toPass = std::max<size_t>(1, std::strtoul(line.c_str() + open + 1, nullptr, 10) / 2);
      }
    }
  }
  void Relay(prototest::Fd client) {
    prototest::Fd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(143);
    if (::inet_pton(AF_INET, target_.c_str(), &sa.sin_addr) != 1 ||
        ::connect(server.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
      return;
    std::string pending;  // the server's bytes after its last whole line
    std::string held;     // the client's bytes not yet passed on
    Cutting cutting;
    char buffer[65536];
    while (!stop_) {
      pollfd p[2] = {{client.get(), POLLIN, 0}, {server.get(), POLLIN, 0}};
      if (::poll(p, 2, 100) <= 0) continue;
      if (p[0].revents) {
        const ssize_t n = ::read(client.get(), buffer, sizeof buffer);
        if (n <= 0) return;
        if (cutting.done) continue;
        held.append(buffer, static_cast<size_t>(n));
        const std::string passable = Passable(held, cutting);
        if (!Send(server.get(), passable.data(), passable.size())) return;
      }
      if (p[1].revents) {
        const ssize_t n = ::read(server.get(), buffer, sizeof buffer);
        if (n <= 0) return;
        pending.append(buffer, static_cast<size_t>(n));
        const size_t whole = pending.rfind('\n') + 1;  // 0 without a line end
        std::string lines = pending.substr(0, whole);
        pending.erase(0, whole);
        if (stripAppendUid_) Strip(lines);
        if (!Send(client.get(), lines.data(), lines.size())) return;
      }
    }
  }

  std::string target_, address_;
  const bool stripAppendUid_;
  prototest::Fd listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> stripped_{0};
  std::atomic<int> cut_{kOff};
  std::thread accept_;
  std::vector<std::thread> relays_;
};

class MailRoadTest : public client_test::ProviderWorld {
 protected:
  void SetUp() override {
    ProviderWorld::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    account_ = cyrus_->addUser("road");
    std::string error;
    smtpRunning_ = smtp_.start({}, &error) && smtp_.port() == 25;
    AddProfile("Work");
  }
  // A profile of the account: on a machine of its own, as far as the store is concerned.
  void AddProfile(const std::string& profile) {
    ASSERT_EQ(Run({"profile", "create", profile}).status, 0);
    // SMTP without TLS nor login, the account's sender address.
    Lines service{"-p",
                  profile,
                  "service",
                  "add",
                  "MSARV",
                  "PR_DISPLAY_NAME=Work mail",
                  "0x6701001E=" + ImapServer(),
                  "0x6604001E=" + account_.user,
                  "0x6602001E=@stdin",
                  "0x6706001E=" + smtp_.host(),
                  "0x67070003=1",
                  "0x6611001E=road@example.org"};
    for (const std::string& extra : AccountExtras()) service.push_back(extra);
    Result added = Run(service, account_.password + "\n");
    ASSERT_EQ(added.status, 0) << added.all();
  }
  // The IMAP server the account names, and more of its settings.
  virtual std::string ImapServer() { return cyrus_->address(); }
  virtual Lines AccountExtras() { return {}; }
  // The mail client, logged on to the account's store, running the lines.
  Result Client(Lines lines, int timeoutSeconds = 300) { return ClientAs("Work", std::move(lines), timeoutSeconds); }
  Result ClientAs(const std::string& profile, Lines lines, int timeoutSeconds = 300) {
    lines.insert(lines.begin(), "logon " + profile);
    Result r = ScriptWithin(lines, timeoutSeconds);
    EXPECT_EQ(r.status, 0) << r.all();
    return r;
  }
  Result ScriptWithin(const Lines& lines, int timeoutSeconds) {
    std::string path = WriteScript(lines);
    return Run({"-f", path}, "", nullptr, timeoutSeconds);
  }
  std::string WriteScript(const Lines& lines) {
    static int scripts = 0;
    std::string path = File("road-" + std::to_string(++scripts) + ".txt");
    std::ofstream s(path);
    for (const auto& l : lines) s << l << "\n";
    return path;
  }
  // A message file with that subject.
  std::string Eml(const std::string& subject) {
    std::string path = File("mail-" + std::to_string(++emls_) + ".eml");
    std::ofstream(path, std::ios::binary) << "From: Alice <alice@example.org>\r\nTo: Bob <bob@example.org>\r\n"
                                          << "Subject: " << subject << "\r\nMIME-Version: 1.0\r\n"
                                          << "Content-Type: text/plain; charset=us-ascii\r\n\r\nAbout " << subject
                                          << ".\r\n";
    return path;
  }

  Lines Peer(const Lines& args) {
    ::setenv("IMAP_PASSWORD", account_.password.c_str(), 1);
    std::string command = "/usr/bin/python3 '" + std::string(ARVOLIN_SOURCE_DIR) + "/tests/Pelmora/sync/imap_peer.py' " +
                          cyrus_->address() + " " + account_.user;
    for (const auto& a : args) command += " '" + a + "'";
    std::string out;
    if (FILE* p = ::popen((command + " 2>&1").c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      ::pclose(p);
    }
    ::unsetenv("IMAP_PASSWORD");
    Lines lines;
    size_t start = 0;
    while (start < out.size()) {
      size_t end = out.find('\n', start);
      if (end == std::string::npos) end = out.size();
      if (end > start) lines.push_back(out.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }
  std::vector<ServerMessage> Server(const std::string& folder) {
    std::vector<ServerMessage> out;
    for (const std::string& line : Peer({"list", folder})) {
      ServerMessage m;
      m.uid = std::atol(line.c_str());
      size_t space = line.find(' '), bar = line.find('|');
      EXPECT_NE(bar, std::string::npos) << line;
      if (bar == std::string::npos) continue;
      m.flags = line.substr(space + 1, bar - space - 1);
      m.subject = line.substr(bar + 1);
      out.push_back(m);
    }
    return out;
  }

  // The profile's store file, opened.
  ComPtr<IMsgStore> StoreFile(const std::string& profile = "Work") {
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(File("appdata")))
      if (e.path().extension() == ".pst" && e.path().filename().string().rfind(profile + "_", 0) == 0)
        files.push_back(e.path().string());
    EXPECT_EQ(files.size(), 1u);
    ComPtr<IMsgStore> store;
    if (files.size() == 1) {
      EXPECT_EQ(S_OK, pst::OpenLocalStore(files[0], 0, store.Out()));
    }
    return store;
  }
  // A top-level folder's PR_IMAPSTORE_OFFLINE in the store file (0 when it has none).
  LONG Offline(const std::string& folderName) {
    ComPtr<IMsgStore> store = StoreFile();
    if (!store) return -1;
    IMAPIFolderPtr folder = IMsgStorePtr(store.get())._getIPMRoot().FindChild(folderName.c_str());
    EXPECT_TRUE(folder) << folderName;
    return folder ? folder.GetLongPropNoThrow(PR_IMAPSTORE_OFFLINE) : -1;
  }
  // Another program deletes the folder and makes it again, until its UIDVALIDITY is another.
  void MakeAgain(const std::string& folder) {
    const std::string before = Peer({"uidvalidity", folder}).at(0);
    for (int i = 0; i < 5 && Peer({"uidvalidity", folder}).at(0) == before; ++i) {
      if (i) std::this_thread::sleep_for(std::chrono::seconds(1));
      Peer({"recreate", folder});
    }
    ASSERT_NE(Peer({"uidvalidity", folder}).at(0), before);
  }
  // Whether the store file says that saves may wait to be handed on (a logon then looks
  // through every folder for them).
  bool SavesMayWait() {
    ComPtr<IMsgStore> store = StoreFile();
    return store && IMsgStorePtr(store.get()).GetLongPropNoThrow(PR_IMAPSTORE_UPLOADS_WAITING) != 0;
  }

  // The local messages of a folder ("Inbox/Projects"), read from the profile's store file.
  std::vector<LocalMessage> Local(const std::string& folderPath, const std::string& profile = "Work") {
    std::vector<LocalMessage> out;
    ComPtr<IMsgStore> store = StoreFile(profile);
    if (!store) return out;
    IMAPIFolderPtr folder = IMsgStorePtr(store.get())._getIPMRoot();
    for (size_t at = 0; folder && at <= folderPath.size();) {
      const size_t end = std::min(folderPath.find('/', at), folderPath.size());
      folder = folder.FindChild(folderPath.substr(at, end - at).c_str());
      at = end + 1;
    }
    if (!folder) return out;
    const ULONG uidTag = folder.GetIDFromName(&PS_PUBLIC_STRINGS, u"KTAGUID", PT_LONG, MAPI_CREATE);
    ComPtr<IMAPITable> table;
    EXPECT_EQ(S_OK, folder->GetContentsTable(0, table.Out()));
    CMapiRowSet rows(
        QueryAllRows(table.get(), {PR_SUBJECT, uidTag, PR_MESSAGE_FLAGS, PR_IMAPSTORE_UPLOAD_STATE, PR_IMAPSTORE_OLD_UIDS,
                                   PR_FLAG_STATUS}));
    for (ULONG i = 0; i < rows.Count(); ++i) {
      const SPropValue* p = rows.rows->aRow[i].lpProps;
      LocalMessage m;
      if (PROP_TYPE(p[0].ulPropTag) == PT_STRING8) m.subject = p[0].Value.lpszA;
      if (PROP_TYPE(p[1].ulPropTag) == PT_LONG) m.uid = p[1].Value.l;
      m.read = PROP_TYPE(p[2].ulPropTag) == PT_LONG && (p[2].Value.l & MSGFLAG_READ);
      if (PROP_TYPE(p[3].ulPropTag) == PT_LONG) m.uploadState = p[3].Value.l;
      if (PROP_TYPE(p[4].ulPropTag) == PT_STRING8) m.oldUids = p[4].Value.lpszA;
      if (PROP_TYPE(p[5].ulPropTag) == PT_LONG) m.flagStatus = p[5].Value.l;
      out.push_back(m);
    }
    return out;
  }
  // What a failure shows of one subject: each local copy's UID and upload marks, the server's UIDs.
  static std::string Described(const std::vector<LocalMessage>& local, const std::vector<ServerMessage>& server,
                               const std::string& subject) {
    std::string out = "; here:";
    for (const LocalMessage& m : local)
      if (m.subject == subject)
        out += " UID " + std::to_string(m.uid) + " (upload state " + std::to_string(m.uploadState) + ", older copies '" +
               m.oldUids + "')";
    out += "; on the server:";
    for (const ServerMessage& m : server)
      if (m.subject == subject) out += " UID " + std::to_string(m.uid);
    return out;
  }
  // The lines of a client's output that are not rows of a folder's listing ("12  read  ...").
  static std::string NotRows(const std::string& output) {
    std::string out;
    size_t at = 0;
    while (at < output.size()) {
      size_t end = output.find('\n', at);
      if (end == std::string::npos) end = output.size();
      const std::string line = output.substr(at, end - at);
      if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0]))) out += line + "\n";
      at = end + 1;
    }
    return out;
  }
  static const LocalMessage* Named(const std::vector<LocalMessage>& all, const std::string& subject) {
    for (const auto& m : all)
      if (m.subject == subject) return &m;
    return nullptr;
  }
  static const ServerMessage* Named(const std::vector<ServerMessage>& all, const std::string& subject) {
    for (const auto& m : all)
      if (m.subject == subject) return &m;
    return nullptr;
  }

  pid_t DravixPid() { return bus_->ownerPid(); }

  // The mail of folder Work is read (or unread) here and has \Seen (or not) there.
  void ExpectReadOnBothSides(const std::string& subject, bool read) {
    auto locals = Local("Work");
    auto server = Server("INBOX.Work");
    const LocalMessage* local = Named(locals, subject);
    const ServerMessage* there = Named(server, subject);
    ASSERT_TRUE(local && there) << subject;
    EXPECT_EQ(local->read, read) << subject;
    EXPECT_EQ(there->flags, read ? "\\Seen" : "") << subject;
  }

  // Counts of each subject among the messages.
  template <class M>
  static std::map<std::string, int> Counts(const std::vector<M>& all) {
    std::map<std::string, int> out;
    for (const auto& m : all) ++out[m.subject];
    return out;
  }

  // Uploads the messages first .. first + count - 1 in one client; interrupt(k) runs once the
  // k-th save has returned. The subjects whose save returned.
  std::set<std::string> UploadInterrupted(int first, int count, int at, const std::function<void(Started&)>& interrupt,
                                          bool expectClientEnds) {
    Lines script{"logon Work"};
    for (int i = first; i < first + count; ++i) script.push_back("put Up " + Eml(Subject(i)));
    script.push_back("wait-idle 300");
    Started started = Start(client_test::ClientProgram(), {"-f", WriteScript(script)});
    EXPECT_TRUE(WaitForOutput(started, "put \"" + Subject(at) + "\"", 120000));
    interrupt(started);
    Result r = Finish(started, 600);
    if (expectClientEnds) {
      EXPECT_EQ(r.status, 0) << r.all();
    }
    std::set<std::string> returned;
    for (int i = first; i < first + count; ++i)
      if (r.out.find("put \"" + Subject(i) + "\"") != std::string::npos) returned.insert(Subject(i));
    return returned;
  }
  // Downloads a folder of kDownMails messages in one client; interrupt runs once the local
  // folder holds at least `at` of them. Then another client opens the folder again and waits for
  // it: each message is there once, with its server UID. The interrupt must come before the
  // folder holds them all.
  static constexpr int kDownMails = 1200;
  // Where to interrupt: within the first 400 (two of the provider's batches of output
  // entries), so that most of the download is still to come however fast the import is.
  static int InterruptAt() {
    std::mt19937 random(static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    return std::uniform_int_distribution<int>(1, 400)(random);
  }
  void DownloadInterrupted(int at, const std::function<void(Started&)>& interrupt) {
    Client({"mkdir Down", "wait-idle 60"});
    std::vector<std::string> mails;
    for (int i = 1; i <= kDownMails; ++i)
      mails.push_back("From: Alice <alice@example.org>\r\nTo: Bob <bob@example.org>\r\nSubject: " + Subject(i, "down") +
                      "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nAbout it.\r\n");
    std::string error;
    EXPECT_TRUE(cyrus_->appendMessages(account_, "INBOX.Down", mails, &error)) << error;
    if (!error.empty()) return;
    Started started = Start(client_test::ClientProgram(), {"-f", WriteScript({"logon Work", "ls Down", "wait-idle 300"})});
    bool reached = false;
    for (int i = 0; i < 6000 && !reached; ++i) {
      reached = static_cast<int>(Local("Down").size()) >= at;
      if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(reached) << "the download did not reach " << at;
    interrupt(started);
    const size_t held = Local("Down").size();
    EXPECT_LT(held, size_t{kDownMails}) << "the kill came after the download";
    // The client's own wait for the queue ends with the queue program it watched.
    Finish(started, 600);
    Client({"ls Down", "wait-idle 300"});
    auto server = Server("INBOX.Down");
    auto local = Local("Down");
    EXPECT_EQ(server.size(), size_t{kDownMails});
    EXPECT_EQ(local.size(), size_t{kDownMails});
    std::map<std::string, int> here = Counts(local);
    for (const ServerMessage& m : server) {
      EXPECT_EQ(here[m.subject], 1) << m.subject;
      if (const LocalMessage* l = Named(local, m.subject)) {
        EXPECT_EQ(l->uid, m.uid) << m.subject;
      }
    }
  }
  static std::string Subject(int i, const char* kind = "upload") {
    char s[32];
    std::snprintf(s, sizeof s, "%s %03d", kind, i);
    return s;
  }
  // After a restart and the folder's synchronisation: every mail saved here (whether or not its
  // save returned before the end) is once on both sides, the local copy with the server's UID;
  // any other at most once on each side.
  void CheckUpload(const std::set<std::string>& returned, int total) {
    const Result checked = Client({"ls Up", "wait-idle 300"});
    auto server = Server("INBOX.Up");
    auto local = Local("Up");
    auto onServer = Counts(server), here = Counts(local);
    for (int i = 1; i <= total; ++i) {
      const std::string s = Subject(i);
      if (returned.count(s) || here[s] > 0) {
        EXPECT_EQ(onServer[s], 1) << s << (returned.count(s) ? "" : " (saved, its save had not returned)");
        EXPECT_EQ(here[s], 1) << s << Described(local, server, s) << "; the client said, besides the folder's rows:\n"
                              << NotRows(checked.all());
        const LocalMessage* l = Named(local, s);
        const ServerMessage* m = Named(server, s);
        if (l && m) {
          EXPECT_EQ(l->uid, m->uid) << s;
        }
      } else {
        EXPECT_LE(onServer[s], 1) << s;
      }
    }
  }

  arvolin::testing::CyrusAccount account_;
  arvolin::testing::SmtpTestServer smtp_;
  bool smtpRunning_ = false;
  int emls_ = 0;
};

TEST_F(MailRoadTest, ASavedMessageIsOnceOnTheServerWithItsUidAndAnEditReplacesIt) {
  Client({"mkdir Work", "put Work " + Eml("Quarterly figures"), "wait-idle 120"});
  auto server = Server("INBOX.Work");
  ASSERT_EQ(server.size(), 1u);
  EXPECT_EQ(server[0].subject, "Quarterly figures");
  auto local = Local("Work");
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(local[0].uid, server[0].uid);
  EXPECT_FALSE(SavesMayWait()) << "every save was handed on before the client ended";

  Client({"set Work 1 \"PR_SUBJECT=Quarterly figures, revised\"", "wait-idle 120"});
  auto after = Server("INBOX.Work");
  ASSERT_EQ(after.size(), 1u) << "the old copy went";
  EXPECT_EQ(after[0].subject, "Quarterly figures, revised");
  EXPECT_NE(after[0].uid, server[0].uid);
  local = Local("Work");
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(local[0].uid, after[0].uid);
}

TEST_F(MailRoadTest, ChangesOnEitherSideReachTheOther) {
  Client({"mkdir Work", "put Work " + Eml("local one"), "put Work " + Eml("local two"), "wait-idle 120"});
  const Lines appended = Peer({"append", "INBOX.Work", "from the peer"});
  ASSERT_EQ(appended.size(), 1u);

  // Another client's message arrives when the folder's contents are opened.
  Client({"ls Work", "wait-idle 120"});
  auto local = Local("Work");
  const LocalMessage* peer = Named(local, "from the peer");
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->uid, std::atol(appended[0].c_str()));
  EXPECT_FALSE(peer->read);
  EXPECT_EQ(local.size(), 3u);

  // Read there, read here; read here, read there.
  Peer({"seen", "INBOX.Work", appended[0]});
  Client({"ls Work", "wait-idle 120", "mark-read Work \"local one\"", "wait-idle 120"});
  local = Local("Work");
  ASSERT_TRUE(Named(local, "from the peer"));
  EXPECT_TRUE(Named(local, "from the peer")->read);
  auto server = Server("INBOX.Work");
  ASSERT_TRUE(Named(server, "local one"));
  EXPECT_EQ(Named(server, "local one")->flags, "\\Seen");
  EXPECT_EQ(Named(server, "local two")->flags, "");

  // Deleted there, gone here; deleted here, gone there.
  Peer({"delete", "INBOX.Work", std::to_string(Named(server, "local two")->uid)});
  Client({"ls Work", "wait-idle 120", "rm Work \"from the peer\"", "wait-idle 120"});
  local = Local("Work");
  EXPECT_EQ(Counts(local), (std::map<std::string, int>{{"local one", 1}}));
  EXPECT_EQ(Counts(Server("INBOX.Work")), (std::map<std::string, int>{{"local one", 1}}));
}

TEST_F(MailRoadTest, AFolderMadeAgainOnTheServerIsEmptiedAndFilledAgainWithoutDuplicates) {
  // The folder has been synchronised once, so its UIDVALIDITY is known.
  Client({"mkdir Work", "put Work " + Eml("before one"), "put Work " + Eml("before two"), "wait-idle 120",
          "ls Work", "wait-idle 120"});
  ASSERT_NO_FATAL_FAILURE(MakeAgain("INBOX.Work"));
  Peer({"append", "INBOX.Work", "after one", "after two", "after three"});

  Client({"ls Work", "wait-idle 120"});
  auto local = Local("Work");
  EXPECT_EQ(Counts(local), (std::map<std::string, int>{{"after one", 1}, {"after three", 1}, {"after two", 1}}));
  for (const ServerMessage& m : Server("INBOX.Work")) {
    const LocalMessage* l = Named(local, m.subject);
    ASSERT_TRUE(l) << m.subject;
    EXPECT_EQ(l->uid, m.uid);
  }
}

// Another program deletes a folder and makes it again with mail of its own while a session has
// it selected. The person's deletion, read mark, move and change there reach none of the new
// folder's messages, the folder is not taken for moved or deleted, and the next synchronisation
// shows what the server holds, mail that came after included.
TEST_F(MailRoadTest, AFolderMadeAgainUnderARunningSessionStaysInViewAndItsMailArrives) {
  // No synchronisation of its own selects the folder afresh while the session waits.
  Setting("Resync Interval", 3600);
  Client({"mkdir Projects", "mkdir Done", "put Projects " + Eml("gone here"), "put Projects " + Eml("read here"),
          "put Projects " + Eml("moved away"), "put Projects " + Eml("changed here"), "wait-idle 120"});
  ASSERT_EQ(Server("INBOX.Projects").size(), 4u);
  Started session = Start(client_test::ClientProgram(),
                          {"-f", WriteScript({"logon Work", "ls Projects", "wait-idle 120", "wait 15",
                                              "rm Projects \"gone here\"", "mark-read Projects \"read here\"",
                                              "move Projects \"moved away\" Done",
                                              "set Projects \"changed here\" \"PR_SUBJECT=changed here, again\"",
                                              "wait-idle 120"})});
  ASSERT_TRUE(WaitForOutput(session, "> wait 15", 120000)) << Read(session.base + ".out") << Read(session.base + ".err");
  ASSERT_NO_FATAL_FAILURE(MakeAgain("INBOX.Projects"));
  ASSERT_EQ(Peer({"append", "INBOX.Projects", "new one", "new two"}), (Lines{"1", "2"}));
  ASSERT_EQ(Read(session.base + ".out").find("> rm"), std::string::npos) << "the person acted before the folder was made again";
  const Result r = Finish(session, 300);
  EXPECT_EQ(r.status, 0) << r.all();
  EXPECT_EQ(r.all().find("moved or deleted"), std::string::npos) << r.all();
  Peer({"append", "INBOX.Projects", "came after"});

  const auto server = Server("INBOX.Projects");
  EXPECT_EQ(Counts(server), (std::map<std::string, int>{
                                {"came after", 1}, {"changed here, again", 1}, {"new one", 1}, {"new two", 1}}));
  for (const char* untouched : {"new one", "new two"})
    if (const ServerMessage* m = Named(server, untouched)) {
      EXPECT_EQ(m->flags, "") << untouched;
    }
  EXPECT_EQ(Counts(Server("INBOX.Done")), (std::map<std::string, int>{{"moved away", 1}}));

  Client({"ls Projects", "ls Done", "wait-idle 120"});
  EXPECT_EQ(Offline("Projects"), 0);
  const auto local = Local("Projects");
  EXPECT_EQ(Counts(local), Counts(server));
  for (const ServerMessage& m : server)
    if (const LocalMessage* l = Named(local, m.subject)) {
      EXPECT_EQ(l->uid, m.uid) << m.subject;
    }
  EXPECT_EQ(Counts(Local("Done")), (std::map<std::string, int>{{"moved away", 1}}));
}

// A folder another program deletes while a session has it selected is taken for moved or
// deleted: the person is told, and it stays here as a local copy. Once the server has a folder
// of that name again, the next logon brings it back, and the server's mail arrives in it.
TEST_F(MailRoadTest, AFolderGoneFromTheServerStaysAsALocalCopyUntilTheServerHasItAgain) {
  Setting("Resync Interval", 3600);
  Client({"mkdir Projects", "put Projects " + Eml("kept here"), "put Projects " + Eml("deleted here"),
          "wait-idle 120"});
  Started session = Start(client_test::ClientProgram(),
                          {"-f", WriteScript({"logon Work", "ls Projects", "wait-idle 120", "wait 10",
                                              "rm Projects \"deleted here\"", "wait-idle 120"})});
  ASSERT_TRUE(WaitForOutput(session, "> wait 10", 120000)) << Read(session.base + ".out") << Read(session.base + ".err");
  ASSERT_EQ(Peer({"rmfolder", "INBOX.Projects"}), Lines{"OK"});
  const Result r = Finish(session, 300);
  EXPECT_EQ(r.status, 1) << r.all();
  EXPECT_NE(r.all().find("IMAP folder Projects has been moved or deleted"), std::string::npos) << r.all();
  EXPECT_NE(Offline("Projects"), 0);
  EXPECT_EQ(Counts(Local("Projects")), (std::map<std::string, int>{{"kept here", 1}}));

  // Still gone at the next logon: it stays as it is.
  Client({"ls Projects"});
  EXPECT_NE(Offline("Projects"), 0);
  EXPECT_EQ(Counts(Local("Projects")), (std::map<std::string, int>{{"kept here", 1}}));

  Peer({"recreate", "INBOX.Projects"});
  Peer({"append", "INBOX.Projects", "back again"});
  Client({"ls Projects", "wait-idle 120"});
  EXPECT_EQ(Offline("Projects"), 0);
  EXPECT_EQ(Counts(Local("Projects")), (std::map<std::string, int>{{"back again", 1}}));
  EXPECT_EQ(Counts(Server("INBOX.Projects")), (std::map<std::string, int>{{"back again", 1}}));
}

// A mail deleted here while the answer to its folder's synchronisation was on its way, the
// session ending before the next list; then the folder is made again on the server, where a new
// mail gets the deleted one's UID. The new mail arrives here and stays on the server.
TEST_F(MailRoadTest, ANewMailWithTheUidOfOneDeletedHereBeforeItsFolderWasMadeAgainArrives) {
  Client({"mkdir Work", "put Work " + Eml("deleted here"), "wait-idle 120", "ls Work", "wait-idle 120"});
  const auto before = Server("INBOX.Work");
  ASSERT_EQ(before.size(), 1u);
  Client({"rm Work \"deleted here\"", "wait-idle 120"});
  ASSERT_TRUE(Server("INBOX.Work").empty());
  ASSERT_NO_FATAL_FAILURE(MakeAgain("INBOX.Work"));
  ASSERT_EQ(Peer({"append", "INBOX.Work", "new in the folder"}), Lines{std::to_string(before[0].uid)});

  Client({"ls Work", "wait-idle 120"});
  EXPECT_EQ(Counts(Local("Work")), (std::map<std::string, int>{{"new in the folder", 1}}));
  EXPECT_EQ(Counts(Server("INBOX.Work")), (std::map<std::string, int>{{"new in the folder", 1}}));
}

// Sent Items has no server folder until the folder list is synchronised with the server, so
// the sent copy is checked locally.
TEST_F(MailRoadTest, ASubmittedMessageReachesEachRecipientOnceWithoutTnefAndItsCopyLandsInSentItems) {
  if (!smtpRunning_) GTEST_SKIP() << "the SMTP server needs port 25";
  const std::string eml = File("send.eml");
  std::ofstream(eml, std::ios::binary) << "From: Road <road@example.org>\r\nTo: Bob <bob@example.org>\r\n"
                                       << "Cc: Carol <carol@example.org>\r\nSubject: Minutes\r\n"
                                       << "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n"
                                       << "The minutes.\r\n";
  Client({"mkdir Drafting", "put Drafting " + eml, "submit Drafting Minutes", "wait-idle 120", "ls \"Sent Items\"",
          "wait-idle 120"});

  ASSERT_EQ(smtp_.messageCount(), 1);
  std::vector<std::string> recipients;
  for (const auto& e : smtp_.events())
    if (e.name == "rcpt") recipients.push_back(e.get("address"));
  std::sort(recipients.begin(), recipients.end());
  EXPECT_EQ(recipients, (Lines{"bob@example.org", "carol@example.org"}));
  const std::string sent = smtp_.message(1);
  EXPECT_NE(sent.find("Subject: Minutes"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("winmail.dat"), std::string::npos) << "plain Internet recipients get no TNEF";

  EXPECT_EQ(Counts(Local("Sent Items")), (std::map<std::string, int>{{"Minutes", 1}}));
  EXPECT_TRUE(Local("Outbox").empty());
}

// Killed at a random point of the upload, and right after the last save, so that the client's
// wait begins on a queue program that is gone and that its store has not logged on to again.
TEST_F(MailRoadTest, KillingTheQueueProgramDuringAnUploadLosesAndDoublesNothing) {
  Client({"mkdir Up", "wait-idle 60"});
  std::mt19937 random(static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  constexpr int kRound = 200;
  std::set<std::string> returned;
  for (int round = 0; round < 2; ++round) {
    const int first = round * kRound + 1;
    const int at = round == 0 ? std::uniform_int_distribution<int>(first + 9, first + 189)(random) : first + kRound - 1;
    SCOPED_TRACE("killed after save " + std::to_string(at));
    std::set<std::string> done = UploadInterrupted(
        first, kRound, at,
        [&](Started&) {
          pid_t program = DravixPid();
          ASSERT_GT(program, 0);
          ::kill(program, SIGKILL);
          // At most what had arrived at the kill: a new program may have begun since.
          if (round == 0) {
            EXPECT_LT(Server("INBOX.Up").size(), 200u) << "the kill came after the whole upload";
          }
        },
        true);
    EXPECT_EQ(done.size(), static_cast<size_t>(kRound)) << "the client went on with a new queue program";
    returned.insert(done.begin(), done.end());
  }
  CheckUpload(returned, 2 * kRound);
}

// The client is killed at random points right after saves, three times over: a mail it saved
// is on the server once whether or not the client had handed it on when it ended.
TEST_F(MailRoadTest, KillingTheClientRightAfterSavesLosesAndDoublesNothing) {
  Client({"mkdir Up", "wait-idle 60"});
  std::mt19937 random(static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::set<std::string> returned;
  // The kill lands within the first 40 saves of a round; the many after them are still to
  // come however fast saves are, and cost nothing, as the client never reaches them.
  constexpr int kRound = 150;
  for (int round = 0; round < 3; ++round) {
    const int first = round * kRound + 1;
    const int at = std::uniform_int_distribution<int>(first + 5, first + 40)(random);
    const int delayMs = std::uniform_int_distribution<int>(0, 10)(random);
    SCOPED_TRACE("killed " + std::to_string(delayMs) + " ms after save " + std::to_string(at));
    std::set<std::string> done = UploadInterrupted(
        first, kRound, at,
        [&](Started& started) {
          std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
          ::kill(started.pid, SIGKILL);
        },
        false);
    EXPECT_GE(done.size(), static_cast<size_t>(at - first + 1));
    EXPECT_LT(done.size(), static_cast<size_t>(kRound)) << "the client was killed only after its last save";
    returned.insert(done.begin(), done.end());
  }
  CheckUpload(returned, 3 * kRound);
}

// A person flags or retitles a mail and files or deletes it in the same breath: the change's
// upload is queued, on its way or answered but not yet taken in when the move or deletion
// comes; in a second round, with the server down, the queue program is killed between the two
// and a new one takes the move and the deletion. What was moved is once
// in the new folder, as changed, and nowhere in the old one; what was deleted is nowhere: on
// the server, here, and on a second machine that logs on afterwards.
TEST_F(MailRoadTest, AMailChangedAndAtOnceMovedOrDeletedStaysMovedOrDeletedEverywhere) {
  Client({"mkdir Work", "mkdir Work/Projects", "wait-idle 60"});
  ASSERT_EQ(Peer({"append", "INBOX.Work", "Move 1", "Move 2", "Gone 3", "Move 4", "Gone 5", "Stays 6"}).size(), 6u);
  Client({"ls Work", "wait-idle 120"});
  ASSERT_EQ(Local("Work").size(), 6u);
  Client({"set Work \"Move 1\" PR_FLAG_STATUS=2", "move Work \"Move 1\" Work/Projects",
          "set Work \"Move 2\" \"PR_SUBJECT=Move 2, revised\"", "move Work \"Move 2, revised\" Work/Projects",
          "set Work \"Gone 3\" PR_FLAG_STATUS=2", "rm Work \"Gone 3\"", "wait-idle 120"});
  // The server is down, so that the changes' uploads are still queued when the queue program
  // is killed and a new one takes the move and the deletion.
  std::string error;
  ASSERT_TRUE(cyrus_->halt(&error)) << error;
  Started client = Start(client_test::ClientProgram(),
                         {"-f", WriteScript({"logon Work", "set Work \"Move 4\" PR_IMPORTANCE=2",
                                             "set Work \"Gone 5\" PR_FLAG_STATUS=2", "wait 2",
                                             "move Work \"Move 4\" Work/Projects", "rm Work \"Gone 5\"", "wait 2"})});
  ASSERT_TRUE(WaitForOutput(client, "> wait 2", 60000));
  const pid_t program = DravixPid();
  ASSERT_GT(program, 0);
  ::kill(program, SIGKILL);
  const Result killed = Finish(client, 300);
  EXPECT_EQ(killed.status, 0) << killed.all();
  ASSERT_TRUE(cyrus_->resume(&error)) << error;
  // Whatever was still to come from the server has come.
  Client({"wait-idle 120", "ls Work", "ls Work/Projects", "wait-idle 120"});

  const std::map<std::string, int> work{{"Stays 6", 1}};
  const std::map<std::string, int> projects{{"Move 1", 1}, {"Move 2, revised", 1}, {"Move 4", 1}};
  EXPECT_EQ(Counts(Server("INBOX.Work")), work);
  const std::vector<ServerMessage> there = Server("INBOX.Work.Projects");
  EXPECT_EQ(Counts(there), projects);
  const ServerMessage* important = Named(there, "Move 4");
  ASSERT_TRUE(important);
  EXPECT_EQ(important->flags, "\\Flagged") << "the copy moved is the message as changed";
  const std::vector<LocalMessage> here = Local("Work/Projects");
  const LocalMessage* flagged = Named(here, "Move 1");
  ASSERT_TRUE(flagged);
  EXPECT_EQ(flagged->flagStatus, 2) << "the copy moved is the message as changed";
  AddProfile("Laptop");
  ClientAs("Laptop", {"sync"});
  for (const char* profile : {"Work", "Laptop"}) {
    SCOPED_TRACE(profile);
    EXPECT_EQ(Counts(Local("Work", profile)), work);
    EXPECT_EQ(Counts(Local("Work/Projects", profile)), projects);
  }
}

// Read states set in one-shot sessions, as a person runs the commands: each session's command
// asks for the folder itself, and the answer to that may come after the change was made here.
TEST_F(MailRoadTest, AReadStateSetHereStaysAsTheServerHasIt) {
  Client({"mkdir Work", "wait-idle 60"});
  Peer({"append", "INBOX.Work", "flagtest 1", "flagtest 2"});
  Client({"ls Work", "wait-idle 60"});
  for (bool read : {true, false}) {
    SCOPED_TRACE(read ? "marked read" : "marked unread");
    Client({std::string("mark-read Work \"flagtest 1\"") + (read ? "" : " --unread"), "wait-idle 30", "wait 3",
            "ls Work"});
    ExpectReadOnBothSides("flagtest 1", read);
  }
  // A mail saved in the same session, marked read before its UID came back.
  Client({"put Work " + Eml("saved and read"), "mark-read Work \"saved and read\"", "wait-idle 30", "wait 3",
          "ls Work"});
  ExpectReadOnBothSides("saved and read", true);
}

// Read states changed while the server is down end the same on both sides once it is back: a
// mail saved then and one the server had, both marked read.
TEST_F(MailRoadTest, ReadStatesChangedWhileTheServerIsDownEndTheSameOnBothSides) {
  Client({"mkdir Work", "put Work " + Eml("on the server"), "wait-idle 60"});
  std::string error;
  ASSERT_TRUE(cyrus_->halt(&error)) << error;
  Result offline = ScriptWithin({"logon Work", "put Work " + Eml("written offline"), "mark-read Work *", "wait 2"}, 120);
  EXPECT_EQ(offline.status, 0) << offline.all();
  ASSERT_TRUE(cyrus_->resume(&error)) << error;
  Client({"wait-idle 120", "ls Work", "wait-idle 120"});
  for (const char* subject : {"on the server", "written offline"}) {
    SCOPED_TRACE(subject);
    ExpectReadOnBothSides(subject, true);
  }
}

// The queue program dies while the client is idle, and again while a folder is being
// synchronised: the store logs on to the new one, which is asked again for the folder shown
// last and for the one whose synchronisation was under way; both come in full.
TEST_F(MailRoadTest, AfterTheQueueProgramDiedFoldersAreSynchronisedAgain) {
  constexpr size_t kBig = 1200;
  Client({"mkdir Work", "mkdir Big", "wait-idle 60"});
  std::vector<std::string> big;
  for (size_t i = 1; i <= kBig; ++i)
    big.push_back("From: Alice <alice@example.org>\r\nTo: Bob <bob@example.org>\r\nSubject: big " +
                  std::to_string(i) + "\r\n\r\nAbout it.\r\n");
  std::string error;
  ASSERT_TRUE(cyrus_->appendMessages(account_, "INBOX.Big", big, &error)) << error;
  // "ls Work" after the kill shows the folder shown last, which is not asked for again.
  Started client = Start(client_test::ClientProgram(),
                         {"-f", WriteScript({"logon Work", "ls Work", "wait-idle 60", "wait 3", "wait-idle 120",
                                             "ls Work", "ls Big", "wait 3", "wait-idle 120", "ls Big",
                                             "wait-idle 120"})});
  ASSERT_TRUE(WaitForOutput(client, "> wait 3", 60000));
  Lines work = {"append", "INBOX.Work"};
  for (int i = 1; i <= 10; ++i) work.push_back("new " + std::to_string(i));
  Peer(work);
  pid_t program = DravixPid();
  ASSERT_GT(program, 0);
  ::kill(program, SIGKILL);
  // Killed again once the folder's synchronisation has begun, before it has ended.
  ASSERT_TRUE(WaitForOutput(client, "> ls Big", 60000));
  bool begun = false;
  for (int i = 0; i < 12000 && !begun; ++i) {
    begun = !Local("Big").empty();
    if (!begun) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(begun) << "the folder's messages never came";
  program = DravixPid();
  ASSERT_GT(program, 0);
  ::kill(program, SIGKILL);
  EXPECT_LT(Local("Big").size(), kBig) << "the kill came after the folder's synchronisation";
  Result r = Finish(client, 600);
  EXPECT_EQ(r.status, 0) << r.all();
  EXPECT_EQ(Local("Work").size(), 10u) << r.all();
  EXPECT_EQ(Local("Big").size(), kBig) << r.all();
}

// A save the queue program cannot take (it is gone and cannot be started) stays marked in the
// local store; the next logon hands it on, once. A logon without the program fails, saying why.
TEST_F(MailRoadTest, ASaveTheQueueProgramCouldNotTakeGoesAtTheNextLogonOnce) {
  Client({"mkdir Up", "put Up " + Eml(Subject(1)), "wait-idle 60"});
  // The program goes after the logon, and the bus cannot start another until its service file
  // is back; the person is told (a box of the background while the client waits, which asks
  // nothing and takes no line of the script), and the mail is saved all the same.
  Started client = Start(client_test::ClientProgram(),
                         {"-f", WriteScript({"logon Work", "wait 10", "put Up " + Eml(Subject(2))})});
  ASSERT_TRUE(WaitForOutput(client, "> wait 10", 60000));
  const fs::path hidden = File("services-hidden");
  fs::rename(bus_->serviceDir(), hidden);
  fs::create_directories(bus_->serviceDir());
  if (pid_t program = DravixPid(); program > 0) ::kill(program, SIGKILL);
  Result r = Finish(client, 120);
  EXPECT_NE(r.out.find("Unable to connect"), std::string::npos) << r.all();
  EXPECT_NE(r.out.find("put \"" + Subject(2) + "\""), std::string::npos) << r.all();
  Result refused = ScriptWithin({"logon Work"}, 60);
  EXPECT_EQ(refused.status, 1) << refused.all();
  EXPECT_NE(refused.err.find("dravix is not registered for the session bus"), std::string::npos) << refused.all();
  fs::remove_all(bus_->serviceDir());
  fs::rename(hidden, bus_->serviceDir());
  EXPECT_EQ(Counts(Server("INBOX.Up")), (std::map<std::string, int>{{Subject(1), 1}}));
  EXPECT_TRUE(SavesMayWait());

  // A logon hands it on by itself: waiting for the queue to be idle waits for that too.
  Client({"wait-idle 120"});
  EXPECT_EQ(Counts(Server("INBOX.Up")), (std::map<std::string, int>{{Subject(1), 1}, {Subject(2), 1}}));
  CheckUpload({Subject(1), Subject(2)}, 2);
  EXPECT_FALSE(SavesMayWait());
  // Nothing goes twice at a later logon either.
  Client({"ls Up", "wait-idle 120"});
  EXPECT_EQ(Counts(Server("INBOX.Up")), (std::map<std::string, int>{{Subject(1), 1}, {Subject(2), 1}}));
}

// An edit whose append the server refuses (the folder no longer takes new messages) leaves the
// old copy on the server: another client sees the message, never none.
TEST_F(MailRoadTest, AnEditTheServerRefusesLeavesTheOldCopy) {
  Client({"mkdir Work", "put Work " + Eml("Budget"), "wait-idle 120"});
  ASSERT_EQ(Counts(Server("INBOX.Work")), (std::map<std::string, int>{{"Budget", 1}}));
  Peer({"setacl", "INBOX.Work", account_.user, "lrswtekxa"});  // no "i": nothing is appended
  ScriptWithin({"logon Work", "set Work 1 \"PR_SUBJECT=Budget, revised\"", "wait-idle 120"}, 300);
  EXPECT_EQ(Counts(Server("INBOX.Work")), (std::map<std::string, int>{{"Budget", 1}}));
}

// The queue program killed while the client imports: the client goes on with a new one, which
// offers again whatever the killed one had not yet taken out of the queue.
TEST_F(MailRoadTest, KillingTheQueueProgramDuringADownloadLosesAndDoublesNothing) {
  const int at = InterruptAt();
  SCOPED_TRACE("killed with " + std::to_string(at) + " messages stored");
  DownloadInterrupted(at, [&](Started&) {
    pid_t program = DravixPid();
    ASSERT_GT(program, 0);
    ::kill(program, SIGKILL);
  });
}

TEST_F(MailRoadTest, KillingTheClientDuringADownloadLosesAndDoublesNothing) {
  const int at = InterruptAt();
  SCOPED_TRACE("killed with " + std::to_string(at) + " messages stored");
  DownloadInterrupted(at, [&](Started& started) { ::kill(started.pid, SIGKILL); });
}

// A message whose file the server cannot read is left out of the server's answers, which it
// agrees to all the same (its envelope and size still answer). The rest of the folder arrives;
// the missing one is named in a notice (its subject, sender, size and folder, and that the
// server did not deliver it) that fails nothing; every synchronisation asks for it again, and
// once the server can read it, it arrives and the notice goes.
TEST_F(MailRoadTest, AMessageTheServerLeavesOutOfItsAnswersIsNamedAndArrivesOnceReadable) {
  Client({"mkdir Work", "wait-idle 60"});
  const Lines uids = Peer({"append", "INBOX.Work", "first", "unreadable", "third"});
  ASSERT_EQ(uids.size(), 3u);
  const fs::path file = cyrus_->messageFile(account_, "INBOX.Work", static_cast<std::uint32_t>(std::stoul(uids[1])));
  ASSERT_TRUE(fs::exists(file)) << file;
  const fs::perms readable = fs::status(file).permissions();
  fs::permissions(file, fs::perms::none);
  const std::string named = "\nnotice: The message \"unreadable\" from Peer <peer@example.org> (";
  const std::string why =
      " KB) in the folder Work stays on the server: the server did not deliver it when asked for it, and did not "
      "say why. The next synchronisation asks for it again.\n";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "the first synchronisation" : "the next one");
    const Result r = Run({"logon", "Work", "--sync"});
    ASSERT_EQ(r.status, 0) << r.all();
    const size_t at = r.out.find(named);
    ASSERT_NE(at, std::string::npos) << r.all();
    EXPECT_NE(r.out.find(why, at), std::string::npos) << r.out;
    EXPECT_EQ(Counts(Local("Work")), (std::map<std::string, int>{{"first", 1}, {"third", 1}}));
  }

  fs::permissions(file, readable);
  const Result r = Run({"logon", "Work", "--sync"});
  ASSERT_EQ(r.status, 0) << r.all();
  EXPECT_EQ(r.out.find("notice: "), std::string::npos) << r.out;
  const auto local = Local("Work");
  EXPECT_EQ(Counts(local), (std::map<std::string, int>{{"first", 1}, {"third", 1}, {"unreadable", 1}}));
  for (const ServerMessage& m : Server("INBOX.Work")) {
    const LocalMessage* l = Named(local, m.subject);
    ASSERT_TRUE(l) << m.subject;
    EXPECT_EQ(l->uid, m.uid) << m.subject;
  }
}

// The account's server is reached through a relay (ImapRelay), in plain text so that the relay
// reads what goes by.
class MailRoadThroughRelayTest : public MailRoadTest {
 protected:
  std::string ImapServer() override {
    relay_ = std::make_unique<ImapRelay>(cyrus_->address(), StripAppendUid());
    return relay_->address();
  }
  Lines AccountExtras() override { return {"0x67050003=" + std::to_string((DX_AUTH_LOGON << 16) | DX_SECURITY_NONE)}; }
  virtual bool StripAppendUid() { return false; }
  std::unique_ptr<ImapRelay> relay_;
};

// An upload cut on its way (the queue program killed with half of the mail sent: the server
// stores nothing) goes again and is stored once. Another program then stores an exact copy of
// it: that copy is the other program's, kept on the server and shown here beside the person's
// mail; and when that program deletes its copy again, the person's mail stays on both sides.
TEST_F(MailRoadThroughRelayTest, AnotherProgramsExactCopyOfAnUploadSentAgainIsKeptAndShown) {
  ASSERT_FALSE(relay_->address().empty()) << "no loopback address for the relay";
  Client({"mkdir Work", "wait-idle 60"});
  relay_->CutNextAppend();
  Started client =
      Start(client_test::ClientProgram(), {"-f", WriteScript({"logon Work", "put Work " + Eml("Contract"), "wait-idle 300"})});
  ASSERT_TRUE(relay_->WaitForCut(std::chrono::seconds(120))) << "no APPEND went";
  const pid_t program = DravixPid();
  ASSERT_GT(program, 0);
  ::kill(program, SIGKILL);
  const Result sent = Finish(client, 600);
  EXPECT_EQ(sent.status, 0) << sent.all();
  const auto once = Server("INBOX.Work");
  ASSERT_EQ(Counts(once), (std::map<std::string, int>{{"Contract", 1}})) << "sent again, stored once";
  const LONG own = once[0].uid;
  const Lines copied = Peer({"copy", "INBOX.Work", std::to_string(own)});
  ASSERT_EQ(copied.size(), 1u);
  const LONG copy = std::atol(copied[0].c_str());
  ASSERT_GT(copy, own);

  auto uidsOf = [](const auto& messages) {
    std::set<LONG> uids;
    for (const auto& m : messages) {
      EXPECT_EQ(m.subject, "Contract");
      uids.insert(m.uid);
    }
    return uids;
  };
  Client({"ls Work", "wait-idle 120"});
  EXPECT_EQ(uidsOf(Server("INBOX.Work")), (std::set<LONG>{own, copy}));
  EXPECT_EQ(uidsOf(Local("Work")), (std::set<LONG>{own, copy}));

  Peer({"delete", "INBOX.Work", std::to_string(copy)});
  Client({"ls Work", "wait-idle 120"});
  EXPECT_EQ(uidsOf(Server("INBOX.Work")), std::set<LONG>{own});
  EXPECT_EQ(uidsOf(Local("Work")), std::set<LONG>{own});
}

// The account's server answers an APPEND without the new message's UID (no UIDPLUS).
class MailRoadWithoutAppendUidTest : public MailRoadThroughRelayTest {
 protected:
  bool StripAppendUid() override { return true; }
};

// Mails saved together go up with no UID in the answer; the folder's list gives each its own
// copy's UID, none is made twice, and a flag another client sets then arrives.
TEST_F(MailRoadWithoutAppendUidTest, MailsAppendedWithoutUidsTakeThemFromTheListAndFollowTheServer) {
  ASSERT_FALSE(relay_->address().empty()) << "no loopback address for the relay";
  Client(
      {"mkdir Work", "put Work " + Eml("one"), "put Work " + Eml("two"), "put Work " + Eml("three"), "wait-idle 120"});
  EXPECT_GT(relay_->stripped(), 0);
  const auto server = Server("INBOX.Work");
  const std::map<std::string, int> once{{"one", 1}, {"three", 1}, {"two", 1}};
  ASSERT_EQ(Counts(server), once);

  Client({"ls Work", "wait-idle 120"});
  Peer({"seen", "INBOX.Work", std::to_string(Named(server, "two")->uid)});
  Client({"ls Work", "wait-idle 120"});
  const auto local = Local("Work");
  EXPECT_EQ(Counts(local), once);
  EXPECT_EQ(Counts(Server("INBOX.Work")), once);
  for (const ServerMessage& m : server) {
    const LocalMessage* l = Named(local, m.subject);
    ASSERT_TRUE(l) << m.subject;
    EXPECT_EQ(l->uid, m.uid) << m.subject;
    EXPECT_EQ(l->read, m.subject == "two") << m.subject;
  }
}

}  // namespace
