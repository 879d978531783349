// The properties and flag values that the store provider, the item conversion, the
// synchronisation engine and the client add-in share: the named properties that hold the
// account settings and the IMAP state in the local store, the provider's own folder
// properties, the private tags, and the private flag values of MAPI calls.
//
// Named properties live in PS_PUBLIC_STRINGS under their own names as wide text (MNID_STRING);
// their IDs are looked up with MAPI_CREATE, so a name is registered in a store the first time
// any part uses it. The provider's objects and the inner store resolve a name to the same tag,
// since both belong to the same store file.
#pragma once

#include <span>
#include <string>

#include "platform/mapi/mapidefs.h"

// ---- Named properties -------------------------------------------------------------------
// The name of each is its own identifier.

// On the store: the account settings, written at every logon from the profile.
inline constexpr LPCWSTR K_IMAP_SERVER = u"K_IMAP_SERVER";            // PT_STRING8; marks a store of this system
inline constexpr LPCWSTR K_IMAP_USERNAME = u"K_IMAP_USERNAME";        // PT_STRING8, IMAP and SMTP
inline constexpr LPCWSTR K_IMAP_PASSWORD = u"K_IMAP_PASSWORD";        // PT_STRING8, sealed (SetStorePassword)
inline constexpr LPCWSTR K_IMAP_SMTP_SERVER = u"K_IMAP_SMTP_SERVER";  // PT_STRING8
inline constexpr LPCWSTR K_IMAP_SECURITY = u"K_IMAP_SECURITY";        // PT_LONG, IMAP logon flags word
inline constexpr LPCWSTR K_IMAP_SMTP_SECURITY = u"K_IMAP_SMTP_SECURITY";  // PT_LONG, SMTP logon flags word
inline constexpr LPCWSTR K_IMAP_SENDERNAME = u"K_IMAP_SENDERNAME";    // PT_STRING8
inline constexpr LPCWSTR K_IMAP_SENDEREMAIL = u"K_IMAP_SENDEREMAIL";  // PT_STRING8
inline constexpr LPCWSTR K_IMAP_USE_IMAP = u"K_IMAP_USE_IMAP";        // PT_LONG, 1
inline constexpr LPCWSTR K_IMAP_DELIMITER = u"K_IMAP_DELIMITER";      // PT_LONG, the delimiter character
inline constexpr LPCWSTR K_SHOW_INBOX = u"K_SHOW_INBOX";              // PT_LONG, 1: INBOX may be shown
// On the store: synchronisation state.
inline constexpr LPCWSTR K_DEFAULT_ANNOTATION_SET = u"K_DEFAULT_ANNOTATION_SET";  // PT_LONG
inline constexpr LPCWSTR K_LAST_SYNCXML = u"K_LAST_SYNCXML";                      // PT_STRING8
// PT_LONG: folders made, renamed or deleted here so far; a folder list asked for before the last
// of them does not show it yet.
inline constexpr LPCWSTR K_FOLDER_TREE_CHANGES = u"K_FOLDER_TREE_CHANGES";

// On folders.
inline constexpr LPCWSTR K_IMAP_SUBSCRIBED = u"K_IMAP_SUBSCRIBED";  // 1 synchronised; -1 counts as missing
inline constexpr LPCWSTR K_NEVER_SYNC = u"K_NEVER_SYNC";
inline constexpr LPCWSTR K_UIDVALIDITY = u"K_UIDVALIDITY";  // 0 asks for a full resynchronisation
inline constexpr LPCWSTR K_UID_LASTUID = u"K_UID_LASTUID";  // one more than the highest UID held
inline constexpr LPCWSTR K_IMAP_FOLDER_PREFIXED = u"K_IMAP_FOLDER_PREFIXED";
inline constexpr LPCWSTR K_FOLDER_NOSELECT = u"K_FOLDER_NOSELECT";
inline constexpr LPCWSTR K_IMAP_FOLDER_TYPE_SET = u"K_IMAP_FOLDER_TYPE_SET";
inline constexpr LPCWSTR K_IMAP_FOLDERCLASS_UID = u"K_IMAP_FOLDERCLASS_UID";
inline constexpr LPCWSTR K_ACCESS = u"K_ACCESS";  // access bits from the user's IMAP rights
inline constexpr LPCWSTR K_SHOW_USER = u"K_SHOW_USER";
inline constexpr LPCWSTR K_USER_POSTFIX = u"K_USER_POSTFIX";  // PT_STRING8
// On folders and messages: where the wrappers divert values they do not write.
inline constexpr LPCWSTR K_DUMMY = u"K_DUMMY";
// On messages.
inline constexpr LPCWSTR KTAGUID = u"KTAGUID";            // the IMAP UID
inline constexpr LPCWSTR K_KOLAB_TYPE = u"K_KOLAB_TYPE";  // PT_STRING8

