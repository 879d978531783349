/*
 * Keeps a store's live MAPI tables and advise sinks in step with changes in its database core_.
 * LocalStore::open shares one store per canonical path through a weak registry. Each public call
 * takes a Guard, which holds the core's mutex, brackets reads and, on the outermost exit, delivers
 * queued events after unlocking. Change callbacks such as messageSaved and folderCreated rewrite
 * or drop rows in the shared ITableData of contents (kind 0), associated contents (1), hierarchy
 * (2), deep hierarchy (3) and search tables. While the calling thread owns a batch, those
 * callbacks are kept as hooks and run only once the batch commits.
 */
#include "platform/pst/local_store.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

#include "platform/mapi/mapitags.h"
#include "platform/pst/mapi_convert.h"
#include "platform/pst/restriction_codec.h"

namespace pst {

namespace {

// Long texts and binaries are cut in table rows, as clients expect of a contents table; the
// full value is had from the object.
constexpr std::size_t kRowTextLimit = 255;
// A multivalued value whose total size is above this is left out of a row altogether rather than
// cut.
constexpr std::size_t kRowMvLimit = 4096;
// Stored bytes read for a row's value: more than any cut text of a row needs.
constexpr std::size_t kRowValueBytes = 4200;

// Guards registry(); both are function-local statics, so they exist before first use from any
// thread.
std::mutex& registryMutex() {
  static std::mutex m;
  return m;
}
// Maps a canonical path to the store open on it; the pointer is weak, so the map never keeps a
// store alive and an entry is reused only while lock() still succeeds.
std::map<std::string, std::weak_ptr<LocalStore>>& registry() {
  static std::map<std::string, std::weak_ptr<LocalStore>> r;
  return r;
}

// Registry key: made absolute, then weakly canonical, so two spellings of one file share a store
// and a path that does not exist yet still gets a key; on an error the path as given is the key.
std::string canonicalPath(const std::string& path) {
  std::error_code ec;
  auto p = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
  return ec ? path : p.string();
}

// An index value pointing at key; key must outlive the value.
SPropValue indexValue(const std::string& key) {
  // PR_INSTANCE_KEY is the index column of every table made in makeView, so this value selects one
  // row.
  SPropValue v{};
  v.ulPropTag = PR_INSTANCE_KEY;
  v.Value.bin.cb = static_cast<ULONG>(key.size());
  v.Value.bin.lpb = reinterpret_cast<LPBYTE>(const_cast<char*>(key.data()));
  return v;
}

}  // namespace

// Skips multivalued values over kRowMvLimit bytes and cuts PT_STRING8 and PT_BINARY to 255 bytes
// and PT_UNICODE to 510. For example, a 1000-byte PT_UNICODE value goes in as its first 510 bytes.
// A cut copy carries only the tag and the bytes.
void appendRowValues(const PropMap& props, std::vector<Prop>& out) {
  for (const auto& [id, p] : props) {
    ULONG type = PROP_TYPE(p.tag);
    if ((type & MV_FLAG) && valueSize(p) > kRowMvLimit) continue;
    // A long text is cut before it is copied.
    const std::size_t cut = type == PT_UNICODE ? 2 * kRowTextLimit : kRowTextLimit;
    if ((type == PT_STRING8 || type == PT_BINARY || type == PT_UNICODE) && p.b.size() > cut) {
      Prop c;
      c.tag = p.tag;
      c.b.assign(p.b, 0, cut);
      out.push_back(std::move(c));
      continue;
    }
    out.push_back(p);
  }
}

// Converts props into a newly allocated SPropValue array in row.lpProps, which the caller frees
// with MAPIFreeBuffer. At least one entry is allocated, so empty props still yield a buffer. On
// failure row.lpProps stays null.
HRESULT buildRow(const std::vector<Prop>& props, SRow& row) {
  row.ulAdrEntryPad = 0;
  row.cValues = static_cast<ULONG>(props.size());
  row.lpProps = nullptr;
  SPropValue* vals = nullptr;
  if (HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(sizeof(SPropValue) * std::max<std::size_t>(1, props.size())),
                                      reinterpret_cast<void**>(&vals));
      FAILED(hr))
    return hr;
  for (std::size_t k = 0; k < props.size(); ++k) {
    if (HRESULT hr = toSPropValue(props[k], props[k].tag, vals[k], vals); FAILED(hr)) {
      MAPIFreeBuffer(vals);
      return hr;
    }
  }
  row.lpProps = vals;
  return S_OK;
}

// HrModifyRow inserts the row or replaces the one with the same PR_INSTANCE_KEY, so this serves
// for new and changed objects alike; the row buffer is freed whatever the result.
HRESULT putRow(ITableData* data, const std::vector<Prop>& props) {
  SRow row{};
  if (HRESULT hr = buildRow(props, row); FAILED(hr)) return hr;
  HRESULT hr = data->HrModifyRow(&row);
  MAPIFreeBuffer(row.lpProps);
  return hr;
}

// Used for every removal, even of keys a table may never have held, such as folders outside a
// hierarchy table.
void dropRow(ITableData* data, const std::string& instanceKey) {
  SPropValue v = indexValue(instanceKey);
  data->HrDeleteRow(&v);  // a row that is not there is no error here
}

