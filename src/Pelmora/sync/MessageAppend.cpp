// The append of a saved message: the whole message goes to the server as a fresh copy, and
// the server's older copies (the UIDs the local message carried) go once the new copy's UID
// has come (UidsAndFlags.cpp), so that the server never holds none.
//
// The save itself marks the message as waiting (PR_IMAPSTORE_UPLOAD_STATE), in the same
// transaction of the local store; the mark turns into "handed" once the queue program has the
// append. A process that ends in between leaves the mark, and the next logon hands the message
// on. The message is converted first: only a complete, non-empty text is queued, so a message
// that cannot be converted leaves the server as it was.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>

#include "MapiWrapper/MapiException.h"
#include "MapiWrapper/MapiPtrs.h"
#include "Pelmora/base/StoreProps.h"
#include "Pelmora/base/Trace.h"
#include "Pelmora/conversion/MailMAPI.h"
#include "Pelmora/sync/HelpFunctions.h"
#include "Pelmora/sync/SyncEngine.h"
#include "imapclient/ImapDate.h"
#include "mail/Message.h"
#include "platform/mapi/mapicode.h"
#include "platform/mapi/mapiguid.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"
#include "platform/pst/pst.h"
#include "platform/com/comobject.h"
#include "platform/com/memstream.h"
#include "platform/win/ascii.h"
#include "queue/contract/QueueEntryFiles.h"
#include "queue/proxy/QueueProxy.h"

namespace {

constexpr LONG kRepliedIcon = 0x105;

void Check(HRESULT hr) {
  if (FAILED(hr)) throw CMAPIException(hr, nullptr);
}

// The message text goes into a memory file as it is written, sealed once whole: the queue
// program takes the file itself, so a large text is never whole in this process's memory.
class MemoryFileSink : public mimepp::Sink {
 public:
  MemoryFileSink() : fd_(::memfd_create("arvolin-append", MFD_CLOEXEC | MFD_ALLOW_SEALING)) {}
  MemoryFileSink(const MemoryFileSink&) = delete;
  MemoryFileSink& operator=(const MemoryFileSink&) = delete;
  ~MemoryFileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }

