// The stream wrapper that the property wrapper base puts around every stream the client opens
// on a property. It passes everything on and reports to the trace window when the client
// releases the stream. Clones are the inner stream's own.
#pragma once

#include <atomic>
#include <string>

#include "platform/com/comptr.h"
#include "platform/com/stream.h"

class CClientMapiStream final : public IStream {
 public:
  // Takes over the reference on inner. label names the stream in trace lines: the property's
  // tag name and the object's display name or subject ("%s von %s").
  CClientMapiStream(IStream* inner, std::string label);

  // IID_IUnknown and IID_IStream.
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  // Traces "Releasing IStream %s" on every call; at 0 releases the inner stream and traces
  // "Closing IStream %s".
  ULONG Release() override;

  // The inner stream's, with the caller's arguments; an exception gives E_FAIL and counts
  // that are written are set (0).
  HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override;
  HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override;
  HRESULT Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) override;
  HRESULT SetSize(ULARGE_INTEGER libNewSize) override;
  HRESULT CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) override;
  HRESULT Commit(DWORD grfCommitFlags) override;
  HRESULT Revert() override;
  HRESULT LockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) override;
  HRESULT UnlockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) override;
  HRESULT Stat(STATSTG* pstatstg, DWORD grfStatFlag) override;
  HRESULT Clone(IStream** ppstm) override;

  const std::string& Label() const { return label_; }

 private:
  ~CClientMapiStream();
  void OnFinalRelease();

  ComPtr<IStream> inner_;
  std::atomic<LONG> refs_{1};
  std::string label_;
};
