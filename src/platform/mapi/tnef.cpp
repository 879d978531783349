/*
 * Implements an ITnef object that moves a MAPI message's properties, recipients and attachments to
 * and from a TNEF byte stream. When encoding, AddProps and SetProps only record the selection and
 * extra values, and Finish reads the message (recursing into embedded messages) into a
 * mapi::tnef::Message, merges the extras and hands it to mapi::tnef::Write. When decoding, Load
 * parses the stream once at open, and ExtractProps writes the parsed message into the target
 * message. ToValue and FromValue convert between SPropValue and the stream's Value, a tag plus
 * byte items. Large texts and binaries travel as ValueSource readers or through IStream pieces
 * rather than whole copies.
 */
#include "platform/mapi/tnef.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/com/memstream.h"
#include "platform/mapi/mapiutil.h"
#include "platform/mapi/tnefformat.h"

// Bytes and Scalar take a value's bytes in memory order as its stream bytes, so the build is
// limited to little-endian targets.
static_assert(std::endian::native == std::endian::little, "TNEF values are copied in memory order");

namespace {

using mapi::tnef::Value;

// Values above this size are written through streams, in pieces of this size.
constexpr size_t kLargeValue = 1 << 20;

// Frees a MAPI buffer when it goes.
struct MapiFree {
  // Null means nothing is owned. Callers either assign p after an allocation or build it as
  // MapiFree{ptr}, which is also correct when a failed call left the pointer null.
  void* p = nullptr;
  ~MapiFree() {
    if (p) MAPIFreeBuffer(p);
  }
};

// Copies n raw bytes starting at v. n may exceed sizeof(T) when v is the first element of an
// array, as WideBytes uses it. Example: Bytes(short(5)) gives the two bytes 05 00.
template <class T>
std::string Bytes(const T& v, size_t n = sizeof(T)) {
  return std::string(reinterpret_cast<const char*>(&v), n);
}

// Counts WCHARs before the terminating zero; s must not be null.
size_t WideLen(const WCHAR* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// Two bytes per character with the terminator left out, so L"ab" gives 4 bytes; a null string
// gives an empty item.
std::string WideBytes(const WCHAR* s) { return s ? Bytes(*s, WideLen(s) * 2) : std::string(); }

// The stream form of one value; false for a type a stream does not carry.
bool ToValue(const SPropValue& p, Value& v) {
  // Each scalar becomes one item holding its raw bytes. Each multi-valued type becomes one item
  // per element, in array order, so a PT_MV_LONG with 3 values gives 3 items of 4 bytes. PT_ERROR,
  // PT_OBJECT and other types fall to default and return false.
  ULONG type = PROP_TYPE(p.ulPropTag);
  // The tag is set and the items cleared even when false is returned, so a caller must drop v in
  // that case.
  v.tag = p.ulPropTag;
  v.items.clear();
  const _PV& u = p.Value;
  switch (type) {
    case PT_I2: v.items.push_back(Bytes(u.i)); return true;
    case PT_BOOLEAN: v.items.push_back(Bytes(u.b)); return true;
    case PT_LONG: v.items.push_back(Bytes(u.l)); return true;
    case PT_R4: v.items.push_back(Bytes(u.flt)); return true;
    case PT_DOUBLE: v.items.push_back(Bytes(u.dbl)); return true;
    case PT_APPTIME: v.items.push_back(Bytes(u.at)); return true;
    // Currency and 64-bit integers are both carried as their 8-byte int64.
    case PT_CURRENCY: v.items.push_back(Bytes(u.cur.int64)); return true;
    case PT_I8: v.items.push_back(Bytes(u.li.QuadPart)); return true;
    case PT_SYSTIME: v.items.push_back(Bytes(u.ft)); return true;
    // A null GUID pointer makes the whole value unusable, whereas a null string pointer below
    // gives an empty item.
    case PT_CLSID: if (!u.lpguid) return false; v.items.push_back(Bytes(*u.lpguid)); return true;
    // Keeps the bytes up to the terminator, without the terminator.
    case PT_STRING8: v.items.emplace_back(u.lpszA ? u.lpszA : ""); return true;
    case PT_UNICODE: v.items.push_back(WideBytes(u.lpszW)); return true;
    // Keeps exactly cb bytes, including any zero bytes.
    case PT_BINARY: v.items.emplace_back(reinterpret_cast<const char*>(u.bin.lpb), u.bin.cb); return true;
    case PT_MV_I2: for (ULONG k = 0; k < u.MVi.cValues; ++k) v.items.push_back(Bytes(u.MVi.lpi[k])); return true;
    case PT_MV_LONG: for (ULONG k = 0; k < u.MVl.cValues; ++k) v.items.push_back(Bytes(u.MVl.lpl[k])); return true;
    case PT_MV_R4: for (ULONG k = 0; k < u.MVflt.cValues; ++k) v.items.push_back(Bytes(u.MVflt.lpflt[k])); return true;
    case PT_MV_DOUBLE: for (ULONG k = 0; k < u.MVdbl.cValues; ++k) v.items.push_back(Bytes(u.MVdbl.lpdbl[k])); return true;
    case PT_MV_APPTIME: for (ULONG k = 0; k < u.MVat.cValues; ++k) v.items.push_back(Bytes(u.MVat.lpat[k])); return true;
    case PT_MV_CURRENCY: for (ULONG k = 0; k < u.MVcur.cValues; ++k) v.items.push_back(Bytes(u.MVcur.lpcur[k].int64)); return true;
    case PT_MV_I8: for (ULONG k = 0; k < u.MVli.cValues; ++k) v.items.push_back(Bytes(u.MVli.lpli[k].QuadPart)); return true;
    case PT_MV_SYSTIME: for (ULONG k = 0; k < u.MVft.cValues; ++k) v.items.push_back(Bytes(u.MVft.lpft[k])); return true;
    case PT_MV_CLSID: for (ULONG k = 0; k < u.MVguid.cValues; ++k) v.items.push_back(Bytes(u.MVguid.lpguid[k])); return true;
    case PT_MV_STRING8:
      for (ULONG k = 0; k < u.MVszA.cValues; ++k) v.items.emplace_back(u.MVszA.lppszA[k] ? u.MVszA.lppszA[k] : "");
      return true;
    case PT_MV_UNICODE: for (ULONG k = 0; k < u.MVszW.cValues; ++k) v.items.push_back(WideBytes(u.MVszW.lppszW[k])); return true;
    case PT_MV_BINARY:
      for (ULONG k = 0; k < u.MVbin.cValues; ++k)
        v.items.emplace_back(reinterpret_cast<const char*>(u.MVbin.lpbin[k].lpb), u.MVbin.lpbin[k].cb);
      return true;
    default:
      return false;
  }
}

// Storage for one value's contents, chained to parent.
class Chained {
 public:
  // Every allocation is linked to parent through MAPIAllocateMore, so it is freed only when parent
  // is freed; nothing here frees a single piece.
  explicit Chained(void* parent) : parent_(parent) {}
  template <class T>
  T* Array(size_t n) {
    void* p = nullptr;
    // A count of zero still allocates one element, so an empty array gets a non-null pointer.
    // Failure throws std::bad_alloc, which Build and WriteProps turn into
    // MAPI_E_NOT_ENOUGH_MEMORY.
    if (FAILED(MAPIAllocateMore(static_cast<ULONG>(sizeof(T) * (n ? n : 1)), parent_, &p))) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  template <class T>
  T* Copy(const std::string& bytes, size_t extra = 0) {
    // Allocates the size of bytes plus extra, then zero-fills the extra. Example: "ab" with extra
    // 2 gives 'a','b',0,0, which is a wide terminator after a UTF-16 text.
    char* p = Array<char>(bytes.size() + extra);
    std::memcpy(p, bytes.data(), bytes.size());
    std::memset(p + bytes.size(), 0, extra);
    return reinterpret_cast<T*>(p);
  }

 private:
  void* parent_;
};

template <class T>
T Scalar(const std::string& item) {
  // Starts from a zeroed T and copies only as many bytes as both have. A short item leaves the
  // high bytes zero, so the 2-byte item 01 00 read as LONG gives 1, and a longer item is cut off.
  T v{};
  std::memcpy(&v, item.data(), std::min(sizeof(T), item.size()));
  return v;
}

template <class T>
T* ScalarArray(Chained& mem, const std::vector<std::string>& items) {
  // One element per item, each converted through Scalar.
  T* a = mem.Array<T>(items.size());
  for (size_t k = 0; k < items.size(); ++k) a[k] = Scalar<T>(items[k]);
  return a;
}

// The MAPI form of a stream value, storage chained to parent; false for a type a message
// cannot hold.
bool FromValue(const Value& v, ULONG tag, SPropValue& p, void* parent) {
  // tag, not v.tag, decides the type read, because named properties arrive with an ID remapped by
  // MapNames. All storage is chained to parent, so freeing parent frees the strings, binaries and
  // arrays too.
  Chained mem(parent);
  p.ulPropTag = tag;
  p.dwAlignPad = 0;
  _PV& u = p.Value;
  const auto& it = v.items;
  auto n = static_cast<ULONG>(it.size());
  // A single-valued type needs at least one item and uses only the first. A multi-valued type
  // accepts zero items and gives count 0.
  if (!(PROP_TYPE(tag) & MV_FLAG) && it.empty()) return false;
  switch (PROP_TYPE(tag)) {
    case PT_I2: u.i = Scalar<SHORT>(it[0]); return true;
    // Any nonzero value in the first two bytes gives 1.
    case PT_BOOLEAN: u.b = Scalar<unsigned short>(it[0]) ? 1 : 0; return true;
    case PT_LONG: u.l = Scalar<LONG>(it[0]); return true;
    case PT_R4: u.flt = Scalar<float>(it[0]); return true;
    case PT_DOUBLE: u.dbl = Scalar<double>(it[0]); return true;
    case PT_APPTIME: u.at = Scalar<double>(it[0]); return true;
    case PT_CURRENCY: u.cur.int64 = Scalar<LONGLONG>(it[0]); return true;
    case PT_I8: u.li.QuadPart = Scalar<LONGLONG>(it[0]); return true;
    case PT_SYSTIME: u.ft = Scalar<FILETIME>(it[0]); return true;
    // A GUID item shorter than 16 bytes is padded with zeros up to full size.
    case PT_CLSID: u.lpguid = mem.Copy<GUID>(it[0], sizeof(GUID) > it[0].size() ? sizeof(GUID) - it[0].size() : 0); return true;
    // Adds one zero byte as the terminator for an 8-bit text, and two zero bytes for a wide text.
    case PT_STRING8: u.lpszA = mem.Copy<char>(it[0], 1); return true;
    case PT_UNICODE: u.lpszW = mem.Copy<WCHAR>(it[0], 2); return true;
    case PT_BINARY:
      u.bin.cb = static_cast<ULONG>(it[0].size());
      u.bin.lpb = mem.Copy<BYTE>(it[0]);
      return true;
    case PT_MV_I2: u.MVi = {n, ScalarArray<SHORT>(mem, it)}; return true;
    case PT_MV_LONG: u.MVl = {n, ScalarArray<LONG>(mem, it)}; return true;
    case PT_MV_R4: u.MVflt = {n, ScalarArray<float>(mem, it)}; return true;
    case PT_MV_DOUBLE: u.MVdbl = {n, ScalarArray<double>(mem, it)}; return true;
    case PT_MV_APPTIME: u.MVat = {n, ScalarArray<double>(mem, it)}; return true;
    case PT_MV_CURRENCY: u.MVcur = {n, ScalarArray<CURRENCY>(mem, it)}; return true;
    case PT_MV_I8: u.MVli = {n, ScalarArray<LARGE_INTEGER>(mem, it)}; return true;
    case PT_MV_SYSTIME: u.MVft = {n, ScalarArray<FILETIME>(mem, it)}; return true;
    case PT_MV_CLSID: u.MVguid = {n, ScalarArray<GUID>(mem, it)}; return true;
    case PT_MV_STRING8: {
      auto** a = mem.Array<LPSTR>(n);
      for (ULONG k = 0; k < n; ++k) a[k] = mem.Copy<char>(it[k], 1);
      u.MVszA = {n, a};
      return true;
    }
    case PT_MV_UNICODE: {
      auto** a = mem.Array<LPWSTR>(n);
      for (ULONG k = 0; k < n; ++k) a[k] = mem.Copy<WCHAR>(it[k], 2);
      u.MVszW = {n, a};
      return true;
    }
    case PT_MV_BINARY: {
      auto* a = mem.Array<SBinary>(n);
      for (ULONG k = 0; k < n; ++k) a[k] = SBinary{static_cast<ULONG>(it[k].size()), mem.Copy<BYTE>(it[k])};
      u.MVbin = {n, a};
      return true;
    }
    default:
      return false;
  }
}

// Which property IDs a caller selected: those listed (include) or all but those (exclude).
struct Selection {
  // all admits every ID not in excluded, and included admits its IDs whatever excluded says. Has
  // compares only PROP_ID, so both string types of one property pass together. Example: with
  // included {0x0037} and all false, both the 8-bit and the wide subject tag pass.
  bool all = false;
  std::set<ULONG> included;
  std::set<ULONG> excluded;
  bool Has(ULONG tag) const {
    ULONG id = PROP_ID(tag);
    return included.count(id) || (all && !excluded.count(id));
  }
};

Selection Everything() {
  Selection s;
  s.all = true;
  return s;
}

// A null list gives an empty set.
std::set<ULONG> Ids(LPSPropTagArray list) {
  std::set<ULONG> ids;
  if (list)
    for (ULONG k = 0; k < list->cValues; ++k) ids.insert(PROP_ID(list->aulPropTag[k]));
  return ids;
}

// The bytes of a value through the object's stream of it, read when the TNEF stream goes out.
class StreamSource final : public mapi::tnef::ValueSource {
 public:
  // size comes from the stream's Stat. read seeks back to the start on each call, so the value can
  // be read more than once.
  StreamSource(ComPtr<IStream> stream, std::uint64_t size) : stream_(std::move(stream)), size_(size) {}
  std::uint64_t size() const override { return size_; }
  HRESULT read(const std::function<HRESULT(std::string_view)>& piece) const override {
    LARGE_INTEGER start{};
    if (HRESULT hr = stream_->Seek(start, STREAM_SEEK_SET, nullptr); FAILED(hr)) return hr;
    // No larger than the value: most are small, and a zeroed block of the full piece for each
    // costs more than the value's own read.
    std::string buf(static_cast<std::size_t>(std::min<std::uint64_t>(size_, 1 << 16)), '\0');
    for (std::uint64_t done = 0; done < size_;) {
      ULONG got = 0;
      const auto want = static_cast<ULONG>(std::min<std::uint64_t>(buf.size(), size_ - done));
      if (HRESULT hr = stream_->Read(buf.data(), want, &got); FAILED(hr)) return hr;
      // A zero-byte read before size_ is reached means the stream is shorter than Stat reported.
      // Failing here keeps the loop from running forever.
      if (got == 0) return MAPI_E_CALL_FAILED;
      // A failure in piece stops the read and is returned as is.
      if (HRESULT hr = piece(std::string_view(buf.data(), got)); FAILED(hr)) return hr;
      done += got;
    }
    return S_OK;
  }

 private:
  ComPtr<IStream> stream_;
  std::uint64_t size_;
};

// Values from this size on are read as the stream goes out.
constexpr std::uint64_t kStreamedValue = 64 << 10;

// A single text or binary value read through a stream: a small one whole, a large one as a
// source. Nothing when the object has no stream of it; its value is then read as a value.
std::optional<Value> StreamedValue(IMAPIProp* obj, ULONG tag) {
  // Only single 8-bit texts, wide texts and binaries are tried. The stream is opened without
  // MAPI_CREATE or MAPI_MODIFY. Example: a 100 KiB binary becomes a source of size 102400 with no
  // items, while a 1 KiB binary is read into one item.
  ULONG type = PROP_TYPE(tag);
  if (type != PT_STRING8 && type != PT_UNICODE && type != PT_BINARY) return std::nullopt;
  ComPtr<IStream> stream;
  if (FAILED(obj->OpenProperty(tag, &IID_IStream, 0, 0, reinterpret_cast<LPUNKNOWN*>(stream.Out()))) || !stream)
    return std::nullopt;
  STATSTG st{};
  if (FAILED(stream->Stat(&st, STATFLAG_NONAME))) return std::nullopt;
  Value v;
  v.tag = tag;
  // The cut-over is at 65536 bytes.
  if (st.cbSize.QuadPart >= kStreamedValue) {
    v.source = std::make_shared<StreamSource>(std::move(stream), st.cbSize.QuadPart);
    return v;
  }
  std::string bytes;
  bytes.reserve(static_cast<size_t>(st.cbSize.QuadPart));
  HRESULT hr = StreamSource(stream, st.cbSize.QuadPart).read([&](std::string_view p) {
    bytes.append(p);
    return S_OK;
  });
  if (FAILED(hr)) return std::nullopt;
  // A text ends at its terminator, as its value would.
  if (type == PT_STRING8) bytes.resize(std::strlen(bytes.c_str()));
  v.items.push_back(std::move(bytes));
  return v;
}

// The selected properties of obj as stored; named ones with their names (looked up on
// nameScope, the message that owns the name mapping).
HRESULT ReadProps(IMAPIProp* obj, IMAPIProp* nameScope, const Selection& sel, std::vector<Value>& out) {
  // listMem frees the property list on every return path below. Properties are filtered by
  // IsTransmittable, by the selection and by not being PT_OBJECT. The filtered ones are tried
  // through streams, the rest are fetched in one GetProps call, and names are attached to named
  // IDs at the end.
  MapiFree listMem;
  LPSPropTagArray list = nullptr;
  if (HRESULT hr = obj->GetPropList(MAPI_UNICODE, &list); FAILED(hr)) return hr;
  listMem.p = list;
  std::vector<ULONG> tags;
  for (ULONG k = 0; k < list->cValues; ++k) {
    ULONG tag = list->aulPropTag[k];
    if (mapi::tnef::IsTransmittable(tag) && sel.Has(tag) && PROP_TYPE(tag) != PT_OBJECT) tags.push_back(tag);
  }
  if (tags.empty()) return S_OK;
  // Texts and binaries are read through streams: a large one is read only as the TNEF stream
  // goes out, and is never whole here.
  std::vector<std::optional<Value>> streamed(tags.size());
  std::vector<ULONG> asValues;
  for (size_t k = 0; k < tags.size(); ++k) {
    // A tag whose stream cannot be opened goes to GetProps instead. streamed and asValues both
    // follow the order of tags, which the merge loop below depends on.
    if (!(streamed[k] = StreamedValue(obj, tags[k]))) asValues.push_back(tags[k]);
  }
  LPSPropValue vals = nullptr;
  ULONG count = 0;
  MapiFree arrMem, valsMem;
  if (!asValues.empty()) {
    if (HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(CbNewSPropTagArray(asValues.size())), &arrMem.p); FAILED(hr))
      return hr;
    auto* arr = static_cast<LPSPropTagArray>(arrMem.p);
    arr->cValues = static_cast<ULONG>(asValues.size());
    std::copy(asValues.begin(), asValues.end(), arr->aulPropTag);
    // GetProps returns values in the order of arr. A property it could not read comes back as
    // PT_ERROR, which ToValue rejects, so that property is skipped.
    if (HRESULT hr = obj->GetProps(arr, MAPI_UNICODE, &count, &vals); FAILED(hr)) return hr;
    valsMem.p = vals;
  }
  std::vector<ULONG> named;
  // next walks vals in step with asValues, and advances only for tags that were not streamed.
  ULONG next = 0;
  for (size_t k = 0; k < tags.size(); ++k) {
    Value v;
    if (streamed[k]) {
      v = std::move(*streamed[k]);
    } else if (next >= count || !ToValue(vals[next++], v)) {
      continue;
    }
    // IDs of 0x8000 and above are named properties. Their numbers mean something only within this
    // store's mapping, so their names must be looked up.
    if (PROP_ID(v.tag) >= 0x8000) named.push_back(v.tag);
    out.push_back(std::move(v));
  }
  if (named.empty()) return S_OK;
  MapiFree namedMem;
  if (HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(CbNewSPropTagArray(named.size())), &namedMem.p); FAILED(hr))
    return hr;
  auto* namedArr = static_cast<LPSPropTagArray>(namedMem.p);
  namedArr->cValues = static_cast<ULONG>(named.size());
  std::copy(named.begin(), named.end(), namedArr->aulPropTag);
  ULONG nameCount = 0;
  LPMAPINAMEID* names = nullptr;
  // Names are looked up on nameScope rather than obj because an attachment's named IDs belong to
  // its message, which is what ReadAttachments passes.
  HRESULT hr = nameScope->GetNamesFromIDs(&namedArr, nullptr, 0, &nameCount, &names);
  // Takes ownership before the failure check, so the buffer is freed on either path.
  MapiFree namesMem{names};
  if (FAILED(hr)) return hr;
  std::map<ULONG, mapi::tnef::NamedId> byId;
  // names[k] pairs with named[k] by position. Entries without a GUID are skipped and so are later
  // erased.
  for (ULONG k = 0; k < nameCount && k < named.size(); ++k) {
    if (!names[k] || !names[k]->lpguid) continue;
    mapi::tnef::NamedId n;
    n.guid = *names[k]->lpguid;
    n.kind = names[k]->ulKind;
    if (n.kind == MNID_STRING) {
      if (names[k]->Kind.lpwstrName) n.name = names[k]->Kind.lpwstrName;
    } else {
      n.id = names[k]->Kind.lID;
    }
    byId[PROP_ID(named[k])] = std::move(n);
  }
  // A property whose name the store does not know cannot be carried.
  std::erase_if(out, [&](Value& v) {
    if (PROP_ID(v.tag) < 0x8000) return false;
    auto it = byId.find(PROP_ID(v.tag));
    if (it == byId.end()) return true;
    v.name = it->second;
    return false;
  });
  return S_OK;
}

// ReadMessage and ReadAttachments call each other for embedded messages.
HRESULT ReadMessage(IMessage* msg, const Selection& sel, mapi::tnef::Message& out, int depth);

// Each table row becomes a list of Values. hasRecipients is set once the table has been read, even
// when it has no rows.
HRESULT ReadRecipients(IMessage* msg, mapi::tnef::Message& out) {
  ComPtr<IMAPITable> table;
  if (HRESULT hr = msg->GetRecipientTable(MAPI_UNICODE, table.Out()); FAILED(hr)) return hr;
  // Every column the rows have, not only the table's default ones.
  LPSPropTagArray cols = nullptr;
  if (HRESULT hr = table->QueryColumns(TBL_ALL_COLUMNS, &cols); FAILED(hr)) return hr;
  MapiFree colsMem{cols};
  LPSRowSet rows = nullptr;
  // Fetches the full column set rather than the table's current view. The rows are freed with
  // FreeProws once they have been copied.
  if (HRESULT hr = HrQueryAllRows(table.get(), cols, nullptr, nullptr, 0, &rows); FAILED(hr)) return hr;
  out.hasRecipients = true;
  for (ULONG r = 0; r < rows->cRows; ++r) {
    std::vector<Value> row;
    for (ULONG c = 0; c < rows->aRow[r].cValues; ++c) {
      const SPropValue& p = rows->aRow[r].lpProps[c];
      ULONG tag = p.ulPropTag;
      // Row numbers, keys and entry IDs belong to the table and the address book at hand.
      if (tag == PR_ROWID || !mapi::tnef::IsTransmittable(tag) || PROP_ID(tag) >= 0x8000) continue;
      Value v;
      if (ToValue(p, v)) row.push_back(std::move(v));
    }
    out.recipients.push_back(std::move(row));
  }
  FreeProws(rows);
  return S_OK;
}

// The attachment numbers are collected and the rows freed before any attachment is opened. Each
// attachment is read in full, whatever the caller selected, with its names looked up on msg.
HRESULT ReadAttachments(IMessage* msg, mapi::tnef::Message& out, int depth) {
  ComPtr<IMAPITable> table;
  if (HRESULT hr = msg->GetAttachmentTable(0, table.Out()); FAILED(hr)) return hr;
  SizedSPropTagArray(1, cols) = {1, {PR_ATTACH_NUM}};
  LPSRowSet rows = nullptr;
  if (HRESULT hr = HrQueryAllRows(table.get(), reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0, &rows);
      FAILED(hr))
    return hr;
  std::vector<ULONG> nums;
  for (ULONG r = 0; r < rows->cRows; ++r)
    if (rows->aRow[r].cValues && rows->aRow[r].lpProps[0].ulPropTag == PR_ATTACH_NUM)
      nums.push_back(rows->aRow[r].lpProps[0].Value.ul);
  FreeProws(rows);
  for (ULONG num : nums) {
    ComPtr<IAttach> att;
    if (HRESULT hr = msg->OpenAttach(num, nullptr, 0, att.Out()); FAILED(hr)) return hr;
    mapi::tnef::Attachment a;
    if (HRESULT hr = ReadProps(att.get(), msg, Everything(), a.props); FAILED(hr)) return hr;
    const Value* method = mapi::tnef::Find(a.props, PROP_ID(PR_ATTACH_METHOD));
    // Find matches by ID only, so the exact PT_LONG tag is checked before its bytes are read. A
    // PT_LONG from ReadProps always has one item.
    if (method && method->tag == PR_ATTACH_METHOD && Scalar<LONG>(method->items.at(0)) == ATTACH_EMBEDDED_MSG) {
      ComPtr<IUnknown> unk;
      // If the embedded object cannot be opened, the attachment is still kept, only without an
      // embedded message.
      if (SUCCEEDED(att->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, 0, unk.Out()))) {
        // The top message has depth 0. Nesting stops with MAPI_E_TOO_COMPLEX once depth+1 reaches
        // kMaxDepth.
        if (depth + 1 >= mapi::tnef::kMaxDepth) return MAPI_E_TOO_COMPLEX;
        a.embedded = std::make_unique<mapi::tnef::Message>();
        // The cast relies on OpenProperty having returned the IID_IMessage interface it was asked
        // for.
        HRESULT hr = ReadMessage(static_cast<IMessage*>(unk.get()), Everything(), *a.embedded, depth + 1);
        if (FAILED(hr)) return hr;
      }
    }
    out.attachments.push_back(std::move(a));
  }
  return S_OK;
}

