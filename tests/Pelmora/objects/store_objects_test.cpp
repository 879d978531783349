// The wrappers as the mail client meets them: a store of the provider logged on through the
// MAPI runtime, with the queue program recording every command that the client's folder and
// message changes produce.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "MapiWrapper/MapiPtrs.h"
#include "Pelmora/ClientMapiFolder.h"
#include "Pelmora/StoreProps.h"
#include "Pelmora/support/StoreWorld.h"
#include "platform/mapi/mapiguid.h"
#include "platform/pst/pst_test_util.h"
#include "platform/ui/msgbox.h"

using namespace store_test;
using pst_test::getBinary;
using pst_test::getLong;
using pst_test::getString;
using pst_test::MapiBuf;
using pst_test::sbin;
using pst_test::setLong;
using pst_test::setString;
using Lines = std::vector<std::string>;

namespace {

// The commands a change sends to the server; entry IDs (long hexadecimal arguments) left out.
bool IsChangeCommand(const std::string& text) {
  // Prefix match via rfind(name, 0) == 0; the '|' in each name keeps a longer command name from
  // matching a shorter one. Every other recorded text is dropped.
  for (const char* name : {"CreateFolder|", "Subscribe|", "Unsubscribe|", "DeleteFolder|", "RenameFolder|",
                           "DeleteUids|", "SetFlag|", "SetFolderProp|", "SetACL|", "GetACL|", "SyncInFolder|", "Append|"})
    if (text.rfind(name, 0) == 0) return true;
  return false;
}

// Splits at '|' and drops each field of 40 or more uppercase hex digits, and each empty field.
// "DeleteUids|INBOX.Jobs|17" stays whole, because 17 is short; lowercase hex is kept. The loop
// also runs at pos == size, so a trailing empty field is visited and dropped.
std::string WithoutEntryIds(const std::string& text) {
  std::string out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('|', pos);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(pos, end - pos);
    bool hex = part.size() >= 40 && part.find_first_not_of("0123456789ABCDEF") == std::string::npos;
    if (!hex && !part.empty()) out += (out.empty() ? "" : "|") + part;
    pos = end + 1;
  }
  return out;
}

class StoreObjectsTest : public StoreWorld {
 protected:
  void SetUp() override {
    StoreWorld::SetUp();
    // When the base setup failed or skipped, there is no store to log on to.
    if (HasFatalFailure() || IsSkipped()) return;
    logon = LogonStore("Work");
    ASSERT_EQ(S_OK, logon.hr);
    ipm = OpenStoreFolder(PR_IPM_SUBTREE_ENTRYID);
    ASSERT_TRUE(ipm);
  }
  // The folder reference is released before logging off, and the logoff runs before the base
  // teardown.
  void TearDown() override {
    ipm.Reset();
    logon.Logoff();
    StoreWorld::TearDown();
  }

  template <class I>
  ComPtr<I> OpenId(const std::string& eid, ULONG flags = MAPI_BEST_ACCESS) {
    ULONG type = 0;
    ComPtr<IUnknown> unk;
    EXPECT_EQ(S_OK, logon.store->OpenEntry(static_cast<ULONG>(eid.size()),
                                           reinterpret_cast<LPENTRYID>(const_cast<char*>(eid.data())), nullptr, flags,
                                           &type, unk.Out()));
    return ComPtr<I>::Attach(static_cast<I*>(unk.Detach()));
  }
  ComPtr<IMAPIFolder> OpenStoreFolder(ULONG tag) { return OpenId<IMAPIFolder>(getBinary(logon.store.get(), tag)); }

  // The name goes in as ANSI text; flags such as IMAPSTORE_LOCAL_ONLY pass straight to
  // CreateFolder.
  ComPtr<IMAPIFolder> Mkdir(IMAPIFolder* parent, const std::string& name, ULONG flags = 0) {
    ComPtr<IMAPIFolder> folder;
    EXPECT_EQ(S_OK, parent->CreateFolder(FOLDER_GENERIC, const_cast<char*>(name.c_str()), nullptr, nullptr, flags,
                                         folder.Out()))
        << name;
    return folder;
  }

