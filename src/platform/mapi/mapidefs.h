// Extended MAPI base types, property values, restrictions, sort orders, notifications and
// the interfaces of properties, containers, folders, stores, messages, attachments, tables,
// advise sinks, progress objects, status objects, profile sections and the address book.
// Methods stand in the platform's slot order with the platform's argument types. Sizes
// follow this platform: pointers are 8 bytes, so SPropValue is 24 bytes, SRow 16, and so on.
// MAPI strings are narrow (LPTSTR is char*).
#pragma once

#include <cstddef>

#include "platform/com/guid.h"
#include "platform/com/stream.h"
#include "platform/com/unknown.h"
#include "platform/mapi/mapicode.h"
#include "platform/win/wintypes.h"

// Only declared; this header uses them just through the LPSTORAGE and LPMALLOC pointer aliases.
struct IStorage;
struct IMalloc;

using LPCIID = const IID*;
using LPGUID = GUID*;
using LPCGUID = const GUID*;
using TCHAR = char;
using LPTSTR = char*;
using LPCTSTR = const char*;

// Variable-length MAPI arrays are declared with one element; allocate them with the Cb* sizes.
constexpr ULONG MAPI_DIM = 1;

// ---------------------------------------------------------------------------------------------
// Identifiers

struct MAPIUID {
  // The 16 bytes are kept raw, with no byte order applied.
  BYTE ab[16];
};
using LPMAPIUID = MAPIUID*;

// sizeof(ENTRYID) is 5 and counts one byte of ab; real IDs carry their bytes past the declared
// array, so size them with CbNewENTRYID.
struct ENTRYID {
  BYTE abFlags[4];
  BYTE ab[MAPI_DIM];
};
using LPENTRYID = ENTRYID*;
// offsetof(ENTRYID, ab) is 4, so a 16-byte ID needs CbNewENTRYID(16) = 20 bytes.
constexpr std::size_t CbNewENTRYID(std::size_t cb) { return offsetof(ENTRYID, ab) + cb; }

// abFlags[0] of entry IDs
constexpr BYTE MAPI_SHORTTERM = 0x80;
// These are single bits of abFlags[0] and can share the byte, e.g. MAPI_SHORTTERM | MAPI_NOW =
// 0x90.
constexpr BYTE MAPI_NOTRECIP = 0x40;
constexpr BYTE MAPI_THISSESSION = 0x20;
constexpr BYTE MAPI_NOW = 0x10;
constexpr BYTE MAPI_NOTRESERVED = 0x08;
// abFlags[1]
constexpr BYTE MAPI_COMPOUND = 0x80;

// cb holds the number of key bytes in ab.
struct NOTIFKEY {
  ULONG cb;
  BYTE ab[MAPI_DIM];
};
using LPNOTIFKEY = NOTIFKEY*;
// ab starts at offset 4 after cb, so CbNewNOTIFKEY(10) = 14.
constexpr std::size_t CbNewNOTIFKEY(std::size_t cb) { return offsetof(NOTIFKEY, ab) + cb; }

// ---------------------------------------------------------------------------------------------
// Object types (PR_OBJECT_TYPE, OpenEntry's lpulObjType)

constexpr ULONG MAPI_STORE = 0x00000001;
// Object types are sequential codes, not bits, so they are compared with ==, never masked.
constexpr ULONG MAPI_ADDRBOOK = 0x00000002;
constexpr ULONG MAPI_FOLDER = 0x00000003;
constexpr ULONG MAPI_ABCONT = 0x00000004;
constexpr ULONG MAPI_MESSAGE = 0x00000005;
constexpr ULONG MAPI_MAILUSER = 0x00000006;
constexpr ULONG MAPI_ATTACH = 0x00000007;
constexpr ULONG MAPI_DISTLIST = 0x00000008;
constexpr ULONG MAPI_PROFSECT = 0x00000009;
constexpr ULONG MAPI_STATUS = 0x0000000A;
constexpr ULONG MAPI_SESSION = 0x0000000B;
constexpr ULONG MAPI_FORMINFO = 0x0000000C;

// ---------------------------------------------------------------------------------------------
// Common flags

constexpr ULONG MAPI_MODIFY = 0x00000001;
// MAPI_MODIFY and MAPI_ACCESS_MODIFY share 0x1 but belong to different flag words; the ACCESS
// values are bits that combine into one access mask.
constexpr ULONG MAPI_CREATE = 0x00000002;
constexpr ULONG MAPI_ACCESS_MODIFY = 0x00000001;
constexpr ULONG MAPI_ACCESS_READ = 0x00000002;
constexpr ULONG MAPI_ACCESS_DELETE = 0x00000004;
constexpr ULONG MAPI_ACCESS_CREATE_HIERARCHY = 0x00000008;
constexpr ULONG MAPI_ACCESS_CREATE_CONTENTS = 0x00000010;
constexpr ULONG MAPI_ACCESS_CREATE_ASSOCIATED = 0x00000020;
// Values here reuse bits from other groups (MAPI_DEFERRED_ERRORS and MAPI_DIALOG are both 0x8), so
// a flag's meaning depends on the call it is passed to.
constexpr ULONG MAPI_DEFERRED_ERRORS = 0x00000008;
constexpr ULONG MAPI_BEST_ACCESS = 0x00000010;
constexpr ULONG MAPI_ASSOCIATED = 0x00000040;
// The top bit; LPTSTR in this header stays narrow whatever this flag says.
constexpr ULONG MAPI_UNICODE = 0x80000000;
constexpr ULONG MAPI_DIALOG = 0x00000008;
constexpr ULONG MAPI_MOVE = 0x00000001;
constexpr ULONG MAPI_NOREPLACE = 0x00000002;
constexpr ULONG MAPI_DECLINE_OK = 0x00000004;
constexpr ULONG MAPI_NO_STRINGS = 0x00000001;
constexpr ULONG MAPI_NO_IDS = 0x00000002;
constexpr ULONG MAPI_NO_CACHE = 0x00000200;
constexpr ULONG MAPI_CACHE_ONLY = 0x00004000;
constexpr ULONG SHOW_SOFT_DELETES = 0x00000002;
constexpr ULONG MAPI_ERROR_VERSION = 0x00000000;

// IMAPIProp::SaveChanges
constexpr ULONG KEEP_OPEN_READONLY = 0x00000001;
constexpr ULONG KEEP_OPEN_READWRITE = 0x00000002;
constexpr ULONG FORCE_SAVE = 0x00000004;

// IMAPIContainer::GetContentsTable / GetHierarchyTable
constexpr ULONG CONVENIENT_DEPTH = 0x00000001;
// The search-state bits and the search-control flags below reuse the same low values; read each
// only with the call it belongs to.
constexpr ULONG SEARCH_RUNNING = 0x00000001;
constexpr ULONG SEARCH_REBUILD = 0x00000002;
constexpr ULONG SEARCH_RECURSIVE = 0x00000004;
constexpr ULONG SEARCH_FOREGROUND = 0x00000008;
constexpr ULONG STOP_SEARCH = 0x00000001;
constexpr ULONG RESTART_SEARCH = 0x00000002;
constexpr ULONG RECURSIVE_SEARCH = 0x00000004;
constexpr ULONG SHALLOW_SEARCH = 0x00000008;
constexpr ULONG FOREGROUND_SEARCH = 0x00000010;
constexpr ULONG BACKGROUND_SEARCH = 0x00000020;

// Folder types (PR_FOLDER_TYPE, CreateFolder)
constexpr ULONG FOLDER_ROOT = 0x00000000;
// Folder types are codes, not bits.
constexpr ULONG FOLDER_GENERIC = 0x00000001;
constexpr ULONG FOLDER_SEARCH = 0x00000002;

