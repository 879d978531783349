// Folder commands: the queue commands each local change produces, the IMAP names of local
// folders, the synchronisation requests with their pending set, names that hold the server's
// delimiter, and the prompts after a refused login or folder name.
#include <fstream>
#include <iterator>

#include "Pelmora/base/ProfileProps.h"
#include "Pelmora/setup/ErrorRename.h"
#include "Pelmora/setup/PasswordDialog.h"
#include "Pelmora/sync/HelpFunctions.h"
#include "Pelmora/sync/SyncTestSupport.h"
#include "platform/mapiruntime/runtime_fixture.h"
#include "platform/ui/msgbox.h"

namespace {

using namespace sync_test;
using Lines = std::vector<std::string>;

class CommandsTest : public SyncTest {};

TEST_F(CommandsTest, ImapNamesFollowTheLocalPathWithTheInboxPrefixPutBack) {
  auto root = Root();
  auto top = Folder(nullptr, "Projects");
  auto deep = Folder(top.get(), "Old");
  auto prefixed = Folder(nullptr, "Termine", {{K_IMAP_FOLDER_PREFIXED, 1}});
  auto below = Folder(prefixed.get(), "Holidays", {{K_IMAP_FOLDER_PREFIXED, 1}});
  auto labelled = Folder(nullptr, "Memos (bob)");
  pst_test::setString(labelled.get(), PR_IMAPSTORE_ORIGINAL_NAME, "Memos");
  auto notPrefixed = Folder(nullptr, "Plain", {{K_IMAP_FOLDER_PREFIXED, -1}});
  struct Case {
    IMAPIFolder* folder;
    const char* name;
  } cases[] = {{root.get(), ""},
               {top.get(), "Projects"},
               {deep.get(), "Projects/Old"},
               {prefixed.get(), "INBOX/Termine"},
               {below.get(), "INBOX/Termine/Holidays"},
               {labelled.get(), "Memos"},
               {notPrefixed.get(), "Plain"}};
  for (auto& c : cases) EXPECT_EQ(engine->GetImapFolderName(c.folder), c.name);
  host.delimiter = ".";
  EXPECT_EQ(engine->GetImapFolderName(below.get()), "INBOX.Termine.Holidays");
}

TEST_F(CommandsTest, LocalChangesBecomeTheseQueueCommands) {
  auto root = Root();
  auto projects = Folder(nullptr, "Projects", {{K_IMAP_SUBSCRIBED, 1}});

  // A folder created at the top lands below INBOX and keeps the prefix afterwards.
  auto top = Folder(nullptr, "Top");
  engine->CreateImapFolder(root.get(), top.get(), "Top", "E1");
  auto inner = Folder(projects.get(), "Inner");
  engine->CreateImapFolder(projects.get(), inner.get(), "Inner", "E2");
  // Below a prefixed folder the new one is marked too, so its later commands find it.
  auto sub = Folder(top.get(), "Sub");
  engine->CreateImapFolder(top.get(), sub.get(), "Sub", "E3");
  EXPECT_EQ(Commands(), (Lines{"CreateFolder INBOX/Top", "Subscribe INBOX/Top", "CreateFolder Projects/Inner",
                               "Subscribe Projects/Inner", "CreateFolder INBOX/Top/Sub", "Subscribe INBOX/Top/Sub"}));
  EXPECT_EQ(engine->GetImapFolderName(sub.get()), "INBOX/Top/Sub");
  EXPECT_EQ(IMAPIFolderPtr(top.get()).GetNamedLongProp(K_IMAP_FOLDER_PREFIXED, PT_LONG, -1), 2);
  EXPECT_EQ(IMAPIFolderPtr(top.get()).GetNamedLongProp(K_UIDVALIDITY, PT_LONG, 0), -1);
  EXPECT_EQ(IMAPIFolderPtr(inner.get()).GetNamedLongProp(K_IMAP_FOLDER_PREFIXED, PT_LONG, -1), -1);
  EXPECT_EQ(engine->GetImapFolderName(top.get()), "INBOX/Top");
  host.queue->Clear();

  // Messages deleted: by UID, "force" without one; nothing for folders not mirrored or offline.
  auto withUid = Message(projects.get(), 17);
  auto withoutUid = Message(projects.get());
  const std::string projectsHex = Hex(projects.get());
  engine->DeleteMessages(projects.get(), withUid.get(), projectsHex);
  engine->DeleteMessages(projects.get(), withoutUid.get(), projectsHex);
  auto local = Folder(nullptr, "Local");
  auto gone = Folder(nullptr, "Gone", {{K_IMAP_SUBSCRIBED, -1}});
  auto offline = Folder(nullptr, "Offline", {{K_IMAP_SUBSCRIBED, 1}});
  IMAPIFolderPtr(offline.get()).SetProp(PR_IMAPSTORE_OFFLINE, LONG{1});
  for (IMAPIFolder* f : {local.get(), gone.get(), offline.get()})
    engine->DeleteMessages(f, Message(f, 3).get(), Hex(f));
  EXPECT_EQ(Commands(), (Lines{"DeleteUids Projects 17", "DeleteUids Projects force"}));
  host.queue->Clear();

  // Read and unread: only messages the server knows, only online folders.
  engine->SetReadFlags(withUid.get(), "\\Seen", true);
  engine->SetReadFlags(withUid.get(), "\\Seen", false);
  engine->SetReadFlags(withoutUid.get(), "\\Seen", true);
  engine->SetReadFlags(Message(offline.get(), 4).get(), "\\Seen", true);
  EXPECT_EQ(Commands(), (Lines{"SetFlag 17 Projects \\Seen on", "SetFlag 17 Projects \\Seen off"}));
  host.queue->Clear();

  // Renames keep the parent part; a calendar also triggers free/busy for both names.
  engine->RenameImapFolder(inner.get(), "Renamed");
  engine->RenameImapFolder(projects.get(), "Work");
  auto calendar = Folder(nullptr, "Cal", {{K_IMAP_SUBSCRIBED, 1}, {K_IMAP_FOLDER_PREFIXED, 1}});
  pst_test::setString(calendar.get(), PR_CONTAINER_CLASS, "ipf.appointment");
  engine->RenameImapFolder(calendar.get(), "Dates");
  engine->RenameImapFolder(offline.get(), "Nothing");
  EXPECT_EQ(Commands(), (Lines{"RenameFolder Projects/Inner Projects/Renamed", "RenameFolder Projects Work",
                               "RenameFolder INBOX/Cal INBOX/Dates", "SetFolderProp INBOX/Cal 3 INBOX/Cal",
                               "SetFolderProp INBOX/Dates 3 INBOX/Dates"}));
  host.queue->Clear();

  // Folders deleted: only mirrored, online ones, each marked deleted on the way.
  engine->DeleteImapFolder(inner.get());
  engine->DeleteImapFolder(calendar.get());
  for (IMAPIFolder* f : {local.get(), gone.get(), offline.get()}) engine->DeleteImapFolder(f);
  EXPECT_EQ(Commands(), (Lines{"Unsubscribe Projects/Inner", "DeleteFolder Projects/Inner", "Unsubscribe INBOX/Cal",
                               "DeleteFolder INBOX/Cal", "SetFolderProp INBOX/Cal 3 INBOX/Cal"}));
  EXPECT_EQ(IMAPIFolderPtr(inner.get()).GetNamedLongProp(K_IMAP_SUBSCRIBED, PT_LONG, 0), -1);
}

// The deleting half of a move: the old copy goes only once the new copy has its UID, and the old
// folder's listing meanwhile neither fetches it back nor deletes it. Moved where nothing goes to
// the server, it goes at once; so it does when its new copy is deleted before its UID came,
// and a new copy moved on hands the wait on to its own new copy.
TEST_F(CommandsTest, TheDeletingHalfOfAMoveWaitsForTheNewCopysUid) {
  auto src = Folder(nullptr, "Src", {{K_IMAP_SUBSCRIBED, 1}, {K_UIDVALIDITY, 7}});
  auto dest = Folder(nullptr, "Dest", {{K_IMAP_SUBSCRIBED, 1}, {K_UIDVALIDITY, 8}});
  auto next = Folder(nullptr, "Next", {{K_IMAP_SUBSCRIBED, 1}, {K_UIDVALIDITY, 9}});
  auto local = Folder(nullptr, "Local");
  // One message moved into a folder; its new copy saved there (the local store deletes the old
  // one after DeleteMessages).
  auto move = [&](IMAPIFolder* from, IMessage* message, IMAPIFolder* to) {
    CSyncEngine::MoveTogether together(*engine, to);
    const CMapiBinary id = IMessagePtr(message).GetBinaryProp(PR_ENTRYID);
    together.Expect(id.AsSBinary());
    ComPtr<IMessage> copy = Message(to);
    engine->NoteSavedCopy(copy.get());
    engine->DeleteMessages(from, message, Hex(from));
    HrDeleteMessage(ComPtr<IMAPIFolder>(from), id.AsSBinary(), 0);
    return copy;
  };
  auto uidCame = [&](IMessage* copy, const char* folder, int uid) {
    EXPECT_EQ(engine->OnUid(IMessagePtr(copy).GetBinaryProp(PR_ENTRYID), folder, uid), S_OK);
  };

  ComPtr<IMessage> moved = move(src.get(), Message(src.get(), 17).get(), dest.get());
  ASSERT_EQ(engine->OnFlags("17\r\n", CMapiBinary(), "Src", 0), S_OK);
  EXPECT_EQ(Commands(), Lines{}) << "nothing of the old copy before the new one is there";
  uidCame(moved.get(), "Dest", 5);
  EXPECT_EQ(Commands(), Lines{"DeleteUids Src 17"});
  host.queue->Clear();

  move(src.get(), Message(src.get(), 18).get(), local.get());
  EXPECT_EQ(Commands(), Lines{"DeleteUids Src 18"});
  host.queue->Clear();

  ComPtr<IMessage> deleted = move(src.get(), Message(src.get(), 19).get(), dest.get());
  engine->DeleteMessages(dest.get(), deleted.get(), Hex(dest.get()));
  EXPECT_EQ(Commands(), (Lines{"DeleteUids Src 19", "DeleteUids Dest force"}));
  host.queue->Clear();

  ComPtr<IMessage> onward = move(src.get(), Message(src.get(), 20).get(), dest.get());
  ComPtr<IMessage> last = move(dest.get(), onward.get(), next.get());
  EXPECT_EQ(Commands(), Lines{"DeleteUids Dest force"}) << "the copy on its way up goes by its entry ID";
  host.queue->Clear();
  uidCame(last.get(), "Next", 3);
  EXPECT_EQ(Commands(), Lines{"DeleteUids Src 20"});
}

TEST_F(CommandsTest, AFailedQueueCallEndsTheCommandThereAndIsToldUntilThatWorkIsQueued) {
  auto ui = std::make_shared<ScriptedUiHost>();
  ScopedUiHost scope(ui);
  auto folder = Folder(nullptr, "F", {{K_IMAP_SUBSCRIBED, 1}});
  host.queue->failWith = MAPI_E_NOT_ENOUGH_DISK;
  engine->CreateImapFolder(Root().get(), folder.get(), "F", "E");
  engine->DeleteImapFolder(folder.get());
  EXPECT_TRUE(Commands().empty());
  // Told once while it stands, in words.
  const std::string told =
      "A change in the folder F does not reach the server: the disk is full, MAPI_E_NOT_ENOUGH_DISK (0x8004010d)";
  ASSERT_EQ(ui->Boxes().size(), 1u);
  EXPECT_EQ(ui->Boxes()[0].text, told);
  EXPECT_EQ(engine->StandingFailures(), Lines{told});

  host.noQueue = true;
  host.queue->failWith = S_OK;
  auto other = Folder(nullptr, "G", {{K_IMAP_SUBSCRIBED, 1}});
  engine->DeleteImapFolder(other.get());  // no connection: nothing, no crash, and said so
  EXPECT_TRUE(Commands().empty());
  EXPECT_EQ(engine->StandingFailures(),
            (Lines{told, "Changes in this store do not reach the server: the store is not connected to the queue program"}));

  // Other work that reaches the queue ends neither: each stands until its own work is queued.
  host.noQueue = false;
  EXPECT_TRUE(engine->CreateImapFolder(Root().get(), folder.get(), "F", "E"));
  engine->SetReadFlags(Message(folder.get(), 5).get(), "\\Seen", true);
  EXPECT_EQ(Commands().size(), 3u);
  EXPECT_EQ(engine->StandingFailures().size(), 2u) << "the folder's deletion still waits";
  engine->DeleteImapFolder(folder.get());
  EXPECT_EQ(engine->StandingFailures(),
            Lines{"Changes in this store do not reach the server: the store is not connected to the queue program"});
  // Not marked gone by the deletion that did not go, so it goes when tried again.
  EXPECT_EQ(IMAPIFolderPtr(other.get()).GetNamedLongProp(K_IMAP_SUBSCRIBED, PT_LONG, 0), 1);
  engine->DeleteImapFolder(other.get());
  EXPECT_EQ(Commands().back(), "DeleteFolder G");
  EXPECT_TRUE(engine->StandingFailures().empty());
  EXPECT_EQ(ui->Boxes().size(), 2u);
}

TEST_F(CommandsTest, SynchronisationRequestsSkipTheFolderAskedForLastAndFoldersStillPending) {
  struct Step {
    const char* name;
    bool force;
    bool answerFirst;  // the flags answer of every request arrived before this step
    bool sent;
  } steps[] = {
      {"A", false, false, true},   // first request
      {"A", false, false, false},  // the folder asked for last
      {"B", false, false, true},
      {"A", false, false, false},  // A is still pending (and now the folder asked for last)
      {"B", false, true, true},    // every answer came; B is not the folder asked for last
      {"B", true, false, false},   // forced, but still pending
      {"B", true, true, true},     // forced, answered
  };
  int sent = 0;
  for (auto& s : steps) {
    SCOPED_TRACE(std::string(s.name) + (s.force ? " forced" : "") + (s.answerFirst ? " answered" : ""));
    if (s.answerFirst) engine->ClearPendingFolders();
    engine->RequestFolderSync(s.name, 5, 77, 0, "EE", s.force);
    sent += s.sent;
    EXPECT_EQ(host.queue->Count("SyncInFolder"), sent);
    EXPECT_TRUE(engine->IsFolderPending(s.name));
    EXPECT_EQ(engine->LastSyncFolder(), s.name);
  }
  EXPECT_EQ(Commands().front(), "SyncInFolder A 5 77");
  engine->UnmarkFolderPending("A");
  EXPECT_FALSE(engine->IsFolderPending("A"));
  // A request that could not be queued leaves the folder pending and no time noted.
  engine->SetLastSync("", 0);
  host.queue->failWith = E_FAIL;
  engine->RequestFolderSync("C", 0, -1, 0, "EE", false);
  EXPECT_TRUE(engine->IsFolderPending("C"));
  EXPECT_EQ(engine->LastSyncTime(), 0u);
}

TEST_F(CommandsTest, ANameWithTheDelimiterGoesToTheServerOnlyUnderTheNameThePersonGives) {
  auto parent = Folder(nullptr, "P", {{K_IMAP_SUBSCRIBED, 1}});
  auto ui = std::make_shared<ScriptedUiHost>();
  ScopedUiHost scope(ui);

  // Refused name, then OK on a name that is still refused, then OK on a good one.
  auto created = Folder(parent.get(), "a/b");
  ui->ExpectDialog(ErrorRename::IDD).SetText(ErrorRename::IDC_NAME, "c/d").Press(IDOK);
  ui->ExpectDialog(ErrorRename::IDD).SetText(ErrorRename::IDC_NAME, "ab").Press(IDOK);
  engine->CreateImapFolder(parent.get(), created.get(), "a/b", "E");
  EXPECT_EQ(Commands(), (Lines{"CreateFolder P/ab", "Subscribe P/ab"}));
  EXPECT_EQ(pst_test::getString(created.get(), PR_DISPLAY_NAME), "ab");
  EXPECT_TRUE(ui->Errors().empty());
  host.queue->Clear();

  // Cancel: nothing goes to the server, the folder stays a local copy, and why stands on it for
  // the command that made it to say (and as a notice after), with no box.
  auto cancelled = Folder(parent.get(), "x/y");
  ui->ExpectDialog(ErrorRename::IDD).Escape();
  engine->CreateImapFolder(parent.get(), cancelled.get(), "x/y", "E");
  EXPECT_TRUE(Commands().empty());
  EXPECT_EQ(pst_test::getLong(cancelled.get(), PR_IMAPSTORE_OFFLINE), 1);
  EXPECT_TRUE(ui->Boxes().empty());
  const std::string why =
      "Error while creating IMAP folder: x/y; The name holds \"/\", which separates the levels of the server's "
      "folders. Folder will remain as local copy only.";
  EXPECT_EQ(engine->StandingNotices(), Lines{why});
  EXPECT_EQ(engine->AskNameAgain(cancelled.get()), S_FALSE) << "the server refused nothing to ask again";

  // A rename to such a name: the given name, or nothing on Cancel.
  ui->ExpectDialog(ErrorRename::IDD).SetText(ErrorRename::IDC_NAME, "ok").Press(IDOK);
  EXPECT_EQ(engine->RenameImapFolder(created.get(), "o/k"), "ok");
  ui->ExpectDialog(ErrorRename::IDD).Escape();
  EXPECT_EQ(engine->RenameImapFolder(created.get(), "n/o"), "ok");
  EXPECT_EQ(Commands(), Lines{"RenameFolder P/ab P/ok"});
  EXPECT_EQ(ui->Dialogs().size(), 5u);
}

// ---- The password prompt, over a real profile section ------------------------------------

class CredentialsTest : public rt_test::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    ASSERT_EQ(ProfAdmin()->CreateProfile(const_cast<char*>("P"), nullptr, 0, 0), S_OK);
    AddPassthru("P", "mail.pst", "old-secret");
    session = Logon("P");
    ASSERT_TRUE(session);
    OpenStore(session.get(), DefaultStoreId(session.get()));  // logs the provider on
    host.support = ProviderSupport();
    ASSERT_TRUE(host.support);
    ASSERT_EQ(pst::OpenLocalStore(File("mail.pst"), 0, host.store.Out()), S_OK);
    IMsgStorePtr store(host.store.get());
    store.SetNamedProp(K_IMAP_SERVER, PT_STRING8, "imap.example");
    store.SetNamedProp(K_IMAP_USERNAME, PT_STRING8, "alice");
    store.SetNamedProp(K_IMAP_SECURITY, PT_LONG, 65537);
    queue.Open(File("queue.dat"), host);
    engine = std::make_unique<CSyncEngine>(host);
  }
  void TearDown() override {
    engine.reset();
    queue.Close(host);
    host.store.Reset();
    host.support.Reset();
    session.Reset();
    RuntimeTest::TearDown();
  }
  std::string ProfilePassword() {
    ComPtr<IProfSect> section;
    EXPECT_EQ(host.support->OpenProfileSection(nullptr, 0, section.Out()), S_OK);
    return rt_test::getString(section.get(), PR_IMAPSTORE_PASSWORD);
  }
  std::vector<std::string> Commands() { return sync_test::Commands(host); }
  std::string FileBytes(const std::string& name) {
    std::ifstream in(File(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  ComPtr<IMAPISession> session;
  TestHost host;
  QueueFile queue;
  std::unique_ptr<CSyncEngine> engine;
};

TEST_F(CredentialsTest, CancelChangesNothingAndOkReachesProfileStoreAndQueueSealed) {
  auto ui = std::make_shared<ScriptedUiHost>();
  ScopedUiHost scope(ui);
  // Typed, then cancelled: nothing changes anywhere.
  ui->ExpectDialog(CPasswordDialog::IDD).SetText(CPasswordDialog::IDC_PASSWORD, "typed-not-meant").Escape();
  EXPECT_EQ(engine->PromptCredentials(), S_OK);
  EXPECT_EQ(ProfilePassword(), "old-secret");
  EXPECT_TRUE(GetStorePassword(host.store.get()).empty());
  EXPECT_TRUE(Commands().empty());
  EXPECT_TRUE(host.password.empty());

  ui->ExpectDialog(CPasswordDialog::IDD)
      .Inspect([](CDialog& d) {
        EXPECT_NE(d.GetDlgItemText(CPasswordDialog::IDC_PROMPT).find("alice@imap.example"), std::string::npos);
        EXPECT_EQ(d.GetDlgItemText(CPasswordDialog::IDC_PASSWORD), "");
      })
      .SetText(CPasswordDialog::IDC_PASSWORD, "n3w-Secret")
      .Press(IDOK);
  EXPECT_EQ(engine->PromptCredentials(), S_OK);
  EXPECT_EQ(ProfilePassword(), "n3w-Secret");
  EXPECT_EQ(GetStorePassword(host.store.get()), "n3w-Secret");
  EXPECT_EQ(host.password, "n3w-Secret");
  EXPECT_EQ(Commands(), Lines{"SetCredentials imap.example alice n3w-Secret 65537 0"});
  EXPECT_EQ(queue.worker.imap, "imap.example|alice|65537");
  // Never in clear in the local store's file or the profile's files.
  host.store.Reset();
  EXPECT_EQ(FileBytes("mail.pst").find("n3w-Secret"), std::string::npos);
  ASSERT_TRUE(std::filesystem::exists(File("registry")));
  for (auto& entry : std::filesystem::recursive_directory_iterator(File("registry"))) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(FileBytes(std::filesystem::relative(entry.path(), dir_).string()).find("n3w-Secret"), std::string::npos)
        << entry.path();
  }
  EXPECT_TRUE(ui->Errors().empty());
}

}  // namespace

