// The socket interface of the protocol library: a plain TCP implementation
// (PosixSocketImpl) and a TLS one over it (TlsSocketImpl). Nothing here throws: every
// operation returns 0 or -1, or a byte count, and leaves an error triple.
#pragma once

#include <cstdint>

#include "imapclient/ClientError.h"

enum SocketState : std::int32_t {
  SOCKET_STATE_CREATED = 0,
  SOCKET_STATE_INITIALIZED = 1,
  SOCKET_STATE_CONNECTED = 2,
  SOCKET_STATE_TLS = 3,  // TLS sockets only
  SOCKET_STATE_CLOSED = 4,
  SOCKET_STATE_FAILED = 5,
  SOCKET_STATE_DESTROYED = 6,
};

// Message for an operation that needs state `required` but finds `actual` (code 3), or
// nullptr for a state the table does not know (code 1 "Bad socket state").
const char* wrongStateMessage(SocketState required, SocketState actual);
// Records the triple and passes it on to the handler, when one is set.
void reportSocketError(ErrorTriple& triple, ErrorHandler* handler, std::int32_t code,
                       std::int32_t systemError, const char* message);
// True when actual is required; otherwise reports the wrong-state error and returns false.
bool requireSocketState(SocketState actual, SocketState required, ErrorTriple& triple,
                        ErrorHandler* handler);

class SocketImpl {
 public:
  virtual ~SocketImpl() = default;

  // "PosixSocketImpl" or "TlsSocketImpl".
  virtual const char* className() const = 0;
  // Not owned; receives every error this socket records.
  virtual void setErrorHandler(ErrorHandler* handler) = 0;
  // Ends the current or next wait with code 4. The only operation another thread may call.
  virtual void cancel() = 0;
  // Time-outs in seconds. The write time-out also bounds the wait for a connection.
  virtual void setTimeouts(int seconds) = 0;
  virtual void setReadTimeout(int seconds) = 0;
  virtual void setWriteTimeout(int seconds) = 0;
  virtual int initialize() = 0;
  // host: a name or a dotted IPv4 address.
  virtual int connect(const char* host, int port) = 0;
  virtual int close() = 0;
  virtual bool canStartTls() const = 0;
  virtual int startTls(const char* serverName) = 0;
  // Bytes read; 0 at the end of the stream or on an error (errorCode tells which).
  virtual int read(void* buffer, int size) = 0;
  // Bytes written: the whole length unless an error stopped it.
  virtual int write(const void* data, int length) = 0;
  virtual const char* errorMessage() const = 0;
  virtual std::int32_t errorCode() const = 0;
  virtual std::int32_t systemError() const = 0;
  // Since when the socket has been waiting for its peer in the wait under way (connect, read or
  // write), in milliseconds of the steady clock; 0 while no wait is under way. Another thread
  // may ask.
  virtual std::int64_t waitingSince() const = 0;
  // Bytes this socket has moved so far: received, and sent as far as the peer has taken them
  // (not merely handed to the system's buffer). Grows while a transfer moves, however slowly;
  // another thread may ask.
  virtual std::uint64_t bytesMoved() const = 0;
};
