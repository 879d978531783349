/*
 * Converts a recurring appointment between the fields of CRecurrencePattern and the item's named
 * properties: a binary recurrence blob, a recurring flag, a type number and seven PT_SYSTIME
 * times. Reading runs ReadRecurrenceProps, then ParseBlob, which decodes into a copy through the
 * bounds-checked BlobReader and takes the copy only when the whole blob decodes. Writing runs
 * WriteRecurrenceProps, which calls PrepareTimesForWrite to turn the times local and derive the
 * clip range, then BuildBlob. Only after the blob is built does it store the times, flag,
 * side-effects value, type and blob. Deleted dates and exceptions are held as 100-ns ticks in the
 * object and as minutes in the blob. Helpers describe the pattern in words or as iCalendar BYDAY
 * lists.
 */
#include "Pelmora/conversion/RecurrencePattern.h"

#include <cstdio>
#include <cstring>
#include <limits>

#include "Pelmora/conversion/PropertySets.h"
#include "platform/mapi/mapiutil.h"
#include "platform/win/time.h"

namespace {

// A non-leap month table. Month offsets in the blob count days from January by this table, so
// February always has 28 days here.
constexpr int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
constexpr int kYearDays = 365;
// One minute in FILETIME ticks of 100 ns: 60 × 10^7.
constexpr std::int64_t kTicksPerMinute = 600000000LL;
constexpr std::int64_t kTicksPerDay = 1440 * kTicksPerMinute;
constexpr ULONG kNeverEnds = 0x5AE980DF;  // 4500-12-31 23:59
// The cap in minutes for EstimatedSpanMinutes, and also its answer when occurrences is 0.
constexpr LONGLONG kEndlessSpan = 107136000;  // 74,400 days

// Appointment set
constexpr LONG kRecurBlob = 0x8216;
constexpr LONG kRecurring = 0x8223;
constexpr LONG kRecurrenceType = 0x8231;
constexpr LONG kRecurrencePattern = 0x8232;
constexpr LONG kClipStart = 0x8235;
constexpr LONG kClipEnd = 0x8236;
constexpr LONG kStartWhole = 0x820D;
constexpr LONG kEndWhole = 0x820E;
// Common set
constexpr LONG kCommonStart = 0x8516;
constexpr LONG kCommonEnd = 0x8517;
constexpr LONG kReminderTime = 0x8502;
constexpr LONG kSideEffects = 0x8510;
// Stored in the side-effects property on every write, whether the item recurs or not.
constexpr LONG kSideEffectsValue = 369;

// Thrown by BlobReader on any read past the end. Only ParseBlob catches it, and it then answers
// false.
struct Malformed {};

// A cursor that refuses to move past the blob's end.
class BlobReader {
 public:
  BlobReader(const BYTE* data, size_t size) : data_(data), size_(size) {}
  // Seeking to the very end is allowed, leaving Left() at 0; only a position beyond the end
  // throws.
  void Seek(size_t at) {
    if (at > size_) throw Malformed{};
    pos_ = at;
  }
  size_t Left() const { return size_ - pos_; }
  // Comparing n with Left(), rather than pos_ + n with size_, keeps a huge n from wrapping around.
  const BYTE* Take(size_t n) {
    if (n > Left()) throw Malformed{};
    const BYTE* p = data_ + pos_;
    pos_ += n;
    return p;
  }
  // Little-endian, as the blob stores all its numbers.
  WORD U16() {
    const BYTE* p = Take(2);
    return static_cast<WORD>(p[0] | p[1] << 8);
  }
  ULONG U32() {
    const BYTE* p = Take(4);
    return static_cast<ULONG>(p[0]) | static_cast<ULONG>(p[1]) << 8 | static_cast<ULONG>(p[2]) << 16 |
           static_cast<ULONG>(p[3]) << 24;
  }
  // Reads at an absolute offset and puts the cursor back, so ParseBlob can peek at header fields
  // before it seeks to the tail.
  ULONG U32At(size_t at) {
    size_t keep = pos_;
    Seek(at);
    ULONG v = U32();
    pos_ = keep;
    return v;
  }
  // n bytes of 8-bit text, kept up to the first zero byte.
  std::string Text(size_t n) {
    const BYTE* p = Take(n);
    size_t len = 0;
    while (len < n && p[len]) ++len;
    return std::string(reinterpret_cast<const char*>(p), len);
  }
  // A count of entries of entrySize bytes each that the rest of the blob must hold.
  ULONG Count(size_t entrySize) {
    // Dividing Left() instead of multiplying n keeps a large count from overflowing. For example,
    // 8 bytes left with entrySize 4 allow at most 2 entries.
    ULONG n = U32();
    if (n > Left() / entrySize) throw Malformed{};
    return n;
  }

 private:
  const BYTE* data_;
  size_t size_;
  size_t pos_ = 0;
};

class BlobWriter {
 public:
  // Empties the target first, so every writer builds its blob from nothing.
  explicit BlobWriter(std::vector<BYTE>& out) : out_(out) { out_.clear(); }
  void U16(ULONG v) {
    out_.push_back(static_cast<BYTE>(v));
    out_.push_back(static_cast<BYTE>(v >> 8));
  }
  void U32(ULONG v) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<BYTE>(v >> (8 * i)));
  }
  void Bytes(const std::string& s) { out_.insert(out_.end(), s.begin(), s.end()); }

 private:
  std::vector<BYTE>& out_;
};