// IMAPIFolder flags
constexpr ULONG MESSAGE_MOVE = 0x00000001;
constexpr ULONG MESSAGE_DIALOG = 0x00000002;
constexpr ULONG OPEN_IF_EXISTS = 0x00000001;
// DEL_MESSAGES and DEL_ASSOCIATED share 0x8, so a flag word cannot tell them apart by value.
constexpr ULONG DEL_MESSAGES = 0x00000008;
constexpr ULONG DEL_FOLDERS = 0x00000004;
constexpr ULONG DEL_ASSOCIATED = 0x00000008;
constexpr ULONG FOLDER_MOVE = 0x00000001;
constexpr ULONG FOLDER_DIALOG = 0x00000002;
constexpr ULONG COPY_SUBFOLDERS = 0x00000010;
// Message status bits combine into one ULONG, e.g. highlighted and tagged is 0x3.
constexpr ULONG MSGSTATUS_HIGHLIGHTED = 0x00000001;
constexpr ULONG MSGSTATUS_TAGGED = 0x00000002;
constexpr ULONG MSGSTATUS_HIDDEN = 0x00000004;
constexpr ULONG MSGSTATUS_DELMARKED = 0x00000008;
constexpr ULONG MSGSTATUS_REMOTE_DOWNLOAD = 0x00001000;
constexpr ULONG MSGSTATUS_REMOTE_DELETE = 0x00002000;

// PR_MESSAGE_FLAGS
constexpr ULONG MSGFLAG_READ = 0x00000001;
constexpr ULONG MSGFLAG_UNMODIFIED = 0x00000002;
constexpr ULONG MSGFLAG_SUBMIT = 0x00000004;
constexpr ULONG MSGFLAG_UNSENT = 0x00000008;
constexpr ULONG MSGFLAG_HASATTACH = 0x00000010;
constexpr ULONG MSGFLAG_FROMME = 0x00000020;
constexpr ULONG MSGFLAG_ASSOCIATED = 0x00000040;
constexpr ULONG MSGFLAG_RESEND = 0x00000080;
constexpr ULONG MSGFLAG_RN_PENDING = 0x00000100;
constexpr ULONG MSGFLAG_NRN_PENDING = 0x00000200;

// IMessage::SetReadFlag
constexpr ULONG SUPPRESS_RECEIPT = 0x00000001;
constexpr ULONG CLEAR_READ_FLAG = 0x00000004;
constexpr ULONG GENERATE_RECEIPT_ONLY = 0x00000010;
constexpr ULONG CLEAR_RN_PENDING = 0x00000020;
constexpr ULONG CLEAR_NRN_PENDING = 0x00000040;

// IMessage::ModifyRecipients
constexpr ULONG MODRECIP_ADD = 0x00000002;
// The three edits are distinct bits starting at 0x2.
constexpr ULONG MODRECIP_MODIFY = 0x00000004;
constexpr ULONG MODRECIP_REMOVE = 0x00000008;

// IMessage::SubmitMessage
constexpr ULONG FORCE_SUBMIT = 0x00000001;

// PR_RECIPIENT_TYPE
constexpr ULONG MAPI_ORIG = 0;
// MAPI_ORIG through MAPI_BCC are codes 0 to 3; MAPI_P1 and MAPI_SUBMITTED are high bits OR'ed onto
// them, e.g. MAPI_TO | MAPI_SUBMITTED = 0x80000001.
constexpr ULONG MAPI_TO = 1;
constexpr ULONG MAPI_CC = 2;
constexpr ULONG MAPI_BCC = 3;
constexpr ULONG MAPI_P1 = 0x10000000;
constexpr ULONG MAPI_SUBMITTED = 0x80000000;

// PR_ATTACH_METHOD
constexpr ULONG NO_ATTACHMENT = 0;
// Attach methods are sequential codes 0 to 6, not bits.
constexpr ULONG ATTACH_BY_VALUE = 1;
constexpr ULONG ATTACH_BY_REFERENCE = 2;
constexpr ULONG ATTACH_BY_REF_RESOLVE = 3;
constexpr ULONG ATTACH_BY_REF_ONLY = 4;
constexpr ULONG ATTACH_EMBEDDED_MSG = 5;
constexpr ULONG ATTACH_OLE = 6;

// PR_STORE_SUPPORT_MASK
constexpr ULONG STORE_ENTRYID_UNIQUE = 0x00000001;
constexpr ULONG STORE_READONLY = 0x00000002;
constexpr ULONG STORE_SEARCH_OK = 0x00000004;
constexpr ULONG STORE_MODIFY_OK = 0x00000008;
constexpr ULONG STORE_CREATE_OK = 0x00000010;
constexpr ULONG STORE_ATTACH_OK = 0x00000020;
constexpr ULONG STORE_OLE_OK = 0x00000040;
constexpr ULONG STORE_SUBMIT_OK = 0x00000080;
constexpr ULONG STORE_NOTIFY_OK = 0x00000100;
constexpr ULONG STORE_MV_PROPS_OK = 0x00000200;
constexpr ULONG STORE_CATEGORIZE_OK = 0x00000400;
constexpr ULONG STORE_RTF_OK = 0x00000800;
constexpr ULONG STORE_RESTRICTION_OK = 0x00001000;
constexpr ULONG STORE_SORT_OK = 0x00002000;
constexpr ULONG STORE_PUBLIC_FOLDERS = 0x00004000;
constexpr ULONG STORE_UNCOMPRESSED_RTF = 0x00008000;
constexpr ULONG STORE_HTML_OK = 0x00010000;
constexpr ULONG STORE_ANSI_OK = 0x00020000;
constexpr ULONG STORE_UNICODE_OK = 0x00040000;
constexpr ULONG STORE_LOCALSTORE = 0x00080000;
constexpr ULONG STORE_ITEMPROC = 0x00200000;
constexpr ULONG STORE_PUSHER_OK = 0x00800000;
constexpr ULONG STORE_HAS_SEARCHES = 0x01000000;

// PR_VALID_FOLDER_MASK
constexpr ULONG FOLDER_IPM_SUBTREE_VALID = 0x00000001;
// One bit per special folder, e.g. a valid subtree and wastebasket give 0x9.
constexpr ULONG FOLDER_IPM_INBOX_VALID = 0x00000002;
constexpr ULONG FOLDER_IPM_OUTBOX_VALID = 0x00000004;
constexpr ULONG FOLDER_IPM_WASTEBASKET_VALID = 0x00000008;
constexpr ULONG FOLDER_IPM_SENTMAIL_VALID = 0x00000010;
constexpr ULONG FOLDER_VIEWS_VALID = 0x00000020;
constexpr ULONG FOLDER_COMMON_VIEWS_VALID = 0x00000040;
constexpr ULONG FOLDER_FINDER_VALID = 0x00000080;

// IMsgStore::StoreLogoff and IMSLogon::Logoff
constexpr ULONG LOGOFF_NO_WAIT = 0x00000001;
// The request bits sit in the low word; LOGOFF_COMPLETE and the three after it sit in the high
// word.
constexpr ULONG LOGOFF_ORDERLY = 0x00000002;
constexpr ULONG LOGOFF_PURGE = 0x00000004;
constexpr ULONG LOGOFF_ABORT = 0x00000008;
constexpr ULONG LOGOFF_QUIET = 0x00000010;
constexpr ULONG LOGOFF_COMPLETE = 0x00010000;
constexpr ULONG LOGOFF_INBOUND = 0x00020000;
constexpr ULONG LOGOFF_OUTBOUND = 0x00040000;
constexpr ULONG LOGOFF_OUTBOUND_QUEUE = 0x00080000;

// IMsgStore::SetLockState
constexpr ULONG MSG_LOCKED = 0x00000001;
constexpr ULONG MSG_UNLOCKED = 0x00000000;

// CompareEntryIDs and the IMAPIProp::GetNamesFromIDs kinds
constexpr ULONG MNID_ID = 0;
// In MAPINAMEID, MNID_ID selects Kind.lID and MNID_STRING selects Kind.lpwstrName.
constexpr ULONG MNID_STRING = 1;

// PR_DISPLAY_TYPE
constexpr ULONG DT_MAILUSER = 0x00000000;
constexpr ULONG DT_DISTLIST = 0x00000001;
constexpr ULONG DT_NOT_SPECIFIC = 0x00050000;
constexpr ULONG DT_FOLDER = 0x01000000;