// ":memory:" gives a fresh store each time, always created and never registered. Otherwise lookup
// and construction both run under the registry lock, so two threads opening one file at once get
// one store; an expired entry is overwritten.
std::shared_ptr<LocalStore> LocalStore::open(const std::string& path, bool create) {
  if (path == ":memory:") {
    auto s = std::shared_ptr<LocalStore>(new LocalStore(path, true));
    return s;
  }
  std::lock_guard<std::mutex> lock(registryMutex());
  std::string key = canonicalPath(path);
  if (auto it = registry().find(key); it != registry().end())
    if (auto s = it->second.lock()) return s;
  auto s = std::shared_ptr<LocalStore>(new LocalStore(path, create));
  registry()[key] = s;
  return s;
}

// A file that core_ has just created is given its default folders.
LocalStore::LocalStore(const std::string& path, bool create)
    : core_(path, create), storeEid_(makeStoreEntryId(path)) {
  if (core_.isNew()) createDefaultFolders("Personal Folders");
}

LocalStore::~LocalStore() {
  // ":memory:" stores were never registered.
  if (core_.path() == ":memory:") return;
  std::lock_guard<std::mutex> lock(registryMutex());
  // Only this store's own, now expired, entry goes; a newer open of the path stays.
  if (auto it = registry().find(canonicalPath(core_.path())); it != registry().end() && it->second.expired())
    registry().erase(it);
}

// Guards nest on a thread: depth_ counts them, and only the outermost one settles another thread's
// batch and begins reads. Every Guard, nested or not, brackets table notifications so they are
// held until it ends.
LocalStore::Guard::Guard(LocalStore& s) : s_(s) {
  s_.core_.mutex().lock();
  bool outermost = s_.depth_++ == 0;
  mapi::BeginDeferredTableNotifications();
  // Another thread's open batch has what it has written so far committed and its hooks run before
  // this call reads.
  if (outermost && s_.batch_ && s_.batch_->owner != std::this_thread::get_id()) s_.commitForOthers();
  // A method's reads take the file's locks once.
  if (outermost) s_.core_.db().beginReads();
}

// Only the outermost Guard ends the reads and takes pending_; the swap happens under the lock, so
// events queued later start a fresh list.
LocalStore::Guard::~Guard() {
  std::vector<Event> events;
  if (--s_.depth_ == 0) {
    s_.core_.db().endReads();
    events.swap(s_.pending_);
  }
  s_.core_.mutex().unlock();
  // Sinks run without the lock, so that they may call back into the store from any thread:
  // first the tables' sinks, then the store's own.
  mapi::EndDeferredTableNotifications();
  if (!events.empty()) s_.deliver(events);
}

// Builds one NOTIFICATION per event, with entry-id pointers into the event's own strings, which
// stay valid through Notify. An empty id becomes a null pointer with size 0. fnevNewMail fills the
// newmail member, every other type fills obj.
void LocalStore::deliver(const std::vector<Event>& events) {
  auto key = [](const std::string& s) { return std::vector<BYTE>(s.begin(), s.end()); };
  auto eid = [](const std::string& s) {
    return s.empty() ? nullptr : reinterpret_cast<LPENTRYID>(const_cast<char*>(s.data()));
  };
  for (const auto& e : events) {
    NOTIFICATION n{};
    n.ulEventType = e.type;
    if (e.type == fnevNewMail) {
      n.info.newmail.cbEntryID = static_cast<ULONG>(e.eid.size());
      n.info.newmail.lpEntryID = eid(e.eid);
      n.info.newmail.cbParentID = static_cast<ULONG>(e.parent.size());
      n.info.newmail.lpParentID = eid(e.parent);
      n.info.newmail.ulFlags = e.flags;
      n.info.newmail.lpszMessageClass = const_cast<char*>(e.messageClass.c_str());
      n.info.newmail.ulMessageFlags = e.messageFlags;
    } else {
      n.info.obj.cbEntryID = static_cast<ULONG>(e.eid.size());
      n.info.obj.lpEntryID = eid(e.eid);
      n.info.obj.ulObjType = e.objType;
      n.info.obj.cbParentID = static_cast<ULONG>(e.parent.size());
      n.info.obj.lpParentID = eid(e.parent);
      n.info.obj.cbOldID = static_cast<ULONG>(e.oldEid.size());
      n.info.obj.lpOldID = eid(e.oldEid);
      n.info.obj.cbOldParentID = static_cast<ULONG>(e.oldParent.size());
      n.info.obj.lpOldParentID = eid(e.oldParent);
    }
    // Each interested key once: the object, its folder, the folder it left, the whole store.
    std::vector<std::string> keys{storeEid_};
    // For a folder moved from O to P this gives the keys store, folder, P and O; for a message
    // changed in folder F it gives store, message and F. oldEid is never a key.
    for (const std::string* k : {&e.eid, &e.parent, &e.oldParent})
      if (!k->empty() && std::find(keys.begin(), keys.end(), *k) == keys.end()) keys.push_back(*k);
    for (const auto& k : keys) advises_.Notify(&n, 1, key(k));
  }
}

