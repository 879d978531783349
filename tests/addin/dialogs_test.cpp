// The add-in's dialogs and page driven by a scripted person against a scripted queue program:
// the rights levels, the share dialog, the folder page's modes and shares and its bounded
// waits, the folder share dialog on the running queue only, and the subscription tree built
// from the queue program's folder list.
#include <gtest/gtest.h>

#include "AddinWorld.h"
#include "FakeQueue.h"
#include "addin/FolderShareDialog.h"
#include "addin/FolderSubscribeDialog.h"
#include "addin/PropPageFolder.h"
#include "addin/Rights.h"
#include "addin/ShareDialog.h"
#include "platform/win/codepage.h"

using namespace addin_test;

namespace {

// Drives the add-in's rights mapping, share dialog, folder property page, folder share dialog and
// subscription dialog with a scripted host against a fake queue program, and checks what each one
// shows and which calls it sends. Each host chain is queued before DoModal and its presses,
// selections and inspections run once the dialog or sheet is up, so the chain must be built before
// the modal call. PageTest sets up one store marked as the running store, makes fresh local
// folders that all map to INBOX.Calendar, and zeroes the poll interval so bounded waits end
// without sleeping. FolderShareTest and SubscribeTest reuse that world. Results are read back from
// the queue's recorded calls and polls, the provider log and the host's message boxes.
TEST(RightsLevels, CyrusRightsTextsMapToLevelsAndEachLevelWritesItsLetters) {
  // Each case pairs rights letters with the level RightsToLevel must return. The letter "a" lifts
  // "lrswipkxtecd" from 3 to 4, and "i" lifts "lrs" to 2 while "p" leaves it at 1. Texts that lack
  // "lrs" map to 0, except "lr", which gives 5, and "rs", which gives 6.
  struct Case {
    const char* rights;
    int level;
  } cases[] = {
      {"lrswipkxtecdan", 4},  // the owner's rights as Cyrus reports them
      {"lrswipkxtecda", 4}, {"lrswipcda", 4}, {"lrswicda", 4}, {"lrsiwcd", 3}, {"lrswipkxtecd", 3},
      {"lrswip", 2},        {"lrsi", 2},      {"lrs", 1},      {"lrsp", 1},    {"lr", 5},
      {"rs", 6},            {"r", 0},         {"l", 0},        {"", 0},        {"kxte", 0},
      {"LRS", 0},  // letters are case-sensitive
  };
  for (const Case& c : cases) EXPECT_EQ(c.level, RightsToLevel(c.rights)) << "\"" << c.rights << "\"";
  // Every level from 0 up to kRightsLevelCount must survive a round trip, with its letters reading
  // back as the same level. This keeps LevelToRights and RightsToLevel in step when either table
  // changes.
  for (int level = 0; level < kRightsLevelCount; ++level)
    EXPECT_EQ(level, RightsToLevel(LevelToRights(level))) << "level " << level << " reads back";
  // Levels outside the range give an empty text rather than letters, both above it (7) and below
  // it (-1).
  EXPECT_EQ("", LevelToRights(7));
  EXPECT_EQ("", LevelToRights(-1));
}

// Adds nothing to AddinWorld; it groups the dialog tests and is the base from which the page,
// share and subscription fixtures derive.
class DialogTest : public AddinWorld {};

// LevelToText looks up level names in the language set by ARVOLIN_LANGID. Out-of-range levels give
// an empty text, as they do in LevelToRights.
TEST_F(DialogTest, LevelTextsComeFromTheStringTablesInTheUsersLanguage) {
  EXPECT_EQ("Read-only", LevelToText(1));
  EXPECT_EQ("Hidden", LevelToText(6));
  EXPECT_EQ("", LevelToText(-1));
  EXPECT_EQ("", LevelToText(7));
  ::setenv("ARVOLIN_LANGID", "0x0407", 1);
  // After the environment changes, the same call returns the other language's text, so the text is
  // not kept from the first call.
  EXPECT_EQ("Nur lesen", LevelToText(1));
  ::setenv("ARVOLIN_LANGID", "0x040C", 1);
  EXPECT_EQ("Lecture seule", LevelToText(1));
}

// The dialog edits the ShareList it is pointed at, so the check after DoModal reads the caller's
// own list. Through "write", bob and carol both become level 3, and dave and erin are removed. An
// added entry left with Esc keeps the default name "Username", and one cleared to empty keeps the
// empty name. Each new entry starts at level 1.
TEST_F(DialogTest, TheShareDialogEditsTheListInPlace) {
  ShareList shares{{"bob", 1}, {"carol", 3}, {"dave", 0}, {"erin", 2}};
  CShareDialog dialog;
  dialog.shares = &shares;
  // Two users at different levels (1 and 3) check no radio, yet the radios stay enabled so one
  // level can be set for both. Dave alone at level 0 also checks none, since level 0 has no radio
  // in the LEVEL1 to LEVEL6 range. With nothing selected after the removal, the radios are
  // disabled.
  host->Select("users", {"bob", "carol"})
      .Inspect([](CDialog& d) {
        EXPECT_EQ(0, d.GetCheckedRadioButton(IDC_SHARE_LEVEL1, IDC_SHARE_LEVEL6)) << "two levels: no radio";
        EXPECT_TRUE(d.GetDlgItem(IDC_SHARE_LEVEL1)->IsWindowEnabled());
      })
      .Press("write")
      .Select("users", {"dave"})
      .Inspect([](CDialog& d) { EXPECT_EQ(0, d.GetCheckedRadioButton(IDC_SHARE_LEVEL1, IDC_SHARE_LEVEL6)); })
      .Select("users", {"dave", "erin"})
      .Press("remove")
      .Inspect([](CDialog& d) { EXPECT_FALSE(d.GetDlgItem(IDC_SHARE_LEVEL1)->IsWindowEnabled()); })
      .Press("add")
      .EditLabel("users", std::nullopt, std::nullopt)  // Esc in the label editor
      .Press("add")
      .EditLabel("users", std::nullopt, "")
      .Press("ok");
  EXPECT_EQ(IDOK, dialog.DoModal());
  EXPECT_EQ((ShareList{{"bob", 3}, {"carol", 3}, {"Username", 1}, {"", 1}}), shares);
}

// A world with one store of the system whose queue runs in the scripted queue program.
class PageTest : public DialogTest {
 protected:
  // Makes the "system" store with the account and names its path as the queue program's running
  // store, which lets the page reach the queue. Tests that need no connection clear runningStore
  // again.
  void SetUp() override {
    DialogTest::SetUp();
    store = MakeStore("system", &account);
    program.app->runningStore = store.path;
  }
  // Passing -1 for subscribed or showUser leaves that named property unset, while offline is
  // written in every case. With K_SHOW_USER unset the owner check box is disabled, and an online
  // folder with no subscription property is offered the offline modes.
  ComPtr<IMAPIFolder> Folder(const std::string& containerClass, LONG offline, LONG subscribed, LONG showUser = -1) {
    // A new local folder each time, under the same IMAP name.
    auto folder = MakeFolder(store, "Calendar" + std::to_string(++folders_), containerClass, "INBOX.Calendar");
    IMAPIFolderPtr f(folder.get());
    f.SetLongProp(PR_IMAPSTORE_OFFLINE, offline);
    if (subscribed != -1) f.SetNamedProp(K_IMAP_SUBSCRIBED, PT_LONG, subscribed);
    if (showUser != -1) f.SetNamedProp(K_SHOW_USER, PT_LONG, showUser);
    return folder;
  }
  // Shows the page on a sheet; the steps queued before run on it.
  INT_PTR Show(CPropPageFolder& page, IMAPIFolder* folder) {
    page.SetObjects(folder, store.provider.get(), nullptr);
    // A zero interval lets each bounded wait for a queue answer run its full count of polls
    // without sleeping, so a missing answer ends the wait at once.
    page.pollInterval = std::chrono::milliseconds(0);
    CPropertySheet sheet("Properties");
    sheet.AddPage(&page);
    // DoModal returns when the queued steps press OK or Cancel on the sheet, and the tests compare
    // that result with IDOK.
    return sheet.DoModal();
  }

