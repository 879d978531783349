// Small pieces the provider's wrapper objects share: the logon lock held for a scope, MAPI
// buffers from the module's allocator table, and entry IDs as the queue program names them.
#pragma once

#include <limits>
#include <string>

#include "MapiWrapper/MapiAllocators.h"
#include "MapiWrapper/MapiPtrs.h"
#include "Pelmora/store/ClientLogon.h"
#include "platform/mapi/mapidefs.h"

namespace wrapper_support {

// A default no named property of the store holds: tells a missing value from any stored one.
inline constexpr LONG kMissing = std::numeric_limits<LONG>::min();

// Whether obj holds the named PT_LONG property at all, whatever its value.
inline bool HasNamedLong(const CGenMapiPropPtr& obj, LPCWSTR name) {
  return obj.GetNamedLongProp(name, PT_LONG, kMissing) != kMissing;
}

// Holds the logon lock for a scope; a wrapper without a logon holds nothing.
class LogonLock {
 public:
  explicit LogonLock(CClientLogon* logon) : logon_(logon) {
    if (logon_) logon_->Lock();
  }
  ~LogonLock() {
    if (logon_) logon_->Unlock();
  }
  LogonLock(const LogonLock&) = delete;
  LogonLock& operator=(const LogonLock&) = delete;

 private:
  CClientLogon* logon_;
};

// A MAPI buffer of the module's allocators, freed with them.
struct MapiFree {
  void operator()(void* p) const {
    if (p) g_mapiAllocators.freeBuffer(p);
  }
};

template <class T>
HRESULT AllocateBuffer(std::size_t cb, T** out) {
  *out = nullptr;
  void* p = nullptr;
  HRESULT hr = g_mapiAllocators.allocateBuffer(static_cast<ULONG>(cb), &p);
  if (FAILED(hr)) return hr;
  *out = static_cast<T*>(p);
  return S_OK;
}

// The logon's entry-ID translation; a wrapper without a logon copies values untranslated.
inline const EntryIDTranslation& TranslationOf(const CClientLogon* logon) {
  static const EntryIDTranslation kNone;
  return logon ? logon->Translation() : kNone;
}

// An entry ID a client handed in, in the inner store's form for as long as it lives.
class InnerEntryID {
 public:
  InnerEntryID(const CClientLogon* logon, ULONG cb, LPENTRYID eid) : cb_(cb), eid_(eid) {
    if (TranslationOf(logon).UnwrapEntryID(&cb_, &eid_, cb, eid) == 1) converted_ = eid_;
  }
  ~InnerEntryID() {
    if (converted_) g_mapiAllocators.freeBuffer(converted_);
  }
  InnerEntryID(const InnerEntryID&) = delete;
  InnerEntryID& operator=(const InnerEntryID&) = delete;
  ULONG cb() const { return cb_; }
  LPENTRYID eid() const { return eid_; }

 private:
  ULONG cb_;
  LPENTRYID eid_;
  LPENTRYID converted_ = nullptr;
};

// The rows of a table read whole with the single column PR_ENTRYID.
HRESULT EntryIdRows(IMAPITable* table, LPSRowSet* rows);

// An exception of an inner object is a failure of the call, never a success.
template <class F>
HRESULT Guard(F&& call) {
  try {
    return call();
  } catch (...) {
    return E_FAIL;
  }
}

// The entry ID in upper-case hexadecimal, as the queue program's commands carry it.
std::string HexEntryID(ULONG cb, const BYTE* bytes);
// PR_ENTRYID of obj in upper-case hexadecimal; empty when it cannot be read.
std::string HexEntryIDOf(IMAPIProp* obj);

// A message-flags value after SetReadFlag(s) with these flags: the read bit set or cleared,
// then the receipt-pending bits cleared or set.
LONG ApplyReadFlags(LONG value, ULONG flags);

// Whether text equals "IPF.Appointment" without regard to case.
bool IsAppointmentClass(const std::string& containerClass);

}  // namespace wrapper_support