// A sink registers under the bytes of one entry id, or the store's own id when none is given;
// deliver notifies by these same keys.
ULONG LocalStore::advise(std::optional<std::string> targetEid, ULONG mask, IMAPIAdviseSink* sink) {
  const std::string& k = targetEid ? *targetEid : storeEid_;
  return advises_.Add(mask, sink, std::vector<BYTE>(k.begin(), k.end()));
}

// A parent of 0 leaves the parent id empty, which deliver turns into a null pointer and skips as a
// key.
void LocalStore::notifyObject(ULONG type, ULONG objType, ObjectId id, ObjectId parent) {
  Event e;
  e.type = type;
  e.objType = objType;
  e.eid = entryIdOf(id);
  if (parent) e.parent = entryIdOf(parent);
  queueEvent(std::move(e));
}

// Inside the caller's own batch, a hook holding a copy of the event queues it again after commit.
// Otherwise it is kept only while some sink is registered, and goes out when the outermost Guard
// ends.
void LocalStore::queueEvent(Event e) {
  if (deferred([this, e]() { queueEvent(e); })) return;
  if (!advises_.Empty()) pending_.push_back(std::move(e));
}

// Returns true whenever the calling thread owns the batch, so the caller does nothing now. The
// hook is kept only while the batch has not failed, so after a failure the call is dropped. With
// no batch, or another thread's batch, it returns false and the caller acts at once.
bool LocalStore::deferred(std::function<void()> hook) {
  if (!batch_ || batch_->owner != std::this_thread::get_id()) return false;
  // Hooks of a failed batch's thread are of changes that are not there.
  if (batch_->failedSave == LOCALSTORE_NO_SAVE && SUCCEEDED(batch_->failure)) batch_->hooks.push_back(std::move(hook));
  return true;
}

// While hooks run, folderChanged only records folders. A folder touched by several hooks is
// therefore read and announced once, after the last hook. Exceptions from each hook are swallowed.
void LocalStore::runHooks(std::vector<std::function<void()>> hooks) {
  runningHooks_ = true;
  changedFolders_.clear();
  for (auto& h : hooks) {
    try {
      h();
    } catch (...) {
      // A table row that cannot be read again stays as it was; the change itself is committed.
    }
  }
  runningHooks_ = false;
  // std::exchange empties changedFolders_ before the loop; runningHooks_ is already false, so
  // folderChanged acts instead of recording.
  for (ObjectId f : std::exchange(changedFolders_, {})) {
    try {
      folderChanged(f);
    } catch (...) {
      // As above: a folder's row that cannot be read again stays as it was.
    }
  }
}

// Only the first failure is kept, with its save index and result. Pending hooks are dropped and
// the core's batch is rolled back.
void LocalStore::failBatch(ULONG save, HRESULT hr) {
  if (batch_->failedSave != LOCALSTORE_NO_SAVE || FAILED(batch_->failure)) return;
  batch_->failedSave = save;
  batch_->failure = hr;
  batch_->hooks.clear();
  core_.rollbackBatch(true);
}

// If the batch has written anything, commits it and counts every save so far as committed, then
// runs the hooks gathered up to now. A failure here becomes the batch's failure unless one is
// already held, so the owner's endBatch reports it.
void LocalStore::commitForOthers() {
  // Runs in a Guard's constructor: nothing may escape.
  try {
    if (core_.batchWritten()) {
      core_.commitBatch();
      batch_->committed = batch_->saves;
    }
    runHooks(std::exchange(batch_->hooks, {}));
  } catch (...) {
    HRESULT hr = hrFromException(std::current_exception());
    if (SUCCEEDED(batch_->failure) && batch_->failedSave == LOCALSTORE_NO_SAVE) {
      batch_->failure = hr;
      batch_->hooks.clear();
    }
  }
}

// One batch per store at a time: a second beginBatch, even from the owning thread, gets
// MAPI_E_BUSY. The caller becomes the owner, and its later change callbacks are deferred.
HRESULT LocalStore::beginBatch() {
  Guard g(*this);
  if (batch_) return MAPI_E_BUSY;
  batch_ = Batch{};
  batch_->owner = std::this_thread::get_id();
  core_.beginBatch(batch_->owner);
  return S_OK;
}

// Only the owning thread may end a batch. With commit, a batch that already failed is not
// committed and its failure is returned; without commit the result is S_OK. Example: three saves
// with the second failing give saves 3 and failedSave 1, and the second save's error is returned.
HRESULT LocalStore::endBatch(bool commit, SLocalStoreBatchResult* result) {
  Guard g(*this);
  if (!batch_ || batch_->owner != std::this_thread::get_id()) return MAPI_E_CALL_FAILED;
  HRESULT hr = batch_->failure;
  if (commit && SUCCEEDED(hr)) {
    try {
      core_.commitBatch();
      batch_->committed = batch_->saves;
    } catch (...) {
      hr = hrFromException(std::current_exception());
    }
  }
  if (result) *result = SLocalStoreBatchResult{batch_->saves, batch_->committed, batch_->failedSave};
  auto hooks = std::exchange(batch_->hooks, {});
  // batch_ is cleared before core_.endBatch and the hooks, so calls made by the hooks are no
  // longer deferred.
  batch_.reset();
  core_.endBatch();  // undoes whatever is not committed
  // Told now, and delivered when this call leaves the store.
  if (commit && SUCCEEDED(hr)) runHooks(std::move(hooks));
  return commit ? hr : S_OK;
}

