// A private world for the add-in's tests: registry, data folders and language under a
// temporary folder, MAPI initialised, a scripted person in front of the dialogs, and stores
// made on demand: local store files that carry the system's account properties (or not),
// seen through the provider stand-in of ProviderDouble.h.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "MapiWrapper/MapiPtrs.h"
#include "Pelmora/base/StoreProps.h"
#include "ProviderDouble.h"
#include "platform/mapi/mapiutil.h"
#include "platform/mapi/mapix.h"
#include "platform/outlook/exchext.h"
#include "platform/pst/pst.h"
#include "platform/ui/msgbox.h"
#include "support/TempDir.h"

namespace addin_test {

struct StoreUnderTest {
  std::string path;
  ComPtr<IMsgStore> inner;
  // Wraps inner and writes to the fixture's shared log; tests that need the provider's view go
  // through this pointer.
  ComPtr<IMsgStore> provider;  // the stand-in for the provider's store
};

struct Account {
  std::string server = "imap.example.org";
  std::string user = "alice";
  // Held as the character code, and written to the store as a PT_LONG.
  int delimiter = '.';
  bool showInbox = false;
};

// The client's callback as an extension sees it: the current store and object, the session
// and the viewer's menu.
class TestCallback final : public ComObject<IExchExtCallback> {
 public:
  ComPtr<IMsgStore> store;
  ComPtr<IMAPIProp> object;
  ComPtr<IMAPISession> session;
  HMENU menu = nullptr;
  // Makes GetObject fail before it touches its outputs, so a test can check how the extension
  // handles a client that cannot give its object.
  bool failGetObject = false;

