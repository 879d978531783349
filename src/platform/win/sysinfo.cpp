/*
 * Supplies a few Win32 calls from POSIX: the effective user's name from the password database,
 * attributes derived from stat and access, a heap handle that is only a token, and a Winsock
 * start-up that does nothing.
 */
#include "platform/win/sysinfo.h"

#include "platform/win/error.h"
#include "platform/win/path.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

BOOL GetUserNameA(LPSTR lpBuffer, DWORD* pcbBuffer) {
  if (!pcbBuffer) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  std::string name;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name)
    name = found->pw_name;
  if (name.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  // The buffer must also hold the terminator. A 3-character name needs *pcbBuffer of at least 4;
  // otherwise the needed size is written back.
  if (!lpBuffer || *pcbBuffer <= name.size()) {
    *pcbBuffer = static_cast<DWORD>(name.size() + 1);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(lpBuffer, name.c_str(), name.size() + 1);
  *pcbBuffer = static_cast<DWORD>(name.size() + 1);
  return TRUE;
}

DWORD GetFileAttributesA(LPCSTR lpFileName) {
  struct stat st;
  if (!lpFileName || ::stat(lpFileName, &st) != 0) {
    SetLastError(lpFileName ? Win32ErrorFromErrno(errno) : ERROR_INVALID_PARAMETER);
    return INVALID_FILE_ATTRIBUTES;
  }
  DWORD attrs = 0;
  if (S_ISDIR(st.st_mode)) attrs |= FILE_ATTRIBUTE_DIRECTORY;
  // access checks the real user ID, not the effective one used for the user name above.
  if (::access(lpFileName, W_OK) != 0) attrs |= FILE_ATTRIBUTE_READONLY;
  std::string_view name = PathFileName(lpFileName);
  // The size test rules out "." and the comparison rules out "..", so only names like ".cache" are
  // hidden.
  if (name.size() > 1 && name[0] == '.' && name != "..") attrs |= FILE_ATTRIBUTE_HIDDEN;
  return attrs ? attrs : FILE_ATTRIBUTE_NORMAL;
}

namespace {
// Heaps are never allocated from; a handle only needs to be unique and non-null.
char g_heapTag;
}  // namespace

// Every call returns the same address, so any number of heaps share one handle.
HANDLE HeapCreate(DWORD, SIZE_T, SIZE_T) { return &g_heapTag; }

BOOL HeapDestroy(HANDLE hHeap) {
  if (hHeap != &g_heapTag) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

int WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData) {
  if (lpWSAData) {
    std::memset(lpWSAData, 0, sizeof *lpWSAData);
    lpWSAData->wVersion = wVersionRequested;
    lpWSAData->wHighVersion = MAKEWORD(2, 2);
    std::strcpy(lpWSAData->szDescription, "POSIX sockets");
    std::strcpy(lpWSAData->szSystemStatus, "Running");
  }
  return 0;
}

int WSACleanup() { return 0; }
