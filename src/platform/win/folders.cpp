/*
 * Maps the platform's special-folder ids and the user's language onto this system's environment. A
 * folder's path is picked from an override variable, then an XDG variable, then a place under the
 * home folder; GetSpecialFolder checks it with stat and may make it private through
 * MakePrivateFolders. The platform-shaped wrappers copy that result into a caller's MAX_PATH
 * buffer. The language id comes from an override variable or from the locale variables, matched
 * against a table of language codes and a table of territories whose sub-language differs from the
 * default.
 */
#include "platform/win/folders.h"

#include "platform/win/error.h"
#include "platform/win/privatefiles.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// An unset variable and one set to "" both give "", so every caller treats empty as absent.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : "";
}

// Falls back to "/tmp" when HOME is unset or empty, so the paths built on it are never relative.
std::string Home() {
  std::string h = Env("HOME");
  return h.empty() ? "/tmp" : h;
}

struct Lang {
  const char* code;
  WORD primary;
};
// Lower-case ASCII codes matched against the lower-cased language part of a locale name; "nb" and
// "no" share one primary, so both give the same id.
constexpr Lang kLanguages[] = {
    {"ar", 0x01}, {"bg", 0x02}, {"ca", 0x03}, {"zh", 0x04}, {"cs", 0x05}, {"da", 0x06}, {"de", 0x07},
    {"el", 0x08}, {"en", 0x09}, {"es", 0x0A}, {"fi", 0x0B}, {"fr", 0x0C}, {"he", 0x0D}, {"hu", 0x0E},
    {"is", 0x0F}, {"it", 0x10}, {"ja", 0x11}, {"ko", 0x12}, {"nl", 0x13}, {"nb", 0x14}, {"no", 0x14},
    {"pl", 0x15}, {"pt", 0x16}, {"ro", 0x18}, {"ru", 0x19}, {"hr", 0x1A}, {"sk", 0x1B}, {"sv", 0x1D},
    {"th", 0x1E}, {"tr", 0x1F}, {"uk", 0x22}, {"sl", 0x24}, {"et", 0x25}, {"lv", 0x26}, {"lt", 0x27},
};

struct Region {
  WORD primary;
  const char* territory;
  WORD sub;
};
// Territories whose sub-language is not the default one, for the languages with tables here.
constexpr Region kRegions[] = {
    {0x07, "CH", 0x02}, {0x07, "AT", 0x03}, {0x07, "LU", 0x04}, {0x07, "LI", 0x05},
    {0x09, "GB", 0x02}, {0x09, "AU", 0x03}, {0x09, "CA", 0x04}, {0x09, "NZ", 0x05}, {0x09, "IE", 0x06},
    {0x0C, "BE", 0x02}, {0x0C, "CA", 0x03}, {0x0C, "CH", 0x04}, {0x0C, "LU", 0x05},
};

}  // namespace

// XDG_CONFIG_HOME is used as it stands when set, with "/arvolin" appended either way.
std::string ConfigFolder() {
  std::string x = Env("XDG_CONFIG_HOME");
  return (x.empty() ? Home() + "/.config" : x) + "/arvolin";
}

namespace {
// Where a special folder is, whether or not it exists yet; empty for an unknown one.
std::string SpecialFolderPath(int csidl) {
  std::string dir;
  // The low byte is the folder and the rest are flags, so 0x801A (CSIDL_FLAG_CREATE with
  // CSIDL_APPDATA) resolves as CSIDL_APPDATA.
  switch (csidl & 0xFF) {
    case CSIDL_APPDATA:
      dir = Env("ARVOLIN_APPDATA");
      if (dir.empty()) dir = Env("XDG_DATA_HOME");
      if (dir.empty()) dir = Home() + "/.local/share";
      break;
    case CSIDL_LOCAL_APPDATA:
      dir = Env("ARVOLIN_LOCAL_APPDATA");
      if (dir.empty()) dir = Env("XDG_STATE_HOME");
      if (dir.empty()) dir = Home() + "/.local/state";
      break;
    // The documents folder is the home folder itself, with no subfolder.
    case CSIDL_PERSONAL: dir = Home(); break;
    default: break;
  }
  return dir;
}
}  // namespace

std::string GetSpecialFolder(int csidl, bool create) {
  // The flag inside csidl forces creation even when the caller passed create as false.
  if (csidl & CSIDL_FLAG_CREATE) create = true;
  std::string dir = SpecialFolderPath(csidl);
  if (dir.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return "";
  }
  struct stat st;
  // A path that exists but is not a folder goes on to creation, where MakePrivateFolders' final
  // stat fails, so it ends as ERROR_PATH_NOT_FOUND.
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return dir;
  if (!create || !MakePrivateFolders(dir)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return "";
  }
  return dir;
}