enum class PropOwner { Store, Folder, Message, FolderOrMessage };

struct StoreNamedProp {
  LPCWSTR name;
  ULONG type;  // the type that every part joins to the ID
  PropOwner on;
};

// Every named property above with its type, in the order above.
std::span<const StoreNamedProp> StoreNamedProps();

// The tag of a named property on obj: its ID (registered with MAPI_CREATE when new) joined to
// type. Throws CMAPIException when the look-up fails.
ULONG NamedPropTag(IMAPIProp* obj, LPCWSTR name, ULONG type);

// K_ACCESS bits of an IMAP rights text: MAPI_ACCESS_CREATE_ASSOCIATED always; "r" READ; the
// deletion of messages ("t" and "e"; "d" of a server that reports neither) DELETE; that with
// "w" and "i" MODIFY; "i" CREATE_CONTENTS; "c" CREATE_HIERARCHY.
LONG ImapRightsToAccess(const char* rights);

// The account password is kept in the store only sealed with the user's key (bound to the
// property's name), as upper-case hexadecimal text under K_IMAP_PASSWORD. Both throw
// CMAPIException on a MAPI failure; sealing failures throw too, so no clear text is written.
void SetStorePassword(IMAPIProp* store, const std::string& password);
// The clear password; empty when the property is missing or does not unseal (another user's
// key, altered text), so that the login fails and the user is asked again.
std::string GetStorePassword(IMAPIProp* store);

// ---- Provider folder properties ---------------------------------------------------------

// 1: offline, no change goes to the server; 0 or missing: online. A folder the server no
// longer had when one of its commands was refused is offline with the value of its own below:
// it alone comes back by itself, once the server lists the folder again. Whoever sets the
// folder offline or online otherwise writes over it.
constexpr ULONG PR_IMAPSTORE_OFFLINE = 0x65990003;
constexpr LONG IMAPSTORE_OFFLINE_FOLDER_MISSING = 2;
// The folder's IMAP name (in the narrow form of queue/contract/FolderNames.h); computed by the
// folder wrapper's GetProps, never stored.
constexpr ULONG PR_IMAPSTORE_FOLDER_NAME = 0x6506001E;
// The display name before the owner text was appended; not in the folder's property list.
// Kept wide, as the display name is, where the ANSI code page cannot hold it.
constexpr ULONG PR_IMAPSTORE_ORIGINAL_NAME = 0x6505001E;
constexpr ULONG PR_IMAPSTORE_ORIGINAL_NAME_W = 0x6505001F;

// ---- Private tags -------------------------------------------------------------------------

