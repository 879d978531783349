// Sessions and profile administration: IMAPISession, IProfAdmin, IMsgServiceAdmin and
// IProviderAdmin with their flags.
#pragma once

#include "platform/mapi/mapidefs.h"

// Declared ahead of their definitions so that the pointer aliases below, and methods such as
// IMAPISession::AdminServices and IMsgServiceAdmin::AdminProviders, can name interfaces defined
// further down.
struct IMAPISession;
struct IProfAdmin;
struct IMsgServiceAdmin;
struct IProviderAdmin;
using LPMAPISESSION = IMAPISession*;
using LPPROFADMIN = IProfAdmin*;
using LPSERVICEADMIN = IMsgServiceAdmin*;
using LPPROVIDERADMIN = IProviderAdmin*;

// MAPILogonEx
constexpr ULONG MAPI_LOGON_UI = 0x00000001;
// Every MAPILogonEx flag here is a distinct single bit, MAPI_USE_DEFAULT (0x40) included even
// though it is listed last, so any of them can be joined with | in one ulFlags.
constexpr ULONG MAPI_NEW_SESSION = 0x00000002;
constexpr ULONG MAPI_ALLOW_OTHERS = 0x00000008;
constexpr ULONG MAPI_EXPLICIT_PROFILE = 0x00000010;
constexpr ULONG MAPI_EXTENDED = 0x00000020;
constexpr ULONG MAPI_FORCE_DOWNLOAD = 0x00001000;
constexpr ULONG MAPI_SERVICE_UI_ALWAYS = 0x00002000;
constexpr ULONG MAPI_NO_MAIL = 0x00008000;
constexpr ULONG MAPI_NT_SERVICE = 0x00010000;
constexpr ULONG MAPI_PASSWORD_UI = 0x00020000;
constexpr ULONG MAPI_TIMEOUT_SHORT = 0x00100000;
constexpr ULONG MAPI_USE_DEFAULT = 0x00000040;

// IMAPISession::Logoff
constexpr ULONG MAPI_LOGOFF_SHARED = 0x00000001;
// Both Logoff flags are separate bits and may be given together.
constexpr ULONG MAPI_LOGOFF_UI = 0x00000002;

// IMAPISession::OpenMsgStore
constexpr ULONG MDB_NO_DIALOG = 0x00000001;
// This platform's own: log the store on for the spooler (IMSProvider::SpoolerLogon).
constexpr ULONG MDB_SPOOLER = 0x00400000;
// MDB_SPOOLER's bit 0x00400000 overlaps none of MDB_NO_DIALOG, MDB_WRITE, MDB_TEMPORARY or
// MDB_NO_MAIL, so all five can be combined in one OpenMsgStore ulFlags.
constexpr ULONG MDB_WRITE = 0x00000004;
constexpr ULONG MDB_TEMPORARY = 0x00000020;
constexpr ULONG MDB_NO_MAIL = 0x00000080;

// IMAPISession::SetDefaultStore
constexpr ULONG MAPI_DEFAULT_STORE = 0x00000001;
// These are counted values, not bits: MAPI_SIMPLE_STORE_PERMANENT (3) equals MAPI_DEFAULT_STORE |
// MAPI_SIMPLE_STORE_TEMPORARY (1 | 2), so SetDefaultStore's ulFlags carries exactly one of them
// and cannot be tested bit by bit.
constexpr ULONG MAPI_SIMPLE_STORE_TEMPORARY = 0x00000002;
constexpr ULONG MAPI_SIMPLE_STORE_PERMANENT = 0x00000003;
constexpr ULONG MAPI_PRIMARY_STORE = 0x00000004;
constexpr ULONG MAPI_SECONDARY_STORE = 0x00000005;

// IProfAdmin
constexpr ULONG MAPI_DEFAULT_SERVICES = 0x00000001;

