// The sample dialog driven by the scripted host as a person would drive it: every control
// kind, the notifications that reach the handlers, data exchange, nested dialogs, the file
// dialog and message boxes.
#include "platform/ui/sample_dialog.h"

#include "platform/ui/text_host.h"
#include "platform/ui/useraction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;
using namespace sample;

namespace {

// Each test scripts a person's steps on the host, then runs the dialog, which consumes the script
// while it is shown.
class SampleTest : public ::testing::Test {
 protected:
  // Leftover steps mean the dialog ended before a person could take them.
  void TearDown() override { EXPECT_EQ(0u, host->StepsLeft()) << "steps the dialog never took"; }

  // The lines of the log that begin with prefix, in order.
  std::vector<std::string> Logged(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& line : dialog.log)
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
  }

  // This returns the log without lines that begin with prefix, e.g. Except("EN_") drops the edit
  // notifications.
  std::vector<std::string> Except(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& line : dialog.log)
      if (line.rfind(prefix, 0) != 0) out.push_back(line);
    return out;
  }

  std::shared_ptr<ScriptedUiHost> host = std::make_shared<ScriptedUiHost>();
  // While scoped exists, dialogs and message boxes go to this host.
  ScopedUiHost scoped{host};
  // Declared last, the dialog is destroyed first, while its host is still installed.
  SampleDialog dialog;
};

// Typing the server logs EN_CHANGE, and focusing user makes the server lose focus once. Later,
// typing the password after the server makes it lose focus again.
TEST_F(SampleTest, TypedTextsReachTheMembersAndALeftFieldReportsIt) {
  dialog.user = "alice";
  host->ExpectDialog(IDD_SAMPLE)
      .Inspect([](CDialog& d) {
        EXPECT_EQ(IDC_SERVER, d.GetFocus()->GetDlgCtrlID()) << "the first field has the focus";
        // OK stays disabled until a password is typed.
        EXPECT_FALSE(d.GetDlgItem(IDOK)->IsWindowEnabled());
        // The member set before DoModal was loaded into the control.
        EXPECT_EQ("alice", d.GetDlgItemText(IDC_USER));
        LOGFONT dialogFont, titleFont;
        d.GetFont()->GetLogFont(&dialogFont);
        d.GetDlgItem(IDC_TITLE)->GetFont()->GetLogFont(&titleFont);
        // 8 points at 96 dots per inch is -(8 * 96 / 72) = -10.67, rounded to -11.
        EXPECT_EQ(-11, dialogFont.lfHeight);  // 8 points
        EXPECT_STREQ("MS Sans Serif", dialogFont.lfFaceName);
        // Four times -11 gives -44.
        EXPECT_EQ(4 * dialogFont.lfHeight, titleFont.lfHeight);
        // The picture keeps the resource number from its template.
        EXPECT_EQ(1037u, ResourceOfImage(d.Control<CStatic>(IDC_LOGO)->GetBitmap()));
      })
      .SetText("server", "imap.example.org")
      .Do(UiAction::Focus("user"))
      .Inspect([](CDialog& d) {
        // The outgoing server followed, and still counts as untouched.
        EXPECT_EQ("imap.example.org", d.GetDlgItemText(IDC_SMTP));
        EXPECT_FALSE(d.Control<CEdit>(IDC_SMTP)->GetModify());
        EXPECT_TRUE(d.Control<CEdit>(IDC_SERVER)->GetModify());
      })
      .SetText("smtp", "smtp.example.org")
      .SetText("server", "other.example.org")
      .SetText("password", "s3cret")
      .SetText("comment", "one\r\ntwo")
      .Press("ok");
  // Pressing OK saves the members and ends the dialog with IDOK.
  EXPECT_EQ(IDOK, dialog.DoModal());
  EXPECT_EQ(std::vector<std::string>{}, host->Errors());
  EXPECT_EQ("other.example.org", dialog.server);
  EXPECT_EQ("smtp.example.org", dialog.smtp);  // typed by the person: the server no longer copied
  EXPECT_EQ("s3cret", dialog.password);
  EXPECT_EQ("one\r\ntwo", dialog.comment);
  // modified was set by the server and password changes.
  EXPECT_TRUE(dialog.modified);
  EXPECT_EQ((std::vector<std::string>{"EN_CHANGE server", "EN_KILLFOCUS server", "EN_CHANGE server",
                                      "EN_KILLFOCUS server", "EN_CHANGE password"}),
            dialog.log);
  // The window is gone, and so are the member controls' windows.
  EXPECT_EQ(nullptr, dialog.GetSafeHwnd());
  EXPECT_EQ(nullptr, dialog.passwordEdit.GetSafeHwnd());
  EXPECT_EQ(nullptr, dialog.GetDlgItem(IDC_SERVER));
}

