/*
 * Keeps an IStream's bytes in memory, inside a SharedBytes block held by shared_ptr, so that Clone
 * makes streams that read and change the same bytes while each keeps its own position. Every
 * method that touches the bytes or a position first takes the block's mutex, and that mutex also
 * guards each clone's pos_. The free functions create such streams. They use dynamic_cast back to
 * MemoryStream to move bytes in or out, or to lend them to a callback, without a copy. SeekTarget,
 * StreamStat and CopyStreamBytes are helpers shared with the read-only view streams.
 */
#include "platform/com/memstream.h"

#include "platform/com/comobject.h"

#include <algorithm>
#include <functional>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// One block is shared by a stream and all of its clones, so the lock covers the data and the
// position of every stream over it.
struct SharedBytes {
  std::mutex lock;
  std::string data;
};

class MemoryStream final : public ComObject<IStream> {
 public:
  // This succeeds only on a stream that is empty and at position 0. The string is moved in and
  // then cleared, and the position goes to the end, so a following Write appends to the given
  // bytes.
  bool GiveBytes(std::string& in) {
    std::lock_guard g(bytes_->lock);
    if (!bytes_->data.empty() || pos_ != 0) return false;
    bytes_->data = std::move(in);
    in.clear();
    pos_ = bytes_->data.size();
    return true;
  }
  // use runs while the mutex is held, so it must not call this stream or any clone; std::mutex is
  // not recursive and the call would deadlock.
  HRESULT View(const std::function<HRESULT(std::string_view)>& use) {
    std::lock_guard g(bytes_->lock);
    return use(bytes_->data);
  }
  // The positions of this stream and its clones are not reset. A later Read there answers 0 bytes,
  // and a later Write pads with zero bytes up to the old position.
  void TakeBytes(std::string& out) {
    std::lock_guard g(bytes_->lock);
    out = std::move(bytes_->data);
    bytes_->data.clear();
  }

  explicit MemoryStream(std::shared_ptr<SharedBytes> bytes, ULONGLONG pos = 0) : bytes_(std::move(bytes)), pos_(pos) {}

  // Copies from pos_ up to the end of the data, and a position past the end reads nothing. For
  // example, a 10-byte stream at position 6 asked for 8 bytes copies 4, moves to 10 and answers
  // S_FALSE.
  HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override {
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    std::lock_guard g(bytes_->lock);
    const auto& d = bytes_->data;
    ULONG n = 0;
    if (pos_ < d.size()) n = static_cast<ULONG>(std::min<ULONGLONG>(cb, d.size() - pos_));
    if (n) std::memcpy(pv, d.data() + pos_, n);
    pos_ += n;
    if (pcbRead) *pcbRead = n;
    return n < cb ? S_FALSE : S_OK;
  }

  // Writing past the end grows the string and zero-fills the gap. At size 4 and position 10, a
  // 3-byte write resizes to 13, and bytes 4 to 9 become zero.
  HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    if (pcbWritten) *pcbWritten = 0;
    std::lock_guard g(bytes_->lock);
    auto& d = bytes_->data;
    if (cb == 0) return S_OK;
    ULONGLONG end = pos_ + cb;
    // end < pos_ catches a 64-bit wrap of the sum. The max_size bound keeps resize from throwing
    // length_error, which the catch below does not handle.
    if (end > d.max_size() || end < pos_) return STG_E_MEDIUMFULL;
    try {
      if (end > d.size()) d.resize(end);
    } catch (const std::bad_alloc&) {
      return STG_E_MEDIUMFULL;
    }
    std::memcpy(d.data() + pos_, pv, cb);
    pos_ = end;
    if (pcbWritten) *pcbWritten = cb;
    return S_OK;
  }

  // The position may land past the end; the size changes only on a later Write or SetSize.
  HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPos) override {
    std::lock_guard g(bytes_->lock);
    if (HRESULT hr = SeekTarget(move, origin, pos_, bytes_->data.size(), &pos_); FAILED(hr)) return hr;
    if (newPos) newPos->QuadPart = pos_;
    return S_OK;
  }

  // Growing fills with zero bytes. Shrinking leaves positions where they are, so a stream past the
  // new end reads nothing.
  HRESULT SetSize(ULARGE_INTEGER size) override {
    std::lock_guard g(bytes_->lock);
    if (size.QuadPart > bytes_->data.max_size()) return STG_E_MEDIUMFULL;
    try {
      bytes_->data.resize(size.QuadPart);
    } catch (const std::bad_alloc&) {
      return STG_E_MEDIUMFULL;
    }
    return S_OK;
  }

  HRESULT CopyTo(IStream* dest, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) override {
    return CopyStreamBytes(this, dest, cb, pcbRead, pcbWritten);
  }

  // Writes go straight into the shared bytes, so there is nothing to commit or undo.
  HRESULT Commit(DWORD) override { return S_OK; }
  HRESULT Revert() override { return S_OK; }
  HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }

  HRESULT Stat(STATSTG* st, DWORD flags) override {
    std::lock_guard g(bytes_->lock);
    return StreamStat(st, flags, bytes_->data.size(), STGM_READWRITE);
  }

  // The position is read under the lock and the clone is built outside it; the clone shares bytes_
  // and starts at this stream's position.
  HRESULT Clone(IStream** out) override {
    if (!out) return STG_E_INVALIDPOINTER;
    ULONGLONG pos;
    {
      std::lock_guard g(bytes_->lock);
      pos = pos_;
    }
    *out = MakeComObject<MemoryStream>(bytes_, pos).Detach();
    return S_OK;
  }

 private:
  std::shared_ptr<SharedBytes> bytes_;
  ULONGLONG pos_;  // guarded by bytes_->lock
};

}  // namespace