  void write(std::string_view bytes) override {
    while (ok_ && !bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      ok_ = n > 0;
      if (ok_) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        size_ += static_cast<std::uint64_t>(n);
      }
    }
  }
  // False when the file could not be made, written or sealed; also when the text outgrew what
  // one append carries.
  bool Finish() {
    ok_ = ok_ && fd_ >= 0 && size_ <= std::numeric_limits<unsigned>::max() &&
          ::fcntl(fd_, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0;
    return ok_;
  }
  std::uint64_t Size() const { return size_; }
  int Descriptor() const { return fd_; }
  // Empty again, for a text written anew after a failed one.
  void Reset() {
    ok_ = fd_ >= 0 && ::ftruncate(fd_, 0) == 0 && ::lseek(fd_, 0, SEEK_SET) == 0;
    size_ = 0;
  }
  bool ReadAll(std::string& out) const {
    out.resize(static_cast<std::size_t>(size_));
    for (std::uint64_t done = 0; done < size_;) {
      ssize_t n = ::pread(fd_, out.data() + done, static_cast<std::size_t>(size_ - done), static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::uint64_t>(n);
    }
    return true;
  }

 private:
  int fd_;
  bool ok_ = fd_ >= 0;
  std::uint64_t size_ = 0;
};

// The mail client's converter writes its text into the append's file through this: the property
// header fields stand first, and the text's own fields of the system's (those an earlier copy of
// the message carried) are left out, so that each field is there once.
class ConverterText final : public ComObject<IStream> {
 public:
  ConverterText(MemoryFileSink& file, std::string propertyHeaders)
      : file_(file), pending_(std::move(propertyHeaders)) {}

  HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
    if (pcbWritten) *pcbWritten = 0;
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    if (!pending_.empty()) {
      file_.write(pending_);
      pending_.clear();
    }
    std::string_view bytes(static_cast<const char*>(pv), cb);
    while (inHeader_ && !bytes.empty()) {
      const size_t end = bytes.find('\n');
      line_.append(bytes.substr(0, end == std::string_view::npos ? bytes.size() : end + 1));
      bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
      if (end != std::string_view::npos) TakeLine();
    }
    if (!bytes.empty()) file_.write(bytes);
    received_ += cb;
    if (pcbWritten) *pcbWritten = cb;
    return S_OK;
  }
  HRESULT Read(void*, ULONG, ULONG* pcbRead) override {
    if (pcbRead) *pcbRead = 0;
    return STG_E_ACCESSDENIED;
  }
  HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPos) override {
    // Only where the next byte goes can be asked.
    const bool here = (origin == STREAM_SEEK_CUR || origin == STREAM_SEEK_END) && move.QuadPart == 0;
    if (!here && !(origin == STREAM_SEEK_SET && static_cast<std::uint64_t>(move.QuadPart) == received_))
      return STG_E_INVALIDFUNCTION;
    if (newPos) newPos->QuadPart = received_;
    return S_OK;
  }
  HRESULT SetSize(ULARGE_INTEGER) override { return STG_E_INVALIDFUNCTION; }
  HRESULT CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
  HRESULT Commit(DWORD) override { return S_OK; }
  HRESULT Revert() override { return S_OK; }
  HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT Stat(STATSTG* st, DWORD flags) override { return StreamStat(st, flags, received_, STGM_WRITE); }
  HRESULT Clone(IStream** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }

 private:
  void TakeLine() {
    const bool empty = line_ == "\r\n" || line_ == "\n";
    const bool continued = !line_.empty() && (line_[0] == ' ' || line_[0] == '\t');
    if (!continued) dropping_ = AsciiStartsWithNoCase(line_, "x-arvo-") || AsciiStartsWithNoCase(line_, "x-arvo_");
    if (!dropping_ || empty) file_.write(line_);
    if (empty) inHeader_ = false;
    line_.clear();
  }

  MemoryFileSink& file_;
  std::string pending_;
  std::string line_;
  bool inHeader_ = true;
  bool dropping_ = false;
  std::uint64_t received_ = 0;
};

void Trace(const std::string& folder, const char* what, HRESULT hr) {
  char line[512];
  std::snprintf(line, sizeof line, "AppendMessage: a message of %s %s (0x%08X); nothing was queued", folder.c_str(),
                what, static_cast<unsigned>(hr));
  TraceToServerWindow(line);
}

CSyncEngine::SaveFolder FolderOf(IMsgStore* inner, IMessagePtr& msg) {
  CSyncEngine::SaveFolder read;
  read.id = msg.GetBinaryProp(PR_PARENT_ENTRYID);
  IMAPIPropPtr opened = IMsgStorePtr(inner).OpenEntry(read.id.AsSBinary());
  IMAPIFolderPtr folder(static_cast<IMAPIFolder*>(opened.get()));
  read.mirrored = SavesGoToServer(folder.get(), &read.folderClass);
  read.folder = ComPtr<IMAPIFolder>(folder.get());
  return read;
}

std::vector<BYTE> BytesOf(const CMapiBinary& b) { return std::vector<BYTE>(b.lpb, b.lpb + b.cb); }

// The message's upload state as the file holds it. Read without opening the message where the
// store allows it: an opened message would hold a large body a second time.
LONG StoredUploadState(IMsgStore* inner, const CMapiBinary& entryId) {
  ComPtr<ILocalStoreRead> reader;
  if (SUCCEEDED(inner->QueryInterface(IID_ILocalStoreRead, reader.OutVoid())) && reader) {
    SizedSPropTagArray(1, tags) = {1, {PR_IMAPSTORE_UPLOAD_STATE}};
    ULONG count = 0;
    LPSPropValue values = nullptr;
    HRESULT hr = reader->GetStoredProps(entryId.cb, reinterpret_cast<LPENTRYID>(entryId.lpb),
                                        reinterpret_cast<LPSPropTagArray>(&tags), 0, &count, &values);
    CMapiBuffer hold(values);
    if (hr == MAPI_E_NOT_FOUND) Check(MAPI_E_NOT_FOUND);
    if (SUCCEEDED(hr)) return count == 1 && values[0].ulPropTag == PR_IMAPSTORE_UPLOAD_STATE ? values[0].Value.l : 0;
  }
  IMAPIPropPtr stored = IMsgStorePtr(inner).OpenEntry(entryId.AsSBinary());
  return stored.GetLongPropNoThrow(PR_IMAPSTORE_UPLOAD_STATE);
}

}  // namespace

