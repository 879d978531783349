/*
 * Converts folder names between UTF-8 and the queue's narrow form. A name goes as ANSI when the
 * code page holds it exactly and the result does not start with the mark; otherwise it goes as
 * marked UTF-8.
 */
#include "queue/contract/FolderNames.h"

#include "platform/win/codepage.h"

namespace {

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";

bool Marked(std::string_view text) { return text.substr(0, kUtf8Mark.size()) == kUtf8Mark; }

}  // namespace

std::string QueueFolderName(std::string_view utf8) {
  std::string ansi;
  if (Utf8ToAnsiExact(utf8, ansi) && !Marked(ansi)) return ansi;
  // Well-formed UTF-8 behind the mark, whatever came in.
  return std::string(kUtf8Mark) + Utf16ToUtf8(Utf8ToUtf16(utf8));
}

std::string FolderNameUtf8(std::string_view queued) {
  if (Marked(queued)) return Utf16ToUtf8(Utf8ToUtf16(queued.substr(kUtf8Mark.size())));
  return AnsiToUtf8(queued);
}
