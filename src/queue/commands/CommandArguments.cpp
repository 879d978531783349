/*
 * Checks caller text against the narrow IMAP syntax each kind of argument may take, and rewrites a
 * UID set into sorted, merged ranges cut into pieces of limited size. Each check walks the text
 * once and says only yes or no. The split is the one function that builds new text.
 */
#include "queue/commands/CommandArguments.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

// The explicit length 3 is what puts NUL among the searched characters; built from the literal
// alone, the view would stop before it.
bool IsSingleLine(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

bool IsRightsText(std::string_view text) {
  // Only one sign is dropped, so "+-a" fails. A lone sign or an empty text leaves nothing to check
  // and passes.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// Bytes above 0x7F fail on either char signedness: as signed char they fall below 0x20, and as
// unsigned char they exceed 0x7E.
bool IsPrintableAscii(std::string_view text) {
  for (char c : text)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

namespace {

// An ATOM-CHAR of RFC 3501: printable ASCII but the atom-specials.
bool IsAtomChar(char c) {
  // Space and control characters fall below 0x21, and DEL is 0x7F. '[' passes while ']' does not.
  return c > 0x20 && c < 0x7F && c != '(' && c != ')' && c != '{' && c != '%' && c != '*' && c != '"' &&
         c != '\\' && c != ']';
}

// nz-number: 1 to 4294967295 without leading zeros.
std::optional<std::uint32_t> ParseUid(std::string_view text) {
  // At most ten digits keeps the uint64 sum from overflowing. A leading zero rejects both "0" and
  // "007".
  if (text.empty() || text.size() > 10 || text.front() == '0') return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Ten digits can still exceed 32 bits: "4294967296" is refused here.
  if (value > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

bool IsSeqNumber(std::string_view text) { return text == "*" || ParseUid(text).has_value(); }

}  // namespace

bool IsFlagList(std::string_view text, bool parenthesesAllowed, bool emptyAllowed) {
  // Only one outer pair is stripped. "()" becomes empty and so depends on emptyAllowed.
  if (parenthesesAllowed && text.size() >= 2 && text.front() == '(' && text.back() == ')')
    text = text.substr(1, text.size() - 2);
  if (text.empty()) return emptyAllowed;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find(' ', start);
    std::string_view flag = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!flag.empty() && flag.front() == '\\') flag.remove_prefix(1);
    // A double or trailing space yields an empty flag, and so does a lone "\". Either makes the
    // whole list fail.
    if (flag.empty() || !std::all_of(flag.begin(), flag.end(), IsAtomChar)) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

std::vector<std::string> SplitUidSet(std::string_view text, std::size_t maxBytes) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  std::vector<std::string> open;  // elements with "*": the server's highest UID, kept as they are
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find(',', start);
    std::string_view element = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::size_t colon = element.find(':');
    std::string_view first = element.substr(0, colon);
    std::string_view last = colon == std::string_view::npos ? first : element.substr(colon + 1);
    // An empty element, as from ",," or a trailing comma, fails here and empties the whole result.
    if (!IsSeqNumber(first) || !IsSeqNumber(last)) return {};
    if (first == "*" || last == "*") {
      open.emplace_back(element);
    } else {
      std::uint32_t a = *ParseUid(first), b = *ParseUid(last);
      // A reversed range is turned round: "7:4" is kept as 4..7.
      ranges.emplace_back(std::min(a, b), std::max(a, b));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::string> elements;
  for (std::size_t i = 0; i < ranges.size();) {
    std::uint32_t a = ranges[i].first, b = ranges[i].second;
    // The ranges are sorted, so touching or overlapping ones merge: "1:3,4,6" gives "1:4" and "6".
    // When b is already 0xFFFFFFFF, b + 1 would wrap to 0, so b absorbs every range left.
    for (++i; i < ranges.size() && (b == 0xFFFFFFFFu || ranges[i].first <= b + 1); ++i) b = std::max(b, ranges[i].second);
    elements.push_back(a == b ? std::to_string(a) : std::to_string(a) + ":" + std::to_string(b));
  }
  // Elements with "*" follow the numeric ones, unmerged and in their given order.
  elements.insert(elements.end(), open.begin(), open.end());
  std::vector<std::string> pieces;
  for (const std::string& element : elements) {
    // An element longer than maxBytes still gets a piece of its own. With maxBytes 5, "1:4", "6"
    // and "10" give "1:4,6" (5 bytes) and "10".
    if (pieces.empty() || pieces.back().size() + 1 + element.size() > maxBytes)
      pieces.push_back(element);
    else
      pieces.back() += "," + element;
  }
  return pieces;
}
