/*
 * Forwards every IStream call to an inner stream on which it holds one reference, and turns any
 * C++ exception from that call into E_FAIL so that none crosses the COM boundary. Read, Write,
 * CopyTo and Clone clear their out-parameters before the call and again in the exception path, so
 * after a failure the caller never reads a stale count or pointer. The other methods go through
 * Guard. The reference count is atomic. The final Release drops the inner stream before deleting
 * the object, and the destructor then writes the closing trace line with the label.
 */
#include "Pelmora/store/ClientMapiStream.h"

#include "Pelmora/base/Trace.h"
#include "Pelmora/store/WrapperSupport.h"

using wrapper_support::Guard;

// Attach takes over the caller's reference without adding one, so the caller must not release
// inner after handing it in.
CClientMapiStream::CClientMapiStream(IStream* inner, std::string label)
    : inner_(ComPtr<IStream>::Attach(inner)), label_(std::move(label)) {}

CClientMapiStream::~CClientMapiStream() { TraceToServerWindow("Closing IStream " + label_); }

HRESULT CClientMapiStream::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!IsEqualGUID(riid, IID_IUnknown) && !IsEqualGUID(riid, IID_IStream)) return E_NOINTERFACE;
  *ppv = static_cast<IStream*>(this);
  AddRef();
  return S_OK;
}

ULONG CClientMapiStream::AddRef() { return static_cast<ULONG>(refs_.fetch_add(1, std::memory_order_relaxed) + 1); }

ULONG CClientMapiStream::Release() {
  TraceToServerWindow("Releasing IStream " + label_);
  // fetch_sub returns the count before the decrement, so left is the count after this call. The
  // count is a signed LONG, so a decrement past zero gives a negative number instead of wrapping,
  // and the return below clamps it to 0.
  LONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left < 1) OnFinalRelease();
  return static_cast<ULONG>(left < 0 ? 0 : left);
}

void CClientMapiStream::OnFinalRelease() {
  // The inner stream is released before the delete, so its release comes before the "Closing
  // IStream" trace that the destructor writes.
  inner_.Reset();
  delete this;
}

HRESULT CClientMapiStream::Read(void* pv, ULONG cb, ULONG* pcbRead) {
  // The count is zeroed before the call, so a caller that reads it after any failure sees 0 and
  // not an earlier value.
  if (pcbRead) *pcbRead = 0;
  try {
    return inner_->Read(pv, cb, pcbRead);
  } catch (...) {
    if (pcbRead) *pcbRead = 0;
    return E_FAIL;
  }
}

HRESULT CClientMapiStream::Write(const void* pv, ULONG cb, ULONG* pcbWritten) {
  if (pcbWritten) *pcbWritten = 0;
  try {
    return inner_->Write(pv, cb, pcbWritten);
  } catch (...) {
    if (pcbWritten) *pcbWritten = 0;
    return E_FAIL;
  }
}

HRESULT CClientMapiStream::Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) {
  return Guard([&] { return inner_->Seek(dlibMove, dwOrigin, plibNewPosition); });
}

HRESULT CClientMapiStream::SetSize(ULARGE_INTEGER libNewSize) {
  return Guard([&] { return inner_->SetSize(libNewSize); });
}

HRESULT CClientMapiStream::CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead,
                                  ULARGE_INTEGER* pcbWritten) {
  // Both byte counts are cleared before the copy and again if it throws, so the caller never sees
  // a partial figure from an aborted copy.
  auto clear = [&] {
    if (pcbRead) pcbRead->QuadPart = 0;
    if (pcbWritten) pcbWritten->QuadPart = 0;
  };
  clear();
  try {
    return inner_->CopyTo(pstm, cb, pcbRead, pcbWritten);
  } catch (...) {
    clear();
    return E_FAIL;
  }
}

HRESULT CClientMapiStream::Commit(DWORD grfCommitFlags) {
  return Guard([&] { return inner_->Commit(grfCommitFlags); });
}

HRESULT CClientMapiStream::Revert() {
  return Guard([&] { return inner_->Revert(); });
}

HRESULT CClientMapiStream::LockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) {
  return Guard([&] { return inner_->LockRegion(libOffset, cb, dwLockType); });
}

HRESULT CClientMapiStream::UnlockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) {
  return Guard([&] { return inner_->UnlockRegion(libOffset, cb, dwLockType); });
}

HRESULT CClientMapiStream::Stat(STATSTG* pstatstg, DWORD grfStatFlag) {
  return Guard([&] { return inner_->Stat(pstatstg, grfStatFlag); });
}

HRESULT CClientMapiStream::Clone(IStream** ppstm) {
  // The pointer is nulled first, so the caller never gets a garbage pointer back if the inner
  // Clone throws before writing it.
  if (ppstm) *ppstm = nullptr;
  try {
    return inner_->Clone(ppstm);
  } catch (...) {
    if (ppstm) *ppstm = nullptr;
    return E_FAIL;
  }
}
