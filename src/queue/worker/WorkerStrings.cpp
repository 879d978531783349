/*
 * Registers the worker's German, English and French string tables under one module during static
 * initialization, and looks texts up in the user's language.
 */
#include "queue/worker/WorkerStrings.h"

#include "settings/LocalizedStrings.h"

namespace {

constexpr const char* kModule = "dravix";

// The configuration message is the same in every language.
constexpr const char* kFolderConfiguration =
    "Subject: IMAP Folder configuration\r\n"
    "MIME-Version: 1.0\r\n"
    "X-Folderclass: %s\r\n"
    "\r\n"
    "Plase do not delete this message, it is used by ZEMTRA Arvolin";

constexpr StringEntry kGerman[] = {{IDS_IMAP_ALERT, "Meldung des IMAP Servers:"},
                                   {IDS_FOLDER_CONFIGURATION, kFolderConfiguration}};
constexpr StringEntry kEnglish[] = {{IDS_IMAP_ALERT, "Alert from IMAP Server:"},
                                    {IDS_FOLDER_CONFIGURATION, kFolderConfiguration}};
constexpr StringEntry kFrench[] = {{IDS_IMAP_ALERT, "Alerte du serveur IMAP :"},
                                   {IDS_FOLDER_CONFIGURATION, kFolderConfiguration}};

// kFolderConfiguration is shared by all three tables, so every language gets the same message.
const StringTableRegistration kGermanTable(kModule, 1031, kGerman);
const StringTableRegistration kEnglishTable(kModule, 1033, kEnglish);
const StringTableRegistration kFrenchTable(kModule, 1036, kFrench);

}  // namespace

std::string WorkerString(unsigned id) {
  // Starts empty because the lookup leaves text unchanged when no language has the id, so a
  // missing id gives "".
  std::string text;
  LoadLocalizedString(kModule, id, text);
  return text;
}
