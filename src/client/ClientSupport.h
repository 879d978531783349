// What every command of the mail client shares: its error, the text of a failed call, the
// output that several threads write to, and holders of MAPI memory.
#pragma once

#include <chrono>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mapi/mapidefs.h"
#include "platform/mapi/mapiutil.h"

namespace client {

// A command that cannot be done; what() is the message shown to the person.
class ClientError : public std::runtime_error {
 public:
  explicit ClientError(const std::string& message) : std::runtime_error(message) {}
};

// A command line that is wrong as written (an unknown command, missing or extra words): the
// program ends with the exit code 2, as for a wrong option.
class UsageError : public ClientError {
 public:
  using ClientError::ClientError;
};

// "MAPI_E_NOT_FOUND (0x8004010f)" or the system's text of the code.
std::string HrText(HRESULT hr);
// The object's own words for the failure hr (its GetLastError), empty when it has none.
template <class Object>
std::string LastErrorText(Object* object, HRESULT hr);
std::string ErrorTextOf(LPMAPIERROR error);
template <class Object>
std::string LastErrorText(Object* object, HRESULT hr) {
  LPMAPIERROR error = nullptr;
  if (!object || FAILED(object->GetLastError(hr, 0, &error))) return {};
  std::string text = ErrorTextOf(error);
  MAPIFreeBuffer(error);
  return text;
}
// Throws ClientError("<what> failed: <HrText>") for a failure; warnings pass.
void Check(HRESULT hr, const std::string& what);
// The same with the object's own words for the failure where it has them (a refusal by the
// rights on a folder).
template <class Object>
void Check(Object* object, HRESULT hr, const std::string& what) {
  if (SUCCEEDED(hr)) return;
  const std::string words = LastErrorText(object, hr);
  throw ClientError(what + " failed: " + (words.empty() ? HrText(hr) : words));
}

// The program's output: stdout for results, stderr for progress and errors. Notifications and
// trace lines arrive on other threads, so every line is written whole under one lock. Lines
// carry names and texts from servers and senders: their control characters are escaped
// (platform/ui/terminal_text.h).
class Output {
 public:
  // errTerminal: stderr is a terminal, where progress is one line that replaces itself.
  Output(std::ostream& out, std::ostream& err, bool errTerminal = false)
      : out_(out), err_(err), terminal_(errTerminal) {}
  void Line(const std::string& text);
  // Text from outside of several lines (a mail's text): its line ends start new lines, its
  // other control characters are escaped as in Line. Without lineEnd, a piece of such a text that
  // more follows: it ends neither in a CR nor with a line end of its own.
  void Lines(const std::string& text, bool lineEnd = true);
  // The program's own text of several lines (help), written as it is.
  void Text(const std::string& text);
  void Error(const std::string& text);
  // A word on stderr about work that goes on (not a failure): "note: TEXT".
  void Note(const std::string& text);
  // A state of long work. On a terminal it replaces the progress line shown before; anywhere
  // else it is a line of its own.
  void Progress(const std::string& text);
  // Leaves the progress line on the screen; the next one starts below it.
  void KeepProgress();
  bool Terminal() const { return terminal_; }

 private:
  void ClearProgress();

  std::mutex lock_;
  std::ostream& out_;
  std::ostream& err_;
  bool terminal_;
  bool progressShown_ = false;
};

// The progress of long work, at a pace a person can read: on a terminal the line changes at
// most ten times a second; elsewhere a new line comes when the text changed and at most every
// two seconds. Quiet shows nothing.
class ProgressLine {
 public:
  ProgressLine(Output& out, bool quiet) : out_(out), quiet_(quiet) {}
  void Update(const std::string& text);
  // The last state of a piece of work, shown whatever the pace and kept on the screen.
  void Done(const std::string& text);

 private:
  Output& out_;
  bool quiet_;
  std::string shown_;
  std::chrono::steady_clock::time_point at_{};
};

// One MAPI buffer (a property value, a tag array, an entry ID), freed with MAPIFreeBuffer.
template <class T>
class MapiMem {
 public:
  MapiMem() = default;
  MapiMem(const MapiMem&) = delete;
  MapiMem& operator=(const MapiMem&) = delete;
  ~MapiMem() { MAPIFreeBuffer(p_); }
  T** Out() {
    MAPIFreeBuffer(p_);
    p_ = nullptr;
    return &p_;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// A row set freed with FreeProws.
class Rows {
 public:
  Rows() = default;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  ~Rows() { FreeProws(p_); }
  LPSRowSet* Out() {
    FreeProws(p_);
    p_ = nullptr;
    return &p_;
  }
  ULONG Count() const { return p_ ? p_->cRows : 0; }
  const SRow& operator[](ULONG i) const { return p_->aRow[i]; }

 private:
  LPSRowSet p_ = nullptr;
};

// A tag array of the given tags, for SetColumns and GetProps.
class TagArray {
 public:
  TagArray(std::initializer_list<ULONG> tags);
  LPSPropTagArray get() { return reinterpret_cast<LPSPropTagArray>(buffer_.data()); }

 private:
  std::vector<ULONG> buffer_;
};

// Readers of one cell or value; empty or 0 when the value is missing or an error.
std::string BinaryOf(const SPropValue& v);
// PT_UNICODE and PT_STRING8 (read in the ANSI code page) as UTF-8.
std::string TextOf(const SPropValue& v);
// The element i of a PT_MV_UNICODE or PT_MV_STRING8 value, as above.
std::string TextOf(const SPropValue& v, ULONG i);
LONG LongOf(const SPropValue& v);
// The value of tag on obj, as above; empty when missing.
std::string GetBinary(IMAPIProp* obj, ULONG tag);
// A text property in its wide form, which holds every character; the 8-bit form only where
// the object has no wide one.
std::string GetText(IMAPIProp* obj, ULONG tag);
// The wide form of a text tag (columns and reads), other tags unchanged.
ULONG WideTag(ULONG tag);

std::string ToHex(std::string_view bytes);
// Reads an even number of hexadecimal digits; false for anything else.
bool FromHex(std::string_view text, std::string& out);

inline LPENTRYID AsEntryId(const std::string& id) {
  return reinterpret_cast<LPENTRYID>(const_cast<char*>(id.data()));
}
inline ULONG SizeOf(const std::string& bytes) { return static_cast<ULONG>(bytes.size()); }

}  // namespace client
