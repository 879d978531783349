/*
 * Serves read-only IStreams from a Source, which is either a string_view into caller memory or a
 * byte range of a file read with pread through a duplicated descriptor. A stream and its clones
 * share one Source through shared_ptr while each keeps its own position. FileSource closes its
 * descriptor when the last holder goes away. Seek, Stat and CopyTo use memstream's helpers. Write
 * and SetSize answer STG_E_ACCESSDENIED, and the commit and lock methods do nothing.
 */
#include "platform/com/viewstream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/com/comobject.h"
#include "platform/com/memstream.h"

namespace {

// Where the bytes come from; shared by a stream and its clones.
struct Source {
  virtual ~Source() = default;
  virtual ULONGLONG Size() const = 0;
  // Reads up to n bytes at offset; -1 on failure.
  virtual long long ReadAt(ULONGLONG offset, void* out, size_t n) const = 0;
};

struct ViewSource final : Source {
  explicit ViewSource(std::string_view b) : bytes(b) {}
  ULONGLONG Size() const override { return bytes.size(); }
  // An offset at or past the end gives 0, which ends the loop in Read.
  long long ReadAt(ULONGLONG offset, void* out, size_t n) const override {
    if (offset >= bytes.size()) return 0;
    n = static_cast<size_t>(std::min<ULONGLONG>(n, bytes.size() - offset));
    std::memcpy(out, bytes.data() + offset, n);
    return static_cast<long long>(n);
  }
  std::string_view bytes;
};

struct FileSource final : Source {
  FileSource(int f, ULONGLONG o, ULONGLONG s) : fd(f), start(o), size(s) {}
  ~FileSource() override {
    if (fd >= 0) ::close(fd);
  }
  ULONGLONG Size() const override { return size; }
  // pread reads at start + offset without moving the descriptor's file offset, so clones share the
  // descriptor without disturbing each other. EINTR is retried, and any other error returns -1.
  long long ReadAt(ULONGLONG offset, void* out, size_t n) const override {
    // size is the caller's figure and is not checked against the file. If the file is shorter,
    // pread answers 0 and Read stops short with S_FALSE.
    if (offset >= size) return 0;
    n = static_cast<size_t>(std::min<ULONGLONG>(n, size - offset));
    for (;;) {
      const ssize_t got = ::pread(fd, out, n, static_cast<off_t>(start + offset));
      if (got < 0 && errno == EINTR) continue;
      return got;
    }
  }
  int fd;
  ULONGLONG start, size;
};

class ViewStream final : public ComObject<IStream> {
 public:
  explicit ViewStream(std::shared_ptr<const Source> source, ULONGLONG pos = 0) : source_(std::move(source)), pos_(pos) {}

  // Loops because one ReadAt may give fewer bytes than asked. With 1000 bytes left and 4096 asked,
  // one pread gives 1000, the next ReadAt gives 0, and the call answers S_FALSE with *pcbRead
  // 1000.
  HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override {
    if (pcbRead) *pcbRead = 0;
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    ULONG done = 0;
    while (done < cb) {
      const long long n = source_->ReadAt(pos_, static_cast<char*>(pv) + done, cb - done);
      if (n < 0) return STG_E_READFAULT;
      if (n == 0) break;
      done += static_cast<ULONG>(n);
      pos_ += static_cast<ULONGLONG>(n);
    }
    if (pcbRead) *pcbRead = done;
    return done < cb ? S_FALSE : S_OK;
  }
  HRESULT Write(const void*, ULONG, ULONG* pcbWritten) override {
    if (pcbWritten) *pcbWritten = 0;
    return STG_E_ACCESSDENIED;
  }
  // Positions past the end are allowed; a Read there answers 0 bytes and S_FALSE.
  HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPos) override {
    if (HRESULT hr = SeekTarget(move, origin, pos_, source_->Size(), &pos_); FAILED(hr)) return hr;
    if (newPos) newPos->QuadPart = pos_;
    return S_OK;
  }
  HRESULT SetSize(ULARGE_INTEGER) override { return STG_E_ACCESSDENIED; }
  HRESULT CopyTo(IStream* dest, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) override {
    return CopyStreamBytes(this, dest, cb, pcbRead, pcbWritten);
  }
  HRESULT Commit(DWORD) override { return S_OK; }
  HRESULT Revert() override { return S_OK; }
  HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT Stat(STATSTG* st, DWORD flags) override { return StreamStat(st, flags, source_->Size(), STGM_READ); }
  // The clone shares source_ and starts at this stream's current position.
  HRESULT Clone(IStream** out) override {
    if (!out) return STG_E_INVALIDPOINTER;
    *out = MakeComObject<ViewStream>(source_, pos_).Detach();
    return S_OK;
  }

 private:
  std::shared_ptr<const Source> source_;
  ULONGLONG pos_;
};

}  // namespace

// Nothing is copied, so bytes must outlive this stream and every clone of it.
HRESULT CreateStreamOnView(std::string_view bytes, IStream** ppstm) {
  if (!ppstm) return STG_E_INVALIDPOINTER;
  *ppstm = MakeComObject<ViewStream>(std::make_shared<ViewSource>(bytes)).Detach();
  return S_OK;
}

HRESULT CreateStreamOnFile(int fd, ULONGLONG offset, ULONGLONG size, IStream** ppstm) {
  if (!ppstm) return STG_E_INVALIDPOINTER;
  *ppstm = nullptr;
  // The duplicate lets the caller close its own descriptor, and the copy is closed on exec. EBADF
  // answers E_INVALIDARG, and any other failure, such as the descriptor limit, answers
  // E_OUTOFMEMORY.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return errno == EBADF ? E_INVALIDARG : E_OUTOFMEMORY;
  *ppstm = MakeComObject<ViewStream>(std::make_shared<FileSource>(own, offset, size)).Detach();
  return S_OK;
}