// Each reported save takes the next index, from 0; a failed one fails the batch at that index.
void LocalStore::saveDone(HRESULT hr) {
  Guard g(*this);
  if (!batch_ || batch_->owner != std::this_thread::get_id()) return;
  ULONG save = batch_->saves++;
  if (FAILED(hr)) failBatch(save, hr);
}

// A message never bumped is at version 0; messageRemoved forgets a message's count.
std::uint64_t LocalStore::version(ObjectId msg) {
  auto it = versions_.find(msg);
  return it == versions_.end() ? 0 : it->second;
}

void LocalStore::bumpVersion(ObjectId msg) { ++versions_[msg]; }

// Eight bytes, least significant first: id 258 gives 02 01 and then six zero bytes. This is the
// index value of every row, so dropRow must be given the same bytes.
std::string LocalStore::instanceKey(ObjectId id) const {
  std::string k(8, '\0');
  auto v = static_cast<std::uint64_t>(id);
  for (int i = 0; i < 8; ++i) k[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return k;
}

// Fixed columns come first, then the stored values as appendRowValues cuts them. PR_RECORD_KEY
// repeats the entry id, and PR_STORE_RECORD_KEY is the 16 bytes of core_.uid().
std::vector<Prop> LocalStore::messageRowProps(ObjectId msg, ObjectId folder, const PropMap& stored) {
  std::vector<Prop> out;
  out.reserve(stored.size() + 8);
  out.push_back(makeBinary(PR_INSTANCE_KEY, instanceKey(msg)));
  out.push_back(makeBinary(PR_ENTRYID, entryIdOf(msg)));
  out.push_back(makeBinary(PR_RECORD_KEY, entryIdOf(msg)));
  out.push_back(makeBinary(PR_PARENT_ENTRYID, entryIdOf(folder)));
  out.push_back(makeBinary(PR_STORE_ENTRYID, storeEid_));
  out.push_back(makeBinary(PR_STORE_RECORD_KEY, std::string(reinterpret_cast<const char*>(core_.uid().data()), 16)));
  out.push_back(makeLong(PR_OBJECT_TYPE, MAPI_MESSAGE));
  appendRowValues(stored, out);
  return out;
}

// Returns nothing for a folder that no longer exists. With counts, a folder without a
// folder_counts row reports 0 for all three counts, and PR_SUBFOLDERS is 1 when any child of kind
// 1 exists.
std::vector<Prop> LocalStore::folderComputed(ObjectId folder, bool counts) {
  auto row = core_.object(folder);
  std::vector<Prop> out;
  if (!row) return out;
  std::int64_t count = 0, unread = 0, assoc = 0, subfolders = 0;
  if (counts) {
    auto q = core_.db().cached("SELECT messages, unread, associated FROM folder_counts WHERE folder = ?");
    q->bind(1, folder);
    if (q->step()) {
      count = q->int64(0);
      unread = q->int64(1);
      assoc = q->int64(2);
    }
  }
  if (counts) {
    auto q = core_.db().cached("SELECT EXISTS(SELECT 1 FROM objects WHERE parent = ? AND kind = 1)");
    q->bind(1, folder);
    if (q->step()) subfolders = q->int64(0);
  }
  out.push_back(makeBinary(PR_ENTRYID, entryIdOf(folder)));
  out.push_back(makeBinary(PR_RECORD_KEY, entryIdOf(folder)));
  // A folder with no parent names itself as parent.
  out.push_back(makeBinary(PR_PARENT_ENTRYID, entryIdOf(row->parent.value_or(folder))));
  out.push_back(makeBinary(PR_STORE_ENTRYID, storeEid_));
  out.push_back(makeBinary(PR_STORE_RECORD_KEY, std::string(reinterpret_cast<const char*>(core_.uid().data()), 16)));
  out.push_back(makeLong(PR_OBJECT_TYPE, MAPI_FOLDER));
  out.push_back(makeLong(PR_FOLDER_TYPE, row->flags));
  if (counts) {
    out.push_back(makeLong(PR_CONTENT_COUNT, count));
    out.push_back(makeLong(PR_CONTENT_UNREAD, unread));
    out.push_back(makeLong(PR_ASSOC_CONTENT_COUNT, assoc));
    out.push_back(makeLong(PR_SUBFOLDERS, subfolders ? 1 : 0));
  }
  out.push_back(makeLong(PR_DISPLAY_TYPE, DT_FOLDER));
  out.push_back(makeLong(PR_ACCESS, MAPI_ACCESS_MODIFY | MAPI_ACCESS_READ | MAPI_ACCESS_DELETE |
                                        MAPI_ACCESS_CREATE_HIERARCHY | MAPI_ACCESS_CREATE_CONTENTS |
                                        MAPI_ACCESS_CREATE_ASSOCIATED));
  out.push_back(makeLong(PR_ACCESS_LEVEL, MAPI_MODIFY));
  return out;
}

// Kinds used throughout: 0 contents, 1 associated contents, 2 immediate subfolders, 3 all
// subfolders.
HRESULT LocalStore::contentsView(ObjectId folder, bool associated, LPMAPITABLE* out) {
  return makeView(folder, associated ? 1 : 0, out);
}

HRESULT LocalStore::hierarchyView(ObjectId folder, bool deep, LPMAPITABLE* out) {
  return makeView(folder, deep ? 3 : 2, out);
}

// AddRef then Release returns the current count. A count of 1 means the tables_ entry holds the
// only reference, so the entry is dropped and later changes stop updating it.
void LocalStore::pruneTables() {
  // A table whose data only this store still holds has no view left.
  std::erase_if(tables_, [](LiveTable& t) {
    t.data->AddRef();
    return t.data->Release() == 1;
  });
}

// All views of one folder and kind share one ITableData, so each change updates it once. A new one
// is indexed by PR_INSTANCE_KEY and is added to tables_ only after it has been filled; if filling
// fails it is released.
HRESULT LocalStore::makeView(ObjectId folder, int kind, LPMAPITABLE* out) {
  *out = nullptr;
  pruneTables();
  ComPtr<ITableData> data;
  for (auto& t : tables_)
    if (t.folder == folder && t.kind == kind) data = t.data;
  if (!data) {
    SPropTagArray cols{};
    cols.cValues = 1;
    cols.aulPropTag[0] = PR_INSTANCE_KEY;
    if (SCODE sc = CreateTable(&IID_IMAPITableData, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, nullptr,
                               TBLTYPE_DYNAMIC, PR_INSTANCE_KEY, &cols, data.Out());
        FAILED(sc))
      return sc;
    LiveTable t{folder, kind, data, std::nullopt, nullptr, {}};
    HRESULT hr;
    // The assignment keeps the criteria on the table: a kind-0 table of a search folder is filled
    // by its restriction instead of by the folder's own messages.
    if (kind == 0 && (t.search = searchCriteria(folder)))
      hr = fillSearch(t);
    else if (kind <= 1)
      hr = fillContents(data.get(), folder, kind == 1);
    else
      hr = fillHierarchy(data.get(), folder, kind == 3);
    if (FAILED(hr)) return hr;
    tables_.push_back(std::move(t));
  }
  return data->HrGetView(nullptr, nullptr, 0, out);
}

// Reads messages and values in two queries, both ordered by id, and merges them. For ids 5, 7, 9
// and value rows of 5, 5, 9, at stays on 5 and then skips 7 to reach 9. Bit 1 of flags marks
// associated messages. All rows go to the table in one HrModifyRows.
HRESULT LocalStore::fillContents(ITableData* data, ObjectId folder, bool associated) {
  // One pass over the folder's properties, cut to what a row carries.
  auto q = core_.db().prepare(
      "SELECT p.obj, p.id, p.type, CASE WHEN p.type >= 65536 OR length(p.value) > " + std::to_string(kRowValueBytes) +
      " THEN NULL ELSE p.value END "
      "FROM objects o JOIN props p ON p.key BETWEEN o.id * 65536 AND o.id * 65536 + 65535 "
      "WHERE o.parent = ? AND o.kind = 2 AND (o.flags & 1) = ? ORDER BY o.id");
  // The join takes each object's values from keys id*65536 through id*65536+65535; the value
  // column comes back NULL when it is too long for a row.
  q.bind(1, folder).bind(2, std::int64_t{associated ? 1 : 0});
  std::vector<std::pair<ObjectId, PropMap>> msgs;
  {
    // Messages without any stored property still get a row.
    auto ids = core_.db().prepare("SELECT id FROM objects WHERE parent = ? AND kind = 2 AND (flags & 1) = ? ORDER BY id");
    ids.bind(1, folder).bind(2, std::int64_t{associated ? 1 : 0});
    while (ids.step()) msgs.emplace_back(ids.int64(0), PropMap{});
  }
  std::size_t at = 0;
  while (q.step()) {
    ObjectId obj = q.int64(0);
    while (at < msgs.size() && msgs[at].first < obj) ++at;
    if (at == msgs.size() || msgs[at].first != obj) continue;
    auto pid = static_cast<std::uint16_t>(q.int64(1));
    auto type = static_cast<std::uint16_t>(q.int64(2));
    // The tag is rebuilt from the 16-bit id and type.
    std::uint32_t tag = (static_cast<std::uint32_t>(pid) << 16) | type;
    if (q.isNull(3)) {
      // Too long for a row: texts and binaries come cut from the full value.
      if (type == PT_STRING8 || type == PT_UNICODE || type == PT_BINARY) {
        if (auto cut = core_.loadPropPrefix(obj, pid, kRowValueBytes)) msgs[at].second[pid] = std::move(*cut);
      }
      // A NULL value of any other type is left out of the row.
      continue;
    }
    msgs[at].second[pid] = readValue(q, 3, tag);
  }
  // With no messages, nothing is allocated or added.
  if (msgs.empty()) return S_OK;
  SRowSet* set = nullptr;
  if (HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(CbNewSRowSet(msgs.size())), reinterpret_cast<void**>(&set)); FAILED(hr))
    return hr;
  // cRows counts only the rows built so far, so FreeProws after a failure frees just those.
  set->cRows = 0;
  HRESULT hr = S_OK;
  for (const auto& [id, props] : msgs) {
    hr = buildRow(messageRowProps(id, folder, props), set->aRow[set->cRows]);
    if (FAILED(hr)) break;
    ++set->cRows;
  }
  if (SUCCEEDED(hr)) hr = data->HrModifyRows(0, set);
  FreeProws(set);
  return hr;
}

