// The wrappers as the mail client meets them: a store of the provider logged on through the
// MAPI runtime, with the queue program recording every command that the client's folder and
// message changes produce.
#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "MapiWrapper/MapiPtrs.h"
#include "Pelmora/store/StoreObjectsSupport.h"
#include "Pelmora/store/ClientMapiFolder.h"
#include "platform/mapi/mapiguid.h"
#include "platform/ui/msgbox.h"

using namespace objects_test;

namespace {

// Compares the exact command sequence, so order matters: parents are created before children, each
// create is followed by its subscribe, and deletion goes deepest first.
TEST_F(StoreObjectsTest, FolderTreeChangesBecomeServerCommandsInOrderChildrenDeletedFirst) {
  std::string projectsId;
  {
    // Folder objects are released at the end of this block; only the entry ID is kept for
    // DeleteFolder.
    ComPtr<IMAPIFolder> projects = Mkdir(ipm.get(), "Projects");
    ComPtr<IMAPIFolder> work = Mkdir(projects.get(), "Work");
    Mkdir(work.get(), "Old");
    // IMAPSTORE_LOCAL_ONLY produces no commands for Scratch, and its child Below produces none
    // either, as the expected list shows.
    ComPtr<IMAPIFolder> local = Mkdir(ipm.get(), "Scratch", IMAPSTORE_LOCAL_ONLY);
    Mkdir(local.get(), "Below");  // below a folder kept locally: local too
    SPropValue name{};
    name.ulPropTag = PR_DISPLAY_NAME_A;
    name.Value.lpszA = const_cast<char*>("Jobs");
    // Renaming Work gives a single RenameFolder from the old path to the new one; no folder is
    // created for Jobs.
    ASSERT_EQ(S_OK, work->SetProps(1, &name, nullptr));
    EXPECT_EQ(getString(work.get(), PR_DISPLAY_NAME_A), "Jobs");
    projectsId = getBinary(projects.get(), PR_ENTRYID);
  }
  EXPECT_EQ(Commands(), (Lines{"CreateFolder|INBOX.Projects", "Subscribe|INBOX.Projects",
                               "CreateFolder|INBOX.Projects.Work", "Subscribe|INBOX.Projects.Work",
                               "CreateFolder|INBOX.Projects.Work.Old", "Subscribe|INBOX.Projects.Work.Old",
                               "RenameFolder|INBOX.Projects.Work|INBOX.Projects.Jobs"}));
  // Clears the creation commands so that only the deletion's commands are compared next.
  queue->Clear();

  ASSERT_EQ(S_OK, ipm->DeleteFolder(static_cast<ULONG>(projectsId.size()),
                                    reinterpret_cast<LPENTRYID>(projectsId.data()), 0, nullptr,
                                    DEL_FOLDERS | DEL_MESSAGES));
  // The deletion uses the renamed path Jobs, and for each folder the Unsubscribe comes before the
  // DeleteFolder.
  EXPECT_EQ(Commands(), (Lines{"Unsubscribe|INBOX.Projects.Jobs.Old", "DeleteFolder|INBOX.Projects.Jobs.Old",
                               "Unsubscribe|INBOX.Projects.Jobs", "DeleteFolder|INBOX.Projects.Jobs",
                               "Unsubscribe|INBOX.Projects", "DeleteFolder|INBOX.Projects"}));
  ComPtr<IMAPITable> children;
  ASSERT_EQ(S_OK, ipm->GetHierarchyTable(0, children.Out()));
  std::vector<std::string> left = pst_test::columnStrings(children.get(), PR_DISPLAY_NAME_A);
  // Only Projects and its subtree are gone; the local Scratch folder stays in the hierarchy.
  EXPECT_EQ(std::count(left.begin(), left.end(), "Projects"), 0);
  EXPECT_EQ(std::count(left.begin(), left.end(), "Scratch"), 1);
}

// Folders named in any script: each reaches the server under its own name, in the form the
// queue program takes (queue/contract/FolderNames.h), as do renames and moves; no two names
// become one, and a name of the ANSI code page goes as it always went.
TEST_F(StoreObjectsTest, FolderNamesInEveryScriptReachTheServerAsTheirOwn) {
  // Prefix that the expected commands put at the front of every whole path containing a name
  // outside the ANSI code page.
  const std::string mark = "\xEF\xBB\xBF";
  // Creates through IMAPIFolderPtr::HrCreateFolder with a UTF-8 std::string, unlike Mkdir; the
  // name is streamed into any failure message.
  auto mkdir = [](IMAPIFolder* parent, const std::string& name) {
    ComPtr<IMAPIFolder> folder;
    EXPECT_EQ(S_OK, IMAPIFolderPtr(parent).HrCreateFolder(FOLDER_GENERIC, name, nullptr, 0, folder.Out())) << name;
    return folder;
  };
  ComPtr<IMAPIFolder> projects = mkdir(ipm.get(), "Проекты");
  ComPtr<IMAPIFolder> contact = mkdir(ipm.get(), "Контакт");
  ComPtr<IMAPIFolder> japan = mkdir(projects.get(), "日本");
  mkdir(ipm.get(), "Entwürfe");
  // The mark goes before INBOX, not before the name, and also applies to 日本 under Проекты.
  // Entwürfe is sent as the single byte \xFC without the mark.
  EXPECT_EQ(Commands(), (Lines{"CreateFolder|" + mark + "INBOX.Проекты", "Subscribe|" + mark + "INBOX.Проекты",
                               "CreateFolder|" + mark + "INBOX.Контакт", "Subscribe|" + mark + "INBOX.Контакт",
                               "CreateFolder|" + mark + "INBOX.Проекты.日本", "Subscribe|" + mark + "INBOX.Проекты.日本",
                               "CreateFolder|INBOX.Entw\xFCrfe", "Subscribe|INBOX.Entw\xFCrfe"}));
  queue->Clear();

  SPropValue name{};
  name.ulPropTag = PR_DISPLAY_NAME_W;
  // The new name has a Greek part and a character outside the 16-bit range, to test text that
  // needs surrogate pairs in the wide property.
  name.Value.lpszW = const_cast<LPWSTR>(u"Ωμέγα 🎉");
  ASSERT_EQ(S_OK, contact->SetProps(1, &name, nullptr));
  EXPECT_EQ(IMAPIFolderPtr(contact.get()).GetTextUtf8NoThrow(PR_DISPLAY_NAME_W), "Ωμέγα 🎉");
  // A rename sends both old and new paths, each with the mark because both names are outside ANSI.
  EXPECT_EQ(Commands(), (Lines{"RenameFolder|" + mark + "INBOX.Контакт|" + mark + "INBOX.Ωμέγα 🎉"}));
  queue->Clear();

  // Moved without a new name, the folder keeps its own; the folder it went into is not taken
  // for the copy (whose synchronisation state starts afresh).
  ASSERT_EQ(S_OK, setLong(contact.get(), NamedPropTag(contact.get(), K_UIDVALIDITY, PT_LONG), 7));
  OutputEntry rights;
  rights.token = 1;  // what the recording queue program hands out for GetACL
  rights.command = DX_OUT_ACLS;
  // The GetACL answer is identifier and rights lines separated by CRLF, so it carries one entry:
  // bob with lrs.
  rights.value = "bob\r\nlrs\r\n";
  queue->QueueOutput(rights);
  const std::string japanId = getBinary(japan.get(), PR_ENTRYID);
  // Releases the source folder's object before the move, keeping only its entry ID.
  japan.Reset();
  // A null new name keeps 日本, so the target path is the renamed Ωμέγα 🎉 folder plus 日本.
  ASSERT_EQ(S_OK, projects->CopyFolder(static_cast<ULONG>(japanId.size()),
                                       reinterpret_cast<LPENTRYID>(const_cast<char*>(japanId.data())), nullptr,
                                       contact.get(), nullptr, 0, nullptr, FOLDER_MOVE));
  // Only the presence of each command is checked, with find, not where it comes in the list.
  Lines commands = Commands();
  EXPECT_NE(std::find(commands.begin(), commands.end(), "CreateFolder|" + mark + "INBOX.Ωμέγα 🎉.日本"), commands.end())
      << ::testing::PrintToString(commands);
  EXPECT_NE(std::find(commands.begin(), commands.end(), "DeleteFolder|" + mark + "INBOX.Проекты.日本"), commands.end())
      << ::testing::PrintToString(commands);
  // The replayed rights become SetACL with path, identifier, rights and a trailing 0, one command
  // per entry of the queued answer.
  EXPECT_NE(std::find(commands.begin(), commands.end(), "SetACL|" + mark + "INBOX.Ωμέγα 🎉.日本|bob|lrs|0"),
            commands.end())
      << ::testing::PrintToString(commands);
  EXPECT_EQ(getLong(contact.get(), NamedPropTag(contact.get(), K_UIDVALIDITY, PT_LONG)), 7);
}

TEST_F(StoreObjectsTest, MarkReadAndDeleteReachTheServerForMessagesItHolds) {
  ComPtr<IMAPIFolder> jobs = Mkdir(ipm.get(), "Jobs");
  // UID 17 marks this message as held on the server; the next one, added without a UID, exists
  // only locally.
  std::string fromServer = AddMessage(jobs.get(), "from server", 17);
  std::string localOnly = AddMessage(jobs.get(), "local");
  queue->Clear();

  SBinary ids[] = {sbin(fromServer), sbin(localOnly)};
  ENTRYLIST both{2, ids};
  // Marking both as read sends one SetFlag, for UID 17 only; the local message produces no
  // command.
  ASSERT_EQ(S_OK, jobs->SetReadFlags(&both, 0, nullptr, 0));
  // A null list applies CLEAR_READ_FLAG to every message in the folder, so the server message's
  // \Seen goes back to 0.
  ASSERT_EQ(S_OK, jobs->SetReadFlags(nullptr, 0, nullptr, CLEAR_READ_FLAG));
  EXPECT_EQ(getLong(OpenId<IMessage>(fromServer).get(), PR_MESSAGE_FLAGS) & MSGFLAG_READ, 0);
  ComPtr<IMessage> read = OpenId<IMessage>(localOnly);
  // Per-message read flag on the local message: its local flags change and no command is expected
  // from it.
  ASSERT_EQ(S_OK, read->SetReadFlag(0));
  EXPECT_EQ(getLong(read.get(), PR_MESSAGE_FLAGS) & MSGFLAG_READ, MSGFLAG_READ);
  read.Reset();

  ASSERT_EQ(S_OK, jobs->DeleteMessages(&both, 0, nullptr, 0));
  // Four commands in this order; the second deletion carries force in place of a UID.
  EXPECT_EQ(Commands(), (Lines{"SetFlag|17|INBOX.Jobs|\\Seen|1|9", "SetFlag|17|INBOX.Jobs|\\Seen|0|9",
                               "DeleteUids|INBOX.Jobs|17|9", "DeleteUids|INBOX.Jobs|force|9"}));
  EXPECT_TRUE(Subjects(jobs.get()).empty());

  // The engine's own local work: nothing goes to the server.
  std::string again = AddMessage(jobs.get(), "again", 18);
  queue->Clear();
  SBinary one = sbin(again);
  ENTRYLIST list{1, &one};
  // IMAPSTORE_LOCAL_ONLY on the call suppresses the server deletion even though this message has
  // UID 18.
  ASSERT_EQ(S_OK, jobs->DeleteMessages(&list, 0, nullptr, IMAPSTORE_LOCAL_ONLY));
  EXPECT_EQ(Commands(), Lines{});
  EXPECT_TRUE(Subjects(jobs.get()).empty());
}

TEST_F(StoreObjectsTest, ACalendarDeletionTriggersFreeBusyAndAFailedTriggerKeepsTheLocalDeletion) {
  ComPtr<IMAPIFolder> calendar = Mkdir(ipm.get(), "Meetings");
  SPropValue kind{};
  kind.ulPropTag = PR_CONTAINER_CLASS_A;
  kind.Value.lpszA = const_cast<char*>("IPF.Appointment");
  // The IPF.Appointment class is what makes the folder a calendar; deleting a message from it then
  // adds a SetFolderProp command after the DeleteUids.
  ASSERT_EQ(S_OK, calendar->SetProps(1, &kind, nullptr));
  std::string first = AddMessage(calendar.get(), "standup", 5);
  std::string second = AddMessage(calendar.get(), "review", 6);
  queue->Clear();

  SBinary one = sbin(first);
  ENTRYLIST list{1, &one};
  ASSERT_EQ(S_OK, calendar->DeleteMessages(&list, 0, nullptr, 0));
  EXPECT_EQ(Commands(), (Lines{"DeleteUids|INBOX.Meetings|5|9", "SetFolderProp|INBOX.Meetings|3|INBOX.Meetings"}));

  // The queue program gone for good: the server hears nothing, the deletion is done all the same.
  queue->Clear();
  // Makes the queue calls fail while the deletion runs, and is reset to 0 right after that one
  // call.
  queue->goneCalls = 1000;
  // Reuses list, which still points at one, now holding the second message's ID.
  one = sbin(second);
  EXPECT_EQ(S_OK, calendar->DeleteMessages(&list, 0, nullptr, 0));
  queue->goneCalls = 0;
  EXPECT_TRUE(Subjects(calendar.get()).empty());
}

// Answers every message box and remembers its text.
class BoxRecorder : public UiHost {
 public:
  // Every box returns IDOK, so the code under test continues as if the user confirmed it.
  int ShowMessageBox(const MessageBoxRequest& box) override {
    texts.push_back(box.text);
    return IDOK;
  }
  std::vector<std::string> texts;
};

// Checks that a class is sent only when it changes, and that a class is sent again when an earlier
// attempt to send it failed.
TEST_F(StoreObjectsTest, AFolderClassGoesToTheServerOnceAndEveryValueIsExamined) {
  ComPtr<IMAPIFolder> folder = Mkdir(ipm.get(), "People");
  queue->Clear();

  // A new name and a new class in one call: both reach the server.
  SPropValue values[2]{};
  values[0].ulPropTag = PR_DISPLAY_NAME_A;
  values[0].Value.lpszA = const_cast<char*>("Contacts2");
  values[1].ulPropTag = PR_CONTAINER_CLASS_A;
  values[1].Value.lpszA = const_cast<char*>("IPF.Contact");
  // Name and class in one call: the class goes first and under the old path, then the rename.
  ASSERT_EQ(S_OK, folder->SetProps(2, values, nullptr));
  // Setting the same class again sends nothing, so only two commands are expected.
  ASSERT_EQ(S_OK, folder->SetProps(1, &values[1], nullptr));
  EXPECT_EQ(Commands(), (Lines{"SetFolderProp|INBOX.People|1|IPF.Contact", "RenameFolder|INBOX.People|INBOX.Contacts2"}));

  // Wide text but the name is refused before any value goes anywhere.
  queue->Clear();
  // The first Clear drops the earlier commands; the second drops this folder's create and
  // subscribe.
  ComPtr<IMAPIFolder> other = Mkdir(ipm.get(), "Notes2");
  queue->Clear();
  SPropValue mixed[2]{};
  mixed[0].ulPropTag = PR_CONTAINER_CLASS_A;
  mixed[0].Value.lpszA = const_cast<char*>("IPF.StickyNote");
  // A PT_UNICODE tag built from the comment's property ID, so the call mixes ANSI and wide values.
  mixed[1].ulPropTag = PROP_TAG(PT_UNICODE, PROP_ID(PR_COMMENT_A));
  mixed[1].Value.lpszW = const_cast<LPWSTR>(u"Wide");
  // The whole call fails and even the class at index 0 sends no command.
  EXPECT_EQ(MAPI_E_NO_SUPPORT, other->SetProps(2, mixed, nullptr));
  EXPECT_EQ(Commands(), Lines{});

  // A class the queue program could not take is not marked sent: the next change sends it.
  auto boxes = std::make_shared<BoxRecorder>();
  // Installs the recorder for this scope so the failure's message box is captured instead of
  // shown.
  ScopedUiHost host(boxes);
  queue->goneCalls = 1000;
  // SetProps still reports S_OK although the queue was unreachable; the failure shows up only as
  // the recorded box text.
  EXPECT_EQ(S_OK, other->SetProps(1, mixed, nullptr));
  queue->goneCalls = 0;
  EXPECT_EQ(boxes->texts, (std::vector<std::string>{"Failed to create the configuration message"}));
  // The same class sent again reaches the queue now, since the failed attempt did not record it as
  // sent.
  EXPECT_EQ(S_OK, other->SetProps(1, mixed, nullptr));
  EXPECT_EQ(Commands(), (Lines{"SetFolderProp|INBOX.Notes2|1|IPF.StickyNote"}));
}

TEST_F(StoreObjectsTest, ARenameThatTheParentsRightsForbidIsReportedAndNotMade) {
  ComPtr<IMAPIFolder> parent = Mkdir(ipm.get(), "Shared");
  ComPtr<IMAPIFolder> child = Mkdir(parent.get(), "Team");
  // Gives the parent the K_ACCESS value that the rights table below labels read only.
  ASSERT_EQ(S_OK, setLong(parent.get(), NamedPropTag(parent.get(), K_ACCESS, PT_LONG), 0x22));
  queue->Clear();
  SPropValue values[2]{};
  values[0].ulPropTag = PR_DISPLAY_NAME_A;
  values[0].Value.lpszA = const_cast<char*>("Renamed");
  values[1].ulPropTag = PR_COMMENT_A;
  values[1].Value.lpszA = const_cast<char*>("note");
  MapiBuf<SPropProblemArray> problems;
  // SetProps succeeds overall and reports the refused rename in the problem array, while the
  // comment at index 1 is still written.
  ASSERT_EQ(S_OK, child->SetProps(2, values, &problems.p));
  ASSERT_TRUE(problems);
  ASSERT_EQ(problems->cProblem, 1u);
  EXPECT_EQ(problems->aProblem[0].ulIndex, 0u);
  EXPECT_EQ(problems->aProblem[0].scode, E_ACCESSDENIED);
  // Checks that the caller's array was not rewritten while the rename was handled.
  EXPECT_EQ(values[0].ulPropTag, PR_DISPLAY_NAME_A) << "the caller's values are its own";
  EXPECT_EQ(getString(child.get(), PR_DISPLAY_NAME_A), "Team");
  EXPECT_EQ(getString(child.get(), PR_COMMENT_A), "note");
  // No RenameFolder or other command is sent for the refused rename.
  EXPECT_EQ(Commands(), Lines{});
}

}  // namespace

