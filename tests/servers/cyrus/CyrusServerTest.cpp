// The Cyrus fixture itself: what the integration tests of every area rely on.
#include "servers/cyrus/CyrusServer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <tuple>
#include <vector>

using arvolin::testing::CyrusServer;

namespace {

// Opens an IPv4 TCP connection and returns its descriptor, or -1 when the socket cannot be made or
// the connect fails, closing the descriptor in that case so nothing leaks; tests rely on a
// negative result to see that a server is down.
int connectTo(const std::string& address, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // A read that waits longer than ten seconds fails, so a server that never answers ends the
    // reading loops of the tests instead of hanging them.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Minimal line-level IMAP over a plain socket: enough to check the fixture, independent of
// the client under test.
class PlainSession {
public:
    // fd_ stays negative when the connection failed, which ok() reports; the greeting is left
    // unread for the first readLine().
    PlainSession(const std::string& address, int port) : fd_(connectTo(address, port)) {}
    ~PlainSession() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // Reads one byte at a time so that nothing past the line's LF is taken from the socket, which
    // lets it work without a buffer; the line keeps its CRLF, and an empty result means closed,
    // failed or timed out.
    std::string readLine() {
        std::string line;
        char c;
        while (read(fd_, &c, 1) == 1) {
            line += c;
            if (c == '\n') break;
        }
        return line;
    }
    // Sends a tagged command and returns every line up to and including the tagged one.
    std::string command(const std::string& text) {
        // Every command carries the same tag "t", so the first line starting with "t " is the
        // tagged reply and all untagged "* " lines before it are collected; a short write yields
        // "".
        std::string line = "t " + text + "\r\n";
        if (write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {};
        std::string all;
        for (;;) {
            std::string l = readLine();
            // Without this, a closed or timed-out connection would loop forever; what was gathered
            // so far is returned instead.
            if (l.empty()) return all;
            all += l;
            if (l.rfind("t ", 0) == 0) return all;
        }
    }

private:
    int fd_;
};

// Scans the numeric entries of /proc and returns, separated by spaces, the ids of processes whose
// command line (arguments joined by NULs) contains text; "" when none match or /proc cannot be
// opened.
std::string processesMentioning(const std::string& text) {
    std::string found;
    DIR* proc = opendir("/proc");
    if (!proc) return found;
    while (dirent* e = readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream f(std::string("/proc/") + e->d_name + "/cmdline");
        std::stringstream ss;
        ss << f.rdbuf();
        if (ss.str().find(text) != std::string::npos) found += std::string(e->d_name) + " ";
    }
    closedir(proc);
    return found;
}

struct Ran {
    // Stays -1 when the command could not be run or did not end by exiting (for instance killed by
    // a signal).
    int status = -1;
    std::string said;  // standard output and error
};

Ran runShell(const std::string& command) {
    Ran r;
    // Appending 2>&1 puts standard error into said as well; pclose then waits for the command to
    // end.
    FILE* run = popen((command + " 2>&1").c_str(), "r");
    if (!run) return r;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, run)) > 0;) r.said.append(buf, n);
    const int status = pclose(run);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// A loopback address that no fixture of any process takes (theirs lie below 127.210), with an
// even last number, so that the next one is free as well.
std::string spareAddress() {
    const unsigned pid = static_cast<unsigned>(getpid());
    return "127.250." + std::to_string(pid % 256) + "." + std::to_string(2 + 2 * ((pid / 256) % 126));
}

// Returns the rest of the first line that starts with key and "=", e.g. "/tmp/x" from
// "dir=/tmp/x"; the "=" keeps "dir" from matching "dirx=", and "" means the key is absent.
std::string valueOf(const std::string& printed, const std::string& key) {
    std::istringstream lines(printed);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    return {};
}

// On each address the greeting must start with "* OK" and CAPABILITY must offer STARTTLS and
// CRAM-MD5; the leading space makes the search match only a capability that starts with
// ANNOTATEMORE, which must appear just on the legacy address.
TEST(CyrusFixture, ServesBothAddressesWithAndWithoutAnnotateMore) {
    ARVOLIN_REQUIRE_CYRUS(cyrus);
    EXPECT_EQ(cyrus.address(), CyrusServer::addressesForProcess().first);
    for (bool legacy : {true, false}) {
        PlainSession s(cyrus.host(legacy), cyrus.imapPort());
        ASSERT_TRUE(s.ok()) << cyrus.host(legacy);
        EXPECT_EQ(s.readLine().rfind("* OK", 0), 0u);
        std::string caps = s.command("CAPABILITY");
        EXPECT_NE(caps.find("STARTTLS"), std::string::npos);
        EXPECT_NE(caps.find("AUTH=CRAM-MD5"), std::string::npos);
        EXPECT_EQ(caps.find(" ANNOTATEMORE") != std::string::npos, legacy) << caps;
    }
}

TEST(CyrusFixture, TlsPortPresentsCertificateOfInstanceCa) {
    ARVOLIN_REQUIRE_CYRUS(cyrus);
    // The context trusts only the instance's CA, and SSL_VERIFY_PEER makes the handshake fail on a
    // certificate that does not chain to it.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                         SSL_CTX_free);
    ASSERT_EQ(SSL_CTX_load_verify_locations(ctx.get(), cyrus.caFile().c_str(), nullptr), 1);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    int fd = connectTo(cyrus.address(), cyrus.imapsPort());
    ASSERT_GE(fd, 0);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    // Without this expected IP, OpenSSL would check only the chain, not that the certificate names
    // the address.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), cyrus.address().c_str());
    SSL_set_fd(ssl.get(), fd);
    EXPECT_EQ(SSL_connect(ssl.get()), 1);
    EXPECT_EQ(SSL_get_verify_result(ssl.get()), X509_V_OK);
    // Five zeroed bytes leave a terminator after the four read, so EXPECT_STREQ can compare them
    // with "* OK".
    char buf[5] = {};
    EXPECT_EQ(SSL_read(ssl.get(), buf, 4), 4);
    EXPECT_STREQ(buf, "* OK");
    close(fd);
}

TEST(CyrusFixture, AddedUserLogsInAndOwnsInbox) {
    ARVOLIN_REQUIRE_CYRUS(cyrus);
    auto account = cyrus.addUser("fx");
    ASSERT_FALSE(account.user.empty()) << cyrus.startError();
    PlainSession s(cyrus.address(), cyrus.imapPort());
    s.readLine();
    // The wrong password must be refused before the right one is accepted on the same connection.
    EXPECT_NE(s.command("LOGIN " + account.user + " wrong").find("t NO"), std::string::npos);
    EXPECT_NE(s.command("LOGIN " + account.user + " " + account.password).find("t OK"),
              std::string::npos);
    EXPECT_NE(s.command("SELECT INBOX").find("t OK"), std::string::npos);
    // SETANNOTATION is one of the legacy commands, so its acceptance shows the Kolab folder-type
    // entry is defined on address().
    EXPECT_NE(s.command("SETANNOTATION INBOX \"/vendor/kolab/folder-type\" "
                        "(\"value.shared\" \"mail\")")
                  .find("t OK"),
              std::string::npos);
}

TEST(CyrusFixture, AppendedMessagesGetConsecutiveUidsInOrder) {
    ARVOLIN_REQUIRE_CYRUS(cyrus);
    auto account = cyrus.addUser("fx");
    std::vector<std::string> messages;
    // More than one command's worth (8 MiB).
    for (int i = 0; i < 40; ++i)
        messages.push_back("Subject: m" + std::to_string(i) + "\r\n\r\n" + std::string(i % 3 == 0 ? 10 : 400000, 'x') +
                           "\r\n");
    std::string error;
    ASSERT_TRUE(cyrus.appendMessages(account, "INBOX", messages, &error)) << error;
    PlainSession s(cyrus.address(), cyrus.imapPort());
    s.readLine();
    s.command("LOGIN " + account.user + " " + account.password);
    std::string selected = s.command("SELECT INBOX");
    // A fresh INBOX holding 40 messages with UIDNEXT 41 has UIDs 1 to 40 with no gaps.
    EXPECT_NE(selected.find("* 40 EXISTS"), std::string::npos) << selected;
    EXPECT_NE(selected.find("[UIDNEXT 41]"), std::string::npos) << selected;
    for (int uid : {1, 23, 40}) {
        std::string subject = s.command("UID FETCH " + std::to_string(uid) + " (BODY.PEEK[HEADER.FIELDS (SUBJECT)])");
        // Message i gets UID i + 1, so UID 23 must carry "Subject: m22"; checking the first, a
        // middle and the last shows the order holds across command boundaries.
        EXPECT_NE(subject.find("Subject: m" + std::to_string(uid - 1) + "\r\n"), std::string::npos) << subject;
    }
}

// An instance that cannot start says why, rather than only that it did not answer: another
// program on its address, a program of the server missing (hidden in a mount namespace of the
// test's own), a server that ends at once with its words shown.
TEST(CyrusFixture, AnInstanceThatCannotStartSaysWhy) {
    ARVOLIN_REQUIRE_CYRUS(cyrus);
    char scratch[] = "/tmp/arvolin-cyrus-why-XXXXXX";
    ASSERT_NE(mkdtemp(scratch), nullptr);
    const std::string dir = scratch;
    {
        std::ofstream master(dir + "/cyrmaster");
        master << "#!/bin/sh\necho 'cyrmaster: cannot read the configuration: Permission denied' >&2\nexit 3\n";
    }
    ASSERT_EQ(chmod((dir + "/cyrmaster").c_str(), 0755), 0);
    // Runs the start script directly against a scratch folder, leaving the shared instance in
    // place.
    const std::string tool = std::string("/usr/bin/python3 ") + ARVOLIN_SOURCE_DIR + "/tests/servers/cyrus/cyrus_server.py";
    // The fixture's addresses on other ports; on its own ports the fixture answers.
    auto start = [&](const std::string& ports) {
        return tool + " start --dir " + dir + "/instance --address " + cyrus.address() + " --address-nolegacy " +
               cyrus.addressWithoutAnnotateMore() + ports;
    };
    // Used where the failure must come from something other than the address check, which on the
    // standard ports would be met first.
    const std::string otherPorts = " --imap-port 1143 --imaps-port 1993";
    const struct {
        const char* what;
        std::string command;
        std::vector<std::string> said;
    } cases[] = {
        {"another program on the address", start(""),
         {"another program listens on " + cyrus.address() + ":" + std::to_string(cyrus.imapPort()) + " already"}},
        // The second address is one the person never chose: the words say why it is wanted.
        {"another program on the second address",
         tool + " start --dir " + dir + "/instance --address " + spareAddress() + " --address-nolegacy " +
             cyrus.address(),
         {"another program listens on " + cyrus.address() + ":143 already",
          "the test server takes " + cyrus.address() + " too, beside " + spareAddress()}},
        {"a program missing",
         "unshare --mount --propagation private sh -c 'mount -t tmpfs none /usr/lib/cyrus/bin && exec " +
             start(otherPorts) + "'",
         {"Cyrus IMAP cannot start on this machine, it lacks ", "/usr/lib/cyrus/bin/imapd (package cyrus-imapd)",
          "scripts/bootstrap.sh installs them"}},
        {"a server that ends at once",
         "unshare --mount --propagation private sh -c 'mount --bind " + dir + "/cyrmaster /usr/sbin/cyrmaster && exec " +
             start(otherPorts) + "'",
         {"its master process ended at once (exit status 3)",
          "cyrmaster: cannot read the configuration: Permission denied"}},
    };
    // Every case must exit with status 1, print all its phrases, prefix its message with
    // "cyrus_server: " and show no Python traceback.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FILE* run = popen((c.command + " 2>&1").c_str(), "r");
        ASSERT_NE(run, nullptr);
        std::string said;
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, run)) > 0;) said.append(buf, n);
        const int status = pclose(run);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << said;
        for (const std::string& words : c.said) EXPECT_NE(said.find(words), std::string::npos) << words << "\n" << said;
        EXPECT_NE(said.find("cyrus_server: "), std::string::npos) << "a message, not a traceback\n" << said;
        EXPECT_EQ(said.find("Traceback"), std::string::npos) << said;
    }
    // The fixture's own instance answers on as before.
    PlainSession s(cyrus.address(), cyrus.imapPort());
    EXPECT_EQ(s.readLine().rfind("* OK", 0), 0u);
    std::filesystem::remove_all(dir);
}

