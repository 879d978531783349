// Writes "<prefix>-<i>" = i (REG_DWORD) for i in [0, count) under HKCU\Software\Race, one
// RegSetValueEx each, so that two of these running at once race on the same hive file.
#include "platform/win/error.h"
#include "platform/win/registry.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::string prefix = argv[1];
  int count = std::atoi(argv[2]);
  RegKey key;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Race", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.Out(),
                      nullptr) != ERROR_SUCCESS)
    return 3;
  for (int i = 0; i < count; ++i) {
    std::string name = prefix + "-" + std::to_string(i);
    DWORD v = static_cast<DWORD>(i);
    if (RegSetValueExA(key.get(), name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4) != ERROR_SUCCESS) {
      std::fprintf(stderr, "write %s failed\n", name.c_str());
      return 4;
    }
  }
  return 0;
}
