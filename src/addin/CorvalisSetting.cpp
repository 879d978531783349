/*
 * Keeps the add-in's settings as entries (key, second ID, name, values) and stores them as escaped
 * text lines in the body of a folder-associated message in the default store's receive folder. Two
 * DWORD flags are kept in the user's registry key. Load reads the registry, then merges the
 * message body into the entries; Save writes the registry, then rewrites the body from the live
 * entries. Each line reads key hex; second-ID hex; name; values, with each value ended by a comma
 * and backslash escapes for separators and line breaks.
 */
#include "addin/CorvalisSetting.h"

#include "MapiWrapper/MapiPtrs.h"
#include "platform/mapi/mapicode.h"
#include "platform/mapi/mapiguid.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"
#include "platform/win/error.h"
#include "platform/win/registry.h"
#include "platform/win/time.h"

#include <cstring>

namespace {

// Escapes the backslash and both separators, and writes CR and LF as \r and \n so each entry stays
// on one line of the body. For example, a;b becomes a\;b.
std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case ';': out += "\\;"; break;
      case ',': out += "\\,"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Splits at each separator not preceded by '\', unescaping the pieces; empty pieces stay.
std::vector<std::string> SplitEscaped(const std::string& text, char separator) {
  // Starts with one empty piece, so empty text gives one empty piece and a trailing separator
  // gives a trailing empty piece. A backslash as the last character is kept as text; any other
  // escaped character stands for itself, except r and n.
  std::vector<std::string> pieces(1);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      char next = text[++i];
      pieces.back().push_back(next == 'r' ? '\r' : next == 'n' ? '\n' : next);
    } else if (c == separator) {
      pieces.emplace_back();
    } else {
      pieces.back().push_back(c);
    }
  }
  return pieces;
}

// The values field keeps its escapes until it is split into values.
std::vector<std::string> SplitFields(const std::string& line) {
  std::vector<std::string> fields(1);
  for (size_t i = 0; i < line.size(); ++i) {
    // Escaped pairs are copied whole, so a \; inside the name does not end the field.
    if (line[i] == '\\' && i + 1 < line.size()) {
      fields.back().push_back(line[i]);
      fields.back().push_back(line[++i]);
    } else if (line[i] == ';') {
      fields.emplace_back();
    } else {
      fields.back().push_back(line[i]);
    }
  }
  return fields;
}

// For text without a NUL character, nothing splits, so the first piece is the whole text with its
// escapes resolved.
std::string Unescape(const std::string& text) { return SplitEscaped(text, '\0').front(); }

// Tries the settings path as given, then again with a leading backslash.
bool OpenSettingsKey(REGSAM access, HKEY& key) {
  if (RegOpenKeyExA(HKEY_CURRENT_USER, kSettingsKey, 0, access, &key) == ERROR_SUCCESS) return true;
  return RegOpenKeyExA(HKEY_CURRENT_USER, (std::string("\\") + kSettingsKey).c_str(), 0, access, &key) ==
         ERROR_SUCCESS;
}

// The settings message's folder, and the row of the message when there is one.
struct SettingsPlace {
  IMAPIFolderPtr folder;
  IMessagePtr message;
};

// Looks for an associated message whose subject and class both match the settings constants
// exactly, and takes the first match. Without a default store, both members stay empty; with no
// matching row, only the folder is set, which SaveToMessage uses to create the message.
SettingsPlace FindSettingsMessage(IMAPISession* session) {
  SettingsPlace place;
  IMAPISessionPtr sessionPtr(session);
  IMsgStorePtr store = sessionPtr.OpenDefaultStore();
  if (!store) return place;
  store._getIPMRoot();  // a store without an IPM subtree holds no settings
  place.folder = store.GetReceiveFolder("");
  IMAPITablePtr table = place.folder._rawAssociatedTable();
  CMapiRowSet rows(QueryAllRows(table.get(), {PR_SUBJECT, PR_MESSAGE_CLASS, PR_ENTRYID}));
  for (ULONG r = 0; r < rows.Count(); ++r) {
    // Rows whose subject or class is not a narrow string, such as a missing or error value, are
    // skipped before comparing.
    if (rows.GetCellType(r, 0) != PT_STRING8 || rows.GetCellType(r, 1) != PT_STRING8) continue;
    if (std::strcmp(rows.GetCell(r, 0)->Value.lpszA, kSettingsSubject) != 0) continue;
    if (std::strcmp(rows.GetCell(r, 1)->Value.lpszA, kSettingsClass) != 0) continue;
    CMapiBuffer id = rows.GetCell(r, 2);
    IMAPIPropPtr opened = place.folder.OpenEntryv(id.prop());
    ComPtr<IMessage> message;
    CheckHr(opened->QueryInterface(IID_IMessage, reinterpret_cast<void**>(message.Out())));
    place.message = message.get();
    break;
  }
  return place;
}

}  // namespace

