// The provider side of MAPI: the support object that MAPI hands to providers, the message
// store provider and logon interfaces, the provider and service entry points, notification
// keys and the flags these use.
#pragma once

#include "platform/mapi/mapidefs.h"
#include "platform/mapi/mapix.h"

// The forward declarations let the pointer aliases below, and the interfaces' own signatures, name
// each other before any is defined: IMAPISupport::GetSvcConfigSupportObj returns an LPMAPISUP, and
// IMSProvider::Logon takes one and hands back an LPMSLOGON.
struct IMAPISupport;
struct IMSProvider;
struct IMSLogon;
using LPMAPISUP = IMAPISupport*;
using LPMSPROVIDER = IMSProvider*;
using LPMSLOGON = IMSLogon*;

// Version of the provider interface that providers report and MAPI passes.
constexpr ULONG CURRENT_SPI_VERSION = 0x00010010;

// IMAPISupport::Notify, lpulFlags out
constexpr ULONG NOTIFY_CANCELED = 0x80000000;
// IMAPISupport::Subscribe
constexpr ULONG NOTIFY_SYNC = 0x40000000;

// IMAPISupport::SpoolerNotify
constexpr ULONG NOTIFY_NEWMAIL = 0x00000001;
// Each spooler flag is its own bit, so several can be ORed into one SpoolerNotify ulFlags and
// tested separately with a mask.
constexpr ULONG NOTIFY_READYTOSEND = 0x00000002;
constexpr ULONG NOTIFY_SENTDEFERRED = 0x00000004;
constexpr ULONG NOTIFY_CRITSEC = 0x00001000;
constexpr ULONG NOTIFY_NONCRIT = 0x00002000;
constexpr ULONG NOTIFY_CONFIG_CHANGE = 0x00004000;
// These two high bits stay clear of NOTIFY_CANCELED (0x80000000) and NOTIFY_SYNC (0x40000000).
// Values only need to be distinct within the method they belong to: STATUSROW_UPDATE below is also
// 0x10000000.
constexpr ULONG NOTIFY_CRITICAL_ERROR = 0x10000000;
constexpr ULONG NOTIFY_NEWMAIL_RECEIVED = 0x20000000;

// IMAPISupport::PrepareSubmit and ExpandRecips, lpulFlags out
constexpr ULONG NEEDS_PREPROCESSING = 0x00000001;
// The two out bits are independent, so a caller tests each one with its own mask; both may be set
// at once.
constexpr ULONG NEEDS_SPOOLER = 0x00000002;

// PR_SUBMIT_FLAGS
constexpr ULONG SUBMITFLAG_LOCKED = 0x00000001;
// These are bits of the PR_SUBMIT_FLAGS value, not method flags, so they may share values with the
// constants above without clashing.
constexpr ULONG SUBMITFLAG_PREPROCESS = 0x00000002;


// Message service contexts of ServiceEntry
constexpr ULONG MSG_SERVICE_INSTALL = 0x00000001;
// The service contexts are sequential numbers 1 to 7, not bits, so ulContext must be compared for
// equality. Masking would misfire: MSG_SERVICE_CONFIGURE (3) & MSG_SERVICE_CREATE (2) is non-zero.
constexpr ULONG MSG_SERVICE_CREATE = 0x00000002;
constexpr ULONG MSG_SERVICE_CONFIGURE = 0x00000003;
constexpr ULONG MSG_SERVICE_DELETE = 0x00000004;
constexpr ULONG MSG_SERVICE_UNINSTALL = 0x00000005;
constexpr ULONG MSG_SERVICE_PROVIDER_CREATE = 0x00000006;
constexpr ULONG MSG_SERVICE_PROVIDER_DELETE = 0x00000007;

// IMAPISupport::ModifyStatusRow
constexpr ULONG STATUSROW_UPDATE = 0x10000000;

