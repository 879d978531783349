#include "queue/IMAPQueue.h"

#include "platform/com/taskmem.h"
#include "platform/win/privatefiles.h"
#include "queue/FileStreamBuffer.h"
#include "queue/QueueEntries.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <new>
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

// Writes a body file completely; false (and no file left behind) when that fails.
bool WriteBodyFile(const std::string& path, const char* data, std::size_t size) {
  int fd = OpenPrivateFile(path, O_WRONLY | O_EXCL);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  bool ok = done == size;
  if (::close(fd) != 0) ok = false;
  if (!ok) ::unlink(path.c_str());
  return ok;
}

// The whole body file followed by a zero byte, in task memory; null with *error set when it
// cannot be read.
CoTaskMemPtr<char> ReadBodyFile(const std::string& path, int* error) {
  FileStreamBuffer file;
  if (file.open(path) != 0) {
    *error = errno ? errno : EIO;
    return nullptr;
  }
  const std::int64_t size = file.size();
  CoTaskMemPtr<char> out(static_cast<char*>(CoTaskMemAlloc(static_cast<SIZE_T>(size) + 1)));
  if (!out) {
    *error = ENOMEM;
    return nullptr;
  }
  if (size > 0 && file.read(out.get(), size) != size) {
    *error = EIO;
    return nullptr;
  }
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

// The out-parameters of one decoded entry, handed over only once the entry is gone.
struct Decoded {
  bool entryId = false, folder = false, uid = false, misc = false, body = false, val = false;
  CoTaskMemPtr<char> entryIdText, folderText, miscText, bodyText, valText;
  int uidValue = 0;
};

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
    {DX_OUT_GENERAL_ERROR, 6, 2, 3, 5, kBlank, 4},  // misc: the failed code as decimal text
    {DX_OUT_MESSAGE_BY_FILE, 6, 2, 3, 4, 5, kNull},  // body: the content of the file item 5 names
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

void Decode(const CDXlist& e, std::int32_t code, Decoded& d) {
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
    d.miscText.reset(CoTaskMemStrDup(number));
    if (!d.miscText) throw std::bad_alloc();
  } else {
    DecodeText(e, row->misc, d.misc, d.miscText);
  }
  d.body = row->body != kBlank;
  if (code == DX_OUT_MESSAGE) d.bodyText = BytesWithZero(e.GetData(5));
}

// The position of the first output entry carrying the token, or -1.
int FindToken(const CDXlist& out, int token) {
  for (std::uint32_t i = 0; i < out.Count(); ++i) {
    CDXlist e = out.GetList(i);
    if (e.Count() >= 2 && e.GetData(1).AsInt() == token) return static_cast<int>(i);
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
  return Guarded([&] { return Enqueue(MakeSyncInFolderEntry(FolderName, LastSeen, UidValidity, Now, FolderEntryID)); });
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
  return Guarded([&] { return Enqueue(MakeSetFlagEntry(UID, FolderName, EntryID, Flags, OnOff, FolderEntryID)); });
}
HRESULT CIMAPQueue::FetchMessages(const char* FolderName, int UidValidity, const char* FolderEntryID, const char* uids) {
  return Guarded([&] { return Enqueue(MakeFetchMessagesEntry(FolderName, UidValidity, FolderEntryID, uids)); });
}
HRESULT CIMAPQueue::SetACL(const char* FolderName, const char* UserName, const char* ACL, VARIANT_BOOL remove,
                           const char* FolderEntryID) {
  return Guarded([&] { return Enqueue(MakeSetAclEntry(FolderName, UserName, ACL, remove, FolderEntryID)); });
}
HRESULT CIMAPQueue::DeleteUids(const char* FolderName, const char* uids, const char* MsgEntryID,
                               const char* FolderEntryID) {
  return Guarded([&] { return Enqueue(MakeDeleteUidsEntry(FolderName, uids, FolderEntryID, MsgEntryID)); });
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
      std::string path;
      {
        StoreLock lock(store_->Lock());
        if (store_->IsOpen()) path = store_->NewBodyFileName();
      }
      if (!path.empty() && WriteBodyFile(path, Contents, size)) {
        HRESULT hr = Guarded([&] {
          return Enqueue(MakeAppendByFileEntry(FolderName, EntryID, path, FlagString, FolderEntryID, appendFlags, submitTime));
        });
        if (FAILED(hr)) store_->RemoveBodyFile(path);
        return hr;
      }
      // No body file: the body goes into the entry.
    }
    return Enqueue(MakeAppendEntry(FolderName, EntryID, Contents, size, FlagString, FolderEntryID, appendFlags, submitTime));
  });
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
  return TakeEntry(Token, true, Command, EntryID, FolderName, UID, misc, msgBody, pVal);
}

