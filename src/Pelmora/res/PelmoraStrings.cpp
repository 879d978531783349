/*
 * Holds the provider's general texts in English, German and French, makes them reachable by id,
 * and fills their placeholders. Each table is handed at namespace scope to a
 * StringTableRegistration under kPelmoraStringModule. PelmoraString reads one id back through
 * LoadLocalizedString, FormatText replaces each %s with the next argument in order, and
 * PelmoraFormat chains the two. FormatText has no positional placeholders, so every translation of
 * a text must take its arguments in the same order as the English one, or the values land in the
 * wrong places.
 */
#include "Pelmora/res/PelmoraStrings.h"

#include "settings/LocalizedStrings.h"

namespace {

// A %s here is a placeholder for FormatText, which fills them strictly left to right.
// IDS_UPLOADS_REFUSED takes three arguments, the last standing between two sentences.
// IDS_FOLDERNAME_REJECTED has one %s inside its list of characters, so filling it uses up an
// argument too, or that spot stays empty. IDS_SUBFOLDER_ONLY_PAGE holds a relative file path per
// language, not prose. IDS_SERVICE_SECTION and IDS_PROVIDER_SECTION appear in this table only, so
// what a German or French user gets for them rests on LoadLocalizedString's lookup order. Line
// breaks are written as \r\n in some texts and \n in others, and FormatText copies both unchanged.
constexpr StringEntry kEnglish[] = {
    {IDS_CONTINUE, "Continue"},
    {IDS_ACCOUNT_SETTINGS, "Account Settings"},
    {IDS_DISPLAYNAME, "Displayname:"},
    {IDS_TLS_WHEN_POSSIBLE, "TLS when possible"},
    {IDS_SECURITY_NONE, "None"},
    {IDS_VALIDATE_CERT_IMAP, "Validate Certificate"},
    {IDS_AUTH_NONE, "None"},
    {IDS_AUTH_PASSWORD, "Password"},
    {IDS_AUTH_CRAMMD5, "Password (CRAM MD5)"},
    {IDS_LOGIN_GROUP, "Login and Server Information"},
    {IDS_YOUR_NAME, "Your name:"},
    {IDS_EMAIL_ADDRESS, "E-Mail-Address:"},
    {IDS_USERNAME, "Username:"},
    {IDS_PASSWORD, "Password:"},
    {IDS_INCOMING_SERVER, "Incoming mail server:"},
    {IDS_IMAP_ENCRYPTION, "Encryption (IMAP):"},
    {IDS_VALIDATE_CERT, "Validate Certificate"},
    {IDS_OUTGOING_SERVER, "Outgoing mail server:"},
    {IDS_SMTP_ENCRYPTION, "Encryption (SMTP):"},
    {IDS_SMTP_AUTH, "Authentification (SMTP):"},
    {IDS_DEINSTALLATION, "Deinstallation"},
    {IDS_DEINSTALL_INTRO, "After Deinstallation the following services will become unusable:"},
    {IDS_DELETE, "Delete"},
    {IDS_DATAFILES, "Datafiles"},
    {IDS_PROCEED_WITHOUT_DELETING, "Proceed without deleting"},
    {IDS_IMAP_AUTH, "Authentification (IMAP):"},
    {IDS_AUTH_NTLM, "NTLM"},
    {IDS_AUTH_PLAIN, "Plain"},
    {IDS_FOLDERNAME_REJECTED,
     "The IMAP server rejected the supplied foldername. Please enter a new foldername, avoiding special "
     "characters like  %s., /, \", #, ' and `."},
    {IDS_SUBFOLDER_ONLY_PAGE, "res/subfolder_only_en.html"},
    {IDS_ERROR_DELETING_FOLDER, "Error while deleting folder: %s\n%s"},
    {IDS_ERROR_CREATING_FOLDER, "Error while creating IMAP folder: %s \n %s\nFolder will remain as local copy only."},
    {IDS_ERROR_RENAMING_FOLDER, "Error while renaming IMAP folder %s to %s: %s\nThe folder keeps its name %s."},
    {IDS_ERROR_ACCESSING_FOLDER, "Error accessing IMAP folder: %s \n%s"},
    {IDS_NO_ACCESS_LOCAL_ONLY, "No access, folder will remain as local copy only."},
    {IDS_FOLDER_MOVED_OR_DELETED, "IMAP folder %s has been moved or deleted.\nFolder will remain as local copy only."},
    {IDS_NO_ACCESS_FOLDER_LOCAL_ONLY, "No access, folder %s will remain as local copy only.\n%s"},
    {IDS_DEINSTALL_NOTE,
     "If You wish to completely remove the provider, the entries should be removed, too. Note: Only the links to "
     "the profiles are removed, the datafiles remain on the computer.\r\n\r\nClick on Datafiles to open the folder "
     "containing the datafiles to remove them manually"},
    {IDS_ENTER_PASSWORD, "Please enter the password for:\r\n%s@%s"},
    {IDS_PST_MISSING,
     "The PST file used by the %s has been moved or deleted. This file is necessary and the %s can't continue "
     "without it.\r\nIn case the file has been moved, you can now choose the new path. The name of the PST file "
     "is:\r\n%s"},
    {IDS_SHARED_FOLDERS, "Shared Folders"},
    {IDS_PST_NAME_DIFFERS,
     "The PST filename differs from the previous filename, are you sure you want to continue?"},
    {IDS_SERVICE_SECTION, "MSARV"},
    {IDS_PROVIDER_SECTION, "MS_ARV"},
    {IDS_TEST_NOT_VERIFIED,
     "The connection to the server could not be tested:\r\n%s\r\n\r\nThe settings have not been verified. Do you "
     "want to keep them anyway?"},
    {IDS_DATA_FILE_FAILED, "The local data file could not be created:\r\n%s"},
    {IDS_SERVER_HAS_SEPARATOR, "The name of the incoming mail server must not contain a semicolon (;)."},
    {IDS_PROFILE_HAS_SEPARATOR,
     "The name of the profile contains a semicolon (;). Please use a profile whose name has none."},
    {IDS_SERVER_MISSING, "Please enter the incoming mail server."},
    {IDS_TEST_NOT_RUN, "The login could not be tested: %s"},
    {IDS_MESSAGES_NOT_SAVED,
     "Messages of the folder %s could not be saved on this computer: %s\nThe folder's next synchronisation fetches them "
     "again."},
    {IDS_ANSWER_NOT_APPLIED, "An answer of the server for the folder %s could not be kept on this computer: %s"},
    {IDS_CHANGE_NOT_QUEUED, "A change in the folder %s does not reach the server: %s"},
    {IDS_NAME_HOLDS_DELIMITER, "The name holds \"%s\", which separates the levels of the server's folders."},
    {IDS_FOLDERNAME_HOLDS_DELIMITER,
     "The folder name holds \"%s\", which separates the levels of the IMAP server's folders. Please enter a new "
     "foldername without it."},
    {IDS_DISK_FULL, "the disk is full"},
    {IDS_MAKE_ROOM, "Make room on the disk of %s (%s free there)."},
    {IDS_NO_QUEUE_CONNECTION, "the store is not connected to the queue program"},
    {IDS_CHANGES_NOT_QUEUED, "Changes in this store do not reach the server: %s"},
    {IDS_MESSAGE_KEPT_AS_RECEIVED,
     "This message could not be read completely (error %s). It is kept as it came from the server, in the "
     "attachment \"message.eml\"."},
    {IDS_MESSAGE_OVER_LIMIT,
     "The message %s (%s) in the folder %s stays on the server: it is larger than the %s that the setting "
     "\"Message Size Limit MB\" allows. Set the setting to %s or more to receive it at the next synchronisation."},
    {IDS_MESSAGE_SUBJECT_FROM, "\"%s\" from %s"},
    {IDS_MESSAGE_FROM, "from %s"},
    {IDS_MESSAGE_NOT_TAKEN,
     "The message with the UID %s in the folder %s could not be saved on this computer: %s. It stays on the server, "
     "and the next logon asks for it again."},
    {IDS_MESSAGE_REFUSED,
     "The message %s (%s) in the folder %s stays on the server, which does not hand it out: %s. The next "
     "synchronisation asks for it again."},
    {IDS_MESSAGE_NOT_DELIVERED,
     "The message %s (%s) in the folder %s stays on the server: the server did not deliver it when asked for it, "
     "and did not say why. The next synchronisation asks for it again."},
    {IDS_RIGHTS_NO_DELETE, "Your rights on the folder %s do not allow deleting its items."},
    {IDS_RIGHTS_NO_MOVE_OUT, "Your rights on the folder %s do not allow moving its items out of it."},
    {IDS_RIGHTS_NO_CHANGE, "Your rights on the folder %s do not allow changing its items."},
    {IDS_RIGHTS_NO_NEW, "Your rights on the folder %s do not allow new items in it."},
    {IDS_DELETION_REFUSED,
     "The server refused to delete items in the folder %s: %s. Your rights on it do not allow deleting; the items "
     "come back at the folder's next synchronisation."},
    {IDS_CHANGE_REFUSED,
     "The server refused a change in the folder %s: %s. Your rights on it do not allow the change, which stays on "
     "this computer only."},
    {IDS_MARKS_REFUSED,
     "The server refused to mark items in the folder %s: %s. Your rights on it do not allow it; the items show the "
     "server's marks again at the folder's next synchronisation."},
    {IDS_UPLOADS_REFUSED,
     "The server did not take items into the folder %s: %s. %s They wait on this computer and go to the server by "
     "themselves at a synchronisation of the folder once it takes them."},
    {IDS_ITEMS_STILL_IN, "Still in %s on the server: %s."},
    {IDS_ITEMS_HERE_ONLY, "On this computer only: %s."},
    {IDS_ITEM_NAMED, "\"%s\""},
    {IDS_ITEMS_MORE, "and %s more"},
    {IDS_FOLDER_GONE_ITEMS,
     "The server no longer has the folder %s, which stays on this computer only. %s Items moved into it go up once "
     "the server has the folder again; to have them where the server has them now, move them back."},
    {IDS_CHANGE_REFUSED_KEPT,
     "The server refused your change of %s in the folder %s: %s. Your rights on it do not allow the change: the "
     "folder shows the item as the server has it, and your version is kept in the folder %s."},
};

// Each entry keeps the English argument order, as FormatText requires. IDS_ITEMS_STILL_IN reads
// "Auf dem Server noch in %s: %s.", with the folder still first and the items second.
// IDS_PST_MISSING and IDS_MESSAGE_OVER_LIMIT keep their placeholders in the English sequence even
// where the sentence is rebuilt. IDS_ITEM_NAMED puts German quotation marks around its single %s,
// which changes only the text, not how it is filled.
constexpr StringEntry kGerman[] = {
    {IDS_CONTINUE, "Weiter"},
    {IDS_ACCOUNT_SETTINGS, "Kontoeinstellungen"},
    {IDS_DISPLAYNAME, "Anzeigename:"},
    {IDS_TLS_WHEN_POSSIBLE, "TLS wenn möglich"},
    {IDS_SECURITY_NONE, "Keine"},
    {IDS_VALIDATE_CERT_IMAP, "Zertifikat prüfen"},
    {IDS_AUTH_NONE, "Keine"},
    {IDS_AUTH_PASSWORD, "Kennwort"},
    {IDS_AUTH_CRAMMD5, "Kennwort (CRAM MD5)"},
    {IDS_LOGIN_GROUP, "Anmelde- und Serverinformationen"},
    {IDS_YOUR_NAME, "Ihr Name:"},
    {IDS_EMAIL_ADDRESS, "E-Mail-Adresse:"},
    {IDS_USERNAME, "Benutzername:"},
    {IDS_PASSWORD, "Kennwort:"},
    {IDS_INCOMING_SERVER, "Posteingangsserver:"},
    {IDS_IMAP_ENCRYPTION, "Verschlüsselung (IMAP):"},
    {IDS_VALIDATE_CERT, "Zertifikat prüfen"},
    {IDS_OUTGOING_SERVER, "Postausgangsserver:"},
    {IDS_SMTP_ENCRYPTION, "Verschlüsselung (SMTP):"},
    {IDS_SMTP_AUTH, "Authentifizierung (SMTP):"},
    {IDS_DEINSTALLATION, "Deinstallation"},
    {IDS_DEINSTALL_INTRO, "Nach der Deinstallation sind die folgenden Dienste nicht mehr verwendbar:"},
    {IDS_DELETE, "Löschen"},
    {IDS_DATAFILES, "Datendateien"},
    {IDS_PROCEED_WITHOUT_DELETING, "Ohne Löschen fortfahren"},
    {IDS_IMAP_AUTH, "Authentifizierung (IMAP):"},
    {IDS_AUTH_NTLM, "NTLM"},
    {IDS_AUTH_PLAIN, "Plain"},
    {IDS_FOLDERNAME_REJECTED,
     "Der IMAP-Server hat den angegebenen Ordnernamen abgelehnt. Bitte geben Sie einen neuen Ordnernamen ein und "
     "vermeiden Sie Sonderzeichen wie  %s., /, \", #, ' und `."},
    {IDS_SUBFOLDER_ONLY_PAGE, "res/subfolder_only_de.html"},
    {IDS_ERROR_DELETING_FOLDER, "Fehler beim Löschen des Ordners: %s\n%s"},
    {IDS_ERROR_CREATING_FOLDER, "Fehler beim Anlegen des IMAP-Ordners: %s \n %s\nDer Ordner bleibt nur als lokale Kopie erhalten."},
    {IDS_ERROR_RENAMING_FOLDER, "Fehler beim Umbenennen des IMAP-Ordners %s in %s: %s\nDer Ordner behält seinen Namen %s."},
    {IDS_ERROR_ACCESSING_FOLDER, "Fehler beim Zugriff auf den IMAP-Ordner: %s \n%s"},
    {IDS_NO_ACCESS_LOCAL_ONLY, "Kein Zugriff, der Ordner bleibt nur als lokale Kopie erhalten."},
    {IDS_FOLDER_MOVED_OR_DELETED, "Der IMAP-Ordner %s wurde verschoben oder gelöscht.\nDer Ordner bleibt nur als lokale Kopie erhalten."},
    {IDS_NO_ACCESS_FOLDER_LOCAL_ONLY, "Kein Zugriff, der Ordner %s bleibt nur als lokale Kopie erhalten.\n%s"},
    {IDS_DEINSTALL_NOTE,
     "Wenn Sie den Provider vollständig entfernen möchten, sollten auch die Einträge entfernt werden. Hinweis: Es "
     "werden nur die Verweise in den Profilen entfernt, die Datendateien bleiben auf dem Computer.\r\n\r\nKlicken "
     "Sie auf Datendateien, um den Ordner mit den Datendateien zu öffnen und diese von Hand zu entfernen"},
    {IDS_ENTER_PASSWORD, "Bitte geben Sie das Kennwort ein für:\r\n%s@%s"},
    {IDS_PST_MISSING,
     "Die PST-Datei des %s wurde verschoben oder gelöscht. Diese Datei ist notwendig, ohne sie kann der %s nicht "
     "weiterarbeiten.\r\nFalls die Datei verschoben wurde, können Sie jetzt den neuen Pfad wählen. Der Name der "
     "PST-Datei ist:\r\n%s"},
    {IDS_SHARED_FOLDERS, "Freigegebene Ordner"},
    {IDS_PST_NAME_DIFFERS,
     "Der Name der PST-Datei unterscheidet sich vom bisherigen Dateinamen. Möchten Sie wirklich fortfahren?"},
    {IDS_TEST_NOT_VERIFIED,
     "Die Verbindung zum Server konnte nicht geprüft werden:\r\n%s\r\n\r\nDie Einstellungen sind nicht bestätigt. "
     "Möchten Sie sie trotzdem übernehmen?"},
    {IDS_DATA_FILE_FAILED, "Die lokale Datendatei konnte nicht angelegt werden:\r\n%s"},
    {IDS_SERVER_HAS_SEPARATOR, "Der Name des Posteingangsservers darf kein Semikolon (;) enthalten."},
    {IDS_PROFILE_HAS_SEPARATOR,
     "Der Name des Profils enthält ein Semikolon (;). Bitte verwenden Sie ein Profil, dessen Name keines enthält."},
    {IDS_SERVER_MISSING, "Bitte geben Sie den Posteingangsserver an."},
    {IDS_TEST_NOT_RUN, "Die Anmeldung konnte nicht geprüft werden: %s"},
    {IDS_MESSAGES_NOT_SAVED,
     "Nachrichten des Ordners %s konnten auf diesem Computer nicht gespeichert werden: %s\nDie nächste "
     "Synchronisierung des Ordners holt sie erneut."},
    {IDS_ANSWER_NOT_APPLIED,
     "Eine Antwort des Servers für den Ordner %s konnte auf diesem Computer nicht gespeichert werden: %s"},
    {IDS_CHANGE_NOT_QUEUED, "Eine Änderung im Ordner %s erreicht den Server nicht: %s"},
    {IDS_NAME_HOLDS_DELIMITER, "Der Name enthält \"%s\", das beim Server die Ebenen der Ordner trennt."},
    {IDS_FOLDERNAME_HOLDS_DELIMITER,
     "Der Ordnername enthält \"%s\", das beim IMAP-Server die Ebenen der Ordner trennt. Bitte geben Sie einen "
     "neuen Ordnernamen ohne dieses Zeichen ein."},
    {IDS_DISK_FULL, "die Festplatte ist voll"},
    {IDS_MAKE_ROOM, "Schaffen Sie Platz auf der Festplatte von %s (dort sind %s frei)."},
    {IDS_NO_QUEUE_CONNECTION, "der Speicher ist nicht mit dem Warteschlangenprogramm verbunden"},
    {IDS_CHANGES_NOT_QUEUED, "Änderungen in diesem Speicher erreichen den Server nicht: %s"},
    {IDS_MESSAGE_KEPT_AS_RECEIVED,
     "Diese Nachricht konnte nicht vollständig gelesen werden (Fehler %s). Sie ist so, wie sie vom Server kam, im "
     "Anhang \"message.eml\" erhalten."},
    {IDS_MESSAGE_OVER_LIMIT,
     "Die Nachricht %s (%s) im Ordner %s bleibt auf dem Server: Sie ist größer als die %s, die die Einstellung "
     "\"Message Size Limit MB\" erlaubt. Setzen Sie die Einstellung auf %s oder mehr, um sie bei der nächsten "
     "Synchronisation zu erhalten."},
    {IDS_MESSAGE_SUBJECT_FROM, "\"%s\" von %s"},
    {IDS_MESSAGE_FROM, "von %s"},
    {IDS_MESSAGE_NOT_TAKEN,
     "Die Nachricht mit der UID %s im Ordner %s konnte auf diesem Computer nicht gespeichert werden: %s. Sie bleibt "
     "auf dem Server, und die nächste Anmeldung fragt erneut nach ihr."},
    {IDS_MESSAGE_REFUSED,
     "Die Nachricht %s (%s) im Ordner %s bleibt auf dem Server, der sie nicht herausgibt: %s. Die nächste "
     "Synchronisation fragt erneut nach ihr."},
    {IDS_MESSAGE_NOT_DELIVERED,
     "Die Nachricht %s (%s) im Ordner %s bleibt auf dem Server: Der Server hat sie auf Anfrage nicht ausgeliefert "
     "und nicht gesagt, warum. Die nächste Synchronisation fragt erneut nach ihr."},
    {IDS_RIGHTS_NO_DELETE, "Ihre Rechte am Ordner %s erlauben nicht, seine Elemente zu löschen."},
    {IDS_RIGHTS_NO_MOVE_OUT, "Ihre Rechte am Ordner %s erlauben nicht, seine Elemente aus ihm zu verschieben."},
    {IDS_RIGHTS_NO_CHANGE, "Ihre Rechte am Ordner %s erlauben nicht, seine Elemente zu ändern."},
    {IDS_RIGHTS_NO_NEW, "Ihre Rechte am Ordner %s erlauben keine neuen Elemente in ihm."},
    {IDS_DELETION_REFUSED,
     "Der Server hat abgelehnt, Elemente im Ordner %s zu löschen: %s. Ihre Rechte an ihm erlauben kein Löschen; die "
     "Elemente kommen bei der nächsten Synchronisation des Ordners zurück."},
    {IDS_CHANGE_REFUSED,
     "Der Server hat eine Änderung im Ordner %s abgelehnt: %s. Ihre Rechte an ihm erlauben die Änderung nicht, die "
     "nur auf diesem Computer bleibt."},
    {IDS_MARKS_REFUSED,
     "Der Server hat abgelehnt, Elemente im Ordner %s zu markieren: %s. Ihre Rechte an ihm erlauben es nicht; die "
     "Elemente zeigen bei der nächsten Synchronisation des Ordners wieder die Markierungen des Servers."},
    {IDS_UPLOADS_REFUSED,
     "Der Server hat Elemente für den Ordner %s nicht angenommen: %s. %s Sie warten auf diesem Computer und gehen "
     "von selbst zum Server, sobald er sie bei einer Synchronisation des Ordners annimmt."},
    {IDS_ITEMS_STILL_IN, "Auf dem Server noch in %s: %s."},
    {IDS_ITEMS_HERE_ONLY, "Nur auf diesem Computer: %s."},
    {IDS_ITEM_NAMED, "„%s“"},
    {IDS_ITEMS_MORE, "und %s weitere"},
    {IDS_FOLDER_GONE_ITEMS,
     "Der Server hat den Ordner %s nicht mehr, der nur auf diesem Computer bleibt. %s Hineinverschobene Elemente "
     "gehen zum Server, sobald er den Ordner wieder hat; um sie dort zu haben, wo der Server sie jetzt hat, "
     "verschieben Sie sie zurück."},
    {IDS_CHANGE_REFUSED_KEPT,
     "Der Server hat Ihre Änderung von %s im Ordner %s abgelehnt: %s. Ihre Rechte an ihm erlauben die Änderung "
     "nicht: Der Ordner zeigt das Element, wie der Server es hat, und Ihre Fassung bleibt im Ordner %s erhalten."},
};

// Holds the same ids as kGerman, again in the English left-to-right argument order.
// IDS_MESSAGE_OVER_LIMIT keeps message, bracketed %s, folder, limit and setting as its five
// placeholders in the English order. IDS_CHANGE_REFUSED_KEPT keeps item, folder, reason and the
// folder the version is kept in. As in the German table, IDS_SERVICE_SECTION and
// IDS_PROVIDER_SECTION are absent.
constexpr StringEntry kFrench[] = {
    {IDS_CONTINUE, "Continuer"},
    {IDS_ACCOUNT_SETTINGS, "Paramètres du compte"},
    {IDS_DISPLAYNAME, "Nom affiché :"},
    {IDS_TLS_WHEN_POSSIBLE, "TLS si possible"},
    {IDS_SECURITY_NONE, "Aucun"},
    {IDS_VALIDATE_CERT_IMAP, "Vérifier le certificat"},
    {IDS_AUTH_NONE, "Aucune"},
    {IDS_AUTH_PASSWORD, "Mot de passe"},
    {IDS_AUTH_CRAMMD5, "Mot de passe (CRAM MD5)"},
    {IDS_LOGIN_GROUP, "Informations de connexion et de serveur"},
    {IDS_YOUR_NAME, "Votre nom :"},
    {IDS_EMAIL_ADDRESS, "Adresse e-mail :"},
    {IDS_USERNAME, "Nom d'utilisateur :"},
    {IDS_PASSWORD, "Mot de passe :"},
    {IDS_INCOMING_SERVER, "Serveur de courrier entrant :"},
    {IDS_IMAP_ENCRYPTION, "Chiffrement (IMAP) :"},
    {IDS_VALIDATE_CERT, "Vérifier le certificat"},
    {IDS_OUTGOING_SERVER, "Serveur de courrier sortant :"},
    {IDS_SMTP_ENCRYPTION, "Chiffrement (SMTP) :"},
    {IDS_SMTP_AUTH, "Authentification (SMTP) :"},
    {IDS_DEINSTALLATION, "Désinstallation"},
    {IDS_DEINSTALL_INTRO, "Après la désinstallation, les services suivants ne seront plus utilisables :"},
    {IDS_DELETE, "Supprimer"},
    {IDS_DATAFILES, "Fichiers de données"},
    {IDS_PROCEED_WITHOUT_DELETING, "Continuer sans supprimer"},
    {IDS_IMAP_AUTH, "Authentification (IMAP) :"},
    {IDS_AUTH_NTLM, "NTLM"},
    {IDS_AUTH_PLAIN, "Plain"},
    {IDS_FOLDERNAME_REJECTED,
     "Le serveur IMAP a refusé le nom de dossier indiqué. Veuillez saisir un nouveau nom de dossier en évitant les "
     "caractères spéciaux tels que  %s., /, \", #, ' et `."},
    {IDS_SUBFOLDER_ONLY_PAGE, "res/subfolder_only_fr.html"},
    {IDS_ERROR_DELETING_FOLDER, "Erreur lors de la suppression du dossier : %s\n%s"},
    {IDS_ERROR_CREATING_FOLDER, "Erreur lors de la création du dossier IMAP : %s \n %s\nLe dossier restera uniquement en copie locale."},
    {IDS_ERROR_RENAMING_FOLDER, "Erreur lors du renommage du dossier IMAP %s en %s : %s\nLe dossier garde son nom %s."},
    {IDS_ERROR_ACCESSING_FOLDER, "Erreur d'accès au dossier IMAP : %s \n%s"},
    {IDS_NO_ACCESS_LOCAL_ONLY, "Pas d'accès, le dossier restera uniquement en copie locale."},
    {IDS_FOLDER_MOVED_OR_DELETED, "Le dossier IMAP %s a été déplacé ou supprimé.\nLe dossier restera uniquement en copie locale."},
    {IDS_NO_ACCESS_FOLDER_LOCAL_ONLY, "Pas d'accès, le dossier %s restera uniquement en copie locale.\n%s"},
    {IDS_DEINSTALL_NOTE,
     "Si vous souhaitez supprimer complètement le fournisseur, les entrées devraient également être supprimées. "
     "Remarque : seuls les liens dans les profils sont supprimés, les fichiers de données restent sur "
     "l'ordinateur.\r\n\r\nCliquez sur Fichiers de données pour ouvrir le dossier qui les contient et les supprimer "
     "manuellement"},
    {IDS_ENTER_PASSWORD, "Veuillez saisir le mot de passe pour :\r\n%s@%s"},
    {IDS_PST_MISSING,
     "Le fichier PST utilisé par le %s a été déplacé ou supprimé. Ce fichier est nécessaire et le %s ne peut pas "
     "continuer sans lui.\r\nSi le fichier a été déplacé, vous pouvez maintenant choisir le nouveau chemin. Le nom "
     "du fichier PST est :\r\n%s"},
    {IDS_SHARED_FOLDERS, "Shared Folders"},
    {IDS_PST_NAME_DIFFERS,
     "Le nom du fichier PST diffère du nom précédent. Voulez-vous vraiment continuer ?"},
    {IDS_TEST_NOT_VERIFIED,
     "La connexion au serveur n'a pas pu être testée :\r\n%s\r\n\r\nLes paramètres n'ont pas été vérifiés. "
     "Voulez-vous les conserver malgré tout ?"},
    {IDS_DATA_FILE_FAILED, "Le fichier de données local n'a pas pu être créé :\r\n%s"},
    {IDS_SERVER_HAS_SEPARATOR, "Le nom du serveur de courrier entrant ne doit pas contenir de point-virgule (;)."},
    {IDS_PROFILE_HAS_SEPARATOR,
     "Le nom du profil contient un point-virgule (;). Veuillez utiliser un profil dont le nom n'en contient pas."},
    {IDS_SERVER_MISSING, "Veuillez indiquer le serveur de courrier entrant."},
    {IDS_TEST_NOT_RUN, "La connexion n'a pas pu être testée : %s"},
    {IDS_MESSAGES_NOT_SAVED,
     "Des messages du dossier %s n'ont pas pu être enregistrés sur cet ordinateur : %s\nLa prochaine synchronisation "
     "du dossier les récupère à nouveau."},
    {IDS_ANSWER_NOT_APPLIED,
     "Une réponse du serveur pour le dossier %s n'a pas pu être enregistrée sur cet ordinateur : %s"},
    {IDS_CHANGE_NOT_QUEUED, "Une modification dans le dossier %s n'atteint pas le serveur : %s"},
    {IDS_NAME_HOLDS_DELIMITER, "Le nom contient « %s », qui sépare les niveaux des dossiers du serveur."},
    {IDS_FOLDERNAME_HOLDS_DELIMITER,
     "Le nom du dossier contient « %s », qui sépare les niveaux des dossiers du serveur IMAP. Veuillez saisir un "
     "nouveau nom de dossier sans ce caractère."},
    {IDS_DISK_FULL, "le disque est plein"},
    {IDS_MAKE_ROOM, "Libérez de la place sur le disque de %s (%s libres)."},
    {IDS_NO_QUEUE_CONNECTION, "le magasin n'est pas relié au programme de file d'attente"},
    {IDS_CHANGES_NOT_QUEUED, "Les modifications dans ce magasin n'atteignent pas le serveur : %s"},
    {IDS_MESSAGE_KEPT_AS_RECEIVED,
     "Ce message n'a pas pu être lu entièrement (erreur %s). Il est conservé tel qu'il est venu du serveur, dans la "
     "pièce jointe « message.eml »."},
    {IDS_MESSAGE_OVER_LIMIT,
     "Le message %s (%s) du dossier %s reste sur le serveur : il dépasse les %s que permet le réglage "
     "« Message Size Limit MB ». Réglez-le à %s ou plus pour le recevoir à la prochaine synchronisation."},
    {IDS_MESSAGE_SUBJECT_FROM, "« %s » de %s"},
    {IDS_MESSAGE_FROM, "de %s"},
    {IDS_MESSAGE_NOT_TAKEN,
     "Le message d'UID %s du dossier %s n'a pas pu être enregistré sur cet ordinateur : %s. Il reste sur le serveur, "
     "et la prochaine connexion le demandera de nouveau."},
    {IDS_MESSAGE_REFUSED,
     "Le message %s (%s) du dossier %s reste sur le serveur, qui ne le délivre pas : %s. La prochaine "
     "synchronisation le demandera de nouveau."},
    {IDS_MESSAGE_NOT_DELIVERED,
     "Le message %s (%s) du dossier %s reste sur le serveur : le serveur ne l'a pas délivré quand il lui a été "
     "demandé, sans dire pourquoi. La prochaine synchronisation le demandera de nouveau."},
    {IDS_RIGHTS_NO_DELETE, "Vos droits sur le dossier %s ne permettent pas d'en supprimer les éléments."},
    {IDS_RIGHTS_NO_MOVE_OUT, "Vos droits sur le dossier %s ne permettent pas d'en déplacer les éléments ailleurs."},
    {IDS_RIGHTS_NO_CHANGE, "Vos droits sur le dossier %s ne permettent pas d'en modifier les éléments."},
    {IDS_RIGHTS_NO_NEW, "Vos droits sur le dossier %s ne permettent pas d'y ajouter des éléments."},
    {IDS_DELETION_REFUSED,
     "Le serveur a refusé de supprimer des éléments du dossier %s : %s. Vos droits sur lui ne permettent pas de "
     "supprimer ; les éléments reviendront à la prochaine synchronisation du dossier."},
    {IDS_CHANGE_REFUSED,
     "Le serveur a refusé une modification dans le dossier %s : %s. Vos droits sur lui ne permettent pas cette "
     "modification, qui reste uniquement sur cet ordinateur."},
    {IDS_MARKS_REFUSED,
     "Le serveur a refusé de marquer des éléments du dossier %s : %s. Vos droits sur lui ne le permettent pas ; les "
     "éléments reprendront les marques du serveur à la prochaine synchronisation du dossier."},
    {IDS_UPLOADS_REFUSED,
     "Le serveur n'a pas accepté des éléments dans le dossier %s : %s. %s Ils attendent sur cet ordinateur et iront "
     "au serveur d'eux-mêmes lors d'une synchronisation du dossier, dès qu'il les acceptera."},
    {IDS_ITEMS_STILL_IN, "Encore dans %s sur le serveur : %s."},
    {IDS_ITEMS_HERE_ONLY, "Uniquement sur cet ordinateur : %s."},
    {IDS_ITEM_NAMED, "« %s »"},
    {IDS_ITEMS_MORE, "et %s autres"},
    {IDS_FOLDER_GONE_ITEMS,
     "Le serveur n'a plus le dossier %s, qui reste uniquement sur cet ordinateur. %s Les éléments qui y ont été "
     "déplacés iront au serveur dès qu'il aura de nouveau le dossier ; pour les avoir là où le serveur les a "
     "maintenant, déplacez-les en retour."},
    {IDS_CHANGE_REFUSED_KEPT,
     "Le serveur a refusé votre modification de %s dans le dossier %s : %s. Vos droits sur lui ne permettent pas "
     "cette modification : le dossier montre l'élément tel que le serveur l'a, et votre version est conservée dans "
     "le dossier %s."},
};

// As in LogonStrings.cpp, the module and the three numbers are shared between the two files'
// registrations, so every id in these tables must differ from the logon ids in res/LogonStrings.h.
// These objects are built during dynamic initialisation, and their order relative to other files'
// namespace-scope objects is unspecified.
const StringTableRegistration kRegEnglish(kPelmoraStringModule, 1033, kEnglish);
const StringTableRegistration kRegGerman(kPelmoraStringModule, 1031, kGerman);
const StringTableRegistration kRegFrench(kPelmoraStringModule, 1036, kFrench);

}  // namespace

