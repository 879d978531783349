/*
 * Runs a Cyrus IMAP server for tests through a Python helper script. The code forks and executes
 * that script with subcommands, and start reads the script's key=value output for addresses, the
 * CA file and admin credentials. A non-empty folder_ marks a started server, running_ tracks halt
 * and resume, and shared() starts one process-wide instance once and keeps any error.
 * RawImapSession reads and writes lines, blocking, over plain TCP or over TLS after STARTTLS. The
 * methods that append messages, locate message files and set quotas each open a session, log in,
 * exchange tagged commands and log out.
 */
#include "servers/cyrus/CyrusServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace arvolin::testing {

namespace {

const char* const kPython = "/usr/bin/python3";
const char* const kTool = ARVOLIN_SOURCE_DIR "/tests/servers/cyrus/cyrus_server.py";

// Draws 16 characters from the alphabet with std::random_device; sizeof alphabet - 1 leaves out
// the terminating zero.
std::string randomSecret() {
    static const char alphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::random_device rd;
    std::string s;
    for (int i = 0; i < 16; ++i) s += alphabet[rd() % (sizeof alphabet - 1)];
    return s;
}

}  // namespace

CyrusServer::~CyrusServer() { stop(); }

// tried makes start run at most once per process, even when it fails; the failure stays in error_
// for later callers to report.
CyrusServer& CyrusServer::shared() {
    static CyrusServer server;
    static bool tried = false;
    if (!tried) {
        tried = true;
        auto [a, b] = addressesForProcess();
        std::string error;
        if (!available(&error) || !server.start(a, b, &error)) server.error_ = error;
    }
    return server;
}

// Checks for root first, then that each required program exists and is executable; why gets the
// first reason found.
bool CyrusServer::available(std::string* why) {
    if (geteuid() != 0) {
        if (why) *why = "Cyrus tests need root (the server binds ports 143 and 993)";
        return false;
    }
    for (const char* path : {"/usr/sbin/cyrmaster", "/usr/sbin/saslpasswd2", kPython}) {
        if (access(path, X_OK) != 0) {
            if (why) *why = std::string(path) + " is missing (run scripts/bootstrap.sh)";
            return false;
        }
    }
    return true;
}

std::pair<std::string, std::string> CyrusServer::addressesForProcess() {
    // 127.x.y.z with z even for the first address and z+1 for the second; distinct for
    // every process id below 6.4 million (Linux caps ids at 4194304).
    unsigned pid = static_cast<unsigned>(getpid());
    unsigned z = 2 + 2 * (pid % 126);
    unsigned y = (pid / 126) % 256;
    unsigned x = 10 + (pid / (126 * 256)) % 200;
    std::string prefix = "127." + std::to_string(x) + "." + std::to_string(y) + ".";
    return {prefix + std::to_string(z), prefix + std::to_string(z + 1)};
}

// For example, prefix "u" with pid 1234 gives "u1234n3" on the third call; the atomic counter
// keeps names distinct across threads of one process.
std::string CyrusServer::uniqueName(const std::string& prefix) {
    static std::atomic<unsigned> counter{0};
    return prefix + std::to_string(getpid()) + "n" + std::to_string(++counter);
}

bool CyrusServer::runTool(const std::initializer_list<std::string>& args,
                          std::map<std::string, std::string>* values,
                          std::string* error) const {
    // argv points into owned, so owned must outlive the execv call.
    std::vector<std::string> owned{kPython, kTool};
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    // O_CLOEXEC keeps the pipe ends from the executed script; the dup2 copies below do not carry
    // the flag, so only stdout and stderr stay open onto the pipe.
    if (pipe2(out, O_CLOEXEC) != 0) {
        if (error) *error = "pipe failed";
        return false;
    }
    pid_t child = fork();
    if (child < 0) {
        close(out[0]);
        close(out[1]);
        if (error) *error = "fork failed";
        return false;
    }
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        execv(argv[0], argv.data());
        // Reached only when execv fails; _exit leaves the copied atexit handlers and stdio buffers
        // untouched in the child.
        _exit(127);
    }
    // The parent closes its write end so that read can see end of file once the child's copies are
    // closed.
    close(out[1]);
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(out[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal or a nonzero exit counts as failure, reported with the script's combined
    // output when there is any.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        if (error) *error = text.empty() ? "cyrus_server.py failed" : text;
        return false;
    }
    // Each line splits at its first '=' into key and value; lines without '=' are ignored, and a
    // later key overwrites an earlier one.
    if (values) {
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(pos, end - pos);
            size_t eq = line.find('=');
            if (eq != std::string::npos) (*values)[line.substr(0, eq)] = line.substr(eq + 1);
            pos = end + 1;
        }
    }
    return true;
}