// What a person could not do is refused with a reason and changes nothing.
TEST_F(SampleTest, ActionsAPersonCannotDoAreRefusedAndChangeNothing) {
  // A modeless window lets each action be tried directly with Perform, without a script.
  ASSERT_TRUE(dialog.Create());
  // Several reasons follow from OnInitDialog. alice@imap has no box, Sent names two items, and
  // INBOX and shared are still closed. OK is disabled without a password, so Enter is refused too.
  struct Case {
    UiAction action;
    const char* why;
  } cases[] = {
      {UiAction::SetText("identity", "x"), "read-only"},
      {UiAction::SetText("port", "12a"), "digits only"},
      {UiAction::SetText("server", "a\r\nb"), "single line"},
      {UiAction::SetText("later", "x"), "hidden"},
      {UiAction::SetText("nosuch", "x"), "no control nosuch"},
      {UiAction::SetText("validate", "x"), "takes no text"},
      {UiAction::SetText("security", "x"), "drop-down list"},
      {UiAction::Press("ok"), "disabled"},
      {UiAction::Enter(), "disabled"},
      {UiAction::Press("title"), "not a button"},
      {UiAction::Select("security", {"Nope"}), "no item \"Nope\""},
      {UiAction::Select("security", {"None", "SSL"}), "pick one"},
      {UiAction::Select("title", {0}), "has no items"},
      {UiAction::Check("plain", false), "radio button"},
      {UiAction::CheckItem("folders", "alice@imap"), "no check box"},
      {UiAction::CheckItem("folders", "Sent"), "several items"},
      {UiAction::CheckItem("folders", "INBOX/Sent"), "closed"},
      {UiAction::CheckItem("folders", "#9"), "no item #9"},
      {UiAction::Expand("folders", "shared/Calendar"), "closed"},
      {UiAction::Expand("folders", "INBOX/Nothing"), "no item"},
      {UiAction::EditLabel("users", std::nullopt, "x"), "no label"},
      {UiAction::EditLabel("services", 0, "x"), "not a list view"},
      {UiAction::Apply(), "not a property sheet"},
  };
  for (const Case& c : cases) {
    // The rendering and the log size are compared before and after, so a refusal that still
    // changed a control or ran a handler fails.
    std::string before = TextUiHost::Render(dialog);
    size_t logged = dialog.log.size();
    ActionResult result = Perform(dialog, c.action);
    // why must appear somewhere in the error text.
    EXPECT_NE(std::string::npos, result.error.find(c.why)) << c.action.Describe() << ": \"" << result.error << "\"";
    EXPECT_EQ(before, TextUiHost::Render(dialog)) << c.action.Describe();
    EXPECT_EQ(logged, dialog.log.size()) << c.action.Describe();
  }
}

