// The task allocator: memory handed across an interface and freed by the receiver.
#pragma once

#include "platform/win/wintypes.h"

#include <memory>
#include <string_view>

LPVOID CoTaskMemAlloc(SIZE_T cb);
LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb);
void CoTaskMemFree(LPVOID pv);  // null is allowed

// A zero-terminated copy of text in task memory; null when memory runs out.
char* CoTaskMemStrDup(std::string_view text);

struct CoTaskMemDeleter {
  void operator()(void* p) const { CoTaskMemFree(p); }
};
// Owns task memory received from an interface.
template <class T>
using CoTaskMemPtr = std::unique_ptr<T, CoTaskMemDeleter>;
