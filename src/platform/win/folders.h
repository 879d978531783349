// Special folders and the user's language.
#pragma once

#include "platform/win/wintypes.h"

#include <string>

constexpr int CSIDL_PERSONAL = 0x0005;
constexpr int CSIDL_APPDATA = 0x001A;
constexpr int CSIDL_LOCAL_APPDATA = 0x001C;
constexpr int CSIDL_FLAG_CREATE = 0x8000;

// CSIDL_APPDATA: $ARVOLIN_APPDATA, else $XDG_DATA_HOME, else ~/.local/share.
// CSIDL_LOCAL_APPDATA: $ARVOLIN_LOCAL_APPDATA, else $XDG_STATE_HOME, else ~/.local/state.
// CSIDL_PERSONAL: $HOME.
// With create (or CSIDL_FLAG_CREATE in csidl) a missing folder is made (mode 0700).
// Empty when the folder is unknown or cannot be made.
std::string GetSpecialFolder(int csidl, bool create);
// The platform's form: fills path (MAX_PATH bytes) and answers TRUE, or FALSE.
BOOL SHGetSpecialFolderPathA(HWND owner, LPSTR path, int csidl, BOOL create);

// The platform's SHGetFolderPathA: S_OK (0) and path filled (MAX_PATH bytes), or
// E_INVALIDARG for an unknown folder and E_FAIL when it is missing and not to be created.
// hToken must be null and dwFlags 0 (the current path).
LONG SHGetFolderPathA(HWND owner, int csidl, HANDLE hToken, DWORD dwFlags, LPSTR path);

// The system folder, where MAPISVC.INF lives: $ARVOLIN_SYSTEM_DIR, else <application-data
// folder>/arvolin/system (not created by this call).
std::string SystemFolder();
// The platform's form: the folder's length without the terminator when it fits in uSize
// characters (written with its terminator), else the size needed including the terminator.
UINT GetSystemDirectoryA(LPSTR lpBuffer, UINT uSize);

// The per-user configuration folder of the system: $XDG_CONFIG_HOME/arvolin, else
// ~/.config/arvolin (not created by this call).
std::string ConfigFolder();

constexpr WORD LANG_NEUTRAL = 0x00;
constexpr WORD LANG_GERMAN = 0x07;
constexpr WORD LANG_ENGLISH = 0x09;
constexpr WORD LANG_FRENCH = 0x0C;
constexpr WORD SUBLANG_NEUTRAL = 0x00;
constexpr WORD SUBLANG_DEFAULT = 0x01;
constexpr LANGID MAKELANGID(WORD primary, WORD sub) { return static_cast<LANGID>((sub << 10) | primary); }
constexpr WORD PRIMARYLANGID(LANGID id) { return id & 0x3FF; }
constexpr WORD SUBLANGID(LANGID id) { return id >> 10; }

// $ARVOLIN_LANGID (decimal or 0x-hex) when set, else from LC_ALL / LC_MESSAGES / LANG
// ("de_AT.UTF-8" -> 0x0C07, "fr" -> 0x040C); 0x0409 for "C", "POSIX" or nothing.
LANGID GetUserDefaultLangID();
// The language id of a locale name such as "de_DE.UTF-8" (0x0409 when it names none known).
LANGID LangIdFromLocaleName(const std::string& locale);
