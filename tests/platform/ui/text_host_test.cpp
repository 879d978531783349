// The text host: a script stream drives the sample dialog through every kind of control, a box,
// a menu, a nested dialog and the file dialog; a failing script stops; and on a real
// pseudo-terminal the password is read without echo and never shown.
#include "platform/ui/sample_dialog.h"
#include "platform/ui/text_host.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace sample;

// The process environment, copied into the child's environment before forkpty.
extern char** environ;

namespace {

// Wires one script to a text host and makes it the current host for the lifetime of the run.
struct ScriptRun {
  // The members are built in declaration order, so script and out exist before the host is given
  // references to them.
  explicit ScriptRun(std::string text) : script(std::move(text)), host(std::make_shared<TextUiHost>(script, out)) {}
  std::istringstream script;
  std::ostringstream out;
  std::shared_ptr<TextUiHost> host;
  // Declared after host, so it installs the host only once the host is built, and it is destroyed
  // first.
  ScopedUiHost scoped{host};
  // Looks anywhere in everything the host has printed so far.
  bool Shows(const std::string& text) const { return out.str().find(text) != std::string::npos; }
};

TEST(TextHost, AScriptDrivesEveryKindOfControlAndNeverPrintsThePassword) {
  // The folder name carries the process id, so parallel runs do not share the file the browse step
  // picks.
  fs::path folder = fs::temp_directory_path() / ("ui-text-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  // The existing file that the typed name "mail" must resolve to.
  std::ofstream(folder / "mail.pst") << "x";
  // Each line is one command or one answer to the box, menu or prompt that the previous command
  // opened; lines starting with "#" are not commands.
  ScriptRun run(
      "# the account\n"
      "show\n"
      "set server imap.example.org\n"
      "focus user\n"
      "set password written-in-the-script\n"
      "set password\n"
      "s3cret-pass phrase\n"
      "select security \"TLS when possible\"\n"
      "check plain\n"
      "uncheck validate\n"
      "set folder Archiv\xc3\xbc\n"
      "select users alice carol\n"
      "expand folders INBOX\n"
      "check folders INBOX/Sent\n"
      "press test\n"
      "no\n"
      "press more\n"
      "set note hello world\n"
      "press ok\n"
      "press add-user\n"
      "dave\n"
      "rclick users bob\n"
      "2\n"
      "robert\n"
      "press browse\n"
      "cancel\n"
      "press browse\n" +
      (folder / "mail").string() +
      "\n"
      "enter\n");
  SampleDialog dialog;
  // The final "enter" accepts the dialog, so DoModal returns IDOK.
  EXPECT_EQ(IDOK, dialog.DoModal()) << run.out.str();
  fs::remove_all(folder);
  EXPECT_FALSE(run.host->Failed());
  EXPECT_EQ("imap.example.org", dialog.server);
  // The script never sets smtp, yet it ends up equal to the server.
  EXPECT_EQ("imap.example.org", dialog.smtp);
  EXPECT_EQ("s3cret-pass phrase", dialog.password);
  // The index of "TLS when possible" in the item list checked below: None 0, SSL 1, TLS 2, TLS
  // when possible 3.
  EXPECT_EQ(3, dialog.security);
  EXPECT_EQ(0, dialog.mode);
  EXPECT_EQ(BST_UNCHECKED, dialog.validate);
  EXPECT_EQ("Archiv\xfc", dialog.folder);  // kept in the ANSI code page
  EXPECT_EQ("hello world", dialog.note);
  // The answer "no" to the box opened by "press test".
  EXPECT_EQ(IDNO, dialog.testAnswer);
  // The second browse typed the path without an extension and came back with the existing
  // mail.pst; the first browse was cancelled.
  EXPECT_EQ((folder / "mail.pst").string(), dialog.file);
  // Ticking INBOX/Sent changes its tree state from 1 to 2.
  EXPECT_NE(dialog.log.end(), std::find(dialog.log.begin(), dialog.log.end(), "TVN_ITEMCHANGED Sent 1->2"));
  // "dave" is added after alice, bob and carol, so the edited label has index 3.
  EXPECT_NE(dialog.log.end(), std::find(dialog.log.begin(), dialog.log.end(), "LVN_ENDLABELEDIT users 3 dave"));
  // The right-click menu choice "2" is Rename, and bob at index 1 becomes robert.
  EXPECT_NE(dialog.log.end(), std::find(dialog.log.begin(), dialog.log.end(), "LVN_ENDLABELEDIT users 1 robert"));

  const std::string& shown = run.out.str();
  // Neither the value typed on the line nor the one read from the next line may appear anywhere in
  // the output.
  EXPECT_EQ(std::string::npos, shown.find("s3cret")) << "the password was printed";
  EXPECT_EQ(std::string::npos, shown.find("written-in-the-script")) << "the password was printed";
  // A value given on the command line is echoed masked.
  EXPECT_TRUE(run.Shows("> set password ********\n")) << shown;
  // "set password" alone takes the next script line as the value and echoes it masked.
  EXPECT_TRUE(run.Shows("> set password\n> ********\n")) << shown;
  // The control listing also masks the password's content.
  EXPECT_TRUE(run.Shows("  password  password  ********\n")) << shown;
  EXPECT_TRUE(run.Shows("[Account]\n")) << shown;
  EXPECT_TRUE(run.Shows("  validate  check     [ ] \"Validate certificate\"")) << shown;
  // Labels without a name are listed with "-".
  EXPECT_TRUE(run.Shows("  -         label     \"Incoming server:\"")) << shown;
  EXPECT_TRUE(run.Shows("  identity  edit      \"imap.example.org;Profile;/data/a.pst\" (read-only)")) << shown;
  EXPECT_TRUE(run.Shows("  ok        button    \"OK\" (disabled)")) << shown;
  EXPECT_TRUE(run.Shows("items: \"None\" | \"SSL\" | \"TLS\" | \"TLS when possible\"")) << shown;
  EXPECT_TRUE(run.Shows("\"Archiv\xc3\xbc\"")) << shown;  // shown as UTF-8
  EXPECT_TRUE(run.Shows("  #2       [x] \"Sent\"")) << shown;
  EXPECT_TRUE(run.Shows("columns: User | Rights")) << shown;
  EXPECT_TRUE(run.Shows("* #0 \"alice\" | \"Read\"")) << shown;
  // A control whose text contains "later" is hidden, so it must not appear in any listing.
  EXPECT_FALSE(run.Shows("later")) << "hidden controls are not shown";
  EXPECT_TRUE(run.Shows("[Account] Test the connection now?\n  buttons: Yes, No, Cancel (Enter: Yes)")) << shown;
  EXPECT_TRUE(run.Shows("menu: 1 Remove | 2 Rename")) << shown;
  EXPECT_TRUE(run.Shows("[Details]")) << shown;
  EXPECT_TRUE(run.Shows("[Open] files: PST (*.pst): *.pst; (*.*): *.*")) << shown;
  // Printed while the added list item waits for its label.
  EXPECT_TRUE(run.Shows("the label of users #3 is being edited")) << shown;
}

TEST(TextHost, AScriptStopsAtItsFirstLineThatCannotBeDone) {
  // The user control cannot hold the text of the second line, so the run stops there and "press
  // ok" is never read.
  ScriptRun run("set server imap\nset user \xce\xa9mega\npress ok\n");
  SampleDialog dialog;
  // Once the script fails, the open dialog ends as cancelled and keeps no values.
  EXPECT_EQ(IDCANCEL, dialog.DoModal());
  EXPECT_TRUE(run.host->Failed());
  EXPECT_TRUE(run.Shows("error: the text holds characters that user cannot keep")) << run.out.str();
  EXPECT_FALSE(run.Shows("> press ok")) << "lines after the failed one are not read";
  EXPECT_EQ("", dialog.server) << "the cancelled dialog saved nothing";
  // Whatever comes later is cancelled without reading on.
  EXPECT_EQ(IDNO, MessageBoxA(nullptr, "Delete?", "c", MB_YESNO));
  // A dialog opened after the failure is cancelled at once.
  SampleDialog later;
  EXPECT_EQ(IDCANCEL, later.DoModal());
  EXPECT_TRUE(run.Shows("[Account] cancelled")) << run.out.str();

  // A second run installs its own host while the first is still in scope, so the third dialog
  // reports to this run's output.
  ScriptRun unknown("press nosuch\n");
  SampleDialog third;
  EXPECT_EQ(IDCANCEL, third.DoModal());
  // An unknown control name fails the line with this message.
  EXPECT_TRUE(unknown.Shows("error: no control nosuch;")) << unknown.out.str();
}

// A dialog whose label and tree items hold texts that the ANSI code page cannot hold, given
// wide as a program gives them: the listing shows them as they are, and a script names a tree
// item by them. The narrow calls read them as the platform does, with "?" for what they lose.
class WideTextDialog : public CDialog {
 public:
  // The control ids that the template and the handlers share.
  enum { IDC_NAME = 100, IDC_TREE = 101 };
  WideTextDialog() : CDialog(Template()) {}
  BOOL OnInitDialog() override {
    CDialog::OnInitDialog();
    // Given as UTF-16, so the listing can show characters that the ANSI code page lacks.
    SetDlgItemText(IDC_NAME, u"INBOX.Проекты 日本");
    auto* tree = Control<CTreeCtrl>(IDC_TREE);
    HTREEITEM top = tree->InsertItem(u"Проекты");
    // The handle is kept so OnOK can read the item's check state and narrow text after the script
    // has run.
    japan = tree->InsertItem(u"日本 🎉", top);
    // A narrow text in the ANSI code page, shown converted in the listing.
    tree->InsertItem("Entw\xFCrfe", top);
    // Expanded, so the listing shows the children with their check boxes.
    tree->Expand(top, TVE_EXPAND);
    return TRUE;
  }
  void OnOK() override {
    auto* tree = Control<CTreeCtrl>(IDC_TREE);
    ticked = tree->GetCheck(japan) != FALSE;
    // The narrow reads return ANSI text, with "?" for what that code page cannot hold.
    narrowName = GetDlgItemText(IDC_NAME);
    narrowItem = tree->GetItemText(japan);
    CDialog::OnOK();
  }
  HTREEITEM japan = nullptr;
  bool ticked = false;
  std::string narrowName, narrowItem;

 private:
  // The script addresses the controls by these names: "folders" for the tree and "ok" for the
  // button.
  static DialogTemplate Template() {
    DialogTemplate t;
    t.id = 900;
    t.caption = "Folders";
    t.controls = {ctl::Label(IDC_NAME, "", "name"), ctl::Tree(IDC_TREE, "folders", TVS_CHECKBOXES),
                  ctl::Button(IDOK, "ok", "OK", BS_DEFPUSHBUTTON)};
    return t;
  }
};

TEST(TextHost, TextsGivenWideAreShownAsTheyAreAndNameTheirItems) {
  // The tree item is named by its path, parent and child joined with "/", written in UTF-8.
  ScriptRun run("check folders \"Проекты/日本 🎉\"\nshow\npress ok\n");
  WideTextDialog dialog;
  EXPECT_EQ(IDOK, dialog.DoModal()) << run.out.str();
  EXPECT_TRUE(dialog.ticked) << run.out.str();
  EXPECT_TRUE(run.Shows("\"INBOX.Проекты 日本\"")) << run.out.str();
  EXPECT_TRUE(run.Shows("[x] \"日本 🎉\"")) << run.out.str();
  EXPECT_TRUE(run.Shows("[ ] \"Entwürfe\"")) << run.out.str();
  // Each character with no ANSI form becomes one "?": the seven-letter word gives seven, and the
  // two Japanese characters give two.
  EXPECT_EQ("INBOX.??????? ??", dialog.narrowName);
  EXPECT_EQ("?? ?", dialog.narrowItem);
}

TEST(TextHost, AScriptThatEndsWhileADialogWaitsFails) {
  // No line accepts or cancels, so the input runs out while the dialog is still waiting.
  ScriptRun run("set server x\n");
  SampleDialog dialog;
  EXPECT_EQ(IDCANCEL, dialog.DoModal());
  EXPECT_TRUE(run.host->Failed());
  EXPECT_TRUE(run.Shows("the script ended while \"Account\" was open")) << run.out.str();
}

TEST(TextHost, MessageBoxesAreAnsweredByButtonName) {
  // The empty line answers the second box with its default button, and "maybe" is given to the
  // third.
  ScriptRun run("try again\n\nmaybe\n");
  EXPECT_EQ(IDTRYAGAIN, MessageBoxA(nullptr, "Locked", "Store", MB_CANCELTRYCONTINUE));
  // MB_DEFBUTTON2 makes No the default, so the empty line yields IDNO.
  EXPECT_EQ(IDNO, MessageBoxA(nullptr, "Again?", "Store", MB_YESNO | MB_DEFBUTTON2));  // empty line: the default
  EXPECT_FALSE(run.host->Failed());
  // An answer that names no button fails the script, and the box returns IDCANCEL.
  EXPECT_EQ(IDCANCEL, MessageBoxA(nullptr, "Sure?", "Store", MB_OKCANCEL));  // "maybe" is no button
  EXPECT_TRUE(run.host->Failed());
  EXPECT_TRUE(run.Shows("the box has no button \"maybe\" (OK, Cancel)")) << run.out.str();
}

// A box that another thread shows (work in the background) and that asks nothing is told and
// takes no line; one that asks, or one of the script's own thread, is answered from the script.
TEST(TextHost, ABoxOfTheBackgroundThatAsksNothingTakesNoLineOfTheScript) {
  // Only two lines are available: "yes" for the background box that asks, and "ok" for the main
  // thread's box.
  ScriptRun run("yes\nok\n");
  int told = 0, asked = 0;
  std::thread background([&] {
    // A notice from another thread returns IDOK without reading a script line.
    told = MessageBoxA(nullptr, "Folder gone", "Store", MB_OK | MB_ICONEXCLAMATION);
    asked = MessageBoxA(nullptr, "Again?", "Store", MB_YESNO);
  });
  // Joining before the main thread's box keeps the order of the two script lines fixed.
  background.join();
  EXPECT_EQ(told, IDOK);
  EXPECT_EQ(asked, IDYES);
  EXPECT_EQ(IDOK, MessageBoxA(nullptr, "Saved", "Store", MB_OK));
  EXPECT_FALSE(run.host->Failed()) << run.out.str();
  EXPECT_TRUE(run.Shows("[Store] Folder gone\n  (a notice: nothing to answer)\n[Store] Again?\n  buttons: Yes, No"))
      << run.out.str();
  EXPECT_TRUE(run.Shows("[Store] Saved\n  buttons: OK")) << run.out.str();
}

// ---- a real terminal ----

class PseudoTerminal {
 public:
  explicit PseudoTerminal(const std::string& password) {
    // Everything the child needs is made before fork: it only execs.
    for (char** e = environ; *e; ++e) env_.push_back(*e);
    // The child compares what it reads against this value and prints only whether it matches.
    env_.push_back("SAMPLE_EXPECTED_PASSWORD=" + password);
    std::vector<char*> envp;
    for (auto& e : env_) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(UI_SAMPLE_HOST), nullptr};
    // The child's standard input and output become the pseudo-terminal, and the parent reads and
    // writes through master_.
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      execve(UI_SAMPLE_HOST, argv, envp.data());
      // Reached only if execve fails, so the parent sees the child end.
      _exit(127);
    }
  }
  // A child that Finish has not reaped is killed and waited for, so no process outlives the test.
  ~PseudoTerminal() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  bool Started() const { return pid_ > 0 && master_ >= 0; }