// Reads properties first. Recipients and attachments are read only when the IDs of
// PR_MESSAGE_RECIPIENTS and PR_MESSAGE_ATTACHMENTS are selected.
HRESULT ReadMessage(IMessage* msg, const Selection& sel, mapi::tnef::Message& out, int depth) {
  if (HRESULT hr = ReadProps(msg, msg, sel, out.props); FAILED(hr)) return hr;
  if (sel.Has(PR_MESSAGE_RECIPIENTS))
    if (HRESULT hr = ReadRecipients(msg, out); FAILED(hr)) return hr;
  if (sel.Has(PR_MESSAGE_ATTACHMENTS))
    if (HRESULT hr = ReadAttachments(msg, out, depth); FAILED(hr)) return hr;
  return S_OK;
}

// Values of one object ready for SetProps: named properties mapped (and created) on
// nameScope, store properties and values of types a message cannot hold left out.
class PropArray {
 public:
  // vals_ and all the storage chained to it are freed here unless Detach has handed them over.
  ~PropArray() {
    if (vals_) MAPIFreeBuffer(vals_);
  }
  // With streamLarge, large single strings and binaries are not copied into the array but
  // listed in large() for their owner to write through its streams.
  HRESULT Build(IMAPIProp* nameScope, const std::vector<Value>& props, const std::function<bool(ULONG)>& keep,
                bool streamLarge = false) {
    // Keeps values that are transmittable, pass keep and are not PT_OBJECT, then maps names. The
    // array is sized for every kept value, but count_ counts only the values FromValue accepts, so
    // values() holds count_ entries packed from the start. A tag mapped to 0 is dropped.
    std::vector<const Value*> use;
    for (const auto& v : props)
      if (mapi::tnef::IsTransmittable(v.tag) && keep(v.tag) && PROP_TYPE(v.tag) != PT_OBJECT) use.push_back(&v);
    std::vector<ULONG> tags(use.size());
    for (size_t k = 0; k < use.size(); ++k) tags[k] = use[k]->tag;
    if (HRESULT hr = MapNames(nameScope, use, tags); FAILED(hr)) return hr;
    // At least one entry is allocated, so vals_ is never null after success. WriteRecipients
    // relies on this to hand out a pointer even for an empty row.
    if (HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(sizeof(SPropValue) * (use.size() ? use.size() : 1)),
                                        reinterpret_cast<void**>(&vals_));
        FAILED(hr))
      return hr;
    try {
      for (size_t k = 0; k < use.size(); ++k) {
        if (!tags[k]) continue;
        // large_ points into props, so props must outlive any use of large().
        if (streamLarge && IsLarge(*use[k])) {
          large_.emplace_back(tags[k], use[k]);
          continue;
        }
        // vals_ is the parent, so each value's storage is freed with the array.
        if (FromValue(*use[k], tags[k], vals_[count_], vals_)) ++count_;
      }
    } catch (const std::bad_alloc&) {
      return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    return S_OK;
  }
  ULONG count() const { return count_; }
  LPSPropValue values() const { return vals_; }
  const std::vector<std::pair<ULONG, const Value*>>& large() const { return large_; }
  // Ownership of the array and its chained storage passes to the caller; the destructor then frees
  // nothing.
  LPSPropValue Detach() { return std::exchange(vals_, nullptr); }

