// MAPI memory, the utility functions, table data objects, advise sinks and compressed RTF.
//
// Memory: every buffer from MAPIAllocateBuffer heads a chain; MAPIAllocateMore links further
// blocks to that head, and MAPIFreeBuffer of the head frees the whole chain. Freeing a block
// that was allocated "more" frees nothing (MAPI ignores it too). Providers receive these three
// functions as their allocator table.
#pragma once

#include "platform/mapi/mapicode.h"
#include "platform/mapi/mapidefs.h"
#include "platform/mapi/mapiguid.h"
#include "platform/mapi/mapitags.h"

// ---------------------------------------------------------------------------------------------
// Memory

SCODE MAPIAllocateBuffer(ULONG cbSize, LPVOID* lppBuffer);
SCODE MAPIAllocateMore(ULONG cbSize, LPVOID lpObject, LPVOID* lppBuffer);
ULONG MAPIFreeBuffer(LPVOID lpBuffer);

// ---------------------------------------------------------------------------------------------
// Property values

HRESULT HrGetOneProp(LPMAPIPROP lpMapiProp, ULONG ulPropTag, LPSPropValue* lppProp);
HRESULT HrSetOneProp(LPMAPIPROP lpMapiProp, LPSPropValue lpProp);
BOOL FPropExists(LPMAPIPROP lpMapiProp, ULONG ulPropTag);
LPSPropValue PpropFindProp(LPSPropValue lpPropArray, ULONG cValues, ULONG ulPropTag);

// Copies one value; the storage it points at comes from lpfAllocMore chained to lpvObject.
SCODE PropCopyMore(LPSPropValue lpSPropValueDest, LPSPropValue lpSPropValueSrc, LPALLOCATEMORE lpfAllocMore,
                   LPVOID lpvObject);
// Size in bytes of a value array with everything its values point at.
SCODE ScCountProps(int cValues, LPSPropValue lpPropArray, ULONG* lpcb);
// Copies a value array into lpvDst (at least ScCountProps bytes), pointers fixed up.
SCODE ScCopyProps(int cValues, LPSPropValue lpPropArray, LPVOID lpvDst, ULONG* lpcb);
// Copies a value array into one new buffer from lpAllocateBuffer.
SCODE ScDupPropset(int cValues, LPSPropValue lpPropArray, LPALLOCATEBUFFER lpAllocateBuffer,
                   LPSPropValue* lppPropArray);
ULONG UlPropSize(LPSPropValue lpSPropValue);
// Values equal as MAPI compares them for RELOP_EQ (strings case-sensitive, binaries bytewise).
BOOL FPropCompareProp(LPSPropValue lpSPropValue1, ULONG ulRelOp, LPSPropValue lpSPropValue2);
// Ordering as the tables sort: negative, zero or positive. Values of different types compare
// by type.
LONG LPropCompareProp(LPSPropValue lpSPropValueA, LPSPropValue lpSPropValueB);

// ---------------------------------------------------------------------------------------------
// Row sets and address lists

void FreeProws(LPSRowSet lpRows);
void FreePadrlist(LPADRLIST lpAdrlist);
HRESULT HrQueryAllRows(LPMAPITABLE lpTable, LPSPropTagArray lpPropTags, LPSRestriction lpRestriction,
                       LPSSortOrderSet lpSortOrderSet, LONG crowsMax, LPSRowSet* lppRows);
// Puts the tags of lpPropTagsAdd first, then the other current columns.
HRESULT HrAddColumns(LPMAPITABLE lptbl, LPSPropTagArray lpproptagColumnsNew, LPALLOCATEBUFFER lpAllocateBuffer,
                     LPFREEBUFFER lpFreeBuffer);

// ---------------------------------------------------------------------------------------------
// Standard folders of a message store

// HrValidateIPMSubtree
constexpr ULONG MAPI_FORCE_CREATE = 0x00000001;
constexpr ULONG MAPI_FULL_IPM_TREE = 0x00000002;

// Makes sure the store has its standard folders: the IPM subtree, Deleted Items, the search
// root and the two view folders, and with MAPI_FULL_IPM_TREE also Inbox (the receive folder of
// "IPM"), Outbox and Sent Items. A folder whose entry ID is missing or no longer opens is
// created again (an existing one of that name is taken) and its entry ID written on the store.
// lpcValues and lppValues, when given, receive PR_VALID_FOLDER_MASK and the store's folder
// entry IDs afterwards (one buffer); lppMAPIError, when given, is set to null.
HRESULT HrValidateIPMSubtree(LPMDB lpMDB, ULONG ulFlags, ULONG* lpcValues, LPSPropValue* lppValues,
                             LPMAPIERROR* lppMAPIError);

// ---------------------------------------------------------------------------------------------
// Store entry IDs