namespace {

// One rights scenario per row: how the folder's K_ACCESS and the message's UID decide whether a
// client write is allowed, and what access properties it sees.
struct GuardCase {
  const char* what;
  LONG folderAccess;  // K_ACCESS of the folder; -1: not read from the server
  LONG uid;           // the message's server UID; 0: none yet
  // The HRESULT expected from the message's SetProps.
  HRESULT write;
  LONG access, level;  // PR_ACCESS and PR_ACCESS_LEVEL the client reads; -1: the store's own
};

// Rows like insert only expect S_OK for a local message (UID 0) but E_ACCESSDENIED for the
// server's UID 17.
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
    // A fresh folder per row, so no row's K_ACCESS carries into the next one.
    ComPtr<IMAPIFolder> folder = Mkdir(ipm.get(), "Rights" + std::to_string(++n));
    std::string id = AddMessage(folder.get(), c.what, c.uid);
    // With -1 nothing is set, and the write must still succeed: unknown rights do not block.
    if (c.folderAccess >= 0) {
      // Set after the message is added, so only the importance write below is checked against it.
      ASSERT_EQ(S_OK, setLong(folder.get(), NamedPropTag(folder.get(), K_ACCESS, PT_LONG), c.folderAccess));
    }
    ComPtr<IMessage> message = OpenId<IMessage>(id);
    ASSERT_TRUE(message);
    SPropValue importance{};
    importance.ulPropTag = PR_IMPORTANCE;
    importance.Value.l = 2;
    EXPECT_EQ(message->SetProps(1, &importance, nullptr), c.write);
    // A -1 row leaves both access properties unchecked, whatever the store reports.
    if (c.access >= 0) {
      EXPECT_EQ(getLong(message.get(), PR_ACCESS), c.access);
      EXPECT_EQ(getLong(message.get(), PR_ACCESS_LEVEL), c.level);
    }
  }
}

}  // namespace