// IMsgServiceAdmin::CreateMsgService and ConfigureMsgService
constexpr ULONG SERVICE_UI_ALWAYS = 0x00000002;
// Separate bits, so SERVICE_UI_ALWAYS, SERVICE_UI_ALLOWED and UI_CURRENT_PROVIDER_FIRST can be
// combined; they share values with other flag groups here (MAPI_NEW_SESSION is also 0x2), so pass
// them only to the methods named above.
constexpr ULONG SERVICE_UI_ALLOWED = 0x00000010;
constexpr ULONG UI_CURRENT_PROVIDER_FIRST = 0x00000004;
// PR_RESOURCE_FLAGS of a message service
constexpr ULONG SERVICE_DEFAULT_STORE = 0x00000001;
// Distinct bits of one PR_RESOURCE_FLAGS value; SERVICE_DEFAULT_STORE shares the number 1 with
// MAPI_DEFAULT_STORE and MAPI_DEFAULT_SERVICES but belongs to a different field.
constexpr ULONG SERVICE_SINGLE_COPY = 0x00000002;
constexpr ULONG SERVICE_CREATE_WITH_STORE = 0x00000004;
constexpr ULONG SERVICE_PRIMARY_IDENTITY = 0x00000008;
constexpr ULONG SERVICE_NO_PRIMARY_IDENTITY = 0x00000020;

// Pure virtual interface; implementations and callers depend on this declaration order after
// IUnknown's three methods, so inserting or reordering methods breaks every existing
// implementation.
struct IMAPISession : IUnknown {
  virtual HRESULT GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) = 0;
  virtual HRESULT GetMsgStoresTable(ULONG ulFlags, LPMAPITABLE* lppTable) = 0;
  // ulFlags takes the MDB_* bits above.
  virtual HRESULT OpenMsgStore(ULONG_PTR ulUIParam, ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface,
                               ULONG ulFlags, LPMDB* lppMDB) = 0;
  virtual HRESULT OpenAddressBook(ULONG_PTR ulUIParam, LPCIID lpInterface, ULONG ulFlags, LPADRBOOK* lppAdrBook) = 0;
  virtual HRESULT OpenProfileSection(LPMAPIUID lpUID, LPCIID lpInterface, ULONG ulFlags, LPPROFSECT* lppProfSect) = 0;
  virtual HRESULT GetStatusTable(ULONG ulFlags, LPMAPITABLE* lppTable) = 0;
  virtual HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags,
                            ULONG* lpulObjType, LPUNKNOWN* lppUnk) = 0;
  virtual HRESULT CompareEntryIDs(ULONG cbEntryID1, LPENTRYID lpEntryID1, ULONG cbEntryID2, LPENTRYID lpEntryID2,
                                  ULONG ulFlags, ULONG* lpulResult) = 0;
  // The connection number written to *lpulConnection is the value Unadvise takes to end that
  // subscription.
  virtual HRESULT Advise(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulEventMask, LPMAPIADVISESINK lpAdviseSink,
                         ULONG* lpulConnection) = 0;
  virtual HRESULT Unadvise(ULONG ulConnection) = 0;
  virtual HRESULT MessageOptions(ULONG_PTR ulUIParam, ULONG ulFlags, LPTSTR lpszAdrType, LPMESSAGE lpMessage) = 0;
  virtual HRESULT QueryDefaultMessageOpt(LPTSTR lpszAdrType, ULONG ulFlags, ULONG* lpcValues,
                                         LPSPropValue* lppOptions) = 0;
  // Returns *lpcAdrTypes strings through one array of LPTSTR.
  virtual HRESULT EnumAdrTypes(ULONG ulFlags, ULONG* lpcAdrTypes, LPTSTR** lpppszAdrTypes) = 0;
  virtual HRESULT QueryIdentity(ULONG* lpcbEntryID, LPENTRYID* lppEntryID) = 0;
  // ulFlags takes the MAPI_LOGOFF_* bits.
  virtual HRESULT Logoff(ULONG_PTR ulUIParam, ULONG ulFlags, ULONG ulReserved) = 0;
  // ulFlags is one of the MAPI_*_STORE values, not a bit set.
  virtual HRESULT SetDefaultStore(ULONG ulFlags, ULONG cbEntryID, LPENTRYID lpEntryID) = 0;
  // The only way from a session to its IMsgServiceAdmin; the profile administration path reaches
  // it through IProfAdmin::AdminServices instead.
  virtual HRESULT AdminServices(ULONG ulFlags, LPSERVICEADMIN* lppServiceAdmin) = 0;
  virtual HRESULT ShowForm(ULONG_PTR ulUIParam, LPMDB lpMsgStore, LPMAPIFOLDER lpParentFolder, LPCIID lpInterface,
                           ULONG ulMessageToken, LPMESSAGE lpMessageSent, ULONG ulFlags, ULONG ulMessageStatus,
                           ULONG ulMessageFlags, ULONG ulAccess, LPSTR lpszMessageClass) = 0;
  // The token it writes to *lpulMessageToken is the same kind of value ShowForm takes as
  // ulMessageToken.
  virtual HRESULT PrepareForm(LPCIID lpInterface, LPMESSAGE lpMessage, ULONG* lpulMessageToken) = 0;
};

