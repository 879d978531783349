// Holders of MAPI memory, property values, byte blocks, row sets and recipients.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MapiWrapper/MapiAllocators.h"
#include "platform/mapi/mapidefs.h"

// One MAPI buffer, normally the SPropValue that HrGetOneProp returned. An owning holder frees it
// through the allocator table; a non-owning one points into memory that belongs elsewhere (a
// cell of a row set) and frees nothing.
class CMapiBuffer {
 public:
  CMapiBuffer() = default;
  explicit CMapiBuffer(void* buffer, bool owned = true) : buffer_(buffer), owned_(owned) {}
  CMapiBuffer(const CMapiBuffer&) = delete;
  CMapiBuffer& operator=(const CMapiBuffer&) = delete;
  CMapiBuffer(CMapiBuffer&& o) noexcept;
  CMapiBuffer& operator=(CMapiBuffer&& o) noexcept;
  ~CMapiBuffer() { Free(); }

  void Free();
  // Frees what is held and takes buffer.
  void Attach(void* buffer, bool owned = true);
  // Hands the buffer to the caller, who frees it.
  void* Detach();
  // For out-parameters: frees what is held, then the holder owns what is written.
  LPSPropValue* OutProp();

  void* get() const { return buffer_; }
  bool owned() const { return owned_; }
  bool empty() const { return buffer_ == nullptr; }
  LPSPropValue prop() const { return static_cast<LPSPropValue>(buffer_); }
  LPSPropValue operator->() const { return prop(); }
  // The held value's type (low 16 bits of its tag); PT_ERROR when empty.
  ULONG type() const;

  // PT_I2 sign-extended, PT_LONG, PT_R4 and PT_DOUBLE truncated toward zero; other types 0.
  LONG GetLong() const;
  // As GetLong, and PT_BOOLEAN zero-extended.
  LONG GetLongOrBool() const;
  // The value as text: empty when empty, the text itself for PT_STRING8, otherwise the
  // variant form of the value converted to text.
  std::string ToString() const;
  // A text value as UTF-8: wide text as it is, 8-bit text from the ANSI code page; "" for
  // any other type and when empty.
  std::string Utf8() const;

 private:
  void* buffer_ = nullptr;
  bool owned_ = true;
};

// A byte block in MAPI memory (from the allocator table).
class CMapiSBinary {
 public:
  CMapiSBinary() = default;
  CMapiSBinary(const CMapiSBinary& o) { Set(o.cb, o.lpb); }
  CMapiSBinary& operator=(const CMapiSBinary& o);
  CMapiSBinary& operator=(const SBinary& o);
  ~CMapiSBinary();

  // Replaces the bytes by a copy of value's (a null value empties the holder). The copy is
  // made before the old bytes go, so a value that points into this holder stays valid.
  HRESULT Set(const SBinary* value);
  HRESULT Assign(const SBinary& value) { return Set(&value); }
  bool operator==(const CMapiSBinary& o) const;

  ULONG cb = 0;
  BYTE* lpb = nullptr;

 private:
  HRESULT Set(ULONG count, const BYTE* bytes);
};

// A byte block on the heap.
class CMapiBinary {
 public:
  CMapiBinary() = default;
  CMapiBinary(const CMapiBinary& o) { Copy(o.cb, o.lpb); }
  explicit CMapiBinary(const SBinary& o) { Copy(o.cb, o.lpb); }
  CMapiBinary(CMapiBinary&& o) noexcept;
  CMapiBinary& operator=(const CMapiBinary& o);
  CMapiBinary& operator=(CMapiBinary&& o) noexcept;
  CMapiBinary& operator=(const SBinary& o);
  ~CMapiBinary() = default;

  // Replaces the bytes by a copy of value's; a null value empties the holder. The copy is
  // made before the old bytes go.
  void Set(const SBinary* value);
  void Assign(const SBinary& value) { Set(&value); }
  void Clear();
  bool operator==(const CMapiBinary& o) const;
  bool operator!=(const CMapiBinary& o) const { return !(*this == o); }

  // Two characters a byte, high nibble first; a final single character is dropped. Only
  // 0-9 and A-F give meaningful bytes.
  void FromHexString(const char* text);
  // Upper-case hexadecimal, two digits a byte.
  std::string ToHexString() const;

