// The add-in against the real peers: the queue program dravix on a private bus, started by
// the bus, with a store's queue logged on to the Cyrus fixture; what the dialogs did is read
// back by an independent IMAP client (Python's imaplib).
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include "AddinWorld.h"
#include "addin/FolderSubscribeDialog.h"
#include "addin/PropPageFolder.h"
#include "addin/ShareDialog.h"
#include "platform/com/bstr.h"
#include "platform/com/classtable.h"
#include "queue/app/PrivateBus.h"
#include "queue/proxy/QueueBus.h"
#include "queue/proxy/QueueProxy.h"
#include "servers/cyrus/CyrusServer.h"

using namespace addin_test;
using arvolin::testing::CyrusAccount;
using arvolin::testing::CyrusServer;
using arvolin::testing::RunDravix;

namespace {

// ARVOLIN_SOURCE_DIR is a string literal, so it joins with the path at compile time.
const std::string kProbe = ARVOLIN_SOURCE_DIR "/tests/addin/imap_probe.py";

// Each test gets the shared Cyrus server with two users, a private bus on which dravix is
// registered, a store under test, and a queue logged on to the server for that store. Probe then
// reads back what the add-in did.
class CyrusAddinTest : public AddinWorld {
 protected:
  void SetUp() override {
    std::string why;
    // A skip here leaves cyrus null, which TearDown uses to avoid running AddinWorld::TearDown for
    // a SetUp that never ran.
    if (!CyrusServer::available(&why)) GTEST_SKIP() << why;
    cyrus = &CyrusServer::shared();
    ASSERT_TRUE(cyrus->running()) << cyrus->startError();
    user = cyrus->addUser("addin");
    other = cyrus->addUser("bob");
    AddinWorld::SetUp();
    bus = std::make_unique<arvolin::testing::PrivateBus>();
    ASSERT_TRUE(bus->ok()) << bus->error();
    // Registers dravix so that the CoCreateInstance below reaches it through the private bus.
    ASSERT_EQ(0, RunDravix({"-RegServer"}));

    account.server = cyrus->address();
    account.user = user.user;
    // The account is pointed at this test's Cyrus user before MakeStore builds the store from it.
    store = MakeStore("account", &account);
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_QueueApp, nullptr, CLSCTX_ALL, IID_IQueueApp, app.OutVoid()));
    Bstr server = Bstr::FromAnsi(cyrus->address()), name = Bstr::FromAnsi(user.user),
         password = Bstr::FromAnsi(user.password), id = Bstr::FromAnsi(store.path),
         file = Bstr::FromAnsi(dir + "/queue.dat"), none = Bstr::FromAnsi("");
    int status = 0;
    // The store's path serves as the queue's store ID and queue.dat in the test directory as its
    // file. The user name and password are passed twice.
    ASSERT_EQ(S_OK, app->Logon(server, name, password, MakeLogonFlags(DX_SECURITY_NONE, false, DX_AUTH_LOGON), id,
                               file, none, 0, name, password, &status, queue.Out()));
  }
  // The queue and app references are released before dravix is killed, and the bus is dropped
  // last.
  void TearDown() override {
    queue.Reset();
    app.Reset();
    if (bus) {
      // SIGKILL ends dravix at once; a zero pid skips the kill.
      if (pid_t pid = DravixPid()) kill(pid, SIGKILL);
      bus.reset();
    }
    if (cyrus) AddinWorld::TearDown();
  }

  pid_t DravixPid() { return bus->ownerPid(); }

  // The probe's output lines, as the account's user.
  std::vector<std::string> Probe(const std::string& args) {
    ::setenv("IMAP_PASSWORD", user.password.c_str(), 1);
    // The password travels in IMAP_PASSWORD rather than on the command line and is unset again
    // after the run. The script path is single-quoted, but the other arguments are not.
    std::string command = "/usr/bin/python3 '" + kProbe + "' " + cyrus->address() + " " + user.user + " " + args;
    std::vector<std::string> lines;
    // If popen fails, the result is empty, the same as a probe that printed nothing.
    if (FILE* out = ::popen(command.c_str(), "r")) {
      char line[1024];
      while (std::fgets(line, sizeof line, out)) {
        std::string text = line;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        lines.push_back(text);
      }
      ::pclose(out);
    }
    ::unsetenv("IMAP_PASSWORD");
    return lines;
  }
  static bool Has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  CyrusServer* cyrus = nullptr;
  CyrusAccount user, other;
  std::unique_ptr<arvolin::testing::PrivateBus> bus;
  Account account;
  StoreUnderTest store;
  ComPtr<IQueueApp> app;
  ComPtr<IIMAPQueue> queue;
};

