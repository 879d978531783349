// The map files of the Kolab XML documents: for each groupware kind, which field of the field
// table becomes which element. One file per kind in the install folder ("map_xml_<kind>.txt"),
// read once per process by the first converter and only read afterwards.
//
// Grammar, one line at a time (at most 1023 characters; the rest of a longer line is dropped):
//   "[" / "]"  opens / closes a group: the group's fields share one parent element and its fixed
//              sibling elements are written once
//   "|"        the attendee and organizer elements are wanted
//   "#..."     comment; a line without a word is skipped, and so is a line with only one word
//   Name[;Extra...]  token;token;...     an entry: the first token is the first element of the
//              path; later tokens are "!key=value" (attribute), "*text" (default when reading),
//              "key=value" (sibling element with fixed text), "<k:v,k:v>" (value map, property
//              text k to document text v) or the next element of the path.
// A name already taken keeps its first entry, but every entry line is listed in the order.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using CXmlPairs = std::vector<std::pair<std::string, std::string>>;

struct CXmlMapEntry {
  std::string name;
  CXmlPairs attributes;
  CXmlPairs siblings;
  bool hasValueMap = false;
  CXmlPairs valueMap;  // property text -> document text
  std::vector<std::string> path;
  std::vector<std::string> extraNames;
  std::string defaultText;

  // The value map both ways, texts compared without regard to case (other clients write
  // "Private" and "OutOfOffice"), the first matching pair winning: the XML text of a
  // property text, null when no key matches; the property text of an XML text, the first
  // pair's key when no value matches, null for an empty map.
  const std::string* DocumentText(std::string_view propertyText) const;
  const std::string* PropertyText(std::string_view documentText) const;
};

// The tables of all kinds. Entries are ordered by name byte by byte; the order lists hold the
// entry names in file order with the markers "[", "]" and "|".
struct CXmlMaps {
  std::map<std::string, std::map<std::string, CXmlMapEntry>> kindEntries;
  std::map<std::string, std::vector<std::string>> kindOrder;

  // Parses one map file into the tables under kind: 1, or 0 (tables unchanged) when the path
  // is empty or the file cannot be opened.
  int ParseXmlMapFile(const std::string& path, const std::string& kind);
  const std::map<std::string, CXmlMapEntry>* Entries(const std::string& kind) const;
  const std::vector<std::string>* Order(const std::string& kind) const;
};

// The process's tables, loaded from "InstallPath" on the first call that finds map files (in
// the order contact, note, journal, task, event); while none could be read, every call tries
// again. Safe from any thread; the tables handed out never change.
std::shared_ptr<const CXmlMaps> LoadXmlMaps();
// Drops the process's tables; converters that hold them keep theirs.
void FreeXmlMaps();

// The location path of an entry below the root element, for instance
// "/address[type='home']/street".
std::string BuildEntryXPath(const CXmlMapEntry& entry);
// An XPath string literal of text, whatever quotes it holds.
std::string XPathLiteral(const std::string& text);
// Each text followed by ";".
std::string JoinWithSemicolons(const std::vector<std::string>& texts);
