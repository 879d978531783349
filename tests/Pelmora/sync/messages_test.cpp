// The engine's message handlers on a store logged on through the runtime, with the recording
// queue program: what a saved message queues, how fetched messages, UIDs, flag lists and
// UIDVALIDITY answers change the local store, and what a submitted message hands to SMTP.
#include <sqlite3.h>

#include <set>
#include <thread>

#include "Pelmora/store/ClientMapiMessage.h"
#include "Pelmora/sync/HelpFunctions.h"
#include "Pelmora/sync/MessagesTestSupport.h"
#include "Pelmora/sync/SyncEngine.h"
#include "platform/mapi/spooler.h"
#include "queue/proxy/QueueProxy.h"
#include "platform/ui/scripted_host.h"
#include "platform/win/codepage.h"
#include "support/ForwardingMessage.h"

namespace messages_test {
namespace {

using store_test::OutputEntry;

class AppendTest : public MessagesWorld {};
class IncomingTest : public MessagesWorld {
 protected:
  // A restart: the store logged off and on again, and the folder as the new logon has it.
  void LogOnAgain(ComPtr<IMAPIFolder>& folder) {
    const std::string hex = Hex(folder.get());
    folder.Reset();
    logon.Logoff();
    logon = LogonInProcess("Work");
    ASSERT_EQ(S_OK, logon.hr);
    store = logon.Store();
    folder = ComPtr<IMAPIFolder>::Attach(
        static_cast<IMAPIFolder*>(IMsgStorePtr(Inner()).OpenEntry(Bin(hex).AsSBinary()).Detach()));
    ASSERT_TRUE(folder);
  }
  // Deletes the messages (local store entry IDs) as the client does: through the store's face.
  void DeleteAsClient(const std::string& folderHex, const std::vector<std::string>& ids) {
    std::vector<CMapiBinary> faceIds;
    for (const std::string& id : ids) faceIds.push_back(IMAPIPropPtr(AsClient(id).get()).GetBinaryProp(PR_ENTRYID));
    std::vector<SBinary> entries;
    for (const CMapiBinary& b : faceIds) entries.push_back(b.AsSBinary());
    ENTRYLIST list{static_cast<ULONG>(entries.size()), entries.data()};
    ComPtr<IMAPIFolder> face;
    CMapiBinary fid = Bin(folderHex);
    ULONG type = 0;
    ASSERT_EQ(S_OK, store->StoreFace()->OpenEntry(fid.cb, reinterpret_cast<LPENTRYID>(fid.lpb), nullptr,
                                                  MAPI_BEST_ACCESS, &type, reinterpret_cast<LPUNKNOWN*>(face.Out())));
    ASSERT_EQ(S_OK, face->DeleteMessages(&list, 0, nullptr, 0));
  }
};
class FlagsTest : public MessagesWorld {};
class SendTest : public MessagesWorld {
 protected:
  // The message as the spooler reaches it: through the store the client holds.
  ComPtr<IUnknown> AsClientOpensIt(IMessage* message) {
    CMapiBinary id = IMAPIPropPtr(message).GetBinaryProp(PR_ENTRYID);
    TranslatedEntryID face = logon.Logon()->TranslateEntryID(id.cb, id.lpb);
    ComPtr<IUnknown> opened;
    ULONG type = 0;
    EXPECT_EQ(S_OK, logon.store->OpenEntry(face.cb(), reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(face.bytes())),
                                           nullptr, MAPI_MODIFY, &type, opened.Out()));
    return opened;
  }
};

// The folder's list of messages deleted here, as the local store holds it.
std::string DeletedList(IMAPIFolder* folder) {
  return IMAPIFolderPtr(folder).GetStringPropNoThrow(PR_IMAPSTORE_DELETED_AHEAD);
}

// ---- Append --------------------------------------------------------------------------------

// A new message goes without a search. Saved again before its UID came, the server looks for
// the copy that append left; should both copies' UIDs come, the earlier copy goes. An edit
// appends first: the old copy goes only once the new one's UID has come.
TEST_F(AppendTest, ASavedMessageGoesOnceAndAnEditReplacesTheServerCopyOnceTheNewOneIsThere) {
  auto folder = Folder("Work");
  IMessagePtr m = Message(folder.get(), "Quarterly figures", 0, MSGFLAG_READ);
  const std::string id = Hex(m.get());
  store->SyncEngine().AppendMessage(m.get());
  EXPECT_EQ(queue->Count("DeleteUids"), 0);
  auto appends = Appends();
  ASSERT_EQ(appends.size(), 1u);
  EXPECT_EQ(appends[0].folder, "Work");
  EXPECT_EQ(appends[0].entryId, id);
  EXPECT_EQ(appends[0].folderEntryId, Hex(folder.get()));
  EXPECT_EQ(appends[0].appendFlags, 0) << "no earlier copy can be on the server: no search";
  EXPECT_EQ(appends[0].flags, "\\Seen");
  EXPECT_NE(appends[0].body.find("Subject: Quarterly figures"), std::string::npos);
  EXPECT_NE(appends[0].body.find("X-ARVO-ENTRYID"), std::string::npos);
  EXPECT_EQ(appends[0].date.size(), 26u) << appends[0].date;

  queue->Clear();
  store->SyncEngine().AppendMessage(m.get());
  ASSERT_EQ(Appends().size(), 1u);
  EXPECT_EQ(Appends()[0].appendFlags, DX_AF_FORCE_SEARCH) << "the first append's UID has not come";
  Deliver({OutputEntry{0, DX_OUT_UID, id, "Work", "", "", "77", 4710},
           OutputEntry{0, DX_OUT_UID, id, "Work", "", "", "77", 4711}});
  // The folder made here learns its UIDVALIDITY with its first UID, and the deletion carries it.
  IMAPIPropPtr stored = IMsgStorePtr(Inner()).OpenEntry(IMAPIPropPtr(folder.get()).GetBinaryProp(PR_ENTRYID).AsSBinary());
  EXPECT_EQ(Named(stored.get(), K_UIDVALIDITY), 77);
  EXPECT_EQ(queue->Texts("DeleteUids"), Lines{"DeleteUids|Work|4710|dummy|" + Hex(folder.get()) + "|77"});
  m = Reopened(id);
  EXPECT_EQ(Named(m.get(), KTAGUID), 4711);

  // Edited: the new copy goes up while the old one stays.
  m.SetStringProp(PR_SUBJECT, "Quarterly figures, revised");
  ASSERT_EQ(S_OK, m->SaveChanges(KEEP_OPEN_READWRITE));
  queue->Clear();
  store->SyncEngine().AppendMessage(m.get());
  Lines texts = Queued();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].rfind("Append|Work|", 0), 0u);
  EXPECT_EQ(Appends()[0].appendFlags, 0);
  EXPECT_EQ(Named(m.get(), KTAGUID), -1) << "the local message waits for the new copy's UID";
  Deliver({OutputEntry{0, DX_OUT_UID, id, "Work", "", "", "77", 4712}});
  EXPECT_EQ(queue->Texts("DeleteUids"), Lines{"DeleteUids|Work|4711|dummy|" + Hex(folder.get()) + "|77"});
  EXPECT_EQ(Named(Reopened(id).get(), KTAGUID), 4712);
  // An answer to a synchronisation asked for before that deletion may still bring the old copy:
  // it is no message of its own, and a list asked for since, without it, forgets it.
  Deliver({Fetched("Work", 4711, Mail("Quarterly figures"))});
  EXPECT_EQ(Contents(folder.get()).size(), 1u) << "the old copy came as a message of its own";
  EXPECT_NE(DeletedList(folder.get()), "");
  store->SyncEngine().RequestFolderSync("Work", 4713, 77, 0, Hex(folder.get()), true);
  Deliver({OutputEntry{0, DX_OUT_FLAGS, Hex(folder.get()), "Work", "", "", "4712\r\n", 0}});
  EXPECT_EQ(DeletedList(folder.get()), "");
  EXPECT_EQ(Contents(folder.get()).size(), 1u);

  // A UID of another UIDVALIDITY than the folder's is of a folder made anew on the server: it
  // is not taken, and nothing is deleted by the UIDs of the old one.
  m = Reopened(id);
  m.SetStringProp(PR_SUBJECT, "Quarterly figures, once more");
  ASSERT_EQ(S_OK, m->SaveChanges(KEEP_OPEN_READWRITE));
  store->SyncEngine().AppendMessage(m.get());
  queue->Clear();
  Deliver({OutputEntry{0, DX_OUT_UID, id, "Work", "", "", "78", 1}});
  EXPECT_EQ(queue->Count("DeleteUids"), 0);
  EXPECT_EQ(Named(Reopened(id).get(), KTAGUID), -1);
}

// Marked read while its append was on its way: the new copy learns it once its UID is there.
TEST_F(AppendTest, AReadStateChangedWhileTheAppendIsOnItsWayReachesTheNewCopy) {
  auto folder = Folder("Work");
  IMessagePtr m = Message(folder.get(), "written offline");
  m.SetLongProp(PR_IMAPSTORE_MESSAGE_FLAGS, 0);  // as the client's own messages carry it
  ASSERT_EQ(S_OK, m->SaveChanges(KEEP_OPEN_READWRITE));
  const std::string id = Hex(m.get());
  store->SyncEngine().AppendMessage(m.get());
  ASSERT_EQ(Appends().size(), 1u);
  EXPECT_EQ(Appends()[0].flags, "");
  m = IMessagePtr();
  ComPtr<IMessage> client = AsClient(id);
  ASSERT_TRUE(client);
  ASSERT_EQ(S_OK, client->SetReadFlag(0));
  EXPECT_EQ(queue->Count("SetFlag"), 0) << "no UID to name yet";
  client.Reset();
  Deliver({OutputEntry{0, DX_OUT_UID, id, "Work", "", "", "77", 12}});
  EXPECT_EQ(queue->Texts("SetFlag"), Lines{"SetFlag|12|Work|" + id + "|\\Seen|1|" + Hex(folder.get()) + "|77"});
  // Unchanged since its append: nothing more to say.
  queue->Clear();
  m = Reopened(id);
  store->SyncEngine().AppendMessage(m.get());
  Deliver({OutputEntry{0, DX_OUT_UID, id, "Work", "", "", "", 13}});
  EXPECT_EQ(queue->Count("SetFlag"), 0);
}