// Handed out by MAPIAdminProfiles; profiles are addressed by name, never by an identifier.
struct IProfAdmin : IUnknown {
  virtual HRESULT GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) = 0;
  virtual HRESULT GetProfileTable(ULONG ulFlags, LPMAPITABLE* lppTable) = 0;
  // ulFlags takes MAPI_DEFAULT_SERVICES, declared above for IProfAdmin.
  virtual HRESULT CreateProfile(LPTSTR lpszProfileName, LPTSTR lpszPassword, ULONG_PTR ulUIParam, ULONG ulFlags) = 0;
  virtual HRESULT DeleteProfile(LPTSTR lpszProfileName, ULONG ulFlags) = 0;
  virtual HRESULT ChangeProfilePassword(LPTSTR lpszProfileName, LPTSTR lpszOldPassword, LPTSTR lpszNewPassword,
                                        ULONG ulFlags) = 0;
  virtual HRESULT CopyProfile(LPTSTR lpszOldProfileName, LPTSTR lpszOldPassword, LPTSTR lpszNewProfileName,
                              ULONG_PTR ulUIParam, ULONG ulFlags) = 0;
  virtual HRESULT RenameProfile(LPTSTR lpszOldProfileName, LPTSTR lpszOldPassword, LPTSTR lpszNewProfileName,
                                ULONG_PTR ulUIParam, ULONG ulFlags) = 0;
  virtual HRESULT SetDefaultProfile(LPTSTR lpszProfileName, ULONG ulFlags) = 0;
  // Names the profile explicitly, where IMAPISession::AdminServices works on the session's own
  // profile.
  virtual HRESULT AdminServices(LPTSTR lpszProfileName, LPTSTR lpszPassword, ULONG_PTR ulUIParam, ULONG ulFlags,
                                LPSERVICEADMIN* lppServiceAdmin) = 0;
};

// Apart from CreateMsgService, which names the kind of service as a string, each per-service
// method identifies the service by its MAPIUID.
struct IMsgServiceAdmin : IUnknown {
  virtual HRESULT GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) = 0;
  virtual HRESULT GetMsgServiceTable(ULONG ulFlags, LPMAPITABLE* lppTable) = 0;
  virtual HRESULT CreateMsgService(LPTSTR lpszService, LPTSTR lpszDisplayName, ULONG_PTR ulUIParam,
                                   ULONG ulFlags) = 0;
  virtual HRESULT DeleteMsgService(LPMAPIUID lpUID) = 0;
  virtual HRESULT CopyMsgService(LPMAPIUID lpUID, LPTSTR lpszDisplayName, LPCIID lpInterfaceToCopy,
                                 LPCIID lpInterfaceDst, LPVOID lpObjectDst, ULONG_PTR ulUIParam, ULONG ulFlags) = 0;
  virtual HRESULT RenameMsgService(LPMAPIUID lpUID, ULONG ulFlags, LPTSTR lpszDisplayName) = 0;
  // ulFlags takes the SERVICE_UI_* and UI_CURRENT_PROVIDER_FIRST bits; lpProps holds cValues
  // entries.
  virtual HRESULT ConfigureMsgService(LPMAPIUID lpUID, ULONG_PTR ulUIParam, ULONG ulFlags, ULONG cValues,
                                      LPSPropValue lpProps) = 0;
  virtual HRESULT OpenProfileSection(LPMAPIUID lpUID, LPCIID lpInterface, ULONG ulFlags, LPPROFSECT* lppProfSect) = 0;
  // lpUIDList is a contiguous array of cUID MAPIUIDs.
  virtual HRESULT MsgServiceTransportOrder(ULONG cUID, LPMAPIUID lpUIDList, ULONG ulFlags) = 0;
  virtual HRESULT AdminProviders(LPMAPIUID lpUID, ULONG ulFlags, LPPROVIDERADMIN* lppProviderAdmin) = 0;
  virtual HRESULT SetPrimaryIdentity(LPMAPIUID lpUID, ULONG ulFlags) = 0;
  virtual HRESULT GetProviderTable(ULONG ulFlags, LPMAPITABLE* lppTable) = 0;
};