// PR_CONTAINER_FLAGS of address book containers
constexpr ULONG AB_RECIPIENTS = 0x00000001;
constexpr ULONG AB_SUBCONTAINERS = 0x00000002;
// Container flags are bits and may combine.
constexpr ULONG AB_MODIFIABLE = 0x00000004;
constexpr ULONG AB_UNMODIFIABLE = 0x00000008;

// ---------------------------------------------------------------------------------------------
// Property tags and types

constexpr ULONG MV_FLAG = 0x1000;
// MV_FLAG and MV_INSTANCE both fall inside PROP_TYPE_MASK, so PROP_TYPE keeps them as part of the
// type.
constexpr ULONG MV_INSTANCE = 0x2000;
constexpr ULONG PROP_TYPE_MASK = 0x0000FFFF;

// Types are the low 16 bits of a tag; the aliases (PT_SHORT, PT_I4, PT_FLOAT, PT_R8, PT_LONGLONG)
// are the same numbers under other names.
constexpr ULONG PT_UNSPECIFIED = 0x0000;
constexpr ULONG PT_NULL = 0x0001;
constexpr ULONG PT_I2 = 0x0002;
constexpr ULONG PT_SHORT = PT_I2;
constexpr ULONG PT_LONG = 0x0003;
constexpr ULONG PT_I4 = PT_LONG;
constexpr ULONG PT_R4 = 0x0004;
constexpr ULONG PT_FLOAT = PT_R4;
constexpr ULONG PT_DOUBLE = 0x0005;
constexpr ULONG PT_R8 = PT_DOUBLE;
constexpr ULONG PT_CURRENCY = 0x0006;
constexpr ULONG PT_APPTIME = 0x0007;
constexpr ULONG PT_ERROR = 0x000A;
constexpr ULONG PT_BOOLEAN = 0x000B;
constexpr ULONG PT_OBJECT = 0x000D;
constexpr ULONG PT_I8 = 0x0014;
constexpr ULONG PT_LONGLONG = PT_I8;
constexpr ULONG PT_STRING8 = 0x001E;
constexpr ULONG PT_UNICODE = 0x001F;
constexpr ULONG PT_SYSTIME = 0x0040;
constexpr ULONG PT_CLSID = 0x0048;
constexpr ULONG PT_BINARY = 0x0102;
// With narrow MAPI strings, PT_TSTRING is PT_STRING8 (0x1E), not PT_UNICODE.
constexpr ULONG PT_TSTRING = PT_STRING8;  // narrow MAPI strings

// Each multi-valued type is its single type with MV_FLAG added, e.g. PT_MV_BINARY = 0x1000 |
// 0x0102 = 0x1102.
constexpr ULONG PT_MV_I2 = MV_FLAG | PT_I2;
constexpr ULONG PT_MV_SHORT = PT_MV_I2;
constexpr ULONG PT_MV_LONG = MV_FLAG | PT_LONG;
constexpr ULONG PT_MV_R4 = MV_FLAG | PT_R4;
constexpr ULONG PT_MV_DOUBLE = MV_FLAG | PT_DOUBLE;
constexpr ULONG PT_MV_CURRENCY = MV_FLAG | PT_CURRENCY;
constexpr ULONG PT_MV_APPTIME = MV_FLAG | PT_APPTIME;
constexpr ULONG PT_MV_SYSTIME = MV_FLAG | PT_SYSTIME;
constexpr ULONG PT_MV_STRING8 = MV_FLAG | PT_STRING8;
constexpr ULONG PT_MV_BINARY = MV_FLAG | PT_BINARY;
constexpr ULONG PT_MV_UNICODE = MV_FLAG | PT_UNICODE;
constexpr ULONG PT_MV_CLSID = MV_FLAG | PT_CLSID;
constexpr ULONG PT_MV_I8 = MV_FLAG | PT_I8;
constexpr ULONG PT_MV_TSTRING = PT_MV_STRING8;

// For tag 0x3001001E, PROP_TYPE gives 0x1E (PT_STRING8) and PROP_ID gives 0x3001.
constexpr ULONG PROP_TYPE(ULONG ulPropTag) { return ulPropTag & PROP_TYPE_MASK; }
constexpr ULONG PROP_ID(ULONG ulPropTag) { return ulPropTag >> 16; }
// PROP_TAG(PT_UNICODE, 0x3001) = 0x3001001F; neither argument is masked, so the ID must fit in 16
// bits and the type in the low 16.
constexpr ULONG PROP_TAG(ULONG ulPropType, ULONG ulPropID) { return (ulPropID << 16) | ulPropType; }
// Keeps the ID half and replaces the type half: CHANGE_PROP_TYPE(0x3001001E, PT_UNICODE) =
// 0x3001001F.
constexpr ULONG CHANGE_PROP_TYPE(ULONG ulPropTag, ULONG ulPropType) {
  return (ulPropTag & 0xFFFF0000u) | ulPropType;
}
constexpr ULONG PROP_ID_NULL = 0;
// 0xFFFF, the largest 16-bit ID.
constexpr ULONG PROP_ID_INVALID = 0xFFFF;
// ID 0 with type PT_NULL, the value 0x00000001.
constexpr ULONG PR_NULL = PROP_TAG(PT_NULL, PROP_ID_NULL);
// An inclusive range of 16 IDs, 0x67F0 to 0x67FF.
constexpr ULONG PROP_ID_SECURE_MIN = 0x67F0;
constexpr ULONG PROP_ID_SECURE_MAX = 0x67FF;

// ---------------------------------------------------------------------------------------------
// Property values

union CURRENCY {
  // s and int64 overlay the same 8 bytes; s.Hi is signed and s.Lo unsigned.
  struct {
    ULONG Lo;
    LONG Hi;
  } s;
  LONGLONG int64;
};

// cb counts the bytes at lpb; with the pointer aligned to 8 the struct is 16 bytes.
struct SBinary {
  ULONG cb;
  LPBYTE lpb;
};
using LPSBinary = SBinary*;

// Each multi-valued array is a count followed by a pointer to cValues elements, 16 bytes apiece on
// this platform.
struct SShortArray {
  ULONG cValues;
  SHORT* lpi;
};
struct SLongArray {
  ULONG cValues;
  LONG* lpl;
};
struct SRealArray {
  ULONG cValues;
  float* lpflt;
};
struct SDoubleArray {
  ULONG cValues;
  double* lpdbl;
};
struct SCurrencyArray {
  ULONG cValues;
  CURRENCY* lpcur;
};
struct SAppTimeArray {
  ULONG cValues;
  double* lpat;
};
struct SDateTimeArray {
  ULONG cValues;
  FILETIME* lpft;
};
struct SBinaryArray {
  ULONG cValues;
  SBinary* lpbin;
};
using LPSBinaryArray = SBinaryArray*;
struct SLPSTRArray {
  ULONG cValues;
  LPSTR* lppszA;
};
struct SWStringArray {
  ULONG cValues;
  LPWSTR* lppszW;
};
struct SGuidArray {
  ULONG cValues;
  GUID* lpguid;
};
struct SLargeIntegerArray {
  ULONG cValues;
  LARGE_INTEGER* lpli;
};

using ENTRYLIST = SBinaryArray;
using LPENTRYLIST = ENTRYLIST*;