// Writes or replaces the folder's hierarchy row: instance key, PR_DEPTH, computed columns with
// counts, then the folder's stored values cut as in a contents row.
HRESULT LocalStore::hierarchyRow(ObjectId folder, ULONG depth, ITableData* data) {
  PropMap stored = core_.loadProps(folder);
  std::vector<Prop> props;
  props.push_back(makeBinary(PR_INSTANCE_KEY, instanceKey(folder)));
  props.push_back(makeLong(PR_DEPTH, depth));
  for (auto& p : folderComputed(folder)) props.push_back(std::move(p));
  appendRowValues(stored, props);
  return putRow(data, props);
}

HRESULT LocalStore::fillHierarchy(ITableData* data, ObjectId folder, bool deep) {
  // Pre-order, so that a deep table lists each folder's subfolders right after it.
  std::vector<std::pair<ObjectId, ULONG>> stack;
  auto kids = core_.children(folder, Kind::Folder);
  // Children are pushed in reverse so the first is popped first. If A and B are children and A has
  // child C, the deep order is A (1), C (2), B (1). The folder itself is not listed.
  for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.emplace_back(it->id, 1);
  while (!stack.empty()) {
    auto [id, depth] = stack.back();
    stack.pop_back();
    if (HRESULT hr = hierarchyRow(id, depth, data); FAILED(hr)) return hr;
    if (deep) {
      auto sub = core_.children(id, Kind::Folder);
      for (auto it = sub.rbegin(); it != sub.rend(); ++it) stack.emplace_back(it->id, depth + 1);
    }
  }
  return S_OK;
}

