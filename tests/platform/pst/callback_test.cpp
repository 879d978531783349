// Sinks of a store's tables may call back into the store: the store delivers table
// notifications after it has let go of its lock.
#include <future>
#include <thread>
#include <vector>

#include "pst_test_util.h"

using namespace pst_test;

namespace {

struct Callback {
  IMAPIFolder* folder = nullptr;
  int calls = 0;
  bool otherThreadGotIn = true;
  std::vector<std::future<long>> readers;  // finished once the store is free again
};

// Reads the folder on another thread and waits a while for it, as a sink that hands work to
// a thread of its own does.
LONG ReadFromAnotherThread(LPVOID ctx, ULONG n, LPNOTIFICATION notes) {
  auto* c = static_cast<Callback*>(ctx);
  for (ULONG i = 0; i < n; ++i) {
    if (notes[i].ulEventType != fnevTableModified) continue;
    ++c->calls;
    auto done = std::async(std::launch::async, [folder = c->folder] { return getLong(folder, PR_CONTENT_COUNT); });
    if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) c->otherThreadGotIn = false;
    c->readers.push_back(std::move(done));
  }
  return 0;
}

TEST(PstCallbacks, TableSinkMayWaitForAThreadThatUsesTheStore) {
  TempDir dir;
  auto store = openStore(dir.file("callback.pst"));
  auto folder = inbox(store.get());
  ComPtr<IMAPITable> contents;
  ASSERT_EQ(folder->GetContentsTable(0, contents.Out()), S_OK);
  Callback cb;
  cb.folder = folder.get();
  ComPtr<IMAPIAdviseSink> sink;
  ASSERT_EQ(HrAllocAdviseSink(&ReadFromAnotherThread, &cb, sink.Out()), S_OK);
  ULONG connection = 0;
  ASSERT_EQ(contents->Advise(fnevTableModified, sink.get(), &connection), S_OK);

  addMessage(folder.get(), "first");
  for (auto& r : cb.readers) r.wait();
  EXPECT_GE(cb.calls, 1);
  EXPECT_TRUE(cb.otherThreadGotIn) << "the sink was called while the store was still locked";
  contents->Unadvise(connection);
}

LONG ReadBackOnThisThread(LPVOID ctx, ULONG n, LPNOTIFICATION notes) {
  auto* c = static_cast<Callback*>(ctx);
  for (ULONG i = 0; i < n; ++i)
    if (notes[i].ulEventType == fnevTableModified && notes[i].info.tab.ulTableEvent == TABLE_ROW_ADDED) {
      ++c->calls;
      // The row the notification announces is in the store when the sink looks.
      if (getLong(c->folder, PR_CONTENT_COUNT) != 1) c->otherThreadGotIn = false;
    }
  return 0;
}

TEST(PstCallbacks, TableNotificationsArriveOnceTheChangeIsVisible) {
  TempDir dir;
  auto store = openStore(dir.file("visible.pst"));
  auto folder = inbox(store.get());
  ComPtr<IMAPITable> contents;
  ASSERT_EQ(folder->GetContentsTable(0, contents.Out()), S_OK);
  Callback cb;
  cb.folder = folder.get();
  ComPtr<IMAPIAdviseSink> sink;
  ASSERT_EQ(HrAllocAdviseSink(&ReadBackOnThisThread, &cb, sink.Out()), S_OK);
  ULONG connection = 0;
  ASSERT_EQ(contents->Advise(fnevTableModified, sink.get(), &connection), S_OK);
  addMessage(folder.get(), "only");
  EXPECT_EQ(cb.calls, 1);
  EXPECT_TRUE(cb.otherThreadGotIn);
  EXPECT_EQ(rowCount(contents.get()), 1u);
  contents->Unadvise(connection);
}

}  // namespace
