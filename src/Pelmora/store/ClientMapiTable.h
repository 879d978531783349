// The table wrapper: the IMAPITable the client gets in place of a table of the local store
// (contents and hierarchy tables, tables opened as properties, the receive-folder table).
// Arguments are validated with HrValidateParameters before the inner table is touched; rows
// and restrictions pass through the entry-ID translation; notifications reach the client's
// sink through a CClientAdviseSink. A contents table carries its rows' client message flags
// (PR_IMAPSTORE_MESSAGE_FLAGS) under PR_MESSAGE_FLAGS, read in the same read as the row; the
// spooler's logon sees the private copy under its own tag.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "platform/com/comptr.h"
#include "platform/mapi/mapidefs.h"
#include "platform/win/sync.h"

class CClientLogon;
class CClientMsgStore;
class CClientAdviseSink;

enum class TableKind { Contents, Hierarchy, Property };

class CClientMapiTable final : public IMAPITable {
 public:
  // Takes over the reference on inner and takes one on the logon's store object. label is one
  // of "Contents Table", "Hierrarchy", "Open Property"; containerClass the contents table's
  // folder class. Neither is read by any operation.
  CClientMapiTable(CClientLogon* logon, IMAPITable* inner, TableKind kind, std::string label,
                   std::string containerClass = {});

  // IID_IUnknown and IID_IMAPITable.
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;

  HRESULT GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) override;
  // Through a CClientAdviseSink; under the table lock.
  HRESULT Advise(ULONG ulEventMask, LPMAPIADVISESINK lpAdviseSink, ULONG* lpulConnection) override;
  HRESULT Unadvise(ULONG ulConnection) override;
  HRESULT GetStatus(ULONG* lpulTableStatus, ULONG* lpulTableType) override;
  // Works on a copy of the caller's columns; for contents tables PR_MESSAGE_FLAGS is read as
  // the client's copy. Failures, MAPI_E_INVALID_PARAMETER included, are returned.
  HRESULT SetColumns(LPSPropTagArray lpPropTagArray, ULONG ulFlags) override;
  HRESULT QueryColumns(ULONG ulFlags, LPSPropTagArray* lpPropTagArray) override;
  HRESULT GetRowCount(ULONG ulFlags, ULONG* lpulCount) override;
  HRESULT SeekRow(BOOKMARK bkOrigin, LONG lRowCount, LONG* lplRowsSought) override;
  HRESULT SeekRowApprox(ULONG ulNumerator, ULONG ulDenominator) override;
  HRESULT QueryPosition(ULONG* lpulRow, ULONG* lpulNumerator, ULONG* lpulDenominator) override;
  // The restriction goes to the inner table in the inner store's form.
  HRESULT FindRow(LPSRestriction lpRestriction, BOOKMARK bkOrigin, ULONG ulFlags) override;
  HRESULT Restrict(LPSRestriction lpRestriction, ULONG ulFlags) override;
  HRESULT CreateBookmark(BOOKMARK* lpbkPosition) override;
  HRESULT FreeBookmark(BOOKMARK bkPosition) override;
  HRESULT SortTable(LPSSortOrderSet lpSortCriteria, ULONG ulFlags) override;
  HRESULT QuerySortOrder(LPSSortOrderSet* lppSortCriteria) override;
  // Rows with entry IDs translated and the client's message flags in place.
  HRESULT QueryRows(LONG lRowCount, ULONG ulFlags, LPSRowSet* lppRows) override;
  HRESULT Abort() override;
  HRESULT ExpandRow(ULONG cbInstanceKey, LPBYTE pbInstanceKey, ULONG ulRowCount, ULONG ulFlags, LPSRowSet* lppRows,
                    ULONG* lpulMoreRows) override;
  HRESULT CollapseRow(ULONG cbInstanceKey, LPBYTE pbInstanceKey, ULONG ulFlags, ULONG* lpulRowCount) override;
  HRESULT WaitForCompletion(ULONG ulFlags, ULONG ulTimeout, ULONG* lpulTableStatus) override;
  HRESULT GetCollapseState(ULONG ulFlags, ULONG cbInstanceKey, LPBYTE lpbInstanceKey, ULONG* lpcbCollapseState,
                           LPBYTE* lppbCollapseState) override;
  HRESULT SetCollapseState(ULONG ulFlags, ULONG cbCollapseState, LPBYTE pbCollapseState,
                           BOOKMARK* lpbkLocation) override;

 private:
  ~CClientMapiTable();
  // Unadvises the inner table for each connection left, releases the sinks and the wrapper's
  // own reference on the inner table, then deletes the object.
  void OnFinalRelease();

  ComPtr<IMAPITable> inner_;
  CClientLogon* logon_;
  ComPtr<CClientMsgStore> store_;
  TableKind kind_;
  std::string label_;
  std::string containerClass_;
  // Sets the inner columns for the client's: a contents table outside the spooler's logon reads
  // PR_IMAPSTORE_MESSAGE_FLAGS as one column more when the client asks for PR_MESSAGE_FLAGS.
  HRESULT ApplyColumns(const SPropTagArray* columns, ULONG ulFlags);
  // Moves each row's trailing flags copy into its PR_MESSAGE_FLAGS and drops the column.
  void MergeFlagsCopy(SRowSet* rows) const;

  // Contents tables: whether the inner table carries the extra column; shared with the sinks
  // that fix the rows of table notifications.
  std::shared_ptr<std::atomic<bool>> readsFlagsCopy_ = std::make_shared<std::atomic<bool>>(false);
  CriticalSection lock_;  // guards connections_ and the final release
  std::map<ULONG, ComPtr<CClientAdviseSink>> connections_;
  std::atomic<LONG> refs_{1};
};
