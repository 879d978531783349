// The byte stream the protocol clients talk through: a TLS socket (plain until startTls)
// read through a 1500-byte buffer, so that readers can take one byte or one line at a time.
// Writes go straight through. The socket's errors travel on to the client's handler.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "imapclient/WinSslSocketImpl.h"

class BufferedSocket {
 public:
  static constexpr int kCapacity = 1500;

  BufferedSocket();
  ~BufferedSocket();
  BufferedSocket(const BufferedSocket&) = delete;
  BufferedSocket& operator=(const BufferedSocket&) = delete;

  // Not owned; the client's handler.
  void setErrorHandler(ErrorHandler* handler) { outer_ = handler; }
  void setReadTimeout(int seconds) { socket_->setReadTimeout(seconds); }
  void setWriteTimeout(int seconds) { socket_->setWriteTimeout(seconds); }
  int initialize() { return socket_->initialize(); }
  int connect(const char* host, int port) { return socket_->connect(host, port); }
  int close() { return socket_->close(); }
  bool canStartTls() const { return socket_->canStartTls(); }
  // Fails (code 10) without a handshake when bytes received in plain text are still unread:
  // they would otherwise be taken as if they had come through TLS.
  int startTls(const char* serverName);
  int write(const void* data, int length) { return socket_->write(data, length); }
  // May be called from another thread.
  void cancel() { socket_->cancel(); }

  // Per-connection TLS settings (see WinSslSocketImpl).
  void setVerifyCertificate(bool verify) { socket_->setVerifyCertificate(verify); }
  void setCaFile(const std::string& path) { socket_->setCaFile(path); }

  // Next byte as 0-255 without consuming it; -1 when the stream ended or failed.
  int peekByte();
  // Next byte as 0-255, consumed; -1 when the stream ended or failed.
  int readByte();
  // Copies bytes until size - 1 are copied or a line feed (included) was copied, adds a NUL
  // and returns the count; -1 (with what was copied terminated) when the stream ends first.
  int readLine(char* buffer, int size);

  // Whether the connection is protected by TLS now.
  bool tlsEstablished() const { return socket_->state() == SOCKET_STATE_TLS; }
  // Bytes received but not yet handed out.
  int bufferedCount() const { return filled_ - position_; }
  WinSslSocketImpl& socket() { return *socket_; }

 private:
  class SocketHandler : public ErrorHandler {
   public:
    explicit SocketHandler(BufferedSocket* owner) : owner_(owner) {}
    void setError(std::int32_t code, std::int32_t systemError, const char* message) override;

   private:
    BufferedSocket* owner_;
  };

  bool refill();

  std::unique_ptr<WinSslSocketImpl> socket_;
  int filled_ = 0;
  int position_ = 0;
  std::array<unsigned char, kCapacity> buffer_{};
  std::unique_ptr<SocketHandler> socketHandler_;
  ErrorHandler* outer_ = nullptr;
};
