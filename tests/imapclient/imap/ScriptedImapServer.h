// A loopback IMAP peer that plays a script written by the test, for what a real server will
// not do (malformed answers, dropped connections, refusals at exact moments). It accepts
// connections one after another on 127.0.0.1 and an ephemeral port, and runs the script on
// each; everything the client sent is kept for the test to compare byte for byte.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

typedef struct ssl_st SSL;

class ScriptedImapServer {
 public:
  class Peer {
   public:
    explicit Peer(int fd, ScriptedImapServer* server) : fd_(fd), server_(server) {}
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    // Runs the server side of a TLS handshake (after the client's STARTTLS) with the
    // certificate and key files given; every later byte goes through TLS. False on failure.
    bool startTls(const std::string& certFile, const std::string& keyFile);
    void send(const std::string& bytes);
    // One line up to and including LF; "" when the client closed.
    std::string readLine();
    // Exactly n bytes, fewer when the client closed.
    std::string readBytes(std::size_t n);
    // Whether bytes from the client wait unread right now.
    bool hasPending();
    // Waits until the client closed the connection or timeoutMs passed; true when closed.
    bool waitClosed(int timeoutMs = 5000);
    void close();

   private:
    // One byte or more from the client: the count, 0 when it closed or failed.
    long receive(char* buffer, std::size_t size);

    int fd_;
    ScriptedImapServer* server_;
    SSL* tls_ = nullptr;
  };
  using Script = std::function<void(Peer&)>;

  explicit ScriptedImapServer(Script script);
  ~ScriptedImapServer();
  ScriptedImapServer(const ScriptedImapServer&) = delete;
  ScriptedImapServer& operator=(const ScriptedImapServer&) = delete;

  const char* host() const { return "127.0.0.1"; }
  int port() const { return port_; }
  // Everything received on every connection so far.
  std::string received() const;
  // Waits for the script of the current connection to finish.
  void join();

 private:
  void run();
  void record(const char* data, std::size_t n);

  Script script_;
  int listenFd_ = -1;
  int port_ = 0;
  int wakeFd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> running_{0};
  mutable std::mutex mutex_;
  std::string received_;
  std::thread thread_;
};