// Counts parent steps from folder up to ancestor: a folder whose grandparent is ancestor is at 2.
// A broken chain, reaching the root without meeting ancestor, or more than 10000 steps gives 0.
ULONG LocalStore::depthBelow(ObjectId ancestor, ObjectId folder) {
  ULONG d = 0;
  ObjectId cur = folder;
  while (cur != ancestor) {
    auto r = core_.object(cur);
    if (!r || !r->parent || d > 10000) return 0;
    cur = *r->parent;
    ++d;
  }
  return d;
}

// Within the caller's batch this is replayed after commit. Search tables track only non-associated
// messages. The row in each matching non-search table is rewritten from loadRowProps with the
// kRowValueBytes limit, and event 0 sends no notification. folderChanged then refreshes the
// folder's counts.
void LocalStore::messageSaved(ObjectId folder, ObjectId msg, bool associated, ULONG event) {
  if (deferred([=, this]() { messageSaved(folder, msg, associated, event); })) return;
  pruneTables();
  if (!associated) updateSearchTables(folder, msg, false);
  for (auto& t : tables_) {
    if (t.search || t.folder != folder || t.kind != (associated ? 1 : 0)) continue;
    putRow(t.data.get(), messageRowProps(msg, folder, core_.loadRowProps(msg, kRowValueBytes)));
  }
  if (event) {
    notifyObject(event, MAPI_MESSAGE, msg, folder);
  }
  folderChanged(folder);
}

// Drops the message's row from its folder's tables of the same kind and from any search table
// holding it, and forgets its version.
void LocalStore::messageRemoved(ObjectId folder, ObjectId msg, bool associated) {
  if (deferred([=, this]() { messageRemoved(folder, msg, associated); })) return;
  pruneTables();
  if (!associated) updateSearchTables(folder, msg, true);
  for (auto& t : tables_) {
    if (t.search || t.folder != folder || t.kind != (associated ? 1 : 0)) continue;
    dropRow(t.data.get(), instanceKey(msg));
  }
  versions_.erase(msg);
}

// Rewrites the folder's row in each hierarchy table that lists it, at depth 1 in an immediate
// table or at its depthBelow depth in a deep one, then announces fnevObjectModified. During
// runHooks it only records the folder.
void LocalStore::folderChanged(ObjectId folder) {
  if (deferred([=, this]() { folderChanged(folder); })) return;
  if (runningHooks_) {
    if (std::find(changedFolders_.begin(), changedFolders_.end(), folder) == changedFolders_.end())
      changedFolders_.push_back(folder);
    return;
  }
  pruneTables();
  // Only read the folder's row when someone is listening or looking.
  bool trees = std::any_of(tables_.begin(), tables_.end(), [](const LiveTable& t) { return t.kind >= 2; });
  if (!trees && advises_.Empty()) return;
  auto row = core_.object(folder);
  if (!row) return;
  for (auto& t : tables_) {
    // A root folder (no parent) is in no hierarchy table, but is still announced with no parent
    // id.
    if (t.kind < 2 || !row->parent) continue;
    if (t.kind == 2 && *row->parent != t.folder) continue;
    if (t.kind == 3 && (folder == t.folder || !core_.isAncestor(t.folder, folder))) continue;
    hierarchyRow(folder, t.kind == 2 ? 1 : depthBelow(t.folder, folder), t.data.get());
  }
  notifyObject(fnevObjectModified, MAPI_FOLDER, folder, row->parent.value_or(0));
}

