#include "client/ItemView.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>

#include "Pelmora/conversion/LocalDays.h"
#include "client/ClientSupport.h"
#include "client/FieldScales.h"
#include "client/ItemFields.h"
#include "client/PropText.h"
#include "client/Recurrence.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"
#include "platform/win/codepage.h"
#include "platform/win/time.h"

namespace client {

namespace {

std::string DateText(const SYSTEMTIME& date) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", date.wYear, date.wMonth, date.wDay);
  return buf;
}

}  // namespace

std::string FieldSectionOf(const std::string& messageClass) {
  static const std::pair<const char*, const char*> kinds[] = {{"IPM.Contact", "contact"},
                                                               {"IPM.Appointment", "event"},
                                                               {"IPM.Task", "task"},
                                                               {"IPM.StickyNote", "note"},
                                                               {"IPM.Activity", "journal"}};
  for (const auto& [cls, section] : kinds) {
    size_t n = std::char_traits<char>::length(cls);
    if (messageClass.compare(0, n, cls) == 0 && (messageClass.size() == n || messageClass[n] == '.')) return section;
  }
  return {};
}

std::string FieldValueText(const SPropValue& v, const ItemField& field, bool allDay) {
  if (std::optional<std::string> word = ScaledValueText(field.name, v)) return *word;
  char buf[64];
  switch (PROP_TYPE(v.ulPropTag)) {
    case PT_STRING8:
    case PT_UNICODE: return TextOf(v);
    case PT_LONG: return std::to_string(v.Value.l);
    case PT_I2: return std::to_string(v.Value.i);
    case PT_BOOLEAN: return v.Value.b ? "true" : "false";
    case PT_DOUBLE: std::snprintf(buf, sizeof buf, "%g", v.Value.dbl); return buf;
    case PT_SYSTIME: {
      // A time of a date's own is that date's, wherever it is read: a date alone is its 00:00 UTC.
      if (field.ownTimeOfDate) {
        const std::string utc = FormatTime(v.Value.ft);
        return utc.compare(10, std::string::npos, "T00:00:00Z") == 0 ? utc.substr(0, 10) : utc;
      }
      const std::optional<SYSTEMTIME> date = LocalDateOf(v.Value.ft);
      if (field.type == "PT_DATE") {
        // A calendar date kept as the moment its local day begins, by the offset of that date.
        if (!date) return "(invalid date)";
        return DateText(*date);
      }
      // An all-day appointment's times are where its local days begin.
      const std::optional<FILETIME> dayStart = date ? LocalDayStart(*date) : std::nullopt;
      if (allDay && field.type == "PT_CUSTOM" && dayStart && FileTimeToTicks(*dayStart) == FileTimeToTicks(v.Value.ft))
        return DateText(*date);
      return FormatLocalTime(v.Value.ft);
    }
    // Bytes as bytes, whatever they happen to spell: raw they would reach the terminal.
    case PT_BINARY: return ToHex(BinaryOf(v));
    case PT_MV_STRING8:
    case PT_MV_UNICODE: {
      std::string out;
      for (ULONG i = 0; i < v.Value.MVszA.cValues; ++i) out += (i ? ", " : "") + TextOf(v, i);
      return out;
    }
    case PT_MV_LONG: {
      std::string out;
      for (ULONG i = 0; i < v.Value.MVl.cValues; ++i) out += (i ? ", " : "") + std::to_string(v.Value.MVl.lpl[i]);
      return out;
    }
    default: return FormatPropValue(v);
  }
}

