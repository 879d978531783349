// QueueApp in process: logon, attach, tests, the use count, shut-down; the tray dialog over
// real workers; the command line and the registration.
#include "PrivateBus.h"

#include "platform/ui/dialog.h"
#include "platform/ui/useraction.h"
#include "platform/win/codepage.h"
#include "platform/win/registry.h"
#include "queue/QueueEntries.h"
#include "queue/app/CDravixDlg.h"
#include "queue/app/CIMAPQueueApp.h"
#include "queue/app/DravixModule.h"
#include "queue/app/DravixStrings.h"
#include "queue/worker/QueueWorker.h"
#include "queue/store/StoreTestUtil.h"
#include "platform/ui/msgbox.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <sstream>
#include <cstdlib>
#include <optional>
#include <map>

namespace fs = std::filesystem;
using arvolin::testing::PrivateBus;

namespace {

class QueueAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus.ok()) << bus.error();
    setenv("ARVOLIN_LANGID", "1033", 1);  // the English texts
    app = CIMAPQueueApp::Create();
    app->SetQuitHandler([this] { ++quits; });
  }
  void TearDown() override {
    app->Shutdown();
    app.Reset();
  }
  std::string StoreFile(const std::string& name) { return bus.folder() + "/" + name + ".dat"; }
  // A store whose server is never reached while its input queue is empty.
  HRESULT Logon(std::u16string id, const std::string& file, ComPtr<IIMAPQueue>* out) {
    Bstr server(u"127.0.0.1"), user(u"u"), pw(u"p"), sid(id), f(Bstr::FromAnsi(file));
    return app->Logon(server, user, pw, 0x10001, sid, f, server, 0, user, pw, nullptr, out->Out());
  }

  PrivateBus bus;  // only for its private folders
  ComPtr<CIMAPQueueApp> app;
  int quits = 0;
};

TEST_F(QueueAppTest, LogonOncePerStoreAndAttachToRunningQueues) {
  ComPtr<IIMAPQueue> a, again, running, none;
  ASSERT_EQ(S_OK, Logon(u"C:\\A.pst", StoreFile("a"), &a));
  ASSERT_EQ(S_OK, Logon(u"C:\\A.pst", StoreFile("other"), &again));  // later arguments ignored
  EXPECT_EQ(a.get(), again.get());
  EXPECT_FALSE(fs::exists(StoreFile("other")));
  EXPECT_EQ(1u, app->WorkersMap().size());
  Bstr known(u"C:\\A.pst"), caseOnly(u"c:\\a.pst");
  EXPECT_EQ(S_OK, app->LogonRunning(known, running.Out()));
  EXPECT_EQ(a.get(), running.get());
  EXPECT_EQ(S_FALSE, app->LogonRunning(caseOnly, none.Out()));
  EXPECT_FALSE(none);

  QueueImapError result = E_IMAP_TIMEOUT;
  EXPECT_EQ(S_OK, app->Test(DX_TEST_ONLINE, caseOnly, nullptr, nullptr, 0, &result, nullptr));
  EXPECT_EQ(E_IMAP_OFFLINE, result);
  result = E_IMAP_TIMEOUT;
  EXPECT_EQ(S_OK, app->Test(DX_TEST_ONLINE, known, nullptr, nullptr, 0, &result, nullptr));
  EXPECT_EQ(E_IMAP_NO_ERROR, result);  // not yet tried
  Bstr text = Bstr::FromAnsi("kept");
  result = E_IMAP_TIMEOUT;
  EXPECT_EQ(S_OK, app->Test(DX_TEST_SMTP_CRED, known, known, known, 0, &result, text.Out()));
  EXPECT_EQ(E_IMAP_TIMEOUT, result);
}

