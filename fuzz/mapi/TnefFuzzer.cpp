// Feeds arbitrary bytes to the TNEF stream reader. Whatever it accepts must come back through
// the writer as a stream it accepts again, and from the second round on the writer's output
// must no longer change. A partial copy of the bytes (read in pieces, bodies left out) that
// reads whole must be refused by the reader wherever the bytes themselves are.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/mapi/mapitags.h"
#include "platform/mapi/tnefformat.h"
#include "platform/mapi/tnefpartial.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  mapi::tnef::Message m;
  const bool accepted = mapi::tnef::Parse(bytes, m) == S_OK;
  const size_t piece = size ? data[0] % 13 + 1 : 1;
  mapi::tnef::PartialStream partial(size, {PR_BODY, PR_BODY_HTML});
  for (size_t at = 0; at < size; at += piece) partial(bytes.substr(at, piece));
  mapi::tnef::Message fromCopy;
  if (partial.Whole() && mapi::tnef::Parse(partial.Bytes(), fromCopy) == S_OK && !accepted) std::abort();
  if (!accepted) return 0;
  std::string once = mapi::tnef::Write(m, 0x1234);
  mapi::tnef::Message again;
  if (mapi::tnef::Parse(once, again) != S_OK) std::abort();
  std::string twice = mapi::tnef::Write(again, 0x1234);
  mapi::tnef::Message third;
  if (mapi::tnef::Parse(twice, third) != S_OK || mapi::tnef::Write(third, 0x1234) != twice) std::abort();
  return 0;
}
