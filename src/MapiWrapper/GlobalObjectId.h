// The global object ID of a calendar item (PidLidGlobalObjectId, PSETID_Meeting 0x0003, and its
// clean form PidLidCleanGlobalObjectId, 0x0023): the identity of a meeting across the copies
// its organizer and attendees keep, and the source of the iCalendar UID of its requests.
//
// Layout, all numbers little-endian: 16 bytes of class ID (04 00 00 00 82 00 E0 00 74 C5 B7 10
// 1A 82 E0 08); the instance date (year high, year low, month, day; zeros for the series and in
// the clean form); the creation time (FILETIME); 8 reserved zero bytes; the size of the data;
// the data. A mail client's own IDs carry 16 random bytes of data; an ID made from an
// iCalendar UID that is none of these carries "vCal-Uid", 01 00 00 00, the UID and a zero byte.
#pragma once

#include <string>

#include "platform/win/wintypes.h"

// A new ID as a mail client makes it for an item created at that time.
std::string NewGlobalObjectId(const FILETIME& created);
// The ID with its instance date cleared.
std::string CleanGlobalObjectId(std::string id);
// The (clean) ID of an iCalendar UID: the ID itself when the UID is one in hexadecimal, else
// the UID wrapped; "" for an empty UID.
std::string GlobalObjectIdOfUid(const std::string& uid);
// The iCalendar UID of an ID: the UID it wraps, else its clean form in upper-case
// hexadecimal (any other bytes in hexadecimal as they are).
std::string UidOfGlobalObjectId(const std::string& id);
// Whether the bytes have the layout above, data and all.
bool IsGlobalObjectId(const std::string& id);
