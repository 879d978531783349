// Argument validation of interface methods, as MAPI offers it to providers.
//
// The platform's form takes the address of the first argument and walks the caller's stack;
// that cannot work with register calling conventions, so here the arguments themselves follow
// the method identifier: HrValidateParameters(IMAPITable_SeekRow, bkOrigin, lRowCount, plRows).
// The answer is S_OK, MAPI_E_INVALID_PARAMETER (a required pointer is null, a count or
// structure is malformed) or MAPI_E_UNKNOWN_FLAGS (a flag the method does not know).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <type_traits>

#include "platform/mapi/mapidefs.h"

enum METHODS : ULONG {
  IMAPITable_GetLastError,
  IMAPITable_Advise,
  IMAPITable_Unadvise,
  IMAPITable_GetStatus,
  IMAPITable_SetColumns,
  IMAPITable_QueryColumns,
  IMAPITable_GetRowCount,
  IMAPITable_SeekRow,
  IMAPITable_SeekRowApprox,
  IMAPITable_QueryPosition,
  IMAPITable_FindRow,
  IMAPITable_Restrict,
  IMAPITable_CreateBookmark,
  IMAPITable_FreeBookmark,
  IMAPITable_SortTable,
  IMAPITable_QuerySortOrder,
  IMAPITable_QueryRows,
  IMAPITable_Abort,
  IMAPITable_ExpandRow,
  IMAPITable_CollapseRow,
  IMAPITable_WaitForCompletion,
  IMAPITable_GetCollapseState,
  IMAPITable_SetCollapseState,
};

namespace mapi_detail {
// One argument as the validator sees it: an integer or a pointer.
struct ValArg {
  std::uint64_t value;
  const void* pointer;
};
template <class T>
ValArg MakeValArg(T v) {
  if constexpr (std::is_pointer_v<T>) {
    return ValArg{0, static_cast<const void*>(v)};
  } else if constexpr (std::is_null_pointer_v<T>) {
    return ValArg{0, nullptr};
  } else {
    static_assert(std::is_integral_v<T> || std::is_enum_v<T>, "validated arguments are integers or pointers");
    return ValArg{static_cast<std::uint64_t>(v), nullptr};
  }
}
HRESULT Validate(METHODS eMethod, std::initializer_list<ValArg> args);
}  // namespace mapi_detail

template <class... Args>
HRESULT HrValidateParameters(METHODS eMethod, Args... args) {
  return mapi_detail::Validate(eMethod, {mapi_detail::MakeValArg(args)...});
}

// Checks a restriction tree (kinds, counts, value pointers, nesting depth).
BOOL FBadRestriction(LPSRestriction lpres);
// Checks a column set (non-empty, no PT_ERROR or unknown types).
BOOL FBadColumnSet(LPSPropTagArray lpptaCols);
// Checks a sort order set (counts, order flags).
BOOL FBadSortOrderSet(LPSSortOrderSet lpsos);
