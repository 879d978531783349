/*
 * Keeps each thread's last-error number, maps errno values onto last-error numbers, and looks up
 * fixed message texts for HRESULT and Win32 codes.
 */
#include "platform/win/error.h"

#include <cerrno>
#include <cstdint>

namespace {
// Each thread starts at ERROR_SUCCESS and sees only its own value.
thread_local DWORD t_lastError = ERROR_SUCCESS;
}

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD error) { t_lastError = error; }

DWORD Win32ErrorFromErrno(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_INVALID_NAME;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    // Any errno not listed above becomes ERROR_INVALID_DATA.
    default: return ERROR_INVALID_DATA;
  }
}

namespace {

struct SystemText {
  std::uint32_t code;
  const char* text;
};

// Matched against the full 32-bit code before any Win32 lookup.
const SystemText kHresultTexts[] = {
    {0x80004001u, "Not implemented\r\n"},
    {0x80004002u, "No such interface supported\r\n"},
    {0x80004003u, "Invalid pointer\r\n"},
    {0x80004004u, "Operation aborted\r\n"},
    {0x80004005u, "Unspecified error\r\n"},
    {0x8000FFFFu, "Catastrophic failure\r\n"},
    {0x80040154u, "Class not registered\r\n"},
    {0x800401F0u, "CoInitialize has not been called.\r\n"},
    {0x80010108u, "The object invoked has disconnected from its clients.\r\n"},
    {0x80020003u, "Member not found.\r\n"},
    {0x80020005u, "Type mismatch.\r\n"},
    {0x80020006u, "Unknown name.\r\n"},
};

const SystemText kWin32Texts[] = {
    {1, "Incorrect function.\r\n"},
    {2, "The system cannot find the file specified.\r\n"},
    {3, "The system cannot find the path specified.\r\n"},
    {5, "Access is denied.\r\n"},
    {6, "The handle is invalid.\r\n"},
    {8, "Not enough memory resources are available to process this command.\r\n"},
    {14, "Not enough storage is available to complete this operation.\r\n"},
    {87, "The parameter is incorrect.\r\n"},
    {112, "There is not enough space on the disk.\r\n"},
};

}  // namespace

const char* SystemErrorMessage(LONG code) {
  // The cast keeps the bit pattern, so a negative LONG such as an HRESULT compares equal to the
  // table's unsigned values.
  auto u = static_cast<std::uint32_t>(code);
  for (const auto& t : kHresultTexts) {
    if (t.code == u) return t.text;
  }
  std::uint32_t win32 = u;
  // A FACILITY_WIN32 HRESULT carries the Win32 number in its low 16 bits, so 0x80070005 becomes 5,
  // "Access is denied."; any other code is looked up as it stands.
  if ((u & 0xFFFF0000u) == 0x80070000u) win32 = u & 0xFFFF;
  for (const auto& t : kWin32Texts) {
    if (t.code == win32) return t.text;
  }
  return nullptr;
}
