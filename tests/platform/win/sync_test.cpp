/*
 * Tests of the synchronisation layer: a recursive critical section, manual and auto-reset events,
 * named events, waits on several events, threads with ids, priorities and timed waits, and tick
 * counts. Many checks rely on short sleeps for their ordering, so the time limits are generous.
 */
#include "platform/win/sync.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <set>

TEST(CriticalSection, RecursiveForOwnerTryEnterFailsForOthers) {
  CriticalSection cs;
  cs.Enter();
  // The owner's second entry succeeds and must be matched by a second Leave.
  EXPECT_TRUE(cs.TryEnter());  // again on the owning thread
  bool otherGot = true;
  // TryEnter from another thread fails while any entry is still outstanding.
  std::thread([&] { otherGot = cs.TryEnter(); }).join();
  EXPECT_FALSE(otherGot);
  cs.Leave();
  std::thread([&] { otherGot = cs.TryEnter(); }).join();
  EXPECT_FALSE(otherGot) << "one Enter is still outstanding";
  cs.Leave();
  std::thread([&] {
    otherGot = cs.TryEnter();
    // The other thread leaves again so that the section is not left held.
    if (otherGot) cs.Leave();
  }).join();
  EXPECT_TRUE(otherGot);
}

TEST(Event, ManualStaysSetAutoWakesOneWaiter) {
  auto manual = Event::Create(true, false);
  EXPECT_EQ(manual->Wait(0), WAIT_TIMEOUT);
  manual->Set();
  EXPECT_EQ(manual->Wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(manual->Wait(0), WAIT_OBJECT_0);
  manual->Reset();
  EXPECT_EQ(manual->Wait(10), WAIT_TIMEOUT);

  // This event is auto-reset and starts signalled.
  auto autoEv = Event::Create(false, true);
  EXPECT_EQ(autoEv->Wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(autoEv->Wait(0), WAIT_TIMEOUT) << "the wait that took it reset it";

  // Each Set of an auto-reset event releases exactly one of several waiters.
  std::atomic<int> woke{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    // Each of the three waiters has a 10-second limit, so it must be woken by a Set rather than
    // time out.
    waiters.emplace_back([&] {
      if (autoEv->Wait(10000) == WAIT_OBJECT_0) ++woke;
    });
  }
  for (int expected = 1; expected <= 3; ++expected) {
    Sleep(50);
    autoEv->Set();
    // This waits up to a second for the expected count, then 50 ms more, so a Set that woke two
    // waiters would be seen.
    for (int spin = 0; spin < 200 && woke.load() < expected; ++spin) Sleep(5);
    Sleep(50);
    EXPECT_EQ(woke.load(), expected);
  }
  for (auto& t : waiters) t.join();
  // The third Set was taken by the last waiter, so nothing is left set.
  EXPECT_FALSE(autoEv->IsSet());
}

TEST(Event, NamedEventsAreSharedWithinTheProcess) {
  bool existed = true;
  auto a = Event::Create(true, false, "arvolin-test-event", &existed);
  EXPECT_FALSE(existed);
  auto b = Event::Create(false, true, "arvolin-test-event", &existed);
  EXPECT_TRUE(existed);
  // The same name gives the same shared object, and existed tells the second caller that it was
  // not the first.
  EXPECT_EQ(a, b);
  EXPECT_TRUE(b->ManualReset());  // the first creation's mode holds
  EXPECT_FALSE(b->IsSet());
  EXPECT_EQ(Event::Open("arvolin-test-event"), a);
  a.reset();
  b.reset();
  // The name lasts only while some reference holds the event; once both are released it can no
  // longer be opened.
  EXPECT_EQ(Event::Open("arvolin-test-event"), nullptr);
  // A different name and an empty name each give their own event.
  EXPECT_NE(Event::Create(true, false, "other"), Event::Create(true, false, ""));
}

TEST(Event, WaitForAnyGivesTheFirstSignalled) {
  auto a = Event::Create(false, false), b = Event::Create(true, false);
  EXPECT_EQ(WaitForAnyEvent({a.get(), b.get()}, 0), WAIT_TIMEOUT);
  std::thread([&] {
    Sleep(20);
    b->Set();
  }).detach();
  // The result is WAIT_OBJECT_0 plus the list index of the signalled event, here 1 for b.
  EXPECT_EQ(WaitForAnyEvent({a.get(), b.get()}, 5000), WAIT_OBJECT_0 + 1);
  a->Set();
  // With both events set, the lower index wins.
  EXPECT_EQ(WaitForAnyEvent({a.get(), b.get()}, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForAnyEvent({a.get(), b.get()}, 0), WAIT_OBJECT_0 + 1);  // a was auto-reset
}

TEST(Thread, IdsMatchInsideAndOutAndWaitTimesOut) {
  auto gate = Event::Create(true, false);
  std::atomic<DWORD> inside{0};
  Thread t;
  // The body records its own id and then blocks on gate, so the thread is known to be running for
  // the checks that follow.
  ASSERT_TRUE(t.Start([&] {
    inside = GetCurrentThreadId();
    gate->Wait();
  }));
  EXPECT_TRUE(t.SetPriority(THREAD_PRIORITY_BELOW_NORMAL));
  EXPECT_EQ(t.Priority(), THREAD_PRIORITY_BELOW_NORMAL);
  EXPECT_NE(t.Id(), 0u);
  EXPECT_NE(t.Id(), GetCurrentThreadId());
  // The body is still blocked, so a 20 ms wait times out.
  EXPECT_EQ(t.Wait(20), WAIT_TIMEOUT);
  EXPECT_TRUE(t.Running());
  EXPECT_FALSE(t.Start([] {})) << "one body at a time";
  gate->Set();
  EXPECT_EQ(t.Wait(5000), WAIT_OBJECT_0);
  // The id seen inside the body must match the one the Thread object reports.
  EXPECT_EQ(inside.load(), t.Id());
  t.Join();
  std::set<DWORD> ids;
  for (int i = 0; i < 4; ++i) {
    Thread x;
    x.Start([] {});
    ids.insert(x.Id());
    x.Join();
  }
  // Each started thread must get a non-zero id.
  EXPECT_FALSE(ids.count(0));
}

TEST(Thread, WaitAnswersAtOnceWhenTheThreadCouldNotBeCreated) {
  // Every thread created from here on asks for more stack than the address space holds.
  pthread_attr_t saved, huge;
  ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
  ASSERT_EQ(pthread_attr_init(&huge), 0);
  // 1 << 60 bytes is more stack than the address space holds, so thread creation fails.
  ASSERT_EQ(pthread_attr_setstacksize(&huge, std::size_t{1} << 60), 0);
  ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
  auto t = std::make_shared<Thread>();
  bool started = t->Start([] {});
  // The defaults are restored before the ASSERT below, which would return early and leave every
  // later thread unable to start.
  EXPECT_EQ(pthread_setattr_default_np(&saved), 0);
  pthread_attr_destroy(&huge);
  pthread_attr_destroy(&saved);
  ASSERT_FALSE(started);
  EXPECT_FALSE(t->Running());
  // A caller waiting for the end of a thread that never began must not wait for ever; the
  // wait runs on a detached thread of its own so that a regression fails instead of hanging.
  auto result = std::make_shared<std::promise<DWORD>>();
  std::future<DWORD> waited = result->get_future();
  // The thread and the promise are captured by shared pointer so that they outlive the test if the
  // wait hangs.
  std::thread([t, result] { result->set_value(t->Wait(INFINITE)); }).detach();
  if (waited.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    // The stuck waiter would also hold up the process's exit.
    std::fprintf(stderr, "Thread::Wait did not return for a thread that never started\n");
    // _Exit ends the process without running destructors or exit handlers.
    std::_Exit(1);
  }
  // A thread that never started counts as already ended.
  EXPECT_EQ(waited.get(), WAIT_OBJECT_0);
}

TEST(Clock, TickCountsMoveWithSleep) {
  ULONGLONG a = GetTickCount64();
  Sleep(30);
  ULONGLONG b = GetTickCount64();
  EXPECT_GE(b - a, 30u);
  // GetTickCount gives a 32-bit count, so the difference is taken in DWORD arithmetic, which stays
  // right across a wraparound.
  EXPECT_LE(static_cast<DWORD>(GetTickCount() - static_cast<DWORD>(b)), 1000u);
}
