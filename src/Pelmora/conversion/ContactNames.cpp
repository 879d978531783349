#include "Pelmora/conversion/ContactNames.h"

#include <utility>

#include "platform/win/codepage.h"

namespace contact_names {

bool IsWrittenFamilyFirst(const std::string& utf8) {
  static constexpr std::pair<char16_t, char16_t> kRanges[] = {
      {0x1100, 0x11FF},  // Hangul Jamo
      {0x2E80, 0x9FFF},  // radicals, CJK symbols, kana, Bopomofo, Hangul letters, Han
      {0xA960, 0xA97F},  // Hangul Jamo
      {0xAC00, 0xD7FF},  // Hangul
      {0xD840, 0xD8BF},  // high surrogates of planes 2 and 3: Han
      {0xF900, 0xFAFF},  // Han compatibility
      {0xFF66, 0xFF9F},  // half-width katakana
  };
  for (char16_t c : Utf8ToUtf16(utf8))
    for (const auto& [first, last] : kRanges)
      if (c >= first && c <= last) return true;
  return false;
}

// A comma or a blank would make such names ones nobody writes.
std::string FullName(const std::string& given, const std::string& middle, const std::string& surname) {
  if (IsWrittenFamilyFirst(surname + middle + given)) return surname + middle + given;
  std::string name;
  for (const std::string* part : {&given, &middle, &surname})
    if (!part->empty()) name += (name.empty() ? "" : " ") + *part;
  return name;
}

std::string FileAs(const std::string& given, const std::string& middle, const std::string& surname) {
  if (IsWrittenFamilyFirst(surname + middle + given)) return surname + given;
  return (surname.empty() ? "" : surname + ", ") + given;
}

}  // namespace contact_names
