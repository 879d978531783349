/*
 * Shared property machinery behind the store's MAPI objects: GetProps, GetPropList, SetProps,
 * DeleteProps, OpenProperty, CopyProps, CopyTo and the named-property calls, each body run under
 * the store's lock through guarded. A subclass supplies stored and computed values and the write
 * and remove hooks, and PropCore merges them by property ID, with a computed value hiding a stored
 * one of the same ID. OpenProperty returns either a read-only ValueView that reads a large value
 * where it already lies (the object's memory, the file or a spool) or a WriteStream that buffers
 * in memory, moves to a spool past kSpoolBound, and hands its content back through commitStream or
 * commitSpool. Each view is listed in its owner's views_, and detachViews runs before a value is
 * written or removed, so an open view takes its own copy and goes on reading the old content.
 */
#include "platform/pst/prop_object.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <set>

#include "platform/com/comobject.h"
#include "platform/com/memstream.h"
#include "platform/pst/pst.h"
#include "platform/win/error.h"

namespace pst {

namespace {

// Matches on property ID alone, whatever the type in the tag, and returns the first match or null.
const Prop* findIn(const std::vector<Prop>& v, std::uint16_t id) {
  for (const auto& p : v)
    if (propIdOf(p.tag) == id) return &p;
  return nullptr;
}

// Strings are listed narrow unless the caller asked for Unicode.
ULONG listedTag(ULONG tag, ULONG flags) {
  if (flags & MAPI_UNICODE) return tag;
  // For example, a PT_UNICODE tag 0x0037001F is listed as 0x0037001E when MAPI_UNICODE is absent;
  // the value is converted later by toSPropValue against this listed tag.
  if (PROP_TYPE(tag) == PT_UNICODE) return CHANGE_PROP_TYPE(tag, PT_STRING8);
  if (PROP_TYPE(tag) == PT_MV_UNICODE) return CHANGE_PROP_TYPE(tag, PT_MV_STRING8);
  return tag;
}

// Counts UTF-16 units up to the terminating zero; s must be non-null and terminated.
std::size_t wlen(const WCHAR* s) {
  std::size_t n = 0;
  while (s[n]) ++n;
  return n;
}

}  // namespace

// Writes cb bytes at `at` into s, which grows to hold them; false when memory runs out.
bool putAt(std::string& s, std::uint64_t at, const void* pv, ULONG cb) {
  // resize fills any gap with zero bytes, so a write after a seek past the end leaves zeros
  // behind: s of 4 bytes, at 10, cb 2 gives 12 bytes with bytes 4 to 9 zero.
  try {
    if (at + cb > s.size()) s.resize(at + cb);
  } catch (const std::bad_alloc&) {
    return false;
  }
  std::memcpy(s.data() + at, pv, cb);
  return true;
}

// What the property streams share: reads and seeks by offset over a value of a known length,
// under the store's lock where the value is the store's; no region locks, clones or reverts.
class OffsetStream : public ComObject<IStream> {
 public:
  // A null store means the content belongs to the stream alone, so Read and Seek take no lock
  // (WriteStream passes null).
  explicit OffsetStream(LocalStore* locked) : locked_(locked) {}
  HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override {
    if (pcbRead) *pcbRead = 0;
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    std::optional<LocalStore::Guard> g;
    if (locked_) g.emplace(*locked_);
    const std::uint64_t len = length();
    // Clamps the read to what is left: length 10, pos_ 8, cb 5 gives n 2, pos_ 10 and S_FALSE; a
    // position at or past the end reads nothing.
    const ULONG n = pos_ < len ? static_cast<ULONG>(std::min<std::uint64_t>(cb, len - pos_)) : 0;
    if (n)
      if (HRESULT hr = readAt(pv, n, pos_); FAILED(hr)) return hr;
    pos_ += n;
    if (pcbRead) *pcbRead = n;
    // S_FALSE marks a short read; a read of zero bytes returns S_OK.
    return n < cb ? S_FALSE : S_OK;
  }
  HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPos) override {
    std::optional<LocalStore::Guard> g;
    if (locked_) g.emplace(*locked_);
    ULONGLONG to = 0;
    // The lock is held so that length() is the same value the target is checked against and the
    // one pos_ is set from.
    if (HRESULT hr = SeekTarget(move, origin, pos_, length(), &to); FAILED(hr)) return hr;
    pos_ = to;
    if (newPos) newPos->QuadPart = pos_;
    return S_OK;
  }
  // The copy goes through this stream's own Read, so the lock and the subclass's readAt apply to
  // each piece.
  HRESULT CopyTo(IStream* dest, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) override {
    return CopyStreamBytes(this, dest, cb, pcbRead, pcbWritten);
  }
  HRESULT Revert() override { return S_OK; }
  HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT Clone(IStream** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }

 protected:
  // The value's current length; Read never asks readAt for bytes past it.
  virtual std::uint64_t length() const = 0;
  // n bytes from at, inside length().
  virtual HRESULT readAt(void* pv, ULONG n, std::uint64_t at) = 0;
  // The offset shared by Read, Seek and the subclasses' Write.
  std::uint64_t pos_ = 0;

 private:
  LocalStore* locked_;
};