  // Reads until text appears after what earlier waits consumed; false on time-out or end.
  bool WaitFor(const std::string& text) {
    // Up to 20 seconds, with each read waiting at most 200 ms.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      // Searching from seen_ means repeated prompts such as "Account> " match the next one, not
      // one matched before.
      size_t at = transcript_.find(text, seen_);
      if (at != std::string::npos) {
        seen_ = at + text.size();
        return true;
      }
      // A read that times out only loops again; the wait gives up once the deadline has passed or
      // the child's side has closed.
      if (std::chrono::steady_clock::now() > deadline || !ReadSome(200)) {
        if (std::chrono::steady_clock::now() > deadline || ended_) return false;
      }
    }
  }
  // The bytes go in as if typed at the terminal, which echoes them unless echo has been turned
  // off.
  void Type(const std::string& text) { ASSERT_EQ(static_cast<ssize_t>(text.size()), write(master_, text.data(), text.size())); }
  // Reads to the end and reaps the program; its exit status.
  int Finish() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ended_ && std::chrono::steady_clock::now() < deadline) ReadSome(200);
    int status = 0;
    // reaped_ stops the destructor from killing a child that has already exited.
    if (waitpid(pid_, &status, 0) == pid_) reaped_ = true;
    // A child that was killed or did not exit normally gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& Transcript() const { return transcript_; }

 private:
  bool ReadSome(int timeoutMs) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    char buffer[4096];
    ssize_t n = read(master_, buffer, sizeof buffer);
    if (n <= 0) {
      // An interrupted read counts as progress, so the caller keeps reading.
      if (n < 0 && errno == EINTR) return true;
      ended_ = true;  // EIO once the program has closed its side
      return false;
    }
    transcript_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  std::vector<std::string> env_;
  int master_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  bool ended_ = false;
  std::string transcript_;
  // The transcript offset up to which earlier WaitFor calls have matched.
  size_t seen_ = 0;
};

