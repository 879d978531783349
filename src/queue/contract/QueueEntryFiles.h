// How the program's bus face moves large bodies in and out of a queue object: as Pop,
// PeekEntry, PeekEntries and Append do, except that a message body comes and goes as an open
// file instead of a copy in memory, so that it passes between client and body file without
// going through the program's memory. IQueueEntryFiles is offered inside the program, and by
// the queue proxies of a client for PeekEntries, whose bodies that came as files stay files
// there; a queue object without it is reached through IIMAPQueue.
#pragma once

#include "platform/com/comobject.h"
#include "queue/contract/DravixLib.h"

#include <cstddef>
#include <cstdint>
#include <unistd.h>
#include <utility>
#include <vector>

// Owns an open file descriptor.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// One output entry as read. Each flag says whether the entry's code writes that out-parameter
// of Pop at all (else it stays as the caller set it); a text so written may still be null.
struct OutEntryData {
  unsigned int handle = 0;  // PeekEntries' handle; 0 for Pop and PeekEntry
  QueueOutCommand command = DX_OUT_NOTHING;
  bool entryId = false, folder = false, uid = false, misc = false, body = false, val = false;
  CoTaskMemPtr<char> entryIdText, folderText, miscText, bodyText, valText;
  int uidValue = 0;
  std::uint64_t bodySize = 0;  // the body's bytes, without bodyText's terminating zero
  FileDescriptor bodyFile;     // a body file handed over open: bodyText stays null
};

enum class OutRead { Pop, PeekEntry, PeekEntries };

// How an answer hands over bodies kept in body files. The default reads every body into memory.
struct BodyFileRule {
  std::uint64_t above = ~std::uint64_t{0};  // larger bodies come as bodyFile
  std::size_t most = 0;                     // at most this many such files in one answer
  std::uint64_t inMemory = ~std::uint64_t{0};  // and no more bytes than this in memory
};

// {6A0E37B1-52C4-4F0B-9E0D-8F3D2B6C71A4}
inline constexpr IID IID_IQueueAppendFile{0x6A0E37B1, 0x52C4, 0x4F0B, {0x9E, 0x0D, 0x8F, 0x3D, 0x2B, 0x6C, 0x71, 0xA4}};

// Append with the body in a file instead of memory, so that a large message never needs to be
// whole in the caller's memory: offered by the queue objects inside the program and by their
// proxies in a client (there the file must be a memory file sealed against any change, which
// the program takes as it is; it refuses any other). A queue object without it is reached
// through Append.
struct IQueueAppendFile : IUnknown {
  // Append with the body in the file body (size bytes from its start).
  virtual HRESULT AppendFile(const char* FolderName, const char* EntryID, int body, unsigned int size,
                             const char* FlagString, const char* FolderEntryID, int appendFlags,
                             const char* submitTime) = 0;
};
ARVOLIN_COM_INTERFACE(IQueueAppendFile, IID_IQueueAppendFile, IUnknown);

// {38D34934-5168-4415-83EE-0389E1F3549C}
inline constexpr IID IID_IQueueEntryFiles{0x38D34934, 0x5168, 0x4415, {0x83, 0xEE, 0x03, 0x89, 0xE1, 0xF3, 0x54, 0x9C}};

// Its AppendFile copies the body into a body file without passing it through the program's
// memory.
struct IQueueEntryFiles : IQueueAppendFile {
  // Reads as the method how names (handled, maxCount and maxBytes as PeekEntries takes them;
  // Pop and PeekEntry read one entry), handing bodies over by the rule; an answer's first
  // entry comes whatever the bounds. A failure that still names the entry's code (its body
  // file is missing or cannot be read) leaves one entry in out with only its command set.
  virtual HRESULT ReadEntries(OutRead how, int token, unsigned int handled, int maxCount, std::uint64_t maxBytes,
                              const BodyFileRule& rule, std::vector<OutEntryData>& out) = 0;
};
ARVOLIN_COM_INTERFACE(IQueueEntryFiles, IID_IQueueEntryFiles, IQueueAppendFile);

// Hands an entry to Pop's out-parameters: those its code writes (null pointers skipped), the
// texts passing to the caller.
inline void HandOutEntry(OutEntryData& e, char** EntryID, char** FolderName, int* UID, char** misc, char** msgBody,
                         char** pVal) {
  if (e.entryId && EntryID) *EntryID = e.entryIdText.release();
  if (e.folder && FolderName) *FolderName = e.folderText.release();
  if (e.uid && UID) *UID = e.uidValue;
  if (e.misc && misc) *misc = e.miscText.release();
  if (e.body && msgBody) *msgBody = e.bodyText.release();
  if (e.val && pVal) *pVal = e.valText.release();
}

// Entries whose bodies are in memory, as PeekEntries answers them: one task-memory array that
// takes over their texts.
inline HRESULT HandOutEntries(std::vector<OutEntryData>& entries, int* Count, QueueOutEntry** Entries) {
  if (!Count || !Entries) return E_POINTER;
  auto* array = static_cast<QueueOutEntry*>(CoTaskMemAlloc(sizeof(QueueOutEntry) * entries.size()));
  if (!array) return E_OUTOFMEMORY;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    OutEntryData& e = entries[i];
    array[i] = QueueOutEntry{e.handle, e.command, nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr};
    HandOutEntry(e, &array[i].EntryID, &array[i].FolderName, &array[i].UID, &array[i].misc, &array[i].msgBody,
                 &array[i].pVal);
    if (array[i].msgBody) array[i].msgBodySize = static_cast<unsigned int>(e.bodySize);
  }
  *Count = static_cast<int>(entries.size());
  *Entries = array;
  return S_OK;
}

// The other way: PeekEntries' answer taken into entries, the texts passing to them, and the
// array freed.
inline void TakeOutEntries(QueueOutEntry* array, int count, std::vector<OutEntryData>& entries) {
  for (int i = 0; array && i < count; ++i) {
    QueueOutEntry& from = array[i];
    OutEntryData& e = entries.emplace_back();
    e.handle = from.Handle;
    e.command = from.Command;
    e.entryIdText.reset(std::exchange(from.EntryID, nullptr));
    e.folderText.reset(std::exchange(from.FolderName, nullptr));
    e.miscText.reset(std::exchange(from.misc, nullptr));
    e.bodyText.reset(std::exchange(from.msgBody, nullptr));
    e.valText.reset(std::exchange(from.pVal, nullptr));
    e.uidValue = from.UID;
    e.bodySize = e.bodyText ? from.msgBodySize : 0;
  }
  FreeQueueOutEntries(array, count);
}