// A stream that reads a large value where its object holds it, or where the file holds it (a
// piece at a time), so that a body or a file is not copied to be read. When the value changes
// or goes while the stream is open, or the caller writes to the stream, the stream takes a copy
// of its own first, and reads on as a copy would.
class ValueView final : public OffsetStream {
 public:
  // Over bytes the owner holds in memory: the view stays valid only because the owner calls detach
  // before that value changes or goes.
  ValueView(PropCore* owner, std::shared_ptr<LocalStore> store, std::uint16_t id, std::string_view bytes,
            ComPtr<IUnknown> keep)
      : OffsetStream(store.get()), owner_(owner), store_(std::move(store)), id_(id), view_(bytes), keep_(std::move(keep)) {}
  // Over a value left in the file: reads go piece by piece to in.obj, and the length is the size
  // recorded in in.value.
  ValueView(PropCore* owner, std::shared_ptr<LocalStore> store, std::uint16_t id, const PropCore::InFile& in,
            ComPtr<IUnknown> keep)
      : OffsetStream(store.get()), owner_(owner), store_(std::move(store)), id_(id), fileObj_(in.obj),
        fileSize_(in.value.size), keep_(std::move(keep)) {}
  // A spool never changes once an object holds it: the stream reads it for as long as it lives.
  ValueView(PropCore* owner, std::shared_ptr<LocalStore> store, std::uint16_t id, const SpooledValue& v,
            ComPtr<IUnknown> keep)
      : OffsetStream(store.get()), owner_(owner), store_(std::move(store)), id_(id), spooled_(v), keep_(std::move(keep)) {}
  // Takes the lock and unlists itself so that detachViews never reaches a freed view; owner_ null
  // means it was unlisted already.
  ~ValueView() override {
    LocalStore::Guard g(*store_);
    if (owner_) std::erase(owner_->views_, this);
  }
  std::uint16_t id() const { return id_; }
  // Under the store lock.
  void detach() {
    if (!owner_) return;
    // The spool stays as it is, so the stream only stops being listed and goes on reading it.
    if (spooled_.spool) {
      owner_ = nullptr;
      return;
    }
    if (fileObj_) {
      // Loads the whole value from the file; resize keeps the length the stream has reported, so a
      // missing value reads as fileSize_ zero bytes.
      auto p = store_->core().loadProp(*fileObj_, id_);
      own_ = p ? std::move(p->b) : std::string();
      own_.resize(fileSize_);
      fileObj_.reset();
      view_ = own_;
      owner_ = nullptr;
      return;
    }
    // Copies the viewed bytes before the owner's copy changes, then points the view at the copy.
    own_.assign(view_);
    view_ = own_;
    owner_ = nullptr;
  }

 private:
  std::uint64_t length() const override { return size(); }
  HRESULT readAt(void* pv, ULONG n, std::uint64_t at) override {
    if (fileObj_) {
      try {
        // Any short read or exception from the file counts as a read fault.
        return store_->core().readPiece(*fileObj_, id_, pv, n, at) == n ? S_OK : STG_E_READFAULT;
      } catch (...) {
        return STG_E_READFAULT;
      }
    }
    // The spool's read returns a nonzero errno on failure.
    if (spooled_.spool) return spooled_.spool->read(pv, n, at) ? STG_E_READFAULT : S_OK;
    // Read has already clamped at + n to size().
    std::memcpy(pv, view_.data() + at, n);
    return S_OK;
  }

 public:
  // Writes are taken, but only into the stream's own copy: ownCopy runs first, so the object's
  // value never changes through this stream.
  HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
    if (pcbWritten) *pcbWritten = 0;
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    LocalStore::Guard g(*store_);
    if (HRESULT hr = ownCopy(); FAILED(hr)) return hr;
    if (!putAt(own_, pos_, pv, cb)) return STG_E_MEDIUMFULL;
    view_ = own_;
    pos_ += cb;
    if (pcbWritten) *pcbWritten = cb;
    return S_OK;
  }
  // Same as Write: resizes the private copy only, never the object's value.
  HRESULT SetSize(ULARGE_INTEGER size) override {
    LocalStore::Guard g(*store_);
    if (HRESULT hr = ownCopy(); FAILED(hr)) return hr;
    try {
      own_.resize(size.QuadPart);
    } catch (const std::bad_alloc&) {
      return STG_E_MEDIUMFULL;
    }
    view_ = own_;
    return S_OK;
  }
  // Opened without MAPI_MODIFY: nothing it holds goes back to the object.
  HRESULT Commit(DWORD) override { return STG_E_ACCESSDENIED; }
  // Reports STGM_READ: nothing written here reaches the object.
  HRESULT Stat(STATSTG* st, DWORD flags) override {
    LocalStore::Guard g(*store_);
    return StreamStat(st, flags, size(), STGM_READ);
  }

 private:
  // Under the store lock.
  HRESULT ownCopy() {
    // A spooled value is loaded whole into memory and dropped, so every later write goes to own_
    // and not to the spool.
    if (spooled_.spool) {
      try {
        own_ = spooled_.load().b;
      } catch (const std::bad_alloc&) {
        return STG_E_MEDIUMFULL;
      } catch (...) {
        return STG_E_READFAULT;
      }
      spooled_ = SpooledValue{};
      view_ = own_;
    }
    if (!owner_) return S_OK;
    try {
      // detach clears owner_, so the owner is kept in a local to unlist this stream after it.
      PropCore* owner = owner_;
      detach();
      std::erase(owner->views_, this);
    } catch (const std::bad_alloc&) {
      return STG_E_MEDIUMFULL;
    } catch (...) {
      return STG_E_READFAULT;
    }
    return S_OK;
  }
  // The length of whichever source is in force: the file, the spool, or the view over memory.
  std::uint64_t size() const { return fileObj_ ? fileSize_ : spooled_.spool ? spooled_.size : view_.size(); }

  PropCore* owner_;  // null once the stream holds its own copy
  std::shared_ptr<LocalStore> store_;
  std::uint16_t id_;
  std::optional<ObjectId> fileObj_;  // set while the stream reads from the file
  std::uint64_t fileSize_ = 0;
  SpooledValue spooled_;  // spool set while the stream reads from it
  std::string_view view_;
  std::string own_;
  // Holds the object alive, so owner_ and the string_view into its values stay valid while the
  // stream lives.
  ComPtr<IUnknown> keep_;
};

