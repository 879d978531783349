// BSTR with the platform's layout: a 32-bit byte count, the UTF-16 characters, a zero
// character. The pointer handed out points at the first character.
#pragma once

#include "platform/com/oletypes.h"

#include <string>
#include <string_view>
#include <utility>

BSTR SysAllocString(const OLECHAR* psz);
BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui);  // strIn may be null: ui characters left zeroed
BSTR SysAllocStringByteLen(const char* psz, UINT len);  // raw bytes; psz may be null
INT SysReAllocString(BSTR* pbstr, const OLECHAR* psz);
INT SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len);
UINT SysStringLen(BSTR bstr);      // characters; 0 for null
UINT SysStringByteLen(BSTR bstr);  // bytes; 0 for null
void SysFreeString(BSTR bstr);     // null is allowed

// Conversions used where BSTR arguments meet narrow text.
BSTR SysAllocStringFromAnsi(std::string_view ansi);
BSTR SysAllocStringFromUtf16(std::u16string_view text);
std::string AnsiFromBstr(BSTR bstr);  // in the ANSI code page; null gives ""
std::u16string Utf16FromBstr(BSTR bstr);

// Owns one BSTR.
class Bstr {
 public:
  Bstr() = default;
  explicit Bstr(std::u16string_view text) : p_(SysAllocStringFromUtf16(text)) {}
  explicit Bstr(const OLECHAR* text) : p_(SysAllocString(text)) {}
  static Bstr FromAnsi(std::string_view ansi) { return Attach(SysAllocStringFromAnsi(ansi)); }
  static Bstr Attach(BSTR b) {
    Bstr r;
    r.p_ = b;
    return r;
  }
  Bstr(const Bstr& o) : p_(o.p_ ? SysAllocStringByteLen(reinterpret_cast<const char*>(o.p_), SysStringByteLen(o.p_)) : nullptr) {}
  Bstr(Bstr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Bstr& operator=(Bstr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Bstr() { SysFreeString(p_); }

  BSTR get() const { return p_; }
  operator BSTR() const { return p_; }
  BSTR* Out() {  // for out-parameters; frees what was held
    Reset();
    return &p_;
  }
  BSTR Detach() { return std::exchange(p_, nullptr); }
  void Reset() { SysFreeString(std::exchange(p_, nullptr)); }
  UINT Length() const { return SysStringLen(p_); }
  std::string Ansi() const { return AnsiFromBstr(p_); }
  std::u16string Utf16() const { return Utf16FromBstr(p_); }

 private:
  BSTR p_ = nullptr;
};