HRESULT CIMAPQueue::PeekEntry(int Token, QueueOutCommand* Command, char** EntryID, char** FolderName, int* UID,
                              char** misc, char** msgBody, char** pVal) {
  return TakeEntry(Token, false, Command, EntryID, FolderName, UID, misc, msgBody, pVal);
}

// Entries that can never be served (damaged, body file gone) leave the queue whether the
// caller pops or peeks, since they would stand before every later answer.
HRESULT CIMAPQueue::TakeEntry(int Token, bool remove, QueueOutCommand* Command, char** EntryID, char** FolderName,
                              int* UID, char** misc, char** msgBody, char** pVal) {
  if (store_ == nullptr) return E_UNEXPECTED;
  if (Command == nullptr) return E_POINTER;
  std::string bodyFile;
  HRESULT hr = Guarded([&] {
    StoreLock lock(store_->Lock());
    CDXlist out = store_->OutQueue();
    const int i = FindToken(out, Token);
    if (i < 0) {
      *Command = DX_OUT_NOTHING;
      return S_OK;
    }
    const auto index = static_cast<std::uint32_t>(i);
    CDXlist e = out.GetList(index);
    std::int32_t code = e.GetData(0).AsInt();
    if (!EnoughItems(code, e.Count())) {
      // Nothing can ever read it, and it would stand before every later answer.
      out.Remove(index);
      StoreDiagnostic("Dropped a damaged output entry with code " + std::to_string(code));
      return E_FAIL;
    }
    Decoded d;
    if (code == DX_OUT_MESSAGE_BY_FILE) {
      bodyFile = e.GetData(5).AsString();
      int error = 0;
      d.bodyText = ReadBodyFile(bodyFile, &error);
      if (!d.bodyText) {
        *Command = static_cast<QueueOutCommand>(code);
        if (error == ENOENT) {
          // The message is gone for good; its entry would block every later answer.
          out.Remove(index);
          bodyFile.clear();
          return kBodyFileMissing;
        }
        if (++unreadable_[bodyFile] < kBodyFileReadTries) {
          bodyFile.clear();
          return kBodyFileUnreadable;  // kept for a later try
        }
        // It will not be read: an error takes the entry's place, so that the store provider
        // learns of the lost message and the answers behind it flow.
        unreadable_.erase(bodyFile);
        out.Add(MakeOutGeneralErrorEntry(0, e.GetData(2).AsString().c_str(), E_IMAP_GENERAL_ERROR,
                                         "The message body file cannot be read", DX_IN_FETCH_MESSAGES,
                                         e.GetData(6).AsString().c_str()),
                static_cast<int>(index));
        out.Remove(index + 1);
        e = out.GetList(index);
        code = DX_OUT_GENERAL_ERROR;
      } else {
        unreadable_.erase(bodyFile);
      }
    }
    Decode(e, code, d);
    if (remove) {
      out.Remove(index);
    } else {
      bodyFile.clear();  // the body file stays with its entry
    }
    // The entry is gone (or stays, for a peek): only now are its items handed out.
    *Command = static_cast<QueueOutCommand>(code);
    if (d.entryId && EntryID) *EntryID = d.entryIdText.release();
    if (d.folder && FolderName) *FolderName = d.folderText.release();
    if (d.uid && UID) *UID = d.uidValue;
    if (d.misc && misc) *misc = d.miscText.release();
    if (d.body && msgBody) *msgBody = d.bodyText.release();
    if (d.val && pVal) *pVal = d.valText.release();
    return S_OK;
  });
  // The body file goes only after its entry has left the queue, and only when it is one of
  // the store's own: a damaged or altered entry may name any file.
  if (hr == S_OK && !bodyFile.empty()) store_->RemoveBodyFile(bodyFile);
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
