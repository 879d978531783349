/*
 * Performs one HTTPS GET through libcurl with OpenSSL, throws the body away, and keeps only
 * whether a response arrived and its status. HttpsGet assembles the URL from its parts, applies
 * the request's options, and installs SetUpContext. SetUpContext loads the extra trust anchors and
 * hangs a per-call ContextSetup on the SSL context, where VerifyChain records the chain's first
 * error and accepts the relaxed kinds. After a peer-verification failure, that recorded error is
 * turned into a platform error number; other libcurl failures go through OtherError. The default
 * CA file is process-wide state behind a mutex, read lazily from the environment.
 */
#include "platform/net/HttpsRequest.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace arvolin::net {

namespace {

// Guards both the path and the flag saying it is set, so a SetDefaultCaFile value is not
// overwritten by the lazy environment read.
std::mutex g_defaultsLock;
std::string g_defaultCaFile;
bool g_defaultsRead = false;

void EnsureCurl() {
  static std::once_flag once;
  // call_once runs the global init a single time, even when several threads send for the first
  // time together.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One deleter serves the three libcurl handle kinds, with overloading picking the matching
// cleanup.
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Returning size*count tells libcurl every byte was taken, so the transfer continues while the
// body goes nowhere.
size_t DiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

struct ContextSetup {
  std::string caFile;
  DWORD securityFlags = 0;
  // Filled by VerifyChain during the handshake. It stays X509_V_OK when every chain check passed.
  int chainError = X509_V_OK;  // the first error the chain check met, relaxed or not
};

bool IsDateError(int error) {
  return error == X509_V_ERR_CERT_HAS_EXPIRED || error == X509_V_ERR_CERT_NOT_YET_VALID;
}

// The chain ends in no trusted authority.
bool IsUnknownCaError(int error) {
  return error == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
         error == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN ||
         error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT ||
         error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
         error == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE ||
         error == X509_V_ERR_CERT_UNTRUSTED;
}

int SetupIndex() {
  // The index is allocated once on first use and shared by every context. A negative value means
  // allocation failed, and SetUpContext then refuses the context.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Notes the chain's first error and accepts it only when it is one that the request's flags
// relax; the error is then cleared so that the handshake's final verdict is success.
int VerifyChain(int ok, X509_STORE_CTX* store) {
  // OpenSSL passes its verdict for each check in ok; passing checks are left as they are.
  if (ok) return 1;
  // Goes from the store context to the connection and then to its SSL_CTX, where SetUpContext
  // placed this call's ContextSetup. Without a setup the failure stands.
  auto* ssl = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* setup = ssl ? static_cast<ContextSetup*>(
                          SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), SetupIndex()))
                    : nullptr;
  if (!setup) return 0;
  int error = X509_STORE_CTX_get_error(store);
  // Only the first failure is recorded, so a chain with several faults reports the one met first.
  if (setup->chainError == X509_V_OK) setup->chainError = error;
  // Example: flags holding only SECURITY_FLAG_IGNORE_CERT_DATE_INVALID accept
  // X509_V_ERR_CERT_HAS_EXPIRED but still reject X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY.
  // Name mismatches are relaxed separately, through CURLOPT_SSL_VERIFYHOST.
  if ((IsDateError(error) && (setup->securityFlags & SECURITY_FLAG_IGNORE_CERT_DATE_INVALID)) ||
      (IsUnknownCaError(error) && (setup->securityFlags & SECURITY_FLAG_IGNORE_UNKNOWN_CA))) {
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }
  return 0;
}

// libcurl calls this with its SSL_CTX before the handshake. The file's anchors are added to the
// store beside those already there, and a failed load aborts the send with
// CURLE_SSL_CACERT_BADFILE.
CURLcode SetUpContext(CURL*, void* sslCtx, void* data) {
  auto* setup = static_cast<ContextSetup*>(data);
  auto* ctx = static_cast<SSL_CTX*>(sslCtx);
  if (!setup->caFile.empty() &&
      X509_STORE_load_file(SSL_CTX_get_cert_store(ctx), setup->caFile.c_str()) != 1)
    return CURLE_SSL_CACERT_BADFILE;
  // Storing the pointer on the context is what lets VerifyChain find it. setup lives in HttpsGet's
  // scope, which lasts until after curl_easy_perform returns.
  if (SetupIndex() < 0 || SSL_CTX_set_ex_data(ctx, SetupIndex(), setup) != 1)
    return CURLE_SSL_CONNECT_ERROR;
  // Installs VerifyChain as the verify callback, so every chain failure passes through it.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, VerifyChain);
  return CURLE_OK;
}

// Example: X509_V_ERR_CERT_NOT_YET_VALID gives ERROR_INTERNET_SEC_CERT_DATE_INVALID, and an error
// outside both groups gives ERROR_INTERNET_SEC_INVALID_CERT.
DWORD CertificateError(int chainError) {
  // A chain without fault means the name did not match.
  if (chainError == X509_V_OK) return ERROR_INTERNET_SEC_CERT_CN_INVALID;
  if (IsDateError(chainError)) return ERROR_INTERNET_SEC_CERT_DATE_INVALID;
  if (IsUnknownCaError(chainError)) return ERROR_INTERNET_INVALID_CA;
  return ERROR_INTERNET_SEC_INVALID_CERT;
}

// Any code not listed here, a failed name lookup for instance, is reported as
// ERROR_INTERNET_CANNOT_CONNECT.
DWORD OtherError(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return ERROR_INTERNET_TIMEOUT;
    case CURLE_URL_MALFORMAT:
      return ERROR_INTERNET_INVALID_URL;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
      return ERROR_INTERNET_CONNECTION_RESET;
    default:
      return ERROR_INTERNET_CANNOT_CONNECT;
  }
}

}  // namespace