// What a writable property stream holds beyond this goes into a spool file rather than memory.
constexpr std::size_t kSpoolBound = std::size_t{1} << 20;

// Errors of space and permission become the matching storage codes; any other errno goes through
// its Win32 code.
HRESULT hrFromErrno(int e) {
  switch (e) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return STG_E_MEDIUMFULL;
    case EACCES:
    case EPERM:
    case EROFS:
      return STG_E_ACCESSDENIED;
    default:
      return HRESULT_FROM_WIN32(Win32ErrorFromErrno(e));
  }
}

// A property stream opened to be written: small content in memory, larger in a spool. Commit
// hands the content to the object (a spool as it is); the stream reads and writes on from what
// it committed, on a copy of a spool the object holds. Content taken from a file is a spool that
// reads the file, shared as a committed one is.
class WriteStream final : public OffsetStream, public ILocalStoreFileValue {
 public:
  using BytesSink = std::function<HRESULT(std::string& content)>;
  using SpoolSink = std::function<HRESULT(std::shared_ptr<const Spool> spool, std::uint64_t size)>;
  // A shared spool given here is the object's own value, so shared_ starts true and the first
  // write or resize makes a private copy before changing anything.
  WriteStream(std::string initial, SpooledValue shared, std::string spoolDir, BytesSink bytesSink, SpoolSink spoolSink,
              bool writable, ComPtr<IUnknown> keep)
      : OffsetStream(nullptr), mem_(std::move(initial)), spool_(std::const_pointer_cast<Spool>(shared.spool)), shared_(spool_ != nullptr),
        size_(shared.size), dir_(std::move(spoolDir)), bytesSink_(std::move(bytesSink)),
        spoolSink_(std::move(spoolSink)), writable_(writable), keep_(std::move(keep)) {}
  ~WriteStream() override {
    // A stream whose writes failed leaves the value as it was rather than half written.
    if (dirty_ && writable_ && !failed_) Commit(0);
  }

  // Example: with 1,048,000 bytes in memory, writing 1,000 at the end asks room for 1,049,000,
  // past the bound, so the content spills to a spool and this write lands there.
  HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
    if (pcbWritten) *pcbWritten = 0;
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    const std::uint64_t end = pos_ + cb;
    if (HRESULT hr = room(end); FAILED(hr)) return fail(hr);
    if (spool_) {
      if (int e = spool_->write(pv, cb, pos_)) return fail(hrFromErrno(e));
      // Only a write past the current end grows size_; a write inside it keeps the length.
      size_ = std::max(size_, end);
    } else if (!putAt(mem_, pos_, pv, cb)) {
      return fail(STG_E_MEDIUMFULL);
    }
    pos_ = end;
    dirty_ = true;
    if (pcbWritten) *pcbWritten = cb;
    return S_OK;
  }
  HRESULT SetSize(ULARGE_INTEGER size) override {
    // A size set ahead of the writes says where they go: past the bound, straight to a spool.
    if (HRESULT hr = room(size.QuadPart); FAILED(hr)) return fail(hr);
    // A spool changes its own size; in memory the string is resized, zero-filled on growth.
    if (spool_) {
      if (int e = spool_->resize(size.QuadPart)) return fail(hrFromErrno(e));
      size_ = size.QuadPart;
    } else {
      try {
        mem_.resize(size.QuadPart);
      } catch (const std::bad_alloc&) {
        return fail(STG_E_MEDIUMFULL);
      }
    }
    dirty_ = true;
    return S_OK;
  }
  HRESULT Commit(DWORD) override {
    if (!writable_) return STG_E_ACCESSDENIED;
    // Memory content can exceed the bound only when it was the initial value copied in at open; it
    // moves to a spool before being handed over.
    if (!spool_ && mem_.size() > kSpoolBound)
      if (HRESULT hr = spill(); FAILED(hr)) return hr;
    HRESULT hr;
    if (spool_) {
      hr = spoolSink_(spool_, size_);
      // The object now holds this very spool, so a further write must copy it first.
      if (SUCCEEDED(hr)) shared_ = true;
    } else {
      std::string content;
      try {
        // The sink may move the bytes out, so it gets a copy and the stream keeps mem_ to read and
        // write on from.
        content = mem_;
      } catch (const std::bad_alloc&) {
        return STG_E_MEDIUMFULL;
      }
      hr = bytesSink_(content);
    }
    // dirty_ stays set after a failed commit, so the destructor tries again unless a write has
    // failed.
    if (SUCCEEDED(hr)) dirty_ = false;
    return hr;
  }
  HRESULT Stat(STATSTG* st, DWORD flags) override {
    return StreamStat(st, flags, size(), writable_ ? STGM_READWRITE : STGM_READ);
  }
  // Replaces the content with a spool that reads cb bytes at offset of the caller's file; EPERM
  // maps to MAPI_E_NO_SUPPORT and ERANGE to MAPI_E_INVALID_PARAMETER.
  HRESULT SetFromFile(int fd, ULONGLONG offset, ULONGLONG cb) override {
    if (!writable_) return STG_E_ACCESSDENIED;
    int e = 0;
    auto view = Spool::view(fd, offset, cb, dir_, &e);
    if (!view) return e == EPERM ? MAPI_E_NO_SUPPORT : e == ERANGE ? MAPI_E_INVALID_PARAMETER : hrFromErrno(e);
    // swap with an empty string frees the memory, which a plain clear would keep.
    std::string().swap(mem_);
    spool_ = std::move(view);
    shared_ = true;
    // The position goes to the end, as after writing the content, and shared_ makes a later write
    // copy the file's bytes before changing them.
    size_ = pos_ = cb;
    dirty_ = true;
    failed_ = false;
    return S_OK;
  }

  // Both bases reach IUnknown; these route every call to the OffsetStream object so the stream has
  // one reference count.
  HRESULT QueryInterface(REFIID riid, void** ppv) override { return OffsetStream::QueryInterface(riid, ppv); }
  ULONG AddRef() override { return OffsetStream::AddRef(); }
  ULONG Release() override { return OffsetStream::Release(); }

 protected:
  // The hook through which QueryInterface also hands out ILocalStoreFileValue.
  void* QueryExtraInterface(REFIID riid) override {
    return IsEqualGUID(riid, IID_ILocalStoreFileValue) ? static_cast<ILocalStoreFileValue*>(this) : nullptr;
  }

 private:
  std::uint64_t size() const { return spool_ ? size_ : mem_.size(); }
  std::uint64_t length() const override { return size(); }
  HRESULT readAt(void* pv, ULONG n, std::uint64_t at) override {
    if (!spool_) {
      std::memcpy(pv, mem_.data() + at, n);
      return S_OK;
    }
    const int e = spool_->read(pv, n, at);
    // EIO becomes a read fault; other errno values map as hrFromErrno says.
    return !e ? S_OK : e == EIO ? STG_E_READFAULT : hrFromErrno(e);
  }
  // Marks the stream so that the destructor does not commit a half-written value.
  HRESULT fail(HRESULT hr) {
    failed_ = true;
    return hr;
  }
  // Ready to hold `end` bytes: in a spool of the stream's own once past the bound.
  HRESULT room(std::uint64_t end) {
    // Example: a memory stream asked for 1,048,577 bytes spills first; one already in a spool of
    // its own returns at once.
    if (!spool_ && end > kSpoolBound) return spill();
    if (!shared_) return S_OK;
    int e = 0;
    // Copies the first size_ bytes of the shared spool into a new one, leaving the object's spool
    // untouched.
    auto own = spool_->copy(size_, &e);
    if (!own) return hrFromErrno(e);
    spool_ = std::move(own);
    shared_ = false;
    return S_OK;
  }
  // The memory content moves into a new spool; on failure it stays where it was.
  HRESULT spill() {
    // Writes everything to the new spool before switching, so a failed create or write leaves mem_
    // and spool_ as they were.
    int e = 0;
    auto spool = Spool::create(dir_, &e);
    if (!spool) return hrFromErrno(e);
    if ((e = spool->write(mem_.data(), mem_.size(), 0))) return hrFromErrno(e);
    spool_ = std::move(spool);
    shared_ = false;
    size_ = mem_.size();
    std::string().swap(mem_);
    return S_OK;
  }

  std::string mem_;              // the content while there is no spool
  std::shared_ptr<Spool> spool_;  // else here, its first size_ bytes
  bool shared_;                  // spool_ is an object's value: copied before it changes
  // Meaningful only while spool_ is set; in memory the length is mem_.size().
  std::uint64_t size_;
  std::string dir_;
  BytesSink bytesSink_;
  SpoolSink spoolSink_;
  bool writable_;
  ComPtr<IUnknown> keep_;
  bool dirty_ = false;
  bool failed_ = false;
};

