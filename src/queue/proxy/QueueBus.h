// How the queue program's two interfaces travel over the session bus.
//
//   bus name     com.zemtra.Dravix
//   QueueApp     /com/zemtra/Dravix/QueueApp        com.zemtra.Dravix.IQueueApp
//   IMAPQueue    /com/zemtra/Dravix/IMAPQueue/<n>   com.zemtra.Dravix.IIMAPQueue
//
// Every method carries the interface method's name and arguments in their order and answers
// its HRESULT first (int32), then its out-parameters in order. BSTR travels as UTF-8 text (s);
// narrow text (bytes in the ANSI code page) and byte blocks as byte arrays (ay) without the
// terminating zero; int as i, uint as u, VARIANT_BOOL as b; an IIMAPQueue pointer as an
// object path, "/" for none. SetStorage binds an object to the program's own memory and is
// not offered on the bus.
#pragma once

#include "platform/com/bstr.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sdbus {
class Message;
template <typename T>
struct signature_of;
}  // namespace sdbus

namespace queuebus {

inline constexpr const char* kBusName = "com.zemtra.Dravix";
inline constexpr const char* kQueueAppPath = "/com/zemtra/Dravix/QueueApp";
inline constexpr const char* kImapQueuePathPrefix = "/com/zemtra/Dravix/IMAPQueue/";
inline constexpr const char* kQueueAppInterface = "com.zemtra.Dravix.IQueueApp";
inline constexpr const char* kImapQueueInterface = "com.zemtra.Dravix.IIMAPQueue";
inline constexpr const char* kNoObjectPath = "/";

// A byte block on the bus (ay). It goes on and comes off a message with one array call each;
// the bus library's own vector marshalling takes an array one byte at a time.
class Bytes : public std::vector<std::uint8_t> {
 public:
  using std::vector<std::uint8_t>::vector;
};
// Bytes that stay the caller's, sent as a byte block without a copy of their own.
struct ByteView {
  const void* data = nullptr;
  std::size_t size = 0;
};

sdbus::Message& operator<<(sdbus::Message& message, const Bytes& bytes);
sdbus::Message& operator<<(sdbus::Message& message, const ByteView& bytes);
sdbus::Message& operator>>(sdbus::Message& message, Bytes& bytes);

// Narrow text to the bus and back; null travels as empty.
inline Bytes TextToBytes(const char* text) {
  if (!text) return {};
  std::string_view v(text);
  return Bytes(v.begin(), v.end());
}
inline std::string BytesToText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// BSTR to the bus and back; null travels as empty.
std::string BstrToUtf8(BSTR text);
BSTR Utf8ToBstr(const std::string& text);

// Method calls may wait for network work in the program (tests, direct folder operations),
// so they wait far longer than the bus's default.
constexpr std::uint64_t kCallTimeoutUsec = 600ull * 1000 * 1000;

}  // namespace queuebus

namespace sdbus {
template <>
struct signature_of<queuebus::Bytes> {
  static constexpr bool is_valid = true;
  static const std::string str() { return "ay"; }
};
template <>
struct signature_of<queuebus::ByteView> {
  static constexpr bool is_valid = true;
  static const std::string str() { return "ay"; }
};
}  // namespace sdbus
