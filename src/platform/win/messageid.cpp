#include "platform/win/messageid.h"

#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <cstdint>

namespace {

// Random bytes from the kernel, fetched a block at a time per thread. A forked child starts
// with its own block, so that two processes never hand out the same bytes.
struct RandomBlock {
  unsigned char bytes[512];
  size_t used = sizeof bytes;
};
thread_local RandomBlock tlsRandom;

void RandomBytes(void* out, size_t n) {
  static std::once_flag forkHandler;
  std::call_once(forkHandler, [] { pthread_atfork(nullptr, nullptr, [] { tlsRandom.used = sizeof tlsRandom.bytes; }); });
  RandomBlock& block = tlsRandom;
  if (block.used + n > sizeof block.bytes) {
    size_t got = 0;
    while (got < sizeof block.bytes) {
      ssize_t r = getrandom(block.bytes + got, sizeof block.bytes - got, 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    if (got < sizeof block.bytes) {
      thread_local std::mt19937_64 fallback{std::random_device{}()};
      for (size_t i = got; i < sizeof block.bytes; ++i) block.bytes[i] = static_cast<unsigned char>(fallback());
    }
    block.used = 0;
  }
  std::memcpy(out, block.bytes + block.used, n);
  block.used += n;
}

}  // namespace

std::string NewInternetMessageId() {
  static const std::string fqdn = [] {
    char host[256] = {};
    std::string name;
    if (gethostname(host, sizeof host - 1) == 0) {
      for (const char* p = host; *p; ++p) {
        if (std::isalnum(static_cast<unsigned char>(*p)) || *p == '.' || *p == '-') name.push_back(*p);
      }
    }
    return name.empty() ? std::string("localhost") : name;
  }();
  // 128 random bits and the time: unique without a file to open on every message.
  std::uint64_t bits[2];
  RandomBytes(bits, sizeof bits);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
  char id[96];
  std::snprintf(id, sizeof id, "<%llx.%016llx%016llx@", static_cast<unsigned long long>(micros.count()),
                static_cast<unsigned long long>(bits[0]), static_cast<unsigned long long>(bits[1]));
  return id + fqdn + ">";
}