  Account account;
  StoreUnderTest store;
  FakeQueueProgram program;
  // Counts the folders made in this test so each gets a distinct display name.
  int folders_ = 0;
};

// The direct ACL answer starts with a "myright" pair for the person's own rights, followed by one
// user and rights pair each, all separated by CR LF. Own rights lrswipcda read as level 4, so the
// page shows Full Access and enables share editing, and each share is listed as "name (level)".
TEST_F(PageTest, TheFolderShowsItsStateRightsAndSharesAndOKWithoutChangesWritesNothing) {
  program.queue().aclDirect = "myright\r\nlrswipcda\r\nalice\r\nlrswipkxtecda\r\nbob\r\nlrs\r\n";
  // The free/busy answer is a single byte holding the level, here the readers level.
  program.queue().freeBusyAnswer = std::string(1, char(DX_INCIDENT_READERS));
  auto folder = Folder("IPF.Appointment", 0, 1);
  CPropPageFolder page;
  host->Inspect([](CDialog& d) {
        EXPECT_EQ("This folder is synchronized with the IMAP server", d.GetDlgItemText(IDC_PAGE_STATUS));
        auto* modes = d.Control<CComboBox>(IDC_PAGE_MODE);
        ASSERT_EQ(3, modes->GetCount());
        EXPECT_EQ("Online", modes->GetLBText(modes->GetCurSel()));
        EXPECT_EQ("Full Access", d.GetDlgItemText(IDC_PAGE_MY_RIGHTS));
        EXPECT_TRUE(d.GetDlgItem(IDC_PAGE_EDIT_SHARES)->IsWindowEnabled());
        EXPECT_EQ("alice (Full Access), bob (Read-only)", d.GetDlgItemText(IDC_PAGE_SHARES));
        auto* freeBusy = d.Control<CComboBox>(IDC_PAGE_FREEBUSY);
        EXPECT_TRUE(freeBusy->IsWindowVisible());
        EXPECT_EQ("Freebusy for readers", freeBusy->GetLBText(freeBusy->GetCurSel()));
        EXPECT_FALSE(d.GetDlgItem(IDC_PAGE_SHOW_OWNER)->IsWindowEnabled()) << "no K_SHOW_USER";
      })
      .Press("ok");
  EXPECT_EQ(IDOK, Show(page, folder.get()));
  // MyLevel still holds the level read from the myright pair after the sheet has closed.
  EXPECT_EQ(4, page.MyLevel());
  // An OK with nothing changed leaves the provider log empty.
  EXPECT_TRUE(log->Lines().empty());
  // rfind from position 0 tests for a "Set" prefix, so only calls that change nothing on the
  // server may have been sent.
  for (const std::string& call : program.queue().calls) EXPECT_NE(0u, call.rfind("Set", 0)) << call;
}

// A list that could not be read, and one the person may not see (a colleague's folder shared
// without the right to administer it), each said as such, never as a folder shared with nobody.
TEST_F(PageTest, AnAccessListNotReadOrNotForThePersonIsSaidAsSuchNotAsAFolderWithoutShares) {
  // Each case gives the scripted ACL answer, the shares text and own-rights text the page must
  // show, and whether RightsRead must report the list as read.
  struct Case {
    const char* answer;
    const char* shares;
    const char* mine;
    bool read;
  } const cases[] = {
      {"error", "The access rights of this folder could not be read from the IMAP server.", "", false},
      {"myright\r\nlrs\r\n",
       "Only the folder's owner and those with the right to administer it may see whom it is shared with.", "Read-only",
       true},
  };
  // An "error" answer leaves the rights unread and the own-rights line blank. "myright lrs" with
  // no user pairs counts as read, yet without the administer right the list gives way to its own
  // text. In both cases the edit button is off and the page still counts as connected.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    program.queue().aclDirect = c.answer;
    auto folder = Folder("IPF.Note", 0, 1);
    CPropPageFolder page;
    host->Inspect([&c](CDialog& d) {
          EXPECT_EQ(c.shares, d.GetDlgItemText(IDC_PAGE_SHARES));
          EXPECT_FALSE(d.GetDlgItem(IDC_PAGE_EDIT_SHARES)->IsWindowEnabled());
          EXPECT_EQ(c.mine, d.GetDlgItemText(IDC_PAGE_MY_RIGHTS));
        })
        .Press("cancel");
    Show(page, folder.get());
    EXPECT_EQ(c.read, page.RightsRead());
    EXPECT_FALSE(page.NoConnection());
  }
}

