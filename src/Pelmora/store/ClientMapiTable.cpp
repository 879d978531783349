/*
 * Wraps a MAPI table so that each call reaches the inner table only after HrValidateParameters
 * accepts its arguments. Restrictions are converted into the inner store's entry-ID form through
 * the logon, and returned rows are converted back with TranslateRowSet. For contents tables
 * outside the spooler's logon, ApplyColumns adds PR_IMAPSTORE_MESSAGE_FLAGS as a trailing column
 * whenever PR_MESSAGE_FLAGS is requested. MergeRow then copies that value into PR_MESSAGE_FLAGS
 * and hides the column again in QueryRows, ExpandRow, QueryColumns and table notifications. The
 * shared readsFlagsCopy_ flag tells each of these paths whether the trailing column is present.
 * Advise connections map to CClientAdviseSink objects, which Unadvise and the final release detach
 * under lock_.
 */
#include "Pelmora/store/ClientMapiTable.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "Pelmora/base/StoreProps.h"
#include "Pelmora/base/Trace.h"
#include "Pelmora/store/ClientAdviseSink.h"
#include "Pelmora/store/ClientLogon.h"
#include "Pelmora/store/ClientMsgStore.h"
#include "Pelmora/store/WrapperSupport.h"
#include "platform/mapi/mapicom.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"
#include "platform/mapi/mapival.h"

using wrapper_support::Guard;
using wrapper_support::MapiFree;

namespace {

// Only the property ID is compared. A message without a copy comes back in that column with the
// same ID but type PT_ERROR, and the column must be recognised either way.
constexpr ULONG kFlagsCopyId = PROP_ID(PR_IMAPSTORE_MESSAGE_FLAGS);

// Whether the row ends in the flags copy the wrapper added; if so, the copy (when it could
// be read) goes into the row's PR_MESSAGE_FLAGS and the column is dropped.
void MergeRow(SRow& row) {
  if (row.cValues == 0 || !row.lpProps) return;
  const SPropValue& extra = row.lpProps[row.cValues - 1];
  if (PROP_ID(extra.ulPropTag) != kFlagsCopyId) return;
  // The column is dropped whether or not the copy could be read. For example, a row of 3 values
  // whose last is the copy ends with cValues 2.
  --row.cValues;
  // A PT_ERROR cell means there is no copy, so PR_MESSAGE_FLAGS keeps the inner table's value.
  if (extra.ulPropTag != PR_IMAPSTORE_MESSAGE_FLAGS) return;  // no copy on this message
  // Example: the row {PR_ENTRYID, PR_MESSAGE_FLAGS=0x1, copy=0x3} becomes {PR_ENTRYID,
  // PR_MESSAGE_FLAGS=0x3}.
  for (ULONG i = 0; i < row.cValues; ++i) {
    if (row.lpProps[i].ulPropTag == PR_MESSAGE_FLAGS) row.lpProps[i].Value.l = extra.Value.l;
  }
}

// Stands between a contents table's advise sink and the client's, so the rows of table
// notifications carry the client's message flags as QueryRows does.
class CFlagsRowSink final : public ComObject<IMAPIAdviseSink> {
 public:
  CFlagsRowSink(IMAPIAdviseSink* client, std::shared_ptr<std::atomic<bool>> active)
      : client_(client), active_(std::move(active)) {}

  ULONG OnNotify(ULONG cNotif, LPNOTIFICATION lpNotifications) override {
    // active_ is read on each notification because a later SetColumns can add or remove the copy
    // column after this sink was made. Only fnevTableModified carries a table row to fix.
    if (active_->load() && lpNotifications) {
      for (ULONG i = 0; i < cNotif; ++i) {
        NOTIFICATION& n = lpNotifications[i];
        if (n.ulEventType == fnevTableModified) MergeRow(n.info.tab.row);
      }
    }
    // The client's sink receives every notification, with the rows changed in place.
    return client_->OnNotify(cNotif, lpNotifications);
  }

 private:
  ~CFlagsRowSink() override = default;
  ComPtr<IMAPIAdviseSink> client_;
  std::shared_ptr<std::atomic<bool>> active_;
};

}  // namespace