// The base comes from origin, and results below zero or beyond LONGLONG's maximum are refused.
// With current 5 under STREAM_SEEK_CUR, a move of -8 fails because 5 < 8, while a move of -5 gives
// 0.
HRESULT SeekTarget(LARGE_INTEGER move, DWORD origin, ULONGLONG current, ULONGLONG size, ULONGLONG* target) {
  LONGLONG base;
  switch (origin) {
    case STREAM_SEEK_SET: base = 0; break;
    case STREAM_SEEK_CUR: base = static_cast<LONGLONG>(current); break;
    case STREAM_SEEK_END: base = static_cast<LONGLONG>(size); break;
    default: return STG_E_INVALIDFUNCTION;
  }
  if ((move.QuadPart < 0 && base < -move.QuadPart) ||
      (move.QuadPart > 0 && base > std::numeric_limits<LONGLONG>::max() - move.QuadPart))
    return STG_E_INVALIDFUNCTION;
  *target = static_cast<ULONGLONG>(base + move.QuadPart);
  return S_OK;
}

HRESULT StreamStat(STATSTG* st, DWORD flags, ULONGLONG size, DWORD mode) {
  if (!st) return STG_E_INVALIDPOINTER;
  // Only the two STATFLAG bits may be set, so any value from 0 to 3 is accepted.
  if (flags > (STATFLAG_NONAME | STATFLAG_NOOPEN)) return STG_E_INVALIDFLAG;
  // Zeroing leaves pwcsName null, so the caller has no name to free, and leaves all times zero.
  std::memset(st, 0, sizeof *st);
  st->type = STGTY_STREAM;
  st->cbSize.QuadPart = size;
  st->grfMode = mode;
  return S_OK;
}

// Works through any pair of streams by Read and Write in 16 KiB chunks. It stops when cb bytes
// have been read, when a Read gives nothing, or on a failure. S_FALSE from a short final read is
// turned into S_OK, and written adds whatever dest reports, even for a failed Write.
HRESULT CopyStreamBytes(IStream* from, IStream* dest, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead,
                        ULARGE_INTEGER* pcbWritten) {
  if (!dest) return STG_E_INVALIDPOINTER;
  ULONGLONG read = 0, written = 0;
  unsigned char buf[16384];
  HRESULT hr = S_OK;
  while (read < cb.QuadPart) {
    ULONG want = static_cast<ULONG>(std::min<ULONGLONG>(sizeof buf, cb.QuadPart - read));
    ULONG got = 0;
    hr = from->Read(buf, want, &got);
    if (FAILED(hr)) break;
    hr = S_OK;
    if (got == 0) break;
    read += got;
    ULONG put = 0;
    hr = dest->Write(buf, got, &put);
    written += put;
    if (FAILED(hr)) break;
  }
  if (pcbRead) pcbRead->QuadPart = read;
  if (pcbWritten) pcbWritten->QuadPart = written;
  return hr;
}

HRESULT CreateMemoryStream(IStream** ppstm) { return CreateMemoryStream(std::string_view(), ppstm); }

// The bytes are copied, so data need not outlive the stream. An allocation failure answers
// E_OUTOFMEMORY and leaves *ppstm null.
HRESULT CreateMemoryStream(std::string_view data, IStream** ppstm) {
  if (!ppstm) return E_POINTER;
  *ppstm = nullptr;
  try {
    auto bytes = std::make_shared<SharedBytes>();
    bytes->data.assign(data.begin(), data.end());
    *ppstm = MakeComObject<MemoryStream>(std::move(bytes)).Detach();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

// dynamic_cast picks out streams made in this file; any other IStream, or null, answers false.
bool TakeMemoryStreamBytes(IStream* stream, std::string& out) {
  auto* memory = dynamic_cast<MemoryStream*>(stream);
  if (!memory) return false;
  memory->TakeBytes(out);
  return true;
}

bool ViewMemoryStream(IStream* stream, const std::function<HRESULT(std::string_view)>& use, HRESULT* result) {
  auto* memory = dynamic_cast<MemoryStream*>(stream);
  if (!memory) return false;
  *result = memory->View(use);
  return true;
}

bool GiveMemoryStreamBytes(IStream* stream, std::string& bytes) {
  auto* memory = dynamic_cast<MemoryStream*>(stream);
  return memory && memory->GiveBytes(bytes);
}

// The delete flag is ignored because the stream always owns its fresh memory.
HRESULT CreateStreamOnHGlobal(void* hGlobal, BOOL, IStream** ppstm) {
  if (hGlobal) return E_INVALIDARG;
  return CreateMemoryStream(ppstm);
}