// Store IDs that the ANSI code page cannot tell apart are still two stores.
TEST_F(QueueAppTest, StoreIdsThatNarrowAlikeStayApart) {
  ComPtr<IIMAPQueue> a, b, found;
  ASSERT_EQ(S_OK, Logon(u"C:\\\u0410.pst", StoreFile("cyr-a"), &a));
  ASSERT_EQ(S_OK, Logon(u"C:\\\u0411.pst", StoreFile("cyr-b"), &b));
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(2u, app->WorkersMap().size());
  Bstr second(u"C:\\\u0411.pst");
  ASSERT_EQ(S_OK, app->LogonRunning(second, found.Out()));
  EXPECT_EQ(b.get(), found.get());
  // IDs the code page holds keep their narrow form as the worker's store ID.
  ComPtr<IIMAPQueue> c;
  ASSERT_EQ(S_OK, Logon(u"C:\\M\u00fcller.pst", StoreFile("mueller"), &c));
  EXPECT_EQ(1u, app->WorkersMap().count(StoreKey{"C:\\M\xfcller.pst", u"C:\\M\u00fcller.pst"}));
}

// The queue store file is found by its file-system name, whatever characters it holds.
TEST_F(QueueAppTest, StoreFileNamesWithNonAsciiCharactersAreFileSystemNames) {
  const std::string utf8 = bus.folder() + "/M\xC3\xBCller \xD0\x90.pst.dat";
  Bstr server(u"127.0.0.1"), user(u"u"), pw(u"p"), sid(u"C:\\Mueller.pst"), file(Utf8ToUtf16(utf8).c_str());
  ComPtr<IIMAPQueue> q;
  ASSERT_EQ(S_OK, app->Logon(server, user, pw, 0x10001, sid, file, server, 0, user, pw, nullptr, q.Out()));
  struct stat st {};
  EXPECT_EQ(0, ::stat(utf8.c_str(), &st)) << "the store file is not where its name says";
}

// Narrow store IDs keep every byte through the wide form: the bytes that the code page maps
// to C1 controls do not fall together with each other or with '?'.
TEST_F(QueueAppTest, NarrowStoreIdsKeepEveryByte) {
  const std::string ids[] = {"C:\\\x81.pst", "C:\\\x8d.pst", "C:\\\x8f.pst", "C:\\\x90.pst",
                             "C:\\\x9d.pst", "C:\\\x80.pst", "C:\\?.pst"};
  std::vector<ComPtr<IIMAPQueue>> queues;
  for (const auto& id : ids) {
    ComPtr<IIMAPQueue> q;
    ASSERT_EQ(S_OK, Logon(Utf16FromBstr(Bstr::FromAnsi(id)), StoreFile("id" + std::to_string(queues.size())), &q));
    queues.push_back(q);
  }
  ASSERT_EQ(std::size(ids), app->WorkersMap().size());
  for (const auto& id : ids) {
    ComPtr<IIMAPQueue> found;
    Bstr wide = Bstr::FromAnsi(id);
    ASSERT_EQ(S_OK, app->LogonRunning(wide, found.Out()));
    EXPECT_EQ(queues[&id - ids].get(), found.get());
    EXPECT_EQ(1u, app->WorkersMap().count(StoreKey::FromBstr(wide)));
    EXPECT_EQ(id, StoreKey::FromBstr(wide).ansi);
  }
}

// A logon whose store file cannot be made leaves nothing behind and says so.
TEST_F(QueueAppTest, FailedLogonLeavesNoStoreBehind) {
  ComPtr<IIMAPQueue> q;
  std::string blocked = bus.folder() + "/not-a-folder";
  std::ofstream(blocked) << "x";
  HRESULT hr = Logon(u"C:\\broken.pst", blocked + "/store.dat", &q);
  EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
  EXPECT_FALSE(q);
  EXPECT_TRUE(app->WorkersMap().empty());
  Bstr id(u"C:\\broken.pst");
  EXPECT_EQ(S_FALSE, app->LogonRunning(id, q.Out()));
  // The same store logs on once its file can be made.
  EXPECT_EQ(S_OK, Logon(u"C:\\broken.pst", StoreFile("fixed"), &q));
  EXPECT_TRUE(q);
}

