// The IMAP date-time ("17-Jul-1996 02:44:25 -0700") of INTERNALDATE and of APPEND.
#pragma once

#include <optional>
#include <string>
#include <string_view>

struct ImapDateTime {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int zone = 0;  // minutes east of UTC
};

// Reads the form as servers send it: spaces before each part, a day of one or two digits, a
// month name in any case; what follows the zone is ignored. None for a text outside the form
// or a value out of range (years 1970 to 2100, zones up to twelve hours).
std::optional<ImapDateTime> ParseImapDateTime(std::string_view text);

// The form with a space-padded day, each value first clamped into its range (a server refuses
// the whole APPEND over one field out of range).
std::string FormatImapDateTime(ImapDateTime value);
