// The plug-in module as MAPI loads it: it shows its entry points and nothing else, checks
// MAPI's SPI version, and hands out one provider object per call.
#include <gtest/gtest.h>

#include <string>

#include "Pelmora/provider/PelmoraExports.h"
#include "platform/mapi/mapicode.h"
#include "platform/mapi/mapiguid.h"
#include "platform/mapi/mapiutil.h"
#include "platform/win/library.h"

namespace {

// Helper for every test below. It uses EXPECT rather than ASSERT because gtest's ASSERT macros
// only work in functions returning void, so each caller follows up with ASSERT_TRUE on the library
// it gets back.
std::shared_ptr<SharedLibrary> LoadPelmora() {
  std::string file = FindPluginFile("PELMORA.DLL");
  EXPECT_FALSE(file.empty()) << "libpelmora.so is built beside the platform library";
  std::string error;
  auto lib = SharedLibrary::Load(file, &error);
  EXPECT_TRUE(lib) << error;
  return lib;
}

TEST(PelmoraModule, ShowsItsEntryPointsAndNothingElse) {
  auto lib = LoadPelmora();
  ASSERT_TRUE(lib);
  for (const char* name : {"MSProviderInit", "ServiceEntry", "WizardEntry", "DllMergeInf", "Commit", "DllUninstall",
                           "Uninstall"})
    EXPECT_NE(nullptr, lib->Symbol(name)) << name;
  // None of these may be visible outside the module: the allocator table, a mangled C++ function
  // name and DllMain; a null Symbol result shows the loader cannot reach them.
  for (const char* name : {"g_mapiAllocators", "_Z13PelmoraStringj", "DllMain"})
    EXPECT_EQ(nullptr, lib->Symbol(name)) << name;
}

TEST(PelmoraModule, ProviderInitChecksTheSpiVersionAndMakesOneProviderPerCall) {
  auto lib = LoadPelmora();
  ASSERT_TRUE(lib);
  auto* init = lib->Function<MSPROVIDERINIT>("MSProviderInit");
  ASSERT_NE(nullptr, init);
  struct Case {
    ULONG mapiVersion;
    HRESULT expected;
  } cases[] = {{0x0001000F, MAPI_E_VERSION}, {0x00010010, S_OK}, {0x00010010, S_OK}, {0x00020000, S_OK}};
  IMSProvider* previous = nullptr;
  for (const Case& c : cases) {
    ULONG providerVersion = 0;
    // The out-parameter starts as a nonzero marker, so a failing call can be seen to leave it
    // untouched instead of writing null.
    IMSProvider* provider = reinterpret_cast<IMSProvider*>(0x1);
    HRESULT hr = init(lib->Handle(), nullptr, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, 0, c.mapiVersion,
                      &providerVersion, &provider);
    EXPECT_EQ(c.expected, hr) << std::hex << c.mapiVersion;
    EXPECT_EQ(0x00010010u, providerVersion) << "reported whatever MAPI's version";
    if (FAILED(hr)) {
      EXPECT_EQ(reinterpret_cast<IMSProvider*>(0x1), provider) << "left alone on failure";
      continue;
    }
    ASSERT_NE(nullptr, provider);
    // The previous provider is still held at this point, so its address cannot have been freed and
    // handed out again; a different pointer therefore means a new object.
    EXPECT_NE(previous, provider);
    IUnknown* unknown = nullptr;
    EXPECT_EQ(S_OK, provider->QueryInterface(IID_IMSProvider, reinterpret_cast<void**>(&unknown)));
    EXPECT_EQ(static_cast<IUnknown*>(provider), unknown);
    unknown->Release();
    // Asking for a property interface must fail with E_NOINTERFACE and also clear the out-pointer.
    // The test would crash on Release if it stayed set.
    EXPECT_EQ(E_NOINTERFACE, provider->QueryInterface(IID_IMAPIProp, reinterpret_cast<void**>(&unknown)));
    EXPECT_EQ(nullptr, unknown);
    // Released only after the comparison above, so the old object stays alive while the next one
    // is made.
    if (previous) previous->Release();
    previous = provider;
  }
  if (previous) {
    // The last provider must drop to zero references here, which shows the QueryInterface
    // reference taken in the loop was balanced by its Release.
    EXPECT_EQ(0u, previous->Release());
  }
}

TEST(PelmoraModule, WizardEntryNamesItsPagesAndAnswersNothing) {
  LPTSTR resource = nullptr;
  WIZARDPROC proc = nullptr;
  // Every input is null; only the two out-parameters matter.
  ASSERT_EQ(S_OK, pelmora::WizardEntry(nullptr, &resource, &proc, nullptr, nullptr));
  EXPECT_STREQ("WIZARD_PAGES", resource);
  ASSERT_NE(nullptr, proc);
  // The returned procedure answers the message it is sent here with 0.
  EXPECT_EQ(0, proc(nullptr, 0x0110, 0, 0));
}

}  // namespace