// Turns minutes since 1601 into a UTC SYSTEMTIME; a failed conversion leaves it all zero.
SYSTEMTIME FromMinutes(ULONG minutes) {
  FILETIME ft = TicksToFileTime(static_cast<std::int64_t>(minutes) * kTicksPerMinute);
  SYSTEMTIME st{};
  FileTimeToSystemTime(&ft, &st);
  return st;
}

// Minutes since 1601 of a time; false when it is no valid time or beyond the blob's range.
bool ToMinutes(const SYSTEMTIME& st, ULONG& minutes) {
  FILETIME ft{};
  if (!SystemTimeToFileTime(&st, &ft)) return false;
  std::int64_t m = FileTimeToTicks(ft) / kTicksPerMinute;
  if (m < 0 || m > std::numeric_limits<ULONG>::max()) return false;
  minutes = static_cast<ULONG>(m);
  return true;
}

// Drops the seconds. Answers false above ULONG's range, which the blob's 32-bit fields cannot
// hold.
bool TicksToMinutes(ULONGLONG ticks, ULONG& minutes) {
  ULONGLONG m = ticks / static_cast<ULONGLONG>(kTicksPerMinute);
  if (m > std::numeric_limits<ULONG>::max()) return false;
  minutes = static_cast<ULONG>(m);
  return true;
}

// Days of the first count months of the month table, starting over after December.
LONGLONG MonthTableDays(LONGLONG count) {
  // Example: count 14 gives one year of 365 days plus January's 31 and February's 28, which is
  // 424.
  LONGLONG total = count / 12 * kYearDays;
  for (LONGLONG k = 0; k < count % 12; ++k) total += kMonthDays[k];
  return total;
}

// The remainder always falls in 0 to n-1 for positive n. For example Mod(-1, 12) is 11, where %
// alone gives -1.
LONGLONG Mod(LONGLONG a, LONGLONG n) { return ((a % n) + n) % n; }

// A null zone means the current time zone. Answers false when the conversion fails.
bool LocalToUtc(const SYSTEMTIME& local, SYSTEMTIME& utc) {
  return TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc) != 0;
}

// The tag of a named property; 0 when the name is not mapped as this type.
ULONG Named(const CGenMapiPropPtr& msg, const GUID& set, LONG id, ULONG type, ULONG flags) {
  // When only reading, a lookup that throws counts as unmapped. With MAPI_CREATE the exception
  // reaches the caller.
  try {
    ULONG tag = msg.GetIDFromName(&set, id, type, flags);
    return PROP_TYPE(tag) == type ? tag : 0;
  } catch (const CMAPIException&) {
    if (flags & MAPI_CREATE) throw;
    return 0;
  }
}

// Leaves out as it was when the property is unmapped, missing, of another type or not convertible.
// The value it sets is UTC.
void ReadTime(const CGenMapiPropPtr& msg, const GUID& set, LONG id, SYSTEMTIME& out) {
  ULONG tag = Named(msg, set, id, PT_SYSTIME, 0);
  if (!tag) return;
  LPSPropValue v = nullptr;
  if (FAILED(HrGetOneProp(msg.GetMapiProp(), tag, &v))) return;
  SYSTEMTIME st{};
  if (PROP_TYPE(v->ulPropTag) == PT_SYSTIME && FileTimeToSystemTime(&v->Value.ft, &st)) out = st;
  MAPIFreeBuffer(v);
}

// Expects a local time, converts it to UTC and writes it. Any failure, including a lookup that
// throws, is dropped, so the remaining times in kTimes are still written.
void WriteTime(CGenMapiPropPtr& msg, const GUID& set, LONG id, const SYSTEMTIME& local) {
  try {
    ULONG tag = Named(msg, set, id, PT_SYSTIME, MAPI_CREATE);
    SYSTEMTIME utc{};
    SPropValue v{tag, 0, {}};
    if (tag && LocalToUtc(local, utc) && SystemTimeToFileTime(&utc, &v.Value.ft)) HrSetOneProp(msg.GetMapiProp(), &v);
  } catch (const CMAPIException&) {
  }
}

// Fields follow in a fixed order, each present only when its flag bit is set. A text carries two
// 16-bit lengths, and the second one, without the terminator, gives the number of bytes read.
void ReadException(BlobReader& r, CRecurrenceException& e) {
  e.startDateTime = r.U32();
  e.endDateTime = r.U32();
  e.originalStartDate = r.U32();
  e.overrideFlags = r.U16();
  if (e.overrideFlags & ARO_SUBJECT) {
    r.U16();  // the length with its terminator
    e.subject = r.Text(r.U16());
  }
  if (e.overrideFlags & ARO_MEETINGTYPE) e.meetingType = r.U32();
  if (e.overrideFlags & ARO_REMINDERDELTA) e.reminderDelta = r.U32();
  if (e.overrideFlags & ARO_REMINDER) e.reminderSet = r.U32();
  if (e.overrideFlags & ARO_LOCATION) {
    r.U16();
    e.location = r.Text(r.U16());
  }
  if (e.overrideFlags & ARO_BUSYSTATUS) e.busyStatus = r.U32();
  if (e.overrideFlags & ARO_ATTACHMENT) e.attachment = r.U32();
  if (e.overrideFlags & ARO_SUBTYPE) e.subType = r.U32();
  if (e.overrideFlags & ARO_APPTCOLOR) e.appointmentColor = r.U32();
}

