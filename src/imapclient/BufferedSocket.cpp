/*
 * Reads a TLS socket through a fixed buffer of kCapacity bytes, where position_ to filled_ marks
 * the part not yet handed out. peekByte, readByte and readLine take bytes from that part and call
 * refill only once it is used up. readBytes first drains what is held, then reads the rest either
 * through the buffer or straight into the caller's string. Socket errors reach the client through
 * a SocketHandler that forwards them to outer_. startTls refuses to upgrade while plain-text bytes
 * are still unread.
 */
#include "imapclient/BufferedSocket.h"

#include <algorithm>
#include <cstring>

// Forwards only when a handler was set; with none, the socket's error goes nowhere.
void BufferedSocket::SocketHandler::setError(std::int32_t code, std::int32_t systemError,
                                             const char* message) {
  if (owner_->outer_ != nullptr) owner_->outer_->setError(code, systemError, message);
}

BufferedSocket::BufferedSocket()
    : socket_(std::make_unique<TlsSocketImpl>()),
      buffer_(std::make_unique<unsigned char[]>(kCapacity)),
      socketHandler_(std::make_unique<SocketHandler>(this)) {
  socket_->setErrorHandler(socketHandler_.get());
}

BufferedSocket::~BufferedSocket() {
  // The socket reports to the handler until it is gone.
  socket_.reset();
}

int BufferedSocket::startTls(const char* serverName) {
  // Checked before any handshake, because only the buffer shows whether the server sent more than
  // its answer.
  if (position_ < filled_) {
    // Bytes that arrived in plain text after the server's answer could be anyone's: taking
    // them as part of the protected stream would let a man in the middle inject responses.
    position_ = filled_ = 0;
    socket_->close();
    if (outer_ != nullptr)
      outer_->setError(CLIENT_ERROR_TLS_HANDSHAKE, 0, "Unexpected data before TLS handshake");
    return -1;
  }
  return socket_->startTls(serverName);
}

// Empties the buffer before reading, so an ended or failed read (n <= 0) leaves nothing held and
// the callers return -1.
bool BufferedSocket::refill() {
  position_ = 0;
  filled_ = 0;
  int n = socket_->read(buffer_.get(), kCapacity);
  filled_ = n > 0 ? n : 0;
  return filled_ > 0;
}

int BufferedSocket::peekByte() {
  if (position_ >= filled_ && !refill()) return -1;
  return buffer_[static_cast<std::size_t>(position_)];
}

int BufferedSocket::readByte() {
  if (position_ >= filled_ && !refill()) return -1;
  return buffer_[static_cast<std::size_t>(position_++)];
}

// With size 1 nothing is copied, the buffer gets just the NUL, and 0 is returned. The part of a
// line longer than size - 1 stays buffered for the next call.
int BufferedSocket::readLine(char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return 0;
  int copied = 0;
  while (copied < size - 1) {
    if (position_ >= filled_ && !refill()) {
      buffer[copied] = '\0';
      return -1;
    }
    char c = static_cast<char>(buffer_[static_cast<std::size_t>(position_++)]);
    buffer[copied++] = c;
    if (c == '\n') break;
  }
  buffer[copied] = '\0';
  return copied;
}

std::size_t BufferedSocket::readBytes(std::string& out, std::size_t count) {
  std::size_t done = 0;
  std::size_t held = static_cast<std::size_t>(filled_ - position_);
  if (held > 0) {
    std::size_t n = std::min(held, count);
    out.append(reinterpret_cast<const char*>(buffer_.get()) + position_, n);
    position_ += static_cast<int>(n);
    done = n;
  }
  // What a buffer fill would hold is cheaper to take through the buffer than by a read of its own.
  while (done < count && count - done < static_cast<std::size_t>(kCapacity)) {
    if (!refill()) return done;
    std::size_t n = std::min(static_cast<std::size_t>(filled_), count - done);
    out.append(reinterpret_cast<const char*>(buffer_.get()), n);
    position_ = static_cast<int>(n);
    done += n;
  }
  constexpr std::size_t kStep = std::size_t{1} << 20;
  while (done < count) {
    std::size_t base = out.size();
    // Each step is at least 1 MiB and at most what has already arrived, so the string grows only
    // as data comes in. For 8 MiB with nothing buffered, the steps are 1, 1, 2 and 4 MiB.
    std::size_t room = std::min(count - done, std::max(kStep, done));
    out.resize(base + room);
    std::size_t got = 0;
    while (got < room) {
      // The socket read takes an int, so one request is capped at 1 GiB.
      int want = static_cast<int>(std::min<std::size_t>(room - got, 1u << 30));
      int n = socket_->read(out.data() + base + got, want);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.resize(base + got);
    done += got;
    // A short step means the stream ended or failed; the unfilled tail was already trimmed off
    // out.
    if (got < room) break;
  }
  return done;
}