TEST_F(SampleTest, ComboBoxesListBoxesRadioButtonsAndCheckBoxes) {
  // mode 2 makes DDX_Radio check TLS on load.
  dialog.mode = 2;
  host->Inspect([](CDialog& d) {
        auto* security = d.Control<CComboBox>(IDC_SECURITY);
        auto* auth = d.Control<CComboBox>(IDC_AUTH);
        std::vector<std::string> sorted, added;
        for (int i = 0; i < security->GetCount(); ++i) sorted.push_back(security->GetLBText(i));
        for (int i = 0; i < auth->GetCount(); ++i) added.push_back(auth->GetLBText(i));
        EXPECT_EQ((std::vector<std::string>{"None", "SSL", "TLS", "TLS when possible"}), sorted);
        EXPECT_EQ((std::vector<std::string>{"Password", "Plain", "NTLM", "Password (CRAM MD5)"}), added);
        EXPECT_EQ(2u, security->GetItemData(2));  // the data follows its item into the sorted place
        // security is -1, so the load selects nothing.
        EXPECT_EQ(-1, security->GetCurSel());
        EXPECT_EQ(BST_CHECKED, d.IsDlgButtonChecked(IDC_TLS));  // DDX_Radio loaded the member
        EXPECT_EQ(IDC_TLS, d.GetCheckedRadioButton(IDC_PLAIN, IDC_TLS));
      })
      .Select("security", {"TLS"})
      .Select("security", {"tls"})  // the same item again, in other letters: no change
      .Select("security", {"#3"})
      .Check("plain")
      .Check("validate")  // already ticked: nothing happens
      .Press("validate")
      .SetText("folder", "Archive")
      .Select("services", {"#3"})
      .Press("remove")
      .Press("remove")
      .Press("remove")
      .SetText("password", "x")
      .Press("ok");
  // TLS logs its data 2. "tls" names the same item, so no notification follows. #3 is the fourth
  // sorted item, TLS when possible, with data 3. Plain logs its id 530 and gives mode 0. Validate
  // starts checked, and pressing it clears it.
  EXPECT_EQ(IDOK, dialog.DoModal());
  EXPECT_EQ(std::vector<std::string>{}, host->Errors());
  // security is the sorted index and securityData the item data. Both happen to be 3 here.
  EXPECT_EQ(3, dialog.security);
  EXPECT_EQ(3u, dialog.securityData);
  EXPECT_EQ(0, dialog.mode);
  EXPECT_EQ(BST_UNCHECKED, dialog.validate);
  // The typed name is saved although the list does not hold it.
  EXPECT_EQ("Archive", dialog.folder);
  EXPECT_EQ((std::vector<std::string>{"CBN_SELCHANGE security 2", "CBN_SELCHANGE security 3"}), Logged("CBN_SELCHANGE"));
  EXPECT_EQ((std::vector<std::string>{"BN_CLICKED mode 530", "BN_CLICKED validate 0"}), Logged("BN_CLICKED"));
  EXPECT_EQ(std::vector<std::string>{"CBN_EDITCHANGE folder Archive"}, Logged("CBN_EDITCHANGE"));
  // #3 is the fourth sorted line, Work:Mail.
  EXPECT_EQ(std::vector<std::string>{"LBN_SELCHANGE services 3"}, Logged("LBN_SELCHANGE"));
  // Sorted: Archive, home, Work:Arvolin, Work:Mail. From the last line the search goes round
  // to the top; the selection then moves up with its line.
  EXPECT_EQ((std::vector<std::string>{"remove Work:Arvolin", "remove Work:Mail", "remove none"}), Logged("remove"));
}

