/*
 * Implements the TLS socket. It starts as a plain connection through an owned PosixSocketImpl, and
 * after startTls it passes every read and write through OpenSSL. TlsTransport, a BIO, carries the
 * records over that inner socket, and TlsInnerErrorHandler routes the inner socket's errors into
 * this socket's triple. Calls must run initialize, connect, then optionally startTls, each
 * checking the state the previous one set; handshake or record failures end in
 * SOCKET_STATE_FAILED. TrustAnchors shares one certificate store per extra CA file and reloads it
 * when a file changes.
 */
#include "imapclient/TlsSocketImpl.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "imapclient/TlsDefaults.h"
#include "platform/win/filestamp.h"

namespace {

// The largest plaintext one TLS record carries (2^14 bytes); write hands OpenSSL pieces no larger
// than this.
constexpr int kMaxRecordPlaintext = 16384;

// The trust anchors of the process's connections: the system's (a hundred and more
// certificates, tens of milliseconds to read, for every connection) and an extra file, read
// once and shared by the connections that trust the same extra file, until a file changes.
class TrustAnchors {
 public:
  static TrustAnchors& Get() {
    // Made after OpenSSL's own set-up (a context exists before the first call), so it goes
    // before OpenSSL's clean-up at the end.
    static TrustAnchors anchors;
    return anchors;
  }

  // A new reference to the store for the extra file ("" for none); null when a file of it
  // cannot be read.
  X509_STORE* For(const std::string& extraFile) {
    // Stats are taken before the lookup; a cached store is reused only while both files still
    // match the stamps it was kept with.
    const std::string systemFile = SystemFile();
    const std::optional<struct stat> system = win::StatOf(systemFile);
    const std::optional<struct stat> extra = extraFile.empty() ? std::nullopt : win::StatOf(extraFile);
    if (X509_STORE* store = Kept(extraFile, system, extra)) return store;
    // One reads them at a time: a connection that comes while they are read waits for them.
    std::lock_guard reading(readLock_);
    if (X509_STORE* store = Kept(extraFile, system, extra)) return store;
    timespec readAt{};
    // Taken before the files are read, and kept with each stat as the entry's stamps.
    clock_gettime(CLOCK_REALTIME, &readAt);
    StorePtr store(X509_STORE_new());
    // The store gets OpenSSL's default file and directory plus the extra file; any failure returns
    // null and caches nothing.
    if (!store || X509_STORE_set_default_paths(store.get()) != 1 ||
        (!extraFile.empty() && X509_STORE_load_file(store.get(), extraFile.c_str()) != 1))
      return nullptr;
    // Kept for the next connections only when neither file moved while it was read.
    const bool settled =
        Same(system, win::StatOf(systemFile)) && Same(extra, extraFile.empty() ? std::nullopt : win::StatOf(extraFile));
    // The extra reference taken here belongs to the cache: the map's StorePtr frees it when the
    // entry is replaced, while the caller's reference leaves through release().
    if (settled && X509_STORE_up_ref(store.get()) == 1) {
      std::lock_guard hold(lock_);
      loaded_[extraFile] = Loaded{StorePtr(store.get()), {system, readAt}, {extra, readAt}};
    }
    return store.release();
  }

 private:
  struct StoreFree {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
  };
  using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;
  struct Loaded {
    StorePtr store;
    win::FileStamp system, extra;
  };

  X509_STORE* Kept(const std::string& extraFile, const std::optional<struct stat>& system,
                   const std::optional<struct stat>& extra) {
    std::lock_guard hold(lock_);
    auto found = loaded_.find(extraFile);
    // A hit returns the cached store with one more reference, which the caller must free or hand
    // on.
    if (found != loaded_.end() && win::UnchangedSince(found->second.system, system) &&
        win::UnchangedSince(found->second.extra, extra) && X509_STORE_up_ref(found->second.store.get()) == 1)
      return found->second.store.get();
    return nullptr;
  }
  static std::string SystemFile() {
    const char* named = std::getenv(X509_get_default_cert_file_env());
    // The environment variable OpenSSL names for its certificate file wins when it is set and
    // non-empty.
    return named && *named ? named : X509_get_default_cert_file();
  }
  static bool Same(const std::optional<struct stat>& a, const std::optional<struct stat>& b) {
    // Two absent files count as the same; a file that appeared or vanished does not.
    return a && b ? win::SameFileState(*a, *b) : !a && !b;
  }

