// The contract between the queue program and its clients: the two COM classes, their dual
// interfaces with every method in slot order, the codes that travel through them, the logon
// flags word and the identifiers.
//
// Strings across the boundary: text that IIMAPQueue returns is allocated with CoTaskMemAlloc
// and freed by the caller with CoTaskMemFree; BSTRs that IQueueApp returns are freed by the
// caller with SysFreeString. Input text is only read during the call.
#pragma once

#include "platform/com/dispatch.h"
#include "platform/com/guid.h"
#include "platform/com/taskmem.h"

#include <cstdint>

// ---- Identifiers -------------------------------------------------------------------------

// {8054D162-6343-45B2-AAE1-FA39A9BFF03D}
inline constexpr GUID LIBID_DravixLib{0x8054D162, 0x6343, 0x45B2, {0xAA, 0xE1, 0xFA, 0x39, 0xA9, 0xBF, 0xF0, 0x3D}};
constexpr WORD DravixLib_VersionMajor = 1;
constexpr WORD DravixLib_VersionMinor = 3;
constexpr LCID DravixLib_Locale = 1033;
inline constexpr const char* DravixLib_HelpString = "Dravix 1.3 Type Library";

// {FF84380A-81EF-43E9-B822-ACBCDEB675D0}
inline constexpr CLSID CLSID_QueueApp{0xFF84380A, 0x81EF, 0x43E9, {0xB8, 0x22, 0xAC, 0xBC, 0xDE, 0xB6, 0x75, 0xD0}};
// {F68555D1-9A11-442B-A86B-84F5548F2880}
inline constexpr CLSID CLSID_IMAPQueue{0xF68555D1, 0x9A11, 0x442B, {0xA8, 0x6B, 0x84, 0xF5, 0x54, 0x8F, 0x28, 0x80}};
// {357C8C39-8C72-45E2-96A9-657346800E05}
inline constexpr IID IID_IQueueApp{0x357C8C39, 0x8C72, 0x45E2, {0x96, 0xA9, 0x65, 0x73, 0x46, 0x80, 0x0E, 0x05}};
// {F829547F-C2FD-4822-8F60-960F16948D22}
inline constexpr IID IID_IIMAPQueue{0xF829547F, 0xC2FD, 0x4822, {0x8F, 0x60, 0x96, 0x0F, 0x16, 0x94, 0x8D, 0x22}};
// {725EA0CF-090F-40A8-B1E4-03167A1B76C0}: the program's application ID.
inline constexpr GUID APPID_Dravix{0x725EA0CF, 0x090F, 0x40A8, {0xB1, 0xE4, 0x03, 0x16, 0x7A, 0x1B, 0x76, 0xC0}};

// ---- Codes (each 32 bits) ----------------------------------------------------------------

// The first item of every input-queue entry. 6 and 7 are not defined.
enum QueueInCommand : std::int32_t {
  DX_IN_DELETE_FOLDER = 0,
  DX_IN_RENAME_FOLDER = 1,
  DX_IN_CREATE_FOLDER = 2,
  DX_IN_EXPUNGE_FOLDER = 3,
  DX_IN_SUBSCRIBE = 4,
  DX_IN_UNSUBSCRIBE = 5,
  DX_IN_SYNC_IN_FOLDER = 8,
  DX_IN_APPEND = 9,
  DX_IN_SET_FLAG = 10,
  DX_IN_SEND_SMTP = 11,
  DX_IN_FETCH_MESSAGES = 12,
  DX_IN_GET_ACL = 13,
  DX_IN_SET_ACL = 14,
  DX_IN_GET_FOLDER_PROP = 15,
  DX_IN_SELECT = 16,
  DX_IN_DELETE_UIDS = 17,
  DX_IN_RECONNECT = 18,
  DX_IN_SET_FOLDER_PROP = 19,
  DX_IN_SET_CREDENTIALS = 20,
  DX_IN_APPEND_BY_FILE = 21,
  DX_IN_LOGIN = 22,
  // The hierarchical folder list asked through the queue (GetFolderStatusHierarchical).
  DX_IN_FOLDER_LIST = 23,
};

