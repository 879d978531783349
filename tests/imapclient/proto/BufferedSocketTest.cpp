#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <string>
#include <vector>

#include "LoopbackServer.h"
#include "imapclient/BufferedSocket.h"
#include "imapclient/MemoryStreamBuffer.h"

namespace {

using namespace prototest;

// Connects a buffered stream to a server that sends `data` and closes.
class BufferedStream : public testing::Test {
 protected:
  void serve(const std::string& data) {
    server_ = std::make_unique<LoopbackServer>([data](int fd) { sendText(fd, data); });
    ASSERT_EQ(stream_.initialize(), 0);
    ASSERT_EQ(stream_.connect(server_->address().c_str(), server_->port()), 0);
  }
  std::unique_ptr<LoopbackServer> server_;
  BufferedSocket stream_;
};

TEST_F(BufferedStream, ReadLineReturnsLinesAndPieces) {
  serve("first\r\nsecond line\r\nlast");
  char buffer[8];
  EXPECT_EQ(stream_.readLine(buffer, sizeof buffer), 7);
  EXPECT_STREQ(buffer, "first\r\n");
  // Longer than size - 1: returned in pieces, only the last ends with the line feed.
  EXPECT_EQ(stream_.readLine(buffer, sizeof buffer), 7);
  EXPECT_STREQ(buffer, "second ");
  EXPECT_EQ(stream_.readLine(buffer, sizeof buffer), 6);
  EXPECT_STREQ(buffer, "line\r\n");
  EXPECT_EQ(stream_.readLine(buffer, 1), 0);  // room for the terminator only
  EXPECT_STREQ(buffer, "");
  // The stream ends inside a line: what came is terminated, the result is -1.
  EXPECT_EQ(stream_.readLine(buffer, sizeof buffer), -1);
  EXPECT_STREQ(buffer, "last");
  EXPECT_EQ(stream_.readByte(), -1);
  EXPECT_EQ(stream_.peekByte(), -1);
}

TEST_F(BufferedStream, BytesAbove127AreNotEndOfStream) {
  serve(std::string("\xff\x00\x80", 3));
  EXPECT_EQ(stream_.peekByte(), 255);
  EXPECT_EQ(stream_.peekByte(), 255);
  EXPECT_EQ(stream_.readByte(), 255);
  EXPECT_EQ(stream_.readByte(), 0);
  EXPECT_EQ(stream_.readByte(), 128);
  EXPECT_EQ(stream_.readByte(), -1);
}

TEST_F(BufferedStream, DataLongerThanTheBufferArrivesWhole) {
  std::string data;
  for (int i = 0; i < 30000; ++i) data += "line " + std::to_string(i) + "\n";
  ASSERT_GT(data.size(), 3u * BufferedSocket::kCapacity);
  serve(data);
  std::string received;
  char buffer[64];
  int n;
  while ((n = stream_.readLine(buffer, sizeof buffer)) > 0) received.append(buffer, n);
  EXPECT_EQ(received, data);
}

// Blocks of known length (literals) between lines: smaller than what the buffer holds, on its
// size, and far larger, each arriving byte for byte with the lines around it in place.
TEST_F(BufferedStream, BlocksOfEverySizeArriveWholeBetweenLines) {
  const std::size_t cap = BufferedSocket::kCapacity;
  const std::size_t sizes[] = {0, 1, 10, cap - 1, cap, cap + 1, 2 * cap + 3, (std::size_t{3} << 20) + 7};
  std::string data;
  std::vector<std::string> blocks;
  for (std::size_t size : sizes) {
    std::string block(size, '\0');
    for (std::size_t i = 0; i < size; ++i) block[i] = static_cast<char>((i * 131 + size) & 0xFF);
    data += "{" + std::to_string(size) + "}\n" + block;
    blocks.push_back(block);
  }
  data += "end\n";
  serve(data);
  char line[64];
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    ASSERT_GT(stream_.readLine(line, sizeof line), 0);
    EXPECT_EQ(std::string(line), "{" + std::to_string(sizes[k]) + "}\n");
    std::string got = "kept";
    ASSERT_EQ(stream_.readBytes(got, sizes[k]), sizes[k]) << sizes[k];
    EXPECT_TRUE(got == "kept" + blocks[k]) << "block of " << sizes[k] << " bytes differs";
  }
  EXPECT_EQ(stream_.readLine(line, sizeof line), 4);
  EXPECT_STREQ(line, "end\n");
}

