/*
 * Keeps this service's entries in the platform's MAPISVC.INF service file. CInfLines reads a file
 * into lines, recording its encoding (UTF-16 little-endian with a byte-order mark, or one byte per
 * unit), each line's ending, a missing final ending and a stray last byte. Because of this, Write
 * reproduces untouched parts byte for byte. FindMapisvc locates the installation's file through
 * the shared-library registry values and backs it up. Rewrite removes the service's line and both
 * its sections and, on installation, merges the built-in text back in. MergeServiceInf runs on
 * installation; RemoveServiceInf runs on removal and then shows the removal dialog.
 */
#include "Pelmora/setup/MapiSvcInf.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "Pelmora/res/PelmoraStrings.h"
#include "Pelmora/setup/DlgDeinstall.h"
#include "platform/win/ascii.h"
#include "platform/win/error.h"
#include "platform/win/folders.h"
#include "platform/win/path.h"
#include "platform/win/registry.h"

// FromResource splits this text at each CR, so every line needs an ending. MergeServices needs the
// [Services] entries to be followed by an empty line, and appends everything after that line to
// the file.
const char kServiceInfResource[] =
    "[Services]\r\n"
    "MSARV=ZEMTRA Arvolin\r\n"
    "\r\n"
    "[MSARV]\r\n"
    "Providers=MS_ARV\r\n"
    "PR_SERVICE_DLL_NAME=pelmora.DLL\r\n"
    "PR_SERVICE_ENTRY_NAME=ServiceEntry\r\n"
    "PR_SERVICE_SUPPORT_FILES=pelmora.DLL\r\n"
    "PR_SERVICE_DELETE_FILES=pelmora.DLL\r\n"
    "PR_RESOURCE_FLAGS=SERVICE_NO_PRIMARY_IDENTITY\r\n"
    "\r\n"
    "[MS_ARV]\r\n"
    "PR_PROVIDER_DLL_NAME=pelmora.DLL\r\n"
    "PR_RESOURCE_TYPE=MAPI_STORE_PROVIDER\r\n"
    "PR_RESOURCE_FLAGS=STATUS_DEFAULT_STORE\r\n"
    "PR_PROVIDER_DISPLAY=ZEMTRA Arvolin\r\n"
    "PR_DISPLAY_NAME=ZEMTRA Arvolin\r\n"
    "\r\n";

namespace {

constexpr char16_t kCr = u'\r';
constexpr char16_t kLf = u'\n';

std::u16string Widen(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  // Each byte becomes a unit of the same value, 0xE9 becoming 0x00E9, so a narrow file goes back
  // through Write unchanged.
  for (char c : text) out.push_back(static_cast<unsigned char>(c));
  return out;
}

// Only ASCII letters are folded; any other unit must match exactly.
char16_t FoldAscii(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c; }

bool EqualNoCase(std::u16string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (FoldAscii(a[i]) != FoldAscii(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

std::u16string_view Trim(std::u16string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Only a '[' in the first position counts as a header here.
bool IsSectionHeader(const std::u16string& text) { return !text.empty() && text.front() == u'['; }

std::string Bracketed(std::string_view name) { return "[" + std::string(name) + "]"; }

}  // namespace

// ---- reading and writing ---------------------------------------------------------------

bool CInfLines::Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return false;
  lines_.clear();
  trailing_.clear();
  noFinalEnd_ = false;
  // A file starting with the bytes FF FE is read as UTF-16 little-endian; any other file is read
  // one byte per unit.
  utf16_ = bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
           static_cast<unsigned char>(bytes[1]) == 0xFE;
  std::u16string units;
  if (utf16_) {
    std::size_t n = (bytes.size() - 2) / 2;
    units.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
      units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[2 + 2 * i]) |
                                            static_cast<unsigned char>(bytes[3 + 2 * i]) << 8));
    // An odd byte left after the last unit is kept aside and written back after the last line.
    if ((bytes.size() - 2) % 2) trailing_ = bytes.substr(bytes.size() - 1);
  } else {
    units = Widen(bytes);
  }
  std::size_t start = 0;
  while (start < units.size()) {
    std::size_t lf = units.find(kLf, start);
    if (lf == std::u16string::npos) {
      lines_.push_back({units.substr(start), u""});
      noFinalEnd_ = true;
      break;
    }
    // A CR directly before the LF belongs to the ending, not the text; a lone CR anywhere else
    // stays in the text.
    bool crlf = lf > start && units[lf - 1] == kCr;
    std::size_t textEnd = crlf ? lf - 1 : lf;
    lines_.push_back({units.substr(start, textEnd - start), crlf ? u"\r\n" : u"\n"});
    start = lf + 1;
  }
  // A last line without an LF gets the file's usual ending, so a line appended later is separated
  // from it. Write still omits the ending of whichever line is last: "a\r\nb" gives "a" and "b",
  // both with "\r\n", and is written back as "a\r\nb".
  if (noFinalEnd_) lines_.back().end = DefaultEnd();
  return true;
}

