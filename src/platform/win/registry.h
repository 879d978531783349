// The registry: keys and typed values in three hives (HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER,
// HKEY_CLASSES_ROOT), each kept as a text file in the REGEDIT4 ".reg" syntax:
//
//   REGEDIT4
//
//   [HKEY_LOCAL_MACHINE\SOFTWARE\ZEMTRA\Arvolin]
//   @="default value"
//   "InstallPath"="/opt/arvolin"
//   "Resync Interval"=dword:0000012c
//   "Blob"=hex:01,02,ff
//   "Expand"=hex(2):25,48,4f,4d,45,25,00
//   "List"=hex(7):61,00,62,00,00
//
// The files are "HKEY_LOCAL_MACHINE.reg", "HKEY_CURRENT_USER.reg" and "HKEY_CLASSES_ROOT.reg"
// in $ARVOLIN_REGISTRY, else $XDG_CONFIG_HOME/arvolin/registry, else
// ~/.config/arvolin/registry. The files are UTF-8; text values are handed to callers in the
// ANSI code page. Names compare without case.
//
// Several processes may use one folder: every change re-reads the hive under an exclusive
// lock on "<hive>.reg.lock", applies itself and replaces the whole file by rename, so a
// reader sees the old file or the new one, never half of one. A missing file reads as an
// empty hive; a malformed one also reads as empty, with a diagnostic on stderr, and is kept
// beside as "<hive>.reg.bad-<time>" when a change next replaces it.
#pragma once

#include "platform/win/wintypes.h"

#include <string>
#include <vector>

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using REGSAM = DWORD;
using LSTATUS = LONG;

inline const HKEY HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000000u));
inline const HKEY HKEY_CURRENT_USER = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000001u));
inline const HKEY HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000002u));

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;

constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_EXECUTE = KEY_READ;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Results are ERROR_* numbers (error.h): ERROR_SUCCESS, ERROR_FILE_NOT_FOUND (no such key or
// value), ERROR_MORE_DATA (buffer too small; the size is written), ERROR_NO_MORE_ITEMS (end of
// an enumeration), ERROR_ACCESS_DENIED (key opened without the right, or deleting a key that
// has subkeys), ERROR_INVALID_HANDLE, ERROR_INVALID_PARAMETER, ERROR_KEY_DELETED (the open
// key was deleted meanwhile), ERROR_CANTWRITE (the hive file could not be replaced).
LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
LSTATUS RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,
                        REGSAM samDesired, void* lpSecurityAttributes, PHKEY phkResult, DWORD* lpdwDisposition);
LSTATUS RegCloseKey(HKEY hKey);
// lpData null: only the type and the size (bytes, including the terminator of text) are given.
LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, DWORD* lpReserved, DWORD* lpType, BYTE* lpData,
                         DWORD* lpcbData);
LSTATUS RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                       DWORD cbData);
LSTATUS RegDeleteValueA(HKEY hKey, LPCSTR lpValueName);
// Deletes a key without subkeys.
LSTATUS RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey);
// Deletes a key with everything below it (lpSubKey null or empty: everything below hKey).
LSTATUS RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey);
// Subkeys in name order. *lpcchName: buffer size in characters on entry, name length without
// the terminator on return.
LSTATUS RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, DWORD* lpcchName, DWORD* lpReserved, LPSTR lpClass,
                      DWORD* lpcchClass, FILETIME* lpftLastWriteTime);
// Values in the order they were created.
LSTATUS RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, DWORD* lpcchValueName, DWORD* lpReserved,
                      DWORD* lpType, BYTE* lpData, DWORD* lpcbData);
LSTATUS RegQueryInfoKeyA(HKEY hKey, DWORD* lpcSubKeys, DWORD* lpcbMaxSubKeyLen, DWORD* lpcValues,
                         DWORD* lpcbMaxValueNameLen, DWORD* lpcbMaxValueLen);

inline LSTATUS RegOpenKeyEx(HKEY k, LPCSTR s, DWORD o, REGSAM sam, PHKEY r) { return RegOpenKeyExA(k, s, o, sam, r); }
inline LSTATUS RegCreateKeyEx(HKEY k, LPCSTR s, DWORD r, LPSTR c, DWORD o, REGSAM sam, void* sa, PHKEY out,
                              DWORD* disp) {
  return RegCreateKeyExA(k, s, r, c, o, sam, sa, out, disp);
}
inline LSTATUS RegQueryValueEx(HKEY k, LPCSTR n, DWORD* r, DWORD* t, BYTE* d, DWORD* cb) {
  return RegQueryValueExA(k, n, r, t, d, cb);
}
inline LSTATUS RegSetValueEx(HKEY k, LPCSTR n, DWORD r, DWORD t, const BYTE* d, DWORD cb) {
  return RegSetValueExA(k, n, r, t, d, cb);
}
inline LSTATUS RegDeleteValue(HKEY k, LPCSTR n) { return RegDeleteValueA(k, n); }
inline LSTATUS RegDeleteKey(HKEY k, LPCSTR s) { return RegDeleteKeyA(k, s); }
inline LSTATUS RegDeleteTree(HKEY k, LPCSTR s) { return RegDeleteTreeA(k, s); }
inline LSTATUS RegEnumKeyEx(HKEY k, DWORD i, LPSTR n, DWORD* cch, DWORD* r, LPSTR c, DWORD* cc, FILETIME* ft) {
  return RegEnumKeyExA(k, i, n, cch, r, c, cc, ft);
}
inline LSTATUS RegEnumValue(HKEY k, DWORD i, LPSTR n, DWORD* cch, DWORD* r, DWORD* t, BYTE* d, DWORD* cb) {
  return RegEnumValueA(k, i, n, cch, r, t, d, cb);
}

// Many text values set in one change of the hive (one lock, one write of the file), for
// set-up steps that register hundreds of keys: each key below hKey is created when missing and
// its value set, unless keepExisting and the value exists already. *written (may be null)
// receives the number of values set. A key path or name that RegCreateKeyEx would refuse is
// passed over.
struct RegTextValue {
  std::string subKey;
  std::string name;
  std::string text;
};
LSTATUS RegSetTextValuesA(HKEY hKey, const std::vector<RegTextValue>& values, bool keepExisting, DWORD* written);

// The folder holding the hive files (not created by this call).
std::string RegistryFolder();

// Holds an open key and closes it.
class RegKey {
 public:
  RegKey() = default;
  explicit RegKey(HKEY k) : k_(k) {}
  ~RegKey() { Close(); }
  RegKey(RegKey&& o) noexcept : k_(o.k_) { o.k_ = nullptr; }
  RegKey& operator=(RegKey&& o) noexcept {
    if (this != &o) {
      Close();
      k_ = o.k_;
      o.k_ = nullptr;
    }
    return *this;
  }
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;

  HKEY get() const { return k_; }
  PHKEY Out() {
    Close();
    return &k_;
  }
  explicit operator bool() const { return k_ != nullptr; }
  void Close() {
    if (k_) RegCloseKey(k_);
    k_ = nullptr;
  }

 private:
  HKEY k_ = nullptr;
};