void AddUidToSet(std::string& set, LONG uid) {
  const std::string text = std::to_string(static_cast<ULONG>(uid));
  size_t at = 0;
  while (at <= set.size()) {
    const size_t end = std::min(set.find(',', at), set.size());
    if (set.compare(at, end - at, text) == 0) return;
    at = end + 1;
  }
  if (!set.empty()) set += ',';
  set += text;
}

bool CSyncEngine::PrepareSave(IMessage* message, SaveFolder* read, bool whenBack) {
  IMsgStore* inner = host_.InnerStore();
  if (!message || !inner) return false;
  try {
    IMessagePtr msg(message);
    SaveFolder folder = FolderOf(inner, msg);
    const bool mirrored = folder.mirrored || (whenBack && SavesGoToServer(folder.folder.get(), nullptr, true));
    if (read) *read = std::move(folder);
    if (!mirrored) return false;
    const LONG state = msg.GetLongPropNoThrow(PR_IMAPSTORE_UPLOAD_STATE);
    // A new message takes its entry ID now: the save is known as this process's before the
    // store holds it.
    std::vector<BYTE> id = BytesOf(msg.GetBinaryProp(PR_ENTRYID));
    bool counted = false;
    {
      std::lock_guard<std::mutex> hold(waitingLock_);
      // The store says so before the first mark of the logon is written: a process that ends
      // after a save finds its way to it at the next logon.
      if (storeSaysWaiting_ != 1) {
        SPropValue v{};
        v.ulPropTag = PR_IMAPSTORE_UPLOADS_WAITING;
        v.Value.l = 1;
        Check(HrSetOneProp(inner, &v));
        storeSaysWaiting_ = 1;
      }
      // A mark found on the message (an ended process's, or this one's) was counted when made:
      // only what this process counted is uncounted when it is handed on.
      if (!(state & UPLOAD_WAITING)) {
        ++unhanded_;
        counted_.insert(std::move(id));
        counted = true;
      }
    }
    msg.SetLongProp(PR_IMAPSTORE_UPLOAD_STATE, state | UPLOAD_WAITING);
    const auto saves = static_cast<ULONG>(msg.GetLongPropNoThrow(PR_IMAPSTORE_UPLOAD_SAVES));
    msg.SetLongProp(PR_IMAPSTORE_UPLOAD_SAVES, static_cast<LONG>(saves + 1));
    const LONG uid = msg.GetNamedLongProp(KTAGUID, PT_LONG, 0);
    if (uid != 0) {
      // The server copy stays until the new one is there; the message waits for that one's UID.
      std::string old = msg.GetStringPropNoThrow(PR_IMAPSTORE_OLD_UIDS);
      AddUidToSet(old, uid);
      msg.SetStringProp(PR_IMAPSTORE_OLD_UIDS, old.c_str());
      Check(msg.DeleteNamedProp(KTAGUID, PT_LONG));
    }
    return counted;
  } catch (...) {
    // Unmarked, the save is found by its handing on alone, not by a later logon.
    TraceCaught("PrepareSave");
  }
  return false;
}

void CSyncEngine::SaveDone(IMessage* message, bool counted, bool saved) {
  if (!counted || saved || !message) return;
  // Nothing was saved: nothing waits.
  try {
    std::vector<BYTE> id = BytesOf(IMessagePtr(message).GetBinaryProp(PR_ENTRYID));
    std::lock_guard<std::mutex> hold(waitingLock_);
    UncountLocked(id);
  } catch (...) {
    TraceCaught("SaveDone");
  }
}

// Under waitingLock_: the save of id is off this process's hands.
void CSyncEngine::UncountLocked(const std::vector<BYTE>& id) {
  waitingSaves_.erase(id);
  if (counted_.erase(id) && unhanded_ > 0) --unhanded_;
}

