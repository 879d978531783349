// A plug-in loaded as the platform loads providers shares the host's class table, UI host
// and registry of open local stores, and shows nothing but its marked entry points.
#include "platform/com/classtable.h"
#include "platform/mapi/mapiutil.h"
#include "platform/pst/pst.h"
#include "platform/ui/msgbox.h"
#include "platform/win/library.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <vector>
#include "support/TempDir.h"

namespace {

// {3A1F5B7C-91D2-4C0E-A8B3-5E6F708192A3}
constexpr CLSID kHostClass{0x3A1F5B7C, 0x91D2, 0x4C0E, {0xA8, 0xB3, 0x5E, 0x6F, 0x70, 0x81, 0x92, 0xA3}};

class Thing : public ComObject<IUnknown> {};
// Counts its CreateInstance calls, so the test can tell whether a CoCreateInstance made inside the
// plug-in reached this registration in the host's class table.
class Factory : public ComObject<IClassFactory> {
 public:
  HRESULT CreateInstance(IUnknown*, REFIID riid, void** ppv) override {
    ++created;
    return MakeComObject<Thing>()->QueryInterface(riid, ppv);
  }
  HRESULT LockServer(BOOL) override { return S_OK; }
  int created = 0;
};

// Uses EXPECT rather than ASSERT because it returns a value, so each caller must still ASSERT that
// the library loaded.
std::shared_ptr<SharedLibrary> LoadProbe() {
  std::string file = FindPluginFile("ARVOLIN_PROBE.DLL");
  EXPECT_FALSE(file.empty()) << "the probe is found beside the platform library";
  std::string error;
  auto lib = SharedLibrary::Load(file, &error);
  EXPECT_TRUE(lib) << error;
  return lib;
}

// One lookup ignores case and also accepts the "lib….so" form of the same name, so all three
// spellings give the same path; an unknown or empty name gives an empty string.
TEST(Plugin, FindsLibrariesByThePlatformsNamesWithoutCase) {
  std::string a = FindPluginFile("arvolin_probe.dll");
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(FindPluginFile("Arvolin_Probe.DLL"), a);
  EXPECT_EQ(FindPluginFile("libarvolin_probe.so"), a);
  EXPECT_EQ(FindPluginFile("NOSUCH.DLL"), "");
  EXPECT_EQ(FindPluginFile(""), "");
}

TEST(Plugin, OnlyMarkedEntryPointsAreExported) {
  auto lib = LoadProbe();
  ASSERT_TRUE(lib);
  EXPECT_NE(lib->Symbol("ProbeCreateInstance"), nullptr);
  // ProbeHiddenHelper has C linkage but lacks the export mark, so the lookup finds nothing.
  EXPECT_EQ(lib->Symbol("ProbeHiddenHelper"), nullptr);
}

TEST(Plugin, SeesTheHostsClassTableUiHostAndOpenStores) {
  auto lib = LoadProbe();
  ASSERT_TRUE(lib);

  auto factory = MakeComObject<Factory>();
  DWORD cookie = 0;
  // Registered only for this block and revoked after the plug-in's call. A created count of
  // exactly 1 shows that the plug-in's CoCreateInstance used this factory.
  ASSERT_EQ(CoRegisterClassObject(kHostClass, factory.get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
  ComPtr<IUnknown> made;
  auto create = lib->Function<HRESULT(const CLSID*, IUnknown**)>("ProbeCreateInstance");
  ASSERT_NE(create, nullptr);
  EXPECT_EQ(create(&kHostClass, made.Out()), S_OK);
  EXPECT_EQ(factory->created, 1);
  CoRevokeClassObject(cookie);

  auto host = std::make_shared<ScriptedUiHost>();
  // The scripted host answers the plug-in's MessageBoxA with the queued IDCANCEL and records the
  // box's text.
  ScopedUiHost scope(host);
  host->QueueAnswer(IDCANCEL);
  auto box = lib->Function<int(const char*)>("ProbeMessageBox");
  EXPECT_EQ(box("from the plug-in"), IDCANCEL);
  ASSERT_EQ(host->Boxes().size(), 1u);
  EXPECT_EQ(host->Boxes()[0].text, "from the plug-in");

  std::string dir = test_support::MakeTempDir("arvolin-plugin-");
  std::string path = dir + "/probe.pst";
  ComPtr<IMsgStore> store;
  ASSERT_EQ(pst::OpenLocalStore(path, pst::LOCALSTORE_CREATE, store.Out()), S_OK);
  // The sink callback may run on another thread, so its list is guarded by a mutex.
  struct Seen {
    std::mutex m;
    std::vector<ULONG> events;
  } seen;
  ComPtr<IMAPIAdviseSink> sink;
  ASSERT_EQ(HrAllocAdviseSink(
                [](LPVOID ctx, ULONG n, LPNOTIFICATION notes) -> LONG {
                  auto* s = static_cast<Seen*>(ctx);
                  std::lock_guard lock(s->m);
                  for (ULONG i = 0; i < n; ++i) s->events.push_back(notes[i].ulEventType);
                  return 0;
                },
                &seen, sink.Out()),
            S_OK);
  ULONG connection = 0;
  // Advise is set before the plug-in opens the same path with flags 0. A single fnevObjectCreated
  // means both opens share one store and one set of sinks.
  ASSERT_EQ(store->Advise(0, nullptr, fnevObjectCreated, sink.get(), &connection), S_OK);
  auto createFolder = lib->Function<HRESULT(const char*, const char*)>("ProbeCreateFolder");
  EXPECT_EQ(createFolder(path.c_str(), "Made by the plug-in"), S_OK);
  {
    std::lock_guard lock(seen.m);
    EXPECT_EQ(seen.events, std::vector<ULONG>{fnevObjectCreated}) << "one store, one set of advise sinks";
  }
  // Unadvise and Reset come before remove_all, so the host gives up its store before the directory
  // goes.
  store->Unadvise(connection);
  store.Reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