bool WriteText(BlobWriter& w, const std::string& text) {
  // The length with its terminator must fit 16 bits as well.
  if (text.size() >= 0xFFFF) return false;
  // Mirrors ReadException: the length with terminator, the length without, then the bytes with no
  // terminator. For example, "ab" writes 3, 2, 'a', 'b'.
  w.U16(static_cast<ULONG>(text.size() + 1));
  w.U16(static_cast<ULONG>(text.size()));
  w.Bytes(text);
  return true;
}

// Only the low 16 bits of the flags are written, and the same bits choose which fields follow, so
// the blob never claims a field it lacks. Answers false when a text is too long.
bool WriteException(BlobWriter& w, const CRecurrenceException& e) {
  ULONG flags = e.overrideFlags & 0xFFFF;
  w.U32(e.startDateTime);
  w.U32(e.endDateTime);
  w.U32(e.originalStartDate);
  w.U16(flags);
  if ((flags & ARO_SUBJECT) && !WriteText(w, e.subject)) return false;
  if (flags & ARO_MEETINGTYPE) w.U32(e.meetingType);
  if (flags & ARO_REMINDERDELTA) w.U32(e.reminderDelta);
  if (flags & ARO_REMINDER) w.U32(e.reminderSet);
  if ((flags & ARO_LOCATION) && !WriteText(w, e.location)) return false;
  if (flags & ARO_BUSYSTATUS) w.U32(e.busyStatus);
  if (flags & ARO_ATTACHMENT) w.U32(e.attachment);
  if (flags & ARO_SUBTYPE) w.U32(e.subType);
  if (flags & ARO_APPTCOLOR) w.U32(e.appointmentColor);
  return true;
}

// The seven times of a recurring item, each kept in a PT_SYSTIME property (UTC).
struct TimeProp {
  const GUID* set;
  LONG id;
  // Pointer to the member that receives or supplies this time, so one loop serves both reading and
  // writing.
  SYSTEMTIME CRecurrencePattern::*field;
};
const TimeProp kTimes[] = {
    {&PSETID_Appointment, kClipStart, &CRecurrencePattern::clipStart},
    {&PSETID_Appointment, kClipEnd, &CRecurrencePattern::clipEnd},
    {&PSETID_Appointment, kStartWhole, &CRecurrencePattern::startWhole},
    {&PSETID_Appointment, kEndWhole, &CRecurrencePattern::endWhole},
    {&PSETID_Common, kCommonStart, &CRecurrencePattern::start},
    {&PSETID_Common, kCommonEnd, &CRecurrencePattern::end},
    {&PSETID_Common, kReminderTime, &CRecurrencePattern::reminderTime},
};

const char* const kMonthNames[12] = {"january", "february", "march",     "april",   "may",      "june",
                                     "july",    "august",   "september", "october", "november", "december"};
const char* const kDayNames[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
// Indexed like the day bits, bit 0 being Sunday, as in DayNameList and BuildByDayList.
const char* const kDayCodes[7] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};

}  // namespace

// Clears every other field but keeps the deleted dates and exceptions, which ParseBlob appends to.
void CRecurrencePattern::Reset() {
  auto keepDeleted = std::move(deletedDates);
  auto keepExceptions = std::move(exceptions);
  *this = CRecurrencePattern{};
  deletedDates = std::move(keepDeleted);
  exceptions = std::move(keepExceptions);
}

// --- Reading -----------------------------------------------------------------------------------

