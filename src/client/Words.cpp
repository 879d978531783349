#include "client/Words.h"

#include <cctype>

namespace client {

std::optional<std::vector<std::string>> SplitWords(const std::string& line, std::string* error) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i >= line.size()) break;
    std::string word;
    // A word may mix quoted and plain pieces (NAME="two words").
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) {
      if (line[i] != '"') {
        word += line[i++];
        continue;
      }
      ++i;
      bool closed = false;
      while (i < line.size()) {
        char c = line[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && i < line.size()) c = line[i++];
        word += c;
      }
      if (!closed) {
        if (error) *error = "a quote is not closed";
        return std::nullopt;
      }
    }
    words.push_back(std::move(word));
  }
  return words;
}

bool SplitAssignment(const std::string& word, std::string& name, std::string& value) {
  size_t eq = word.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  name = word.substr(0, eq);
  value = word.substr(eq + 1);
  return true;
}

}  // namespace client
