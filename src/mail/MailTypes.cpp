/*
 * Implements the value types that carry a message's text, addresses, attachments and date. Text
 * and Attachment each hold either an in-memory value or a shared Stored view of still-encoded
 * bytes, and each setter clears the other form. The first call to text() or content() decodes the
 * stored bytes, keeps the result and drops the view, which is why those members are mutable. The
 * lists make deep copies of their entries. Date keeps seven plain values apart from its
 * mimepp::DateTime member and converts them to and from Windows FILETIME and a display string.
 */
#include "mail/MailTypes.h"

#include "mail/charset.h"
#include "platform/win/time.h"

#include <ctime>
#include <iterator>

namespace mail {

// ---- Text ----------------------------------------------------------------------------------

void Text::set(const std::string& text, const std::string& charset) {
  // The stored body is dropped first, because text() would otherwise decode it and hide the new
  // string.
  _stored.reset();
  _text = text;
  _charset = charset;
  // Code page 0 claims none; set never looks the charset up.
  _codePage = 0;
}

void Text::set(const std::string& text, const std::string& charset, const std::string& language) {
  set(text, charset);
  _language = language;
}

void Text::setStored(Stored stored, const std::string& charset, int codePage, const std::string& language) {
  // _text is cleared so that empty() and text() depend only on the stored view; the shared pointer
  // lets copies of this Text share one view.
  _text.clear();
  _stored = std::make_shared<const Stored>(std::move(stored));
  _charset = charset;
  _codePage = codePage;
  _language = language;
}

bool Text::EachPiece(const Stored& stored, const std::function<bool(std::string_view)>& use,
                     const std::function<void(std::string_view)>& done, std::size_t piece) {
  // One decoder is used across all pieces, so it carries its state over piece borders. Whatever it
  // still holds after the last piece goes out through finish.
  mimepp::PieceDecoder decoder(stored.transferEncoding);
  std::string out;
  // substr clamps the last piece. For example, 2.5 MiB with the default 1 MiB piece gives pieces
  // at 0, 1 MiB and 2 MiB, and the last one is 0.5 MiB.
  for (size_t at = 0; at < stored.bytes.size(); at += piece) {
    const std::string_view bytes = stored.bytes.substr(at, piece);
    // Bytes that stay as they are go on where they lie: copying them would cost as much as the
    // rest of the pass.
    bool used = true;
    if (decoder.decodes()) {
      out.clear();
      decoder.step(bytes, out);
      // A step that produced no output counts as used, so a piece that only feeds the decoder's
      // state never ends the pass.
      used = out.empty() || use(std::string_view(out));
    } else {
      used = use(bytes);
    }
    // done hears of the piece even when use has just refused it, before the early return.
    if (done) done(bytes);
    if (!used) return false;
  }
  out.clear();
  decoder.finish(out);
  // True only when every piece and the final flush were accepted.
  return out.empty() || use(std::string_view(out));
}

const std::string& Text::text() const {
  if (_stored) {
    // Decoded whole, once; afterwards stored() answers null and empty() looks at _text.
    _text = mimepp::decode(_stored->bytes, _stored->transferEncoding);
    _stored.reset();
  }
  return _text;
}

const mimepp::String& Attachment::content() const {
  if (_stored) {
    // Works the same way as Text::text(): the stored view is decoded into _content on the first
    // call and then released.
    _content = mimepp::decode(_stored->bytes, _stored->transferEncoding);
    _stored.reset();
  }
  return _content;
}

void Text::setFromCharset(std::string text, const std::string& charset, const std::string& language) {
  std::string name;
  int codePage = 0;
  _stored.reset();
  _language = language;
  // When CharsetToCodePage answers false, the text is kept untouched under its charset with
  // whatever codePage the call left. Only a true answer leads to conversion.
  if (!CharsetToCodePage(charset, name, codePage)) {
    _text = std::move(text);
    _charset = charset;
    _codePage = codePage;
    return;
  }
  std::string utf8;
  if (CharsetToUtf8(text, charset.c_str(), utf8)) {
    _text = std::move(utf8);
    _charset = "UTF-8";
    // 65001 is the Windows code page for UTF-8.
    _codePage = 65001;
    return;
  }
  // Half a conversion labelled UTF-8 would lose the rest of the text and misname what is
  // left; the bytes stay as they came, under their own charset, with no code page claimed.
  _text = std::move(text);
  _charset = charset;
  _codePage = 0;
}

std::string Text::textInCharset(const std::string& charset) const {
  std::string out;
  // An empty charset is read as UTF-8. On failure the result is _text, which text() has just
  // filled, so a stored body comes back decoded but not converted.
  if (ConvertCharset(text(), _charset.empty() ? "UTF-8" : _charset.c_str(), charset.c_str(), out)) return out;
  return _text;
}

// ---- lists -----------------------------------------------------------------------------------

AddressList::AddressList(const AddressList& other) {
  // Each Address is copied into a new unique_ptr, so the two lists never share entries.
  for (const auto& a : other._items) _items.push_back(std::make_unique<Address>(*a));
}

AddressList& AddressList::operator=(const AddressList& other) {
  if (this != &other) {
    // The copy is built before anything is replaced, so a copy that throws leaves this list as it
    // was.
    AddressList copy(other);
    _items = std::move(copy._items);
  }
  return *this;
}

AttachmentList::AttachmentList(const AttachmentList& other) {
  for (const auto& a : other._items) _items.push_back(std::make_unique<Attachment>(*a));
}

AttachmentList& AttachmentList::operator=(const AttachmentList& other) {
  if (this != &other) {
    AttachmentList copy(other);
    _items = std::move(copy._items);
  }
  return *this;
}

Attachment* AttachmentList::get(int i) {
  if (i < 0 || i >= count()) return nullptr;
  // _items is a std::list, so std::next walks i nodes and each lookup is linear in i.
  return std::next(_items.begin(), i)->get();
}

void AttachmentList::remove(int i) {
  if (i < 0 || i >= count()) return;
  auto it = std::next(_items.begin(), i);
  (void)it->release();  // the caller owns it now
  _items.erase(it);
}

// ---- Date ------------------------------------------------------------------------------------

Date::Date() {
  // A default Date takes its values from its own default-constructed _dateTime member.
  setValues(_dateTime.year(), _dateTime.month(), _dateTime.day(), _dateTime.hour(), _dateTime.minute(),
            _dateTime.second(), _dateTime.zone());
}

// Only the seven values are copied; _dateTime and _display stay the target's own.
Date::Date(const Date& other) { copyValues(other); }

Date& Date::operator=(const Date& other) {
  if (this != &other) copyValues(other);
  return *this;
}

void Date::copyValues(const Date& other) {
  setValues(other._year, other._month, other._day, other._hour, other._minute, other._second, other._zone);
}

void Date::setCurrent() {
  mimepp::DateTime now;
  setValues(now.year(), now.month(), now.day(), now.hour(), now.minute(), now.second(), now.zone());
}

void Date::setValues(int year, int month, int day, int hour, int minute, int second, int zone) {
  _year = year;
  _month = month;
  _day = day;
  _hour = hour;
  _minute = minute;
  _second = second;
  _zone = zone;
}

void Date::setValues(int year, int month, int day, int hour, int minute, int second) {
  mimepp::DateTime dt;
  // mimepp::DateTime works out the zone for the given local time, and its values are copied back,
  // including that zone.
  dt.setValues(year, month, day, hour, minute, second);
  setValues(dt.year(), dt.month(), dt.day(), dt.hour(), dt.minute(), dt.second(), dt.zone());
}

void Date::SetValue(FILETIME& utc) {
  SYSTEMTIME utcSt, localSt;
  FILETIME localFt;
  if (!FileTimeToSystemTime(&utc, &utcSt) || !SystemTimeToTzSpecificLocalTime(nullptr, &utcSt, &localSt) ||
      !SystemTimeToFileTime(&localSt, &localFt))
    return;
  constexpr std::int64_t kTicksPerMinute = 600000000;
  // The local FILETIME went through a SYSTEMTIME and lost what lies below the millisecond,
  // so the difference is a whole number of minutes only after rounding.
  std::int64_t diff = FileTimeToTicks(localFt) - FileTimeToTicks(utc);
  // The difference is rounded half away from zero. UTC+5:30 with 10,000 ticks lost gives
  // (197,999,990,000 + 300,000,000) / 600,000,000 = 330.49, which becomes 330. The mirror case
  // gives -330.
  std::int64_t half = diff < 0 ? -kTicksPerMinute / 2 : kTicksPerMinute / 2;
  setValues(localSt.wYear, localSt.wMonth, localSt.wDay, localSt.wHour, localSt.wMinute, localSt.wSecond,
            static_cast<int>((diff + half) / kTicksPerMinute));
}

void Date::GetAsFileTime(FILETIME* out) const {
  if (!out) return;
  *out = FILETIME{0, 0};
  // Day 31 passes for every month here. SystemTimeToFileTime then rejects dates such as 31
  // February, and out stays {0, 0}.
  if (_year < 1601 || _year > 30827 || _month < 1 || _month > 12 || _day < 1 || _day > 31 || _hour < 0 ||
      _hour > 23 || _minute < 0 || _minute > 59 || _second < 0 || _second > 59)
    return;
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(_year);
  st.wMonth = static_cast<WORD>(_month);
  st.wDay = static_cast<WORD>(_day);
  st.wHour = static_cast<WORD>(_hour);
  st.wMinute = static_cast<WORD>(_minute);
  st.wSecond = static_cast<WORD>(_second);
  FILETIME local;
  if (!SystemTimeToFileTime(&st, &local)) return;
  // The zone is in minutes east of UTC and one minute is 600,000,000 ticks of 100 ns. Local 12:00
  // with zone +60 becomes 11:00 UTC.
  std::int64_t ticks = FileTimeToTicks(local) - static_cast<std::int64_t>(_zone) * 600000000;
  // A zone that would push the time before the FILETIME epoch also leaves {0, 0}.
  if (ticks < 0) return;
  *out = TicksToFileTime(ticks);
}

const std::string& Date::displayString() {
  std::tm tm{};
  tm.tm_year = _year - 1900;
  tm.tm_mon = _month - 1;
  tm.tm_mday = _day;
  tm.tm_hour = _hour;
  tm.tm_min = _minute;
  tm.tm_sec = _second;
  tm.tm_isdst = -1;
  // mktime normalizes the fields and fills tm_wday, which %a needs; its return value is not used.
  // tm_isdst = -1 leaves the choice of daylight saving time to the library.
  std::mktime(&tm);
  char buf[64] = {};
  // Day and month names follow the current C locale.
  std::strftime(buf, sizeof buf, "%a, %d %b %Y", &tm);
  // The text is kept in _display so that the returned reference stays valid until the next call.
  _display = buf;
  return _display;
}

}  // namespace mail