bool CRecurrencePattern::ParseBlob(const BYTE* data, size_t size, LONG recurrenceType) {
  // Decodes into a copy, so a blob that fails leaves this pattern untouched. Counts and lists are
  // added to what is already there.
  CRecurrencePattern r = *this;
  try {
    BlobReader b(data, size);
    // The 16-bit pattern type and the 16-bit calendar type at offset 8 are read as one number. v
    // equals 1 or 2 only when the calendar type is 0.
    ULONG v = b.U32At(6);  // PatternType with CalendarType
    ULONG firstDateTime = b.U32At(10);
    ULONG period = b.U32At(14);
    // tail is the offset just past the pattern-specific fields: 22 with none, 26 with one, 30 with
    // two, matching the layout that BuildBlob writes.
    size_t tail = 0;
    switch (recurrenceType) {
      // Pattern 1 under type 1 is the weekday form BuildBlob writes when IsWeekdaysOnly. Any other
      // pattern is daily, with the period in minutes; for example 2880 gives interval 2.
      case 1:
        if (v == 1) {
          r.kind = RECUR_WEEKLY;
          r.AddWeekdays();
          r.interval = 1;
          tail = 26;
        } else {
          r.kind = RECUR_DAILY;
          r.interval = static_cast<LONG>(period / 1440);
          tail = 22;
        }
        break;
      case 2:
        r.kind = RECUR_WEEKLY;
        r.interval = static_cast<LONG>(period);
        r.AddDays(b.U32At(22));
        tail = 26;
        break;
      case 3:
        r.interval = static_cast<LONG>(period);
        if (v == 2) {
          r.kind = RECUR_MONTHLY;
          r.dayNumber = static_cast<LONG>(b.U32At(22));
          r.weekOfMonth = 0;
          tail = 26;
        } else {
          r.kind = RECUR_MONTHLY_NTH;
          r.AddDays(b.U32At(22));
          r.weekOfMonth = static_cast<LONG>(b.U32At(26));
          tail = 30;
        }
        break;
      case 4: {
        if (v == 2) {
          r.kind = RECUR_YEARLY;
          r.dayNumber = static_cast<LONG>(b.U32At(22));
          tail = 26;
        } else {
          ULONG mask = b.U32At(22);
          LONG n = static_cast<LONG>(b.U32At(26));
          // Three masks stand for whole classes of days and become kinds of their own, taking the
          // number at offset 26 as dayNumber. Any other mask is an nth-weekday rule.
          if (mask == 0x3E) {
            r.kind = RECUR_YEARLY_NTH_WORKDAY;
            r.dayNumber = n;
          } else if (mask == 0x41) {
            r.kind = RECUR_YEARLY_NTH_WEEKENDDAY;
            r.dayNumber = n;
          } else if (mask == 0x7F) {
            r.kind = RECUR_YEARLY;
            r.dayNumber = n;
          } else {
            r.kind = RECUR_YEARLY_NTH;
            r.AddDays(mask);
            r.weekOfMonth = n;
          }
          tail = 30;
        }
        // The months from January that the first date's days fill; within one year.
        ULONG dayCount = firstDateTime / 1440;
        LONG m = 0;
        // Example: firstDateTime 44640 is 31 days. After January the sum reaches 31 and m is 1, so
        // the month is 1. A first date more than 334 days in throws Malformed.
        for (ULONG sum = 0; sum < dayCount; ++m) {
          if (m >= 11) throw Malformed{};
          sum += kMonthDays[m];
        }
        r.month = m;
        r.interval = 1;
        break;
      }
      default:
        return false;
    }
    // An interval of 0 repeats nothing; it is read as every period.
    if (r.interval < 1) r.interval = 1;

    // The range fields shared by all kinds start at the tail.
    b.Seek(tail);
    ULONG endType = b.U32();
    r.occurrences = static_cast<LONG>(b.U32());
    b.U32();  // FirstDOW
    ULONG deleted = b.Count(4);
    std::vector<ULONG> deletedMinutes(deleted);
    for (auto& d : deletedMinutes) d = b.U32();
    ULONG modified = b.Count(4);
    std::vector<ULONG> modifiedMinutes(modified);
    for (auto& d : modifiedMinutes) d = b.U32();
    ULONG startDate = b.U32();
    ULONG endDate = b.U32();
    b.U32();  // ReaderVersion2
    b.U32();  // WriterVersion2
    ULONG startOffset = b.U32();
    ULONG endOffset = b.U32();
    b.U16();  // ExceptionCount: ModifiedInstanceCount says how many follow
    // Each ExceptionInfo takes at least 14 bytes.
    if (modified > b.Left() / 14) throw Malformed{};
    std::vector<CRecurrenceException> changed(modified);
    for (ULONG k = 0; k < modified; ++k) {
      ReadException(b, changed[k]);
      // The blob's modified-instance minute becomes the exception's instanceDate in ticks, the
      // same unit as deletedDates. BuildBlob turns it back into minutes.
      changed[k].instanceDate = static_cast<ULONGLONG>(modifiedMinutes[k]) * kTicksPerMinute;
    }

    r.deletedCount += static_cast<LONG>(deleted);
    r.exceptionCount += static_cast<LONG>(modified);
    r.start = FromMinutes(startDate);
    // The day comes from the blob's start date and the clock time from its start offset. For
    // example, offset 570 gives 09:30.
    r.start.wHour = static_cast<WORD>(startOffset / 60);
    r.start.wMinute = static_cast<WORD>(startOffset % 60);
    r.end = FromMinutes(endDate);
    r.end.wHour = static_cast<WORD>(endOffset / 60);
    r.end.wMinute = static_cast<WORD>(endOffset % 60);
    // Compares only the low byte of the end type. The 0x2021 and 0x2023 that BuildBlob writes have
    // these low bytes, so a written blob reads back with the same end flags.
    r.noEnd = (endType & 0xFF) == 0x23;
    r.endsByDate = (endType & 0xFF) == 0x21;
    r.exceptions.insert(r.exceptions.end(), changed.begin(), changed.end());
    for (ULONG d : deletedMinutes) r.deletedDates.push_back(static_cast<ULONGLONG>(d) * kTicksPerMinute);
  } catch (const Malformed&) {
    return false;
  }
  *this = std::move(r);
  return true;
}

