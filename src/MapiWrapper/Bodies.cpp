// Message bodies read and written through property streams.
#include <cstdint>
#include <vector>

#include "MapiWrapper/StreamIo.h"
#include "platform/mapi/mapiutil.h"

namespace {
constexpr ULONG kBodyChunk = 65536;
}  // namespace

namespace mapiwrapper_detail {

// Appends every chunk as zero-terminated text until a read gives no bytes. A failing read
// throws: half a body reported as the whole would be saved or uploaded as such.
std::string ReadChunks(IStream* stream, ULONG chunk) {
  std::vector<char> buffer(std::size_t{chunk} + 1);
  std::string text;
  // Grown by doubling, a large text would be held up to twice over on the way.
  STATSTG st{};
  if (SUCCEEDED(stream->Stat(&st, STATFLAG_NONAME)) && st.cbSize.QuadPart < (std::uint64_t{1} << 32))
    text.reserve(static_cast<std::size_t>(st.cbSize.QuadPart));
  for (;;) {
    ULONG got = 0;
    HRESULT hr = stream->Read(buffer.data(), chunk, &got);
    if (FAILED(hr)) throw CMAPIException(hr, nullptr);
    if (got == 0) break;
    if (got > chunk) got = chunk;
    buffer[got] = '\0';
    text += buffer.data();
  }
  return text;
}

void WriteAll(IStream* stream, const void* data, ULONG size) {
  ULONG written = 0;
  HRESULT hr = stream->Write(data, size, &written);
  if (FAILED(hr)) throw CMAPIException(hr, nullptr);
  if (written != size) throw CMAPIException(MAPI_E_CALL_FAILED, nullptr);
}

}  // namespace mapiwrapper_detail

using mapiwrapper_detail::ReadChunks;
using mapiwrapper_detail::WriteAll;

std::string CGenMapiPropPtr::ReadTextStream(ULONG tag, ULONG chunk) const {
  IMAPIProp* obj = GetMapiProp();
  ComPtr<IUnknown> unk;
  if (!obj || FAILED(obj->OpenProperty(tag, &IID_IStream, STGM_READ, 0, unk.Out())) || !unk)
    return GetStringPropNoThrow(tag);
  return ReadChunks(static_cast<IStream*>(unk.get()), chunk);
}

void CGenMapiPropPtr::WriteTextStream(ULONG tag, const char* text) {
  if (!text) text = "";
  IMAPIProp* obj = GetMapiProp();
  if (!obj) throw CMAPIException(MAPI_E_INVALID_PARAMETER, nullptr);
  ComPtr<IUnknown> unk;
  if (FAILED(obj->OpenProperty(tag, &IID_IStream, STGM_READWRITE, MAPI_CREATE | MAPI_MODIFY, unk.Out())) || !unk) {
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.lpszA = const_cast<char*>(text);
    CheckHr(HrSetOneProp(obj, &v));
    return;
  }
  auto* stream = static_cast<IStream*>(unk.get());
  WriteAll(stream, text, static_cast<ULONG>(std::char_traits<char>::length(text) + 1));
  CheckHr(stream->Commit(0));
}

std::string CGenMapiPropPtr::GetBody() const { return ReadTextStream(PR_BODY, kBodyChunk); }
void CGenMapiPropPtr::SetBody(const char* text) { WriteTextStream(PR_BODY, text); }
std::string CGenMapiPropPtr::GetHtml() const { return ReadTextStream(PR_BODY_HTML, kBodyChunk); }
void CGenMapiPropPtr::SetHtml(const char* text) { WriteTextStream(PR_BODY_HTML, text); }

