/*
 * Copies a NUL-terminated string, terminator included, into a new array the caller owns; null
 * input gives null.
 */
#include <cstring>

#include "imapclient/ProtocolEncodings.h"

std::unique_ptr<char[]> duplicateText(const char* text) {
  if (text == nullptr) return nullptr;
  std::size_t n = std::strlen(text) + 1;
  auto copy = std::make_unique<char[]>(n);
  std::memcpy(copy.get(), text, n);
  return copy;
}
