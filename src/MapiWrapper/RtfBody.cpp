// The RTF body: PR_RTF_COMPRESSED through the compressed-RTF stream wrapper.
#include "MapiWrapper/StreamIo.h"
#include "platform/mapi/mapiguid.h"
#include "platform/mapi/mapiutil.h"

using mapiwrapper_detail::ReadChunks;
using mapiwrapper_detail::WriteAll;

namespace {
constexpr ULONG kRtfChunk = 65535;
}  // namespace

// Throws MAPI_E_INVALID_PARAMETER when there is no property object; otherwise the text comes back
// as read through the decompressing wrapper.
std::string CGenMapiPropPtr::GetRTFText() const {
  IMAPIProp* obj = GetMapiProp();
  if (!obj) throw CMAPIException(MAPI_E_INVALID_PARAMETER, nullptr);
  ComPtr<IUnknown> unk;
  CheckHr(obj->OpenProperty(PR_RTF_COMPRESSED, &IID_IStream, STGM_READ, 0, unk.Out()));
  ComPtr<IStream> rtf;
  // Flags 0 open the wrapper for reading, so the chunks read below are the decompressed RTF.
  CheckHr(WrapCompressedRTFStream(static_cast<IStream*>(unk.get()), 0, rtf.Out()));
  return ReadChunks(rtf.get(), kRtfChunk);
}

// A null text is written as empty RTF.
void CGenMapiPropPtr::WriteRTF(const char* text) {
  if (!text) text = "";
  IMAPIProp* obj = GetMapiProp();
  if (!obj) throw CMAPIException(MAPI_E_INVALID_PARAMETER, nullptr);
  ComPtr<IUnknown> unk;
  // MAPI_CREATE lets the property be made when the object has none yet.
  CheckHr(obj->OpenProperty(PR_RTF_COMPRESSED, &IID_IStream, STGM_READWRITE, MAPI_CREATE | MAPI_MODIFY, unk.Out()));
  auto* compressed = static_cast<IStream*>(unk.get());
  {
    ComPtr<IStream> rtf;
    CheckHr(WrapCompressedRTFStream(compressed, MAPI_MODIFY, rtf.Out()));
    WriteAll(rtf.get(), text, static_cast<ULONG>(std::char_traits<char>::length(text)));
    CheckHr(rtf->Commit(0));
  }
  CheckHr(compressed->Commit(0));
  ComPtr<IMessage> message;
  // Only objects that answer IMessage get RTFSync; the updated flag it reports is not used.
  if (SUCCEEDED(obj->QueryInterface(IID_IMessage, message.OutVoid())) && message) {
    BOOL updated = FALSE;
    CheckHr(RTFSync(message.get(), RTF_SYNC_RTF_CHANGED, &updated));
  }
}
