/*
 * Marshals queue data over D-Bus with sdbus-c++, reaching the underlying sd-bus message for
 * arrays, variants and descriptors. Texts travel as byte arrays. A body travels as a variant of
 * bytes ("ay") or a descriptor ("h"); when the caller has only bytes, the descriptor is a sealed
 * memory file made for it. Received bodies arrive as BodyIn: TakeBody copies one into task memory,
 * TakeBodyFile keeps it as a file, and MappedBody maps it after CheckBody. SentEntries trims an
 * entry list to the per-call limits before its operator<< writes it, and operator>> reads the list
 * back into ReceivedEntry values.
 */
#include "queue/proxy/QueueBus.h"

#include "platform/win/codepage.h"

#include <sdbus-c++/sdbus-c++.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

namespace {

// The sd-bus message under the library's wrapper, for the one array call it does not offer.
struct RawMessage : sdbus::Message {
  // Reads the wrapper's msg_ through a member pointer named via the derived type, which member
  // access in a derived class allows.
  static sd_bus_message* Of(sdbus::Message& message) {
    return static_cast<sd_bus_message*>(message.*(&RawMessage::msg_));
  }
};

void Append(sdbus::Message& message, const void* data, std::size_t size) {
  int r = sd_bus_message_append_array(RawMessage::Of(message), 'y', size != 0 ? data : "", size);
  if (r < 0) throw sdbus::createError(-r, "Failed to serialize a byte array");
}

void Check(int r, const char* what) {
  if (r < 0) throw sdbus::createError(-r, what);
}

bool ReadAll(int fd, void* out, std::uint64_t size) {
  std::uint64_t done = 0;
  while (done < size) {
    // pread reads at an explicit offset, so the descriptor's position is neither used nor moved.
    // Short reads loop, EINTR retries, and end of file before size returns false.
    ssize_t n = ::pread(fd, static_cast<char*>(out) + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::uint64_t>(n);
  }
  return true;
}

// A file that the peer can neither shrink (which would fault a mapping) nor change while it is
// read: a sealed memory file. Other files, even regular ones, may sit where a read waits.
bool Sealed(int fd) {
  constexpr int kNeeded = F_SEAL_SHRINK | F_SEAL_WRITE;
  // F_GET_SEALS fails on files that cannot be sealed, and such files count as unsealed.
  int seals = ::fcntl(fd, F_GET_SEALS);
  return seals >= 0 && (seals & kNeeded) == kNeeded;
}

// The size of a received body file, or -1 when it is not one that may be read.
std::int64_t BodyFileSize(int fd, bool sealedOnly) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  if (sealedOnly && !Sealed(fd)) return -1;
  return st.st_size;
}

std::string_view TextOf(const CoTaskMemPtr<char>& text) { return text ? std::string_view(text.get()) : std::string_view(); }

void AppendText(sdbus::Message& message, std::string_view text) { Append(message, text.data(), text.size()); }

std::string_view ReadText(sd_bus_message* m) {
  const void* data = nullptr;
  std::size_t size = 0;
  int r = sd_bus_message_read_array(m, 'y', &data, &size);
  // A result of 0 means no byte array is next; it becomes EBADMSG so that a missing argument
  // throws too.
  if (r <= 0) throw sdbus::createError(r < 0 ? -r : EBADMSG, "Failed to deserialize a byte array");
  return std::string_view(static_cast<const char*>(data), size);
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

FileDescriptor SealedBodyFile(const void* data, std::uint64_t size) {
  // The file is written in full, then sealed against shrinking, growing, writing and further
  // seals, so a receiver checking the seals can rely on its size and contents. Any failure throws
  // a NoMemory error.
  FileDescriptor fd(::memfd_create("arvolin-body", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  bool ok = static_cast<bool>(fd);
  for (std::uint64_t done = 0; ok && done < size;) {
    ssize_t n = ::write(fd.get(), static_cast<const char*>(data) + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::uint64_t>(n);
  }
  ok = ok && ::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0;
  if (!ok) throw sdbus::Error("org.freedesktop.DBus.Error.NoMemory", "No memory file for the message body");
  return fd;
}

sdbus::Message& operator<<(sdbus::Message& message, const BodyOut& body) {
  sd_bus_message* m = RawMessage::Of(message);
  // A file is sent only when asked for and when the connection can pass descriptors; otherwise the
  // body goes inline as bytes.
  if (body.asFile && sd_bus_can_send(sd_bus_message_get_bus(m), SD_BUS_TYPE_UNIX_FD) > 0) {
    FileDescriptor made;
    int fd = body.fd;
    // With no descriptor from the caller, the bytes go into a new sealed memory file. It is closed
    // when made leaves scope, after the message has taken its duplicate.
    if (fd < 0) {
      made = SealedBodyFile(body.data, body.size);
      fd = made.get();
    }
    Check(sd_bus_message_append(m, "v", "h", fd), "Failed to serialize a message body");  // the message dups it
    return message;
  }
  Check(sd_bus_message_open_container(m, 'v', "ay"), "Failed to serialize a message body");
  // A body known only by its file is read straight into space reserved inside the message, with no
  // separate buffer. A failed read throws EIO.
  if (body.data == nullptr && body.fd >= 0 && body.size != 0) {
    void* space = nullptr;
    Check(sd_bus_message_append_array_space(m, 'y', body.size, &space), "Failed to serialize a message body");
    if (!ReadAll(body.fd, space, body.size)) throw sdbus::createError(EIO, "Failed to read a message body");
  } else {
    Append(message, body.data, body.size);
  }
  Check(sd_bus_message_close_container(m), "Failed to serialize a message body");
  return message;
}

sdbus::Message& operator<<(sdbus::Message& message, const SentBody& body) {
  return message << BodyOut{body.bytes.get(), body.file.get(), body.size, body.asFile};
}

sdbus::Message& operator>>(sdbus::Message& message, BodyIn& body) {
  sd_bus_message* m = RawMessage::Of(message);
  char type = 0;
  const char* contents = nullptr;
  int r = sd_bus_message_peek_type(m, &type, &contents);
  if (r <= 0 || type != 'v' || contents == nullptr) throw sdbus::createError(r < 0 ? -r : EBADMSG, "Failed to deserialize a message body");
  body = BodyIn{};
  // The descriptor read here belongs to the message, so a close-on-exec duplicate numbered 3 or
  // above is kept in body.file.
  if (std::strcmp(contents, "h") == 0) {
    Check(sd_bus_message_enter_container(m, 'v', "h"), "Failed to deserialize a message body");
    int fd = -1;
    Check(sd_bus_message_read_basic(m, 'h', &fd), "Failed to deserialize a message body");
    body.file.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 3));  // the message keeps its own
    if (!body.file) throw sdbus::createError(errno, "Failed to take a message body's file");
  } else if (std::strcmp(contents, "ay") == 0) {
    Check(sd_bus_message_enter_container(m, 'v', "ay"), "Failed to deserialize a message body");
    // These bytes point into the message, so body.data is usable only while the message lives.
    std::string_view bytes = ReadText(m);
    body.data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    body.size = bytes.size();
  } else {
    throw sdbus::Error("org.freedesktop.DBus.Error.InvalidArgs", "A message body is a byte array or a file");
  }
  Check(sd_bus_message_exit_container(m), "Failed to deserialize a message body");
  return message;
}

// Copies a body into task memory and adds a terminating zero. A file must be regular, and also
// sealed when sealedOnly is set, or the result is E_INVALIDARG; a short read gives
// STG_E_READFAULT. On failure size is left untouched.
CoTaskMemPtr<char> TakeBody(BodyIn& body, bool sealedOnly, std::uint64_t* size, HRESULT* hr) {
  std::uint64_t n = body.size;
  if (body.file) {
    const std::int64_t fileSize = BodyFileSize(body.file.get(), sealedOnly);
    if (fileSize < 0) {
      *hr = E_INVALIDARG;
      return nullptr;
    }
    n = static_cast<std::uint64_t>(fileSize);
  }
  // One extra byte holds the zero, so a 10-byte body allocates 11 and writes out[10].
  CoTaskMemPtr<char> out(static_cast<char*>(CoTaskMemAlloc(static_cast<SIZE_T>(n) + 1)));
  if (!out) {
    *hr = E_OUTOFMEMORY;
    return nullptr;
  }
  if (!body.file) {
    if (n != 0) std::memcpy(out.get(), body.data, n);
  } else if (!ReadAll(body.file.get(), out.get(), n)) {
    *hr = STG_E_READFAULT;
    return nullptr;
  }
  out.get()[n] = '\0';
  *size = n;
  *hr = S_OK;
  return out;
}

// The file is moved out only when it is regular and larger than above. Otherwise body keeps it and
// file and size stay untouched, so the caller can still read the body into memory.
void TakeBodyFile(BodyIn& body, std::uint64_t above, FileDescriptor& file, std::uint64_t* size) {
  if (!body.file) return;
  const std::int64_t fileSize = BodyFileSize(body.file.get(), false);
  if (fileSize < 0 || static_cast<std::uint64_t>(fileSize) <= above) return;
  *size = static_cast<std::uint64_t>(fileSize);
  file = std::move(body.file);
}

MappedBody::~MappedBody() {
  if (mapping_ != nullptr) ::munmap(mapping_, length_);
}

// Bytes must match size exactly. A file must be regular, sealed and exactly size long, so a
// mapping of size bytes cannot fault.
HRESULT CheckBody(const BodyIn& body, std::uint64_t size) {
  if (!body.file) return body.size == size ? S_OK : E_INVALIDARG;
  const std::int64_t fileSize = BodyFileSize(body.file.get(), true);
  return fileSize >= 0 && static_cast<std::uint64_t>(fileSize) == size ? S_OK : E_INVALIDARG;
}

HRESULT MappedBody::Map(const BodyIn& body, std::uint64_t size) {
  if (HRESULT hr = CheckBody(body, size); FAILED(hr)) return hr;
  if (!body.file) {
    data_ = reinterpret_cast<const char*>(body.data);
    return S_OK;
  }
  // mmap refuses a length of zero, so an empty file maps to an empty text instead.
  if (size == 0) {
    data_ = "";
    return S_OK;
  }
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, body.file.get(), 0);
  if (p == MAP_FAILED) return E_OUTOFMEMORY;
  ::madvise(p, size, MADV_SEQUENTIAL);
  mapping_ = p;
  length_ = size;
  data_ = static_cast<const char*>(p);
  return S_OK;
}

// Keeps the longest prefix that fits. A body goes as a file if it came as one or exceeds
// kInlineBodyLimit. A later entry ends the list if it would pass kBodyFilesPerCall files or
// kInlineCallLimit inline bytes; the first entry always stays.
SentEntries::SentEntries(std::vector<OutEntryData> read) : entries(std::move(read)) {
  std::uint64_t inside = 0;
  std::size_t files = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const OutEntryData& e = entries[i];
    const bool file = e.bodyFile || e.bodySize > kInlineBodyLimit;
    std::uint64_t bytes = TextOf(e.entryIdText).size() + TextOf(e.folderText).size() + TextOf(e.miscText).size() +
                          TextOf(e.valText).size() + (file ? 0 : e.bodySize);
    if (i > 0 && ((file && files >= kBodyFilesPerCall) || inside + bytes > kInlineCallLimit)) {
      entries.resize(i);
      break;
    }
    // asFile runs parallel to entries and is read by index when writing.
    asFile.push_back(file);
    files += file ? 1 : 0;
    inside += bytes;
  }
}

sdbus::Message& operator<<(sdbus::Message& message, const SentEntries& sent) {
  sd_bus_message* m = RawMessage::Of(message);
  const char* kEntry = "uiayayiayvay";
  // Each entry is a struct of handle, command, entry ID, folder, UID, misc, body variant and
  // value, and the reader expects exactly this signature.
  Check(sd_bus_message_open_container(m, 'a', "(uiayayiayvay)"), "Failed to serialize the entries");
  for (std::size_t i = 0; i < sent.entries.size(); ++i) {
    const OutEntryData& e = sent.entries[i];
    Check(sd_bus_message_open_container(m, 'r', kEntry), "Failed to serialize an entry");
    Check(sd_bus_message_append(m, "ui", static_cast<std::uint32_t>(e.handle), static_cast<std::int32_t>(e.command)),
          "Failed to serialize an entry");
    AppendText(message, TextOf(e.entryIdText));
    AppendText(message, TextOf(e.folderText));
    Check(sd_bus_message_append_basic(m, 'i', &e.uidValue), "Failed to serialize an entry");
    AppendText(message, TextOf(e.miscText));
    // asFile decides, entry by entry, whether the body goes as a descriptor or as inline bytes.
    message << BodyOut{e.bodyText.get(), e.bodyFile.get(), e.bodySize, sent.asFile[i]};
    AppendText(message, TextOf(e.valText));
    Check(sd_bus_message_close_container(m), "Failed to serialize an entry");
  }
  Check(sd_bus_message_close_container(m), "Failed to serialize the entries");
  return message;
}

sdbus::Message& operator>>(sdbus::Message& message, std::vector<ReceivedEntry>& entries) {
  sd_bus_message* m = RawMessage::Of(message);
  const char* kEntry = "uiayayiayvay";
  Check(sd_bus_message_enter_container(m, 'a', "(uiayayiayvay)"), "Failed to deserialize the entries");
  entries.clear();
  int r;
  // enter_container returns 0 at the array's end, which ends the loop; a negative result is thrown
  // after the loop.
  while ((r = sd_bus_message_enter_container(m, 'r', kEntry)) > 0) {
    ReceivedEntry& e = entries.emplace_back();
    Check(sd_bus_message_read(m, "ui", &e.handle, &e.command), "Failed to deserialize an entry");
    e.entryId = ReadText(m);
    e.folder = ReadText(m);
    Check(sd_bus_message_read_basic(m, 'i', &e.uid), "Failed to deserialize an entry");
    e.misc = ReadText(m);
    message >> e.body;
    e.val = ReadText(m);
    Check(sd_bus_message_exit_container(m), "Failed to deserialize an entry");
  }
  Check(r, "Failed to deserialize the entries");
  Check(sd_bus_message_exit_container(m), "Failed to deserialize the entries");
  return message;
}

std::string BstrToUtf8(BSTR text) { return text ? Utf16ToUtf8(Utf16FromBstr(text)) : std::string(); }

BSTR Utf8ToBstr(const std::string& text) { return SysAllocStringFromUtf16(Utf8ToUtf16(text)); }

}  // namespace queuebus
