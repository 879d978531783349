// The local time zone (TZ) of a test, for the life of an object: the old value comes back
// afterwards.
#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

namespace test_support {

class PinnedZone {
 public:
  explicit PinnedZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old, hadOld_ = true;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~PinnedZone() {
    if (hadOld_)
      ::setenv("TZ", old_.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  PinnedZone(const PinnedZone&) = delete;
  PinnedZone& operator=(const PinnedZone&) = delete;

 private:
  std::string old_;
  bool hadOld_ = false;
};

}  // namespace test_support