// The member to read is chosen by PROP_TYPE of the owning SPropValue's tag; l and ul read the same
// 4 bytes of a PT_LONG as signed or unsigned.
union _PV {
  SHORT i;               // PT_I2
  LONG l;                // PT_LONG
  ULONG ul;              // PT_LONG
  float flt;             // PT_R4
  double dbl;            // PT_DOUBLE
  // PT_BOOLEAN is held in 16 bits, not as a C++ bool.
  unsigned short b;      // PT_BOOLEAN
  CURRENCY cur;          // PT_CURRENCY
  double at;             // PT_APPTIME
  FILETIME ft;           // PT_SYSTIME
  LPSTR lpszA;           // PT_STRING8
  SBinary bin;           // PT_BINARY
  LPWSTR lpszW;          // PT_UNICODE
  LPGUID lpguid;         // PT_CLSID
  LARGE_INTEGER li;      // PT_I8
  SShortArray MVi;       // PT_MV_I2
  SLongArray MVl;        // PT_MV_LONG
  SRealArray MVflt;      // PT_MV_R4
  SDoubleArray MVdbl;    // PT_MV_DOUBLE
  SCurrencyArray MVcur;  // PT_MV_CURRENCY
  SAppTimeArray MVat;    // PT_MV_APPTIME
  SDateTimeArray MVft;   // PT_MV_SYSTIME
  SBinaryArray MVbin;    // PT_MV_BINARY
  SLPSTRArray MVszA;     // PT_MV_STRING8
  SWStringArray MVszW;   // PT_MV_UNICODE
  SGuidArray MVguid;     // PT_MV_CLSID
  SLargeIntegerArray MVli;  // PT_MV_I8
  // Holds the SCODE when the type is PT_ERROR, as when a requested property is missing.
  SCODE err;             // PT_ERROR
  LONG x;                // PT_NULL, PT_OBJECT (no usable value)
};

// dwAlignPad puts Value at offset 8; the largest members, SBinary and the arrays at 16 bytes, make
// the whole 24.
struct SPropValue {
  ULONG ulPropTag;
  ULONG dwAlignPad;
  union _PV Value;
};
using LPSPropValue = SPropValue*;

// Declared with one tag; the cValues tags follow in memory.
struct SPropTagArray {
  ULONG cValues;
  ULONG aulPropTag[MAPI_DIM];
};
using LPSPropTagArray = SPropTagArray*;
// CbNewSPropTagArray(8) = 4 + 8 * 4 = 36 bytes.
constexpr std::size_t CbNewSPropTagArray(std::size_t n) { return offsetof(SPropTagArray, aulPropTag) + n * sizeof(ULONG); }
constexpr std::size_t CbSPropTagArray(const SPropTagArray* p) { return CbNewSPropTagArray(p->cValues); }
// A fixed-size struct laid out like SPropTagArray for static tag lists; its address is cast to
// LPSPropTagArray, as HrValidateIPMSubtree does with eight tags.
#define SizedSPropTagArray(_ctag, _name) \
  struct _SPropTagArray_##_name {        \
    ULONG cValues;                       \
    ULONG aulPropTag[_ctag];             \
  } _name

// ulIndex locates the failing value in the array that was passed in, ulPropTag names it, and scode
// gives the failure.
struct SPropProblem {
  ULONG ulIndex;
  ULONG ulPropTag;
  SCODE scode;
};
using LPSPropProblem = SPropProblem*;
struct SPropProblemArray {
  ULONG cProblem;
  SPropProblem aProblem[MAPI_DIM];
};
using LPSPropProblemArray = SPropProblemArray*;
// Each problem is 12 bytes after a 4-byte count, so two take 4 + 24 = 28 bytes.
constexpr std::size_t CbNewSPropProblemArray(std::size_t n) {
  return offsetof(SPropProblemArray, aProblem) + n * sizeof(SPropProblem);
}

// Two ULONGs and a pointer, 4 + 4 + 8 = 16 bytes with no padding.
struct SRow {
  ULONG ulAdrEntryPad;
  ULONG cValues;
  LPSPropValue lpProps;
};
using LPSRow = SRow*;
// aRow needs 8-byte alignment, so it starts at offset 8, after cRows and 4 bytes of padding.
struct SRowSet {
  ULONG cRows;
  SRow aRow[MAPI_DIM];
};
using LPSRowSet = SRowSet*;
// Three rows take 8 + 3 * 16 = 56 bytes.
constexpr std::size_t CbNewSRowSet(std::size_t n) { return offsetof(SRowSet, aRow) + n * sizeof(SRow); }

// Same layout as SRow, so an address list and a row set can be walked alike.
struct ADRENTRY {
  ULONG ulReserved1;
  ULONG cValues;
  LPSPropValue rgPropVals;
};
using LPADRENTRY = ADRENTRY*;
struct ADRLIST {
  ULONG cEntries;
  ADRENTRY aEntries[MAPI_DIM];
};
using LPADRLIST = ADRLIST*;
// Laid out like SRowSet: CbNewADRLIST(2) = 8 + 32 = 40 bytes.
constexpr std::size_t CbNewADRLIST(std::size_t n) { return offsetof(ADRLIST, aEntries) + n * sizeof(ADRENTRY); }

struct FlagList {
  ULONG cFlags;
  ULONG ulFlag[MAPI_DIM];
};
using LPFlagList = FlagList*;
// Codes stored in FlagList entries, one per name.
constexpr ULONG MAPI_UNRESOLVED = 0x00000000;
constexpr ULONG MAPI_AMBIGUOUS = 0x00000001;
constexpr ULONG MAPI_RESOLVED = 0x00000002;

// Named properties
struct MAPINAMEID {
  // lpguid names the property set; ulKind picks which Kind member is valid.
  LPGUID lpguid;
  ULONG ulKind;
  union {
    LONG lID;
    LPWSTR lpwstrName;
  } Kind;
};
using LPMAPINAMEID = MAPINAMEID*;

// Extended error information
struct MAPIERROR {
  ULONG ulVersion;
  LPTSTR lpszError;
  LPTSTR lpszComponent;
  ULONG ulLowLevelError;
  ULONG ulContext;
};
using LPMAPIERROR = MAPIERROR*;

// ---------------------------------------------------------------------------------------------
// Restrictions

constexpr ULONG RES_AND = 0x00000000;
// Restriction types are codes 0 to 10 that pick the member of SRestriction::res; RES_SUB is an
// alias of RES_SUBRESTRICTION.
constexpr ULONG RES_OR = 0x00000001;
constexpr ULONG RES_NOT = 0x00000002;
constexpr ULONG RES_CONTENT = 0x00000003;
constexpr ULONG RES_PROPERTY = 0x00000004;
constexpr ULONG RES_COMPAREPROPS = 0x00000005;
constexpr ULONG RES_BITMASK = 0x00000006;
constexpr ULONG RES_SIZE = 0x00000007;
constexpr ULONG RES_EXIST = 0x00000008;
constexpr ULONG RES_SUBRESTRICTION = 0x00000009;
constexpr ULONG RES_SUB = RES_SUBRESTRICTION;
constexpr ULONG RES_COMMENT = 0x0000000A;

// Fuzzy levels of RES_CONTENT: low word the match, high word the options.
constexpr ULONG FL_FULLSTRING = 0x00000000;
constexpr ULONG FL_SUBSTRING = 0x00000001;
constexpr ULONG FL_PREFIX = 0x00000002;
// A case-blind substring match is FL_SUBSTRING | FL_IGNORECASE = 0x00010001.
constexpr ULONG FL_IGNORECASE = 0x00010000;
constexpr ULONG FL_IGNORENONSPACE = 0x00020000;
constexpr ULONG FL_LOOSE = 0x00040000;

// Comparison codes 0 to 6, used by property, compare-props and size restrictions.
constexpr ULONG RELOP_LT = 0;
constexpr ULONG RELOP_LE = 1;
constexpr ULONG RELOP_GT = 2;
constexpr ULONG RELOP_GE = 3;
constexpr ULONG RELOP_EQ = 4;
constexpr ULONG RELOP_NE = 5;
constexpr ULONG RELOP_RE = 6;

// BMR_EQZ matches when the property ANDed with ulMask is zero, BMR_NEZ when it is not.
constexpr ULONG BMR_EQZ = 0;
constexpr ULONG BMR_NEZ = 1;

// Declared ahead so the And, Or, Not, Sub and Comment forms can point back to it and nest.
struct SRestriction;
using LPSRestriction = SRestriction*;

