/*
 * Holds the add-in's texts in English, German and French as tables keyed by string ID, registered
 * with the localized-string loader under one module key. CorvalisString fetches a text by ID in
 * whatever language the loader picks. CorvalisFormat fetches a text and fills its %s markers in
 * order, which IDS_RIGHTS_NOT_CHANGED needs for its reason.
 */
#include "addin/res/CorvalisStrings.h"

#include "settings/LocalizedStrings.h"

namespace {

// The three tables carry the same IDs in the same order, so a new ID goes into each of them. The
// seven level texts are reached as IDS_LEVEL_NONE plus a level from 0 to 6, so their IDs follow
// that order. IDS_RIGHTS_NOT_CHANGED holds one %s for CorvalisFormat. The offline status text
// names the From Server and To Server modes, so it should change with those mode texts.
constexpr StringEntry kEnglish[] = {
    {IDS_MENU_SYNC_FOLDERS, "Synchronize folders."},
    {IDS_USER_ACCESS, "User Access"},
    {IDS_LABEL_NAME, "Name:"},
    {IDS_LABEL_STATUS, "Status:"},
    {IDS_LABEL_SHARED_WITH, "Shared with:"},
    {IDS_STATUS_OFFLINE,
     "Folder is in offline mode, click on the drop-down menu and choose From/To Server to change back to online mode"},
    {IDS_LABEL_ACCESS_RIGHTS, "Access Rights:"},
    {IDS_NO_CONNECTION, "No current connection to the IMAP server."},
    {IDS_NO_SHARES, "No further access rights granted"},
    {IDS_NEW_USER_NAME, "Username"},
    {IDS_CANNOT_CONNECT,
     "A connection to the IMAP server could not be established, folders cannot be synchronized"},
    {IDS_FREEBUSY_NOBODY, "No Freebusy"},
    {IDS_FREEBUSY_ADMINS, "Freebusy for admins"},
    {IDS_FREEBUSY_READERS, "Freebusy for readers"},
    {IDS_RIGHTS_OF_USER, "Access rights of user"},
    {IDS_SHOW_OWNER, "Show owner in foldername"},
    {IDS_REFETCH_WARNING,
     "Warning: The folder contents will be deleted and will have to be downloaded from the IMAP-server!"},
    {IDS_LEVEL_NONE, "None"},
    {IDS_LEVEL_READ, "Read-only"},
    {IDS_LEVEL_APPEND, "Read and Append"},
    {IDS_LEVEL_WRITE, "Read and Write"},
    {IDS_LEVEL_ALL, "Full Access"},
    {IDS_LEVEL_ANONYMOUS, "Anonymous Read"},
    {IDS_LEVEL_HIDDEN, "Hidden"},
    {IDS_COLUMN_USER, "Username"},
    {IDS_COLUMN_RIGHTS, "Access Rights"},
    {IDS_ACCESS_CONTROL, "Folder Access Control"},
    {IDS_IMAP_FOLDERS, "IMAP Folders"},
    {IDS_ADD_USER, "Add User"},
    {IDS_EDIT_RIGHT, "Edit Right"},
    {IDS_DELETE_USER, "Delete User"},
    {IDS_MODE_FROM_SERVER, "From Server"},
    {IDS_MODE_TO_SERVER, "To Server"},
    {IDS_MODE_OFFLINE, "Offline Mode"},
    {IDS_MODE_ONLINE, "Online"},
    {IDS_SHARING, "Sharing"},
    {IDS_STATUS_SYNCHRONIZED, "This folder is synchronized with the IMAP server"},
    {IDS_STATUS_NOT_SYNCHRONIZED,
     "No current connection to the IMAP server. Folder synchronisation is not possible."},
    {IDS_RIGHTS_UNREADABLE, "The access rights of this folder could not be read from the IMAP server."},
    {IDS_RIGHTS_NOT_CHANGED, "The access rights could not be changed:\r\n%s"},
    {IDS_QUEUE_NOT_RUNNING, "The store is not connected to the queue program; please open it in the mail client first."},
};

// The German offline status names the modes "Vom/Zum Server", matching IDS_MODE_FROM_SERVER and
// IDS_MODE_TO_SERVER here. Its IDS_RIGHTS_NOT_CHANGED keeps the same single %s.
constexpr StringEntry kGerman[] = {
    {IDS_MENU_SYNC_FOLDERS, "Ordner synchronisieren."},
    {IDS_USER_ACCESS, "Benutzerzugriff"},
    {IDS_LABEL_NAME, "Name:"},
    {IDS_LABEL_STATUS, "Status:"},
    {IDS_LABEL_SHARED_WITH, "Freigegeben für:"},
    {IDS_STATUS_OFFLINE,
     "Der Ordner ist im Offline-Modus. Wählen Sie in der Auswahlliste Vom/Zum Server, um wieder in den "
     "Online-Modus zu wechseln"},
    {IDS_LABEL_ACCESS_RIGHTS, "Zugriffsrechte:"},
    {IDS_NO_CONNECTION, "Zur Zeit keine Verbindung zum IMAP-Server."},
    {IDS_NO_SHARES, "Keine weiteren Zugriffsrechte vergeben"},
    {IDS_NEW_USER_NAME, "Benutzername"},
    {IDS_CANNOT_CONNECT,
     "Es konnte keine Verbindung zum IMAP-Server hergestellt werden, die Ordner können nicht synchronisiert werden"},
    {IDS_FREEBUSY_NOBODY, "Kein Frei/Gebucht"},
    {IDS_FREEBUSY_ADMINS, "Frei/Gebucht für Administratoren"},
    {IDS_FREEBUSY_READERS, "Frei/Gebucht für Leser"},
    {IDS_RIGHTS_OF_USER, "Zugriffsrechte des Benutzers"},
    {IDS_SHOW_OWNER, "Besitzer im Ordnernamen anzeigen"},
    {IDS_REFETCH_WARNING,
     "Achtung: Der Ordnerinhalt wird gelöscht und muss erneut vom IMAP-Server geladen werden!"},
    {IDS_LEVEL_NONE, "Keine"},
    {IDS_LEVEL_READ, "Nur lesen"},
    {IDS_LEVEL_APPEND, "Lesen und Anfügen"},
    {IDS_LEVEL_WRITE, "Lesen und Schreiben"},
    {IDS_LEVEL_ALL, "Vollzugriff"},
    {IDS_LEVEL_ANONYMOUS, "Anonym lesen"},
    {IDS_LEVEL_HIDDEN, "Versteckt"},
    {IDS_COLUMN_USER, "Benutzername"},
    {IDS_COLUMN_RIGHTS, "Zugriffsrechte"},
    {IDS_ACCESS_CONTROL, "Ordner-Zugriffskontrolle"},
    {IDS_IMAP_FOLDERS, "IMAP-Ordner"},
    {IDS_ADD_USER, "Benutzer hinzufügen"},
    {IDS_EDIT_RIGHT, "Recht bearbeiten"},
    {IDS_DELETE_USER, "Benutzer löschen"},
    {IDS_MODE_FROM_SERVER, "Vom Server"},
    {IDS_MODE_TO_SERVER, "Zum Server"},
    {IDS_MODE_OFFLINE, "Offline-Modus"},
    {IDS_MODE_ONLINE, "Online"},
    {IDS_SHARING, "Freigabe"},
    {IDS_STATUS_SYNCHRONIZED, "Dieser Ordner wird mit dem IMAP-Server synchronisiert"},
    {IDS_STATUS_NOT_SYNCHRONIZED,
     "Zur Zeit keine Verbindung zum IMAP-Server. Eine Synchronisation des Ordners ist nicht möglich."},
    {IDS_RIGHTS_UNREADABLE, "Die Zugriffsrechte dieses Ordners konnten nicht vom IMAP-Server gelesen werden."},
    {IDS_RIGHTS_NOT_CHANGED, "Die Zugriffsrechte konnten nicht geändert werden:\r\n%s"},
    {IDS_QUEUE_NOT_RUNNING,
     "Der Speicher ist nicht mit dem Warteschlangenprogramm verbunden; bitte öffnen Sie ihn zuerst im Mailprogramm."},
};

// The French table follows the same IDs. Its offline status text and the %s of
// IDS_RIGHTS_NOT_CHANGED match the mode names and format of the other two.
constexpr StringEntry kFrench[] = {
    {IDS_MENU_SYNC_FOLDERS, "Synchroniser les dossiers."},
    {IDS_USER_ACCESS, "Accès de l'utilisateur"},
    {IDS_LABEL_NAME, "Nom :"},
    {IDS_LABEL_STATUS, "État :"},
    {IDS_LABEL_SHARED_WITH, "Partagé avec :"},
    {IDS_STATUS_OFFLINE,
     "Le dossier est en mode hors connexion ; choisissez Depuis/Vers le serveur dans la liste pour revenir en "
     "mode connecté"},
    {IDS_LABEL_ACCESS_RIGHTS, "Droits d'accès :"},
    {IDS_NO_CONNECTION, "Aucune connexion au serveur IMAP pour le moment."},
    {IDS_NO_SHARES, "Aucun autre droit d'accès accordé"},
    {IDS_NEW_USER_NAME, "Nom d'utilisateur"},
    {IDS_CANNOT_CONNECT,
     "La connexion au serveur IMAP n'a pas pu être établie, les dossiers ne peuvent pas être synchronisés"},
    {IDS_FREEBUSY_NOBODY, "Pas de disponibilités"},
    {IDS_FREEBUSY_ADMINS, "Disponibilités pour les administrateurs"},
    {IDS_FREEBUSY_READERS, "Disponibilités pour les lecteurs"},
    {IDS_RIGHTS_OF_USER, "Droits d'accès de l'utilisateur"},
    {IDS_SHOW_OWNER, "Afficher le propriétaire dans le nom du dossier"},
    {IDS_REFETCH_WARNING,
     "Attention : le contenu du dossier sera supprimé et devra être téléchargé à nouveau depuis le serveur IMAP !"},
    {IDS_LEVEL_NONE, "Aucun"},
    {IDS_LEVEL_READ, "Lecture seule"},
    {IDS_LEVEL_APPEND, "Lecture et ajout"},
    {IDS_LEVEL_WRITE, "Lecture et écriture"},
    {IDS_LEVEL_ALL, "Accès complet"},
    {IDS_LEVEL_ANONYMOUS, "Lecture anonyme"},
    {IDS_LEVEL_HIDDEN, "Caché"},
    {IDS_COLUMN_USER, "Nom d'utilisateur"},
    {IDS_COLUMN_RIGHTS, "Droits d'accès"},
    {IDS_ACCESS_CONTROL, "Contrôle d'accès au dossier"},
    {IDS_IMAP_FOLDERS, "Dossiers IMAP"},
    {IDS_ADD_USER, "Ajouter un utilisateur"},
    {IDS_EDIT_RIGHT, "Modifier le droit"},
    {IDS_DELETE_USER, "Supprimer l'utilisateur"},
    {IDS_MODE_FROM_SERVER, "Depuis le serveur"},
    {IDS_MODE_TO_SERVER, "Vers le serveur"},
    {IDS_MODE_OFFLINE, "Mode hors connexion"},
    {IDS_MODE_ONLINE, "En ligne"},
    {IDS_SHARING, "Partage"},
    {IDS_STATUS_SYNCHRONIZED, "Ce dossier est synchronisé avec le serveur IMAP"},
    {IDS_STATUS_NOT_SYNCHRONIZED,
     "Aucune connexion au serveur IMAP pour le moment. La synchronisation du dossier est impossible."},
    {IDS_RIGHTS_UNREADABLE, "Les droits d'accès de ce dossier n'ont pas pu être lus sur le serveur IMAP."},
    {IDS_RIGHTS_NOT_CHANGED, "Les droits d'accès n'ont pas pu être modifiés :\r\n%s"},
    {IDS_QUEUE_NOT_RUNNING,
     "Le magasin n'est pas relié au programme de file d'attente ; ouvrez-le d'abord dans le client de messagerie."},
};

// These objects register the tables during this file's static initialisation, under the Windows
// language IDs 1033 (English, US), 1031 (German) and 1036 (French).
const StringTableRegistration kRegEnglish(kCorvalisStringModule, 1033, kEnglish);
const StringTableRegistration kRegGerman(kCorvalisStringModule, 1031, kGerman);
const StringTableRegistration kRegFrench(kCorvalisStringModule, 1036, kFrench);

}  // namespace

// Each call returns its own copy of the text.
std::string CorvalisString(unsigned id) {
  std::string text;
  LoadLocalizedString(kCorvalisStringModule, id, text);
  return text;
}

// With IDS_RIGHTS_NOT_CHANGED and {"denied"}, the English text becomes "The access rights could
// not be changed:\r\ndenied". A %s beyond the last argument is dropped, and arguments beyond the
// last %s are ignored. "%%s" is no escape: the first '%' is copied and the second pair is filled.
std::string CorvalisFormat(unsigned id, std::initializer_list<std::string_view> args) {
  std::string format = CorvalisString(id), out;
  auto next = args.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    // The bound test keeps a '%' at the very end as plain text.
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's') {
      if (next != args.end()) out.append(*next++);
      // This skips the 's' of the marker, which is already handled.
      ++i;
      continue;
    }
    out.push_back(format[i]);
  }
  return out;
}
