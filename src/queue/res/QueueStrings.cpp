#include "queue/res/QueueStrings.h"

#include "settings/LocalizedStrings.h"

namespace {

constexpr const char* kModule = "dravix";

constexpr StringEntry kGerman[] = {
    {IDS_OUT_OF_DISKSPACE, "Kein Festplattenspeicherplatz zur Verf\xC3\xBCgung!"},
};
constexpr StringEntry kEnglish[] = {
    {IDS_OUT_OF_DISKSPACE, "Out of diskspace!"},
};
// The French table has no entry for it: French users get the English text.

const StringTableRegistration kGermanTable(kModule, 1031, kGerman);
const StringTableRegistration kEnglishTable(kModule, 1033, kEnglish);

}  // namespace

std::string QueueString(unsigned id) {
  std::string text;
  LoadLocalizedString(kModule, id, text);
  return text;
}