// Reached only through IMsgServiceAdmin::AdminProviders, so it covers the providers of one
// service.
struct IProviderAdmin : IUnknown {
  virtual HRESULT GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) = 0;
  virtual HRESULT GetProviderTable(ULONG ulFlags, LPMAPITABLE* lppTable) = 0;
  // lpUID points to storage the caller owns (a MAPIUID, not a pointer to one); the new provider's
  // identifier is written there.
  virtual HRESULT CreateProvider(LPTSTR lpszProvider, ULONG cValues, LPSPropValue lpProps, ULONG_PTR ulUIParam,
                                 ULONG ulFlags, MAPIUID* lpUID) = 0;
  virtual HRESULT DeleteProvider(LPMAPIUID lpUID) = 0;
  virtual HRESULT OpenProfileSection(LPMAPIUID lpUID, LPCIID lpInterface, ULONG ulFlags, LPPROFSECT* lppProfSect) = 0;
};

// MAPIInitialize
struct MAPIINIT_0 {
  // Version of this structure's layout; MAPI_INIT_VERSION is the value defined for MAPIINIT_0.
  ULONG ulVersion;
  // Bits such as MAPI_MULTITHREAD_NOTIFICATIONS and MAPI_NO_COINIT below.
  ULONG ulFlags;
};
using LPMAPIINIT_0 = MAPIINIT_0*;
constexpr ULONG MAPI_INIT_VERSION = 0;
constexpr ULONG MAPI_MULTITHREAD_NOTIFICATIONS = 0x00000001;
constexpr ULONG MAPI_NO_COINIT = 0x00000008;

// Counted: each MAPIInitialize needs its MAPIUninitialize. Sessions, profile administration
// and WrapStoreEntryID answer MAPI_E_NOT_INITIALIZED without one in force.
HRESULT MAPIInitialize(LPVOID lpMapiInit);
// Each call undoes one earlier MAPIInitialize.
void MAPIUninitialize();

// Opens a session on a profile (null or empty: the default profile). A session of the same
// profile opened with MAPI_ALLOW_OTHERS is shared unless MAPI_NEW_SESSION is given. Profiles
// have no passwords here; lpszPassword is ignored. MAPI_E_LOGON_FAILED for an unknown profile.
HRESULT MAPILogonEx(ULONG_PTR ulUIParam, LPTSTR lpszProfileName, LPTSTR lpszPassword, ULONG ulFlags,
                    LPMAPISESSION* lppSession);
// Starting point of the administration chain: IProfAdmin::AdminServices gives IMsgServiceAdmin,
// whose AdminProviders gives IProviderAdmin.
HRESULT MAPIAdminProfiles(ULONG ulFlags, LPPROFADMIN* lppProfAdmin);
// This platform's own: whether the profile keeps values of this tag sealed in the sections of
// the named service (its passwords, and MAPI's secure range). A client takes such values only
// from where they are not seen (standard input, a file descriptor, the environment).
BOOL IsServiceSecretProperty(LPCSTR lpszServiceName, ULONG ulPropTag);
