#include "imapclient/Imap4Response.h"

#include <unistd.h>

#include <cctype>
#include <cstring>

#include "imapclient/ProtocolEncodings.h"
#include "platform/win/ascii.h"

namespace {

template <typename List>
const char* textAt(const List& list, int index) {
  return index >= 0 && static_cast<std::size_t>(index) < list.size() ? list[index].c_str() : "";
}

}  // namespace

Imap4SpooledLiteral::~Imap4SpooledLiteral() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::string Imap4SpooledLiteral::take() { return std::exchange(path_, std::string()); }

bool Imap4Response::isNamed(const char* name) const {
  return name && AsciiEqualNoCase(name_, name);
}

const char* Imap4CapabilityResponse::capability(int index) const { return textAt(words_, index); }

bool Imap4CapabilityResponse::has(const char* capability) const {
  for (const auto& w : words_) {
    if (AsciiEqualNoCase(w, capability)) return true;
  }
  return false;
}

const char* Imap4ListResponse::attribute(int index) const { return textAt(attributes_, index); }

bool Imap4ListResponse::hasAttribute(const char* name) const {
  for (const auto& a : attributes_) {
    if (AsciiEqualNoCase(a, name)) return true;
  }
  return false;
}

std::uint32_t Imap4SearchResponse::item(int index) const {
  return index >= 0 && static_cast<std::size_t>(index) < numbers_.size() ? numbers_[index] : 0;
}

const char* Imap4FlagsResponse::flag(int index) const { return textAt(flags_, index); }

const char* Imap4FetchFlags::flag(int index) const { return textAt(flags_, index); }

bool Imap4FetchFlags::has(const char* flag) const {
  for (const auto& f : flags_) {
    if (AsciiEqualNoCase(f, flag)) return true;
  }
  return false;
}

const char* Imap4AnnotationEntry::value(const char* attribute) const {
  for (const auto& [name, value] : values_) {
    if (name == attribute) return value ? value->c_str() : "";
  }
  return "";
}

const Imap4AnnotationEntry* Imap4AnnotationResponse::findEntry(const char* entry) const {
  for (const auto& e : entries_) {
    if (e.name() == entry) return &e;
  }
  return nullptr;
}

Imap4AnnotationEntry& Imap4AnnotationResponse::addEntry(std::string name) {
  entries_.emplace_back(std::move(name));
  return entries_.back();
}

const char* Imap4AclResponse::identifier(int index) const {
  return index >= 0 && static_cast<std::size_t>(index) < pairs_.size()
             ? pairs_[index].first.c_str()
             : nullptr;
}

const char* Imap4AclResponse::rights(int index) const {
  return index >= 0 && static_cast<std::size_t>(index) < pairs_.size()
             ? pairs_[index].second.c_str()
             : nullptr;
}

// day "-" month "-" year SP time SP zone, each part after optional spaces.
void Imap4InternalDate::parse(const std::string& value) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  *this = Imap4InternalDate{};
  defaulted = false;
  text = value.substr(0, 27);
  const std::string& s = text;
  std::size_t i = 0;
  auto spaces = [&] {
    while (i < s.size() && s[i] == ' ') ++i;
  };
  auto digit = [&](char lo, char hi, int* out) {
    if (i >= s.size() || s[i] < lo || s[i] > hi) return false;
    *out = *out * 10 + (s[i++] - '0');
    return true;
  };
  auto literal = [&](char ch) {
    if (i >= s.size() || s[i] != ch) return false;
    ++i;
    return true;
  };
  int d = 0, mo = 0, y = 0, h = 0, mi = 0, se = 0, zh = 0, zm = 0;
  bool ok = [&] {
    spaces();
    if (!digit('0', '9', &d)) return false;
    digit('0', '9', &d);
    if (!literal('-')) return false;
    spaces();
    if (i + 3 > s.size()) return false;
    for (int m = 0; m < 12; ++m) {
      if (AsciiEqualNoCase(s.substr(i, 3), kMonths[m])) mo = m + 1;
    }
    if (mo == 0) return false;
    i += 3;
    if (!literal('-')) return false;
    spaces();
    for (int k = 0; k < 4; ++k) {
      if (!digit('0', '9', &y)) return false;
    }
    spaces();
    if (!digit('0', '2', &h) || !digit('0', '9', &h) || !literal(':')) return false;
    if (!digit('0', '5', &mi) || !digit('0', '9', &mi) || !literal(':')) return false;
    if (!digit('0', '5', &se) || !digit('0', '9', &se)) return false;
    spaces();
    if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return false;
    int sign = s[i++] == '-' ? -1 : 1;
    if (!digit('0', '2', &zh) || !digit('0', '9', &zh)) return false;
    if (!digit('0', '5', &zm) || !digit('0', '9', &zm)) return false;
    zh = sign * (zh * 60 + zm);
    return y >= 1970 && y <= 2100 && d >= 1 && d <= 31 && h <= 23 && zh >= -720 &&
           zh <= 720;
  }();
  if (!ok) {
    valid = false;
    return;
  }
  year = y;
  month = mo;
  day = d;
  hour = h;
  minute = mi;
  second = se;
  zone = zh;
  valid = true;
}
