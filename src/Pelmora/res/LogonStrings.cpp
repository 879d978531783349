/*
 * Supplies the logon's texts. Three tables, in English, German and French, are handed to
 * StringTableRegistration objects under kPelmoraStringModule, the same module and numbers
 * PelmoraStrings.cpp registers its own tables with. LoadLogonString reads one id back through
 * LoadLocalizedString. NoQueueProgramText builds the message shown when the queue program cannot
 * be created: a fixed first sentence joined to a reason chosen from the failure code.
 */
#include "Pelmora/res/LogonStrings.h"

#include "Pelmora/res/PelmoraStrings.h"
#include "queue/proxy/QueueProxy.h"
#include "settings/LocalizedStrings.h"

namespace {

// The English table has no text for 42 and 43: an English user's box stays empty, as the
// lookup leaves a text found in no language unchanged.
constexpr StringEntry kEnglish[] = {
    {IDS_NO_QUEUE_PROGRAM, "Unable to connect to the queue program dravix."},
    {IDS_NO_SESSION_BUS,
     "There is no session bus to reach it on: DBUS_SESSION_BUS_ADDRESS is not set or names no running bus."},
    {IDS_QUEUE_NOT_REGISTERED,
     "The queue program dravix is not registered for the session bus: run \"dravix -RegServer\" once."},
    {IDS_QUEUE_NOT_STARTED,
     "The session bus could not start the queue program dravix: \"dravix -RegServer\" registers it anew."},
    {IDS_QUEUE_NOT_ANSWERING,
     "It did not answer: check that it is installed, and run \"dravix -RegServer\" once to register it for the "
     "session bus."},
    {IDS_CONFIGURED_RESTART,
     "The %s has been successfully configured. Please restart Outlook to begin automatic folder synchronisation."},
    {IDS_QUEUE_FILE_NO_ROOM,
     "The disk has too little room for the queue file: it needs %s MiB at %s, and %s MiB are free there.\nNothing "
     "goes to the server or comes from it until there is room and the profile logs on again."},
};

// Unlike kEnglish, this table and kFrench hold texts for IDS_CLIENT_TOO_OLD and
// IDS_CLIENT_NEEDS_UPDATE.
constexpr StringEntry kGerman[] = {
    {IDS_NO_QUEUE_PROGRAM, "Keine Verbindung zum Warteschlangenprogramm dravix möglich."},
    {IDS_NO_SESSION_BUS,
     "Es gibt keinen Sitzungsbus, über den es erreichbar wäre: DBUS_SESSION_BUS_ADDRESS ist nicht gesetzt oder "
     "nennt keinen laufenden Bus."},
    {IDS_QUEUE_NOT_REGISTERED,
     "Das Warteschlangenprogramm dravix ist für den Sitzungsbus nicht registriert: Führen Sie einmal "
     "\"dravix -RegServer\" aus."},
    {IDS_QUEUE_NOT_STARTED,
     "Der Sitzungsbus konnte das Warteschlangenprogramm dravix nicht starten: \"dravix -RegServer\" registriert "
     "es neu."},
    {IDS_QUEUE_NOT_ANSWERING,
     "Es hat nicht geantwortet: Prüfen Sie, ob es installiert ist, und führen Sie einmal \"dravix -RegServer\" "
     "aus, um es für den Sitzungsbus zu registrieren."},
    {IDS_CLIENT_TOO_OLD,
     "Diese Version von Outlook wird nicht unterstützt, bitte installieren Sie Outlook 2000 oder neuer!"},
    {IDS_CLIENT_NEEDS_UPDATE, "Bitte installieren Sie mindestens Service Pack 3 oder neuer fuer Outlook 2000."},
    {IDS_CONFIGURED_RESTART,
     "%s wurde erfolgreich eingerichtet. Bitte starten Sie Outlook neu, um die automatische "
     "Ordnersynchronisation zu beginnen."},
    {IDS_QUEUE_FILE_NO_ROOM,
     "Auf der Festplatte ist zu wenig Platz für die Warteschlangendatei: Sie braucht %s MiB unter %s, und dort sind "
     "%s MiB frei.\nNichts geht zum Server oder kommt von ihm, bis Platz ist und das Profil sich erneut anmeldet."},
};

constexpr StringEntry kFrench[] = {
    {IDS_NO_QUEUE_PROGRAM, "Impossible de se connecter au programme de file d'attente dravix."},
    {IDS_NO_SESSION_BUS,
     "Aucun bus de session ne permet de le joindre : DBUS_SESSION_BUS_ADDRESS n'est pas défini ou ne désigne aucun "
     "bus en marche."},
    {IDS_QUEUE_NOT_REGISTERED,
     "Le programme de file d'attente dravix n'est pas enregistré pour le bus de session : exécutez une fois "
     "« dravix -RegServer »."},
    {IDS_QUEUE_NOT_STARTED,
     "Le bus de session n'a pas pu démarrer le programme de file d'attente dravix : « dravix -RegServer » "
     "l'enregistre à nouveau."},
    {IDS_QUEUE_NOT_ANSWERING,
     "Il n'a pas répondu : vérifiez qu'il est installé, et exécutez une fois « dravix -RegServer » pour "
     "l'enregistrer pour le bus de session."},
    {IDS_CLIENT_TOO_OLD,
     "Cette version d'Outlook n'est pas compatible, veuillez installer Outlook 2000 ou une version plus récente."},
    {IDS_CLIENT_NEEDS_UPDATE,
     "Veuillez installer au moins Service Pack 3 ou une version plus récente pour Outlook 2000."},
    {IDS_CONFIGURED_RESTART,
     "%s a été configuré avec succès. Veuillez redémarrer Outlook pour commencer la synchronisation "
     "automatique des dossiers."},
    {IDS_QUEUE_FILE_NO_ROOM,
     "Le disque a trop peu de place pour le fichier de file d'attente : il a besoin de %s Mio à %s, et %s Mio y sont "
     "libres.\nRien ne va au serveur ni n'en vient tant qu'il n'y a pas de place et que le profil ne se reconnecte "
     "pas."},
};

// The arrays sit in an anonymous namespace, so these three objects are the only way the tables
// leave this file. Each pairs the module with a number and one table. PelmoraStrings.cpp registers
// under the same module and the same three numbers, which is why an id may appear in only one of
// the two files.
const StringTableRegistration kRegEnglish(kPelmoraStringModule, 1033, kEnglish);
const StringTableRegistration kRegGerman(kPelmoraStringModule, 1031, kGerman);
const StringTableRegistration kRegFrench(kPelmoraStringModule, 1036, kFrench);

}  // namespace

