// What the mail client's commands share in reading their words: flags and options taken out
// of the arguments, counts of words, numbers, folder paths.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/mapi/mapidefs.h"

namespace client {

bool AllDigits(const std::string& s);
std::string UidHex(const MAPIUID& uid);

// "--flag" words out of a command's arguments.
bool TakeFlag(std::vector<std::string>& args, const std::string& flag);
// "--option VALUE" out of a command's arguments; UsageError when the value is missing.
std::optional<std::string> TakeOption(std::vector<std::string>& args, const std::string& option);
// UsageError unless there are min to max words: the usage, after the word left over when there are
// too many (a misspelt option first).
void NeedArgs(const std::vector<std::string>& a, size_t min, size_t max, const char* usage);
unsigned Seconds(const std::string& text);

// Folder paths use '/' between names; "\/" is a '/' inside a name.
std::vector<std::string> SplitPath(const std::string& path);
// A list of folder paths separated by ','; "\," is a ',' inside a path.
std::vector<std::string> SplitPathList(const std::string& list);

// "1 item", "2 items": a count with its noun in the number it takes.
std::string Counted(unsigned long long n, const char* one, const char* many);

// A size as a person reads it: "812 bytes", "76 KiB", "64.0 MiB", "2.3 GiB".
std::string SizeText(unsigned long long bytes);

// A name as an error message quotes it: long ones cut, so that a mistake shows, not a page.
std::string Quoted(const std::string& text);

}  // namespace client