  std::mutex readLock_, lock_;
  std::map<std::string, Loaded> loaded_;  // by the extra file
};

const char* handshakeFailureText(unsigned long error) {
  // Only SSL-library reasons are sorted: record and message errors suggest a peer that does not
  // speak TLS, and version errors suggest no common protocol; anything else is unknown.
  if (ERR_GET_LIB(error) == ERR_LIB_SSL) {
    switch (ERR_GET_REASON(error)) {
      case SSL_R_WRONG_VERSION_NUMBER:
      case SSL_R_PACKET_LENGTH_TOO_LONG:
      case SSL_R_RECORD_LENGTH_MISMATCH:
      case SSL_R_UNEXPECTED_MESSAGE:
      case SSL_R_UNEXPECTED_RECORD:
      case SSL_R_HTTP_REQUEST:
      case SSL_R_HTTPS_PROXY_REQUEST:
      case SSL_R_UNKNOWN_PROTOCOL:
        return "Invalid token, probably not an SSL server";
      case SSL_R_UNSUPPORTED_PROTOCOL:
      case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
      case SSL_R_NO_PROTOCOLS_AVAILABLE:
        return "SSL not supported on this machine - upgrade your system software";
      default:
        break;
    }
  }
  return "Unknown TLS handshake error";
}

const char* certificateFailureText(long result) {
  switch (result) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "*Server name does not match certificate";
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
      return kUntrustedCertificate;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "*Certificate has expired";
    case X509_V_ERR_CERT_REVOKED:
      return "*Certificate revoked";
    default:
      return "Unknown certificate chain error";
  }
}

bool isAddressLiteral(const char* name) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, name, buffer) == 1 || inet_pton(AF_INET6, name, buffer) == 1;
}

}  // namespace

// Carries the TLS records over the inner socket, so that its time-outs, cancellation and
// errors apply to the handshake and to every record.
struct TlsTransport {
  static TlsSocketImpl* owner(BIO* bio) { return static_cast<TlsSocketImpl*>(BIO_get_data(bio)); }

  static int write(BIO* bio, const char* data, int length) {
    // Retry flags stay cleared, so OpenSSL treats any failure as final instead of waiting to
    // retry.
    BIO_clear_retry_flags(bio);
    int n = owner(bio)->inner_->write(data, length);
    // The inner write returns the full length unless it failed, so anything short is reported as
    // failure.
    return n == length ? n : -1;
  }

  static int read(BIO* bio, char* buffer, int size) {
    BIO_clear_retry_flags(bio);
    int n = owner(bio)->inner_->read(buffer, size);
    // Zero means the inner stream ended or the inner socket recorded an error; startTls uses the
    // flag to report a lost connection.
    if (n == 0) owner(bio)->transportEof_ = true;
    return n;
  }

  // A flush succeeds with nothing to do; every other command is unsupported.
  static long control(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

  static int create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
  }

  static BIO_METHOD* method() {
    // Built once per process and freed at exit; BIO_get_new_index gives the method its own type
    // number.
    static const std::unique_ptr<BIO_METHOD, decltype(&BIO_meth_free)> m(
        [] {
          BIO_METHOD* made =
              BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "inner socket");
          BIO_meth_set_write(made, &TlsTransport::write);
          BIO_meth_set_read(made, &TlsTransport::read);
          BIO_meth_set_ctrl(made, &TlsTransport::control);
          BIO_meth_set_create(made, &TlsTransport::create);
          return made;
        }(),
        &BIO_meth_free);
    return m.get();
  }
};

void TlsInnerErrorHandler::setError(std::int32_t code, std::int32_t systemError,
                                       const char* message) {
  // Inner-socket errors land in this socket's triple and handler, so callers see a single error
  // record.
  owner_->recordError(code, systemError, message);
}

void TlsSocketImpl::SslDeleter::operator()(SSL* ssl) const { SSL_free(ssl); }
void TlsSocketImpl::SslDeleter::operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }

TlsSocketImpl::TlsSocketImpl()
    : inner_(std::make_unique<PosixSocketImpl>()),
      innerHandler_(std::make_unique<TlsInnerErrorHandler>(this)) {
  inner_->setErrorHandler(innerHandler_.get());
  TlsDefaults* provider = TlsDefaults::instance();
  verify_ = provider->verifyCertificate();
  caFile_ = provider->defaultCaFile();
}

TlsSocketImpl::~TlsSocketImpl() {
  state_ = SOCKET_STATE_DESTROYED;
  // The SSL object owns the transport BIO, whose data points at this socket and which calls
  // inner_, so it is freed before the inner socket.
  releaseTls();
  inner_.reset();
  handler_ = nullptr;
}

void TlsSocketImpl::recordError(std::int32_t code, std::int32_t systemError,
                                   const char* message) {
  reportSocketError(error_, handler_, code, systemError, message);
}

bool TlsSocketImpl::checkState(SocketState required) {
  return requireSocketState(state_, required, error_, handler_);
}

void TlsSocketImpl::releaseTls() {
  ssl_.reset();
  ctx_.reset();
}

const char* TlsSocketImpl::tlsVersion() const {
  return ssl_ && state_ == SOCKET_STATE_TLS ? SSL_get_version(ssl_.get()) : "";
}

int TlsSocketImpl::initialize() {
  if (!checkState(SOCKET_STATE_CREATED)) return -1;
  if (inner_->initialize() != 0) return -1;
  state_ = SOCKET_STATE_INITIALIZED;
  return 0;
}

int TlsSocketImpl::connect(const char* host, int port) {
  if (!checkState(SOCKET_STATE_INITIALIZED)) return -1;
  if (inner_->connect(host, port) != 0) return -1;
  state_ = SOCKET_STATE_CONNECTED;
  return 0;
}

int TlsSocketImpl::close() {
  // From TLS the OpenSSL objects are freed without a closure alert. Any state other than TLS or
  // connected has nothing open, and close returns 0.
  if (state_ == SOCKET_STATE_TLS) {
    releaseTls();
  } else if (state_ != SOCKET_STATE_CONNECTED) {
    return 0;
  }
  inner_->close();
  state_ = SOCKET_STATE_CLOSED;
  return 0;
}

void TlsSocketImpl::failHandshake(std::int32_t code, const char* message) {
  recordError(code, 0, message);
  releaseTls();
  state_ = SOCKET_STATE_FAILED;
}

void PrepareTls() {
  // OpenSSL's own set-up first, as a connection does it.
  if (SSL_CTX* ctx = SSL_CTX_new(TLS_client_method())) SSL_CTX_free(ctx);
  if (TlsDefaults::instance()->verifyCertificate())
    if (X509_STORE* anchors = TrustAnchors::Get().For(TlsDefaults::instance()->defaultCaFile()))
      X509_STORE_free(anchors);
  // Leaves no error in this thread's queue for a later OpenSSL call to mistake for its own.
  ERR_clear_error();
}