// The logon's hand-on of a save an ended process left races a new save of the same message:
// the hand-over of the older text clears no mark but its own, so the new save still waits
// should its own hand-over never come.
TEST_F(AppendTest, AHandOverOfAnOlderSaveLeavesTheMarkOfANewerSave) {
  // The test hands the save on itself: the polling thread's first pass, late under load, would
  // hand the same save on as well.
  store->SyncEngine().StopPopThread();
  auto folder = Folder("Work");
  IMessagePtr m = Message(folder.get(), "left waiting");
  const std::string id = Hex(m.get());
  m.SetLongProp(PR_IMAPSTORE_UPLOAD_STATE, UPLOAD_WAITING);
  ASSERT_EQ(S_OK, m->SaveChanges(KEEP_OPEN_READWRITE));
  m = IMessagePtr();
  IMsgStorePtr(Inner()).SetLongProp(PR_IMAPSTORE_UPLOADS_WAITING, 1);
  queue->Clear();

  // The hand-on stops inside its queue call while the client saves the message again.
  queue->HoldCalls("Append");
  std::thread handOn([&] { store->SyncEngine().HandOnWaitingSaves(true); });
  ASSERT_TRUE(store_test::WaitFor([&] { return queue->CallHeld(); }));
  IMessagePtr edited = Reopened(id);
  edited.SetStringProp(PR_SUBJECT, "edited");
  const bool counted = store->SyncEngine().PrepareSave(edited.get());
  ASSERT_EQ(S_OK, edited->SaveChanges(KEEP_OPEN_READWRITE));
  store->SyncEngine().SaveDone(edited.get(), counted, true);
  queue->ReleaseCalls();
  handOn.join();
  ASSERT_EQ(Appends().size(), 1u);
  EXPECT_NE(Appends()[0].body.find("Subject: left waiting"), std::string::npos);
  EXPECT_TRUE(Reopened(id).GetLongPropNoThrow(PR_IMAPSTORE_UPLOAD_STATE) & UPLOAD_WAITING)
      << "the newer save is not on its way";

  // Its own hand-over clears it.
  store->SyncEngine().AppendMessage(edited.get());
  ASSERT_EQ(Appends().size(), 2u);
  EXPECT_NE(Appends()[1].body.find("Subject: edited"), std::string::npos);
  EXPECT_FALSE(Reopened(id).GetLongPropNoThrow(PR_IMAPSTORE_UPLOAD_STATE) & UPLOAD_WAITING);
}

// A save the queue program did not take waits, told, until the polling thread hands it on once
// the program takes appends again; only then is the failure over.
TEST_F(AppendTest, ASaveWhoseHandOverFailedIsHandedOnOnceTheQueueProgramTakesItAgain) {
  auto folder = Folder("Work");
  IMessagePtr m = Message(folder.get(), "refused once");
  const std::string id = Hex(m.get());
  queue->Clear();
  queue->RefuseCalls("Append", E_FAIL);
  EXPECT_FALSE(store->SyncEngine().AppendMessage(m.get()));
  EXPECT_EQ(store->SyncEngine().StandingFailures().size(), 1u);
  EXPECT_TRUE(Reopened(id).GetLongPropNoThrow(PR_IMAPSTORE_UPLOAD_STATE) & UPLOAD_WAITING);
  m = IMessagePtr();
  queue->RefuseCalls({}, S_OK);
  EXPECT_TRUE(store_test::WaitFor([&] { return store->SyncEngine().StandingFailures().empty(); }));
  ASSERT_FALSE(Appends().empty());
  EXPECT_EQ(Appends().back().entryId, id);
  EXPECT_FALSE(Reopened(id).GetLongPropNoThrow(PR_IMAPSTORE_UPLOAD_STATE) & UPLOAD_WAITING);
}

// A save whose hand-over failed and that then has nothing to hand on (its folder no longer goes
// to the server) leaves the retries: it is not taken up again on every pass of the polling
// thread.
TEST_F(AppendTest, ASaveThatNoLongerNeedsAHandOverLeavesTheRetries) {
  auto folder = Folder("Work");
  IMessagePtr m = Message(folder.get(), "refused, then kept here");
  queue->Clear();
  queue->RefuseCalls("Append", E_FAIL);
  EXPECT_FALSE(store->SyncEngine().AppendMessage(m.get()));
  EXPECT_TRUE(store->SyncEngine().FailedHandOversWait());
  m = IMessagePtr();
  IMAPIFolderPtr f(folder.get());
  f.SetLongProp(PR_IMAPSTORE_OFFLINE, 1);
  ASSERT_EQ(S_OK, folder->SaveChanges(KEEP_OPEN_READWRITE));
  queue->Clear();
  queue->RefuseCalls({}, S_OK);
  EXPECT_TRUE(store_test::WaitFor([&] { return !store->SyncEngine().FailedHandOversWait(); }));
  EXPECT_TRUE(Appends().empty());
}

// A folder deletion the queue program did not take leaves the folder as it was, told, so that
// the deletion tried again goes and ends the failure.
TEST_F(AppendTest, AFolderDeletionTheQueueProgramRefusedGoesWhenTriedAgain) {
  auto folder = Folder("Old");
  queue->Clear();
  queue->RefuseCalls("DeleteFolder", E_FAIL);
  store->SyncEngine().DeleteImapFolder(folder.get());
  EXPECT_EQ(store->SyncEngine().StandingFailures().size(), 1u);
  EXPECT_EQ(IMAPIFolderPtr(folder.get()).GetNamedLongProp(K_IMAP_SUBSCRIBED, PT_LONG, 0), 1);
  queue->RefuseCalls({}, S_OK);
  store->SyncEngine().DeleteImapFolder(folder.get());
  EXPECT_EQ(queue->Count("DeleteFolder|Old|"), 2);
  EXPECT_TRUE(store->SyncEngine().StandingFailures().empty());
  EXPECT_EQ(IMAPIFolderPtr(folder.get()).GetNamedLongProp(K_IMAP_SUBSCRIBED, PT_LONG, 0), -1);
}

TEST_F(AppendTest, FoldersThatAreNotMirroredQueueNothing) {
  struct Case {
    const char* name;
    bool subscribed;
    ULONG tag;          // a PT_LONG property set to value, or 0
    LPCWSTR named;      // a named property set to value, or null
    LONG value;
  } cases[] = {
      {"NoMark", false, 0, nullptr, 0},
      {"Unsubscribed", true, 0, K_IMAP_SUBSCRIBED, -1},
      {"LocalOnly", true, PR_IMAPSTORE_NOT_ON_SERVER, nullptr, 1},
      {"NeverSync", true, 0, K_NEVER_SYNC, 1},
      {"Offline", true, PR_IMAPSTORE_OFFLINE, nullptr, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto folder = Folder(c.name, "IPF.Note", c.subscribed);
    IMAPIFolderPtr f(folder.get());
    if (c.tag) f.SetLongProp(c.tag, c.value);
    if (c.named) f.SetNamedProp(c.named, PT_LONG, c.value);
    ASSERT_EQ(S_OK, folder->SaveChanges(KEEP_OPEN_READWRITE));
    IMessagePtr m = Message(folder.get(), "kept local", 9);
    store->SyncEngine().AppendMessage(m.get());
    EXPECT_EQ(queue->Texts("DeleteUids"), Lines{});
    EXPECT_EQ(queue->Texts("Append"), Lines{});
    EXPECT_EQ(Named(m.get(), KTAGUID), 9);
  }
}

TEST_F(AppendTest, FlagsFollowReadImportanceAndReplyAndACalendarTriggersFreeBusy) {
  struct Case {
    LONG flags, importance, icon;
    const char* expected;
  } cases[] = {
      {MSGFLAG_READ, 2, 0x105, "\\Seen \\Flagged \\Answered"},
      {0, 1, 0x105, "\\Answered"},
      {0, 1, 0, ""},
      {MSGFLAG_READ, 0, 0x106, "\\Seen"},
  };
  auto folder = Folder("Flags");
  for (const Case& c : cases) {
    IMessagePtr m = Message(folder.get(), "flags", 0, c.flags);
    m.SetLongProp(PR_IMPORTANCE, c.importance);
    m.SetLongProp(PR_ICON_INDEX, c.icon);
    ASSERT_EQ(S_OK, m->SaveChanges(KEEP_OPEN_READWRITE));
    queue->Clear();
    store->SyncEngine().AppendMessage(m.get());
    ASSERT_EQ(Appends().size(), 1u);
    EXPECT_EQ(Appends()[0].flags, c.expected);
  }

  auto calendar = Folder("Meetings", "ipf.APPOINTMENT");
  queue->Clear();
  store->SyncEngine().AppendMessage(Message(calendar.get(), "meeting").get());
  Lines texts = Queued();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[1], "SetFolderProp|Meetings|3|Meetings");
}

// A message whose recipients cannot be read converts to a partial text: the server copy it
// would replace stays, the local message keeps its UID, and the person is told until the
// message itself is handed on.
TEST_F(AppendTest, AMessageThatCannotBeConvertedLeavesTheServerCopyAlone) {
  auto folder = Folder("Work");
  IMessagePtr m = Message(folder.get(), "unreadable", 4711);
  class NoRecipients : public arvolin::testing::ForwardingMessage {
   public:
    using ForwardingMessage::ForwardingMessage;
    HRESULT GetRecipientTable(ULONG, LPMAPITABLE*) override { return MAPI_E_CALL_FAILED; }
  };
  auto hooked = MakeComObject<NoRecipients>(m.get());
  store->SyncEngine().AppendMessage(hooked.get());
  EXPECT_EQ(queue->Texts("DeleteUids"), Lines{}) << "the old copy stays";
  EXPECT_EQ(queue->Texts("Append"), Lines{}) << "no partial copy";
  EXPECT_EQ(Named(m.get(), KTAGUID), 4711);
  const std::vector<std::string> told = store->SyncEngine().StandingFailures();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].rfind("A change in the folder Work does not reach the server: MAPI_E_CALL_FAILED", 0), 0u) << told[0];

  store->SyncEngine().AppendMessage(Message(folder.get(), "another").get());
  EXPECT_EQ(queue->Count("Append"), 1);
  EXPECT_EQ(store->SyncEngine().StandingFailures(), told) << "the failed save still waits";
  store->SyncEngine().AppendMessage(m.get());
  EXPECT_EQ(queue->Count("Append"), 2);
  EXPECT_TRUE(store->SyncEngine().StandingFailures().empty());
}

// The server's refusal of one of this store's appends, naming the message, as the queue program
// reports it.
OutputEntry Refused(IMAPIFolder* folder, const std::string& name, const std::string& message, int error,
                    const std::string& words) {
  return OutputEntry{0,       DX_OUT_GENERAL_ERROR, IMAPIPropPtr(folder).GetBinaryProp(PR_ENTRYID).ToHexString(),
                     name,    std::to_string(DX_IN_APPEND) + " " + message,
                     "",      words,
                     error};
}

