/*
 * Reads the service configuration file MAPISVC.INF into ordered sections of key=value lines, and
 * turns service and provider sections into property rows. Parse first converts UTF-16 (with a
 * byte-order mark) or UTF-8 (with a byte-order mark) to the ANSI code page, then splits the text
 * into sections. SectionProps maps each key to a tag with InfTag and each value with InfValue,
 * dropping lines that either cannot read. Service combines a service's [Services] entry, its own
 * section and each listed provider's section into one description. The Personal Folders service is
 * built in code and does not need the file.
 */
#include "platform/mapiruntime/mapisvc.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/mapi/mapispi.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapix.h"
#include "platform/pst/store_format.h"
#include "platform/win/ascii.h"
#include "platform/win/codepage.h"
#include "platform/win/folders.h"
#include "platform/win/path.h"

namespace mapirt {

namespace {

// A name as written in the file, paired with its numeric value.
struct Named {
  const char* name;
  ULONG value;
};

// Property names that InfTag accepts as keys, compared without regard to case.
constexpr Named kTags[] = {
    {"PR_SERVICE_DLL_NAME", PR_SERVICE_DLL_NAME},       {"PR_SERVICE_ENTRY_NAME", PR_SERVICE_ENTRY_NAME},
    {"PR_SERVICE_SUPPORT_FILES", PR_SERVICE_SUPPORT_FILES}, {"PR_SERVICE_DELETE_FILES", PR_SERVICE_DELETE_FILES},
    {"PR_RESOURCE_FLAGS", PR_RESOURCE_FLAGS},           {"PR_RESOURCE_TYPE", PR_RESOURCE_TYPE},
    {"PR_PROVIDER_DLL_NAME", PR_PROVIDER_DLL_NAME},     {"PR_PROVIDER_DISPLAY", PR_PROVIDER_DISPLAY},
    {"PR_DISPLAY_NAME", PR_DISPLAY_NAME},               {"PR_COMMENT", PR_COMMENT},
    {"PR_MDB_PROVIDER", PR_MDB_PROVIDER},               {"PR_AB_PROVIDER_ID", PR_AB_PROVIDER_ID},
    {"PR_PROVIDER_ORDINAL", PR_PROVIDER_ORDINAL},       {"PR_PST_PATH", PR_PST_PATH},
};

// Flag names that Number accepts, OR-ed together when joined with '|'.
constexpr Named kConstants[] = {
    {"SERVICE_DEFAULT_STORE", SERVICE_DEFAULT_STORE},
    {"SERVICE_SINGLE_COPY", SERVICE_SINGLE_COPY},
    {"SERVICE_CREATE_WITH_STORE", SERVICE_CREATE_WITH_STORE},
    {"SERVICE_PRIMARY_IDENTITY", SERVICE_PRIMARY_IDENTITY},
    {"SERVICE_NO_PRIMARY_IDENTITY", SERVICE_NO_PRIMARY_IDENTITY},
    {"MAPI_STORE_PROVIDER", MAPI_STORE_PROVIDER},
    {"MAPI_AB", MAPI_AB},
    {"MAPI_AB_PROVIDER", MAPI_AB_PROVIDER},
    {"MAPI_TRANSPORT_PROVIDER", MAPI_TRANSPORT_PROVIDER},
    {"MAPI_HOOK_PROVIDER", MAPI_HOOK_PROVIDER},
    {"STATUS_DEFAULT_OUTBOUND", STATUS_DEFAULT_OUTBOUND},
    {"STATUS_DEFAULT_STORE", STATUS_DEFAULT_STORE},
    {"STATUS_PRIMARY_IDENTITY", STATUS_PRIMARY_IDENTITY},
    {"STATUS_SIMPLE_STORE", STATUS_SIMPLE_STORE},
    {"STATUS_XP_PREFER_LAST", STATUS_XP_PREFER_LAST},
    {"STATUS_NO_PRIMARY_IDENTITY", STATUS_NO_PRIMARY_IDENTITY},
    {"STATUS_NO_DEFAULT_STORE", STATUS_NO_DEFAULT_STORE},
    {"STATUS_TEMP_SECTION", STATUS_TEMP_SECTION},
    {"STATUS_OWN_STORE", STATUS_OWN_STORE},
    {"STATUS_NEED_IPM_TREE", STATUS_NEED_IPM_TREE},
    {"STATUS_PRIMARY_STORE", STATUS_PRIMARY_STORE},
    {"STATUS_SECONDARY_STORE", STATUS_SECONDARY_STORE},
};

// A '\r' is stripped only at the end, which removes the carriage return that getline leaves on
// CRLF lines.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Pieces that are empty after trimming are dropped. Example: "a, ,b," gives {"a", "b"}, and empty
// input gives no pieces.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  while (true) {
    size_t cut = s.find(sep);
    std::string_view piece = Trim(s.substr(0, cut));
    if (!piece.empty()) out.emplace_back(piece);
    if (cut == std::string_view::npos) break;
    s.remove_prefix(cut + 1);
  }
  return out;
}

