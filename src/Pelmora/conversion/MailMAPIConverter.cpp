// The two converters of the platform: the mail client's MIME converter (not registered here,
// so its callers take the system's own import and export) and the TNEF codec.
#include <algorithm>
#include <cstring>
#include <ctime>

#include "Pelmora/conversion/MailMAPI.h"
#include "platform/com/comptr.h"
#include "platform/com/memstream.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"
#include "platform/mapi/tnef.h"
#include "platform/outlook/converter.h"

namespace {

constexpr ULONG kChunk = 65536;

WORD TnefKey() { return static_cast<WORD>(std::time(nullptr) & 0xFFFF); }

char kStreamName[] = "winmail.dat";

}  // namespace

HRESULT ConvertFromMimeText(std::string_view text, IMessage* message) {
  if (text.empty()) return E_FAIL;
  ComPtr<IConverterSession> converter;
  HRESULT hr = CoCreateInstance(CLSID_IConverterSession, nullptr, CLSCTX_INPROC_SERVER, IID_IConverterSession,
                                reinterpret_cast<void**>(converter.Out()));
  if (FAILED(hr)) return hr;
  ComPtr<IStream> stream;
  if (FAILED(hr = CreateStreamOnHGlobal(nullptr, TRUE, stream.Out()))) return hr;
  // Up to a zero byte, as a text.
  text = text.substr(0, text.find('\0'));
  for (std::size_t done = 0; done < text.size();) {
    ULONG written = 0;
    const auto chunk = static_cast<ULONG>(std::min<std::size_t>(text.size() - done, kChunk));
    if (FAILED(hr = stream->Write(text.data() + done, chunk, &written))) return hr;
    if (written == 0) return STG_E_MEDIUMFULL;
    done += written;
  }
  // Handed over where the write left it, as the converter expects.
  return converter->MIMEToMAPI(stream.get(), message, nullptr, CCSF_INCLUDE_BCC);
}

HRESULT ConvertToMimeStream(IMessage* message, std::string& out) {
  ComPtr<IConverterSession> converter;
  HRESULT hr = CoCreateInstance(CLSID_IConverterSession, nullptr, CLSCTX_INPROC_SERVER, IID_IConverterSession,
                                reinterpret_cast<void**>(converter.Out()));
  if (FAILED(hr)) {
    out.clear();
    return hr;
  }
  ComPtr<IStream> stream;
  if (FAILED(hr = CreateStreamOnHGlobal(nullptr, TRUE, stream.Out()))) return hr;
  if (FAILED(converter->MAPIToMIMEStm(message, stream.get(), 0))) return E_FAIL;
  stream->Commit(0);
  LARGE_INTEGER start{};
  if (FAILED(hr = stream->Seek(start, STREAM_SEEK_SET, nullptr))) return hr;
  // Counted bytes: a zero byte in the text is part of it, not its end.
  std::string text;
  std::string chunk(kChunk, '\0');
  for (;;) {
    ULONG read = 0;
    hr = stream->Read(chunk.data(), kChunk, &read);
    if (FAILED(hr) || read == 0) break;
    text.append(chunk.data(), read);
  }
  if (FAILED(hr)) return hr;
  out = std::move(text);
  return S_OK;
}

