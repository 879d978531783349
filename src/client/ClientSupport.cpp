#include "client/ClientSupport.h"

#include <cstdio>

#include "MapiWrapper/MapiNames.h"
#include "platform/win/codepage.h"

namespace client {

std::string HrText(HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08x", static_cast<unsigned>(hr));
  std::string name = GetErrorName(hr);
  if (name.empty() || name.rfind("Unknown Error", 0) == 0) return code;
  return name + " (" + code + ")";
}

void Check(HRESULT hr, const std::string& what) {
  if (FAILED(hr)) throw ClientError(what + " failed: " + HrText(hr));
}

void Output::Line(const std::string& text) {
  std::lock_guard hold(lock_);
  out_ << text << '\n' << std::flush;
}

void Output::Progress(const std::string& text) {
  std::lock_guard hold(lock_);
  out_ << std::flush;
  err_ << text << '\n' << std::flush;
}

void Output::Error(const std::string& text) {
  std::lock_guard hold(lock_);
  out_ << std::flush;
  err_ << "error: " << text << '\n' << std::flush;
}

TagArray::TagArray(std::initializer_list<ULONG> tags) {
  buffer_.push_back(static_cast<ULONG>(tags.size()));
  buffer_.insert(buffer_.end(), tags.begin(), tags.end());
}

std::string BinaryOf(const SPropValue& v) {
  if (PROP_TYPE(v.ulPropTag) != PT_BINARY) return {};
  return std::string(reinterpret_cast<const char*>(v.Value.bin.lpb), v.Value.bin.cb);
}

std::string TextOf(const SPropValue& v) {
  switch (PROP_TYPE(v.ulPropTag)) {
    case PT_STRING8: return v.Value.lpszA ? AnsiToUtf8(v.Value.lpszA) : std::string();
    case PT_UNICODE: return v.Value.lpszW ? Utf16ToUtf8(v.Value.lpszW) : std::string();
    default: return {};
  }
}

LONG LongOf(const SPropValue& v) {
  switch (PROP_TYPE(v.ulPropTag)) {
    case PT_LONG: return v.Value.l;
    case PT_BOOLEAN: return v.Value.b ? 1 : 0;
    case PT_I2: return v.Value.i;
    default: return 0;
  }
}

std::string GetBinary(IMAPIProp* obj, ULONG tag) {
  MapiMem<SPropValue> v;
  if (FAILED(HrGetOneProp(obj, tag, v.Out()))) return {};
  return BinaryOf(*v);
}

std::string GetText(IMAPIProp* obj, ULONG tag) {
  MapiMem<SPropValue> v;
  if (FAILED(HrGetOneProp(obj, tag, v.Out()))) return {};
  return TextOf(*v);
}

std::string ToHex(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

bool FromHex(std::string_view text, std::string& out) {
  if (text.size() % 2) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes += static_cast<char>(hi << 4 | lo);
  }
  out = std::move(bytes);
  return true;
}

}  // namespace client
