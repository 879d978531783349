// Incoming messages: a message the queue program fetched from a server folder becomes, or
// replaces, the local message that carries its UID. The messages of one folder in a batch of
// output entries are applied with one folder lookup, one look at the folder's UIDs and one
// transaction of the local store.
//
// Nothing is taken out of the queue before it is committed to the local store, so a message is
// never lost between the two: after a failure, or a process that ended in between, the entry is
// offered again and replaces the local copy it made the first time. A message that cannot be
// imported whole is kept as it came from the server, attached to a message that says so; one
// that cannot even be kept so is not saved half-filled, and is not fetched again until the next
// logon.
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "MapiWrapper/MapiException.h"
#include "MapiWrapper/MapiNames.h"
#include "MapiWrapper/MapiPtrs.h"
#include "Pelmora/base/StoreProps.h"
#include "Pelmora/base/Trace.h"
#include "Pelmora/conversion/MailMAPI.h"
#include "Pelmora/conversion/PropValueConverter.h"
#include "Pelmora/sync/MessageSync.h"
#include "Pelmora/sync/SyncEngine.h"
#include "mail/Message.h"
#include "platform/com/comobject.h"
#include "platform/mapi/mapicode.h"
#include "platform/mapi/mapicom.h"
#include "platform/mapi/mapiguid.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"
#include "platform/pst/pst.h"

namespace message_sync {

namespace {
std::mutex g_failedLock;
std::set<std::tuple<std::string, std::string, LONG>> g_failedImports;
}  // namespace

void RememberFailedImport(const std::string& store, const std::string& folder, LONG uid) {
  std::lock_guard<std::mutex> hold(g_failedLock);
  g_failedImports.emplace(store, folder, uid);
}

bool IsFailedImport(const std::string& store, const std::string& folder, LONG uid) {
  std::lock_guard<std::mutex> hold(g_failedLock);
  return g_failedImports.count({store, folder, uid}) != 0;
}

OwnUpload ParseOwnUpload(const std::string& own) {
  OwnUpload parsed;
  const std::size_t space = own.find(' ');
  if (space == std::string::npos) return parsed;
  const std::string kind = own.substr(0, space);
  if (kind != "latest" && kind != "earlier") return parsed;
  parsed.latest = kind == "latest";
  parsed.entryIdHex = own.substr(space + 1);
  return parsed;
}

std::optional<std::vector<BYTE>> FolderUids::Find(LONG uid) const {
  std::lock_guard<std::mutex> hold(lock_);
  auto keys = keysOfUid_.find(uid);
  if (keys == keysOfUid_.end() || keys->second.empty()) return std::nullopt;
  return byKey_.at(keys->second.front()).entryId;
}

bool FolderUids::Going(LONG uid) const {
  std::lock_guard<std::mutex> hold(lock_);
  return going_.count(uid) != 0;
}

void FolderUids::DropLocked(const std::string& key) {
  auto it = byKey_.find(key);
  if (it == byKey_.end()) return;
  auto keys = keysOfUid_.find(it->second.uid);
  if (keys != keysOfUid_.end()) {
    std::erase(keys->second, key);
    if (keys->second.empty()) keysOfUid_.erase(keys);
  }
  for (LONG uid : it->second.going)
    if (auto g = going_.find(uid); g != going_.end() && --g->second == 0) going_.erase(g);
  byKey_.erase(it);
}

void FolderUids::Put(const SPropValue* values, ULONG count) {
  if (!values || count < 3 || PROP_TYPE(values[0].ulPropTag) != PT_BINARY) {
    MarkStale();
    return;
  }
  const SBinary& k = values[0].Value.bin;
  std::string key(reinterpret_cast<const char*>(k.lpb), k.cb);
  std::lock_guard<std::mutex> hold(lock_);
  DropLocked(key);
  if (PROP_TYPE(values[1].ulPropTag) != PT_BINARY) return;
  const SBinary& id = values[1].Value.bin;
  Row row{0, std::vector<BYTE>(id.lpb, id.lpb + id.cb), {}};
  if (count > 3 && PROP_TYPE(values[3].ulPropTag) == PT_STRING8 && values[3].Value.lpszA) {
    std::set<LONG> going;
    AddUidsOfSet(values[3].Value.lpszA, going);
    row.going.assign(going.begin(), going.end());
    for (LONG uid : row.going) ++going_[uid];
  }
  const bool numbered = PROP_TYPE(values[2].ulPropTag) == PT_LONG;
  if (numbered) row.uid = values[2].Value.l;
  if (!numbered && row.going.empty()) return;
  if (numbered) keysOfUid_[row.uid].push_back(key);
  byKey_[key] = std::move(row);
}

void FolderUids::Remove(const SBinary& instanceKey) {
  std::lock_guard<std::mutex> hold(lock_);
  DropLocked(std::string(reinterpret_cast<const char*>(instanceKey.lpb), instanceKey.cb));
}

void FolderUids::MarkStale() {
  std::lock_guard<std::mutex> hold(lock_);
  stale_ = true;
}

bool FolderUids::Stale() const {
  std::lock_guard<std::mutex> hold(lock_);
  return stale_;
}

namespace {

// Hears the held table's row changes; holds the UIDs, not the table, so that a notification
// still on its way when the table is let go changes nothing anyone reads.
class UidsSink final : public ComObject<IMAPIAdviseSink> {
 public:
  explicit UidsSink(std::shared_ptr<FolderUids> uids) : uids_(std::move(uids)) {}
  ULONG OnNotify(ULONG count, LPNOTIFICATION notes) override {
    for (ULONG i = 0; i < count; ++i) {
      const NOTIFICATION& n = notes[i];
      if (n.ulEventType != fnevTableModified) continue;
      const TABLE_NOTIFICATION& t = n.info.tab;
      switch (t.ulTableEvent) {
        case TABLE_ROW_ADDED:
        case TABLE_ROW_MODIFIED:
          uids_->Put(t.row.lpProps, t.row.cValues);
          break;
        case TABLE_ROW_DELETED:
          if (PROP_TYPE(t.propIndex.ulPropTag) == PT_BINARY)
            uids_->Remove(t.propIndex.Value.bin);
          else
            uids_->MarkStale();
          break;
        default:  // reloaded, emptied, failed: the rows are read again
          uids_->MarkStale();
      }
    }
    return 0;
  }