  HRESULT GetVersion(ULONG* v, ULONG) override { return *v = 0, S_OK; }
  HRESULT GetWindow(HWND* h) override { return *h = nullptr, S_OK; }
  HRESULT GetMenu(HMENU* m) override { return *m = menu, S_OK; }
  HRESULT GetToolbar(ULONG, HWND*) override { return E_FAIL; }
  // Each pointer handed out is AddRef'd, because under COM rules the caller releases what it
  // receives.
  HRESULT GetSession(LPMAPISESSION* s, LPADRBOOK* ab) override {
    if (ab) *ab = nullptr;
    *s = session.get();
    if (*s) (*s)->AddRef();
    // A missing session yields E_FAIL with a null pointer, never a dangling one.
    return session ? S_OK : E_FAIL;
  }
  HRESULT GetObject(LPMDB* s, LPMAPIPROP* o) override {
    if (failGetObject) return E_FAIL;
    *s = store.get();
    if (*s) (*s)->AddRef();
    *o = object.get();
    if (*o) (*o)->AddRef();
    return S_OK;
  }
  HRESULT GetSelectionCount(ULONG* c) override { return *c = 0, S_OK; }
  HRESULT GetSelectionItem(ULONG, ULONG*, LPENTRYID*, ULONG*, LPTSTR, ULONG, ULONG*, ULONG) override { return E_FAIL; }
  HRESULT GetMenuPos(ULONG cmd, HMENU* m, ULONG* a, ULONG* b, ULONG) override {
    int pos = 0;
    *m = menu ? FindMenuOfCommand(menu, cmd, &pos) : nullptr;
    if (a) *a = static_cast<ULONG>(pos);
    if (b) *b = static_cast<ULONG>(pos);
    return *m ? S_OK : E_FAIL;
  }
  HRESULT GetSharedExtsDir(LPTSTR, ULONG, ULONG) override { return E_FAIL; }
  HRESULT GetRecipients(LPADRLIST*) override { return E_FAIL; }
  HRESULT SetRecipients(LPADRLIST) override { return E_FAIL; }
  HRESULT GetNewMessageSite(ULONG, LPMAPIFOLDER, LPUNKNOWN, LPUNKNOWN*, LPUNKNOWN*, ULONG) override { return E_FAIL; }
  HRESULT RegisterModeless(LPUNKNOWN, HWND) override { return S_OK; }
  HRESULT ChooseFolder(LPMAPIFOLDER*) override { return E_FAIL; }
};

class AddinWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    // The add-in's registry, key file, data folders and language are all pointed into the
    // temporary folder, so nothing reaches the real user profile.
    dir = test_support::MakeTempDir("arvolin-addin-");
    ::setenv("ARVOLIN_REGISTRY", (dir + "/registry").c_str(), 1);
    ::setenv("ARVOLIN_SYSTEM_DIR", (dir + "/system").c_str(), 1);
    ::setenv("ARVOLIN_KEYFILE", (dir + "/key/secret.key").c_str(), 1);
    ::setenv("ARVOLIN_APPDATA", (dir + "/appdata").c_str(), 1);
    ::setenv("ARVOLIN_LOCAL_APPDATA", (dir + "/localappdata").c_str(), 1);
    ::setenv("ARVOLIN_LANGID", "0x0409", 1);
    // Only the system folder is created ahead of time; the others are left for the code under test
    // to create.
    std::filesystem::create_directories(dir + "/system");
    ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
  }
  void TearDown() override {
    // Stores are released while MAPI is still initialised; after MAPIUninitialize, releasing them
    // would use a shut-down subsystem.
    stores.clear();
    MAPIUninitialize();
    // Any step of the scripted person that found no matching dialog is reported here, after the
    // test body has run.
    EXPECT_EQ(host->Errors(), std::vector<std::string>{}) << "steps the person could not take";
    std::filesystem::remove_all(dir);
    for (const char* v : {"ARVOLIN_REGISTRY", "ARVOLIN_SYSTEM_DIR", "ARVOLIN_KEYFILE", "ARVOLIN_APPDATA",
                          "ARVOLIN_LOCAL_APPDATA", "ARVOLIN_LANGID"})
      ::unsetenv(v);
  }

 public:
  // A local store file; with an account it carries the system's store properties.
  StoreUnderTest MakeStore(const std::string& name, const Account* account) {
    StoreUnderTest s;
    s.path = dir + "/" + name + ".pst";
    EXPECT_EQ(S_OK, pst::OpenLocalStore(s.path, pst::LOCALSTORE_CREATE, s.inner.Out()));
    if (account) {
      IMsgStorePtr store(s.inner.get());
      store.SetNamedProp(K_IMAP_SERVER, PT_STRING8, account->server.c_str());
      store.SetNamedProp(K_IMAP_USERNAME, PT_STRING8, account->user.c_str());
      store.SetNamedProp(K_IMAP_DELIMITER, PT_LONG, account->delimiter);
      store.SetNamedProp(K_SHOW_INBOX, PT_LONG, account->showInbox ? 1 : 0);
    }
    s.provider = MakeComObject<StoreDouble>(s.inner, log);
    // Kept in the fixture so every store stays alive until TearDown, even if the test drops its
    // own copy.
    stores.push_back(s);
    return s;
  }

  // A folder below the IPM subtree, opened through the provider stand-in.
  ComPtr<IMAPIFolder> MakeFolder(const StoreUnderTest& s, const std::string& name, const std::string& containerClass,
                                 const std::string& imapName) {
    IMsgStorePtr inner(s.inner.get());
    IMAPIFolderPtr root = inner._getIPMRoot();
    ComPtr<IMAPIFolder> created;
    // OPEN_IF_EXISTS makes a second call with the same name return the existing folder instead of
    // failing.
    EXPECT_EQ(S_OK, root->CreateFolder(FOLDER_GENERIC, const_cast<char*>(name.c_str()), nullptr, nullptr,
                                      OPEN_IF_EXISTS, created.Out()));
    IMAPIFolderPtr folder(created.get());
    folder.SetStringProp(PR_CONTAINER_CLASS, containerClass.c_str());
    folder.SetStringProp(PR_IMAPSTORE_FOLDER_NAME, imapName.c_str());
    CMapiBinary id = folder.GetBinaryProp(PR_ENTRYID);
    ComPtr<IMAPIFolder> opened;
    ULONG type = 0;
    // The folder is made through the inner store but reopened by entry ID through the provider, so
    // the test sees it the way the provider shows it.
    EXPECT_EQ(S_OK, s.provider->OpenEntry(id.cb, reinterpret_cast<LPENTRYID>(id.lpb), nullptr, MAPI_BEST_ACCESS, &type,
                                          reinterpret_cast<LPUNKNOWN*>(opened.Out())));
    return opened;
  }

  std::string dir;
  std::shared_ptr<ProviderLog> log = std::make_shared<ProviderLog>();
  std::vector<StoreUnderTest> stores;
  std::shared_ptr<ScriptedUiHost> host = std::make_shared<ScriptedUiHost>();
  // Declared after host, so host is built before the scope is installed; the scope is taken down
  // before host is released.
  ScopedUiHost scopedHost{host};
};

}  // namespace addin_test
