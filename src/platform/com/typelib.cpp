#include "platform/com/typelib.h"

namespace {
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }
}  // namespace

bool OleNameEquals(const OLECHAR* oleName, std::string_view asciiName) {
  if (!oleName) return false;
  size_t i = 0;
  for (; oleName[i]; ++i) {
    if (i >= asciiName.size()) return false;
    if (Lower(oleName[i]) != static_cast<char16_t>(static_cast<unsigned char>(Lower(asciiName[i])))) return false;
  }
  return i == asciiName.size();
}

const MethodDesc* InterfaceDesc::FindMethod(DISPID id) const {
  for (const auto& m : methods) {
    if (m.dispid == id) return &m;
  }
  return nullptr;
}

const MethodDesc* InterfaceDesc::FindMethod(std::string_view n) const {
  for (const auto& m : methods) {
    std::string_view mn(m.name);
    if (mn.size() != n.size()) continue;
    bool same = true;
    for (size_t i = 0; i < n.size() && same; ++i) same = Lower(mn[i]) == Lower(n[i]);
    if (same) return &m;
  }
  return nullptr;
}

const InterfaceDesc* TypeLibDesc::FindInterface(REFIID iid) const {
  for (const auto* itf : interfaces) {
    if (itf && itf->iid && IsEqualGUID(*itf->iid, iid)) return itf;
  }
  return nullptr;
}
