// Table data objects (CreateTable / ITableData) and their views (IMAPITable).
//
// The data keeps its rows in data order, each row a value array from the table's allocator,
// and an index from the index column's value to the row. Every view keeps the rows it shows
// sorted by its sort order, ties in data order; a change to one row is applied to each view
// in place (erase, then insert where the row now belongs), so the cursor and bookmarks keep
// their rows. Views share the data's lock; notifications go out after it is released.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/com/comobject.h"
#include "platform/mapi/mapicom.h"
#include "platform/mapi/mapihelpers.h"
#include "platform/mapi/mapival.h"


namespace {

// The three functions passed to CreateTable, or MAPI's own where those were null. Stored rows and
// QueryRows results use them; notices, column lists and sort orders use MAPIAllocateBuffer.
struct Allocators {
  LPALLOCATEBUFFER allocate;
  LPALLOCATEMORE more;
  LPFREEBUFFER free;
};

// Shared by the data's row list, its index and every view that shows the row. The values go back
// through the row's own free function when the last holder lets go.
struct RowRec {
  LPSPropValue props = nullptr;
  ULONG cValues = 0;
  // A double so that a row inserted between two others takes the midpoint without renumbering. For
  // example, inserting between seq 2 and 3 gives 2.5.
  double seq = 0;  // data order
  LPFREEBUFFER free = nullptr;
  ~RowRec() {
    if (props) free(props);
  }
};
using RowPtr = std::shared_ptr<RowRec>;

// Identity of an index value: its type and its bytes.
std::string KeyOf(const SPropValue& v) {
  std::string k(reinterpret_cast<const char*>(&v.ulPropTag), sizeof(ULONG));
  switch (PROP_TYPE(v.ulPropTag)) {
    case PT_BINARY:
      if (v.Value.bin.lpb) k.append(reinterpret_cast<const char*>(v.Value.bin.lpb), v.Value.bin.cb);
      break;
    case PT_STRING8:
      if (v.Value.lpszA) k.append(v.Value.lpszA);
      break;
    case PT_UNICODE:
      if (v.Value.lpszW) {
        size_t n = 0;
        while (v.Value.lpszW[n]) ++n;
        k.append(reinterpret_cast<const char*>(v.Value.lpszW), n * sizeof(WCHAR));
      }
      break;
    case PT_CLSID:
      if (v.Value.lpguid) k.append(reinterpret_cast<const char*>(v.Value.lpguid), sizeof(GUID));
      break;
    case PT_I2: k.append(reinterpret_cast<const char*>(&v.Value.i), sizeof(SHORT)); break;
    case PT_LONG: k.append(reinterpret_cast<const char*>(&v.Value.l), sizeof(LONG)); break;
    case PT_BOOLEAN: k.append(reinterpret_cast<const char*>(&v.Value.b), sizeof(unsigned short)); break;
    default: k.append(reinterpret_cast<const char*>(&v.Value.li), 8); break;
  }
  return k;
}

// Copies values into one buffer: the array from allocate, pointed-at storage chained to it.
SCODE CopyValues(const Allocators& a, const SPropValue* src, ULONG n, LPSPropValue* out) {
  *out = nullptr;
  void* p = nullptr;
  SCODE sc = a.allocate(static_cast<ULONG>(sizeof(SPropValue) * (n ? n : 1)), &p);
  if (sc != S_OK) return sc;
  auto* dst = static_cast<LPSPropValue>(p);
  for (ULONG i = 0; i < n; ++i) {
    sc = PropCopyMore(&dst[i], const_cast<SPropValue*>(&src[i]), a.more, p);
    if (sc != S_OK) {
      a.free(p);
      return sc;
    }
  }
  *out = dst;
  return S_OK;
}

class TableView;

// Built under the data's lock and delivered after it is released. buffer comes from
// MAPIAllocateBuffer and is freed by whoever delivers the notice. rowValues is chained to buffer.
struct PendingNotice {
  ComPtr<TableView> view;
  ULONG event = 0;
  LPSPropValue buffer = nullptr;  // [0] index, [1] prior; the row's values chained
  ULONG cRowValues = 0;
  LPSPropValue rowValues = nullptr;
};

class TableDataImpl;

// Table notifications held back on this thread (DeferTableNotifications).
thread_local int t_deferDepth = 0;
// Per thread, so deferring on one thread never holds back the notices of another.
thread_local std::vector<PendingNotice> t_deferred;

// Counts its own references so that the data, which lists its views without holding them,
// can take a reference only while the view is still alive (TryAddRef).
class TableView final : public IMAPITable {
 public:
  // Builds the visible rows and attaches to the data under the data's lock, so no change can fall
  // between the two.
  TableView(ComPtr<TableDataImpl> data, std::vector<ULONG> columns, std::vector<SSortOrder> sort,
            CALLERRELEASE* release, ULONG_PTR callerData);
  virtual ~TableView();
  TableView(const TableView&) = delete;
  TableView& operator=(const TableView&) = delete;

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualGUID(riid, IID_IUnknown) && !IsEqualGUID(riid, IID_IMAPITable)) return E_NOINTERFACE;
    AddRef();
    *ppv = static_cast<IMAPITable*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG Release() override {
    ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }
  // A reference, unless the last one is already gone and the view is on its way out.
  ComPtr<TableView> TryRef() {
    ULONG n = refs_.load(std::memory_order_relaxed);
    while (n != 0)
      if (refs_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return ComPtr<TableView>::Attach(this);
    return nullptr;
  }

  // IMAPITable
  HRESULT GetLastError(HRESULT, ULONG, LPMAPIERROR* lpp) override {
    // No extended error information is kept; *lpp is always null.
    if (!lpp) return MAPI_E_INVALID_PARAMETER;
    *lpp = nullptr;
    return S_OK;
  }
  HRESULT Advise(ULONG ulEventMask, LPMAPIADVISESINK lpAdviseSink, ULONG* lpulConnection) override;
  HRESULT Unadvise(ULONG ulConnection) override;
  HRESULT GetStatus(ULONG* lpulTableStatus, ULONG* lpulTableType) override;
  HRESULT SetColumns(LPSPropTagArray lpPropTagArray, ULONG ulFlags) override;
  HRESULT QueryColumns(ULONG ulFlags, LPSPropTagArray* lpPropTagArray) override;
  HRESULT GetRowCount(ULONG ulFlags, ULONG* lpulCount) override;
  HRESULT SeekRow(BOOKMARK bkOrigin, LONG lRowCount, LONG* lplRowsSought) override;
  HRESULT SeekRowApprox(ULONG ulNumerator, ULONG ulDenominator) override;
  HRESULT QueryPosition(ULONG* lpulRow, ULONG* lpulNumerator, ULONG* lpulDenominator) override;
  HRESULT FindRow(LPSRestriction lpRestriction, BOOKMARK bkOrigin, ULONG ulFlags) override;
  HRESULT Restrict(LPSRestriction lpRestriction, ULONG ulFlags) override;
  HRESULT CreateBookmark(BOOKMARK* lpbkPosition) override;
  HRESULT FreeBookmark(BOOKMARK bkPosition) override;
  HRESULT SortTable(LPSSortOrderSet lpSortCriteria, ULONG ulFlags) override;
  HRESULT QuerySortOrder(LPSSortOrderSet* lppSortCriteria) override;
  HRESULT QueryRows(LONG lRowCount, ULONG ulFlags, LPSRowSet* lppRows) override;
  HRESULT Abort() override { return S_OK; }
  HRESULT ExpandRow(ULONG, LPBYTE, ULONG, ULONG, LPSRowSet* lppRows, ULONG* lpulMoreRows) override {
    if (lppRows) *lppRows = nullptr;
    if (lpulMoreRows) *lpulMoreRows = 0;
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT CollapseRow(ULONG, LPBYTE, ULONG, ULONG* lpulRowCount) override {
    if (lpulRowCount) *lpulRowCount = 0;
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT WaitForCompletion(ULONG, ULONG, ULONG* lpulTableStatus) override {
    if (lpulTableStatus) *lpulTableStatus = TBLSTAT_COMPLETE;
    return S_OK;
  }
  HRESULT GetCollapseState(ULONG, ULONG, LPBYTE, ULONG* lpcb, LPBYTE* lppb) override {
    if (lpcb) *lpcb = 0;
    if (lppb) *lppb = nullptr;
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT SetCollapseState(ULONG, ULONG, LPBYTE, BOOKMARK* lpbk) override {
    if (lpbk) *lpbk = BOOKMARK_BEGINNING;
    return MAPI_E_NO_SUPPORT;
  }

  // Called by the data under its lock.
  void RowRemoving(const RowRec* row, bool keepForModify, std::vector<PendingNotice>& notices);
  void RowPlaced(const RowPtr& row, std::vector<PendingNotice>& notices);
  void DataCleared(std::vector<PendingNotice>& notices);
  bool HasSinks() const { return !sinks_.Empty(); }
  void Deliver(PendingNotice& n);

 private:
  // pos indexes visible_. moved is set once the row the bookmark stood on has left the view, and
  // ResolveOrigin reports it as MAPI_W_POSITION_CHANGED.
  struct Mark {
    size_t pos;
    bool moved = false;
  };
  bool Less(const RowRec& a, const RowRec& b) const;
  bool Visible(const RowRec& r) const;
  void Rebuild();
  size_t ResolveOrigin(BOOKMARK bk, HRESULT* hr);
  SCODE Project(const RowRec& r, LPALLOCATEMORE more, LPVOID parent, LPSPropValue dst) const;
  SCODE ProjectInto(const RowRec& r, LPSPropValue* out, ULONG* count) const;
  PendingNotice MakeNotice(ULONG event, const RowRec& row, size_t posInView);

  ComPtr<TableDataImpl> data_;
  std::vector<ULONG> columns_;
  std::vector<SSortOrder> sort_;
  LPSRestriction restriction_ = nullptr;  // own buffer (MAPIAllocateBuffer)
  std::vector<RowPtr> visible_;
  // Ranges over 0..visible_.size(); the size itself means past the last row.
  size_t pos_ = 0;
  std::map<BOOKMARK, Mark> marks_;
  // Starts above the predefined BOOKMARK_BEGINNING, BOOKMARK_CURRENT and BOOKMARK_END values.
  // Numbers only grow, so a freed bookmark is never handed out again.
  BOOKMARK nextMark_ = 3;
  // The row being modified: where the cursor and bookmarks stood on it, so they follow it.
  bool wasVisible_ = false;
  bool cursorOnModified_ = false;
  std::vector<BOOKMARK> marksOnModified_;
  mapi::AdviseSinkList sinks_;
  CALLERRELEASE* release_;
  ULONG_PTR callerData_;
  std::atomic<ULONG> refs_{0};
};

// A single mutex guards the rows, the index, the list of views and every view's cursor, bookmarks
// and visible rows. Changes collect notices under it and deliver them after it is released.
class TableDataImpl final : public ComObject<ITableData> {
 public:
  TableDataImpl(Allocators a, ULONG type, ULONG indexTag, std::vector<ULONG> columns)
      : alloc_(a), type_(type), indexTag_(indexTag), columns_(std::move(columns)) {}

  // Categorized sort orders are rejected. The view starts with the data's columns and registers
  // itself with the data in its constructor.
  HRESULT HrGetView(LPSSortOrderSet lpSSortOrderSet, CALLERRELEASE* lpfCallerRelease, ULONG_PTR ulCallerData,
                    LPMAPITABLE* lppMAPITable) override {
    if (!lppMAPITable) return MAPI_E_INVALID_PARAMETER;
    *lppMAPITable = nullptr;
    std::vector<SSortOrder> sort;
    if (lpSSortOrderSet) {
      if (FBadSortOrderSet(lpSSortOrderSet)) return MAPI_E_INVALID_PARAMETER;
      if (lpSSortOrderSet->cCategories) return MAPI_E_TOO_COMPLEX;
      sort.assign(lpSSortOrderSet->aSort, lpSSortOrderSet->aSort + lpSSortOrderSet->cSorts);
    }
    ComPtr<TableView> view(
        new TableView(ComPtr<TableDataImpl>(this), columns_, std::move(sort), lpfCallerRelease, ulCallerData));
    *lppMAPITable = view.Detach();
    return S_OK;
  }

  // Adds the row at the end, or replaces the values of the row with the same index value in place.
  HRESULT HrModifyRow(LPSRow lpSRow) override {
    if (!lpSRow) return MAPI_E_INVALID_PARAMETER;
    return ModifyRows(lpSRow, 1, nullptr);
  }

  // The key includes the full tag, so the value must carry the index column's exact tag to be
  // found.
  HRESULT HrDeleteRow(LPSPropValue lpSPropValue) override {
    if (!lpSPropValue) return MAPI_E_INVALID_PARAMETER;
    std::vector<PendingNotice> notices;
    {
      std::lock_guard lock(mutex_);
      auto it = index_.find(KeyOf(*lpSPropValue));
      if (it == index_.end()) return MAPI_E_NOT_FOUND;
      RemoveLocked(it->second, notices);
    }
    Deliver(notices);
    return S_OK;
  }

  // The row number is the row's position in data order, found by a linear search.
  HRESULT HrQueryRow(LPSPropValue lpsPropValue, LPSRow* lppSRow, ULONG* lpuliRow) override {
    if (!lpsPropValue || !lppSRow) return MAPI_E_INVALID_PARAMETER;
    *lppSRow = nullptr;
    std::lock_guard lock(mutex_);
    auto it = index_.find(KeyOf(*lpsPropValue));
    if (it == index_.end()) return MAPI_E_NOT_FOUND;
    if (lpuliRow) {
      auto pos = std::find(rows_.begin(), rows_.end(), it->second);
      *lpuliRow = static_cast<ULONG>(pos - rows_.begin());
    }
    return CopyRow(*it->second, lppSRow);
  }

  HRESULT HrEnumRow(ULONG ulRowNumber, LPSRow* lppSRow) override {
    if (!lppSRow) return MAPI_E_INVALID_PARAMETER;
    *lppSRow = nullptr;
    std::lock_guard lock(mutex_);
    // A number past the end gives S_OK with a null row.
    if (ulRowNumber >= rows_.size()) return S_OK;
    return CopyRow(*rows_[ulRowNumber], lppSRow);
  }

  // Re-places the row in every view as a modification, so each view re-checks its restriction and
  // sort order. Views with sinks get TABLE_ROW_MODIFIED for it, even though the values are the
  // same.
  HRESULT HrNotify(ULONG, ULONG cValues, LPSPropValue lpSPropValue) override {
    if (!lpSPropValue) return MAPI_E_INVALID_PARAMETER;
    const SPropValue* key = mapi::FindProp(lpSPropValue, cValues, indexTag_);
    if (!key) return MAPI_E_INVALID_PARAMETER;
    std::vector<PendingNotice> notices;
    {
      std::lock_guard lock(mutex_);
      auto it = index_.find(KeyOf(*key));
      if (it == index_.end()) return MAPI_E_NOT_FOUND;
      RowPtr row = it->second;
      for (TableView* v : views_) {
        v->RowRemoving(row.get(), true, notices);
        v->RowPlaced(row, notices);
      }
    }
    Deliver(notices);
    return S_OK;
  }

  HRESULT HrInsertRow(ULONG uliRow, LPSRow lpSRow) override {
    if (!lpSRow) return MAPI_E_INVALID_PARAMETER;
    {
      std::lock_guard lock(mutex_);
      const SPropValue* key = mapi::FindProp(lpSRow->lpProps, lpSRow->cValues, indexTag_);
      if (!key || PROP_TYPE(key->ulPropTag) != PROP_TYPE(indexTag_)) return MAPI_E_INVALID_PARAMETER;
      // An existing index value is rejected here; HrModifyRow would replace it instead.
      if (index_.count(KeyOf(*key))) return MAPI_E_INVALID_PARAMETER;
      if (uliRow > rows_.size()) uliRow = static_cast<ULONG>(rows_.size());
    }
    return ModifyRows(lpSRow, 1, &uliRow);
  }

  // Rows are applied in order. A row without a usable index value, or a failed copy, stops the
  // batch. Rows already applied stay, and their notices still go out.
  HRESULT HrModifyRows(ULONG ulFlags, LPSRowSet lpSRowSet) override {
    if (ulFlags) return MAPI_E_UNKNOWN_FLAGS;
    if (!lpSRowSet) return MAPI_E_INVALID_PARAMETER;
    return ModifyRows(lpSRowSet->aRow, lpSRowSet->cRows, nullptr);
  }

  HRESULT HrDeleteRows(ULONG ulFlags, LPSRowSet lprowsetToDelete, ULONG* cRowsDeleted) override {
    if (ulFlags & ~TAD_ALL_ROWS) return MAPI_E_UNKNOWN_FLAGS;
    if (cRowsDeleted) *cRowsDeleted = 0;
    std::vector<PendingNotice> notices;
    ULONG deleted = 0;
    {
      std::lock_guard lock(mutex_);
      // TAD_ALL_ROWS ignores the row set. Each view is emptied and gets one TABLE_CHANGED notice
      // instead of one per row.
      if (ulFlags & TAD_ALL_ROWS) {
        deleted = static_cast<ULONG>(rows_.size());
        index_.clear();
        for (TableView* v : views_) v->DataCleared(notices);
        rows_.clear();
      } else {
        if (!lprowsetToDelete) return MAPI_E_INVALID_PARAMETER;
        for (ULONG i = 0; i < lprowsetToDelete->cRows; ++i) {
          const SRow& r = lprowsetToDelete->aRow[i];
          const SPropValue* key = mapi::FindProp(r.lpProps, r.cValues, indexTag_);
          // Rows without the index column, or with an unknown index value, are skipped and not
          // counted.
          if (!key) continue;
          auto it = index_.find(KeyOf(*key));
          if (it == index_.end()) continue;
          RemoveLocked(it->second, notices);
          ++deleted;
        }
      }
    }
    Deliver(notices);
    if (cRowsDeleted) *cRowsDeleted = deleted;
    return S_OK;
  }

  // For views.
  std::mutex& Mutex() { return mutex_; }
  const std::vector<RowPtr>& Rows() const { return rows_; }
  const Allocators& Alloc() const { return alloc_; }
  ULONG Type() const { return type_; }
  ULONG IndexTag() const { return indexTag_; }
  const std::vector<ULONG>& Columns() const { return columns_; }
  void Attach(TableView* v) { views_.push_back(v); }
  void Detach(TableView* v) { views_.erase(std::remove(views_.begin(), views_.end(), v), views_.end()); }

 private:
  // The SRow and its values share one allocation from the table's allocators, so a single free
  // releases both.
  SCODE CopyRow(const RowRec& r, LPSRow* out) {
    void* p = nullptr;
    SCODE sc = alloc_.allocate(sizeof(SRow), &p);
    if (sc != S_OK) return sc;
    auto* row = static_cast<LPSRow>(p);
    row->ulAdrEntryPad = 0;
    row->cValues = r.cValues;
    row->lpProps = nullptr;
    void* vals = nullptr;
    sc = alloc_.more(static_cast<ULONG>(sizeof(SPropValue) * (r.cValues ? r.cValues : 1)), p, &vals);
    for (ULONG i = 0; sc == S_OK && i < r.cValues; ++i)
      sc = PropCopyMore(&static_cast<LPSPropValue>(vals)[i], &r.props[i], alloc_.more, p);
    if (sc != S_OK) {
      alloc_.free(p);
      return sc;
    }
    row->lpProps = static_cast<LPSPropValue>(vals);
    *out = row;
    return S_OK;
  }

  // Views are told first, while the row is still listed and still has the values it was sorted by.
  // The row is kept in pendingDeleted_, so its values are freed only after the lock is released
  // and the notices have gone out.
  void RemoveLocked(RowPtr keep, std::vector<PendingNotice>& notices) {
    RowRec* r = keep.get();
    for (TableView* v : views_) v->RowRemoving(r, false, notices);
    // The lookup cannot fail, because every row in the index holds the index column.
    index_.erase(KeyOf(*mapi::FindProp(r->props, r->cValues, indexTag_)));
    rows_.erase(std::remove(rows_.begin(), rows_.end(), keep), rows_.end());
    pendingDeleted_.push_back(keep);
  }

  // For each row, the index value's type is checked and the values are copied with the table's
  // allocator. A known index value then has its values replaced in place; an unknown one becomes a
  // new row. insertAt is set only by HrInsertRow.
  HRESULT ModifyRows(const SRow* rows, ULONG count, const ULONG* insertAt) {
    std::vector<PendingNotice> notices;
    HRESULT result = S_OK;
    {
      std::lock_guard lock(mutex_);
      for (ULONG i = 0; i < count; ++i) {
        const SRow& in = rows[i];
        const SPropValue* key = mapi::FindProp(in.lpProps, in.cValues, indexTag_);
        if (!key || PROP_TYPE(key->ulPropTag) != PROP_TYPE(indexTag_)) {
          result = MAPI_E_INVALID_PARAMETER;
          break;
        }
        LPSPropValue copy = nullptr;
        SCODE sc = CopyValues(alloc_, in.lpProps, in.cValues, &copy);
        if (sc != S_OK) {
          result = sc;
          break;
        }
        std::string k = KeyOf(*key);
        auto it = index_.find(k);
        RowPtr row;
        if (it != index_.end()) {
          row = it->second;
          // Views must find the row before its old values are freed, because their search compares
          // the values it is sorted by.
          for (TableView* v : views_) v->RowRemoving(row.get(), true, notices);
          alloc_.free(row->props);
          row->props = copy;
          row->cValues = in.cValues;
        } else {
          row = std::make_shared<RowRec>();
          row->props = copy;
          row->cValues = in.cValues;
          row->free = alloc_.free;
          size_t at = insertAt ? std::min<size_t>(*insertAt, rows_.size()) : rows_.size();
          // Examples: inserting at 1 between seqs 1 and 2 gives 1.5; appending after seq 3 gives
          // 4; the first row of an empty table gets 1.
          double before = at > 0 ? rows_[at - 1]->seq : 0;
          row->seq = at < rows_.size() ? (before + rows_[at]->seq) / 2 : before + 1;
          rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(at), row);
          index_.emplace(std::move(k), row);
        }
        for (TableView* v : views_) v->RowPlaced(row, notices);
      }
    }
    Deliver(notices);
    return result;
  }

  // Deleted rows are taken out under the lock and held in `deleted` until this returns, after the
  // sinks have run. Inside a deferral, the notices move to the thread's list and their buffers are
  // freed when they are delivered later.
  void Deliver(std::vector<PendingNotice>& notices) {
    std::vector<RowPtr> deleted;
    {
      std::lock_guard lock(mutex_);
      deleted.swap(pendingDeleted_);
    }
    if (t_deferDepth > 0) {
      for (auto& n : notices) t_deferred.push_back(std::move(n));
      notices.clear();
      return;
    }
    for (auto& n : notices)
      if (n.view) n.view->Deliver(n);
    for (auto& n : notices) MAPIFreeBuffer(n.buffer);
  }

  Allocators alloc_;
  ULONG type_;
  ULONG indexTag_;
  std::vector<ULONG> columns_;
  std::mutex mutex_;
  std::vector<RowPtr> rows_;
  std::unordered_map<std::string, RowPtr> index_;
  std::vector<TableView*> views_;
  std::vector<RowPtr> pendingDeleted_;
};

// ---------------------------------------------------------------------------------------------

TableView::TableView(ComPtr<TableDataImpl> data, std::vector<ULONG> columns, std::vector<SSortOrder> sort,
                     CALLERRELEASE* release, ULONG_PTR callerData)
    : data_(std::move(data)), columns_(std::move(columns)), sort_(std::move(sort)), release_(release),
      callerData_(callerData) {
  std::lock_guard lock(data_->Mutex());
  Rebuild();
  data_->Attach(this);
}

// The view detaches first, so the data stops calling it; a change racing with this finds the count
// at 0 in TryRef. The caller's release callback runs last, while the data is still referenced.
TableView::~TableView() {
  {
    std::lock_guard lock(data_->Mutex());
    data_->Detach(this);
  }
  sinks_.Clear();
  MAPIFreeBuffer(restriction_);
  if (release_) release_(callerData_, data_.get(), this);
}

// Sort keys are compared in turn, and ties fall back to data order, so the order is total and
// equal rows keep their data order.
bool TableView::Less(const RowRec& a, const RowRec& b) const {
  for (const SSortOrder& s : sort_) {
    const SPropValue* va = mapi::FindProp(a.props, a.cValues, s.ulPropTag);
    const SPropValue* vb = mapi::FindProp(b.props, b.cValues, s.ulPropTag);
    int c;
    if (!va || !vb) {
      // A missing value sorts first. For example, a missing and b present gives 0 - 1 = -1.
      // Descending order flips this too.
      c = (va != nullptr) - (vb != nullptr);  // missing values first
    } else {
      c = mapi::CompareValues(*va, *vb);
    }
    if (s.ulOrder == TABLE_SORT_DESCEND) c = -c;
    if (c) return c < 0;
  }
  return a.seq < b.seq;
}

bool TableView::Visible(const RowRec& r) const {
  return !restriction_ || mapi::EvalRestriction(restriction_, r.props, r.cValues);
}

// Also resets the cursor to 0 and drops every bookmark. A bookmark made before SortTable or
// Restrict then gives MAPI_E_INVALID_BOOKMARK.
void TableView::Rebuild() {
  visible_.clear();
  for (const RowPtr& r : data_->Rows())
    if (Visible(*r)) visible_.push_back(r);
  std::stable_sort(visible_.begin(), visible_.end(), [&](const RowPtr& a, const RowPtr& b) { return Less(*a, *b); });
  pos_ = 0;
  marks_.clear();
}

void TableView::RowRemoving(const RowRec* row, bool keepForModify, std::vector<PendingNotice>& notices) {
  wasVisible_ = false;
  cursorOnModified_ = false;
  marksOnModified_.clear();
  // The row still has the values it was placed by, so its place can be searched for.
  auto it = std::lower_bound(visible_.begin(), visible_.end(), row,
                             [&](const RowPtr& a, const RowRec* b) { return Less(*a, *b); });
  if (it == visible_.end() || it->get() != row)  // ties in data order (rows inserted at one spot)
    it = std::find_if(visible_.begin(), visible_.end(), [&](const RowPtr& p) { return p.get() == row; });
  if (it == visible_.end()) return;
  size_t at = static_cast<size_t>(it - visible_.begin());
  wasVisible_ = true;
  // A cursor after the row moves back one. A cursor on a deleted row stays at the same index,
  // which now holds the row that followed.
  if (keepForModify && pos_ == at) cursorOnModified_ = true;
  if (pos_ > at) --pos_;
  for (auto& [bk, m] : marks_) {
    if (m.pos == at) {
      if (keepForModify) {
        marksOnModified_.push_back(bk);
      } else {
        m.moved = true;  // now stands on the row that followed
      }
    } else if (m.pos > at) {
      --m.pos;
    }
  }
  // Only a delete sends a notice here; for a modify, RowPlaced decides between modified, added and
  // deleted.
  if (!keepForModify && HasSinks()) notices.push_back(MakeNotice(TABLE_ROW_DELETED, *row, at));
  visible_.erase(it);
}

// Uses the state left by RowRemoving on this view. For example, in [A,B,C] with the cursor on B,
// if B now sorts last, B is removed at 1 and placed at 2, and the cursor follows it to 2. If the
// cursor was on C instead, it drops to 1 and stays on C.
void TableView::RowPlaced(const RowPtr& row, std::vector<PendingNotice>& notices) {
  bool was = wasVisible_;
  wasVisible_ = false;
  if (!Visible(*row)) {
    // A modified row that no longer passes the restriction leaves the view. The position is not
    // used for deletions, so 0 is passed.
    if (was && HasSinks()) notices.push_back(MakeNotice(TABLE_ROW_DELETED, *row, 0));
    // Bookmarks that stood on the row now point at the row that followed it, and are flagged as
    // moved.
    for (BOOKMARK bk : marksOnModified_) marks_[bk].moved = true;
    cursorOnModified_ = false;
    marksOnModified_.clear();
    return;
  }
  auto it = std::upper_bound(visible_.begin(), visible_.end(), row,
                             [&](const RowPtr& a, const RowPtr& b) { return Less(*a, *b); });
  size_t at = static_cast<size_t>(it - visible_.begin());
  visible_.insert(it, row);
  // The cursor and bookmarks keep their rows: a row placed at or before them pushes them on.
  if (cursorOnModified_) {
    pos_ = at;
  } else if (pos_ >= at) {
    ++pos_;
  }
  for (auto& [bk, m] : marks_) {
    if (std::find(marksOnModified_.begin(), marksOnModified_.end(), bk) != marksOnModified_.end()) {
      m.pos = at;
    } else if (m.pos >= at) {
      ++m.pos;
    }
  }
  cursorOnModified_ = false;
  marksOnModified_.clear();
  // The notice is TABLE_ROW_MODIFIED if the row was shown before the change, otherwise
  // TABLE_ROW_ADDED.
  if (HasSinks()) notices.push_back(MakeNotice(was ? TABLE_ROW_MODIFIED : TABLE_ROW_ADDED, *row, at));
}

// Every bookmark is moved to 0 and flagged. The single TABLE_CHANGED notice carries no row values
// or index values.
void TableView::DataCleared(std::vector<PendingNotice>& notices) {
  visible_.clear();
  pos_ = 0;
  for (auto& [bk, m] : marks_) m = Mark{0, true};
  if (HasSinks()) {
    PendingNotice n;
    n.view = TryRef();
    n.event = TABLE_CHANGED;
    notices.push_back(std::move(n));
  }
}

// dst must have one entry per column. PR_NULL columns stay PR_NULL. A property the row lacks
// becomes a PT_ERROR value with MAPI_E_NOT_FOUND under the same property ID.
SCODE TableView::Project(const RowRec& r, LPALLOCATEMORE more, LPVOID parent, LPSPropValue dst) const {
  for (size_t i = 0; i < columns_.size(); ++i) {
    ULONG col = columns_[i];
    SPropValue& out = dst[i];
    if (col == PR_NULL) {
      out.ulPropTag = PR_NULL;
      out.dwAlignPad = 0;
      out.Value.li.QuadPart = 0;
      continue;
    }
    const SPropValue* v = mapi::FindProp(r.props, r.cValues, col);
    if (!v) {
      out.ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(col));
      out.dwAlignPad = 0;
      out.Value.li.QuadPart = 0;
      out.Value.err = MAPI_E_NOT_FOUND;
      continue;
    }
    // The column's type decides: narrow and wide text convert into each other.
    SCODE sc = mapi::CopyValueAs(*v, col, 0, more, parent, &out);
    if (FAILED(sc)) return sc;
  }
  return S_OK;
}

// An empty column set still allocates one entry but reports a count of 0. On failure the buffer is
// freed and both outputs stay empty.
SCODE TableView::ProjectInto(const RowRec& r, LPSPropValue* out, ULONG* count) const {
  const Allocators& a = data_->Alloc();
  *out = nullptr;
  *count = 0;
  void* p = nullptr;
  SCODE sc = a.allocate(static_cast<ULONG>(sizeof(SPropValue) * (columns_.empty() ? 1 : columns_.size())), &p);
  if (sc != S_OK) return sc;
  sc = Project(r, a.more, p, static_cast<LPSPropValue>(p));
  if (sc != S_OK) {
    a.free(p);
    return sc;
  }
  *out = static_cast<LPSPropValue>(p);
  *count = static_cast<ULONG>(columns_.size());
  return S_OK;
}

// buffer[0] takes the row's index value. buffer[1] takes the index value of the row now before it
// in the view, which stays PR_NULL at the top or for a deletion. If allocation fails, the notice
// still goes out, with PR_NULL values and no row.
PendingNotice TableView::MakeNotice(ULONG event, const RowRec& row, size_t posInView) {
  PendingNotice n;
  // A view whose last reference is gone waits in its destructor for the lock the caller holds.
  n.view = TryRef();
  if (!n.view) return n;
  n.event = event;
  void* p = nullptr;
  if (MAPIAllocateBuffer(sizeof(SPropValue) * 2, &p) != S_OK) return n;
  auto* vals = static_cast<LPSPropValue>(p);
  std::memset(vals, 0, sizeof(SPropValue) * 2);
  vals[0].ulPropTag = PR_NULL;
  vals[1].ulPropTag = PR_NULL;
  if (const SPropValue* key = mapi::FindProp(row.props, row.cValues, data_->IndexTag()))
    PropCopyMore(&vals[0], const_cast<SPropValue*>(key), MAPIAllocateMore, p);
  // For added and modified rows, posInView is the row's new position, so the row before it is its
  // new neighbour.
  if (event != TABLE_ROW_DELETED && posInView > 0) {
    const RowRec& prior = *visible_[posInView - 1];
    if (const SPropValue* key = mapi::FindProp(prior.props, prior.cValues, data_->IndexTag()))
      PropCopyMore(&vals[1], const_cast<SPropValue*>(key), MAPIAllocateMore, p);
  }
  if (event != TABLE_ROW_DELETED && !columns_.empty()) {
    void* rowVals = nullptr;
    if (MAPIAllocateMore(static_cast<ULONG>(sizeof(SPropValue) * columns_.size()), p, &rowVals) == S_OK &&
        Project(row, MAPIAllocateMore, p, static_cast<LPSPropValue>(rowVals)) == S_OK) {
      n.rowValues = static_cast<LPSPropValue>(rowVals);
      n.cRowValues = static_cast<ULONG>(columns_.size());
    }
  }
  n.buffer = vals;
  return n;
}

// Each notice becomes one fnevTableModified notification. Without a buffer, the index and prior
// values stay PR_NULL.
void TableView::Deliver(PendingNotice& n) {
  NOTIFICATION note{};
  note.ulEventType = fnevTableModified;
  note.info.tab.ulTableEvent = n.event;
  note.info.tab.hResult = S_OK;
  note.info.tab.propIndex.ulPropTag = PR_NULL;
  note.info.tab.propPrior.ulPropTag = PR_NULL;
  if (n.buffer) {
    note.info.tab.propIndex = n.buffer[0];
    note.info.tab.propPrior = n.buffer[1];
  }
  note.info.tab.row.cValues = n.cRowValues;
  note.info.tab.row.lpProps = n.rowValues;
  sinks_.Notify(&note, 1);
}

// A bookmark's position is clamped to the current row count. A moved bookmark still resolves, but
// its warning becomes the result of SeekRow or FindRow.
size_t TableView::ResolveOrigin(BOOKMARK bk, HRESULT* hr) {
  *hr = S_OK;
  switch (bk) {
    case BOOKMARK_BEGINNING: return 0;
    case BOOKMARK_CURRENT: return pos_;
    case BOOKMARK_END: return visible_.size();
    default: {
      auto it = marks_.find(bk);
      if (it == marks_.end()) {
        *hr = MAPI_E_INVALID_BOOKMARK;
        return 0;
      }
      if (it->second.moved) *hr = MAPI_W_POSITION_CHANGED;
      return std::min(it->second.pos, visible_.size());
    }
  }
}

// The sink list is used without the data's lock.
HRESULT TableView::Advise(ULONG ulEventMask, LPMAPIADVISESINK lpAdviseSink, ULONG* lpulConnection) {
  if (!lpAdviseSink || !lpulConnection) return MAPI_E_INVALID_PARAMETER;
  *lpulConnection = sinks_.Add(ulEventMask, lpAdviseSink);
  return S_OK;
}

HRESULT TableView::Unadvise(ULONG ulConnection) { return sinks_.Remove(ulConnection); }

// Rows are always complete; the type is the one given to CreateTable.
HRESULT TableView::GetStatus(ULONG* lpulTableStatus, ULONG* lpulTableType) {
  if (!lpulTableStatus || !lpulTableType) return MAPI_E_INVALID_PARAMETER;
  *lpulTableStatus = TBLSTAT_COMPLETE;
  *lpulTableType = data_->Type();
  return S_OK;
}

// TBL_ASYNC and TBL_BATCH are accepted, but the change takes effect at once. It applies to later
// QueryRows calls and notices and does not re-sort the rows.
HRESULT TableView::SetColumns(LPSPropTagArray lpPropTagArray, ULONG ulFlags) {
  if (ulFlags & ~(TBL_ASYNC | TBL_BATCH)) return MAPI_E_UNKNOWN_FLAGS;
  if (!lpPropTagArray || FBadColumnSet(lpPropTagArray)) return MAPI_E_INVALID_PARAMETER;
  std::lock_guard lock(data_->Mutex());
  columns_.assign(lpPropTagArray->aulPropTag, lpPropTagArray->aulPropTag + lpPropTagArray->cValues);
  return S_OK;
}

HRESULT TableView::QueryColumns(ULONG ulFlags, LPSPropTagArray* lppCols) {
  if (ulFlags & ~TBL_ALL_COLUMNS) return MAPI_E_UNKNOWN_FLAGS;
  if (!lppCols) return MAPI_E_INVALID_PARAMETER;
  *lppCols = nullptr;
  std::lock_guard lock(data_->Mutex());
  std::vector<ULONG> tags = columns_;
  // The list is the data's columns, this view's columns and every tag held by any row, with
  // error-typed tags left out.
  if (ulFlags & TBL_ALL_COLUMNS) {
    tags.clear();
    auto add = [&](ULONG t) {
      if (PROP_TYPE(t) != PT_ERROR) mapi::AddColumn(tags, t);
    };
    for (ULONG t : data_->Columns()) add(t);
    for (ULONG t : columns_) add(t);
    for (const RowPtr& r : data_->Rows())
      for (ULONG i = 0; i < r->cValues; ++i) add(r->props[i].ulPropTag);
  }
  void* p = nullptr;
  SCODE sc = MAPIAllocateBuffer(static_cast<ULONG>(CbNewSPropTagArray(tags.size())), &p);
  if (sc != S_OK) return sc;
  auto* out = static_cast<LPSPropTagArray>(p);
  out->cValues = static_cast<ULONG>(tags.size());
  std::copy(tags.begin(), tags.end(), out->aulPropTag);
  *lppCols = out;
  return S_OK;
}

HRESULT TableView::GetRowCount(ULONG ulFlags, ULONG* lpulCount) {
  if (ulFlags) return MAPI_E_UNKNOWN_FLAGS;
  if (!lpulCount) return MAPI_E_INVALID_PARAMETER;
  std::lock_guard lock(data_->Mutex());
  *lpulCount = static_cast<ULONG>(visible_.size());
  return S_OK;
}

// The target is clamped to the rows, and *lplRowsSought reports the distance actually moved. For
// example, with 5 rows, the cursor at 3 and a count of +4, the target 7 clamps to 5 and 2 is
// reported.
HRESULT TableView::SeekRow(BOOKMARK bkOrigin, LONG lRowCount, LONG* lplRowsSought) {
  std::lock_guard lock(data_->Mutex());
  HRESULT hr;
  size_t origin = ResolveOrigin(bkOrigin, &hr);
  if (FAILED(hr)) return hr;
  long long target = static_cast<long long>(origin) + lRowCount;
  target = std::clamp<long long>(target, 0, static_cast<long long>(visible_.size()));
  pos_ = static_cast<size_t>(target);
  if (lplRowsSought) *lplRowsSought = static_cast<LONG>(target - static_cast<long long>(origin));
  return hr;
}

// For example, 1/3 of 10 rows lands on row 3. A fraction of 1 or more goes past the end. The
// product is taken in 64 bits so it cannot overflow.
HRESULT TableView::SeekRowApprox(ULONG ulNumerator, ULONG ulDenominator) {
  if (ulDenominator == 0) return MAPI_E_INVALID_PARAMETER;
  std::lock_guard lock(data_->Mutex());
  if (ulNumerator >= ulDenominator) {
    pos_ = visible_.size();
  } else {
    pos_ = static_cast<size_t>(static_cast<unsigned long long>(visible_.size()) * ulNumerator / ulDenominator);
  }
  return S_OK;
}

// The numerator is the row index itself; an empty view reports a denominator of 1.
HRESULT TableView::QueryPosition(ULONG* lpulRow, ULONG* lpulNumerator, ULONG* lpulDenominator) {
  if (!lpulRow || !lpulNumerator || !lpulDenominator) return MAPI_E_INVALID_PARAMETER;
  std::lock_guard lock(data_->Mutex());
  *lpulRow = static_cast<ULONG>(pos_);
  *lpulNumerator = static_cast<ULONG>(pos_);
  *lpulDenominator = visible_.empty() ? 1 : static_cast<ULONG>(visible_.size());
  return S_OK;
}

HRESULT TableView::FindRow(LPSRestriction lpRestriction, BOOKMARK bkOrigin, ULONG ulFlags) {
  if (ulFlags & ~DIR_BACKWARD) return MAPI_E_UNKNOWN_FLAGS;
  if (!lpRestriction || FBadRestriction(lpRestriction)) return MAPI_E_INVALID_PARAMETER;
  std::lock_guard lock(data_->Mutex());
  HRESULT hr;
  size_t origin = ResolveOrigin(bkOrigin, &hr);
  if (FAILED(hr)) return hr;
  auto matches = [&](size_t i) {
    const RowRec& r = *visible_[i];
    return mapi::EvalRestriction(lpRestriction, r.props, r.cValues);
  };
  if (ulFlags & DIR_BACKWARD) {
    // A backward search includes the origin row. From BOOKMARK_END it starts at the last row. If
    // nothing matches, the cursor stays where it was.
    for (size_t i = std::min(origin + 1, visible_.size()); i-- > 0;) {
      if (matches(i)) {
        pos_ = i;
        return hr;
      }
    }
  } else {
    for (size_t i = origin; i < visible_.size(); ++i) {
      if (matches(i)) {
        pos_ = i;
        return hr;
      }
    }
  }
  return MAPI_E_NOT_FOUND;
}

// The restriction is copied before the lock is taken. A null restriction shows every row again.
// Rebuild resets the cursor and drops every bookmark.
HRESULT TableView::Restrict(LPSRestriction lpRestriction, ULONG ulFlags) {
  if (ulFlags & ~(TBL_ASYNC | TBL_BATCH)) return MAPI_E_UNKNOWN_FLAGS;
  if (lpRestriction && FBadRestriction(lpRestriction)) return MAPI_E_INVALID_PARAMETER;
  LPSRestriction copy = nullptr;
  if (lpRestriction) {
    SCODE sc = mapi::DupRestriction(lpRestriction, &copy);
    if (sc != S_OK) return sc;
  }
  std::lock_guard lock(data_->Mutex());
  MAPIFreeBuffer(restriction_);
  restriction_ = copy;
  Rebuild();
  return S_OK;
}

HRESULT TableView::CreateBookmark(BOOKMARK* lpbkPosition) {
  if (!lpbkPosition) return MAPI_E_INVALID_PARAMETER;
  std::lock_guard lock(data_->Mutex());
  BOOKMARK bk = nextMark_++;
  marks_[bk] = Mark{pos_, false};
  *lpbkPosition = bk;
  return S_OK;
}

HRESULT TableView::FreeBookmark(BOOKMARK bkPosition) {
  // The predefined bookmarks need no freeing, so freeing them succeeds.
  if (bkPosition <= BOOKMARK_END) return S_OK;
  std::lock_guard lock(data_->Mutex());
  return marks_.erase(bkPosition) ? S_OK : MAPI_E_INVALID_BOOKMARK;
}

HRESULT TableView::SortTable(LPSSortOrderSet lpSortCriteria, ULONG ulFlags) {
  if (ulFlags & ~(TBL_ASYNC | TBL_BATCH)) return MAPI_E_UNKNOWN_FLAGS;
  if (!lpSortCriteria || FBadSortOrderSet(lpSortCriteria)) return MAPI_E_INVALID_PARAMETER;
  if (lpSortCriteria->cCategories) return MAPI_E_TOO_COMPLEX;  // table data has no categories
  std::lock_guard lock(data_->Mutex());
  sort_.assign(lpSortCriteria->aSort, lpSortCriteria->aSort + lpSortCriteria->cSorts);
  Rebuild();
  return S_OK;
}

HRESULT TableView::QuerySortOrder(LPSSortOrderSet* lppSortCriteria) {
  if (!lppSortCriteria) return MAPI_E_INVALID_PARAMETER;
  *lppSortCriteria = nullptr;
  std::lock_guard lock(data_->Mutex());
  void* p = nullptr;
  SCODE sc = MAPIAllocateBuffer(static_cast<ULONG>(CbNewSSortOrderSet(sort_.size())), &p);
  if (sc != S_OK) return sc;
  auto* out = static_cast<LPSSortOrderSet>(p);
  out->cSorts = static_cast<ULONG>(sort_.size());
  out->cCategories = 0;
  out->cExpanded = 0;
  std::copy(sort_.begin(), sort_.end(), out->aSort);
  *lppSortCriteria = out;
  return S_OK;
}

// A negative count reads the rows before the cursor, in view order. For example, with the cursor
// at 5 and a count of -3, rows 2..4 are returned and the cursor moves to 2. A positive count
// leaves the cursor after the last row read.
HRESULT TableView::QueryRows(LONG lRowCount, ULONG ulFlags, LPSRowSet* lppRows) {
  if (ulFlags & ~TBL_NOADVANCE) return MAPI_E_UNKNOWN_FLAGS;
  if (!lppRows) return MAPI_E_INVALID_PARAMETER;
  *lppRows = nullptr;
  std::lock_guard lock(data_->Mutex());
  size_t first, last;
  if (lRowCount >= 0) {
    first = pos_;
    last = std::min(visible_.size(), pos_ + static_cast<size_t>(lRowCount));
  } else {
    // Negating in 64 bits keeps LONG_MIN from overflowing.
    size_t back = static_cast<size_t>(-static_cast<long long>(lRowCount));
    last = pos_;
    first = pos_ > back ? pos_ - back : 0;
  }
  const Allocators& a = data_->Alloc();
  void* p = nullptr;
  // An empty range still allocates the row set's header, with cRows 0.
  SCODE sc = a.allocate(static_cast<ULONG>(CbNewSRowSet(last - first)), &p);
  if (sc != S_OK) return sc;
  auto* rows = static_cast<LPSRowSet>(p);
  rows->cRows = 0;
  for (size_t i = first; i < last; ++i) {
    SRow& out = rows->aRow[rows->cRows];
    out.ulAdrEntryPad = 0;
    sc = ProjectInto(*visible_[i], &out.lpProps, &out.cValues);
    if (sc != S_OK) {
      FreeProws(rows);
      return sc;
    }
    ++rows->cRows;
  }
  if (!(ulFlags & TBL_NOADVANCE)) pos_ = lRowCount >= 0 ? last : first;
  *lppRows = rows;
  return S_OK;
}

}  // namespace

// Only IID_IMAPITableData is offered. The index column must be single-valued and have a concrete
// type, and the table type must be at most TBLTYPE_DYNAMIC. The unnamed pointer parameter is not
// used.
SCODE CreateTable(LPCIID lpInterface, LPALLOCATEBUFFER lpAllocateBuffer, LPALLOCATEMORE lpAllocateMore,
                  LPFREEBUFFER lpFreeBuffer, LPVOID, ULONG ulTableType, ULONG ulPropTagIndexColumn,
                  LPSPropTagArray lpSPropTagArrayColumns, LPTABLEDATA* lppTableData) {
  if (!lppTableData) return MAPI_E_INVALID_PARAMETER;
  *lppTableData = nullptr;
  if (!lpInterface || !IsEqualGUID(*lpInterface, IID_IMAPITableData)) return MAPI_E_INTERFACE_NOT_SUPPORTED;
  if (!lpSPropTagArrayColumns || PROP_TYPE(ulPropTagIndexColumn) == PT_ERROR ||
      PROP_TYPE(ulPropTagIndexColumn) == PT_UNSPECIFIED || (PROP_TYPE(ulPropTagIndexColumn) & MV_FLAG))
    return MAPI_E_INVALID_PARAMETER;
  if (ulTableType > TBLTYPE_DYNAMIC) return MAPI_E_INVALID_PARAMETER;
  Allocators a{lpAllocateBuffer ? lpAllocateBuffer : MAPIAllocateBuffer,
               lpAllocateMore ? lpAllocateMore : MAPIAllocateMore, lpFreeBuffer ? lpFreeBuffer : MAPIFreeBuffer};
  std::vector<ULONG> columns(lpSPropTagArrayColumns->aulPropTag,
                             lpSPropTagArrayColumns->aulPropTag + lpSPropTagArrayColumns->cValues);
  *lppTableData = MakeComObject<TableDataImpl>(a, ulTableType, ulPropTagIndexColumn, std::move(columns)).Detach();
  return S_OK;
}

namespace mapi {

// Calls nest; notices raised on this thread are held until the outermost End.
void BeginDeferredTableNotifications() { ++t_deferDepth; }

void EndDeferredTableNotifications() {
  // An End without a matching Begin does nothing.
  if (t_deferDepth == 0 || --t_deferDepth > 0) return;
  // A sink may change a table again: what that raises is delivered by the loop too.
  while (!t_deferred.empty()) {
    std::vector<PendingNotice> held;
    // Swapping hands this pass its own list, so notices that a sink raises while this pass runs
    // collect in the empty one for the next pass.
    held.swap(t_deferred);
    for (auto& n : held)
      if (n.view) n.view->Deliver(n);
    for (auto& n : held) MAPIFreeBuffer(n.buffer);
  }
}

}  // namespace mapi
