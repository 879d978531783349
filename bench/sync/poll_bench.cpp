// How fast the polling thread carries output entries to their handlers: a backlog of UID
// entries in a queue store file, read by one engine's thread whose handler does nothing. The
// thread pauses only when it found nothing to do, so a backlog drains at the speed of the
// queue calls, not at one entry per pause.
//
// And what a message deleted here costs once many folders have been used: each holds a deletion
// still waiting for its folder's next list, and the message is the first of a folder of its own.
//
//   sync_poll_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "MapiWrapper/MapiPtrs.h"
#include "Pelmora/base/StoreProps.h"
#include "Pelmora/sync/SyncEngine.h"
#include "platform/com/comptr.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"
#include "platform/pst/pst.h"
#include "queue/CDXMMapstore.h"
#include "queue/IMAPQueue.h"
#include "queue/QueueEntries.h"
#include "queue/QueueWorkerLink.h"
#include "support/TempDir.h"

namespace {

// A worker link that does nothing: credentials are dropped and every SMTP send reports
// E_SMTP_UNKNOWN_ERROR, so the queue can be bound without any server.
class NoWorker : public QueueWorkerLink {
 public:
  void SetImapCredentials(const char*, const char*, const char*, int) override {}
  QueueSmtpError SendSmtp(const char*, const char*, const char*, std::string&) override { return E_SMTP_UNKNOWN_ERROR; }
};

// Host for the sync engine whose only visible effect is counting OnUid calls; the other callbacks
// succeed without acting, and the benchmarks fill in store and queue before constructing the
// engine.
class CountingHost : public SyncHost {
 public:
  ComPtr<IMsgStore> store;
  ComPtr<IIMAPQueue> queue;
  // Atomic because the engine's thread increments it while the benchmark thread reads it in its
  // wait loop.
  std::atomic<int> handled{0};