namespace {

// The two operations nothing else calls.
class UnusedOperationsTest : public SyncTest {};

TEST_F(UnusedOperationsTest, AFolderJoinsTheRemindersSearchAtTheEndOfItsContainers) {
  ComPtr<IMAPIFolder> root;
  ULONG type = 0;
  ASSERT_EQ(host.store->OpenEntry(0, nullptr, nullptr, MAPI_BEST_ACCESS, &type, reinterpret_cast<LPUNKNOWN*>(root.Out())),
            S_OK);
  ComPtr<IMAPIFolder> reminders;
  ASSERT_EQ(root->CreateFolder(FOLDER_SEARCH, const_cast<char*>("Erinnerungen"), nullptr, nullptr, 0, reminders.Out()),
            S_OK);
  auto first = Folder(nullptr, "First");
  auto second = Folder(nullptr, "Second");
  CMapiBinary firstId = IMAPIFolderPtr(first.get()).GetBinaryProp(PR_ENTRYID);
  SBinary ids[] = {firstId.AsSBinary()};
  ENTRYLIST list{1, ids};
  SRestriction any{};
  any.rt = RES_EXIST;
  any.res.resExist.ulPropTag = PR_MESSAGE_CLASS;
  ASSERT_EQ(reminders->SetSearchCriteria(&any, &list, 0), S_OK);

  EXPECT_EQ(engine->AddFolderToReminders(second.get()), S_OK);
  LPSRestriction restriction = nullptr;
  LPENTRYLIST containers = nullptr;
  ULONG state = 0;
  ASSERT_EQ(reminders->GetSearchCriteria(0, &restriction, &containers, &state), S_OK);
  ASSERT_TRUE(containers);
  ASSERT_EQ(containers->cValues, 2u);
  auto bytes = [](const SBinary& b) { return std::string(reinterpret_cast<const char*>(b.lpb), b.cb); };
  EXPECT_EQ(bytes(containers->lpbin[0]), pst_test::getBinary(first.get(), PR_ENTRYID));
  EXPECT_EQ(bytes(containers->lpbin[1]), pst_test::getBinary(second.get(), PR_ENTRYID));
  EXPECT_TRUE(restriction);  // the search's own restriction stays
  MAPIFreeBuffer(restriction);
  MAPIFreeBuffer(containers);
}

}  // namespace

