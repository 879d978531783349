// Command lines of the mail client: words split on blanks; a word in double quotes may hold
// blanks, and a backslash in it keeps the next character (\" and \\).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace client {

// The words of a line; nullopt (and *error) for a quote left open.
std::optional<std::vector<std::string>> SplitWords(const std::string& line, std::string* error);

// "NAME=VALUE" split at the first '='; false when the word has none or the name is empty.
bool SplitAssignment(const std::string& word, std::string& name, std::string& value);

}  // namespace client