// Runs under the store lock (callers are inside guarded); each view over id takes its own copy and
// leaves the list.
void PropCore::detachViews(std::uint16_t id) {
  std::erase_if(views_, [&](ValueView* v) {
    if (v->id() != id) return false;
    v->detach();
    return true;
  });
}

// By default only the identity values refuse writes; subclasses widen this through their own
// override.
bool PropCore::isReadOnly(std::uint16_t id) { return identityValue(id); }

bool PropCore::identityValue(std::uint16_t id) {
  // Building the tag with PT_UNSPECIFIED compares by property ID alone, so any type of these IDs
  // counts.
  switch (PROP_TAG(PT_UNSPECIFIED, id)) {
    case PROP_TAG(PT_UNSPECIFIED, PROP_ID(PR_ENTRYID)):
    case PROP_TAG(PT_UNSPECIFIED, PROP_ID(PR_RECORD_KEY)):
    case PROP_TAG(PT_UNSPECIFIED, PROP_ID(PR_INSTANCE_KEY)):
    case PROP_TAG(PT_UNSPECIFIED, PROP_ID(PR_PARENT_ENTRYID)):
    case PROP_TAG(PT_UNSPECIFIED, PROP_ID(PR_STORE_ENTRYID)):
    case PROP_TAG(PT_UNSPECIFIED, PROP_ID(PR_STORE_RECORD_KEY)):
    case PROP_TAG(PT_UNSPECIFIED, PROP_ID(PR_OBJECT_TYPE)):
      return true;
    default:
      return false;
  }
}

// No error text is ever given: the answer is null, and a Unicode request is refused outright.
HRESULT PropCore::doGetLastError(HRESULT, ULONG flags, LPMAPIERROR* out) {
  if (!out) return MAPI_E_INVALID_PARAMETER;
  if (flags & MAPI_UNICODE) return MAPI_E_BAD_CHARWIDTH;
  *out = nullptr;
  return S_OK;
}

