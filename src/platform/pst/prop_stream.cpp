/*
 * Wraps a memory stream as an IStream for one property: reads, seeks, copies and stats pass
 * straight through, while Write and SetSize give STG_E_ACCESSDENIED when no commit callback was
 * given and otherwise mark the stream dirty. Commit reads the whole content out and hands it to
 * the callback, and the destructor does the same for a dirty stream.
 */
#include "platform/pst/prop_stream.h"

#include "platform/mapi/mapicode.h"

namespace pst {

HRESULT PropStream::create(const std::string& initial, CommitFn commit, IStream** out) {
  *out = nullptr;
  ComPtr<PropStream> s = MakeComObject<PropStream>();
  if (HRESULT hr = CreateMemoryStream(initial, s->mem_.Out()); FAILED(hr)) return hr;
  s->commit_ = std::move(commit);
  *out = s.Detach();
  return S_OK;
}

PropStream::~PropStream() {
  // A written stream that was never committed keeps its bytes, as clients often just release.
  if (dirty_ && commit_) Commit(STGC_DEFAULT);
}

HRESULT PropStream::Write(const void* pv, ULONG cb, ULONG* pcbWritten) {
  if (!commit_) return STG_E_ACCESSDENIED;
  dirty_ = true;
  return mem_->Write(pv, cb, pcbWritten);
}

HRESULT PropStream::SetSize(ULARGE_INTEGER size) {
  if (!commit_) return STG_E_ACCESSDENIED;
  dirty_ = true;
  return mem_->SetSize(size);
}

HRESULT PropStream::contents(std::string& out) {
  STATSTG st{};
  if (HRESULT hr = mem_->Stat(&st, STATFLAG_NONAME); FAILED(hr)) return hr;
  ComPtr<IStream> reader;
  // Reading through a clone leaves the client's own seek position where it was.
  if (HRESULT hr = mem_->Clone(reader.Out()); FAILED(hr)) return hr;
  LARGE_INTEGER zero{};
  reader->Seek(zero, STREAM_SEEK_SET, nullptr);
  out.assign(static_cast<std::size_t>(st.cbSize.QuadPart), '\0');
  ULONG got = 0;
  if (!out.empty()) {
    if (HRESULT hr = reader->Read(out.data(), static_cast<ULONG>(out.size()), &got); FAILED(hr)) return hr;
  }
  out.resize(got);
  return S_OK;
}

HRESULT PropStream::Commit(DWORD) {
  if (!commit_) return S_OK;
  std::string bytes;
  if (HRESULT hr = contents(bytes); FAILED(hr)) return hr;
  HRESULT hr = commit_(bytes);
  // Only a successful commit clears dirty_, so a failed one is tried again when the stream is
  // released.
  if (SUCCEEDED(hr)) dirty_ = false;
  return hr;
}

}  // namespace pst