namespace {

// What a table notification brought: the event and the row's values by tag.
struct TableEvent {
  // ulTableEvent from the notification, such as TABLE_ROW_ADDED or TABLE_ROW_DELETED.
  ULONG event;
  // Number of columns in the row, counting values of every type, even those not kept in the maps
  // below.
  ULONG values;
  std::map<ULONG, std::string> binaries;
  std::map<ULONG, LONG> longs;
};

// Collects table notifications through an advise sink. Callback appends and Take drains under mu_,
// so the test can poll while notifications arrive.
class TableEvents {
 public:
  // Passes this as the sink's context, so the object has to outlive the sink or be dropped first.
  TableEvents() { EXPECT_EQ(S_OK, HrAllocAdviseSink(&TableEvents::Callback, this, sink_.Out())); }
  IMAPIAdviseSink* sink() const { return sink_.get(); }
  // Lets go of the client's sink: later notifications must not reach this object.
  void Drop() { sink_.Reset(); }
  // Hands over everything seen so far and leaves the list empty, so each event is returned once.
  std::vector<TableEvent> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }

 private:
  // Keeps only fnevTableModified notifications, and of each row only the binary and long values,
  // keyed by tag.
  static LONG Callback(LPVOID context, ULONG count, LPNOTIFICATION notes) {
    auto* self = static_cast<TableEvents*>(context);
    std::lock_guard lock(self->mu_);
    for (ULONG i = 0; i < count; ++i) {
      if (notes[i].ulEventType != fnevTableModified) continue;
      const TABLE_NOTIFICATION& tab = notes[i].info.tab;
      TableEvent e{tab.ulTableEvent, tab.row.cValues, {}, {}};
      for (ULONG v = 0; v < tab.row.cValues; ++v) {
        const SPropValue& value = tab.row.lpProps[v];
        if (PROP_TYPE(value.ulPropTag) == PT_BINARY) e.binaries[value.ulPropTag] = pst_test::bin(value);
        if (PROP_TYPE(value.ulPropTag) == PT_LONG) e.longs[value.ulPropTag] = value.Value.l;
      }
      self->events_.push_back(std::move(e));
    }
    return 0;
  }
  std::mutex mu_;
  std::vector<TableEvent> events_;
  ComPtr<IMAPIAdviseSink> sink_;
};