CClientMapiTable::CClientMapiTable(CClientLogon* logon, IMAPITable* inner, TableKind kind, std::string label,
                                   std::string containerClass)
    : inner_(ComPtr<IMAPITable>::Attach(inner)),
      logon_(logon),
      store_(logon ? logon->Store() : nullptr),
      kind_(kind),
      label_(std::move(label)),
      containerClass_(std::move(containerClass)) {
  // The columns the table starts with get the flags copy too.
  if (kind_ == TableKind::Contents && inner_ && !(logon_ && logon_->IsSpooler())) {
    LPSPropTagArray columns = nullptr;
    // The default columns are rewritten only when they include PR_MESSAGE_FLAGS. ApplyColumns then
    // sets the same columns with the copy appended, so QueryRows merges the flags even when the
    // client never calls SetColumns.
    if (SUCCEEDED(inner_->QueryColumns(0, &columns)) && columns) {
      // hold frees the column array with MAPI's allocator on every exit from this block.
      std::unique_ptr<SPropTagArray, MapiFree> hold(columns);
      for (ULONG i = 0; i < columns->cValues; ++i) {
        if (columns->aulPropTag[i] == PR_MESSAGE_FLAGS) {
          // The result is not checked. If setting the columns fails, readsFlagsCopy_ stays false
          // and rows pass with the inner flags.
          ApplyColumns(columns, 0);
          break;
        }
      }
    }
  }
}

CClientMapiTable::~CClientMapiTable() = default;

HRESULT CClientMapiTable::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!IsEqualGUID(riid, IID_IUnknown) && !IsEqualGUID(riid, IID_IMAPITable)) return E_NOINTERFACE;
  *ppv = static_cast<IMAPITable*>(this);
  AddRef();
  return S_OK;
}

ULONG CClientMapiTable::AddRef() { return static_cast<ULONG>(refs_.fetch_add(1, std::memory_order_relaxed) + 1); }

ULONG CClientMapiTable::Release() {
  // fetch_sub returns the previous value, so left is the count after this release.
  LONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left < 1) {
    OnFinalRelease();
    return 0;
  }
  return static_cast<ULONG>(left);
}

void CClientMapiTable::OnFinalRelease() {
  {
    CriticalSectionLock lock(lock_);
    // The lock is held through the teardown, so a concurrent Advise or Unadvise cannot change
    // connections_ while it is walked.
    for (auto& [connection, sink] : connections_) {
      // The inner table lets go of the sink first, so no notification reaches a client's sink
      // after it was released.
      if (inner_) inner_->Unadvise(connection);
      // The client's sink is dropped only after the inner table has unadvised, so no notification
      // can still be on its way to it.
      if (sink) sink->DropClientSink();
    }
    connections_.clear();
    // The block closes before delete this, because lock_ is a member and its lock guard must end
    // before the object's memory goes.
    inner_.Reset();
  }
  delete this;
}

HRESULT CClientMapiTable::GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) {
  return Guard([&] { return inner_->GetLastError(hResult, ulFlags, lppMAPIError); });
}

HRESULT CClientMapiTable::Advise(ULONG ulEventMask, LPMAPIADVISESINK lpAdviseSink, ULONG* lpulConnection) {
  // Both pointers are required. The connection is zeroed before anything that can fail, so a
  // failure never leaves a connection number the caller might use.
  if (!lpAdviseSink || !lpulConnection) return MAPI_E_INVALID_PARAMETER;
  *lpulConnection = 0;
  try {
    // Holding the lock across the inner Advise and the map insert means an Unadvise of the new
    // connection cannot run between them.
    CriticalSectionLock lock(lock_);
    ComPtr<CClientAdviseSink> sink(new CClientAdviseSink(logon_));
    ULONG connection = 0;
    HRESULT hr = inner_->Advise(ulEventMask, sink.get(), &connection);
    // On failure nothing is recorded, and the new sink goes away with its local ComPtr.
    if (FAILED(hr)) return hr;
    if (kind_ == TableKind::Contents) {
      // Contents tables put a CFlagsRowSink in front of the client's sink and share
      // readsFlagsCopy_ with it, so later column changes reach it.
      ComPtr<IMAPIAdviseSink> fixer = MakeComObject<CFlagsRowSink>(lpAdviseSink, readsFlagsCopy_);
      sink->Attach(fixer.get(), ulEventMask, connection);
    } else {
      sink->Attach(lpAdviseSink, ulEventMask, connection);
    }
    // The map keeps the sink alive until Unadvise or the final release removes it.
    connections_[connection] = sink;
    *lpulConnection = connection;
    return hr;
  } catch (...) {
    return E_FAIL;
  }
}

HRESULT CClientMapiTable::Unadvise(ULONG ulConnection) {
  HRESULT hr = E_FAIL;
  try {
    CriticalSectionLock lock(lock_);
    // The map entry is removed only when the inner Unadvise succeeds; on failure the client's sink
    // stays attached.
    hr = inner_->Unadvise(ulConnection);
    if (SUCCEEDED(hr)) {
      auto it = connections_.find(ulConnection);
      if (it != connections_.end()) {
        if (it->second) it->second->DropClientSink();
        connections_.erase(it);
      }
    }
  } catch (...) {
    hr = E_FAIL;
  }
  TraceHr("CClientMapiTable::Unadvise", hr);
  return hr;
}