// The first item of every output-queue entry, and the code Pop and Peek answer.
enum QueueOutCommand : std::int32_t {
  DX_OUT_NOTHING = 0,
  DX_OUT_UID = 1,
  DX_OUT_MESSAGE = 2,
  DX_OUT_MESSAGE_HEADER = 3,
  DX_OUT_FLAGS = 4,
  DX_OUT_DELETE = 5,
  DX_OUT_FOLDER_LASTSEEN = 9,
  DX_OUT_FOLDER_UIDVALIDITY = 10,
  DX_OUT_ACLS = 12,
  DX_OUT_ERROR = 13,
  DX_OUT_FOLDER_PROP = 14,
  DX_OUT_GENERAL_ERROR = 15,
  DX_OUT_CHECK_ACLS = 16,
  DX_OUT_MESSAGE_BY_FILE = 17,
  // A message the worker leaves on the server: larger than the "Message Size Limit MB" setting,
  // or one the server refuses to hand out while it hands out the others. UID: its UID; misc:
  // "SIZE LIMIT" in bytes, or "SIZE 0 WORDS" with the server's words for a refusal (SIZE 0
  // when unknown); pVal: its "Subject:" and "From:" header lines as the server has them
  // (encoded words kept), empty when unknown.
  DX_OUT_MESSAGE_LEFT = 18,
  // The answer to DX_IN_FOLDER_LIST, token 0: pVal the FolderList document (UTF-8) as
  // GetFolderStatusHierarchicalDirect gives it, UID the flags of the request.
  DX_OUT_FOLDER_LIST = 19,
  // A deletion of a message by its entry ID ("force") has ended, done or given up: every append
  // of the message to the folder that the program held has been answered (its DX_OUT_UID
  // entries came before this one) or dropped, and none comes after. EntryID: the message's;
  // FolderName: the folder's; UID: how many copies of texts that went up may still show in the
  // folder (neither known by UID nor deleted); misc: the folder's entry ID.
  DX_OUT_DELETION_DONE = 20,
};

// Flags of IIMAPQueue::GetFolderStatusHierarchical, handed back with its answer.
enum QueueFolderListFlag : std::int32_t {
  DX_FL_QUICK = 1,          // folder kinds from the folder-type annotation only
  DX_FL_SUBSCRIBE_NEW = 2,  // the asker's: folders new on the server are to be subscribed
  DX_FL_ASKER_SHIFT = 8,    // the bits from here on are the asker's own, handed back as given
};

enum QueueImapError : std::int32_t {
  E_IMAP_NO_ERROR = 0,
  E_IMAP_UNKNOWN_ERROR = 1,
  E_IMAP_CONNECTION_FAILED = 2,
  E_IMAP_CERTIFICATE_ERROR = 3,
  E_IMAP_TLS_FAILED = 4,
  E_IMAP_LOGON_FAILED = 5,
  E_IMAP_OFFLINE = 6,
  E_IMAP_RIGHTS = 7,
  E_IMAP_FOLDER_MISSING = 8,
  E_IMAP_GENERAL_ERROR = 9,
  E_IMAP_CONNECTION_ERROR = 10,
  E_IMAP_TIMEOUT = 11,
  // What the server sent could not be kept on this computer: the disk is full. The text is the
  // folder whose disk is full; the command stays queued and goes again.
  E_IMAP_DISK_FULL = 12,
};