// Works in this order: beforeRead lets the object load what the tags need, then stored and
// computed values are taken, and each wanted tag is looked up in computed values before stored
// ones.
HRESULT PropCore::doGetProps(LPSPropTagArray tags, ULONG flags, ULONG* count, LPSPropValue* out) {
  if (!count || !out) return MAPI_E_INVALID_PARAMETER;
  *count = 0;
  *out = nullptr;
  return guarded(*store_, [&]() -> HRESULT {
    beforeRead(tags);
    PropMap loaded;
    // storedValues may fill loaded or return the object's own map; either way st stays valid for
    // the rest of this call.
    const PropMap& st = storedValues(loaded, tags);
    std::vector<Prop> comp = computedFor(tags);
    std::vector<ULONG> objects = tags ? objectTags() : std::vector<ULONG>{};
    std::vector<ULONG> want;
    if (tags) {
      want.assign(tags->aulPropTag, tags->aulPropTag + tags->cValues);
    } else {
      // With no tags, computed values come first, then each stored value whose ID no computed
      // value takes.
      for (const auto& p : comp) want.push_back(listedTag(p.tag, flags));
      for (const auto& [id, p] : st)
        if (!findIn(comp, id)) want.push_back(listedTag(p.tag, flags));
    }
    SPropValue* vals = nullptr;
    // At least one cell is allocated, so an empty list still yields a buffer the caller can free.
    if (HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(sizeof(SPropValue) * std::max<std::size_t>(1, want.size())),
                                        reinterpret_cast<void**>(&vals));
        FAILED(hr))
      return hr;
    bool errors = false;
    for (std::size_t k = 0; k < want.size(); ++k) {
      std::uint16_t id = propIdOf(want[k]);
      const Prop* p = findIn(comp, id);
      if (!p) {
        auto it = st.find(id);
        if (it != st.end()) p = &it->second;
      }
      SPropValue& v = vals[k];
      if (!p) {
        // A missing value becomes an error cell: MAPI_E_NO_SUPPORT for a sub-object tag,
        // MAPI_E_NOT_FOUND otherwise.
        v.ulPropTag = PROP_TAG(PT_ERROR, id);
        // A sub-object has no value to read: it is opened.
        v.Value.err = std::find_if(objects.begin(), objects.end(), [&](ULONG t) { return PROP_ID(t) == id; }) !=
                              objects.end()
                          ? MAPI_E_NO_SUPPORT
                          : MAPI_E_NOT_FOUND;
      } else if (HRESULT hr = toSPropValue(*p, want[k], v, vals); FAILED(hr)) {
        MAPIFreeBuffer(vals);
        return hr;
      }
      // Counts any cell that ended as an error, including one the conversion itself set, so the
      // call returns MAPI_W_ERRORS_RETURNED.
      if (PROP_TYPE(v.ulPropTag) == PT_ERROR) errors = true;
    }
    *count = static_cast<ULONG>(want.size());
    *out = vals;
    return errors ? MAPI_W_ERRORS_RETURNED : S_OK;
  });
}

// When the object holds its values in memory, values not read yet are listed from tagsNotHeld
// without loading them; sub-object tags are appended last and are not narrowed.
HRESULT PropCore::doGetPropList(ULONG flags, LPSPropTagArray* out) {
  if (!out) return MAPI_E_INVALID_PARAMETER;
  *out = nullptr;
  return guarded(*store_, [&]() -> HRESULT {
    PropMap loaded;
    const PropMap* held = storedHeld();
    const PropMap& st = held ? *held : storedValues(loaded);
    std::vector<Prop> comp = computed();
    std::vector<ULONG> tags;
    for (const auto& p : comp) tags.push_back(listedTag(p.tag, flags));
    for (const auto& [id, p] : st)
      if (!findIn(comp, id)) tags.push_back(listedTag(p.tag, flags));
    if (held)
      for (std::uint32_t tag : tagsNotHeld())
        if (!findIn(comp, propIdOf(tag)) && !st.count(propIdOf(tag))) tags.push_back(listedTag(tag, flags));
    for (ULONG t : objectTags()) tags.push_back(t);
    return allocTagArray(tags, out);
  });
}

// Each entry is judged on its own: bad ones go to the problem array and the rest are written in
// one write call; when that write fails, the failure is returned and no problem array is made.
HRESULT PropCore::doSetProps(ULONG count, LPSPropValue vals, LPSPropProblemArray* problems) {
  if (problems) *problems = nullptr;
  if (count && !vals) return MAPI_E_INVALID_PARAMETER;
  if (!writable_) return MAPI_E_NO_ACCESS;
  return guarded(*store_, [&]() -> HRESULT {
    std::vector<SPropProblem> probs;
    std::vector<Prop> props;
    for (ULONG k = 0; k < count; ++k) {
      ULONG tag = vals[k].ulPropTag;
      ULONG type = PROP_TYPE(tag);
      // Error cells are what a caller got from GetProps; writing them back changes nothing.
      if (type == PT_ERROR || type == PT_NULL) continue;
      SPropProblem pr{k, tag, S_OK};
      Prop p;
      if (isReadOnly(propIdOf(tag))) {
        pr.scode = MAPI_E_COMPUTED;
      } else if (PROP_ID(tag) == PROP_ID_NULL || PROP_ID(tag) == PROP_ID_INVALID) {
        pr.scode = MAPI_E_INVALID_PARAMETER;
      } else if (!isStorableType(static_cast<std::uint16_t>(type & ~MV_INSTANCE)) || !fromSPropValue(vals[k], p)) {
        pr.scode = MAPI_E_BAD_VALUE;
      }
      if (pr.scode != S_OK) {
        probs.push_back(pr);
        continue;
      }
      props.push_back(std::move(p));
    }
    // Views over these IDs take their own copies before the values change.
    for (const auto& p : props) detachViews(propIdOf(p.tag));
    if (!props.empty())
      if (HRESULT hr = write(std::move(props)); FAILED(hr)) return hr;
    return allocProblems(probs, problems);
  });
}

// IDs the object does not hold are passed to remove like any other; only identity values are
// reported, as MAPI_E_COMPUTED.
HRESULT PropCore::doDeleteProps(LPSPropTagArray tags, LPSPropProblemArray* problems) {
  if (problems) *problems = nullptr;
  if (!tags) return MAPI_E_INVALID_PARAMETER;
  if (!writable_) return MAPI_E_NO_ACCESS;
  return guarded(*store_, [&]() -> HRESULT {
    std::vector<SPropProblem> probs;
    std::vector<std::uint16_t> ids;
    for (ULONG k = 0; k < tags->cValues; ++k) {
      ULONG tag = tags->aulPropTag[k];
      if (isReadOnly(propIdOf(tag))) {
        probs.push_back(SPropProblem{k, tag, MAPI_E_COMPUTED});
        continue;
      }
      ids.push_back(propIdOf(tag));
    }
    for (auto id : ids) detachViews(id);
    if (!ids.empty())
      if (HRESULT hr = remove(ids); FAILED(hr)) return hr;
    return allocProblems(probs, problems);
  });
}

