// The engine's commands through the queue program's worker to a private Cyrus instance, the
// outcome read back with Python's imaplib: folders created, renamed and deleted (children
// first), messages deleted and marked read, a folder's synchronisation with its answers, and
// a refused login answered at the password prompt.
#include <cstdlib>

#include "Pelmora/base/ProfileProps.h"
#include "Pelmora/setup/PasswordDialog.h"
#include "Pelmora/sync/ImapStateScript.h"
#include "Pelmora/sync/SyncTestSupport.h"
#include "WorkerTestSupport.h"
#include "platform/mapiruntime/runtime_fixture.h"
#include "platform/ui/msgbox.h"
#include "servers/cyrus/CyrusServer.h"

namespace {

using namespace sync_test;
using arvolin::testing::CyrusAccount;
using arvolin::testing::CyrusServer;
using Lines = std::vector<std::string>;

// Logon flags for a plain login with no transport security. Both fixtures use them, so the store,
// the harness's worker and the engine all expect the same kind of login.
const int kPlainLogin = MakeLogonFlags(DX_SECURITY_NONE, false, DX_AUTH_LOGON);

// Each test gets a fresh user on the shared Cyrus instance. The engine's recording queue passes
// every command on to the harness's real queue, so a test can both count what the engine asked for
// and, through Run(), see it carried out on the server.
class ServerTest : public SyncTest {
 protected:
  void SetUp() override {
    std::string why;
    // TearDown still runs after a skip in SetUp, before the base set-up has happened, which is why
    // TearDown checks host.queue before using it.
    if (!CyrusServer::available(&why)) GTEST_SKIP() << why;
    cyrus = &CyrusServer::shared();
    ASSERT_TRUE(cyrus->running()) << cyrus->startError();
    // The account must exist before the harness below is built, because the harness logs in with
    // its user and password.
    account = cyrus->addUser("eng");
    SyncTest::SetUp();
    harness = std::make_unique<workertest::Harness>(cyrus->address(), account.user, account.password, kPlainLogin);
    host.queue->real = ComPtr<IIMAPQueue>(&harness->queue());
    // The server's hierarchy separator, as the expected names such as INBOX.Projects.Old show; the
    // engine builds server paths with it.
    host.delimiter = ".";
  }
  void TearDown() override {
    // The engine goes first because it still uses host.queue. The recording queue then drops its
    // pointer to the harness's queue before the harness, which owns that queue, is destroyed.
    engine.reset();
    if (host.queue) host.queue->real = nullptr;
    harness.reset();
    SyncTest::TearDown();
  }
  // Each line is "folder NAME" with " subscribed" when subscribed, or "message FOLDER UID"
  // followed by its flags.
  Lines State() { return ImapState(cyrus->address(), account.user, account.password, "state"); }
  LONG Append(const std::string& folder, const std::string& subject) {
    Lines out = ImapState(cyrus->address(), account.user, account.password, "append " + folder + " " + subject);
    // The script prints the new message's UID first. An empty answer gives 0, which the test's
    // ASSERT_GT then rejects.
    return out.empty() ? 0 : std::atol(out[0].c_str());
  }
  void Run() { ASSERT_TRUE(harness->RunUntilEmpty()) << workertest::InputCount(harness->store()) << " left"; }