enum QueueSmtpError : std::int32_t {
  E_SMTP_NO_ERROR = 0,
  E_SMTP_UNKNOWN_ERROR = 1,
  E_SMTP_SERVER_FAILED = 2,
  E_SMTP_TLS_FAILED = 3,
  E_SMTP_SERVER_CERT_FAILED = 4,
  E_SMTP_SERVER_AUTH_FAILED = 5,
  E_SMTP_FROM_FAILED = 6,
  E_SMTP_RCPT_FAILED = 7,
  E_SMTP_MESSAGE_FAILED = 8,
  E_SMTP_SMTP_FAILED = 9,
  // The message's text went to the server and no answer came back (the connection broke or
  // the wait ran out): the server may or may not have taken it.
  E_SMTP_OUTCOME_UNKNOWN = 10,
  // The server refused for now (a 4xx reply to the sender, a recipient or the text, such as 421
  // or 451): nothing was taken, and the same send may succeed later.
  E_SMTP_TRY_LATER = 11,
};

// What an SMTP send under way waits for (IIMAPQueue::GetSmtpWait).
enum QueueSmtpStep : std::int32_t {
  DX_SMTP_NONE = 0,        // no send is under way
  DX_SMTP_CONNECTING = 1,  // the connection and the server's greeting
  DX_SMTP_DIALOGUE = 2,    // a reply before the text: EHLO, STARTTLS, AUTH, MAIL, RCPT, DATA
  DX_SMTP_ANSWER = 3,      // the text went whole; the server's answer to it
};

// The kinds of IQueueApp::Test.
enum DXConnTest : std::int32_t {
  DX_TEST_ONLINE = 1,
  DX_TEST_IMAP_CRED = 2,
  DX_TEST_SMTP_CRED = 3,
  DX_TEST_TRY_ONLINE = 4,
  // The SMTP server as an account's settings name it (server, user, Password, Flags the SMTP
  // flags word), on a connection of its own: greeting, TLS as set, login when one is set.
  // pResult: E_IMAP_NO_ERROR, E_IMAP_OFFLINE when nothing answered, else the failure's nearest
  // QueueImapError; messageString: why.
  DX_TEST_SMTP_SERVER = 5,
};

// Connection security: a value in bits 0-11 of the logon flags word, plus one flag bit.
enum DXLogonFlags : std::int32_t {
  DX_SECURITY_NONE = 1,
  DX_SECURITY_USE_TLS = 2,
  DX_SECURITY_TLS_POSSIBLE = 3,
  DX_SECURITY_SSL = 4,
  DX_SECURITY_VALIDATE_CERT = 4096,
};

// Login method: a value in bits 16-31 of the logon flags word.
enum DXAuthFlags : std::int32_t {
  DX_AUTH_NONE = 0,
  DX_AUTH_LOGON = 1,
  DX_AUTH_PLAIN = 2,
  DX_AUTH_NTLM = 3,
  DX_AUTH_CRAMMD5 = 4,
};

// Bits of IIMAPQueue::Append's appendFlags.
enum QueueAppendFlag : std::int32_t {
  DX_AF_FORCE_SEARCH = 1,
};

// Folder properties of GetFolderProp and SetFolderProp.
enum QueuePropType : std::int32_t {
  DX_FP_FOLDERTYPE = 1,
  DX_FP_INCIDENCE_FOR = 2,
  DX_FP_GENERATE_INCIDENT = 3,
};

// Values of the incidences-for folder property.
enum QueueIncident : std::int32_t {
  DX_INCIDENT_NOBODY = 1,
  DX_INCIDENT_ADMINS = 2,
  DX_INCIDENT_READERS = 3,
};

// ---- The logon flags word ----------------------------------------------------------------
//   bits 0-11  a DXLogonFlags security value (1 to 4)
//   bit 12     DX_SECURITY_VALIDATE_CERT
//   bits 13-15 0
//   bits 16-31 a DXAuthFlags value (0 to 4)

constexpr std::uint32_t kLogonSecurityMask = 0x0FFF;
constexpr std::uint32_t kLogonValidateCertBit = 0x1000;
constexpr unsigned kLogonAuthShift = 16;

struct LogonFlagsParts {
  DXLogonFlags security;
  bool validateCert;
  DXAuthFlags auth;
  friend constexpr bool operator==(const LogonFlagsParts&, const LogonFlagsParts&) = default;
};