  IMsgStore* InnerStore() override { return store.get(); }
  IMsgStore* StoreFace() override { return store.get(); }
  IMAPISupport* Support() override { return nullptr; }
  IAddrBook* AddressBook() override { return nullptr; }
  std::string Delimiter() override { return "."; }
  bool ShowInbox() override { return false; }
  // Every entry ID is taken as inner-store form, and OtherEntryIDForm hands back the same bytes
  // unchanged.
  EntryIDForm ClassifyEntryID(ULONG, const BYTE*) override { return kInnerStoreForm; }
  std::vector<BYTE> OtherEntryIDForm(ULONG cb, const BYTE* bytes) override { return {bytes, bytes + cb}; }
  ComPtr<IIMAPQueue> Queue() override { return queue; }
  ComPtr<IQueueApp> QueueApp() override { return {}; }
  std::string QueueStoreId() override { return {}; }
  void PasswordChanged(const std::string&) override {}
  void UpdateAccessRights(IMAPIFolder*, const std::string&) override {}
  HRESULT ResubmitMessage(IMessage*) override { return S_OK; }
  void SetDefaultAnnotations() override {}
  HRESULT OnUid(const CMapiBinary&, const char*, int, int) override {
    ++handled;
    return S_OK;
  }
  HRESULT OnMessage(MessageBody, const CMapiBinary&, CoTaskMemPtr<char>, int, CoTaskMemPtr<char>,
                    CoTaskMemPtr<char>) override {
    return S_OK;
  }
  HRESULT OnFlags(const char*, const CMapiBinary&, const char*, int) override { return S_OK; }
  HRESULT OnUidValidity(const CMapiBinary&, const char*, int) override { return S_OK; }
  HRESULT OnGeneralError(const char*, const char*, int, const char*, const CMapiBinary&) override { return S_OK; }
  HRESULT OnCheckAcls() override { return S_OK; }
};

// Each iteration builds a new store, queue and engine with timing paused, so only the run from
// StartPopThread until every entry is handled is measured.
void BM_DrainBacklog(benchmark::State& state) {
  const int entries = static_cast<int>(state.range(0));
  const std::string dir = test_support::MakeTempDir("sync-poll-bench-");
  ::setenv("ARVOLIN_REGISTRY", (dir + "/registry").c_str(), 1);
  for (auto _ : state) {
    state.PauseTiming();
    CountingHost host;
    pst::OpenLocalStore(dir + "/local.pst", pst::LOCALSTORE_CREATE, host.store.Out());
    auto store = std::make_unique<CDXMMapstore>(dir + "/queue.dat");
    NoWorker worker;
    ComPtr<CIMAPQueue> real = CIMAPQueue::Create();
    real->Bind(store.get(), &worker);
    host.queue = ComPtr<IIMAPQueue>(real.get());
    // UIDs run from 1 to entries, so Arg(200) queues 200 entries and the wait below ends once
    // handled reaches 200.
    for (int i = 1; i <= entries; ++i) store->OutQueue().Add(MakeOutUidEntry("00AB", "INBOX", i));
    auto engine = std::make_unique<CSyncEngine>(host);
    state.ResumeTiming();

    // The wait checks every 200 microseconds, so a drain can be measured up to one such sleep
    // longer; UseRealTime makes the result wall-clock time, because the work runs on the engine's
    // thread.
    engine->StartPopThread();
    while (host.handled < entries) ::usleep(200);

    state.PauseTiming();
    // The engine goes first, while the queue and the store it was given still exist; the queue
    // references are dropped before the mapped store they were bound to.
    engine.reset();
    host.queue = nullptr;
    real = nullptr;
    store.reset();
    // Deleting the file means the next iteration's store starts from a new file instead of this
    // run's.
    std::filesystem::remove(dir + "/queue.dat");
    state.ResumeTiming();
  }
  // For example, 5 iterations at Arg(2000) report 10000 items.
  state.SetItemsProcessed(state.iterations() * entries);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DrainBacklog)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Before timing starts, one deletion is issued for each of the folders preset folders; each timed
// iteration then deletes the message of one more new folder.
void BM_DeleteAfterManyFolders(benchmark::State& state) {
  const int folders = static_cast<int>(state.range(0));
  const std::string dir = test_support::MakeTempDir("sync-delete-bench-");
  ::setenv("ARVOLIN_REGISTRY", (dir + "/registry").c_str(), 1);
  {
    CountingHost host;
    pst::OpenLocalStore(dir + "/local.pst", pst::LOCALSTORE_CREATE, host.store.Out());
    CDXMMapstore store(dir + "/queue.dat");
    NoWorker worker;
    ComPtr<CIMAPQueue> real = CIMAPQueue::Create();
    real->Bind(&store, &worker);
    host.queue = ComPtr<IIMAPQueue>(real.get());
    CSyncEngine engine(host);
    IMAPIFolderPtr root = IMsgStorePtr(host.store.get())._getIPMRoot();
    int made = 0;
    // A new mirrored folder and a message of it that the server has (UID 7).
    auto folderAndMessage = [&](ComPtr<IMAPIFolder>& folder, IMessagePtr& message) {
      // made counts across both loops, so names stay unique: with Arg(10) and 200 iterations, the
      // last one is "Folder 210".
      std::string name = "Folder " + std::to_string(++made);
      // Releases the previous folder before Out() hands over the slot for the new one.
      folder.Reset();
      root->CreateFolder(FOLDER_GENERIC, name.data(), nullptr, nullptr, 0, folder.Out());
      IMAPIFolderPtr(folder.get()).SetNamedProp(K_IMAP_SUBSCRIBED, PT_LONG, 1);
      message = IMessagePtr();
      folder->CreateMessage(nullptr, 0, message.Out());
      message.SetNamedProp(KTAGUID, PT_LONG, 7);
      message->SaveChanges(KEEP_OPEN_READWRITE);
    };
    ComPtr<IMAPIFolder> folder;
    IMessagePtr message;
    for (int i = 0; i < folders; ++i) {
      folderAndMessage(folder, message);
      // The folder's entry ID, as hex, is what DeleteMessages receives alongside the folder and
      // message.
      const std::string hex = IMAPIFolderPtr(folder.get()).GetBinaryProp(PR_ENTRYID).ToHexString();
      engine.DeleteMessages(folder.get(), message.get(), hex);
    }
    for (auto _ : state) {
      state.PauseTiming();
      folderAndMessage(folder, message);
      const std::string hex = IMAPIFolderPtr(folder.get()).GetBinaryProp(PR_ENTRYID).ToHexString();
      state.ResumeTiming();
      engine.DeleteMessages(folder.get(), message.get(), hex);
    }
    // Drops the host's queue reference while the engine and store still exist; the remaining
    // locals are then destroyed in reverse order of declaration.
    host.queue = nullptr;
  }
  std::filesystem::remove_all(dir);
}
// A fixed 200 iterations keeps the count of extra folders the same for both arguments, so the runs
// differ only in the preset folders.
BENCHMARK(BM_DeleteAfterManyFolders)->Arg(10)->Arg(1000)->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace

// Supplies main, which reads flags such as --benchmark_filter.
BENCHMARK_MAIN();