// Wraps a store provider's own store entry ID with its library name, as MAPI keeps store
// entry IDs (the layout is in runtime/entryid.h). The result is a new MAPI buffer.
// MAPI_E_NOT_INITIALIZED without MAPIInitialize in force.
HRESULT WrapStoreEntryID(ULONG ulFlags, LPTSTR lpszDLLName, ULONG cbOrigEntry, LPENTRYID lpOrigEntry,
                         ULONG* lpcbWrappedEntry, LPENTRYID* lppWrappedEntry);

// ---------------------------------------------------------------------------------------------
// Hexadecimal text

// Writes 2 * cb upper-case digits and a terminating zero into lpsz.
void HexFromBin(LPBYTE pb, int cb, LPTSTR sz);
// Reads digit pairs until the terminating zero; FALSE on any character that is not a digit or
// on an odd count, and pb then holds the bytes decoded so far.
BOOL FBinFromHex(LPTSTR sz, LPBYTE pb);

// ---------------------------------------------------------------------------------------------
// Table data

struct ITableData;
using LPTABLEDATA = ITableData*;

using CALLERRELEASE = void(ULONG_PTR ulCallerData, LPTABLEDATA lpTblData, LPMAPITABLE lpVue);

// ITableData::HrDeleteRows: every row, whatever the row set holds.
constexpr ULONG TAD_ALL_ROWS = 0x00000001;

struct ITableData : IUnknown {
  virtual HRESULT HrGetView(LPSSortOrderSet lpSSortOrderSet, CALLERRELEASE* lpfCallerRelease,
                            ULONG_PTR ulCallerData, LPMAPITABLE* lppMAPITable) = 0;
  virtual HRESULT HrModifyRow(LPSRow lpSRow) = 0;
  virtual HRESULT HrDeleteRow(LPSPropValue lpSPropValue) = 0;
  virtual HRESULT HrQueryRow(LPSPropValue lpsPropValue, LPSRow* lppSRow, ULONG* lpuliRow) = 0;
  virtual HRESULT HrEnumRow(ULONG ulRowNumber, LPSRow* lppSRow) = 0;
  virtual HRESULT HrNotify(ULONG ulFlags, ULONG cValues, LPSPropValue lpSPropValue) = 0;
  virtual HRESULT HrInsertRow(ULONG uliRow, LPSRow lpSRow) = 0;
  virtual HRESULT HrModifyRows(ULONG ulFlags, LPSRowSet lpSRowSet) = 0;
  virtual HRESULT HrDeleteRows(ULONG ulFlags, LPSRowSet lprowsetToDelete, ULONG* cRowsDeleted) = 0;
};

// Makes a table data object. lpInterface must be IID_IMAPITableData; the index column's values
// identify rows; lpSPropTagArrayColumns is the initial column set of every view.
SCODE CreateTable(LPCIID lpInterface, LPALLOCATEBUFFER lpAllocateBuffer, LPALLOCATEMORE lpAllocateMore,
                  LPFREEBUFFER lpFreeBuffer, LPVOID lpvReserved, ULONG ulTableType, ULONG ulPropTagIndexColumn,
                  LPSPropTagArray lpSPropTagArrayColumns, LPTABLEDATA* lppTableData);

// ---------------------------------------------------------------------------------------------
// Advise sinks

using NOTIFCALLBACK = LONG(LPVOID lpvContext, ULONG cNotification, LPNOTIFICATION lpNotifications);
using LPNOTIFCALLBACK = NOTIFCALLBACK*;

// An advise sink whose OnNotify calls lpfnCallback with lpvContext.
SCODE HrAllocAdviseSink(LPNOTIFCALLBACK lpfnCallback, LPVOID lpvContext, LPMAPIADVISESINK* lppAdviseSink);

// ---------------------------------------------------------------------------------------------
// Compressed RTF

// RTFSync
constexpr ULONG RTF_SYNC_RTF_CHANGED = 0x00000001;
constexpr ULONG RTF_SYNC_BODY_CHANGED = 0x00000002;

// Wraps a stream that holds PR_RTF_COMPRESSED. With MAPI_MODIFY the wrapper takes
// uncompressed RTF through Write and writes it compressed to the stream on Commit; without,
// Read yields the uncompressed RTF. The whole stream is checked (magic, size, CRC) first.
// STORE_UNCOMPRESSED_RTF with MAPI_MODIFY writes the uncompressed form (a valid stream too).
HRESULT WrapCompressedRTFStream(LPSTREAM lpCompressedRTFStream, ULONG ulFlags, LPSTREAM* lpUncompressedRTFStream);

// Brings PR_RTF_SYNC_* up to date after PR_RTF_COMPRESSED changed (RTF_SYNC_RTF_CHANGED) and
// sets *lpfMessageUpdated when it wrote anything.
HRESULT RTFSync(LPMESSAGE lpMessage, ULONG ulFlags, BOOL* lpfMessageUpdated);

// Validation of the interface methods' arguments lives in mapival.h.