TEST_F(StoreObjectsTest, AContentsTableTellsTheClientOfItsMessagesInTheProvidersTerms) {
  ComPtr<IMAPIFolder> box = Mkdir(ipm.get(), "Box");
  ComPtr<IMAPITable> table;
  ASSERT_EQ(S_OK, box->GetContentsTable(0, table.Out()));
  // Three client columns; the notification's row is expected to carry exactly these.
  SizedSPropTagArray(3, columns) = {3, {PR_ENTRYID, PR_SUBJECT_A, PR_MESSAGE_FLAGS}};
  ASSERT_EQ(S_OK, table->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), 0));
  TableEvents events;
  ULONG connection = 0;
  ASSERT_EQ(S_OK, table->Advise(fnevTableModified, events.sink(), &connection));

  // A message whose client flags differ from the local store's own.
  ComPtr<IMessage> message;
  ASSERT_EQ(S_OK, box->CreateMessage(nullptr, 0, message.Out()));
  ASSERT_EQ(S_OK, setString(message.get(), PR_SUBJECT_A, "hello"));
  // Only the store's own flags property is set to read; PR_MESSAGE_FLAGS in the table is then
  // expected to show MSGFLAG_READ.
  ASSERT_EQ(S_OK, setLong(message.get(), PR_IMAPSTORE_MESSAGE_FLAGS, MSGFLAG_READ));
  ASSERT_EQ(S_OK, message->SaveChanges(KEEP_OPEN_READWRITE));
  std::string id = getBinary(message.get(), PR_ENTRYID);
  message.Reset();

  // The row is added (and modified again as the save goes on its way to the server).
  std::vector<TableEvent> seen;
  // Adds each drained batch to seen, since Take empties the list and modified events may come
  // before the added one.
  ASSERT_TRUE(WaitFor([&] {
    for (auto& e : events.Take()) seen.push_back(std::move(e));
    return std::any_of(seen.begin(), seen.end(), [](const TableEvent& e) { return e.event == TABLE_ROW_ADDED; });
  }));
  const TableEvent& added =
      *std::find_if(seen.begin(), seen.end(), [](const TableEvent& e) { return e.event == TABLE_ROW_ADDED; });
  EXPECT_EQ(added.values, 3u) << "the row holds the client's columns only";
  EXPECT_EQ(added.binaries.at(PR_ENTRYID), id) << "the entry ID in the provider's form";
  EXPECT_EQ(added.longs.at(PR_MESSAGE_FLAGS), MSGFLAG_READ);
  // The entry ID from the notification opens the message, which shows it is in the provider's
  // form.
  EXPECT_TRUE(OpenId<IMessage>(added.binaries.at(PR_ENTRYID)));

  // Rows read afterwards agree with the notification.
  LPSRowSet rows = nullptr;
  ASSERT_EQ(S_OK, table->SeekRow(BOOKMARK_BEGINNING, 0, nullptr));
  ASSERT_EQ(S_OK, table->QueryRows(10, 0, &rows));
  ASSERT_EQ(rows->cRows, 1u);
  EXPECT_EQ(pst_test::bin(rows->aRow[0].lpProps[0]), id);
  // Index 2 is PR_MESSAGE_FLAGS, by the SetColumns order.
  EXPECT_EQ(rows->aRow[0].lpProps[2].Value.l, MSGFLAG_READ);
  FreeProws(rows);

  SBinary one = sbin(id);
  ENTRYLIST list{1, &one};
  // A local-only deletion, so the row removal comes from the store alone.
  ASSERT_EQ(S_OK, box->DeleteMessages(&list, 0, nullptr, IMAPSTORE_LOCAL_ONLY));
  seen.clear();
  ASSERT_TRUE(WaitFor([&] {
    for (auto& e : events.Take()) seen.push_back(std::move(e));
    return !seen.empty();
  }));
  // The last event seen is the deletion.
  EXPECT_EQ(seen.back().event, TABLE_ROW_DELETED);

  // The client lets go of the table without Unadvise, then of its sink: a later change in the
  // folder reaches neither.
  table.Reset();
  events.Drop();
  AddMessage(box.get(), "after");
  EXPECT_TRUE(events.Take().empty());
}