void CSyncEngine::ClearWaitingMarkIfDone() {
  std::lock_guard<std::mutex> hold(waitingLock_);
  IMsgStore* inner = host_.InnerStore();
  if (!inner || !earlierHandedOn_ || unhanded_ != 0 || !waitingSaves_.empty() || storeSaysWaiting_ == 0) return;
  SPropValue v{};
  v.ulPropTag = PR_IMAPSTORE_UPLOADS_WAITING;
  v.Value.l = 0;
  if (SUCCEEDED(HrSetOneProp(inner, &v))) storeSaysWaiting_ = 0;
}

CSyncEngine::HandingClaim::~HandingClaim() {
  if (!engine_) return;
  std::lock_guard<std::mutex> hold(engine_->waitingLock_);
  engine_->handing_.erase(id_);
}

std::optional<CSyncEngine::HandingClaim> CSyncEngine::ClaimHanding(const std::vector<BYTE>& id, bool resumed) {
  std::lock_guard<std::mutex> hold(waitingLock_);
  if (handing_.insert(id).second) return HandingClaim(this, id);
  if (resumed) return std::nullopt;
  return HandingClaim(nullptr, id);
}

void CSyncEngine::MarkHanded(IMessage* message, const CMapiBinary& entryId, bool read, LONG saves) {
  ComPtr<IMessage> object(message);
  for (int attempt = 0; attempt < 3 && object; ++attempt) {
    try {
      IMessagePtr m(object.get());
      const LONG state = m.GetLongPropNoThrow(PR_IMAPSTORE_UPLOAD_STATE);
      // Opened anew, the message may have its UID already: then no append is under way.
      const bool answered = attempt > 0 && m.GetNamedLongProp(KTAGUID, PT_LONG, 0) != 0 &&
                            m.GetStringPropNoThrow(PR_IMAPSTORE_OLD_UIDS).empty();
      // Saved again since the text was taken: that save's mark is its own hand-over's to clear.
      const bool newer = m.GetLongPropNoThrow(PR_IMAPSTORE_UPLOAD_SAVES) != saves;
      const LONG handed = answered ? 0 : UPLOAD_HANDED | (read ? UPLOAD_HANDED_READ : 0);
      m.SetLongProp(PR_IMAPSTORE_UPLOAD_STATE, newer ? state | (handed & UPLOAD_HANDED)
                                                     : (state & ~(UPLOAD_WAITING | UPLOAD_HANDED_READ)) | handed);
      const HRESULT hr = object->SaveChanges(KEEP_OPEN_READWRITE);
      if (SUCCEEDED(hr)) {
        if (newer) return;
        std::lock_guard<std::mutex> hold(waitingLock_);
        UncountLocked(BytesOf(entryId));
        return;
      }
      // Changed since (the UID came meanwhile): the mark moves on the message as it is now.
      if (hr != MAPI_E_OBJECT_CHANGED) return;
      IMAPIPropPtr fresh = IMsgStorePtr(host_.InnerStore()).OpenEntry(entryId.AsSBinary());
      object = ComPtr<IMessage>(static_cast<IMessage*>(fresh.get()));
    } catch (...) {
      TraceCaught("MarkHanded");
      return;
    }
  }
}

void CSyncEngine::KeepServerCopy(IMessage* message) {
  try {
    IMessagePtr msg(message);
    std::string old = msg.GetStringPropNoThrow(PR_IMAPSTORE_OLD_UIDS);
    if (old.empty() || msg.GetNamedLongProp(KTAGUID, PT_LONG, 0) != 0) return;
    // The newest of the older copies (the last in the set) is the one the message had.
    const size_t comma = old.rfind(',');
    const LONG uid = static_cast<LONG>(std::strtoul(old.c_str() + (comma == std::string::npos ? 0 : comma + 1), nullptr, 10));
    old.resize(comma == std::string::npos ? 0 : comma);
    msg.SetNamedProp(KTAGUID, PT_LONG, uid);
    if (old.empty())
      msg.DeleteProp(PR_IMAPSTORE_OLD_UIDS);
    else
      msg.SetStringProp(PR_IMAPSTORE_OLD_UIDS, old.c_str());
    message->SaveChanges(KEEP_OPEN_READWRITE);
  } catch (...) {
    TraceCaught("KeepServerCopy");
  }
}