// The WriteStream's bytes sink, which passes the content in as a single value written through
// write.
HRESULT PropCore::commitStream(ULONG tag, std::string& bytes) {
  return guarded(*store_, [&]() -> HRESULT {
    Prop p;
    p.tag = tag;
    // Held in memory by the object, whose write cannot fail: the bytes move there.
    if (storedInPlace()) {
      p.b = std::move(bytes);
      bytes.clear();
    } else {
      p.b = bytes;
    }
    // An odd byte cannot end a UTF-16 string and is dropped: 7 bytes become 6, three units.
    if (PROP_TYPE(tag) == PT_UNICODE && p.b.size() % 2) p.b.pop_back();
    detachViews(propIdOf(tag));
    std::vector<Prop> one;
    one.push_back(std::move(p));
    return write(std::move(one));
  });
}

// The WriteStream's spool sink; the odd-byte rule of commitStream applies to the size.
HRESULT PropCore::commitSpool(ULONG tag, std::shared_ptr<const Spool> spool, std::uint64_t size) {
  if (PROP_TYPE(tag) == PT_UNICODE && size % 2) --size;
  return guarded(*store_, [&]() -> HRESULT {
    SpooledValue v{tag, size, std::move(spool)};
    detachViews(propIdOf(tag));
    // A value of at least kLargeValue that the object agrees to hold stays as the spool itself;
    // anything else is loaded into memory and written as usual.
    if (size >= kLargeValue && holdSpooled(propIdOf(tag), v)) return S_OK;
    std::vector<Prop> one;
    one.push_back(v.load());
    return write(std::move(one));
  });
}

// Loads spooled values into props and drops them from spooled: all of them when tags is null,
// otherwise only those the tags name.
void PropCore::takeInSpooled(PropMap& props, SpooledValues& spooled, LPSPropTagArray tags) {
  auto take = [&](std::uint16_t id) {
    auto it = spooled.find(id);
    if (it == spooled.end()) return;
    props[id] = it->second.load();
    spooled.erase(it);
  };
  if (!tags) {
    while (!spooled.empty()) take(spooled.begin()->first);
    return;
  }
  for (ULONG k = 0; k < tags->cValues; ++k) take(propIdOf(tags->aulPropTag[k]));
}

// openExtra gets the first try, for sub-objects; only its MAPI_E_NO_SUPPORT falls through to a
// property stream, which opens only on binary and string types.
HRESULT PropCore::doOpenProperty(ULONG tag, LPCIID iid, ULONG opts, ULONG flags, LPUNKNOWN* out) {
  if (!out || !iid) return MAPI_E_INVALID_PARAMETER;
  *out = nullptr;
  if ((flags & (MAPI_CREATE | MAPI_MODIFY)) && !writable_) return MAPI_E_NO_ACCESS;
  return guarded(*store_, [&]() -> HRESULT {
    HRESULT hr = openExtra(tag, iid, opts, flags, out);
    if (hr != MAPI_E_NO_SUPPORT) return hr;
    if (*iid != IID_IStream) return MAPI_E_INTERFACE_NOT_SUPPORTED;
    ULONG type = PROP_TYPE(tag);
    if (type != PT_BINARY && type != PT_STRING8 && type != PT_UNICODE) return MAPI_E_INVALID_PARAMETER;
    // The stream keeps this object alive; without MAPI_MODIFY its changes go nowhere.
    ComPtr<IUnknown> keep(dynamic_cast<IUnknown*>(this));
    bool writable = (flags & (MAPI_MODIFY | MAPI_CREATE)) != 0;
    const std::uint16_t pid = propIdOf(tag);
    std::string initial;
    SpooledValue shared;
    // A spooled value of the exact tag, unless MAPI_CREATE asks for an empty value, is read in
    // place when read-only, or shared with a writable stream that copies it on first change.
    if (auto sp = valueSpooled(pid); sp && sp->tag == tag && !(flags & MAPI_CREATE)) {
      if (!writable) {
        auto view = MakeComObject<ValueView>(this, store_, pid, *sp, keep);
        views_.push_back(view.get());
        *out = view.Detach();
        return S_OK;
      }
      shared = *sp;
    } else if (!(flags & MAPI_CREATE)) {
      if (!writable)
        if (auto in = valueInFile(pid); in && in->value.tag == tag) {
          auto view = MakeComObject<ValueView>(this, store_, pid, *in, keep);
          views_.push_back(view.get());
          *out = view.Detach();
          return S_OK;
        }
      SizedSPropTagArray(1, one) = {1, {tag}};
      PropMap loaded;
      const PropMap& st = storedValues(loaded, reinterpret_cast<LPSPropTagArray>(&one));
      auto it = st.find(pid);
      if (it == st.end()) return MAPI_E_NOT_FOUND;
      // &st != &loaded means st is the object's own map, so a view over its bytes stays valid
      // until detachViews; only large values of the exact tag are viewed.
      if (!writable && &st != &loaded && it->second.tag == tag && it->second.b.size() >= kLargeValue) {
        auto view = MakeComObject<ValueView>(this, store_, pid, it->second.b, keep);
        views_.push_back(view.get());
        *out = view.Detach();
        return S_OK;
      }
      // Otherwise the value is converted to the asked type and copied in; a value that cannot be
      // converted reads as not found.
      auto c = coerce(it->second, tag);
      if (!c) return MAPI_E_NOT_FOUND;
      initial = std::move(c->b);
    }
    WriteStream::BytesSink bytes = [this, tag](std::string& content) { return commitStream(tag, content); };
    WriteStream::SpoolSink spooled = [this, tag](std::shared_ptr<const Spool> spool, std::uint64_t size) {
      return commitSpool(tag, std::move(spool), size);
    };
    *out = static_cast<IStream*>(MakeComObject<WriteStream>(std::move(initial), std::move(shared),
                                                            Spool::dirFor(store_->core().path()), std::move(bytes),
                                                            std::move(spooled), writable, keep)
                                     .Detach());
    return S_OK;
  });
}

