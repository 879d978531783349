/*
 * Counts CoInitialize calls per thread without creating any apartment; unmatched CoUninitialize
 * calls leave the count at zero rather than wrapping.
 */
#include "platform/com/apartment.h"

namespace {
thread_local ULONG t_initCount = 0;
}

HRESULT CoInitializeEx(LPVOID pvReserved, DWORD) {
  if (pvReserved) return E_INVALIDARG;
  return t_initCount++ == 0 ? S_OK : S_FALSE;
}

HRESULT CoInitialize(LPVOID pvReserved) { return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize() {
  if (t_initCount > 0) --t_initCount;
}

ULONG CoInitializeCount() { return t_initCount; }