void CRecurrencePattern::ReadRecurrenceProps(const CGenMapiPropPtr& message) {
  // Tags are mapped, and created if missing, even on read. A lookup that fails throws from Named.
  ULONG blobTag = Named(message, PSETID_Appointment, kRecurBlob, PT_BINARY, MAPI_CREATE);
  ULONG recurringTag = Named(message, PSETID_Appointment, kRecurring, PT_BOOLEAN, MAPI_CREATE);
  ULONG typeTag = Named(message, PSETID_Appointment, kRecurrenceType, PT_LONG, MAPI_CREATE);
  ULONG patternTag = Named(message, PSETID_Appointment, kRecurrencePattern, PT_STRING8, MAPI_CREATE);

  // The times are read before the flag is checked, so they are filled even for an item that does
  // not recur.
  for (const auto& t : kTimes) ReadTime(message, *t.set, t.id, this->*t.field);

  bool flag = false;
  isRecurring = recurringTag && message.TryGetBoolProp(recurringTag, flag) && flag;
  if (!isRecurring) return;
  LONG type = typeTag ? message.GetLongPropNoThrow(typeTag) : 0;
  if (patternTag) (void)message.GetStringPropNoThrow(patternTag);
  CMapiBinary blob = message.GetBinaryProp(blobTag);
  // Type 0 clears the recurring flag. A type outside 1 to 4 keeps the flag and leaves the pattern
  // unparsed. A blob that fails to decode throws MAPI_E_CORRUPT_DATA.
  if (type == 0) {
    isRecurring = false;
    return;
  }
  if (type < 1 || type > 4) return;
  if (!ParseBlob(blob.lpb, blob.cb, type))
    throw CMAPIException(MAPI_E_CORRUPT_DATA, "CRecurrencePattern::ReadRecurrenceProps");
}

// Reads start and end from the appointment set's whole start and end ids, not the common ones, and
// reads no clip times.
void CRecurrencePattern::ReadMessageTimes(const CGenMapiPropPtr& message) {
  ReadTime(message, PSETID_Appointment, kStartWhole, start);
  ReadTime(message, PSETID_Appointment, kEndWhole, end);
  ReadTime(message, PSETID_Common, kReminderTime, reminderTime);
}

// --- Writing -----------------------------------------------------------------------------------

LONGLONG CRecurrencePattern::EstimatedSpanMinutes() const {
  // Example: weekly, interval 2, 5 occurrences gives 5 × 2 × 10080 = 100800 minutes. Monthly
  // counts 44640 minutes per period, and the other kinds count 535680 per occurrence whatever the
  // interval.
  if (occurrences == 0) return kEndlessSpan;
  LONGLONG n = occurrences < 0 ? 0 : occurrences;
  LONGLONG every = interval < 1 ? 1 : interval;
  LONGLONG span;
  switch (kind) {
    case RECUR_DAILY: span = n * every * 1440; break;
    case RECUR_WEEKLY: span = n * every * 10080; break;
    case RECUR_MONTHLY:
    case RECUR_MONTHLY_NTH: span = n * every * 44640; break;
    default: span = n * 535680; break;
  }
  return span < kEndlessSpan ? span : kEndlessSpan;
}

void CRecurrencePattern::PrepareTimesForWrite() {
  // Turns start, end and reminder from UTC into local time in place; a time that does not convert
  // stays as it was. BuildBlob and WriteTime then treat these fields as local.
  for (SYSTEMTIME* t : {&start, &end, &reminderTime}) {
    SYSTEMTIME local{};
    if (SystemTimeToTzSpecificLocalTime(nullptr, t, &local)) *t = local;
  }
  // The local midnight of the first day.
  clipStart = SYSTEMTIME{start.wYear, start.wMonth, 0, start.wDay, 0, 0, 0, 0};
  FILETIME ft{};
  if (SystemTimeToFileTime(&clipStart, &ft)) {
    // Whole calendar days on the local date: midnight stays midnight across clock changes.
    LONGLONG daysAhead = EstimatedSpanMinutes() / 1440 + 1;
    // Example: a span of 100800 minutes gives 70 + 1 = 71 days after clipStart.
    FILETIME later = TicksToFileTime(FileTimeToTicks(ft) + daysAhead * kTicksPerDay);
    SYSTEMTIME st{};
    if (FileTimeToSystemTime(&later, &st)) {
      st.wDayOfWeek = 0;
      clipEnd = st;
    }
  }
  startWhole = start;
  endWhole = end;
}

