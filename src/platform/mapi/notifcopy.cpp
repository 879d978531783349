// Deep copies of notifications, for delivery after the notifier's buffers are gone.
#include <cstring>

#include "platform/mapi/mapihelpers.h"
#include "platform/mapi/mapiutil.h"

namespace mapi {

namespace {

// Chains every block it allocates to parent_ through MAPIAllocateMore, so one MAPIFreeBuffer of
// the root frees the whole copy, including one left half built by a failure.
class Copier {
 public:
  explicit Copier(void* parent) : parent_(parent) {}

  // A null source or zero count gives a null *dst and S_OK, not an empty block; for example an
  // entry ID with cbEntryID 0 is copied as null.
  HRESULT Bytes(ULONG cb, const void* src, void** dst) {
    *dst = nullptr;
    if (!src || !cb) return S_OK;
    if (HRESULT hr = MAPIAllocateMore(cb, parent_, dst); FAILED(hr)) return hr;
    std::memcpy(*dst, src, cb);
    return S_OK;
  }
  HRESULT EntryId(ULONG cb, LPENTRYID src, LPENTRYID* dst) {
    void* p = nullptr;
    HRESULT hr = Bytes(cb, src, &p);
    *dst = static_cast<LPENTRYID>(p);
    return hr;
  }
  // wide selects the character width and the terminator is always included: "ab" takes 3 bytes
  // narrow and (2 + 1) * 2 = 6 bytes wide.
  HRESULT Text(LPTSTR src, bool wide, LPTSTR* dst) {
    *dst = nullptr;
    if (!src) return S_OK;
    size_t cb = 0;
    if (wide) {
      auto* w = reinterpret_cast<const char16_t*>(src);
      size_t n = 0;
      while (w[n]) ++n;
      cb = (n + 1) * sizeof(char16_t);
    } else {
      cb = std::strlen(src) + 1;
    }
    void* p = nullptr;
    HRESULT hr = Bytes(static_cast<ULONG>(cb), src, &p);
    *dst = static_cast<LPTSTR>(p);
    return hr;
  }
  // Allocates the array first, then copies each value with PropCopyMore so the data the values
  // point at is chained to parent_ too; if a copy fails, *dst stays null and the blocks already
  // made are freed with the root.
  HRESULT Values(ULONG n, const SPropValue* src, LPSPropValue* dst) {
    *dst = nullptr;
    if (!src || !n) return S_OK;
    void* p = nullptr;
    if (HRESULT hr = MAPIAllocateMore(static_cast<ULONG>(n * sizeof(SPropValue)), parent_, &p); FAILED(hr)) return hr;
    auto* v = static_cast<LPSPropValue>(p);
    for (ULONG i = 0; i < n; ++i)
      if (HRESULT hr = PropCopyMore(&v[i], const_cast<LPSPropValue>(&src[i]), MAPIAllocateMore, parent_); FAILED(hr))
        return hr;
    *dst = v;
    return S_OK;
  }
  HRESULT Value(const SPropValue& src, SPropValue* dst) {
    return PropCopyMore(dst, const_cast<LPSPropValue>(&src), MAPIAllocateMore, parent_);
  }

