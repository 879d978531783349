/*
 * Implements the holders of MAPI memory. CMapiBuffer and CMapiSBinary release through
 * g_mapiAllocators, so MAPIFreeBuffer or a provider's free routine matches whatever allocated
 * them. CMapiBinary keeps its bytes on the C++ heap instead. CMapiRowSet hands out non-owning
 * CMapiBuffer views of its cells, so a cell must not outlive its row set. HrCopyPropValue
 * deep-copies one value into memory chained with allocateMore, so freeing the parent frees every
 * copied piece.
 */
#include "MapiWrapper/MapiHolders.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "MapiWrapper/MapiNames.h"
#include "platform/mapi/mapicode.h"

namespace {

// Every byte block gets 10 bytes of slack beyond its value.
constexpr ULONG kSlack = 10;

// Two null pointers count as equal whatever their sizes, while one null and one non-null never do.
bool SameBytes(ULONG cbA, const BYTE* a, ULONG cbB, const BYTE* b) {
  if (a == b) return true;
  if (!a || !b) return false;
  return cbA == cbB && std::memcmp(a, b, cbA) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// CMapiBuffer

CMapiBuffer::CMapiBuffer(CMapiBuffer&& o) noexcept
    : buffer_(std::exchange(o.buffer_, nullptr)), owned_(std::exchange(o.owned_, true)) {}

// The moved-from holder is left empty and owning, the same state as a default-constructed one.
CMapiBuffer& CMapiBuffer::operator=(CMapiBuffer&& o) noexcept {
  if (this != &o) {
    Free();
    buffer_ = std::exchange(o.buffer_, nullptr);
    owned_ = std::exchange(o.owned_, true);
  }
  return *this;
}

void CMapiBuffer::Free() {
  // Clearing the pointer before freeing makes a second Free, or the destructor after it, a no-op.
  void* b = std::exchange(buffer_, nullptr);
  if (owned_ && b) g_mapiAllocators.freeBuffer(b);
}

void CMapiBuffer::Attach(void* buffer, bool owned) {
  Free();
  buffer_ = buffer;
  owned_ = owned;
}

void* CMapiBuffer::Detach() {
  // Detach resets owned_ to true, so the holder behaves like a fresh default one afterwards.
  owned_ = true;
  return std::exchange(buffer_, nullptr);
}

LPSPropValue* CMapiBuffer::OutProp() {
  Free();
  owned_ = true;
  // The caller writes the new pointer straight into buffer_, so the next Free releases it.
  return reinterpret_cast<LPSPropValue*>(&buffer_);
}

ULONG CMapiBuffer::type() const { return buffer_ ? PROP_TYPE(prop()->ulPropTag) : PT_ERROR; }

LONG CMapiBuffer::GetLong() const {
  if (!buffer_) return 0;
  const SPropValue& v = *prop();
  switch (PROP_TYPE(v.ulPropTag)) {
    case PT_I2:
      return v.Value.i;
    case PT_LONG:
      return v.Value.l;
    case PT_R4:
      // Truncation goes toward zero: 2.9 gives 2 and -2.9 gives -2.
      return static_cast<LONG>(std::trunc(v.Value.flt));
    case PT_DOUBLE:
      return static_cast<LONG>(std::trunc(v.Value.dbl));
    default:
      return 0;
  }
}

LONG CMapiBuffer::GetLongOrBool() const {
  // TRUE is stored as a nonzero unsigned short, so it reads back as that value and not as -1.
  if (buffer_ && PROP_TYPE(prop()->ulPropTag) == PT_BOOLEAN) return static_cast<LONG>(prop()->Value.b);
  return GetLong();
}

// ---------------------------------------------------------------------------------------------
// CMapiSBinary

CMapiSBinary& CMapiSBinary::operator=(const CMapiSBinary& o) {
  if (this != &o) Set(o.cb, o.lpb);
  return *this;
}

CMapiSBinary& CMapiSBinary::operator=(const SBinary& o) {
  Set(o.cb, o.lpb);
  return *this;
}

CMapiSBinary::~CMapiSBinary() {
  if (lpb) g_mapiAllocators.freeBuffer(lpb);
}

HRESULT CMapiSBinary::Set(const SBinary* value) {
  if (!value) {
    if (BYTE* old = std::exchange(lpb, nullptr)) g_mapiAllocators.freeBuffer(old);
    return S_OK;
  }
  return Set(value->cb, value->lpb);
}

HRESULT CMapiSBinary::Set(ULONG count, const BYTE* bytes) {
  void* fresh = nullptr;
  if (bytes) {
    // Ten extra bytes are requested beyond count, so even an empty non-null block gets a real
    // allocation. If this fails, the holder is unchanged.
    HRESULT hr = g_mapiAllocators.allocateBuffer(count + kSlack, &fresh);
    if (FAILED(hr) || !fresh) return FAILED(hr) ? hr : MAPI_E_NOT_ENOUGH_MEMORY;
    if (count) std::memcpy(fresh, bytes, count);
  }
  // The new block is installed before the old one is freed, so a source that points into the old
  // bytes is still readable during the copy.
  if (BYTE* old = std::exchange(lpb, static_cast<BYTE*>(fresh))) g_mapiAllocators.freeBuffer(old);
  cb = count;
  return S_OK;
}

bool CMapiSBinary::operator==(const CMapiSBinary& o) const { return SameBytes(cb, lpb, o.cb, o.lpb); }

// ---------------------------------------------------------------------------------------------
// CMapiBinary

CMapiBinary::CMapiBinary(CMapiBinary&& o) noexcept
    : cb(std::exchange(o.cb, 0)), lpb(std::exchange(o.lpb, nullptr)), storage_(std::move(o.storage_)) {}

CMapiBinary& CMapiBinary::operator=(const CMapiBinary& o) {
  if (this != &o) Copy(o.cb, o.lpb);
  return *this;
}

CMapiBinary& CMapiBinary::operator=(CMapiBinary&& o) noexcept {
  if (this != &o) {
    storage_ = std::move(o.storage_);
    cb = std::exchange(o.cb, 0);
    lpb = std::exchange(o.lpb, nullptr);
  }
  return *this;
}

CMapiBinary& CMapiBinary::operator=(const SBinary& o) {
  Copy(o.cb, o.lpb);
  return *this;
}

void CMapiBinary::Set(const SBinary* value) {
  if (!value) {
    Clear();
    return;
  }
  Copy(value->cb, value->lpb);
}

void CMapiBinary::Clear() {
  storage_.reset();
  lpb = nullptr;
}

void CMapiBinary::Copy(ULONG count, const BYTE* bytes) {
  std::unique_ptr<BYTE[]> fresh;
  if (bytes) {
    // make_unique value-initializes the array, so the slack bytes are zero.
    fresh = std::make_unique<BYTE[]>(std::size_t{count} + kSlack);
    if (count) std::memcpy(fresh.get(), bytes, count);
  }
  storage_ = std::move(fresh);
  lpb = storage_.get();
  cb = count;
}

bool CMapiBinary::operator==(const CMapiBinary& o) const { return SameBytes(cb, lpb, o.cb, o.lpb); }

void CMapiBinary::FromHexString(const char* text) {
  Clear();
  std::size_t len = text ? std::strlen(text) : 0;
  // An odd length drops the last digit: "ABC" gives one byte, 0xAB.
  ULONG count = static_cast<ULONG>(len / 2);
  // A null or empty text still allocates the slack, leaving lpb non-null with cb 0.
  storage_ = std::make_unique<BYTE[]>(std::size_t{count} + kSlack);
  lpb = storage_.get();
  cb = count;
  // Digits map by subtracting '0'; at or above 'A', subtracting 0x37 maps 'A' to 10 and 'F' to 15.
  auto nibble = [](char c) { return static_cast<BYTE>(static_cast<unsigned char>(c) < 'A' ? c - 0x30 : c - 0x37); };
  for (ULONG i = 0; i < count; ++i)
    lpb[i] = static_cast<BYTE>((nibble(text[2 * i]) << 4) | (nibble(text[2 * i + 1]) & 0x0F));
}

std::string CMapiBinary::ToHexString() const { return lpb ? BinToHexString(cb, lpb) : std::string(); }

// ---------------------------------------------------------------------------------------------
// CMapiRowSet

void CMapiRowSet::Set(LPSRowSet newRows) {
  Release();
  rows = newRows;
  owned = true;
}

void CMapiRowSet::AttachUnowned(LPSRowSet newRows) {
  Release();
  rows = newRows;
  owned = false;
}

void CMapiRowSet::Release() {
  // An unowned set returns here with both rows and rowObjects untouched.
  if (!owned) return;
  try {
    rowObjects.clear();
    // Taking rows out first means a second Release finds null and frees nothing.
    if (LPSRowSet r = std::exchange(rows, nullptr)) {
      // Each row's property array is a separate buffer and must be freed before the row array that
      // points at it.
      for (ULONG i = 0; i < r->cRows; ++i) g_mapiAllocators.freeBuffer(r->aRow[i].lpProps);
      g_mapiAllocators.freeBuffer(r);
    }
  } catch (...) {
    rows = nullptr;
  }
}

CMapiBuffer CMapiRowSet::GetCell(ULONG row, ULONG column) const {
  // The row index is checked before aRow is read, and a row with null lpProps yields an empty
  // holder.
  if (!rows || row >= rows->cRows || column >= rows->aRow[row].cValues || !rows->aRow[row].lpProps)
    return CMapiBuffer();
  // The holder is non-owning, so destroying it leaves the row set intact.
  return CMapiBuffer(&rows->aRow[row].lpProps[column], false);
}

ULONG CMapiRowSet::GetCellType(ULONG row, ULONG column) const { return GetCell(row, column).type(); }

int CMapiRowSet::FindRowByLong(ULONG column, LONG value) const {
  for (ULONG r = 0; r < Count(); ++r) {
    CMapiBuffer cell = GetCell(r, column);
    // Value.l is read whatever the cell's type, so for example a PT_I2 or PT_BOOLEAN cell matches
    // only on its first 32 bits of storage.
    if (!cell.empty() && cell.type() != PT_ERROR && cell->Value.l == value) return static_cast<int>(r);
  }
  return -1;
}

int CMapiRowSet::FindRowByString(ULONG column, const char* text) const {
  if (!text) return -1;
  for (ULONG r = 0; r < Count(); ++r) {
    if (GetCell(r, column).ToString() == text) return static_cast<int>(r);
  }
  return -1;
}

// ---------------------------------------------------------------------------------------------
// Copies into MAPI memory

char* MapiStrDupMore(const char* text, void* parent) {
  if (!text) return nullptr;
  // The size counts the terminator: "ab" copies 3 bytes.
  std::size_t n = std::strlen(text) + 1;
  void* out = nullptr;
  if (FAILED(g_mapiAllocators.allocateMore(static_cast<ULONG>(n), parent, &out)) || !out) return nullptr;
  std::memcpy(out, text, n);
  return static_cast<char*>(out);
}

namespace {

// Chains copies to one parent and keeps the first failure in hr, so each later call returns null
// without allocating.
class ChainedCopier {
 public:
  explicit ChainedCopier(void* parent) : parent_(parent) {}
  HRESULT hr = S_OK;

  // A copy of n bytes chained to the parent; null after the first failure.
  void* Bytes(const void* src, std::size_t n) {
    if (FAILED(hr) || !src) return nullptr;
    void* out = nullptr;
    // A zero-length copy still asks for one byte, so an empty array gets a non-null pointer.
    hr = g_mapiAllocators.allocateMore(static_cast<ULONG>(n ? n : 1), parent_, &out);
    if (SUCCEEDED(hr) && !out) hr = MAPI_E_NOT_ENOUGH_MEMORY;
    if (FAILED(hr)) return nullptr;
    if (n) std::memcpy(out, src, n);
    return out;
  }
  char* Text(const char* s) { return s ? static_cast<char*>(Bytes(s, std::strlen(s) + 1)) : nullptr; }
  WCHAR* WText(const WCHAR* s) {
    if (!s) return nullptr;
    std::size_t n = 0;
    while (s[n]) ++n;
    return static_cast<WCHAR*>(Bytes(s, (n + 1) * sizeof(WCHAR)));
  }
  template <class T>
  T* Array(T* src, ULONG count) {
    return static_cast<T*>(Bytes(src, std::size_t{count} * sizeof(T)));
  }

 private:
  void* parent_;
};

}  // namespace

HRESULT HrCopyPropValue(SPropValue* dest, const SPropValue* src, void* parent) {
  if (!dest || !src) return MAPI_E_INVALID_PARAMETER;
  *dest = *src;
  // Without a parent, pieces chain to dest itself, so dest must be a MAPI allocation.
  ChainedCopier copy(parent ? parent : dest);
  _PV& v = dest->Value;
  switch (PROP_TYPE(src->ulPropTag)) {
    case PT_STRING8:
      v.lpszA = copy.Text(src->Value.lpszA);
      break;
    case PT_UNICODE:
      v.lpszW = copy.WText(src->Value.lpszW);
      break;
    case PT_CLSID:
      v.lpguid = copy.Array(src->Value.lpguid, 1);
      break;
    case PT_BINARY:
      v.bin.lpb = copy.Array(src->Value.bin.lpb, src->Value.bin.cb);
      break;
    case PT_MV_I2:
      v.MVi.lpi = copy.Array(src->Value.MVi.lpi, src->Value.MVi.cValues);
      break;
    case PT_MV_LONG:
      v.MVl.lpl = copy.Array(src->Value.MVl.lpl, src->Value.MVl.cValues);
      break;
    case PT_MV_R4:
      v.MVflt.lpflt = copy.Array(src->Value.MVflt.lpflt, src->Value.MVflt.cValues);
      break;
    case PT_MV_DOUBLE:
    case PT_MV_APPTIME:
      v.MVdbl.lpdbl = copy.Array(src->Value.MVdbl.lpdbl, src->Value.MVdbl.cValues);
      break;
    case PT_MV_CURRENCY:
      v.MVcur.lpcur = copy.Array(src->Value.MVcur.lpcur, src->Value.MVcur.cValues);
      break;
    case PT_MV_I8:
      v.MVli.lpli = copy.Array(src->Value.MVli.lpli, src->Value.MVli.cValues);
      break;
    case PT_MV_SYSTIME:
      v.MVft.lpft = copy.Array(src->Value.MVft.lpft, src->Value.MVft.cValues);
      break;
    case PT_MV_CLSID:
      v.MVguid.lpguid = copy.Array(src->Value.MVguid.lpguid, src->Value.MVguid.cValues);
      break;
    case PT_MV_STRING8: {
      ULONG n = src->Value.MVszA.cValues;
      v.MVszA.lppszA = copy.Array(src->Value.MVszA.lppszA, n);
      // Pointers are copied first, then each element is replaced by its own chained copy. A failed
      // array copy skips the loop.
      for (ULONG i = 0; v.MVszA.lppszA && i < n; ++i) v.MVszA.lppszA[i] = copy.Text(src->Value.MVszA.lppszA[i]);
      break;
    }
    case PT_MV_UNICODE: {
      ULONG n = src->Value.MVszW.cValues;
      v.MVszW.lppszW = copy.Array(src->Value.MVszW.lppszW, n);
      for (ULONG i = 0; v.MVszW.lppszW && i < n; ++i) v.MVszW.lppszW[i] = copy.WText(src->Value.MVszW.lppszW[i]);
      break;
    }
    case PT_MV_BINARY: {
      ULONG n = src->Value.MVbin.cValues;
      v.MVbin.lpbin = copy.Array(src->Value.MVbin.lpbin, n);
      for (ULONG i = 0; v.MVbin.lpbin && i < n; ++i) {
        const SBinary& e = src->Value.MVbin.lpbin[i];
        // The whole SBinary array was copied, so each cb is already right and only lpb is
        // replaced.
        v.MVbin.lpbin[i].lpb = copy.Array(e.lpb, e.cb);
      }
      break;
    }
    default:
      // Scalar types need nothing more than the shallow copy above.
      break;
  }
  // After a failure, pointer members not yet copied are null, not shared with src.
  return copy.hr;
}
