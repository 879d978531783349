// The provider's store logged on through the MAPI runtime, changed as the mail client changes
// it: with the queue program dravix on a private bus against Cyrus, the server's folders and
// messages are read back with Python's imaplib; with the recording queue program, what a
// change queued is read exactly.
#include <cstdlib>
#include <map>
#include <set>

#include "MapiWrapper/MapiPtrs.h"
#include "Pelmora/base/ProfileProps.h"
#include "Pelmora/base/StoreProps.h"
#include "Pelmora/setup/PasswordDialog.h"
#include "Pelmora/support/StoreWorld.h"
#include "Pelmora/sync/ImapStateScript.h"
#include "platform/mapi/mapicode.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"
#include "platform/ui/msgbox.h"
#include "platform/win/sync.h"
#include "servers/cyrus/CyrusServer.h"

namespace {

using namespace store_test;
using sync_test::ImapState;
using Lines = std::vector<std::string>;

ComPtr<IMAPIFolder> OpenFolder(IMsgStore* store, const SBinary& id) {
  ComPtr<IMAPIFolder> folder;
  ULONG type = 0;
  EXPECT_EQ(S_OK, store->OpenEntry(id.cb, reinterpret_cast<LPENTRYID>(id.lpb), nullptr, MAPI_BEST_ACCESS, &type,
                                   reinterpret_cast<LPUNKNOWN*>(folder.Out())));
  return folder;
}

ComPtr<IMAPIFolder> IpmRoot(IMsgStore* store) {
  CMapiBinary id = IMsgStorePtr(store).GetBinaryProp(PR_IPM_SUBTREE_ENTRYID);
  return OpenFolder(store, id.AsSBinary());
}

ComPtr<IMAPIFolder> Create(IMAPIFolder* parent, const char* name) {
  ComPtr<IMAPIFolder> folder;
  EXPECT_EQ(S_OK, parent->CreateFolder(FOLDER_GENERIC, const_cast<char*>(name), nullptr, nullptr, 0, folder.Out()));
  return folder;
}

CMapiBinary IdOf(IMAPIProp* object) { return IMAPIPropPtr(object).GetBinaryProp(PR_ENTRYID); }

class ServerStoreTest : public StoreWorld {
 protected:
  QueueSeam Seam() const override { return QueueSeam::Dravix; }

