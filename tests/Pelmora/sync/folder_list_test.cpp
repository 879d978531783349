// The folder-list synchronisation over a real local store, with the server's folder lists given
// by the test: which server folders get local folders, which new ones are subscribed, which local
// folders go and which must stay, the lists that change nothing, the default folder kinds, and
// the labels of other users' folders.
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <set>

#include "Pelmora/res/PelmoraStrings.h"
#include "Pelmora/sync/SyncTestSupport.h"
#include "queue/contract/FolderNames.h"

namespace {

using namespace sync_test;

// A <folder> of the list with its attributes and the folders below it.
std::string F(const std::string& name, const std::string& attributes, const std::string& inner = "") {
  return "<folder " + attributes + "><name>" + name + "</name>" + inner + "</folder>";
}
std::string List(const std::string& folders) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<FolderList version=\"1.0\">" + folders + "</FolderList>";
}
const std::string kSubscribed = "selectable=\"yes\" subscribed=\"yes\"";
const std::string kUnsubscribed = "selectable=\"yes\" subscribed=\"no\"";
const std::string kNoSelect = "children=\"yes\" subscribed=\"no\"";
const std::string kInbox = "selectable=\"yes\" children=\"yes\" subscribed=\"yes\"";

class FolderListSyncTest : public SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    setenv("ARVOLIN_LANGID", "0x0409", 1);
  }
  void TearDown() override {
    unsetenv("ARVOLIN_LANGID");
    SyncTest::TearDown();
  }

  HRESULT Sync(const std::vector<std::string>& lists, bool deleteMissing = true, bool subscribeNew = true) {
    host.queue->folderLists = lists;
    host.queue->folderListCalls = 0;
    return engine->SyncFolderList(deleteMissing, subscribeNew, true);
  }
  ComPtr<IMAPIFolder> Find(const std::string& imapName) {
    ComPtr<IMAPIFolder> f;
    if (FAILED(engine->FindFolderByImapName(imapName, f.Out(), true))) return {};
    return f;
  }
  // Every local folder below the IPM subtree as its display-name path.
  std::set<std::string> Tree() {
    std::set<std::string> out;
    Walk(Root().get(), "", out);
    return out;
  }
  void Walk(IMAPIFolder* folder, const std::string& path, std::set<std::string>& out) {
    CMapiRowSet rows;
    IMAPIFolderPtr(folder).HierarchyRows(rows, {PR_DISPLAY_NAME_W, PR_ENTRYID});
    for (ULONG r = 0; r < rows.Count(); ++r) {
      const std::string name = path + rows.GetCell(r, 0).Utf8();
      out.insert(name);
      CMapiBuffer id = rows.GetCell(r, 1);
      ULONG type = 0;
      ComPtr<IMAPIFolder> sub;
      ASSERT_EQ(host.store->OpenEntry(id->Value.bin.cb, reinterpret_cast<LPENTRYID>(id->Value.bin.lpb), nullptr,
                                      MAPI_BEST_ACCESS, &type, reinterpret_cast<LPUNKNOWN*>(sub.Out())),
                S_OK);
      Walk(sub.get(), name + "/", out);
    }
  }
  // A local folder that mirrors a server folder below INBOX.
  ComPtr<IMAPIFolder> Mirrored(IMAPIFolder* parent, const std::string& name) {
    auto f = Folder(parent, name, {{K_IMAP_SUBSCRIBED, 1}, {K_IMAP_FOLDER_PREFIXED, 1}});
    EXPECT_EQ(f->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    return f;
  }
  std::string LastList() { return IMsgStorePtr(host.store.get()).GetNamedStringPropNoThrow(K_LAST_SYNCXML); }
  std::vector<std::string> Subscribed() {
    std::vector<std::string> out;
    for (auto& c : Commands())
      if (c.rfind("SubscribeDirect ", 0) == 0) out.push_back(c.substr(16));
    return out;
  }
  static LONG Named(IMAPIFolder* f, LPCWSTR name) { return IMAPIFolderPtr(f).GetNamedLongProp(name, PT_LONG, -99); }
};

