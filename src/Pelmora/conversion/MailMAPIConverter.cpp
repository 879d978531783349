// The two converters of the platform: the mail client's MIME converter and the TNEF codec.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>
#include <vector>

#include "Pelmora/conversion/MailMAPI.h"
#include "platform/com/comobject.h"
#include "platform/com/comptr.h"
#include "platform/com/memstream.h"
#include "platform/com/viewstream.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"
#include "platform/mapi/tnef.h"
#include "platform/outlook/converter.h"

namespace {

constexpr ULONG kChunk = 65536;

WORD TnefKey() { return static_cast<WORD>(std::time(nullptr) & 0xFFFF); }

char kStreamName[] = "winmail.dat";

// The TNEF codec's output into a memory file as it is written: a large item's stream is not
// held on the heap on its way into the message text. Written from its start to its end only,
// and whole once committed.
class MemoryFileStream final : public ComObject<IStream> {
 public:
  explicit MemoryFileStream(std::shared_ptr<mimepp::MemoryFile> file) : file_(std::move(file)), buffer_(*file_) {}
  HRESULT Read(void*, ULONG, ULONG* pcbRead) override {
    if (pcbRead) *pcbRead = 0;
    return STG_E_ACCESSDENIED;
  }
  HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
    if (pcbWritten) *pcbWritten = 0;
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    buffer_.write(std::string_view(static_cast<const char*>(pv), cb));
    if (!file_->ok()) return STG_E_MEDIUMFULL;
    if (pcbWritten) *pcbWritten = cb;
    return S_OK;
  }
  HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPos) override {
    // Only where the next byte goes can be asked.
    const bool here = (origin == STREAM_SEEK_CUR || origin == STREAM_SEEK_END) && move.QuadPart == 0;
    if (!here && !(origin == STREAM_SEEK_SET && static_cast<std::uint64_t>(move.QuadPart) == Size()))
      return STG_E_INVALIDFUNCTION;
    if (newPos) newPos->QuadPart = Size();
    return S_OK;
  }
  HRESULT SetSize(ULARGE_INTEGER) override { return STG_E_INVALIDFUNCTION; }
  HRESULT CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
  HRESULT Commit(DWORD) override {
    buffer_.flush();
    return file_->ok() ? S_OK : STG_E_MEDIUMFULL;
  }
  HRESULT Revert() override { return S_OK; }
  HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT Stat(STATSTG* st, DWORD flags) override { return StreamStat(st, flags, Size(), STGM_WRITE); }
  HRESULT Clone(IStream** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }

 private:
  std::uint64_t Size() const { return file_->size() + buffer_.pending(); }

  std::shared_ptr<mimepp::MemoryFile> file_;
  mimepp::BufferedSink buffer_;  // the codec writes a value's parts apart; Commit flushes
};

}  // namespace

HRESULT ConvertFromMimeText(std::string_view text, IMessage* message, int fd) {
  if (text.empty()) return E_FAIL;
  ComPtr<IConverterSession> converter;
  HRESULT hr = CoCreateInstance(CLSID_IConverterSession, nullptr, CLSCTX_INPROC_SERVER, IID_IConverterSession,
                                reinterpret_cast<void**>(converter.Out()));
  if (FAILED(hr)) return hr;
  // Read where it lies, counted (a zero byte is part of the text): a large text is neither
  // copied nor, from its file, brought into this process's memory.
  ComPtr<IStream> stream;
  hr = fd >= 0 ? CreateStreamOnFile(fd, 0, text.size(), stream.Out()) : CreateStreamOnView(text, stream.Out());
  if (FAILED(hr)) return hr;
  LARGE_INTEGER end{};
  stream->Seek(end, STREAM_SEEK_END, nullptr);
  // Handed over where a write of the text would have left it, as the converter expects.
  return converter->MIMEToMAPI(stream.get(), message, nullptr, CCSF_INCLUDE_BCC);
}

HRESULT ConvertToMimeStream(IMessage* message, IStream* out) {
  ComPtr<IConverterSession> converter;
  HRESULT hr = CoCreateInstance(CLSID_IConverterSession, nullptr, CLSCTX_INPROC_SERVER, IID_IConverterSession,
                                reinterpret_cast<void**>(converter.Out()));
  if (FAILED(hr)) return hr;
  return FAILED(converter->MAPIToMIMEStm(message, out, 0)) ? E_FAIL : S_OK;
}

