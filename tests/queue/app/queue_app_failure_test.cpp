// QueueApp when its own work fails: memory refused inside Test is a failed call with a result
// that reads as an error, never a success with nothing written. A program of its own, since it
// replaces the allocation functions.
#include "platform/com/bstr.h"
#include "queue/app/CIMAPQueueApp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

namespace {

thread_local bool gRefuseNext = false;  // the next allocation of this thread fails

}  // namespace

void* operator new(std::size_t size) {
  if (gRefuseNext) {
    gRefuseNext = false;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}
// The allocation functions above take their memory from malloc, so free is the match here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
#pragma GCC diagnostic pop
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }

namespace {

TEST(QueueAppFailureTest, ATestThatThrowsIsAFailedCallWithAnErrorResult) {
  ComPtr<CIMAPQueueApp> app = CIMAPQueueApp::Create();
  // Longer than a string keeps without memory of its own.
  Bstr id(u"C:\\a store whose name does not fit a short string.pst"), none(u"");
  for (DXConnTest kind : {DX_TEST_ONLINE, DX_TEST_TRY_ONLINE, DX_TEST_IMAP_CRED}) {
    SCOPED_TRACE(static_cast<int>(kind));
    QueueImapError result = E_IMAP_NO_ERROR;
    BSTR text = nullptr;
    gRefuseNext = true;
    const HRESULT hr = app->Test(kind, id, none, none, 0, &result, &text);
    const bool refused = !gRefuseNext;
    gRefuseNext = false;
    ASSERT_TRUE(refused) << "the call took no memory";
    EXPECT_EQ(hr, E_OUTOFMEMORY);
    EXPECT_EQ(result, E_IMAP_UNKNOWN_ERROR);
    SysFreeString(text);
  }
  app->Shutdown();
}

}  // namespace
