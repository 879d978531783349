// The provider's texts in its string tables (module "pelmora"; German, English and French):
// the labels of its dialogs, its questions and messages, and the names of its MAPISVC.INF
// sections. The logon's texts share the module (res/LogonStrings.h): an id is either's, never
// both's.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

inline constexpr const char* kPelmoraStringModule = "pelmora";

enum : unsigned {
  IDS_CONTINUE = 9,
  IDS_ACCOUNT_SETTINGS = 10,
  IDS_DISPLAYNAME = 11,
  IDS_TLS_WHEN_POSSIBLE = 13,
  IDS_SECURITY_NONE = 14,
  IDS_VALIDATE_CERT_IMAP = 18,
  IDS_AUTH_NONE = 22,
  IDS_AUTH_PASSWORD = 23,
  IDS_AUTH_CRAMMD5 = 24,
  IDS_LOGIN_GROUP = 25,
  IDS_YOUR_NAME = 26,
  IDS_EMAIL_ADDRESS = 27,
  IDS_USERNAME = 28,
  IDS_PASSWORD = 29,
  IDS_INCOMING_SERVER = 30,
  IDS_IMAP_ENCRYPTION = 31,
  IDS_VALIDATE_CERT = 32,
  IDS_OUTGOING_SERVER = 33,
  IDS_SMTP_ENCRYPTION = 34,
  IDS_SMTP_AUTH = 35,
  IDS_DEINSTALLATION = 36,
  IDS_DEINSTALL_INTRO = 37,
  IDS_DELETE = 39,
  IDS_DATAFILES = 40,
  IDS_PROCEED_WITHOUT_DELETING = 41,
  IDS_IMAP_AUTH = 44,
  IDS_AUTH_NTLM = 45,
  IDS_AUTH_PLAIN = 46,
  IDS_FOLDERNAME_REJECTED = 57,  // "%s": characters of the refused name it names first ("*, %, ")
  IDS_SUBFOLDER_ONLY_PAGE = 58,          // the home page of a folder that holds only folders
  IDS_ERROR_DELETING_FOLDER = 59,        // "%s", "%s": folder, server's text
  IDS_ERROR_CREATING_FOLDER = 60,        // "%s", "%s": folder, server's text
  IDS_ERROR_RENAMING_FOLDER = 350,       // "%s" x4: old name, new name, server's text, old name
  IDS_ERROR_ACCESSING_FOLDER = 61,       // "%s", "%s": folder, server's text
  IDS_NO_ACCESS_LOCAL_ONLY = 62,
  IDS_FOLDER_MOVED_OR_DELETED = 63,      // "%s": folder
  IDS_NO_ACCESS_FOLDER_LOCAL_ONLY = 64,  // "%s", "%s": folder, server's text
  IDS_DEINSTALL_NOTE = 68,
  IDS_ENTER_PASSWORD = 69,        // "%s@%s": user, server
  IDS_PST_MISSING = 71,           // "%s", "%s", "%s": product, product, old path
  IDS_PST_NAME_DIFFERS = 72,
  IDS_SHARED_FOLDERS = 74,       // the local name of the server's folder of other users' folders
  IDS_SERVICE_SECTION = 104,      // MAPISVC.INF section of the message service
  IDS_PROVIDER_SECTION = 105,     // MAPISVC.INF section of the store provider
  IDS_TEST_NOT_VERIFIED = 300,    // "%s": why the test could not run
  IDS_DATA_FILE_FAILED = 301,     // "%s": what failed
  IDS_SERVER_HAS_SEPARATOR = 302,
  IDS_PROFILE_HAS_SEPARATOR = 303,
  IDS_SERVER_MISSING = 304,
  IDS_TEST_NOT_RUN = 305,         // "%s": why the login test could not run
  IDS_MESSAGES_NOT_SAVED = 320,   // "%s", "%s": folder, why
  IDS_ANSWER_NOT_APPLIED = 321,   // "%s", "%s": folder, why
  IDS_CHANGE_NOT_QUEUED = 322,    // "%s", "%s": folder, why
  IDS_NAME_HOLDS_DELIMITER = 323, // "%s": the server's delimiter
  IDS_DISK_FULL = 324,
  IDS_NO_QUEUE_CONNECTION = 325,
  IDS_CHANGES_NOT_QUEUED = 327,   // "%s": why
  IDS_MAKE_ROOM = 360,            // "%s", "%s": the folder whose disk is full, the room free there
  IDS_MESSAGE_KEPT_AS_RECEIVED = 306,  // "%s": the error code of the failed import
  // "%s" x5: the message (IDS_MESSAGE_SUBJECT_FROM, a subject in quotes or IDS_MESSAGE_FROM),
  // its size, the folder, the limit, the setting's value that takes it
  IDS_MESSAGE_OVER_LIMIT = 340,
  IDS_MESSAGE_SUBJECT_FROM = 341,  // "%s", "%s": subject, sender
  IDS_MESSAGE_FROM = 342,          // "%s": sender
  IDS_MESSAGE_NOT_TAKEN = 343,     // "%s", "%s", "%s": UID, folder, why
  IDS_MESSAGE_REFUSED = 344,       // "%s" x4: the message (as 340), its size, folder, server's words
  IDS_MESSAGE_NOT_DELIVERED = 345,  // "%s" x3: the message (as 340), its size, folder
  IDS_FOLDERNAME_HOLDS_DELIMITER = 351,  // "%s": the server's delimiter, which the typed name holds
  // What the person's rights on a folder ("%s": its name in quotes) do not allow, as the
  // wrappers refuse it.
  IDS_RIGHTS_NO_DELETE = 370,
  IDS_RIGHTS_NO_MOVE_OUT = 371,
  IDS_RIGHTS_NO_CHANGE = 372,
  IDS_RIGHTS_NO_NEW = 373,
  // "%s", "%s": folder, server's words: the server refused a deletion, an upload, a mark for
  // want of rights.
  IDS_DELETION_REFUSED = 374,
  IDS_CHANGE_REFUSED = 375,
  IDS_MARKS_REFUSED = 376,
  // Items the server does not have where this computer shows them. "%s" x3: the folder, the
  // server's words, where the items are (IDS_ITEMS_STILL_IN, IDS_ITEMS_HERE_ONLY).
  IDS_UPLOADS_REFUSED = 380,
  IDS_ITEMS_STILL_IN = 381,     // "%s", "%s": the folder on the server, the items
  IDS_ITEMS_HERE_ONLY = 382,    // "%s": the items
  IDS_ITEM_NAMED = 383,         // "%s": an item's subject, in quotes
  IDS_ITEMS_MORE = 384,         // "%s": how many more items the list does not name
  IDS_FOLDER_GONE_ITEMS = 385,  // "%s", "%s": the folder, where its items are (as 380)
  // "%s" x4: the item, the folder, the server's words, the folder that keeps the person's version
  IDS_CHANGE_REFUSED_KEPT = 386,
};

// The text in the user's language, then English; empty when no table has it.
std::string PelmoraString(unsigned id);

// format with each "%s" replaced by the next of args, in order ("%%" gives '%'); a "%s" past
// the last argument stays empty. Texts from outside go in as arguments, never as the format.
std::string FormatText(std::string_view format, std::initializer_list<std::string_view> args);
// FormatText over the string id.
std::string PelmoraFormat(unsigned id, std::initializer_list<std::string_view> args);
