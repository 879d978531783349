// MIME charset names and the Windows code pages that stand for them, and conversions of text
// between charsets through iconv, whole or a piece at a time. The mail library and the mail
// client's MIME converter both read and write charsets through these.
#pragma once

#include <memory>
#include <string>
#include <string_view>

// The charset name of a code page; null for a code page not in the table.
const char* CharsetOfCodePage(int codePage);
// The code page of a charset name (any case); 0 for a name not in the table.
int CodePageOfCharset(std::string_view charset);

// The whole text from one charset to another. True when all of it was converted; false when a
// charset is unknown (out = text) or the text holds a sequence that cannot be converted (out = the
// output of the passes before the failing one).
bool ConvertCharsets(std::string_view text, const char* from, const char* to, std::string& out);

// A text that comes a piece at a time: a character split between two pieces is carried into the
// next, so that the pieces together convert as the whole would.
class CharsetStream {
 public:
  // What a byte sequence that is not valid in the source charset becomes.
  enum class Invalid {
    Fail,    // the conversion stops (step answers false)
    AsAnsi,  // each byte of it is read as Windows-1252; only for a target of UTF-8 or UTF-16LE
  };
  CharsetStream(const char* from, const char* to, Invalid invalid = Invalid::Fail);
  ~CharsetStream();
  CharsetStream(const CharsetStream&) = delete;
  CharsetStream& operator=(const CharsetStream&) = delete;
  // False when either charset is unknown.
  bool ok() const;
  // Appends the piece's conversion to out; false on a sequence that cannot be converted.
  bool step(std::string_view piece, std::string& out);
  // Appends what ends the text; false when it ends inside a character (with Invalid::AsAnsi, its
  // bytes are read as Windows-1252 instead).
  bool finish(std::string& out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};
