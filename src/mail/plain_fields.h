// Header fields in their plain, common form, read and written without GMime.
//
// Most fields a mail client meets are written plainly: an address list of plain addresses
// with atom, quoted or encoded-word names, a subject with a few encoded words in one charset,
// a date in the one form RFC 2822 recommends, a media type with a few short parameters.
// GMime handles every form, but pays for it with objects, charset converters and IDNA
// look-ups on each call. The functions here take only the plain form, in which the result is
// certain, and give exactly what the GMime road gives for it (tests/mail check them against
// GMime on random fields). Anything else makes them decline, and the caller takes the GMime
// road.
#pragma once

#include "mail/mimepp.h"

#include <string>
#include <string_view>
#include <vector>

namespace mimepp::plain {

// The charsets whose encoded words are decoded here; bytes of other charsets would have to
// go through a converter.
bool IsDirectCharset(std::string_view charset);

// An unstructured field value (unfolded): ASCII words and encoded words in one direct
// charset. text is in that charset (charset as first written), or ASCII ("US-ASCII").
bool DecodeText(std::string_view value, std::string& text, std::string& charset);

// An address list of mailboxes: "addr", "name <addr>" and "\"quoted name\" <addr>", names in
// ASCII or in encoded words of one direct charset.
bool ParseAddressList(std::string_view value, std::vector<AddressEntry>& out);

// "[Day, ]d Mon yyyy hh:mm:ss +zzzz" with a real calendar date.
bool ParseDate(std::string_view value, int& year, int& month, int& day, int& hour, int& minute, int& second,
               int& zoneMinutes);

// A phrase (display name) or unstructured text in charset (ISO-8859-1 or UTF-8) with one run
// of non-ASCII words among ASCII ones, written as GMime writes it: that run as one encoded
// word (quoted-printable when at most 17% of its bytes are 8-bit, else base64), the rest as
// it stands. False for anything else.
bool EncodeWords(std::string_view text, std::string_view charset, bool phrase, std::string& out);

// An ASCII display name as GMime's quoting writes it (quoted when it holds a special).
std::string QuoteName(std::string_view name);

// A media type or disposition field body: head (type/subtype or disposition type) and
// parameters as GMime writes them when they are short; empty when they are not plain.
std::string EncodeParams(std::string_view head, const std::vector<Parameter>& params, size_t maxLength);

// An address GMime writes back unchanged: one at sign, atom characters before it and plain
// labels after it.
bool IsPlainAddress(std::string_view address);

// A display name GMime writes exactly as its phrase functions make it.
bool IsPlainName(std::string_view name);

}  // namespace mimepp::plain
