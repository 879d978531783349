// The error triple that every layer of the protocol library keeps, its codes, and the sink
// through which a layer passes its errors up to the one above.
#pragma once

#include <cstdint>
#include <string>

// Code of the error triple. 10 to 13 form the TLS range that callers may test as a whole.
enum ClientErrorCode : std::int32_t {
  CLIENT_ERROR_NONE = 0,
  CLIENT_ERROR_INTERNAL = 1,
  CLIENT_ERROR_SYSTEM = 2,              // the system error names the cause
  CLIENT_ERROR_BAD_STATE = 3,           // bad state or parameter
  CLIENT_ERROR_CANCELLED = 4,
  CLIENT_ERROR_HOST_UNREACHABLE = 5,
  CLIENT_ERROR_CONNECTION_REFUSED = 6,
  CLIENT_ERROR_TIMED_OUT = 7,
  CLIENT_ERROR_CONNECTION_DROPPED = 8,
  CLIENT_ERROR_BAD_RESPONSE = 9,
  CLIENT_ERROR_TLS_HANDSHAKE = 10,
  CLIENT_ERROR_TLS_RESERVED_11 = 11,    // never produced by the library
  CLIENT_ERROR_CERTIFICATE = 12,
  CLIENT_ERROR_TLS_RESERVED_13 = 13,    // never produced by the library
  CLIENT_ERROR_UNKNOWN_HOST = 14,       // the name gave no address
};

constexpr bool isTlsError(std::int32_t code) { return code >= 10 && code <= 13; }

// Code 12: no trust anchor here vouches for the server's certificate (self-signed, or signed by
// an authority of the server's own). The asterisk belongs to the text.
inline constexpr const char* kUntrustedCertificate = "*Self-signed certificate or untrusted authority";

// Code 3: an NTLM login asked for on a connection without TLS (nothing is sent).
inline constexpr const char* kNtlmNeedsTls = "NTLM needs a TLS connection";

// Code, system error (an errno value here) and message of the last failure of one object.
// A later success never clears it; the owner clears only the code at the start of an
// operation.
class ErrorTriple {
 public:
  // Replaces all three; a null message leaves the triple without one.
  void set(std::int32_t code, std::int32_t systemError, const char* message);
  void clearCode() { code_ = CLIENT_ERROR_NONE; }

  std::int32_t code() const { return code_; }
  std::int32_t systemError() const { return systemError_; }
  // "" when there is no message.
  const char* message() const { return hasMessage_ ? message_.c_str() : ""; }
  bool hasMessage() const { return hasMessage_; }

 private:
  std::int32_t code_ = CLIENT_ERROR_NONE;
  std::int32_t systemError_ = 0;
  std::string message_;
  bool hasMessage_ = false;
};

// Receives the errors of a lower layer. Not owned by the object that reports to it.
class ErrorHandler {
 public:
  virtual ~ErrorHandler() = default;
  virtual void setError(std::int32_t code, std::int32_t systemError, const char* message) = 0;
};