 private:
  // A named value without a name gets tag 0 and is dropped. The rest are resolved in one
  // GetIDsFromNames call with MAPI_CREATE. guids and texts keep the GUIDs and strings alive for
  // that call, because names points into them.
  static HRESULT MapNames(IMAPIProp* scope, const std::vector<const Value*>& use, std::vector<ULONG>& tags) {
    std::vector<size_t> at;
    for (size_t k = 0; k < use.size(); ++k)
      if (PROP_ID(use[k]->tag) >= 0x8000) {
        if (use[k]->name)
          at.push_back(k);
        else
          tags[k] = 0;
      }
    if (at.empty()) return S_OK;
    std::vector<MAPINAMEID> names(at.size());
    std::vector<GUID> guids(at.size());
    std::vector<std::u16string> texts(at.size());
    std::vector<LPMAPINAMEID> ptrs(at.size());
    for (size_t k = 0; k < at.size(); ++k) {
      const auto& n = *use[at[k]]->name;
      guids[k] = n.guid;
      names[k].lpguid = &guids[k];
      names[k].ulKind = n.kind;
      if (n.kind == MNID_STRING) {
        texts[k] = n.name;
        names[k].Kind.lpwstrName = texts[k].data();
      } else {
        names[k].Kind.lID = n.id;
      }
      ptrs[k] = &names[k];
    }
    LPSPropTagArray mapped = nullptr;
    HRESULT hr = scope->GetIDsFromNames(static_cast<ULONG>(ptrs.size()), ptrs.data(), MAPI_CREATE, &mapped);
    MapiFree mem{mapped};
    if (FAILED(hr)) return hr;
    for (size_t k = 0; k < at.size(); ++k) {
      // A result array shorter than the request leaves the missing entries as 0.
      ULONG id = k < mapped->cValues ? PROP_ID(mapped->aulPropTag[k]) : 0;
      // Keeps the stream value's type with the store's ID. Example: a wide text with tag
      // 0x8003001F mapped to ID 0x8105 becomes 0x8105001F. An ID below 0x8000 or PROP_ID_INVALID
      // drops the value.
      tags[at[k]] = id >= 0x8000 && id != PROP_ID_INVALID ? PROP_TAG(PROP_TYPE(use[at[k]]->tag), id) : 0;
    }
    return S_OK;
  }

