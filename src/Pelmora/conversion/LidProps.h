// Named properties addressed by property set and numeric id (MNID_ID), resolved with
// MAPI_CREATE so that a name the store does not know yet is registered. The readers report a
// failure by their result; the setters swallow it.
#pragma once

#include <string>

#include "MapiWrapper/MapiPtrs.h"
#include "Pelmora/conversion/PropertySets.h"
#include "platform/com/guid.h"

// The PT_LONG value into value; false (value untouched) when it cannot be read.
bool GetLidLongProp(const CGenMapiPropPtr& message, const GUID& set, LONG id, LONG& value);
// The PT_STRING8 value; false and an empty text when it cannot be read.
bool TryGetLidStringProp(const CGenMapiPropPtr& message, const GUID& set, LONG id, std::string& text);

void SetLidStringProp(CGenMapiPropPtr& message, const GUID& set, LONG id, const char* text);
void SetLidLongProp(CGenMapiPropPtr& message, const GUID& set, LONG id, LONG value);
void SetLidBoolProp(CGenMapiPropPtr& message, const GUID& set, LONG id, bool value);
