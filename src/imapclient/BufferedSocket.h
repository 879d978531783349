// The byte stream the protocol clients talk through: a TLS socket (plain until startTls)
// read through a 64 KiB buffer, so that readers can take one byte or one line at a time, and
// blocks of known length (literals) in large copies. Writes go straight through. The socket's
// errors travel on to the client's handler.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "imapclient/TlsSocketImpl.h"

class BufferedSocket {
 public:
  static constexpr int kCapacity = 64 * 1024;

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
  std::int64_t waitingSince() const { return socket_->waitingSince(); }
  std::uint64_t bytesMoved() const { return socket_->bytesMoved(); }

  // Per-connection TLS settings (see TlsSocketImpl).
  void setVerifyCertificate(bool verify) { socket_->setVerifyCertificate(verify); }
  void setCaFile(const std::string& path) { socket_->setCaFile(path); }

  // Next byte as 0-255 without consuming it; -1 when the stream ended or failed.
  int peekByte();
  // Next byte as 0-255, consumed; -1 when the stream ended or failed.
  int readByte();
  // Copies bytes until size - 1 are copied or a line feed (included) was copied, adds a NUL
  // and returns the count; -1 (with what was copied terminated) when the stream ends first.
  int readLine(char* buffer, int size);
  // Appends exactly count bytes to out unless the stream ends or fails first; returns the number
  // appended. Large blocks are received straight into out, in steps that grow with what
  // arrives, so an announced size alone never allocates much.
  std::size_t readBytes(std::string& out, std::size_t count);

  // Whether the connection is protected by TLS now.
  bool tlsEstablished() const { return socket_->state() == SOCKET_STATE_TLS; }
  // Bytes received but not yet handed out.
  int bufferedCount() const { return filled_ - position_; }
  TlsSocketImpl& socket() { return *socket_; }

 private:
  class SocketHandler : public ErrorHandler {
   public:
    explicit SocketHandler(BufferedSocket* owner) : owner_(owner) {}
    void setError(std::int32_t code, std::int32_t systemError, const char* message) override;

   private:
    BufferedSocket* owner_;
  };

  bool refill();

  std::unique_ptr<TlsSocketImpl> socket_;
  int filled_ = 0;
  int position_ = 0;
  std::unique_ptr<unsigned char[]> buffer_;
  std::unique_ptr<SocketHandler> socketHandler_;
  ErrorHandler* outer_ = nullptr;
};
