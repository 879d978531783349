#include "imapclient/BufferedSocket.h"

void BufferedSocket::SocketHandler::setError(std::int32_t code, std::int32_t systemError,
                                             const char* message) {
  if (owner_->outer_ != nullptr) owner_->outer_->setError(code, systemError, message);
}

BufferedSocket::BufferedSocket()
    : socket_(std::make_unique<WinSslSocketImpl>()),
      socketHandler_(std::make_unique<SocketHandler>(this)) {
  socket_->setErrorHandler(socketHandler_.get());
}

BufferedSocket::~BufferedSocket() {
  // The socket reports to the handler until it is gone.
  socket_.reset();
}

int BufferedSocket::startTls(const char* serverName) {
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

bool BufferedSocket::refill() {
  position_ = 0;
  filled_ = 0;
  int n = socket_->read(buffer_.data(), kCapacity);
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