bool CyrusServer::start(const std::string& address, const std::string& addressNoLegacy,
                        std::string* error) {
    // Stops any server this object already started before making a new folder.
    stop();
    // imapd runs as "cyrus": the folder must lie where others may pass through.
    const char* tmp = std::getenv("TMPDIR");
    struct stat st {};
    // TMPDIR is used only when it is set, non-empty and searchable by others.
    bool passable = tmp && *tmp && stat(tmp, &st) == 0 && (st.st_mode & S_IXOTH);
    std::string pattern = std::string(passable ? tmp : "/tmp") + "/arvolin-cyrus-XXXXXX";
    // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable, zero-terminated
    // buffer.
    std::vector<char> path(pattern.begin(), pattern.end());
    path.push_back('\0');
    if (!mkdtemp(path.data())) {
        error_ = "mkdtemp failed";
        if (error) *error = error_;
        return false;
    }
    folder_ = path.data();
    std::map<std::string, std::string> v;
    if (!runTool({"start", "--dir", folder_, "--address", address, "--address-nolegacy",
                  addressNoLegacy, "--owner", std::to_string(getpid())},
                 &v, &error_)) {
        // rmdir removes the folder only if the script left it empty.
        rmdir(folder_.c_str());
        folder_.clear();
        if (error) *error = error_;
        return false;
    }
    // Keys missing from the output become empty strings through operator[].
    address_ = v["address"];
    addressNoLegacy_ = v["address_nolegacy"];
    caFile_ = v["ca"];
    adminUser_ = v["admin"];
    adminPassword_ = v["admin_password"];
    running_ = true;
    error_.clear();
    return true;
}

// Errors are ignored; clearing folder_ makes a second call, such as the destructor's, do nothing.
void CyrusServer::stop() {
    if (folder_.empty()) return;
    std::string error;
    runTool({"stop", "--dir", folder_}, nullptr, &error);
    folder_.clear();
    running_ = false;
}

// Unlike stop, halt keeps folder_, so resume can act on the same folder.
bool CyrusServer::halt(std::string* error) {
    if (folder_.empty()) return false;
    if (!runTool({"halt", "--dir", folder_}, nullptr, error)) return false;
    running_ = false;
    return true;
}

bool CyrusServer::resume(std::string* error) {
    if (folder_.empty()) return false;
    if (!runTool({"resume", "--dir", folder_}, nullptr, error)) return false;
    running_ = true;
    return true;
}

// stall and unstall leave running_ as it is.
bool CyrusServer::stall(std::string* error) {
    return !folder_.empty() && runTool({"stall", "--dir", folder_}, nullptr, error);
}

bool CyrusServer::unstall(std::string* error) {
    return !folder_.empty() && runTool({"unstall", "--dir", folder_}, nullptr, error);
}

// On failure the account comes back with an empty user, which callers can test; the password is
// still set.
CyrusAccount CyrusServer::addUser(const std::string& prefix) {
    CyrusAccount account{uniqueName(prefix), randomSecret()};
    if (!addUser(account.user, account.password, true)) account.user.clear();
    return account;
}

// ok_ holds only if the socket, the address parse and the connect all succeed, and then the
// greeting line is read and dropped.
RawImapSession::RawImapSession(const std::string& address, int port) : address_(address) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ok_ = fd_ >= 0 && ::inet_pton(AF_INET, address.c_str(), &to.sin_addr) == 1 &&
          ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    if (ok_) line();  // the greeting
}

