/*
 * Wraps an in-memory IStream. Reads, writes, seeks and size changes go straight to the buffer,
 * while Commit, and optionally the final Release, hand the whole content to a caller-supplied
 * sink. Write and SetSize set a dirty mark, and a successful Commit clears it. Flushing takes the
 * bytes out of the buffer, passes them to the sink and puts them back at the old seek position, so
 * the stream stays usable afterward. CreateCommitStream builds and loads the buffer and returns
 * the wrapper with one reference.
 */
#include "platform/mapi/commitstream.h"

#include <algorithm>

#include "platform/com/comobject.h"
#include "platform/com/memstream.h"

namespace mapi {
namespace {

class CommitStream final : public ComObject<IStream> {
 public:
  CommitStream(ComPtr<IStream> buffer, CommitSink sink, bool flushOnRelease, ComPtr<IUnknown> keepAlive)
      : buffer_(std::move(buffer)), sink_(std::move(sink)), flushOnRelease_(flushOnRelease),
        keepAlive_(std::move(keepAlive)) {}
  // The destructor body runs before any member is destroyed, so keepAlive_ still holds the sink's
  // target during this last flush; a destructor cannot report the result, so it is dropped.
  ~CommitStream() override {
    if (dirty_ && flushOnRelease_) Flush();
  }

  HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override {
    return buffer_->Read(pv, cb, pcbRead);
  }
  HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
    dirty_ = true;
    return buffer_->Write(pv, cb, pcbWritten);
  }
  HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPos) override {
    return buffer_->Seek(move, origin, newPos);
  }
  HRESULT SetSize(ULARGE_INTEGER size) override {
    dirty_ = true;
    return buffer_->SetSize(size);
  }
  HRESULT CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) override {
    return buffer_->CopyTo(pstm, cb, pcbRead, pcbWritten);
  }
  // dirty_ stays set when the sink fails, so a stream made with flushOnRelease tries the hand-off
  // again at release.
  HRESULT Commit(DWORD) override {
    HRESULT hr = Flush();
    if (SUCCEEDED(hr)) dirty_ = false;
    return hr;
  }
  HRESULT Revert() override { return S_OK; }
  HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT Stat(STATSTG* st, DWORD flags) override {
    return buffer_->Stat(st, flags);
  }
  // The out pointer is cleared before E_NOTIMPL, so a caller never reads an uninitialised
  // interface.
  HRESULT Clone(IStream** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }

 private:
  HRESULT Flush() {
    LARGE_INTEGER zero{};
    ULARGE_INTEGER at{};
    // The current position is read first so it can be restored once the bytes are back in the
    // buffer.
    if (HRESULT hr = buffer_->Seek(zero, STREAM_SEEK_CUR, &at); FAILED(hr)) return hr;
    std::string content;
    // When the bytes cannot be taken out directly, a clone rewound to the start is read instead,
    // which leaves buffer_'s own position untouched.
    if (!TakeMemoryStreamBytes(buffer_.get(), content)) {
      ComPtr<IStream> reader;
      HRESULT hr = buffer_->Clone(reader.Out());
      if (FAILED(hr)) return hr;
      reader->Seek(zero, STREAM_SEEK_SET, nullptr);
      if (FAILED(hr = ReadWholeStream(reader.get(), &content))) return hr;
      return sink_(content);
    }
    // The bytes are refilled even when the sink fails, so a failed commit loses no content; the
    // sink's result is returned only after the position is restored.
    HRESULT hr = sink_(content);
    // The bytes go back into the buffer, positioned where they were.
    buffer_->Seek(zero, STREAM_SEEK_SET, nullptr);
    if (!GiveMemoryStreamBytes(buffer_.get(), content)) return E_UNEXPECTED;
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(at.QuadPart);
    if (HRESULT back = buffer_->Seek(to, STREAM_SEEK_SET, nullptr); FAILED(back)) return back;
    return hr;
  }

  ComPtr<IStream> buffer_;
  CommitSink sink_;
  bool flushOnRelease_;
  ComPtr<IUnknown> keepAlive_;
  // Starts false, so a stream that was only read is not flushed at release.
  bool dirty_ = false;
};

}  // namespace

HRESULT ReadWholeStream(IStream* stream, std::string* out) {
  out->clear();
  char buf[65536];
  for (;;) {
    ULONG n = 0;
    HRESULT hr = stream->Read(buf, sizeof(buf), &n);
    if (FAILED(hr)) return hr;
    // A read of zero bytes ends the loop; shorter reads simply continue.
    if (n == 0) return S_OK;
    out->append(buf, n);
  }
}

HRESULT WriteWholeStream(IStream* stream, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // Chunks are capped at 1 MiB, so the ULONG cast cannot truncate; 2.5 MiB goes out as 1 MiB, 1
    // MiB, then 0.5 MiB.
    ULONG chunk = static_cast<ULONG>(std::min<size_t>(data.size() - done, 1u << 20));
    ULONG n = 0;
    HRESULT hr = stream->Write(data.data() + done, chunk, &n);
    if (FAILED(hr)) return hr;
    // A write that accepts nothing would loop forever, so it is reported as a full medium.
    if (n == 0) return STG_E_MEDIUMFULL;
    done += n;
  }
  return S_OK;
}

HRESULT CreateCommitStream(std::string initial, CommitSink sink, bool flushOnRelease, ComPtr<IUnknown> keepAlive,
                           IStream** out) {
  if (!out || !sink) return E_INVALIDARG;
  *out = nullptr;
  ComPtr<IStream> buffer;
  HRESULT hr = CreateMemoryStream(buffer.Out());
  if (FAILED(hr)) return hr;
  // Given, not copied: a large value opened for writing is not in memory twice.
  if (!initial.empty()) {
    if (!GiveMemoryStreamBytes(buffer.get(), initial)) return E_UNEXPECTED;
    LARGE_INTEGER zero{};
    buffer->Seek(zero, STREAM_SEEK_SET, nullptr);
  }
  *out = MakeComObject<CommitStream>(std::move(buffer), std::move(sink), flushOnRelease, std::move(keepAlive)).Detach();
  return S_OK;
}

}  // namespace mapi