bool CInfLines::Write(const std::string& path) const {
  std::string bytes;
  if (utf16_) bytes = "\xFF\xFE";
  auto put = [&](std::u16string_view s) {
    for (char16_t c : s) {
      if (utf16_) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
      } else {
        // A unit above 0xFF cannot be written as one byte and becomes '?'.
        bytes.push_back(c <= 0xFF ? static_cast<char>(c) : '?');
      }
    }
  };
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    put(lines_[i].text);
    if (!(noFinalEnd_ && i + 1 == lines_.size())) put(lines_[i].end);
  }
  bytes += trailing_;

  // A new file replaces the old one only once it is whole, so a failed write loses nothing.
  std::string temp = path + ".new-" + std::to_string(::getpid());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) {
      out.close();
      std::remove(temp.c_str());
      return false;
    }
  }
  struct stat st {};
  // The replacement gets the old file's permission bits, when they can be read.
  if (::stat(path.c_str(), &st) == 0) ::chmod(temp.c_str(), st.st_mode & 07777);
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    std::remove(temp.c_str());
    return false;
  }
  return true;
}

void CInfLines::FromResource(std::string_view text) {
  lines_.clear();
  trailing_.clear();
  utf16_ = false;
  std::size_t start = 0;
  noFinalEnd_ = false;
  // An LF right after a CR is skipped as part of the ending. Text after the last CR is not kept,
  // so the resource must end with a line ending.
  for (std::size_t cr = text.find('\r'); cr != std::string_view::npos; cr = text.find('\r', start)) {
    lines_.push_back({Widen(text.substr(start, cr - start)), u"\r\n"});
    start = cr + 1;
    if (start < text.size() && text[start] == '\n') ++start;
  }
}

std::vector<std::string> CInfLines::Texts() const {
  std::vector<std::string> out;
  for (const Line& line : lines_) {
    std::string s;
    for (char16_t c : line.text) s.push_back(c <= 0xFF ? static_cast<char>(c) : '?');
    out.push_back(std::move(s));
  }
  return out;
}

// ---- editing ------------------------------------------------------------------------------

std::u16string CInfLines::DefaultEnd() const {
  // The first ending found in the file, so inserted lines match it; "\r\n" when no line has one.
  for (const Line& line : lines_)
    if (!line.end.empty()) return line.end;
  return u"\r\n";
}

void CInfLines::Insert(std::size_t at, std::u16string text) {
  std::u16string end = DefaultEnd();
  // A position at or past the end appends.
  if (at >= lines_.size()) {
    Append(std::move(text));
    return;
  }
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), Line{std::move(text), std::move(end)});
}

void CInfLines::Append(std::u16string text) { lines_.push_back({std::move(text), DefaultEnd()}); }

int CInfLines::FindLine(std::string_view text) const {
  for (std::size_t i = 0; i < lines_.size(); ++i)
    if (EqualNoCase(lines_[i].text, text)) return static_cast<int>(i);
  return -1;
}