void CAddinSettingEntry::Reset() {
  // FromText relies on this to drop the values of the previous line.
  deleted = 0;
  key.Clear();
  secondId.Clear();
  name.clear();
  values.clear();
}

// Example: name Mail with values a and b gives keyhex;secondhex;Mail;a,b, where every value, the
// last one too, ends with a comma, and no values leave the field empty.
std::string CAddinSettingEntry::ToText() const {
  std::string valuesText;
  for (const std::string& value : values) valuesText += Escape(value) + ",";
  return key.ToHexString() + ";" + secondId.ToHexString() + ";" + Escape(name) + ";" + valuesText;
}

void CAddinSettingEntry::FromText(const std::string& line) {
  Reset();
  std::vector<std::string> fields = SplitFields(line);
  // Lines with fewer than four fields are padded with empty ones, so a short line gives empty IDs,
  // name or values instead of reading past the end.
  fields.resize(std::max<size_t>(fields.size(), 4));
  key.FromHexString(fields[0].c_str());
  secondId.FromHexString(fields[1].c_str());
  name = Unescape(fields[2]);
  if (fields[3].empty()) return;
  // For a\,x,b, the pieces are "a,x", then "b", then an empty one.
  values = SplitEscaped(fields[3], ',');
  // Each value ends with ','; what follows the last one is no value unless it has text.
  if (values.back().empty()) values.pop_back();
}

// Matches on the key's hex text and skips deleted entries; the first match is copied into out.
bool CAddinSettings::Find(const std::string& keyText, CAddinSettingEntry& out) const {
  for (const CAddinSettingEntry& entry : entries) {
    if (entry.deleted || entry.key.ToHexString() != keyText) continue;
    out = entry;
    return true;
  }
  return false;
}

void CAddinSettings::SetEntry(const CAddinSettingEntry& entry) {
  for (CAddinSettingEntry& existing : entries) {
    // An entry with an equal key, deleted or not, is replaced in place, which keeps the order; a
    // new key is appended. Later duplicate lines in a body overwrite earlier ones this way.
    if (existing.key == entry.key) {
      existing = entry;
      return;
    }
  }
  entries.push_back(entry);
}

std::string CAddinSettings::BodyText() const {
  std::string body;
  for (const CAddinSettingEntry& entry : entries) {
    // Deleted entries and entries with an empty name are left out, so a save drops them from the
    // message.
    if (entry.deleted || entry.name.empty()) continue;
    // Lines are joined with CRLF, with none after the last line.
    if (!body.empty()) body += "\r\n";
    body += entry.ToText();
  }
  return body;
}

void CAddinSettings::ParseBody(const std::string& body) {
  size_t start = 0;
  // Splits at each CR and strips one leading LF, so both CRLF and CR endings work. start runs up
  // to and including size(), so a last line without a CR is still read. Empty lines are skipped.
  while (start <= body.size()) {
    size_t end = body.find('\r', start);
    if (end == std::string::npos) end = body.size();
    std::string line = body.substr(start, end - start);
    if (!line.empty() && line.front() == '\n') line.erase(0, 1);
    if (!line.empty()) {
      CAddinSettingEntry entry;
      entry.FromText(line);
      SetEntry(entry);
    }
    start = end + 1;
  }
}

