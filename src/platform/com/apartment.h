// COM start-up on a thread. Objects here need no apartment, so these only count: the first
// CoInitialize of a thread answers S_OK, later ones S_FALSE, as on the platform; each needs
// its CoUninitialize.
#pragma once

#include "platform/com/hresult.h"
#include "platform/win/wintypes.h"

HRESULT CoInitialize(LPVOID pvReserved);
HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
void CoUninitialize();
// How many CoInitialize calls of this thread are not yet matched (tests).
ULONG CoInitializeCount();

constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
constexpr DWORD COINIT_MULTITHREADED = 0x0;
