// The queue program's localized texts (German 1031, English 1033, French 1036).
#pragma once

#include <string>

// 1031, 1033 or 1036, from the user's locale (LC_ALL, LC_MESSAGES, LANG); QUEUE_LANGUAGE
// (a language number) overrides it.
int QueueLanguage();

// The text of the string id in the given language; empty when that table has no such entry.
std::string QueueString(unsigned id, int language);
inline std::string QueueString(unsigned id) { return QueueString(id, QueueLanguage()); }

constexpr unsigned IDS_OUT_OF_DISKSPACE = 116;
