#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace arvolin::testing {

// Waits until done() holds or the time is up, by the clock: a check that takes time itself (a
// script asking the server) must not stretch the wait many times over.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
                      std::chrono::milliseconds step = std::chrono::milliseconds(25)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  return done();
}

}  // namespace arvolin::testing
