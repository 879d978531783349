#include "Pelmora/sync/HelpFunctions.h"

#include "MapiWrapper/MapiException.h"

void HrDeleteMessage(ComPtr<IMAPIFolder> folder, const SBinary& entryId, ULONG flags) {
  if (!folder) throw CMAPIException(MAPI_E_INVALID_PARAMETER, "HrDeleteMessage");
  SBinary one = entryId;
  ENTRYLIST list{1, &one};
  HRESULT hr = folder->DeleteMessages(&list, 0, nullptr, flags);
  if (FAILED(hr)) throw CMAPIException(hr, "HrDeleteMessage");
}
