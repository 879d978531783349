// Machine-wide settings under HKEY_LOCAL_MACHINE "SOFTWARE\ZEMTRA\Arvolin", read afresh at
// every call (the key is opened read-only and closed again), and the installed mail client's
// version. Nothing here keeps state; every routine may be called from any thread.
#pragma once

#include "platform/win/wintypes.h"

#include <string>

inline constexpr const char* kSettingsKey = "SOFTWARE\\ZEMTRA\\Arvolin";

// The value when it exists and is a REG_DWORD, else 0.
DWORD ReadRegistryDword(const char* valueName);
// ReadRegistryDword(valueName) != 0.
bool ReadRegistryFlag(const char* valueName);
// The value when it is REG_SZ or REG_EXPAND_SZ (as stored, not expanded) and not empty, else "".
std::string ReadRegistryString(const char* valueName);
// "InstallPath" read into a 260-byte buffer; "" when the key or the value cannot be read.
std::string GetInstallPath();

// The mail client's version.
//
// The client is found through HKEY_LOCAL_MACHINE
// "SOFTWARE\Microsoft\Windows\CurrentVersion\App Paths\OUTLOOK.EXE", value "Path": the
// client's folder. Its version "resource" is the text file "OUTLLIB.DLL.version" in that
// folder, which the mail-client stand-in writes when it installs itself:
//
//   # optional comment lines
//   16.0.4266.1001
//
// i.e. one line of four decimal numbers 0-65535 separated by dots (surrounding blanks
// ignored). The file version's most significant half is (first << 16 | second), the least
// significant half (third << 16 | fourth).
//
// Gives the major version (the first number) and writes the least significant half to
// *leastSignificant; 0 and *leastSignificant unchanged when the entry, the file or its
// contents cannot be read, or when the folder and file name exceed 259 bytes.
DWORD GetOutlookVersion(DWORD* leastSignificant);

inline constexpr const char* kClientAppPathsKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\OUTLOOK.EXE";
inline constexpr const char* kClientVersionFileName = "OUTLLIB.DLL.version";

// Writes the version file into folder (for the mail-client stand-in and tests).
bool WriteClientVersionFile(const std::string& folder, WORD major, WORD minor, WORD build, WORD revision);