// An upload the server refuses (a folder over its quota) waits here: told, with what waits and
// where the server has it, standing for the waiting commands and as a notice; each
// synchronisation of its folder hands it on again first. A refusal of a hand-over this process
// did not make tells nothing new (this process's own tries tell what they meet). Its UID ends
// the wait, the notice and the tries.
TEST_F(AppendTest, AnUploadTheServerRefusedWaitsToldAndGoesAgainAtEachSynchronisationUntilItsUidComes) {
  auto ui = std::make_shared<ScriptedUiHost>();
  ScopedUiHost scope(ui);
  auto full = Folder("Full");
  IMessagePtr put = Message(full.get(), "put-full");
  const std::string id = Hex(put.get());
  store->SyncEngine().AppendMessage(put.get());
  // One an ended process handed on.
  IMessagePtr earlier = Message(full.get(), "earlier");
  earlier.SetLongProp(PR_IMAPSTORE_UPLOAD_STATE, UPLOAD_HANDED);
  ASSERT_EQ(S_OK, earlier->SaveChanges(KEEP_OPEN_READWRITE));
  const std::string earlierId = Hex(earlier.get());

  Deliver({Refused(full.get(), "Full", id, E_IMAP_GENERAL_ERROR, "Over quota")});
  const std::string told =
      "The server did not take items into the folder Full: Over quota. On this computer only: \"put-full\". They wait "
      "on this computer and go to the server by themselves at a synchronisation of the folder once it takes them.";
  ASSERT_EQ(ui->Boxes().size(), 1u);
  EXPECT_EQ(ui->Boxes()[0].text, told);
  EXPECT_EQ(store->SyncEngine().StandingFailures(), Lines{told});
  EXPECT_EQ(store->SyncEngine().StandingNotices(), Lines{told});

  Deliver({Refused(full.get(), "Full", earlierId, E_IMAP_GENERAL_ERROR, "Over quota")});
  EXPECT_EQ(ui->Boxes().size(), 1u);
  EXPECT_EQ(store->SyncEngine().StandingFailures(), Lines{told});
  const std::string both =
      "The server did not take items into the folder Full: Over quota. On this computer only: \"put-full\", "
      "\"earlier\". They wait on this computer and go to the server by themselves at a synchronisation of the folder "
      "once it takes them.";
  EXPECT_EQ(store->SyncEngine().StandingNotices(), Lines{both});

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    queue->Clear();
    store->SyncEngine().RequestFolderSync("Full", 0, -1, 0, Hex(full.get()), true);
    const Lines queued = Queued();
    ASSERT_EQ(queued.size(), 3u);
    const std::set<std::string> appended = {queued[0].substr(0, queued[0].find('|', 12)),
                                            queued[1].substr(0, queued[1].find('|', 12))};
    EXPECT_EQ(appended, (std::set<std::string>{"Append|Full|" + id, "Append|Full|" + earlierId}));
    EXPECT_EQ(queued[2].rfind("SyncInFolder|Full|", 0), 0u) << queued[2];
    for (const QueuedAppend& a : Appends()) EXPECT_EQ(a.appendFlags, DX_AF_FORCE_SEARCH);
    store->SyncEngine().UnmarkFolderPending("Full");
  }

  Deliver({OutputEntry{0, DX_OUT_UID, id, "Full", "", "", "77", 5}, OutputEntry{0, DX_OUT_UID, earlierId, "Full", "", "", "77", 6}});
  EXPECT_TRUE(store->SyncEngine().StandingNotices().empty());
  EXPECT_TRUE(store->SyncEngine().StandingFailures().empty());
  queue->Clear();
  store->SyncEngine().RequestFolderSync("Full", 7, 77, 0, Hex(full.get()), true);
  ASSERT_EQ(Queued().size(), 1u);
  EXPECT_EQ(Queued()[0].rfind("SyncInFolder|Full|", 0), 0u);
}

// A change the server refuses for want of rights: the person's version goes to Sync
// Issues/Server Failures, without any of the server's state, and is told; the folder's next list
// brings the server's version back, and the old copy of a mail moved in shows in its old folder
// again.
TEST_F(AppendTest, AChangeRefusedForWantOfRightsIsKeptInSyncIssuesAndTheServersVersionComesBack) {
  auto ui = std::make_shared<ScriptedUiHost>();
  ScopedUiHost scope(ui);
  auto shared = Folder("Shared");
  auto src = Folder("Src");
  for (IMAPIFolder* f : {shared.get(), src.get()}) {
    IMAPIFolderPtr(f).SetNamedProp(K_UIDVALIDITY, PT_LONG, 7);
    ASSERT_EQ(S_OK, f->SaveChanges(KEEP_OPEN_READWRITE));
  }
  IMessagePtr changed = Message(shared.get(), "Meeting", 17);
  const std::string changedId = Hex(changed.get());
  store->SyncEngine().AppendMessage(changed.get());
  // Moved in from Src: its copy there waits for the new one.
  IMessagePtr mail = Message(src.get(), "Moved", 4);
  const CMapiBinary mailId = mail.GetBinaryProp(PR_ENTRYID);
  IMessagePtr copy;
  {
    CSyncEngine::MoveTogether together(store->SyncEngine(), shared.get());
    together.Expect(mailId.AsSBinary());
    copy = Message(shared.get(), "Moved");
    store->SyncEngine().NoteSavedCopy(copy.get());
    store->SyncEngine().DeleteMessages(src.get(), mail.get(), Hex(src.get()));
    HrDeleteMessage(ComPtr<IMAPIFolder>(src.get()), mailId.AsSBinary(), 0);
  }
  // As the file has it now: the move wrote its note on the copy.
  const std::string copyId = Hex(copy.get());
  store->SyncEngine().AppendMessage(Reopened(copyId).get());
  queue->Clear();

  Deliver({Refused(shared.get(), "Shared", changedId, E_IMAP_RIGHTS, "Permission denied"),
           Refused(shared.get(), "Shared", copyId, E_IMAP_RIGHTS, "Permission denied")});
  ASSERT_EQ(ui->Boxes().size(), 2u);
  EXPECT_EQ(ui->Boxes()[0].text,
            "The server refused your change of \"Meeting\" in the folder Shared: Permission denied. Your rights on it do "
            "not allow the change: the folder shows the item as the server has it, and your version is kept in the "
            "folder Sync Issues/Server Failures.");
  EXPECT_TRUE(Contents(shared.get()).empty());
  IMAPIFolderPtr kept = IMsgStorePtr(Inner())._getIPMRoot().FindChild("Sync Issues").FindChild("Server Failures");
  ASSERT_TRUE(kept);
  std::set<std::string> keptSubjects;
  for (const LocalMessage& m : Contents(kept.get())) {
    keptSubjects.insert(m.subject);
    EXPECT_EQ(m.uid, -1);
    EXPECT_EQ(IMessagePtr(Reopened(m.entryId)).GetStringPropNoThrow(PR_IMAPSTORE_OLD_UIDS), "");
    EXPECT_EQ(IMessagePtr(Reopened(m.entryId)).GetLongPropNoThrow(PR_IMAPSTORE_UPLOAD_STATE), 0);
  }
  EXPECT_EQ(keptSubjects, (std::set<std::string>{"Meeting", "Moved"}));

  Deliver({OutputEntry{0, DX_OUT_FLAGS, Hex(shared.get()), "Shared", "", "", "17\r\n", 0},
           OutputEntry{0, DX_OUT_FLAGS, Hex(src.get()), "Src", "", "", "4\r\n", 0}});
  EXPECT_EQ(queue->Texts("FetchMessages"), (Lines{"FetchMessages|Shared|7|" + Hex(shared.get()) + "|17",
                                                   "FetchMessages|Src|7|" + Hex(src.get()) + "|4"}));
}

// ---- Incoming messages -------------------------------------------------------------------------

TEST_F(IncomingTest, FetchedMessagesAreStoredWithTheirStateAndAKnownUidIsReplacedInPlace) {
  auto folder = Folder("Work");
  Deliver({Fetched("Work", 3, Mail("first"), "\\Seen"),
           Fetched("Work", 5, Mail("second", "X-ARVO_REPLYTIME: 100 200\n"), "\\Answered"),
           Fetched("Work", 4, Mail("gone"), "\\Deleted")});
  LocalMessage first = Find(folder.get(), "first");
  EXPECT_EQ(first.uid, 3);
  EXPECT_EQ(first.flags & MSGFLAG_READ, MSGFLAG_READ);
  LocalMessage second = Find(folder.get(), "second");
  EXPECT_EQ(second.uid, 5);
  EXPECT_EQ(second.flags & MSGFLAG_READ, 0);
  EXPECT_EQ(second.icon, 0x105);
  EXPECT_EQ(Contents(folder.get()).size(), 2u) << "a message deleted on the server is not made";
  EXPECT_EQ(Named(folder.get(), K_UID_LASTUID), 6) << "one more than the UID stored last";
  {
    IMAPIPropPtr m = IMsgStorePtr(Inner()).OpenEntry(Bin(second.entryId).AsSBinary());
    LONG verb = 0;
    EXPECT_TRUE(m.TryGetLongProp(PR_LAST_VERB_EXECUTED, verb));
    EXPECT_EQ(verb, 102);
    CMapiBuffer when;
    ASSERT_EQ(S_OK, HrGetOneProp(m.get(), PR_LAST_VERB_EXECUTION_TIME, when.OutProp()));
    EXPECT_EQ(when->Value.ft.dwLowDateTime, 100u);
    EXPECT_EQ(when->Value.ft.dwHighDateTime, 200u);
  }

  // UID 3 again, changed on the server: the same local message, with the new content; a
  // "\Deleted" one that exists locally stays as it is.
  Deliver({Fetched("Work", 3, Mail("first, edited", "", "carol@example.org")),
           Fetched("Work", 5, Mail("second, deleted"), "\\Deleted")});
  auto now = Contents(folder.get());
  ASSERT_EQ(now.size(), 2u);
  LocalMessage edited = Find(folder.get(), "first, edited");
  EXPECT_EQ(edited.entryId, first.entryId);
  EXPECT_EQ(edited.flags & MSGFLAG_READ, 0) << "read follows the server";
  EXPECT_EQ(Find(folder.get(), "second").uid, 5);
  IMessagePtr m;
  {
    IMAPIPropPtr opened = IMsgStorePtr(Inner()).OpenEntry(Bin(edited.entryId).AsSBinary());
    m = IMessagePtr(static_cast<IMessage*>(opened.get()));
  }
  auto recipients = m.rawGetRecipients();
  ASSERT_EQ(recipients->GetSize(), 1) << "the recipients are the server's, not added to the old ones";
  EXPECT_EQ((*recipients)[0]->address, "carol@example.org");

  // A message for a folder that is not there changes nothing.
  Deliver({Fetched("Elsewhere", 9, Mail("lost"))});
  EXPECT_EQ(Contents(folder.get()).size(), 2u);
}