void CAddinSettings::LoadRegistry() {
  HKEY key = nullptr;
  if (!OpenSettingsKey(KEY_READ, key)) return;
  // Once the key opens, StoreInIni falls back to 0, while Pump keeps its previous value unless the
  // registry holds a DWORD for it.
  storeInIni = 0;
  for (auto [name, field] : {std::pair{"StoreInIni", &storeInIni}, {"Pump", &pump}}) {
    DWORD value = 0, size = sizeof value, type = 0;
    // Only a value of DWORD type and size is taken; anything else leaves the field as it was.
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) == ERROR_SUCCESS &&
        type == REG_DWORD)
      *field = value;
  }
  RegCloseKey(key);
}

void CAddinSettings::SaveRegistry() const {
  HKEY key = nullptr;
  if (!OpenSettingsKey(KEY_WRITE, key)) return;
  // Only StoreInIni is written; Pump is read but not saved here.
  RegSetValueExA(key, "StoreInIni", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&storeInIni), sizeof storeInIni);
  RegCloseKey(key);
}

void CAddinSettings::Load(IMAPISession* session) {
  LoadRegistry();
  LoadFromMessage(session);
}

void CAddinSettings::Save(IMAPISession* session) {
  SaveRegistry();
  SaveToMessage(session);
}

void CAddinSettings::LoadFromMessage(IMAPISession* session) {
  try {
    SettingsPlace place = FindSettingsMessage(session);
    if (!place.message) return;
    // The body is merged through SetEntry into the entries already held.
    ParseBody(place.message.GetBody());
    // MAPI_CREATE gets a tag for the CorvalisID name, creating the mapping if the store lacks it.
    ULONG tag = place.message.GetIDFromName(&PS_PUBLIC_STRINGS, u"CorvalisID", PT_BINARY, MAPI_CREATE);
    CMapiBuffer id;
    HRESULT hr = HrGetOneProp(place.message.get(), tag, id.OutProp());
    // A stored ID at least as large as the FILETIME is copied. A shorter or missing one is
    // replaced by a new ID from the current UTC time, which is then written to the message and
    // saved.
    if (SUCCEEDED(hr) && id.prop()->Value.bin.cb >= sizeof settingsId) {
      std::memcpy(&settingsId, id.prop()->Value.bin.lpb, sizeof settingsId);
      return;
    }
    SYSTEMTIME now;
    GetSystemTime(&now);
    SystemTimeToFileTime(&now, &settingsId);
    SPropValue value{};
    value.ulPropTag = tag;
    value.Value.bin.cb = sizeof settingsId;
    value.Value.bin.lpb = reinterpret_cast<BYTE*>(&settingsId);
    FHrSucceeded(HrSetOneProp(place.message.get(), &value), "HrSetOneProp", "CorvalisSetting", __LINE__);
    FHrSucceeded(place.message->SaveChanges(FORCE_SAVE), "SaveChanges", "CorvalisSetting", __LINE__);
  } catch (const CMAPIException&) {
    // What was loaded before the failure stays.
  }
}

void CAddinSettings::SaveToMessage(IMAPISession* session) {
  // The body is built before any MAPI call, so a failure later leaves the entries unchanged.
  std::string body = BodyText();
  try {
    SettingsPlace place = FindSettingsMessage(session);
    // Without a folder, meaning no default store, nothing is saved.
    if (!place.folder) return;
    IMessagePtr message = place.message;
    // A missing settings message is created as an associated message with the matching subject and
    // class, so the next FindSettingsMessage finds it.
    if (!message) {
      message = place.folder.CreateMessage(nullptr, MAPI_ASSOCIATED);
      message.SetStringProp(PR_SUBJECT, kSettingsSubject);
      message.SetStringProp(PR_MESSAGE_CLASS, kSettingsClass);
    }
    message.SetBody(body.c_str());
    // Failures are caught below, so Save reports nothing to its caller.
    CheckHr(message->SaveChanges(KEEP_OPEN_READWRITE));
  } catch (const CMAPIException&) {
  }
}
