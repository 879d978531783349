// Machine-wide settings under HKEY_LOCAL_MACHINE "SOFTWARE\ZEMTRA\Arvolin", read afresh at
// every call (the key is opened read-only and closed again), and the installed mail client's
// version. Nothing here keeps state; every routine may be called from any thread.
#pragma once

#include "platform/win/wintypes.h"

#include <string>

inline constexpr const char* kSettingsKey = "SOFTWARE\\ZEMTRA\\Arvolin";

// The system's version, one for every program and what it writes: the client's --version gives
// it, and so does the "User-Agent" of the mail that goes to the server.
inline constexpr const char* kProductVersion = "1.1.0106";

// A value under kSettingsKey that a program reads. Every reader names one of the table below,
// so that the client's `setting` knows each value any program reads, and its default.
struct MachineSetting {
  enum class Kind { Number, Flag, Text };
  const char* name;
  Kind kind = Kind::Number;
  DWORD fallback = 0;     // what a missing (or 0) number stands for
  const char* about = "";  // what it changes, in a few words
};

namespace settings {
using K = MachineSetting::Kind;
inline constexpr MachineSetting kAnnotationsOnly{"Annotations Only", K::Flag, 0,
                                                 "the server's folder status reads annotations, not mail headers"};
inline constexpr MachineSetting kDeleteMissingFolders{"Delete Missing Folders", K::Flag, 0,
                                                      "folders gone from the server are removed at logon"};
inline constexpr MachineSetting kHideConfiguration{"Hide Configuration", K::Flag, 0,
                                                   "no configuration dialog and no box about it at logon"};
inline constexpr MachineSetting kIgnoreCertErrors{"Ignore Cert Errors", K::Flag, 0,
                                                  "the servers' certificates are not checked"};
inline constexpr MachineSetting kInstallPath{"InstallPath", K::Text, 0,
                                             "the folder of the data files (fields.ini); setup --data sets it"};
inline constexpr MachineSetting kMailFileLimit{"Mail File Limit MB", K::Number, 2048,
                                               "the largest mail file that put reads"};
inline constexpr MachineSetting kMessageSizeLimit{"Message Size Limit MB", K::Number, 4096,
                                                  "the largest message fetched from the server"};
inline constexpr MachineSetting kNoFolderAutoSync{"No Folder Auto Sync", K::Flag, 0,
                                                  "the folder list is not synchronised at logon"};
inline constexpr MachineSetting kProfilePath{"Profile Path", K::Text, 0,
                                             "the folder of new store files (else the application data)"};
inline constexpr MachineSetting kResyncInterval{"Resync Interval", K::Number, 0,
                                                "seconds between synchronisations, at least 10 (0: the account's)"};
inline constexpr MachineSetting kShowInbox{"Show INBOX", K::Flag, 0,
                                           "the server's INBOX is shown as a folder of its own"};
inline constexpr MachineSetting kSyncWaste{"Sync Waste", K::Flag, 0, "Deleted Items is synchronised too"};

inline constexpr const MachineSetting* kAll[] = {
    &kAnnotationsOnly, &kDeleteMissingFolders, &kHideConfiguration, &kIgnoreCertErrors,
    &kInstallPath,     &kMailFileLimit,        &kMessageSizeLimit,  &kNoFolderAutoSync,
    &kProfilePath,     &kResyncInterval,       &kShowInbox,         &kSyncWaste};
}  // namespace settings

// The value when it exists and is a REG_DWORD other than 0, else the setting's fallback.
DWORD ReadRegistryDword(const MachineSetting& setting);
// The value when it exists and is a REG_DWORD other than 0.
bool ReadRegistryFlag(const MachineSetting& setting);
// The value when it is REG_SZ or REG_EXPAND_SZ (as stored, not expanded) and not empty, else "".
std::string ReadRegistryString(const MachineSetting& setting);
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