// Returns a fresh string instead of filling one in. text starts empty, so an id that no registered
// table holds yields an empty result, and FormatText then gives an empty output for it.
std::string PelmoraString(unsigned id) {
  std::string text;
  LoadLocalizedString(kPelmoraStringModule, id, text);
  return text;
}

// Walks the format once, copying each character and handling two sequences: %s takes the next
// argument and %% gives one percent sign. Surplus placeholders expand to nothing and surplus
// arguments are ignored, so a mismatch never reads past args. Example: "%s@%s" with {"user",
// "host"} gives "user@host"; with {"user"} alone it gives "user@".
std::string FormatText(std::string_view format, std::initializer_list<std::string_view> args) {
  std::string out;
  // Only a capacity hint. Short arguments fit within the 64 extra bytes without regrowth; longer
  // ones make append grow the string.
  out.reserve(format.size() + 64);
  // next advances once per %s found, so arguments are consumed strictly in order and each at most
  // once.
  auto next = args.begin();
  // Indexes by byte over the whole view. An empty format never enters the loop, so it returns an
  // empty string whatever the arguments.
  for (std::size_t i = 0; i < format.size(); ++i) {
    // The i + 1 bound keeps format[i + 1] inside the view. A lone % as the last character fails it
    // and is copied as is, so "100%" stays "100%".
    if (format[i] == '%' && i + 1 < format.size()) {
      // Once the arguments run out, %s is still consumed but appends nothing: "%s and %s" with
      // {"a"} gives "a and ".
      if (format[i + 1] == 's') {
        // The argument's bytes are appended as they are. A % inside an argument is never examined
        // again, so an argument "%s" shows up literally and does not pull in the following
        // argument.
        if (next != args.end()) out.append(*next++);
        // Skips the s as well, so the loop's own ++i lands on the character after the placeholder.
        ++i;
        continue;
      }
      // %% is the escape for a literal percent sign: "50%% off" becomes "50% off" with no argument
      // used. Any other character after %, as in "%d", fails both tests, and both the % and that
      // character are copied unchanged.
      if (format[i + 1] == '%') {
        out.push_back('%');
        ++i;
        continue;
      }
    }
    // Reached for ordinary characters and for a % that starts neither %s nor %%. Multibyte
    // characters are copied byte by byte, which keeps UTF-8 text intact, since no byte of a
    // multibyte UTF-8 sequence equals '%'.
    out.push_back(format[i]);
  }
  // The result's length is the format's length, minus two per %s and one per %%, plus the lengths
  // of the arguments actually used: "%s@%s" (5 bytes) with {"user", "host"} gives 5 − 4 + 8 = 9
  // bytes.
  return out;
}

// Looks the text up and fills it in one call. Example: with the English table, IDS_MAKE_ROOM and
// {"D:", "3 GiB"} give "Make room on the disk of D: (3 GiB free there)." An id found in no table
// gives an empty string whatever the arguments.
std::string PelmoraFormat(unsigned id, std::initializer_list<std::string_view> args) {
  // The format is a view of the temporary string returned by PelmoraString. That temporary lives
  // until the end of this full expression, so the view stays valid for the whole of FormatText.
  return FormatText(PelmoraString(id), args);
}
