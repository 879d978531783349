#include "platform/mapi/commitstream.h"

#include <algorithm>

#include "platform/com/comobject.h"
#include "platform/com/memstream.h"

namespace mapi {
namespace {

class CommitStream final : public ComObject<IStream> {
 public:
  CommitStream(ComPtr<IStream> buffer, TakingSink sink, CommitRefill refill, bool flushOnRelease,
               ComPtr<IUnknown> keepAlive)
      : buffer_(std::move(buffer)), sink_(std::move(sink)), refill_(std::move(refill)),
        flushOnRelease_(flushOnRelease), keepAlive_(std::move(keepAlive)) {}
  ~CommitStream() override {
    if (dirty_ && flushOnRelease_) Flush();
  }

  HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override {
    if (HRESULT hr = Restore(); FAILED(hr)) return hr;
    return buffer_->Read(pv, cb, pcbRead);
  }
  HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
    if (HRESULT hr = Restore(); FAILED(hr)) return hr;
    dirty_ = true;
    return buffer_->Write(pv, cb, pcbWritten);
  }
  HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPos) override {
    if (HRESULT hr = Restore(); FAILED(hr)) return hr;
    return buffer_->Seek(move, origin, newPos);
  }
  HRESULT SetSize(ULARGE_INTEGER size) override {
    if (HRESULT hr = Restore(); FAILED(hr)) return hr;
    dirty_ = true;
    return buffer_->SetSize(size);
  }
  HRESULT CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) override {
    if (HRESULT hr = Restore(); FAILED(hr)) return hr;
    return buffer_->CopyTo(pstm, cb, pcbRead, pcbWritten);
  }
  HRESULT Commit(DWORD) override {
    HRESULT hr = Flush();
    if (SUCCEEDED(hr)) dirty_ = false;
    return hr;
  }
  HRESULT Revert() override { return S_OK; }
  HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT Stat(STATSTG* st, DWORD flags) override {
    if (HRESULT hr = Restore(); FAILED(hr)) return hr;
    return buffer_->Stat(st, flags);
  }
  HRESULT Clone(IStream** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }

 private:
  HRESULT Flush() {
    if (HRESULT hr = Restore(); FAILED(hr)) return hr;
    LARGE_INTEGER zero{};
    ULARGE_INTEGER at{};
    if (HRESULT hr = buffer_->Seek(zero, STREAM_SEEK_CUR, &at); FAILED(hr)) return hr;
    std::string content;
    if (!TakeMemoryStreamBytes(buffer_.get(), content)) {
      ComPtr<IStream> reader;
      HRESULT hr = buffer_->Clone(reader.Out());
      if (FAILED(hr)) return hr;
      reader->Seek(zero, STREAM_SEEK_SET, nullptr);
      if (FAILED(hr = ReadWholeStream(reader.get(), &content))) return hr;
      return sink_(content);
    }
    HRESULT hr = sink_(content);
    if (SUCCEEDED(hr) && refill_ && content.empty()) {
      // Taken: read back only if the stream is used again.
      taken_ = true;
      takenAt_ = at;
      return hr;
    }
    if (HRESULT back = GiveBack(content, at); FAILED(back)) return back;
    return hr;
  }
  // The buffer holds content again, positioned at at.
  HRESULT GiveBack(std::string& content, ULARGE_INTEGER at) {
    LARGE_INTEGER zero{};
    buffer_->Seek(zero, STREAM_SEEK_SET, nullptr);
    if (!GiveMemoryStreamBytes(buffer_.get(), content)) return E_UNEXPECTED;
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(at.QuadPart);
    return buffer_->Seek(to, STREAM_SEEK_SET, nullptr);
  }
  HRESULT Restore() {
    if (!taken_) return S_OK;
    std::string content;
    if (HRESULT hr = refill_(content); FAILED(hr)) return hr;
    taken_ = false;
    return GiveBack(content, takenAt_);
  }

  ComPtr<IStream> buffer_;
  TakingSink sink_;
  CommitRefill refill_;
  bool flushOnRelease_;
  ComPtr<IUnknown> keepAlive_;
  bool dirty_ = false;
  bool taken_ = false;
  ULARGE_INTEGER takenAt_{};
};

}  // namespace

HRESULT ReadWholeStream(IStream* stream, std::string* out) {
  out->clear();
  char buf[65536];
  for (;;) {
    ULONG n = 0;
    HRESULT hr = stream->Read(buf, sizeof(buf), &n);
    if (FAILED(hr)) return hr;
    if (n == 0) return S_OK;
    out->append(buf, n);
  }
}

HRESULT WriteWholeStream(IStream* stream, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ULONG chunk = static_cast<ULONG>(std::min<size_t>(data.size() - done, 1u << 20));
    ULONG n = 0;
    HRESULT hr = stream->Write(data.data() + done, chunk, &n);
    if (FAILED(hr)) return hr;
    if (n == 0) return STG_E_MEDIUMFULL;
    done += n;
  }
  return S_OK;
}

HRESULT CreateCommitStream(std::string initial, TakingSink sink, CommitRefill refill, bool flushOnRelease,
                           ComPtr<IUnknown> keepAlive, IStream** out) {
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
  *out = MakeComObject<CommitStream>(std::move(buffer), std::move(sink), std::move(refill), flushOnRelease,
                                     std::move(keepAlive))
             .Detach();
  return S_OK;
}

HRESULT CreateCommitStream(std::string initial, CommitSink sink, bool flushOnRelease, ComPtr<IUnknown> keepAlive,
                           IStream** out) {
  if (!out || !sink) return E_INVALIDARG;
  TakingSink keeping = [sink = std::move(sink)](std::string& content) { return sink(content); };
  return CreateCommitStream(std::move(initial), std::move(keeping), nullptr, flushOnRelease, std::move(keepAlive), out);
}

}  // namespace mapi