TEST_F(SampleTest, ListViewSelectionLabelEditingAndTheRowMenu) {
  // The rows start as alice 0, bob 1 and carol 2. The menu renames bob to robert. The added row 3
  // has its edit cancelled, and carol's label is emptied. The menu then removes alice and the new
  // row, and a right click beside the rows shows nothing.
  host->Select("users", {"alice", "carol"})
      .Select("users", {"bob"})
      .Do(UiAction::RightClick("users", "bob"))
      .ChooseMenu(ID_USER_RENAME)
      .EditLabel("users", std::nullopt, "robert")
      .Press("add-user")
      .EditLabel("users", std::nullopt, std::nullopt)  // Esc in the label editor
      .EditLabel("users", "carol", "")                 // a label may be emptied
      .Select("users", {"alice", "Username"})
      .Do(UiAction::RightClick("users", "alice"))
      .ChooseMenu(ID_USER_REMOVE)
      .Do(UiAction::RightClick("users", std::nullopt))
      .Inspect([](CDialog& d) {
        auto* users = d.Control<CListCtrl>(IDC_USERS);
        // Two rows remain: robert with bob's data 20, and carol, now unlabelled, with data 30.
        ASSERT_EQ(2, users->GetItemCount());
        EXPECT_EQ("robert", users->GetItemText(0, 0));
        EXPECT_EQ("Write", users->GetItemText(0, 1));
        EXPECT_EQ(20u, users->GetItemData(0));
        EXPECT_EQ("", users->GetItemText(1, 0));
        EXPECT_EQ(30u, users->GetItemData(1));
      })
      .Escape();
  EXPECT_EQ(IDCANCEL, dialog.DoModal());
  EXPECT_EQ(std::vector<std::string>{}, host->Errors());
  // State 2 means selected and 3 selected with focus, which goes to the last row picked.
  EXPECT_EQ((std::vector<std::string>{
                "LVN_ITEMCHANGED users 0 0->2 data 10", "LVN_ITEMCHANGED users 2 0->3 data 30",
                // bob alone: the others lose the selection first
                "LVN_ITEMCHANGED users 0 2->0 data 10", "LVN_ITEMCHANGED users 2 3->0 data 30",
                "LVN_ITEMCHANGED users 1 0->3 data 20",
                // alice and the new user; bob loses it
                "LVN_ITEMCHANGED users 1 3->0 data 20", "LVN_ITEMCHANGED users 0 0->2 data 10",
                "LVN_ITEMCHANGED users 3 0->3 data 0"}),
            Logged("LVN_ITEMCHANGED"));
  // carol is still row 2 when her label is emptied, before any removal.
  EXPECT_EQ((std::vector<std::string>{"LVN_ENDLABELEDIT users 1 robert", "LVN_ENDLABELEDIT users 3 cancelled",
                                      "LVN_ENDLABELEDIT users 2 "}),
            Logged("LVN_ENDLABELEDIT"));
  // The first number comes from the notification, the second from the hit test.
  EXPECT_EQ((std::vector<std::string>{"NM_RCLICK users 1 hit 1", "NM_RCLICK users 0 hit 0", "NM_RCLICK users -1 hit -1"}),
            Logged("NM_RCLICK"));
  // One menu command removed both selected rows.
  EXPECT_EQ(std::vector<std::string>{"removed 2"}, Logged("removed"));
  // The right click beside the rows showed no menu, so only two appear.
  EXPECT_EQ((std::vector<int>{IDR_USER_MENU, IDR_USER_MENU}), host->Menus());
}

TEST_F(SampleTest, TreeCheckBoxesExpandAndSelect) {
  host->Inspect([](CDialog& d) {
        auto* tree = d.Control<CTreeCtrl>(IDC_FOLDERS);
        HTREEITEM root = tree->GetRootItem();
        // The root has state image 0, which means no check box.
        EXPECT_EQ(0u, tree->GetItemState(root, TVIS_STATEIMAGEMASK));
        HTREEITEM inbox = tree->GetChildItem(root);
        EXPECT_EQ("INBOX", tree->GetItemText(inbox));
        EXPECT_TRUE(tree->GetCheck(inbox));
        EXPECT_FALSE(tree->GetCheck(tree->GetChildItem(inbox)));
      })
      .Do(UiAction::Expand("folders", "INBOX"))
      .CheckItem("folders", "INBOX/Sent")
      .CheckItem("folders", "#1", false)
      .CheckItem("folders", "INBOX", false)  // already clear: nothing
      .Do(UiAction::Expand("folders", "shared"))
      .Select("folders", {"shared/Calendar"})
      .CheckItem("folders", "shared/Sent")
      .Do(UiAction::Expand("folders", "INBOX", false))
      .Inspect([](CDialog& d) {
        auto* tree = d.Control<CTreeCtrl>(IDC_FOLDERS);
        EXPECT_EQ("Calendar", tree->GetItemText(tree->GetSelectedItem()));
        HTREEITEM inbox = tree->GetChildItem(tree->GetRootItem());
        // Only INBOX's box was cleared, and its child Sent stays ticked after INBOX is closed.
        EXPECT_FALSE(tree->GetCheck(inbox));
        EXPECT_TRUE(tree->GetCheck(tree->GetChildItem(inbox)));
      })
      .Escape();
  // #1 names INBOX, the second item in view after the root. Unticking INBOX again logs nothing.
  // shared/Sent is found by its path although another Sent exists.
  EXPECT_EQ(IDCANCEL, dialog.DoModal());
  EXPECT_EQ(std::vector<std::string>{}, host->Errors());
  // The click arrives while the box still shows its old state; the change follows.
  EXPECT_EQ((std::vector<std::string>{"TVN_ITEMEXPANDED INBOX open", "NM_CLICK folders Sent box 0", "TVN_ITEMCHANGED Sent 1->2",
                                      "NM_CLICK folders INBOX box 1", "TVN_ITEMCHANGED INBOX 2->1",
                                      "TVN_ITEMEXPANDED shared open", "TVN_SELCHANGED Calendar",
                                      "NM_CLICK folders Sent box 0", "TVN_ITEMCHANGED Sent 1->2",
                                      "TVN_ITEMEXPANDED INBOX closed"}),
            Except("EN_"));
}