TEST_F(IncomingTest, TheConfigurationMessageSetsTheFolderClassForTheRestOfTheBatch) {
  auto folder = Folder("People", "IPF.Note");
  Deliver({Fetched("People", 1, Crlf("Subject: IMAP Folder configuration\nMIME-Version: 1.0\n"
                                     "X-Folderclass: IPF.Contact\n\nconfig\n")),
           Fetched("People", 2, Mail("note in a contacts folder"))});
  EXPECT_EQ(IMAPIFolderPtr(folder.get()).GetStringPropNoThrow(PR_CONTAINER_CLASS), "IPF.Contact");
  EXPECT_EQ(Named(folder.get(), K_IMAP_FOLDER_TYPE_SET), 1);
  EXPECT_EQ(Named(folder.get(), K_IMAP_FOLDERCLASS_UID), 1);
  auto contents = Contents(folder.get());
  ASSERT_EQ(contents.size(), 1u) << "no local message for the configuration message";
  EXPECT_EQ(contents[0].flags & MSGFLAG_READ, MSGFLAG_READ) << "an item of a contacts folder is read";

  // The flags pass never asks for the configuration message.
  Deliver({OutputEntry{0, DX_OUT_FLAGS, "", "People", "", "", "1\r\n2\r\n", 0}});
  EXPECT_EQ(queue->Count("FetchMessages"), 0);
}

// A message whose document cannot be read still shows: kept as it came from the server, attached
// to a message that says so, and with its UID, so that nothing fetches it again.
TEST_F(IncomingTest, AMessageThatCannotBeReadWholeIsKeptAsItCame) {
  auto folder = Folder("Addresses", "IPF.Contact");
  const std::string broken = Crlf(
      "From: me@example.org\nSubject: broken\nX-Kolab-Type: application/x-vnd.kolab.contact\nMIME-Version: 1.0\n"
      "Content-Type: multipart/mixed; boundary=\"k\"\n\n--k\nContent-Type: text/plain\n\nKolab item.\n--k\n"
      "Content-Type: application/x-vnd.kolab.contact; name=\"kolab.xml\"\n\n<contact version='1.0'><uid>x\n--k--\n");
  Deliver({Fetched("Addresses", 7, broken), Fetched("Addresses", 8, Mail("fine"))});
  ASSERT_EQ(Contents(folder.get()).size(), 2u);
  const LocalMessage kept = Find(folder.get(), "broken");
  EXPECT_EQ(kept.uid, 7);
  IMessagePtr m = Reopened(kept.entryId);
  EXPECT_EQ(m.GetStringPropNoThrow(PR_MESSAGE_CLASS), "IPM.Note");
  EXPECT_NE(m.GetBody().find("could not be read completely"), std::string::npos) << m.GetBody();
  ComPtr<IMAPITable> table;
  ASSERT_EQ(S_OK, m->GetAttachmentTable(0, table.Out()));
  CMapiRowSet rows(QueryAllRows(table.get(), {PR_ATTACH_NUM, PR_ATTACH_FILENAME}));
  ASSERT_EQ(rows.Count(), 1u);
  EXPECT_STREQ(rows.rows->aRow[0].lpProps[1].Value.lpszA, "message.eml");
  ComPtr<IAttach> attach;
  ASSERT_EQ(S_OK, m->OpenAttach(rows.rows->aRow[0].lpProps[0].Value.l, nullptr, 0, attach.Out()));
  CMapiBuffer bytes;
  ASSERT_EQ(S_OK, HrGetOneProp(attach.get(), PR_ATTACH_DATA_BIN, bytes.OutProp()));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes->Value.bin.lpb), bytes->Value.bin.cb), broken)
      << "the whole message, as the server has it";

  Deliver({OutputEntry{0, DX_OUT_FLAGS, "", "Addresses", "", "", "7\r\n8\r\n9\r\n", 0}});
  EXPECT_EQ(queue->Texts("FetchMessages"), Lines{"FetchMessages|Addresses|-1|" + Hex(folder.get()) + "|9"});
}

// A message the queue program left on the server is told once, in words, stands as a notice
// that fails nothing, and goes once the message leaves the server or arrives.
TEST_F(IncomingTest, AMessageLeftOnTheServerIsToldOnceAndItsNoticeGoesWhenItLeavesOrArrives) {
  auto ui = std::make_shared<ScriptedUiHost>();
  ScopedUiHost scope(ui);
  auto folder = Folder("Work");
  const std::string header =
      "Subject: =?utf-8?q?Gr=C3=BC=C3=9Fe_aus_K=C3=B6ln?=\r\nFrom: Ann Lee <ann@example.org>\r\n";
  auto left = [](LONG uid, const std::string& header, const std::string& why = "3250000 1048576") {
    OutputEntry e;
    e.command = DX_OUT_MESSAGE_LEFT;
    e.folder = "Work";
    e.uid = uid;
    e.misc = why;
    e.value = header;
    return e;
  };
  const std::string rest =
      " (3.1 MB) in the folder Work stays on the server: it is larger than the 1 MB that the setting \"Message Size "
      "Limit MB\" allows. Set the setting to 4 or more to receive it at the next synchronisation.";
  const std::string told = "The message \"Grüße aus Köln\" from Ann Lee <ann@example.org>" + rest;
  // One the server will not hand out is named with its words; one it left out of its answer,
  // as not delivered.
  Deliver({left(9, header), left(10, ""),
           left(11, "Subject: Damaged\r\nFrom: bob@example.org\r\n", "2300 0 Message 11 is damaged"),
           left(12, "Subject: Unread\r\nFrom: Bob <bob@example.org>\r\n", "1500000 0")});
  ASSERT_EQ(ui->Boxes().size(), 4u);
  EXPECT_EQ(ui->Boxes()[0].text, Utf8ToAnsi(told));
  EXPECT_EQ(ui->Boxes()[0].type & MB_ICONMASK, MB_ICONINFORMATION);
  EXPECT_EQ(
      store->SyncEngine().StandingNotices(),
      (Lines{told, "The message UID 10" + rest,
             "The message \"Damaged\" from bob@example.org (2.2 KB) in the folder Work stays on the server, which "
             "does not hand it out: Message 11 is damaged. The next synchronisation asks for it again.",
             "The message \"Unread\" from Bob <bob@example.org> (1.4 MB) in the folder Work stays on the server: the "
             "server did not deliver it when asked for it, and did not say why. The next synchronisation asks for it "
             "again."}));
  EXPECT_TRUE(store->SyncEngine().StandingFailures().empty());

  // Named again, by the next synchronisation: it stands as it is.
  Deliver({left(9, header)});
  EXPECT_EQ(ui->Boxes().size(), 4u);
  // The server's list no longer holds 10, 11 and 12; 9 is asked for, and comes.
  Deliver({OutputEntry{0, DX_OUT_FLAGS, "", "Work", "", "", "9\r\n", 0}});
  EXPECT_EQ(store->SyncEngine().StandingNotices(), Lines{told});
  Deliver({Fetched("Work", 9, Mail("Greetings"))});
  EXPECT_TRUE(store->SyncEngine().StandingNotices().empty());
  EXPECT_EQ(Contents(folder.get()).size(), 1u);
}

// A message the local store refuses holds back neither the rest of its folder nor a later
// synchronisation: named once as a notice, and not asked for again in this logon.
TEST_F(IncomingTest, AMessageTheStoreRefusesIsNamedAndHoldsBackNothing) {
  auto ui = std::make_shared<ScriptedUiHost>();
  ScopedUiHost scope(ui);
  auto folder = Folder("Work");
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(storePath.c_str(), &db));
  sqlite3_busy_timeout(db, 5000);
  // Whatever carries the number 4242 in a named value, as the UID is kept, cannot be saved.
  char* error = nullptr;
  EXPECT_EQ(SQLITE_OK, sqlite3_exec(db,
                                    "CREATE TRIGGER refuse BEFORE INSERT ON props WHEN NEW.id >= 32768 AND "
                                    "NEW.value = 4242 BEGIN SELECT RAISE(ABORT, 'refused'); END",
                                    nullptr, nullptr, &error))
      << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);

  Deliver({Fetched("Work", 4241, Mail("before")), Fetched("Work", 4242, Mail("refused")),
           Fetched("Work", 4243, Mail("after"))});
  std::set<std::string> subjects;
  for (const LocalMessage& m : Contents(folder.get())) subjects.insert(m.subject);
  EXPECT_EQ(subjects, (std::set<std::string>{"before", "after"}));
  EXPECT_TRUE(store->SyncEngine().StandingFailures().empty());
  const Lines notices = store->SyncEngine().StandingNotices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(
      notices[0].rfind("The message with the UID 4242 in the folder Work could not be saved on this computer: ", 0), 0u)
      << notices[0];
  ASSERT_EQ(ui->Boxes().size(), 1u);
  EXPECT_EQ(ui->Boxes()[0].text, notices[0]);

  // The folder's list does not ask for it again.
  Deliver({OutputEntry{0, DX_OUT_FLAGS, "", "Work", "", "", "4241\r\n4242\r\n4243\r\n", 0}});
  EXPECT_EQ(queue->Count("FetchMessages"), 0);
  EXPECT_EQ(store->SyncEngine().StandingNotices(), notices);
}

// The local store cannot list the folder's UIDs (a damaged value): the messages are not made a
// second time; they wait in the queue.
TEST_F(IncomingTest, WhenTheFolderCannotBeListedTheBatchIsNotAppliedAsNew) {
  auto folder = Folder("Work");
  Deliver({Fetched("Work", 1, Mail("only once"))});
  ASSERT_EQ(Contents(folder.get()).size(), 1u);

  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(storePath.c_str(), &db));
  sqlite3_busy_timeout(db, 5000);
  auto messages = [&] {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM objects WHERE kind = 2", -1, &st, nullptr);
    int n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
    sqlite3_finalize(st);
    return n;
  };
  const int before = messages();
  char* error = nullptr;
  EXPECT_EQ(SQLITE_OK, sqlite3_exec(db,
                                    "UPDATE props SET value = 'damaged' WHERE id = "
                                    "(SELECT id FROM names WHERE name = 'KTAGUID')",
                                    nullptr, nullptr, &error))
      << (error ? error : "");
  EXPECT_EQ(1, sqlite3_changes(db));
  sqlite3_free(error);

  Deliver({Fetched("Work", 1, Mail("only once"))});
  EXPECT_EQ(messages(), before);
  sqlite3_close(db);
}

// The folder's UIDs are not read again from the file for each batch: what a batch finds must
// still follow every local change since the last one, and belong to the batch's own folder.
TEST_F(IncomingTest, EachBatchSeesTheLocalChangesSinceTheLastAndOnlyItsOwnFolder) {
  auto folder = Folder("Work");
  auto other = Folder("Other");
  Deliver({Fetched("Work", 1, Mail("one"))});
  const LocalMessage one = Find(folder.get(), "one");

  // Between batches: a local message gets its server UID, and the imported one is deleted.
  IMessagePtr local = Message(folder.get(), "saved here");
  const std::string localId = Hex(local.get());
  local = IMessagePtr();
  Deliver({OutputEntry{0, DX_OUT_UID, localId, "Work", "", "", "", 2}});
  CMapiBinary bin = Bin(one.entryId);
  SBinary gone = bin.AsSBinary();
  ENTRYLIST list{1, &gone};
  ASSERT_EQ(S_OK, folder->DeleteMessages(&list, 0, nullptr, 0));

  Deliver({Fetched("Work", 2, Mail("saved here, as the server has it")), Fetched("Work", 1, Mail("one again"))});
  auto work = Contents(folder.get());
  ASSERT_EQ(work.size(), 2u) << "no second copy of UID 2, and UID 1 made anew";
  EXPECT_EQ(Find(folder.get(), "saved here, as the server has it").entryId, localId);
  EXPECT_EQ(Find(folder.get(), "one again").uid, 1);

  // The same UID in another folder is another message.
  Deliver({Fetched("Other", 1, Mail("elsewhere"))});
  EXPECT_EQ(Contents(other.get()).size(), 1u);
  EXPECT_EQ(Find(folder.get(), "one again").uid, 1) << "the first folder's message is left alone";
  EXPECT_EQ(Contents(folder.get()).size(), 2u);
}