// Adds rows for a new folder to each hierarchy table that sees it; with announce false the tables
// are still updated but no event is sent. Searches are refilled, since a recursive search may now
// cover the folder, and the parent's row is refreshed for counts and PR_SUBFOLDERS.
void LocalStore::folderCreated(ObjectId folder, bool announce) {
  if (deferred([=, this]() { folderCreated(folder, announce); })) return;
  auto row = core_.object(folder);
  if (!row || !row->parent) return;
  pruneTables();
  for (auto& t : tables_) {
    if (t.kind < 2) continue;
    if (t.kind == 2 && *row->parent != t.folder) continue;
    if (t.kind == 3 && !core_.isAncestor(t.folder, *row->parent)) continue;
    // A folder copied with its subfolders brings them along.
    if (t.kind == 3) {
      hierarchyRow(folder, depthBelow(t.folder, folder), t.data.get());
      std::vector<ObjectId> todo{folder};
      while (!todo.empty()) {
        ObjectId f = todo.back();
        todo.pop_back();
        for (const auto& c : core_.children(f, Kind::Folder)) {
          hierarchyRow(c.id, depthBelow(t.folder, c.id), t.data.get());
          todo.push_back(c.id);
        }
      }
    } else {
      hierarchyRow(folder, 1, t.data.get());
    }
  }
  if (announce) notifyObject(fnevObjectCreated, MAPI_FOLDER, folder, *row->parent);
  refillSearches();
  folderChanged(*row->parent);
}

// Drops the folder and every id in subtree from all hierarchy tables, present or not. The old
// parent's row is refreshed only if that folder still exists.
void LocalStore::folderRemoved(ObjectId folder, ObjectId oldParent, const std::vector<ObjectId>& subtree) {
  if (deferred([=, this]() { folderRemoved(folder, oldParent, subtree); })) return;
  pruneTables();
  std::set<ObjectId> gone(subtree.begin(), subtree.end());
  gone.insert(folder);
  for (auto& t : tables_) {
    if (t.kind < 2) continue;
    for (ObjectId f : gone) {
      dropRow(t.data.get(), instanceKey(f));
    }
  }
  notifyObject(fnevObjectDeleted, MAPI_FOLDER, folder, oldParent);
  refillSearches();
  if (core_.object(oldParent)) folderChanged(oldParent);
}

// Runs after the move: row->parent is the new parent, and subtree gathers every descendant below
// the folder.
void LocalStore::folderMoved(ObjectId folder, ObjectId oldParent) {
  if (deferred([=, this]() { folderMoved(folder, oldParent); })) return;
  auto row = core_.object(folder);
  if (!row || !row->parent) return;
  std::vector<ObjectId> subtree;
  std::vector<ObjectId> todo{folder};
  while (!todo.empty()) {
    ObjectId f = todo.back();
    todo.pop_back();
    for (const auto& c : core_.children(f, Kind::Folder)) {
      subtree.push_back(c.id);
      todo.push_back(c.id);
    }
  }
  pruneTables();
  // Drop the rows from the tables that no longer see the folder, then add it where it is now.
  for (auto& t : tables_) {
    if (t.kind < 2) continue;
    // A table sees the folder when its new parent is the table's folder (kind 2) or lies under it
    // (kind 3). Only a deep table also rewrites or drops the descendants, with depths measured
    // from the new place.
    bool sees = t.kind == 2 ? *row->parent == t.folder : core_.isAncestor(t.folder, *row->parent);
    std::vector<ObjectId> all{folder};
    if (t.kind == 3) all.insert(all.end(), subtree.begin(), subtree.end());
    for (ObjectId f : all) {
      if (sees) {
        hierarchyRow(f, t.kind == 2 ? 1 : depthBelow(t.folder, f), t.data.get());
      } else {
        dropRow(t.data.get(), instanceKey(f));
      }
    }
  }
  // A move keeps the entry id, so oldEid repeats it; deliver notifies the store, the folder, and
  // the new and old parents.
  Event e;
  e.type = fnevObjectMoved;
  e.objType = MAPI_FOLDER;
  e.eid = entryIdOf(folder);
  e.oldEid = e.eid;
  e.parent = entryIdOf(*row->parent);
  e.oldParent = entryIdOf(oldParent);
  queueEvent(std::move(e));
  // Both parents' counts and subfolder flags change.
  folderChanged(oldParent);
  folderChanged(*row->parent);
  refillSearches();
}

}  // namespace pst

