// The provider's module state: the allocator table and the private heap made once per loaded
// module, the process-wide logon counts, and the list of polled stores, whose removals never
// wait for the DLL-wide lock.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "MapiWrapper/MapiAllocators.h"
#include "Pelmora/base/ProviderModule.h"
#include "platform/mapi/mapiutil.h"

namespace {

SCODE OtherAllocate(ULONG cb, LPVOID* out) { return MAPIAllocateBuffer(cb, out); }
SCODE OtherMore(ULONG cb, LPVOID parent, LPVOID* out) { return MAPIAllocateMore(cb, parent, out); }
ULONG OtherFree(LPVOID p) { return MAPIFreeBuffer(p); }

SBinary Key(std::string& bytes) {
  return SBinary{static_cast<ULONG>(bytes.size()), reinterpret_cast<BYTE*>(bytes.data())};
}

}  // namespace

TEST(ProviderModule, AllocatorsAreStoredEachTimeAndThePrivateHeapMadeOnce) {
  MapiAllocators saved = g_mapiAllocators;
  CProviderApp app;
  EXPECT_FALSE(app.HasPrivateHeap());
  EXPECT_EQ(app.SaveMapiAllocators(&OtherAllocate, &OtherMore, &OtherFree), S_OK);
  EXPECT_TRUE(app.HasPrivateHeap());
  EXPECT_EQ(g_mapiAllocators.allocateBuffer, &OtherAllocate);
  EXPECT_EQ(g_mapiAllocators.freeBuffer, &OtherFree);

  // A second provider in the same module: a warning, and no second heap.
  g_mapiAllocators = saved;
  EXPECT_EQ(app.SaveMapiAllocators(&OtherAllocate, &OtherMore, &OtherFree), MAPI_W_PARTIAL_COMPLETION);
  EXPECT_EQ(g_mapiAllocators.allocateMore, &OtherMore);

  // Once destroyed (the last provider went), the heap is not made again in this module.
  EXPECT_EQ(app.DestroyPrivateHeap(), S_OK);
  EXPECT_FALSE(app.HasPrivateHeap());
  EXPECT_EQ(app.SaveMapiAllocators(&OtherAllocate, &OtherMore, &OtherFree), MAPI_W_PARTIAL_COMPLETION);
  EXPECT_FALSE(app.HasPrivateHeap());
  g_mapiAllocators = saved;
}

TEST(ProviderModule, LogonCountsArePerStoreAndNeverGoDown) {
  CProviderApp app;
  EXPECT_EQ(app.RaiseStoreLogonCount("AB01"), 0u);
  EXPECT_EQ(app.RaiseStoreLogonCount("AB01"), 1u);
  EXPECT_EQ(app.RaiseStoreLogonCount("AB02"), 0u);
  EXPECT_EQ(app.RaiseStoreLogonCount("AB01"), 2u);
}

TEST(ProviderModule, PolledStoresAreKeptOncePerInnerStore) {
  CProviderApp app;
  std::string a = std::string("store-a\0x", 9), b = std::string("store-a\0y", 9);
  EXPECT_FALSE(app.RegisterPopThread(Key(a))) << "added";
  EXPECT_TRUE(app.RegisterPopThread(Key(a))) << "already polled";
  EXPECT_FALSE(app.RegisterPopThread(Key(b))) << "another store, even with the same text before a zero byte";
  app.UnregisterPopThread(Key(a));
  EXPECT_FALSE(app.IsPopThreadRegistered(Key(a)));
  EXPECT_TRUE(app.IsPopThreadRegistered(Key(b)));
  app.UnregisterPopThread(Key(a));  // absent: nothing happens
  EXPECT_FALSE(app.RegisterPopThread(Key(a)));
}

TEST(ProviderModule, PolledStoreListTakesConcurrentChangesWithoutTheDllLock) {
  CProviderApp app;
  constexpr int kThreads = 8, kRounds = 500;
  // A thread ending its store's polling must finish while another holds the DLL-wide lock
  // (a store's last release holds it while it waits for the polling thread).
  std::lock_guard dllLock(app.DllLock());
  std::vector<std::future<int>> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.push_back(std::async(std::launch::async, [&app, t] {
      std::string key = "store-" + std::to_string(t);
      int misses = 0;
      for (int i = 0; i < kRounds; ++i) {
        if (app.RegisterPopThread(Key(key))) ++misses;  // each thread's key is its own
        app.UnregisterPopThread(Key(key));
      }
      return misses;
    }));
  }
  for (auto& w : workers) {
    ASSERT_EQ(w.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(w.get(), 0);
  }
  for (int t = 0; t < kThreads; ++t) {
    std::string key = "store-" + std::to_string(t);
    EXPECT_FALSE(app.IsPopThreadRegistered(Key(key)));
  }
}
