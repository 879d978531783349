// Feeds arbitrary bytes to mail::Message::parseFrom, then writes what was parsed and parses
// that again: neither step may crash, hang or leak on any input.
#include "mail/Message.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  mail::Message message;
  message.parseFrom(text);
  std::string written;
  message.serializeTo(written);
  mail::Message again;
  again.parseFrom(written);
  return 0;
}