bool CSyncEngine::AppendMessage(IMessage* message, bool resumed, const SaveFolder* known) {
  if (!message) return true;
  ComPtr<IMessage> hold(message);
  IMsgStore* inner = host_.InnerStore();
  if (!inner) return false;
  std::vector<BYTE> id;
  QueueWork work{WorkKind::Append};
  try {
    IMessagePtr msg(message);
    std::optional<SaveFolder> reread;
    if (!known || !known->folder) reread = FolderOf(inner, msg);
    const SaveFolder& saved = reread ? *reread : *known;
    if (!saved.mirrored) {
      // Nothing to hand on: a save that waited for a hand-over waits no more.
      std::lock_guard<std::mutex> held(waitingLock_);
      UncountLocked(BytesOf(msg.GetBinaryProp(PR_ENTRYID)));
      return true;
    }
    const CMapiBinary& parentId = saved.id;
    IMAPIFolderPtr folder(saved.folder.get());
    const std::string name = work.folder = GetImapFolderName(folder.get());
    const std::string& folderClass = saved.folderClass;
    const std::string messageClass = msg.GetStringPropNoThrow(PR_MESSAGE_CLASS);

    LogonLockHold locked(host_);
    if (!locked) return false;  // no logon: nothing can be queued

    const CMapiBinary entryId = msg.GetBinaryProp(PR_ENTRYID);
    id = BytesOf(entryId);
    work.subject = entryId.ToHexString();
    // A waiting save taken up again while its own save hands it on is that save's to finish;
    // two hand-overs would race each other's marks on the message.
    std::optional<HandingClaim> claim = ClaimHanding(id, resumed);
    if (!claim) return true;
    // As the file has it: the UID of an earlier append may have come since the client read it.
    LONG state = StoredUploadState(inner, entryId);
    // Handed on since it was found waiting.
    if (resumed && !(state & UPLOAD_WAITING)) return true;
    if (!(state & UPLOAD_WAITING)) {
      // Not saved through the message wrapper (a folder's upload): marked here first.
      const bool counted = PrepareSave(message);
      const HRESULT saved = message->SaveChanges(KEEP_OPEN_READWRITE);
      SaveDone(message, counted, SUCCEEDED(saved));
      Check(saved);
      state |= UPLOAD_WAITING;
    }

    // What the append carries besides the text, read at once: every save asks.
    ULONG count = 0;
    CMapiBuffer values =
        msg.GetProps(&count, {PR_IMAPSTORE_UPLOAD_SAVES, PR_MESSAGE_FLAGS, PR_IMPORTANCE, PR_ICON_INDEX});
    auto value = [&](ULONG i, ULONG tag) -> std::optional<LONG> {
      const auto* v = static_cast<const SPropValue*>(values.get());
      if (!v || i >= count || v[i].ulPropTag != tag) return std::nullopt;
      return v[i].Value.l;
    };
    const LONG saves = value(0, PR_IMAPSTORE_UPLOAD_SAVES).value_or(0);
    const std::optional<LONG> messageFlags = value(1, PR_MESSAGE_FLAGS);
    if (!messageFlags) Check(MAPI_E_NOT_FOUND);
    const bool calendar = AsciiEqualNoCase(folderClass, "IPF.Appointment");
    CMailMAPI converter(host_.FieldTable(folder.get()));
    converter.TakeIdentityFrom(inner);
    auto convertedParts = std::make_unique<mail::Message>();
    mail::Message& out = *convertedParts;
    const std::string folderHex = parentId.ToHexString();

    // The text first: nothing goes to the server unless it is whole.
    MemoryFileSink text;
    HRESULT converted = E_FAIL;
    if (host_.ClientMajorVersion() > 10 &&
        (AsciiEqualNoCase(messageClass, "IPM.Note") || AsciiEqualNoCase(folderClass, "IPF.Note"))) {
      // The property headers stand first in the header of the converter's text, which carries
      // the header fields of the transport headers itself.
      converter.WriteMapiHeaders(msg, out, false, false);
      ComPtr<IStream> into = MakeComObject<ConverterText>(text, out.mimeMessage().headers().assemble());
      if (SUCCEEDED(ConvertToMimeStream(message, into.get()))) {
        // A text that came out empty still gets the property headers.
        into->Write("", 0, nullptr);
        converted = S_OK;
      } else {
        text.Reset();
        out = mail::Message();
      }
    }
    if (FAILED(converted)) {
      converted = converter.ExportMessage(msg, host_.AddressBook(), out, FALSE);
      if (SUCCEEDED(converted)) {
        mimepp::BufferedSink buffered(text);
        out.serializeTo(buffered);
        buffered.flush();
      }
    }
    if (SUCCEEDED(converted) && !text.Finish()) converted = E_OUTOFMEMORY;
    if (FAILED(converted) || text.Size() == 0) {
      // The server copy stays the message's: the mark stays too, and the message's next save,
      // or a later logon, tries again.
      Trace(name, FAILED(converted) ? "could not be converted" : "converted to nothing",
            FAILED(converted) ? converted : E_FAIL);
      ReportNotQueued("AppendMessage", work, FAILED(converted) ? converted : E_FAIL);
      KeepServerCopy(message);
      // Converted again it fails again: its mark stays for its next save or logon, not for the
      // retries of hand-overs the queue program refused.
      std::lock_guard<std::mutex> held(waitingLock_);
      waitingSaves_.erase(id);
      return true;
    }
    const mail::Date& date = out.date();
    const std::string internalDate = FormatImapDateTime(
        {date.year(), date.month(), date.day(), date.hour(), date.minute(), date.second(), date.zone()});
    // The text is in the memory file: the converted parts (a large body, its TNEF copy) go now.
    // Destroyed, not assigned afresh: an assignment keeps the strings' capacity.
    convertedParts.reset();

    std::string flagText;
    auto addFlag = [&](const char* flag) {
      if (!flagText.empty()) flagText += ' ';
      flagText += flag;
    };
    const bool read = (*messageFlags & MSGFLAG_READ) != 0;
    if (read) addFlag("\\Seen");
    if (value(2, PR_IMPORTANCE) == 2) addFlag("\\Flagged");
    if (value(3, PR_ICON_INDEX) == kRepliedIcon) addFlag("\\Answered");

    // The server looks for an earlier copy only where one can be: an append whose UID has not
    // come back, or one that an ended process may have handed on already.
    int appendFlags = resumed || (state & UPLOAD_HANDED) ? DX_AF_FORCE_SEARCH : 0;
    auto handOn = [&](IIMAPQueue* queue) {
      const auto size = static_cast<unsigned>(text.Size());
      ComPtr<IQueueAppendFile> files;
      if (SUCCEEDED(queue->QueryInterface(IID_IQueueAppendFile, reinterpret_cast<void**>(files.Out()))))
        return files->AppendFile(name.c_str(), work.subject.c_str(), text.Descriptor(), size, flagText.c_str(),
                                 folderHex.c_str(), appendFlags, internalDate.c_str());
      std::string bytes;
      if (!text.ReadAll(bytes)) return E_OUTOFMEMORY;
      return queue->Append(name.c_str(), work.subject.c_str(), bytes.data(), size, flagText.c_str(), folderHex.c_str(),
                           appendFlags, internalDate.c_str());
    };
    HRESULT handed = host_.WithQueue(handOn);
    if (handed == kQueueOutcomeUnknown) {
      // The queue program that took it ended without answering: it may have queued it, or not.
      // Handed on again, it goes to the program that follows, which looks for a copy first; an
      // append of it still queued there is superseded by this one.
      appendFlags = DX_AF_FORCE_SEARCH;
      handed = host_.WithQueue(handOn);
    }
    Check(handed);
    {
      std::lock_guard<std::mutex> held(waitingLock_);
      handedHere_.insert(id);
    }
    MarkHanded(message, entryId, read, saves);
    NoteQueued(work);
    // The free/busy trigger is a courtesy to other users; the save does not wait on it.
    if (calendar) {
      host_.WithQueue([&](IIMAPQueue* queue) {
        return queue->SetFolderProp(name.c_str(), DX_FP_GENERATE_INCIDENT, name.c_str());
      });
    }
    return true;
  } catch (...) {
    ReportNotQueued("AppendMessage", work, CaughtFailure());
  }
  if (!id.empty()) {
    std::lock_guard<std::mutex> held(waitingLock_);
    waitingSaves_.insert(id);
  }
  return false;
}

