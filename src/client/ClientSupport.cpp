/*
 * Implements the shared client helpers: error text and a Check that throws ClientError for a
 * failed HRESULT, an Output that writes to stdout and stderr under one mutex, and a ProgressLine
 * that paces progress through that Output. It also holds readers that turn MAPI property values
 * into UTF-8 text, bytes or longs, and conversion to and from hexadecimal. Each public Output
 * method takes lock_ before it writes, and all but Progress and KeepProgress first erase a
 * progress line that is on screen.
 */
#include "client/ClientSupport.h"

#include <cctype>
#include <cstdio>
#include <utility>

#include "MapiWrapper/MapiNames.h"
#include "platform/mapi/mapicode.h"
#include "platform/ui/terminal_text.h"
#include "platform/win/codepage.h"

namespace client {

std::string HrText(HRESULT hr) { return GetErrorWords(hr); }

std::string ErrorTextOf(LPMAPIERROR error) {
  // A null error or a null text gives an empty string, so callers can fall back to HrText.
  if (!error || !error->lpszError) return {};
  return AnsiToUtf8(reinterpret_cast<const char*>(error->lpszError));
}

void Check(HRESULT hr, const std::string& what) {
  if (FAILED(hr)) throw ClientError(what + " failed: " + HrText(hr));
}

// Called only with lock_ held. "\r\x1b[K" returns to the start of the line and erases it, so the
// next output does not mix with the progress text.
void Output::ClearProgress() {
  if (!progressShown_) return;
  err_ << "\r\x1b[K" << std::flush;
  progressShown_ = false;
}

void Output::Line(const std::string& text) {
  std::lock_guard hold(lock_);
  ClearProgress();
  out_ << TerminalSafe(text) << '\n' << std::flush;
}

void Output::Lines(const std::string& text, bool lineEnd) {
  std::lock_guard hold(lock_);
  ClearProgress();
  out_ << TerminalSafe(text, LineBreaks::Kept);
  if (lineEnd) out_ << '\n';
  out_ << std::flush;
}

void Output::Text(const std::string& text) {
  std::lock_guard hold(lock_);
  ClearProgress();
  out_ << text << std::flush;
}

void Output::Progress(const std::string& text) {
  std::lock_guard hold(lock_);
  // Flushing stdout first keeps earlier results ahead of the progress line when both streams go to
  // the same screen.
  out_ << std::flush;
  if (terminal_) {
    err_ << "\r" << TerminalSafe(text) << "\x1b[K" << std::flush;
    progressShown_ = true;
  } else {
    // Without a terminal, each state is a line of its own and progressShown_ stays false, so
    // ClearProgress writes nothing.
    err_ << TerminalSafe(text) << '\n' << std::flush;
  }
}

void Output::KeepProgress() {
  std::lock_guard hold(lock_);
  if (progressShown_) err_ << '\n' << std::flush;
  progressShown_ = false;
}

void ProgressLine::Update(const std::string& text) {
  if (quiet_ || text == shown_) return;
  auto now = std::chrono::steady_clock::now();
  auto pace = out_.Terminal() ? std::chrono::milliseconds(100) : std::chrono::milliseconds(2000);
  // The first text (shown_ empty) appears at once. A later one is dropped if it comes within the
  // pace of the last one shown, e.g. 50 ms after it on a terminal. A dropped text is not recorded,
  // so it can still appear on a later call.
  if (!shown_.empty() && now - at_ < pace) return;
  out_.Progress(text);
  shown_ = text;
  at_ = now;
}

void ProgressLine::Done(const std::string& text) {
  if (quiet_) return;
  // On a terminal the text is always written again, because a Line or Error may have erased it.
  // Elsewhere a line equal to the last one printed is skipped.
  if (text != shown_ || out_.Terminal()) out_.Progress(text);
  out_.KeepProgress();
  shown_.clear();
}

void Output::Error(const std::string& text) {
  std::lock_guard hold(lock_);
  ClearProgress();
  out_ << std::flush;
  err_ << "error: " << TerminalSafe(text) << '\n' << std::flush;
}

void Output::Note(const std::string& text) {
  std::lock_guard hold(lock_);
  ClearProgress();
  out_ << std::flush;
  err_ << "note: " << TerminalSafe(text) << '\n' << std::flush;
}

TagArray::TagArray(std::initializer_list<ULONG> tags) {
  // Lays out an SPropTagArray, the count followed by the tags: {A, B} becomes {2, A, B}.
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

std::string TextOf(const SPropValue& v, ULONG i) {
  // Zero-initialised, so an index out of range or another type leaves tag 0, which TextOf turns
  // into an empty string.
  SPropValue one{};
  if (PROP_TYPE(v.ulPropTag) == PT_MV_UNICODE && i < v.Value.MVszW.cValues) {
    one.ulPropTag = PT_UNICODE;
    one.Value.lpszW = v.Value.MVszW.lppszW[i];
  } else if (PROP_TYPE(v.ulPropTag) == PT_MV_STRING8 && i < v.Value.MVszA.cValues) {
    one.ulPropTag = PT_STRING8;
    one.Value.lpszA = v.Value.MVszA.lppszA[i];
  }
  return TextOf(one);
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

ULONG WideTag(ULONG tag) {
  switch (PROP_TYPE(tag)) {
    case PT_STRING8: return CHANGE_PROP_TYPE(tag, PT_UNICODE);
    case PT_MV_STRING8: return CHANGE_PROP_TYPE(tag, PT_MV_UNICODE);
    default: return tag;
  }
}

std::string GetText(IMAPIProp* obj, ULONG tag) {
  MapiMem<SPropValue> v;
  if (SUCCEEDED(HrGetOneProp(obj, WideTag(tag), v.Out()))) return TextOf(*v);
  // The same holder is reused; Out frees the value of the failed first read.
  if (FAILED(HrGetOneProp(obj, CHANGE_PROP_TYPE(tag, PT_STRING8), v.Out()))) return {};
  return TextOf(*v);
}

std::string ToHex(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // High nibble first: byte 0xA3 becomes "A3".
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

bool FromHex(std::string_view text, std::string& out) {
  // out is left unchanged on any failure, since it is assigned only after every pair has been
  // read.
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