HRESULT EncodeTNEF(const CGenMapiPropPtr& message, IAddrBook* addressBook, mimepp::String& out) {
  out.clear();
  ComPtr<IStream> stream;
  HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, stream.Out());
  if (FAILED(hr)) return hr;
  WORD key = TnefKey();
  auto* item = static_cast<IMessage*>(message.GetMapiProp());
  ComPtr<ITnef> tnef;
  if (FAILED(hr = OpenTnefStreamEx(nullptr, stream.get(), kStreamName, TNEF_ENCODE, item, key, addressBook,
                                   tnef.Out())))
    return hr;
  LPSPropTagArray tags = nullptr;
  if (FAILED(hr = item->GetPropList(0, &tags))) return hr;
  CMapiBuffer tagsHold(tags);
  if (FAILED(hr = tnef->AddProps(TNEF_PROP_INCLUDE, key, nullptr, tags))) return hr;
  WORD finishKey = 0;
  if (FAILED(hr = tnef->Finish(0, &finishKey, nullptr))) return hr;
  if (FAILED(hr = stream->Commit(0))) return hr;
  tnef.Reset();
  // The stream's bytes become the text without a copy where the stream allows it.
  if (TakeMemoryStreamBytes(stream.get(), out)) return S_OK;
  STATSTG stat{};
  if (FAILED(hr = stream->Stat(&stat, STATFLAG_NONAME))) return hr;
  LARGE_INTEGER start{};
  if (FAILED(hr = stream->Seek(start, STREAM_SEEK_SET, nullptr))) return hr;
  std::string bytes(static_cast<size_t>(stat.cbSize.QuadPart), '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    ULONG read = 0;
    ULONG want = static_cast<ULONG>(std::min<size_t>(bytes.size() - done, kChunk));
    if (FAILED(hr = stream->Read(bytes.data() + done, want, &read))) return hr;
    if (read == 0) return MAPI_E_CALL_FAILED;
    done += read;
  }
  out = std::move(bytes);
  return S_OK;
}

HRESULT DecodeTNEF(const CGenMapiPropPtr& message, IAddrBook* addressBook, const BYTE* bytes, ULONG count) {
  try {
    std::string copy(reinterpret_cast<const char*>(bytes), count);
    return DecodeTNEF(message, addressBook, copy);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

namespace {

HRESULT DecodeTnefBytes(const CGenMapiPropPtr& message, IAddrBook* addressBook, std::string& bytes, bool giveBack) {
  ComPtr<IStream> stream;
  HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, stream.Out());
  if (FAILED(hr)) return hr;
  // The bytes become the stream's and come back whatever happens; or, when the caller does not
  // want them back, go as soon as they are read, before the properties are written.
  if (!GiveMemoryStreamBytes(stream.get(), bytes)) return E_UNEXPECTED;
  struct GiveBack {
    IStream* stream;
    std::string& bytes;
    ~GiveBack() { TakeMemoryStreamBytes(stream, bytes); }
  } back{stream.get(), bytes};
  try {
    WORD key = TnefKey();
    LARGE_INTEGER start{};
    if (FAILED(hr = stream->Seek(start, STREAM_SEEK_SET, nullptr))) return hr;
    ComPtr<ITnef> tnef;
    auto* item = static_cast<IMessage*>(message.GetMapiProp());
    if (FAILED(hr = OpenTnefStreamEx(nullptr, stream.get(), kStreamName, TNEF_DECODE, item, key, addressBook,
                                     tnef.Out())))
      return hr;
    if (!giveBack) {
      std::string read;
      TakeMemoryStreamBytes(stream.get(), read);
    }
    SizedSPropTagArray(2, excluded) = {2, {PR_MESSAGE_ATTACHMENTS, PR_HASATTACH}};
    LPSTnefProblemArray problems = nullptr;
    hr = tnef->ExtractProps(TNEF_PROP_EXCLUDE | TNEF_PROP_MESSAGE_ONLY, reinterpret_cast<LPSPropTagArray>(&excluded),
                            &problems);
    CMapiBuffer problemsHold(problems);
    return hr;
  } catch (const CMAPIException& e) {
    return e.hr;
  } catch (...) {
    return E_FAIL;
  }
}

}  // namespace

HRESULT DecodeTNEF(const CGenMapiPropPtr& message, IAddrBook* addressBook, std::string& bytes) {
  return DecodeTnefBytes(message, addressBook, bytes, true);
}

HRESULT DecodeTNEF(const CGenMapiPropPtr& message, IAddrBook* addressBook, std::string&& bytes) {
  return DecodeTnefBytes(message, addressBook, bytes, false);
}