  // A saved message of folder; with uid > 0 it came from the server under that UID.
  std::string AddMessage(IMAPIFolder* folder, const std::string& subject, LONG uid = 0) {
    ComPtr<IMessage> m;
    EXPECT_EQ(S_OK, folder->CreateMessage(nullptr, 0, m.Out()));
    EXPECT_EQ(S_OK, setString(m.get(), PR_SUBJECT_A, subject));
    if (uid > 0) {
      // The UID is written to the named property KTAGUID; a message without one has no server
      // copy.
      EXPECT_EQ(S_OK, setLong(m.get(), NamedPropTag(m.get(), KTAGUID, PT_LONG), uid));
    }
    EXPECT_EQ(S_OK, m->SaveChanges(KEEP_OPEN_READWRITE));
    return getBinary(m.get(), PR_ENTRYID);
  }

  // Only change commands, without their entry IDs, in the order the queue recorded them.
  Lines Commands() {
    Lines out;
    for (const std::string& text : queue->Texts())
      if (IsChangeCommand(text)) out.push_back(WithoutEntryIds(text));
    return out;
  }

  // Subjects in table order; a failed table gives an empty list.
  std::vector<std::string> Subjects(IMAPIFolder* folder) {
    ComPtr<IMAPITable> table;
    EXPECT_EQ(S_OK, folder->GetContentsTable(0, table.Out()));
    return table ? pst_test::columnStrings(table.get(), PR_SUBJECT_A) : std::vector<std::string>{};
  }

  LoggedOnStore logon;
  ComPtr<IMAPIFolder> ipm;
};

// Each created folder gives CreateFolder then Subscribe. The local-only Scratch and its child
// Below give no commands. Setting the display name gives RenameFolder with the old and the new
// path.
TEST_F(StoreObjectsTest, FolderTreeChangesBecomeServerCommandsInOrderChildrenDeletedFirst) {
  std::string projectsId;
  {
    ComPtr<IMAPIFolder> projects = Mkdir(ipm.get(), "Projects");
    ComPtr<IMAPIFolder> work = Mkdir(projects.get(), "Work");
    Mkdir(work.get(), "Old");
    ComPtr<IMAPIFolder> local = Mkdir(ipm.get(), "Scratch", IMAPSTORE_LOCAL_ONLY);
    Mkdir(local.get(), "Below");  // below a folder kept locally: local too
    SPropValue name{};
    name.ulPropTag = PR_DISPLAY_NAME_A;
    name.Value.lpszA = const_cast<char*>("Jobs");
    ASSERT_EQ(S_OK, work->SetProps(1, &name, nullptr));
    EXPECT_EQ(getString(work.get(), PR_DISPLAY_NAME_A), "Jobs");
    projectsId = getBinary(projects.get(), PR_ENTRYID);
  }
  EXPECT_EQ(Commands(), (Lines{"CreateFolder|INBOX.Projects", "Subscribe|INBOX.Projects",
                               "CreateFolder|INBOX.Projects.Work", "Subscribe|INBOX.Projects.Work",
                               "CreateFolder|INBOX.Projects.Work.Old", "Subscribe|INBOX.Projects.Work.Old",
                               "RenameFolder|INBOX.Projects.Work|INBOX.Projects.Jobs"}));
  queue->Clear();

  // With DEL_FOLDERS the deepest folder goes first, each Unsubscribe before its DeleteFolder,
  // under the names after the rename.
  ASSERT_EQ(S_OK, ipm->DeleteFolder(static_cast<ULONG>(projectsId.size()),
                                    reinterpret_cast<LPENTRYID>(projectsId.data()), 0, nullptr,
                                    DEL_FOLDERS | DEL_MESSAGES));
  EXPECT_EQ(Commands(), (Lines{"Unsubscribe|INBOX.Projects.Jobs.Old", "DeleteFolder|INBOX.Projects.Jobs.Old",
                               "Unsubscribe|INBOX.Projects.Jobs", "DeleteFolder|INBOX.Projects.Jobs",
                               "Unsubscribe|INBOX.Projects", "DeleteFolder|INBOX.Projects"}));
  ComPtr<IMAPITable> children;
  ASSERT_EQ(S_OK, ipm->GetHierarchyTable(0, children.Out()));
  std::vector<std::string> left = pst_test::columnStrings(children.get(), PR_DISPLAY_NAME_A);
  EXPECT_EQ(std::count(left.begin(), left.end(), "Projects"), 0);
  EXPECT_EQ(std::count(left.begin(), left.end(), "Scratch"), 1);
}

