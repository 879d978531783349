// The two directions of the mail client's MIME converter and what they share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/com/stream.h"
#include "platform/mapi/mapidefs.h"

namespace mime_converter {

// Multiparts and embedded messages nested deeper than any mail client nests them are not read:
// a text made to nest without end cannot run the converter out of stack.
constexpr int kMaxNesting = 32;

// MIMEToMAPI and MAPIToMIMEStm.
HRESULT ReadMime(IStream* input, IMessage* message, ULONG flags);
HRESULT WriteMime(IMessage* message, IStream* output, ULONG flags);

// Bytes that are well-formed UTF-8 as they are, others read as Windows-1252.
std::string TextAsUtf8(std::string_view bytes);
// Whether a text that comes a piece at a time is still well-formed UTF-8; carried keeps a
// character cut by the end of a piece (a text that ends with it is not).
bool Utf8Prefix(std::string& carried, std::string_view piece);
// Where the header block of a message text ends, the text fed a piece at a time: the offset of
// the first byte after the empty line that ends it, once that line has come.
class HeaderEnd {
 public:
  void Feed(std::string_view piece);
  bool found() const { return found_; }
  // The offset found, or the bytes fed so far while none is.
  std::uint64_t at() const { return at_; }

 private:
  std::uint64_t at_ = 0;
  bool empty_ = true;  // the line so far holds nothing but CR
  bool found_ = false;
};

// Bare LF line ends as CR LF, the form an Internet message travels in, a piece at a time; lastCr
// carries whether the piece before ended in CR.
void AppendWithCrLf(std::string_view piece, bool& lastCr, std::string& out);

}  // namespace mime_converter
