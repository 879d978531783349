#include "settings/LocalizedStrings.h"

#include "platform/win/codepage.h"
#include "platform/win/folders.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>

namespace {

struct Tables {
  std::shared_mutex lock;
  // Several parts of one program may each register entries of the module's tables.
  std::map<std::pair<std::string, LANGID>, std::vector<std::span<const StringEntry>>, std::less<>> byModuleAndLanguage;
};

Tables& Registry() {
  static Tables t;  // built on first use, so registrations from static objects are safe
  return t;
}

}  // namespace

void RegisterStringTable(std::string_view module, LANGID language, std::span<const StringEntry> entries) {
  auto& t = Registry();
  std::unique_lock g(t.lock);
  auto& tables = t.byModuleAndLanguage[{std::string(module), language}];
  // An id in two parts' tables would show whichever registered first: one id, one text. A fault
  // of the build, so it stops every build of the program, not only one with assertions.
  for (const auto& table : tables)
    for (const auto& had : table)
      for (const auto& e : entries)
        if (had.id == e.id) {
          std::fprintf(stderr, "string id %u registered twice for the module %.*s\n", static_cast<unsigned>(e.id),
                       static_cast<int>(module.size()), module.data());
          std::abort();
        }
  tables.push_back(entries);
}

bool FindTableString(std::string_view module, LANGID language, UINT id, std::string& text) {
  auto& t = Registry();
  std::shared_lock g(t.lock);
  auto it = t.byModuleAndLanguage.find(std::make_pair(std::string(module), language));
  if (it == t.byModuleAndLanguage.end()) return false;
  for (const auto& table : it->second) {
    for (const auto& e : table) {
      if (e.id == id) {
        if (!e.text || !*e.text) return false;
        text = Utf8ToAnsi(e.text);
        return true;
      }
    }
  }
  return false;
}

std::vector<LANGID> LocalizedLanguageOrder(LANGID user) {
  return {user, static_cast<LANGID>((user & 0x3FF) | 0x400), static_cast<LANGID>(user & 0x3FF),
          MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT)};
}

void LoadLocalizedStringFor(std::string_view module, LANGID user, UINT id, std::string& text) {
  for (LANGID lang : LocalizedLanguageOrder(user)) {
    std::string found;
    if (FindTableString(module, lang, id, found)) {
      text = std::move(found);
      return;
    }
  }
}

void LoadLocalizedString(std::string_view module, UINT id, std::string& text) {
  LoadLocalizedStringFor(module, GetUserDefaultLangID(), id, text);
}