TEST_F(CyrusAddinTest, TheSubscriptionDialogUnsubscribesOneFolderAndSubscribesAnother) {
  // The setup steps expect no output from the probe; any printed line fails the test before the
  // dialog runs.
  ASSERT_TRUE(Probe("create INBOX.Keep subscribe").empty());
  ASSERT_TRUE(Probe("create INBOX.Drop subscribe").empty());
  ASSERT_TRUE(Probe("create INBOX.Add").empty());
  auto before = Probe("lsub");
  ASSERT_TRUE(Has(before, "INBOX.Drop") && !Has(before, "INBOX.Add")) << before.size();

  CFolderSubscribeDialog dialog;
  dialog.store = store.provider.get();
  host->Inspect([](CDialog& d) {
        auto* tree = d.Control<CTreeCtrl>(IDC_SUBSCRIBE_TREE);
        HTREEITEM inbox = tree->GetChildItem(tree->GetRootItem());
        EXPECT_EQ("INBOX", tree->GetItemText(inbox));
        // The state image index sits in bits 12 and up, and index 0 means the item shows no
        // checkbox.
        EXPECT_EQ(0u, tree->GetItemState(inbox, TVIS_STATEIMAGEMASK) >> 12) << "INBOX is not shown";
      })
      .CheckItem("folders", "INBOX/Drop", false)
      .CheckItem("folders", "INBOX/Add", true)
      .Press("ok");
  EXPECT_EQ(IDOK, dialog.DoModal());
  EXPECT_TRUE(host->Boxes().empty()) << host->Boxes()[0].text;

  auto after = Probe("lsub");
  EXPECT_TRUE(Has(after, "INBOX.Keep"));
  EXPECT_TRUE(Has(after, "INBOX.Add"));
  EXPECT_FALSE(Has(after, "INBOX.Drop"));
  EXPECT_TRUE(Has(after, "INBOX")) << "a folder without a box is subscribed";
  // Exactly one line is expected, so the dialog must ask for the folder-list sync once and make no
  // other flagged call.
  EXPECT_EQ(std::vector<std::string>{"sync folders"}, log->Lines()) << "the provider synchronises its folder list";
}

TEST_F(CyrusAddinTest, ThePageGrantsASecondUserReadAndPublishesFreeBusyForReaders) {
  ASSERT_TRUE(Probe("create INBOX.Calendar subscribe").empty());
  auto folder = MakeFolder(store, "Calendar", "IPF.Appointment", "INBOX.Calendar");
  // The subscribed named property is set to 1 before the page reads the folder.
  IMAPIFolderPtr(folder.get()).SetNamedProp(K_IMAP_SUBSCRIBED, PT_LONG, 1);

  CPropPageFolder page;
  page.SetObjects(folder.get(), store.provider.get(), nullptr);
  host->Inspect([this](CDialog& d) {
        EXPECT_EQ("Full Access", d.GetDlgItemText(IDC_PAGE_MY_RIGHTS));
        EXPECT_EQ(user.user + " (Full Access)", d.GetDlgItemText(IDC_PAGE_SHARES));
        EXPECT_TRUE(d.GetDlgItem(IDC_PAGE_EDIT_SHARES)->IsWindowEnabled());
      })
      .Press("edit-shares")
      .ExpectDialog(IDD_SHARE)
      .Press("add")
      .EditLabel("users", std::nullopt, other.user)
      .Select("users", {other.user})
      .Press("read")
      .Press("ok")
      .Select("freebusy", {"Freebusy for readers"})
      .Press("ok");
  CPropertySheet sheet("Calendar Properties");
  sheet.AddPage(&page);
  EXPECT_EQ(IDOK, sheet.DoModal());
  EXPECT_TRUE(host->Boxes().empty()) << host->Boxes()[0].text;

  auto acl = Probe("getacl INBOX.Calendar");
  // The second user must hold exactly lrs after the read button, while the owner's entry keeps its
  // full rights.
  EXPECT_TRUE(Has(acl, other.user + " lrs")) << (acl.empty() ? "" : acl[0]);
  EXPECT_TRUE(Has(acl, user.user + " lrswipkxtecdan")) << "the own entry stays";
  EXPECT_EQ((ShareList{{user.user, 4}, {other.user, 1}}), page.EditedShares()) << "the page read the list back";

  // The free/busy setting goes through the store's queue: wait for the worker.
  std::string value;
  // Polls up to 300 times with 100 ms pauses, so it waits at least about 30 seconds before giving
  // up, and it stops as soon as the annotation reads "readers".
  for (int i = 0; i < 300 && value != "readers"; ++i) {
    auto lines = Probe("annotation INBOX.Calendar /vendor/kolab/incidences-for");
    value = lines.empty() ? "" : lines[0];
    if (value != "readers") std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ("readers", value);
}

}  // namespace