TEST_F(StoreObjectsTest, ASubmittedMessageWaitsInTheOutgoingQueueAndOneWithoutRecipientsIsRefused) {
  ComPtr<IMAPIFolder> outbox = OpenStoreFolder(PR_IPM_OUTBOX_ENTRYID);
  // Builds an unsent draft in the outbox, optionally with one SMTP recipient of type MAPI_TO
  // described by four properties.
  auto draft = [&](const std::string& subject, bool withRecipient) {
    ComPtr<IMessage> m;
    EXPECT_EQ(S_OK, outbox->CreateMessage(nullptr, 0, m.Out()));
    EXPECT_EQ(S_OK, setString(m.get(), PR_SUBJECT_A, subject));
    EXPECT_EQ(S_OK, setLong(m.get(), PR_MESSAGE_FLAGS, MSGFLAG_UNSENT));
    if (withRecipient) {
      SPropValue props[4]{};
      props[0].ulPropTag = PR_DISPLAY_NAME_A;
      props[0].Value.lpszA = const_cast<char*>("Bob");
      props[1].ulPropTag = PR_EMAIL_ADDRESS_A;
      props[1].Value.lpszA = const_cast<char*>("bob@example.org");
      props[2].ulPropTag = PR_ADDRTYPE_A;
      props[2].Value.lpszA = const_cast<char*>("SMTP");
      props[3].ulPropTag = PR_RECIPIENT_TYPE;
      props[3].Value.l = MAPI_TO;
      // One address entry holding the four properties above.
      ADRLIST list{1, {{0, 4, props}}};
      EXPECT_EQ(S_OK, m->ModifyRecipients(MODRECIP_ADD, &list));
    }
    return m;
  };

  ComPtr<IMessage> ready = draft("ready", true);
  ASSERT_EQ(S_OK, ready->SubmitMessage(0));
  // Submission replaces MSGFLAG_UNSENT with MSGFLAG_READ plus MSGFLAG_SUBMIT.
  EXPECT_EQ(getLong(ready.get(), PR_MESSAGE_FLAGS), MSGFLAG_READ | MSGFLAG_SUBMIT);
  EXPECT_EQ(getLong(ready.get(), PR_SUBMIT_FLAGS), 0);
  EXPECT_EQ(getLong(ready.get(), PR_SPOOLER_STATUS), 0);
  // -7 is the value used when the property is missing, so this checks that
  // PR_IMAPSTORE_NOT_ON_SERVER is absent.
  EXPECT_EQ(getLong(ready.get(), PR_IMAPSTORE_NOT_ON_SERVER, -7), -7);
  EXPECT_FALSE(getBinary(ready.get(), PR_SENTMAIL_ENTRYID).empty());
  MapiBuf<SPropValue> submitted;
  ASSERT_EQ(S_OK, HrGetOneProp(ready.get(), PR_CLIENT_SUBMIT_TIME, &submitted.p));
  std::string readyId = getBinary(ready.get(), PR_ENTRYID);

  ComPtr<IMessage> lost = draft("no one", false);
  // Refused with MAPI_E_NO_RECIPIENTS; the flags and the missing submit time below show nothing
  // was half done.
  EXPECT_EQ(MAPI_E_NO_RECIPIENTS, lost->SubmitMessage(0));
  EXPECT_EQ(getLong(lost.get(), PR_MESSAGE_FLAGS), MSGFLAG_UNSENT) << "not submitted, nothing half done";
  MapiBuf<SPropValue> none;
  EXPECT_NE(S_OK, HrGetOneProp(lost.get(), PR_CLIENT_SUBMIT_TIME, &none.p));
  // Saved, so it stays in the outbox as an unsubmitted message for the queue check below.
  ASSERT_EQ(S_OK, lost->SaveChanges(KEEP_OPEN_READWRITE));

  // The spooler's view: the submitted message with its flags and submission time.
  ComPtr<IMAPITable> queued;
  ASSERT_EQ(S_OK, logon.store->GetOutgoingQueue(0, queued.Out()));
  SizedSPropTagArray(3, columns) = {3, {PR_ENTRYID, PR_MESSAGE_FLAGS, PR_CLIENT_SUBMIT_TIME}};
  LPSRowSet rows = nullptr;
  ASSERT_EQ(S_OK, HrQueryAllRows(queued.get(), reinterpret_cast<LPSPropTagArray>(&columns), nullptr, nullptr, 0,
                                 &rows));
  int found = 0;
  for (ULONG r = 0; r < rows->cRows; ++r) {
    const SRow& row = rows->aRow[r];
    if (pst_test::bin(row.lpProps[0]) != readyId) {
      // Any other row may be listed but must not have MSGFLAG_SUBMIT set.
      EXPECT_FALSE(row.lpProps[1].Value.l & MSGFLAG_SUBMIT) << "only the submitted message is marked";
      continue;
    }
    ++found;
    EXPECT_EQ(row.lpProps[1].Value.l, MSGFLAG_READ | MSGFLAG_SUBMIT);
    EXPECT_EQ(row.lpProps[2].ulPropTag, PR_CLIENT_SUBMIT_TIME);
  }
  FreeProws(rows);
  // The submitted message appears exactly once in the outgoing queue.
  EXPECT_EQ(found, 1);
}

