// MAPISVC.INF: the catalogue of message services in the system folder (GetSystemDirectory).
// The file is ANSI text, or UTF-16LE after the byte-order mark FF FE; lines are "[Section]",
// "key=value" and ";" comments. [Services] lists the services (name=display name); a service's
// section names its providers ("Providers=" a comma-separated list of section names) and holds
// property lines, as each provider's section does. Property lines name a property (a PR_ name
// of the table in mapisvc.cpp, or its tag as 8 hexadecimal digits) and give its value: a
// number or constants joined by '|' for 32-bit values, TRUE or FALSE, hexadecimal digits for
// binaries, comma-separated texts for multi-valued texts, and plain text. Lines naming other
// properties are ignored.
//
// The local store's service "MSPST MS" is built in and needs no lines in the file.
#pragma once

#include "platform/mapiruntime/common.h"

namespace mapirt {

constexpr const char* kPstServiceName = "MSPST MS";
constexpr const char* kPstLibrary = "mspst.dll";

struct InfProvider {
  std::string section;  // the provider's section name
  Row props;
};

struct InfService {
  std::string name;
  std::string displayName;
  Row props;  // the service section's property lines
  std::vector<InfProvider> providers;
  bool builtIn = false;
};

class MapiSvcInf {
 public:
  // Reads SystemFolder()/MAPISVC.INF. A missing file reads as empty (the built-in service
  // stays); an unreadable one gives MAPI_E_NOT_FOUND.
  static HRESULT Load(MapiSvcInf* out);
  // Parses the file's bytes (either encoding).
  static MapiSvcInf Parse(std::string_view bytes);

  // The service of that name (compared without case), built-in or listed in [Services].
  std::optional<InfService> Service(std::string_view name) const;
  // The services of [Default Services], in order.
  std::vector<std::string> DefaultServices() const;
  // A section's property lines turned into values.
  std::optional<Row> SectionProps(std::string_view section) const;

 private:
  struct Section {
    std::string name;
    std::vector<std::pair<std::string, std::string>> lines;
  };
  const Section* Find(std::string_view name) const;
  std::vector<Section> sections_;
};

// A property line's value for tag (nothing when it does not read as that type).
std::optional<Prop> InfValue(ULONG tag, std::string_view text);
// The tag a property line names (nothing for unknown names).
std::optional<ULONG> InfTag(std::string_view name);

}  // namespace mapirt