  static bool IsLarge(const Value& v) {
    const ULONG type = PROP_TYPE(v.tag);
    if (type != PT_BINARY && type != PT_STRING8 && type != PT_UNICODE) return false;
    // A value counts as large when it has a source instead of items, or a single item over
    // kLargeValue. A 2 MiB binary item is large; one of exactly 1 MiB is not.
    return v.items.empty() ? v.source != nullptr : v.items.size() == 1 && v.items[0].size() > kLargeValue;
  }

  LPSPropValue vals_ = nullptr;
  ULONG count_ = 0;
  std::vector<std::pair<ULONG, const Value*>> large_;
};

// A value written through the object's stream, a piece at a time; a string up to its first
// zero character, as SetProps would take it (a value left where it lies was cut so at parsing).
HRESULT StreamValue(IMAPIProp* obj, ULONG tag, const Value& v) {
  // Wide texts are scanned in 2-byte steps at even offsets. Example: the bytes 'a',0,0,0,'b',0 are
  // cut at offset 2, leaving 'a',0. A trailing odd byte of a wide text is dropped. A source-backed
  // value is written as it is.
  std::string_view bytes;
  if (!v.items.empty()) {
    bytes = v.items[0];
    const size_t unit = PROP_TYPE(tag) == PT_UNICODE ? 2 : PROP_TYPE(tag) == PT_STRING8 ? 1 : 0;
    for (size_t i = 0; unit != 0 && i + unit <= bytes.size(); i += unit) {
      if (bytes[i] == 0 && (unit == 1 || bytes[i + 1] == 0)) {
        bytes = bytes.substr(0, i);
        break;
      }
    }
    if (unit == 2) bytes = bytes.substr(0, bytes.size() / 2 * 2);
  }
  ComPtr<IStream> stream;
  // Opened for writing with create and modify. A failure here is returned so that WriteProps can
  // fall back to SetProps.
  if (HRESULT hr = obj->OpenProperty(tag, &IID_IStream, STGM_WRITE, MAPI_CREATE | MAPI_MODIFY,
                                     reinterpret_cast<LPUNKNOWN*>(stream.Out()));
      FAILED(hr))
    return hr;
  ULARGE_INTEGER size{};
  size.QuadPart = v.items.empty() ? v.source->size() : bytes.size();
  stream->SetSize(size);  // room made once where the store can
  auto write = [&](std::string_view piece) -> HRESULT {
    for (size_t done = 0; done < piece.size();) {
      ULONG written = 0;
      // Each Write is at most kLargeValue bytes. A write of zero bytes is reported as
      // STG_E_MEDIUMFULL so the loop cannot spin.
      const auto n = static_cast<ULONG>(std::min<size_t>(piece.size() - done, kLargeValue));
      if (HRESULT hr = stream->Write(piece.data() + done, n, &written); FAILED(hr)) return hr;
      if (written == 0) return STG_E_MEDIUMFULL;
      done += written;
    }
    return S_OK;
  };
  // A source-backed value feeds write one piece at a time; a value with items is written in a
  // single call.
  if (HRESULT hr = v.items.empty() ? v.source->read(write) : write(bytes); FAILED(hr)) return hr;
  // Commit makes the written bytes the property's value.
  return stream->Commit(0);
}

