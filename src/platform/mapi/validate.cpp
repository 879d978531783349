// Argument checks of the table methods and of restrictions, column sets and sort orders.
#include "platform/mapi/mapival.h"

namespace {

bool KnownType(ULONG type) {
  switch (type & ~(MV_FLAG | MV_INSTANCE)) {
    case PT_UNSPECIFIED: case PT_NULL: case PT_I2: case PT_LONG: case PT_R4: case PT_DOUBLE: case PT_CURRENCY:
    case PT_APPTIME: case PT_ERROR: case PT_BOOLEAN: case PT_OBJECT: case PT_I8: case PT_STRING8: case PT_UNICODE:
    case PT_SYSTIME: case PT_CLSID: case PT_BINARY:
      return true;
    default:
      return false;
  }
}

// Walks the restriction tree recursively and returns true at the first bad node. A null node is
// bad. Depth counts nesting from 0, and anything nested deeper than 64 levels is rejected, which
// also bounds the recursion.
bool BadRestriction(const SRestriction* r, int depth) {
  if (!r || depth > 64) return true;
  switch (r->rt) {
    case RES_AND:
    case RES_OR: {
      // AND and OR are handled together: the count and the sub-array come from whichever union
      // member matches rt. An AND or OR with a count of 0 passes, even with a null array.
      ULONG count = r->rt == RES_AND ? r->res.resAnd.cRes : r->res.resOr.cRes;
      const SRestriction* subs = r->rt == RES_AND ? r->res.resAnd.lpRes : r->res.resOr.lpRes;
      // A nonzero count with a null array is refused before the loop would index through it.
      if (count && !subs) return true;
      for (ULONG i = 0; i < count; ++i)
        if (BadRestriction(&subs[i], depth + 1)) return true;
      return false;
    }
    // The null check on the single child happens in the recursive call, which treats null as bad.
    case RES_NOT: return BadRestriction(r->res.resNot.lpRes, depth + 1);
    case RES_SUBRESTRICTION: return BadRestriction(r->res.resSub.lpRes, depth + 1);
    case RES_CONTENT: {
      const auto& c = r->res.resContent;
      if (!c.lpProp) return true;
      // The multi-valued bits are stripped, so a multi-valued string tag passes too. Only 8-bit
      // text, Unicode text and binary are accepted; a PT_LONG tag, for example, makes the
      // restriction bad.
      ULONG t = PROP_TYPE(c.lpProp->ulPropTag) & ~(MV_FLAG | MV_INSTANCE);
      return t != PT_STRING8 && t != PT_UNICODE && t != PT_BINARY;
    }
    case RES_PROPERTY: {
      const auto& p = r->res.resProperty;
      // The relop is range-checked by comparing it with RELOP_RE as the highest allowed value. The
      // value pointer must be present and its type known to KnownType.
      return !p.lpProp || p.relop > RELOP_RE || !KnownType(PROP_TYPE(p.lpProp->ulPropTag));
    }
    // Only the operator is checked here; the two property tags are not inspected.
    case RES_COMPAREPROPS: return r->res.resCompareProps.relop > RELOP_NE;
    case RES_BITMASK: return r->res.resBitMask.relBMR > BMR_NEZ;
    case RES_SIZE: return r->res.resSize.relop > RELOP_NE;
    // An existence test carries only a tag, so there is nothing else to check.
    case RES_EXIST: return false;
    case RES_COMMENT: {
      const auto& c = r->res.resComment;
      // The value array is needed only when cValues is nonzero. The inner restriction is optional
      // and is checked only when present.
      if (c.cValues && !c.lpProp) return true;
      return c.lpRes && BadRestriction(c.lpRes, depth + 1);
    }
    // Any restriction type not handled above is bad.
    default: return true;
  }
}

}  // namespace

BOOL FBadRestriction(LPSRestriction lpres) { return BadRestriction(lpres, 0) ? TRUE : FALSE; }