  CyrusServer* cyrus = nullptr;
  CyrusAccount account;
  std::unique_ptr<workertest::Harness> harness;
};

TEST_F(ServerTest, FolderAndMessageChangesArriveOnTheServerAsTheLocalTreeShowsThem) {
  // mkdir: a top-level folder and one below it.
  auto root = Root();
  auto projects = Folder(nullptr, "Projects");
  engine->CreateImapFolder(root.get(), projects.get(), "Projects", Hex(projects.get()));
  auto old = Folder(projects.get(), "Old");
  engine->CreateImapFolder(projects.get(), old.get(), "Old", Hex(old.get()));
  // One run carries both creates, in the order they were queued: the parent first, then the child
  // below it.
  Run();
  EXPECT_EQ(State(), (Lines{"folder INBOX", "folder INBOX.Projects subscribed",
                            "folder INBOX.Projects.Old subscribed"}));

  // rename: the server folder takes the new name, and stays subscribed.
  EXPECT_EQ(engine->RenameImapFolder(old.get(), "Archive"), "Archive");
  pst_test::setString(old.get(), PR_DISPLAY_NAME, "Archive");
  Run();
  EXPECT_EQ(State(), (Lines{"folder INBOX", "folder INBOX.Projects subscribed",
                            "folder INBOX.Projects.Archive subscribed"}));

  // rm and mark-read on messages the server holds.
  const LONG first = Append("INBOX.Projects", "one");
  const LONG second = Append("INBOX.Projects", "two");
  ASSERT_GT(first, 0);
  // The folder knows the UIDVALIDITY of its messages' UIDs, as its synchronisation told it.
  const Lines validity = ImapState(cyrus->address(), account.user, account.password, "validity INBOX.Projects");
  ASSERT_EQ(validity.size(), 1u);
  // stoul reads the full unsigned 32-bit range of a UIDVALIDITY, and the cast keeps its bits in a
  // LONG. For example, 3000000000 is stored as a negative LONG with the same bits.
  IMAPIFolderPtr(projects.get()).SetNamedProp(K_UIDVALIDITY, PT_LONG, static_cast<LONG>(std::stoul(validity[0])));
  ASSERT_EQ(projects->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  auto gone = Message(projects.get(), first);
  auto kept = Message(projects.get(), second);
  engine->DeleteMessages(projects.get(), gone.get(), Hex(projects.get()));
  engine->SetReadFlags(kept.get(), "\\Seen", true);
  Run();
  // The first message is gone from the server. The one kept now carries \Seen.
  EXPECT_EQ(State(), (Lines{"folder INBOX", "folder INBOX.Projects subscribed",
                            "folder INBOX.Projects.Archive subscribed",
                            "message INBOX.Projects " + std::to_string(second) + " \\Seen"}));
  engine->SetReadFlags(kept.get(), "\\Seen", false);
  Run();
  // With the flag cleared, the message's line ends after its UID.
  EXPECT_EQ(State().back(), "message INBOX.Projects " + std::to_string(second));

  // rmdir of the tree: the child first, as the folder wrapper deletes it.
  engine->DeleteImapFolder(old.get());
  engine->DeleteImapFolder(projects.get());
  // The queued commands are read before Run(). Each folder is unsubscribed before it is deleted,
  // and the child comes before its parent.
  const Lines all = Commands();
  ASSERT_GE(all.size(), 4u);
  EXPECT_EQ(Lines(all.end() - 4, all.end()),
            (Lines{"Unsubscribe INBOX.Projects.Archive", "DeleteFolder INBOX.Projects.Archive",
                   "Unsubscribe INBOX.Projects", "DeleteFolder INBOX.Projects"}));
  Run();
  EXPECT_EQ(State(), Lines{"folder INBOX"});
}

TEST_F(ServerTest, OpeningAFolderAsksForItsSynchronisationAndItsAnswersReachTheHandlers) {
  auto root = Root();
  auto folder = Folder(nullptr, "Mail");
  engine->CreateImapFolder(root.get(), folder.get(), "Mail", Hex(folder.get()));
  Run();
  const LONG uid = Append("INBOX.Mail", "hello");
  engine->RequestFolderSync("INBOX.Mail", 0, -1, 0, Hex(folder.get()), false);
  // Asked for again straight after the first request, the folder is not queued a second time, so
  // exactly one SyncInFolder goes out.
  engine->RequestFolderSync("INBOX.Mail", 0, -1, 0, Hex(folder.get()), false);  // asked for last: nothing
  EXPECT_EQ(host.queue->Count("SyncInFolder"), 1);
  Run();
  // At most 20 dispatch passes, stopping as soon as the worker's output queue is empty.
  for (int i = 0; i < 20 && harness->store().OutQueue().Count() > 0; ++i) engine->DispatchQueueOutput();
  auto handled = host.Handled();
  ASSERT_EQ(handled.size(), 3u);
  // These are prefix checks (rfind at position 0), because the tail of each line (the validity
  // number, flags and body) varies from run to run.
  EXPECT_EQ(handled[0].rfind("OnUidValidity " + Hex(folder.get()) + " INBOX.Mail ", 0), 0u) << handled[0];
  EXPECT_EQ(handled[1].rfind("OnMessage " + Hex(folder.get()) + " INBOX.Mail " + std::to_string(uid), 0), 0u)
      << handled[1];
  EXPECT_EQ(handled[2].rfind("OnFlags " + Hex(folder.get()) + " INBOX.Mail [" + std::to_string(uid), 0), 0u)
      << handled[2];
}

// ---- A refused login, over a real profile ------------------------------------------------

class PasswordTest : public rt_test::RuntimeTest {
 protected:
  void SetUp() override {
    std::string why;
    if (!CyrusServer::available(&why)) GTEST_SKIP() << why;
    cyrus = &CyrusServer::shared();
    ASSERT_TRUE(cyrus->running()) << cyrus->startError();
    account = cyrus->addUser("pw");
    RuntimeTest::SetUp();
    // A profile with a passthrough service over mail.pst is created and logged on, so the provider
    // support object has a profile section that ProfilePassword() can read.
    ASSERT_EQ(ProfAdmin()->CreateProfile(const_cast<char*>("P"), nullptr, 0, 0), S_OK);
    AddPassthru("P", "mail.pst", "stale-password");
    session = Logon("P");
    OpenStore(session.get(), DefaultStoreId(session.get()));
    host.support = ProviderSupport();
    // The same store file is opened a second time. The server, user and security settings are
    // written on it as the engine reads them.
    ASSERT_EQ(pst::OpenLocalStore(File("mail.pst"), 0, host.store.Out()), S_OK);
    IMsgStorePtr store(host.store.get());
    store.SetNamedProp(K_IMAP_SERVER, PT_STRING8, cyrus->address().c_str());
    store.SetNamedProp(K_IMAP_USERNAME, PT_STRING8, account.user.c_str());
    store.SetNamedProp(K_IMAP_SECURITY, PT_LONG, kPlainLogin);
    harness = std::make_unique<workertest::Harness>(cyrus->address(), account.user, "stale-password", kPlainLogin);
    host.queue = MakeComObject<RecordingQueue>();
    host.queue->real = ComPtr<IIMAPQueue>(&harness->queue());
    host.delimiter = ".";
    engine = std::make_unique<CSyncEngine>(host);
    host.errorsTo = engine.get();
  }
  void TearDown() override {
    engine.reset();
    host.queue = nullptr;
    host.store.Reset();
    host.support.Reset();
    harness.reset();
    session.Reset();
    // cyrus is still null when SetUp skipped at the availability check, before the runtime was set
    // up.
    if (cyrus) RuntimeTest::TearDown();
  }
  std::string ProfilePassword() {
    ComPtr<IProfSect> section;
    EXPECT_EQ(host.support->OpenProfileSection(nullptr, 0, section.Out()), S_OK);
    return rt_test::getString(section.get(), PR_IMAPSTORE_PASSWORD);
  }
  // One worker pass that fails to log in, and the polling thread's passes over its answer.
  void RefusedPass() {
    harness->Advance(3600);
    harness->worker().RunPass();
    // At most five dispatch passes over the worker's answers, stopping once its output queue is
    // empty.
    for (int i = 0; i < 5 && queueOut() > 0; ++i) engine->DispatchQueueOutput();
  }
  size_t queueOut() { return harness->store().OutQueue().Count(); }

  CyrusServer* cyrus = nullptr;
  CyrusAccount account;
  ComPtr<IMAPISession> session;
  TestHost host;
  std::unique_ptr<workertest::Harness> harness;
  std::unique_ptr<CSyncEngine> engine;
};

// The folder made while the server refuses the stored password waits for the login.
void MakeFolderThatWaits(CSyncEngine& engine, IMsgStore* store) {
  ComPtr<IMAPIFolder> root, folder;
  ASSERT_EQ(engine.OpenIpmRoot(store, root.Out()), S_OK);
  ASSERT_EQ(root->CreateFolder(FOLDER_GENERIC, const_cast<char*>("Later"), nullptr, nullptr, 0, folder.Out()), S_OK);
  // The folder is created locally first. The server-side create is then queued and waits behind
  // the refused login.
  engine.CreateImapFolder(root.get(), folder.get(), "Later", "00");
}

// Cancel gives nothing to the queue program, and the refusal is not asked about again at every
// pass: the same password is never offered to the server again.
TEST_F(PasswordTest, ARefusedLoginAsksForThePasswordOnceAndCancelChangesNothing) {
  auto ui = std::make_shared<ScriptedUiHost>();
  ScopedUiHost scope(ui);
  MakeFolderThatWaits(*engine, host.store.get());

  // The scripted prompt types a password and then escapes. Cancel must leave the profile's
  // password as it was and send no new credentials.
  ui->ExpectDialog(CPasswordDialog::IDD).SetText(CPasswordDialog::IDC_PASSWORD, "not-sent").Escape();
  RefusedPass();
  EXPECT_EQ(ui->Dialogs(), std::vector<int>{CPasswordDialog::IDD});
  EXPECT_EQ(ProfilePassword(), "stale-password");
  EXPECT_EQ(host.queue->Count("SetCredentials"), 0);
  EXPECT_GT(workertest::InputCount(harness->store()), 0u);  // the folder still waits

  // A second refused pass must not bring the prompt back or show any message box.
  RefusedPass();
  EXPECT_EQ(ui->Dialogs().size(), 1u);
  EXPECT_EQ(host.queue->Count("SetCredentials"), 0);
  EXPECT_GT(workertest::InputCount(harness->store()), 0u);
  EXPECT_TRUE(ui->Boxes().empty());
}

TEST_F(PasswordTest, TheRightPasswordAtThePromptLetsTheNextLoginWork) {
  auto ui = std::make_shared<ScriptedUiHost>();
  ScopedUiHost scope(ui);
  MakeFolderThatWaits(*engine, host.store.get());

  // With the right password confirmed, it is written to both the profile section and the store,
  // and the waiting create then succeeds on the next worker run.
  ui->ExpectDialog(CPasswordDialog::IDD).SetText(CPasswordDialog::IDC_PASSWORD, account.password).Press(IDOK);
  RefusedPass();
  EXPECT_EQ(ui->Dialogs().size(), 1u);
  EXPECT_EQ(ProfilePassword(), account.password);
  EXPECT_EQ(GetStorePassword(host.store.get()), account.password);
  ASSERT_TRUE(harness->RunUntilEmpty());
  EXPECT_EQ(ImapState(cyrus->address(), account.user, account.password, "state"),
            (Lines{"folder INBOX", "folder INBOX.Later subscribed"}));
  EXPECT_TRUE(ui->Boxes().empty());
  EXPECT_TRUE(ui->Errors().empty());
}

}  // namespace