// Fixes the module to kPelmoraStringModule, the module PelmoraStrings.cpp registers under as well,
// so callers pass only the id.
void LoadLogonString(unsigned id, std::string& text) { LoadLocalizedString(kPelmoraStringModule, id, text); }

// Example: for hr == kQueueNotRegistered in English the result is "Unable to connect to the queue
// program dravix. The queue program dravix is not registered for the session bus: run "dravix
// -RegServer" once."
std::string NoQueueProgramText(HRESULT hr) {
  std::string text;
  LoadLogonString(IDS_NO_QUEUE_PROGRAM, text);
  // Three failure codes get their own reason. Every other hr, success codes included, falls to
  // IDS_QUEUE_NOT_ANSWERING, so why is never left at 0.
  unsigned why = 0;
  if (hr == kQueueNoSessionBus)
    why = IDS_NO_SESSION_BUS;
  else if (hr == kQueueNotRegistered)
    why = IDS_QUEUE_NOT_REGISTERED;
  else if (hr == CO_E_SERVER_EXEC_FAILURE)
    why = IDS_QUEUE_NOT_STARTED;
  else
    why = IDS_QUEUE_NOT_ANSWERING;
  // reason starts empty, so an id missing from every table leaves an empty reason, and the result
  // then ends in the space added below.
  std::string reason;
  LoadLogonString(why, reason);
  // A single space joins the two sentences. The first text ends in a full stop in every table
  // here, so no punctuation is added.
  return text + " " + reason;
}