TEST_F(FolderListSyncTest, AFirstListMirrorsSubscribedSelectableFoldersWithTheirAncestorsAndIsKept) {
  const std::string list =
      List(F("INBOX", kInbox,
             F("INBOX/Projects", kSubscribed + " type=\"IPF.Task\"") + F("INBOX/Unread", kUnsubscribed) +
                 F("INBOX/Only", kNoSelect, F("INBOX/Only/Deep", kSubscribed))) +
           F("user", kNoSelect,
             F("user/jane", kNoSelect, F("user/jane/Calendar", kSubscribed + " type=\"IPF.Appointment\"") +
                                           F("user/jane/Mail", kUnsubscribed))) +
           "<folder " + kSubscribed + "><folder " + kSubscribed + "><name>INBOX/Orphan</name></folder></folder>" +
           F("Archive", kSubscribed));
  ASSERT_EQ(Sync({list}), S_OK);

  std::set<std::string> tree = Tree();
  for (const char* present : {"Projects", "Only", "Only/Deep", "Archive", "Shared Folders", "Shared Folders/jane",
                              "Shared Folders/jane/Calendar (jane)"})
    EXPECT_TRUE(tree.count(present)) << present;
  for (const char* absent : {"Unread", "Orphan", "user", "Shared Folders/jane/Mail"}) EXPECT_FALSE(tree.count(absent)) << absent;

  auto projects = Find("INBOX/Projects"), only = Find("INBOX/Only"), calendar = Find("user/jane/Calendar");
  ASSERT_TRUE(projects && only && calendar);
  EXPECT_EQ(Named(projects.get(), K_IMAP_FOLDER_PREFIXED), 1);
  EXPECT_EQ(pst_test::getString(projects.get(), PR_CONTAINER_CLASS), "IPF.Task");
  EXPECT_EQ(Named(projects.get(), K_SHOW_USER), -99) << "no owner label inside INBOX";
  EXPECT_EQ(Named(only.get(), K_FOLDER_NOSELECT), 1);
  EXPECT_EQ(engine->GetImapFolderName(calendar.get()), "user/jane/Calendar") << "the label stays local";
  EXPECT_TRUE(Subscribed().empty()) << "a first run subscribes nothing";
  EXPECT_EQ(LastList(), list);
}

TEST_F(FolderListSyncTest, AFolderNewOnTheServerIsSubscribedOnceAndOneTheUserUnsubscribedStaysSo) {
  const std::string before = List(F("INBOX", kInbox, F("INBOX/Dropped", kUnsubscribed)));
  ASSERT_EQ(Sync({before}), S_OK);
  const std::string added = List(F("INBOX", kInbox, F("INBOX/Dropped", kUnsubscribed) + F("INBOX/New", kUnsubscribed)));
  const std::string after = List(F("INBOX", kInbox, F("INBOX/Dropped", kUnsubscribed) + F("INBOX/New", kSubscribed)));
  ASSERT_EQ(Sync({added, after}), S_OK);
  EXPECT_EQ(Subscribed(), std::vector<std::string>{"INBOX/New"});
  EXPECT_EQ(host.queue->folderListCalls, 2) << "the run starts over once with the list asked for again";
  EXPECT_TRUE(Find("INBOX/New"));
  EXPECT_FALSE(Find("INBOX/Dropped"));
  EXPECT_EQ(LastList(), after);

  // Without subscribing new folders (the add-in's run) nothing is subscribed, but the list is kept.
  host.queue->Clear();
  ASSERT_EQ(Sync({added}, true, false), S_OK);
  EXPECT_TRUE(Subscribed().empty());
  EXPECT_EQ(LastList(), added);
}

