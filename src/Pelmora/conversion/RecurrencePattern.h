// The recurrence of an appointment or task: the in-memory record, and its codec to and from
// the item's recurrence properties and the recurrence blob (PidLidAppointmentRecur).
//
// The blob, all numbers little-endian, as written here:
//
//   0  ReaderVersion 0x3004, 2 WriterVersion 0x3004, 4 RecurFrequency (0x200A daily, 0x200B
//   weekly, 0x200C monthly, 0x200D yearly), 6 PatternType (0 day, 1 week, 2 month, 3 month
//   nth), 8 CalendarType 0, 10 FirstDateTime, 14 Period, 18 SlidingFlag 0, 22 the pattern's
//   own fields (none; the day mask; the day number; the day mask and the ordinal);
//   then EndType (0x2021 by date, 0x2022 by count, 0x2023 never), OccurrenceCount, FirstDOW 1,
//   DeletedInstanceCount and the deleted dates, ModifiedInstanceCount and the changed dates,
//   StartDate, EndDate, ReaderVersion2 0x3006, WriterVersion2 0x3006, StartTimeOffset,
//   EndTimeOffset, the 16-bit ExceptionCount, one ExceptionInfo per changed occurrence, and
//   two empty reserved blocks.
//
// Blob times are minutes since 1601-01-01 in local wall-clock time; the PT_SYSTIME properties
// are UTC. Months are counted with February at 28 days. Reading checks every count and length
// against the blob's size and refuses a blob that does not hold what it announces (the record
// is then left as it was); writing refuses a record whose blob cannot say what it holds.
#pragma once

#include <string>
#include <vector>

#include "MapiWrapper/MapiPtrs.h"
#include "platform/mapi/mapidefs.h"

constexpr LONG RECUR_DAILY = 1;
constexpr LONG RECUR_WEEKLY = 2;
constexpr LONG RECUR_MONTHLY = 3;
constexpr LONG RECUR_MONTHLY_NTH = 4;
constexpr LONG RECUR_YEARLY = 5;
constexpr LONG RECUR_YEARLY_NTH = 6;
constexpr LONG RECUR_YEARLY_NTH_WEEKENDDAY = 7;
constexpr LONG RECUR_YEARLY_NTH_WORKDAY = 8;

// Override flags of a changed occurrence: which fields it carries.
constexpr ULONG ARO_SUBJECT = 0x0001;
constexpr ULONG ARO_MEETINGTYPE = 0x0002;
constexpr ULONG ARO_REMINDERDELTA = 0x0004;
constexpr ULONG ARO_REMINDER = 0x0008;
constexpr ULONG ARO_LOCATION = 0x0010;
constexpr ULONG ARO_BUSYSTATUS = 0x0020;
constexpr ULONG ARO_ATTACHMENT = 0x0040;
constexpr ULONG ARO_SUBTYPE = 0x0080;
constexpr ULONG ARO_APPTCOLOR = 0x0100;

// One changed occurrence (an ExceptionInfo of the blob).
struct CRecurrenceException {
  ULONGLONG instanceDate = 0;  // FILETIME of its ModifiedInstanceDates entry
  ULONG startDateTime = 0;     // minutes since 1601
  ULONG endDateTime = 0;
  ULONG originalStartDate = 0;
  ULONG overrideFlags = 0;     // low 16 bits
  std::string subject;         // 8-bit
  ULONG reminderDelta = 0;
  ULONG reminderSet = 0;
  std::string location;        // 8-bit
  ULONG busyStatus = 0;
  ULONG subType = 0;
  // Carried so that another client's blob is written back whole.
  ULONG meetingType = 0;
  ULONG attachment = 0;
  ULONG appointmentColor = 0;
};

class CRecurrencePattern {
 public:
  LONG kind = 0;
  LONG textOrdinal = 0;  // DescribeRecurrence only: 0 by day number, 1 to 5 first to last
  bool isRecurring = false;
  LONG interval = 0;
  LONG occurrences = 0;
  LONG weekOfMonth = 0;
  LONG dayNumber = 0;
  LONG month = 0;  // 0 January to 11 December
  bool noEnd = false;
  bool endsByDate = false;
  std::vector<ULONGLONG> deletedDates;  // FILETIMEs of local midnights, in order
  std::vector<CRecurrenceException> exceptions;
  LONG deletedCount = 0;
  LONG exceptionCount = 0;
  ULONG periodMinutes = 0;
  SYSTEMTIME rangeEnd{};
  SYSTEMTIME clipStart{};
  SYSTEMTIME clipEnd{};
  SYSTEMTIME startWhole{};
  SYSTEMTIME endWhole{};
  SYSTEMTIME start{};
  SYSTEMTIME end{};
  SYSTEMTIME reminderTime{};
  ULONG days = 0;  // 0x01 Sunday ... 0x40 Saturday

  // Back to a new record's state, the two lists kept.
  void Reset();

  // Fills the record from the item. Throws CMAPIException when a name cannot be resolved,
  // the blob of a recurring item cannot be read, or the blob is malformed
  // (MAPI_E_CORRUPT_DATA; the pattern fields are then left as they were).
  void ReadRecurrenceProps(const CGenMapiPropPtr& message);
  // Writes the record to the item. Throws CMAPIException when a name cannot be resolved,
  // PidLidRecurrenceType cannot be set, or the record has no valid blob (MAPI_E_INVALID_PARAMETER,
  // before anything is written).
  void WriteRecurrenceProps(CGenMapiPropPtr& message);
  // start, end and reminderTime from the item's times (UTC), each kept when missing.
  void ReadMessageTimes(const CGenMapiPropPtr& message);

  // The blob codec. ParseBlob reads a blob of the given PidLidRecurrenceType (1 to 4) into the
  // record and answers false, leaving the record as it was, for a malformed blob. BuildBlob
  // writes the record's blob (after PrepareTimesForWrite) and answers false for a record no
  // blob can hold (a month outside the year, a count or length beyond its field, a time
  // outside the blob's range).
  bool ParseBlob(const BYTE* data, size_t size, LONG recurrenceType);
  bool BuildBlob(std::vector<BYTE>& out);
  void PrepareTimesForWrite();
  // The span the series covers, for its clip end; at most the span of a series without end.
  LONGLONG EstimatedSpanMinutes() const;

  // Day 1 to 366 of the year (day 366 is December 31): month and day of the month. False,
  // with nothing changed, for any other day.
  bool SetDayOfYear(int n);
  void AddDays(ULONG mask) { days |= mask & 0x7F; }
  void AddDay(int index) {
    if (index >= 0 && index <= 6) days |= 1u << index;
  }
  void AddWeekdays() { days |= 0x3E; }
  void AddWeekendDays() { days |= 0x41; }
  void AddAllDays() { days |= 0x7F; }
  bool IsWeekdaysOnly() const { return Days() == 0x3E; }
  bool IsEveryDay() const { return Days() == 0x7F; }
  bool IsWeekendOnly() const { return Days() == 0x41; }
  ULONG Days() const { return days & 0x7F; }
  // EndType code 0x21 by date (with count), 0x22 by count, 0x23 never.
  void SetRange(ULONG endType, LONG value);

  std::string MonthName() const;
  std::string DayNameList() const;
  // The iCalendar BYDAY value: each day with the ordinal in front ("" for -1, "-1" for 5).
  std::string BuildByDayList(int ordinal) const;
  std::string DescribeRecurrence() const;
};
