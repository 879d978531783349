// IStream over one property of a store object. The bytes live in a memory stream; Commit
// (or the final release of a written stream that was never committed) hands them back to
// the owner, which keeps them as it keeps any other change of that object.
#pragma once

#include <functional>
#include <string>

#include "platform/com/comobject.h"
#include "platform/com/memstream.h"

namespace pst {

class PropStream : public ComObject<IStream> {
 public:
  PropStream() = default;
  using CommitFn = std::function<HRESULT(const std::string&)>;
  // Null commit makes a read-only stream.
  static HRESULT create(const std::string& initial, CommitFn commit, IStream** out);

  HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override { return mem_->Read(pv, cb, pcbRead); }
  HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override;
  HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* pos) override { return mem_->Seek(move, origin, pos); }
  HRESULT SetSize(ULARGE_INTEGER size) override;
  HRESULT CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) override {
    return mem_->CopyTo(pstm, cb, pcbRead, pcbWritten);
  }
  HRESULT Commit(DWORD flags) override;
  HRESULT Revert() override { return S_OK; }
  HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT Stat(STATSTG* st, DWORD flags) override { return mem_->Stat(st, flags); }
  HRESULT Clone(IStream** out) override { return mem_->Clone(out); }

 protected:
  ~PropStream() override;

 private:
  HRESULT contents(std::string& out);

  ComPtr<IStream> mem_;
  CommitFn commit_;
  bool dirty_ = false;
};

}  // namespace pst