BOOL SHGetSpecialFolderPathA(HWND, LPSTR path, int csidl, BOOL create) {
  if (!path) return FALSE;
  std::string dir = GetSpecialFolder(csidl, create != FALSE);
  // The terminator needs a byte too: a path of MAX_PATH - 1 characters fits, one of MAX_PATH does
  // not.
  if (dir.empty() || dir.size() >= MAX_PATH) return FALSE;
  std::memcpy(path, dir.c_str(), dir.size() + 1);
  return TRUE;
}

LONG SHGetFolderPathA(HWND, int csidl, HANDLE hToken, DWORD dwFlags, LPSTR path) {
  constexpr LONG kInvalidArg = static_cast<LONG>(0x80070057u);
  constexpr LONG kFail = static_cast<LONG>(0x80004005u);
  // Only the current user's current path is served; any token or flag is refused.
  if (!path || hToken || dwFlags) return kInvalidArg;
  int folder = csidl & 0xFF;
  // Checked before GetSpecialFolder, so an unknown folder gives E_INVALIDARG rather than E_FAIL.
  if (folder != CSIDL_APPDATA && folder != CSIDL_LOCAL_APPDATA && folder != CSIDL_PERSONAL) return kInvalidArg;
  // create is false here, but a CSIDL_FLAG_CREATE inside csidl still makes the folder, since
  // GetSpecialFolder honours it.
  std::string dir = GetSpecialFolder(csidl, false);
  if (dir.empty() || dir.size() >= MAX_PATH) return kFail;
  std::memcpy(path, dir.c_str(), dir.size() + 1);
  return 0;
}

std::string SystemFolder() {
  std::string dir = Env("ARVOLIN_SYSTEM_DIR");
  if (!dir.empty()) return dir;
  // Uses SpecialFolderPath directly: no existence check, no creation and no last error.
  return SpecialFolderPath(CSIDL_APPDATA) + "/arvolin/system";
}

UINT GetSystemDirectoryA(LPSTR lpBuffer, UINT uSize) {
  std::string dir = SystemFolder();
  // No room for the terminator means the needed size is returned: a 20-character folder with uSize
  // 20 gives 21, while uSize 21 copies it and gives 20. A null buffer is also a size query.
  if (!lpBuffer || uSize <= dir.size()) return static_cast<UINT>(dir.size() + 1);
  std::memcpy(lpBuffer, dir.c_str(), dir.size() + 1);
  return static_cast<UINT>(dir.size());
}

LANGID LangIdFromLocaleName(const std::string& locale) {
  std::string_view s = locale;
  // Drops the codeset and modifier: "de_AT.UTF-8@euro" becomes "de_AT".
  s = s.substr(0, s.find_first_of(".@"));
  std::string_view lang = s.substr(0, s.find_first_of("_-"));
  // The territory is what follows the first '_' or '-', empty when there is none, and is later
  // compared exactly as written.
  std::string_view territory = lang.size() < s.size() ? s.substr(lang.size() + 1) : std::string_view();
  std::string lower;
  // Only ASCII letters are lowered, so "DE" matches "de".
  for (char c : lang) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  for (const auto& l : kLanguages) {
    if (lower != l.code) continue;
    WORD sub = SUBLANG_DEFAULT;
    // For "de_AT": "de" gives primary 0x07 and the entry {0x07, "AT", 0x03} gives sub 0x03, so
    // MAKELANGID yields (0x03 << 10) | 0x07 = 0x0C07.
    for (const auto& r : kRegions) {
      if (r.primary == l.primary && territory == r.territory) sub = r.sub;
    }
    return MAKELANGID(l.primary, sub);
  }
  // "C", "POSIX" and any code not in the table end here.
  return MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT);
}

LANGID GetUserDefaultLangID() {
  std::string forced = Env("ARVOLIN_LANGID");
  if (!forced.empty()) {
    char* end = nullptr;
    // Base 0 takes decimal, 0x-prefixed hex, or octal with a leading 0.
    unsigned long v = std::strtoul(forced.c_str(), &end, 0);
    // The whole string must be a number from 1 to 0xFFFF: "0x0407" is taken, while "1033x" or "0"
    // is ignored and the locale variables decide.
    if (end && *end == '\0' && v > 0 && v <= 0xFFFF) return static_cast<LANGID>(v);
  }
  // POSIX order of precedence; the first non-empty variable decides, so an unknown name there
  // gives English rather than falling through to the next variable.
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::string v = Env(var);
    if (!v.empty()) return LangIdFromLocaleName(v);
  }
  return MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT);
}
