/*
 * Tests the reference-counted object base: QueryInterface hands out each listed interface behind
 * one IUnknown identity, counts stay exact under concurrent AddRef and Release, and the object is
 * destroyed when its last reference goes; g_alive counts live Thing instances to show that.
 */
#include "platform/com/comobject.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// {A1B2C3D4-0000-0000-0000-000000000001}
constexpr IID IID_IWidget{0xA1B2C3D4, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
// {A1B2C3D4-0000-0000-0000-000000000002}
constexpr IID IID_IGadget{0xA1B2C3D4, 0, 0, {0, 0, 0, 0, 0, 0, 0, 2}};

struct IWidget : IUnknown {
  virtual int Size() = 0;
};
struct IGadget : IUnknown {
  virtual int Power() = 0;
};

}  // namespace

// Pairs each test interface with its IID and its base, IUnknown.
ARVOLIN_COM_INTERFACE(IWidget, IID_IWidget, IUnknown);
ARVOLIN_COM_INTERFACE(IGadget, IID_IGadget, IUnknown);

namespace {

std::atomic<int> g_alive{0};

class Thing final : public ComObject<IWidget, IGadget> {
 public:
  Thing() { ++g_alive; }
  ~Thing() override { --g_alive; }
  int Size() override { return 3; }
  int Power() override { return 7; }
};

}  // namespace

TEST(ComObject, QueryInterfaceGivesEachFaceAndOneIdentity) {
  {
    auto t = MakeComObject<Thing>();
    EXPECT_EQ(t->RefCount(), 1u);
    ComPtr<IGadget> g;
    ASSERT_EQ(t.As(IID_IGadget, &g), S_OK);
    EXPECT_EQ(g->Power(), 7);
    ComPtr<IUnknown> u1, u2;
    ASSERT_EQ(g.As(IID_IUnknown, &u1), S_OK);
    ASSERT_EQ(t.As(IID_IUnknown, &u2), S_OK);
    EXPECT_EQ(u1.get(), u2.get());  // identity rule
    ComPtr<IWidget> w;
    ASSERT_EQ(u1.As(IID_IWidget, &w), S_OK);
    EXPECT_EQ(w->Size(), 3);
    ComPtr<IStream> none;
    EXPECT_EQ(t.As(IID_IStream, &none), E_NOINTERFACE);
    EXPECT_FALSE(none);
    EXPECT_EQ(t->QueryInterface(IID_IWidget, nullptr), E_POINTER);
    // Five references: t, g, u1, u2 and w; the failed IStream query and the null-pointer query
    // added none.
    EXPECT_EQ(t->RefCount(), 5u);
  }
  // Leaving the scope drops all five, destroying the Thing.
  EXPECT_EQ(g_alive, 0);
}

TEST(ComObject, CountsStayExactAcrossThreads) {
  auto t = MakeComObject<Thing>();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Each of the 8 threads balances every reference it adds, 20000 rounds each, through a raw
    // pointer that t keeps alive.
    threads.emplace_back([p = t.get()] {
      for (int k = 0; k < 20000; ++k) {
        void* q = nullptr;
        p->QueryInterface(IID_IGadget, &q);
        static_cast<IGadget*>(q)->Release();
        p->AddRef();
        p->Release();
      }
    });
  }
  for (auto& th : threads) th.join();
  // Only t's own reference is left once the threads join.
  EXPECT_EQ(t->RefCount(), 1u);
  EXPECT_EQ(g_alive, 1);
  t.Reset();
  EXPECT_EQ(g_alive, 0);
}