// Reads the included values with GetProps, copies plain values by SetProps, and hands the
// sub-object tags to copyExtra; cells are matched to include by index, as GetProps gives one cell
// per asked tag.
HRESULT PropCore::doCopyProps(IMAPIProp* self, LPSPropTagArray include, LPCIID iface, LPVOID dest, ULONG flags,
                              LPSPropProblemArray* problems) {
  (void)iface;
  if (problems) *problems = nullptr;
  if (!include || !dest) return MAPI_E_INVALID_PARAMETER;
  auto* d = static_cast<IMAPIProp*>(dest);
  // Copying an object onto itself is refused.
  if (d == self) return MAPI_E_NO_ACCESS;
  ULONG n = 0;
  LPSPropValue vals = nullptr;
  HRESULT hr = self->GetProps(include, MAPI_UNICODE, &n, &vals);
  if (FAILED(hr)) return hr;
  std::vector<SPropValue> keep;
  std::vector<ULONG> subobjects;
  for (ULONG k = 0; k < n; ++k) {
    ULONG tag = include->aulPropTag[k];
    if (tag == PR_MESSAGE_RECIPIENTS || tag == PR_MESSAGE_ATTACHMENTS || tag == PR_ATTACH_DATA_OBJ) {
      subobjects.push_back(tag);
      continue;
    }
    // Error cells and identity or other read-only values are not copied.
    if (PROP_TYPE(vals[k].ulPropTag) == PT_ERROR || isReadOnly(propIdOf(vals[k].ulPropTag))) continue;
    keep.push_back(vals[k]);
  }
  if ((flags & MAPI_NOREPLACE) && !keep.empty()) {
    LPSPropTagArray have = nullptr;
    // If the destination's list cannot be read, every value is kept.
    if (SUCCEEDED(d->GetPropList(MAPI_UNICODE, &have)) && have) {
      std::set<std::uint16_t> ids;
      for (ULONG k = 0; k < have->cValues; ++k) ids.insert(propIdOf(have->aulPropTag[k]));
      std::erase_if(keep, [&](const SPropValue& v) { return ids.count(propIdOf(v.ulPropTag)) != 0; });
      MAPIFreeBuffer(have);
    }
  }
  if (!keep.empty()) hr = d->SetProps(static_cast<ULONG>(keep.size()), keep.data(), problems);
  MAPIFreeBuffer(vals);
  // When no plain value was kept, hr is still GetProps's result, which may be a warning and is not
  // a failure.
  if (FAILED(hr)) return hr;
  if (!subobjects.empty()) {
    // copyExtra takes the excluded sub-object tags; here everything not included is excluded.
    std::vector<ULONG> excluded;
    // Example: when include names only PR_MESSAGE_ATTACHMENTS, the other two sub-object tags are
    // passed as excluded.
    for (ULONG t : {PR_MESSAGE_RECIPIENTS, PR_MESSAGE_ATTACHMENTS, PR_ATTACH_DATA_OBJ})
      if (std::find(subobjects.begin(), subobjects.end(), t) == subobjects.end()) excluded.push_back(t);
    return copyExtra(d, excluded, flags);
  }
  return S_OK;
}

// Builds an include list from GetPropList without the excluded IDs, adds the three sub-object tags
// unless excluded, and copies through doCopyProps; interfaces to exclude are not looked at.
HRESULT PropCore::doCopyTo(IMAPIProp* self, ULONG ciidExclude, LPCIID exclude, LPSPropTagArray excludeProps,
                           LPCIID iface, LPVOID dest, ULONG flags, LPSPropProblemArray* problems) {
  (void)ciidExclude;
  (void)exclude;
  if (problems) *problems = nullptr;
  if (!dest) return MAPI_E_INVALID_PARAMETER;
  LPSPropTagArray all = nullptr;
  if (HRESULT hr = self->GetPropList(MAPI_UNICODE, &all); FAILED(hr)) return hr;
  std::vector<ULONG> tags;
  std::set<std::uint16_t> skip;
  if (excludeProps)
    for (ULONG k = 0; k < excludeProps->cValues; ++k) skip.insert(propIdOf(excludeProps->aulPropTag[k]));
  for (ULONG k = 0; k < all->cValues; ++k)
    if (!skip.count(propIdOf(all->aulPropTag[k]))) tags.push_back(all->aulPropTag[k]);
  MAPIFreeBuffer(all);
  for (ULONG t : {PR_MESSAGE_RECIPIENTS, PR_MESSAGE_ATTACHMENTS, PR_ATTACH_DATA_OBJ})
    if (!skip.count(propIdOf(t))) tags.push_back(t);
  LPSPropTagArray inc = nullptr;
  if (HRESULT hr = allocTagArray(tags, &inc); FAILED(hr)) return hr;
  HRESULT hr = doCopyProps(self, inc, iface, dest, flags, problems);
  MAPIFreeBuffer(inc);
  return hr;
}