bool CRecurrencePattern::BuildBlob(std::vector<BYTE>& out) {
  // Raises the object's own interval to 1, so later text and counts use it too.
  if (interval < 1) interval = 1;
  ULONG frequency = 0, patternType = 0, firstDateTime = 0, period = 0;
  std::vector<ULONG> specific;
  periodMinutes = 0;
  switch (kind) {
    case RECUR_DAILY:
      frequency = 0x200A;
      if (IsWeekdaysOnly()) {
        patternType = 1;
        firstDateTime = 8640;
        period = 1;
        specific = {0x3E};
        periodMinutes = 1440;
      } else {
        // The period must fit the 32-bit field. An interval of 2982617 or more answers false.
        if (static_cast<LONGLONG>(interval) * 1440 > std::numeric_limits<ULONG>::max()) return false;
        // Example: interval 3 writes firstDateTime 2880 and period 4320.
        firstDateTime = static_cast<ULONG>((interval - 1) * 1440LL);
        period = static_cast<ULONG>(interval * 1440LL);
        periodMinutes = period;
      }
      break;
    case RECUR_WEEKLY: {
      // An interval of 426088 or more would overflow the period in minutes, so it answers false.
      if (static_cast<LONGLONG>(interval) * 10080 > std::numeric_limits<ULONG>::max()) return false;
      frequency = 0x200B;
      patternType = 1;
      period = static_cast<ULONG>(interval);
      specific = {Days()};
      periodMinutes = static_cast<ULONG>(interval * 10080LL);
      SYSTEMTIME utc{};
      LONGLONG weeks = 0;
      if (LocalToUtc(start, utc)) {
        SYSTEMTIME day{utc.wYear, utc.wMonth, 0, utc.wDay, 0, 0, 0, 0};
        FILETIME ft{};
        if (SystemTimeToFileTime(&day, &ft)) weeks = FileTimeToTicks(ft) / kTicksPerMinute / 10080;
      }
      // The start week's position within the interval, counted in whole weeks from 1601 up to the
      // start's UTC day. For example, week 1000 with interval 3 gives 1000 % 3 = 1, that is 10080.
      // A start that does not convert counts as week 0.
      firstDateTime = static_cast<ULONG>(weeks % interval * 10080);
      break;
    }
    case RECUR_MONTHLY:
    case RECUR_MONTHLY_NTH: {
      frequency = 0x200C;
      period = static_cast<ULONG>(interval);
      // Months from January 1601 to the start month, modulo the interval, computed piece by piece
      // so nothing overflows. Example: interval 5, start year 1601 + 2, month 3: Mod(2, 5) = 2, 12
      // % 5 = 2, 2 × 2 + 2 = 6, Mod(6, 5) = 1. That is January's 31 days, or 44640 minutes.
      LONGLONG k = Mod(Mod(start.wYear - 1601LL, interval) * (12 % interval) + start.wMonth - 1, interval);
      LONGLONG first = 1440 * MonthTableDays(k);
      if (first > std::numeric_limits<ULONG>::max()) return false;
      firstDateTime = static_cast<ULONG>(first);
      if (kind == RECUR_MONTHLY) {
        patternType = 2;
        specific = {static_cast<ULONG>(dayNumber)};
      } else {
        patternType = 3;
        specific = {Days(), static_cast<ULONG>(weekOfMonth)};
      }
      if (endsByDate) {
        // Example: end two years and two months before the start's month, with interval 2: 24 - 2
        // = 22 months, so 22 / 2 + 1 = 12 occurrences.
        LONGLONG months = (rangeEnd.wYear - static_cast<LONGLONG>(start.wYear)) * 12 + rangeEnd.wMonth - start.wMonth;
        occurrences = static_cast<LONG>((months < 0 ? 0 : months) / interval + 1);
      }
      break;
    }
    case RECUR_YEARLY:
    case RECUR_YEARLY_NTH:
    case RECUR_YEARLY_NTH_WEEKENDDAY:
    case RECUR_YEARLY_NTH_WORKDAY:
      if (month < 0 || month > 11) return false;
      frequency = 0x200D;
      period = 12;
      // Example: month 1 gives 1440 × 31 = 44640.
      firstDateTime = static_cast<ULONG>(1440 * MonthTableDays(month));
      if (kind == RECUR_YEARLY) {
        patternType = 2;
        specific = {static_cast<ULONG>(dayNumber)};
      } else if (kind == RECUR_YEARLY_NTH) {
        patternType = 3;
        specific = {Days(), static_cast<ULONG>(weekOfMonth)};
      } else {
        patternType = 3;
        // The same masks that ParseBlob maps back to these two kinds.
        specific = {kind == RECUR_YEARLY_NTH_WEEKENDDAY ? 0x41u : 0x3Eu, static_cast<ULONG>(dayNumber)};
      }
      if (endsByDate) {
        LONGLONG years = rangeEnd.wYear - static_cast<LONGLONG>(start.wYear);
        occurrences = static_cast<LONG>((years < 0 ? 0 : years) / interval + 1);
      }
      break;
    default:
      return false;
  }
  // The exception count is written as 16 bits.
  if (exceptions.size() > 0xFFFF) return false;

  ULONG endType = 0x2022, endDate = 0, startDate = 0, count = static_cast<ULONG>(occurrences);
  ULONG clipEndMinutes = 0;
  if (!ToMinutes(clipStart, startDate)) return false;
  // An endless pattern writes a count of 10 and a fixed end date.
  if (noEnd) {
    endType = 0x2023;
    count = 10;
    endDate = kNeverEnds;
  } else if (endsByDate) {
    endType = 0x2021;
    if (!ToMinutes(rangeEnd, endDate)) return false;
  } else {
    // A count-ended pattern uses the clip end as its end date.
    if (!ToMinutes(clipEnd, clipEndMinutes)) return false;
    endDate = clipEndMinutes;
  }
  // With no count, one is derived from the range. For example, 4320 minutes at a daily period of
  // 1440 gives 3 + 1 = 4. Monthly and yearly kinds have periodMinutes 0 and keep count 0.
  if (!noEnd && occurrences == 0 && periodMinutes != 0)
    count = (endDate > startDate ? (endDate - startDate) / periodMinutes : 0) + 1;
  // Example: 09:30 gives 570.
  ULONG startOffset = start.wHour * 60u + start.wMinute;
  // The first occurrence's length, counted on the local clock.
  LONGLONG length = 0;
  FILETIME s{}, e{};
  if (SystemTimeToFileTime(&start, &s) && SystemTimeToFileTime(&end, &e) && FileTimeToTicks(e) > FileTimeToTicks(s))
    length = (FileTimeToTicks(e) - FileTimeToTicks(s)) / kTicksPerMinute;
  // startOffset + length is written as the end offset, so the sum must fit 32 bits.
  if (length > std::numeric_limits<ULONG>::max() - startOffset) return false;

  std::vector<ULONG> deletedMinutes, modifiedMinutes;
  for (ULONGLONG d : deletedDates) {
    ULONG m = 0;
    // A date out of range answers false before anything is written.
    if (!TicksToMinutes(d, m)) return false;
    deletedMinutes.push_back(m);
  }
  for (const auto& x : exceptions) {
    ULONG m = 0;
    if (!TicksToMinutes(x.instanceDate, m)) return false;
    modifiedMinutes.push_back(m);
  }

  std::vector<BYTE> blob;
  BlobWriter w(blob);
  // The header fields follow in order: the pattern type lands at offset 6, firstDateTime at 10,
  // period at 14 and the pattern fields at 22, where ParseBlob reads them.
  w.U16(0x3004);
  w.U16(0x3004);
  w.U16(frequency);
  w.U16(patternType);
  w.U16(0);  // Gregorian
  w.U32(firstDateTime);
  w.U32(period);
  w.U32(0);  // SlidingFlag
  for (ULONG s2 : specific) w.U32(s2);
  w.U32(endType);
  w.U32(count);
  w.U32(1);  // FirstDOW: Monday
  w.U32(static_cast<ULONG>(deletedMinutes.size()));
  for (ULONG m : deletedMinutes) w.U32(m);
  w.U32(static_cast<ULONG>(modifiedMinutes.size()));
  for (ULONG m : modifiedMinutes) w.U32(m);
  w.U32(startDate);
  w.U32(endDate);
  w.U32(0x3006);
  w.U32(0x3006);
  w.U32(startOffset);
  // The end offset is the start offset plus the first occurrence's length.
  w.U32(startOffset + static_cast<ULONG>(length));
  w.U16(static_cast<ULONG>(exceptions.size()));
  for (const auto& x : exceptions)
    if (!WriteException(w, x)) return false;
  w.U32(0);  // ReservedBlock1Size
  w.U32(0);  // ReservedBlock2Size
  // out is replaced only when the whole blob was built.
  out = std::move(blob);
  return true;
}

