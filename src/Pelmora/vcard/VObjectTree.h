// vCard objects as trees of libical's versit object layer (VObject): each property has a name,
// a wide text value and child properties; the parameters of a property (HOME, FAX, PREF ...)
// and the parts of the structured properties N, ADR and ORG are child properties.
//
// The layer keeps the names of all objects in one process-wide string table without a lock of
// its own, so every object is made and destroyed through the functions here, which hold one.
// Reading a tree (names, values, children) needs no lock.
#pragma once

#include <libical/vobject.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct VObjectDeleter {
  void operator()(VObject* object) const;
};
// Owns a whole tree: destroying it frees the object, its children and their values.
using VObjectPtr = std::unique_ptr<VObject, VObjectDeleter>;

VObjectPtr NewVObject(const char* name);
// A child without a value (a parameter such as HOME, or a part left empty).
VObject* AddVProp(VObject* parent, const char* name);
// A child with a wide text value.
VObject* AddVProp(VObject* parent, const char* name, std::wstring_view value);
// A child with a narrow value, as the layer keeps parameters with values (CHARSET=...).
VObject* AddVParam(VObject* parent, const char* name, const char* value);

// Reads every vCard of a text (versions 2.1, 3.0 and 4.0). Folded lines are joined as each
// version folds them, quoted-printable values decoded, values converted from their CHARSET
// (without one: UTF-8 when the bytes are valid UTF-8, else Windows-1252), and the 3.0 escapes
// resolved. Each TYPE value (TYPE=HOME,FAX) becomes a parameter child of its own (HOME, FAX),
// as vCard 2.1 writes them; group prefixes (item1.) are dropped. Property and parameter names
// are upper case; a vCard nested in another (AGENT) is skipped. Lines outside a vCard and
// lines without a colon are ignored.
std::vector<VObjectPtr> ParseVCardText(std::string_view text);