// The whole text is first read as one number with base 0, so "0x10" gives 16 and "010" is read as
// octal 8. Otherwise each '|'-separated part must be a known constant name or a number. Example:
// "SERVICE_SINGLE_COPY | 4" gives that flag OR 4. Any unknown part makes the whole result nothing.
std::optional<ULONG> Number(std::string_view text) {
  std::string t(Trim(text));
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  unsigned long v = std::strtoul(t.c_str(), &end, 0);
  if (end && *end == '\0') return static_cast<ULONG>(v);
  ULONG flags = 0;
  for (const auto& part : Split(t, '|')) {
    bool found = false;
    for (const auto& c : kConstants)
      if (AsciiEqualNoCase(part, c.name)) {
        flags |= c.value;
        found = true;
      }
    if (!found) {
      char* partEnd = nullptr;
      unsigned long n = std::strtoul(part.c_str(), &partEnd, 0);
      if (!partEnd || *partEnd || part.empty()) return std::nullopt;
      flags |= static_cast<ULONG>(n);
    }
  }
  return flags;
}

// Odd lengths are rejected. Each pair is read in base 16, so "0A1b" gives bytes 0x0A and 0x1B, and
// empty text gives an empty string.
std::optional<std::string> Hex(std::string_view text) {
  std::string t(Trim(text));
  if (t.size() % 2) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < t.size(); i += 2) {
    char* end = nullptr;
    std::string pair = t.substr(i, 2);
    long v = std::strtol(pair.c_str(), &end, 16);
    if (!end || *end) return std::nullopt;
    out.push_back(static_cast<char>(v));
  }
  return out;
}

// The Personal Folders service is assembled here rather than read from the file. It has one
// provider section, "MSPST MSP", whose PR_MDB_PROVIDER holds the PST provider UID.
InfService PstService() {
  InfService s;
  s.name = kPstServiceName;
  s.displayName = "Personal Folders";
  s.builtIn = true;
  s.props = {MakeString(PR_SERVICE_DLL_NAME, kPstLibrary), MakeString(PR_SERVICE_ENTRY_NAME, "PSTServiceEntry"),
             MakeLong(PR_RESOURCE_FLAGS, SERVICE_NO_PRIMARY_IDENTITY), MakeString(PR_DISPLAY_NAME, "Personal Folders")};
  InfProvider p;
  p.section = "MSPST MSP";
  p.props = {MakeString(PR_PROVIDER_DLL_NAME, kPstLibrary), MakeLong(PR_RESOURCE_TYPE, MAPI_STORE_PROVIDER),
             MakeLong(PR_RESOURCE_FLAGS, STATUS_DEFAULT_STORE), MakeString(PR_DISPLAY_NAME, "Personal Folders"),
             MakeString(PR_PROVIDER_DISPLAY, "Personal Folders File"),
             MakeBinary(PR_MDB_PROVIDER, std::string(reinterpret_cast<const char*>(pst::kPstProviderUid), 16))};
  s.providers.push_back(std::move(p));
  return s;
}

}  // namespace

// Known names are tried first. Otherwise the name must be exactly 8 hex digits, with an optional
// "0x" prefix, combined big-endian. Example: "0x3001001E" gives bytes 30 01 00 1E, which is
// 0x3001001E. "0x123" fails the length check.
std::optional<ULONG> InfTag(std::string_view name) {
  name = Trim(name);
  for (const auto& t : kTags)
    if (AsciiEqualNoCase(name, t.name)) return t.value;
  std::string_view digits = name;
  if (digits.size() == 10 && (digits.substr(0, 2) == "0x" || digits.substr(0, 2) == "0X")) digits.remove_prefix(2);
  if (digits.size() != 8) return std::nullopt;
  auto bytes = Hex(digits);
  if (!bytes) return std::nullopt;
  ULONG v = 0;
  for (char c : *bytes) v = (v << 8) | static_cast<BYTE>(c);
  return v;
}

// The conversion is chosen by the tag's property type. Types not handled here give nothing, and
// SectionProps then drops that line.
std::optional<Prop> InfValue(ULONG tag, std::string_view text) {
  text = Trim(text);
  switch (PROP_TYPE(tag)) {
    case PT_STRING8: return MakeString(tag, std::string(text));
    case PT_UNICODE: {
      Prop p;
      p.tag = tag;
      // PT_UNICODE text is stored as UTF-16LE bytes, converted from the ANSI text.
      p.b = pst::ansiToUtf16le(text);
      return p;
    }
    case PT_LONG: {
      auto n = Number(text);
      if (!n) return std::nullopt;
      // The ULONG is reinterpreted as LONG, so values above 0x7FFFFFFF keep their bits but become
      // negative.
      return MakeLong(tag, static_cast<LONG>(*n));
    }
    case PT_BOOLEAN:
      if (AsciiEqualNoCase(text, "TRUE") || text == "1") return MakeBool(tag, true);
      if (AsciiEqualNoCase(text, "FALSE") || text == "0") return MakeBool(tag, false);
      return std::nullopt;
    case PT_BINARY: {
      auto bytes = Hex(text);
      if (!bytes) return std::nullopt;
      return MakeBinary(tag, std::move(*bytes));
    }
    case PT_MV_STRING8: {
      Prop p;
      p.tag = tag;
      // Comma-separated values with empty pieces dropped, so "a,,b" gives two strings.
      p.mv = Split(text, ',');
      return p;
    }
    default: return std::nullopt;
  }
}