TEST_F(SampleTest, FailedChecksOfDataExchangeKeepTheDialogOpen) {
  // 70000 is outside 1 to 65535, so the first OK shows the range box and keeps the dialog. The
  // password typed here keeps OK enabled.
  host->SetText("password", "x")
      .SetText("port", "70000")
      .Press("ok")
      .Inspect([](CDialog& d) {
        EXPECT_FALSE(d.IsEnded());
        // The failed check moves the focus to the field it checked.
        EXPECT_EQ(IDC_PORT, d.GetFocus()->GetDlgCtrlID());
        EXPECT_EQ(20u, d.Control<CEdit>(IDC_COMMENT)->GetLimitText());  // DDV_MaxChars set it
      })
      .SetText("port", "993")
      .SetText("comment", "a comment longer than twenty characters")
      .Enter();
  EXPECT_EQ(IDOK, dialog.DoModal());
  EXPECT_EQ(std::vector<std::string>{}, host->Errors());
  EXPECT_EQ(993, dialog.port);
  // Typing stops at 20 characters, and the edit reports EN_MAXTEXT once.
  EXPECT_EQ("a comment longer tha", dialog.comment);
  EXPECT_EQ(std::vector<std::string>{"EN_MAXTEXT comment"}, Logged("EN_MAXTEXT"));
  // Only the range box was shown, because the second save passed.
  ASSERT_EQ(1u, host->Boxes().size());
  EXPECT_EQ("Enter a whole number from 1 to 65535.", host->Boxes()[0].text);
}

