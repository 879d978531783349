// Text helpers of the provider's MIME component: lines and header fields, header texts and
// dates in both directions, file names, IMAP folder names. Texts are in the ANSI code page
// unless a function says otherwise.
#pragma once

#include <string>
#include <string_view>

#include "platform/win/wintypes.h"

// A read position in a message text.
struct LineCursor {
  std::string_view text;
  std::size_t pos = 0;
  bool AtEnd() const { return pos >= text.size(); }
  std::string_view Rest() const { return AtEnd() ? std::string_view() : text.substr(pos); }
};

// The line at the cursor without its end (CR LF, LF or a lone CR); the cursor passes the end.
// last is set when nothing follows the line.
std::string_view NextLine(LineCursor& cursor, bool& last);

// Reads a header block up to the empty line that ends it (the cursor passes that line) and
// hands each field, unfolded, to onField. A line that starts with white space continues the
// field before it; any other line starts a new field when it holds a colon and continues the
// field before it otherwise. onLine, when given, receives every line of the block.
template <class OnField, class OnLine>
void ReadHeaderBlock(LineCursor& cursor, OnField&& onField, OnLine&& onLine);

// Text between the first double quote and the next one (or the end); "" without a quote.
std::string ExtractQuoted(std::string_view text);
// The same between the first "<" and the next ">".
std::string ExtractAngle(std::string_view text);

// "name: value" split at the first colon; the name in lower case, the value without the
// white space before it. False when there is no colon.
bool SplitHeaderField(std::string_view field, std::string& name, std::string& value);

// A text that can stand in a header field: CR, LF and NUL become spaces.
std::string HeaderSafe(std::string_view text);
// Whether name can be written as a header field name (printable ASCII without ":").
bool IsFieldName(std::string_view name);
// A quoted string: the text between double quotes, quotes and backslashes escaped.
std::string QuotedString(std::string_view text);

// In place, each of * / : < > ? \ becomes "_"; all other characters stay.
void SanitizeFileName(std::string& text);
// A file name made from a name found in a message that stays inside the folder it is
// written to: sanitised, control characters replaced; "" when nothing usable is left.
std::string SafePartFileName(std::string_view name);

// Text in a charset converted to the ANSI code page; "" and US-ASCII are taken as they stand.
std::string CharsetToAnsi(const std::string& text, const std::string& charset);

// RFC 2047 encoded words for an ISO-8859-1 text with bytes above 127; ASCII stays as it is.
std::string EncodeHeaderText(std::string_view text);
// Decodes the encoded words of a header text (each in its charset) into the ANSI code page.
std::string DecodeHeaderWords(std::string_view text);
// "Sun,  5 Jan 2003 09:05:03 GMT" for a UTC FILETIME.
std::string FormatRfc822Date(const FILETIME& time);
// An RFC 2822 date-time text (weekday optional) as a UTC FILETIME, its zone applied; false
// (time unchanged) when the text is no date.
bool ParseRfc822Date(std::string_view text, FILETIME& time);

// An IMAP folder name in modified UTF-7 as UTF-8.
std::string DecodeImapFolderName(std::string_view name);

// Write the bytes to a new file of mode 0600, replacing a file of that name but never
// following a symbolic link; false when the file cannot be written.
bool WriteDataFile(const std::string& path, std::string_view bytes);

// ---- template implementation -------------------------------------------------------------

template <class OnField, class OnLine>
void ReadHeaderBlock(LineCursor& cursor, OnField&& onField, OnLine&& onLine) {
  std::string field;
  bool haveField = false;
  while (!cursor.AtEnd()) {
    bool last = false;
    std::string_view line = NextLine(cursor, last);
    if (line.empty()) break;
    onLine(line);
    bool folded = line.front() == ' ' || line.front() == '\t';
    if (!folded && line.find(':') != std::string_view::npos) {
      if (haveField) onField(std::string_view(field));
      field.assign(line);
      haveField = true;
    } else {
      field.append(line);
    }
    if (last) break;
  }
  if (haveField) onField(std::string_view(field));
}