namespace {

class TestingApp final : public ComObject<DispatchImpl<IQueueApp>> {
 public:
  QueueImapError answer = E_IMAP_OFFLINE;
  std::vector<std::string> tested;
  HRESULT Logon(BSTR, BSTR, BSTR, int, BSTR, BSTR, BSTR, int, BSTR, BSTR, int*, IIMAPQueue**) override { return E_NOTIMPL; }
  HRESULT Show() override { return S_OK; }
  HRESULT Hide() override { return S_OK; }
  HRESULT Rel() override { return S_OK; }
  HRESULT Test(DXConnTest type, BSTR server, BSTR, BSTR, int, QueueImapError* result, BSTR*) override {
    tested.push_back(std::to_string(type) + " " + AnsiFromBstr(server));
    *result = answer;
    return S_OK;
  }
  HRESULT LogonRunning(BSTR, IIMAPQueue**) override { return S_FALSE; }
  HRESULT Shutdown() override { return S_OK; }
  HRESULT Ref() override { return S_OK; }
};

TEST_F(UnusedOperationsTest, TheOutboxIsSubmittedAgainOnlyWhenTheServerCanBeReached) {
  CMapiBinary outboxId = IMsgStorePtr(host.store.get()).GetBinaryProp(PR_IPM_OUTBOX_ENTRYID);
  ComPtr<IMAPIFolder> outbox;
  ULONG type = 0;
  ASSERT_EQ(host.store->OpenEntry(outboxId.cb, reinterpret_cast<LPENTRYID>(outboxId.lpb), nullptr, MAPI_BEST_ACCESS,
                                  &type, reinterpret_cast<LPUNKNOWN*>(outbox.Out())),
            S_OK);
  Message(outbox.get());
  Message(outbox.get());
  auto app = MakeComObject<TestingApp>();
  host.app = ComPtr<IQueueApp>(app.get());
  struct Case {
    QueueImapError answer;
    size_t resubmitted;
  } cases[] = {{E_IMAP_OFFLINE, 0}, {E_IMAP_NO_ERROR, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    host.ClearHandled();
    app->answer = c.answer;
    engine->ResendOutbox();
    EXPECT_EQ(host.Handled().size(), c.resubmitted);
  }
  const std::string asked = "4 " + host.QueueStoreId();
  EXPECT_EQ(app->tested, (std::vector<std::string>{asked, asked}));
  host.app = nullptr;
}

}  // namespace