// A server name in any script has a local folder of its own name; only a name that the local
// store cannot keep beside another one's (it tells sibling names apart without regard to the
// case of Latin letters) has none, and then stands for no other folder.
TEST_F(FolderListSyncTest, AServerNameInAnyScriptHasAFolderOfItsOwnUnlessTheStoreCannotKeepIt) {
  // A lossy conversion would make "€" and "Проекты" the "?" and "???????" of other names.
  auto question = Mirrored(nullptr, "?");
  const std::string list = List(F(
      "INBOX", kInbox,
      F("INBOX/€", kSubscribed, F("INBOX/€/Sub", kSubscribed)) + F("INBOX/Проекты", kSubscribed) +
          F("INBOX/Контакт", kSubscribed) + F("INBOX/日本 🎉", kSubscribed) + F("INBOX/Café", kSubscribed) +
          F("INBOX/Projekte", kSubscribed + " type=\"IPF.Task\"") +
          F("INBOX/projekte", kSubscribed + " type=\"IPF.Contact\"", F("INBOX/projekte/Unter", kSubscribed))));
  ASSERT_EQ(Sync({list}), S_OK);
  std::set<std::string> tree = Tree();
  for (const char* present : {"€", "€/Sub", "Проекты", "Контакт", "日本 🎉", "Café", "Projekte"})
    EXPECT_TRUE(tree.count(present)) << present;
  for (const char* absent : {"?", "projekte"}) EXPECT_FALSE(tree.count(absent)) << absent;
  for (const char* name : {"INBOX/Проекты", "INBOX/Контакт", "INBOX/日本 🎉", "INBOX/€/Sub"}) {
    ComPtr<IMAPIFolder> found = Find(QueueFolderName(name));
    ASSERT_TRUE(found) << name;
    EXPECT_EQ(FolderNameUtf8(engine->GetImapFolderName(found.get())), name);
  }
  EXPECT_FALSE(Find("INBOX/projekte")) << "the folder of another name does not stand for it";
  EXPECT_EQ(pst_test::getString(Find("INBOX/Projekte").get(), PR_CONTAINER_CLASS), "IPF.Task")
      << "nor takes its settings";
  // Names of the ANSI code page are kept as 8-bit names always were.
  CMapiBuffer held;
  ASSERT_EQ(HrGetOneProp(Find("INBOX/Caf\xE9").get(), PROP_TAG(PT_UNSPECIFIED, PROP_ID(PR_DISPLAY_NAME)),
                         held.OutProp()),
            S_OK);
  EXPECT_EQ(held.type(), static_cast<ULONG>(PT_STRING8));

  // The next run keeps them all.
  ASSERT_EQ(Sync({list}), S_OK);
  EXPECT_EQ(Tree(), tree);
}

// The local folders of a run whose list no longer has them, and which of them must stay.
TEST_F(FolderListSyncTest, MissingFoldersGoUnlessTheirTreeMayStillHoldThePersonsWork) {
  struct Local {
    const char* name;
    bool kept;
  };
  auto gone = Mirrored(nullptr, "Gone");
  auto goneMail = Mirrored(nullptr, "GoneWithMail");
  Message(goneMail.get(), 7);
  auto parent = Mirrored(nullptr, "Parent");
  Mirrored(parent.get(), "Child");
  auto offline = Mirrored(nullptr, "Offline");
  pst_test::setLong(offline.get(), PR_IMAPSTORE_OFFLINE, 1);
  auto queued = Mirrored(nullptr, "Queued");  // made here, its CREATE not answered yet
  IMAPIFolderPtr(queued.get()).SetNamedProp(K_UIDVALIDITY, PT_LONG, -1);
  auto queuedSeen = Mirrored(nullptr, "QueuedSeen");  // the same, but the server listed it before
  IMAPIFolderPtr(queuedSeen.get()).SetNamedProp(K_UIDVALIDITY, PT_LONG, -1);
  auto unsent = Mirrored(nullptr, "Unsent");
  Message(unsent.get(), 3);
  Message(unsent.get());
  auto holder = Mirrored(nullptr, "Holder");
  auto unsentChild = Mirrored(holder.get(), "Inner");
  Message(unsentChild.get());
  auto withLocal = Mirrored(nullptr, "WithLocal");
  Folder(withLocal.get(), "Mine");
  auto pending = Mirrored(nullptr, "Pending");
  engine->MarkFolderPending("INBOX/Pending");
  Folder(nullptr, "LocalOnly");
  Mirrored(nullptr, "Stays");
  for (auto* f : {offline.get(), queued.get(), queuedSeen.get()}) ASSERT_EQ(f->SaveChanges(KEEP_OPEN_READWRITE), S_OK);

  const std::string previous =
      List(F("INBOX", kInbox,
             F("INBOX/Gone", kSubscribed) + F("INBOX/QueuedSeen", kSubscribed) + F("INBOX/Stays", kSubscribed)));
  IMsgStorePtr(host.store.get()).SetNamedProp(K_LAST_SYNCXML, PT_STRING8, previous.c_str());
  const std::string now = List(F("INBOX", kInbox, F("INBOX/Stays", kSubscribed)));

  ASSERT_EQ(Sync({now}, false), S_OK);
  EXPECT_TRUE(Tree().count("Gone")) << "without delete missing nothing goes";

  IMsgStorePtr(host.store.get()).SetNamedProp(K_LAST_SYNCXML, PT_STRING8, previous.c_str());
  ASSERT_EQ(Sync({now}), S_OK);
  const Local expected[] = {
      {"Gone", false},     {"GoneWithMail", false}, {"Parent", false},    {"Parent/Child", false},
      {"QueuedSeen", false}, {"Offline", true},     {"Queued", true},     {"Unsent", true},
      {"Holder", true},    {"Holder/Inner", true},  {"WithLocal", true},  {"WithLocal/Mine", true},
      {"Pending", true},   {"LocalOnly", true},     {"Stays", true},
  };
  std::set<std::string> tree = Tree();
  for (const Local& l : expected) EXPECT_EQ(tree.count(l.name) == 1, l.kept) << l.name;
}