BOOL FBadColumnSet(LPSPropTagArray lpptaCols) {
  // A null column set and a column set with no columns are both refused.
  if (!lpptaCols || lpptaCols->cValues == 0) return TRUE;
  for (ULONG i = 0; i < lpptaCols->cValues; ++i) {
    ULONG t = PROP_TYPE(lpptaCols->aulPropTag[i]);
    // PT_ERROR is a known type but is refused as a column. Multi-valued tags go through KnownType
    // with their MV bits stripped.
    if (t == PT_ERROR || !KnownType(t)) return TRUE;
  }
  return FALSE;
}

BOOL FBadSortOrderSet(LPSSortOrderSet lpsos) {
  // The counts must nest: categories at most sorts, and expanded at most categories. For example,
  // cSorts 2 with cCategories 3 is bad. A null set is bad, while cSorts 0 passes.
  if (!lpsos || lpsos->cCategories > lpsos->cSorts || lpsos->cExpanded > lpsos->cCategories) return TRUE;
  for (ULONG i = 0; i < lpsos->cSorts; ++i) {
    const SSortOrder& s = lpsos->aSort[i];
    // Any bit outside the four sort flags rejects the whole set.
    if (s.ulOrder & ~(TABLE_SORT_DESCEND | TABLE_SORT_COMBINE | TABLE_SORT_CATEG_MAX | TABLE_SORT_CATEG_MIN)) return TRUE;
    ULONG t = PROP_TYPE(s.ulPropTag);
    if (t == PT_ERROR || !KnownType(t)) return TRUE;
  }
  return FALSE;
}

