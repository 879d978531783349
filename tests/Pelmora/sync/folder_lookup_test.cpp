// Server folder names onto local folders: the lookup, the creation of missing local folders,
// and the handling of the server's error reports.
#include <cstdlib>

#include "Pelmora/res/PelmoraStrings.h"
#include "Pelmora/setup/ErrorRename.h"
#include "Pelmora/setup/PasswordDialog.h"
#include "Pelmora/sync/SyncTestSupport.h"
#include "queue/contract/FolderNames.h"
#include "platform/ui/msgbox.h"

namespace {

using namespace sync_test;

class LookupTest : public SyncTest {
 protected:
  // The local folder of an IMAP name, looked up in the local store; null when there is none.
  ComPtr<IMAPIFolder> Find(const std::string& name) {
    ComPtr<IMAPIFolder> f;
    if (FAILED(engine->FindFolderByImapName(name, f.Out(), true))) return {};
    return f;
  }
  static LONG Named(IMAPIFolder* f, LPCWSTR name, LONG missing = -99) {
    return IMAPIFolderPtr(f).GetNamedLongProp(name, PT_LONG, missing);
  }
};

TEST_F(LookupTest, NamesAreFoundByDisplayNameThenSavedNameExactlyBelowTheIpmRoot) {
  auto calendar = Folder(nullptr, "Termine");
  auto user = Folder(nullptr, "user");
  auto owner = Folder(user.get(), "bob");
  auto labelled = Folder(owner.get(), "Termine (bob)");
  pst_test::setString(labelled.get(), PR_IMAPSTORE_ORIGINAL_NAME, "Termine");
  // Names in every script, held wide, and a saved name held wide too.
  auto projects = Folder(nullptr, "Проекты 日本");
  auto wideLabelled = Folder(owner.get(), "Встречи (bob)");
  IMAPIFolderPtr(wideLabelled.get()).HrSetTextUtf8(PR_IMAPSTORE_ORIGINAL_NAME, "Встречи");
  struct Case {
    std::string name;
    IMAPIFolder* expected;  // null: not found
  } cases[] = {
      {"INBOX/Termine", calendar.get()},     {"Termine", calendar.get()},
      {"user/bob/Termine", labelled.get()},  {"user//bob/Termine/", labelled.get()},
      {"termine", nullptr},                  {"INBOX", nullptr},  // the local one is "Inbox"
      {"INBOX/Missing", nullptr},            {"user/bob/Termine/Deeper", nullptr},
      {QueueFolderName("INBOX/Проекты 日本"), projects.get()},
      {QueueFolderName("user/bob/Встречи"), wideLabelled.get()},
      {QueueFolderName("INBOX/проекты 日本"), nullptr},
      {"INBOX/????????????", nullptr},  // what a lossy name would have been
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ComPtr<IMAPIFolder> found = Find(c.name);
    if (!c.expected) {
      EXPECT_FALSE(found);
      ComPtr<IMAPIFolder> f;
      EXPECT_EQ(engine->FindFolderByImapName(c.name, f.Out(), true), MAPI_E_NOT_FOUND);
      continue;
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(Hex(found.get()), Hex(c.expected));
  }
  // The empty name and the prefix alone give the IPM root.
  for (const char* name : {"", "INBOX/"}) EXPECT_EQ(Hex(Find(name).get()), Hex(Root().get()));
}

TEST_F(LookupTest, AFolderThatCannotBeOpenedThroughTheStoresFaceIsAFailureNotAnEmptySuccess) {
  Folder(nullptr, "Termine");
  ComPtr<IMAPIFolder> folder;
  EXPECT_EQ(engine->FindFolderByImapName("Termine", folder.Out(), false), S_OK);
  EXPECT_TRUE(folder);
  host.faceMissing = true;
  folder.Reset();
  EXPECT_TRUE(FAILED(engine->FindFolderByImapName("Termine", folder.Out(), false)));
  EXPECT_FALSE(folder);
}

TEST_F(LookupTest, MissingFoldersOfAPathAreCreatedSubscribedAndOnlyTheLastGetsItsSettings) {
  engine->CreateFolderPath("user/owner/Calendar", "IPF.Appointment", 0, "", 1);
  auto user = Find("user"), owner = Find("user/owner"), calendar = Find("user/owner/Calendar");
  ASSERT_TRUE(user && owner && calendar);
  for (IMAPIFolder* f : {user.get(), owner.get(), calendar.get()}) {
    EXPECT_EQ(Named(f, K_IMAP_SUBSCRIBED), 1);
    EXPECT_EQ(Named(f, K_IMAP_FOLDER_PREFIXED), -99);
  }
  EXPECT_EQ(pst_test::getString(calendar.get(), PR_CONTAINER_CLASS), "IPF.Appointment");
  EXPECT_EQ(pst_test::getString(owner.get(), PR_CONTAINER_CLASS), "<missing>");
  EXPECT_EQ(Named(calendar.get(), K_SHOW_USER), 1);
  EXPECT_EQ(Named(calendar.get(), K_ACCESS), 0);
  EXPECT_EQ(Named(calendar.get(), K_IMAP_FOLDER_TYPE_SET), 1);
  EXPECT_EQ(Named(calendar.get(), K_FOLDER_NOSELECT), 0);
  EXPECT_EQ(Named(owner.get(), K_IMAP_FOLDER_TYPE_SET), -99);

  // Inside INBOX: prefixed, no owner display; a decided K_SHOW_USER is kept outside INBOX.
  engine->CreateFolderPath("INBOX/Adressen", "IPF.Contact", 0, "", -1);
  auto contacts = Find("Adressen");
  ASSERT_TRUE(contacts);
  EXPECT_EQ(Named(contacts.get(), K_IMAP_FOLDER_PREFIXED), 1);
  EXPECT_EQ(Named(contacts.get(), K_SHOW_USER), -99);
  IMAPIFolderPtr(calendar.get()).SetNamedProp(K_SHOW_USER, PT_LONG, 0);
  engine->CreateFolderPath("user/owner/Calendar", "IPF.Appointment", 0, "", 1);
  EXPECT_EQ(Named(calendar.get(), K_SHOW_USER), 0);

  // A folder that only holds folders shows the page of the user's language; selectable again,
  // it loses it.
  engine->CreateFolderPath("user/owner", "", 1, "", 1);
  EXPECT_EQ(Named(owner.get(), K_FOLDER_NOSELECT), 1);
  EXPECT_NE(pst_test::getBinary(owner.get(), PR_FOLDER_WEBVIEWINFO), "");
  engine->CreateFolderPath("user/owner", "", 0, "", 1);
  EXPECT_EQ(Named(owner.get(), K_FOLDER_NOSELECT), 0);
  EXPECT_EQ(pst_test::getBinary(owner.get(), PR_FOLDER_WEBVIEWINFO), "");

  // INBOX itself is left alone unless it may be shown.
  host.showInbox = false;
  engine->CreateFolderPath("INBOX", "IPF.Note", 0, "", -1);
  EXPECT_FALSE(Find("INBOX"));
  // Shown, it is a folder of its own beside the local Inbox, whose name differs only in case,
  // and keeps its server name.
  host.showInbox = true;
  engine->CreateFolderPath("INBOX", "", 0, "", -1);
  ComPtr<IMAPIFolder> shown = Find("INBOX"), inbox = Find("Inbox");
  ASSERT_TRUE(shown && inbox);
  EXPECT_NE(Hex(shown.get()), Hex(inbox.get()));
  EXPECT_EQ(engine->GetImapFolderName(shown.get()), "INBOX");
  EXPECT_EQ(Named(shown.get(), K_IMAP_SUBSCRIBED), 1);
  engine->CreateFolderPath("INBOX", "", 0, "", -1);
  EXPECT_EQ(Hex(Find("INBOX").get()), Hex(shown.get())) << "made once";
}

TEST_F(LookupTest, ServerErrorsShowTheirMessagePutFoldersOfflineOrAskTheseQuestions) {
  auto ui = std::make_shared<ScriptedUiHost>();
  ScopedUiHost scope(ui);
  struct Case {
    const char* name;
    int command;
    int error;
    const char* serverText;
    std::string box;  // empty: none
    LONG offline;     // PR_IMAPSTORE_OFFLINE afterwards
    bool leavesPending;
  };
  const std::vector<Case> cases = {
      {"delete", DX_IN_DELETE_FOLDER, E_IMAP_GENERAL_ERROR, "NO busy", "Error while deleting folder: Work\nNO busy", 0,
       false},
      {"create", DX_IN_CREATE_FOLDER, E_IMAP_GENERAL_ERROR, "NO quota", "", 1, true},
      // A change refused for want of rights leaves the folder readable, and in the sync; a
      // refused deletion has it synchronised again.
      {"append without rights", DX_IN_APPEND, E_IMAP_RIGHTS, "Permission denied",
       "The server refused a change in the folder Work: Permission denied. Your rights on it do not allow the change, "
       "which stays on this computer only.",
       0, true},
      {"deletion without rights", DX_IN_DELETE_UIDS, E_IMAP_RIGHTS, "Permission denied",
       "The server refused to delete items in the folder Work: Permission denied. Your rights on it do not allow "
       "deleting; the items come back at the folder's next synchronisation.",
       0, false},
      {"mark without rights", DX_IN_SET_FLAG, E_IMAP_RIGHTS, "Permission denied",
       "The server refused to mark items in the folder Work: Permission denied. Your rights on it do not allow it; "
       "the items show the server's marks again at the folder's next synchronisation.",
       0, false},
      {"sync without rights", DX_IN_SYNC_IN_FOLDER, E_IMAP_RIGHTS, "Permission denied",
       "No access, folder will remain as local copy only.", 1, true},
      {"large append refused", DX_IN_APPEND_BY_FILE, E_IMAP_GENERAL_ERROR, "NO too big",
       "Error accessing IMAP folder: Work \nNO too big", 0, true},
      {"flag on a missing folder", DX_IN_SET_FLAG, E_IMAP_FOLDER_MISSING, "NO gone",
       "IMAP folder Work has been moved or deleted.\nFolder will remain as local copy only.",
       IMAPSTORE_OFFLINE_FOLDER_MISSING, true},
      {"sync failed", DX_IN_SYNC_IN_FOLDER, E_IMAP_GENERAL_ERROR, "BAD", "Error accessing IMAP folder: Work \nBAD", 0,
       true},
      {"sync without error", DX_IN_SYNC_IN_FOLDER, E_IMAP_NO_ERROR, "", "", 0, false},
      {"deletion of messages refused", DX_IN_DELETE_UIDS, E_IMAP_GENERAL_ERROR, "NO locked",
       "Error accessing IMAP folder: Work \nNO locked", 0, true},
      {"fetch from a missing folder", DX_IN_FETCH_MESSAGES, E_IMAP_FOLDER_MISSING, "NO gone",
       "IMAP folder Work has been moved or deleted.\nFolder will remain as local copy only.",
       IMAPSTORE_OFFLINE_FOLDER_MISSING, true},
      {"set acl", DX_IN_SET_ACL, E_IMAP_GENERAL_ERROR, "NO acl",
       "No access, folder Work will remain as local copy only.\nNO acl", 0, false},
      {"login with a connection failure", DX_IN_LOGIN, E_IMAP_OFFLINE, "refused", "", 0, false},
  };
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ui->Clear();
    engine->ResolveFailures("");
    // A folder of its own each time: what was told of a folder is not told again at once.
    const std::string name = "Work" + std::to_string(++made);
    std::string box = c.box;
    if (size_t at = box.find("Work"); at != std::string::npos) box.replace(at, 4, name);
    auto folder = Folder(nullptr, name, {{K_IMAP_SUBSCRIBED, 1}});
    CMapiBinary id = IMAPIFolderPtr(folder.get()).GetBinaryProp(PR_ENTRYID);
    engine->MarkFolderPending(name);
    const std::string command = std::to_string(c.command);
    EXPECT_EQ(engine->OnGeneralError(c.serverText, name.c_str(), c.error, command.c_str(), id), S_OK);
    auto boxes = ui->Boxes();
    if (c.box.empty()) {
      EXPECT_TRUE(boxes.empty());
      EXPECT_TRUE(engine->StandingFailures().empty());
    } else {
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_EQ(boxes[0].text, box);
      EXPECT_EQ(boxes[0].caption, "ZEMTRA Arvolin");
      EXPECT_EQ(boxes[0].type, 0x11030u);
      // It stands for the client's waiting commands, on one line.
      ASSERT_EQ(engine->StandingFailures().size(), 1u);
      EXPECT_EQ(engine->StandingFailures()[0].find('\n'), std::string::npos);
      EXPECT_EQ(engine->StandingFailures()[0].substr(0, 20), box.substr(0, 20));
    }
    EXPECT_EQ(pst_test::getLong(folder.get(), PR_IMAPSTORE_OFFLINE, 0), c.offline);
    EXPECT_EQ(engine->IsFolderPending(name), !c.leavesPending);
    ComPtr<IMAPIFolder> root = Root();
    ASSERT_EQ(root->DeleteFolder(id.cb, reinterpret_cast<LPENTRYID>(id.lpb), 0, nullptr, DEL_FOLDERS | DEL_MESSAGES),
              S_OK);
  }

  // A refused creation asks nobody and shows nothing: its answer may come long after the
  // command that made the folder. The folder stays here only, and the server's words stand as
  // its notice, failing nothing.
  ui->Clear();
  engine->ResolveFailures("");
  auto refused = Folder(nullptr, "St*rs", {{K_IMAP_SUBSCRIBED, 1}});
  CMapiBinary id = IMAPIFolderPtr(refused.get()).GetBinaryProp(PR_ENTRYID);
  engine->MarkFolderPending("INBOX/St*rs");
  EXPECT_EQ(engine->OnGeneralError("Invalid mailbox name: INBOX/St*rs", "INBOX/St*rs", E_IMAP_GENERAL_ERROR, "2", id),
            S_OK);
  EXPECT_TRUE(ui->Boxes().empty());
  EXPECT_TRUE(ui->Dialogs().empty());
  EXPECT_TRUE(engine->StandingFailures().empty());
  EXPECT_FALSE(engine->IsFolderPending("INBOX/St*rs"));
  EXPECT_EQ(pst_test::getLong(refused.get(), PR_IMAPSTORE_OFFLINE, 0), 1);
  const std::vector<std::string> told = {
      "Error while creating IMAP folder: St*rs; Invalid mailbox name: INBOX/St*rs; Folder will remain as local copy "
      "only."};
  EXPECT_EQ(engine->StandingNotices(), told);

  // The command that made it asks for another name, with the characters of the refused one
  // named first. Cancel keeps all as it is; OK names the folder so and makes it on the server,
  // its notice gone.
  const size_t before = Commands().size();
  ui->ExpectDialog(ErrorRename::IDD).Escape();
  EXPECT_EQ(engine->AskNameAgain(refused.get()), MAPI_E_USER_CANCEL);
  EXPECT_EQ(engine->StandingNotices(), told);
  ui->ExpectDialog(ErrorRename::IDD)
      .Inspect([](CDialog& d) {
        EXPECT_NE(d.GetDlgItemText(ErrorRename::IDC_MESSAGE).find("avoiding special characters like  *, ., /,"),
                  std::string::npos)
            << d.GetDlgItemText(ErrorRename::IDC_MESSAGE);
        EXPECT_EQ(d.GetDlgItemText(ErrorRename::IDC_NAME), "St*rs");
      })
      .SetText(ErrorRename::IDC_NAME, "Stars")
      .Press(IDOK);
  EXPECT_EQ(engine->AskNameAgain(refused.get()), S_OK);
  EXPECT_TRUE(Find("Stars"));
  EXPECT_EQ(pst_test::getLong(refused.get(), PR_IMAPSTORE_OFFLINE, 0), 0);
  EXPECT_TRUE(engine->StandingNotices().empty());
  const std::vector<std::string> commands = Commands();
  ASSERT_EQ(commands.size(), before + 2);
  EXPECT_EQ(commands[before], "CreateFolder INBOX/Stars");
  EXPECT_EQ(commands[before + 1], "Subscribe INBOX/Stars");
  EXPECT_EQ(engine->AskNameAgain(refused.get()), S_FALSE) << "nothing refused now";

  // A refusal of another kind than the name is not asked again.
  auto full = Folder(nullptr, "Full", {{K_IMAP_SUBSCRIBED, 1}});
  id = IMAPIFolderPtr(full.get()).GetBinaryProp(PR_ENTRYID);
  EXPECT_EQ(engine->OnGeneralError("NO Over quota", "INBOX/Full", E_IMAP_GENERAL_ERROR, "2", id), S_OK);
  EXPECT_EQ(engine->AskNameAgain(full.get()), S_FALSE);
  EXPECT_EQ(engine->StandingNotices().size(), 1u);
  EXPECT_TRUE(ui->Dialogs().size() == 2u);

  // A refused login asks for the password (here: no profile, so the prompt is not shown) and
  // nothing else.
  ui->Clear();
  EXPECT_EQ(engine->OnGeneralError("NO login", "dummy", E_IMAP_LOGON_FAILED, "22", CMapiBinary()), S_OK);
  EXPECT_TRUE(ui->Boxes().empty());
  EXPECT_TRUE(ui->Dialogs().empty());
}

// A folder gone from the server is told once, whichever of the changes queued for it meets that
// first: the answer to one that comes in a later session (the folder marked by then) tells nothing
// more and fails nothing; in the session that told it, another answer stands again, without a box.
TEST_F(LookupTest, AFolderGoneFromTheServerIsToldOnceWhicheverSessionItsAnswersComeIn) {
  auto ui = std::make_shared<ScriptedUiHost>();
  ScopedUiHost scope(ui);
  const std::string append = std::to_string(DX_IN_APPEND), flag = std::to_string(DX_IN_SET_FLAG);
  auto marked = Folder(nullptr, "Ren", {{K_IMAP_SUBSCRIBED, 1}});
  CMapiBinary id = IMAPIFolderPtr(marked.get()).GetBinaryProp(PR_ENTRYID);
  IMAPIPropPtr(marked.get()).SetProp(PR_IMAPSTORE_OFFLINE, LONG{IMAPSTORE_OFFLINE_FOLDER_MISSING});
  ASSERT_EQ(marked->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  EXPECT_EQ(engine->OnGeneralError("NO gone", "Ren", E_IMAP_FOLDER_MISSING, append.c_str(), id), S_OK);
  EXPECT_TRUE(ui->Boxes().empty());
  EXPECT_TRUE(engine->StandingFailures().empty());
  EXPECT_EQ(pst_test::getLong(marked.get(), PR_IMAPSTORE_OFFLINE, 0), IMAPSTORE_OFFLINE_FOLDER_MISSING);

  auto gone = Folder(nullptr, "Old", {{K_IMAP_SUBSCRIBED, 1}});
  id = IMAPIFolderPtr(gone.get()).GetBinaryProp(PR_ENTRYID);
  for (const std::string& command : {append, flag}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(engine->OnGeneralError("NO gone", "Old", E_IMAP_FOLDER_MISSING, command.c_str(), id), S_OK);
    EXPECT_EQ(ui->Boxes().size(), 1u);
    EXPECT_EQ(engine->StandingFailures().size(), 1u);
  }
  EXPECT_EQ(pst_test::getLong(gone.get(), PR_IMAPSTORE_OFFLINE, 0), IMAPSTORE_OFFLINE_FOLDER_MISSING);
}

// A failure whose folder ID opens no folder here (the queue program's entry it could not read
// names none) is the store's failure: told once however often it comes, and standing.
TEST_F(LookupTest, AFailureWithoutAFolderHereIsToldOnceAsTheStores) {
  auto ui = std::make_shared<ScriptedUiHost>();
  ScopedUiHost scope(ui);
  CMapiBinary unknown;
  unknown.FromHexString("00112233445566778899AABBCCDDEEFF0011223344556677");
  const std::string unread = "A queued change could not be read; it was kept in /q/store.unread.1";
  struct Case {
    const char* name;
    const char* folder;
    const CMapiBinary* id;
    int error;
    const char* command;
    bool told;
  } cases[] = {
      {"unreadable, no folder", "", nullptr, E_IMAP_GENERAL_ERROR, "-1", true},
      {"unreadable, a folder not here", "Gone", &unknown, E_IMAP_GENERAL_ERROR, "4", true},
      {"a folder gone on both sides", "Gone", &unknown, E_IMAP_FOLDER_MISSING, "8", false},
      {"no error", "", nullptr, E_IMAP_NO_ERROR, "12", false},
      {"a server that cannot be reached", "", nullptr, E_IMAP_CONNECTION_FAILED, "22", false},
      {"a connection lost", "", nullptr, E_IMAP_OFFLINE, "22", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ui->Clear();
    engine->ResolveFailures("");
    const CMapiBinary none;
    for (int twice = 0; twice < 2; ++twice)
      EXPECT_EQ(engine->OnGeneralError(unread.c_str(), c.folder, c.error, c.command, c.id ? *c.id : none), S_OK);
    const std::vector<std::string> told =
        c.told ? std::vector<std::string>{"Changes in this store do not reach the server: " + unread}
               : std::vector<std::string>{};
    EXPECT_EQ(engine->StandingFailures(), told);
    ASSERT_EQ(ui->Boxes().size(), told.size());
    if (c.told) {
      EXPECT_EQ(ui->Boxes()[0].text, told[0]);
    }
  }
}

}  // namespace
