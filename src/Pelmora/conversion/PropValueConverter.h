// Property values of one groupware item as element texts of its Kolab XML document. The field
// table gives each field's property and value type; the type picks the text form:
//
//   PT_BOOLEAN    "1" / "0"; storing, a number above 0 is true
//   PT_LONG       "%ld"
//   PT_DOUBLE     the value times 100, to the nearest whole number (0.29 reads 29, 12.345 reads
//                 1235; "1234" stores 12.34): a number stored and read again is the same number
//   PT_STRING8    the 8-bit text as stored
//   PT_UNICODE    the wide text as UTF-8
//   PT_SYSTIME    UTC "YYYY-MM-DDTHH:MM:SSZ"; storing, a 10-character text is that day 00:00 UTC
//   PT_BINARY     upper-case hexadecimal
//   PT_MY_BINARY  the bytes themselves when all are printable, else hexadecimal
//   PT_MV_LONG    each number followed by one blank; PT_MV_BINARY the same with hexadecimal
//   PT_MV_STRING8 each text followed by ";"; PT_MV_UNICODE the same in UTF-8
//   PT_DATE       the local calendar date "YYYY-MM-DD" of the stored UTC time; storing, the
//                 moment that local day begins
//   PT_CUSTOM     "CalStart" / "CalEnd" of an appointment: the date form when the all-day flag
//                 is set (of the end, the last day: the end is where the day after it begins),
//                 else the PT_SYSTIME form
//   PT_APPEND     storing only: the text after what is stored, joined by ";"
//
// A missing property reads as the empty text. The class is the base of the Kolab XML
// converter and is not used on its own; a converter belongs to one thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "MapiWrapper/MapiPtrs.h"
#include "Pelmora/conversion/FieldTable.h"

class CPropValueConverter {
 public:
  CPropValueConverter() = default;
  explicit CPropValueConverter(CFieldTable* table) : fieldTable(table) {}
  CPropValueConverter(const CPropValueConverter&) = delete;
  CPropValueConverter& operator=(const CPropValueConverter&) = delete;
  virtual ~CPropValueConverter() = default;

  virtual std::string GetBoolText(const CFieldDef& def);
  virtual std::string GetMvLongText(const CFieldDef& def);
  virtual std::string GetMvStringText(const CFieldDef& def);
  virtual std::string GetLongText(const CFieldDef& def);
  virtual std::string GetSysTimeText(const CFieldDef& def);
  virtual std::string GetStringText(const CFieldDef& def);
  virtual std::string GetDoubleText(const CFieldDef& def);
  virtual std::string GetBinaryText(const CFieldDef& def);
  virtual std::string GetRawBinaryText(const CFieldDef& def);
  virtual std::string GetMvBinaryText(const CFieldDef& def);
  virtual std::string GetDateText(const CFieldDef& def);
  virtual std::string GetEndDateText(const CFieldDef& def);
  virtual std::string GetCalendarText(const CFieldDef& def);
  virtual int SetBoolText(const CFieldDef& def, const std::string& text);
  virtual int SetMvLongText(const CFieldDef& def, const std::string& text);
  virtual int SetMvStringText(const CFieldDef& def, const std::string& text);
  virtual int SetLongText(const CFieldDef& def, const std::string& text);
  virtual int SetSysTimeText(const CFieldDef& def, const std::string& text);
  virtual int SetStringText(const CFieldDef& def, const std::string& text);
  virtual int SetDoubleText(const CFieldDef& def, const std::string& text);
  virtual int SetBinaryText(const CFieldDef& def, const std::string& text);
  virtual int SetAppendText(const CFieldDef& def, const std::string& text);
  virtual int SetRawBinaryText(const CFieldDef& def, const std::string& text);
  virtual int SetMvBinaryText(const CFieldDef& def, const std::string& text);
  virtual int SetDateText(const CFieldDef& def, const std::string& text);
  virtual int SetEndDateText(const CFieldDef& def, const std::string& text);
  virtual int SetCalendarText(const CFieldDef& def, const std::string& text);
  // Wide text, carried as UTF-8 so that no character is lost on the way.
  virtual std::string GetUnicodeText(const CFieldDef& def);
  virtual std::string GetMvUnicodeText(const CFieldDef& def);
  virtual int SetUnicodeText(const CFieldDef& def, const std::string& text);
  virtual int SetMvUnicodeText(const CFieldDef& def, const std::string& text);

  // The text of a field by its type; "" for a type without a text form (PT_APPEND too).
  virtual std::string GetText(const CFieldDef& def);
  // Stores a text by the field's type; a type without a text form stores nothing and
  // answers nonzero. The PT_BOOLEAN and PT_LONG writers throw CMAPIException on failure.
  virtual int SetValue(const CFieldDef& def, const std::string& text);

  // The groupware kind of the item's PR_MESSAGE_CLASS, "" when it has none of the five.
  std::string MessageClassToKind();
  // Writes PR_MESSAGE_CLASS for the kind; a failed write is swallowed.
  void SetMessageClass(const std::string& kind);

 protected:
  IMAPIPropPtr mapiProp;
  CFieldTable* fieldTable = nullptr;

 private:
  // The all-day flag of an appointment: its tag, created when new; 0 when a read-only item
  // does not know it.
  ULONG AllDayTag();
  int SetDate(const CFieldDef& def, const std::string& text, bool endDate);
  std::string GetDate(const CFieldDef& def, bool endDate);
};

// "contact" IPM.Contact, "event" IPM.Appointment, "journal" IPM.Activity, "note"
// IPM.StickyNote, "task" IPM.Task, compared without regard to case on the whole text.
// "IPM.Note" for any other kind; "" for any other class.
std::string KindToMessageClass(std::string_view kind);
std::string MessageClassToKind(std::string_view messageClass);

// The UTC time of a local wall-clock time, by the zone's rules for that local time; 1 on
// success, 0 when it cannot be converted.
int LocalDateToUtc(const SYSTEMTIME& local, SYSTEMTIME& utc);

// A logon's field table: "fields.ini" of the install folder ("InstallPath") loaded, its named
// properties resolved on prop. Null without an install path; an empty table when the file
// cannot be read. A string name that cannot be looked up throws CMAPIException.
std::unique_ptr<CFieldTable> CreateFieldTable(const CGenMapiPropPtr& prop);
// Frees a logon's table and empties its slot; nothing for an empty slot.
void DeleteFieldTable(std::unique_ptr<CFieldTable>& table);