HRESULT CClientMapiTable::GetStatus(ULONG* lpulTableStatus, ULONG* lpulTableType) {
  HRESULT hr = HrValidateParameters(IMAPITable_GetStatus, lpulTableStatus, lpulTableType);
  if (FAILED(hr)) return hr;
  return Guard([&] { return inner_->GetStatus(lpulTableStatus, lpulTableType); });
}

HRESULT CClientMapiTable::ApplyColumns(const SPropTagArray* columns, ULONG ulFlags) {
  // The caller's array is never written; the inner table gets a copy of its own.
  std::vector<ULONG> tags(columns->aulPropTag, columns->aulPropTag + columns->cValues);
  bool spooler = logon_ && logon_->IsSpooler();
  bool withCopy = false;
  // Example for {PR_ENTRYID, PR_MESSAGE_FLAGS}: on the spooler's logon it becomes {PR_ENTRYID,
  // PR_IMAPSTORE_MESSAGE_FLAGS}; on another logon's contents table it becomes {PR_ENTRYID,
  // PR_MESSAGE_FLAGS, PR_IMAPSTORE_MESSAGE_FLAGS}; on a hierarchy table it stays as it is.
  for (ULONG& tag : tags) {
    if (tag != PR_MESSAGE_FLAGS) continue;
    if (spooler) {
      tag = PR_IMAPSTORE_MESSAGE_FLAGS;
    } else if (kind_ == TableKind::Contents) {
      withCopy = true;
    }
  }
  // The copy is appended once even if PR_MESSAGE_FLAGS is requested twice, so it is always the
  // last column, which MergeRow and QueryColumns rely on.
  if (withCopy) tags.push_back(PR_IMAPSTORE_MESSAGE_FLAGS);
  // CbNewSPropTagArray gives the size of the count plus the tags. The buffer lives only until this
  // method returns, after the inner SetColumns has read it.
  std::vector<BYTE> buffer(CbNewSPropTagArray(tags.size()));
  auto* innerColumns = reinterpret_cast<LPSPropTagArray>(buffer.data());
  innerColumns->cValues = static_cast<ULONG>(tags.size());
  std::memcpy(innerColumns->aulPropTag, tags.data(), tags.size() * sizeof(ULONG));
  HRESULT hr = inner_->SetColumns(innerColumns, ulFlags);
  // The flag changes only on success, so a failed SetColumns leaves the earlier column layout's
  // flag in force. On the spooler's logon it is always set to false.
  if (SUCCEEDED(hr)) readsFlagsCopy_->store(withCopy);
  return hr;
}

HRESULT CClientMapiTable::SetColumns(LPSPropTagArray lpPropTagArray, ULONG ulFlags) {
  HRESULT hr = HrValidateParameters(IMAPITable_SetColumns, lpPropTagArray, ulFlags);
  if (FAILED(hr)) return hr;
  // Allocation failures in ApplyColumns arrive here as exceptions and become E_FAIL.
  try {
    return ApplyColumns(lpPropTagArray, ulFlags);
  } catch (...) {
    return E_FAIL;
  }
}

HRESULT CClientMapiTable::QueryColumns(ULONG ulFlags, LPSPropTagArray* lpPropTagArray) {
  HRESULT hr = HrValidateParameters(IMAPITable_QueryColumns, ulFlags, lpPropTagArray);
  if (FAILED(hr)) return hr;
  try {
    hr = inner_->QueryColumns(ulFlags, lpPropTagArray);
    // The flags copy is the wrapper's column, not the client's.
    if (SUCCEEDED(hr) && !(ulFlags & TBL_ALL_COLUMNS) && readsFlagsCopy_->load() && *lpPropTagArray) {
      SPropTagArray* columns = *lpPropTagArray;
      if (columns->cValues > 0 && columns->aulPropTag[columns->cValues - 1] == PR_IMAPSTORE_MESSAGE_FLAGS)
        --columns->cValues;
    }
    return hr;
  } catch (...) {
    return E_FAIL;
  }
}

HRESULT CClientMapiTable::GetRowCount(ULONG ulFlags, ULONG* lpulCount) {
  HRESULT hr = HrValidateParameters(IMAPITable_GetRowCount, ulFlags, lpulCount);
  if (FAILED(hr)) return hr;
  return Guard([&] { return inner_->GetRowCount(ulFlags, lpulCount); });
}