// lpRes points to cRes restrictions laid out in a row.
struct SAndRestriction {
  ULONG cRes;
  LPSRestriction lpRes;
};
struct SOrRestriction {
  ULONG cRes;
  LPSRestriction lpRes;
};
// ulReserved carries nothing; the one negated restriction is at lpRes.
struct SNotRestriction {
  ULONG ulReserved;
  LPSRestriction lpRes;
};
// lpProp holds the value to look for; ulFuzzyLevel combines a match kind and options as described
// above.
struct SContentRestriction {
  ULONG ulFuzzyLevel;
  ULONG ulPropTag;
  LPSPropValue lpProp;
};
// Compares the property under ulPropTag with *lpProp using relop.
struct SPropertyRestriction {
  ULONG relop;
  ULONG ulPropTag;
  LPSPropValue lpProp;
};
// Compares two properties of the same object, the first on the left of relop.
struct SComparePropsRestriction {
  ULONG relop;
  ULONG ulPropTag1;
  ULONG ulPropTag2;
};
// relBMR holds BMR_EQZ or BMR_NEZ.
struct SBitMaskRestriction {
  ULONG relBMR;
  ULONG ulPropTag;
  ULONG ulMask;
};
// cb is the size compared with relop against the property's size.
struct SSizeRestriction {
  ULONG relop;
  ULONG ulPropTag;
  ULONG cb;
};
// Only ulPropTag matters; the reserved fields sit on either side of it.
struct SExistRestriction {
  ULONG ulReserved1;
  ULONG ulPropTag;
  ULONG ulReserved2;
};
struct SSubRestriction {
  ULONG ulSubObject;  // PR_MESSAGE_RECIPIENTS or PR_MESSAGE_ATTACHMENTS
  LPSRestriction lpRes;
};
// cValues counts the values at lpProp; lpRes is the restriction the comment is attached to.
struct SCommentRestriction {
  ULONG cValues;
  LPSRestriction lpRes;
  LPSPropValue lpProp;
};

// rt holds a RES_ code and picks the res member to read.
struct SRestriction {
  ULONG rt;
  union {
    SComparePropsRestriction resCompareProps;
    SAndRestriction resAnd;
    SOrRestriction resOr;
    SNotRestriction resNot;
    SContentRestriction resContent;
    SPropertyRestriction resProperty;
    SBitMaskRestriction resBitMask;
    SSizeRestriction resSize;
    SExistRestriction resExist;
    SSubRestriction resSub;
    SCommentRestriction resComment;
  } res;
};

// ---------------------------------------------------------------------------------------------
// Sort orders

constexpr ULONG TABLE_SORT_ASCEND = 0x00000000;
constexpr ULONG TABLE_SORT_DESCEND = 0x00000001;
// COMBINE, CATEG_MAX and CATEG_MIN are separate bits beside the DESCEND bit.
constexpr ULONG TABLE_SORT_COMBINE = 0x00000002;
constexpr ULONG TABLE_SORT_CATEG_MAX = 0x00000004;
constexpr ULONG TABLE_SORT_CATEG_MIN = 0x00000008;

struct SSortOrder {
  ULONG ulPropTag;
  ULONG ulOrder;
};
using LPSSortOrder = SSortOrder*;
// The first cCategories sort keys group rows into categories, and cExpanded of those start
// expanded.
struct SSortOrderSet {
  ULONG cSorts;
  ULONG cCategories;
  ULONG cExpanded;
  SSortOrder aSort[MAPI_DIM];
};
using LPSSortOrderSet = SSortOrderSet*;
// aSort starts after three ULONGs at offset 12, so two sorts take 12 + 16 = 28 bytes.
constexpr std::size_t CbNewSSortOrderSet(std::size_t n) { return offsetof(SSortOrderSet, aSort) + n * sizeof(SSortOrder); }
constexpr std::size_t CbSSortOrderSet(const SSortOrderSet* p) { return CbNewSSortOrderSet(p->cSorts); }
// A fixed-size counterpart of SSortOrderSet for static sort orders, cast to LPSSortOrderSet.
#define SizedSSortOrderSet(_csort, _name) \
  struct _SSortOrderSet_##_name {         \
    ULONG cSorts;                         \
    ULONG cCategories;                    \
    ULONG cExpanded;                      \
    SSortOrder aSort[_csort];             \
  } _name

// ---------------------------------------------------------------------------------------------
// Tables

using BOOKMARK = ULONG;
// The three predefined positions, codes 0 to 2.
constexpr BOOKMARK BOOKMARK_BEGINNING = 0;
constexpr BOOKMARK BOOKMARK_CURRENT = 1;
constexpr BOOKMARK BOOKMARK_END = 2;

// Table status values are codes, not bits.
constexpr ULONG TBLSTAT_COMPLETE = 0;
constexpr ULONG TBLSTAT_QCHANGED = 7;
constexpr ULONG TBLSTAT_SORTING = 9;
constexpr ULONG TBLSTAT_SORT_ERROR = 10;
constexpr ULONG TBLSTAT_SETTING_COLS = 11;
constexpr ULONG TBLSTAT_SETCOL_ERROR = 13;
constexpr ULONG TBLSTAT_RESTRICTING = 14;
constexpr ULONG TBLSTAT_RESTRICT_ERROR = 15;

// Table types are codes 0 to 2.
constexpr ULONG TBLTYPE_SNAPSHOT = 0;
constexpr ULONG TBLTYPE_KEYSET = 1;
constexpr ULONG TBLTYPE_DYNAMIC = 2;

// Several flags share 0x1 because each belongs to a single call, named in the trailing comments.
constexpr ULONG TBL_ALL_COLUMNS = 0x00000001;  // QueryColumns
constexpr ULONG TBL_NOADVANCE = 0x00000001;    // QueryRows
constexpr ULONG TBL_ASYNC = 0x00000001;
constexpr ULONG TBL_BATCH = 0x00000002;
constexpr ULONG DIR_BACKWARD = 0x00000001;     // FindRow
constexpr ULONG TBL_NOWAIT = 0x00000001;       // Abort / WaitForCompletion

// PR_ROW_TYPE
constexpr ULONG TBL_LEAF_ROW = 1;
constexpr ULONG TBL_EMPTY_CATEGORY = 2;
constexpr ULONG TBL_EXPANDED_CATEGORY = 3;
constexpr ULONG TBL_COLLAPSED_CATEGORY = 4;

// Table notification events
constexpr ULONG TABLE_CHANGED = 1;
constexpr ULONG TABLE_ERROR = 2;
constexpr ULONG TABLE_ROW_ADDED = 3;
constexpr ULONG TABLE_ROW_DELETED = 4;
constexpr ULONG TABLE_ROW_MODIFIED = 5;
constexpr ULONG TABLE_SORT_DONE = 6;
constexpr ULONG TABLE_RESTRICT_DONE = 7;
constexpr ULONG TABLE_SETCOL_DONE = 8;
constexpr ULONG TABLE_RELOAD = 9;

// ---------------------------------------------------------------------------------------------
// Notifications

constexpr ULONG fnevCriticalError = 0x00000001;
constexpr ULONG fnevNewMail = 0x00000002;
constexpr ULONG fnevObjectCreated = 0x00000004;
constexpr ULONG fnevObjectDeleted = 0x00000008;
constexpr ULONG fnevObjectModified = 0x00000010;
constexpr ULONG fnevObjectMoved = 0x00000020;
constexpr ULONG fnevObjectCopied = 0x00000040;
constexpr ULONG fnevSearchComplete = 0x00000080;
constexpr ULONG fnevTableModified = 0x00000100;
constexpr ULONG fnevStatusObjectModified = 0x00000200;
constexpr ULONG fnevReservedForMapi = 0x40000000;
constexpr ULONG fnevExtended = 0x80000000;

