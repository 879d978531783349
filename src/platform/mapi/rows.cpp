// Row sets, address lists and hexadecimal text.
#include <cstring>

#include "platform/mapi/mapiutil.h"

void FreeProws(LPSRowSet lpRows) {
  if (!lpRows) return;
  // Each row's property array is a separate buffer, freed before the row set itself.
  for (ULONG i = 0; i < lpRows->cRows; ++i) MAPIFreeBuffer(lpRows->aRow[i].lpProps);
  MAPIFreeBuffer(lpRows);
}

void FreePadrlist(LPADRLIST lpAdrlist) {
  if (!lpAdrlist) return;
  for (ULONG i = 0; i < lpAdrlist->cEntries; ++i) MAPIFreeBuffer(lpAdrlist->aEntries[i].rgPropVals);
  MAPIFreeBuffer(lpAdrlist);
}

HRESULT HrQueryAllRows(LPMAPITABLE lpTable, LPSPropTagArray lpPropTags, LPSRestriction lpRestriction,
                       LPSSortOrderSet lpSortOrderSet, LONG crowsMax, LPSRowSet* lppRows) {
  // crowsMax of zero means no limit, and negative values are rejected.
  if (!lpTable || !lppRows || crowsMax < 0) return MAPI_E_INVALID_PARAMETER;
  *lppRows = nullptr;
  HRESULT hr = S_OK;
  // Each step is batched, and they run in order: columns, then restriction, then sort, so the read
  // below sees the final view.
  if (lpPropTags && FAILED(hr = lpTable->SetColumns(lpPropTags, TBL_BATCH))) return hr;
  if (lpRestriction && FAILED(hr = lpTable->Restrict(lpRestriction, TBL_BATCH))) return hr;
  if (lpSortOrderSet && FAILED(hr = lpTable->SortTable(lpSortOrderSet, TBL_BATCH))) return hr;
  // Rewinds so reading starts from the first row.
  if (FAILED(hr = lpTable->SeekRow(BOOKMARK_BEGINNING, 0, nullptr))) return hr;

  ULONG total = 0;
  if (FAILED(hr = lpTable->GetRowCount(0, &total))) return hr;
  // An early refusal when the reported count already exceeds the limit.
  if (crowsMax && total > static_cast<ULONG>(crowsMax)) return MAPI_E_TABLE_TOO_BIG;
  // The count may change while reading; read until the table runs dry.
  constexpr LONG kChunk = 0x7FFF;
  LPSRowSet all = nullptr;
  for (;;) {
    LPSRowSet part = nullptr;
    // Each chunk asks for up to 0x7FFF rows. An empty or null chunk ends the loop.
    hr = lpTable->QueryRows(kChunk, 0, &part);
    if (FAILED(hr)) {
      FreeProws(all);
      return hr;
    }
    if (!part || part->cRows == 0) {
      FreeProws(part);
      break;
    }
    ULONG have = all ? all->cRows : 0;
    // The limit is checked again against rows actually read, since the count may have grown.
    if (crowsMax && have + part->cRows > static_cast<ULONG>(crowsMax)) {
      FreeProws(part);
      FreeProws(all);
      return MAPI_E_TABLE_TOO_BIG;
    }
    if (!all) {
      all = part;
      continue;
    }
    void* grown = nullptr;
    if (FAILED(hr = MAPIAllocateBuffer(static_cast<ULONG>(CbNewSRowSet(have + part->cRows)), &grown))) {
      FreeProws(part);
      FreeProws(all);
      return hr;
    }
    auto* merged = static_cast<LPSRowSet>(grown);
    merged->cRows = have + part->cRows;
    // Only the SRow headers are copied. Their lpProps pointers move into merged, so freeing the
    // old sets must not use FreeProws.
    std::memcpy(merged->aRow, all->aRow, sizeof(SRow) * have);
    std::memcpy(merged->aRow + have, part->aRow, sizeof(SRow) * part->cRows);
    MAPIFreeBuffer(all);  // the rows' values moved to merged
    MAPIFreeBuffer(part);
    all = merged;
  }
  // Even an empty table yields an allocated set with zero rows, so success always returns a
  // non-null set.
  if (!all) {
    void* p = nullptr;
    if (FAILED(hr = MAPIAllocateBuffer(static_cast<ULONG>(CbNewSRowSet(0)), &p))) return hr;
    all = static_cast<LPSRowSet>(p);
    all->cRows = 0;
  }
  *lppRows = all;
  return S_OK;
}

