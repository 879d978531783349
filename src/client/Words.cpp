/*
 * Splits a command line into words in one pass and then into commands. Split walks blanks, quoted
 * runs and backslash escapes, and marks each word that held any quote. SplitCommands cuts the word
 * list at each unquoted lone ";" and drops commands that end up empty. A quote left open fails the
 * whole line, with the reason in *error. SplitAssignment cuts a single word at its first '='.
 */
#include "client/Words.h"

namespace client {

namespace {

bool Blank(char c) { return c == ' ' || c == '\t'; }

// One word as Split builds it: the text with quotes and escapes already removed, plus whether any
// part came from quotes.
struct Word {
  std::string text;
  bool quoted = false;  // some of it was in quotes: a quoted ";" is no separator
};

std::optional<std::vector<Word>> Split(const std::string& line, std::string* error) {
  std::vector<Word> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && Blank(line[i])) ++i;
    if (i >= line.size()) break;
    Word word;
    while (i < line.size() && !Blank(line[i])) {
      char c = line[i];
      if (c == '\'' || c == '"') {
        word.quoted = true;
        size_t close = i + 1;
        std::string inside;
        for (; close < line.size() && line[close] != c; ++close) {
          if (c == '"' && line[close] == '\\' && close + 1 < line.size() &&
              (line[close + 1] == '"' || line[close + 1] == '\\'))
            ++close;
          inside += line[close];
        }
        if (close >= line.size()) {
          if (error) *error = std::string("a quote (") + c + ") is not closed";
          return std::nullopt;
        }
        word.text += inside;
        i = close + 1;
      } else if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\' || line[i + 1] == '\'')) {
        word.text += line[i + 1];
        i += 2;
      } else {
        word.text += c;
        ++i;
      }
    }
    words.push_back(std::move(word));
  }
  return words;
}

}  // namespace

std::optional<std::vector<std::vector<std::string>>> SplitCommands(const std::string& line, std::string* error) {
  auto words = Split(line, error);
  if (!words) return std::nullopt;
  std::vector<std::vector<std::string>> commands(1);
  for (Word& w : *words) {
    // Only a word that is exactly ";" and had no quotes separates commands. A quoted ";" and a
    // word such as "a;" stay ordinary words.
    if (w.text == ";" && !w.quoted)
      commands.emplace_back();
    else
      commands.back().push_back(std::move(w.text));
  }
  // Drops the empty commands that leading, trailing or doubled separators leave, so "; ls ;; x"
  // gives [ls] and [x].
  std::erase_if(commands, [](const std::vector<std::string>& c) { return c.empty(); });
  return commands;
}

bool SplitAssignment(const std::string& word, std::string& name, std::string& value) {
  size_t eq = word.find('=');
  // eq == 0 rejects "=value". A word like "a=b=c" gives name a and value b=c.
  if (eq == std::string::npos || eq == 0) return false;
  name = word.substr(0, eq);
  value = word.substr(eq + 1);
  return true;
}

}  // namespace client
