/*
 * Backs the task allocator with malloc, realloc and free, turning zero-byte requests into one-byte
 * blocks so that a live block is never null. CoTaskMemRealloc to zero frees the block.
 */
#include "platform/com/taskmem.h"

#include <cstdlib>
#include <cstring>

LPVOID CoTaskMemAlloc(SIZE_T cb) { return std::malloc(cb ? cb : 1); }

LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb) {
  if (cb == 0 && pv) {
    std::free(pv);
    return nullptr;
  }
  return std::realloc(pv, cb ? cb : 1);
}

void CoTaskMemFree(LPVOID pv) { std::free(pv); }

char* CoTaskMemStrDup(std::string_view text) {
  auto* p = static_cast<char*>(CoTaskMemAlloc(text.size() + 1));
  if (!p) return nullptr;
  if (!text.empty()) std::memcpy(p, text.data(), text.size());
  p[text.size()] = '\0';
  return p;
}