// Every method is pure virtual, so a support object has to implement all of them. Provider
// libraries are built separately and call through these virtual slots, so the methods must keep
// their declaration order after IUnknown's.
struct IMAPISupport : IUnknown {
  virtual HRESULT GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) = 0;
  // Hands out three function pointers. Blocks from the allocate-more routine are chained to a
  // parent buffer and are released when that parent is freed with the free routine.
  virtual HRESULT GetMemAllocRoutines(LPALLOCATEBUFFER* lpAllocateBuffer, LPALLOCATEMORE* lpAllocateMore,
                                      LPFREEBUFFER* lpFreeBuffer) = 0;
  // ulFlags may carry NOTIFY_SYNC. The number written to lpulConnection is the one Unsubscribe
  // takes.
  virtual HRESULT Subscribe(LPNOTIFKEY lpKey, ULONG ulEventMask, ULONG ulFlags, LPMAPIADVISESINK lpAdviseSink,
                            ULONG* lpulConnection) = 0;
  virtual HRESULT Unsubscribe(ULONG ulConnection) = 0;
  // On return, lpulFlags may hold NOTIFY_CANCELED.
  virtual HRESULT Notify(LPNOTIFKEY lpKey, ULONG cNotification, LPNOTIFICATION lpNotifications, ULONG* lpulFlags) = 0;
  // ulFlags takes STATUSROW_UPDATE.
  virtual HRESULT ModifyStatusRow(ULONG cValues, LPSPropValue lpColumnVals, ULONG ulFlags) = 0;
  virtual HRESULT OpenProfileSection(LPMAPIUID lpUid, ULONG ulFlags, LPPROFSECT* lppProfileObj) = 0;
  virtual HRESULT RegisterPreprocessor(LPMAPIUID lpMuid, LPTSTR lpszAdrType, LPTSTR lpszDLLName,
                                       LPSTR lpszPreprocess, LPSTR lpszRemovePreprocessInfo, ULONG ulFlags) = 0;
  virtual HRESULT NewUID(LPMAPIUID lpMuid) = 0;
  virtual HRESULT MakeInvalid(ULONG ulFlags, LPVOID lpObject, ULONG ulRefCount, ULONG cMethods) = 0;
  virtual HRESULT SpoolerYield(ULONG ulFlags) = 0;
  // ulFlags takes the NOTIFY_* spooler bits defined above. lpvData is untyped, so its meaning
  // depends on those flags.
  virtual HRESULT SpoolerNotify(ULONG ulFlags, LPVOID lpvData) = 0;
  virtual HRESULT CreateOneOff(LPTSTR lpszName, LPTSTR lpszAdrType, LPTSTR lpszAddress, ULONG ulFlags,
                               ULONG* lpcbEntryID, LPENTRYID* lppEntryID) = 0;
  virtual HRESULT SetProviderUID(LPMAPIUID lpProviderID, ULONG ulFlags) = 0;
  virtual HRESULT CompareEntryIDs(ULONG cbEntry1, LPENTRYID lpEntry1, ULONG cbEntry2, LPENTRYID lpEntry2,
                                  ULONG ulCompareFlags, ULONG* lpulResult) = 0;
  virtual HRESULT OpenTemplateID(ULONG cbTemplateID, LPENTRYID lpTemplateID, ULONG ulTemplateFlags,
                                 LPMAPIPROP lpMAPIPropData, LPCIID lpInterface, LPMAPIPROP* lppMAPIPropNew,
                                 LPMAPIPROP lpMAPIPropSibling) = 0;
  virtual HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulOpenFlags,
                            ULONG* lpulObjType, LPUNKNOWN* lppUnk) = 0;
  virtual HRESULT GetOneOffTable(ULONG ulFlags, LPMAPITABLE* lppTable) = 0;
  virtual HRESULT Address(ULONG_PTR* lpulUIParam, LPADRPARM lpAdrParms, LPADRLIST* lppAdrList) = 0;
  virtual HRESULT Details(ULONG_PTR* lpulUIParam, LPFNDISMISS lpfnDismiss, LPVOID lpvDismissContext, ULONG cbEntryID,
                          LPENTRYID lpEntryID, LPFNBUTTON lpfButtonCallback, LPVOID lpvButtonContext,
                          LPTSTR lpszButtonText, ULONG ulFlags) = 0;
  virtual HRESULT NewEntry(ULONG_PTR ulUIParam, ULONG ulFlags, ULONG cbEIDContainer, LPENTRYID lpEIDContainer,
                           ULONG cbEIDNewEntryTpl, LPENTRYID lpEIDNewEntryTpl, ULONG* lpcbEIDNewEntry,
                           LPENTRYID* lppEIDNewEntry) = 0;
  virtual HRESULT DoConfigPropsheet(ULONG_PTR ulUIParam, ULONG ulFlags, LPTSTR lpszTitle, LPMAPITABLE lpDisplayTable,
                                    LPMAPIPROP lpCOnfigData, ULONG ulTopPage) = 0;
  virtual HRESULT CopyMessages(LPCIID lpSrcInterface, LPVOID lpSrcFolder, LPENTRYLIST lpMsgList,
                               LPCIID lpDestInterface, LPVOID lpDestFolder, ULONG_PTR ulUIParam,
                               LPMAPIPROGRESS lpProgress, ULONG ulFlags) = 0;
  virtual HRESULT CopyFolder(LPCIID lpSrcInterface, LPVOID lpSrcFolder, ULONG cbEntryID, LPENTRYID lpEntryID,
                             LPCIID lpDestInterface, LPVOID lpDestFolder, LPTSTR lszNewFolderName,
                             ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress, ULONG ulFlags) = 0;
  virtual HRESULT DoCopyTo(LPCIID lpSrcInterface, LPVOID lpSrcObj, ULONG ciidExclude, LPCIID rgiidExclude,
                           LPSPropTagArray lpExcludeProps, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress,
                           LPCIID lpDestInterface, LPVOID lpDestObj, ULONG ulFlags,
                           LPSPropProblemArray* lppProblems) = 0;
  virtual HRESULT DoCopyProps(LPCIID lpSrcInterface, LPVOID lpSrcObj, LPSPropTagArray lpIncludeProps,
                              ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress, LPCIID lpDestInterface,
                              LPVOID lpDestObj, ULONG ulFlags, LPSPropProblemArray* lppProblems) = 0;
  virtual HRESULT DoProgressDialog(ULONG_PTR ulUIParam, ULONG ulFlags, LPMAPIPROGRESS* lppProgress) = 0;
  virtual HRESULT ReadReceipt(ULONG ulFlags, LPMESSAGE lpReadMessage, LPMESSAGE* lppEmptyMessage) = 0;
  // lpulFlags receives NEEDS_PREPROCESSING and/or NEEDS_SPOOLER.
  virtual HRESULT PrepareSubmit(LPMESSAGE lpMessage, ULONG* lpulFlags) = 0;
  // Reports through the same out bits as PrepareSubmit.
  virtual HRESULT ExpandRecips(LPMESSAGE lpMessage, ULONG* lpulFlags) = 0;
  virtual HRESULT UpdatePAB(ULONG ulFlags, LPMESSAGE lpMessage) = 0;
  virtual HRESULT DoSentMail(ULONG ulFlags, LPMESSAGE lpMessage) = 0;
  virtual HRESULT OpenAddressBook(LPCIID lpInterface, ULONG ulFlags, LPADRBOOK* lppAdrBook) = 0;
  virtual HRESULT Preprocess(ULONG ulFlags, ULONG cbEntryID, LPENTRYID lpEntryID) = 0;
  virtual HRESULT CompleteMsg(ULONG ulFlags, ULONG cbEntryID, LPENTRYID lpEntryID) = 0;
  virtual HRESULT StoreLogoffTransports(ULONG* lpulFlags) = 0;
  virtual HRESULT StatusRecips(LPMESSAGE lpMessage, LPADRLIST lpRecipList) = 0;
  virtual HRESULT WrapStoreEntryID(ULONG cbOrigEntry, LPENTRYID lpOrigEntry, ULONG* lpcbWrappedEntry,
                                   LPENTRYID* lppWrappedEntry) = 0;
  virtual HRESULT ModifyProfile(ULONG ulFlags) = 0;
  virtual HRESULT IStorageFromStream(LPUNKNOWN lpUnkIn, LPCIID lpInterface, ULONG ulFlags,
                                     LPSTORAGE* lppStorageOut) = 0;
  // Returns a second support object through an LPMAPISUP. It is a separate interface pointer from
  // this one.
  virtual HRESULT GetSvcConfigSupportObj(ULONG ulFlags, LPMAPISUP* lppSvcSupport) = 0;
};

