// Meeting requests and responses as iCalendar text (one VEVENT), for the body of a meeting
// message that is sent by SMTP: "text/calendar;METHOD=<method>;charset=\"UTF-8\"".
//
// All times are UTC. A recurring meeting carries its rule and the deleted occurrences; the
// series repeats at DTSTART's UTC time, so UNTIL and EXDATE name the instances of that rule
// on the local days the item gives.
#pragma once

#include <cstddef>
#include <string>

#include "MapiWrapper/MapiPtrs.h"

// The iCalendar text of a meeting request ("IPM.Schedule.Meeting.Request", method REQUEST)
// or response ("IPM.Schedule.Meeting.Resp.Pos/Neg/Tent", method REPLY), lines ended by CR LF;
// "" (method unchanged) for any other class, a meeting without start or end, or an item that
// cannot be read.
std::string BuildMeetingICalendar(const IMessagePtr& message, std::string& method);

// Escapes a UTF-8 text as an iCalendar TEXT value in place ("\" "," ";" and line ends; other
// control characters but tab are left out). True when the text changed.
bool EscapeICalText(std::string& text);

// The text folded into lines of at most 76 bytes, continuation lines starting with one
// blank, never inside a UTF-8 sequence; used is what the line already holds (the property
// name and colon). The result never ends with a fold.
std::string FoldICalLine(const std::string& text, size_t used);
