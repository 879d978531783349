// Text from outside reaches the terminal with its control characters escaped, in values on one
// line and in texts of several lines, and the text host applies it to everything it shows.
#include "platform/ui/terminal_text.h"
#include "platform/ui/text_host.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

TEST(TerminalText, ControlCharactersAndBrokenUtf8AreEscapedTheRestStays) {
  struct Case {
    std::string in;
    std::string oneLine, lines;
  } cases[] = {
      {"\x1b[2J\x1b[31mred\rfake", "\\x1b[2J\\x1b[31mred\\rfake", "\\x1b[2J\\x1b[31mred\\rfake"},
      {"a\tb\x7f\x01", "a\tb\\x7f\\x01", "a\tb\\x7f\\x01"},
      {"one\r\ntwo\nthree", "one\\r\\ntwo\\nthree", "one\ntwo\nthree"},
      // C1 controls as characters, and the bytes of broken UTF-8 (a lone CSI byte, a cut
      // sequence, an overlong form, a surrogate).
      {"x\xc2\x9b" "1m", "x\\u009b1m", "x\\u009b1m"},
      {"\x9b" "2J \xe2\x82 \xc0\xaf \xed\xa0\x80", "\\x9b2J \\xe2\\x82 \\xc0\\xaf \\xed\\xa0\\x80",
       "\\x9b2J \\xe2\\x82 \\xc0\\xaf \\xed\\xa0\\x80"},
      {"Grüße € 中文 😀 C:\\temp\\new", "Grüße € 中文 😀 C:\\temp\\new", "Grüße € 中文 😀 C:\\temp\\new"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TerminalSafe(c.in), c.oneLine) << c.in;
    EXPECT_EQ(TerminalSafe(c.in, LineBreaks::Kept), c.lines) << c.in;
  }
}

TEST(TerminalText, TheTextHostShowsAServersTextWithoutItsControlCharacters) {
  std::istringstream script("ok\n");
  std::ostringstream out;
  auto host = std::make_shared<TextUiHost>(script, out);
  ScopedUiHost scoped(host);
  // The text of a server's refusal as a message box shows it (ANSI text).
  MessageBoxA(nullptr, "Login failed: \x1b[2J\x1b]0;owned\x07\rfake line\r\nsecond line", "Store \x1b[5m", MB_OK);
  EXPECT_EQ(out.str().find('\x1b'), std::string::npos) << out.str();
  EXPECT_EQ(out.str().find('\x07'), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("[Store \\x1b[5m] Login failed: \\x1b[2J\\x1b]0;owned\\x07\\rfake line\nsecond line"),
            std::string::npos)
      << out.str();
}

}  // namespace