// A store file name that names some other file: the logon fails and the file stays exactly
// as it was, also after the program shuts down.
TEST_F(QueueAppTest, LogonLeavesAFileThatIsNotAQueueStoreAlone) {
  const std::string passwd = ReadWhole("/etc/passwd");
  const std::string copy = bus.folder() + "/passwd";
  WriteWhole(copy, passwd);
  ComPtr<IIMAPQueue> q;
  SetStoreDiagnosticSink([](const std::string&) {});
  EXPECT_EQ(CDXMMapstore::kNotAStoreFile, Logon(u"C:\\passwd.pst", copy, &q));
  SetStoreDiagnosticSink(nullptr);
  EXPECT_FALSE(q);
  app->Shutdown();
  EXPECT_EQ(ReadWhole(copy), passwd);
  for (const auto& f : fs::directory_iterator(bus.folder()))
    EXPECT_FALSE(f.path().filename().string().starts_with("passwd.")) << f.path();
}

// Nobody at the screen: the out-of-disk-space box is answered Cancel, so the logon fails at
// once instead of asking for ever.
TEST_F(QueueAppTest, LogonOnAFullDiskFailsWithNobodyAtTheScreen) {
  TmpfsMount disk(fs::path(bus.folder()) / "disk", 16 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  struct Nobody : UiHost {
    int ShowMessageBox(const MessageBoxRequest& box) override {
      if (++boxes > 3) return IDCANCEL;  // a host that keeps answering Retry would never end
      return DefaultUiHost().ShowMessageBox(box);
    }
    std::atomic<int> boxes{0};
  };
  auto host = std::make_shared<Nobody>();
  ScopedUiHost scoped(host);
  ComPtr<IIMAPQueue> q;
  EXPECT_EQ(STG_E_MEDIUMFULL, Logon(u"C:\\full.pst", disk.File("store.dat"), &q));
  EXPECT_FALSE(q);
  EXPECT_EQ(1, host->boxes.load());
  EXPECT_TRUE(app->WorkersMap().empty());
}

// Names come from callers: diagnostics show enough of one to find it, never all of it.
TEST_F(QueueAppTest, DiagnosticsCutLongNames) {
  std::vector<std::string> lines;
  SetStoreDiagnosticSink([&](const std::string& l) { lines.push_back(l); });
  ComPtr<IIMAPQueue> q;
  EXPECT_TRUE(FAILED(Logon(u"C:\\long.pst", bus.folder() + "/" + std::string(10 << 20, 'n') + ".dat", &q)));
  SetStoreDiagnosticSink(nullptr);
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) EXPECT_LT(line.size(), 1024u);
}

TEST_F(QueueAppTest, UseCountEndsTheProgramOnlyFromOneToZero) {
  EXPECT_EQ(S_OK, app->Rel());  // without a Ref: -1, nothing else
  EXPECT_EQ(0, quits);
  EXPECT_EQ(S_OK, app->Ref());
  EXPECT_EQ(S_OK, app->Ref());
  EXPECT_EQ(S_OK, app->Ref());
  EXPECT_EQ(S_OK, app->Rel());
  EXPECT_EQ(0, quits);
  ComPtr<IIMAPQueue> a, b;
  ASSERT_EQ(S_OK, Logon(u"A", StoreFile("a"), &a));
  ASSERT_EQ(S_OK, Logon(u"B", StoreFile("b"), &b));
  EXPECT_TRUE(fs::exists(StoreFile("a")) && fs::exists(StoreFile("b")));
  EXPECT_EQ(S_OK, app->Rel());  // 1 -> 0
  EXPECT_EQ(1, quits);
  // Every worker was stopped and closed its (empty) store file.
  EXPECT_TRUE(app->WorkersMap().empty());
  EXPECT_FALSE(fs::exists(StoreFile("a")));
  EXPECT_FALSE(fs::exists(StoreFile("b")));
}

// ---- the tray dialog ----