namespace pst {

// Returns nothing when the folder has no stored criteria. Container entry ids that no longer
// resolve are skipped; an undecodable list throws as a corrupt database.
std::optional<LocalStore::SearchCriteria> LocalStore::searchCriteria(ObjectId folder) {
  auto q = core_.db().prepare("SELECT restriction, containers, flags FROM search_criteria WHERE folder = ?");
  q.bind(1, folder);
  if (!q.step()) return std::nullopt;
  SearchCriteria s;
  s.restriction = std::string(q.bytes(0));
  std::vector<std::string> ids;
  if (!decodeEntryList(q.bytes(1), ids)) throw DbError(SQLITE_CORRUPT, "malformed search containers");
  for (const auto& e : ids) {
    auto id = core_.idFromEntryId(e);
    if (id) s.containers.push_back(*id);
  }
  s.flags = static_cast<ULONG>(q.int64(2));
  return s;
}

// One row per folder: saving again replaces the criteria. Open tables keep their old criteria
// until refreshSearch rereads them.
void LocalStore::setSearchCriteria(ObjectId folder, const SearchCriteria& crit) {
  std::vector<std::string> ids;
  for (ObjectId c : crit.containers) ids.push_back(entryIdOf(c));
  core_.db()
      .prepare("INSERT OR REPLACE INTO search_criteria(folder, restriction, containers, flags) VALUES(?, ?, ?, ?)")
      .bind(1, folder)
      .bindBlob(2, crit.restriction)
      .bindBlob(3, encodeEntryList(ids))
      .bind(4, std::int64_t{crit.flags})
      .run();
}

// In scope means a listed container itself, or, with RECURSIVE_SEARCH, any folder that isAncestor
// places below one.
bool LocalStore::inScope(const SearchCriteria& crit, ObjectId folder) {
  for (ObjectId c : crit.containers) {
    if (c == folder) return true;
    if ((crit.flags & RECURSIVE_SEARCH) && core_.isAncestor(c, folder)) return true;
  }
  return false;
}

// A message whose row cannot be built counts as not matching.
bool LocalStore::matches(const SRestriction* r, ObjectId msg, ObjectId folder) {
  // The whole values take part, not the cut ones of a row.
  PropMap full = core_.loadProps(msg);
  std::vector<Prop> props = messageRowProps(msg, folder, {});
  for (const auto& [id, p] : full) props.push_back(p);
  SRow row{};
  if (FAILED(buildRow(props, row))) return false;
  bool ok = mapi::EvalRestriction(r, row.lpProps, row.cValues);
  MAPIFreeBuffer(row.lpProps);
  return ok;
}

// Decodes the restriction and keeps it on the table for updateSearchTables. Missing containers are
// skipped, and the set takes a folder reached twice only once. With STOP_SEARCH no message is
// taken, so every old member's row is dropped; otherwise former members that no longer match are
// dropped after the new rows are written. Associated messages are never members.
HRESULT LocalStore::fillSearch(LiveTable& t) {
  LPSRestriction r = nullptr;
  if (HRESULT hr = decodeRestriction(t.search->restriction, &r); FAILED(hr)) return MAPI_E_CORRUPT_STORE;
  t.restriction = std::shared_ptr<SRestriction>(r, RestrictionFree{});
  std::set<ObjectId> folders;
  for (ObjectId c : t.search->containers) {
    if (!core_.object(c)) continue;
    folders.insert(c);
    if (t.search->flags & RECURSIVE_SEARCH)
      for (ObjectId sub : core_.subfolders(c)) folders.insert(sub);
  }
  std::set<ObjectId> now;
  if (!(t.search->flags & STOP_SEARCH)) {
    for (ObjectId f : folders)
      for (const auto& m : core_.children(f, Kind::Message))
        if (!(m.flags & 1) && matches(r, m.id, f)) {
          now.insert(m.id);
          if (HRESULT hr = putRow(t.data.get(), messageRowProps(m.id, f, core_.loadProps(m.id))); FAILED(hr)) return hr;
        }
  }
  for (ObjectId old : t.members) {
    if (now.count(old)) continue;
    dropRow(t.data.get(), instanceKey(old));
  }
  t.members = std::move(now);
  return S_OK;
}

// Applies the folder's current stored criteria to its open kind-0 tables and sends
// fnevSearchComplete for the folder with no parent id. A table whose criteria are gone keeps
// search unset and is not refilled.
HRESULT LocalStore::refreshSearch(ObjectId folder) {
  if (deferred([=, this]() { refreshSearch(folder); })) return S_OK;
  pruneTables();
  auto crit = searchCriteria(folder);
  for (auto& t : tables_) {
    if (t.folder != folder || t.kind != 0) continue;
    t.search = crit;
    if (t.search)
      if (HRESULT hr = fillSearch(t); FAILED(hr)) return hr;
  }
  notifyObject(fnevSearchComplete, MAPI_FOLDER, folder, 0);
  return S_OK;
}

// Only tables that fillSearch has given a decoded restriction are refilled.
void LocalStore::refillSearches() {
  // Whole folders came or went: the searches look at everything again.
  for (auto& t : tables_)
    if (t.search && t.restriction) fillSearch(t);
}

// A message is wanted when it is not removed, the search is not stopped, its folder is in scope
// and it matches. It becomes a member only if its row was written; an unwanted member's row is
// dropped. Each change loads the message's full values once per search table.
void LocalStore::updateSearchTables(ObjectId folder, ObjectId msg, bool removed) {
  for (auto& t : tables_) {
    if (!t.search || !t.restriction) continue;
    bool member = t.members.count(msg) != 0;
    bool want = !removed && !(t.search->flags & STOP_SEARCH) && inScope(*t.search, folder) &&
                matches(t.restriction.get(), msg, folder);
    if (want) {
      if (SUCCEEDED(putRow(t.data.get(), messageRowProps(msg, folder, core_.loadProps(msg))))) t.members.insert(msg);
    } else if (member) {
      dropRow(t.data.get(), instanceKey(msg));
      t.members.erase(msg);
    }
  }
}

}  // namespace pst
