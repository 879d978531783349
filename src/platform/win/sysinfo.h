// Small Win32 services the system's code calls: the user's login name, file attributes,
// private heaps (nothing allocates from them here) and the sockets library start-up.
#pragma once

#include "platform/win/wintypes.h"

// The login name of the process's effective user; *pcbBuffer is the buffer's size on entry
// and, on return, the characters written including the terminator (or the size needed, with
// ERROR_INSUFFICIENT_BUFFER).
BOOL GetUserNameA(LPSTR lpBuffer, DWORD* pcbBuffer);

constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;
constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x00000001;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x00000002;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x00000020;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;

// INVALID_FILE_ATTRIBUTES (and the last error) when the path cannot be looked at; a folder
// is FILE_ATTRIBUTE_DIRECTORY, a file the user cannot write FILE_ATTRIBUTE_READONLY, a name
// starting with '.' FILE_ATTRIBUTE_HIDDEN, anything else FILE_ATTRIBUTE_NORMAL.
DWORD GetFileAttributesA(LPCSTR lpFileName);

// A heap handle that nothing allocates from; HeapDestroy accepts it.
HANDLE HeapCreate(DWORD flOptions, SIZE_T dwInitialSize, SIZE_T dwMaximumSize);
BOOL HeapDestroy(HANDLE hHeap);

struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
  char szDescription[257];
  char szSystemStatus[129];
};
using LPWSADATA = WSADATA*;
constexpr WORD MAKEWORD(BYTE low, BYTE high) { return static_cast<WORD>(low | (high << 8)); }
// The sockets library needs no start-up here: both answer 0 (WSADATA reports the version
// asked for).
int WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData);
int WSACleanup();
