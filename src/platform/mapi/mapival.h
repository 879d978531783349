// Argument validation of interface methods, as MAPI offers it to providers.
//
// The platform's form takes the address of the first argument and walks the caller's stack;
// that cannot work with register calling conventions, so here the arguments themselves follow
// the method identifier: HrValidateParameters(IMAPITable_SeekRow, bkOrigin, lRowCount, plRows).
// The answer is S_OK, MAPI_E_INVALID_PARAMETER (a required pointer is null, a count or
// structure is malformed) or MAPI_E_UNKNOWN_FLAGS (a flag the method does not know).
// Checked: the IMAPIProp methods but SaveChanges, the IMAPITable methods and the IMsgStore
// methods; any other identifier answers MAPI_E_INVALID_PARAMETER.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <type_traits>

#include "platform/mapi/mapidefs.h"

// Method identifiers with the published numbers of the validation enumeration.
enum METHODS : ULONG {
  IUnknown_QueryInterface = 0,
  IUnknown_AddRef,
  IUnknown_Release,
  IMAPIProp_GetLastError,  // 3
  IMAPIProp_SaveChanges,
  IMAPIProp_GetProps,
  IMAPIProp_GetPropList,
  IMAPIProp_OpenProperty,
  IMAPIProp_SetProps,
  IMAPIProp_DeleteProps,
  IMAPIProp_CopyTo,
  IMAPIProp_CopyProps,
  IMAPIProp_GetNamesFromIDs,
  IMAPIProp_GetIDsFromNames,  // 13
  IMAPITable_GetLastError,    // 14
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
  IMAPITable_SetCollapseState,  // 36
  IMAPIContainer_GetContentsTable,
  IMAPIContainer_GetHierarchyTable,
  IMAPIContainer_OpenEntry,
  IMAPIContainer_SetSearchCriteria,
  IMAPIContainer_GetSearchCriteria,  // 41
  IABContainer_CreateEntry,
  IABContainer_CopyEntries,
  IABContainer_DeleteEntries,
  IABContainer_ResolveNames,  // 45
  IDistList_CreateEntry,
  IDistList_CopyEntries,
  IDistList_DeleteEntries,
  IDistList_ResolveNames,  // 49
  IMAPIFolder_CreateMessage,
  IMAPIFolder_CopyMessages,
  IMAPIFolder_DeleteMessages,
  IMAPIFolder_CreateFolder,
  IMAPIFolder_CopyFolder,
  IMAPIFolder_DeleteFolder,
  IMAPIFolder_SetReadFlags,
  IMAPIFolder_GetMessageStatus,
  IMAPIFolder_SetMessageStatus,
  IMAPIFolder_SaveContentsSort,
  IMAPIFolder_EmptyFolder,  // 60
  IMsgStore_Advise,         // 61
  IMsgStore_Unadvise,
  IMsgStore_CompareEntryIDs,
  IMsgStore_OpenEntry,
  IMsgStore_SetReceiveFolder,
  IMsgStore_GetReceiveFolder,
  IMsgStore_GetReceiveFolderTable,
  IMsgStore_StoreLogoff,
  IMsgStore_AbortSubmit,
  IMsgStore_GetOutgoingQueue,
  IMsgStore_SetLockState,
  IMsgStore_FinishedMsg,
  IMsgStore_NotifyNewMail,  // 73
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