// Two local messages may carry one UID (a copy the client made), and a message moved to another
// folder is no longer its old folder's: the UIDs a batch finds follow both.
TEST_F(IncomingTest, TheUidsFollowLocalCopiesAndMovesOutOfTheFolderBetweenBatches) {
  auto folder = Folder("Work");
  auto other = Folder("Other");
  Deliver({Fetched("Work", 4, Mail("four"))});
  const LocalMessage four = Find(folder.get(), "four");
  IMessagePtr copy = Message(folder.get(), "copy of four", 4);
  const std::string copyId = Hex(copy.get());
  copy = IMessagePtr();
  CMapiBinary fourBin = Bin(four.entryId);
  SBinary fourId = fourBin.AsSBinary();
  ENTRYLIST gone{1, &fourId};
  ASSERT_EQ(S_OK, folder->DeleteMessages(&gone, 0, nullptr, 0));

  Deliver({Fetched("Work", 4, Mail("four, edited"))});
  ASSERT_EQ(Contents(folder.get()).size(), 1u) << "the copy that still carries UID 4 is the one replaced";
  EXPECT_EQ(Find(folder.get(), "four, edited").entryId, copyId);

  CMapiBinary copyBin = Bin(copyId);
  SBinary copyEid = copyBin.AsSBinary();
  ENTRYLIST moved{1, &copyEid};
  ASSERT_EQ(S_OK, folder->CopyMessages(&moved, nullptr, other.get(), 0, nullptr, MESSAGE_MOVE));
  Deliver({Fetched("Work", 4, Mail("four, fetched again"))});
  auto work = Contents(folder.get());
  ASSERT_EQ(work.size(), 1u);
  EXPECT_EQ(work[0].uid, 4);
  EXPECT_NE(work[0].entryId, copyId);
  auto elsewhere = Contents(other.get());
  ASSERT_EQ(elsewhere.size(), 1u);
  EXPECT_EQ(Find(other.get(), "four, edited").uid, 4) << "the moved message is left alone";
}

// ---- UIDs ----------------------------------------------------------------------------------------

TEST_F(IncomingTest, TheServerUidIsRecordedAndTheFolderLastUidNeverMovesDown) {
  auto folder = Folder("Work");
  struct Case {
    LONG last, uid, expected;
  } cases[] = {{0, 5, 6}, {10, 5, 10}, {10, 10, 11}};
  for (const Case& c : cases) {
    IMAPIFolderPtr(folder.get()).SetNamedProp(K_UID_LASTUID, PT_LONG, c.last);
    ASSERT_EQ(S_OK, folder->SaveChanges(KEEP_OPEN_READWRITE));
    IMessagePtr m = Message(folder.get(), "appended");
    m.SetLongProp(PR_IMAPSTORE_NOT_ON_SERVER, 1);
    ASSERT_EQ(S_OK, m->SaveChanges(KEEP_OPEN_READWRITE));
    OutputEntry uid{0, DX_OUT_UID, Hex(m.get()), "Work", "", "", "", c.uid};
    Deliver({uid});
    IMAPIPropPtr again = IMsgStorePtr(Inner()).OpenEntry(IMAPIPropPtr(m.get()).GetBinaryProp(PR_ENTRYID).AsSBinary());
    EXPECT_EQ(Named(again.get(), KTAGUID), c.uid);
    EXPECT_EQ(again.GetLongPropNoThrow(PR_IMAPSTORE_NOT_ON_SERVER), 0);
    IMAPIPropPtr f = IMsgStorePtr(Inner()).OpenEntry(IMAPIPropPtr(folder.get()).GetBinaryProp(PR_ENTRYID).AsSBinary());
    EXPECT_EQ(Named(f.get(), K_UID_LASTUID), c.expected) << c.last << " " << c.uid;
  }
}

// The UID of a message that does not open deletes nothing on the server: a message the user
// deleted went with its entry ID already, and anything else keeps its server copy.
TEST_F(IncomingTest, AUidForAMessageThatDoesNotOpenDeletesNothing) {
  auto folder = Folder("Work");
  IMessagePtr m = Message(folder.get(), "deleted before the answer");
  const std::string id = Hex(m.get());
  m = IMessagePtr();
  CMapiBinary bin = Bin(id);
  SBinary one = bin.AsSBinary();
  ENTRYLIST list{1, &one};
  ASSERT_EQ(S_OK, folder->DeleteMessages(&list, 0, nullptr, 0));
  Deliver({OutputEntry{0, DX_OUT_UID, id, "Work", "", "", "", 12}});
  EXPECT_EQ(queue->Count("DeleteUids"), 0);
}