void CSyncEngine::FindWaitingSaves(IMAPIFolder* folder, std::vector<std::vector<BYTE>>& out) {
  IMAPIFolderPtr f(folder);
  if (SavesGoToServer(folder)) {
    ComPtr<IMAPITable> table;
    Check(folder->GetContentsTable(0, table.Out()));
    CMapiRowSet rows(QueryAllRows(table.get(), {PR_ENTRYID, PR_IMAPSTORE_UPLOAD_STATE}));
    for (ULONG i = 0; i < rows.Count(); ++i) {
      const SPropValue* v = rows.rows->aRow[i].lpProps;
      if (PROP_TYPE(v[0].ulPropTag) == PT_BINARY && PROP_TYPE(v[1].ulPropTag) == PT_LONG &&
          (v[1].Value.l & UPLOAD_WAITING))
        out.emplace_back(v[0].Value.bin.lpb, v[0].Value.bin.lpb + v[0].Value.bin.cb);
    }
  }
  CMapiRowSet children;
  f.HierarchyRows(children, {PR_ENTRYID});
  for (ULONG i = 0; i < children.Count(); ++i) {
    const SPropValue& id = children.rows->aRow[i].lpProps[0];
    if (PROP_TYPE(id.ulPropTag) != PT_BINARY) continue;
    IMAPIPropPtr child = f.OpenEntry(id.Value.bin);
    FindWaitingSaves(static_cast<IMAPIFolder*>(child.get()), out);
  }
}

