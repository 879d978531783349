// Opening a folder for the user goes to the UI host.
#include "platform/ui/shell.h"

#include <gtest/gtest.h>

#include <cstdint>

// The scoped host receives the call, so the test can read back each field of the one request that
// ShellExecuteA passed on.
TEST(ShellExecute, TheHostRecordsTheRequest) {
  auto host = std::make_shared<ScriptedUiHost>();
  ScopedUiHost scope(host);
  HWND owner = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(0x1234));
  HINSTANCE r = ShellExecuteA(owner, "explore", "/home/u/.local/share/ZEMTRA/", nullptr, nullptr, SW_SHOWNORMAL);
  // As on the platform, a value above 32 means success.
  EXPECT_GT(reinterpret_cast<std::uintptr_t>(r), 32u);
  auto requests = host->ShellRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].owner, owner);
  EXPECT_EQ(requests[0].verb, "explore");
  EXPECT_EQ(requests[0].file, "/home/u/.local/share/ZEMTRA/");
  EXPECT_EQ(requests[0].show, SW_SHOWNORMAL);
}

namespace {
// A host that declines every request, to see how ShellExecuteA reports a refusal.
class RefusingHost : public ScriptedUiHost {
 public:
  bool ShellExecute(const ShellExecuteRequest&) override { return false; }
};
}  // namespace

TEST(ShellExecute, ARefusalAnswersAnErrorValue) {
  ScopedUiHost scope(std::make_shared<RefusingHost>());
  HINSTANCE r = ShellExecuteA(nullptr, "open", "/tmp", nullptr, nullptr, SW_SHOW);
  // A host that answers false comes back as SE_ERR_NOASSOC, below the success threshold of 32.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(r), static_cast<std::uintptr_t>(SE_ERR_NOASSOC));
}
