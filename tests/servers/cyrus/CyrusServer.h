// A private Cyrus IMAP 3.6 instance for integration tests.
//
// The instance lives in a fresh temporary folder (its process files, which imapd rewrites with
// every command, in one of its own on /dev/shm, as servers keep them under /run) and listens
// on two loopback addresses derived from the process id, both on the standard ports (143
// plain and STARTTLS, 993 TLS from the start): address() with the legacy annotation commands
// (ANNOTATEMORE, Kolab folder-type and incidences-for entries defined),
// addressWithoutAnnotateMore() without them; both serve the same mailboxes. The server certificate is signed by a CA made for
// the instance (caFile()) and names both addresses and "localhost".
//
// CyrusServer::shared() starts one instance per process on first use and stops it when the
// process exits; a guardian stops it too when the process dies without exiting. ctest runs
// every test case in a process of its own, so test cases never share an instance there;
// tests should still use names of their own (uniqueName(), addUser()) so that they also
// run side by side in one process.
//
// Needs root (cyrmaster binds the standard ports and then runs imapd as "cyrus").
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct ssl_st;
struct ssl_ctx_st;

namespace arvolin::testing {

struct CyrusAccount {
    std::string user;
    std::string password;
};

class CyrusServer {
public:
    CyrusServer() = default;
    ~CyrusServer();
    CyrusServer(const CyrusServer&) = delete;
    CyrusServer& operator=(const CyrusServer&) = delete;

    // The instance of this process, started on first call. Check running() (or use
    // requireShared()) before using it.
    static CyrusServer& shared();

    // Whether this machine can run the instance at all (root, Cyrus binaries present).
    static bool available(std::string* why = nullptr);

    // Starts the instance on the given addresses; false with a message on failure.
    bool start(const std::string& address, const std::string& addressWithoutAnnotateMore,
               std::string* error);
    void stop();
    // Ends the server processes (as a crash would) but keeps the mailboxes; resume() starts
    // them again on the same addresses.
    bool halt(std::string* error = nullptr);
    bool resume(std::string* error = nullptr);
    // Stops the server processes where they are, as a server that hangs: connections stay
    // open, what clients send waits unread, nothing is answered. unstall() lets them go on,
    // and they read and answer what waited (also what clients that ended meanwhile sent).
    bool stall(std::string* error = nullptr);
    bool unstall(std::string* error = nullptr);
    bool running() const { return running_; }
    const std::string& startError() const { return error_; }

    const std::string& address() const { return address_; }
    const std::string& addressWithoutAnnotateMore() const { return addressNoLegacy_; }
    const std::string& host(bool annotateMore) const {
        return annotateMore ? address_ : addressNoLegacy_;
    }
    int imapPort() const { return 143; }
    int imapsPort() const { return 993; }
    const std::string& caFile() const { return caFile_; }
    const std::string& folder() const { return folder_; }
    const std::string& adminUser() const { return adminUser_; }
    const std::string& adminPassword() const { return adminPassword_; }

    // A new user with a random password and its INBOX (user.<name>) created by the admin.
    CyrusAccount addUser(const std::string& prefix = "user");
    // A user with the given secret; with mailbox false only the SASL secret is stored.
    bool addUser(const std::string& name, const std::string& password, bool mailbox = true);

    // Stores the messages in folder (its name as it goes on the wire, e.g. "INBOX.Sent") of
    // the account, in order, so that they get consecutive UIDs: a few MULTIAPPEND commands with
    // non-synchronising literals, far faster than one APPEND per message. False with a message
    // on failure.
    bool appendMessages(const CyrusAccount& account, const std::string& folder,
                        const std::vector<std::string>& messages, std::string* error = nullptr) const;

    // The file in which the server keeps the message of folder (its name as it goes on the
    // wire) with that UID; "" when the folder's place cannot be learnt. The server reads it as
    // the user "cyrus": a test can take it away to make the message unreadable.
    std::string messageFile(const CyrusAccount& account, const std::string& folder, std::uint32_t uid) const;

    // Sets the storage quota of folder (its name as the account sends it, e.g. "INBOX.Full") to
    // that many kilobytes, as the admin's SETQUOTA does: the folder becomes a quota root of its
    // own, and the server refuses what would take it over. A negative number removes the limit.
    bool setQuota(const CyrusAccount& account, const std::string& folder, long kilobytes,
                  std::string* error = nullptr) const;

    // A name that no other call in this process returns (letters and digits only).
    static std::string uniqueName(const std::string& prefix);

    // The two loopback addresses this process uses, distinct for every live process id.
    static std::pair<std::string, std::string> addressesForProcess();

private:
    bool runTool(const std::initializer_list<std::string>& args,
                 std::map<std::string, std::string>* values, std::string* error) const;

    bool running_ = false;
    std::string error_;
    std::string folder_;
    std::string address_;
    std::string addressNoLegacy_;
    std::string caFile_;
    std::string adminUser_;
    std::string adminPassword_;
};

// A bare IMAP session over a plain socket (TCP_NODELAY), independent of the client under test:
// for setting the scene, and the plain client the benchmarks measure against.
class RawImapSession {
public:
    // Connects and reads the greeting.
    explicit RawImapSession(const std::string& address, int port = 143);
    ~RawImapSession();
    RawImapSession(const RawImapSession&) = delete;
    RawImapSession& operator=(const RawImapSession&) = delete;

    bool ok() const { return ok_; }
    void send(const std::string& bytes);
    // One line without its CRLF; "" once the connection failed or closed.
    std::string line();
    // Sends the bytes and reads up to the reply tagged tag; that reply, or "" on failure.
    std::string exchange(const std::string& tag, const std::string& bytes);
    // STARTTLS, the server's certificate checked against caFile and the address; false (and
    // the session no longer ok) when it fails. What follows goes over TLS.
    bool startTls(const std::string& caFile);

private:
    int read(char* into, int size);

    std::string address_;
    int fd_ = -1;
    bool ok_ = false;
    std::string buffer_;
    std::shared_ptr<ssl_ctx_st> ctx_;
    std::shared_ptr<ssl_st> ssl_;
};

}  // namespace arvolin::testing

// For test bodies: skips when the machine cannot run Cyrus at all (not root), fails when it
// can but the instance did not start. Yields the running shared instance.
#define ARVOLIN_REQUIRE_CYRUS(var)                                                  \
    std::string arvolinCyrusWhy_;                                                   \
    if (!::arvolin::testing::CyrusServer::available(&arvolinCyrusWhy_))             \
        GTEST_SKIP() << arvolinCyrusWhy_;                                           \
    ::arvolin::testing::CyrusServer& var = ::arvolin::testing::CyrusServer::shared(); \
    ASSERT_TRUE(var.running()) << var.startError()
