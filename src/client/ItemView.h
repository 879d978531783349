// What show prints of an item: a groupware item's fields by the names of fields.ini and its
// recurrence in words, or every property it has (once each, by PR_ name or tag).
#pragma once

#include <string>
#include <vector>

#include "platform/mapi/mapidefs.h"

namespace client {

class ItemFields;
struct ItemField;

// The fields.ini section of a message class ("contact" for IPM.Contact...); "" for mail and
// every other class.
std::string FieldSectionOf(const std::string& messageClass);

// "Name: value" for each field of the common section and of the item's own that it has, then
// "Recurrence: ..." for a recurring appointment or task.
std::vector<std::string> FieldLines(IMessage* item, const std::string& section, const ItemFields& fields);

// "PR_NAME = value" for every property the object has, each once, texts in their wide form;
// secrets (MAPI's secure range) hidden.
std::vector<std::string> PropertyLines(IMAPIProp* obj);

// A field's value as new and set take it.
std::string FieldValueText(const SPropValue& v, const ItemField& field);

}  // namespace client