// Only the message with UID 17 exists on the server: marking read, clearing read and deleting send
// commands for it alone, while the local message changes without a command.
TEST_F(StoreObjectsTest, MarkReadAndDeleteReachTheServerForMessagesItHolds) {
  ComPtr<IMAPIFolder> jobs = Mkdir(ipm.get(), "Jobs");
  std::string fromServer = AddMessage(jobs.get(), "from server", 17);
  std::string localOnly = AddMessage(jobs.get(), "local");
  queue->Clear();

  SBinary ids[] = {sbin(fromServer), sbin(localOnly)};
  ENTRYLIST both{2, ids};
  ASSERT_EQ(S_OK, jobs->SetReadFlags(&both, 0, nullptr, 0));
  // A null list applies the clear to every message in the folder.
  ASSERT_EQ(S_OK, jobs->SetReadFlags(nullptr, 0, nullptr, CLEAR_READ_FLAG));
  EXPECT_EQ(getLong(OpenId<IMessage>(fromServer).get(), PR_MESSAGE_FLAGS) & MSGFLAG_READ, 0);
  ComPtr<IMessage> read = OpenId<IMessage>(localOnly);
  ASSERT_EQ(S_OK, read->SetReadFlag(0));
  EXPECT_EQ(getLong(read.get(), PR_MESSAGE_FLAGS) & MSGFLAG_READ, MSGFLAG_READ);
  read.Reset();

  ASSERT_EQ(S_OK, jobs->DeleteMessages(&both, 0, nullptr, 0));
  // The deletion sends the UID list, then one more DeleteUids with "force".
  EXPECT_EQ(Commands(), (Lines{"SetFlag|17|INBOX.Jobs|\\Seen|1", "SetFlag|17|INBOX.Jobs|\\Seen|0",
                               "DeleteUids|INBOX.Jobs|17", "DeleteUids|INBOX.Jobs|force"}));
  EXPECT_TRUE(Subjects(jobs.get()).empty());

  // The engine's own local work: nothing goes to the server.
  std::string again = AddMessage(jobs.get(), "again", 18);
  queue->Clear();
  SBinary one = sbin(again);
  ENTRYLIST list{1, &one};
  ASSERT_EQ(S_OK, jobs->DeleteMessages(&list, 0, nullptr, IMAPSTORE_LOCAL_ONLY));
  EXPECT_EQ(Commands(), Lines{});
  EXPECT_TRUE(Subjects(jobs.get()).empty());
}

// A folder of class IPF.Appointment gets a SetFolderProp with 3 after each deletion, following its
// DeleteUids.
TEST_F(StoreObjectsTest, ACalendarDeletionTriggersFreeBusyAndAFailedTriggerKeepsTheLocalDeletion) {
  ComPtr<IMAPIFolder> calendar = Mkdir(ipm.get(), "Meetings");
  SPropValue kind{};
  kind.ulPropTag = PR_CONTAINER_CLASS_A;
  kind.Value.lpszA = const_cast<char*>("IPF.Appointment");
  ASSERT_EQ(S_OK, calendar->SetProps(1, &kind, nullptr));
  std::string first = AddMessage(calendar.get(), "standup", 5);
  std::string second = AddMessage(calendar.get(), "review", 6);
  queue->Clear();

  SBinary one = sbin(first);
  ENTRYLIST list{1, &one};
  ASSERT_EQ(S_OK, calendar->DeleteMessages(&list, 0, nullptr, 0));
  EXPECT_EQ(Commands(), (Lines{"DeleteUids|INBOX.Meetings|5", "SetFolderProp|INBOX.Meetings|3|INBOX.Meetings"}));

  // The queue program gone for good: the server hears nothing, the deletion is done all the same.
  queue->Clear();
  // 1000 covers every queue call of the deletion; the count is reset afterwards so later steps
  // reach the queue again.
  queue->goneCalls = 1000;
  // list still points at one, so reassigning one retargets the list to the second message.
  one = sbin(second);
  EXPECT_EQ(S_OK, calendar->DeleteMessages(&list, 0, nullptr, 0));
  queue->goneCalls = 0;
  EXPECT_TRUE(Subjects(calendar.get()).empty());
}