std::vector<std::string> KindFields(const ItemFields& fields, const std::string& section) {
  static const std::map<std::string, std::vector<std::string>> kShared = {{"task", {"Location"}}};
  std::vector<std::string> names = fields.Section(section);
  if (auto shared = kShared.find(section); shared != kShared.end())
    for (const std::string& name : shared->second)
      if (fields.Find(name) && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  return names;
}

namespace {

// PR_RECIPIENT_FLAGS of attendee rows: one who receives the item, the organizer.
constexpr LONG kRecipSendable = 0x1;
constexpr LONG kRecipOrganizer = 0x2;

// The organizer and each attendee with their role and answer, from the item's recipient rows
// (an organizer who does not attend has a row that receives nothing).
std::vector<std::string> PeopleLines(IMessage* item) {
  std::vector<std::string> organizers, attendees;
  ComPtr<IMAPITable> table;
  TagArray cols{PR_RECIPIENT_TYPE, WideTag(PR_DISPLAY_NAME), WideTag(PR_EMAIL_ADDRESS), PR_RECIPIENT_FLAGS,
                PR_RECIPIENT_TRACKSTATUS, PR_RECIPIENT_TRACKSTATUS_TIME};
  Rows rows;
  if (FAILED(item->GetRecipientTable(0, table.Out())) ||
      FAILED(HrQueryAllRows(table.get(), cols.get(), nullptr, nullptr, 0, rows.Out())))
    return {};
  static const char* const kRoles[] = {nullptr, "required", "optional", "resource"};
  static const char* const kAnswers[] = {"no answer yet", "organizer", "tentative", "accepted", "declined", "no answer"};
  for (ULONG i = 0; i < rows.Count(); ++i) {
    const SPropValue* p = rows[i].lpProps;
    const std::string address = TextOf(p[2]);
    const std::string who = TextOf(p[1]) + (address.empty() ? "" : " <" + address + ">");
    const bool hasFlags = PROP_TYPE(p[3].ulPropTag) == PT_LONG;
    const LONG flags = hasFlags ? LongOf(p[3]) : kRecipSendable;
    if (flags & kRecipOrganizer) organizers.push_back("Organizer: " + who);
    if ((flags & kRecipOrganizer) && !(flags & kRecipSendable)) continue;
    std::string line = "Attendee: " + who;
    const LONG type = LongOf(p[0]);
    if (type >= 1 && type <= 3) line += std::string(", ") + kRoles[type];
    const LONG answer = PROP_TYPE(p[4].ulPropTag) == PT_LONG ? LongOf(p[4]) : 0;
    line += std::string(", ") + (answer >= 0 && answer <= 5 ? kAnswers[answer] : "no answer");
    if (PROP_TYPE(p[5].ulPropTag) == PT_SYSTIME) line += " " + FormatLocalTime(p[5].Value.ft);
    attendees.push_back(line);
  }
  organizers.insert(organizers.end(), attendees.begin(), attendees.end());
  return organizers;
}

}  // namespace

std::vector<std::string> FieldLines(IMessage* item, const std::string& section, const ItemFields& fields) {
  // Read as the item holds it: the value of one field, nothing when it has none.
  auto valueOf = [&](const std::string& name, MapiMem<SPropValue>& v) -> const ItemField* {
    const ItemField* field = fields.Find(name);
    ULONG tag = field ? fields.Resolve(item, *field, false) : 0;
    if (!tag || FAILED(HrGetOneProp(item, tag, v.Out())) || PROP_TYPE(v->ulPropTag) == PT_ERROR) return nullptr;
    return field;
  };
  MapiMem<SPropValue> flag;
  const bool allDay = valueOf("AllDayEvent", flag) && PROP_TYPE(flag->ulPropTag) == PT_BOOLEAN && flag->Value.b;
  std::vector<std::string> lines;
  for (const auto& names : {fields.Section("common"), KindFields(fields, section)}) {
    for (const std::string& name : names) {
      MapiMem<SPropValue> v;
      const ItemField* field = valueOf(name, v);
      if (!field) continue;
      std::string text = FieldValueText(*v, *field, allDay);
      // An all-day appointment ends where the day after its last begins.
      if (allDay && name == "CalEnd" && ParseCalendarDate(text))
        if (std::optional<SYSTEMTIME> last = LastLocalDateBefore(v->Value.ft))
          text += " (the last day is " + DateText(*last) + ")";
      lines.push_back(name + ": " + text);
    }
  }
  if (section == "event" || section == "task") {
    if (auto words = RecurrenceText(item)) lines.push_back("Recurrence: " + *words);
    for (std::string& line : PeopleLines(item)) lines.push_back(std::move(line));
  }
  return lines;
}

namespace {

// Values from this size on are not read to be shown: a mail's text or file is no line to print.
constexpr std::uint64_t kShownValue = 64 << 10;

// The size of a text or binary value read through its stream (in the form it is kept, so that
// it is not converted to be measured); nothing when it has none.
std::optional<std::uint64_t> StreamSize(IMAPIProp* obj, ULONG tag) {
  if (PROP_TYPE(tag) != PT_BINARY && PROP_TYPE(tag) != PT_STRING8 && PROP_TYPE(tag) != PT_UNICODE) return std::nullopt;
  ComPtr<IStream> stream;
  STATSTG st{};
  if (FAILED(obj->OpenProperty(tag, &IID_IStream, 0, 0, reinterpret_cast<LPUNKNOWN*>(stream.Out()))) ||
      FAILED(stream->Stat(&st, STATFLAG_NONAME)))
    return std::nullopt;
  return st.cbSize.QuadPart;
}

}  // namespace

std::vector<std::string> PropertyLines(IMAPIProp* obj) {
  MapiMem<SPropTagArray> listed;
  Check(obj->GetPropList(MAPI_UNICODE, listed.Out()), "listing the properties");
  auto secret = [](ULONG tag) { return PROP_ID(tag) >= PROP_ID_SECURE_MIN && PROP_ID(tag) <= PROP_ID_SECURE_MAX; };
  // One line per property, in the order of their IDs; texts read in their wide form, large
  // values only named.
  std::map<ULONG, std::string> shown;  // by id
  std::map<ULONG, ULONG> toRead;       // id -> tag to read
  for (ULONG i = 0; i < listed->cValues; ++i) {
    ULONG tag = listed->aulPropTag[i];
    if (PROP_TYPE(tag) == PT_ERROR || PROP_ID(tag) == 0 || shown.count(PROP_ID(tag))) continue;
    if (const auto size = secret(tag) ? std::nullopt : StreamSize(obj, tag); size && *size >= kShownValue) {
      shown[PROP_ID(tag)] = PropTagName(tag) + " = (" + std::to_string(*size) + " bytes, not shown)";
      toRead.erase(PROP_ID(tag));
      continue;
    }
    auto [it, added] = toRead.emplace(PROP_ID(tag), WideTag(tag));
    if (!added && PROP_TYPE(it->second) == PT_UNSPECIFIED) it->second = WideTag(tag);
  }
  std::vector<ULONG> buffer{static_cast<ULONG>(toRead.size())};
  for (const auto& [id, tag] : toRead) buffer.push_back(tag);
  ULONG count = 0;
  MapiMem<SPropValue> values;
  HRESULT hr = obj->GetProps(reinterpret_cast<LPSPropTagArray>(buffer.data()), 0, &count, values.Out());
  Check(hr, "reading the properties");
  for (ULONG i = 0; i < count; ++i) {
    const SPropValue& v = values.get()[i];
    // A property listed but not there to read is left out, not shown as an error.
    if (PROP_TYPE(v.ulPropTag) == PT_ERROR) continue;
    shown[PROP_ID(v.ulPropTag)] =
        PropTagName(v.ulPropTag) + " = " + (secret(v.ulPropTag) ? "(hidden)" : FormatPropValue(v));
  }
  std::vector<std::string> lines;
  for (auto& [id, line] : shown) lines.push_back(std::move(line));
  return lines;
}

namespace {

// What a read of the text takes at once: the store's own piece.
constexpr ULONG kTextPiece = 1 << 20;

}  // namespace

BodyText::BodyText(IMessage* msg) {
  // The form the store keeps: a stream asked for in the other would be a converted copy.
  MapiMem<SPropTagArray> listed;
  Check(msg->GetPropList(MAPI_UNICODE, listed.Out()), "listing the properties");
  ULONG tag = 0;
  for (ULONG i = 0; i < listed->cValues; ++i)
    if (PROP_ID(listed->aulPropTag[i]) == PROP_ID(PR_BODY)) tag = listed->aulPropTag[i];
  if (PROP_TYPE(tag) != PT_UNICODE && PROP_TYPE(tag) != PT_STRING8) return;
  HRESULT hr = msg->OpenProperty(tag, &IID_IStream, 0, 0, reinterpret_cast<LPUNKNOWN*>(stream_.Out()));
  if (hr == MAPI_E_NOT_FOUND) return;
  Check(hr, "reading the text");
  STATSTG st{};
  Check(stream_->Stat(&st, STATFLAG_NONAME), "reading the text");
  size_ = st.cbSize.QuadPart;
  unit_ = PROP_TYPE(tag) == PT_UNICODE ? 2 : 1;
}

std::string BodyText::Next() {
  while (More()) {
    std::string bytes(kTextPiece, '\0');
    ULONG n = 0;
    Check(stream_->Read(bytes.data(), kTextPiece, &n), "reading the text");
    bytes.resize(n);
    read_ += n;
    if (n == 0 || read_ >= size_) ended_ = true;
    if (unit_ == 1) {
      if (const size_t zero = bytes.find('\0'); zero != std::string::npos) {
        bytes.resize(zero);
        ended_ = true;
      }
      if (!bytes.empty()) return AnsiToUtf8(bytes);
      continue;
    }
    carry_ += bytes;
    std::u16string units(carry_.size() / 2, u'\0');
    for (size_t i = 0; i < units.size(); ++i)
      units[i] = static_cast<char16_t>(static_cast<unsigned char>(carry_[2 * i]) |
                                       static_cast<unsigned char>(carry_[2 * i + 1]) << 8);
    carry_.erase(0, 2 * units.size());
    if (const size_t zero = units.find(u'\0'); zero != std::u16string::npos) {
      units.resize(zero);
      ended_ = true;
    } else if (!ended_ && !units.empty() && units.back() >= 0xD800 && units.back() <= 0xDBFF) {
      // The first half of a pair: the next piece holds the rest.
      carry_.insert(0, {static_cast<char>(units.back() & 0xFF), static_cast<char>(units.back() >> 8)});
      units.pop_back();
    }
    if (!units.empty()) return Utf16ToUtf8(units);
  }
  return {};
}

}  // namespace client
