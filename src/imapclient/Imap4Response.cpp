/*
 * Implements the out-of-line accessors of the parsed response types. These are indexed reads that
 * accept any index, lookups of names and flags, removal of a spooled literal's file, and reading
 * an INTERNALDATE item into its fields.
 */
#include "imapclient/Imap4Response.h"

#include <unistd.h>

#include <cctype>
#include <cstring>

#include "imapclient/ImapDate.h"
#include "imapclient/ProtocolEncodings.h"
#include "platform/win/ascii.h"

namespace {

template <typename List>
const char* textAt(const List& list, int index) {
  // A negative or too-large index gives "" rather than failing, so callers may index past count().
  return index >= 0 && static_cast<std::size_t>(index) < list.size() ? list[index].c_str() : "";
}

}  // namespace

Imap4SpooledLiteral::~Imap4SpooledLiteral() {
  // The file is removed here unless take() has emptied path_. take() hands over the name and
  // leaves path_ empty, so ownership passes exactly once.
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
    // The first pair whose attribute matches exactly wins. A NIL value reads as "", the same as an
    // absent attribute.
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
  // Unlike the other indexed accessors, identifier() and rights() return null rather than "" for
  // an index out of range.
  return index >= 0 && static_cast<std::size_t>(index) < pairs_.size()
             ? pairs_[index].first.c_str()
             : nullptr;
}

const char* Imap4AclResponse::rights(int index) const {
  return index >= 0 && static_cast<std::size_t>(index) < pairs_.size()
             ? pairs_[index].second.c_str()
             : nullptr;
}

void Imap4InternalDate::parse(const std::string& value) {
  *this = Imap4InternalDate{};
  defaulted = false;
  // Only the first 27 characters are kept and parsed. On failure the date fields keep their 1970
  // defaults, defaulted stays false and valid becomes false.
  text = value.substr(0, 27);
  std::optional<ImapDateTime> read = ParseImapDateTime(text);
  if (!read) {
    valid = false;
    return;
  }
  year = read->year;
  month = read->month;
  day = read->day;
  hour = read->hour;
  minute = read->minute;
  second = read->second;
  zone = read->zone;
}
