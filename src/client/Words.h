// Command lines of the mail client, split much as a shell splits the same words in double
// quotes, so that a script line means what it means on the command line:
//   - words are split at blanks (spaces and tabs);
//   - "..." and '...' hold blanks; a word may mix quoted and plain pieces (Subject="two words");
//   - outside quotes \" \' and \\ are a quote or a backslash, inside double quotes \" and \\;
//     a backslash before anything else stays as it is ("Body=C:\temp\new" keeps its
//     backslashes);
//   - inside single quotes every character stays as it is;
//   - a lone ; (not quoted) ends a command, so one line may hold several.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace client {

// The commands of a line, each its words; commands without words are left out. nullopt (and
// *error) for a quote left open.
std::optional<std::vector<std::vector<std::string>>> SplitCommands(const std::string& line, std::string* error);

// "NAME=VALUE" split at the first '='; false when the word has none or the name is empty.
bool SplitAssignment(const std::string& word, std::string& name, std::string& value);

}  // namespace client
