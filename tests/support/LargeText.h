// Large message text for tests and benchmarks: lines of 76 pseudo-random letters ending in
// CR LF, distinct enough that a byte out of place shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace test_support {

// Appends such lines to out until it holds at least size bytes; first is the lowest letter
// ('a' or 'A').
inline void AppendLargeText(std::string& out, std::size_t size, std::uint64_t seed, char first = 'a') {
  out.reserve(size + 80);
  while (out.size() < size) {
    for (int i = 0; i < 76; ++i) {
      seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
      out += static_cast<char>(first + seed % 26);
    }
    out += "\r\n";
  }
}

}  // namespace test_support