 private:
  std::shared_ptr<FolderUids> uids_;
};

std::vector<BYTE> EntryIdOfFolder(IMAPIFolder* folder, HRESULT& hr) {
  std::vector<BYTE> id;
  LPSPropValue value = nullptr;
  if (hr = HrGetOneProp(folder, PR_ENTRYID, &value); FAILED(hr)) return id;
  if (PROP_TYPE(value->ulPropTag) == PT_BINARY)
    id.assign(value->Value.bin.lpb, value->Value.bin.lpb + value->Value.bin.cb);
  MAPIFreeBuffer(value);
  return id;
}

}  // namespace

HeldContents::~HeldContents() { Release(); }

HRESULT HeldContents::Uids(IMAPIFolder* folder, ULONG uidTag, std::shared_ptr<const FolderUids>& out) {
  out.reset();
  if (!folder) return E_POINTER;
  HRESULT hr = S_OK;
  std::vector<BYTE> id = EntryIdOfFolder(folder, hr);
  if (FAILED(hr)) return hr;
  std::lock_guard<std::mutex> hold(lock_);
  if (!table_ || id.empty() || id != folderId_ || uidTag != uidTag_ || !uids_ || uids_->Stale()) {
    ReleaseLocked();
    hr = [&]() -> HRESULT {
      if (HRESULT h = folder->GetContentsTable(0, table_.Out()); FAILED(h)) return h;
      auto uids = std::make_shared<FolderUids>();
      // Heard before the rows are read: a change in between is then applied twice, never missed.
      ComPtr<UidsSink> sink = MakeComObject<UidsSink>(uids);
      if (HRESULT h = table_->Advise(fnevTableModified, sink.get(), &connection_); FAILED(h)) return h;
      try {
        CMapiRowSet rows(QueryAllRows(table_.get(), {PR_INSTANCE_KEY, PR_ENTRYID, uidTag, PR_IMAPSTORE_OLD_UIDS}));
        for (ULONG i = 0; i < rows.Count(); ++i) uids->Put(rows.rows->aRow[i].lpProps, rows.rows->aRow[i].cValues);
      } catch (const CMAPIException& e) {
        return FAILED(e.hr) ? e.hr : E_FAIL;
      } catch (...) {
        return E_FAIL;
      }
      uids_ = std::move(uids);
      return S_OK;
    }();
    if (FAILED(hr)) {
      ReleaseLocked();
      return hr;
    }
    folderId_ = std::move(id);
    uidTag_ = uidTag;
  }
  out = uids_;
  return S_OK;
}

void HeldContents::Release() {
  std::lock_guard<std::mutex> hold(lock_);
  ReleaseLocked();
}

void HeldContents::ReleaseLocked() {
  if (table_ && connection_) table_->Unadvise(connection_);
  connection_ = 0;
  table_.Reset();
  uids_.reset();
  folderId_.clear();
  uidTag_ = 0;
}

}  // namespace message_sync