class TrayTest : public QueueAppTest {
 protected:
  void SetUp() override {
    QueueAppTest::SetUp();
    dialog = std::make_unique<CDravixDlg>([this] { ++dialogQuits; });
    ASSERT_TRUE(dialog->Create());
    app->SetStatusCallback([this](QueueWorker&) { dialog->UpdateTrayStatus(); });
  }
  void TearDown() override {
    EXPECT_EQ(std::vector<std::string>{}, host->Errors());
    EXPECT_EQ(0u, host->StepsLeft());
    app->Shutdown();  // the workers report to the dialog until they stop
    dialog.reset();
    QueueAppTest::TearDown();
  }
  // What the person does in the properties view.
  void Do(const UiAction& action) {
    ActionResult done = Perform(*dialog, action);
    EXPECT_TRUE(done.ok()) << action.Describe() << ": " << done.error;
  }
  void Select(int row) { Do(UiAction::Select("stores", {row})); }
  // A command of the row's menu: a right click on the row, then the choice.
  void RowMenu(int row, UINT command) {
    host->ChooseMenu(command);
    Do(UiAction::RightClick("stores", row));
  }
  void TrayMenu(UINT command) {
    host->ChooseMenu(command);
    dialog->OnTrayNotify(WM_RBUTTONUP_MSG);
  }
  bool Enabled(int id) { return dialog->GetDlgItem(id)->IsWindowEnabled(); }
  std::vector<std::string> Row(int i) {
    auto* list = dialog->Control<CListCtrl>(IDC_STORE_LIST);
    EXPECT_LT(i, list->GetItemCount());
    std::vector<std::string> cells;
    for (int k = 0; k < list->GetColumnCount(); ++k) cells.push_back(list->GetItemText(i, k));
    return cells;
  }

  std::shared_ptr<ScriptedUiHost> host = std::make_shared<ScriptedUiHost>();
  ScopedUiHost scoped{host};
  std::unique_ptr<CDravixDlg> dialog;
  int dialogQuits = 0;
};

TEST_F(TrayTest, InitialisedHiddenWithTrayIconAndTexts) {
  EXPECT_FALSE(dialog->IsWindowVisible());
  EXPECT_TRUE(dialog->Tray().Present());
  EXPECT_EQ(IDI_NORMAL, dialog->Tray().Icon());
  EXPECT_EQ("ZEMTRA Arvolin Queue", dialog->Tray().Tip());
  EXPECT_EQ(0x500u, dialog->Tray().Version());
  for (int id : {IDC_CONNECT, IDC_DISCONNECT, IDC_STAY_ONLINE}) EXPECT_FALSE(Enabled(id));
  EXPECT_EQ("Dravix Properties", dialog->GetWindowText());
  auto* list = dialog->Control<CListCtrl>(IDC_STORE_LIST);
  std::vector<std::string> headings;
  for (int k = 0; k < list->GetColumnCount(); ++k) headings.push_back(list->GetColumnHeading(k));
  EXPECT_EQ((std::vector<std::string>{"Server", "Username", "Status", "Queue contents"}), headings);
  EXPECT_EQ("Refresh", dialog->GetDlgItemText(IDC_REFRESH));
  EXPECT_EQ("Exit", dialog->TrayMenu().Find(ID_TRAY_EXIT)->text);
  dialog->OnTrayNotify(WM_RBUTTONUP_MSG);
  EXPECT_EQ(std::vector<int>{IDR_TRAYMENU}, host->Menus());
}

TEST_F(TrayTest, NoNotificationAreaLeavesTheTrayAlone) {
  host->SetNotificationArea(false);
  CDravixDlg other([] {});
  ASSERT_TRUE(other.Create());
  ComPtr<IIMAPQueue> a;
  ASSERT_EQ(S_OK, Logon(u"A", StoreFile("a"), &a));
  other.Refresh();
  ASSERT_TRUE(Perform(other, UiAction::Select("stores", {0})));
  ASSERT_TRUE(Perform(other, UiAction::Press("disconnect")));
  EXPECT_FALSE(other.Tray().Present());
  EXPECT_TRUE(other.Tray().Balloons().empty());
}