int TlsSocketImpl::startTls(const char* serverName) {
  if (!checkState(SOCKET_STATE_CONNECTED)) return -1;
  error_.clearCode();
  if (serverName == nullptr || *serverName == '\0') {
    recordError(CLIENT_ERROR_BAD_STATE, 0, "Bad parameter");
    return -1;
  }

  // Each set-up step runs only while the previous ones succeeded; any failure is reported as the
  // single system error after them.
  ctx_.reset(SSL_CTX_new(TLS_client_method()));
  bool ready = ctx_ != nullptr && SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION) == 1;
  // Without verification no anchors are loaded and the peer goes unchecked.
  if (ready && verify_) {
    X509_STORE* anchors = TrustAnchors::Get().For(caFile_);
    ready = anchors != nullptr;
    // The context takes over the reference For returned and frees it with itself.
    if (ready) SSL_CTX_set_cert_store(ctx_.get(), anchors);
  }
  if (ready) {
    SSL_CTX_set_verify(ctx_.get(), verify_ ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
    ssl_.reset(SSL_new(ctx_.get()));
    ready = ssl_ != nullptr;
  }
  if (ready) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_.get());
    // A wildcard must make up a whole leftmost label; a label such as "w*" matches nothing.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // An address literal is checked against the certificate's IP addresses and sent without SNI,
    // which carries only host names; a name goes both into SNI and into the host-name check.
    if (isAddressLiteral(serverName)) {
      ready = X509_VERIFY_PARAM_set1_ip_asc(param, serverName) == 1;
    } else {
      ready = SSL_set_tlsext_host_name(ssl_.get(), serverName) == 1 &&
              SSL_set1_host(ssl_.get(), serverName) == 1;
    }
  }
  BIO* bio = ready ? BIO_new(TlsTransport::method()) : nullptr;
  if (bio == nullptr) {
    ERR_clear_error();
    recordError(CLIENT_ERROR_SYSTEM, 0, "Acquire credentials handle failed");
    releaseTls();
    state_ = SOCKET_STATE_FAILED;
    return -1;
  }
  BIO_set_data(bio, this);
  // One BIO serves both directions; the SSL object takes ownership of it.
  SSL_set_bio(ssl_.get(), bio, bio);

  transportEof_ = false;
  ERR_clear_error();
  int rc = SSL_connect(ssl_.get());
  // Kept before the queue is cleared; it names the failure only when neither the chain verdict nor
  // the transport explains it.
  unsigned long sslError = ERR_peek_last_error();
  ERR_clear_error();
  if (rc != 1) {
    long verifyResult = SSL_get_verify_result(ssl_.get());
    // The certificate verdict comes first, since with SSL_VERIFY_PEER a rejected chain also aborts
    // the handshake; a lost connection comes next, then OpenSSL's reason.
    if (verify_ && verifyResult != X509_V_OK)
      failHandshake(CLIENT_ERROR_CERTIFICATE, certificateFailureText(verifyResult));
    else if (transportEof_)
      failHandshake(CLIENT_ERROR_TLS_HANDSHAKE, "Unexpected TCP input disconnect");
    else
      failHandshake(CLIENT_ERROR_TLS_HANDSHAKE, handshakeFailureText(sslError));
    return -1;
  }
  if (verify_) {
    if (SSL_get0_peer_certificate(ssl_.get()) == nullptr) {
      failHandshake(CLIENT_ERROR_CERTIFICATE, "Unable to get certificate");
      return -1;
    }
    long verifyResult = SSL_get_verify_result(ssl_.get());
    if (verifyResult != X509_V_OK) {
      failHandshake(CLIENT_ERROR_CERTIFICATE, certificateFailureText(verifyResult));
      return -1;
    }
  }
  state_ = SOCKET_STATE_TLS;
  return 0;
}

int TlsSocketImpl::read(void* buffer, int size) {
  // Before startTls the bytes pass through in plain; any state other than connected or TLS fails
  // the state check and reads nothing.
  if (state_ == SOCKET_STATE_CONNECTED) return inner_->read(buffer, size);
  if (!checkState(SOCKET_STATE_TLS)) return 0;
  error_.clearCode();
  if (buffer == nullptr || size <= 0) return 0;
  int n = SSL_read(ssl_.get(), buffer, size);
  ERR_clear_error();
  if (n > 0) return n;
  // The peer's closure alert, the end of the TCP stream or a record that does not decrypt:
  // the connection is over; any cause below TLS has already been recorded.
  state_ = SOCKET_STATE_FAILED;
  return 0;
}

int TlsSocketImpl::write(const void* data, int length) {
  if (state_ == SOCKET_STATE_CONNECTED) return inner_->write(data, length);
  if (!checkState(SOCKET_STATE_TLS)) return 0;
  error_.clearCode();
  const auto* p = static_cast<const char*>(data);
  int written = 0;
  while (written < length) {
    // Sends at most one record's plaintext per call: 40000 bytes go as 16384, 16384 and 7232.
    int piece = std::min(length - written, kMaxRecordPlaintext);
    if (SSL_write(ssl_.get(), p + written, piece) != piece) {
      ERR_clear_error();
      // After a failed piece the socket is FAILED, and the return counts only the pieces already
      // sent.
      state_ = SOCKET_STATE_FAILED;
      break;
    }
    written += piece;
  }
  return written;
}