constexpr int MakeLogonFlags(DXLogonFlags security, bool validateCert, DXAuthFlags auth) {
  std::uint32_t word = (static_cast<std::uint32_t>(security) & kLogonSecurityMask) |
                       (validateCert ? kLogonValidateCertBit : 0u) |
                       (static_cast<std::uint32_t>(auth) << kLogonAuthShift);
  return static_cast<int>(word);
}
constexpr DXLogonFlags LogonSecurity(int word) {
  return static_cast<DXLogonFlags>(static_cast<std::uint32_t>(word) & kLogonSecurityMask);
}
constexpr bool LogonValidatesCert(int word) { return (static_cast<std::uint32_t>(word) & kLogonValidateCertBit) != 0; }
constexpr DXAuthFlags LogonAuth(int word) {
  return static_cast<DXAuthFlags>(static_cast<std::uint32_t>(word) >> kLogonAuthShift);
}
constexpr LogonFlagsParts SplitLogonFlags(int word) {
  return {LogonSecurity(word), LogonValidatesCert(word), LogonAuth(word)};
}

// ---- Output entries in batches ------------------------------------------------------------

// One output entry as IIMAPQueue::PeekEntries hands it out: what Pop answers for the entry (a
// parameter that Pop leaves unwritten for its code is NULL or 0 here), the body's length, and
// the handle by which the caller acknowledges the entry. Texts are task memory.
struct QueueOutEntry {
  unsigned int Handle;
  QueueOutCommand Command;
  char* EntryID;
  char* FolderName;
  int UID;
  char* misc;
  char* msgBody;  // followed by a zero byte, which msgBodySize does not count
  unsigned int msgBodySize;
  char* pVal;
};

// Frees an answer of PeekEntries: the texts of each entry, then the array.
inline void FreeQueueOutEntries(QueueOutEntry* entries, int count) {
  if (!entries) return;
  for (int i = 0; i < count; ++i) {
    for (char* text : {entries[i].EntryID, entries[i].FolderName, entries[i].misc, entries[i].msgBody, entries[i].pVal})
      CoTaskMemFree(text);
  }
  CoTaskMemFree(entries);
}

// ---- Interfaces --------------------------------------------------------------------------
// Slots 0-6 are IUnknown and IDispatch; the DISPID of each method is its slot minus 6.

struct IIMAPQueue;

// The room a store's queue file takes on its disk from the store's first Logon on (it grows in
// steps of this size): a Logon that cannot have it fails with STG_E_MEDIUMFULL.
inline constexpr std::uint64_t kQueueFileMinimumBytes = std::uint64_t{64} << 20;

struct IQueueApp : IDispatch {
  // slot 7
  virtual HRESULT Logon(BSTR ImapServerName, BSTR ImapUserName, BSTR ImapPassword, int LogonFlags, BSTR StoreID,
                        BSTR StorageFileName, BSTR SmtpServerName, int SmtpFlags, BSTR SmtpUserName,
                        BSTR SmtpPassword, int* pStatus, IIMAPQueue** pVal) = 0;
  virtual HRESULT Show() = 0;                                                   // 8
  virtual HRESULT Hide() = 0;                                                   // 9
  virtual HRESULT Rel() = 0;                                                    // 10
  virtual HRESULT Test(DXConnTest testType, BSTR server, BSTR user, BSTR Password, int Flags,
                       QueueImapError* pResult, BSTR* messageString) = 0;      // 11
  virtual HRESULT LogonRunning(BSTR StoreID, IIMAPQueue** pVal) = 0;          // 12
  virtual HRESULT Shutdown() = 0;                                               // 13
  virtual HRESULT Ref() = 0;                                                    // 14
};