HRESULT ConvertToMimeStream(IMessage* message, std::string& out) {
  ComPtr<IStream> stream;
  HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, stream.Out());
  if (FAILED(hr)) return hr;
  if (FAILED(hr = ConvertToMimeStream(message, stream.get()))) {
    if (hr != E_FAIL) out.clear();
    return hr;
  }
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

HRESULT EncodeTNEF(const CGenMapiPropPtr& message, IAddrBook* addressBook, std::shared_ptr<const mimepp::MemoryFile>& out) {
  out.reset();
  auto file = std::make_shared<mimepp::MemoryFile>();
  if (!file->ok()) return E_OUTOFMEMORY;
  ComPtr<IStream> stream = MakeComObject<MemoryFileStream>(file);
  WORD key = TnefKey();
  auto* item = static_cast<IMessage*>(message.GetMapiProp());
  ComPtr<ITnef> tnef;
  HRESULT hr = OpenTnefStreamEx(nullptr, stream.get(), kStreamName, TNEF_ENCODE, item, key, addressBook, tnef.Out());
  if (FAILED(hr)) return hr;
  LPSPropTagArray tags = nullptr;
  if (FAILED(hr = item->GetPropList(0, &tags))) return hr;
  CMapiBuffer tagsHold(tags);
  if (FAILED(hr = tnef->AddProps(TNEF_PROP_INCLUDE, key, nullptr, tags))) return hr;
  WORD finishKey = 0;
  if (FAILED(hr = tnef->Finish(0, &finishKey, nullptr))) return hr;
  if (FAILED(hr = stream->Commit(0))) return hr;
  if (!file->ok()) return E_OUTOFMEMORY;
  out = std::move(file);
  return S_OK;
}

HRESULT EncodeTNEF(const CGenMapiPropPtr& message, IAddrBook* addressBook, mimepp::String& out) {
  out.clear();
  std::shared_ptr<const mimepp::MemoryFile> file;
  HRESULT hr = EncodeTNEF(message, addressBook, file);
  if (FAILED(hr)) return hr;
  std::string bytes;
  bytes.reserve(static_cast<size_t>(file->size()));
  if (!file->read(1 << 20, [&](std::string_view piece) { bytes.append(piece); })) return E_FAIL;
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

HRESULT DecodeTnefBytes(const CGenMapiPropPtr& message, IAddrBook* addressBook, std::string& bytes,
                        const std::vector<ULONG>& ids, TnefIds use) {
  ComPtr<IStream> stream;
  HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, stream.Out());
  if (FAILED(hr)) return hr;
  // The bytes become the stream's and come back whatever happens. The decoder reads large
  // values where they lie in them as it writes the properties, so they are held once.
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
    // A tag array: its count, then its tags.
    std::vector<ULONG> tags{0};
    if (use == TnefIds::LeftOut) tags.insert(tags.end(), {PR_MESSAGE_ATTACHMENTS, PR_HASATTACH});
    tags.insert(tags.end(), ids.begin(), ids.end());
    tags[0] = static_cast<ULONG>(tags.size() - 1);
    LPSTnefProblemArray problems = nullptr;
    hr = tnef->ExtractProps((use == TnefIds::LeftOut ? TNEF_PROP_EXCLUDE : TNEF_PROP_INCLUDE) | TNEF_PROP_MESSAGE_ONLY,
                            reinterpret_cast<LPSPropTagArray>(tags.data()), &problems);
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
  return DecodeTnefBytes(message, addressBook, bytes, {}, TnefIds::LeftOut);
}

HRESULT DecodeTNEF(const CGenMapiPropPtr& message, IAddrBook* addressBook, std::string&& bytes) {
  return DecodeTnefBytes(message, addressBook, bytes, {}, TnefIds::LeftOut);
}

HRESULT DecodeTNEF(const CGenMapiPropPtr& message, IAddrBook* addressBook, std::string& bytes,
                   const std::vector<ULONG>& ids, TnefIds use) {
  return DecodeTnefBytes(message, addressBook, bytes, ids, use);
}