// A null tag array asks for every named ID, optionally only those of guid, and the list built is
// handed back through tags.
HRESULT PropCore::doGetNamesFromIDs(LPSPropTagArray* tags, LPGUID guid, ULONG flags, ULONG* count,
                                    LPMAPINAMEID** names) {
  (void)flags;
  if (!tags || !count || !names) return MAPI_E_INVALID_PARAMETER;
  *count = 0;
  *names = nullptr;
  return guarded(*store_, [&]() -> HRESULT {
    std::vector<ULONG> ids;
    bool listAll = *tags == nullptr;
    if (listAll) {
      for (const auto& [id, key] : store_->core().allNames())
        if (!guid || std::memcmp(key.guid.data(), guid, 16) == 0) ids.push_back(PROP_TAG(PT_NULL, id));
    } else {
      ids.assign((*tags)->aulPropTag, (*tags)->aulPropTag + (*tags)->cValues);
    }
    LPMAPINAMEID* arr = nullptr;
    // Every later allocation hangs on arr, so a single MAPIFreeBuffer frees all of it on any
    // failure or for the caller.
    if (HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(sizeof(LPMAPINAMEID) * std::max<std::size_t>(1, ids.size())),
                                        reinterpret_cast<void**>(&arr));
        FAILED(hr))
      return hr;
    bool missing = false;
    for (std::size_t k = 0; k < ids.size(); ++k) {
      arr[k] = nullptr;
      std::uint16_t id = propIdOf(ids[k]);
      std::optional<NamedKey> key;
      // Only IDs from 0x8000 up are named; a lower or unmapped ID leaves a null entry and the call
      // returns MAPI_W_ERRORS_RETURNED.
      if (id >= 0x8000) key = store_->core().nameFromId(id);
      if (!key) {
        missing = true;
        continue;
      }
      MAPINAMEID* n = nullptr;
      GUID* g = nullptr;
      if (FAILED(MAPIAllocateMore(sizeof(MAPINAMEID), arr, reinterpret_cast<void**>(&n))) ||
          FAILED(MAPIAllocateMore(sizeof(GUID), arr, reinterpret_cast<void**>(&g)))) {
        MAPIFreeBuffer(arr);
        return MAPI_E_NOT_ENOUGH_MEMORY;
      }
      std::memcpy(g, key->guid.data(), 16);
      n->lpguid = g;
      if (key->kind == 0) {
        n->ulKind = MNID_ID;
        n->Kind.lID = key->lid;
      } else {
        n->ulKind = MNID_STRING;
        // The name is held as UTF-8 and is handed back as a zero-terminated UTF-16 string.
        std::u16string w = bytesToU16(utf8ToUtf16le(key->name));
        WCHAR* s = nullptr;
        if (FAILED(MAPIAllocateMore(static_cast<ULONG>((w.size() + 1) * sizeof(WCHAR)), arr, reinterpret_cast<void**>(&s)))) {
          MAPIFreeBuffer(arr);
          return MAPI_E_NOT_ENOUGH_MEMORY;
        }
        std::memcpy(s, w.data(), w.size() * sizeof(WCHAR));
        s[w.size()] = 0;
        n->Kind.lpwstrName = s;
      }
      arr[k] = n;
    }
    if (listAll) {
      if (HRESULT hr = allocTagArray(ids, tags); FAILED(hr)) {
        MAPIFreeBuffer(arr);
        return hr;
      }
    }
    *count = static_cast<ULONG>(ids.size());
    *names = arr;
    return missing ? MAPI_W_ERRORS_RETURNED : S_OK;
  });
}

// Malformed entries get an error tag in place; the good names are looked up in one call, with
// MAPI_CREATE letting missing ones be mapped, and at remembers where each answer goes.
HRESULT PropCore::doGetIDsFromNames(ULONG count, LPMAPINAMEID* names, ULONG flags, LPSPropTagArray* out) {
  if (!out || (count && !names)) return MAPI_E_INVALID_PARAMETER;
  *out = nullptr;
  if ((flags & MAPI_CREATE) && !writable_) return MAPI_E_NO_ACCESS;
  return guarded(*store_, [&]() -> HRESULT {
    std::vector<ULONG> tags;
    bool missing = false;
    if (count == 0) {
      // No names asks for every mapped ID.
      for (const auto& [id, key] : store_->core().allNames()) tags.push_back(PROP_TAG(PT_UNSPECIFIED, id));
      return allocTagArray(tags, out);
    }
    std::vector<NamedKey> keys;
    std::vector<ULONG> at;  // the names' places in the answer
    for (ULONG k = 0; k < count; ++k) {
      const MAPINAMEID* n = names[k];
      if (!n || !n->lpguid || (n->ulKind != MNID_ID && n->ulKind != MNID_STRING) ||
          (n->ulKind == MNID_STRING && !n->Kind.lpwstrName)) {
        tags.push_back(PROP_TAG(PT_ERROR, PROP_ID_NULL));
        missing = true;
        continue;
      }
      NamedKey key;
      key.guid.assign(reinterpret_cast<const char*>(n->lpguid), 16);
      if (n->ulKind == MNID_ID) {
        key.kind = 0;
        key.lid = n->Kind.lID;
      } else {
        key.kind = 1;
        key.name = utf16leToUtf8(u16ToBytes(std::u16string_view(n->Kind.lpwstrName, wlen(n->Kind.lpwstrName))));
      }
      keys.push_back(std::move(key));
      at.push_back(static_cast<ULONG>(tags.size()));
      tags.push_back(PROP_TAG(PT_ERROR, PROP_ID_NULL));
    }
    auto ids = store_->core().idsFromNames(keys, (flags & MAPI_CREATE) != 0);
    // Example: names good A, null, good B give three error slots and at 0 and 2; answers x and
    // none set slot 0 to x and leave slot 2 an error, so the call warns.
    for (std::size_t k = 0; k < ids.size(); ++k) {
      if (ids[k])
        tags[at[k]] = PROP_TAG(PT_UNSPECIFIED, *ids[k]);
      else
        missing = true;
    }
    if (HRESULT hr = allocTagArray(tags, out); FAILED(hr)) return hr;
    return missing ? MAPI_W_ERRORS_RETURNED : S_OK;
  });
}

}  // namespace pst
