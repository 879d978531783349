// The add-in's settings records, kept as text in a hidden message ("CorvalisSettings_V100",
// class "IPM.Corvalis") of the default receive folder of the session's default store, and two
// switches under HKEY_CURRENT_USER "SOFTWARE\ZEMTRA\Corvalis".
//
// Body format: one record a line, lines joined by CR LF (none after the last). A record line
// is four fields joined by ';': the key as upper-case hexadecimal, the second identifier the
// same way, the name, and the values, each value followed by ','. Empty fields stay in place
// (";;"). Inside the name and the values a '\' is written "\\", ';' "\;", ',' "\,", CR "\r" and
// LF "\n", so any text survives a round trip. Lines written by earlier versions, without
// escapes, read the same way.
#pragma once

#include "MapiWrapper/MapiHolders.h"
#include "platform/mapi/mapix.h"

#include <string>
#include <vector>

class CAddinSettingEntry {
 public:
  virtual ~CAddinSettingEntry() = default;
  CAddinSettingEntry() = default;
  CAddinSettingEntry(const CAddinSettingEntry&) = default;
  CAddinSettingEntry& operator=(const CAddinSettingEntry&) = default;

  void Reset();
  std::string ToText() const;
  void FromText(const std::string& line);

  CMapiBinary key;
  CMapiBinary secondId;
  std::string name;
  std::vector<std::string> values;
  LONG deleted = 0;
};

inline constexpr const char* kSettingsSubject = "CorvalisSettings_V100";
inline constexpr const char* kSettingsClass = "IPM.Corvalis";
inline constexpr const char* kSettingsKey = "SOFTWARE\\ZEMTRA\\Corvalis";

class CAddinSettings {
 public:
  std::vector<CAddinSettingEntry> entries;
  DWORD storeInIni = 0;
  DWORD pump = 0;
  FILETIME settingsId{0, 0};

  bool Find(const std::string& keyText, CAddinSettingEntry& out) const;
  void SetEntry(const CAddinSettingEntry& entry);
  void Load(IMAPISession* session);
  void Save(IMAPISession* session);

  void LoadFromMessage(IMAPISession* session);
  void SaveToMessage(IMAPISession* session);
  // The message body of the records (named and not deleted).
  std::string BodyText() const;
  // Reads a body: each line a record; a record whose key is already known replaces it, and
  // empty lines are skipped.
  void ParseBody(const std::string& body);

 private:
  void LoadRegistry();
  void SaveRegistry() const;
};
