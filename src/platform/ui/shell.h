// Opening documents and folders for the user: the UI host decides what happens (the scripted
// host records the request, the terminal host prints it).
#pragma once

#include "platform/ui/msgbox.h"
#include "platform/ui/uitypes.h"  // SW_SHOWNORMAL and the other show commands

constexpr int SE_ERR_NOASSOC = 31;

// A value above 32 when the host took the request, SE_ERR_NOASSOC when it refused it.
HINSTANCE ShellExecuteA(HWND hwnd, LPCSTR lpOperation, LPCSTR lpFile, LPCSTR lpParameters, LPCSTR lpDirectory,
                        INT nShowCmd);
