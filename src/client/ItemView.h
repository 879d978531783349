// What show prints of an item: a groupware item's fields by the names of fields.ini and its
// recurrence in words, or every property it has (once each, by PR_ name or tag).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/com/comptr.h"
#include "platform/mapi/mapidefs.h"

namespace client {

class ItemFields;
struct ItemField;

// The fields.ini section of a message class ("contact" for IPM.Contact...); "" for mail and
// every other class.
std::string FieldSectionOf(const std::string& messageClass);

// The fields of a kind (a section of fields.ini): its section's, then those it shares with a
// kind that fields.ini lists them under (a task has a location as an appointment has).
std::vector<std::string> KindFields(const ItemFields& fields, const std::string& section);

// "Name: value" for each field of the common section and of the item's kind that it has, then
// for an appointment or task "Recurrence: ..." when it recurs, "Organizer: ..." and an
// "Attendee: NAME <ADDRESS>, ROLE, ANSWER" for each person it names.
std::vector<std::string> FieldLines(IMessage* item, const std::string& section, const ItemFields& fields);

// "PR_NAME = value" for every property the object has, each once, texts in their wide form;
// secrets (MAPI's secure range) hidden.
std::vector<std::string> PropertyLines(IMAPIProp* obj);

// A field's value as new and set take it: the word of a value of a scale, times in the local zone
// with its offset, dates as dates (of an all-day appointment, allDay, its start and end too).
std::string FieldValueText(const SPropValue& v, const ItemField& field, bool allDay = false);

// A mail's text (PR_BODY) read from its stream a piece at a time, as UTF-8, in the form the store
// keeps it (8-bit in the ANSI code page, or UTF-16): a large text is never held whole. It ends at
// its first zero character, as the text read as a value does.
class BodyText {
 public:
  explicit BodyText(IMessage* msg);
  // The next piece, empty at the end.
  std::string Next();
  // Whether some of the text is still to be read.
  bool More() const { return stream_ && !ended_; }
  // Characters read so far, and of the whole text.
  std::uint64_t Done() const { return read_ / unit_; }
  std::uint64_t Length() const { return size_ / unit_; }

 private:
  ComPtr<IStream> stream_;
  std::uint64_t unit_ = 1;  // bytes of a character as kept (2 for UTF-16)
  std::uint64_t size_ = 0, read_ = 0;
  std::string carry_;  // bytes of a UTF-16 character not read whole yet
  bool ended_ = false;
};

}  // namespace client
