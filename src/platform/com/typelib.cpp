/*
 * Finds methods and interfaces in the static type-library tables by linear scan, with names
 * compared ignoring ASCII case only.
 */
#include "platform/com/typelib.h"
#include "platform/win/ascii.h"

namespace {
char16_t AsciiLower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }
}  // namespace

// Walks oleName to its terminator and fails early on a longer or differing name. At the end the
// lengths must match, so L"Name" equals "NAME" but L"Na" against "Name" fails on the last line.
bool OleNameEquals(const OLECHAR* oleName, std::string_view asciiName) {
  if (!oleName) return false;
  size_t i = 0;
  for (; oleName[i]; ++i) {
    if (i >= asciiName.size()) return false;
    if (AsciiLower(oleName[i]) != static_cast<char16_t>(static_cast<unsigned char>(AsciiLower(asciiName[i]))))
      return false;
  }
  return i == asciiName.size();
}

// The scan stops at the first method with this DISPID.
const MethodDesc* InterfaceDesc::FindMethod(DISPID id) const {
  for (const auto& m : methods) {
    if (m.dispid == id) return &m;
  }
  return nullptr;
}

const MethodDesc* InterfaceDesc::FindMethod(std::string_view n) const {
  for (const auto& m : methods) {
    if (AsciiEqualNoCase(m.name, n)) return &m;
  }
  return nullptr;
}

// Entries that are null or have a null iid are skipped rather than dereferenced.
const InterfaceDesc* TypeLibDesc::FindInterface(REFIID iid) const {
  for (const auto* itf : interfaces) {
    if (itf && itf->iid && IsEqualGUID(*itf->iid, iid)) return itf;
  }
  return nullptr;
}
