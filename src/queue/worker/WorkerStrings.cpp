#include "queue/worker/WorkerStrings.h"

#include "settings/LocalizedStrings.h"

namespace {

constexpr StringEntry kGerman[] = {{IDS_IMAP_ALERT, "Meldung des IMAP Servers:"}};
constexpr StringEntry kEnglish[] = {{IDS_IMAP_ALERT, "Alert from IMAP Server:"}};
constexpr StringEntry kFrench[] = {{IDS_IMAP_ALERT, "Alerte du serveur IMAP :"}};

const StringTableRegistration kGermanTable("dravix", 1031, kGerman);
const StringTableRegistration kEnglishTable("dravix", 1033, kEnglish);
const StringTableRegistration kFrenchTable("dravix", 1036, kFrench);

}  // namespace

std::string WorkerString(unsigned id) {
  std::string text;
  LoadLocalizedString("dravix", id, text);
  return text;
}
