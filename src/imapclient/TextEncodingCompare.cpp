#include <cstring>

#include "imapclient/ProtocolEncodings.h"

namespace {

int fold(char c) {
  auto u = static_cast<unsigned char>(c);
  return u >= 'A' && u <= 'Z' ? u + ('a' - 'A') : u;
}

}  // namespace

int compareNoCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    int d = fold(*a) - fold(*b);
    if (d != 0 || *a == '\0') return d;
  }
}

int compareNoCaseN(const char* a, const char* b, int n) {
  for (; n > 0; --n, ++a, ++b) {
    int d = fold(*a) - fold(*b);
    if (d != 0 || *a == '\0') return d;
  }
  return 0;
}

std::unique_ptr<char[]> duplicateText(const char* text) {
  if (text == nullptr) return nullptr;
  std::size_t n = std::strlen(text) + 1;
  auto copy = std::make_unique<char[]>(n);
  std::memcpy(copy.get(), text, n);
  return copy;
}