// No free/busy answer is scripted, so the wait polls the property token 101 times at zero interval
// and gives up. The combo is left with no selection (-1) and FreeBusyKnown is false.
TEST_F(PageTest, TheFreeBusyWaitStopsAfter101PollsAndShowsNoLevel) {
  auto folder = Folder("IPF.Appointment", 0, 1);
  CPropPageFolder page;
  host->Inspect([](CDialog& d) { EXPECT_EQ(-1, d.Control<CComboBox>(IDC_PAGE_FREEBUSY)->GetCurSel()); }).Press("cancel");
  Show(page, folder.get());
  EXPECT_EQ(101, program.queue().polls[FakeQueue::kPropToken]);
  EXPECT_FALSE(page.FreeBusyKnown());
}

TEST_F(PageTest, NineSharesAreListedWithTheirLevelsTenByNameOnly) {
  for (int count : {9, 10}) {
    SCOPED_TRACE(count);
    // The own rights are lrs, as in the hidden-list case above, but with user pairs in the answer
    // the names are listed; lrs still may not change the list.
    std::string acl = "myright\r\nlrs\r\n", expected;
    for (int i = 0; i < count; ++i) {
      std::string user = "u" + std::to_string(i);
      acl += user + "\r\nlr\r\n";
      // Every user gets "lr", which reads as level 5, Anonymous Read. The level is appended only
      // while count is below 10, and names after the first are joined with ", ", for example "u0
      // (Anonymous Read), u1 (Anonymous Read)" for nine and "u0, u1, ..., u9" for ten.
      expected += (i ? ", " : "") + user + (count < 10 ? " (Anonymous Read)" : "");
    }
    program.queue().aclDirect = acl;
    auto folder = Folder("IPF.Note", 0, 1);
    CPropPageFolder page;
    host->Inspect([&](CDialog& d) {
          EXPECT_EQ(expected, d.GetDlgItemText(IDC_PAGE_SHARES));
          EXPECT_FALSE(d.GetDlgItem(IDC_PAGE_EDIT_SHARES)->IsWindowEnabled()) << "lrs may not change the list";
        })
        .Press("cancel");
    Show(page, folder.get());
  }
}

