#include "platform/pst/prop_object.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "platform/com/comobject.h"
#include "platform/com/memstream.h"
#include "platform/mapi/commitstream.h"

namespace pst {

namespace {

const Prop* findIn(const std::vector<Prop>& v, std::uint16_t id) {
  for (const auto& p : v)
    if (propIdOf(p.tag) == id) return &p;
  return nullptr;
}

// Strings are listed narrow unless the caller asked for Unicode.
ULONG listedTag(ULONG tag, ULONG flags) {
  if (flags & MAPI_UNICODE) return tag;
  if (PROP_TYPE(tag) == PT_UNICODE) return CHANGE_PROP_TYPE(tag, PT_STRING8);
  if (PROP_TYPE(tag) == PT_MV_UNICODE) return CHANGE_PROP_TYPE(tag, PT_MV_STRING8);
  return tag;
}

std::size_t wlen(const WCHAR* s) {
  std::size_t n = 0;
  while (s[n]) ++n;
  return n;
}

}  // namespace

// A stream that reads a large value where its object holds it, or where the file holds it (a
// piece at a time), so that a body or a file is not copied to be read. When the value changes
// or goes while the stream is open, or the caller writes to the stream, the stream takes a copy
// of its own first, and reads on as a copy would.
class ValueView final : public ComObject<IStream> {
 public:
  ValueView(PropCore* owner, std::shared_ptr<LocalStore> store, std::uint16_t id, std::string_view bytes,
            ComPtr<IUnknown> keep)
      : owner_(owner), store_(std::move(store)), id_(id), view_(bytes), keep_(std::move(keep)) {}
  ValueView(PropCore* owner, std::shared_ptr<LocalStore> store, std::uint16_t id, const PropCore::InFile& in,
            ComPtr<IUnknown> keep)
      : owner_(owner), store_(std::move(store)), id_(id), fileObj_(in.obj), fileSize_(in.value.size), keep_(std::move(keep)) {}
  ~ValueView() override {
    LocalStore::Guard g(*store_);
    if (owner_) std::erase(owner_->views_, this);
  }
  std::uint16_t id() const { return id_; }
  // Under the store lock.
  void detach() {
    if (!owner_) return;
    if (fileObj_) {
      auto p = store_->core().loadProp(*fileObj_, id_);
      own_ = p ? std::move(p->b) : std::string();
      own_.resize(fileSize_);
      fileObj_.reset();
      view_ = own_;
      owner_ = nullptr;
      return;
    }
    own_.assign(view_);
    view_ = own_;
    owner_ = nullptr;
  }

  HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override {
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    LocalStore::Guard g(*store_);
    ULONG n = pos_ < size() ? static_cast<ULONG>(std::min<std::uint64_t>(cb, size() - pos_)) : 0;
    if (n && fileObj_) {
      try {
        if (store_->core().readPiece(*fileObj_, id_, pv, n, pos_) != n) return STG_E_READFAULT;
      } catch (...) {
        return STG_E_READFAULT;
      }
    } else if (n) {
      std::memcpy(pv, view_.data() + pos_, n);
    }
    pos_ += n;
    if (pcbRead) *pcbRead = n;
    return n < cb ? S_FALSE : S_OK;
  }
  HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
    if (pcbWritten) *pcbWritten = 0;
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    LocalStore::Guard g(*store_);
    if (HRESULT hr = ownCopy(); FAILED(hr)) return hr;
    std::uint64_t end = pos_ + cb;
    try {
      if (end > own_.size()) own_.resize(end);
    } catch (const std::bad_alloc&) {
      return STG_E_MEDIUMFULL;
    }
    std::memcpy(own_.data() + pos_, pv, cb);
    view_ = own_;
    pos_ = end;
    if (pcbWritten) *pcbWritten = cb;
    return S_OK;
  }
  HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPos) override {
    LocalStore::Guard g(*store_);
    ULONGLONG to = 0;
    if (HRESULT hr = SeekTarget(move, origin, pos_, size(), &to); FAILED(hr)) return hr;
    pos_ = to;
    if (newPos) newPos->QuadPart = pos_;
    return S_OK;
  }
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
  HRESULT CopyTo(IStream* dest, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) override {
    return CopyStreamBytes(this, dest, cb, pcbRead, pcbWritten);
  }
  // Opened without MAPI_MODIFY: nothing it holds goes back to the object.
  HRESULT Commit(DWORD) override { return STG_E_ACCESSDENIED; }
  HRESULT Revert() override { return S_OK; }
  HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT Stat(STATSTG* st, DWORD flags) override {
    LocalStore::Guard g(*store_);
    return StreamStat(st, flags, size(), STGM_READ);
  }
  HRESULT Clone(IStream** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }

 private:
  // Under the store lock.
  HRESULT ownCopy() {
    if (!owner_) return S_OK;
    try {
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
  std::uint64_t size() const { return fileObj_ ? fileSize_ : view_.size(); }

  PropCore* owner_;  // null once the stream holds its own copy
  std::shared_ptr<LocalStore> store_;
  std::uint16_t id_;
  std::optional<ObjectId> fileObj_;  // set while the stream reads from the file
  std::uint64_t fileSize_ = 0;
  std::string_view view_;
  std::string own_;
  std::uint64_t pos_ = 0;
  ComPtr<IUnknown> keep_;
};

void PropCore::detachViews(std::uint16_t id) {
  std::erase_if(views_, [&](ValueView* v) {
    if (v->id() != id) return false;
    v->detach();
    return true;
  });
}

bool PropCore::isReadOnly(std::uint16_t id) {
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

HRESULT PropCore::doGetLastError(HRESULT, ULONG flags, LPMAPIERROR* out) {
  if (!out) return MAPI_E_INVALID_PARAMETER;
  if (flags & MAPI_UNICODE) return MAPI_E_BAD_CHARWIDTH;
  *out = nullptr;
  return S_OK;
}

HRESULT PropCore::doGetProps(LPSPropTagArray tags, ULONG flags, ULONG* count, LPSPropValue* out) {
  if (!count || !out) return MAPI_E_INVALID_PARAMETER;
  *count = 0;
  *out = nullptr;
  return guarded(*store_, [&]() -> HRESULT {
    beforeRead(tags);
    PropMap loaded;
    const PropMap& st = storedValues(loaded, tags);
    std::vector<Prop> comp = computedFor(tags);
    std::vector<ULONG> objects = tags ? objectTags() : std::vector<ULONG>{};
    std::vector<ULONG> want;
    if (tags) {
      want.assign(tags->aulPropTag, tags->aulPropTag + tags->cValues);
    } else {
      for (const auto& p : comp) want.push_back(listedTag(p.tag, flags));
      for (const auto& [id, p] : st)
        if (!findIn(comp, id)) want.push_back(listedTag(p.tag, flags));
    }
    SPropValue* vals = nullptr;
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
      if (PROP_TYPE(v.ulPropTag) == PT_ERROR) errors = true;
    }
    *count = static_cast<ULONG>(want.size());
    *out = vals;
    return errors ? MAPI_W_ERRORS_RETURNED : S_OK;
  });
}

HRESULT PropCore::doGetPropList(ULONG flags, LPSPropTagArray* out) {
  if (!out) return MAPI_E_INVALID_PARAMETER;
  *out = nullptr;
  return guarded(*store_, [&]() -> HRESULT {
    PropMap loaded;
    const PropMap& st = storedValues(loaded);
    std::vector<Prop> comp = computed();
    std::vector<ULONG> tags;
    for (const auto& p : comp) tags.push_back(listedTag(p.tag, flags));
    for (const auto& [id, p] : st)
      if (!findIn(comp, id)) tags.push_back(listedTag(p.tag, flags));
    for (ULONG t : objectTags()) tags.push_back(t);
    return allocTagArray(tags, out);
  });
}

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
    for (const auto& p : props) detachViews(propIdOf(p.tag));
    if (!props.empty())
      if (HRESULT hr = write(std::move(props)); FAILED(hr)) return hr;
    return allocProblems(probs, problems);
  });
}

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
    if (PROP_TYPE(tag) == PT_UNICODE && p.b.size() % 2) p.b.pop_back();
    detachViews(propIdOf(tag));
    std::vector<Prop> one;
    one.push_back(std::move(p));
    return write(std::move(one));
  });
}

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
    std::string initial;
    if (!writable)
      if (auto in = valueInFile(propIdOf(tag)); in && in->value.tag == tag) {
        auto view = MakeComObject<ValueView>(this, store_, propIdOf(tag), *in, keep);
        views_.push_back(view.get());
        *out = view.Detach();
        return S_OK;
      }
    if (!(flags & MAPI_CREATE)) {
      PropMap loaded;
      const PropMap& st = storedValues(loaded);
      auto it = st.find(propIdOf(tag));
      if (it == st.end()) return MAPI_E_NOT_FOUND;
      if (!writable && &st != &loaded && it->second.tag == tag && it->second.b.size() >= kLargeValue) {
        auto view = MakeComObject<ValueView>(this, store_, propIdOf(tag), it->second.b, keep);
        views_.push_back(view.get());
        *out = view.Detach();
        return S_OK;
      }
      auto c = coerce(it->second, tag);
      if (!c) return MAPI_E_NOT_FOUND;
      initial = c->b;
    }
    mapi::TakingSink sink = [this, tag, writable](std::string& bytes) -> HRESULT {
      return writable ? commitStream(tag, bytes) : STG_E_ACCESSDENIED;
    };
    // Where the object holds its values, a committed value moves into it; a stream used after
    // that reads it back from there.
    mapi::CommitRefill refill;
    if (storedInPlace())
      refill = [this, tag](std::string& bytes) -> HRESULT {
        return guarded(*store_, [&]() -> HRESULT {
          bytes.clear();
          const PropMap* held = storedInPlace();
          auto it = held->find(propIdOf(tag));
          if (it == held->end()) return S_OK;
          if (auto c = coerce(it->second, tag)) bytes = std::move(c->b);
          return S_OK;
        });
      };
    IStream* s = nullptr;
    if (HRESULT h = mapi::CreateCommitStream(std::move(initial), std::move(sink), std::move(refill), writable, keep, &s);
        FAILED(h))
      return h;
    *out = s;
    return S_OK;
  });
}