// Saved, handed on and deleted here; a synchronisation asked for before the deletion then
// delivers the server copy. It must not come back: whether its UID came before the deletion
// or after it, also after a restart in between. The queued deletion removes the copy (by its
// entry ID when its UID was not known); once a later synchronisation still finds it, it is
// deleted by its UID, and once the list lacks it and the deletion has ended, it is forgotten.
TEST_F(IncomingTest, AMessageDeletedHereDoesNotComeBackWithAnAnswerAskedForBefore) {
  struct Case {
    const char* folder;
    bool uidFirst, restart;
  } cases[] = {{"Work", false, false}, {"Later", false, true}, {"Known", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string name = c.folder;
    auto folder = Folder(name);
    const std::string folderHex = Hex(folder.get());
    Deliver({OutputEntry{0, DX_OUT_FOLDER_UIDVALIDITY, folderHex, name, "", "", "", 77}});
    IMessagePtr m = Message(folder.get(), "deleted here");
    const std::string id = Hex(m.get());
    ASSERT_TRUE(store->SyncEngine().AppendMessage(m.get()));
    m = IMessagePtr();
    const OutputEntry uid{0, DX_OUT_UID, id, name, "", "", "77", 12};
    if (c.uidFirst) Deliver({uid});
    queue->Clear();
    DeleteAsClient(folderHex, {id});
    if (HasFatalFailure()) return;
    EXPECT_EQ(queue->Texts("DeleteUids"),
              Lines{"DeleteUids|" + name + (c.uidFirst ? "|12|" : "|force|") + id + "|" + folderHex + "|77"});
    if (c.restart) {
      LogOnAgain(folder);
      if (HasFatalFailure()) return;
    }
    queue->Clear();
    std::vector<OutputEntry> answer;
    if (!c.uidFirst) answer.push_back(uid);
    // Known by its UID, the copy need not carry the entry ID.
    answer.push_back(Fetched(name, 12, Mail("deleted here", c.uidFirst ? "" : "X-ARVO-ENTRYID: " + id + "\n")));
    answer.push_back(OutputEntry{0, DX_OUT_FLAGS, folderHex, name, "", "", "12\r\n", 0});
    Deliver(answer);
    EXPECT_TRUE(Contents(folder.get()).empty()) << "the deleted message came back";
    EXPECT_EQ(queue->Count("FetchMessages"), 0);
    // The queued deletion covers the copy; an answer taken in after it goes by its UID too.
    EXPECT_EQ(queue->Texts("DeleteUids"),
              c.uidFirst ? Lines{} : Lines{"DeleteUids|" + name + "|12|dummy|" + folderHex + "|77"});

    // Asked for after the deletion and the copy is still there: it goes by its UID.
    queue->Clear();
    store->SyncEngine().RequestFolderSync(name, 13, 1, 0, folderHex, true);
    Deliver({OutputEntry{0, DX_OUT_FLAGS, folderHex, name, "", "", "12\r\n", 0}});
    EXPECT_EQ(queue->Texts("DeleteUids"), Lines{"DeleteUids|" + name + "|12|dummy|" + folderHex + "|77"});
    EXPECT_TRUE(Contents(folder.get()).empty());
    EXPECT_NE(DeletedList(folder.get()).find(id), std::string::npos);

    // Gone from the server once the deletion by entry ID has ended: forgotten, and the same UID
    // is fetched like any other.
    if (!c.uidFirst) Deliver({OutputEntry{0, DX_OUT_DELETION_DONE, id, name, folderHex, "", "", 0}});
    store->SyncEngine().RequestFolderSync(name, 13, 1, 0, folderHex, true);
    Deliver({OutputEntry{0, DX_OUT_FLAGS, folderHex, name, "", "", "", 0}});
    EXPECT_EQ(DeletedList(folder.get()).find(id), std::string::npos);
    queue->Clear();
    Deliver({OutputEntry{0, DX_OUT_FLAGS, folderHex, name, "", "", "12\r\n", 0}});
    EXPECT_EQ(queue->Count("FetchMessages"), 1);
  }
}

// Deleted while the answer to its append is taken in, on either side of the deletion: the copy
// goes by its UID, which the queue program may no longer tie to the entry ID.
TEST_F(IncomingTest, AMessageDeletedAsItsUidComesTakesItsCopyAlong) {
  auto folder = Folder("Work");
  const std::string folderHex = Hex(folder.get());
  Deliver({OutputEntry{0, DX_OUT_FOLDER_UIDVALIDITY, folderHex, "Work", "", "", "", 77}});
  for (bool answerFirst : {true, false}) {
    SCOPED_TRACE(answerFirst ? "answer, then deletion" : "deletion, then answer");
    IMessagePtr m = Message(folder.get(), answerFirst ? "answered first" : "deleted first");
    const std::string id = Hex(m.get());
    ASSERT_TRUE(store->SyncEngine().AppendMessage(m.get()));
    const LONG uid = answerFirst ? 12 : 13;
    const OutputEntry answer{0, DX_OUT_UID, id, "Work", "", "", "77", uid};
    queue->Clear();
    // The object the person deletes was opened before the answer came.
    if (answerFirst) Deliver({answer});
    store->SyncEngine().DeleteMessages(folder.get(), m.get(), folderHex);
    if (!answerFirst) Deliver({answer});
    const std::string byUid = "DeleteUids|Work|" + std::to_string(uid) + "|";
    const Lines deletions = queue->Texts("DeleteUids");
    EXPECT_TRUE(std::any_of(deletions.begin(), deletions.end(),
                            [&](const std::string& line) { return line.rfind(byUid, 0) == 0; }))
        << testing::PrintToString(deletions);
  }
}

// Deleted before its append was handed on at all: no UID ever comes. No list of the folder
// forgets it, whenever it was asked for (the answer of an upload may still come); the end of the
// deletion, as the queue program tells it, does, unless a copy of a text that went up may still
// show: that one, when it shows, is the deleted message's and does not come back.
TEST_F(IncomingTest, ADeletionWhoseCopyNeverCameIsForgottenAtItsEnd) {
  for (const int mayShow : {0, 1}) {
    SCOPED_TRACE(mayShow);
    const std::string name = mayShow ? "Later" : "Work";
    auto folder = Folder(name);
    const std::string folderHex = Hex(folder.get());
    const std::string id = Hex(Message(folder.get(), "never handed on").get());
    DeleteAsClient(folderHex, {id});
    if (HasFatalFailure()) return;
    const std::string before = DeletedList(folder.get());
    EXPECT_NE(before.find(id), std::string::npos);
    Deliver({OutputEntry{0, DX_OUT_FLAGS, folderHex, name, "", "", "", 0}});
    store->SyncEngine().RequestFolderSync(name, 1, 1, 0, folderHex, true);
    Deliver({OutputEntry{0, DX_OUT_FLAGS, folderHex, name, "", "", "", 0}});
    EXPECT_EQ(DeletedList(folder.get()), before) << "a list forgot it";
    Deliver({OutputEntry{0, DX_OUT_DELETION_DONE, id, name, folderHex, "", "", mayShow}});
    if (!mayShow) {
      EXPECT_EQ(DeletedList(folder.get()), "");
      continue;
    }
    EXPECT_EQ(DeletedList(folder.get()), before);
    Deliver({Own(Fetched(name, 12, Mail("never handed on", "X-ARVO-ENTRYID: " + id + "\n")), "latest " + id)});
    EXPECT_TRUE(Contents(folder.get()).empty()) << "the deleted message came back";
  }
}

// Changed and deleted here while the change's upload was on its way, and the process ends. The
// next one asks for the folder; the answer to a synchronisation the ended one asked for comes
// first, then the upload's answer: its copy goes by its UID, under the validity the upload learnt.
// A list without that copy, and a restart, come before the answer of another upload of it: that
// copy goes too. Only the end of the deletion lets the message go, once its last copy is gone.
TEST_F(IncomingTest, EveryUploadAnsweredAfterRestartsAndListsTakesItsCopyOfAMessageDeletedHere) {
  auto folder = Folder("Work");
  const std::string folderHex = Hex(folder.get());
  Deliver({OutputEntry{0, DX_OUT_FOLDER_UIDVALIDITY, folderHex, "Work", "", "", "", 77}});
  IMessagePtr m = Message(folder.get(), "changed, then deleted");
  const std::string id = Hex(m.get());
  ASSERT_TRUE(store->SyncEngine().AppendMessage(m.get()));
  m = IMessagePtr();
  store->SyncEngine().RequestFolderSync("Work", 1, 77, 0, folderHex, true);
  DeleteAsClient(folderHex, {id});
  LogOnAgain(folder);
  if (HasFatalFailure()) return;
  store->SyncEngine().RequestFolderSync("Work", 1, 77, 0, folderHex, true);
  queue->Clear();
  const OutputEntry emptyList{0, DX_OUT_FLAGS, folderHex, "Work", "", "", "", 0};
  Deliver({emptyList, OutputEntry{0, DX_OUT_UID, id, "Work", "", "", "77", 12}});
  EXPECT_EQ(queue->Texts("DeleteUids"), Lines{"DeleteUids|Work|12|dummy|" + folderHex + "|77"});
  EXPECT_TRUE(Contents(folder.get()).empty());

  store->SyncEngine().RequestFolderSync("Work", 1, 77, 0, folderHex, true);
  Deliver({emptyList});
  LogOnAgain(folder);
  if (HasFatalFailure()) return;
  queue->Clear();
  Deliver({OutputEntry{0, DX_OUT_UID, id, "Work", "", "", "77", 13}});
  EXPECT_EQ(queue->Texts("DeleteUids"), Lines{"DeleteUids|Work|13|dummy|" + folderHex + "|77"});

  // Ended while the copy of 13 may still be listed: the message stays until a list lacks it.
  Deliver({OutputEntry{0, DX_OUT_DELETION_DONE, id, "Work", folderHex, "", "", 0}});
  EXPECT_NE(DeletedList(folder.get()).find(id), std::string::npos);
  store->SyncEngine().RequestFolderSync("Work", 1, 77, 0, folderHex, true);
  Deliver({emptyList});
  EXPECT_EQ(DeletedList(folder.get()), "");
}

// The copy this store uploaded, fetched by a synchronisation asked for before its UID came:
// a change made here since then stands.
TEST_F(IncomingTest, ACopyOfOurOwnUploadDoesNotUndoALaterChangeHere) {
  auto folder = Folder("Work");
  IMessagePtr m = Message(folder.get(), "as uploaded");
  const std::string id = Hex(m.get());
  ASSERT_TRUE(store->SyncEngine().AppendMessage(m.get()));
  Deliver({OutputEntry{0, DX_OUT_UID, id, "Work", "", "", "", 12}});
  m = Reopened(id);
  m.SetStringProp(PR_SUBJECT_A, "changed here");
  ASSERT_EQ(S_OK, m->SaveChanges(KEEP_OPEN_READWRITE));
  m = IMessagePtr();
  Deliver({Fetched("Work", 12, Mail("as uploaded", "X-ARVO-ENTRYID: " + id + "\n"))});
  ASSERT_EQ(Contents(folder.get()).size(), 1u);
  EXPECT_EQ(Find(folder.get(), "changed here").uid, 12) << "the change made here was undone";

  // Fetched before its UID came, and proven its upload by the queue program: not made a second
  // message; the UID comes to the first.
  m = Message(folder.get(), "numbered later");
  const std::string later = Hex(m.get());
  ASSERT_TRUE(store->SyncEngine().AppendMessage(m.get()));
  m = IMessagePtr();
  Deliver({Own(Fetched("Work", 13, Mail("numbered later", "X-ARVO-ENTRYID: " + later + "\n")), "latest " + later)});
  EXPECT_EQ(Contents(folder.get()).size(), 2u) << "the copy was made a second message";
  Deliver({OutputEntry{0, DX_OUT_UID, later, "Work", "", "", "", 13}});
  EXPECT_EQ(Find(folder.get(), "numbered later").uid, 13);
}

// A folder emptied in one call: every message of it is on the list the store keeps, and none
// of their copies comes back.
TEST_F(IncomingTest, MessagesDeletedInOneCallAreAllKeptOnTheList) {
  auto folder = Folder("Work");
  const std::string folderHex = Hex(folder.get());
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    IMessagePtr m = Message(folder.get(), "emptied " + std::to_string(i));
    ids.push_back(Hex(m.get()));
    ASSERT_TRUE(store->SyncEngine().AppendMessage(m.get()));
  }
  DeleteAsClient(folderHex, ids);
  if (HasFatalFailure()) return;
  const std::string kept = DeletedList(folder.get());
  std::vector<OutputEntry> answer;
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(kept.find(ids[i]), std::string::npos) << i;
    answer.push_back(OutputEntry{0, DX_OUT_UID, ids[i], "Work", "", "", "", 20 + i});
    answer.push_back(Fetched("Work", 20 + i, Mail("emptied " + std::to_string(i), "X-ARVO-ENTRYID: " + ids[i] + "\n")));
  }
  Deliver(answer);
  EXPECT_TRUE(Contents(folder.get()).empty()) << "a deleted message came back";
}

// A folder made again on the server numbers its messages from 1 again: a deletion here under
// the old UIDVALIDITY says nothing of the new folder's message with the same UID, while under
// the same UIDVALIDITY the copy is still the deleted one. A deletion known by its entry ID only
// holds across the change.
TEST_F(IncomingTest, ADeletionHereHoldsOnlyUnderTheUidValidityOfItsUid) {
  struct Case {
    const char* folder;
    LONG validity;
  } cases[] = {{"Same", 77}, {"Anew", 78}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string name = c.folder;
    auto folder = Folder(name);
    const std::string folderHex = Hex(folder.get());
    Deliver({OutputEntry{0, DX_OUT_FOLDER_UIDVALIDITY, folderHex, name, "", "", "", 77},
             Fetched(name, 7, Mail("deleted here"))});
    const LocalMessage deleted = Find(folder.get(), "deleted here");
    ASSERT_EQ(deleted.uid, 7);
    const std::string unsent = Hex(Message(folder.get(), "never handed on").get());
    DeleteAsClient(folderHex, {deleted.entryId, unsent});
    if (HasFatalFailure()) return;
    queue->Clear();

    store->SyncEngine().RequestFolderSync(name, 8, 77, 0, folderHex, true);
    Deliver({OutputEntry{0, DX_OUT_FOLDER_UIDVALIDITY, folderHex, name, "", "", "", c.validity}});
    EXPECT_NE(DeletedList(folder.get()).find(unsent), std::string::npos);
    Deliver({OutputEntry{0, DX_OUT_FLAGS, folderHex, name, "", "", "7\r\n", 0}});
    if (c.validity == 77) {
      EXPECT_EQ(queue->Count("FetchMessages"), 0);
      EXPECT_EQ(queue->Texts("DeleteUids"), Lines{"DeleteUids|" + name + "|7|dummy|" + folderHex + "|77"});
      continue;
    }
    EXPECT_EQ(queue->Texts("FetchMessages"), Lines{"FetchMessages|" + name + "|78|" + folderHex + "|7"});
    EXPECT_EQ(queue->Count("DeleteUids"), 0) << "the new folder's message was deleted on the server";
    Deliver({Fetched(name, 7, Mail("new in the folder made again"))});
    EXPECT_EQ(Find(folder.get(), "new in the folder made again").uid, 7);
  }
}