namespace mapi_detail {

// The arguments come in the order shown in each case's trailing comment. The result is kBad when
// too few arguments are given or a required pointer or count is wrong, MAPI_E_UNKNOWN_FLAGS when a
// flag bit is unknown, and S_OK otherwise. Pointer checks run first, so a call with both a bad
// pointer and bad flags gets kBad.
HRESULT Validate(METHODS eMethod, std::initializer_list<ValArg> args) {
  const ValArg* a = args.begin();
  auto n = args.size();
  // Out-of-range indexes read as null or 0. The need() check therefore matters: without it, a
  // missing required argument would look like a legitimately absent one.
  auto ptr = [&](size_t i) { return i < n ? a[i].pointer : nullptr; };
  auto num = [&](size_t i) { return i < n ? a[i].value : 0; };
  auto need = [&](size_t count) { return n >= count; };
  constexpr HRESULT kBad = MAPI_E_INVALID_PARAMETER;
  // Widening allowed to 64 bits before negating it makes every bit above the low 32 count as
  // unknown too. For example, value 0x3 with allowed 0x1 gives MAPI_E_UNKNOWN_FLAGS.
  auto flags = [&](size_t i, ULONG allowed) { return (num(i) & ~static_cast<std::uint64_t>(allowed)) ? MAPI_E_UNKNOWN_FLAGS : S_OK; };
  // A counted array needs its pointer when the count is not zero.
  auto counted = [&](size_t count, size_t pointer) { return num(count) == 0 || ptr(pointer) != nullptr; };
  switch (eMethod) {
    case IMAPIProp_GetLastError:  // hResult, ulFlags, lppMAPIError
      if (!need(3) || !ptr(2)) return kBad;
      return flags(1, MAPI_UNICODE);
    case IMAPIProp_GetProps: {  // lpPropTagArray (null: all), ulFlags, lpcValues, lppPropArray
      // A null tag array means all properties, but a non-null array with no tags is refused.
      if (!need(4) || !ptr(2) || !ptr(3)) return kBad;
      auto* tags = static_cast<const SPropTagArray*>(ptr(0));
      if (tags && tags->cValues == 0) return kBad;
      return flags(1, MAPI_UNICODE);
    }
    case IMAPIProp_GetPropList:  // ulFlags, lppPropTagArray
      if (!need(2) || !ptr(1)) return kBad;
      return flags(0, MAPI_UNICODE);
    case IMAPIProp_OpenProperty:  // ulPropTag, lpiid, ulInterfaceOptions, ulFlags, lppUnk
      if (!need(5) || !ptr(1) || !ptr(4)) return kBad;
      return flags(3, MAPI_CREATE | MAPI_MODIFY | MAPI_DEFERRED_ERRORS | MAPI_BEST_ACCESS);
    case IMAPIProp_SetProps:  // cValues, lpPropArray, lppProblems (optional)
      // The problems output is optional, so only the counted property array is checked.
      return need(2) && counted(0, 1) ? S_OK : kBad;
    case IMAPIProp_DeleteProps:  // lpPropTagArray, lppProblems (optional)
      return need(1) && ptr(0) ? S_OK : kBad;
    case IMAPIProp_CopyTo:  // ciidExclude, rgiidExclude, lpExcludeProps, ulUIParam, lpProgress, lpInterface,
                            // lpDestObj, ulFlags, lppProblems
      if (!need(8) || !counted(0, 1) || !ptr(6)) return kBad;
      return flags(7, MAPI_MOVE | MAPI_NOREPLACE | MAPI_DECLINE_OK | MAPI_DIALOG);
    case IMAPIProp_CopyProps:  // lpIncludeProps, ulUIParam, lpProgress, lpInterface, lpDestObj, ulFlags, lppProblems
      if (!need(6) || !ptr(0) || !ptr(4)) return kBad;
      return flags(5, MAPI_MOVE | MAPI_NOREPLACE | MAPI_DECLINE_OK | MAPI_DIALOG);
    case IMAPIProp_GetNamesFromIDs:  // lppPropTags, lpPropSetGuid, ulFlags, lpcPropNames, lpppPropNames
      if (!need(5) || !ptr(0) || !ptr(3) || !ptr(4)) return kBad;
      return flags(2, MAPI_NO_STRINGS | MAPI_NO_IDS);
    case IMAPIProp_GetIDsFromNames:  // cPropNames, lppPropNames, ulFlags, lppPropTags
      if (!need(4) || !counted(0, 1) || !ptr(3)) return kBad;
      return flags(2, MAPI_CREATE);
    case IMsgStore_Advise:  // cbEntryID, lpEntryID, ulEventMask, lpAdviseSink, lpulConnection
      // The entry ID may be absent when its count is 0. The event mask must be nonzero, and both
      // the sink and the connection output are required.
      return need(5) && counted(0, 1) && num(2) && ptr(3) && ptr(4) ? S_OK : kBad;
    case IMsgStore_Unadvise:  // ulConnection
      // Connection 0 is refused.
      return need(1) && num(0) ? S_OK : kBad;
    case IMsgStore_CompareEntryIDs:  // cbEntryID1, lpEntryID1, cbEntryID2, lpEntryID2, ulFlags, lpulResult
      if (!need(6) || !counted(0, 1) || !counted(2, 3) || !ptr(5)) return kBad;
      // An allowed mask of 0 makes any set flag bit unknown.
      return flags(4, 0);
    case IMsgStore_OpenEntry:  // cbEntryID, lpEntryID, lpInterface, ulFlags, lpulObjType, lppUnk
      if (!need(6) || !counted(0, 1) || !ptr(4) || !ptr(5)) return kBad;
      return flags(3, MAPI_MODIFY | MAPI_DEFERRED_ERRORS | MAPI_BEST_ACCESS | SHOW_SOFT_DELETES | MAPI_NO_CACHE |
                          MAPI_CACHE_ONLY);
    case IMsgStore_SetReceiveFolder:  // lpszMessageClass, ulFlags, cbEntryID, lpEntryID
      // The message class may be null; only the entry ID pair is checked.
      if (!need(4) || !counted(2, 3)) return kBad;
      return flags(1, MAPI_UNICODE);
    case IMsgStore_GetReceiveFolder:  // lpszMessageClass, ulFlags, lpcbEntryID, lppEntryID, lppszExplicitClass
      if (!need(5) || !ptr(2) || !ptr(3)) return kBad;
      return flags(1, MAPI_UNICODE);
    case IMsgStore_GetReceiveFolderTable:  // ulFlags, lppTable
      if (!need(2) || !ptr(1)) return kBad;
      return flags(0, MAPI_DEFERRED_ERRORS | MAPI_UNICODE);
    case IMsgStore_StoreLogoff:  // lpulFlags
      return need(1) && ptr(0) ? S_OK : kBad;
    case IMsgStore_AbortSubmit:  // cbEntryID, lpEntryID, ulFlags
      // Unlike counted(), this requires a nonzero entry ID length, so an empty entry ID is refused
      // outright.
      if (!need(3) || !num(0) || !ptr(1)) return kBad;
      return flags(2, 0);
    case IMsgStore_GetOutgoingQueue:  // ulFlags, lppTable
      if (!need(2) || !ptr(1)) return kBad;
      return flags(0, 0);
    case IMsgStore_SetLockState:  // lpMessage, ulLockState
      // The lock state must be exactly one of the two values; no flag combination is accepted.
      return need(2) && ptr(0) && (num(1) == MSG_LOCKED || num(1) == MSG_UNLOCKED) ? S_OK : kBad;
    case IMsgStore_FinishedMsg:  // ulFlags, cbEntryID, lpEntryID
      if (!need(3) || !num(1) || !ptr(2)) return kBad;
      return flags(0, 0);
    case IMsgStore_NotifyNewMail:  // lpNotification
      return need(1) && ptr(0) ? S_OK : kBad;
    case IMAPITable_GetLastError:  // hResult, ulFlags, lppMAPIError
      if (!need(3) || !ptr(2)) return kBad;
      return (num(1) & ~MAPI_UNICODE) ? MAPI_E_UNKNOWN_FLAGS : S_OK;
    case IMAPITable_Advise:  // ulEventMask, lpAdviseSink, lpulConnection
      return need(3) && num(0) && ptr(1) && ptr(2) ? S_OK : kBad;
    case IMAPITable_Unadvise:
      return need(1) && num(0) ? S_OK : kBad;
    case IMAPITable_GetStatus:  // lpulTableStatus, lpulTableType
      return need(2) && ptr(0) && ptr(1) ? S_OK : kBad;
    case IMAPITable_SetColumns:  // lpPropTagArray, ulFlags
      // FBadColumnSet also refuses a null pointer, so a column set is required.
      if (!need(2) || FBadColumnSet(static_cast<LPSPropTagArray>(const_cast<void*>(ptr(0))))) return kBad;
      return (num(1) & ~(TBL_ASYNC | TBL_BATCH)) ? MAPI_E_UNKNOWN_FLAGS : S_OK;
    case IMAPITable_QueryColumns:  // ulFlags, lpPropTagArray
      if (!need(2) || !ptr(1)) return kBad;
      return (num(0) & ~TBL_ALL_COLUMNS) ? MAPI_E_UNKNOWN_FLAGS : S_OK;
    case IMAPITable_GetRowCount:  // ulFlags, lpulCount
      if (!need(2) || !ptr(1)) return kBad;
      // GetRowCount takes no flags at all.
      return num(0) ? MAPI_E_UNKNOWN_FLAGS : S_OK;
    case IMAPITable_SeekRow:  // bkOrigin, lRowCount, lplRowsSought (optional)
      // The row count may be any signed value and the output is optional, so only the argument
      // count is checked.
      return need(2) ? S_OK : kBad;
    case IMAPITable_SeekRowApprox:  // ulNumerator, ulDenominator
      // A zero denominator is refused, so the seek fraction is always defined.
      return need(2) && num(1) != 0 ? S_OK : kBad;
    case IMAPITable_QueryPosition:
      return need(3) && ptr(0) && ptr(1) && ptr(2) ? S_OK : kBad;
    case IMAPITable_FindRow:  // lpRestriction, bkOrigin, ulFlags
      // FBadRestriction treats null as bad, so FindRow requires a restriction, unlike Restrict
      // below.
      if (!need(3) || FBadRestriction(static_cast<LPSRestriction>(const_cast<void*>(ptr(0))))) return kBad;
      return (num(2) & ~DIR_BACKWARD) ? MAPI_E_UNKNOWN_FLAGS : S_OK;
    case IMAPITable_Restrict:  // lpRestriction (may be null), ulFlags
      if (!need(2)) return kBad;
      // A null restriction is allowed here; a non-null one must pass FBadRestriction.
      if (ptr(0) && FBadRestriction(static_cast<LPSRestriction>(const_cast<void*>(ptr(0))))) return kBad;
      return (num(1) & ~(TBL_ASYNC | TBL_BATCH)) ? MAPI_E_UNKNOWN_FLAGS : S_OK;
    case IMAPITable_CreateBookmark:
      return need(1) && ptr(0) ? S_OK : kBad;
    case IMAPITable_FreeBookmark:
      // The bookmark value itself is not checked.
      return need(1) ? S_OK : kBad;
    case IMAPITable_SortTable:  // lpSortCriteria, ulFlags
      // A null sort order set is refused inside FBadSortOrderSet.
      if (!need(2) || FBadSortOrderSet(static_cast<LPSSortOrderSet>(const_cast<void*>(ptr(0))))) return kBad;
      return (num(1) & ~(TBL_ASYNC | TBL_BATCH)) ? MAPI_E_UNKNOWN_FLAGS : S_OK;
    case IMAPITable_QuerySortOrder:
      return need(1) && ptr(0) ? S_OK : kBad;
    case IMAPITable_QueryRows:  // lRowCount, ulFlags, lppRows
      if (!need(3) || !ptr(2)) return kBad;
      return (num(1) & ~TBL_NOADVANCE) ? MAPI_E_UNKNOWN_FLAGS : S_OK;
    case IMAPITable_Abort:
      // Abort takes no arguments and always passes.
      return S_OK;
    case IMAPITable_ExpandRow:  // cbInstanceKey, pbInstanceKey, ulRowCount, ulFlags, lppRows, lpulMoreRows
      // The instance key must be nonempty. The row output is needed only when rows are asked for.
      // Flags are not checked.
      if (!need(6) || !num(0) || !ptr(1)) return kBad;
      if (num(2) && !ptr(4)) return kBad;
      return S_OK;
    case IMAPITable_CollapseRow:  // cbInstanceKey, pbInstanceKey, ulFlags, lpulRowCount
      if (!need(4) || !num(0) || !ptr(1) || !ptr(3)) return kBad;
      return num(2) ? MAPI_E_UNKNOWN_FLAGS : S_OK;
    case IMAPITable_WaitForCompletion:  // ulFlags, ulTimeout, lpulTableStatus (optional)
      if (!need(2)) return kBad;
      return num(0) ? MAPI_E_UNKNOWN_FLAGS : S_OK;
    case IMAPITable_GetCollapseState:  // ulFlags, cbInstanceKey, lpbInstanceKey, lpcbCollapseState, lppbCollapseState
      // The key pointer is needed only when its length is nonzero, and both outputs are required.
      // Flags are not checked.
      return need(5) && ptr(3) && ptr(4) && (!num(1) || ptr(2)) ? S_OK : kBad;
    case IMAPITable_SetCollapseState:  // ulFlags, cbCollapseState, pbCollapseState, lpbkLocation
      // As with GetCollapseState, the state buffer is needed only when its length is nonzero; the
      // location output is always required.
      return need(4) && ptr(3) && (!num(1) || ptr(2)) ? S_OK : kBad;
    default:
      // Any method without a case is refused.
      return kBad;
  }
}

}  // namespace mapi_detail