// Worker states (never tried, offline, back to "try again") and what the list and the tray show.
TEST_F(TrayTest, ListRowsAndOneBalloonPerOfflineTransition) {
  ComPtr<IIMAPQueue> a, b;
  ASSERT_EQ(S_OK, Logon(u"A", StoreFile("a"), &a));
  ASSERT_EQ(S_OK, Logon(u"B", StoreFile("b"), &b));
  dialog->Refresh();
  ASSERT_EQ(2u, dialog->RowStoreIds().size());
  EXPECT_EQ((std::vector<std::string>{"127.0.0.1", "u", "Not connected", "0/0"}), Row(0));
  EXPECT_TRUE(dialog->Tray().Balloons().empty());

  struct Step {
    int row;
    UINT command;  // the button: disconnect with the waiting period (offline); the row's menu: without (try again)
    int icon;
    size_t balloons;
  };
  const Step steps[] = {
      {0, IDC_DISCONNECT, IDI_OFFLINE, 1},      // A offline: one balloon
      {1, IDC_DISCONNECT, IDI_OFFLINE, 1},      // B offline too: no further balloon
      {0, ID_LIST_DISCONNECT, IDI_OFFLINE, 1},  // A back to "not yet tried": B still offline
      {1, ID_LIST_DISCONNECT, IDI_NORMAL, 1},   // none offline: normal icon
      {1, IDC_DISCONNECT, IDI_OFFLINE, 2},      // a later failure: a new balloon
  };
  for (const Step& s : steps) {
    if (s.command == IDC_DISCONNECT) {
      Select(s.row);
      ASSERT_TRUE(Enabled(IDC_CONNECT));
      Do(UiAction::Press("disconnect"));
    } else {
      RowMenu(s.row, s.command);
    }
    EXPECT_EQ(s.icon, dialog->Tray().Icon()) << "row " << s.row << " command " << s.command;
    EXPECT_EQ(s.balloons, dialog->Tray().Balloons().size()) << "row " << s.row << " command " << s.command;
  }
  auto balloon = dialog->Tray().Balloons().front();
  EXPECT_EQ("ZEMTRA Arvolin", balloon.title);
  EXPECT_EQ("At least one connection to an IMAP server is offline.", balloon.text);
  EXPECT_EQ(NIIF_INFO, balloon.infoFlags);
  EXPECT_EQ(5000u, balloon.timeoutMs);
  EXPECT_EQ("Not connected", Row(1)[2]);
}

// A worker's report while the main thread holds the QueueApp lock (as it does while it waits
// for workers to stop) returns at once and leaves the tray for a later report.
TEST_F(TrayTest, StatusReportNeverWaitsForTheQueueAppLock) {
  ComPtr<IIMAPQueue> a;
  ASSERT_EQ(S_OK, Logon(u"A", StoreFile("a"), &a));
  app->WorkersMap().begin()->second->GoOffline(true);
  std::future<void> report;
  {
    CriticalSectionLock hold(app->Lock());
    report = std::async(std::launch::async, [this] { dialog->UpdateTrayStatus(); });
    ASSERT_EQ(std::future_status::ready, report.wait_for(std::chrono::seconds(10)));
    EXPECT_TRUE(dialog->Tray().Balloons().empty());
  }
  dialog->UpdateTrayStatus();
  EXPECT_EQ(1u, dialog->Tray().Balloons().size());
}

