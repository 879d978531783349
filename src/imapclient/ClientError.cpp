/*
 * Stores a triple, keeping whether a message was given apart from its text.
 */
#include "imapclient/ClientError.h"

void ErrorTriple::set(std::int32_t code, std::int32_t systemError, const char* message) {
  code_ = code;
  systemError_ = systemError;
  hasMessage_ = message != nullptr;
  message_ = hasMessage_ ? message : "";
}