void SetDefaultCaFile(std::string path) {
  std::lock_guard lock(g_defaultsLock);
  g_defaultCaFile = std::move(path);
  g_defaultsRead = true;
}

// The environment is read on the first call only, and only if SetDefaultCaFile has not run; an
// unset variable gives an empty path. The value is returned as a copy taken under the lock.
std::string DefaultCaFile() {
  std::lock_guard lock(g_defaultsLock);
  if (!g_defaultsRead) {
    const char* env = std::getenv("ARVOLIN_CA_FILE");
    g_defaultCaFile = env ? env : "";
    g_defaultsRead = true;
  }
  return g_defaultCaFile;
}

HttpsGetResult HttpsGet(const HttpsGetRequest& request) {
  EnsureCurl();
  HttpsGetResult result;
  // Records the error and message on result and returns it, so each early exit is a single return.
  auto fail = [&result](DWORD error, std::string message) {
    result.error = error;
    result.message = std::move(message);
    return result;
  };

  std::unique_ptr<CURLU, CurlDeleter> url(curl_url());
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!url || !curl) return fail(ERROR_INTERNET_CANNOT_CONNECT, "out of memory");
  // The URL is assembled part by part, so no part can change what another one says; the
  // host is checked by the parser.
  std::string port = std::to_string(request.port);
  // An empty path, or one not starting with "/", is rejected before any part is set.
  if (request.path.empty() || request.path[0] != '/' ||
      curl_url_set(url.get(), CURLUPART_SCHEME, "https", 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_HOST, request.host.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_PORT, port.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_PATH, request.path.c_str(), 0) != CURLUE_OK)
    return fail(ERROR_INTERNET_INVALID_URL, "invalid host or path");

  // An empty caFile falls back to the process default at call time, so a later SetDefaultCaFile
  // affects the next send.
  ContextSetup setup{request.caFile.empty() ? DefaultCaFile() : request.caFile,
                     request.securityFlags};
  std::unique_ptr<curl_slist, CurlDeleter> headers;
  for (const auto& line : request.headers) {
    // Once the list exists, appending returns the same head. The old pointer is therefore released
    // rather than freed, and the unique_ptr takes the list back. On failure the unchanged list is
    // still owned and gets freed.
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (!grown) return fail(ERROR_INTERNET_CANNOT_CONNECT, "out of memory");
    (void)headers.release();
    headers.reset(grown);
  }
  // libcurl writes its detailed message here on failure. An empty buffer means no detail, and
  // curl_easy_strerror is used instead.
  char errorText[CURL_ERROR_SIZE] = "";

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_CURLU, url.get());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // PATH_AS_IS sends dot segments and encoded bytes exactly as given, so the caller has to encode
  // and vet the path itself.
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  // No redirects and no proxy, so the request reaches only the given host. NOSIGNAL keeps timeouts
  // from relying on signals in worker threads.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION,
                   request.http10 ? CURL_HTTP_VERSION_1_0 : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_USERAGENT, request.agent.c_str());
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (request.credentials) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(c, CURLOPT_USERNAME, request.credentials->first.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, request.credentials->second.c_str());
  }
  // TLS 1.2 is the lowest version accepted.
  curl_easy_setopt(c, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // Name checking is off only when the request carries the CN flag; 2 is the full host check.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST,
                   (request.securityFlags & SECURITY_FLAG_IGNORE_CERT_CN_INVALID) ? 0L : 2L);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, SetUpContext);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &setup);
  // The same limit covers connecting and the whole transfer; the request's default is 60 seconds.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, request.timeoutSeconds);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, request.timeoutSeconds);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, DiscardBody);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);

  CURLcode code = curl_easy_perform(c);
  // CURLE_OK only means a response arrived: a 404 still sets sent, with status 404.
  if (code == CURLE_OK) {
    result.sent = true;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
    return result;
  }
  std::string message = errorText[0] ? errorText : curl_easy_strerror(code);
  // Only peer-verification failures become certificate errors, classified by what VerifyChain
  // recorded.
  if (code == CURLE_PEER_FAILED_VERIFICATION)
    return fail(CertificateError(setup.chainError), message);
  return fail(OtherError(code), message);
}

}  // namespace arvolin::net