void CRecurrencePattern::WriteRecurrenceProps(CGenMapiPropPtr& message) {
  ULONG blobTag = Named(message, PSETID_Appointment, kRecurBlob, PT_BINARY, MAPI_CREATE);
  ULONG recurringTag = Named(message, PSETID_Appointment, kRecurring, PT_BOOLEAN, MAPI_CREATE);
  ULONG typeTag = Named(message, PSETID_Appointment, kRecurrenceType, PT_LONG, MAPI_CREATE);
  Named(message, PSETID_Appointment, kRecurrencePattern, PT_STRING8, MAPI_CREATE);
  Named(message, PSETID_Appointment, kClipStart, PT_SYSTIME, MAPI_CREATE);
  Named(message, PSETID_Appointment, kClipEnd, PT_SYSTIME, MAPI_CREATE);
  ULONG sideEffectsTag = Named(message, PSETID_Common, kSideEffects, PT_LONG, MAPI_CREATE);

  // Expects start, end and reminder in UTC and leaves them local, so the times written below are
  // converted back to UTC.
  PrepareTimesForWrite();
  // The blob is made before anything is written, so a record without one leaves the item as
  // it was.
  std::vector<BYTE> blob;
  // With an unknown kind and the recurring flag set, the flag and an empty blob are written, with
  // no type.
  bool knownKind = kind >= RECUR_DAILY && kind <= RECUR_YEARLY_NTH_WORKDAY;
  if (isRecurring && knownKind && !BuildBlob(blob))
    throw CMAPIException(MAPI_E_INVALID_PARAMETER, "CRecurrencePattern::WriteRecurrenceProps");

  for (const auto& t : kTimes) WriteTime(message, *t.set, t.id, this->*t.field);

  SPropValue flag{recurringTag, 0, {}};
  flag.Value.b = isRecurring ? 1 : 0;
  HrSetOneProp(message.GetMapiProp(), &flag);
  message.HrSetProp(sideEffectsTag, static_cast<LONG>(kSideEffectsValue));
  if (!isRecurring) return;
  if (knownKind) {
    // Indexed by the kind's value. It gives the type number that ParseBlob switches on, with two
    // kinds sharing 3 and four sharing 4.
    static constexpr LONG kRecurrenceTypes[] = {0, 1, 2, 3, 3, 4, 4, 4, 4};
    message.SetLongProp(typeTag, kRecurrenceTypes[kind]);
  }
  message.HrSetBinaryProp(blobTag, static_cast<ULONG>(blob.size()), blob.data());
}

