// MAPI buffers: chained frees and the allocator table that providers receive. Leaks and double
// frees show under the sanitizer build.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/mapi/mapiutil.h"

TEST(MapiMemory, FreeingTheRootFreesEverythingChainedToIt) {
  void* root = nullptr;
  ASSERT_EQ(MAPIAllocateBuffer(32, &root), S_OK);
  void* more = nullptr;
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(MAPIAllocateMore(static_cast<ULONG>(16 + i), root, &more), S_OK);
    std::memset(more, 0xAB, 16 + i);
  }
  // "More" on a chained block chains to the same root.
  void* grand = nullptr;
  ASSERT_EQ(MAPIAllocateMore(8, more, &grand), S_OK);
  // Freeing a chained block alone does nothing; the root takes it along later.
  EXPECT_EQ(MAPIFreeBuffer(more), 0u);
  EXPECT_EQ(MAPIFreeBuffer(root), 0u);
}

TEST(MapiMemory, BuffersAreAlignedForAnyValue) {
  void* root = nullptr;
  ASSERT_EQ(MAPIAllocateBuffer(1, &root), S_OK);
  void* more = nullptr;
  ASSERT_EQ(MAPIAllocateMore(3, root, &more), S_OK);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(root) % 16, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(more) % 16, 0u);
  MAPIFreeBuffer(root);
}

TEST(MapiMemory, BadArgumentsAreRefused) {
  EXPECT_EQ(MAPIAllocateBuffer(4, nullptr), MAPI_E_INVALID_PARAMETER);
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(MAPIAllocateMore(4, nullptr, &out), MAPI_E_INVALID_PARAMETER);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(MAPIFreeBuffer(nullptr), 0u);
  void* zero = nullptr;
  ASSERT_EQ(MAPIAllocateBuffer(0, &zero), S_OK);
  EXPECT_NE(zero, nullptr);
  MAPIFreeBuffer(zero);
}

TEST(MapiMemory, TheAllocatorTableHasThePlatformShape) {
  LPALLOCATEBUFFER allocate = MAPIAllocateBuffer;
  LPALLOCATEMORE more = MAPIAllocateMore;
  LPFREEBUFFER free = MAPIFreeBuffer;
  void* root = nullptr;
  ASSERT_EQ(allocate(10, &root), S_OK);
  void* child = nullptr;
  ASSERT_EQ(more(10, root, &child), S_OK);
  free(root);
}