void CInfLines::RemoveServiceLine(std::string_view name) {
  int services = FindLine("[Services]");
  if (services < 0) return;
  // Only lines inside the [Services] section are searched. The first line whose key names the
  // service, with blanks around the key ignored, is removed.
  for (std::size_t i = static_cast<std::size_t>(services) + 1; i < lines_.size(); ++i) {
    const std::u16string& text = lines_[i].text;
    if (IsSectionHeader(text)) return;
    std::size_t eq = text.find(u'=');
    if (eq == std::u16string::npos) continue;
    if (EqualNoCase(Trim(std::u16string_view(text).substr(0, eq)), name)) {
      lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

void CInfLines::RemoveSection(std::string_view name) {
  std::u16string header = Widen(Bracketed(name));
  auto first = std::find_if(lines_.begin(), lines_.end(), [&](const Line& l) { return l.text == header; });
  if (first == lines_.end()) return;
  // The header must match exactly, case included. The section ends before the next line holding a
  // '[' anywhere in it, or at the file's end.
  auto last = std::find_if(first + 1, lines_.end(), [](const Line& l) { return l.text.find(u'[') != std::u16string::npos; });
  lines_.erase(first, last);
}

void CInfLines::MergeServices(const CInfLines& resource) {
  int target = FindLine("[Services]");
  int source = resource.FindLine("[Services]");
  if (target < 0 || source < 0) return;
  const auto& from = resource.lines_;
  auto entriesBegin = from.begin() + source + 1;
  auto blank = std::find_if(entriesBegin, from.end(), [](const Line& l) { return l.text.empty(); });
  if (blank == from.end()) throw std::runtime_error("MAPISVC.INF resource: service entries without an empty line");
  std::size_t at = static_cast<std::size_t>(target) + 1;
  // Entries go right after the file's [Services] header in the resource's own order, because at
  // moves forward with each insertion.
  for (auto it = entriesBegin; it != blank; ++it) Insert(at++, it->text);
  // Empty lines at the resource's end would pile up at the file's end with each merge.
  auto end = from.end();
  while (end != blank + 1 && (end - 1)->text.empty()) --end;
  for (auto it = blank + 1; it != end; ++it) Append(it->text);
}

void RemoveServiceEntries(CInfLines& lines) {
  std::string service = PelmoraString(IDS_SERVICE_SECTION);
  std::string provider = PelmoraString(IDS_PROVIDER_SECTION);
  lines.RemoveServiceLine(service);
  lines.RemoveSection(service);
  lines.RemoveSection(provider);
}

// ---- the installation's files ---------------------------------------------------------------

namespace {

constexpr const char* kSharedDllsKey = "Software\\Microsoft\\Windows\\CurrentVersion\\SharedDLLs";
constexpr const char* kInfName = "MAPISVC.INF";

// name with the library file name it holds (found without case) replaced by MAPISVC.INF.
std::optional<std::string> InfBeside(const std::string& name, std::string_view library) {
  // The library name is searched in an uppercased copy and the match position is used on the
  // original. For example, C:\X\msmapi32.dll gives C:\X\MAPISVC.INF with the folder's case kept.
  std::size_t at = AsciiToUpper(name).find(library);
  if (at == std::string::npos) return std::nullopt;
  return name.substr(0, at) + kInfName + name.substr(at + library.size());
}

std::string SystemInfPath() { return PathJoin(SystemFolder(), kInfName); }

bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  // Equal strings, or the same file on disk; an error in the check counts as different files.
  return a == b || std::filesystem::equivalent(a, b, ec);
}

// One file with the service's entries taken out and, for a merge, put in again.
void Rewrite(CInfLines& lines, const std::string& path, const CInfLines* resource) {
  // A file read as Empty is left untouched.
  if (lines.Empty()) return;
  RemoveServiceEntries(lines);
  if (resource) lines.MergeServices(*resource);
  lines.Write(path);
}

bool SectionNamesLoad() {
  // Neither file is edited unless both section names load as non-empty text.
  return !PelmoraString(IDS_SERVICE_SECTION).empty() && !PelmoraString(IDS_PROVIDER_SECTION).empty();
}

}  // namespace

int FindMapisvc(CInfLines& lines, std::string& path) {
  std::optional<std::string> found, fallback;
  RegKey key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSharedDllsKey, 0, KEY_READ, key.Out()) == ERROR_SUCCESS) {
    for (DWORD i = 0;; ++i) {
      char name[1024];
      DWORD size = sizeof name;
      LSTATUS rc = RegEnumValueA(key.get(), i, name, &size, nullptr, nullptr, nullptr, nullptr);
      if (rc == ERROR_MORE_DATA) continue;  // a name longer than any path
      if (rc != ERROR_SUCCESS) break;
      std::string entry(name, size);
      // The first value naming MSMAPI32.DLL ends the search. Without one, the first value naming
      // MAPI.DLL is used, and with neither, the system folder's file.
      if ((found = InfBeside(entry, "MSMAPI32.DLL"))) break;
      if (!fallback) fallback = InfBeside(entry, "MAPI.DLL");
    }
  }
  if (!found) found = fallback;
  if (found) {
    path = *found;
  } else {
    path = SystemInfPath();
  }
  // Returns 1 when the file cannot be read. Otherwise a copy with ".bak" appended is written
  // before any change, and the result of that write is not checked.
  if (!lines.Read(path)) return 1;
  lines.Write(path + ".bak");
  return 0;
}

LONG MergeServiceInf() {
  if (!SectionNamesLoad()) return -1;
  CInfLines resource;
  resource.FromResource(kServiceInfResource);
  // The installation's file first, so that its backup holds the state before the change;
  // the system folder's is merged too when it is another file.
  CInfLines lines;
  std::string path;
  int found = FindMapisvc(lines, path);
  if (found == 0) Rewrite(lines, path, &resource);
  std::string system = SystemInfPath();
  // The system folder's file is also merged when the installation's file could not be read.
  if (found != 0 || !SameFile(system, path)) {
    CInfLines systemLines;
    if (systemLines.Read(system)) Rewrite(systemLines, system, &resource);
  }
  // -1 when a section name is missing, 0 when the installation's file was read and merged, 1
  // otherwise.
  return found == 0 ? 0 : 1;
}

LONG RemoveServiceInf() {
  CInfLines lines;
  std::string path;
  int found = FindMapisvc(lines, path);
  if (SectionNamesLoad()) {
    // A copy is written beside each file first, and the file is rewritten only when that copy
    // succeeded.
    if (found == 0 && lines.Write(path + ".zvq")) Rewrite(lines, path, nullptr);
    std::string system = SystemInfPath();
    CInfLines systemLines;
    if ((found != 0 || !SameFile(system, path)) && systemLines.Read(system) && systemLines.Write(system + ".zvq"))
      Rewrite(systemLines, system, nullptr);
  }
  // The removal dialog is shown whether or not the files were edited; its done flag gives the
  // result, 0 when set.
  CDlgDeinstall dialog;
  dialog.DoModal();
  return dialog.done ? 0 : 1;
}