using namespace message_sync;

void ParseImapFlags(LONG* uid, ULONG* mask, const char* flagText) {
  const char* text = flagText ? flagText : "";
  if (uid) *uid = std::atol(text);
  if (!mask) return;
  static constexpr std::pair<const char*, ULONG> kWords[] = {
      {"\\Seen", kImapSeen},         {"\\Answered", kImapAnswered}, {"\\Flagged", kImapFlagged},
      {"\\Deleted", kImapDeleted},   {"\\Draft", kImapDraft},       {"\\Recent", kImapRecent}};
  *mask = 0;
  for (const auto& [word, bit] : kWords)
    if (std::strstr(text, word)) *mask |= bit;
}

namespace {

constexpr LONG kRepliedIcon = 0x105;
constexpr LONG kReplyToSender = 102;

void Check(HRESULT hr) {
  if (FAILED(hr)) throw CMAPIException(hr, nullptr);
}

void Trace(const char* format, const std::string& text, LONG uid, HRESULT hr) {
  char line[512];
  std::snprintf(line, sizeof line, format, text.c_str(), static_cast<long>(uid), static_cast<unsigned>(hr));
  TraceToServerWindow(line);
}

std::vector<BYTE> EntryIdOf(IMAPIProp* object) {
  CMapiBinary id = IMAPIPropPtr(object).GetBinaryProp(PR_ENTRYID);
  return std::vector<BYTE>(id.lpb, id.lpb + id.cb);
}

// "low high" of the reply time field; false unless both are numbers.
bool ParseReplyTime(const std::string& text, FILETIME& out) {
  const char* p = text.c_str();
  char* end = nullptr;
  const unsigned long long low = std::strtoull(p, &end, 10);
  if (end == p) return false;
  p = end;
  const unsigned long long high = std::strtoull(p, &end, 10);
  if (end == p) return false;
  out.dwLowDateTime = static_cast<DWORD>(low);
  out.dwHighDateTime = static_cast<DWORD>(high);
  return true;
}

// Parses the messages of a batch ahead of their import, on a thread of its own: parsing needs
// nothing of the local store, so it goes on while the store saves the message before. A few
// messages ahead at most, so that the parsed copies stay few; a message the thread has not
// begun when its turn comes is parsed by the import itself rather than waited for.
class ParseAhead {
 public:
  static constexpr size_t kAhead = 16;

  explicit ParseAhead(std::vector<Incoming>& run) : run_(run), parsed_(run.size()) {
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      // Without a thread each message is parsed when its turn comes.
    }
  }
  ~ParseAhead() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  ParseAhead(const ParseAhead&) = delete;
  ParseAhead& operator=(const ParseAhead&) = delete;

  // Message i of the run, parsed; the parse's exception, if it threw. Asked in order.
  std::unique_ptr<mail::Message> Take(size_t i) {
    std::unique_lock<std::mutex> hold(lock_);
    wanted_ = i;
    changed_.notify_all();
    if (next_ <= i) {
      next_ = i + 1;
      hold.unlock();
      return Parse(run_[i]);
    }
    changed_.wait(hold, [&] { return parsed_[i].done; });
    Parsed taken = std::move(parsed_[i]);
    hold.unlock();
    if (taken.failure) std::rethrow_exception(taken.failure);
    return std::move(taken.message);
  }

  static std::unique_ptr<mail::Message> Parse(Incoming& in) {
    auto message = std::make_unique<mail::Message>();
    static const MessageBody kNone;
    const MessageBody& body = in.body ? *in.body : kNone;
    // The pages the parser has read past go as it reads on: a large mail is never resident whole.
    message->parseInPlace(body.view(), [&body](std::string_view part) { body.ReleasePages(part); });
    body.ReleasePages();
    return message;
  }