// How a save reaches the server: the appends of the folder, at each step of the client's work.
struct SaveCase {
  const char* what;
  ULONG createFlags;          // MAPI_ASSOCIATED for a hidden message
  std::vector<ULONG> saves;   // SaveChanges flags in turn
  bool deleteBeforeRelease;   // the client deletes it through the folder while still holding it
  // One count after each save plus a final count after the release, so it has one more entry than
  // saves.
  std::vector<int> appends;   // appends counted after each save, then after the release
};

TEST_F(StoreObjectsTest, ASaveIsHandedToTheServerOnceAtTheRightMoment) {
  ComPtr<IMAPIFolder> drafts = Mkdir(ipm.get(), "Saves");
  // For example, "kept for writing, then closed": KEEP_OPEN_READWRITE sends nothing (0), the final
  // save with 0 sends the append (1), and the release adds none (1).
  const SaveCase cases[] = {
      {"kept read-only", 0, {KEEP_OPEN_READONLY}, false, {1, 1}},
      {"kept for writing: at the release", 0, {KEEP_OPEN_READWRITE}, false, {0, 1}},
      {"kept for writing, then closed", 0, {KEEP_OPEN_READWRITE, 0}, false, {0, 1, 1}},
      {"saved twice for writing", 0, {KEEP_OPEN_READWRITE, KEEP_OPEN_READWRITE}, false, {0, 0, 1}},
      {"local only", 0, {KEEP_OPEN_READONLY | IMAPSTORE_LOCAL_ONLY}, false, {0, 0}},
      {"local only, kept for writing", 0, {KEEP_OPEN_READWRITE | IMAPSTORE_LOCAL_ONLY}, false, {0, 0}},
      {"associated", MAPI_ASSOCIATED, {KEEP_OPEN_READONLY}, false, {0, 0}},
      {"associated, kept for writing", MAPI_ASSOCIATED, {KEEP_OPEN_READWRITE}, false, {0, 0}},
      {"deleted before the release", 0, {KEEP_OPEN_READWRITE}, true, {0, 0}},
  };
  for (const SaveCase& c : cases) {
    SCOPED_TRACE(c.what);
    queue->Clear();
    auto appends = [&] {
      int n = 0;
      // rfind from position 0 tests for the prefix, counting only Append commands for this folder.
      for (const std::string& text : queue->Texts()) n += text.rfind("Append|INBOX.Saves|", 0) == 0;
      return n;
    };
    std::vector<int> seen;
    ComPtr<IMessage> m;
    ASSERT_EQ(S_OK, drafts->CreateMessage(nullptr, c.createFlags, m.Out()));
    ASSERT_EQ(S_OK, setString(m.get(), PR_SUBJECT_A, c.what));
    for (ULONG flags : c.saves) {
      ASSERT_EQ(S_OK, m->SaveChanges(flags));
      seen.push_back(appends());
    }
    // Deleting the message while still holding it means its release sends no append, as the {0, 0}
    // row expects.
    if (c.deleteBeforeRelease) {
      std::string id = getBinary(m.get(), PR_ENTRYID);
      SBinary one = sbin(id);
      ENTRYLIST list{1, &one};
      ASSERT_EQ(S_OK, drafts->DeleteMessages(&list, 0, nullptr, 0));
    }
    // The release is itself a step in the case: a save kept open for writing is appended here.
    m.Reset();
    seen.push_back(appends());
    EXPECT_EQ(seen, c.appends);
  }
}