struct IIMAPQueue : IDispatch {
  virtual HRESULT DeleteFolder(const char* FolderName, const char* FolderEntryID) = 0;  // 7
  virtual HRESULT RenameFolder(const char* OldFolderName, const char* NewFolderName,
                               const char* FolderEntryID) = 0;  // 8
  virtual HRESULT CreateFolder(const char* FolderName, const char* FolderEntryID) = 0;  // 9
  virtual HRESULT SyncInFolder(const char* FolderName, int LastSeen, int UidValidity, VARIANT_BOOL Now,
                               const char* FolderEntryID) = 0;                            // 10
  virtual HRESULT ExpungeFolder(const char* FolderName, const char* FolderEntryID) = 0;  // 11
  virtual HRESULT Append(const char* FolderName, const char* EntryID, const char* Contents, unsigned int size,
                         const char* FlagString, const char* FolderEntryID, int appendFlags,
                         const char* submitTime) = 0;  // 12
  virtual HRESULT SetFlag(int UID, const char* FolderName, const char* EntryID, const char* Flags,
                          VARIANT_BOOL OnOff, const char* FolderEntryID) = 0;  // 13
  virtual HRESULT Pop(int Token, QueueOutCommand* Command, char** EntryID, char** FolderName, int* UID,
                      char** misc, char** msgBody, char** pVal) = 0;  // 14
  virtual HRESULT Unsubscribe(const char* FolderName) = 0;          // 15
  virtual HRESULT SetACLDirect(const char* FolderName, const char* UserName, const char* ACL,
                               VARIANT_BOOL remove) = 0;  // 16
  virtual HRESULT Subscribe(const char* FolderName) = 0;         // 17
  virtual HRESULT SubscribeDirect(const char* FolderName) = 0;   // 18
  virtual HRESULT GetOutgoingQueueSize(int* pVal) = 0;          // 19
  virtual HRESULT SetStorage(unsigned int* s, unsigned int* w) = 0;  // 20: raw addresses, own program only
  virtual HRESULT SendSmtp(const char* From, const char* toList, const char* Message, char** errorString,
                           QueueSmtpError* err) = 0;                      // 21
  virtual HRESULT UnsubscribeDirect(const char* FolderName) = 0;           // 22
  virtual HRESULT Peek(int Token, QueueOutCommand* Command, char** folder) = 0;  // 23
  virtual HRESULT FetchMessages(const char* FolderName, int UidValidity, const char* FolderEntryID,
                                const char* uids) = 0;  // 24
  virtual HRESULT SetACL(const char* FolderName, const char* UserName, const char* ACL, VARIANT_BOOL remove,
                         const char* FolderEntryID) = 0;                                     // 25
  virtual HRESULT GetACL(const char* FolderName, const char* FolderEntryID, int* Token) = 0;  // 26
  virtual HRESULT GetFolderProp(const char* FolderName, QueuePropType type, int* Token) = 0;  // 27
  virtual HRESULT DeleteUids(const char* FolderName, const char* uids, const char* MsgEntryID,
                             const char* FolderEntryID) = 0;                                     // 28
  virtual HRESULT SetFolderProp(const char* FolderName, QueuePropType type, const char* propValue) = 0;  // 29
  virtual HRESULT SetCredentials(const char* ServerName, const char* UserName, const char* Password,
                                 int LogonFlags, int type) = 0;                         // 30
  virtual HRESULT GetACLDirect(const char* FolderName, char** acls) = 0;                  // 31
  virtual HRESULT GetFolderStatusDirect(char** statusString) = 0;                         // 32
  virtual HRESULT GetFolderStatusHierarchicalDirect(VARIANT_BOOL quick, char** statusString) = 0;  // 33
  // Pop's answer for the first entry of the token, the entry kept: a reader that handles the
  // entry before it removes it (Pop) loses nothing when the handling fails.
  virtual HRESULT PeekEntry(int Token, QueueOutCommand* Command, char** EntryID, char** FolderName, int* UID,
                            char** misc, char** msgBody, char** pVal) = 0;  // 34
  // The next output entries of the token, oldest first, left in the queue until the caller
  // acknowledges them: at most MaxCount entries, and no more bytes (items and bodies) than
  // MaxBytes unless the first entry alone has more. Handled acknowledges the previous answer
  // for the token: its entries up to and including the one with that Handle have been handled
  // and leave the queue (with their body files); the rest of that answer comes again. 0, or a
  // handle the previous answer does not hold, acknowledges nothing. MaxCount 0 only
  // acknowledges (Count and Entries may then be NULL). The caller frees the answer with
  // FreeQueueOutEntries. One reader per token: each call ends the previous answer's hold.
  virtual HRESULT PeekEntries(int Token, unsigned int Handled, int MaxCount, unsigned int MaxBytes, int* Count,
                              QueueOutEntry** Entries) = 0;  // 35
  // How many messages the server's folder held when the worker last selected it for a command
  // that carried this FolderEntryID (its EXISTS then); -1 when it has not selected it since the
  // program started. Talks to no server: a reader showing how far a synchronisation has come
  // asks it as often as it likes.
  virtual HRESULT GetFolderCount(const char* FolderEntryID, int* Count) = 0;  // 36
  // Why the store's commands wait, for a reader that gives up waiting and says why: the
  // worker's connection State (-1 not tried yet, 0 offline until its next try, 1 online), the
  // seconds it has been offline (0 unless State is 0), the QueueImapError that keeps it offline
  // when the server cannot be reached (E_IMAP_CONNECTION_FAILED, E_IMAP_CERTIFICATE_ERROR,
  // E_IMAP_TLS_FAILED, E_IMAP_LOGON_FAILED, E_IMAP_CONNECTION_ERROR for a login whose exchange
  // broke, E_IMAP_TIMEOUT for a server that did not answer in time; else 0: online, not tried,
  // or offline for a server that answered otherwise) or, with OfflineSeconds 0 whatever the
  // State, E_IMAP_TIMEOUT while a connection or a command has waited QueueWorker::kSilentSeconds
  // or more for the server and still waits (LastError then says so), how many input commands would change the server (all but
  // synchronisations, selections and reads), and its last failure in words (a failed
  // connection or login, or a command kept for another try; empty once one succeeded).
  // IQueueApp::Test tells online or not, but neither since when nor why. Talks to no server.
  virtual HRESULT GetConnectionState(int* State, int* OfflineSeconds, int* Unreachable, int* Changes,
                                     char** LastError) = 0;  // 37
  // The SMTP send under way through this store's queue (SendSmtp, on another connection) that
  // has waited longest for its server: the QueueSmtpStep it waits in (DX_SMTP_NONE when none
  // is under way), the seconds it has waited for the server's reply so far, how long the send
  // waits for that reply in all before it gives up (0: no one limit, as while it connects), and
  // the server as "host:port". A client
  // whose send takes long says so with it. Talks to no server.
  virtual HRESULT GetSmtpWait(QueueSmtpStep* Step, int* Seconds, int* Limit, char** Server) = 0;  // 38
  // GetFolderStatusHierarchicalDirect through the store's queue instead of a connection of its
  // own: returns at once, and the worker answers with a DX_OUT_FOLDER_LIST entry when its turn
  // has come and the server has given the list; Flags (QueueFolderListFlag) come back with it.
  // A request that still waits in the queue is not queued again. A queue program of an earlier
  // build does not know the call (E_NOTIMPL).
  virtual HRESULT GetFolderStatusHierarchical(int Flags) {  // 39
    (void)Flags;
    return E_NOTIMPL;
  }
  // The bytes the worker's connection to the server has moved since the program started (read,
  // and written as far as the server has taken them), counted modulo 2^32: a reader that sees
  // the count change between two looks knows a transfer moves however slowly, and one that
  // sees it stand knows nothing does. Talks to no server. E_NOTIMPL from a queue program of an
  // earlier build.
  virtual HRESULT GetBytesMoved(unsigned int* Moved) {  // 40
    (void)Moved;
    return E_NOTIMPL;
  }
};

using LPQUEUEAPP = IQueueApp*;
using LPIMAPQUEUE = IIMAPQueue*;