// Large values go through the object's streams rather than one more whole copy.
HRESULT WriteProps(IMAPIProp* obj, IMAPIProp* nameScope, const std::vector<Value>& props,
                   const std::function<bool(ULONG)>& keep) {
  // Small values go in one SetProps call, then each large value is streamed. If streaming fails,
  // the value is built whole and set on its own. A source-backed value is then read completely
  // into memory.
  PropArray arr;
  if (HRESULT hr = arr.Build(nameScope, props, keep, true); FAILED(hr)) return hr;
  if (arr.count())
    if (HRESULT hr = obj->SetProps(arr.count(), arr.values(), nullptr); FAILED(hr)) return hr;
  for (const auto& [tag, large] : arr.large()) {
    if (SUCCEEDED(StreamValue(obj, tag, *large))) continue;
    // An object without a stream for it takes the value whole.
    Value one;
    if (!large->items.empty()) {
      one.items.push_back(large->items[0]);
    } else {
      std::string whole;
      if (HRESULT hr = large->source->read([&](std::string_view piece) {
            whole.append(piece);
            return S_OK;
          });
          FAILED(hr))
        return hr;
      one.items.push_back(std::move(whole));
    }
    MapiFree mem;
    if (HRESULT hr = MAPIAllocateBuffer(sizeof(SPropValue), &mem.p); FAILED(hr)) return hr;
    auto* value = static_cast<LPSPropValue>(mem.p);
    try {
      // A type FromValue rejects is skipped without an error; mem frees the buffer when the loop
      // moves on.
      if (!FromValue(one, tag, *value, mem.p)) continue;
    } catch (const std::bad_alloc&) {
      return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    if (HRESULT hr = obj->SetProps(1, value, nullptr); FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT WriteMessage(IMessage* msg, const mapi::tnef::Message& m, const Selection& sel, bool attachments);

// One ADRENTRY per stored row, and each row's array is detached into the list so FreePadrlist
// frees it. ModifyRecipients with flags 0 replaces the message's recipient list with this one.
HRESULT WriteRecipients(IMessage* msg, const mapi::tnef::Message& m) {
  LPADRLIST list = nullptr;
  if (HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(m.recipients.size() ? m.recipients.size() : 1)),
                                      reinterpret_cast<void**>(&list));
      FAILED(hr))
    return hr;
  list->cEntries = 0;
  for (const auto& row : m.recipients) {
    PropArray arr;
    if (HRESULT hr = arr.Build(msg, row, [](ULONG) { return true; }); FAILED(hr)) {
      // cEntries counts only the entries already filled, so FreePadrlist frees exactly those.
      FreePadrlist(list);
      return hr;
    }
    ADRENTRY& e = list->aEntries[list->cEntries++];
    e.ulReserved1 = 0;
    e.cValues = arr.count();
    e.rgPropVals = arr.Detach();
  }
  HRESULT hr = msg->ModifyRecipients(0, list);
  FreePadrlist(list);
  return hr;
}

// Creates a new attachment and writes its properties. For an embedded message it then sets the
// method, opens PR_ATTACH_DATA_OBJ as a new message and writes it in full with its attachments.
// The inner message is saved before the attachment, and the attachment is saved last.
HRESULT WriteAttachment(IMessage* msg, const mapi::tnef::Attachment& a) {
  ComPtr<IAttach> att;
  ULONG num = 0;
  if (HRESULT hr = msg->CreateAttach(nullptr, 0, &num, att.Out()); FAILED(hr)) return hr;
  if (HRESULT hr = WriteProps(att.get(), msg, a.props, [](ULONG) { return true; }); FAILED(hr)) return hr;
  if (a.embedded) {
    // This is set after the stored properties, so it overrides any method value they carried.
    SPropValue method{PR_ATTACH_METHOD, 0, {}};
    method.Value.l = ATTACH_EMBEDDED_MSG;
    if (HRESULT hr = att->SetProps(1, &method, nullptr); FAILED(hr)) return hr;
    ComPtr<IUnknown> unk;
    if (HRESULT hr = att->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, MAPI_CREATE | MAPI_MODIFY, unk.Out());
        FAILED(hr))
      return hr;
    auto* inner = static_cast<IMessage*>(unk.get());
    if (HRESULT hr = WriteMessage(inner, *a.embedded, Everything(), true); FAILED(hr)) return hr;
    if (HRESULT hr = inner->SaveChanges(0); FAILED(hr)) return hr;
  }
  return att->SaveChanges(0);
}

// attachments is false for TNEF_PROP_MESSAGE_ONLY. Recipients are written only when the stream
// carried a recipient table, so an absent table leaves the message's recipients unchanged.
HRESULT WriteMessage(IMessage* msg, const mapi::tnef::Message& m, const Selection& sel, bool attachments) {
  if (HRESULT hr = WriteProps(msg, msg, m.props, [&](ULONG tag) { return sel.Has(tag); }); FAILED(hr)) return hr;
  if (m.hasRecipients && sel.Has(PR_MESSAGE_RECIPIENTS))
    if (HRESULT hr = WriteRecipients(msg, m); FAILED(hr)) return hr;
  if (attachments && sel.Has(PR_MESSAGE_ATTACHMENTS))
    for (const auto& a : m.attachments)
      if (HRESULT hr = WriteAttachment(msg, a); FAILED(hr)) return hr;
  return S_OK;
}

// The mode is fixed at construction, and calls belonging to the other mode return
// MAPI_E_NO_SUPPORT where they check it. Encoding runs AddProps, then SetProps, then Finish;
// decoding runs Load at open, then ExtractProps.
class Tnef : public ComObject<ITnef> {
 public:
  Tnef(IStream* stream, IMessage* msg, WORD key, bool encode)
      : stream_(stream), msg_(msg), key_(key), encode_(encode) {}
  // Bytes borrowed in Load go back to the memory stream only here, since decoded_'s large values
  // read from them up to this point.
  ~Tnef() override {
    if (borrowed_) GiveMemoryStreamBytes(stream_.get(), raw_);
  }

  HRESULT Load() {
    // The bytes stay with this object until it goes, and large values are read where they lie
    // in them rather than copied beside them. A stream in memory lends its bytes (they go back
    // to it at the end), from its start as a read from there would; another is read here.
    LARGE_INTEGER here{};
    ULARGE_INTEGER at{};
    // Parsing starts at the stream's current position. A position past the end gives an empty
    // view.
    if (SUCCEEDED(stream_->Seek(here, STREAM_SEEK_CUR, &at)) && TakeMemoryStreamBytes(stream_.get(), raw_)) {
      borrowed_ = true;
      return mapi::tnef::Parse(std::string_view(raw_).substr(std::min<std::uint64_t>(at.QuadPart, raw_.size())),
                               decoded_, kLargeValue);
    }
    // Any other stream is read from its current position in 64 KiB blocks until a read returns
    // zero bytes.
    char buf[65536];
    for (;;) {
      ULONG got = 0;
      HRESULT hr = stream_->Read(buf, sizeof buf, &got);
      if (FAILED(hr)) return hr;
      if (got == 0) break;
      raw_.append(buf, got);
    }
    return mapi::tnef::Parse(raw_, decoded_, kLargeValue);
  }

  // Calls add up. INCLUDE adds IDs, while EXCLUDE switches on all and adds exclusions; a call with
  // neither is invalid. Example: INCLUDE {subject} followed by EXCLUDE {subject} still writes the
  // subject, because included wins in Has.
  HRESULT AddProps(ULONG ulFlags, ULONG, LPVOID, LPSPropTagArray lpPropList) override {
    if (!encode_) return MAPI_E_NO_SUPPORT;
    if (ulFlags & (TNEF_PROP_CONTAINED | TNEF_PROP_CONTAINED_TNEF | TNEF_PROP_ATTACHMENTS_ONLY))
      return MAPI_E_NO_SUPPORT;
    if (ulFlags & TNEF_PROP_INCLUDE) {
      if (!lpPropList) return MAPI_E_INVALID_PARAMETER;
      auto ids = Ids(lpPropList);
      selection_.included.insert(ids.begin(), ids.end());
    } else if (ulFlags & TNEF_PROP_EXCLUDE) {
      selection_.all = true;
      auto ids = Ids(lpPropList);
      selection_.excluded.insert(ids.begin(), ids.end());
    } else {
      return MAPI_E_INVALID_PARAMETER;
    }
    return S_OK;
  }

  // Only unnamed values at message level (element 0) are taken, and they are kept until Finish. A
  // failing element stops the loop, but the values before it stay recorded.
  HRESULT SetProps(ULONG, ULONG ulElemID, ULONG cValues, LPSPropValue lpProps) override {
    if (!encode_) return MAPI_E_NO_SUPPORT;
    if (ulElemID != 0) return MAPI_E_NO_SUPPORT;
    if (cValues && !lpProps) return MAPI_E_INVALID_PARAMETER;
    for (ULONG k = 0; k < cValues; ++k) {
      if (PROP_ID(lpProps[k].ulPropTag) >= 0x8000) return MAPI_E_NO_SUPPORT;
      Value v;
      if (!ToValue(lpProps[k], v)) return MAPI_E_INVALID_TYPE;
      extra_.push_back(std::move(v));
    }
    return S_OK;
  }

  // The message is read only now, so changes made to it before Finish are included. If AddProps
  // was never called the selection is empty, and only the SetProps values are written. Decoding
  // does nothing here.
  HRESULT Finish(ULONG, WORD*, LPSTnefProblemArray* lpProblems) override {
    if (lpProblems) *lpProblems = nullptr;
    if (!encode_) return S_OK;
    mapi::tnef::Message m;
    if (HRESULT hr = ReadMessage(msg_.get(), selection_, m, 0); FAILED(hr)) return hr;
    for (auto& v : extra_) {
      // Each extra replaces any earlier value with the same ID, whether read or added, so the last
      // SetProps value for an ID wins.
      std::erase_if(m.props, [&](const Value& old) { return PROP_ID(old.tag) == PROP_ID(v.tag); });
      m.props.push_back(v);
    }
    // Written a piece at a time: large values go from their streams to this one.
    return mapi::tnef::Write(m, key_, [&](std::string_view bytes) -> HRESULT {
      while (!bytes.empty()) {
        ULONG wrote = 0;
        auto chunk = static_cast<ULONG>(std::min<size_t>(bytes.size(), 1u << 20));
        if (HRESULT hr = stream_->Write(bytes.data(), chunk, &wrote); FAILED(hr)) return hr;
        if (wrote == 0) return STG_E_MEDIUMFULL;
        bytes.remove_prefix(wrote);
      }
      return S_OK;
    });
  }

  // A fresh selection is built on each call. Without INCLUDE, everything is selected except the
  // EXCLUDE list. ATTACHMENTS_ONLY writes only attachments, and each call creates new attachments
  // on the message.
  HRESULT ExtractProps(ULONG ulFlags, LPSPropTagArray lpPropList, LPSTnefProblemArray* lpProblems) override {
    if (lpProblems) *lpProblems = nullptr;
    if (encode_) return MAPI_E_NO_SUPPORT;
    Selection sel;
    if (ulFlags & TNEF_PROP_INCLUDE) {
      sel.included = Ids(lpPropList);
    } else {
      sel.all = true;
      if (ulFlags & TNEF_PROP_EXCLUDE) sel.excluded = Ids(lpPropList);
    }
    if (ulFlags & TNEF_PROP_ATTACHMENTS_ONLY) {
      if (!sel.Has(PR_MESSAGE_ATTACHMENTS)) return S_OK;
      for (const auto& a : decoded_.attachments)
        if (HRESULT hr = WriteAttachment(msg_.get(), a); FAILED(hr)) return hr;
      return S_OK;
    }
    return WriteMessage(msg_.get(), decoded_, sel, !(ulFlags & TNEF_PROP_MESSAGE_ONLY));
  }

  // These ITnef methods are not supported; output pointers are cleared first.
  HRESULT OpenTaggedBody(LPMESSAGE, ULONG, LPSTREAM* lppStream) override {
    if (lppStream) *lppStream = nullptr;
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT EncodeRecips(ULONG, LPMAPITABLE) override { return MAPI_E_NO_SUPPORT; }
  HRESULT FinishComponent(ULONG, ULONG, LPSPropTagArray, LPSPropValue, LPSPropTagArray,
                          LPSTnefProblemArray* lpProblems) override {
    if (lpProblems) *lpProblems = nullptr;
    return MAPI_E_NO_SUPPORT;
  }

 private:
  ComPtr<IStream> stream_;
  ComPtr<IMessage> msg_;
  WORD key_;
  bool encode_;
  // selection_ and extra_ are used only when encoding; raw_, borrowed_ and decoded_ only when
  // decoding.
  Selection selection_;
  std::vector<Value> extra_;
  std::string raw_;  // the decoded stream's bytes, which decoded_'s large values read
  bool borrowed_ = false;  // raw_ belongs to the memory stream
  mapi::tnef::Message decoded_;
};

}  // namespace

// The TNEF_PURE, TNEF_COMPATIBILITY and TNEF_BEST_DATA flags are ignored, and what remains must be
// exactly encode or decode. Decoding parses at once, so an unreadable stream fails the open and
// *lppTNEF stays null.
HRESULT OpenTnefStreamEx(LPVOID, LPSTREAM lpStream, LPTSTR, ULONG ulFlags, LPMESSAGE lpMessage, WORD wKeyVal,
                         LPADRBOOK, LPITNEF* lppTNEF) {
  if (!lppTNEF) return MAPI_E_INVALID_PARAMETER;
  *lppTNEF = nullptr;
  if (!lpStream || !lpMessage) return MAPI_E_INVALID_PARAMETER;
  // Example: TNEF_DECODE | TNEF_BEST_DATA leaves TNEF_DECODE.
  ULONG mode = ulFlags & ~(TNEF_PURE | TNEF_COMPATIBILITY | TNEF_BEST_DATA);
  if (mode != TNEF_ENCODE && mode != TNEF_DECODE) return MAPI_E_UNKNOWN_FLAGS;
  try {
    auto t = MakeComObject<Tnef>(lpStream, lpMessage, wKeyVal, mode == TNEF_ENCODE);
    if (mode == TNEF_DECODE)
      if (HRESULT hr = t->Load(); FAILED(hr)) return hr;
    *lppTNEF = t.Detach();
    return S_OK;
  } catch (const std::bad_alloc&) {
    return MAPI_E_NOT_ENOUGH_MEMORY;
  }
}
