// Single properties of an item, read and written without throwing: the value held for the
// caller, and texts as UTF-8 whether the store keeps them wide or 8-bit.
#pragma once

#include <string>

#include "MapiWrapper/MapiHolders.h"
#include "platform/mapi/mapidefs.h"

// The property's value (HrGetOneProp); empty when it cannot be read.
CMapiBuffer ReadItemProp(IMAPIProp* item, ULONG tag);
// A text property as UTF-8 (PT_UNICODE, or PT_STRING8 in the ANSI code page); "" when missing.
std::string ReadItemText(IMAPIProp* item, ULONG tag);
// The type the store holds tag's property in (PT_UNICODE or PT_STRING8 for a text); PT_ERROR
// when it has none.
ULONG HeldType(IMAPIProp* item, ULONG tag);
// The plain body as UTF-8 whichever form the store holds it in: wide as it is; 8-bit in the
// charset of PR_INTERNET_CPID when the message has one (imports wrote it so), else in the
// ANSI code page. "" when missing.
std::string ReadBodyText(IMAPIProp* item);
// Stores UTF-8 text as wide text under tag's ID; the write's result.
HRESULT WriteItemText(IMAPIProp* item, ULONG tag, const std::string& utf8);