// A store of an older version kept one list for all folders, with no UIDVALIDITY: its lines go
// to their folders (those of a folder no longer here go with it), and a folder renamed later
// keeps them. A line's UID holds until the folder's next UIDVALIDITY, its entry ID until the
// folder's list settles it.
TEST_F(IncomingTest, AnOlderStoresListGoesToItsFoldersAndItsUidsHoldUntilTheNextUidValidity) {
  auto folder = Folder("Work");
  const std::string folderHex = Hex(folder.get());
  Deliver({OutputEntry{0, DX_OUT_FOLDER_UIDVALIDITY, folderHex, "Work", "", "", "", 77}});
  const std::string byUid = Hex(Message(folder.get(), "deleted with its UID").get());
  const std::string byId = Hex(Message(folder.get(), "deleted before its UID came").get());
  {
    CMapiBinary a = Bin(byUid), b = Bin(byId);
    SBinary both[] = {a.AsSBinary(), b.AsSBinary()};
    ENTRYLIST list{2, both};
    ASSERT_EQ(S_OK, folder->DeleteMessages(&list, 0, nullptr, 0));
  }
  const std::string lines = "7 " + byUid + " Work\n0 " + byId + " Work\n5 00112233 Gone Away\n";
  SPropValue v{};
  v.ulPropTag = PR_IMAPSTORE_DELETED_AHEAD;
  v.Value.lpszA = const_cast<char*>(lines.c_str());
  ASSERT_EQ(S_OK, HrSetOneProp(Inner(), &v));
  LogOnAgain(folder);
  if (HasFatalFailure()) return;

  Deliver({Fetched("Work", 7, Mail("seven before"))});
  EXPECT_TRUE(Contents(folder.get()).empty()) << "an older line's UID holds until the next UIDVALIDITY";
  EXPECT_EQ(IMsgStorePtr(Inner()).GetStringPropNoThrow(PR_IMAPSTORE_DELETED_AHEAD), "");
  const std::string taken = DeletedList(folder.get());
  EXPECT_NE(taken.find(byUid), std::string::npos);
  EXPECT_NE(taken.find(byId), std::string::npos);
  EXPECT_EQ(taken.find("00112233"), std::string::npos);

  IMAPIFolderPtr(folder.get()).SetStringProp(PR_DISPLAY_NAME, "Project");
  ASSERT_EQ(S_OK, folder->SaveChanges(KEEP_OPEN_READWRITE));
  Deliver({Own(Fetched("Project", 8, Mail("uploaded before", "X-ARVO-ENTRYID: " + byId + "\n")), "latest " + byId),
           OutputEntry{0, DX_OUT_FOLDER_UIDVALIDITY, folderHex, "Project", "", "", "", 77},
           Fetched("Project", 7, Mail("seven after"))});
  ASSERT_EQ(Contents(folder.get()).size(), 1u) << "the renamed folder lost its list, or its old UID held";
  EXPECT_EQ(Find(folder.get(), "seven after").uid, 7);
  EXPECT_NE(DeletedList(folder.get()).find(byId), std::string::npos);
}

// An append whose answer named no UID (a server without UIDPLUS, an answer not understood):
// the copy the folder's list shows, proven by the queue program to be the message's own text,
// is the message's own, which takes its UID and follows the server from then on. After an edit
// the copy of the older text, which goes, is not taken; the new one is, and the older goes then.
TEST_F(IncomingTest, AnUploadWhoseAnswerNamedNoUidTakesTheUidOfItsListedCopy) {
  auto folder = Folder("Work");
  const std::string folderHex = Hex(folder.get());
  Deliver({OutputEntry{0, DX_OUT_FOLDER_UIDVALIDITY, folderHex, "Work", "", "", "", 77}});
  IMessagePtr m = Message(folder.get(), "no UID came");
  const std::string id = Hex(m.get());
  ASSERT_TRUE(store->SyncEngine().AppendMessage(m.get()));
  m = IMessagePtr();
  queue->Clear();
  Deliver({OutputEntry{0, DX_OUT_FLAGS, folderHex, "Work", "", "", "12\r\n", 0}});
  EXPECT_EQ(queue->Texts("FetchMessages"), Lines{"FetchMessages|Work|77|" + folderHex + "|12"});
  const std::string header = "X-ARVO-ENTRYID: " + id + "\n";
  Deliver({Own(Fetched("Work", 12, Mail("no UID came", header)), "latest " + id)});
  ASSERT_EQ(Contents(folder.get()).size(), 1u);
  EXPECT_EQ(Named(Reopened(id).get(), KTAGUID), 12);
  queue->Clear();
  Deliver({OutputEntry{0, DX_OUT_FLAGS, folderHex, "Work", "", "", "12 \\Seen\r\n", 0}});
  EXPECT_EQ(queue->Count("FetchMessages"), 0);
  EXPECT_EQ(Find(folder.get(), "no UID came").flags & MSGFLAG_READ, MSGFLAG_READ) << "read elsewhere";

  m = Reopened(id);
  m.SetStringProp(PR_SUBJECT_A, "no UID came, edited");
  ASSERT_EQ(S_OK, m->SaveChanges(KEEP_OPEN_READWRITE));
  ASSERT_TRUE(store->SyncEngine().AppendMessage(m.get()));
  m = IMessagePtr();
  queue->Clear();
  Deliver({Own(Fetched("Work", 12, Mail("no UID came", header)), "earlier " + id)});
  EXPECT_EQ(Named(Reopened(id).get(), KTAGUID), -1) << "the older copy was taken";
  Deliver({Own(Fetched("Work", 13, Mail("no UID came, edited", header)), "latest " + id)});
  EXPECT_EQ(Named(Reopened(id).get(), KTAGUID), 13);
  EXPECT_EQ(queue->Texts("DeleteUids"), Lines{"DeleteUids|Work|12|dummy|" + folderHex + "|77"});
  EXPECT_EQ(Contents(folder.get()).size(), 1u);

  // A copy of an older text that shows after the message has its newer one's UID goes at once.
  queue->Clear();
  Deliver({Own(Fetched("Work", 11, Mail("no UID came", header)), "earlier " + id)});
  EXPECT_EQ(queue->Texts("DeleteUids"), Lines{"DeleteUids|Work|11|dummy|" + folderHex + "|77"});
  EXPECT_EQ(Named(Reopened(id).get(), KTAGUID), 13);
  EXPECT_EQ(Contents(folder.get()).size(), 1u);
}

// A queue program that ended while the server stored its append sends the message again when
// its search came before the server was done: two copies of one upload, both proven its own by
// the queue program. The later one stays, whichever order they are listed in.
TEST_F(IncomingTest, ASecondCopyOfAnUploadThatHasItsUidGoesFromTheServer) {
  auto folder = Folder("Work");
  const std::string folderHex = Hex(folder.get());
  Deliver({OutputEntry{0, DX_OUT_FOLDER_UIDVALIDITY, folderHex, "Work", "", "", "", 77}});
  IMessagePtr m = Message(folder.get(), "sent twice");
  const std::string id = Hex(m.get());
  ASSERT_TRUE(store->SyncEngine().AppendMessage(m.get()));
  m = IMessagePtr();
  const std::string header = "X-ARVO-ENTRYID: " + id + "\n";
  Deliver({Own(Fetched("Work", 12, Mail("sent twice", header)), "latest " + id)});
  ASSERT_EQ(Named(Reopened(id).get(), KTAGUID), 12);

  struct Case {
    LONG copy;
    LONG keeps;
    const char* deleted;
  };
  for (const Case& c : {Case{7, 12, "7"}, Case{15, 15, "12"}}) {
    SCOPED_TRACE(c.copy);
    queue->Clear();
    Deliver({Own(Fetched("Work", c.copy, Mail("sent twice", header)), "latest " + id)});
    EXPECT_EQ(Named(Reopened(id).get(), KTAGUID), c.keeps);
    EXPECT_EQ(queue->Texts("DeleteUids"),
              Lines{"DeleteUids|Work|" + std::string(c.deleted) + "|dummy|" + folderHex + "|77"});
    EXPECT_EQ(Contents(folder.get()).size(), 1u);
  }
}

