// The mail client's MIME converter as a class of the platform: created in process under
// CLSID_IConverterSession, as the mail client's own installation registers it.
#include <mutex>

#include "platform/com/classtable.h"
#include "platform/com/comobject.h"
#include "platform/outlook/converter.h"
#include "platform/outlook/mime_internal.h"
#include "platform/outlook/mime_stream.h"
#include "platform/win/codepage.h"

namespace mime_converter {

// Bytes that IsUtf8 accepts are returned unchanged; any others go through AnsiToUtf8.
std::string TextAsUtf8(std::string_view bytes) { return IsUtf8(bytes) ? std::string(bytes) : AnsiToUtf8(bytes); }

// Checks a stream piece by piece. Bytes left from the previous piece are joined to this one, and a
// character cut off at the end is carried into the next call. For example, "a\xE2\x82" leaves E2
// 82 carried and returns true, and a following "\xAC" completes the character. A lead byte below
// 0xC2, or a complete but invalid sequence, returns false with the carry cleared.
bool Utf8Prefix(std::string& carried, std::string_view piece) {
  std::string joined = carried;
  joined.append(piece);
  const size_t valid = Utf8ValidPrefix(joined);
  const std::string_view rest = std::string_view(joined).substr(valid);
  carried.clear();
  if (rest.empty()) return true;
  // Only the start of a character may be left over, cut by the piece's end.
  const auto lead = static_cast<unsigned char>(rest[0]);
  const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (length == 0 || rest.size() >= length) return false;
  for (size_t i = 1; i < rest.size(); ++i)
    if ((static_cast<unsigned char>(rest[i]) & 0xC0) != 0x80) return false;
  carried = rest;
  return true;
}

// The state lives in members, so the blank line may be split across pieces. For example, "A:
// b\r\n\r\n" sets found_ on the eighth byte with at_ at 8, the offset just past the blank line.
// Nothing is counted once found_ is set.
void HeaderEnd::Feed(std::string_view piece) {
  for (char c : piece) {
    if (found_) return;
    ++at_;
    if (c == '\n') {
      found_ = empty_;
      empty_ = true;
    } else if (c != '\r') {
      empty_ = false;
    }
  }
}

// A bare LF gets a CR put before it, so "a\nb" becomes "a\r\nb". lastCr carries across pieces, so
// a CR that ends one piece is not doubled by the LF that starts the next.
void AppendWithCrLf(std::string_view piece, bool& lastCr, std::string& out) {
  for (char c : piece) {
    if (c == '\n' && !lastCr) out.push_back('\r');
    out.push_back(c);
    lastCr = c == '\r';
  }
}

namespace {

// Only the two conversions do work: the setters accept and ignore their settings, and the
// placeholders return E_NOTIMPL. Each conversion calls InitGMime first. Exceptions become
// E_OUTOFMEMORY or E_FAIL, so none crosses the COM boundary.
class ConverterSession final : public ComObject<IConverterSession> {
 public:
  HRESULT SetAdrBook(LPADRBOOK) override { return S_OK; }
  HRESULT SetEncoding(ENCODINGTYPE) override { return S_OK; }
  HRESULT PlaceHolder1() override { return E_NOTIMPL; }
  HRESULT MIMEToMAPI(LPSTREAM pstm, LPMESSAGE pmsg, LPCSTR, ULONG ulFlags) override {
    try {
      InitGMime();
      return ReadMime(pstm, pmsg, ulFlags);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    } catch (...) {
      return E_FAIL;
    }
  }
  HRESULT MAPIToMIMEStm(LPMESSAGE pmsg, LPSTREAM pstm, ULONG ulFlags) override {
    try {
      InitGMime();
      return WriteMime(pmsg, pstm, ulFlags);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    } catch (...) {
      return E_FAIL;
    }
  }
  HRESULT PlaceHolder2() override { return E_NOTIMPL; }
  HRESULT PlaceHolder3() override { return E_NOTIMPL; }
  HRESULT PlaceHolder4() override { return E_NOTIMPL; }
  HRESULT SetTextWrapping(BOOL, ULONG) override { return S_OK; }
  HRESULT SetSaveFormat(MIMESAVETYPE) override { return S_OK; }
};

class ConverterFactory final : public ComObject<IClassFactory> {
 public:
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    // *ppv is cleared before any other check, so every failure leaves the caller holding null.
    // Each call makes a new session.
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    ComPtr<ConverterSession> session = MakeComObject<ConverterSession>();
    return session->QueryInterface(riid, ppv);
  }
  HRESULT LockServer(BOOL) override { return S_OK; }
};

// A cookie of 0 means not registered. The mutex orders register and revoke calls.
struct Registration {
  std::mutex lock;
  DWORD cookie = 0;
};

// A function-local static is built on first use, so it exists even when the static initializer
// below runs before other globals.
Registration& TheRegistration() {
  static Registration r;
  return r;
}

// Registered as the platform library loads, as an installed mail client's converter is there
// before any program asks for it.
[[maybe_unused]] const bool kRegistered = [] {
  RegisterConverterSession();
  return true;
}();

}  // namespace

}  // namespace mime_converter

void RegisterConverterSession() {
  using namespace mime_converter;
  Registration& r = TheRegistration();
  std::lock_guard<std::mutex> hold(r.lock);
  // A second call while registered does nothing. If CoRegisterClassObject fails, the cookie stays
  // 0 and a later call tries again.
  if (r.cookie) return;
  ComPtr<ConverterFactory> factory = MakeComObject<ConverterFactory>();
  DWORD cookie = 0;
  if (SUCCEEDED(CoRegisterClassObject(CLSID_IConverterSession, factory.get(), CLSCTX_INPROC_SERVER,
                                      REGCLS_MULTIPLEUSE, &cookie)))
    r.cookie = cookie;
}

void RevokeConverterSession() {
  using namespace mime_converter;
  Registration& r = TheRegistration();
  std::lock_guard<std::mutex> hold(r.lock);
  // Does nothing when not registered. Clearing the cookie lets RegisterConverterSession register
  // again.
  if (!r.cookie) return;
  CoRevokeClassObject(r.cookie);
  r.cookie = 0;
}