HRESULT HrAddColumns(LPMAPITABLE lptbl, LPSPropTagArray lpproptagColumnsNew, LPALLOCATEBUFFER lpAllocateBuffer,
                     LPFREEBUFFER lpFreeBuffer) {
  if (!lptbl || !lpproptagColumnsNew || !lpAllocateBuffer || !lpFreeBuffer) return MAPI_E_INVALID_PARAMETER;
  LPSPropTagArray current = nullptr;
  HRESULT hr = lptbl->QueryColumns(0, &current);
  if (FAILED(hr)) return hr;
  ULONG extra = current ? current->cValues : 0;
  void* p = nullptr;
  // Sized for every old and new column together, so the merge cannot overrun even with no
  // duplicates.
  hr = lpAllocateBuffer(static_cast<ULONG>(CbNewSPropTagArray(lpproptagColumnsNew->cValues + extra)), &p);
  if (FAILED(hr)) {
    MAPIFreeBuffer(current);
    return hr;
  }
  auto* cols = static_cast<LPSPropTagArray>(p);
  cols->cValues = 0;
  // New columns come first, followed by old columns not among them. New {A,B} with current {B,C}
  // gives {A,B,C}.
  for (ULONG i = 0; i < lpproptagColumnsNew->cValues; ++i) cols->aulPropTag[cols->cValues++] = lpproptagColumnsNew->aulPropTag[i];
  for (ULONG i = 0; i < extra; ++i) {
    ULONG tag = current->aulPropTag[i];
    bool dup = false;
    for (ULONG j = 0; j < lpproptagColumnsNew->cValues && !dup; ++j) dup = lpproptagColumnsNew->aulPropTag[j] == tag;
    if (!dup) cols->aulPropTag[cols->cValues++] = tag;
  }
  hr = lptbl->SetColumns(cols, 0);
  // Freed with the caller's free routine, matching lpAllocateBuffer, while current came from the
  // table and goes to MAPIFreeBuffer.
  lpFreeBuffer(cols);
  MAPIFreeBuffer(current);
  return hr;
}

void HexFromBin(LPBYTE pb, int cb, LPTSTR sz) {
  static const char kDigits[] = "0123456789ABCDEF";
  if (!sz) return;
  int i = 0;
  // Writes two upper-case digits per byte, so sz needs room for 2*cb+1 characters. Byte 0xAB
  // becomes "AB".
  for (; pb && i < cb; ++i) {
    sz[2 * i] = kDigits[pb[i] >> 4];
    sz[2 * i + 1] = kDigits[pb[i] & 0x0F];
  }
  // A null pb or non-positive cb yields an empty string.
  sz[2 * i] = 0;
}

BOOL FBinFromHex(LPTSTR sz, LPBYTE pb) {
  if (!sz || !pb) return FALSE;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  // Reads digit pairs, accepting either case. "1f" gives 0x1F, and pb needs half the string length
  // in bytes.
  for (size_t i = 0; sz[i]; i += 2) {
    int hi = nibble(sz[i]);
    // An odd digit count or a bad digit fails, possibly after earlier bytes were already stored.
    if (hi < 0 || !sz[i + 1]) return FALSE;
    int lo = nibble(sz[i + 1]);
    if (lo < 0) return FALSE;
    pb[i / 2] = static_cast<BYTE>((hi << 4) | lo);
  }
  return TRUE;
}