// A folder put offline because the server no longer had it comes back once the server lists it
// again; one offline for another reason (refused, or the person's choice) stays so, as does one
// still missing. Back, it keeps what was made in it meanwhile, which never went to the server,
// marked to go up into the server's folder; the copies of the old server folder's messages go,
// and the folder learns its UIDVALIDITY anew.
TEST_F(FolderListSyncTest, AFolderOfflineBecauseTheServerLackedItComesBackOnceListedAgain) {
  struct Case {
    const char* name;
    LONG offline;
    bool unsent, listed;
    LONG after;
  };
  const Case cases[] = {
      {"Missing", IMAPSTORE_OFFLINE_FOLDER_MISSING, false, true, 0},
      {"MissingWithWork", IMAPSTORE_OFFLINE_FOLDER_MISSING, true, true, 0},
      {"StillMissing", IMAPSTORE_OFFLINE_FOLDER_MISSING, true, false, IMAPSTORE_OFFLINE_FOLDER_MISSING},
      {"Refused", 1, true, true, 1},
  };
  std::string listed;
  for (const Case& c : cases) {
    auto f = Mirrored(nullptr, c.name);
    IMAPIFolderPtr(f.get()).SetNamedProp(K_UIDVALIDITY, PT_LONG, 77);
    Message(f.get(), 4);
    if (c.unsent) Message(f.get());
    ASSERT_EQ(pst_test::setLong(f.get(), PR_IMAPSTORE_OFFLINE, c.offline), S_OK);
    ASSERT_EQ(f->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    if (c.listed) listed += F(std::string("INBOX/") + c.name, kSubscribed);
  }
  ASSERT_EQ(Sync({List(F("INBOX", kInbox, listed))}), S_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = Find(std::string("INBOX/") + c.name);
    ASSERT_TRUE(f);
    EXPECT_EQ(pst_test::getLong(f.get(), PR_IMAPSTORE_OFFLINE, 0), c.after);
    const bool back = c.after == 0;
    EXPECT_EQ(Named(f.get(), K_UIDVALIDITY), back ? -1 : 77);
    const ULONG uidTag = NamedPropTag(f.get(), KTAGUID, PT_LONG);
    ComPtr<IMAPITable> table;
    ASSERT_EQ(f->GetContentsTable(0, table.Out()), S_OK);
    CMapiRowSet rows(QueryAllRows(table.get(), {uidTag, PR_IMAPSTORE_UPLOAD_STATE}));
    std::multiset<std::string> held;
    for (ULONG r = 0; r < rows.Count(); ++r) {
      const bool copy = rows.GetCellType(r, 0) == PT_LONG;
      const bool waiting = rows.GetCellType(r, 1) == PT_LONG && (rows.GetCell(r, 1)->Value.l & UPLOAD_WAITING);
      held.insert(copy ? "copy" : waiting ? "unsent, going up" : "unsent");
    }
    std::multiset<std::string> expected;
    if (!back) expected.insert("copy");
    if (c.unsent) expected.insert(back ? "unsent, going up" : "unsent");
    EXPECT_EQ(held, expected);
  }
}

TEST_F(FolderListSyncTest, AListThatIsMissingBrokenOrWithoutInboxChangesNothing) {
  Mirrored(nullptr, "Gone");
  const std::string previous = List(F("INBOX", kInbox, F("INBOX/Gone", kSubscribed)));
  IMsgStorePtr(host.store.get()).SetNamedProp(K_LAST_SYNCXML, PT_STRING8, previous.c_str());
  const std::string answers[] = {
      "error",
      "",
      "<FolderList version=\"1.0\"><folder",
      // A server that failed half-way: its list lacks the account's INBOX.
      List(F("Archive", kSubscribed, F("Archive/New", kUnsubscribed))),
  };
  for (const std::string& answer : answers) {
    SCOPED_TRACE(answer);
    host.queue->Clear();
    EXPECT_TRUE(FAILED(Sync({answer})));
    std::set<std::string> tree = Tree();
    EXPECT_TRUE(tree.count("Gone"));
    EXPECT_FALSE(tree.count("Archive"));
    EXPECT_TRUE(Subscribed().empty());
    EXPECT_EQ(LastList(), previous);
  }
}

TEST_F(FolderListSyncTest, DefaultFolderKindsAreSentOnceAndAgainAfterAFailure) {
  IMsgStorePtr inner(host.store.get());
  host.queue->failWith = MAPI_E_NETWORK_ERROR;
  engine->SetDefaultAnnotations();
  EXPECT_EQ(inner.GetNamedLongProp(K_DEFAULT_ANNOTATION_SET, PT_LONG, 0), 0) << "a failure is tried again";

  host.queue->failWith = S_OK;
  engine->SetDefaultAnnotations();
  const std::vector<std::string> expected = {
      "SetFolderProp Inbox 1 IPF.Note.default",         "SetFolderProp Calendar 1 IPF.Appointment.default",
      "SetFolderProp Contacts 1 IPF.Contact.default",   "SetFolderProp Tasks 1 IPF.Task.default",
      "SetFolderProp Notes 1 IPF.StickyNote.default",
  };
  EXPECT_EQ(Commands(), expected);
  EXPECT_EQ(inner.GetNamedLongProp(K_DEFAULT_ANNOTATION_SET, PT_LONG, 0), 1);
  host.queue->Clear();
  engine->SetDefaultAnnotations();
  EXPECT_TRUE(Commands().empty());
}

TEST_F(FolderListSyncTest, DefaultFolderKindsAskedForFromTwoThreadsAtOnceAreSentOnce) {
  // The logon and the polling thread both ask; the second comes while the first is sending.
  std::thread second;
  std::atomic<bool> started{false};
  host.queue->beforeCall = [&](const std::string&) {
    if (started.exchange(true)) return;
    second = std::thread([&] { engine->SetDefaultAnnotations(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  };
  engine->SetDefaultAnnotations();
  second.join();
  host.queue->beforeCall = nullptr;
  EXPECT_EQ(host.queue->Count("SetFolderProp"), 5);
}

TEST_F(FolderListSyncTest, ADefaultFolderWithoutAServerNameIsPassedOver) {
  // The calendar's entry names the IPM subtree itself, whose IMAP name is empty.
  ComPtr<IMAPIFolder> rootFolder = Root();
  CMapiBinary subtree = IMAPIPropPtr(rootFolder.get()).GetBinaryProp(PR_ENTRYID);
  IMAPIFolderPtr storeRoot = IMsgStorePtr(host.store.get()).GetReceiveFolder("IPC");
  ASSERT_EQ(storeRoot.HrSetBinaryProp(PR_IPM_APPOINTMENT_ENTRYID, subtree.cb, subtree.lpb), S_OK);
  engine->SetDefaultAnnotations();
  EXPECT_EQ(host.queue->Count("SetFolderProp Calendar"), 0);
  EXPECT_EQ(host.queue->Count("SetFolderProp Contacts 1 IPF.Contact.default"), 1);
}

// ---- Labels of other users' folders --------------------------------------------------------

TEST_F(FolderListSyncTest, OwnersFoldersCarryTheOwnersLabelAsTheirShowUserAsks) {
  auto user = Folder(nullptr, "user");
  auto jane = Folder(user.get(), "jane");
  auto calendar = Folder(jane.get(), "Calendar", {{K_SHOW_USER, 1}});
  auto below = Folder(calendar.get(), "Week", {{K_SHOW_USER, 1}});
  auto plain = Folder(jane.get(), "Mail");
  auto wide = Folder(jane.get(), "Проекты 日本", {{K_SHOW_USER, 1}});

  for (int run = 0; run < 2; ++run) ASSERT_EQ(engine->LocalizeUserFolder(), S_OK);  // twice: one label
  EXPECT_EQ(IMAPIFolderPtr(wide.get()).GetTextUtf8NoThrow(PR_DISPLAY_NAME), "Проекты 日本 (jane)");
  EXPECT_EQ(FolderNameUtf8(engine->GetImapFolderName(wide.get())), "user/jane/Проекты 日本");
  EXPECT_TRUE(Find(QueueFolderName("user/jane/Проекты 日本")));
  EXPECT_EQ(pst_test::getString(user.get(), PR_DISPLAY_NAME), "Shared Folders");
  EXPECT_EQ(pst_test::getString(jane.get(), PR_DISPLAY_NAME), "jane");
  EXPECT_EQ(pst_test::getString(calendar.get(), PR_DISPLAY_NAME), "Calendar (jane)");
  EXPECT_EQ(IMAPIFolderPtr(calendar.get()).GetNamedStringPropNoThrow(K_USER_POSTFIX), " (jane)");
  EXPECT_EQ(pst_test::getString(below.get(), PR_DISPLAY_NAME), "Week (jane)");
  EXPECT_EQ(pst_test::getString(plain.get(), PR_DISPLAY_NAME), "Mail");
  EXPECT_EQ(Named(plain.get(), K_SHOW_USER), 0);
  EXPECT_EQ(engine->GetImapFolderName(below.get()), "user/jane/Calendar/Week");
  EXPECT_TRUE(Find("user/jane/Calendar/Week"));

  IMAPIFolderPtr(calendar.get()).SetNamedProp(K_SHOW_USER, PT_LONG, 0);
  ASSERT_EQ(engine->LocalizeUserFolder(), S_OK);
  EXPECT_EQ(pst_test::getString(calendar.get(), PR_DISPLAY_NAME), "Calendar");
  EXPECT_EQ(pst_test::getString(calendar.get(), PR_IMAPSTORE_ORIGINAL_NAME), "<missing>");
  EXPECT_EQ(IMAPIFolderPtr(calendar.get()).GetNamedStringPropNoThrow(K_USER_POSTFIX), "");
  EXPECT_EQ(pst_test::getString(below.get(), PR_DISPLAY_NAME), "Week (jane)");

  // A tree copied away loses its labels; K_SHOW_USER stays for a later run.
  engine->ClearUserPostfix(host.store.get(), jane.get());
  EXPECT_EQ(pst_test::getString(below.get(), PR_DISPLAY_NAME), "Week");
  EXPECT_EQ(IMAPIFolderPtr(wide.get()).GetTextUtf8NoThrow(PR_DISPLAY_NAME), "Проекты 日本");
  EXPECT_EQ(Named(below.get(), K_SHOW_USER), 1);
}

TEST_F(FolderListSyncTest, TheSharedFoldersNameFollowsTheUsersLanguage) {
  setenv("ARVOLIN_LANGID", "0x0407", 1);
  auto user = Folder(nullptr, "User");
  ASSERT_EQ(engine->LocalizeUserFolder(), S_OK);
  EXPECT_EQ(pst_test::getString(user.get(), PR_DISPLAY_NAME), "User") << "the server's name is exactly \"user\"";
  ASSERT_EQ(pst_test::setString(user.get(), PR_DISPLAY_NAME, "user"), S_OK);
  ASSERT_EQ(engine->LocalizeUserFolder(), S_OK);
  EXPECT_EQ(pst_test::getString(user.get(), PR_DISPLAY_NAME), "Freigegebene Ordner");
  EXPECT_EQ(engine->GetImapFolderName(user.get()), "user");
}

}  // namespace
