#include "queue/IMAPQueue.h"

#include "platform/com/taskmem.h"
#include "queue/QueueEntries.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <new>
#include <optional>
#include <random>
#include <set>
#include <string_view>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unordered_set>
#include <unistd.h>

namespace {

// Runs a store operation and turns what it throws into an HRESULT.
template <class F>
HRESULT Guarded(F&& f) {
  try {
    return f();
  } catch (const store_exception& e) {
    return e.Code();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}

bool WriteAll(int fd, const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Copies size bytes from the start of the file `from` inside the kernel: the body never passes
// through this process's memory.
bool CopyFile(int to, int from, std::size_t size) {
  off_t at = 0;
  while (static_cast<std::size_t>(at) < size) {
    ssize_t n = ::sendfile(to, from, &at, size - static_cast<std::size_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
  }
  return true;
}

// A body file opened for reading, and its size; *error set when it cannot be.
FileDescriptor OpenBodyFile(const std::string& path, std::uint64_t* size, int* error) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!file || ::fstat(file.get(), &st) != 0) {
    *error = errno ? errno : EIO;
    return {};
  }
  if (!S_ISREG(st.st_mode)) {
    *error = EISDIR;
    return {};
  }
  *size = static_cast<std::uint64_t>(st.st_size);
  return file;
}

// Reads size bytes from the start of the file; the errno when it cannot (EIO when the file is
// shorter than that), else 0.
int ReadFromStart(int fd, char* out, std::uint64_t size) {
  std::uint64_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    done += static_cast<std::uint64_t>(n);
  }
  return 0;
}

// The file's size bytes followed by a zero byte, in task memory; null with *error set when
// they cannot be read.
CoTaskMemPtr<char> ReadBodyFile(int fd, std::uint64_t size, int* error) {
  CoTaskMemPtr<char> out(static_cast<char*>(CoTaskMemAlloc(static_cast<SIZE_T>(size) + 1)));
  if (!out) {
    *error = ENOMEM;
    return nullptr;
  }
  if ((*error = ReadFromStart(fd, out.get(), size)) != 0) return nullptr;
  out.get()[size] = '\0';
  return out;
}

CoTaskMemPtr<char> BytesWithZero(const CDXdata& item) {
  const std::uint64_t n = item.Length();
  CoTaskMemPtr<char> out(static_cast<char*>(CoTaskMemAlloc(static_cast<SIZE_T>(n) + 1)));
  if (!out) throw std::bad_alloc();
  std::vector<std::byte> bytes = item.Bytes();
  if (n) std::memcpy(out.get(), bytes.data(), n);
  out.get()[n] = '\0';
  return out;
}

CoTaskMemPtr<char> Text(const CDXdata& item) {
  CoTaskMemPtr<char> out(item.TaskMemText());
  if (!out) throw std::bad_alloc();
  return out;
}

// Which item reaches which out-parameter, by output code. kBlank: the parameter is not
// written; kNull: it is written as NULL (0 for UID).
constexpr int kBlank = -1;
constexpr int kNull = -2;
struct DecodeRow {
  std::int32_t code;
  int entryId, folder, uid, misc, body, val;
};
constexpr DecodeRow kDecodeRows[] = {
    {DX_OUT_UID, 2, 3, 4, kBlank, kBlank, kBlank},
    {DX_OUT_MESSAGE, 6, 2, 3, 4, 5, kNull},
    {DX_OUT_FLAGS, 4, 2, kBlank, kBlank, kBlank, 3},
    {DX_OUT_DELETE, 2, kNull, kNull, kBlank, kBlank, kBlank},  // fewer than 4 items
    {DX_OUT_FOLDER_LASTSEEN, 4, 2, 3, kBlank, kBlank, kBlank},
    {DX_OUT_FOLDER_UIDVALIDITY, 4, 2, 3, kBlank, kBlank, kBlank},
    {DX_OUT_ACLS, kBlank, kBlank, kBlank, kBlank, kBlank, 2},
    {DX_OUT_ERROR, kBlank, kBlank, kBlank, kBlank, kBlank, 2},
    {DX_OUT_FOLDER_PROP, kBlank, kBlank, kBlank, kBlank, kBlank, 2},
    {DX_OUT_GENERAL_ERROR, 6, 2, 3, 5, kBlank, 4},   // misc: the failed code as decimal text, and item 7
    {DX_OUT_MESSAGE_BY_FILE, 6, 2, 3, 4, 5, kNull},  // body: the content of the file item 5 names
    {DX_OUT_MESSAGE_LEFT, 6, 2, 3, 4, kBlank, 5},
    {DX_OUT_FOLDER_LIST, kBlank, kBlank, 3, kBlank, kBlank, 2},  // UID: the flags of the request
    {DX_OUT_DELETION_DONE, 2, 3, 4, 5, kBlank, kBlank},  // misc: the folder's entry ID
};
constexpr DecodeRow kDeleteLong = {DX_OUT_DELETE, kNull, 2, 3, kBlank, kBlank, kBlank};

// Whether the entry has every item its code's row reads.
bool EnoughItems(std::int32_t code, std::uint32_t n) {
  for (const auto& r : kDecodeRows) {
    if (r.code != code) continue;
    const int last = std::max({r.entryId, r.folder, r.uid, r.misc, r.body, r.val});
    return static_cast<std::int64_t>(n) > last;
  }
  return true;
}

void DecodeText(const CDXlist& e, int item, bool& written, CoTaskMemPtr<char>& text) {
  written = item != kBlank;
  if (item >= 0) text = Text(e.GetData(static_cast<std::uint32_t>(item)));
}

void Decode(const CDXlist& e, std::int32_t code, OutEntryData& d) {
  const DecodeRow* row = nullptr;
  for (const auto& r : kDecodeRows) {
    if (r.code == code) row = &r;
  }
  if (row == nullptr) return;  // codes without items: only Command is written
  if (code == DX_OUT_DELETE && e.Count() >= 4) row = &kDeleteLong;
  int entryId = row->entryId;
  if (code == DX_OUT_GENERAL_ERROR && e.GetData(5).AsInt() == DX_IN_LOGIN) entryId = kNull;
  DecodeText(e, entryId, d.entryId, d.entryIdText);
  DecodeText(e, row->folder, d.folder, d.folderText);
  DecodeText(e, row->val, d.val, d.valText);
  d.uid = row->uid != kBlank;
  if (row->uid >= 0) d.uidValue = e.GetData(static_cast<std::uint32_t>(row->uid)).AsInt();
  if (code == DX_OUT_GENERAL_ERROR) {
    d.misc = true;
    char number[16];
    std::snprintf(number, sizeof number, "%ld", static_cast<long>(e.GetData(5).AsInt()));
    // The refused message's entry ID after a blank, where the entry names one: a reader that
    // takes the number alone reads what it always read.
    const std::string message = e.Count() > 7 ? e.GetData(7).AsString() : std::string();
    d.miscText.reset(CoTaskMemStrDup(message.empty() ? number : (number + (" " + message)).c_str()));
    if (!d.miscText) throw std::bad_alloc();
  } else {
    DecodeText(e, row->misc, d.misc, d.miscText);
  }
  // Items that older entries lack: the UID's validity, and what was proven of a message.
  if (code == DX_OUT_UID && e.Count() > 5 && e.GetData(5).Length() == 4 && e.GetData(5).AsInt() != -1) {
    char number[16];
    std::snprintf(number, sizeof number, "%lu", static_cast<unsigned long>(static_cast<std::uint32_t>(e.GetData(5).AsInt())));
    d.val = true;
    d.valText.reset(CoTaskMemStrDup(number));
    if (!d.valText) throw std::bad_alloc();
  }
  if ((code == DX_OUT_MESSAGE || code == DX_OUT_MESSAGE_BY_FILE) && e.Count() > 7 && e.GetData(7).Length() > 1)
    d.valText = Text(e.GetData(7));
  d.body = row->body != kBlank;
  if (code == DX_OUT_MESSAGE) {
    const CDXdata body = e.GetData(5);
    d.bodySize = body.Length();
    d.bodyText = BytesWithZero(body);
  }
}

// What an entry weighs against PeekEntries' byte bound: its items, and its body file.
std::uint64_t EntryBytes(const CDXlist& e, std::uint64_t bodyFileSize) {
  std::uint64_t n = bodyFileSize;
  for (std::uint32_t i = 0; i < e.Count(); ++i) n += e.GetData(i).Length();
  return n;
}

// The UIDs of a UID set of single numbers and ranges ("4,7:9"); nullopt for a set that is not
// so, or whose ranges are too wide to spell out.
std::optional<std::set<std::uint32_t>> UidsOf(std::string_view set) {
  constexpr std::uint64_t kMost = 1u << 16;
  std::set<std::uint32_t> uids;
  while (!set.empty()) {
    const size_t comma = set.find(',');
    const std::string_view item = set.substr(0, comma);
    set = comma == std::string_view::npos ? std::string_view() : set.substr(comma + 1);
    const size_t colon = item.find(':');
    auto number = [](std::string_view text) -> std::optional<std::uint32_t> {
      std::uint32_t n = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      if (ec != std::errc() || end != text.data() + text.size() || n == 0) return std::nullopt;
      return n;
    };
    const auto first = number(item.substr(0, colon));
    const auto last = colon == std::string_view::npos ? first : number(item.substr(colon + 1));
    if (!first || !last) return std::nullopt;
    const auto [low, high] = std::minmax(*first, *last);
    if (high - low >= kMost || uids.size() + (high - low) >= kMost) return std::nullopt;
    for (std::uint64_t uid = low; uid <= high; ++uid) uids.insert(static_cast<std::uint32_t>(uid));
  }
  return uids;
}

bool HasToken(const CDXlist& e, int token) { return e.Count() >= 2 && e.GetData(1).AsInt() == token; }

// The position of the first output entry carrying the token, or -1.
int FindToken(const CDXlist& out, int token) {
  for (std::uint32_t i = 0; i < out.Count(); ++i) {
    if (HasToken(out.GetList(i), token)) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

bool CIMAPQueue::Bind(CDXMMapstore* store, QueueWorkerLink* worker) {
  if (store_ != nullptr || store == nullptr) return false;
  store_ = store;
  worker_ = worker;
  if (worker != nullptr) gate_ = worker->Gate();
  return true;
}

template <class F>
HRESULT CIMAPQueue::WithWorker(F&& f) {
  if (store_ == nullptr || worker_ == nullptr) return E_UNEXPECTED;
  WorkerGate::Use use(*gate_);
  if (!use) return E_UNEXPECTED;
  return f(*worker_);
}

void CIMAPQueue::WakeWorker() {
  if (worker_ == nullptr) return;
  WorkerGate::Use use(*gate_);
  if (use) worker_->InputQueued();
}

HRESULT CIMAPQueue::Enqueue(const CDXlist& entry) {
  if (store_ == nullptr) return E_UNEXPECTED;
  HRESULT hr = Guarded([&] {
    StoreLock lock(store_->Lock());
    store_->InQueue().Add(entry);
    return S_OK;
  });
  if (hr == S_OK) WakeWorker();
  return hr;
}

HRESULT CIMAPQueue::EnqueueUnlessWaiting(const CDXlist& entry, const std::optional<std::string>& syncedFolder,
                                         const std::function<bool(const CDXlist&)>& same,
                                         const CDXlist* whileHeadRuns) {
  if (store_ == nullptr) return E_UNEXPECTED;
  // Without a worker here the head may still run in another program: not taken as waiting,
  // nor as known to run.
  bool headUnderWay = true;
  bool headKnownToRun = false;
  if (worker_ != nullptr) {
    WorkerGate::Use use(*gate_);
    if (use) headUnderWay = headKnownToRun = worker_->HeadMayRun();
  }
  bool waiting = false;
  bool headRuns = false;
  HRESULT hr = Guarded([&] {
    StoreLock lock(store_->Lock());
    CDXlist in = store_->InQueue();
    std::vector<std::uint32_t> positions;
    if (syncedFolder) {
      positions = store_->InQueuePositions(InQueueIndex::kSync, *syncedFolder);
    } else {
      for (std::uint32_t i = 0; i < in.Count(); ++i) positions.push_back(i);
    }
    for (std::uint32_t i : positions) {
      if (i == 0 && headUnderWay) {
        headRuns = headKnownToRun;
        continue;
      }
      try {
        waiting = waiting || same(in.GetList(i));
      } catch (...) {
        // An entry whose items cannot be read is no such request.
      }
    }
    if (!waiting) store_->InQueue().Add(headRuns && whileHeadRuns != nullptr ? *whileHeadRuns : entry);
    return S_OK;
  });
  if (hr == S_OK && !waiting) WakeWorker();
  return hr;
}

// A folder's UIDs the provider names are of the UIDVALIDITY it named last for the folder; the
// UID commands carry it, so that a folder made anew on the server meanwhile (other messages
// under the same UIDs) is not changed by them.
void CIMAPQueue::NoteToldValidity(const char* folder, int validity) {
  if (store_ == nullptr || folder == nullptr || validity == -1) return;
  StoreLock lock(store_->Lock());
  store_->NoteToldValidity(folder, validity);
}

// An entry the provider has handled: a new UIDVALIDITY it has taken in is the one its UIDs for the
// folder are of from now on (it emptied the folder of the old state's messages first). Store lock
// held by the caller.
void CIMAPQueue::TakenIn(const CDXlist& entry) {
  if (entry.Count() > 3 && entry.GetData(0).AsInt() == DX_OUT_FOLDER_UIDVALIDITY && entry.GetData(3).Length() == 4)
    store_->NoteToldValidity(entry.GetData(2).AsString(), entry.GetData(3).AsInt());
}

int CIMAPQueue::ToldValidity(const char* folder) {
  if (store_ == nullptr || folder == nullptr) return -1;
  StoreLock lock(store_->Lock());
  return store_->ToldValidity(folder);
}

HRESULT CIMAPQueue::EnqueueWithToken(int* Token, const std::function<CDXlist(std::uint32_t)>& make) {
  if (store_ == nullptr) return E_UNEXPECTED;
  if (Token == nullptr) return E_POINTER;
  *Token = 0;
  HRESULT hr = Guarded([&] {
    StoreLock lock(store_->Lock());
    const std::uint32_t token = store_->NextToken();
    *Token = static_cast<int>(token);
    store_->InQueue().Add(make(token));
    return S_OK;
  });
  if (hr == S_OK) WakeWorker();
  return hr;
}

HRESULT CIMAPQueue::DeleteFolder(const char* FolderName, const char* FolderEntryID) {
  return Guarded([&] { return Enqueue(MakeDeleteFolderEntry(FolderName, FolderEntryID)); });
}
HRESULT CIMAPQueue::RenameFolder(const char* OldFolderName, const char* NewFolderName, const char* FolderEntryID) {
  return Guarded([&] { return Enqueue(MakeRenameFolderEntry(OldFolderName, NewFolderName, FolderEntryID)); });
}
HRESULT CIMAPQueue::CreateFolder(const char* FolderName, const char* FolderEntryID) {
  return Guarded([&] { return Enqueue(MakeCreateFolderEntry(FolderName, FolderEntryID)); });
}
HRESULT CIMAPQueue::SyncInFolder(const char* FolderName, int LastSeen, int UidValidity, VARIANT_BOOL Now,
                                 const char* FolderEntryID) {
  return Guarded([&] {
    NoteToldValidity(FolderName, UidValidity);
    // The same synchronisation waiting already (its server did not answer, a program before
    // this one asked for it) answers this ask too: asking again would only queue it twice.
    const std::string folder = FolderName != nullptr ? FolderName : "";
    const std::string folderId = FolderEntryID != nullptr ? FolderEntryID : "";
    // One asked while the folder's synchronisation runs (the folder looked at again during a
    // long download) comes from a state that cannot hold what that one brings yet.
    const CDXlist afterRunning = MakeSyncInFolderEntry(FolderName, LastSeen, UidValidity, Now, FolderEntryID, true);
    return EnqueueUnlessWaiting(
        MakeSyncInFolderEntry(FolderName, LastSeen, UidValidity, Now, FolderEntryID), folder,
        [&](const CDXlist& e) {
          return e.Count() >= 6 && e.GetData(0).AsInt() == DX_IN_SYNC_IN_FOLDER && e.GetData(1).AsString() == folder &&
                 e.GetData(2).AsInt() == LastSeen && e.GetData(3).AsInt() == UidValidity &&
                 e.GetData(5).AsString() == folderId;
        },
        &afterRunning);
  });
}
HRESULT CIMAPQueue::ExpungeFolder(const char* FolderName, const char* FolderEntryID) {
  return Guarded([&] { return Enqueue(MakeExpungeFolderEntry(FolderName, FolderEntryID)); });
}
HRESULT CIMAPQueue::Unsubscribe(const char* FolderName) {
  return Guarded([&] { return Enqueue(MakeUnsubscribeEntry(FolderName)); });
}
HRESULT CIMAPQueue::Subscribe(const char* FolderName) {
  return Guarded([&] { return Enqueue(MakeSubscribeEntry(FolderName)); });
}
HRESULT CIMAPQueue::SetFlag(int UID, const char* FolderName, const char* EntryID, const char* Flags, VARIANT_BOOL OnOff,
                            const char* FolderEntryID) {
  return Guarded([&] {
    return Enqueue(MakeSetFlagEntry(UID, FolderName, EntryID, Flags, OnOff, FolderEntryID, ToldValidity(FolderName)));
  });
}
HRESULT CIMAPQueue::FetchMessages(const char* FolderName, int UidValidity, const char* FolderEntryID, const char* uids) {
  if (store_ == nullptr) return E_UNEXPECTED;
  bool queued = false;
  HRESULT hr = Guarded([&] {
    NoteToldValidity(FolderName, UidValidity);
    StoreLock lock(store_->Lock());
    const std::string left = UidsNotComing(FolderName ? FolderName : "", UidValidity, uids ? uids : "");
    if (left.empty()) return S_OK;
    store_->InQueue().Add(MakeFetchMessagesEntry(FolderName, UidValidity, FolderEntryID, left.c_str()));
    queued = true;
    return S_OK;
  });
  if (queued) WakeWorker();
  return hr;
}

// A folder listed again while its messages come (another look at it during a long download)
// finds them missing here still: a message whose fetch waits or is under way, or that waits in
// the output for the provider, comes once. Store lock held by the caller.
std::string CIMAPQueue::UidsNotComing(const std::string& folder, int validity, const std::string& uids) {
  std::optional<std::set<std::uint32_t>> asked = UidsOf(uids);
  if (!asked) return uids;
  const size_t before = asked->size();
  CDXlist in = store_->InQueue();
  for (std::uint32_t i : store_->InQueuePositions(InQueueIndex::kFetch, folder)) {
    try {
      CDXlist e = in.GetList(i);
      if (e.Count() < 5 || e.GetData(2).AsInt() != validity) continue;
      if (auto fetching = UidsOf(e.GetData(4).AsString()))
        for (std::uint32_t uid : *fetching) asked->erase(uid);
    } catch (...) {
      // An entry whose items cannot be read fetches nothing known.
    }
  }
  CDXlist out = store_->OutQueue();
  for (std::uint32_t i = 0; i < out.Count() && !asked->empty(); ++i) {
    try {
      CDXlist e = out.GetList(i);
      const int code = e.GetData(0).AsInt();
      // One named as left on the server is not coming: asked for again (a raised limit), it is
      // fetched.
      if ((code == DX_OUT_MESSAGE || code == DX_OUT_MESSAGE_BY_FILE) && e.Count() > 3 &&
          e.GetData(2).AsString() == folder)
        asked->erase(static_cast<std::uint32_t>(e.GetData(3).AsInt()));
    } catch (...) {
    }
  }
  if (asked->size() == before) return uids;
  std::string left;
  for (std::uint32_t uid : *asked) left += (left.empty() ? "" : ",") + std::to_string(uid);
  return left;
}
HRESULT CIMAPQueue::SetACL(const char* FolderName, const char* UserName, const char* ACL, VARIANT_BOOL remove,
                           const char* FolderEntryID) {
  return Guarded([&] { return Enqueue(MakeSetAclEntry(FolderName, UserName, ACL, remove, FolderEntryID)); });
}
HRESULT CIMAPQueue::DeleteUids(const char* FolderName, const char* uids, const char* MsgEntryID,
                               const char* FolderEntryID) {
  return Guarded([&] {
    return Enqueue(MakeDeleteUidsEntry(FolderName, uids, FolderEntryID, MsgEntryID, ToldValidity(FolderName)));
  });
}
HRESULT CIMAPQueue::SetFlagUnder(int UidValidity, int UID, const char* FolderName, const char* EntryID,
                                 const char* Flags, VARIANT_BOOL OnOff, const char* FolderEntryID) {
  return Guarded(
      [&] { return Enqueue(MakeSetFlagEntry(UID, FolderName, EntryID, Flags, OnOff, FolderEntryID, UidValidity)); });
}
HRESULT CIMAPQueue::DeleteUidsUnder(int UidValidity, const char* FolderName, const char* uids, const char* MsgEntryID,
                                    const char* FolderEntryID) {
  return Guarded([&] { return Enqueue(MakeDeleteUidsEntry(FolderName, uids, FolderEntryID, MsgEntryID, UidValidity)); });
}
HRESULT CIMAPQueue::SetFolderProp(const char* FolderName, QueuePropType type, const char* propValue) {
  return Guarded([&] { return Enqueue(MakeSetFolderPropEntry(FolderName, type, propValue)); });
}

HRESULT CIMAPQueue::GetACL(const char* FolderName, const char* FolderEntryID, int* Token) {
  return EnqueueWithToken(Token, [&](std::uint32_t t) { return MakeGetAclEntry(FolderName, t, FolderEntryID); });
}
HRESULT CIMAPQueue::GetFolderProp(const char* FolderName, QueuePropType type, int* Token) {
  return EnqueueWithToken(Token, [&](std::uint32_t t) { return MakeGetFolderPropEntry(FolderName, t, type); });
}

HRESULT CIMAPQueue::Append(const char* FolderName, const char* EntryID, const char* Contents, unsigned int size,
                           const char* FlagString, const char* FolderEntryID, int appendFlags, const char* submitTime) {
  if (store_ == nullptr) return E_UNEXPECTED;
  if (Contents == nullptr && size > 0) return E_POINTER;
  return Guarded([&] {
    if (size > kEntryBodyLimit) {
      HRESULT hr = AppendByFile([&](int fd) { return WriteAll(fd, Contents, size); }, FolderName, EntryID, FlagString,
                                FolderEntryID, appendFlags, submitTime);
      if (hr != S_FALSE) return hr;
      // No body file: the body goes into the entry.
    }
    return Enqueue(MakeAppendEntry(FolderName, EntryID, Contents, size, FlagString, FolderEntryID, appendFlags, submitTime));
  });
}

HRESULT CIMAPQueue::AppendFile(const char* FolderName, const char* EntryID, int body, unsigned int size,
                               const char* FlagString, const char* FolderEntryID, int appendFlags,
                               const char* submitTime) {
  if (store_ == nullptr) return E_UNEXPECTED;
  if (size > kEntryBodyLimit) {
    HRESULT hr = Guarded([&] {
      return AppendByFile([&](int fd) { return CopyFile(fd, body, size); }, FolderName, EntryID, FlagString,
                          FolderEntryID, appendFlags, submitTime);
    });
    if (hr != S_FALSE) return hr;
  }
  // Small, or no body file to be had: the body goes into the entry, as Append puts it.
  std::vector<char> bytes(size);
  if (ReadFromStart(body, bytes.data(), size) != 0) return STG_E_READFAULT;
  return Append(FolderName, EntryID, bytes.data(), size, FlagString, FolderEntryID, appendFlags, submitTime);
}

HRESULT CIMAPQueue::AppendByFile(const std::function<bool(int fd)>& fill, const char* FolderName, const char* EntryID,
                                 const char* FlagString, const char* FolderEntryID, int appendFlags,
                                 const char* submitTime) {
  const std::string path = store_->WriteBodyFile(fill);
  if (path.empty()) return S_FALSE;
  HRESULT hr = Guarded([&] {
    return Enqueue(MakeAppendByFileEntry(FolderName, EntryID, path, FlagString, FolderEntryID, appendFlags, submitTime));
  });
  if (FAILED(hr)) store_->RemoveBodyFile(path);
  return hr;
}

HRESULT CIMAPQueue::SetCredentials(const char* ServerName, const char* UserName, const char* Password, int LogonFlags,
                                   int type) {
  if (store_ == nullptr) return E_UNEXPECTED;
  if (type == 0) {
    // Through the gate like every direct call: the worker may be stopping.
    return WithWorker([&](QueueWorkerLink& worker) {
      return Guarded([&] {
        worker.SetImapCredentials(ServerName, UserName, Password, LogonFlags);
        return S_OK;
      });
    });
  }
  return Guarded([&] { return Enqueue(MakeSetCredentialsEntry(ServerName, UserName, Password, LogonFlags, type)); });
}

HRESULT CIMAPQueue::SendSmtp(const char* From, const char* toList, const char* Message, char** errorString,
                             QueueSmtpError* err) {
  if (store_ == nullptr || worker_ == nullptr) return E_UNEXPECTED;
  if (err == nullptr) return E_POINTER;
  WorkerGate::Use use(*gate_);
  if (!use) return E_UNEXPECTED;
  try {
    std::string text;
    QueueSmtpError result = worker_->SendSmtp(From, toList, Message, text);
    CoTaskMemPtr<char> copy;
    if (errorString) {
      copy.reset(CoTaskMemStrDup(text));
      if (!copy) throw std::bad_alloc();
    }
    *err = result;
    if (errorString) *errorString = copy.release();
  } catch (...) {
    *err = E_SMTP_UNKNOWN_ERROR;
    if (errorString) *errorString = nullptr;
  }
  return S_OK;
}

HRESULT CIMAPQueue::GetOutgoingQueueSize(int* pVal) {
  if (store_ == nullptr) return E_UNEXPECTED;
  if (pVal == nullptr) return E_POINTER;
  return Guarded([&] {
    StoreLock lock(store_->Lock());
    *pVal = static_cast<int>(store_->InQueue().Count());
    return S_OK;
  });
}

// The program binds the object itself; raw addresses from a client are never accepted.
HRESULT CIMAPQueue::SetStorage(unsigned int*, unsigned int*) { return store_ == nullptr ? E_UNEXPECTED : E_NOTIMPL; }

HRESULT CIMAPQueue::Peek(int Token, QueueOutCommand* Command, char** folder) {
  if (store_ == nullptr) return E_UNEXPECTED;
  if (Command == nullptr) return E_POINTER;
  return Guarded([&] {
    StoreLock lock(store_->Lock());
    CDXlist out = store_->OutQueue();
    const int i = FindToken(out, Token);
    if (i < 0) {
      *Command = DX_OUT_NOTHING;
      return S_OK;
    }
    CDXlist e = out.GetList(static_cast<std::uint32_t>(i));
    const std::int32_t code = e.GetData(0).AsInt();
    CoTaskMemPtr<char> name;
    if ((code == DX_OUT_MESSAGE || code == DX_OUT_MESSAGE_BY_FILE) && e.Count() > 2) name = Text(e.GetData(2));
    *Command = static_cast<QueueOutCommand>(code);
    if (folder) *folder = name.release();
    return S_OK;
  });
}

HRESULT CIMAPQueue::Pop(int Token, QueueOutCommand* Command, char** EntryID, char** FolderName, int* UID, char** misc,
                        char** msgBody, char** pVal) {
  return ReadOne(OutRead::Pop, Token, Command, EntryID, FolderName, UID, misc, msgBody, pVal);
}

HRESULT CIMAPQueue::PeekEntry(int Token, QueueOutCommand* Command, char** EntryID, char** FolderName, int* UID,
                              char** misc, char** msgBody, char** pVal) {
  return ReadOne(OutRead::PeekEntry, Token, Command, EntryID, FolderName, UID, misc, msgBody, pVal);
}

HRESULT CIMAPQueue::ReadOne(OutRead how, int Token, QueueOutCommand* Command, char** EntryID, char** FolderName,
                            int* UID, char** misc, char** msgBody, char** pVal) {
  if (store_ == nullptr) return E_UNEXPECTED;
  if (Command == nullptr) return E_POINTER;
  std::vector<OutEntryData> read;
  HRESULT hr = ReadEntries(how, Token, 0, 1, 0, BodyFileRule{}, read);
  if (read.empty()) {
    if (SUCCEEDED(hr)) *Command = DX_OUT_NOTHING;
    return hr;
  }
  *Command = read.front().command;
  if (SUCCEEDED(hr)) HandOutEntry(read.front(), EntryID, FolderName, UID, misc, msgBody, pVal);
  return hr;
}

HRESULT CIMAPQueue::PeekEntries(int Token, unsigned int Handled, int MaxCount, unsigned int MaxBytes, int* Count,
                                QueueOutEntry** Entries) {
  if (store_ == nullptr) return E_UNEXPECTED;
  if (MaxCount > 0 && (Count == nullptr || Entries == nullptr)) return E_POINTER;
  if (Count) *Count = 0;
  if (Entries) *Entries = nullptr;
  std::vector<OutEntryData> read;
  HRESULT hr = ReadEntries(OutRead::PeekEntries, Token, Handled, MaxCount, MaxBytes, BodyFileRule{}, read);
  if (FAILED(hr) || read.empty()) return hr;
  return HandOutEntries(read, Count, Entries);
}

unsigned int CIMAPQueue::NextHandle() {
  if (nextHandle_ == 0) {
    // Handles of an earlier program instance must not name this one's entries.
    std::random_device random;
    nextHandle_ = random();
  }
  if (++nextHandle_ == 0) ++nextHandle_;
  return nextHandle_;
}

void CIMAPQueue::Acknowledge(CDXlist& out, int token, unsigned int handled, std::vector<std::string>& removedFiles) {
  auto held = handedOut_.find(token);
  if (held == handedOut_.end()) return;
  const Batch batch = std::move(held->second);
  handedOut_.erase(held);
  // After a reset the offsets may name entries that came later.
  if (handled == 0 || batch.generation != store_->Generation()) return;
  auto last = std::find_if(batch.entries.begin(), batch.entries.end(),
                           [&](const HandedOut& h) { return h.handle == handled; });
  if (last == batch.entries.end()) return;
  std::unordered_set<std::uint64_t> offsets;
  for (auto it = batch.entries.begin(); it <= last; ++it) offsets.insert(it->offset);
  // Chunks are not reused while the queue holds anything: an offset still listed is the entry
  // handed out (unless another reader took it meanwhile, and then it is simply not found).
  std::vector<std::uint32_t> positions;
  for (std::uint32_t i = 0; i < out.Count() && !offsets.empty(); ++i) {
    if (offsets.erase(out.GetList(i).Chunk().offset)) positions.push_back(i);
  }
  for (auto p = positions.rbegin(); p != positions.rend(); ++p) {
    CDXlist e = out.GetList(*p);
    std::string bodyFile;
    if (e.Count() > 5 && e.GetData(0).AsInt() == DX_OUT_MESSAGE_BY_FILE) bodyFile = e.GetData(5).AsString();
    TakenIn(e);
    out.Remove(*p);
    if (!bodyFile.empty()) removedFiles.push_back(std::move(bodyFile));
  }
}

// Entries that can never be served (damaged, body file gone) leave the queue whether the
// caller pops or peeks, since they would stand before every later answer.
HRESULT CIMAPQueue::ReadEntries(OutRead how, int token, unsigned int handled, int maxCount, std::uint64_t maxBytes,
                                const BodyFileRule& rule, std::vector<OutEntryData>& result) {
  if (store_ == nullptr) return E_UNEXPECTED;
  result.clear();
  std::vector<std::string> removedFiles;  // of entries that left the queue
  HRESULT hr = Guarded([&] {
    StoreLock lock(store_->Lock());
    CDXlist out = store_->OutQueue();
    const bool batch = how == OutRead::PeekEntries;
    if (batch) {
      Acknowledge(out, token, handled, removedFiles);
      if (maxCount <= 0) return S_OK;
    }
    Batch* handed = nullptr;
    if (batch) {
      handed = &handedOut_[token];
      handed->generation = store_->Generation();
    }
    std::uint64_t bytes = 0, inMemory = 0;
    std::size_t files = 0;
    for (std::uint32_t i = 0; i < out.Count();) {
      CDXlist e = out.GetList(i);
      if (!HasToken(e, token)) {
        ++i;
        continue;
      }
      const bool first = result.empty();
      std::int32_t code = e.GetData(0).AsInt();
      if (!EnoughItems(code, e.Count())) {
        // Nothing can ever read it, and it would stand before every later answer.
        out.Remove(i);
        StoreDiagnostic("Dropped a damaged output entry with code " + std::to_string(code));
        if (!batch) return E_FAIL;
        continue;
      }
      OutEntryData r;
      std::string bodyPath;
      std::uint64_t bodySize = 0;
      if (code == DX_OUT_MESSAGE_BY_FILE) {
        bodyPath = e.GetData(5).AsString();
        int error = 0;
        FileDescriptor file = OpenBodyFile(bodyPath, &bodySize, &error);
        bool read = static_cast<bool>(file);
        const bool asFile = bodySize > rule.above;
        if (read && !first) {
          // Measured before anything is read.
          const std::uint64_t weight = EntryBytes(e, bodySize);
          if (bytes + weight > maxBytes) break;
          if (asFile ? files >= rule.most : inMemory + weight > rule.inMemory) break;
        }
        if (read && !asFile) {
          r.bodyText = ReadBodyFile(file.get(), bodySize, &error);
          file.reset();
          read = static_cast<bool>(r.bodyText);
        }
        if (!read) {
          // Answered when it stands first: a later entry waits for the next answer.
          if (!first) break;
          r.command = static_cast<QueueOutCommand>(code);
          if (error == ENOENT) {
            // The message is gone for good; its entry would block every later answer.
            out.Remove(i);
            result.push_back(std::move(r));
            return kBodyFileMissing;
          }
          if (++unreadable_[bodyPath] < kBodyFileReadTries) {
            result.push_back(std::move(r));
            return kBodyFileUnreadable;  // kept for a later try
          }
          // It will not be read: an error takes the entry's place, so that the store provider
          // learns of the lost message and the answers behind it flow.
          unreadable_.erase(bodyPath);
          out.Add(MakeOutGeneralErrorEntry(0, e.GetData(2).AsString().c_str(), E_IMAP_GENERAL_ERROR,
                                           "The message body file cannot be read", DX_IN_FETCH_MESSAGES,
                                           e.GetData(6).AsString().c_str()),
                  static_cast<int>(i));
          out.Remove(i + 1);
          e = out.GetList(i);
          code = DX_OUT_GENERAL_ERROR;
          bodyPath.clear();
          bodySize = 0;
        } else {
          unreadable_.erase(bodyPath);
          r.bodySize = bodySize;
          if (file) ++files;
          r.bodyFile = std::move(file);
        }
      }
      const std::uint64_t weight = EntryBytes(e, bodySize);
      const std::uint64_t memory = r.bodyFile ? weight - bodySize : weight;
      if (!first && (bytes + weight > maxBytes || inMemory + memory > rule.inMemory)) break;
      bytes += weight;
      inMemory += memory;
      Decode(e, code, r);
      r.command = static_cast<QueueOutCommand>(code);
      if (how == OutRead::Pop) {
        TakenIn(e);
        out.Remove(i);
        if (!bodyPath.empty()) removedFiles.push_back(std::move(bodyPath));
      }
      if (batch) {
        r.handle = NextHandle();
        handed->entries.push_back({r.handle, e.Chunk().offset});
      }
      result.push_back(std::move(r));
      if (!batch || result.size() >= static_cast<std::size_t>(maxCount)) break;
      ++i;
    }
    return S_OK;
  });
  // A body file goes only after its entry has left the queue, and only when it is one of the
  // store's own: a damaged or altered entry may name any file.
  for (const std::string& path : removedFiles) store_->RemoveBodyFile(path);
  return hr;
}

// The synchronous folder operations open a connection of their own through the worker.
namespace {

// Hands the answer text to the caller as a CoTaskMemAlloc'd copy.
HRESULT DirectText(HRESULT hr, const std::string& text, char** out) {
  if (out == nullptr) return E_POINTER;
  CoTaskMemPtr<char> copy(CoTaskMemStrDup(text));
  if (!copy) return E_OUTOFMEMORY;
  *out = copy.release();
  return hr;
}

}  // namespace

HRESULT CIMAPQueue::SetACLDirect(const char* FolderName, const char* UserName, const char* ACL, VARIANT_BOOL remove) {
  return WithWorker([&](QueueWorkerLink& worker) {
    return Guarded([&] { return worker.SetAclDirect(FolderName, UserName, ACL, (remove & 0xFFFF) != 0); });
  });
}
HRESULT CIMAPQueue::SubscribeDirect(const char* FolderName) {
  return WithWorker([&](QueueWorkerLink& worker) { return Guarded([&] { return worker.SubscribeDirect(FolderName, true); }); });
}
HRESULT CIMAPQueue::UnsubscribeDirect(const char* FolderName) {
  return WithWorker(
      [&](QueueWorkerLink& worker) { return Guarded([&] { return worker.SubscribeDirect(FolderName, false); }); });
}
HRESULT CIMAPQueue::GetFolderCount(const char* FolderEntryID, int* Count) {
  return WithWorker([&](QueueWorkerLink& worker) {
    if (Count == nullptr) return E_POINTER;
    return Guarded([&] {
      *Count = worker.FolderCount(FolderEntryID ? FolderEntryID : "");
      return S_OK;
    });
  });
}
HRESULT CIMAPQueue::GetConnectionState(int* State, int* OfflineSeconds, int* Unreachable, int* Changes,
                                       char** LastError) {
  return WithWorker([&](QueueWorkerLink& worker) {
    if (State == nullptr || OfflineSeconds == nullptr || Unreachable == nullptr || Changes == nullptr ||
        LastError == nullptr)
      return E_POINTER;
    return Guarded([&] {
      std::string text;
      int state = -1, seconds = 0, unreachable = 0;
      HRESULT hr = worker.ConnectionState(state, seconds, unreachable, text);
      if (FAILED(hr)) return hr;
      *State = state;
      *OfflineSeconds = seconds;
      *Unreachable = unreachable;
      *Changes = worker.QueuedChanges();
      return DirectText(hr, text, LastError);
    });
  });
}
HRESULT CIMAPQueue::GetBytesMoved(unsigned int* Moved) {
  return WithWorker([&](QueueWorkerLink& worker) {
    if (Moved == nullptr) return E_POINTER;
    *Moved = static_cast<unsigned int>(worker.BytesMoved());
    return S_OK;
  });
}
HRESULT CIMAPQueue::GetSmtpWait(QueueSmtpStep* Step, int* Seconds, int* Limit, char** Server) {
  return WithWorker([&](QueueWorkerLink& worker) {
    if (Step == nullptr || Seconds == nullptr || Limit == nullptr || Server == nullptr) return E_POINTER;
    return Guarded([&] {
      QueueWorkerLink::SmtpWait wait = worker.SmtpWaiting();
      *Step = wait.step;
      *Seconds = wait.seconds;
      *Limit = wait.limit;
      return DirectText(S_OK, wait.server, Server);
    });
  });
}
HRESULT CIMAPQueue::GetACLDirect(const char* FolderName, char** acls) {
  return WithWorker([&](QueueWorkerLink& worker) {
    if (acls == nullptr) return E_POINTER;
    return Guarded([&] {
      std::string text;
      HRESULT hr = worker.GetAclDirect(FolderName, text);
      return FAILED(hr) ? hr : DirectText(hr, text, acls);
    });
  });
}
HRESULT CIMAPQueue::GetFolderStatusDirect(char** statusString) {
  return WithWorker([&](QueueWorkerLink& worker) {
    if (statusString == nullptr) return E_POINTER;
    return Guarded([&] {
      std::string text;
      HRESULT hr = worker.GetFolderStatusDirect(false, false, text);
      return FAILED(hr) ? hr : DirectText(hr, text, statusString);
    });
  });
}
HRESULT CIMAPQueue::GetFolderStatusHierarchical(int Flags) {
  return Guarded([&] {
    return EnqueueUnlessWaiting(MakeFolderListEntry(Flags), std::nullopt, [&](const CDXlist& e) {
      return e.Count() >= 2 && e.GetData(0).AsInt() == DX_IN_FOLDER_LIST && e.GetData(1).AsInt() == Flags;
    });
  });
}
HRESULT CIMAPQueue::GetFolderStatusHierarchicalDirect(VARIANT_BOOL quick, char** statusString) {
  return WithWorker([&](QueueWorkerLink& worker) {
    if (statusString == nullptr) return E_POINTER;
    return Guarded([&] {
      std::string text;
      HRESULT hr = worker.GetFolderStatusDirect(true, quick != 0, text);
      return FAILED(hr) ? hr : DirectText(hr, text, statusString);
    });
  });
}