// Message: the message flags as the client sees them (the wrappers answer PR_MESSAGE_FLAGS
// from it and write both).
constexpr ULONG PR_IMAPSTORE_MESSAGE_FLAGS = 0x65000003;
// Message: 1 until the server's UID arrives; folder: kept only locally. A wrapper never clears it.
constexpr ULONG PR_IMAPSTORE_NOT_ON_SERVER = 0x65020003;
// Store: 1 once the first full upload of the top-level folders has run.
constexpr ULONG PR_IMAPSTORE_TOP_FOLDERS_UPLOADED = 0x65040003;
// Store: the resynchronisation interval in seconds when "Resync Interval" is 0 or missing.
constexpr ULONG PR_IMAPSTORE_RESYNC_INTERVAL = 0x650A0003;
// Store: the identity of the status row, written once at the first logon.
constexpr ULONG PR_IMAPSTORE_IDENTITY_ENTRYID = 0x65050102;     // a one-off SMTP entry ID
constexpr ULONG PR_IMAPSTORE_IDENTITY_SEARCH_KEY = 0x65060102;  // its search key
constexpr ULONG PR_IMAPSTORE_IDENTITY_DISPLAY = 0x6507001E;     // its display name
// Outgoing queue rows: the placeholder for a message without send-account text; never stored.
constexpr ULONG PR_IMAPSTORE_NO_SEND_ACCT = 0x65080003;
// Store: the failures of its synchronisation that the person was told of and that still stand,
// one text each, oldest first; computed by the store's GetProps when asked for by tag, never
// stored. Missing (not found) when none stands.
constexpr ULONG PR_IMAPSTORE_SYNC_FAILURES = 0x6510101F;
// Store: how many such failures have been reported since the logon, a failure that stood
// already counted again (so the one reported last is last in PR_IMAPSTORE_SYNC_FAILURES);
// computed likewise.
constexpr ULONG PR_IMAPSTORE_SYNC_FAILURE_REPORTS = 0x65110003;
// Store: how many passes the store's polling thread has finished (modulo 2^32); computed
// likewise. A pass begun after the queue was seen idle has handed on whatever the thread held.
constexpr ULONG PR_IMAPSTORE_POLL_PASSES = 0x65120003;
// Store: the notices of messages that stay on the server (PT_MV_UNICODE, UTF-16): one text each,
// by folder; computed likewise. They fail no waiting command.
constexpr ULONG PR_IMAPSTORE_SYNC_NOTICES = 0x6513101F;
// Store: 1 while the folder list the logon asked of the queue program has not been applied,
// else 0; computed likewise. What needs the server's folder tree waits for it.
constexpr ULONG PR_IMAPSTORE_FOLDER_LIST_WAITING = 0x651E0003;
// Store: 1 while the polling thread asks the person for the password after the server refused
// the login (from the refusal's report until the answer reached the queue program), else 0;
// computed likewise. A command that waits on the refused login waits for that answer.
constexpr ULONG PR_IMAPSTORE_PASSWORD_ASKED = 0x651F0003;
// Folder: the messages of the folder that stay on the server, told once (PT_UNICODE): a line
// "UID<tab>notice" each.
constexpr ULONG PR_IMAPSTORE_LEFT_ON_SERVER = 0x6514001F;
// Message: how far its local saves are on the way to the server (UPLOAD_ bits); missing: all
// there. Written in the save's own transaction, so that a save never outlives its way out.
constexpr ULONG PR_IMAPSTORE_UPLOAD_STATE = 0x650C0003;
constexpr LONG UPLOAD_WAITING = 0x1;  // saved here, not yet handed to the queue program
constexpr LONG UPLOAD_HANDED = 0x2;   // an append was handed and its UID has not come back
constexpr LONG UPLOAD_HANDED_READ = 0x4;  // that append carried \Seen
// The server refused an append of it (not for want of rights, nor of the folder): it waits here
// and goes up again at each synchronisation of its folder, until a UID comes.
constexpr LONG UPLOAD_REFUSED = 0x8;
// Message: the groups of its recipients (bit 0 rich, bit 1 plain) handed to the SMTP server,
// marked before each goes; a message so marked is finished, never sent to them again.
constexpr ULONG PR_IMAPSTORE_SMTP_HANDED = 0x65190003;
// Message: the SMTP transaction under way, "<group bit> <process id> <process start>", written
// with the handed mark before the text goes and taken away with the server's answer; a process
// id 0 says that the send is known to be cut short (SendingMarks.h).
constexpr ULONG PR_IMAPSTORE_SMTP_SENDING = 0x651A001E;
// Message: when that transaction began.
constexpr ULONG PR_IMAPSTORE_SMTP_SENDING_TIME = 0x651B0040;
// Store: the words for each message of the Outbox whose send was cut short, one text each;
// computed by the store's GetProps when asked for by tag, never stored. Missing when none.
constexpr ULONG PR_IMAPSTORE_SENDS_CUT_SHORT = 0x651C101F;
// Folder: the server's refusal to make it, or to give it its name, in the words the person is
// told (PT_UNICODE, one line); the folder stays on this computer only. It stands as a notice
// (PR_IMAPSTORE_SYNC_NOTICES) until the folder gets a name the server takes, or goes.
constexpr ULONG PR_IMAPSTORE_FOLDER_REFUSED = 0x651D001F;
// Folder: the server's refusal of a new name for it, in the words the person is told
// (PT_UNICODE, one line); the folder keeps its old name. Told once: taken away by the command
// that renamed the folder, or else by the notices that the next synchronisation tells
// (PR_IMAPSTORE_SYNC_NOTICES).
constexpr ULONG PR_IMAPSTORE_RENAME_REFUSED = 0x6532001F;
// Message: how many saves have marked it waiting, written with the mark; a hand-over clears
// only the mark of the save whose text it carried.
constexpr ULONG PR_IMAPSTORE_UPLOAD_SAVES = 0x65180003;
// Message: the UIDs of its older server copies ("4,17"); they go once a newer copy's UID has
// come, so that the server never holds none.
constexpr ULONG PR_IMAPSTORE_OLD_UIDS = 0x650D001E;
// Store: 1 while saves may wait to be handed to the queue program (the logon looks for them).
constexpr ULONG PR_IMAPSTORE_UPLOADS_WAITING = 0x650F0003;
// Folder: its messages deleted here whose server copy may still be delivered, a line each:
// "<uid or 0> <entry ID hex> <UIDVALIDITY the uid is one of>" (the last missing while unknown).
// Stores of older versions keep one such list for all folders, "<uid or 0> <entry ID hex>
// <IMAP folder name>" a line; the first use hands its lines to their folders.
constexpr ULONG PR_IMAPSTORE_DELETED_AHEAD = 0x6510001E;
// Folder: the server copies of its messages moved away whose deletion waits for the moved
// message's new copy to be on the server, a line a message: "<UID set> <entry ID hex>
// <UIDVALIDITY the UIDs are of, -1 when unknown>" (the entry ID the local store's, of the
// message as it was here).
constexpr ULONG PR_IMAPSTORE_MOVES_WAITING = 0x6530001E;
// Message: the moves it is the new copy of, whose old copies wait for its own to be on the
// server, a line each: "<folder entry ID hex> <entry ID hex of the message moved>" (both the
// local store's); the folder's PR_IMAPSTORE_MOVES_WAITING holds the copies.
constexpr ULONG PR_IMAPSTORE_MOVED_FROM = 0x6531001E;
// Folder: the server's words when it last refused to take one of its messages (PT_UNICODE, one
// line): while messages of the folder are marked UPLOAD_REFUSED, they stand as a notice
// (PR_IMAPSTORE_SYNC_NOTICES) and each synchronisation of the folder hands them on again.
constexpr ULONG PR_IMAPSTORE_UPLOADS_REFUSED = 0x653A001F;

