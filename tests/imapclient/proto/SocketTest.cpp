/*
 * Exercises PosixSocketImpl and PosixResolver against LoopbackServer scripts: connecting by IPv4
 * and IPv6 literal, trying a resolver's addresses in order, reads and writes under time-outs, peer
 * close and reset, cancellation from another thread, and calls refused in the wrong state. A
 * socket is initialized, connected, used and closed; the tests read outcomes through errorCode,
 * errorMessage, systemError and state, and through a RecordingHandler where handler calls matter.
 * After a failure the socket is in SOCKET_STATE_FAILED, and reads and writes return 0 with a
 * bad-state message.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "LoopbackServer.h"
#include "servers/tls/ScriptServer.h"
#include "imapclient/PosixSocketImpl.h"

namespace {

using namespace prototest;

// Reads in chunks of up to 256 bytes until expected bytes have arrived or read returns 0 or less,
// so it can return fewer bytes, or more if the last chunk runs past expected.
std::string readAll(PosixSocketImpl& socket, std::size_t expected) {
  std::string data;
  char buffer[256];
  while (data.size() < expected) {
    int n = socket.read(buffer, sizeof buffer);
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

// Initializes the socket and connects it to the server.
void connectTo(PosixSocketImpl& socket, const LoopbackServer& server) {
  // A fatal assertion inside a void helper returns only from the helper, which is why callers wrap
  // connectTo in ASSERT_NO_FATAL_FAILURE.
  ASSERT_EQ(socket.initialize(), 0);
  ASSERT_EQ(socket.connect(server.address().c_str(), server.port()), 0) << socket.errorMessage();
}

// Waits for the client to speak and never answers.
void silent(int fd) { receiveLine(fd); }

TEST(PosixSocket, ConnectsSendsReceivesAndSeesThePeerClose) {
  // Echoes one line with "echo " in front and returns, after which the server closes the
  // connection.
  LoopbackServer server([](int fd) {
    std::string line = receiveLine(fd);
    sendText(fd, "echo " + line);
  });
  PosixSocketImpl socket;
  RecordingHandler handler;
  socket.setErrorHandler(&handler);
  ASSERT_NO_FATAL_FAILURE(connectTo(socket, server));
  EXPECT_EQ(socket.state(), SOCKET_STATE_CONNECTED);
  EXPECT_EQ(socket.write("hello\n", 6), 6);
  // 11 bytes: "echo " (5) plus "hello\n" (6).
  EXPECT_EQ(readAll(socket, 11), "echo hello\n");
  char buffer[16];
  // The server's script has ended and closed the connection: end of stream, no error.
  EXPECT_EQ(socket.read(buffer, sizeof buffer), 0);
  EXPECT_EQ(socket.errorCode(), CLIENT_ERROR_NONE);
  // End of stream alone leaves the socket connected; only errors move it to the failed state.
  EXPECT_EQ(socket.state(), SOCKET_STATE_CONNECTED);
  EXPECT_EQ(handler.calls, 0);
  EXPECT_EQ(socket.close(), 0);
  EXPECT_EQ(socket.state(), SOCKET_STATE_CLOSED);
}

TEST(PosixSocket, AddressesNeedNoQuery) {
  PosixResolver resolver;
  // Literal addresses are parsed in place; wasLiteral tells them apart from "localhost", which
  // goes through a lookup.
  ASSERT_EQ(resolver.resolve("127.0.0.1"), 0);
  EXPECT_TRUE(resolver.wasLiteral());
  ASSERT_EQ(resolver.addressCount(), 1);
  EXPECT_EQ(resolver.address(0).family, AF_INET);
  EXPECT_EQ(resolver.address(0).v4.s_addr, htonl(0x7F000001));
  // Indexes past the count and negative ones both give family 0.
  EXPECT_EQ(resolver.address(1).family, 0);
  EXPECT_EQ(resolver.address(-1).family, 0);
  ASSERT_EQ(resolver.resolve("::1"), 0);
  EXPECT_TRUE(resolver.wasLiteral());
  ASSERT_EQ(resolver.addressCount(), 1);
  EXPECT_EQ(resolver.address(0).family, AF_INET6);
  const in6_addr v6 = resolver.address(0).v6;
  EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&v6));
  ASSERT_EQ(resolver.resolve("localhost"), 0);
  EXPECT_FALSE(resolver.wasLiteral());
  // localhost may map to more than one address, so only a lower bound is checked.
  EXPECT_GE(resolver.addressCount(), 1);
}

TEST(PosixSocket, ConnectsToAnIpv6Address) {
  // Built by hand because listenOn takes only IPv4 text; port 0 lets the kernel choose, and
  // getsockname reads the choice back.
  Fd listener(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  // Hosts without an IPv6 loopback skip the test rather than fail it.
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) GTEST_SKIP() << "no IPv6 loopback";
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  socklen_t length = sizeof sa;
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&sa), &length), 0);
  PosixSocketImpl socket;
  ASSERT_EQ(socket.initialize(), 0);
  ASSERT_EQ(socket.connect("::1", ntohs(sa.sin6_port)), 0) << socket.errorMessage();
  // The connection already sits in the listener's queue, so accept returns at once.
  Fd accepted(::accept(listener.get(), nullptr, nullptr));
  ASSERT_GE(accepted.get(), 0);
  EXPECT_EQ(socket.write("x", 1), 1);
  char c = 0;
  EXPECT_EQ(::recv(accepted.get(), &c, 1, 0), 1);
  EXPECT_EQ(c, 'x');
}

TEST(PosixSocket, RefusedPort) {
  const int port = closedPort();
  PosixSocketImpl socket;
  RecordingHandler handler;
  socket.setErrorHandler(&handler);
  ASSERT_EQ(socket.initialize(), 0);
  EXPECT_EQ(socket.connect("127.0.0.1", port), -1);
  EXPECT_EQ(socket.errorCode(), CLIENT_ERROR_CONNECTION_REFUSED);
  EXPECT_STREQ(socket.errorMessage(), "Connection refused");
  // systemError keeps the raw errno next to the mapped client error code.
  EXPECT_EQ(socket.systemError(), ECONNREFUSED);
  EXPECT_EQ(socket.state(), SOCKET_STATE_FAILED);
  EXPECT_EQ(handler.code, CLIENT_ERROR_CONNECTION_REFUSED);
}

TEST(PosixSocket, TriesAddressesInOrderPastRefusalAndTimeOut) {
  // Three addresses of our own on one port: nothing listens on the first (refused), the
  // second's accept queue is full so its SYNs go unanswered (time-out), the third accepts.
  const std::string refusing = arvolin::testing::loopbackAddressForProcess(1);
  const std::string stalling = arvolin::testing::loopbackAddressForProcess(2);
  std::atomic<bool> served{false};
  // All three addresses are used with accepting's port, so the one port number given to connect
  // reaches each of them.
  LoopbackServer accepting([&](int) { served = true; }, 1, arvolin::testing::loopbackAddressForProcess(3));
  // Backlog 0 and four non-blocking fillers occupy the stalling address's accept queue, and
  // nothing ever accepts from it.
  Fd full = listenOn(stalling, accepting.port(), 0);
  std::vector<Fd> fillers;
  for (int i = 0; i < 4; ++i) {
    Fd filler(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(accepting.port()));
    inet_pton(AF_INET, stalling.c_str(), &sa.sin_addr);
    ::connect(filler.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    fillers.push_back(std::move(filler));
  }
  // Leaves the fillers' handshakes time to finish before the socket under test connects.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  PosixSocketImpl socket;
  socket.setWriteTimeout(1);
  std::vector<std::string> order = {refusing, stalling, accepting.address()};
  // The factory gives each connect a fresh FixedResolver that answers any name with order, so
  // "three.example" is never looked up.
  socket.setResolverFactory([&] { return std::make_unique<FixedResolver>(order); });
  ASSERT_EQ(socket.initialize(), 0);
  EXPECT_EQ(socket.connect("three.example", accepting.port()), 0) << socket.errorMessage();
  EXPECT_EQ(socket.errorCode(), CLIENT_ERROR_NONE);
  socket.close();

  // With only the first two, the code of the last attempt stays.
  PosixSocketImpl failing;
  failing.setWriteTimeout(1);
  // Without the accepting address the attempts are refused, then timed out; the time-out, from the
  // last attempt, is what is reported.
  order.pop_back();
  failing.setResolverFactory([&] { return std::make_unique<FixedResolver>(order); });
  ASSERT_EQ(failing.initialize(), 0);
  EXPECT_EQ(failing.connect("two.example", accepting.port()), -1);
  EXPECT_EQ(failing.errorCode(), CLIENT_ERROR_TIMED_OUT);
  EXPECT_STREQ(failing.errorMessage(), "Network operation timed out");
}

TEST(PosixSocket, ANameWithoutAddressIsToldAsUnresolved) {
  PosixSocketImpl socket;
  // An empty address list makes resolve return -1, which connect reports as an unknown host with
  // systemError 0.
  socket.setResolverFactory([] { return std::make_unique<FixedResolver>(std::vector<std::string>{}); });
  ASSERT_EQ(socket.initialize(), 0);
  EXPECT_EQ(socket.connect("nowhere.example", 143), -1);
  EXPECT_EQ(socket.errorCode(), CLIENT_ERROR_UNKNOWN_HOST);
  EXPECT_STREQ(socket.errorMessage(), "cannot resolve nowhere.example");
  EXPECT_EQ(socket.systemError(), 0);
  EXPECT_EQ(socket.state(), SOCKET_STATE_FAILED);
}

TEST(PosixSocket, ReadTimesOutAndFailsTheSocket) {
  // silent waits for a line feed the client never sends, so no byte ever comes back.
  LoopbackServer server(silent);
  PosixSocketImpl socket;
  socket.setReadTimeout(1);
  ASSERT_NO_FATAL_FAILURE(connectTo(socket, server));
  char buffer[8];
  // A time-out returns 0 like end of stream; only errorCode and state tell the two apart.
  EXPECT_EQ(socket.read(buffer, sizeof buffer), 0);
  EXPECT_EQ(socket.errorCode(), CLIENT_ERROR_TIMED_OUT);
  EXPECT_EQ(socket.systemError(), 0);
  EXPECT_EQ(socket.state(), SOCKET_STATE_FAILED);
  // The failed socket refuses further work.
  EXPECT_EQ(socket.write("x", 1), 0);
  EXPECT_STREQ(socket.errorMessage(), "Socket is in error state");
}

TEST(PosixSocket, WriteTimesOutWhenThePeerNeverReads) {
  std::promise<void> done;
  std::shared_future<void> clientDone = done.get_future().share();
  // Holds the connection without reading it until the client has given up.
  LoopbackServer server([clientDone](int) { clientDone.wait(); });
  PosixSocketImpl socket;
  socket.setWriteTimeout(1);
  ASSERT_NO_FATAL_FAILURE(connectTo(socket, server));
  // 64 MiB is far more than the socket buffers on both sides normally hold, so the write has to
  // wait and runs into the one-second limit.
  std::string big(64 << 20, 'x');
  int written = socket.write(big.data(), static_cast<int>(big.size()));
  // A partial count: some bytes went out before the wait ended, but not all.
  EXPECT_GT(written, 0);
  EXPECT_LT(written, static_cast<int>(big.size()));
  EXPECT_EQ(socket.errorCode(), CLIENT_ERROR_TIMED_OUT);
  done.set_value();
}

// A peer that takes what was sent slowly, for longer than either time-out, and answers once it
// has all: each byte it takes starts the wait anew, as for a slow line, so nothing times out;
// what went both ways counts as moved.
TEST(PosixSocket, AWaitLastsWhileThePeerTakesWhatWasSent) {
  // The peer takes it in about 6 s, twice the waits' limit; the limit leaves room for the
  // system's own pauses in a window that a slow reader keeps nearly shut.
  constexpr std::size_t kSize = 1200 * 1024;
  LoopbackServer server([](int fd) {
    // A 16 KiB receive buffer keeps the window small, so the sender blocks again and again.
    int small = 16384;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::size_t got = 0;
    char buffer[4096];
    while (got < kSize) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      got += static_cast<std::size_t>(n);
      // 20 ms per recv of up to 4096 bytes: 1200 KiB is 300 such reads, about 6 s.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    sendText(fd, "taken\n");
  });
  PosixSocketImpl socket;
  socket.setReadTimeout(3);
  socket.setWriteTimeout(3);
  ASSERT_NO_FATAL_FAILURE(connectTo(socket, server));
  const std::string big(kSize, 'x');
  // The full size is returned although the write lasts about twice its three-second limit, because
  // each byte the peer takes restarts the wait.
  EXPECT_EQ(socket.write(big.data(), static_cast<int>(big.size())), static_cast<int>(kSize)) << socket.errorMessage();
  EXPECT_EQ(readAll(socket, 6), "taken\n") << socket.errorMessage();
  // Both directions count: 1,228,800 bytes written plus 6 read.
  EXPECT_EQ(socket.bytesMoved(), kSize + 6);
}

TEST(PosixSocket, ResetByPeerIsConnectionDropped) {
  LoopbackServer server([](int fd) {
    // Waiting for the client's line makes the reset come after the client's write has gone
    // through.
    receiveLine(fd);
    resetConnection(fd);
  });
  PosixSocketImpl socket;
  ASSERT_NO_FATAL_FAILURE(connectTo(socket, server));
  ASSERT_EQ(socket.write("go\n", 3), 3);
  char buffer[8];
  // A reset is seen as a 0 read with CONNECTION_DROPPED, ECONNRESET and a failed socket.
  EXPECT_EQ(socket.read(buffer, sizeof buffer), 0);
  EXPECT_EQ(socket.errorCode(), CLIENT_ERROR_CONNECTION_DROPPED);
  EXPECT_STREQ(socket.errorMessage(), "Connection dropped");
  EXPECT_EQ(socket.systemError(), ECONNRESET);
  EXPECT_EQ(socket.state(), SOCKET_STATE_FAILED);
}

TEST(PosixSocket, CancelFromAnotherThreadEndsAWaitingRead) {
  LoopbackServer server(silent);
  PosixSocketImpl socket;
  // 60 s is far longer than the canceller's 200 ms, so only cancel can end this read within the
  // test.
  socket.setReadTimeout(60);
  ASSERT_NO_FATAL_FAILURE(connectTo(socket, server));
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    socket.cancel();
  });
  char buffer[8];
  EXPECT_EQ(socket.read(buffer, sizeof buffer), 0);
  canceller.join();
  EXPECT_EQ(socket.errorCode(), CLIENT_ERROR_CANCELLED);
  EXPECT_STREQ(socket.errorMessage(), "Network operation canceled");
  EXPECT_EQ(socket.state(), SOCKET_STATE_FAILED);
}

TEST(PosixSocket, CancelBeforeTheWaitStillEndsIt) {
  LoopbackServer server(silent);
  PosixSocketImpl socket;
  socket.setWriteTimeout(60);
  ASSERT_EQ(socket.initialize(), 0);
  // The cancel comes before connect and before any wait; the test checks that it still ends the
  // first wait that follows.
  socket.cancel();
  // The connection itself completes without waiting on loopback or waits and is cancelled;
  // either way the first read that has to wait is cancelled.
  if (socket.connect(server.address().c_str(), server.port()) == 0) {
    char buffer[8];
    EXPECT_EQ(socket.read(buffer, sizeof buffer), 0);
  }
  EXPECT_EQ(socket.errorCode(), CLIENT_ERROR_CANCELLED);
}

TEST(PosixSocket, OperationsInTheWrongStateAreRefused) {
  LoopbackServer server(silent, 2);
  enum class Setup { Created, Initialized, Connected, Closed, Failed };
  // prepare stops at the requested stage; the failed setup gets there through a resolver with no
  // addresses, without any network error.
  auto prepare = [&](PosixSocketImpl& s, Setup setup) {
    if (setup == Setup::Created) return;
    ASSERT_EQ(s.initialize(), 0);
    if (setup == Setup::Initialized) return;
    // Fatal assertions in the lambda return only from prepare, and the case then runs on a socket
    // in an earlier state.
    if (setup == Setup::Failed) {
      s.setResolverFactory([] { return std::make_unique<FixedResolver>(std::vector<std::string>{}); });
      ASSERT_EQ(s.connect("x", 1), -1);
      return;
    }
    ASSERT_EQ(s.connect(server.address().c_str(), server.port()), 0);
    if (setup == Setup::Closed) s.close();
  };
  enum class Op { Initialize, Connect, Read, Write };
  struct Case {
    Op op;
    Setup setup;
    const char* message;
  };
  const Case cases[] = {
      {Op::Initialize, Setup::Initialized, "Socket is already initialized"},
      {Op::Initialize, Setup::Connected, "Socket is connected"},
      {Op::Initialize, Setup::Closed, "Socket is closed"},
      {Op::Initialize, Setup::Failed, "Socket is in error state"},
      {Op::Connect, Setup::Created, "Socket is not initialized"},
      {Op::Connect, Setup::Connected, "Socket is already connected"},
      {Op::Connect, Setup::Closed, "Socket is closed"},
      {Op::Connect, Setup::Failed, "Socket is in error state"},
      {Op::Read, Setup::Created, "Socket is not initialized"},
      {Op::Read, Setup::Initialized, "Socket is not connected"},
      {Op::Read, Setup::Closed, "Socket is closed"},
      {Op::Write, Setup::Initialized, "Socket is not connected"},
      {Op::Write, Setup::Failed, "Socket is in error state"},
  };
  for (const Case& c : cases) {
    PosixSocketImpl s;
    prepare(s, c.setup);
    char buffer[4];
    int result = 0;
    switch (c.op) {
      case Op::Initialize: result = s.initialize(); break;
      case Op::Connect: result = s.connect(server.address().c_str(), server.port()); break;
      case Op::Read: result = s.read(buffer, sizeof buffer); break;
      case Op::Write: result = s.write("x", 1); break;
    }
    // Initialize and connect report a refusal with -1, read and write with 0.
    int expected = c.op == Op::Read || c.op == Op::Write ? 0 : -1;
    EXPECT_EQ(result, expected) << c.message;
    EXPECT_EQ(s.errorCode(), CLIENT_ERROR_BAD_STATE) << c.message;
    EXPECT_STREQ(s.errorMessage(), c.message);
  }
  // A plain socket offers no TLS: startTls fails with a not-implemented message.
  PosixSocketImpl plain;
  EXPECT_FALSE(plain.canStartTls());
  EXPECT_EQ(plain.startTls("host"), -1);
  EXPECT_STREQ(plain.errorMessage(), "Function not implemented");
}

}  // namespace
