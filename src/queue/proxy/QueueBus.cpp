#include "queue/proxy/QueueBus.h"

#include "platform/win/codepage.h"

#include <sdbus-c++/sdbus-c++.h>
#include <systemd/sd-bus.h>

namespace {

// The sd-bus message under the library's wrapper, for the one array call it does not offer.
struct RawMessage : sdbus::Message {
  static sd_bus_message* Of(sdbus::Message& message) {
    return static_cast<sd_bus_message*>(message.*(&RawMessage::msg_));
  }
};

void Append(sdbus::Message& message, const void* data, std::size_t size) {
  int r = sd_bus_message_append_array(RawMessage::Of(message), 'y', size != 0 ? data : "", size);
  if (r < 0) throw sdbus::createError(-r, "Failed to serialize a byte array");
}

}  // namespace

namespace queuebus {

sdbus::Message& operator<<(sdbus::Message& message, const Bytes& bytes) {
  Append(message, bytes.data(), bytes.size());
  return message;
}

sdbus::Message& operator<<(sdbus::Message& message, const ByteView& bytes) {
  Append(message, bytes.data, bytes.size);
  return message;
}

sdbus::Message& operator>>(sdbus::Message& message, Bytes& bytes) {
  const void* data = nullptr;
  std::size_t size = 0;
  int r = sd_bus_message_read_array(RawMessage::Of(message), 'y', &data, &size);
  // 0: no argument left where the byte array should be.
  if (r <= 0) throw sdbus::createError(r < 0 ? -r : EBADMSG, "Failed to deserialize a byte array");
  const auto* p = static_cast<const std::uint8_t*>(data);
  bytes.assign(p, p + size);
  return message;
}

std::string BstrToUtf8(BSTR text) { return text ? Utf16ToUtf8(Utf16FromBstr(text)) : std::string(); }

BSTR Utf8ToBstr(const std::string& text) { return SysAllocStringFromUtf16(Utf8ToUtf16(text)); }

}  // namespace queuebus
