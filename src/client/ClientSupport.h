// What every command of the mail client shares: its error, the text of a failed call, the
// output that several threads write to, and holders of MAPI memory.
#pragma once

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

// "MAPI_E_NOT_FOUND (0x8004010f)" or the system's text of the code.
std::string HrText(HRESULT hr);
// Throws ClientError("<what> failed: <HrText>") for a failure; warnings pass.
void Check(HRESULT hr, const std::string& what);

// The program's output: stdout for results, stderr for progress and errors. Notifications and
// trace lines arrive on other threads, so every line is written whole under one lock.
class Output {
 public:
  Output(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}
  void Line(const std::string& text);
  void Progress(const std::string& text);
  void Error(const std::string& text);

 private:
  std::mutex lock_;
  std::ostream& out_;
  std::ostream& err_;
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
std::string TextOf(const SPropValue& v);  // PT_STRING8 and PT_UNICODE as UTF-8
LONG LongOf(const SPropValue& v);
// The value of tag on obj, as above; nullopt-like empty when missing.
std::string GetBinary(IMAPIProp* obj, ULONG tag);
std::string GetText(IMAPIProp* obj, ULONG tag);

std::string ToHex(std::string_view bytes);
// Reads an even number of hexadecimal digits; false for anything else.
bool FromHex(std::string_view text, std::string& out);

inline LPENTRYID AsEntryId(const std::string& id) {
  return reinterpret_cast<LPENTRYID>(const_cast<char*>(id.data()));
}
inline ULONG SizeOf(const std::string& bytes) { return static_cast<ULONG>(bytes.size()); }

}  // namespace client