TEST_F(BufferedStream, BlockCutShortByTheEndOfTheStreamReturnsWhatCame) {
  std::string data(200000, 'b');
  serve(data);
  std::string got;
  EXPECT_EQ(stream_.readBytes(got, 1 << 22), data.size());
  EXPECT_EQ(got, data);
  EXPECT_EQ(stream_.readByte(), -1);
}

TEST(BufferedSocket, SocketErrorsTravelToTheClientsHandler) {
  const int port = closedPort();
  BufferedSocket stream;
  RecordingHandler client;
  stream.setErrorHandler(&client);
  ASSERT_EQ(stream.initialize(), 0);
  EXPECT_EQ(stream.connect("127.0.0.1", port), -1);
  EXPECT_EQ(client.code, CLIENT_ERROR_CONNECTION_REFUSED);
  EXPECT_EQ(client.message, "Connection refused");
  EXPECT_EQ(client.system, ECONNREFUSED);
  // Every layer on the way keeps the triple too.
  EXPECT_EQ(stream.socket().errorCode(), CLIENT_ERROR_CONNECTION_REFUSED);
  EXPECT_EQ(stream.socket().inner().errorCode(), CLIENT_ERROR_CONNECTION_REFUSED);

  // Without a client handler the errors are dropped, not a crash.
  BufferedSocket quiet;
  char line[4];
  EXPECT_EQ(quiet.readLine(line, sizeof line), -1);
  EXPECT_STREQ(quiet.socket().errorMessage(), "Socket is not initialized");
}

TEST(BufferedSocket, StartTlsRefusesPlaintextReceivedAfterTheAnswer) {
  // A man in the middle appends a response to the server's STARTTLS answer; were it kept, the
  // client would later read it as if it had come through TLS.
  std::atomic<bool> handshakeSeen{false};
  {
    LoopbackServer server([&](int fd) {
      sendText(fd, "* OK ready\r\n");
      receiveLine(fd);
      sendText(fd, "a OK begin TLS\r\n* 1 EXISTS injected\r\n");
      char c;
      handshakeSeen = ::recv(fd, &c, 1, 0) == 1;  // a ClientHello would arrive here
    });
    BufferedSocket stream;
    RecordingHandler client;
    stream.setErrorHandler(&client);
    ASSERT_EQ(stream.initialize(), 0);
    ASSERT_EQ(stream.connect(server.address().c_str(), server.port()), 0);
    char line[64];
    ASSERT_GT(stream.readLine(line, sizeof line), 0);
    ASSERT_EQ(stream.write("a STARTTLS\r\n", 12), 12);
    // One read brings the answer and the injected line together.
    ASSERT_GT(stream.readLine(line, sizeof line), 0);
    EXPECT_STREQ(line, "a OK begin TLS\r\n");
    ASSERT_GT(stream.bufferedCount(), 0);
    EXPECT_EQ(stream.startTls("localhost"), -1);
    EXPECT_EQ(client.code, CLIENT_ERROR_TLS_HANDSHAKE);
    EXPECT_EQ(stream.bufferedCount(), 0);
    EXPECT_EQ(stream.readLine(line, sizeof line), -1);  // the injected bytes are gone
    EXPECT_NE(stream.socket().state(), SOCKET_STATE_TLS);
  }  // the stream closes first, then the server's script ends
  EXPECT_FALSE(handshakeSeen);
}

TEST(MemoryStreamBuffer, ReadsInPiecesToTheEnd) {
  const char data[] = "0123456789";
  MemoryStreamBuffer source(data, 10);
  EXPECT_EQ(source.size(), 10);
  char buffer[4];
  std::string got;
  for (int expected : {4, 4, 2, 0}) {
    std::int64_t n = source.read(buffer, 4);
    EXPECT_EQ(n, expected);
    got.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got, "0123456789");
  EXPECT_EQ(source.read(buffer, -1), 0);
}

}  // namespace