TEST_F(StoreObjectsTest, AMovedFolderTakesItsRightsAlongAndACopyIntoALocalFolderStaysLocal) {
  std::string alphaId;
  ComPtr<IMAPIFolder> beta = Mkdir(ipm.get(), "Beta");
  {
    ComPtr<IMAPIFolder> alpha = Mkdir(ipm.get(), "Alpha");
    Mkdir(alpha.get(), "Kid");
    alphaId = getBinary(alpha.get(), PR_ENTRYID);
  }
  // Two rights entries, alice and bob, each becoming its own SetACL on the moved folder.
  OutputEntry rights;
  rights.token = 1;  // what the recording queue program hands out for GetACL
  rights.command = DX_OUT_ACLS;
  rights.value = "alice\r\nlrswipkxtecda\r\nbob\r\nlrs\r\n";
  queue->QueueOutput(rights);
  queue->Clear();

  ASSERT_EQ(S_OK, ipm->CopyFolder(static_cast<ULONG>(alphaId.size()), reinterpret_cast<LPENTRYID>(alphaId.data()),
                                  nullptr, beta.get(), const_cast<char*>("Alpha"), 0, nullptr, FOLDER_MOVE));
  Lines commands = Commands();
  ASSERT_FALSE(commands.empty());
  // The source's rights are asked for before any other command of the move.
  EXPECT_EQ(commands.front(), "GetACL|INBOX.Alpha");
  // Index of a command, or commands.size() when it is missing, so the EXPECT_LT below checks
  // presence.
  auto at = [&](const std::string& c) { return std::find(commands.begin(), commands.end(), c) - commands.begin(); };
  for (const char* c : {"CreateFolder|INBOX.Beta.Alpha", "Subscribe|INBOX.Beta.Alpha", "CreateFolder|INBOX.Beta.Alpha.Kid",
                        "DeleteFolder|INBOX.Alpha.Kid", "DeleteFolder|INBOX.Alpha",
                        "SetACL|INBOX.Beta.Alpha|alice|lrswipkxtecda|0", "SetACL|INBOX.Beta.Alpha|bob|lrs|0"})
    EXPECT_LT(at(c), static_cast<long>(commands.size())) << c;
  // The child is copied before the source child is deleted, and the child's deletion comes before
  // its parent's.
  EXPECT_LT(at("CreateFolder|INBOX.Beta.Alpha.Kid"), at("DeleteFolder|INBOX.Alpha.Kid"));
  EXPECT_LT(at("DeleteFolder|INBOX.Alpha.Kid"), at("DeleteFolder|INBOX.Alpha"));

  // Beta into the Alpha it now holds: refused before anything is copied.
  ComPtr<IMAPITable> below;
  ASSERT_EQ(S_OK, beta->GetHierarchyTable(0, below.Out()));
  SizedSPropTagArray(1, idColumn) = {1, {PR_ENTRYID}};
  LPSRowSet movedRows = nullptr;
  ASSERT_EQ(S_OK, HrQueryAllRows(below.get(), reinterpret_cast<LPSPropTagArray>(&idColumn), nullptr, nullptr, 0,
                                 &movedRows));
  // The moved Alpha is Beta's only child, opened by the entry ID its row gives.
  ASSERT_EQ(movedRows->cRows, 1u);
  ComPtr<IMAPIFolder> moved = OpenId<IMAPIFolder>(pst_test::bin(movedRows->aRow[0].lpProps[0]));
  FreeProws(movedRows);
  EXPECT_EQ(getString(moved.get(), PR_DISPLAY_NAME_A), "Alpha");
  std::string betaId = getBinary(beta.get(), PR_ENTRYID);
  queue->QueueOutput(rights);
  // Copying Beta into Alpha, which now sits under Beta, would place a folder inside itself and is
  // refused with MAPI_E_FOLDER_CYCLE.
  EXPECT_EQ(MAPI_E_FOLDER_CYCLE,
            ipm->CopyFolder(static_cast<ULONG>(betaId.size()), reinterpret_cast<LPENTRYID>(betaId.data()), nullptr,
                            moved.get(), const_cast<char*>("Beta"), 0, nullptr, 0));

  // A copy into a folder kept locally: nothing is created on the server, and the copy holds
  // no state of the server's; the rights are asked for and never come, which ends the wait.
  ComPtr<IMAPIFolder> attic = Mkdir(ipm.get(), "Attic", IMAPSTORE_LOCAL_ONLY);
  std::string gammaId;
  {
    ComPtr<IMAPIFolder> gamma = Mkdir(ipm.get(), "Gamma");
    // UID 9 puts a server-held message in the source, so the test can check that the copy keeps
    // the message.
    AddMessage(gamma.get(), "kept", 9);
    gammaId = getBinary(gamma.get(), PR_ENTRYID);
  }
  queue->Clear();
  ASSERT_EQ(S_OK, ipm->CopyFolder(static_cast<ULONG>(gammaId.size()), reinterpret_cast<LPENTRYID>(gammaId.data()),
                                  nullptr, attic.get(), const_cast<char*>("Gamma"), 0, nullptr, 0));
  Lines changes;  // reading the source asks for its synchronisation; nothing else may go out
  for (const std::string& c : Commands())
    if (c.rfind("SyncInFolder|", 0) != 0) changes.push_back(c);
  // Only the rights request goes out; no CreateFolder, Subscribe or SetACL follows for the local
  // target.
  EXPECT_EQ(changes, (Lines{"GetACL|INBOX.Gamma"}));
  ComPtr<IMAPITable> atticChildren;
  ASSERT_EQ(S_OK, attic->GetHierarchyTable(0, atticChildren.Out()));
  LPSRowSet copies = nullptr;
  ASSERT_EQ(S_OK, HrQueryAllRows(atticChildren.get(), reinterpret_cast<LPSPropTagArray>(&idColumn), nullptr, nullptr,
                                 0, &copies));
  ASSERT_EQ(copies->cRows, 1u);
  ComPtr<IMAPIFolder> copy = OpenId<IMAPIFolder>(pst_test::bin(copies->aRow[0].lpProps[0]));
  FreeProws(copies);
  // -7 when absent: the copy has no subscription state of the server's.
  EXPECT_EQ(getLong(copy.get(), NamedPropTag(copy.get(), K_IMAP_SUBSCRIBED, PT_LONG), -7), -7);
  EXPECT_EQ(Subjects(copy.get()), (std::vector<std::string>{"kept"}));
}