  SBinary AsSBinary() const { return SBinary{cb, lpb}; }

  ULONG cb = 0;
  BYTE* lpb = nullptr;  // points into storage_

 private:
  void Copy(ULONG count, const BYTE* bytes);
  std::unique_ptr<BYTE[]> storage_;
};

// An object a caller may attach to the rows of a CMapiRowSet.
class CMapiRowObject {
 public:
  virtual ~CMapiRowObject() = default;
};

// The rows of a table. An owned row set is freed with FreeProws; an attached one is not.
class CMapiRowSet {
 public:
  CMapiRowSet() = default;
  explicit CMapiRowSet(LPSRowSet rows) : rows(rows) {}
  CMapiRowSet(const CMapiRowSet&) = delete;
  CMapiRowSet& operator=(const CMapiRowSet&) = delete;
  ~CMapiRowSet() { Release(); }

  // Releases the current rows, then owns rows.
  void Set(LPSRowSet newRows);
  // Releases the current rows, then points at rows without owning them.
  void AttachUnowned(LPSRowSet newRows);
  // Frees the row objects and, when owned, the rows. A second call frees nothing more.
  void Release();

  ULONG Count() const { return rows ? rows->cRows : 0; }
  // A non-owning holder on the cell's value; an empty one out of range.
  CMapiBuffer GetCell(ULONG row, ULONG column) const;
  // The cell's type; PT_ERROR out of range.
  ULONG GetCellType(ULONG row, ULONG column) const;
  // The first row whose cell is not PT_ERROR and holds value (as 32 bits); -1 when none.
  int FindRowByLong(ULONG column, LONG value) const;
  // The first row whose cell's text (CMapiBuffer::ToString) equals text exactly; -1 when none.
  int FindRowByString(ULONG column, const char* text) const;

  bool owned = true;
  std::vector<std::unique_ptr<CMapiRowObject>> rowObjects;
  LPSRowSet rows = nullptr;
};

// One recipient of a message: what the recipient table holds, and what a meeting's attendee
// list in an item document carries. Texts in UTF-8, read from the wide column where the table
// has one and written wide, so that a name in any script keeps its characters.
struct CAttendeeInfo {
  std::string displayName;                    // PR_DISPLAY_NAME
  std::string address;                        // PR_EMAIL_ADDRESS
  std::string addressType;                    // PR_ADDRTYPE
  LONG recipientType = 0;                     // PR_RECIPIENT_TYPE
  LONG flags = 0;                             // PR_RECIPIENT_FLAGS
  LONG trackStatus = 0;                       // PR_RECIPIENT_TRACKSTATUS
  // PR_RECIPIENT_TRACKSTATUS_TIME as read, and as the UTC text "%d-%02d-%02dT%02d:%02d:%02dZ"
  // (empty when the column is not a time); the text is what a new recipient is given.
  FILETIME responseFileTime{0, 0};
  std::string responseTime;
  // PR_RESPONSE_REQUESTED of the row itself: whether this attendee is asked to answer; absent
  // when the row does not say.
  std::optional<bool> responseRequested;
  ULONG entryIdSize = 0;
  std::unique_ptr<BYTE[]> entryIdBytes;  // PR_ENTRYID; null when the column holds an error
};

// The recipients of a message in table order; owns its records.
class CRecipientArray {
 public:
  int GetSize() const { return static_cast<int>(records_.size()); }
  CAttendeeInfo* GetAt(int i) const { return records_.at(static_cast<std::size_t>(i)).get(); }
  CAttendeeInfo* operator[](int i) const { return GetAt(i); }
  void Add(std::unique_ptr<CAttendeeInfo> r) { records_.push_back(std::move(r)); }

 private:
  std::vector<std::unique_ptr<CAttendeeInfo>> records_;
};

// Copies text with its terminator into memory chained to parent; null when the allocation
// fails or text is null.
char* MapiStrDupMore(const char* text, void* parent);

// Deep copy of one value: the storage it points at comes from allocateMore chained to parent
// (to dest itself when parent is null). The first failing allocation's HRESULT, or 0.
HRESULT HrCopyPropValue(SPropValue* dest, const SPropValue* src, void* parent);
