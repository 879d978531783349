// Feeds arbitrary bytes to the compressed RTF decoder, once as they are and once with the
// header's size and CRC made to fit, so that the token decoder sees random streams too.
// Whatever decodes must survive the text reader and come back unchanged through the encoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/mapi/rtfcomp.h"

namespace {

void Check(const std::string& input) {
  std::string rtf;
  if (mapi::DecompressRtf(input, &rtf) != S_OK) return;
  (void)mapi::RtfToText(rtf);
  std::string again;
  if (mapi::DecompressRtf(mapi::CompressRtf(rtf), &again) != S_OK || again != rtf) std::abort();
}

void PutLE(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  Check(input);
  if (size >= 16) {
    PutLE(input, 0, static_cast<uint32_t>(size - 4));
    PutLE(input, 8, mapi::kRtfMagicCompressed);
    PutLE(input, 12, mapi::RtfCrc(data + 16, size - 16));
    Check(input);
  }
  return 0;
}