TEST_F(PageTest, SynchronisationModesWriteTheFolderAsChosen) {
  // Each case gives the folder's offline and subscribed values, the modes the combo must offer, an
  // optional mode to choose, the confirmation answer to script, and the offline value and provider
  // log lines expected after OK.
  struct Case {
    const char* what;
    LONG offline, subscribed;
    std::vector<std::string> offered;
    const char* choose;  // null: keep the selection
    int answer;          // the confirmation's answer, 0 for none asked
    LONG offlineAfter;
    std::vector<std::string> provider;
  } cases[] = {
      {"offline subscribed, kept", 1, 1, {"Offline Mode", "From Server", "To Server"}, nullptr, 0, 1, {}},
      {"online subscribed, kept", 0, 1, {"Offline Mode", "From Server", "Online"}, nullptr, 0, 0, {}},
      {"online subscribed to offline", 0, 1, {"Offline Mode", "From Server", "Online"}, "Offline Mode", 0, 1, {}},
      {"not subscribed, offline kept", 0, -1, {"Offline Mode", "From Server", "To Server"}, nullptr, 0, 0, {}},
      {"upload", 1, -1, {"Offline Mode", "From Server", "To Server"}, "To Server", 0, 0, {"save 0xA0000000"}},
      {"fetch cancelled", 1, 1, {"Offline Mode", "From Server", "To Server"}, "From Server", IDCANCEL, 1, {}},
      {"fetch", 1, 1, {"Offline Mode", "From Server", "To Server"}, "From Server", IDOK, 0, {"contents 0x20000000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The log and the host are cleared for each case, so lines and host state from the previous
    // case do not carry over.
    log->lines.clear();
    host->Clear();
    auto folder = Folder("IPF.Appointment", c.offline, c.subscribed);
    IMAPIFolderPtr f(folder.get());
    // A UIDVALIDITY of 77 marks the folder. Only a From Server switch that the person confirms
    // resets it to 0, as the check after Show expects.
    f.SetNamedProp(K_UIDVALIDITY, PT_LONG, 77);
    CPropPageFolder page;
    host->Inspect([&](CDialog& d) {
      auto* modes = d.Control<CComboBox>(IDC_PAGE_MODE);
      std::vector<std::string> offered;
      for (int i = 0; i < modes->GetCount(); ++i) offered.push_back(modes->GetLBText(i));
      EXPECT_EQ(c.offered, offered);
      // The selection shown follows the folder: offline gives Offline Mode, online and subscribed
      // gives Online, and online with no subscription property also shows Offline Mode.
      EXPECT_EQ(c.offline ? "Offline Mode" : c.subscribed == 1 ? "Online" : "Offline Mode",
                modes->GetLBText(modes->GetCurSel()));
      // The free/busy combo is enabled only for folders that are online.
      EXPECT_EQ(!c.offline, d.GetDlgItem(IDC_PAGE_FREEBUSY)->IsWindowEnabled());
    });
    // Without a choice, OK keeps the mode and writes nothing. To Server sets the folder online and
    // logs a save without asking. From Server asks first: IDCANCEL leaves it offline with its
    // UIDVALIDITY, while IDOK sets it online, logs a contents call and zeroes the UIDVALIDITY.
    if (c.choose) host->Select("mode", {c.choose});
    if (c.answer) host->Press("ok").AnswerBox(c.answer);
    else host->Press("ok");
    EXPECT_EQ(IDOK, Show(page, folder.get()));
    EXPECT_EQ(c.offlineAfter, f.GetLongPropNoThrow(PR_IMAPSTORE_OFFLINE));
    EXPECT_EQ(c.provider, log->Lines());
    EXPECT_EQ(c.provider == std::vector<std::string>{"contents 0x20000000"} ? 0 : 77,
              f.GetNamedLongProp(K_UIDVALIDITY, PT_LONG, -1));
    // A message box appears only in the cases that script an answer, which are the From Server
    // ones.
    EXPECT_EQ(c.answer ? 1u : 0u, host->Boxes().size());
  }
}

TEST_F(PageTest, EditedSharesAreSentAsDifferencesAndTheOwnEntryIsNeverRemoved) {
  // Own rights lrswipkxtecda make the list editable, and alice, bob and carol come back as
  // entries.
  program.queue().aclDirect = "myright\r\nlrswipkxtecda\r\nalice\r\nlrswipkxtecda\r\nbob\r\nlrs\r\ncarol\r\nlr\r\n";
  auto folder = Folder("IPF.Note", 0, 1);
  CPropPageFolder page;
  // Alice and carol are removed, bob is set to "write", and dave is added at the default level.
  host->Press("edit-shares")
      .ExpectDialog(IDD_SHARE)
      .Select("users", {"alice", "carol"})
      .Press("remove")
      .Select("users", {"bob"})
      .Press("write")
      .Press("add")
      .EditLabel("users", std::nullopt, "dave")
      .Press("ok")
      .Press("ok");
  EXPECT_EQ(IDOK, Show(page, folder.get()));
  // Only SetACLDirect calls are compared. They come as differences in this order: removals, then
  // changed levels, then new users. Carol goes with an empty rights field and "remove", bob's
  // write level as lrsiwcd, and dave as lrs. Alice, the own entry, is removed in the dialog but no
  // call is sent for her.
  std::vector<std::string> sent;
  for (const std::string& call : program.queue().calls)
    if (call.rfind("SetACLDirect", 0) == 0) sent.push_back(call);
  EXPECT_EQ((std::vector<std::string>{"SetACLDirect INBOX.Calendar carol  remove",
                                      "SetACLDirect INBOX.Calendar bob lrsiwcd",
                                      "SetACLDirect INBOX.Calendar dave lrs"}),
            sent);
}

TEST_F(PageTest, TheOwnerCheckBoxRelabelsSharedFoldersAndFreeBusyIsSentWhenChanged) {
  program.queue().freeBusyAnswer = std::string(1, char(DX_INCIDENT_ADMINS));
  // The folder starts with K_SHOW_USER at 0 and the admins free/busy level, so the owner box is
  // usable and the free/busy choice differs from the server's.
  auto folder = Folder("IPF.Appointment", 0, 1, 0);
  CPropPageFolder page;
  host->Check("show-owner").Select("freebusy", {"No Freebusy"}).Press("ok");
  // Checking show-owner writes 1 to K_SHOW_USER with a single save in the log. Choosing No
  // Freebusy sends a SetFolderProp for INBOX.Calendar as the last queue call.
  EXPECT_EQ(IDOK, Show(page, folder.get()));
  EXPECT_EQ(1, IMAPIFolderPtr(folder.get()).GetNamedLongProp(K_SHOW_USER, PT_LONG, -1));
  EXPECT_EQ(std::vector<std::string>{"save 0x01000000"}, log->Lines());
  EXPECT_EQ("SetFolderProp INBOX.Calendar 2 1", program.queue().calls.back());
}

TEST_F(PageTest, WithoutARunningQueueThePageSaysSoAndStillSwitchesTheMode) {
  // An empty running store means the queue program runs no queue for this store.
  program.app->runningStore = "";
  auto folder = Folder("IPF.Note", 0, 1);
  CPropPageFolder page;
  host->Inspect([](CDialog& d) {
        EXPECT_EQ("No current connection to the IMAP server.", d.GetDlgItemText(IDC_PAGE_SHARES));
        EXPECT_FALSE(d.GetDlgItem(IDC_PAGE_EDIT_SHARES)->IsWindowEnabled());
      })
      .Select("mode", {"Offline Mode"})
      .Press("ok");
  // The shares text reports no connection and editing is off, yet choosing Offline Mode still
  // writes the offline property to the folder.
  EXPECT_EQ(IDOK, Show(page, folder.get()));
  EXPECT_TRUE(page.NoConnection());
  EXPECT_EQ(1, IMAPIFolderPtr(folder.get()).GetLongPropNoThrow(PR_IMAPSTORE_OFFLINE));
  // No Logon call reaches the queue program's app, so the page opens no queue of its own.
  for (const std::string& call : program.app->calls) EXPECT_NE("Logon", call);
}

class FolderShareTest : public PageTest {
 protected:
  // Points the folder share dialog at the store provider and the IMAP name INBOX.Calendar, and
  // zeroes its poll interval so a missing answer ends the wait at once.
  INT_PTR Run(CFolderShareDialog& dialog) {
    dialog.store = store.provider.get();
    dialog.folderName = "INBOX.Calendar";
    dialog.pollInterval = std::chrono::milliseconds(0);
    return dialog.DoModal();
  }
};

// Without a running store the dialog tries only LogonRunning with the store's path, shows one box
// asking the person to open the store in the mail client, and stays read-only. The queue receives
// no call.
TEST_F(FolderShareTest, ItUsesTheRunningQueueOnlyAndIsReadOnlyWithoutOne) {
  program.app->runningStore = "";
  CFolderShareDialog dialog;
  host->AnswerBox(IDOK).Press("ok");
  EXPECT_EQ(IDOK, Run(dialog));
  EXPECT_TRUE(dialog.ReadOnly());
  ASSERT_EQ(1u, host->Boxes().size());
  EXPECT_EQ("The store is not connected to the queue program; please open it in the mail client first.",
            host->Boxes()[0].text);
  EXPECT_EQ(std::vector<std::string>{"LogonRunning " + store.path}, program.app->calls) << "no queue of its own";
  EXPECT_TRUE(program.queue().calls.empty());
}

// aclAnswer is never set, so the ACL wait polls 101 times and ends. The dialog shows one box and
// turns read-only, and the scripted add of dave and the OK send nothing beyond the single GetACL.
TEST_F(FolderShareTest, AnAccessListThatNeverComesEndsTheWaitAndLeavesTheDialogReadOnly) {
  CFolderShareDialog dialog;
  host->AnswerBox(IDOK).Press("add").SetText("name", "dave").Press("ok").Press("ok");
  EXPECT_EQ(IDOK, Run(dialog));
  EXPECT_EQ(101, program.queue().polls[FakeQueue::kAclToken]);
  EXPECT_TRUE(dialog.ReadOnly());
  ASSERT_EQ(1u, host->Boxes().size());
  EXPECT_EQ("The access rights of this folder could not be read from the IMAP server.", host->Boxes()[0].text);
  EXPECT_EQ(std::vector<std::string>{"GetACL INBOX.Calendar"}, program.queue().calls) << "OK sends nothing";
}

TEST_F(FolderShareTest, OKSendsTheDifferencesAndNeverRemovesTheOwnUser) {
  // Alice is the own user. She is shown in the own-rights line and not as a list entry, so bob and
  // carol are the two rows.
  program.queue().aclAnswer = "alice\r\nlrswipkxtecda\r\nbob\r\nlrs\r\ncarol\r\nlrs\r\n";
  CFolderShareDialog dialog;
  // Bob and carol are edited together in the rights dialog, which lists both names and starts with
  // no level radio checked.
  host->Inspect([](CDialog& d) {
        EXPECT_EQ("User Access: Full Access", d.GetDlgItemText(IDC_FSHARE_OWN));
        EXPECT_EQ(2, d.Control<CListCtrl>(IDC_FSHARE_LIST)->GetItemCount()) << "the own user is no entry";
      })
      .Select("users", {"bob", "carol"})
      .Press("edit")
      .ExpectDialog(IDD_USER_RIGHTS)
      .Inspect([](CDialog& d) {
        EXPECT_EQ(2, d.Control<CListBox>(IDC_RIGHTS_NAMES)->GetCount());
        EXPECT_EQ(0, d.GetCheckedRadioButton(IDC_RIGHTS_LEVEL0, IDC_RIGHTS_LEVEL6));
      })
      .Press("append")
      .Press("ok")
      .Select("users", {"carol"})
      .Press("remove")
      .Press("add")
      .ExpectDialog(IDD_USER_RIGHTS)
      .SetText("name", "dave")
      .Press("all")
      .Press("ok")
      .Press("ok");
  // "append" adds "i" to bob's lrs, giving lrsi. Carol, edited and then removed, goes out first
  // with an empty rights field. Dave, added with "all", goes as lrsiwcda. Only SetACL calls with a
  // following space are compared.
  EXPECT_EQ(IDOK, Run(dialog));
  std::vector<std::string> sent;
  for (const std::string& call : program.queue().calls)
    if (call.rfind("SetACL ", 0) == 0) sent.push_back(call);
  EXPECT_EQ((std::vector<std::string>{"SetACL INBOX.Calendar carol  remove", "SetACL INBOX.Calendar bob lrsi",
                                      "SetACL INBOX.Calendar dave lrsiwcda"}),
            sent);
}

// The sharing dialogs speak the person's language to the last button.
TEST_F(FolderShareTest, EveryButtonOfTheSharingDialogsIsInThePersonsLanguage) {
  // For each language id, the expected Cancel text is checked on the folder share dialog, its
  // rights dialog and the share dialog.
  for (const auto& language : {std::pair{"0x0409", "Cancel"}, {"0x0407", "Abbrechen"}}) {
    SCOPED_TRACE(language.first);
    ::setenv("ARVOLIN_LANGID", language.first, 1);
    // An ACL answer is scripted on each pass so the wait ends with a list. A missing answer would
    // bring the read-failure box, which this script does not answer.
    program.queue().aclAnswer = "alice\r\nlrswipkxtecda\r\n";
    const std::string cancel = language.second;
    // The lambda copies the expected text, so every inspection in this pass compares with this
    // pass's language.
    auto cancels = [cancel](CDialog& d) { EXPECT_EQ(cancel, d.GetDlgItemText(IDCANCEL)); };
    CFolderShareDialog dialog;
    host->Inspect(cancels).Press("add").ExpectDialog(IDD_USER_RIGHTS).Inspect(cancels).Press("cancel").Press("cancel");
    EXPECT_EQ(IDCANCEL, Run(dialog));
    ShareList shares;
    CShareDialog share;
    share.shares = &shares;
    host->Inspect(cancels).Press("cancel");
    EXPECT_EQ(IDCANCEL, share.DoModal());
  }
}

class SubscribeTest : public PageTest {};

TEST_F(SubscribeTest, TheTreeFollowsTheFolderListAndOKSendsEveryFolder) {
  // The folder list nests folders as XML elements with selectable, subscribed, default and
  // children attributes. INBOX.Ghost, neither selectable nor marked with children, is left out of
  // the tree. Shared, not selectable but with children, is shown without a box.
  program.queue().folderList =
      "<FolderList version=\"1.0\">"
      "<folder selectable=\"yes\" subscribed=\"yes\"><name>INBOX</name>"
      "  <folder selectable=\"yes\" subscribed=\"yes\" default=\"yes\" type=\"IPF.Appointment\"><name>INBOX.Calendar</name></folder>"
      "  <folder selectable=\"yes\" subscribed=\"no\"><name>INBOX.Sent</name></folder>"
      "  <folder selectable=\"yes\" subscribed=\"yes\"><name>INBOX.Drafts</name></folder>"
      "  <folder subscribed=\"no\"><name>INBOX.Ghost</name></folder>"
      "  <folder selectable=\"yes\" subscribed=\"no\"><name>INBOX.\xE6\x97\xA5\xE6\x9C\xAC</name>"
      "    <folder selectable=\"yes\" subscribed=\"no\"><name>INBOX.\xE6\x97\xA5\xE6\x9C\xAC.Sub</name></folder></folder>"
      "  <folder selectable=\"yes\" subscribed=\"no\"><name>INBOX.Caf\xC3\xA9</name></folder>"
      "</folder>"
      "<folder children=\"yes\" subscribed=\"no\"><name>shared</name>"
      "  <folder selectable=\"yes\" subscribed=\"no\"><name>shared.Team</name></folder></folder>"
      "</FolderList>";
  CFolderSubscribeDialog dialog;
  dialog.store = store.provider.get();
  host->Inspect([](CDialog& d) {
        auto* tree = d.Control<CTreeCtrl>(IDC_SUBSCRIBE_TREE);
        HTREEITEM root = tree->GetRootItem();
        // The root item carries the account's address, not a folder name.
        EXPECT_EQ("alice@imap.example.org", tree->GetItemText(root));
        std::vector<std::string> shown;
        std::function<void(HTREEITEM, std::string)> walk = [&](HTREEITEM item, std::string indent) {
          for (HTREEITEM c = tree->GetChildItem(item); c; c = tree->GetNextSiblingItem(c)) {
            // Bits 12 and up of the item state hold the state-image index. Index 0 prints as "-"
            // (no box), 1 as "o" (not subscribed) and 2 as "x" (subscribed).
            UINT box = tree->GetItemState(c, TVIS_STATEIMAGEMASK) >> 12;
            // Item texts are read as UTF-16 and turned into UTF-8 for the comparison, with one
            // space of indent per level.
            shown.push_back(indent + Utf16ToUtf8(tree->GetItemTextW(c)) + " " + "-ox"[box]);
            walk(c, indent + " ");
          }
        };
        walk(root, "");
        // Names in every script are listed as they are.
        EXPECT_EQ((std::vector<std::string>{"INBOX -", " Calendar -", " Sent o", " Drafts x", " 日本 o", "  Sub o",
                                            " Café o", "shared -", " Team o"}),
                  shown);
      })
      .CheckItem("folders", "INBOX/Sent")
      .CheckItem("folders", "INBOX/Drafts", false)
      .Press("ok");
  // Sent is checked and Drafts unchecked before OK. OK then sends a subscribe or unsubscribe for
  // every folder in the tree, level by level: top names first, then their children, then
  // grandchildren. INBOX and Calendar are subscribed even though they show no box.
  EXPECT_EQ(IDOK, dialog.DoModal());
  // The first queue call is skipped so that only the subscription calls are compared.
  std::vector<std::string> sent(program.queue().calls.begin() + 1, program.queue().calls.end());
  // A name of the ANSI code page goes in it, as it always went; any other whole (as the queue
  // program takes it).
  EXPECT_EQ((std::vector<std::string>{"SubscribeDirect INBOX", "SubscribeDirect shared", "SubscribeDirect INBOX.Calendar",
                                      "SubscribeDirect INBOX.Sent", "UnsubscribeDirect INBOX.Drafts",
                                      "UnsubscribeDirect \xEF\xBB\xBFINBOX.日本", "UnsubscribeDirect INBOX.Caf\xE9",
                                      "UnsubscribeDirect shared.Team", "UnsubscribeDirect \xEF\xBB\xBFINBOX.日本.Sub"}),
            sent);
  // After the calls, one folder sync is logged.
  EXPECT_EQ(std::vector<std::string>{"sync folders"}, log->Lines());
}

// The INBOX item gets a box, checked as subscribed (state 2), only when the store's K_SHOW_INBOX
// is 1. In both cases OK still sends SubscribeDirect INBOX.
TEST_F(SubscribeTest, InboxHasABoxOnlyWhenItMayBeShown) {
  program.queue().folderList =
      "<FolderList><folder selectable=\"yes\" subscribed=\"yes\"><name>INBOX</name></folder></FolderList>";
  for (bool show : {false, true}) {
    // The flag is written on the inner store before each dialog is made.
    IMsgStorePtr(store.inner.get()).SetNamedProp(K_SHOW_INBOX, PT_LONG, show ? 1 : 0);
    CFolderSubscribeDialog dialog;
    dialog.store = store.provider.get();
    host->Inspect([show](CDialog& d) {
          auto* tree = d.Control<CTreeCtrl>(IDC_SUBSCRIBE_TREE);
          HTREEITEM inbox = tree->GetChildItem(tree->GetRootItem());
          EXPECT_EQ(show ? 2u : 0u, tree->GetItemState(inbox, TVIS_STATEIMAGEMASK) >> 12);
        })
        .Press("ok");
    EXPECT_EQ(IDOK, dialog.DoModal());
    EXPECT_EQ("SubscribeDirect INBOX", program.queue().calls.back());
  }
}

TEST_F(SubscribeTest, WithoutAConnectionTheDialogWarnsAndSendsNothing) {
  // Two cases end the same way: a store that is not the running one, and a running store whose app
  // reports E_IMAP_OFFLINE. Each gets one box, DoModal returns 0, the folder list is not loaded,
  // and nothing is sent or logged.
  for (auto [running, online] : {std::pair{false, E_IMAP_NO_ERROR}, {true, E_IMAP_OFFLINE}}) {
    program.app->runningStore = running ? store.path : "";
    program.app->online = online;
    // Queue calls and host state are reset for each pass, so the checks cover this pass only.
    program.queue().calls.clear();
    host->Clear();
    CFolderSubscribeDialog dialog;
    dialog.store = store.provider.get();
    host->AnswerBox(IDOK);
    EXPECT_EQ(0, dialog.DoModal());
    ASSERT_EQ(1u, host->Boxes().size());
    EXPECT_EQ("A connection to the IMAP server could not be established, folders cannot be synchronized",
              host->Boxes()[0].text);
    EXPECT_FALSE(dialog.FolderListLoaded());
    EXPECT_TRUE(program.queue().calls.empty());
    EXPECT_TRUE(log->Lines().empty());
  }
}

}  // namespace