// Answers every message box and remembers its text.
class BoxRecorder : public UiHost {
 public:
  // Returns IDOK without showing anything.
  int ShowMessageBox(const MessageBoxRequest& box) override {
    texts.push_back(box.text);
    return IDOK;
  }
  std::vector<std::string> texts;
};

// Name and class set in one call: the class goes out first as SetFolderProp with 1, then the
// rename. Setting the same class a second time sends nothing.
TEST_F(StoreObjectsTest, AFolderClassGoesToTheServerOnceAndEveryValueIsExamined) {
  ComPtr<IMAPIFolder> folder = Mkdir(ipm.get(), "People");
  queue->Clear();

  // A new name and a new class in one call: both reach the server.
  SPropValue values[2]{};
  values[0].ulPropTag = PR_DISPLAY_NAME_A;
  values[0].Value.lpszA = const_cast<char*>("Contacts2");
  values[1].ulPropTag = PR_CONTAINER_CLASS_A;
  values[1].Value.lpszA = const_cast<char*>("IPF.Contact");
  ASSERT_EQ(S_OK, folder->SetProps(2, values, nullptr));
  ASSERT_EQ(S_OK, folder->SetProps(1, &values[1], nullptr));
  EXPECT_EQ(Commands(), (Lines{"SetFolderProp|INBOX.People|1|IPF.Contact", "RenameFolder|INBOX.People|INBOX.Contacts2"}));

  // Wide text is refused before any value goes anywhere.
  queue->Clear();
  ComPtr<IMAPIFolder> other = Mkdir(ipm.get(), "Notes2");
  // Cleared again to drop the create commands of Notes2.
  queue->Clear();
  SPropValue mixed[2]{};
  mixed[0].ulPropTag = PR_CONTAINER_CLASS_A;
  mixed[0].Value.lpszA = const_cast<char*>("IPF.StickyNote");
  mixed[1].ulPropTag = PROP_TAG(PT_UNICODE, PROP_ID(PR_DISPLAY_NAME_A));
  mixed[1].Value.lpszW = const_cast<LPWSTR>(u"Wide");
  // The wide value makes the whole call fail, so even the class in value 0 is not sent.
  EXPECT_EQ(MAPI_E_NO_SUPPORT, other->SetProps(2, mixed, nullptr));
  EXPECT_EQ(Commands(), Lines{});

  // A class the queue program could not take is not marked sent: the next change sends it.
  auto boxes = std::make_shared<BoxRecorder>();
  ScopedUiHost host(boxes);
  queue->goneCalls = 1000;
  // A count of 1 sets only mixed[0], the class. The failed send shows one message box, yet
  // SetProps still returns S_OK.
  EXPECT_EQ(S_OK, other->SetProps(1, mixed, nullptr));
  queue->goneCalls = 0;
  EXPECT_EQ(boxes->texts, (std::vector<std::string>{"Failed to create the configuration message"}));
  // Because the failed class was not marked sent, the same value now produces the command.
  EXPECT_EQ(S_OK, other->SetProps(1, mixed, nullptr));
  EXPECT_EQ(Commands(), (Lines{"SetFolderProp|INBOX.Notes2|1|IPF.StickyNote"}));
}

