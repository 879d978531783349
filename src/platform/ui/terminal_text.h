// Text from outside (a server, a sender, a file) made safe to write to a terminal: a control
// character could clear the screen, move the cursor or overwrite a line with a forged one, so
// each is shown as an escape instead of being sent. Shown escaped: the C0 controls but TAB
// (CR and LF as \r and \n, the rest as \xNN), DEL (\x7f), the C1 controls U+0080-U+009F
// (\u0080-\u009f) and every byte that is not part of valid UTF-8 (\xNN), since a terminal may
// read a lone byte 0x9B as the start of a control sequence.
#pragma once

#include <string>
#include <string_view>

enum class LineBreaks {
  Escaped,  // a value on one line: LF shows as \n
  Kept,     // a text of several lines: LF and CR LF end lines, a CR alone shows as \r
};

std::string TerminalSafe(std::string_view utf8, LineBreaks breaks = LineBreaks::Escaped);