// Each entry ID here and in the structures below is a byte count followed by a pointer.
struct ERROR_NOTIFICATION {
  ULONG cbEntryID;
  LPENTRYID lpEntryID;
  SCODE scode;
  ULONG ulFlags;
  LPMAPIERROR lpMAPIError;
};
// lpszMessageClass is a narrow string, as LPTSTR is char* here.
struct NEWMAIL_NOTIFICATION {
  ULONG cbEntryID;
  LPENTRYID lpEntryID;
  ULONG cbParentID;
  LPENTRYID lpParentID;
  ULONG ulFlags;
  LPTSTR lpszMessageClass;
  ULONG ulMessageFlags;
};
// The Old fields describe the object's ID and parent before a move or copy.
struct OBJECT_NOTIFICATION {
  ULONG cbEntryID;
  LPENTRYID lpEntryID;
  ULONG ulObjType;
  ULONG cbParentID;
  LPENTRYID lpParentID;
  ULONG cbOldID;
  LPENTRYID lpOldID;
  ULONG cbOldParentID;
  LPENTRYID lpOldParentID;
  LPSPropTagArray lpPropTagArray;
};
// Holds two SPropValues and an SRow by value; propIndex identifies the affected row and propPrior
// the row before it.
struct TABLE_NOTIFICATION {
  ULONG ulTableEvent;
  HRESULT hResult;
  SPropValue propIndex;
  SPropValue propPrior;
  SRow row;
  ULONG ulPad;
};
// cb counts the bytes at pbEventParameters.
struct EXTENDED_NOTIFICATION {
  ULONG ulEvent;
  ULONG cb;
  LPBYTE pbEventParameters;
};
struct STATUS_OBJECT_NOTIFICATION {
  ULONG cbEntryID;
  LPENTRYID lpEntryID;
  ULONG cValues;
  LPSPropValue lpPropVals;
};

// ulEventType picks the info member to read; ulAlignPad puts info at offset 8.
struct NOTIFICATION {
  ULONG ulEventType;
  ULONG ulAlignPad;
  union {
    ERROR_NOTIFICATION err;
    NEWMAIL_NOTIFICATION newmail;
    OBJECT_NOTIFICATION obj;
    TABLE_NOTIFICATION tab;
    EXTENDED_NOTIFICATION ext;
    STATUS_OBJECT_NOTIFICATION statobj;
  } info;
};
using LPNOTIFICATION = NOTIFICATION*;

// ---------------------------------------------------------------------------------------------
// Memory allocators as the platform hands them to providers

using ALLOCATEBUFFER = SCODE(ULONG cbSize, LPVOID* lppBuffer);
using ALLOCATEMORE = SCODE(ULONG cbSize, LPVOID lpObject, LPVOID* lppBuffer);
using FREEBUFFER = ULONG(LPVOID lpBuffer);
using LPALLOCATEBUFFER = ALLOCATEBUFFER*;
using LPALLOCATEMORE = ALLOCATEMORE*;
using LPFREEBUFFER = FREEBUFFER*;

// ---------------------------------------------------------------------------------------------
// Interfaces

struct IMAPIAdviseSink;
// Declared ahead so the interfaces and pointer aliases below can name each other before their
// definitions.
struct IMAPIProgress;
struct IMAPIProp;
struct IMAPIContainer;
struct IMAPIFolder;
struct IMsgStore;
struct IMessage;
struct IAttach;
struct IMAPITable;
struct IMAPIStatus;
struct IProfSect;
struct IAddrBook;
struct IABContainer;
struct IMailUser;
struct IDistList;
using LPMAPIADVISESINK = IMAPIAdviseSink*;
using LPMAPIPROGRESS = IMAPIProgress*;
using LPMAPIPROP = IMAPIProp*;
using LPMAPICONTAINER = IMAPIContainer*;
using LPMAPIFOLDER = IMAPIFolder*;
using LPMDB = IMsgStore*;
using LPMESSAGE = IMessage*;
using LPATTACH = IAttach*;
using LPMAPITABLE = IMAPITable*;
using LPMAPISTATUS = IMAPIStatus*;
using LPPROFSECT = IProfSect*;
using LPADRBOOK = IAddrBook*;
using LPABCONT = IABContainer*;
using LPMAILUSER = IMailUser*;
using LPDISTLIST = IDistList*;
using LPSTORAGE = IStorage*;
using LPMALLOC = IMalloc*;

// lpNotifications points to cNotif notifications in a row.
struct IMAPIAdviseSink : IUnknown {
  virtual ULONG OnNotify(ULONG cNotif, LPNOTIFICATION lpNotifications) = 0;
};

// IMAPIProgress flags
constexpr ULONG MAPI_TOP_LEVEL = 0x00000001;

// SetLimits takes each of min, max and flags by pointer.
struct IMAPIProgress : IUnknown {
  virtual HRESULT Progress(ULONG ulValue, ULONG ulCount, ULONG ulTotal) = 0;
  virtual HRESULT GetFlags(ULONG* lpulFlags) = 0;
  virtual HRESULT GetMax(ULONG* lpulMax) = 0;
  virtual HRESULT GetMin(ULONG* lpulMin) = 0;
  virtual HRESULT SetLimits(ULONG* lpulMin, ULONG* lpulMax, ULONG* lpulFlags) = 0;
};

// Declaration order is the vtable order; inserting, removing or reordering a method here or in any
// interface below breaks binary compatibility with objects built for the platform's layout.
struct IMAPIProp : IUnknown {
  virtual HRESULT GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) = 0;
  virtual HRESULT SaveChanges(ULONG ulFlags) = 0;
  // The returned array comes in one allocation that the caller frees with MAPIFreeBuffer.
  virtual HRESULT GetProps(LPSPropTagArray lpPropTagArray, ULONG ulFlags, ULONG* lpcValues,
                           LPSPropValue* lppPropArray) = 0;
  virtual HRESULT GetPropList(ULONG ulFlags, LPSPropTagArray* lppPropTagArray) = 0;
  virtual HRESULT OpenProperty(ULONG ulPropTag, LPCIID lpiid, ULONG ulInterfaceOptions, ULONG ulFlags,
                               LPUNKNOWN* lppUnk) = 0;
  virtual HRESULT SetProps(ULONG cValues, LPSPropValue lpPropArray, LPSPropProblemArray* lppProblems) = 0;
  virtual HRESULT DeleteProps(LPSPropTagArray lpPropTagArray, LPSPropProblemArray* lppProblems) = 0;
  // ciidExclude counts the IIDs at rgiidExclude.
  virtual HRESULT CopyTo(ULONG ciidExclude, LPCIID rgiidExclude, LPSPropTagArray lpExcludeProps, ULONG_PTR ulUIParam,
                         LPMAPIPROGRESS lpProgress, LPCIID lpInterface, LPVOID lpDestObj, ULONG ulFlags,
                         LPSPropProblemArray* lppProblems) = 0;
  virtual HRESULT CopyProps(LPSPropTagArray lpIncludeProps, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress,
                            LPCIID lpInterface, LPVOID lpDestObj, ULONG ulFlags,
                            LPSPropProblemArray* lppProblems) = 0;
  virtual HRESULT GetNamesFromIDs(LPSPropTagArray* lppPropTags, LPGUID lpPropSetGuid, ULONG ulFlags,
                                  ULONG* lpcPropNames, LPMAPINAMEID** lpppPropNames) = 0;
  virtual HRESULT GetIDsFromNames(ULONG cPropNames, LPMAPINAMEID* lppPropNames, ULONG ulFlags,
                                  LPSPropTagArray* lppPropTags) = 0;
};

struct IMAPIContainer : IMAPIProp {
  virtual HRESULT GetContentsTable(ULONG ulFlags, LPMAPITABLE* lppTable) = 0;
  virtual HRESULT GetHierarchyTable(ULONG ulFlags, LPMAPITABLE* lppTable) = 0;
  // Same signature as IMsgStore::OpenEntry and IAddrBook::OpenEntry, but it sits in a different
  // vtable slot in each.
  virtual HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags,
                            ULONG* lpulObjType, LPUNKNOWN* lppUnk) = 0;
  virtual HRESULT SetSearchCriteria(LPSRestriction lpRestriction, LPENTRYLIST lpContainerList,
                                    ULONG ulSearchFlags) = 0;
  virtual HRESULT GetSearchCriteria(ULONG ulFlags, LPSRestriction* lppRestriction, LPENTRYLIST* lppContainerList,
                                    ULONG* lpulSearchState) = 0;
};