// The store provider object that the MSPROVIDERINIT entry point returns through lppMSProvider.
// Logon and SpoolerLogon take nearly the same parameters, but the spool security bytes flow in
// opposite directions.
struct IMSProvider : IUnknown {
  virtual HRESULT Shutdown(ULONG* lpulFlags) = 0;
  // Logon writes the spool security length and bytes out through lpcbSpoolSecurity and
  // lppbSpoolSecurity. It yields two objects at once: the provider-side IMSLogon and the LPMDB
  // that clients use.
  virtual HRESULT Logon(LPMAPISUP lpMAPISup, ULONG_PTR ulUIParam, LPTSTR lpszProfileName, ULONG cbEntryID,
                        LPENTRYID lpEntryID, ULONG ulFlags, LPCIID lpInterface, ULONG* lpcbSpoolSecurity,
                        LPBYTE* lppbSpoolSecurity, LPMAPIERROR* lppMAPIError, LPMSLOGON* lppMSLogon,
                        LPMDB* lppMDB) = 0;
  // SpoolerLogon takes the spool security bytes in, by value and pointer, where Logon writes them
  // out.
  virtual HRESULT SpoolerLogon(LPMAPISUP lpMAPISup, ULONG_PTR ulUIParam, LPTSTR lpszProfileName, ULONG cbEntryID,
                               LPENTRYID lpEntryID, ULONG ulFlags, LPCIID lpInterface, ULONG cbSpoolSecurity,
                               LPBYTE lpbSpoolSecurity, LPMAPIERROR* lppMAPIError, LPMSLOGON* lppMSLogon,
                               LPMDB* lppMDB) = 0;
  // The comparison result comes back through lpulResult, not through the HRESULT.
  virtual HRESULT CompareStoreIDs(ULONG cbEntryID1, LPENTRYID lpEntryID1, ULONG cbEntryID2, LPENTRYID lpEntryID2,
                                  ULONG ulFlags, ULONG* lpulResult) = 0;
};