  // d = s first copies every scalar and count; each case then replaces the pointer fields with
  // copies; event types not listed keep the member-wise copy unchanged.
  HRESULT One(const NOTIFICATION& s, NOTIFICATION& d) {
    d = s;
    switch (s.ulEventType) {
      case fnevCriticalError: {
        auto& e = d.info.err;
        if (HRESULT hr = EntryId(e.cbEntryID, s.info.err.lpEntryID, &e.lpEntryID); FAILED(hr)) return hr;
        // The MAPIERROR is copied bytewise and then its two string pointers are redirected to
        // copies whose width follows MAPI_UNICODE in the notification's ulFlags.
        if (s.info.err.lpMAPIError) {
          void* p = nullptr;
          if (HRESULT hr = Bytes(sizeof(MAPIERROR), s.info.err.lpMAPIError, &p); FAILED(hr)) return hr;
          e.lpMAPIError = static_cast<LPMAPIERROR>(p);
          bool wide = (s.info.err.ulFlags & MAPI_UNICODE) != 0;
          if (HRESULT hr = Text(s.info.err.lpMAPIError->lpszError, wide, &e.lpMAPIError->lpszError); FAILED(hr))
            return hr;
          if (HRESULT hr = Text(s.info.err.lpMAPIError->lpszComponent, wide, &e.lpMAPIError->lpszComponent); FAILED(hr))
            return hr;
        }
        return S_OK;
      }
      case fnevNewMail: {
        auto& m = d.info.newmail;
        const auto& sm = s.info.newmail;
        if (HRESULT hr = EntryId(sm.cbEntryID, sm.lpEntryID, &m.lpEntryID); FAILED(hr)) return hr;
        if (HRESULT hr = EntryId(sm.cbParentID, sm.lpParentID, &m.lpParentID); FAILED(hr)) return hr;
        return Text(sm.lpszMessageClass, (sm.ulFlags & MAPI_UNICODE) != 0, &m.lpszMessageClass);
      }
      case fnevObjectCreated:
      case fnevObjectDeleted:
      case fnevObjectModified:
      case fnevObjectMoved:
      case fnevObjectCopied:
      case fnevSearchComplete: {
        auto& o = d.info.obj;
        const auto& so = s.info.obj;
        if (HRESULT hr = EntryId(so.cbEntryID, so.lpEntryID, &o.lpEntryID); FAILED(hr)) return hr;
        if (HRESULT hr = EntryId(so.cbParentID, so.lpParentID, &o.lpParentID); FAILED(hr)) return hr;
        if (HRESULT hr = EntryId(so.cbOldID, so.lpOldID, &o.lpOldID); FAILED(hr)) return hr;
        if (HRESULT hr = EntryId(so.cbOldParentID, so.lpOldParentID, &o.lpOldParentID); FAILED(hr)) return hr;
        if (so.lpPropTagArray) {
          void* p = nullptr;
          // The size comes from CbSPropTagArray, so the count and every tag are copied as one
          // block.
          if (HRESULT hr = Bytes(static_cast<ULONG>(CbSPropTagArray(so.lpPropTagArray)), so.lpPropTagArray, &p);
              FAILED(hr))
            return hr;
          o.lpPropTagArray = static_cast<LPSPropTagArray>(p);
        }
        return S_OK;
      }
      // row.cValues arrives through d = s; only the values and their data are copied deeply.
      case fnevTableModified: {
        auto& t = d.info.tab;
        const auto& st = s.info.tab;
        if (HRESULT hr = Value(st.propIndex, &t.propIndex); FAILED(hr)) return hr;
        if (HRESULT hr = Value(st.propPrior, &t.propPrior); FAILED(hr)) return hr;
        return Values(st.row.cValues, st.row.lpProps, &t.row.lpProps);
      }
      case fnevExtended: {
        void* p = nullptr;
        HRESULT hr = Bytes(s.info.ext.cb, s.info.ext.pbEventParameters, &p);
        d.info.ext.pbEventParameters = static_cast<LPBYTE>(p);
        return hr;
      }
      case fnevStatusObjectModified: {
        auto& so = d.info.statobj;
        if (HRESULT hr = EntryId(s.info.statobj.cbEntryID, s.info.statobj.lpEntryID, &so.lpEntryID); FAILED(hr))
          return hr;
        return Values(s.info.statobj.cValues, s.info.statobj.lpPropVals, &so.lpPropVals);
      }
      default: return S_OK;
    }
  }

 private:
  void* parent_;
};

}  // namespace

// The caller frees *out with a single MAPIFreeBuffer, which takes all the chained copies with it.
HRESULT DupNotifications(ULONG count, const NOTIFICATION* src, LPNOTIFICATION* out) {
  if (!out || (count && !src)) return MAPI_E_INVALID_PARAMETER;
  *out = nullptr;
  void* p = nullptr;
  // A count of 0 still allocates room for one NOTIFICATION, so on success *out is never null.
  if (HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(sizeof(NOTIFICATION) * (count ? count : 1)), &p); FAILED(hr))
    return hr;
  auto* dst = static_cast<LPNOTIFICATION>(p);
  Copier copier(p);
  for (ULONG i = 0; i < count; ++i) {
    if (HRESULT hr = copier.One(src[i], dst[i]); FAILED(hr)) {
      // Freeing the root also frees every block the Copier chained to it before the failure.
      MAPIFreeBuffer(p);
      return hr;
    }
  }
  *out = dst;
  return S_OK;
}

}  // namespace mapi