// A header anyone can write proves nothing: a mail that names a message of the folder, whatever
// the message's state, is an incoming message like any other. It is shown, the message keeps
// its UID (or waits for its own), nothing is deleted on the server, and deleting the mail
// elsewhere takes nothing of the message with it.
TEST_F(IncomingTest, AMailThatMerelyNamesAMessageIsAnIncomingMessageLikeAnyOther) {
  struct Case {
    const char* folder;
    int state;  // 0: the message has its UID; 1: its append waits for one; 2: deleted here
  } cases[] = {{"Numbered", 0}, {"Waiting", 1}, {"Deleted", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string name = c.folder;
    auto folder = Folder(name);
    const std::string folderHex = Hex(folder.get());
    Deliver({OutputEntry{0, DX_OUT_FOLDER_UIDVALIDITY, folderHex, name, "", "", "", 77}});
    IMessagePtr m = Message(folder.get(), "Draft v2");
    const std::string id = Hex(m.get());
    ASSERT_TRUE(store->SyncEngine().AppendMessage(m.get()));
    m = IMessagePtr();
    if (c.state == 0) Deliver({OutputEntry{0, DX_OUT_UID, id, name, "", "", "77", 12}});
    if (c.state == 2) {
      DeleteAsClient(folderHex, {id});
      if (HasFatalFailure()) return;
    }
    queue->Clear();
    Deliver({Fetched(name, 40, Mail("Offer", "X-ARVO-ENTRYID: " + id + "\n")),
             OutputEntry{0, DX_OUT_FLAGS, folderHex, name, "", "", c.state == 0 ? "12\r\n40\r\n" : "40\r\n", 0}});
    EXPECT_EQ(Find(folder.get(), "Offer").uid, 40) << "the mail is not shown";
    EXPECT_EQ(queue->Count("DeleteUids"), 0);
    if (c.state != 2) {
      EXPECT_EQ(Named(Reopened(id).get(), KTAGUID), c.state == 0 ? 12 : -1) << "the message took the mail's UID";
      EXPECT_EQ(Contents(folder.get()).size(), 2u);
    }
    // Deleted elsewhere, the mail goes here alone.
    store->SyncEngine().RequestFolderSync(name, 41, 77, 0, folderHex, true);
    Deliver({OutputEntry{0, DX_OUT_FLAGS, folderHex, name, "", "", c.state == 0 ? "12\r\n" : "", 0}});
    EXPECT_EQ(Contents(folder.get()).size(), c.state == 2 ? 0u : 1u);
    if (c.state != 2) {
      EXPECT_EQ(Find(folder.get(), "Draft v2").entryId, id);
    }
    EXPECT_EQ(queue->Count("DeleteUids"), 0);
  }
}

// ---- Flags and UIDVALIDITY ---------------------------------------------------------------------

TEST_F(FlagsTest, TheFlagsListAlignsStatesRemovesWhatTheServerLostAndFetchesWhatIsMissing) {
  auto folder = Folder("Work");
  Deliver({Fetched("Work", 1, Mail("read here"), "\\Seen"), Fetched("Work", 2, Mail("unread here")),
           Fetched("Work", 3, Mail("replied here"), "\\Answered"), Fetched("Work", 4, Mail("gone there")),
           Fetched("Work", 5, Mail("deleted there"))});
  Message(folder.get(), "not yet on the server");
  queue->Clear();
  std::string flags = "1\r\n2\\Seen\r\n3\r\n5\\Deleted\r\n\r\n";
  Lines expected;
  std::string batch;
  for (LONG uid = 100; uid < 220; ++uid) {
    flags += std::to_string(uid) + "\\Seen\r\n";
    batch += (batch.empty() ? "" : ",") + std::to_string(uid);
    if (uid == 151 || uid == 203 || uid == 219) {
      expected.push_back("FetchMessages|Work|-1|" + Hex(folder.get()) + "|" + batch);
      batch.clear();
    }
  }
  flags += "300\\Deleted\r\n";
  Deliver({OutputEntry{0, DX_OUT_FLAGS, Hex(folder.get()), "Work", "", "", flags, 0}});

  EXPECT_EQ(Find(folder.get(), "read here").flags & MSGFLAG_READ, 0);
  EXPECT_EQ(Find(folder.get(), "unread here").flags & MSGFLAG_READ, MSGFLAG_READ);
  EXPECT_EQ(Find(folder.get(), "replied here").icon, 0);
  EXPECT_EQ(Find(folder.get(), "gone there").subject, "<none>");
  EXPECT_EQ(Find(folder.get(), "deleted there").subject, "<none>");
  EXPECT_EQ(Find(folder.get(), "not yet on the server").uid, -1) << "never confirmed: it stays";
  EXPECT_EQ(queue->Texts("FetchMessages"), expected) << "52 at a time; nothing deleted on the server is fetched";
  EXPECT_EQ(queue->Texts("DeleteUids"), Lines{}) << "local deletions only";
  EXPECT_EQ(queue->Texts("SetFlag"), Lines{});
}

// Read here after the folder's synchronisation was asked for: that synchronisation's answer
// (its fetched copy and its flag list) may predate the change on the server, and the change
// stands. An answer asked for after the change is the server's word.
TEST_F(FlagsTest, AReadStateChangedHereStandsAgainstAnAnswerAskedForBeforeIt) {
  auto folder = Folder("Work");
  const std::string hex = Hex(folder.get());
  Deliver({Fetched("Work", 3, Mail("flagtest"))});
  const LocalMessage before = Find(folder.get(), "flagtest");
  ASSERT_EQ(before.flags & MSGFLAG_READ, 0);
  store->SyncEngine().RequestFolderSync("Work", 4, -1, 0, hex, true);
  ComPtr<IMessage> client = AsClient(before.entryId);
  ASSERT_TRUE(client);
  ASSERT_EQ(S_OK, client->SetReadFlag(0));
  client.Reset();
  EXPECT_EQ(queue->Count("SetFlag"), 1);

  Deliver({Fetched("Work", 3, Mail("flagtest")), OutputEntry{0, DX_OUT_FLAGS, hex, "Work", "", "", "3\r\n", 0}});
  EXPECT_EQ(Find(folder.get(), "flagtest").flags & MSGFLAG_READ, MSGFLAG_READ);

  store->SyncEngine().RequestFolderSync("Work", 4, -1, 0, hex, true);
  Deliver({OutputEntry{0, DX_OUT_FLAGS, hex, "Work", "", "", "3\r\n", 0}});
  EXPECT_EQ(Find(folder.get(), "flagtest").flags & MSGFLAG_READ, 0) << "unread there since";
}

TEST_F(FlagsTest, InContactsAndCalendarsTheReadStateIsLeftAloneButRepliedFollows) {
  for (const char* cls : {"IPF.Contact", "IPF.Appointment"}) {
    SCOPED_TRACE(cls);
    auto folder = Folder(cls + 4, cls);
    Deliver({Fetched(cls + 4, 1, Mail("item"))});
    ASSERT_EQ(Contents(folder.get()).size(), 1u);
    ASSERT_EQ(Contents(folder.get())[0].flags & MSGFLAG_READ, MSGFLAG_READ);
    Deliver({OutputEntry{0, DX_OUT_FLAGS, "", cls + 4, "", "", "1\\Answered\r\n", 0}});
    EXPECT_EQ(Contents(folder.get())[0].flags & MSGFLAG_READ, MSGFLAG_READ);
    EXPECT_EQ(Contents(folder.get())[0].icon, 0x105);
  }
}

TEST_F(FlagsTest, AChangedUidValidityEmptiesTheFolderLocallyOnly) {
  auto folder = Folder("Work");
  Deliver({Fetched("Work", 1, Mail("one")), Fetched("Work", 2, Mail("two"))});
  const std::string id = Hex(folder.get());
  Deliver({OutputEntry{0, DX_OUT_FOLDER_UIDVALIDITY, id, "Work", "", "", "", 77}});
  EXPECT_EQ(Contents(folder.get()).size(), 2u) << "a first UIDVALIDITY is only recorded";
  Deliver({OutputEntry{0, DX_OUT_FOLDER_UIDVALIDITY, id, "Work", "", "", "", 77}});
  EXPECT_EQ(Contents(folder.get()).size(), 2u);
  queue->Clear();
  Deliver({OutputEntry{0, DX_OUT_FOLDER_UIDVALIDITY, id, "Work", "", "", "", 78}});
  EXPECT_EQ(Contents(folder.get()).size(), 0u);
  IMAPIPropPtr f = IMsgStorePtr(Inner()).OpenEntry(IMAPIPropPtr(folder.get()).GetBinaryProp(PR_ENTRYID).AsSBinary());
  EXPECT_EQ(Named(f.get(), K_UIDVALIDITY), 78);
  EXPECT_EQ(Named(f.get(), K_UID_LASTUID), -1);
  EXPECT_EQ(queue->Texts("DeleteUids"), Lines{});
  EXPECT_EQ(queue->Texts("SyncInFolder"), Lines{}) << "emptied without a synchronisation request";
}

// ---- Sending ----------------------------------------------------------------------------------

TEST_F(SendTest, EachGroupOfRecipientsIsSentOnceRichWithTnefPlainWithoutAndBccOnlyInTheEnvelope) {
  auto outbox = Folder("Sending", "IPF.Note", false);
  IMessagePtr m = Message(outbox.get(), "Invitation");
  struct Recipient {
    const char* address;
    LONG type;
    bool rich;
  } recipients[] = {{"rich@example.org", MAPI_TO, true},
                    {"plain@example.org", MAPI_TO, false},
                    {"hidden@example.org", MAPI_BCC, false},
                    // an appointment's organizer who does not attend: kept with the item, sent nothing
                    {"organizer@example.org", MAPI_ORIG, false}};
  for (const Recipient& r : recipients) {
    SPropValue v[5]{};
    v[0].ulPropTag = PR_DISPLAY_NAME;
    v[0].Value.lpszA = const_cast<char*>(r.address);
    v[1].ulPropTag = PR_EMAIL_ADDRESS;
    v[1].Value.lpszA = const_cast<char*>(r.address);
    v[2].ulPropTag = PR_ADDRTYPE;
    v[2].Value.lpszA = const_cast<char*>("SMTP");
    v[3].ulPropTag = PR_RECIPIENT_TYPE;
    v[3].Value.l = r.type;
    v[4].ulPropTag = PR_SEND_RICH_INFO;
    v[4].Value.b = r.rich;
    ADRLIST list{1, {{0, 5, v}}};
    ASSERT_EQ(S_OK, m->ModifyRecipients(MODRECIP_ADD, &list));
  }
  ASSERT_EQ(S_OK, m->SaveChanges(KEEP_OPEN_READWRITE));

  ComPtr<IUnknown> opened = AsClientOpensIt(m.get());
  ASSERT_TRUE(opened);
  ComPtr<ISmtpSubmit> submit;
  ASSERT_EQ(S_OK, opened->QueryInterface(IID_ISmtpSubmit, reinterpret_cast<void**>(submit.Out())));
  ASSERT_EQ(S_OK, submit->SendBySmtp());

  Lines sent = queue->Texts("SendSmtp|");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].rfind("SendSmtp|alice@example.org|rich@example.org\r\n|", 0), 0u) << sent[0];
  EXPECT_NE(sent[0].find("winmail.dat"), std::string::npos);
  EXPECT_EQ(sent[1].rfind("SendSmtp|alice@example.org|plain@example.org\r\nhidden@example.org\r\n|", 0), 0u)
      << sent[1];
  EXPECT_EQ(sent[1].find("winmail.dat"), std::string::npos) << "plain Internet recipients get no TNEF";
  for (const std::string& call : sent) {
    const std::string text = call.substr(call.find('|', call.find('|', 9) + 1) + 1);
    EXPECT_EQ(text.find("hidden@example.org"), std::string::npos) << "no Bcc in the text";
    EXPECT_EQ(call.find("organizer@example.org"), std::string::npos) << call;
    EXPECT_NE(text.find("Subject: Invitation"), std::string::npos);
  }
}

// The queue program took the send and ended without an answer: the send is not handed to the
// next queue program, and the message is not sent again by itself, whatever its next try.
TEST_F(SendTest, ASendLeftUnansweredByTheQueueProgramGoesOnceAndIsToldAsCutShort) {
  auto outbox = Folder("Sending", "IPF.Note", false);
  IMessagePtr m = Message(outbox.get(), "Contract signature needed");
  SPropValue v[4]{};
  v[0].ulPropTag = PR_DISPLAY_NAME;
  v[0].Value.lpszA = const_cast<char*>("Bob");
  v[1].ulPropTag = PR_EMAIL_ADDRESS;
  v[1].Value.lpszA = const_cast<char*>("bob@example.org");
  v[2].ulPropTag = PR_ADDRTYPE;
  v[2].Value.lpszA = const_cast<char*>("SMTP");
  v[3].ulPropTag = PR_RECIPIENT_TYPE;
  v[3].Value.l = MAPI_TO;
  ADRLIST list{1, {{0, 4, v}}};
  ASSERT_EQ(S_OK, m->ModifyRecipients(MODRECIP_ADD, &list));
  ASSERT_EQ(S_OK, m->SaveChanges(KEEP_OPEN_READWRITE));
  ComPtr<IUnknown> opened = AsClientOpensIt(m.get());
  ASSERT_TRUE(opened);
  ComPtr<ISmtpSubmit> submit;
  ASSERT_EQ(S_OK, opened->QueryInterface(IID_ISmtpSubmit, reinterpret_cast<void**>(submit.Out())));
  ComPtr<IMAPIProp> props;
  ASSERT_EQ(S_OK, opened->QueryInterface(IID_IMAPIProp, reinterpret_cast<void**>(props.Out())));

  queue->RefuseCalls("SendSmtp", kQueueOutcomeUnknown);
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(kQueueOutcomeUnknown, submit->SendBySmtp());
    EXPECT_EQ(queue->Count("SendSmtp|"), 1) << "handed to one queue program once";
    LPMAPIERROR error = nullptr;
    ASSERT_EQ(S_OK, props->GetLastError(kQueueOutcomeUnknown, 0, &error));
    ASSERT_TRUE(error && error->lpszError);
    const std::string words = reinterpret_cast<const char*>(error->lpszError);
    MAPIFreeBuffer(error);
    EXPECT_EQ(words.rfind("sending \"Contract signature needed\" was cut short at ", 0), 0u) << words;
    EXPECT_NE(words.find("; the server may or may not have taken it; submit it again to send it"), std::string::npos)
        << words;
    queue->RefuseCalls({}, S_OK);  // the next try finds the mark, not the queue program
  }
}

}  // namespace
}  // namespace messages_test
