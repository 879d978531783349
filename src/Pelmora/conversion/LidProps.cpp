/*
 * Reads and writes named properties that are given by a property set and a numeric id. Each call
 * first resolves the tag through LidTag with MAPI_CREATE, where any CMAPIException becomes tag 0.
 * It then reads or writes the value, and neither step throws to the caller: a reader returns
 * false, and a setter does nothing.
 */
#include "Pelmora/conversion/LidProps.h"

namespace {

// The tag of the named property, or 0 when it cannot be resolved.
ULONG LidTag(const CGenMapiPropPtr& message, const GUID& set, LONG id, ULONG type) {
  try {
    return message.GetIDFromName(&set, id, type, MAPI_CREATE);
  } catch (const CMAPIException&) {
    return 0;
  }
}

}  // namespace

bool GetLidLongProp(const CGenMapiPropPtr& message, const GUID& set, LONG id, LONG& value) {
  ULONG tag = LidTag(message, set, id, PT_LONG);
  if (tag == 0) return false;
  try {
    // value is assigned only when GetLongProp returns, so a throw leaves the caller's value as it
    // was.
    value = message.GetLongProp(tag);
    return true;
  } catch (const CMAPIException&) {
    return false;
  }
}

bool TryGetLidStringProp(const CGenMapiPropPtr& message, const GUID& set, LONG id, std::string& text) {
  // The text is cleared first, so a failed lookup or read leaves it empty.
  text.clear();
  ULONG tag = LidTag(message, set, id, PT_STRING8);
  return tag != 0 && message.TryGetStringProp(tag, text);
}

void SetLidStringProp(CGenMapiPropPtr& message, const GUID& set, LONG id, const char* text) {
  ULONG tag = LidTag(message, set, id, PT_STRING8);
  if (tag == 0) return;
  try {
    message.SetStringProp(tag, text);
  } catch (const CMAPIException&) {
  }
}

void SetLidLongProp(CGenMapiPropPtr& message, const GUID& set, LONG id, LONG value) {
  ULONG tag = LidTag(message, set, id, PT_LONG);
  if (tag == 0) return;
  try {
    message.SetProp(tag, value);
  } catch (const CMAPIException&) {
  }
}

void SetLidBoolProp(CGenMapiPropPtr& message, const GUID& set, LONG id, bool value) {
  ULONG tag = LidTag(message, set, id, PT_BOOLEAN);
  if (tag == 0) return;
  try {
    message.SetProp(tag, value);
  } catch (const CMAPIException&) {
  }
}