// ---- Private flag values ----------------------------------------------------------------
// Values and high bits that MAPI does not define for these calls; the provider's objects act
// on them and never pass them to the local store.

// IMsgStore::SaveChanges, the whole flags value: run the folder-list synchronisation, save nothing.
constexpr ULONG IMAPSTORE_SAVE_SYNC_FOLDERS = 0x47114711;
// IMAPIFolder::SaveChanges: label other users' folders with their owners instead of saving.
constexpr ULONG IMAPSTORE_SAVE_OWNER_NAMES = 0x01000000;
// IMAPIFolder::SaveChanges: the server refused the folder's name (PR_IMAPSTORE_FOLDER_REFUSED):
// ask the person for another and make the folder on the server under it, instead of saving.
// S_OK when one was given and the creation is queued, MAPI_E_USER_CANCEL when none was,
// S_FALSE when the folder's name was not refused (nothing to ask).
constexpr ULONG IMAPSTORE_SAVE_NAME_AGAIN = 0x02000000;
// IMAPIFolder::SaveChanges: hand every message of the folder to the upload instead of saving.
constexpr ULONG IMAPSTORE_SAVE_UPLOAD = 0x80000000;
// IMAPIFolder::GetContentsTable: synchronise even the folder requested last; with
// IMAPSTORE_SAVE_UPLOAD: upload also a folder that already takes part in synchronisation.
constexpr ULONG IMAPSTORE_FORCE_SYNC = 0x20000000;
// GetContentsTable, DeleteMessages, CreateFolder, SaveChanges, SetReadFlag of the wrappers:
// act on the local store only, no synchronisation request and no queue command.
constexpr ULONG IMAPSTORE_LOCAL_ONLY = 0x40000000;
