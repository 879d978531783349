// Lines to the trace window: looked up once per process, sent with a time limit, too long
// lines dropped, nothing sent while no window existed at the lookup.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Pelmora/base/Trace.h"
#include "platform/win/window.h"

namespace {

// A window as the platform's functions would report it.
struct FakeWindows {
  HWND window = nullptr;
  int lookups = 0;
  LRESULT answer = 1;  // 0: the window did not answer in time
  struct Sent {
    UINT msg, flags, timeoutMs;
    ULONG_PTR id;
    std::string data;
  };
  std::vector<Sent> sent;
};
FakeWindows g_windows;

HWND FakeFind(LPCSTR className, LPCSTR windowName) {
  EXPECT_EQ(className, nullptr);
  EXPECT_STREQ(windowName, "ServerTrace");
  ++g_windows.lookups;
  return g_windows.window;
}

LRESULT FakeSend(HWND window, UINT msg, WPARAM, LPARAM lParam, UINT flags, UINT timeoutMs, DWORD_PTR* result) {
  EXPECT_EQ(window, g_windows.window);
  auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
  g_windows.sent.push_back({msg, flags, timeoutMs, data->dwData,
                            std::string(static_cast<const char*>(data->lpData), data->cbData)});
  if (result) *result = 0;
  return g_windows.answer;
}

class TraceWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { g_windows = FakeWindows{}; }
  static HWND SomeWindow() { return reinterpret_cast<HWND>(ULONG_PTR{0x1234}); }
  TraceWindowChannel channel{&FakeFind, &FakeSend};
};

}  // namespace

TEST_F(TraceWindowTest, WithoutAWindowAtTheFirstLineNothingIsEverSent) {
  CTraceWindow trace(channel);
  EXPECT_FALSE(trace.LookedUp());
  EXPECT_FALSE(trace.Send("CClientLogon::OpenEntry"));
  EXPECT_TRUE(trace.LookedUp());
  EXPECT_EQ(trace.Window(), nullptr);

  g_windows.window = SomeWindow();  // the trace window starts later
  EXPECT_FALSE(trace.Send("CClientMsgStore::Unadvise"));
  EXPECT_EQ(g_windows.lookups, 1);
  EXPECT_TRUE(g_windows.sent.empty());
}

TEST_F(TraceWindowTest, LinesGoAsCopyDataWithATimeLimit) {
  g_windows.window = SomeWindow();
  CTraceWindow trace(channel);
  ASSERT_TRUE(trace.Send("Releasing IStream PR_BODY von Memo"));
  ASSERT_TRUE(trace.Send("second"));
  EXPECT_EQ(g_windows.lookups, 1);
  ASSERT_EQ(g_windows.sent.size(), 2u);
  const auto& first = g_windows.sent[0];
  EXPECT_EQ(first.msg, WM_COPYDATA);
  EXPECT_EQ(first.id, 1000u);
  EXPECT_EQ(first.data, std::string("ZEMTRA: Releasing IStream PR_BODY von Memo") + '\0');
  // A hung receiver cannot hold the caller: the send gives up.
  EXPECT_NE(first.flags & SMTO_ABORTIFHUNG, 0u);
  EXPECT_GT(first.timeoutMs, 0u);
  EXPECT_LE(first.timeoutMs, 1000u);

  g_windows.answer = 0;  // timed out
  EXPECT_FALSE(trace.Send("third"));
  g_windows.answer = 1;
  EXPECT_TRUE(trace.Send("fourth"));
}

TEST_F(TraceWindowTest, LinesOf250CharactersOrMoreAreDropped) {
  g_windows.window = SomeWindow();
  CTraceWindow trace(channel);
  EXPECT_FALSE(trace.Send(std::string(242, 'x')));  // 250 with the prefix
  EXPECT_FALSE(trace.LookedUp()) << "a dropped line looks nothing up";
  EXPECT_TRUE(trace.Send(std::string(241, 'x')));
  ASSERT_EQ(g_windows.sent.size(), 1u);
  EXPECT_EQ(g_windows.sent[0].data.size(), 250u);  // text and its zero byte
  EXPECT_EQ(g_windows.sent[0].data.back(), '\0');
}