  // The server's folders and messages, without the default folders a new store's first logon
  // uploads: the tests look at what their own changes make.
  Lines State() {
    static const std::set<std::string> kDefaults = {"Calendar", "Contacts", "Drafts", "Inbox", "Journal",
                                                    "Notes",    "Sent Items", "Tasks"};
    Lines out;
    for (std::string& line : ImapState(cyrus->address(), account.user, account.password, "state")) {
      const std::string prefix = "folder INBOX.";
      bool isDefault = false;
      if (line.rfind(prefix, 0) == 0) {
        std::string name = line.substr(prefix.size());
        const std::string mark = " subscribed";
        if (name.size() > mark.size() && name.compare(name.size() - mark.size(), mark.size(), mark) == 0)
          name.resize(name.size() - mark.size());
        isDefault = kDefaults.count(name) > 0;
      }
      if (!isDefault) out.push_back(std::move(line));
    }
    return out;
  }
  // Waits until the server shows expected (the queue program works on its own time).
  Lines Await(const Lines& expected) {
    Lines now;
    WaitFor([&] { return (now = State()) == expected; }, 30000);
    return now;
  }
  LONG Append(const std::string& folder, const std::string& subject) {
    Lines out = ImapState(cyrus->address(), account.user, account.password, "append " + folder + " " + subject);
    return out.empty() ? 0 : std::atol(out[0].c_str());
  }
  // A message of the local folder as the server's copy of uid, written into the local store
  // itself as the incoming-message handler writes it.
  void LocalCopy(IMsgStore* store, const char* folderName, LONG uid) {
    ComPtr<IMsgStore> inner;
    ASSERT_EQ(S_OK, store->OpenProperty(PR_ENTRYID, &IID_IMsgStore, 0, 0, reinterpret_cast<LPUNKNOWN*>(inner.Out())));
    ComPtr<IMAPIFolder> root = IpmRoot(inner.get());
    IMAPIFolderPtr folder = IMAPIFolderPtr(root.get()).FindChild(folderName);
    ASSERT_TRUE(folder);
    // The folder knows the UIDVALIDITY of its messages' UIDs, as its synchronisation told it.
    const Lines validity = ImapState(cyrus->address(), account.user, account.password,
                                     std::string("validity INBOX.") + folderName);
    ASSERT_EQ(validity.size(), 1u);
    folder.SetNamedProp(K_UIDVALIDITY, PT_LONG, static_cast<LONG>(std::stoul(validity[0])));
    ASSERT_EQ(S_OK, folder->SaveChanges(KEEP_OPEN_READWRITE));
    IMessagePtr message = folder.CreateMessage(nullptr, 0);
    message.SetNamedProp(KTAGUID, PT_LONG, uid);
    message.SetProp(PR_IMAPSTORE_NOT_ON_SERVER, LONG{0});
    message.SetStringProp(PR_SUBJECT, std::to_string(uid).c_str());
    ASSERT_EQ(S_OK, message->SaveChanges(0));
  }
  // The entry IDs of a folder's messages by subject, read without asking for a synchronisation.
  std::map<std::string, CMapiBinary> Messages(IMAPIFolder* folder) {
    ComPtr<IMAPITable> table;
    EXPECT_EQ(S_OK, folder->GetContentsTable(IMAPSTORE_LOCAL_ONLY, table.Out()));
    CMapiRowSet rows(QueryAllRows(table.get(), {PR_ENTRYID, PR_SUBJECT}));
    std::map<std::string, CMapiBinary> out;
    for (ULONG r = 0; r < rows.Count(); ++r) out[rows.GetCell(r, 1).ToString()] = CMapiBinary(rows.GetCell(r, 0)->Value.bin);
    return out;
  }
};

TEST_F(ServerStoreTest, FolderAndMessageChangesReachTheServerAsTheLocalTreeShowsThem) {
  LoggedOnStore logon = LogonStore("Work");
  ASSERT_EQ(S_OK, logon.hr);
  IMsgStore* store = logon.store.get();
  auto root = IpmRoot(store);
  ASSERT_TRUE(root);

  // mkdir
  auto projects = Create(root.get(), "Projects");
  auto old = Create(projects.get(), "Old");
  auto child = Create(projects.get(), "Child");
  EXPECT_EQ(Await({"folder INBOX", "folder INBOX.Projects subscribed", "folder INBOX.Projects.Child subscribed",
                   "folder INBOX.Projects.Old subscribed"}),
            (Lines{"folder INBOX", "folder INBOX.Projects subscribed", "folder INBOX.Projects.Child subscribed",
                   "folder INBOX.Projects.Old subscribed"}));

  // rename
  SPropValue name{};
  name.ulPropTag = PR_DISPLAY_NAME;
  name.Value.lpszA = const_cast<char*>("Archive");
  ASSERT_EQ(S_OK, old->SetProps(1, &name, nullptr));
  EXPECT_EQ(Await({"folder INBOX", "folder INBOX.Projects subscribed", "folder INBOX.Projects.Archive subscribed",
                   "folder INBOX.Projects.Child subscribed"}),
            (Lines{"folder INBOX", "folder INBOX.Projects subscribed", "folder INBOX.Projects.Archive subscribed",
                   "folder INBOX.Projects.Child subscribed"}));

  // move to the top
  CMapiBinary archiveId = IdOf(old.get());
  old.Reset();
  ASSERT_EQ(S_OK, projects->CopyFolder(archiveId.cb, reinterpret_cast<LPENTRYID>(archiveId.lpb), nullptr, root.get(),
                                       const_cast<char*>("Archive"), 0, nullptr, FOLDER_MOVE));
  EXPECT_EQ(Await({"folder INBOX", "folder INBOX.Archive subscribed", "folder INBOX.Projects subscribed",
                   "folder INBOX.Projects.Child subscribed"}),
            (Lines{"folder INBOX", "folder INBOX.Archive subscribed", "folder INBOX.Projects subscribed",
                   "folder INBOX.Projects.Child subscribed"}));

  // rm and mark-read
  const LONG first = Append("INBOX.Projects", "one");
  const LONG second = Append("INBOX.Projects", "two");
  ASSERT_GT(second, first);
  LocalCopy(store, "Projects", first);
  LocalCopy(store, "Projects", second);
  auto messages = Messages(projects.get());
  ASSERT_EQ(messages.size(), 2u);
  SBinary gone = messages[std::to_string(first)].AsSBinary();
  ENTRYLIST one{1, &gone};
  ASSERT_EQ(S_OK, projects->DeleteMessages(&one, 0, nullptr, 0));
  SBinary kept = messages[std::to_string(second)].AsSBinary();
  ENTRYLIST other{1, &kept};
  ASSERT_EQ(S_OK, projects->SetReadFlags(&other, 0, nullptr, 0));
  const Lines withMessage{"folder INBOX", "folder INBOX.Archive subscribed", "folder INBOX.Projects subscribed",
                          "folder INBOX.Projects.Child subscribed",
                          "message INBOX.Projects " + std::to_string(second) + " \\Seen"};
  EXPECT_EQ(Await(withMessage), withMessage);

  // rmdir of a tree: the child goes first, so the server keeps no folder of it.
  CMapiBinary projectsId = IdOf(projects.get());
  child.Reset();
  projects.Reset();
  ASSERT_EQ(S_OK, root->DeleteFolder(projectsId.cb, reinterpret_cast<LPENTRYID>(projectsId.lpb), 0, nullptr,
                                     DEL_FOLDERS | DEL_MESSAGES));
  EXPECT_EQ(Await({"folder INBOX", "folder INBOX.Archive subscribed"}),
            (Lines{"folder INBOX", "folder INBOX.Archive subscribed"}));
  root.Reset();
  logon.Logoff();
}

TEST_F(ServerStoreTest, AWrongPasswordBringsThePromptAndTheAnswerLetsThisAndTheNextLoginWork) {
  Account wrong = DefaultAccount();
  auto user = cyrus->addUser("pw");
  wrong.user = user.user;
  wrong.password = "not-" + user.password;
  ConfigureStore("Work", wrong);
  account = wrong;
  account.password = user.password;  // what State() logs in with

  auto ui = std::make_shared<ScriptedUiHost>();
  ScopedUiHost scope(ui);
  ui->ExpectDialog(CPasswordDialog::IDD).SetText(CPasswordDialog::IDC_PASSWORD, user.password).Press(IDOK);
  LoggedOnStore logon = Logon("Work");
  ASSERT_EQ(S_OK, logon.hr);
  {
    auto root = IpmRoot(logon.store.get());
    Create(root.get(), "Later");
  }
  EXPECT_EQ(Await({"folder INBOX", "folder INBOX.Later subscribed"}),
            (Lines{"folder INBOX", "folder INBOX.Later subscribed"}));
  EXPECT_EQ(ui->Dialogs(), std::vector<int>{CPasswordDialog::IDD});
  EXPECT_EQ(Section("Work")[PR_IMAPSTORE_PASSWORD], user.password);
  logon.Logoff();

  // The next logon uses the new password from the start.
  LoggedOnStore again = Logon("Work");
  ASSERT_EQ(S_OK, again.hr);
  {
    auto root = IpmRoot(again.store.get());
    Create(root.get(), "Again");
  }
  EXPECT_EQ(Await({"folder INBOX", "folder INBOX.Again subscribed", "folder INBOX.Later subscribed"}),
            (Lines{"folder INBOX", "folder INBOX.Again subscribed", "folder INBOX.Later subscribed"}));
  EXPECT_EQ(ui->Dialogs().size(), 1u);
  EXPECT_TRUE(ui->Errors().empty());
  again.Logoff();
}

class RecordedStoreTest : public StoreWorld {};

TEST_F(RecordedStoreTest, OpeningAFoldersContentsAsksForItsSynchronisationOnce) {
  LoggedOnStore logon = LogonStore("Work");
  ASSERT_EQ(S_OK, logon.hr);
  auto root = IpmRoot(logon.store.get());
  auto mail = Create(root.get(), "Mail");
  ASSERT_EQ(1, queue->Count("CreateFolder|INBOX.Mail|"));
  for (int i = 0; i < 2; ++i) {
    ComPtr<IMAPITable> table;
    ASSERT_EQ(S_OK, mail->GetContentsTable(0, table.Out()));
  }
  Lines syncs = queue->Texts("SyncInFolder");
  ASSERT_EQ(syncs.size(), 1u);
  EXPECT_EQ(syncs[0].rfind("SyncInFolder|INBOX.Mail|0|-1|1|", 0), 0u) << syncs[0];
  ComPtr<IMAPITable> table;
  ASSERT_EQ(S_OK, mail->GetContentsTable(IMAPSTORE_LOCAL_ONLY, table.Out()));
  EXPECT_EQ(1, queue->Count("SyncInFolder"));
  table.Reset();
  mail.Reset();
  root.Reset();
  logon.Logoff();
}

}  // namespace

