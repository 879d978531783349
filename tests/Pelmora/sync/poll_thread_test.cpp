// The output polling thread: what each output code reaches, entries kept until their handler
// has succeeded, the resynchronisation check that never stops the reading, and the start and
// stop of several engines' threads in one process.
#include <algorithm>
#include <fstream>
#include <thread>

#include "Pelmora/base/ProviderModule.h"
#include "Pelmora/sync/SyncTestSupport.h"
#include "platform/ui/msgbox.h"

namespace {

using namespace sync_test;

class PollTest : public SyncTest {
 protected:
  void Add(const CDXlist& entry) { queue.store->OutQueue().Add(entry); }
  // Passes until the queue has nothing for token 0 (bounded).
  void Drain(int maxPasses = 100) {
    for (int i = 0; i < maxPasses && OutCount() > 0; ++i) engine->DispatchQueueOutput();
  }
};

TEST_F(PollTest, EachOutputCodeReachesItsHandlerOnceAndLeavesTheQueue) {
  const std::string bodyFile = queue.store->NewBodyFileName();
  std::ofstream(bodyFile, std::ios::binary) << "From: a\r\n\r\nbig";
  struct Case {
    const char* name;
    CDXlist entry;
    std::vector<std::string> handled;
  };
  std::vector<Case> cases = {
      {"uid", MakeOutUidEntry("00AB", "INBOX", 42), {"OnUid 00AB INBOX 42"}},
      {"message", MakeOutMessageEntry("INBOX", 5, "5\\Seen", "body", 5, "F1"), {"OnMessage F1 INBOX 5 5\\Seen [body]"}},
      {"message by file", MakeOutMessageByFileEntry("Sent", 6, "6", bodyFile, "F2"),
       {"OnMessage F2 Sent 6 6 [From: a\r\n\r\nbig]"}},
      {"flags", MakeOutFlagsEntry("INBOX", "5\\Seen\r\n", "F3"), {"OnFlags F3 INBOX [5\\Seen\r\n]"}},
      {"last seen is dropped", EntryBuilder(DX_OUT_FOLDER_LASTSEEN, 5).Int(0).Text("INBOX").Int(8).Text("F4").Take(),
       {}},
      {"uid validity", MakeOutUidValidityEntry("INBOX", 1234, "F5"), {"OnUidValidity F5 INBOX 1234"}},
      {"general error", MakeOutGeneralErrorEntry(0, "INBOX/x", E_IMAP_RIGHTS, "NO denied", DX_IN_APPEND, "F6"),
       {"OnGeneralError NO denied INBOX/x 7 9 F6"}},
      {"login failure: no entry ID", MakeOutLoginFailureEntry(E_IMAP_LOGON_FAILED, "bad password"),
       {"OnGeneralError bad password dummy 5 22 "}},
      {"check acls", EntryBuilder(DX_OUT_CHECK_ACLS, 2).Int(0).Take(), {"OnCheckAcls"}},
      {"answers to a request are not this thread's", MakeOutAclsEntry(0, "a\r\nlr\r\n"), {}},
      {"delete is ignored", EntryBuilder(DX_OUT_DELETE, 3).Int(0).Text("M").Take(), {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.ClearHandled();
    Add(c.entry);
    EXPECT_EQ(engine->DispatchQueueOutput(), 0);
    EXPECT_EQ(host.Handled(), c.handled);
    EXPECT_EQ(OutCount(), 0u);
  }
  // Nothing waiting: nothing handled, the local store untouched.
  host.ClearHandled();
  EXPECT_EQ(engine->DispatchQueueOutput(), 0);
  EXPECT_TRUE(host.Handled().empty());
}

TEST_F(PollTest, AFailedHandlerKeepsItsEntryAndOneThatKeepsFailingIsDroppedAfterBoundedTries) {
  // Fails once, then succeeds: the entry is offered again and handled, never lost.
  int uidCalls = 0;
  host.answer[DX_OUT_UID] = [&] { return ++uidCalls == 1 ? E_FAIL : S_OK; };
  Add(MakeOutUidEntry("01", "INBOX", 7));
  Add(MakeOutUidValidityEntry("INBOX", 99, "0F"));
  engine->DispatchQueueOutput();
  EXPECT_EQ(OutCount(), 2u);
  engine->DispatchQueueOutput();
  EXPECT_EQ(OutCount(), 2u) << "handled, it leaves the queue with the rest of the entries read with it";
  engine->DispatchQueueOutput();
  EXPECT_EQ(OutCount(), 0u);
  EXPECT_EQ(host.Handled(), (std::vector<std::string>{"OnUid 01 INBOX 7", "OnUid 01 INBOX 7",
                                                       "OnUidValidity 0F INBOX 99"}));

  // Always fails: offered kHandlerTries times, then dropped; the entry behind it follows.
  host.ClearHandled();
  host.answer[DX_OUT_FLAGS] = [] { return E_FAIL; };
  Add(MakeOutFlagsEntry("INBOX", "", "0F"));
  Add(MakeOutUidEntry("02", "INBOX", 8));
  for (int i = 0; i < 3 * CSyncEngine::kHandlerTries; ++i) engine->DispatchQueueOutput();
  std::vector<std::string> expected(CSyncEngine::kHandlerTries, "OnFlags 0F INBOX []");
  expected.push_back("OnUid 02 INBOX 8");
  EXPECT_EQ(host.Handled(), expected);
  EXPECT_EQ(OutCount(), 0u);
}

// A backlog is read a batch at a time, each entry once, and leaves the queue only as far as it
// was handled: a handler that fails has its entry and the ones after it read again, never the
// ones before it.
TEST_F(PollTest, ABacklogIsReadInBatchesAndLeavesTheQueueOnlyAsFarAsItWasHandled) {
  constexpr int kEntries = 3 * COutputReader::kBatchEntries / 2;
  constexpr int kFailing = COutputReader::kBatchEntries / 2;
  for (int uid = 1; uid <= kEntries; ++uid) Add(MakeOutUidEntry("07", "INBOX", uid));
  bool failedOnce = false;
  host.answer[DX_OUT_UID] = [&] {
    if (failedOnce || host.Handled().size() != kFailing) return S_OK;
    failedOnce = true;
    return E_FAIL;
  };
  host.queue->Clear();
  // The passes up to the failure: everything read is still queued.
  for (int i = 1; i < kFailing; ++i) engine->DispatchQueueOutput();
  EXPECT_EQ(OutCount(), static_cast<size_t>(kEntries));
  // The failing pass, then the one that reads again: the ones handled before the failure are
  // gone, the failed one stays and is handled now.
  engine->DispatchQueueOutput();
  engine->DispatchQueueOutput();
  EXPECT_EQ(OutCount(), static_cast<size_t>(kEntries - (kFailing - 1)));
  Drain(3 * kEntries);
  EXPECT_EQ(OutCount(), 0u);

  std::vector<std::string> expected;
  for (int uid = 1; uid <= kEntries; ++uid) {
    expected.push_back("OnUid 07 INBOX " + std::to_string(uid));
    if (uid == kFailing) expected.push_back(expected.back());
  }
  EXPECT_EQ(host.Handled(), expected);
  // Batches only, each entry read once apart from the failed one's batch.
  std::vector<std::string> reads = host.queue->Calls();
  EXPECT_EQ(std::count(reads.begin(), reads.end(), "PeekEntry"), 0);
  EXPECT_EQ(std::count(reads.begin(), reads.end(), "Pop"), 0);
  EXPECT_LE(std::count(reads.begin(), reads.end(), "PeekEntries"), 5);
}

TEST_F(PollTest, WhatCannotBeKeptIsToldOnceAndStandsUntilTheFolderIsKeptAgain) {
  auto ui = std::make_shared<ScriptedUiHost>();
  ScopedUiHost scope(ui);
  // A full disk: told at the first failure, not after every entry's tries, and once.
  HRESULT messages = MAPI_E_NOT_ENOUGH_DISK;
  host.answer[DX_OUT_MESSAGE] = [&] { return messages; };
  for (int uid = 1; uid <= 3; ++uid) Add(MakeOutMessageEntry("INBOX/Work", uid, "", "x", 1, "0F"));
  engine->DispatchQueueOutput();
  const std::string told =
      "Messages of the folder Work could not be saved on this computer: the disk is full, MAPI_E_NOT_ENOUGH_DISK "
      "(0x8004010d)\nThe folder's next synchronisation fetches them again.";
  ASSERT_EQ(ui->Boxes().size(), 1u);
  EXPECT_EQ(ui->Boxes()[0].text, told);
  Drain();
  EXPECT_EQ(OutCount(), 0u);
  EXPECT_EQ(ui->Boxes().size(), 1u);
  EXPECT_EQ(engine->StandingFailures(),
            std::vector<std::string>{"Messages of the folder Work could not be saved on this computer: the disk is full, "
                                     "MAPI_E_NOT_ENOUGH_DISK (0x8004010d); The folder's next synchronisation fetches "
                                     "them again."});

  // Any other failure is told once the entry is given up, not while it is offered again.
  host.answer[DX_OUT_FLAGS] = [] { return MAPI_E_CALL_FAILED; };
  Add(MakeOutFlagsEntry("INBOX/Other", "", "0E"));
  for (int i = 1; i < CSyncEngine::kHandlerTries; ++i) engine->DispatchQueueOutput();
  EXPECT_EQ(ui->Boxes().size(), 1u);
  engine->DispatchQueueOutput();
  ASSERT_EQ(ui->Boxes().size(), 2u);
  EXPECT_EQ(ui->Boxes()[1].text.rfind("An answer of the server for the folder Other could not be kept on this computer: "
                                      "MAPI_E_CALL_FAILED",
                                      0),
            0u)
      << ui->Boxes()[1].text;
  EXPECT_EQ(engine->StandingFailures().size(), 2u);

  // A message of the folder kept later ends its failure; one that fails again soon after
  // stands again without a second message.
  messages = S_OK;
  Add(MakeOutMessageEntry("INBOX/Work", 4, "", "x", 1, "0F"));
  Drain();
  ASSERT_EQ(engine->StandingFailures().size(), 1u);
  EXPECT_EQ(engine->StandingFailures()[0].rfind("An answer of the server for the folder Other", 0), 0u);
  messages = MAPI_E_NOT_ENOUGH_DISK;
  Add(MakeOutMessageEntry("INBOX/Work", 5, "", "x", 1, "0F"));
  engine->DispatchQueueOutput();
  EXPECT_EQ(engine->StandingFailures().size(), 2u);
  EXPECT_EQ(ui->Boxes().size(), 2u);
}

TEST_F(PollTest, AHandlerThatTookItsEntryItselfIsNotFollowedByASecondPop) {
  // A draining handler pops its own entry; the dispatcher must not pop the one behind it.
  host.answer[DX_OUT_MESSAGE] = [&] {
    QueueOutCommand code;
    char *e = nullptr, *f = nullptr, *m = nullptr, *b = nullptr, *v = nullptr;
    int uid = 0;
    queue.real->Pop(0, &code, &e, &f, &uid, &m, &b, &v);
    for (char* p : {e, f, m, b, v}) CoTaskMemFree(p);
    return S_FALSE;
  };
  Add(MakeOutMessageEntry("INBOX", 1, "1", "x", 1, "0F"));
  Add(MakeOutUidEntry("03", "INBOX", 9));
  engine->DispatchQueueOutput();
  ASSERT_EQ(OutCount(), 1u);
  engine->DispatchQueueOutput();
  EXPECT_EQ(host.Handled().back(), "OnUid 03 INBOX 9");
}

TEST_F(PollTest, AResynchronisationOfAFolderThatIsGoneNeverStopsTheReading) {
  ProviderApp().SetResyncInterval(10);
  engine->SetLastSync("Gone/Folder", 1);  // long ago
  Add(MakeOutUidEntry("04", "INBOX", 10));
  EXPECT_EQ(engine->DispatchQueueOutput(), 0);
  EXPECT_EQ(OutCount(), 0u);
  EXPECT_EQ(host.Handled(), std::vector<std::string>{"OnUid 04 INBOX 10"});
  EXPECT_EQ(engine->LastSyncFolder(), "");
  EXPECT_EQ(engine->LastSyncTime(), 0u);

  // A folder that is there is asked for again and its time restarts.
  Folder(nullptr, "Here", {{K_IMAP_SUBSCRIBED, 1}});
  engine->SetLastSync("Here", 1);
  EXPECT_EQ(engine->DispatchQueueOutput(), 0);
  EXPECT_EQ(engine->LastSyncFolder(), "Here");
  EXPECT_GT(engine->LastSyncTime(), 1u);
  ProviderApp().SetResyncInterval(0);
}

TEST_F(PollTest, CheckAclsRecomputesRightsForTheUserAndSendsTheDefaultKinds) {
  IMsgStorePtr(host.store.get()).SetNamedProp(K_IMAP_USERNAME, PT_STRING8, "alice");
  EXPECT_EQ(engine->OnCheckAcls(), S_OK);
  EXPECT_EQ(host.Handled(), (std::vector<std::string>{"UpdateAccessRights alice", "SetDefaultAnnotations"}));
  host.faceMissing = true;
  host.ClearHandled();
  EXPECT_TRUE(FAILED(engine->OnCheckAcls()));
  EXPECT_TRUE(host.Handled().empty());
}

// ---- The thread -------------------------------------------------------------------------

// A second engine over a store file of its own, sharing the queue object of the first.
struct SecondStore {
  SecondStore(const std::string& file, TestHost& first) {
    EXPECT_EQ(pst::OpenLocalStore(file, pst::LOCALSTORE_CREATE, host.store.Out()), S_OK);
    host.queue = first.queue;
    engine = std::make_unique<CSyncEngine>(host);
  }
  TestHost host;
  std::unique_ptr<CSyncEngine> engine;
};

SBinary StoreKey(IMsgStore* store, pst_test::MapiBuf<SPropValue>& hold) {
  EXPECT_EQ(HrGetOneProp(store, PR_ENTRYID, &hold), S_OK);
  return hold->Value.bin;
}

TEST_F(PollTest, TwoStoresStartAndStopInEveryOrderAndEachStopEndsOnlyItsOwnThread) {
  SecondStore other(dir.file("other.pst"), host);
  pst_test::MapiBuf<SPropValue> k1, k2;
  SBinary key1 = StoreKey(host.store.get(), k1), key2 = StoreKey(other.host.store.get(), k2);
  CSyncEngine* engines[2] = {engine.get(), other.engine.get()};
  const SBinary keys[2] = {key1, key2};

  // Stops in both orders after starts in both orders; each stop leaves the other thread
  // polling and ends its own before it returns.
  for (int startFirst : {0, 1}) {
    for (int stopFirst : {0, 1}) {
      SCOPED_TRACE("start " + std::to_string(startFirst) + " stop " + std::to_string(stopFirst));
      // Engines are made anew: an engine starts at most one thread in its life.
      engine = std::make_unique<CSyncEngine>(host);
      other.engine = std::make_unique<CSyncEngine>(other.host);
      engines[0] = engine.get();
      engines[1] = other.engine.get();
      engines[startFirst]->StartPopThread();
      engines[1 - startFirst]->StartPopThread();
      ASSERT_TRUE(engines[0]->PopThreadRunning());
      ASSERT_TRUE(engines[1]->PopThreadRunning());

      engines[stopFirst]->StopPopThread();
      EXPECT_FALSE(engines[stopFirst]->PopThreadRunning());
      EXPECT_FALSE(ProviderApp().IsPopThreadRegistered(keys[stopFirst]));
      EXPECT_TRUE(engines[1 - stopFirst]->PopThreadRunning());
      EXPECT_TRUE(ProviderApp().IsPopThreadRegistered(keys[1 - stopFirst]));
      // The other thread still reads: an entry queued now is handled by it.
      TestHost& alive = stopFirst == 0 ? other.host : host;
      alive.ClearHandled();
      Add(MakeOutUidEntry("05", "INBOX", 11));
      for (int i = 0; i < 400 && OutCount() > 0; ++i) Sleep(10);
      EXPECT_EQ(OutCount(), 0u);
      EXPECT_EQ(alive.Handled(), std::vector<std::string>{"OnUid 05 INBOX 11"});

      engines[1 - stopFirst]->StopPopThread();
      EXPECT_FALSE(engines[1 - stopFirst]->PopThreadRunning());
      EXPECT_FALSE(ProviderApp().IsPopThreadRegistered(keys[1 - stopFirst]));
    }
  }
  // Destroying an engine whose thread runs ends the thread first.
  engine = std::make_unique<CSyncEngine>(host);
  engine->StartPopThread();
  ASSERT_TRUE(engine->PopThreadRunning());
  engine.reset();
  EXPECT_FALSE(ProviderApp().IsPopThreadRegistered(key1));
}

// A second engine of the same store (its file opened again while the first store still ends)
// polls once the first one's thread has ended, never beside it; one stopped while it waits
// never polls.
TEST_F(PollTest, ASecondEngineOfTheSameStorePollsOnceTheFirstHasEnded) {
  TestHost sameHost;
  sameHost.store = host.store;
  sameHost.queue = host.queue;
  CSyncEngine second(sameHost), stoppedWaiting(sameHost);
  pst_test::MapiBuf<SPropValue> k;
  SBinary key = StoreKey(host.store.get(), k);
  engine->StartPopThread();
  second.StartPopThread();
  stoppedWaiting.StartPopThread();
  EXPECT_TRUE(engine->PopThreadRunning());
  EXPECT_FALSE(second.PopThreadRunning());
  stoppedWaiting.StopPopThread();
  engine->StopPopThread();
  bool taken = false;
  for (int i = 0; i < 2000 && !taken; ++i) {
    taken = second.PopThreadRunning();
    if (!taken) Sleep(10);
  }
  ASSERT_TRUE(taken) << "the store opened again never polls";
  EXPECT_FALSE(stoppedWaiting.PopThreadRunning());
  Add(MakeOutUidEntry("05", "INBOX", 11));
  for (int i = 0; i < 2000 && OutCount() > 0; ++i) Sleep(10);
  EXPECT_EQ(sameHost.Handled(), std::vector<std::string>{"OnUid 05 INBOX 11"});
  second.StopPopThread();
  EXPECT_FALSE(ProviderApp().IsPopThreadRegistered(key));
  // Once stopped, an engine starts no second thread.
  engine->StartPopThread();
  EXPECT_FALSE(engine->PopThreadRunning());
}

TEST_F(PollTest, TheThreadHandlesWaitingEntriesInTheirOrder) {
  for (int uid = 1; uid <= 60; ++uid) Add(MakeOutUidEntry("06", "INBOX", uid));
  engine->StartPopThread();
  for (int i = 0; i < 2000 && OutCount() > 0; ++i) Sleep(10);
  engine->StopPopThread();
  std::vector<std::string> expected;
  for (int uid = 1; uid <= 60; ++uid) expected.push_back("OnUid 06 INBOX " + std::to_string(uid));
  EXPECT_EQ(host.Handled(), expected);
}

}  // namespace
