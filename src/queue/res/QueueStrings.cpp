#include "queue/res/QueueStrings.h"

#include <cstdlib>
#include <cstring>

namespace {

struct StringEntry {
  unsigned id;
  const char* text;
};

// UTF-8: the UI host shows text as given.
constexpr StringEntry kGerman[] = {
    {IDS_OUT_OF_DISKSPACE, "Kein Festplattenspeicherplatz zur Verf\xC3\xBCgung!"},
};
constexpr StringEntry kEnglish[] = {
    {IDS_OUT_OF_DISKSPACE, "Out of diskspace!"},
};
// The French table has no entry 116.
constexpr StringEntry kFrench[] = {
    {0, ""},
};

template <std::size_t N>
std::string Find(const StringEntry (&table)[N], unsigned id) {
  for (const auto& e : table) {
    if (e.id == id && id != 0) return e.text;
  }
  return {};
}

}  // namespace

int QueueLanguage() {
  if (const char* forced = std::getenv("QUEUE_LANGUAGE"); forced && *forced) {
    int n = std::atoi(forced);
    if (n == 1031 || n == 1033 || n == 1036) return n;
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') continue;
    if (std::strncmp(v, "de", 2) == 0) return 1031;
    if (std::strncmp(v, "fr", 2) == 0) return 1036;
    return 1033;
  }
  return 1033;
}

std::string QueueString(unsigned id, int language) {
  switch (language) {
    case 1031: return Find(kGerman, id);
    case 1036: return Find(kFrench, id);
    default: return Find(kEnglish, id);
  }
}