// The per-logon object that Logon and SpoolerLogon write to lppMSLogon.
struct IMSLogon : IUnknown {
  virtual HRESULT GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) = 0;
  virtual HRESULT Logoff(ULONG* lpulFlags) = 0;
  virtual HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags,
                            ULONG* lpulObjType, LPUNKNOWN* lppUnk) = 0;
  virtual HRESULT CompareEntryIDs(ULONG cbEntryID1, LPENTRYID lpEntryID1, ULONG cbEntryID2, LPENTRYID lpEntryID2,
                                  ULONG ulFlags, ULONG* lpulResult) = 0;
  // The entry ID picks the object to watch, and ulEventMask selects the event types. The number
  // written to lpulConnection is the one Unadvise takes.
  virtual HRESULT Advise(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulEventMask, LPMAPIADVISESINK lpAdviseSink,
                         ULONG* lpulConnection) = 0;
  virtual HRESULT Unadvise(ULONG ulConnection) = 0;
  // The status object comes back as an untyped LPVOID, and its type is written to lpulObjType.
  virtual HRESULT OpenStatusEntry(LPCIID lpInterface, ULONG ulFlags, ULONG* lpulObjType, LPVOID* lppEntry) = 0;
};

// Entry points that a store provider library exports with C linkage. The instance handle is
// the library's own handle as dlopen returned it.
using MSPROVIDERINIT = HRESULT(LPVOID hInstance, LPMALLOC lpMalloc, LPALLOCATEBUFFER lpAllocateBuffer,
                               LPALLOCATEMORE lpAllocateMore, LPFREEBUFFER lpFreeBuffer, ULONG ulFlags,
                               ULONG ulMAPIVer, ULONG* lpulProviderVer, LPMSPROVIDER* lppMSProvider);
using LPMSPROVIDERINIT = MSPROVIDERINIT*;

using MSGSERVICEENTRY = HRESULT(LPVOID hInstance, LPMALLOC lpMalloc, LPMAPISUP lpMAPISup, ULONG_PTR ulUIParam,
                                ULONG ulFlags, ULONG ulContext, ULONG cValues, LPSPropValue lpProps,
                                LPPROVIDERADMIN lpProviderAdmin, LPMAPIERROR* lppMapiError);
using LPMSGSERVICEENTRY = MSGSERVICEENTRY*;