// --- Days, months and texts --------------------------------------------------------------------

bool CRecurrencePattern::SetDayOfYear(int n) {
  // Accepts 1 to 366; 366 is clamped to 365. Example: 60 becomes 29 after January and 1 after
  // February, so month 2, day 1, because the table has no leap day.
  if (n < 1 || n > kYearDays + 1) return false;
  if (n > kYearDays) n = kYearDays;  // December 31 of a leap year
  int m = 0;
  while (n > kMonthDays[m]) n -= kMonthDays[m++];
  month = m;
  dayNumber = n;
  return true;
}

// Accepts the low-byte end codes that ParseBlob compares. 0x21 keeps the count as well. The flags
// are only ever set here, never cleared, and an unknown code changes nothing.
void CRecurrencePattern::SetRange(ULONG endType, LONG value) {
  switch (endType) {
    case 0x21:
      endsByDate = true;
      occurrences = value;
      break;
    case 0x22:
      occurrences = value;
      break;
    case 0x23:
      noEnd = true;
      break;
    default:
      break;
  }
}

// A month outside 0 to 11 gives the text "Illegal month".
std::string CRecurrencePattern::MonthName() const {
  return month >= 0 && month < 12 ? kMonthNames[month] : "Illegal month";
}

std::string CRecurrencePattern::DayNameList() const {
  std::string out;
  for (int d = 0; d < 7; ++d)
    if (days & (1u << d)) out += (out.empty() ? "" : ",") + std::string(kDayNames[d]);
  return out;
}

std::string CRecurrencePattern::BuildByDayList(int ordinal) const {
  // -1 gives no prefix and 5 gives "-1". For example, Monday and Friday with ordinal 2 give
  // "2MO,2FR", and with ordinal 5 give "-1MO,-1FR".
  std::string prefix = ordinal == -1 ? "" : ordinal == 5 ? "-1" : std::to_string(ordinal);
  std::string out;
  for (int d = 0; d < 7; ++d)
    if (days & (1u << d)) out += (out.empty() ? "" : ",") + prefix + kDayCodes[d];
  return out;
}

std::string CRecurrencePattern::DescribeRecurrence() const {
  if (!isRecurring) return {};
  static const char* const kOrdinals[] = {"First", "Second", "Third", "Forth", "Last"};
  char buf[256];
  std::string kindText;
  switch (kind) {
    case RECUR_DAILY:
      kindText = "Daily  " + DayNameList() + " ";
      break;
    case RECUR_WEEKLY:
      std::snprintf(buf, sizeof buf, "%s Every %d Weeks", DayNameList().c_str(), interval);
      kindText = std::string("Weekly ") + buf;
      break;
    case RECUR_MONTHLY:
      // A textOrdinal of 1 to 5 picks the nth-weekday wording; any other value picks the
      // day-number wording.
      if (textOrdinal >= 1 && textOrdinal <= 5)
        std::snprintf(buf, sizeof buf, "Every %s %s of Every %d Month", kOrdinals[textOrdinal - 1],
                      DayNameList().c_str(), interval);
      else
        std::snprintf(buf, sizeof buf, "Every Day %d of Every %d Month", dayNumber, interval);
      kindText = std::string("Monthly ") + buf;
      break;
    case RECUR_YEARLY:
      if (textOrdinal >= 1 && textOrdinal <= 5)
        kindText = std::string("Yearly  ") + kOrdinals[textOrdinal - 1] + " " + DayNameList() + " in " + MonthName();
      else
        kindText = "Yearly  " + DayNameList() + " " + std::to_string(dayNumber) + " in " + MonthName();
      break;
    default:
      break;
  }
  std::string range;
  if (noEnd) {
    range = "Endless";
  } else {
    // The count is printed even when the pattern ends by date.
    std::snprintf(buf, sizeof buf, endsByDate ? "Ends after %d times (uses end date)" : "Ends after %d times",
                  occurrences);
    range = buf;
  }
  // Uses the clock fields of startWhole and endWhole as they stand, which are UTC after reading
  // and local after PrepareTimesForWrite.
  std::snprintf(buf, sizeof buf, "Start=%02d:%02d, End=%02d:%02d", startWhole.wHour, startWhole.wMinute,
                endWhole.wHour, endWhole.wMinute);
  // Three lines joined by CR LF: the kind, the range, then the times.
  return kindText + "\r\n" + range + "\r\n" + buf;
}
