/*
 * Shared socket state checks: requireSocketState compares the state a socket is in with the one an
 * operation needs and reports a mismatch through reportSocketError, which stores the error in the
 * socket's triple and also passes it to the handler when one is set.
 */
#include "imapclient/SocketImpl.h"

// The message depends on both states: e.g. actual CONNECTED gives "Socket is connected" when
// CREATED is required and "Socket is already connected" otherwise. An unknown actual state gives
// nullptr.
const char* wrongStateMessage(SocketState required, SocketState actual) {
  switch (actual) {
    case SOCKET_STATE_CREATED:
      return "Socket is not initialized";
    case SOCKET_STATE_INITIALIZED:
      return required == SOCKET_STATE_CREATED ? "Socket is already initialized"
                                              : "Socket is not connected";
    case SOCKET_STATE_CONNECTED:
      return required == SOCKET_STATE_CREATED ? "Socket is connected"
                                              : "Socket is already connected";
    case SOCKET_STATE_TLS:
      if (required == SOCKET_STATE_CREATED) return "Socket is connected";
      if (required == SOCKET_STATE_INITIALIZED) return "Socket is already connected";
      return "TLS connection already established";
    case SOCKET_STATE_CLOSED:
      return "Socket is closed";
    case SOCKET_STATE_FAILED:
      return "Socket is in error state";
    default:
      return nullptr;
  }
}

void reportSocketError(ErrorTriple& triple, ErrorHandler* handler, std::int32_t code,
                       std::int32_t systemError, const char* message) {
  triple.set(code, systemError, message);
  if (handler != nullptr) handler->setError(code, systemError, message);
}

// True only on an exact match; a state without a message is reported as CLIENT_ERROR_INTERNAL
// instead of a bad state.
bool requireSocketState(SocketState actual, SocketState required, ErrorTriple& triple,
                        ErrorHandler* handler) {
  if (actual == required) return true;
  const char* message = wrongStateMessage(required, actual);
  if (message != nullptr)
    reportSocketError(triple, handler, CLIENT_ERROR_BAD_STATE, 0, message);
  else
    reportSocketError(triple, handler, CLIENT_ERROR_INTERNAL, 0, "Bad socket state");
  return false;
}
