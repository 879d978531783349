/*
 * Keeps the queue program's dialog and menu texts as id-to-text tables in English, German and
 * French, and hands each table to the shared localized-string lookup under the name "dravix".
 * DravixString reads texts back through that same lookup. All three tables hold the same ids, 101
 * to 115 and 157 to 163, matching the IDS_ constants of the header, so whichever table is chosen
 * answers every id.
 */
#include "queue/app/DravixStrings.h"

#include "settings/LocalizedStrings.h"

namespace {

constexpr StringEntry kEnglish[] = {
    {101, "About Dravix..."}, {102, "Dravix Properties"}, {103, "Properties"}, {105, "About"},
    {109, "Dravix keeps the commands of your Arvolin stores until the IMAP server has carried them out."},
    {110, "Exit"}, {111, "Refresh"}, {112, "Connect"}, {113, "Disconnect"}, {114, "Stay Online"},
    {115, "At least one connection to an IMAP server is offline."}, {157, "Server"}, {158, "Username"},
    {159, "Status"}, {160, "Queue contents"}, {161, "Not connected"}, {162, "Connected"}, {163, "Unknown"},
};
constexpr StringEntry kGerman[] = {
    {101, "Info über Dravix..."}, {102, "Dravix Eigenschaften"}, {103, "Eigenschaften"}, {105, "Info"},
    {109, "Dravix bewahrt die Befehle Ihrer Arvolin-Speicher auf, bis der IMAP-Server sie ausgeführt hat."},
    {110, "Beenden"}, {111, "Aktualisieren"}, {112, "Verbinden"}, {113, "Verbindung trennen"},
    {114, "Online bleiben"}, {115, "Mindestens eine Verbindung zu einem IMAP-Server ist offline."},
    {157, "Server"}, {158, "Benutzername"}, {159, "Status"}, {160, "Queue-Inhalt"}, {161, "Nicht verbunden"},
    {162, "Verbunden"}, {163, "Unbekannt"},
};
constexpr StringEntry kFrench[] = {
    {101, "À propos de Dravix..."}, {102, "Propriétés de Dravix"}, {103, "Propriétés"}, {105, "À propos"},
    {109, "Dravix conserve les commandes de vos magasins Arvolin jusqu'à ce que le serveur IMAP les ait exécutées."},
    {110, "Quitter"}, {111, "Actualiser"}, {112, "Connecter"}, {113, "Déconnecter"}, {114, "Rester en ligne"},
    {115, "Au moins une connexion à un serveur IMAP est hors ligne."}, {157, "Serveur"},
    {158, "Nom d'utilisateur"}, {159, "État"}, {160, "Contenu de la file"}, {161, "Non connecté"},
    {162, "Connecté"}, {163, "Inconnu"},
};

// These are namespace-scope objects, so they are built during static initialization, before
// DravixString can be called from main. The number beside each table is the language it is
// registered for, and the name "dravix" must equal the one DravixString asks for.
const StringTableRegistration kRegEnglish("dravix", 1033, kEnglish);
const StringTableRegistration kRegGerman("dravix", 1031, kGerman);
const StringTableRegistration kRegFrench("dravix", 1036, kFrench);

}  // namespace

// text starts empty and is returned whatever LoadLocalizedString answers, so the lookup's own
// result is dropped. An id that no table fills comes back as an empty string.
std::string DravixString(unsigned id) {
  std::string text;
  LoadLocalizedString("dravix", id, text);
  return text;
}
