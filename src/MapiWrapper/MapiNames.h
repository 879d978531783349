// Text forms of MAPI values and the name tables of property tags and error codes. Every
// function returns its own string, so callers on different threads never share a buffer.
#pragma once

#include <string>

#include "platform/com/dispatch.h"
#include "platform/mapi/mapidefs.h"

struct PropTagName {
  const char* name;
  ULONG tag;
};
// The published PR_ names, sorted by name without regard to case ("_" before letters) and
// ended by a row whose tag is 0. Names that share a tag are found in this order.
extern const PropTagName g_propTagNames[];

struct ErrorName {
  LONG code;
  const char* name;
};
// MAPI errors and warnings, then Winsock errors (their plain numbers); ended by a null name.
extern const ErrorName g_errorNames[];

// The name of the first row with tag, else the tag in lower-case hexadecimal.
std::string GetPropTagName(ULONG tag);
// "" for 0; the table's name; else the system's message text; else "Unknown Error %x".
std::string GetErrorName(LONG code);
std::string GetErrorText(LONG code);
// A failure for people to read: its name and code ("MAPI_E_NO_ACCESS (0x80070005)", MAPI's
// names for the system's codes it uses as its own first), else the code alone.
std::string GetErrorWords(LONG code);

// Fills out (VT_EMPTY first) with the variant form of value.
void PropValueToVariant(const SPropValue* value, VARIANT* out);

// Two upper-case hexadecimal digits a byte.
std::string BinToHexString(ULONG cb, const BYTE* bytes);
// The bytes themselves when every one is printable, else BinToHexString; "" for none.
std::string BinToDisplayString(ULONG cb, const BYTE* bytes);
// Reads XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX (digits in either case, no braces). False, and
// out unchanged, for any other text.
bool GuidFromString(const std::string& text, GUID& out);
// 1 and out unchanged when value is not PT_SYSTIME; else out = "YYYY-MM-DDTHH:MM:SSZ" of the
// UTC time and 0.
int FileTimeToText(const SPropValue* value, std::string& out);
// 1 for a null text; else reads "%d-%02d-%02dT%02d:%02d:%02dZ" (absent fields 0) and sets
// value's FILETIME when the date is valid, leaving it otherwise; 0.
int TextToFileTime(const char* text, SPropValue* value);
