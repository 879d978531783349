// The extension object as the mail client meets it: loaded from the registry by the client's
// extension host, installed in every context, its menu command and help texts, its interfaces
// and their reference counts in the client's release order, and the folder page it offers for
// folders of the home's stores only.
#include <gtest/gtest.h>

#include <fstream>

#include "AddinWorld.h"
#include "addin/CorvalisApp.h"
#include "addin/CorvalisExports.h"
#include "addin/CorvalisExt.h"
#include "addin/PropPageFolder.h"
#include "platform/mapi/mapicode.h"
#include "platform/outlook/extension_host.h"
#include "platform/win/library.h"

using namespace addin_test;

namespace {

// Exercises the mail-client extension from the client's side. A host loads it from the registry
// and installs it in each context, and direct calls check its commands, help texts, toolbar
// button, interfaces, reference counts and folder property page. NewExtension installs the object
// returned by ExchEntryPoint in one context with an optional callback, and Ask queries an
// interface and expects S_OK. Commands are installed in the viewer contexts only and take two ids
// from the caller's base, while pages go only to folders of the system's store in the
// property-sheet context. A page-busy flag on the CCorvalisApp instance admits one folder page at
// a time until its sheet frees it.
ComPtr<IExchExt> NewExtension(ULONG context, IExchExtCallback* callback = nullptr) {
  ComPtr<IExchExt> ext = ComPtr<IExchExt>::Attach(corvalis::ExchEntryPoint());
  EXPECT_TRUE(ext);
  EXPECT_EQ(S_OK, ext->Install(callback, context, 0));
  return ext;
}

template <class I>
ComPtr<I> Ask(IUnknown* object, REFIID iid) {
  // Queries object for iid and expects S_OK; the interface comes back held in a ComPtr, which is
  // null on failure.
  ComPtr<I> out;
  EXPECT_EQ(S_OK, object->QueryInterface(iid, out.OutVoid()));
  return out;
}

class ExtensionTest : public AddinWorld {};

TEST_F(ExtensionTest, TheClientLoadsTheModuleFromTheRegistryAndGetsOneMenuCommandInEachViewer) {
  // Registering records the name, module and entry point that the extension host looks up.
  // LoadRegistered returns how many extensions loaded and fills errors when one fails.
  ASSERT_TRUE(RegisterExtension({"Corvalis", "libcorvalis.so", "ExchEntryPoint"}));
  std::vector<std::string> errors;
  {
    ExtensionHost client;
    ASSERT_EQ(1, client.LoadRegistered(&errors)) << (errors.empty() ? "" : errors[0]);
    EXPECT_EQ(ExtensionHost::Contexts().size(), client.LoadedCount()) << "the extension stays in every context";

    // The viewer's Tools menu: the client's own command, a separator and the extension's item.
    HMENU tools = FindMenuOfCommand(client.MainMenu(), EECMDID_ToolsOptions);
    ASSERT_NE(nullptr, tools);
    auto items = MenuItems(tools);
    // The Tools menu ends up with three items: the client's Options, a separator holding the first
    // extension id, and the command at the next id.
    ASSERT_EQ(3u, items.size());
    EXPECT_EQ(EECMDID_ToolsOptions, items[0].id);
    EXPECT_TRUE(items[1].flags & MF_SEPARATOR);
    EXPECT_EQ(EECMDID_FirstExtension, items[1].id);
    EXPECT_EQ("Synchronize folders.", items[2].text);
    EXPECT_EQ(EECMDID_FirstExtension + 1, items[2].id);
    auto commands = client.ExtensionCommands();
    ASSERT_EQ(1u, commands.size()) << "the search viewer's item stays in its own menu";
    EXPECT_EQ(EECMDID_FirstExtension + 1, commands[0].id);

    // Status and tooltip texts are both fetched by the command's id.
    EXPECT_EQ("Synchronizes the folders", client.HelpText(commands[0].id, EECQHT_STATUS));
    EXPECT_EQ("QSynchonization", client.HelpText(commands[0].id, EECQHT_TOOLTIP));
    EXPECT_EQ(S_FALSE, client.DoCommand(EECMDID_FirstExtension)) << "the separator is no command";
    // Without a store in view the command does nothing and still answers S_OK.
    EXPECT_EQ(S_OK, client.DoCommand(commands[0].id));
    EXPECT_TRUE(host->Dialogs().empty());
  }
  // The client's scope has ended and every object went with it, so a fresh load of the module must
  // find DllCanUnloadNow answering S_OK.
  auto module = SharedLibrary::Load(FindPluginFile("libcorvalis.so"), nullptr);
  ASSERT_TRUE(module);
  EXPECT_EQ(S_OK, module->Function<HRESULT()>("DllCanUnloadNow")()) << "every object went with the client";
  EXPECT_EQ(nullptr, module->Symbol("CCorvalisApp")) << "only the entry points are shown";
  for (const char* name : {"ExchEntryPoint", "DllRegisterServer", "DllUnregisterServer", "DllGetClassObject"})
    EXPECT_NE(nullptr, module->Symbol(name)) << name;
}

TEST_F(ExtensionTest, CommandsAreInstalledInTheViewersOnlyAndTakeTwoIds) {
  // InstallCommands returns S_FALSE in every context. The viewer and the search viewer advance the
  // base by two, one id for the separator and one for the command, and add both to Tools. Other
  // contexts leave base at 100 and the menu holding Options alone. The ids on either side of the
  // command, 100 and 102, answer S_FALSE to DoCommand, Help and QueryHelpText.
  for (ULONG context : ExtensionHost::Contexts()) {
    SCOPED_TRACE(context);
    auto callback = MakeComObject<TestCallback>();
    // The callback carries a menu bar whose Tools popup holds the client's Options command, the
    // menu into which the commands go.
    callback->menu = CreateMenu();
    HMENU tools = CreatePopupMenu();
    AppendMenuA(tools, MF_STRING, EECMDID_ToolsOptions, "Options...");
    AppendMenuA(callback->menu, MF_POPUP, reinterpret_cast<UINT_PTR>(tools), "Tools");
    auto ext = NewExtension(context, callback.get());
    auto commands = Ask<IExchExtCommands>(ext.get(), IID_IExchExtCommands);
    UINT base = 100;
    EXPECT_EQ(S_FALSE, commands->InstallCommands(callback.get(), nullptr, callback->menu, &base, nullptr, 0, 0));
    bool viewer = context == EECONTEXT_VIEWER || context == EECONTEXT_SEARCHVIEWER;
    EXPECT_EQ(viewer ? 102u : 100u, base);
    EXPECT_EQ(viewer ? 3 : 1, GetMenuItemCount(tools));
    char text[64];
    EXPECT_EQ(viewer ? S_OK : S_FALSE, commands->QueryHelpText(101, EECQHT_TOOLTIP, text, sizeof text));
    for (UINT other : {100u, 102u}) {
      EXPECT_EQ(S_FALSE, commands->DoCommand(callback.get(), other));
      EXPECT_EQ(S_FALSE, commands->Help(callback.get(), other));
      EXPECT_EQ(S_FALSE, commands->QueryHelpText(other, EECQHT_STATUS, text, sizeof text));
    }
    DestroyMenu(callback->menu);
  }
  // No call in any context shows a message box.
  EXPECT_TRUE(host->Boxes().empty());
}

TEST_F(ExtensionTest, HelpTextsAreCutToTheCallersBufferAndTheButtonDescribesTheCommand) {
  auto callback = MakeComObject<TestCallback>();
  callback->menu = CreateMenu();
  HMENU tools = CreatePopupMenu();
  AppendMenuA(tools, MF_STRING, EECMDID_ToolsOptions, "Options...");
  AppendMenuA(callback->menu, MF_POPUP, reinterpret_cast<UINT_PTR>(tools), "Tools");
  auto ext = NewExtension(EECONTEXT_VIEWER, callback.get());
  auto commands = Ask<IExchExtCommands>(ext.get(), IID_IExchExtCommands);
  // Installed in the viewer from base 500, the separator takes 500 and the command 501.
  UINT base = 500;
  commands->InstallCommands(callback.get(), nullptr, callback->menu, &base, nullptr, 0, 0);
  // A six-byte buffer holds five characters and the terminator, so the status text is cut to
  // "Synch" rather than overflowing.
  char small[6] = "xxxxx";
  EXPECT_EQ(S_OK, commands->QueryHelpText(501, EECQHT_STATUS, small, sizeof small));
  EXPECT_STREQ("Synch", small);
  TBBUTTON button{};
  char label[32] = {};
  // Button 0 describes the command: its id, the enabled state, no string index (-1), and the
  // tooltip text as label. Asking for button 1 gives S_FALSE.
  EXPECT_EQ(S_OK, commands->QueryButtonInfo(1, 0, &button, label, sizeof label, 0));
  EXPECT_EQ(501, button.idCommand);
  EXPECT_EQ(TBSTATE_ENABLED, button.fsState);
  EXPECT_EQ(-1, button.iString);
  EXPECT_STREQ("QSynchonization", label);
  EXPECT_EQ(S_FALSE, commands->QueryButtonInfo(1, 1, &button, label, sizeof label, 0));
  // Help on the command shows one box naming the interface it came through and the product.
  EXPECT_EQ(S_OK, commands->Help(callback.get(), 501));
  ASSERT_EQ(1u, host->Boxes().size());
  EXPECT_EQ("Called through IExchExtCommands::Help()\nAbout IMAP Arvolyn", host->Boxes()[0].text);
  DestroyMenu(callback->menu);
}

TEST_F(ExtensionTest, InterfacesKeepTheWholeExtensionAliveInAnyReleaseOrder) {
  // LiveObjects counts extension objects still alive. Each interface keeps the whole extension,
  // which dies only when the last of the extension and its parts is released, in either order.
  ASSERT_EQ(0, CCorvalisExt::LiveObjects());
  // The client's order: it asks for the interfaces, releases the extension, then each interface.
  {
    // Raw pointers with Detach mimic the client, which holds each interface on its own and
    // releases them one by one.
    IExchExt* ext = corvalis::ExchEntryPoint();
    ASSERT_EQ(S_OK, ext->Install(nullptr, EECONTEXT_PROPERTYSHEETS, 0));
    auto* commands = Ask<IExchExtCommands>(ext, IID_IExchExtCommands).Detach();
    auto* events = Ask<IExchExtUserEvents>(ext, IID_IExchExtUserEvents).Detach();
    auto* sheets = Ask<IExchExtPropertySheets>(ext, IID_IExchExtPropertySheets).Detach();
    ext->Release();
    EXPECT_EQ(1, CCorvalisExt::LiveObjects()) << "a held interface keeps the extension";
    commands->Release();
    // Released and asked for again: the part is the same live object.
    auto again = Ask<IExchExtCommands>(sheets, IID_IUnknown);
    auto commandsAgain = Ask<IExchExtCommands>(again.get(), IID_IExchExtCommands);
    char text[8];
    // S_FALSE, since no commands were installed in the property-sheet context.
    EXPECT_EQ(S_FALSE, commandsAgain->QueryHelpText(1, EECQHT_STATUS, text, sizeof text));
    commandsAgain.Reset();
    again.Reset();
    events->Release();
    EXPECT_EQ(1, CCorvalisExt::LiveObjects());
    // In the property-sheet context a folder sheet may receive at most one page.
    EXPECT_EQ(1u, sheets->GetMaxPageCount(EEPS_FOLDER));
    sheets->Release();
    EXPECT_EQ(0, CCorvalisExt::LiveObjects());
  }
  // Interfaces first, the extension last.
  {
    // This extension is never installed; its parts can still be asked for and released, and the
    // final Release reports a count of 0.
    IExchExt* ext = corvalis::ExchEntryPoint();
    auto sheets = Ask<IExchExtPropertySheets>(ext, IID_IExchExtPropertySheets);
    auto events = Ask<IExchExtUserEvents>(ext, IID_IExchExtUserEvents);
    sheets.Reset();
    events.Reset();
    EXPECT_EQ(1, CCorvalisExt::LiveObjects());
    EXPECT_EQ(0u, ext->Release());
    EXPECT_EQ(0, CCorvalisExt::LiveObjects());
  }
  EXPECT_TRUE(CCorvalisApp::Instance().TraceStack().empty()) << "every trace label was taken off again";
}

TEST(CallTrace, TheFatalErrorTextListsTheRunningMethodsMostRecentFirst) {
  {
    // PushTrace pushes a label for its scope. FatalErrorText writes "Error: " and the message,
    // then each label from the most recent, each ended by CR LF, and leaves the stack as it was.
    PushTrace outer("CCorvalisExt::GetPages");
    PushTrace inner("CCorvalisExt::Release");
    EXPECT_EQ("Error: out of memory\n\rCCorvalisExt::Release\r\nCCorvalisExt::GetPages\r\n",
              FatalErrorText("out of memory"));
    EXPECT_EQ(2u, CCorvalisApp::Instance().TraceStack().size()) << "the text is made from a copy";
  }
  // Once both labels have left their scope, the text holds the message line alone.
  EXPECT_EQ("Error: x\n\r", FatalErrorText("x"));
}

TEST_F(ExtensionTest, QueryInterfaceAnswersThePlatformsWay) {
  // The sheets part hands out the extension as its IUnknown, while the commands part answers
  // IUnknown with itself. An unknown iid gives E_NOINTERFACE and sets out to null, and neither
  // part hands out the other's interface.
  auto ext = NewExtension(EECONTEXT_PROPERTYSHEETS);
  auto sheets = Ask<IExchExtPropertySheets>(ext.get(), IID_IExchExtPropertySheets);
  auto unknown = Ask<IUnknown>(sheets.get(), IID_IUnknown);
  EXPECT_EQ(static_cast<IUnknown*>(ext.get()), unknown.get()) << "IUnknown of the sheets part is the extension";
  auto commands = Ask<IExchExtCommands>(ext.get(), IID_IExchExtCommands);
  auto commandsUnknown = Ask<IUnknown>(commands.get(), IID_IUnknown);
  EXPECT_EQ(static_cast<IUnknown*>(commands.get()), commandsUnknown.get());
  // out starts non-null so the check after the failed query shows that QueryInterface cleared it.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(E_NOINTERFACE, ext->QueryInterface(IID_IMAPIFolder, &out));
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(E_NOINTERFACE, sheets->QueryInterface(IID_IExchExtCommands, &out));
  EXPECT_EQ(E_NOINTERFACE, commands->QueryInterface(IID_IExchExtPropertySheets, &out));
}

TEST_F(ExtensionTest, PagesAreAnnouncedForFolderAndStoreSheetsInThePropertySheetContextOnly) {
  // GetMaxPageCount is 1 for folder and store sheets in the property-sheet context. It is 0 for
  // message and options sheets there, and for the viewer and session contexts.
  struct Case {
    ULONG context;
    ULONG sheet;
    ULONG pages;
  } cases[] = {{EECONTEXT_PROPERTYSHEETS, EEPS_FOLDER, 1}, {EECONTEXT_PROPERTYSHEETS, EEPS_STORE, 1},
               {EECONTEXT_PROPERTYSHEETS, EEPS_MESSAGE, 0}, {EECONTEXT_PROPERTYSHEETS, EEPS_TOOLSOPTIONS, 0},
               {EECONTEXT_VIEWER, EEPS_FOLDER, 0},          {EECONTEXT_SESSION, EEPS_STORE, 0}};
  for (const Case& c : cases) {
    // Each case installs a fresh extension; the temporary ends with the statement, while the
    // sheets part keeps the extension alive.
    auto sheets = Ask<IExchExtPropertySheets>(NewExtension(c.context).get(), IID_IExchExtPropertySheets);
    EXPECT_EQ(c.pages, sheets->GetMaxPageCount(c.sheet)) << c.context << "/" << c.sheet;
  }
}

class FolderPageTest : public ExtensionTest {
 protected:
  // GetPages for a folder of a store, as the client asks for a folder sheet.
  HRESULT GetFolderPages(IExchExtPropertySheets* sheets, const StoreUnderTest& store, IMAPIFolder* folder,
                         PROPSHEETPAGE& page, ULONG& count) {
    auto callback = MakeComObject<TestCallback>();
    // The callback gives GetPages the store provider and, as the object in view, the folder.
    callback->store = store.provider;
    callback->object = ComPtr<IMAPIProp>(folder);
    page = PROPSHEETPAGE{};
    // count starts at 99 so the checks see the value GetPages writes, including 0.
    count = 99;
    return sheets->GetPages(callback.get(), EEPS_FOLDER, &page, &count);
  }
};

// Pages go only to folders of the system's store that are synchronised. The calendar gets one page
// titled for the product and built from the folder page template. A folder marked K_NEVER_SYNC
// gets none, and so does a folder of another store.
TEST_F(FolderPageTest, AFolderOfTheSystemsStoreGetsThePageAndOthersGetNone) {
  Account account;
  StoreUnderTest home = MakeStore("system", &account);
  StoreUnderTest other = MakeStore("other", nullptr);
  auto calendar = MakeFolder(home, "Calendar", "IPF.Appointment", "INBOX.Calendar");
  auto never = MakeFolder(home, "Local", "IPF.Note", "INBOX.Local");
  IMAPIFolderPtr(never.get()).SetNamedProp(K_NEVER_SYNC, PT_LONG, 1);
  auto foreign = MakeFolder(other, "Calendar", "IPF.Appointment", "");

  struct Case {
    const char* what;
    const StoreUnderTest* store;
    IMAPIFolder* folder;
    ULONG pages;
  } cases[] = {{"the system's calendar", &home, calendar.get(), 1},
               {"a folder never synchronised", &home, never.get(), 0},
               {"a folder of another store", &other, foreign.get(), 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto sheets = Ask<IExchExtPropertySheets>(NewExtension(EECONTEXT_PROPERTYSHEETS).get(), IID_IExchExtPropertySheets);
    PROPSHEETPAGE page;
    ULONG count = 0;
    EXPECT_EQ(S_OK, GetFolderPages(sheets.get(), *c.store, c.folder, page, count));
    EXPECT_EQ(c.pages, count);
    if (c.pages) {
      EXPECT_STREQ("ZEMTRA Arvolin", page.pszTitle);
      EXPECT_TRUE(page.dwFlags & PSP_USETITLE);
      // FromDescription maps the page description back to the page object that the extension made.
      CPropertyPage* made = CPropertyPage::FromDescription(page);
      ASSERT_NE(nullptr, made) << "the description names the page the extension made";
      EXPECT_EQ(IDD_PROPPAGE_FOLDER, made->TemplateId());
    }
    // Every folder-sheet GetPages, even one that yields no page, leaves the page-busy flag set
    // until FreePages clears it.
    EXPECT_TRUE(CCorvalisApp::Instance().PageBusy()) << "busy until the sheet frees its pages";
    sheets->FreePages(&page, EEPS_FOLDER, count);
    EXPECT_FALSE(CCorvalisApp::Instance().PageBusy());
  }
}

TEST_F(FolderPageTest, ASecondFolderSheetIsBusyUntilTheFirstOneFreesItsPage) {
  Account account;
  StoreUnderTest home = MakeStore("system", &account);
  auto inbox = MakeFolder(home, "Mail", "IPF.Note", "INBOX.Mail");
  auto first = Ask<IExchExtPropertySheets>(NewExtension(EECONTEXT_PROPERTYSHEETS).get(), IID_IExchExtPropertySheets);
  auto second = Ask<IExchExtPropertySheets>(NewExtension(EECONTEXT_PROPERTYSHEETS).get(), IID_IExchExtPropertySheets);
  PROPSHEETPAGE page1, page2;
  ULONG count1 = 0, count2 = 0;
  ASSERT_EQ(S_OK, GetFolderPages(first.get(), home, inbox.get(), page1, count1));
  ASSERT_EQ(1u, count1);
  // While the first sheet holds its page, a second extension's GetPages answers MAPI_E_BUSY with
  // count 0, so the flag is shared across extension objects. After FreePages the second gets its
  // page.
  EXPECT_EQ(MAPI_E_BUSY, GetFolderPages(second.get(), home, inbox.get(), page2, count2));
  EXPECT_EQ(0u, count2);
  first->FreePages(&page1, EEPS_FOLDER, count1);
  EXPECT_EQ(S_OK, GetFolderPages(second.get(), home, inbox.get(), page2, count2));
  EXPECT_EQ(1u, count2);
  second->FreePages(&page2, EEPS_FOLDER, count2);

  // A store sheet gets no page and leaves the flag alone.
  auto callback = MakeComObject<TestCallback>();
  EXPECT_EQ(S_OK, first->GetPages(callback.get(), EEPS_STORE, &page1, &count1));
  EXPECT_EQ(0u, count1);
  EXPECT_FALSE(CCorvalisApp::Instance().PageBusy());
  // Every trace label pushed during these calls was popped again.
  EXPECT_TRUE(CCorvalisApp::Instance().TraceStack().empty());
}

TEST_F(FolderPageTest, TheClientShowsTheExtensionsPageOnAFolderSheet) {
  Account account;
  StoreUnderTest home = MakeStore("system", &account);
  StoreUnderTest other = MakeStore("other", nullptr);
  auto mail = MakeFolder(home, "Mail", "IPF.Note", "INBOX.Mail");
  auto foreign = MakeFolder(other, "Mail", "IPF.Note", "");
  ASSERT_TRUE(RegisterExtension({"Corvalis", "CORVALIS.DLL", "ExchEntryPoint"}));
  ExtensionHost client;
  ASSERT_EQ(1, client.LoadRegistered());

  // No queue program runs here: the page says so, and Cancel changes nothing.
  host->Inspect([](CDialog& page) {
        EXPECT_EQ(IDD_PROPPAGE_FOLDER, page.TemplateId());
        EXPECT_EQ("INBOX.Mail", page.GetDlgItemText(IDC_PAGE_IMAP_NAME));
        EXPECT_EQ("No current connection to the IMAP server.", page.GetDlgItemText(IDC_PAGE_SHARES));
        EXPECT_FALSE(page.GetDlgItem(IDC_PAGE_EDIT_SHARES)->IsWindowEnabled());
        EXPECT_FALSE(page.GetDlgItem(IDC_PAGE_FREEBUSY)->IsWindowVisible()) << "mail folders have no free/busy";
      })
      .Press("cancel");
  // ShowFolderProperties reports the page count and the sheet's result, and the host records the
  // sheet's title.
  auto shown = client.ShowFolderProperties(home.provider.get(), mail.get(), "Mail Properties");
  EXPECT_EQ(1, shown.pages);
  EXPECT_EQ(IDCANCEL, shown.result);
  EXPECT_EQ(std::vector<std::string>{"Mail Properties"}, host->Sheets());

  // The other store's folder gets no page, so no sheet is shown and the result is -1.
  auto none = client.ShowFolderProperties(other.provider.get(), foreign.get(), "Mail Properties");
  EXPECT_EQ(0, none.pages);
  EXPECT_EQ(-1, none.result) << "no sheet without a page";
  EXPECT_FALSE(CCorvalisApp::Instance().PageBusy()) << "the client freed the pages of both sheets";
  EXPECT_TRUE(log->Lines().empty()) << "Cancel wrote nothing to the folder";
}

TEST_F(ExtensionTest, UnregisteringDeletesTheClientsExtensionCacheAndAlwaysSucceeds) {
  // The cache sits under the test directory's local app data folder, at the path the client uses.
  std::string cache = dir + "/localappdata/Microsoft/Outlook/extend.dat";
  // DllUnregisterServer removes the extension cache and returns S_OK whether or not the file
  // exists. DllRegisterServer leaves the file in place.
  EXPECT_EQ(S_OK, corvalis::DllUnregisterServer()) << "nothing to delete";
  std::filesystem::create_directories(std::filesystem::path(cache).parent_path());
  std::ofstream(cache) << "cache";
  EXPECT_EQ(S_OK, corvalis::DllRegisterServer());
  EXPECT_TRUE(std::filesystem::exists(cache)) << "registering writes and deletes nothing";
  EXPECT_EQ(S_OK, corvalis::DllUnregisterServer());
  EXPECT_FALSE(std::filesystem::exists(cache));
  // factory starts non-null so the test sees DllGetClassObject set it to null while reporting that
  // no class is available.
  void* factory = reinterpret_cast<void*>(1);
  EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, corvalis::DllGetClassObject(IID_IUnknown, IID_IUnknown, &factory));
  EXPECT_EQ(nullptr, factory);
}

}  // namespace
