// TLS socket over an inner plain socket: plain until startTls(), then every read and write
// goes through OpenSSL records (TLS 1.2 or later, SNI, host-name and chain check).
#pragma once

#include <memory>
#include <string>

#include "imapclient/SocketImpl.h"
#include "imapclient/PosixSocketImpl.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
class TlsSocketImpl;

// Records the inner socket's errors in the owning TLS socket, which passes them on.
class TlsInnerErrorHandler : public ErrorHandler {
 public:
  explicit TlsInnerErrorHandler(TlsSocketImpl* owner) : owner_(owner) {}
  void setError(std::int32_t code, std::int32_t systemError, const char* message) override;

 private:
  TlsSocketImpl* owner_;
};

class TlsSocketImpl : public SocketImpl {
 public:
  // Copies verification and the CA file from TlsDefaults::instance().
  TlsSocketImpl();
  ~TlsSocketImpl() override;
  TlsSocketImpl(const TlsSocketImpl&) = delete;
  TlsSocketImpl& operator=(const TlsSocketImpl&) = delete;

  const char* className() const override { return "TlsSocketImpl"; }
  void setErrorHandler(ErrorHandler* handler) override { handler_ = handler; }
  void cancel() override { inner_->cancel(); }
  void setTimeouts(int seconds) override { inner_->setTimeouts(seconds); }
  void setReadTimeout(int seconds) override { inner_->setReadTimeout(seconds); }
  void setWriteTimeout(int seconds) override { inner_->setWriteTimeout(seconds); }
  int initialize() override;
  int connect(const char* host, int port) override;
  int close() override;
  bool canStartTls() const override { return true; }
  int startTls(const char* serverName) override;
  int read(void* buffer, int size) override;
  int write(const void* data, int length) override;
  const char* errorMessage() const override { return error_.message(); }
  std::int32_t errorCode() const override { return error_.code(); }
  std::int32_t systemError() const override { return error_.systemError(); }
  std::int64_t waitingSince() const override { return inner_->waitingSince(); }
  std::uint64_t bytesMoved() const override { return inner_->bytesMoved(); }

  // Per-connection settings; they take effect at the next startTls.
  void setVerifyCertificate(bool verify) { verify_ = verify; }
  bool verifyCertificate() const { return verify_; }
  // Extra trust anchors (PEM) beside the system's store; "" for none.
  void setCaFile(const std::string& path) { caFile_ = path; }
  const std::string& caFile() const { return caFile_; }

  SocketState state() const { return state_; }
  PosixSocketImpl& inner() { return *inner_; }
  // Negotiated protocol ("TLSv1.3"), "" before TLS.
  const char* tlsVersion() const;

  // Records the triple and passes it to the handler; used by the inner handler too.
  void recordError(std::int32_t code, std::int32_t systemError, const char* message);

 private:
  struct SslDeleter {
    void operator()(SSL* ssl) const;
    void operator()(SSL_CTX* ctx) const;
  };

  bool checkState(SocketState required);
  void failHandshake(std::int32_t code, const char* message);
  int verifyPeer(const char* serverName);
  void releaseTls();

  SocketState state_ = SOCKET_STATE_CREATED;
  std::unique_ptr<PosixSocketImpl> inner_;
  std::unique_ptr<TlsInnerErrorHandler> innerHandler_;
  ErrorHandler* handler_ = nullptr;
  ErrorTriple error_;
  bool verify_ = true;
  std::string caFile_;
  std::unique_ptr<SSL_CTX, SslDeleter> ctx_;
  std::unique_ptr<SSL, SslDeleter> ssl_;
  bool transportEof_ = false;  // the inner socket ended during the handshake

  friend struct TlsTransport;
};
