/*
 * Describes the DravixLib type library as constant tables: each interface's methods with DISPIDs,
 * help strings and parameters, the two coclasses, and the enumerations of DravixLib.h. Parameter
 * tables feed method tables, which feed the InterfaceDesc objects; the coclass list and the
 * TypeLibDesc point at those. A second table per interface pairs each DISPID with a DispCall
 * instantiation for the matching member function. Everything sits in an anonymous namespace and is
 * reached only through the accessors at the end. A method added to an interface needs a row in its
 * method table and in its binding table, under the same DISPID, which is its vtable slot minus 6.
 */
#include "queue/contract/DravixTypeLib.h"

#include <array>

namespace {

// Short names for the parameter direction flags. RETVAL includes OUT, so a returned-value
// parameter is also written by the callee; in every table below only a method's last parameter
// carries RETVAL.
constexpr unsigned OUT = PARAM_OUT;
constexpr unsigned RETVAL = PARAM_OUT | PARAM_RETVAL;
// Marks a parameter passed by address without the OUT flag, as GetOutgoingQueueSize's pVal and
// SetStorage's s and w are.
constexpr unsigned BYREF = PARAM_BYREF;

// ---- IQueueApp ----

constexpr ParamDesc kLogon[] = {
    {"ImapServerName", VT_BSTR, nullptr, 0}, {"ImapUserName", VT_BSTR, nullptr, 0},
    {"ImapPassword", VT_BSTR, nullptr, 0},   {"LogonFlags", VT_INT, nullptr, 0},
    {"StoreID", VT_BSTR, nullptr, 0},        {"StorageFileName", VT_BSTR, nullptr, 0},
    {"SmtpServerName", VT_BSTR, nullptr, 0}, {"SmtpFlags", VT_INT, nullptr, 0},
    {"SmtpUserName", VT_BSTR, nullptr, 0},   {"SmtpPassword", VT_BSTR, nullptr, 0},
    {"pStatus", VT_INT, nullptr, OUT},       {"pVal", VT_DISPATCH, "IIMAPQueue", RETVAL},
};
// testType and pResult are typed by enumeration name, and both names appear in kEnums.
// messageString is the BSTR result, which the caller frees with SysFreeString.
constexpr ParamDesc kTest[] = {
    {"testType", VT_USERDEFINED, "DXConnTest", 0}, {"server", VT_BSTR, nullptr, 0},
    {"user", VT_BSTR, nullptr, 0},                 {"Password", VT_BSTR, nullptr, 0},
    {"Flags", VT_INT, nullptr, 0},                 {"pResult", VT_USERDEFINED, "QueueImapError", OUT},
    {"messageString", VT_BSTR, nullptr, RETVAL},
};
// Same result parameter as kLogon (an IIMAPQueue, named by its interface name), but the only input
// is the store ID.
constexpr ParamDesc kLogonRunning[] = {
    {"StoreID", VT_BSTR, nullptr, 0},
    {"pVal", VT_DISPATCH, "IIMAPQueue", RETVAL},
};

// DISPIDs 1 to 8 correspond to IQueueApp slots 7 to 14, in vtable order, and kQueueAppBindings
// repeats these numbers for the same members.
constexpr MethodDesc kQueueAppMethods[] = {
    {"Logon", 1, "Create Instance of Queue", kLogon},
    {"Show", 2, "method Show", {}},
    {"Hide", 3, "method Hide", {}},
    {"Rel", 4, "Free Instance of QueueApp", {}},
    {"Test", 5, "Perform IMAP/SMTP/Online tests", kTest},
    {"LogonRunning", 6, "Create Instance of already running Queue", kLogonRunning},
    {"Shutdown", 7, "Forcibly shut down all queues", {}},
    {"Ref", 8, "Lock Instance of QueueApp", {}},
};

// IQueueApp's descriptor: name, IID, help string and the method table above.
constexpr InterfaceDesc kQueueApp{"IQueueApp", &IID_IQueueApp, "IQueueApp Interface", 0, 0, kQueueAppMethods};

// ---- IIMAPQueue ----

constexpr ParamDesc P(const char* name, VARTYPE vt, unsigned flags = 0) { return {name, vt, nullptr, flags}; }
// Shorthand for an enumeration-typed parameter: VT_USERDEFINED with the enumeration's name in the
// type slot, where P leaves it null. Every name passed here is also a name in kEnums.
constexpr ParamDesc E(const char* name, const char* type, unsigned flags = 0) {
  return {name, VT_USERDEFINED, type, flags};
}

// Shared by DeleteFolder, CreateFolder and ExpungeFolder, whose parameters are the same two
// strings in this order.
constexpr ParamDesc kFolderAndId[] = {P("FolderName", VT_LPSTR), P("FolderEntryID", VT_LPSTR)};
// The old name comes before the new one, as in IIMAPQueue::RenameFolder; swapping them would
// rename in the wrong direction for dispatch callers.
constexpr ParamDesc kRenameFolder[] = {P("OldFolderName", VT_LPSTR), P("NewFolderName", VT_LPSTR),
                                       P("FolderEntryID", VT_LPSTR)};
// Now is VT_BOOL to match the VARIANT_BOOL in SyncInFolder's C++ signature.
constexpr ParamDesc kSyncInFolder[] = {P("FolderName", VT_LPSTR), P("LastSeen", VT_INT), P("UidValidity", VT_INT),
                                       P("Now", VT_BOOL), P("FolderEntryID", VT_LPSTR)};
// Eight parameters in declaration order; size is VT_UINT like the unsigned int it describes.
constexpr ParamDesc kAppend[] = {P("FolderName", VT_LPSTR), P("EntryID", VT_LPSTR),   P("Contents", VT_LPSTR),
                                 P("size", VT_UINT),        P("FlagString", VT_LPSTR), P("FolderEntryID", VT_LPSTR),
                                 P("appendFlags", VT_INT),  P("submitTime", VT_LPSTR)};
// OnOff is VT_BOOL for the VARIANT_BOOL that picks whether the flags are set or cleared.
constexpr ParamDesc kSetFlag[] = {P("UID", VT_INT),     P("FolderName", VT_LPSTR), P("EntryID", VT_LPSTR),
                                  P("Flags", VT_LPSTR), P("OnOff", VT_BOOL),       P("FolderEntryID", VT_LPSTR)};
// Shared by Pop (DISPID 8) and PeekEntry (DISPID 28), whose parameter lists are identical. The
// texts they return are task memory, and pVal is the dispatch result.
constexpr ParamDesc kPop[] = {P("Token", VT_INT),
                              E("Command", "QueueOutCommand", OUT),
                              P("EntryID", VT_LPSTR, OUT),
                              P("FolderName", VT_LPSTR, OUT),
                              P("UID", VT_INT, OUT),
                              P("misc", VT_LPSTR, OUT),
                              P("msgBody", VT_LPSTR, OUT),
                              P("pVal", VT_LPSTR, RETVAL)};
// Used by Subscribe, Unsubscribe, SubscribeDirect and UnsubscribeDirect, each taking only a folder
// name.
constexpr ParamDesc kFolderOnly[] = {P("FolderName", VT_LPSTR)};
constexpr ParamDesc kSetACLDirect[] = {P("FolderName", VT_LPSTR), P("UserName", VT_LPSTR), P("ACL", VT_LPSTR),
                                       P("remove", VT_BOOL)};
// The count is described as BYREF rather than OUT, unlike the other getters' results.
constexpr ParamDesc kGetOutgoingQueueSize[] = {P("pVal", VT_INT, BYREF)};
// Two unsigned pointers, matching SetStorage's raw addresses; its method row carries the help
// string "private".
constexpr ParamDesc kSetStorage[] = {P("s", VT_UINT, BYREF), P("w", VT_UINT, BYREF)};
// errorString is an output text and err, a QueueSmtpError, is the dispatch result.
constexpr ParamDesc kSendSmtp[] = {P("From", VT_LPSTR), P("toList", VT_LPSTR), P("Message", VT_LPSTR),
                                   P("errorString", VT_LPSTR, OUT), E("err", "QueueSmtpError", RETVAL)};
// Peek hands back only the command code and a folder name, while Pop and PeekEntry return every
// item of the entry.
constexpr ParamDesc kPeek[] = {P("Token", VT_INT), E("Command", "QueueOutCommand", OUT), P("folder", VT_LPSTR, OUT)};
constexpr ParamDesc kFetchMessages[] = {P("FolderName", VT_LPSTR), P("UidValidity", VT_INT),
                                        P("FolderEntryID", VT_LPSTR), P("uids", VT_LPSTR)};
constexpr ParamDesc kSetACL[] = {P("FolderName", VT_LPSTR), P("UserName", VT_LPSTR), P("ACL", VT_LPSTR),
                                 P("remove", VT_BOOL), P("FolderEntryID", VT_LPSTR)};
// Token is GetACL's result; the folder name and entry ID are inputs.
constexpr ParamDesc kGetACL[] = {P("FolderName", VT_LPSTR), P("FolderEntryID", VT_LPSTR), P("Token", VT_INT, RETVAL)};
// type is an enumeration parameter naming a QueuePropType; Token is the result.
constexpr ParamDesc kGetFolderProp[] = {P("FolderName", VT_LPSTR), E("type", "QueuePropType"),
                                        P("Token", VT_INT, RETVAL)};
constexpr ParamDesc kDeleteUids[] = {P("FolderName", VT_LPSTR), P("uids", VT_LPSTR), P("MsgEntryID", VT_LPSTR),
                                     P("FolderEntryID", VT_LPSTR)};
// SetFolderProp takes the property value as text whatever the QueuePropType.
constexpr ParamDesc kSetFolderProp[] = {P("FolderName", VT_LPSTR), E("type", "QueuePropType"),
                                        P("propValue", VT_LPSTR)};
// LogonFlags is a plain VT_INT holding the packed logon word of DravixLib.h, not an enumeration.
constexpr ParamDesc kSetCredentials[] = {P("ServerName", VT_LPSTR), P("UserName", VT_LPSTR), P("Password", VT_LPSTR),
                                         P("LogonFlags", VT_INT), P("type", VT_INT)};
constexpr ParamDesc kGetACLDirect[] = {P("FolderName", VT_LPSTR), P("acls", VT_LPSTR, RETVAL)};
constexpr ParamDesc kGetFolderStatusDirect[] = {P("statusString", VT_LPSTR, RETVAL)};
constexpr ParamDesc kGetFolderStatusHierarchicalDirect[] = {P("quick", VT_BOOL), P("statusString", VT_LPSTR, RETVAL)};
// Entries is written out in full because neither P nor E produces VT_PTR with a type name; it
// names the QueueOutEntry struct from DravixLib.h.
constexpr ParamDesc kPeekEntries[] = {P("Token", VT_INT),     P("Handled", VT_UINT),
                                      P("MaxCount", VT_INT),  P("MaxBytes", VT_UINT),
                                      P("Count", VT_INT, OUT), {"Entries", VT_PTR, "QueueOutEntry", OUT}};
// Count is GetFolderCount's result; per the header it is -1 for a folder not selected since the
// program started.
constexpr ParamDesc kGetFolderCount[] = {P("FolderEntryID", VT_LPSTR), P("Count", VT_INT, RETVAL)};
// Four integer outputs, then LastError as the dispatch result.
constexpr ParamDesc kGetConnectionState[] = {P("State", VT_INT, OUT), P("OfflineSeconds", VT_INT, OUT),
                                             P("Unreachable", VT_INT, OUT), P("Changes", VT_INT, OUT),
                                             P("LastError", VT_LPSTR, RETVAL)};
// Flags is a plain VT_INT, not a QueueFolderListFlag. It carries those bits together with the
// asker's own bits from DX_FL_ASKER_SHIFT up, handed back unchanged.
constexpr ParamDesc kGetFolderStatusHierarchical[] = {P("Flags", VT_INT)};
// VT_UINT for a byte count that wraps modulo 2^32.
constexpr ParamDesc kGetBytesMoved[] = {P("Moved", VT_UINT, RETVAL)};
// The Step row is the long form of E("Step", "QueueSmtpStep", OUT).
constexpr ParamDesc kGetSmtpWait[] = {{"Step", VT_USERDEFINED, "QueueSmtpStep", OUT}, P("Seconds", VT_INT, OUT),
                                      P("Limit", VT_INT, OUT), P("Server", VT_LPSTR, RETVAL)};

// DISPIDs 1 to 34 correspond to IIMAPQueue slots 7 to 40. DISPIDs 33 and 34 have default bodies in
// the header that return E_NOTIMPL.
constexpr MethodDesc kImapQueueMethods[] = {
    {"DeleteFolder", 1, "method DeleteFolder", kFolderAndId},
    {"RenameFolder", 2, "method RenameFolder", kRenameFolder},
    {"CreateFolder", 3, "method CreateFolder", kFolderAndId},
    {"SyncInFolder", 4, "method SyncInFolder", kSyncInFolder},
    {"ExpungeFolder", 5, "method ExpungeFolder", kFolderAndId},
    {"Append", 6, "method Append", kAppend},
    {"SetFlag", 7, "method SetFlag", kSetFlag},
    {"Pop", 8, "method Pop", kPop},
    {"Unsubscribe", 9, "method Unsubscribe", kFolderOnly},
    {"SetACLDirect", 10, "method SetACLDirect", kSetACLDirect},
    {"Subscribe", 11, "method Subscribe", kFolderOnly},
    {"SubscribeDirect", 12, "method SubscribeDirect", kFolderOnly},
    {"GetOutgoingQueueSize", 13, "method GetOutgoingQueueSize", kGetOutgoingQueueSize},
    {"SetStorage", 14, "private", kSetStorage},
    {"SendSmtp", 15, "method SendSmtp", kSendSmtp},
    {"UnsubscribeDirect", 16, "method UnsubscribeDirect", kFolderOnly},
    {"Peek", 17, "method Peek", kPeek},
    {"FetchMessages", 18, "method FetchMessages", kFetchMessages},
    {"SetACL", 19, "method SetACL", kSetACL},
    {"GetACL", 20, "method GetACL", kGetACL},
    {"GetFolderProp", 21, "method GetFolderType", kGetFolderProp},
    {"DeleteUids", 22, "method DeleteUids", kDeleteUids},
    {"SetFolderProp", 23, "method SetFolderProp", kSetFolderProp},
    {"SetCredentials", 24, "method SetCredentials", kSetCredentials},
    {"GetACLDirect", 25, "method GetACLDirect", kGetACLDirect},
    {"GetFolderStatusDirect", 26, "method GetFolderStatusDirect", kGetFolderStatusDirect},
    {"GetFolderStatusHierarchicalDirect", 27, "method GetFolderStatusHierarchicalDirect",
     kGetFolderStatusHierarchicalDirect},
    {"PeekEntry", 28, "method PeekEntry", kPop},
    {"PeekEntries", 29, "method PeekEntries", kPeekEntries},
    {"GetFolderCount", 30, "method GetFolderCount", kGetFolderCount},
    {"GetConnectionState", 31, "method GetConnectionState", kGetConnectionState},
    {"GetSmtpWait", 32, "method GetSmtpWait", kGetSmtpWait},
    {"GetFolderStatusHierarchical", 33, "method GetFolderStatusHierarchical", kGetFolderStatusHierarchical},
    {"GetBytesMoved", 34, "method GetBytesMoved", kGetBytesMoved},
};

// IIMAPQueue's descriptor: name, IID, help string, two further numeric fields and the method table
// above.
constexpr InterfaceDesc kImapQueue{"IIMAPQueue", &IID_IIMAPQueue, "IIMAPQueue Interface", 1, 3, kImapQueueMethods};

// ---- Classes and enumerations ----

constexpr CoClassDesc kCoClasses[] = {
    {"QueueApp", &CLSID_QueueApp, "QueueApp Class", &kQueueApp},
    {"IMAPQueue", &CLSID_IMAPQueue, "IMAPQueue Class", &kImapQueue},
};

// Twenty-two rows: values 0 to 5 and 8 to 23, since QueueInCommand defines no 6 or 7.
constexpr EnumValueDesc kQueueInCommand[] = {
    {"DX_IN_DELETE_FOLDER", DX_IN_DELETE_FOLDER},   {"DX_IN_RENAME_FOLDER", DX_IN_RENAME_FOLDER},
    {"DX_IN_CREATE_FOLDER", DX_IN_CREATE_FOLDER},   {"DX_IN_EXPUNGE_FOLDER", DX_IN_EXPUNGE_FOLDER},
    {"DX_IN_SUBSCRIBE", DX_IN_SUBSCRIBE},           {"DX_IN_UNSUBSCRIBE", DX_IN_UNSUBSCRIBE},
    {"DX_IN_SYNC_IN_FOLDER", DX_IN_SYNC_IN_FOLDER}, {"DX_IN_APPEND", DX_IN_APPEND},
    {"DX_IN_SET_FLAG", DX_IN_SET_FLAG},             {"DX_IN_SEND_SMTP", DX_IN_SEND_SMTP},
    {"DX_IN_FETCH_MESSAGES", DX_IN_FETCH_MESSAGES}, {"DX_IN_GET_ACL", DX_IN_GET_ACL},
    {"DX_IN_SET_ACL", DX_IN_SET_ACL},               {"DX_IN_GET_FOLDER_PROP", DX_IN_GET_FOLDER_PROP},
    {"DX_IN_SELECT", DX_IN_SELECT},                 {"DX_IN_DELETE_UIDS", DX_IN_DELETE_UIDS},
    {"DX_IN_RECONNECT", DX_IN_RECONNECT},           {"DX_IN_SET_FOLDER_PROP", DX_IN_SET_FOLDER_PROP},
    {"DX_IN_SET_CREDENTIALS", DX_IN_SET_CREDENTIALS}, {"DX_IN_APPEND_BY_FILE", DX_IN_APPEND_BY_FILE},
    {"DX_IN_LOGIN", DX_IN_LOGIN},                   {"DX_IN_FOLDER_LIST", DX_IN_FOLDER_LIST},
};
// Every QueueOutCommand value, seventeen in all, in value order. A new output code needs a row
// here to appear in the library.
constexpr EnumValueDesc kQueueOutCommand[] = {
    {"DX_OUT_NOTHING", DX_OUT_NOTHING},
    {"DX_OUT_UID", DX_OUT_UID},
    {"DX_OUT_MESSAGE", DX_OUT_MESSAGE},
    {"DX_OUT_MESSAGE_HEADER", DX_OUT_MESSAGE_HEADER},
    {"DX_OUT_FLAGS", DX_OUT_FLAGS},
    {"DX_OUT_DELETE", DX_OUT_DELETE},
    {"DX_OUT_FOLDER_LASTSEEN", DX_OUT_FOLDER_LASTSEEN},
    {"DX_OUT_FOLDER_UIDVALIDITY", DX_OUT_FOLDER_UIDVALIDITY},
    {"DX_OUT_ACLS", DX_OUT_ACLS},
    {"DX_OUT_ERROR", DX_OUT_ERROR},
    {"DX_OUT_FOLDER_PROP", DX_OUT_FOLDER_PROP},
    {"DX_OUT_GENERAL_ERROR", DX_OUT_GENERAL_ERROR},
    {"DX_OUT_CHECK_ACLS", DX_OUT_CHECK_ACLS},
    {"DX_OUT_MESSAGE_BY_FILE", DX_OUT_MESSAGE_BY_FILE},
    {"DX_OUT_MESSAGE_LEFT", DX_OUT_MESSAGE_LEFT},
    {"DX_OUT_FOLDER_LIST", DX_OUT_FOLDER_LIST},
    {"DX_OUT_DELETION_DONE", DX_OUT_DELETION_DONE},
};
// Every QueueImapError value, 0 to 12, including E_IMAP_DISK_FULL.
constexpr EnumValueDesc kQueueImapError[] = {
    {"E_IMAP_NO_ERROR", E_IMAP_NO_ERROR},
    {"E_IMAP_UNKNOWN_ERROR", E_IMAP_UNKNOWN_ERROR},
    {"E_IMAP_CONNECTION_FAILED", E_IMAP_CONNECTION_FAILED},
    {"E_IMAP_CERTIFICATE_ERROR", E_IMAP_CERTIFICATE_ERROR},
    {"E_IMAP_TLS_FAILED", E_IMAP_TLS_FAILED},
    {"E_IMAP_LOGON_FAILED", E_IMAP_LOGON_FAILED},
    {"E_IMAP_OFFLINE", E_IMAP_OFFLINE},
    {"E_IMAP_RIGHTS", E_IMAP_RIGHTS},
    {"E_IMAP_FOLDER_MISSING", E_IMAP_FOLDER_MISSING},
    {"E_IMAP_GENERAL_ERROR", E_IMAP_GENERAL_ERROR},
    {"E_IMAP_CONNECTION_ERROR", E_IMAP_CONNECTION_ERROR},
    {"E_IMAP_TIMEOUT", E_IMAP_TIMEOUT},
    {"E_IMAP_DISK_FULL", E_IMAP_DISK_FULL},
};
// Every QueueSmtpError value, 0 to 11, including the two kinds of uncertain or temporary failure.
constexpr EnumValueDesc kQueueSmtpError[] = {
    {"E_SMTP_NO_ERROR", E_SMTP_NO_ERROR},
    {"E_SMTP_UNKNOWN_ERROR", E_SMTP_UNKNOWN_ERROR},
    {"E_SMTP_SERVER_FAILED", E_SMTP_SERVER_FAILED},
    {"E_SMTP_TLS_FAILED", E_SMTP_TLS_FAILED},
    {"E_SMTP_SERVER_CERT_FAILED", E_SMTP_SERVER_CERT_FAILED},
    {"E_SMTP_SERVER_AUTH_FAILED", E_SMTP_SERVER_AUTH_FAILED},
    {"E_SMTP_FROM_FAILED", E_SMTP_FROM_FAILED},
    {"E_SMTP_RCPT_FAILED", E_SMTP_RCPT_FAILED},
    {"E_SMTP_MESSAGE_FAILED", E_SMTP_MESSAGE_FAILED},
    {"E_SMTP_SMTP_FAILED", E_SMTP_SMTP_FAILED},
    {"E_SMTP_OUTCOME_UNKNOWN", E_SMTP_OUTCOME_UNKNOWN},
    {"E_SMTP_TRY_LATER", E_SMTP_TRY_LATER},
};
// The four steps GetSmtpWait reports, DX_SMTP_NONE meaning no send under way.
constexpr EnumValueDesc kQueueSmtpStep[] = {
    {"DX_SMTP_NONE", DX_SMTP_NONE},
    {"DX_SMTP_CONNECTING", DX_SMTP_CONNECTING},
    {"DX_SMTP_DIALOGUE", DX_SMTP_DIALOGUE},
    {"DX_SMTP_ANSWER", DX_SMTP_ANSWER},
};
// The five DXConnTest kinds accepted by IQueueApp::Test's testType.
constexpr EnumValueDesc kDXConnTest[] = {
    {"DX_TEST_ONLINE", DX_TEST_ONLINE},
    {"DX_TEST_IMAP_CRED", DX_TEST_IMAP_CRED},
    {"DX_TEST_SMTP_CRED", DX_TEST_SMTP_CRED},
    {"DX_TEST_TRY_ONLINE", DX_TEST_TRY_ONLINE},
    {"DX_TEST_SMTP_SERVER", DX_TEST_SMTP_SERVER},
};
// DX_SECURITY_VALIDATE_CERT (4096) is the bit-12 flag of the logon word, listed beside the
// security values 1 to 4. For example, MakeLogonFlags(DX_SECURITY_USE_TLS, true, DX_AUTH_LOGON) is
// 2 | 0x1000 | (1 << 16) = 0x11002.
constexpr EnumValueDesc kDXLogonFlags[] = {
    {"DX_SECURITY_NONE", DX_SECURITY_NONE},
    {"DX_SECURITY_USE_TLS", DX_SECURITY_USE_TLS},
    {"DX_SECURITY_TLS_POSSIBLE", DX_SECURITY_TLS_POSSIBLE},
    {"DX_SECURITY_SSL", DX_SECURITY_SSL},
    {"DX_SECURITY_VALIDATE_CERT", DX_SECURITY_VALIDATE_CERT},
};
// The auth values 0 to 4 that occupy bits 16 to 31 of the logon word.
constexpr EnumValueDesc kDXAuthFlags[] = {
    {"DX_AUTH_NONE", DX_AUTH_NONE},   {"DX_AUTH_LOGON", DX_AUTH_LOGON},     {"DX_AUTH_PLAIN", DX_AUTH_PLAIN},
    {"DX_AUTH_NTLM", DX_AUTH_NTLM}, {"DX_AUTH_CRAMMD5", DX_AUTH_CRAMMD5},
};
// The only defined bit of Append's appendFlags.
constexpr EnumValueDesc kQueueAppendFlag[] = {{"DX_AF_FORCE_SEARCH", DX_AF_FORCE_SEARCH}};
// Only the two flag bits get rows; DX_FL_ASKER_SHIFT marks where the asker's bits begin and is not
// itself a flag.
constexpr EnumValueDesc kQueueFolderListFlag[] = {{"DX_FL_QUICK", DX_FL_QUICK},
                                                  {"DX_FL_SUBSCRIBE_NEW", DX_FL_SUBSCRIBE_NEW}};
// The three property kinds taken by GetFolderProp and SetFolderProp.
constexpr EnumValueDesc kQueuePropType[] = {
    {"DX_FP_FOLDERTYPE", DX_FP_FOLDERTYPE},
    {"DX_FP_INCIDENCE_FOR", DX_FP_INCIDENCE_FOR},
    {"DX_FP_GENERATE_INCIDENT", DX_FP_GENERATE_INCIDENT},
};
// The incidences-for values, 1 to 3.
constexpr EnumValueDesc kQueueIncident[] = {
    {"DX_INCIDENT_NOBODY", DX_INCIDENT_NOBODY},
    {"DX_INCIDENT_ADMINS", DX_INCIDENT_ADMINS},
    {"DX_INCIDENT_READERS", DX_INCIDENT_READERS},
};

// Twelve enumerations. Their names are what VT_USERDEFINED parameters refer to, so a renamed
// enumeration must also be renamed in the E calls above.
constexpr EnumDesc kEnums[] = {
    {"QueueInCommand", kQueueInCommand}, {"QueueOutCommand", kQueueOutCommand},
    {"QueueImapError", kQueueImapError}, {"QueueSmtpError", kQueueSmtpError},
    {"DXConnTest", kDXConnTest},         {"DXLogonFlags", kDXLogonFlags},
    {"DXAuthFlags", kDXAuthFlags},       {"QueueAppendFlag", kQueueAppendFlag},
    {"QueuePropType", kQueuePropType},   {"QueueIncident", kQueueIncident},
    {"QueueSmtpStep", kQueueSmtpStep},   {"QueueFolderListFlag", kQueueFolderListFlag},
};

// The two interface descriptors, in the order their coclasses are listed.
constexpr const InterfaceDesc* kInterfaces[] = {&kQueueApp, &kImapQueue};

// Brings the library's GUID, version 1.3, locale and help string from DravixLib.h together with
// the interface, coclass and enumeration tables.
constexpr TypeLibDesc kTypeLib{"DravixLib",
                               &LIBID_DravixLib,
                               DravixLib_VersionMajor,
                               DravixLib_VersionMinor,
                               DravixLib_Locale,
                               DravixLib_HelpString,
                               kInterfaces,
                               kCoClasses,
                               kEnums};

// ---- Bindings of DISPIDs to vtable slots ----

constexpr DispBinding<IQueueApp> kQueueAppBindings[] = {
    {1, &DispCall<&IQueueApp::Logon>},    {2, &DispCall<&IQueueApp::Show>},
    {3, &DispCall<&IQueueApp::Hide>},     {4, &DispCall<&IQueueApp::Rel>},
    {5, &DispCall<&IQueueApp::Test>},     {6, &DispCall<&IQueueApp::LogonRunning>},
    {7, &DispCall<&IQueueApp::Shutdown>}, {8, &DispCall<&IQueueApp::Ref>},
};

// Each row pairs a DISPID with DispCall instantiated for one member pointer. The numbers must
// equal those in kImapQueueMethods, or a dispatch call would reach a different method than its
// description promises.
constexpr DispBinding<IIMAPQueue> kImapQueueBindings[] = {
    {1, &DispCall<&IIMAPQueue::DeleteFolder>},
    {2, &DispCall<&IIMAPQueue::RenameFolder>},
    {3, &DispCall<&IIMAPQueue::CreateFolder>},
    {4, &DispCall<&IIMAPQueue::SyncInFolder>},
    {5, &DispCall<&IIMAPQueue::ExpungeFolder>},
    {6, &DispCall<&IIMAPQueue::Append>},
    {7, &DispCall<&IIMAPQueue::SetFlag>},
    {8, &DispCall<&IIMAPQueue::Pop>},
    {9, &DispCall<&IIMAPQueue::Unsubscribe>},
    {10, &DispCall<&IIMAPQueue::SetACLDirect>},
    {11, &DispCall<&IIMAPQueue::Subscribe>},
    {12, &DispCall<&IIMAPQueue::SubscribeDirect>},
    {13, &DispCall<&IIMAPQueue::GetOutgoingQueueSize>},
    {14, &DispCall<&IIMAPQueue::SetStorage>},
    {15, &DispCall<&IIMAPQueue::SendSmtp>},
    {16, &DispCall<&IIMAPQueue::UnsubscribeDirect>},
    {17, &DispCall<&IIMAPQueue::Peek>},
    {18, &DispCall<&IIMAPQueue::FetchMessages>},
    {19, &DispCall<&IIMAPQueue::SetACL>},
    {20, &DispCall<&IIMAPQueue::GetACL>},
    {21, &DispCall<&IIMAPQueue::GetFolderProp>},
    {22, &DispCall<&IIMAPQueue::DeleteUids>},
    {23, &DispCall<&IIMAPQueue::SetFolderProp>},
    {24, &DispCall<&IIMAPQueue::SetCredentials>},
    {25, &DispCall<&IIMAPQueue::GetACLDirect>},
    {26, &DispCall<&IIMAPQueue::GetFolderStatusDirect>},
    {27, &DispCall<&IIMAPQueue::GetFolderStatusHierarchicalDirect>},
    {28, &DispCall<&IIMAPQueue::PeekEntry>},
    {29, &DispCall<&IIMAPQueue::PeekEntries>},
    {30, &DispCall<&IIMAPQueue::GetFolderCount>},
    {31, &DispCall<&IIMAPQueue::GetConnectionState>},
    {32, &DispCall<&IIMAPQueue::GetSmtpWait>},
    {33, &DispCall<&IIMAPQueue::GetFolderStatusHierarchical>},
    {34, &DispCall<&IIMAPQueue::GetBytesMoved>},
};

}  // namespace

// These accessors return references to namespace-scope constants, valid for the whole run of the
// program.
const TypeLibDesc& DravixTypeLib() { return kTypeLib; }
const InterfaceDesc& QueueAppInterfaceDesc() { return kQueueApp; }
const InterfaceDesc& ImapQueueInterfaceDesc() { return kImapQueue; }

// Spans over the static binding arrays; their order follows the DISPIDs, 1 upward.
std::span<const DispBinding<IQueueApp>> DispatchTraits<IQueueApp>::Bindings() { return kQueueAppBindings; }
std::span<const DispBinding<IIMAPQueue>> DispatchTraits<IIMAPQueue>::Bindings() { return kImapQueueBindings; }
