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
//
// Message bodies (Append's Contents, SendSmtp's Message, the msgBody of Pop, PeekEntry and
// PeekEntries) travel as a variant: a byte array (ay) inside the message while they are
// small, else a file descriptor (h) that the bus passes beside it, so that no message comes
// near the bus's size limit (32 MiB by the daemon's default) whatever the body's size. A
// client sends a memory file sealed against any change; the program answers with the body
// file opened for reading, or a sealed memory file. The reader takes the file's bytes from
// its start to its end.
//
// PeekEntries answers its entries as an array of structs (Handle u, Command i, EntryID ay,
// FolderName ay, UID i, misc ay, msgBody v, pVal ay); as with Pop, which of them the caller
// gets follows from the code.
#pragma once

#include "platform/com/bstr.h"
#include "platform/com/taskmem.h"
#include "queue/contract/QueueEntryFiles.h"
#include "queue/contract/QueueUidCommands.h"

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

// ---- Message bodies ----

// Bodies above this size go as descriptors; one message carries no more inside it than
// kInlineCallLimit in all, and no more than kBodyFilesPerCall descriptors (the daemon's
// default allows 16).
inline constexpr std::size_t kInlineBodyLimit = std::size_t{1} << 20;
inline constexpr std::size_t kInlineCallLimit = std::size_t{8} << 20;
inline constexpr std::size_t kBodyFilesPerCall = 8;

// A body to send, kept by the sender until the message is sent: its bytes (data), or a file
// holding them from its start (fd). asFile: the body goes as a descriptor (made from data
// when there is no fd), else inside the message; a connection that cannot pass descriptors
// carries every body inside.
struct BodyOut {
  const void* data = nullptr;
  int fd = -1;
  std::uint64_t size = 0;
  bool asFile = false;
};

// A body that a reply owns until it is sent.
struct SentBody {
  CoTaskMemPtr<char> bytes;
  FileDescriptor file;
  std::uint64_t size = 0;
  bool asFile = false;
};

// A body received: its bytes inside the message (valid while the message is), or a file.
struct BodyIn {
  const std::uint8_t* data = nullptr;
  std::uint64_t size = 0;
  FileDescriptor file;
};

sdbus::Message& operator<<(sdbus::Message& message, const BodyOut& body);
sdbus::Message& operator<<(sdbus::Message& message, const SentBody& body);
sdbus::Message& operator>>(sdbus::Message& message, BodyIn& body);

// A memory file holding the bytes, sealed against any change; throws sdbus::Error (NoMemory)
// when it cannot be made.
FileDescriptor SealedBodyFile(const void* data, std::uint64_t size);

// The bytes of a received body followed by a zero byte, in task memory; *size without the
// zero. From a file, only a regular one is read, and with sealedOnly only a memory file
// sealed against shrinking and writing (one that a peer cannot change or block while it is
// read). Null with *hr set when it cannot be had.
CoTaskMemPtr<char> TakeBody(BodyIn& body, bool sealedOnly, std::uint64_t* size, HRESULT* hr);

// A received body that came as a regular file larger than above bytes, handed over open with
// its size, so that its reader may map it rather than copy it; nothing taken otherwise.
void TakeBodyFile(BodyIn& body, std::uint64_t above, FileDescriptor& file, std::uint64_t* size);

// Whether a received body may be taken as one of size bytes: inside the message, or a file
// with the checks of TakeBody's sealedOnly. S_OK or E_INVALIDARG.
HRESULT CheckBody(const BodyIn& body, std::uint64_t size);

// A received body mapped for reading (after CheckBody), so that a large body is read in place.
class MappedBody {
 public:
  MappedBody() = default;
  ~MappedBody();
  MappedBody(const MappedBody&) = delete;
  MappedBody& operator=(const MappedBody&) = delete;
  // S_OK, E_INVALIDARG when the body is not what it must be, E_OUTOFMEMORY.
  HRESULT Map(const BodyIn& body, std::uint64_t size);
  const char* data() const { return data_; }

 private:
  const char* data_ = nullptr;
  void* mapping_ = nullptr;
  std::size_t length_ = 0;
};

// ---- Output entries of PeekEntries ----

// Entries to answer: each body inside the message or beside it by the limits above; entries
// beyond those limits are left out (they stay in the queue and come in the next answer).
struct SentEntries {
  std::vector<OutEntryData> entries;
  std::vector<bool> asFile;
  explicit SentEntries(std::vector<OutEntryData> read);
};
sdbus::Message& operator<<(sdbus::Message& message, const SentEntries& entries);

// One received entry: texts and body as they arrived (texts valid while the message is).
struct ReceivedEntry {
  std::uint32_t handle = 0;
  std::int32_t command = 0;
  std::string_view entryId, folder, misc, val;
  std::int32_t uid = 0;
  BodyIn body;
};
sdbus::Message& operator>>(sdbus::Message& message, std::vector<ReceivedEntry>& entries);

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
template <>
struct signature_of<queuebus::BodyOut> {
  static constexpr bool is_valid = true;
  static const std::string str() { return "v"; }
};
template <>
struct signature_of<queuebus::SentBody> {
  static constexpr bool is_valid = true;
  static const std::string str() { return "v"; }
};
template <>
struct signature_of<queuebus::BodyIn> {
  static constexpr bool is_valid = true;
  static const std::string str() { return "v"; }
};
template <>
struct signature_of<queuebus::SentEntries> {
  static constexpr bool is_valid = true;
  static const std::string str() { return "a(uiayayiayvay)"; }
};
}  // namespace sdbus