// With K_ACCESS 0x22 on the parent, renaming the child is refused in the problem array at index 0,
// while the call returns S_OK and the comment in value 1 is still stored; nothing reaches the
// server.
TEST_F(StoreObjectsTest, ARenameThatTheParentsRightsForbidIsReportedAndNotMade) {
  ComPtr<IMAPIFolder> parent = Mkdir(ipm.get(), "Shared");
  ComPtr<IMAPIFolder> child = Mkdir(parent.get(), "Team");
  ASSERT_EQ(S_OK, setLong(parent.get(), NamedPropTag(parent.get(), K_ACCESS, PT_LONG), 0x22));
  queue->Clear();
  SPropValue values[2]{};
  values[0].ulPropTag = PR_DISPLAY_NAME_A;
  values[0].Value.lpszA = const_cast<char*>("Renamed");
  values[1].ulPropTag = PR_COMMENT_A;
  values[1].Value.lpszA = const_cast<char*>("note");
  MapiBuf<SPropProblemArray> problems;
  ASSERT_EQ(S_OK, child->SetProps(2, values, &problems.p));
  ASSERT_TRUE(problems);
  ASSERT_EQ(problems->cProblem, 1u);
  EXPECT_EQ(problems->aProblem[0].ulIndex, 0u);
  EXPECT_EQ(problems->aProblem[0].scode, E_ACCESSDENIED);
  EXPECT_EQ(values[0].ulPropTag, PR_DISPLAY_NAME_A) << "the caller's values are its own";
  EXPECT_EQ(getString(child.get(), PR_DISPLAY_NAME_A), "Team");
  EXPECT_EQ(getString(child.get(), PR_COMMENT_A), "note");
  EXPECT_EQ(Commands(), Lines{});
}

}  // namespace

namespace {

// One row of the rights table below.
struct GuardCase {
  const char* what;
  LONG folderAccess;  // K_ACCESS of the folder; -1: not read from the server
  LONG uid;           // the message's server UID; 0: none yet
  HRESULT write;
  LONG access, level;  // PR_ACCESS and PR_ACCESS_LEVEL the client reads; -1: the store's own
};

// Each case gets its own folder, Rights1, Rights2 and so on, so one case's K_ACCESS can't carry
// over to the next. Under 0x32 only a message without a UID may be changed; 0x22 refuses all; 0x3F
// gives access 0x7 at MAPI_MODIFY; with no K_ACCESS stored the write succeeds.
TEST_F(StoreObjectsTest, TheFoldersServerRightsGovernWhatTheClientMayChange) {
  const GuardCase cases[] = {
      {"insert only, new message", 0x32, 0, S_OK, MAPI_ACCESS_READ, 0},
      {"insert only, message from the server", 0x32, 17, E_ACCESSDENIED, MAPI_ACCESS_READ, 0},
      {"read only", 0x22, 0, E_ACCESSDENIED, MAPI_ACCESS_READ, 0},
      {"all rights, message from the server", 0x3F, 17, S_OK, 0x7, MAPI_MODIFY},
      {"rights not known", -1, 17, S_OK, -1, -1},
  };
  int n = 0;
  for (const GuardCase& c : cases) {
    SCOPED_TRACE(c.what);
    ComPtr<IMAPIFolder> folder = Mkdir(ipm.get(), "Rights" + std::to_string(++n));
    std::string id = AddMessage(folder.get(), c.what, c.uid);
    // K_ACCESS is written after AddMessage has saved the message, so the save itself does not meet
    // the rights.
    if (c.folderAccess >= 0) {
      ASSERT_EQ(S_OK, setLong(folder.get(), NamedPropTag(folder.get(), K_ACCESS, PT_LONG), c.folderAccess));
    }
    ComPtr<IMessage> message = OpenId<IMessage>(id);
    ASSERT_TRUE(message);
    SPropValue importance{};
    importance.ulPropTag = PR_IMPORTANCE;
    importance.Value.l = 2;
    EXPECT_EQ(message->SetProps(1, &importance, nullptr), c.write);
    if (c.access >= 0) {
      EXPECT_EQ(getLong(message.get(), PR_ACCESS), c.access);
      EXPECT_EQ(getLong(message.get(), PR_ACCESS_LEVEL), c.level);
    }
  }
}

}  // namespace