struct IMAPIFolder : IMAPIContainer {
  virtual HRESULT CreateMessage(LPCIID lpInterface, ULONG ulFlags, LPMESSAGE* lppMessage) = 0;
  virtual HRESULT CopyMessages(LPENTRYLIST lpMsgList, LPCIID lpInterface, LPVOID lpDestFolder, ULONG_PTR ulUIParam,
                               LPMAPIPROGRESS lpProgress, ULONG ulFlags) = 0;
  virtual HRESULT DeleteMessages(LPENTRYLIST lpMsgList, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress,
                                 ULONG ulFlags) = 0;
  // The name is non-const LPTSTR, so callers holding const strings copy them first, as Create in
  // ipmsubtree.cpp does.
  virtual HRESULT CreateFolder(ULONG ulFolderType, LPTSTR lpszFolderName, LPTSTR lpszFolderComment,
                               LPCIID lpInterface, ULONG ulFlags, LPMAPIFOLDER* lppFolder) = 0;
  virtual HRESULT CopyFolder(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, LPVOID lpDestFolder,
                             LPTSTR lpszNewFolderName, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress,
                             ULONG ulFlags) = 0;
  virtual HRESULT DeleteFolder(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress,
                               ULONG ulFlags) = 0;
  virtual HRESULT SetReadFlags(LPENTRYLIST lpMsgList, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress,
                               ULONG ulFlags) = 0;
  virtual HRESULT GetMessageStatus(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulFlags,
                                   ULONG* lpulMessageStatus) = 0;
  // Only status bits set in ulNewStatusMask change; the prior status comes back through
  // lpulOldStatus.
  virtual HRESULT SetMessageStatus(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulNewStatus, ULONG ulNewStatusMask,
                                   ULONG* lpulOldStatus) = 0;
  virtual HRESULT SaveContentsSort(LPSSortOrderSet lpSortCriteria, ULONG ulFlags) = 0;
  virtual HRESULT EmptyFolder(ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress, ULONG ulFlags) = 0;
};

// Derives from IMAPIProp, not IMAPIContainer, so its OpenEntry occupies a slot of its own.
struct IMsgStore : IMAPIProp {
  virtual HRESULT Advise(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulEventMask, LPMAPIADVISESINK lpAdviseSink,
                         ULONG* lpulConnection) = 0;
  virtual HRESULT Unadvise(ULONG ulConnection) = 0;
  virtual HRESULT CompareEntryIDs(ULONG cbEntryID1, LPENTRYID lpEntryID1, ULONG cbEntryID2, LPENTRYID lpEntryID2,
                                  ULONG ulFlags, ULONG* lpulResult) = 0;
  virtual HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags,
                            ULONG* lpulObjType, LPUNKNOWN* lppUnk) = 0;
  virtual HRESULT SetReceiveFolder(LPTSTR lpszMessageClass, ULONG ulFlags, ULONG cbEntryID, LPENTRYID lpEntryID) = 0;
  // The class that actually matched comes back through lppszExplicitClass, which lets a caller
  // tell an exact match from a fallback.
  virtual HRESULT GetReceiveFolder(LPTSTR lpszMessageClass, ULONG ulFlags, ULONG* lpcbEntryID, LPENTRYID* lppEntryID,
                                   LPTSTR* lppszExplicitClass) = 0;
  virtual HRESULT GetReceiveFolderTable(ULONG ulFlags, LPMAPITABLE* lppTable) = 0;
  virtual HRESULT StoreLogoff(ULONG* lpulFlags) = 0;
  virtual HRESULT AbortSubmit(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulFlags) = 0;
  virtual HRESULT GetOutgoingQueue(ULONG ulFlags, LPMAPITABLE* lppTable) = 0;
  virtual HRESULT SetLockState(LPMESSAGE lpMessage, ULONG ulLockState) = 0;
  virtual HRESULT FinishedMsg(ULONG ulFlags, ULONG cbEntryID, LPENTRYID lpEntryID) = 0;
  virtual HRESULT NotifyNewMail(LPNOTIFICATION lpNotification) = 0;
};

// Attachments are addressed by the number CreateAttach returns through lpulAttachmentNum.
struct IMessage : IMAPIProp {
  virtual HRESULT GetAttachmentTable(ULONG ulFlags, LPMAPITABLE* lppTable) = 0;
  virtual HRESULT OpenAttach(ULONG ulAttachmentNum, LPCIID lpInterface, ULONG ulFlags, LPATTACH* lppAttach) = 0;
  virtual HRESULT CreateAttach(LPCIID lpInterface, ULONG ulFlags, ULONG* lpulAttachmentNum, LPATTACH* lppAttach) = 0;
  virtual HRESULT DeleteAttach(ULONG ulAttachmentNum, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress,
                               ULONG ulFlags) = 0;
  virtual HRESULT GetRecipientTable(ULONG ulFlags, LPMAPITABLE* lppTable) = 0;
  virtual HRESULT ModifyRecipients(ULONG ulFlags, LPADRLIST lpMods) = 0;
  virtual HRESULT SubmitMessage(ULONG ulFlags) = 0;
  virtual HRESULT SetReadFlag(ULONG ulFlags) = 0;
};

// Adds no methods to IMAPIProp; IProfSect and IMailUser below likewise only name distinct
// interfaces.
struct IAttach : IMAPIProp {};

// Derives from IUnknown directly, so GetLastError is redeclared here as its first own slot.
struct IMAPITable : IUnknown {
  virtual HRESULT GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) = 0;
  virtual HRESULT Advise(ULONG ulEventMask, LPMAPIADVISESINK lpAdviseSink, ULONG* lpulConnection) = 0;
  virtual HRESULT Unadvise(ULONG ulConnection) = 0;
  virtual HRESULT GetStatus(ULONG* lpulTableStatus, ULONG* lpulTableType) = 0;
  virtual HRESULT SetColumns(LPSPropTagArray lpPropTagArray, ULONG ulFlags) = 0;
  virtual HRESULT QueryColumns(ULONG ulFlags, LPSPropTagArray* lpPropTagArray) = 0;
  virtual HRESULT GetRowCount(ULONG ulFlags, ULONG* lpulCount) = 0;
  // A negative lRowCount moves backward; lplRowsSought reports how far the cursor actually moved.
  virtual HRESULT SeekRow(BOOKMARK bkOrigin, LONG lRowCount, LONG* lplRowsSought) = 0;
  virtual HRESULT SeekRowApprox(ULONG ulNumerator, ULONG ulDenominator) = 0;
  virtual HRESULT QueryPosition(ULONG* lpulRow, ULONG* lpulNumerator, ULONG* lpulDenominator) = 0;
  virtual HRESULT FindRow(LPSRestriction lpRestriction, BOOKMARK bkOrigin, ULONG ulFlags) = 0;
  virtual HRESULT Restrict(LPSRestriction lpRestriction, ULONG ulFlags) = 0;
  virtual HRESULT CreateBookmark(BOOKMARK* lpbkPosition) = 0;
  virtual HRESULT FreeBookmark(BOOKMARK bkPosition) = 0;
  virtual HRESULT SortTable(LPSSortOrderSet lpSortCriteria, ULONG ulFlags) = 0;
  virtual HRESULT QuerySortOrder(LPSSortOrderSet* lppSortCriteria) = 0;
  virtual HRESULT QueryRows(LONG lRowCount, ULONG ulFlags, LPSRowSet* lppRows) = 0;
  virtual HRESULT Abort() = 0;
  virtual HRESULT ExpandRow(ULONG cbInstanceKey, LPBYTE pbInstanceKey, ULONG ulRowCount, ULONG ulFlags,
                            LPSRowSet* lppRows, ULONG* lpulMoreRows) = 0;
  virtual HRESULT CollapseRow(ULONG cbInstanceKey, LPBYTE pbInstanceKey, ULONG ulFlags, ULONG* lpulRowCount) = 0;
  virtual HRESULT WaitForCompletion(ULONG ulFlags, ULONG ulTimeout, ULONG* lpulTableStatus) = 0;
  virtual HRESULT GetCollapseState(ULONG ulFlags, ULONG cbInstanceKey, LPBYTE lpbInstanceKey,
                                   ULONG* lpcbCollapseState, LPBYTE* lppbCollapseState) = 0;
  virtual HRESULT SetCollapseState(ULONG ulFlags, ULONG cbCollapseState, LPBYTE pbCollapseState,
                                   BOOKMARK* lpbkLocation) = 0;
};