TEST_F(StoreObjectsTest, EmptyingAFolderDeletesItsAndItsSubfoldersMessagesOnTheServerToo) {
  ComPtr<IMAPIFolder> full = Mkdir(ipm.get(), "Full");
  ComPtr<IMAPIFolder> sub = Mkdir(full.get(), "Sub");
  AddMessage(full.get(), "a", 7);
  AddMessage(sub.get(), "b", 8);
  ComPtr<IMessage> hidden;
  // A hidden associated message; EmptyFolder called with 0 leaves it, as the count of 1 below
  // shows.
  ASSERT_EQ(S_OK, full->CreateMessage(nullptr, MAPI_ASSOCIATED, hidden.Out()));
  ASSERT_EQ(S_OK, hidden->SaveChanges(0));
  hidden.Reset();
  queue->Clear();

  ASSERT_EQ(S_OK, full->EmptyFolder(0, nullptr, 0));
  Lines deletions;
  for (const std::string& c : Commands())
    if (c.rfind("DeleteUids|", 0) == 0) deletions.push_back(c);
  // One DeleteUids per server message, the folder's own before its subfolder's, each with its own
  // path and UID.
  EXPECT_EQ(deletions, (Lines{"DeleteUids|INBOX.Full|7|9", "DeleteUids|INBOX.Full.Sub|8|9"}));
  EXPECT_TRUE(Subjects(full.get()).empty());
  EXPECT_TRUE(Subjects(sub.get()).empty());
  ComPtr<IMAPITable> associated;
  ASSERT_EQ(S_OK, full->GetContentsTable(MAPI_ASSOCIATED, associated.Out()));
  EXPECT_EQ(pst_test::rowCount(associated.get()), 1u);

  // Opened for reading only: the store's refusal reaches the client, and the message stays.
  AddMessage(sub.get(), "kept");
  // Opened with flags 0, so this folder object gives read-only access and EmptyFolder is refused
  // with MAPI_E_NO_ACCESS.
  ComPtr<IMAPIFolder> readOnly = OpenId<IMAPIFolder>(getBinary(sub.get(), PR_ENTRYID), 0);
  EXPECT_EQ(MAPI_E_NO_ACCESS, readOnly->EmptyFolder(0, nullptr, 0));
  EXPECT_EQ(Subjects(sub.get()), (std::vector<std::string>{"kept"}));
}

}  // namespace