TEST(CyrusFixture, StopLeavesNothingBehindAndRestartWorks) {
    ARVOLIN_REQUIRE_CYRUS(cyrus);
    std::string folder = cyrus.folder();
    std::string address = cyrus.address(), other = cyrus.addressWithoutAnnotateMore();
    // Checking that processes exist first gives meaning to the empty result after stop().
    ASSERT_FALSE(processesMentioning(folder).empty());
    cyrus.stop();
    struct stat st;
    EXPECT_NE(stat(folder.c_str(), &st), 0) << folder << " still exists";
    EXPECT_EQ(processesMentioning(folder), "");
    EXPECT_LT(connectTo(address, cyrus.imapPort()), 0);
    std::string error;
    // Restarting on the same addresses leaves the shared instance usable for later tests in this
    // process.
    ASSERT_TRUE(cyrus.start(address, other, &error)) << error;
    PlainSession s(address, cyrus.imapPort());
    EXPECT_EQ(s.readLine().rfind("* OK", 0), 0u);
}

// The script a person runs: the demo has a colleague's account ready, takes mail delivered as
// a mail server hands it over, and every command says what it did.
TEST(CyrusFixture, TheDemoServerHasAColleagueTakesDeliveredMailAndSaysWhatEachCommandDid) {
    ARVOLIN_REQUIRE_CYRUS(cyrus);
    const std::string script = std::string("bash ") + ARVOLIN_SOURCE_DIR + "/tests/servers/cyrus/cyrus-server.sh ";
    // A spare address keeps the demo server clear of the fixture's own instance on the standard
    // ports.
    const std::string address = spareAddress();
    Ran started = runShell(script + "start " + address);
    ASSERT_EQ(started.status, 0) << started.said;
    // The script prints key=value lines (dir, address_nolegacy, password, colleague,
    // colleague_password) that the rest of the test reads.
    const std::string folder = valueOf(started.said, "dir");
    const std::string next = valueOf(started.said, "address_nolegacy");
    ASSERT_FALSE(folder.empty()) << started.said;
    EXPECT_NE(started.said.find("started the test server in " + folder), std::string::npos) << started.said;
    EXPECT_NE(started.said.find(next), std::string::npos) << started.said;

    // The mail is written beside the instance folder, not inside it, and removed once delivered.
    const std::string mail = folder + "-welcome.eml";
    std::ofstream(mail) << "From: Carol <carol@example.org>\r\nTo: demo@example.org\r\nSubject: Welcome\r\n\r\nHi.\r\n";
    Ran delivered = runShell(script + "deliver " + folder + " demo " + mail);
    std::filesystem::remove(mail);
    EXPECT_EQ(delivered.status, 0) << delivered.said;
    EXPECT_NE(delivered.said.find("delivered the mail"), std::string::npos) << delivered.said;
    // The demo account must hold the one delivered message and the colleague an empty INBOX,
    // showing that both were created with mailboxes.
    for (const auto& [user, password, held] :
         {std::tuple{std::string("demo"), valueOf(started.said, "password"), "* 1 EXISTS"},
          {valueOf(started.said, "colleague"), valueOf(started.said, "colleague_password"), "* 0 EXISTS"}}) {
        SCOPED_TRACE(user);
        PlainSession s(address, 143);
        ASSERT_TRUE(s.ok());
        s.readLine();
        EXPECT_NE(s.command("LOGIN " + user + " " + password).find("t OK"), std::string::npos);
        EXPECT_NE(s.command("SELECT INBOX").find(held), std::string::npos) << "each account has its INBOX";
    }

    Ran halted = runShell(script + "halt " + folder);
    EXPECT_EQ(halted.status, 0) << halted.said;
    EXPECT_NE(halted.said.find("halted the test server of " + folder), std::string::npos) << halted.said;
    // After halt nothing must accept connections on the address; stop must then remove the folder
    // as well.
    EXPECT_LT(connectTo(address, 143), 0) << "down";
    Ran resumed = runShell(script + "resume " + folder);
    EXPECT_EQ(resumed.status, 0) << resumed.said;
    EXPECT_NE(resumed.said.find("resumed the test server of " + folder), std::string::npos) << resumed.said;
    Ran stopped = runShell(script + "stop " + folder);
    EXPECT_EQ(stopped.status, 0) << stopped.said;
    EXPECT_NE(stopped.said.find("stopped the test server and removed its folder " + folder), std::string::npos)
        << stopped.said;
    EXPECT_FALSE(std::filesystem::exists(folder));
}

}  // namespace