bool CSyncEngine::FailedHandOversWait() {
  std::lock_guard<std::mutex> hold(waitingLock_);
  return !waitingSaves_.empty();
}

bool CSyncEngine::HandOnWaitingSaves(bool earlierLogons) {
  IMsgStore* inner = host_.InnerStore();
  if (!inner) return false;
  bool complete = true;
  std::vector<std::vector<BYTE>> ids;
  {
    std::lock_guard<std::mutex> hold(waitingLock_);
    ids.assign(waitingSaves_.begin(), waitingSaves_.end());
  }
  if (earlierLogons) {
    try {
      CMapiBuffer says;
      if (SUCCEEDED(HrGetOneProp(inner, PR_IMAPSTORE_UPLOADS_WAITING, says.OutProp())) && says->Value.l != 0) {
        ComPtr<IMAPIFolder> root;
        Check(OpenIpmRoot(inner, root.Out()));
        FindWaitingSaves(root.get(), ids);
      }
    } catch (...) {
      complete = false;
    }
  }
  for (const std::vector<BYTE>& id : ids) {
    ComPtr<IMessage> message;
    ULONG type = 0;
    if (FAILED(inner->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data())),
                                nullptr, MAPI_BEST_ACCESS, &type, reinterpret_cast<LPUNKNOWN*>(message.Out()))) ||
        !message || type != MAPI_MESSAGE) {
      // Deleted since: its deletion reached the server by its entry ID.
      std::lock_guard<std::mutex> hold(waitingLock_);
      UncountLocked(id);
      continue;
    }
    {
      // This process's own save is handed on by that save, unless its hand-over failed.
      std::lock_guard<std::mutex> hold(waitingLock_);
      if (counted_.count(id) && !waitingSaves_.count(id)) continue;
    }
    if (!(IMessagePtr(message.get()).GetLongPropNoThrow(PR_IMAPSTORE_UPLOAD_STATE) & UPLOAD_WAITING)) continue;
    if (!AppendMessage(message.get(), true)) complete = false;
  }
  if (earlierLogons && complete) {
    std::lock_guard<std::mutex> hold(waitingLock_);
    earlierHandedOn_ = true;
  }
  ClearWaitingMarkIfDone();
  return complete;
}