 private:
  struct Parsed {
    bool done = false;
    std::unique_ptr<mail::Message> message;
    std::exception_ptr failure;
  };

  void Run() {
    for (;;) {
      size_t i = 0;
      {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait(hold, [&] { return stop_ || next_ >= run_.size() || next_ < wanted_ + kAhead; });
        if (stop_ || next_ >= run_.size()) return;
        i = next_++;
      }
      Parsed done;
      try {
        done.message = Parse(run_[i]);
      } catch (...) {
        done.failure = std::current_exception();
      }
      done.done = true;
      std::lock_guard<std::mutex> hold(lock_);
      parsed_[i] = std::move(done);
      changed_.notify_all();
    }
  }

  std::vector<Incoming>& run_;
  std::vector<Parsed> parsed_;
  std::mutex lock_;
  std::condition_variable changed_;
  size_t wanted_ = 0;  // the message the import waits for or works on
  size_t next_ = 0;    // the first message nobody has begun to parse
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

HRESULT CSyncEngine::OnMessage(MessageBody msgBody, const CMapiBinary&, CoTaskMemPtr<char> folderName, int uid,
                               CoTaskMemPtr<char> misc, CoTaskMemPtr<char> own) {
  const std::string name = folderName ? folderName.get() : "";
  folderName.reset();
  std::vector<Incoming> run;
  run.push_back(Incoming{std::make_shared<const MessageBody>(std::move(msgBody)), uid, misc ? misc.get() : "",
                         output_.Given(), own ? own.get() : ""});
  misc.reset();

  ComPtr<IMAPIFolder> folder;
  if (HRESULT hr = FindFolderByImapName(name, folder.Out(), true); FAILED(hr) || !folder) {
    // No local folder for it: the folder-list synchronisation makes folders, never this.
    if (hr == MAPI_E_NOT_FOUND || SUCCEEDED(hr)) return S_OK;
    return hr;
  }

  ImportRun batch;
  batch.name = name;
  batch.folder = folder.get();
  batch.storeKey = host_.QueueStoreId();
  IMAPIFolderPtr folderPtr(folder.get());
  try {
    batch.uidTag = folderPtr.GetIDFromName(&PS_PUBLIC_STRINGS, KTAGUID, PT_LONG, MAPI_CREATE);
  } catch (...) {
    TraceCaught("OnMessage: the UID's tag");
  }
  const std::string containerClass = folderPtr.GetStringPropNoThrow(PR_CONTAINER_CLASS);
  try {
    IMAPIFolderPtr inbox = IMsgStorePtr(host_.InnerStore()).GetReceiveFolder("IPM");
    CMapiBinary a = inbox.GetBinaryProp(PR_ENTRYID);
    CMapiBinary b = folderPtr.GetBinaryProp(PR_ENTRYID);
    ULONG same = 0;
    IMAPISupport* support = host_.Support();
    if (support && SUCCEEDED(support->CompareEntryIDs(a.cb, reinterpret_cast<LPENTRYID>(a.lpb), b.cb,
                                                      reinterpret_cast<LPENTRYID>(b.lpb), 0, &same)))
      batch.receiveFolder = same != 0;
    else
      batch.receiveFolder = a == b;
  } catch (...) {
    TraceCaught("OnMessage: comparing with the receive folder");
  }
  try {
    batch.fieldTable = host_.FieldTable(folder.get());
  } catch (const CMAPIException& e) {
    return FAILED(e.hr) ? e.hr : E_FAIL;
  }

  // The messages of the same folder that follow in the batch in hand go with this one.
  while (const QueueOutputEntry* next = output_.PeekInHand()) {
    if ((next->code != DX_OUT_MESSAGE && next->code != DX_OUT_MESSAGE_BY_FILE) || !next->folder ||
        name != next->folder.get())
      break;
    QueueOutputEntry e = output_.TakeInHand();
    MessageBody body;
    // Not handled, it comes again with the next read.
    if (FAILED(TakeMessageBody(e, body))) break;
    run.push_back(Incoming{std::make_shared<const MessageBody>(std::move(body)), e.uid, e.misc ? e.misc.get() : "",
                           e.handle, e.val ? e.val.get() : ""});
  }

  std::unordered_map<LONG, int> seen;
  for (const Incoming& m : run)
    if (++seen[m.uid] == 2) batch.repeated.insert(m.uid);

  // All in one transaction of the local store, which is taken out of the queue only once it is
  // committed. When it cannot be committed, each message goes on its own: one that cannot be
  // saved then holds up only itself, and the ones before it are kept.
  ComPtr<ILocalStoreBatch> transaction;
  if (run.size() > 1 && host_.InnerStore())
    host_.InnerStore()->QueryInterface(IID_ILocalStoreBatch, transaction.OutVoid());
  size_t done = 0;
  HRESULT failure = S_OK;
  for (bool together : {true, false}) {
    if (together && (!transaction || FAILED(transaction->BeginBatch(0)))) continue;
    batch.containerClass = containerClass;
    failure = ImportMessages(batch, run, done);
    if (!together) break;
    SLocalStoreBatchResult result{};
    HRESULT committed = transaction->CommitBatch(&result);
    if (SUCCEEDED(committed)) break;
    // The part of it that was committed is found by its UIDs and replaced.
    Trace("IncomingMessages: a batch of %s from UID %ld could not be saved at once (0x%08X); one by one", name,
          run.front().uid, committed);
    importContents_.Release();
  }
  if (FAILED(failure)) {
    // This entry stays first in the queue and is offered again.
    Trace("IncomingMessages: message %s UID %ld failed (0x%08X)", name, run[done].uid, failure);
    importContents_.Release();
  }
  folder->SaveChanges(0);
  if (done == 0) return failure;
  output_.Handled(run[done - 1].handle);
  return S_FALSE;
}

HRESULT CSyncEngine::ImportMessages(ImportRun& batch, std::vector<Incoming>& run, size_t& done) {
  done = 0;
  batch.made.clear();
  batch.stored = false;
  // Without the folder's UIDs a message already held would be made a second time: the batch
  // waits for the next pass instead.
  batch.uids.reset();
  if (PROP_TYPE(batch.uidTag) == PT_LONG) {
    if (HRESULT hr = importContents_.Uids(batch.folder, batch.uidTag, batch.uids); FAILED(hr)) {
      Trace("IncomingMessages: the contents of %s could not be read (UID %ld, 0x%08X); asked for again", batch.name,
            run.front().uid, hr);
      return hr;
    }
  }
  HRESULT hr = S_OK;
  // A single message is not tried a second time in this call: its text need not be kept.
  const bool keepTexts = run.size() > 1;
  std::optional<ParseAhead> ahead;
  if (run.size() > 1) ahead.emplace(run);
  for (; done < run.size(); ++done) {
    try {
      ImportOne(batch, run[done], ahead ? ahead->Take(done) : ParseAhead::Parse(run[done]), keepTexts);
    } catch (const CMAPIException& e) {
      hr = FAILED(e.hr) ? e.hr : E_FAIL;
    } catch (...) {
      hr = E_FAIL;
    }
    if (FAILED(hr)) break;
  }
  NoteArrived(batch, run, done);

  // The folder's last UID follows the message stored last, and moves past a last entry that
  // needed no local message (deleted on the server, the configuration message).
  if (done > 0) {
    try {
      IMAPIFolderPtr folderPtr(batch.folder);
      const LONG lastHandled = run[done - 1].uid;
      const LONG known = folderPtr.GetNamedLongProp(K_UID_LASTUID, PT_LONG, 0);
      LONG value = batch.stored ? batch.nextUid : known;
      if (lastHandled >= value) value = lastHandled + 1;
      if (value != known) {
        folderPtr.SetNamedProp(K_UID_LASTUID, PT_LONG, value);
        batch.folder->SaveChanges(KEEP_OPEN_READWRITE);
      }
    } catch (...) {
      // The folder's next synchronisation asks for these messages again.
      TraceCaught("OnMessage: the folder's last UID");
    }
  }
  return hr;
}

void CSyncEngine::ImportOne(ImportRun& batch, Incoming& current, std::unique_ptr<mail::Message> parsed,
                            bool keepText) {
  IMAPIFolder* folder = batch.folder;
  IMAPIFolderPtr folderPtr(folder);
  LONG flagUid = 0;
  ULONG mask = 0;
  ParseImapFlags(&flagUid, &mask, current.flags.c_str());
  IMessagePtr message;
  std::optional<std::vector<BYTE>> existing;
  // Read or unread here since the synchronisation was asked for: that state stands.
  std::optional<bool> readHere;
  std::string replyTime;
  // The parse reads its text where it lies: it goes before the text.
  std::shared_ptr<const MessageBody> raw = current.body;
  struct ParsedFirst {
    std::unique_ptr<mail::Message>& parsed;
    ~ParsedFirst() { parsed.reset(); }
  } parsedFirst{parsed};
  if (!keepText) current.body.reset();
  {
    if (parsed->headers().hasField("x-folderclass")) {
      // The folder's configuration message: it sets the folder's class, and no local message
      // is made for it.
      folderPtr.SetNamedProp(K_IMAP_FOLDER_TYPE_SET, PT_LONG, 1);
      Check(folder->SaveChanges(KEEP_OPEN_READWRITE));
      batch.containerClass = parsed->headers().fieldBody("x-folderclass");
      folderPtr.SetStringProp(PR_CONTAINER_CLASS, batch.containerClass.c_str());
      folderPtr.SetNamedProp(K_IMAP_FOLDERCLASS_UID, PT_LONG, current.uid);
      Check(folder->SaveChanges(KEEP_OPEN_READWRITE));
      return;
    }
    // Deleted on the server: a local copy stays as it is, none is made.
    if ((mask & kImapDeleted) || IsFailedImport(batch.storeKey, batch.name, current.uid)) return;
    existing = batch.Find(current.uid);
    // An older copy of a message saved again here: it goes once the new copy is on the server.
    if (!existing && batch.uids && batch.uids->Going(current.uid)) return;
    // Only what the queue program proved of the text is taken for this store's own: a header
    // naming an entry ID is anybody's to write.
    const OwnUpload own = ParseOwnUpload(current.own);
    // The copy of a message deleted here, fetched before the deletion reached the server: it
    // does not come back.
    if (!existing && WasDeletedAhead(folder, own.entryIdHex, current.uid)) return;
    if (existing) {
      // The message that holds this UID, and whose upload the copy says it is, is what the copy
      // was made from: a change made here since (still on its way up) is newer than the copy.
      const std::string uploadedFrom = parsed->headers().fieldBody("x-arvo-entryid");
      if (InnerHexOf(uploadedFrom) == BinToHexString(static_cast<ULONG>(existing->size()), existing->data())) return;
    } else if (const std::vector<BYTE> mine = UploadOfAMessageIn(folder, own.entryIdHex); !mine.empty()) {
      // This store's own upload of a message of this folder, not yet known by its UID: the
      // message takes the copy's UID, which its append's answer may never name; a copy of an
      // older text of it goes.
      if (own.latest)
        TakeUidOfUpload(mine, batch.name, current.uid);
      else
        DropEarlierUpload(mine, folder, batch.name, current.uid);
      return;
    }
    auto open = [&] {
      message.Release();
      if (existing) {
        ULONG type = 0;
        Check(folder->OpenEntry(static_cast<ULONG>(existing->size()), reinterpret_cast<LPENTRYID>(existing->data()),
                                nullptr, MAPI_BEST_ACCESS, &type, reinterpret_cast<LPUNKNOWN*>(message.Out())));
        if (ReadChangedSince(*existing, SyncRequestOf(batch.name, false), false))
          readHere = (message.GetLongPropNoThrow(PR_MESSAGE_FLAGS) & MSGFLAG_READ) != 0;
        try {
          ClearRecipientsAndAttachments(message.get());
        } catch (...) {
          TraceCaught("ClearRecipientsAndAttachments");
        }
      } else {
        Check(folder->CreateMessage(nullptr, 0, message.Out()));
        message.SetStringProp(PR_MESSAGE_CLASS, "IPM.Note");
      }
    };
    open();
    CMailMAPI converter(batch.fieldTable);
    converter.OnTextRead([&raw](std::string_view part) { raw->ReleasePages(part); });
    converter.TextInFile(raw->File());
    HRESULT imported = converter.ImportMimeMessage(message, host_.AddressBook(), *parsed, batch.containerClass, raw->view());
    if (FAILED(imported)) {
      // What the failed import wrote goes unsaved with its object. The person sees the
      // message all the same: as it came, the whole of it attached.
      open();
      const HRESULT kept = converter.ImportAsReceived(message, *parsed, raw->view(), imported);
      Trace(SUCCEEDED(kept) ? "IncomingMessages: message %s UID %ld could not be read whole (0x%08X); it is "
                              "kept as it came from the server, attached to a message that says so"
                            : "IncomingMessages: message %s UID %ld could not be imported (0x%08X); it is "
                              "fetched again at the next logon",
            batch.name, current.uid, imported);
      if (FAILED(kept)) {
        // Unsaved, the message stays as it was (or is not made at all) for this process.
        RememberFailedImport(batch.storeKey, batch.name, current.uid);
        return;
      }
    }
    replyTime = parsed->headers().fieldBody("x-arvo_replytime");
    // The parse and the text go before the save, so that a large message is not held beside
    // the store's copy of it.
    parsed.reset();
    raw.reset();
  }
  message.SetLongProp(PR_IMAPSTORE_MESSAGE_FLAGS, ServerCopyFlags(false));
  if (PROP_TYPE(batch.uidTag) == PT_LONG)
    message.SetLongProp(batch.uidTag, current.uid);
  else
    message.SetNamedProp(KTAGUID, PT_LONG, current.uid);
  message.SetLongProp(PR_IMAPSTORE_NOT_ON_SERVER, 0);
  const bool read = readHere ? *readHere
                             : batch.containerClass == "IPF.Appointment" || batch.containerClass == "IPF.Contact" ||
                                   (mask & kImapSeen);
  message->SetReadFlag(read ? SUPPRESS_RECEIPT : CLEAR_READ_FLAG);
  const LONG flags = ServerCopyFlags(read);
  if (mask & kImapAnswered) {
    message.SetLongProp(PR_ICON_INDEX, kRepliedIcon);
    message.SetLongProp(PR_LAST_VERB_EXECUTED, kReplyToSender);
    FILETIME when{};
    if (ParseReplyTime(replyTime, when)) {
      SPropValue v{};
      v.ulPropTag = PR_LAST_VERB_EXECUTION_TIME;
      v.Value.ft = when;
      Check(HrSetOneProp(message.get(), &v));
    }
  }
  message.SetLongProp(PR_IMAPSTORE_MESSAGE_FLAGS, flags);
  message.HrSetProp(PR_MESSAGE_FLAGS, flags);  // the store may keep its own flags
  Check(message->SaveChanges(KEEP_OPEN_READWRITE));
  // The folder's UIDs learn of it when the batch is committed; until then a second message of
  // the batch with the same UID finds it here.
  if (!existing && batch.repeated.count(current.uid)) batch.made.emplace(current.uid, EntryIdOf(message.get()));
  batch.stored = true;
  batch.nextUid = current.uid + 1;
  if (batch.receiveFolder) NotifyNewMailFor(folder, message.get());
}

void CSyncEngine::NotifyNewMailFor(IMAPIFolder* folder, IMessage* message) {
  try {
    IMAPIPropPtr f(folder), m(message);
    CMapiBinary folderId = f.GetBinaryProp(PR_ENTRYID);
    CMapiBinary messageId = m.GetBinaryProp(PR_ENTRYID);
    const LONG flags = m.GetLongPropNoThrow(PR_MESSAGE_FLAGS);
    std::string cls = m.GetStringPropNoThrow(PR_MESSAGE_CLASS);
    NOTIFICATION n{};
    n.ulEventType = fnevNewMail;
    n.info.newmail.cbEntryID = messageId.cb;
    n.info.newmail.lpEntryID = reinterpret_cast<LPENTRYID>(messageId.lpb);
    n.info.newmail.cbParentID = folderId.cb;
    n.info.newmail.lpParentID = reinterpret_cast<LPENTRYID>(folderId.lpb);
    n.info.newmail.ulFlags = 0;
    n.info.newmail.lpszMessageClass = cls.data();
    n.info.newmail.ulMessageFlags = static_cast<ULONG>(flags);
    if (IMsgStore* inner = host_.InnerStore()) inner->NotifyNewMail(&n);
  } catch (...) {
    TraceCaught("NotifyNewMailFor");
  }
}