TEST_F(TrayTest, QueueSizesStayOnlineAndMenuCommands) {
  ComPtr<IIMAPQueue> a;
  ASSERT_EQ(S_OK, Logon(u"A", StoreFile("a"), &a));
  dialog->Refresh();
  // Stay online off: the worker makes no attempt, and Connect changes nothing.
  Select(0);
  EXPECT_EQ(BST_CHECKED, dialog->IsDlgButtonChecked(IDC_STAY_ONLINE));
  Do(UiAction::Check("stay-online", false));
  EXPECT_FALSE(app->WorkersMap().begin()->second->StayOnline());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(S_OK, a->CreateFolder(("F" + std::to_string(i)).c_str(), "FE"));
  CDXMMapstore* store = app->WorkersMap().begin()->second->Store();
  {
    std::lock_guard<std::recursive_mutex> hold(store->Lock());
    store->OutQueue().Add(MakeOutUidEntry("E1", "INBOX", 5), -1);
  }
  Select(0);
  Do(UiAction::Press("connect"));
  EXPECT_EQ((std::vector<std::string>{"127.0.0.1", "u", "Not connected", "3/1"}), Row(0));
  EXPECT_EQ(-1, app->WorkersMap().begin()->second->IsOnline());

  // Right click on a row: its menu; "Reset Queue" changes nothing.
  RowMenu(0, ID_LIST_RESET);
  Do(UiAction::RightClick("stores", std::nullopt));  // no row hit: no menu
  EXPECT_EQ(std::vector<int>{IDR_LISTMENU}, host->Menus());
  EXPECT_EQ("3/1", Row(0)[3]);

  // Properties shows the view, Ok hides it, About runs its box, Exit shuts down and quits.
  TrayMenu(ID_TRAY_PROPERTIES);
  EXPECT_TRUE(dialog->IsWindowVisible());
  Do(UiAction::Press("ok"));
  EXPECT_FALSE(dialog->IsWindowVisible());
  std::string about;
  host->ChooseMenu(ID_TRAY_ABOUT).ExpectDialog(IDD_ABOUTBOX).Inspect([&](CDialog& d) {
    about = d.GetWindowText() + "|" + d.GetDlgItemText(IDC_ABOUT_TEXT);
  });
  host->Press("ok");
  dialog->OnTrayNotify(WM_RBUTTONUP_MSG);
  EXPECT_EQ(std::vector<int>{IDD_ABOUTBOX}, host->Dialogs());
  EXPECT_EQ("About Dravix...|" + DravixString(IDS_ABOUT_TEXT) + " \r\nZEMTRA 1.1.0106, Build: Jul  6 2006", about);
  TrayMenu(ID_TRAY_EXIT);
  EXPECT_EQ(1, dialogQuits);
  EXPECT_TRUE(app->WorkersMap().empty());
  EXPECT_TRUE(fs::exists(StoreFile("a")));  // entries were waiting: the file stays
}

// ---- command line and registration ----

TEST(DravixCommandLine, RegistrationSwitchOnlyAsTheLastThingAndOtherWordsAnsweredOrRefused) {
  struct Case {
    std::vector<std::string> args;
    DravixCommand command;
    bool byBus;
  };
  const Case cases[] = {
      {{"/RegServer"}, DravixCommand::RegServer, false},
      {{"-regserver"}, DravixCommand::RegServer, false},
      {{"/UnregServer"}, DravixCommand::UnregServer, false},
      {{"-Embedding", "-UNREGSERVER"}, DravixCommand::UnregServer, false},
      {{"/RegServer", "-Embedding"}, DravixCommand::Serve, true},
      {{"-Automation"}, DravixCommand::Serve, true},
      {{"/tmp/x-RegServer"}, DravixCommand::RegServer, false},
      {{}, DravixCommand::Serve, false},
      {{"--version"}, DravixCommand::Version, false},
      {{"-Embedding", "--help"}, DravixCommand::Help, false},
      {{"-h"}, DravixCommand::Help, false},
      {{"--bogus"}, DravixCommand::Unknown, false},
      {{"-regserver", "extra"}, DravixCommand::Unknown, false},
      {{"Embedding"}, DravixCommand::Unknown, false},
  };
  for (const auto& c : cases) {
    DravixStart s = ParseDravixCommandLine(c.args);
    EXPECT_EQ(c.command, s.command) << ::testing::PrintToString(c.args);
    if (s.command == DravixCommand::Serve) {
      EXPECT_EQ(c.byBus, s.startedByBus) << ::testing::PrintToString(c.args);
    }
  }
}