// The SSL object is freed before the descriptor it uses is closed.
RawImapSession::~RawImapSession() {
    ssl_.reset();
    if (fd_ >= 0) ::close(fd_);
}

bool RawImapSession::startTls(const std::string& caFile) {
    // The server's OK must be the last thing buffered: bytes already in buffer_ would be plain
    // text read ahead of the handshake, so their presence fails the upgrade.
    if (exchange("tls", "tls STARTTLS\r\n").rfind("tls OK", 0) != 0 || !buffer_.empty()) return ok_ = false;
    ctx_.reset(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!ctx_ || SSL_CTX_load_verify_locations(ctx_.get(), caFile.c_str(), nullptr) != 1) return ok_ = false;
    // The peer is verified against the given CA file, and the certificate must also match address_
    // as an IP address.
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    ssl_.reset(SSL_new(ctx_.get()), SSL_free);
    if (!ssl_ || X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), address_.c_str()) != 1 ||
        SSL_set_fd(ssl_.get(), fd_) != 1 || SSL_connect(ssl_.get()) != 1 ||
        SSL_get_verify_result(ssl_.get()) != X509_V_OK) {
        ssl_.reset();
        return ok_ = false;
    }
    return true;
}

// Returns the byte count, or 0 or less on end of stream or error, from TLS or plain TCP depending
// on what is set up.
int RawImapSession::read(char* into, int size) {
    if (ssl_) return SSL_read(ssl_.get(), into, size);
    return static_cast<int>(::recv(fd_, into, static_cast<std::size_t>(size), 0));
}

// Writes in slices of at most 1 MiB, which fits the int length SSL_write takes; a failed write
// clears ok_ and stops the loop, leaving the rest unsent.
void RawImapSession::send(const std::string& bytes) {
    for (std::size_t done = 0; ok_ && done < bytes.size();) {
        const std::size_t left = std::min<std::size_t>(bytes.size() - done, 1 << 20);
        const long n = ssl_ ? SSL_write(ssl_.get(), bytes.data() + done, static_cast<int>(left))
                            : ::send(fd_, bytes.data() + done, left, MSG_NOSIGNAL);
        if (n <= 0) ok_ = false;
        else done += static_cast<std::size_t>(n);
    }
}

