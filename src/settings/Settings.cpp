/*
 * Reads machine-wide values from a registry key that is opened read-only for each call, and reads
 * the mail client's version from a text file in the folder the registry names. Numbers treat 0 as
 * missing, and strings are cut at the first NUL. WriteClientVersionFile writes the format that
 * GetOutlookVersion parses.
 */
#include "settings/Settings.h"

#include "platform/win/error.h"
#include "platform/win/privatefiles.h"
#include "platform/win/registry.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

RegKey OpenSettings() {
  RegKey k;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ, k.Out()) != ERROR_SUCCESS) return RegKey();
  return k;
}

// A stored string may or may not carry its NUL, so the text ends at size bytes or at the first
// NUL: size 6 holding "abc" and three NULs gives "abc".
std::string UpToNul(const std::vector<char>& buf, DWORD size) {
  std::string s(buf.data(), std::min<size_t>(size, buf.size()));
  size_t nul = s.find('\0');
  if (nul != std::string::npos) s.resize(nul);
  return s;
}

bool ParseNumber(const std::string& s, WORD& out) {
  // At most five digits, so stoul cannot overflow; 99999 passes this check and is refused by the
  // next one.
  if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  unsigned long v = std::stoul(s);
  if (v > 0xFFFF) return false;
  out = static_cast<WORD>(v);
  return true;
}

}  // namespace

DWORD ReadRegistryDword(const MachineSetting& setting) {
  RegKey k = OpenSettings();
  if (!k) return setting.fallback;
  DWORD type = 0, value = 0, size = sizeof value;
  if (RegQueryValueExA(k.get(), setting.name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof value || value == 0)
    return setting.fallback;
  return value;
}

bool ReadRegistryFlag(const MachineSetting& setting) {
  // Uses fallback 0 whatever the caller's setting holds, so a missing value reads as false.
  return ReadRegistryDword(MachineSetting{setting.name, MachineSetting::Kind::Flag}) != 0;
}

std::string ReadRegistryString(const MachineSetting& setting) {
  const char* valueName = setting.name;
  RegKey k = OpenSettings();
  if (!k) return {};
  DWORD type = 0, size = 0;
  if (RegQueryValueExA(k.get(), valueName, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return {};
  if ((type != REG_SZ && type != REG_EXPAND_SZ) || size == 0) return {};
  // One byte more than reported, so a value stored without a NUL still ends in one.
  std::vector<char> buf(size + 1, '\0');
  if (RegQueryValueExA(k.get(), valueName, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size) !=
      ERROR_SUCCESS)
    return {};
  if (type != REG_SZ && type != REG_EXPAND_SZ) return {};  // replaced meanwhile
  return UpToNul(buf, size);
}

std::string GetInstallPath() {
  RegKey k = OpenSettings();
  if (!k) return {};
  std::vector<char> buf(MAX_PATH, '\0');
  DWORD size = MAX_PATH;
  if (RegQueryValueExA(k.get(), settings::kInstallPath.name, nullptr, nullptr, reinterpret_cast<BYTE*>(buf.data()), &size) !=
      ERROR_SUCCESS)
    return {};
  return UpToNul(buf, size);
}

DWORD GetOutlookVersion(DWORD* leastSignificant) {
  try {
    RegKey k;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kClientAppPathsKey, 0, KEY_READ, k.Out()) != ERROR_SUCCESS) return 0;
    std::vector<char> buf(MAX_PATH, '\0');
    DWORD size = MAX_PATH;
    if (RegQueryValueExA(k.get(), "Path", nullptr, nullptr, reinterpret_cast<BYTE*>(buf.data()), &size) !=
        ERROR_SUCCESS)
      return 0;
    std::string folder = UpToNul(buf, size);
    std::string file = folder + (folder.empty() || folder.back() == '/' ? "" : "/") + kClientVersionFileName;
    if (file.size() >= MAX_PATH) return 0;
    std::ifstream in(file);
    if (!in) return 0;
    std::string line;
    // Only the first line that is neither blank nor a comment counts; later lines are never read.
    while (std::getline(in, line)) {
      size_t a = line.find_first_not_of(" \t\r");
      if (a == std::string::npos || line[a] == '#') continue;
      size_t b = line.find_last_not_of(" \t\r");
      std::stringstream parts(line.substr(a, b - a + 1));
      WORD n[4];
      std::string piece;
      int count = 0;
      while (std::getline(parts, piece, '.')) {
        // Checked before parsing so that a fifth piece cannot write past n: "1.2.3.4.5" gives 0,
        // and so does the empty piece in "1..2.3".
        if (count == 4 || !ParseNumber(piece, n[count])) return 0;
        ++count;
      }
      if (count != 4) return 0;
      if (leastSignificant) *leastSignificant = (static_cast<DWORD>(n[2]) << 16) | n[3];
      // "16.0.4266.1001" gives 16 and writes 4266 << 16 | 1001.
      return n[0];
    }
    return 0;
  } catch (...) {
    return 0;
  }
}

bool WriteClientVersionFile(const std::string& folder, WORD major, WORD minor, WORD build, WORD revision) {
  const std::string version = std::to_string(major) + '.' + std::to_string(minor) + '.' + std::to_string(build) +
                              '.' + std::to_string(revision) + '\n';
  return WritePrivateFile(folder + "/" + kClientVersionFileName, version);
}
