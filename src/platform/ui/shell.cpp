/*
 * Turns a shell-execute call into a request for the UI host, with null strings passed as empty
 * ones, and maps the host's yes or no onto the result codes.
 */
#include "platform/ui/shell.h"

#include <cstdint>

HINSTANCE ShellExecuteA(HWND hwnd, LPCSTR lpOperation, LPCSTR lpFile, LPCSTR lpParameters, LPCSTR lpDirectory,
                        INT nShowCmd) {
  ShellExecuteRequest r;
  r.owner = hwnd;
  r.verb = lpOperation ? lpOperation : "";
  r.file = lpFile ? lpFile : "";
  r.parameters = lpParameters ? lpParameters : "";
  r.directory = lpDirectory ? lpDirectory : "";
  r.show = nShowCmd;
  bool done = GetUiHost()->ShellExecute(r);
  // 42 is above 32, which the header defines as a taken request.
  return reinterpret_cast<HINSTANCE>(static_cast<std::uintptr_t>(done ? 42 : SE_ERR_NOASSOC));
}