HRESULT PropCore::doCopyProps(IMAPIProp* self, LPSPropTagArray include, LPCIID iface, LPVOID dest, ULONG flags,
                              LPSPropProblemArray* problems) {
  (void)iface;
  if (problems) *problems = nullptr;
  if (!include || !dest) return MAPI_E_INVALID_PARAMETER;
  auto* d = static_cast<IMAPIProp*>(dest);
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
    if (PROP_TYPE(vals[k].ulPropTag) == PT_ERROR || isReadOnly(propIdOf(vals[k].ulPropTag))) continue;
    keep.push_back(vals[k]);
  }
  if ((flags & MAPI_NOREPLACE) && !keep.empty()) {
    LPSPropTagArray have = nullptr;
    if (SUCCEEDED(d->GetPropList(MAPI_UNICODE, &have)) && have) {
      std::set<std::uint16_t> ids;
      for (ULONG k = 0; k < have->cValues; ++k) ids.insert(propIdOf(have->aulPropTag[k]));
      std::erase_if(keep, [&](const SPropValue& v) { return ids.count(propIdOf(v.ulPropTag)) != 0; });
      MAPIFreeBuffer(have);
    }
  }
  if (!keep.empty()) hr = d->SetProps(static_cast<ULONG>(keep.size()), keep.data(), problems);
  MAPIFreeBuffer(vals);
  if (FAILED(hr)) return hr;
  if (!subobjects.empty()) {
    // copyExtra takes the excluded sub-object tags; here everything not included is excluded.
    std::vector<ULONG> excluded;
    for (ULONG t : {PR_MESSAGE_RECIPIENTS, PR_MESSAGE_ATTACHMENTS, PR_ATTACH_DATA_OBJ})
      if (std::find(subobjects.begin(), subobjects.end(), t) == subobjects.end()) excluded.push_back(t);
    return copyExtra(d, excluded, flags);
  }
  return S_OK;
}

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
    if (HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(sizeof(LPMAPINAMEID) * std::max<std::size_t>(1, ids.size())),
                                        reinterpret_cast<void**>(&arr));
        FAILED(hr))
      return hr;
    bool missing = false;
    for (std::size_t k = 0; k < ids.size(); ++k) {
      arr[k] = nullptr;
      std::uint16_t id = propIdOf(ids[k]);
      std::optional<NamedKey> key;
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