// PR_STATUS_CODE
constexpr ULONG STATUS_AVAILABLE = 0x00000001;
constexpr ULONG STATUS_OFFLINE = 0x00000002;
constexpr ULONG STATUS_FAILURE = 0x00000004;
// PR_RESOURCE_METHODS
constexpr ULONG STATUS_VALIDATE_STATE = 0x00000001;
constexpr ULONG STATUS_SETTINGS_DIALOG = 0x00000002;
constexpr ULONG STATUS_CHANGE_PASSWORD = 0x00000004;
constexpr ULONG STATUS_FLUSH_QUEUES = 0x00000008;

// These four methods line up with the STATUS_ bits of PR_RESOURCE_METHODS above.
struct IMAPIStatus : IMAPIProp {
  virtual HRESULT ValidateState(ULONG_PTR ulUIParam, ULONG ulFlags) = 0;
  virtual HRESULT SettingsDialog(ULONG_PTR ulUIParam, ULONG ulFlags) = 0;
  virtual HRESULT ChangePassword(LPTSTR lpOldPass, LPTSTR lpNewPass, ULONG ulFlags) = 0;
  virtual HRESULT FlushQueues(ULONG_PTR ulUIParam, ULONG cbTargetTransport, LPENTRYID lpTargetTransport,
                              ULONG ulFlags) = 0;
};

struct IProfSect : IMAPIProp {};

struct IMailUser : IMAPIProp {};

// Address book dialogs; nothing here shows them, the types only complete the signatures.
struct ADRPARM;
using LPADRPARM = ADRPARM*;
using DISMISSMODELESS = void(ULONG_PTR ulUIParam, LPVOID lpvContext);
using LPFNDISMISS = DISMISSMODELESS*;
using LPFNBUTTON = SCODE (*)(ULONG_PTR ulUIParam, LPVOID lpvContext, ULONG cbEntryID, LPENTRYID lpSelection,
                             ULONG ulFlags);

// IABContainer::CreateEntry
constexpr ULONG CREATE_CHECK_DUP_STRICT = 0x00000001;
constexpr ULONG CREATE_CHECK_DUP_LOOSE = 0x00000002;
constexpr ULONG CREATE_REPLACE = 0x00000004;

// IABContainer and IDistList declare the same four methods but remain distinct types with distinct
// IIDs.
struct IABContainer : IMAPIContainer {
  virtual HRESULT CreateEntry(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulCreateFlags,
                              LPMAPIPROP* lppMAPIPropEntry) = 0;
  virtual HRESULT CopyEntries(LPENTRYLIST lpEntries, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress,
                              ULONG ulFlags) = 0;
  virtual HRESULT DeleteEntries(LPENTRYLIST lpEntries, ULONG ulFlags) = 0;
  virtual HRESULT ResolveNames(LPSPropTagArray lpPropTagArray, ULONG ulFlags, LPADRLIST lpAdrList,
                               LPFlagList lpFlagList) = 0;
};

struct IDistList : IMAPIContainer {
  virtual HRESULT CreateEntry(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulCreateFlags,
                              LPMAPIPROP* lppMAPIPropEntry) = 0;
  virtual HRESULT CopyEntries(LPENTRYLIST lpEntries, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress,
                              ULONG ulFlags) = 0;
  virtual HRESULT DeleteEntries(LPENTRYLIST lpEntries, ULONG ulFlags) = 0;
  virtual HRESULT ResolveNames(LPSPropTagArray lpPropTagArray, ULONG ulFlags, LPADRLIST lpAdrList,
                               LPFlagList lpFlagList) = 0;
};

// IAddrBook::ResolveName and CreateOneOff
constexpr ULONG MAPI_SEND_NO_RICH_INFO = 0x00010000;

// OpenEntry is the first slot after the IMAPIProp methods, ahead of CompareEntryIDs, unlike
// IMsgStore's order.
struct IAddrBook : IMAPIProp {
  virtual HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags,
                            ULONG* lpulObjType, LPUNKNOWN* lppUnk) = 0;
  virtual HRESULT CompareEntryIDs(ULONG cbEntryID1, LPENTRYID lpEntryID1, ULONG cbEntryID2, LPENTRYID lpEntryID2,
                                  ULONG ulFlags, ULONG* lpulResult) = 0;
  virtual HRESULT Advise(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulEventMask, LPMAPIADVISESINK lpAdviseSink,
                         ULONG* lpulConnection) = 0;
  virtual HRESULT Unadvise(ULONG ulConnection) = 0;
  // Builds an entry ID from a name, address type and address; its size and bytes come back through
  // the last two parameters.
  virtual HRESULT CreateOneOff(LPTSTR lpszName, LPTSTR lpszAdrType, LPTSTR lpszAddress, ULONG ulFlags,
                               ULONG* lpcbEntryID, LPENTRYID* lppEntryID) = 0;
  virtual HRESULT NewEntry(ULONG_PTR ulUIParam, ULONG ulFlags, ULONG cbEIDContainer, LPENTRYID lpEIDContainer,
                           ULONG cbEIDNewEntryTpl, LPENTRYID lpEIDNewEntryTpl, ULONG* lpcbEIDNewEntry,
                           LPENTRYID* lppEIDNewEntry) = 0;
  virtual HRESULT ResolveName(ULONG_PTR ulUIParam, ULONG ulFlags, LPTSTR lpszNewEntryTitle, LPADRLIST lpAdrList) = 0;
  virtual HRESULT Address(ULONG_PTR* lpulUIParam, LPADRPARM lpAdrParms, LPADRLIST* lppAdrList) = 0;
  virtual HRESULT Details(ULONG_PTR* lpulUIParam, LPFNDISMISS lpfnDismiss, LPVOID lpvDismissContext, ULONG cbEntryID,
                          LPENTRYID lpEntryID, LPFNBUTTON lpfButtonCallback, LPVOID lpvButtonContext,
                          LPTSTR lpszButtonText, ULONG ulFlags) = 0;
  virtual HRESULT RecipOptions(ULONG_PTR ulUIParam, ULONG ulFlags, LPADRENTRY lpRecip) = 0;
  virtual HRESULT QueryDefaultRecipOpt(LPTSTR lpszAdrType, ULONG ulFlags, ULONG* lpcValues,
                                       LPSPropValue* lppOptions) = 0;
  // The PAB and default-directory getters return an allocated entry ID together with its byte
  // count.
  virtual HRESULT GetPAB(ULONG* lpcbEntryID, LPENTRYID* lppEntryID) = 0;
  virtual HRESULT SetPAB(ULONG cbEntryID, LPENTRYID lpEntryID) = 0;
  virtual HRESULT GetDefaultDir(ULONG* lpcbEntryID, LPENTRYID* lppEntryID) = 0;
  virtual HRESULT SetDefaultDir(ULONG cbEntryID, LPENTRYID lpEntryID) = 0;
  virtual HRESULT GetSearchPath(ULONG ulFlags, LPSRowSet* lppSearchPath) = 0;
  virtual HRESULT SetSearchPath(ULONG ulFlags, LPSRowSet lpSearchPath) = 0;
  // The last slot of IAddrBook; lpRecipList is filled in place for the tags in lpPropTagArray.
  virtual HRESULT PrepareRecips(ULONG ulFlags, LPSPropTagArray lpPropTagArray, LPADRLIST lpRecipList) = 0;
};