// Returns the next line without its CRLF and reads more only when buffer_ holds no full line; a
// failed read clears ok_ and yields an empty string.
std::string RawImapSession::line() {
    for (;;) {
        std::size_t end = buffer_.find("\r\n");
        if (end != std::string::npos) {
            std::string l = buffer_.substr(0, end);
            buffer_.erase(0, end + 2);
            return l;
        }
        char chunk[16384];
        const int n = ok_ ? read(chunk, sizeof chunk) : 0;
        if (n <= 0) {
            ok_ = false;
            return {};
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

// Untagged and other lines are read and dropped until the one starting with tag and a space; an
// empty result means the connection failed first.
std::string RawImapSession::exchange(const std::string& tag, const std::string& bytes) {
    send(bytes);
    while (ok_) {
        std::string reply = line();
        if (reply.rfind(tag + " ", 0) == 0) return reply;
    }
    return {};
}

namespace {

// For example, tag "a0" compares the first 7 characters with "a0 OK ".
bool isOk(const std::string& reply, const std::string& tag) {
    return reply.compare(0, tag.size() + 4, tag + " OK ") == 0;
}

}  // namespace

bool CyrusServer::appendMessages(const CyrusAccount& account, const std::string& folder,
                                 const std::vector<std::string>& messages, std::string* error) const {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    RawImapSession session(address_);
    std::string reply = session.exchange("l", "l LOGIN " + account.user + " " + account.password + "\r\n");
    if (!isOk(reply, "l")) return fail("login: " + reply);
    constexpr std::size_t kBatchBytes = std::size_t{8} << 20;
    // Messages go in batches, each one APPEND with several literals, tagged a0, a1 and so on; the
    // "{n+}" literals are sent without waiting for a continuation.
    for (std::size_t next = 0, batch = 0; next < messages.size(); ++batch) {
        std::string tag = "a" + std::to_string(batch);
        std::string command = tag + " APPEND " + folder;
        // A batch takes messages until it holds 8 MiB and always takes at least one. With three 5
        // MiB messages, the first batch takes two, since 5 MiB is below the limit, and the second
        // batch takes the last.
        for (std::size_t bytes = 0; next < messages.size() && (bytes == 0 || bytes < kBatchBytes); ++next) {
            command += " {" + std::to_string(messages[next].size()) + "+}\r\n" + messages[next];
            bytes += messages[next].size();
        }
        reply = session.exchange(tag, command + "\r\n");
        if (!isOk(reply, tag)) return fail("append: " + reply);
    }
    // The LOGOUT reply is not checked.
    session.exchange("o", "o LOGOUT\r\n");
    return true;
}

std::string CyrusServer::messageFile(const CyrusAccount& account, const std::string& folder,
                                     std::uint32_t uid) const {
    RawImapSession session(address_);
    if (!isOk(session.exchange("l", "l LOGIN " + account.user + " " + account.password + "\r\n"), "l"))
        return {};
    // The folder's files lie under its MAILBOXID (RFC 8474), in two levels of its first letters.
    session.send("s STATUS \"" + folder + "\" (MAILBOXID)\r\n");
    std::string id;
    for (std::string reply = session.line(); session.ok() && reply.rfind("s ", 0) != 0; reply = session.line()) {
        const std::size_t at = reply.find("(MAILBOXID (");
        if (reply.rfind("* STATUS ", 0) == 0 && at != std::string::npos)
            id = reply.substr(at + 12, reply.find(')', at + 12) - (at + 12));
    }
    session.exchange("o", "o LOGOUT\r\n");
    // For example, id "abc" and uid 5 give folder_/spool/uuid/a/b/abc/5.; an id shorter than two
    // characters, or none at all, gives an empty path.
    if (id.size() < 2) return {};
    return folder_ + "/spool/uuid/" + id.substr(0, 1) + "/" + id.substr(1, 1) + "/" + id + "/" +
           std::to_string(uid) + ".";
}

bool CyrusServer::setQuota(const CyrusAccount& account, const std::string& folder, long kilobytes,
                           std::string* error) const {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    // The admin names the account's folders below its own: INBOX.Full is user.<name>.Full.
    const std::string inbox = "INBOX";
    // Plain INBOX maps to user.<name> alone; a folder not starting with INBOX fails before any
    // connection is made.
    if (folder.compare(0, inbox.size(), inbox) != 0) return fail("not a folder of the account: " + folder);
    const std::string root = "user." + account.user + folder.substr(inbox.size());
    RawImapSession session(address_);
    std::string reply =
        session.exchange("l", "l LOGIN " + adminUser_ + " " + adminPassword_ + "\r\n");
    if (!isOk(reply, "l")) return fail("admin login: " + reply);
    // A negative size sends an empty limit list, "()"; any other size sends a STORAGE limit in
    // kilobytes.
    const std::string limit = kilobytes < 0 ? "()" : "(STORAGE " + std::to_string(kilobytes) + ")";
    reply = session.exchange("q", "q SETQUOTA \"" + root + "\" " + limit + "\r\n");
    session.exchange("o", "o LOGOUT\r\n");
    // fail always returns false, so a refused SETQUOTA yields false with error set.
    return isOk(reply, "q") || fail("SETQUOTA " + root + ": " + reply);
}

// Refuses while the server is halted or not started; the script's error goes to error_, not to a
// caller's string.
bool CyrusServer::addUser(const std::string& name, const std::string& password, bool mailbox) {
    if (!running_) return false;
    if (mailbox)
        return runTool({"adduser", "--dir", folder_, "--user", name, "--password", password},
                       nullptr, &error_);
    return runTool({"adduser", "--dir", folder_, "--user", name, "--password", password,
                    "--no-mailbox"},
                   nullptr, &error_);
}

}  // namespace arvolin::testing