MapiSvcInf MapiSvcInf::Parse(std::string_view bytes) {
  std::string text;
  // A UTF-16 little-endian byte-order mark. A trailing odd byte is ignored.
  if (bytes.size() >= 2 && static_cast<BYTE>(bytes[0]) == 0xFF && static_cast<BYTE>(bytes[1]) == 0xFE) {
    std::u16string u;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
      u.push_back(static_cast<char16_t>(static_cast<BYTE>(bytes[i]) | (static_cast<BYTE>(bytes[i + 1]) << 8)));
    text = Utf16ToAnsi(u);
  } else if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    text = Utf8ToAnsi(bytes.substr(3));
  } else {
    text.assign(bytes);
  }
  MapiSvcInf inf;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l = Trim(line);
    if (l.empty() || l.front() == ';') continue;
    if (l.front() == '[') {
      size_t close = l.find(']');
      // A header with no ']' is skipped, so the lines after it join the previous section.
      if (close == std::string_view::npos) continue;
      inf.sections_.push_back({std::string(Trim(l.substr(1, close - 1))), {}});
      continue;
    }
    size_t eq = l.find('=');
    // Lines without '=' are dropped, as are lines before the first section. Only the first '='
    // splits the line, so a value may itself contain '='.
    if (eq == std::string_view::npos || inf.sections_.empty()) continue;
    // Duplicate keys and duplicate section names are kept in order. Find returns the first section
    // with a matching name.
    inf.sections_.back().lines.emplace_back(std::string(Trim(l.substr(0, eq))), std::string(Trim(l.substr(eq + 1))));
  }
  return inf;
}

HRESULT MapiSvcInf::Load(MapiSvcInf* out) {
  std::string path = PathJoin(SystemFolder(), "MAPISVC.INF");
  std::ifstream in(path, std::ios::binary);
  // A missing file gives an empty configuration and S_OK, so the built-in PST service is still
  // available.
  if (!in) {
    *out = MapiSvcInf{};
    return S_OK;
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  // On a read error, out is left unchanged.
  if (in.bad()) return MAPI_E_NOT_FOUND;
  *out = Parse(bytes.str());
  return S_OK;
}

const MapiSvcInf::Section* MapiSvcInf::Find(std::string_view name) const {
  for (const auto& s : sections_)
    if (AsciiEqualNoCase(s.name, name)) return &s;
  return nullptr;
}

// Unknown keys and unreadable values are dropped without notice. A section with no usable lines
// gives an empty row, not nothing.
std::optional<Row> MapiSvcInf::SectionProps(std::string_view name) const {
  const Section* s = Find(name);
  if (!s) return std::nullopt;
  Row row;
  for (const auto& [key, value] : s->lines) {
    auto tag = InfTag(key);
    if (!tag) continue;
    if (auto v = InfValue(*tag, value)) Put(row, std::move(*v));
  }
  return row;
}

std::optional<InfService> MapiSvcInf::Service(std::string_view name) const {
  // This name is checked before the file, so a file entry with the same name is never read.
  if (AsciiEqualNoCase(name, kPstServiceName)) return PstService();
  const Section* list = Find("Services");
  if (!list) return std::nullopt;
  // Each [Services] line maps a service section name (the key) to its display name (the value).
  // The match ignores case.
  for (const auto& [key, display] : list->lines) {
    if (!AsciiEqualNoCase(key, name)) continue;
    const Section* sect = Find(key);
    // A service listed in [Services] but without its own section gives nothing.
    if (!sect) return std::nullopt;
    InfService s;
    s.name = key;
    s.displayName = display;
    // This cannot be empty, because Find(key) has already succeeded.
    s.props = *SectionProps(key);
    for (const auto& [k, v] : sect->lines) {
      if (!AsciiEqualNoCase(k, "Providers")) continue;
      // Every "Providers" line counts. If any listed provider has no section, the whole service
      // fails.
      for (const auto& provider : Split(v, ',')) {
        auto props = SectionProps(provider);
        if (!props) return std::nullopt;
        s.providers.push_back({provider, std::move(*props)});
      }
    }
    // The [Services] display name is used only when the section itself gives no PR_DISPLAY_NAME.
    if (!mapirt::Find(s.props, PR_DISPLAY_NAME))
      s.props.push_back(MakeString(PR_DISPLAY_NAME, display));
    return s;
  }
  return std::nullopt;
}

// The keys of [Default Services], in file order, with their values ignored. The result is empty
// when the section is missing.
std::vector<std::string> MapiSvcInf::DefaultServices() const {
  std::vector<std::string> out;
  if (const Section* s = Find("Default Services"))
    for (const auto& [k, v] : s->lines) out.push_back(k);
  return out;
}

}  // namespace mapirt