// The session bus finds activation files in the home the user database names: a shell whose
// HOME says otherwise (sudo, a second home for tests) still registers where the bus looks.
TEST(DravixRegistration, TheServicesFolderIsWhereTheBusLooksWhateverHomeSays) {
  std::map<std::string, std::optional<std::string>> saved;
  for (const char* name : {"ARVOLIN_DBUS_SERVICES", "XDG_DATA_HOME", "HOME"}) {
    const char* v = std::getenv(name);
    saved[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  unsetenv("ARVOLIN_DBUS_SERVICES");
  unsetenv("XDG_DATA_HOME");
  setenv("HOME", "/nonexistent/elsewhere", 1);
  const passwd* user = getpwuid(getuid());
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(DravixServicesFolder(), std::string(user->pw_dir) + "/.local/share/dbus-1/services");
  setenv("XDG_DATA_HOME", "/data/here", 1);
  EXPECT_EQ(DravixServicesFolder(), "/data/here/dbus-1/services");
  setenv("ARVOLIN_DBUS_SERVICES", "/svc", 1);
  EXPECT_EQ(DravixServicesFolder(), "/svc");
  for (const auto& [name, value] : saved) {
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
}

std::string RegText(const std::string& key, const char* name = nullptr) {
  RegKey k;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, k.Out()) != ERROR_SUCCESS) return "<no key>";
  char buf[1024];
  DWORD size = sizeof buf, type = 0;
  if (RegQueryValueExA(k.get(), name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) != ERROR_SUCCESS)
    return "<no value>";
  return std::string(buf);
}

TEST(DravixRegistration, WritesAndRemovesServiceFileAndClassEntries) {
  PrivateBus bus;  // private registry and services folders
  ASSERT_TRUE(bus.ok()) << bus.error();
  const std::string program = "/opt/arvolin dir/bin/dravix";
  ASSERT_TRUE(RegisterDravix(program));
  std::ifstream f(DravixServiceFile());
  std::stringstream text;
  text << f.rdbuf();
  EXPECT_EQ(bus.serviceDir() + "/com.zemtra.Dravix.service", DravixServiceFile());
  EXPECT_EQ("[D-BUS Service]\nName=com.zemtra.Dravix\nExec=\"/opt/arvolin dir/bin/dravix\" -Embedding\n", text.str());

  const std::string qa = "CLSID\\{FF84380A-81EF-43E9-B822-ACBCDEB675D0}";
  EXPECT_EQ("Dravix", RegText("AppID\\{725EA0CF-090F-40A8-B1E4-03167A1B76C0}"));
  EXPECT_EQ("{725EA0CF-090F-40A8-B1E4-03167A1B76C0}", RegText("AppID\\Dravix.EXE", "AppID"));
  EXPECT_EQ("QueueApp Class", RegText(qa));
  EXPECT_EQ("Dravix.QueueApp.1", RegText(qa + "\\ProgID"));
  EXPECT_EQ("Dravix.QueueApp", RegText(qa + "\\VersionIndependentProgID"));
  EXPECT_EQ("{725EA0CF-090F-40A8-B1E4-03167A1B76C0}", RegText(qa, "AppID"));
  EXPECT_EQ(program, RegText(qa + "\\LocalServer32"));
  EXPECT_EQ("{FF84380A-81EF-43E9-B822-ACBCDEB675D0}", RegText("Dravix.QueueApp.1\\CLSID"));
  EXPECT_EQ("IMAPQueue Class", RegText("Dravix.IMAPQueue"));
  EXPECT_EQ("{F68555D1-9A11-442B-A86B-84F5548F2880}", RegText("Dravix.IMAPQueue\\CLSID"));
  EXPECT_EQ("Dravix 1.3 Type Library", RegText("TypeLib\\{8054D162-6343-45B2-AAE1-FA39A9BFF03D}\\1.3"));
  EXPECT_EQ("{8054D162-6343-45B2-AAE1-FA39A9BFF03D}",
            RegText("Interface\\{F829547F-C2FD-4822-8F60-960F16948D22}\\TypeLib"));

  ASSERT_TRUE(UnregisterDravix());
  EXPECT_FALSE(fs::exists(DravixServiceFile()));
  for (const char* key : {"AppID\\{725EA0CF-090F-40A8-B1E4-03167A1B76C0}", "AppID\\Dravix.EXE", "Dravix.QueueApp.1",
                          "Dravix.IMAPQueue", "TypeLib\\{8054D162-6343-45B2-AAE1-FA39A9BFF03D}",
                          "Interface\\{357C8C39-8C72-45E2-96A9-657346800E05}"})
    EXPECT_EQ("<no key>", RegText(key)) << key;
  EXPECT_EQ("<no key>", RegText(qa));
  RegKey parent;
  EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_CLASSES_ROOT, "CLSID", 0, KEY_READ, parent.Out()));
}

}  // namespace
