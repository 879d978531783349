// Top-level windows found by title, and messages sent to them with a time limit.
#pragma once

#include "platform/win/wintypes.h"

using PVOID = void*;

constexpr UINT WM_COPYDATA = 0x004A;

// SendMessageTimeoutA flags
constexpr UINT SMTO_NORMAL = 0x0000;
constexpr UINT SMTO_BLOCK = 0x0001;
constexpr UINT SMTO_ABORTIFHUNG = 0x0002;

// The data block of WM_COPYDATA; lParam points at it.
struct COPYDATASTRUCT {
  ULONG_PTR dwData;
  DWORD cbData;
  PVOID lpData;
};

// The first top-level window with this class (null: any) and title (null: any); null when
// there is none.
HWND FindWindowA(LPCSTR className, LPCSTR windowName);
// Sends msg and waits at most timeoutMs for the answer; 0 when the window did not answer in
// time or is gone, else non-zero with the window's answer in *result (when result is given).
LRESULT SendMessageTimeoutA(HWND window, UINT msg, WPARAM wParam, LPARAM lParam, UINT flags, UINT timeoutMs,
                            DWORD_PTR* result);