HRESULT CClientMapiTable::SeekRow(BOOKMARK bkOrigin, LONG lRowCount, LONG* lplRowsSought) {
  HRESULT hr = HrValidateParameters(IMAPITable_SeekRow, bkOrigin, lRowCount, lplRowsSought);
  if (FAILED(hr)) return hr;
  return Guard([&] { return inner_->SeekRow(bkOrigin, lRowCount, lplRowsSought); });
}

HRESULT CClientMapiTable::SeekRowApprox(ULONG ulNumerator, ULONG ulDenominator) {
  HRESULT hr = HrValidateParameters(IMAPITable_SeekRowApprox, ulNumerator, ulDenominator);
  if (FAILED(hr)) return hr;
  return Guard([&] { return inner_->SeekRowApprox(ulNumerator, ulDenominator); });
}

HRESULT CClientMapiTable::QueryPosition(ULONG* lpulRow, ULONG* lpulNumerator, ULONG* lpulDenominator) {
  HRESULT hr = HrValidateParameters(IMAPITable_QueryPosition, lpulRow, lpulNumerator, lpulDenominator);
  if (FAILED(hr)) return hr;
  return Guard([&] { return inner_->QueryPosition(lpulRow, lpulNumerator, lpulDenominator); });
}

HRESULT CClientMapiTable::FindRow(LPSRestriction lpRestriction, BOOKMARK bkOrigin, ULONG ulFlags) {
  HRESULT hr = HrValidateParameters(IMAPITable_FindRow, lpRestriction, bkOrigin, ulFlags);
  if (FAILED(hr)) return hr;
  try {
    // When there is a logon, a null copy is taken as an allocation failure. Without a logon, the
    // caller's restriction goes on unchanged.
    std::unique_ptr<SRestriction, MapiFree> copy(logon_ ? logon_->CopyRestriction(lpRestriction, nullptr) : nullptr);
    if (logon_ && !copy) return MAPI_E_NOT_ENOUGH_MEMORY;
    return inner_->FindRow(copy ? copy.get() : lpRestriction, bkOrigin, ulFlags);
  } catch (...) {
    return E_FAIL;
  }
}