TEST(TextHost, OnATerminalThePasswordIsReadWithoutEchoAndNeverShown) {
  const std::string password = "Tr0ub4dor-and-3";
  PseudoTerminal terminal(password);
  ASSERT_TRUE(terminal.Started());
  // The dialog's prompt, shown once the host is ready for a command.
  ASSERT_TRUE(terminal.WaitFor("Account> ")) << terminal.Transcript();
  terminal.Type("set server imap.example.org\n");
  ASSERT_TRUE(terminal.WaitFor("\"imap.example.org\"")) << terminal.Transcript();
  ASSERT_TRUE(terminal.WaitFor("Account> ")) << terminal.Transcript();
  // A value typed on the command line has already shown on the screen: refused.
  terminal.Type("set password typed-in-the-open\n");
  // On a terminal, a value given on the command line is refused rather than taken.
  ASSERT_TRUE(terminal.WaitFor("enter the password at the prompt")) << terminal.Transcript();
  ASSERT_TRUE(terminal.WaitFor("Account> ")) << terminal.Transcript();
  terminal.Type("set password\n");
  // The value must come at this prompt, where it is read without echo.
  ASSERT_TRUE(terminal.WaitFor("password (not shown): ")) << terminal.Transcript();
  terminal.Type(password + "\n");
  ASSERT_TRUE(terminal.WaitFor("Account> ")) << terminal.Transcript();
  terminal.Type("press ok\n");
  // The sample host returns 0 only if its host did not fail.
  EXPECT_EQ(0, terminal.Finish()) << terminal.Transcript();
  const std::string& shown = terminal.Transcript();
  EXPECT_NE(std::string::npos, shown.find("set server imap.example.org")) << "ordinary input is echoed\n" << shown;
  EXPECT_EQ(std::string::npos, shown.find(password)) << shown;
  EXPECT_NE(std::string::npos, shown.find("********")) << shown;
  // IDOK is 1, so "press ok" ends the dialog with result 1.
  EXPECT_NE(std::string::npos, shown.find("result 1")) << shown;
  EXPECT_NE(std::string::npos, shown.find("server imap.example.org")) << shown;
  // The child checks the password itself, so the value never has to appear in the transcript.
  EXPECT_NE(std::string::npos, shown.find("password matches")) << shown;
  EXPECT_NE(std::string::npos, shown.find("interactive 1 failed 0")) << shown;
}

}  // namespace