TEST_F(SampleTest, NestedDialogFileDialogAndMessageBoxInOneRun) {
  // The process id keeps concurrent runs from sharing one folder.
  fs::path folder = fs::temp_directory_path() / ("ui-sample-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  // mail.pst must exist for OFN_FILEMUSTEXIST to accept it.
  std::ofstream(folder / "mail.pst") << "x";
  host->Press("more")
      .ExpectDialog(IDD_DETAIL)
      .SetText("note", "first")
      .Press("ok")
      .Press("more")
      .ExpectDialog(IDD_DETAIL)
      .Inspect([](CDialog& d) { EXPECT_EQ("first", d.GetDlgItemText(IDC_NOTE)); })
      .SetText("note", "second")
      .Escape()
      .ExpectDialog(IDD_SAMPLE)
      .Press("browse")
      .ChooseFile((folder / "gone.pst").string())  // refused: the file must exist
      .ChooseFile((folder / "mail").string())      // the default extension is added
      .Press("test")
      .AnswerBox(IDNO)
      .Press("browse")
      .CancelFile()
      .Press("cancel");
  // Cancel skips the save, but note, file and testAnswer were set by handlers, not by the data
  // exchange, so they keep their values.
  EXPECT_EQ(IDCANCEL, dialog.DoModal());
  // The folder is removed before any ASSERT can end the test early.
  fs::remove_all(folder);
  // The second note was typed and then escaped, so the first one stays.
  EXPECT_EQ("first", dialog.note);
  EXPECT_EQ((folder / "mail.pst").string(), dialog.file);
  EXPECT_EQ(IDNO, dialog.testAnswer);
  // 1 and 2 are the nested dialog's IDOK and IDCANCEL.
  EXPECT_EQ((std::vector<std::string>{"detail 1", "detail 2"}), Logged("detail"));
  EXPECT_EQ((std::vector<std::string>{"browse mail.pst", "browse cancelled"}), Logged("browse"));
  EXPECT_EQ((std::vector<int>{IDD_SAMPLE, IDD_DETAIL, IDD_DETAIL}), host->Dialogs());
  EXPECT_EQ((std::vector<std::string>{"open *.pst|*.*", "open *.pst|*.*"}), host->FileDialogs());
  ASSERT_EQ(1u, host->Errors().size());
  // The refused missing file is the only error, and the script went on with its next step.
  EXPECT_NE(std::string::npos, host->Errors()[0].find("gone.pst does not exist")) << host->Errors()[0];
  ASSERT_EQ(1u, host->Boxes().size());
  EXPECT_EQ("Account", host->Boxes()[0].caption);
  EXPECT_EQ(dialog.GetSafeHwnd(), nullptr);
}

// ---- life cycle and the scripted host's own rules ----

class EndsAtOnce : public CDialog {
 public:
  // OnInitDialog ends the dialog with 0 and counts its runs, so a test can see whether the dialog
  // was made at all.
  explicit EndsAtOnce(DialogTemplate t) : CDialog(std::move(t)) {}
  BOOL OnInitDialog() override {
    ++inits;
    EndDialog(0);
    return TRUE;
  }
  int inits = 0;
};

// This builds a template with id 900 and the given controls.
DialogTemplate Small(std::vector<ControlTemplate> controls) {
  DialogTemplate t;
  t.id = 900;
  t.caption = "Small";
  t.controls = std::move(controls);
  return t;
}

TEST(DialogLifeCycle, EndingInOnInitDialogAndBadTemplatesNeverReachTheHost) {
  auto host = std::make_shared<ScriptedUiHost>();
  ScopedUiHost scoped(host);
  EndsAtOnce quick(Small({ctl::Button(IDOK, "", "OK")}));
  // Ending in OnInitDialog returns the code at once, without a scripted step.
  EXPECT_EQ(0, quick.DoModal());
  EXPECT_EQ(1, quick.inits);

  // Each template breaks a rule that is checked before any window is made: an id used twice, a
  // name repeated in other letters, a name with a space, or a name of digits only.
  const std::vector<ControlTemplate> bad[] = {
      {ctl::Edit(10, "a"), ctl::Edit(10, "b")},        // one id twice
      {ctl::Edit(10, "name"), ctl::Edit(11, "NAME")},  // one name twice
      {ctl::Edit(10, "two words")},
      {ctl::Edit(10, "1234")},  // would read as an id
  };
  for (const auto& controls : bad) {
    EndsAtOnce d(Small(controls));
    // -1 means the dialog was never made, so OnInitDialog did not run.
    EXPECT_EQ(-1, d.DoModal());
    EXPECT_EQ(0, d.inits);
  }
  // A failure while it is made leaves no window behind: the next run works.
  struct ThrowsOnce : CDialog {
    ThrowsOnce() : CDialog(Small({ctl::Edit(10, "field")})) {}
    BOOL OnInitDialog() override {
      // The post-increment makes only the first run throw.
      if (!thrown++) throw std::runtime_error("store gone");
      return CDialog::OnInitDialog();
    }
    int thrown = 0;
  } throwing;
  EXPECT_THROW(throwing.DoModal(), std::runtime_error);
  EXPECT_EQ(nullptr, throwing.GetSafeHwnd());
  // The second run gets through, and with no scripted steps it is cancelled.
  EXPECT_EQ(IDCANCEL, throwing.DoModal());
  // IDC_STATIC may stand on any number of labels.
  EndsAtOnce labels(Small({ctl::Label(IDC_STATIC, "a"), ctl::Label(IDC_STATIC, "b")}));
  EXPECT_EQ(0, labels.DoModal());
  EXPECT_EQ(std::vector<int>{900}, host->Dialogs()) << "only the dialog that was made reached the host";
}

TEST(DialogLifeCycle, RunsAgainAfterEndingAndTheDefaultHostCancels) {
  // One dialog object runs three times.
  SampleDialog dialog;
  {
    auto host = std::make_shared<ScriptedUiHost>();
    ScopedUiHost scoped(host);
    // This step ends the dialog with 77 as soon as it is shown.
    host->EndDialogWith(77);
    EXPECT_EQ(77, dialog.DoModal());  // without its handlers: nothing saved
    host->SetText("server", "again").SetText("password", "x").Press("ok");
    // After ending, the same object runs and saves again.
    EXPECT_EQ(IDOK, dialog.DoModal());
    EXPECT_EQ("again", dialog.server);
  }
  // With a null host installed, DoModal returns IDCANCEL at once.
  ScopedUiHost none(nullptr);
  EXPECT_EQ(IDCANCEL, dialog.DoModal());
}

TEST(DialogLifeCycle, ModelessDialogsStayUntilDestroyed) {
  struct Watched : SampleDialog {
    // The overrides record each show call and each destruction.
    void OnShowWindow(BOOL show, UINT) override { shows.push_back(show); }
    void OnDestroy() override { ++destroyed; }
    std::vector<BOOL> shows;
    int destroyed = 0;
  } dialog;
  ASSERT_TRUE(dialog.Create());
  EXPECT_TRUE(dialog.IsWindowVisible());
  EXPECT_FALSE(dialog.Create()) << "one window at a time";
  // The password enables OK, so the press reaches the handler.
  ASSERT_TRUE(Perform(dialog, UiAction::SetText("password", "x")));
  ASSERT_TRUE(Perform(dialog, UiAction::Press("ok")));
  EXPECT_FALSE(dialog.IsWindowVisible());  // EndDialog hides a modeless dialog
  // The window is hidden but not ended, so it still accepts actions.
  EXPECT_FALSE(dialog.IsEnded());
  EXPECT_TRUE(Perform(dialog, UiAction::SetText("server", "still there")));
  EXPECT_EQ((std::vector<BOOL>{TRUE, FALSE}), dialog.shows);
  // Only DestroyWindow takes away the window and its controls, so later actions fail.
  EXPECT_TRUE(dialog.DestroyWindow());
  EXPECT_EQ(1, dialog.destroyed);
  EXPECT_EQ(nullptr, dialog.GetDlgItem(IDC_SERVER));
  EXPECT_FALSE(Perform(dialog, UiAction::SetText("server", "x")));
}

TEST(ScriptedHost, StepsOfAnotherKindWaitAndAFailedStepCancelsTheDialog) {
  auto host = std::make_shared<ScriptedUiHost>();
  ScopedUiHost scoped(host);
  SampleDialog first;
  host->AnswerBox(IDYES);  // a box answer at the front: the dialog takes its default
  EXPECT_EQ(IDCANCEL, first.DoModal());
  // The dialog leaves the box answer unused, and MessageBoxA then takes it.
  EXPECT_EQ(1u, host->StepsLeft());
  EXPECT_EQ(IDYES, MessageBoxA(nullptr, "q", "c", MB_YESNO | MB_DEFBUTTON2));

  SampleDialog second;
  // The step waits for the nested dialog while the sample is on top. It fails, the dialog is
  // cancelled and the SetText behind it stays.
  host->ExpectDialog(IDD_DETAIL).SetText("server", "never typed");
  EXPECT_EQ(IDCANCEL, second.DoModal());
  EXPECT_EQ(std::vector<std::string>{"dialog 500: expected dialog 600 on top"}, host->Errors());
  EXPECT_EQ(1u, host->StepsLeft()) << "the steps after the failed one stay";
  // Clear drops the error and the leftover step before the next run.
  host->Clear();

  SampleDialog third;
  // Pressing a missing control fails the step, so the dialog is cancelled and the server typed
  // before it is not saved.
  host->SetText("server", "typed").Press("nosuch").SetText("user", "never");
  EXPECT_EQ(IDCANCEL, third.DoModal());
  EXPECT_EQ(std::vector<std::string>{"dialog 500: no control nosuch"}, host->Errors());
  EXPECT_EQ("", third.server) << "a cancelled dialog saves nothing";
  host->Clear();
}

}  // namespace
