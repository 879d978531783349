// Feeds arbitrary bytes to the TNEF stream reader. Whatever it accepts must come back through
// the writer as a stream it accepts again, and from the second round on the writer's output
// must no longer change.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/mapi/tnefformat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mapi::tnef::Message m;
  if (mapi::tnef::Parse(std::string_view(reinterpret_cast<const char*>(data), size), m) != S_OK) return 0;
  std::string once = mapi::tnef::Write(m, 0x1234);
  mapi::tnef::Message again;
  if (mapi::tnef::Parse(once, again) != S_OK) std::abort();
  std::string twice = mapi::tnef::Write(again, 0x1234);
  mapi::tnef::Message third;
  if (mapi::tnef::Parse(twice, third) != S_OK || mapi::tnef::Write(third, 0x1234) != twice) std::abort();
  return 0;
}