HRESULT CClientMapiTable::Restrict(LPSRestriction lpRestriction, ULONG ulFlags) {
  HRESULT hr = HrValidateParameters(IMAPITable_Restrict, lpRestriction, ulFlags);
  if (FAILED(hr)) return hr;
  try {
    std::unique_ptr<SRestriction, MapiFree> copy;
    // A null restriction removes the table's restriction and needs no conversion, so it is passed
    // on as it is.
    if (lpRestriction && logon_) {
      copy.reset(logon_->CopyRestriction(lpRestriction, nullptr));
      if (!copy) return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    return inner_->Restrict(copy ? copy.get() : lpRestriction, ulFlags);
  } catch (...) {
    return E_FAIL;
  }
}

HRESULT CClientMapiTable::CreateBookmark(BOOKMARK* lpbkPosition) {
  HRESULT hr = HrValidateParameters(IMAPITable_CreateBookmark, lpbkPosition);
  if (FAILED(hr)) return hr;
  return Guard([&] { return inner_->CreateBookmark(lpbkPosition); });
}

HRESULT CClientMapiTable::FreeBookmark(BOOKMARK bkPosition) {
  HRESULT hr = HrValidateParameters(IMAPITable_FreeBookmark, bkPosition);
  if (FAILED(hr)) return hr;
  return Guard([&] { return inner_->FreeBookmark(bkPosition); });
}

HRESULT CClientMapiTable::SortTable(LPSSortOrderSet lpSortCriteria, ULONG ulFlags) {
  HRESULT hr = HrValidateParameters(IMAPITable_SortTable, lpSortCriteria, ulFlags);
  if (FAILED(hr)) return hr;
  return Guard([&] { return inner_->SortTable(lpSortCriteria, ulFlags); });
}

HRESULT CClientMapiTable::QuerySortOrder(LPSSortOrderSet* lppSortCriteria) {
  HRESULT hr = HrValidateParameters(IMAPITable_QuerySortOrder, lppSortCriteria);
  if (FAILED(hr)) return hr;
  return Guard([&] { return inner_->QuerySortOrder(lppSortCriteria); });
}

void CClientMapiTable::MergeFlagsCopy(SRowSet* rows) const {
  // Nothing to merge when the inner columns carry no copy.
  if (!rows || !readsFlagsCopy_->load()) return;
  for (ULONG i = 0; i < rows->cRows; ++i) MergeRow(rows->aRow[i]);
}

HRESULT CClientMapiTable::QueryRows(LONG lRowCount, ULONG ulFlags, LPSRowSet* lppRows) {
  HRESULT hr = HrValidateParameters(IMAPITable_QueryRows, lRowCount, ulFlags, lppRows);
  if (FAILED(hr)) return hr;
  *lppRows = nullptr;
  try {
    LPSRowSet rows = nullptr;
    // The rows are read into a local set, so the client only ever receives the translated copy.
    hr = inner_->QueryRows(lRowCount, ulFlags, &rows);
    if (SUCCEEDED(hr) && rows) {
      // The merge runs before translation, so the copy column is already gone from the rows that
      // are translated.
      MergeFlagsCopy(rows);
      if (logon_) {
        *lppRows = logon_->TranslateRowSet(rows, 0);
        if (!*lppRows) hr = MAPI_E_NOT_ENOUGH_MEMORY;
        FreeProws(rows);
      } else {
        *lppRows = rows;
      }
    }
  } catch (...) {
    hr = E_FAIL;
  }
  TraceHr("CClientMapiTable::QueryRows", hr);
  return hr;
}

HRESULT CClientMapiTable::Abort() {
  return Guard([&] { return inner_->Abort(); });
}

HRESULT CClientMapiTable::ExpandRow(ULONG cbInstanceKey, LPBYTE pbInstanceKey, ULONG ulRowCount, ULONG ulFlags,
                                    LPSRowSet* lppRows, ULONG* lpulMoreRows) {
  HRESULT hr = HrValidateParameters(IMAPITable_ExpandRow, cbInstanceKey, pbInstanceKey, ulRowCount, ulFlags,
                                    lppRows, lpulMoreRows);
  if (FAILED(hr)) return hr;
  if (lppRows) *lppRows = nullptr;
  try {
    LPSRowSet rows = nullptr;
    // A caller that passes no lppRows gets no rows asked of the inner table, only the count of
    // more rows.
    hr = inner_->ExpandRow(cbInstanceKey, pbInstanceKey, ulRowCount, ulFlags, lppRows ? &rows : nullptr,
                           lpulMoreRows);
    // Rows that come back with a failing result are freed and not handed out.
    if (rows) {
      MergeFlagsCopy(rows);
      if (SUCCEEDED(hr) && logon_) {
        *lppRows = logon_->TranslateRowSet(rows, 0);
        if (!*lppRows) hr = MAPI_E_NOT_ENOUGH_MEMORY;
        FreeProws(rows);
      } else if (SUCCEEDED(hr)) {
        *lppRows = rows;
      } else {
        FreeProws(rows);
      }
    }
  } catch (...) {
    hr = E_FAIL;
  }
  return hr;
}

HRESULT CClientMapiTable::CollapseRow(ULONG cbInstanceKey, LPBYTE pbInstanceKey, ULONG ulFlags,
                                      ULONG* lpulRowCount) {
  HRESULT hr = HrValidateParameters(IMAPITable_CollapseRow, cbInstanceKey, pbInstanceKey, ulFlags, lpulRowCount);
  if (FAILED(hr)) return hr;
  return Guard([&] { return inner_->CollapseRow(cbInstanceKey, pbInstanceKey, ulFlags, lpulRowCount); });
}

HRESULT CClientMapiTable::WaitForCompletion(ULONG ulFlags, ULONG ulTimeout, ULONG* lpulTableStatus) {
  HRESULT hr = HrValidateParameters(IMAPITable_WaitForCompletion, ulFlags, ulTimeout, lpulTableStatus);
  if (FAILED(hr)) return hr;
  return Guard([&] { return inner_->WaitForCompletion(ulFlags, ulTimeout, lpulTableStatus); });
}

HRESULT CClientMapiTable::GetCollapseState(ULONG ulFlags, ULONG cbInstanceKey, LPBYTE lpbInstanceKey,
                                           ULONG* lpcbCollapseState, LPBYTE* lppbCollapseState) {
  return Guard([&] { return inner_->GetCollapseState(ulFlags, cbInstanceKey, lpbInstanceKey, lpcbCollapseState, lppbCollapseState); });
}

HRESULT CClientMapiTable::SetCollapseState(ULONG ulFlags, ULONG cbCollapseState, LPBYTE pbCollapseState,
                                           BOOKMARK* lpbkLocation) {
  return Guard([&] { return inner_->SetCollapseState(ulFlags, cbCollapseState, pbCollapseState, lpbkLocation); });
}