namespace {

// Two stores in one process, logged off in either order: each logoff ends its own polling
// thread and leaves the other's reading.
TEST_F(RecordedStoreTest, TwoStoresPollOnTheirOwnThreadsUntilEachIsLoggedOff) {
  auto consumed = [&](int pops) { return WaitFor([&] { return queue->Count("Pop") >= pops; }, 20000); };
  OutputEntry check;
  check.command = DX_OUT_CHECK_ACLS;
  int pops = 0;
  for (int firstOff : {0, 1}) {
    SCOPED_TRACE("first logged off: " + std::to_string(firstOff));
    LoggedOnStore stores[2] = {LogonStore("A"), LogonStore("B")};
    ASSERT_EQ(S_OK, stores[0].hr);
    ASSERT_EQ(S_OK, stores[1].hr);
    queue->QueueOutput(check);
    ASSERT_TRUE(consumed(++pops));
    stores[firstOff].Logoff();
    queue->QueueOutput(check);
    EXPECT_TRUE(consumed(++pops)) << "the other store's thread stopped too";
    stores[1 - firstOff].Logoff();
    // No thread is left to read an entry.
    queue->QueueOutput(check);
    Sleep(300);
    EXPECT_EQ(queue->Count("Pop"), pops);
    OutputEntry left;
    ASSERT_TRUE(queue->PopOutput(0, left));
  }
}

}  // namespace
