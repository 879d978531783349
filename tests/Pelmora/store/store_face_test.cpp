// The store as MAPI and the client hold it: entry IDs in the provider's form both ways, the
// comparison of entry IDs by the local store, the way to the local store itself, notifications
// with translated entry IDs, the outgoing queue kept for the spooler, and the proxy's argument
// check.
#include <gtest/gtest.h>

#include <mutex>

#include "LogonTestSupport.h"
#include "Pelmora/base/ProfileProps.h"
#include "Pelmora/store/ClientLogon.h"
#include "Pelmora/store/ClientMsgStore.h"
#include "Pelmora/store/StoreEntryID.h"
#include "Pelmora/support/StoreWorld.h"
#include "platform/mapi/mapicode.h"
#include "platform/mapi/mapiguid.h"
#include "platform/mapi/mapitags.h"
#include "platform/win/codepage.h"

using namespace store_test;

namespace {

// In these tests an entry ID's first four bytes are flags and the next 16 name the store, so the
// provider's form and the local store's form differ only in those 16 bytes.
constexpr ULONG kUidOffset = 4;

// Each test gets a client store logged on through profile section "Work", the local store it
// wraps, and the provider's UID taken from that section's record key; the helpers below translate
// between the two forms of an entry ID.
class StoreFaceTest : public StoreWorld {
 public:
  // StoreWorld::SetUp runs first; the early return keeps a skipped or failed world from being
  // logged on to at all.
  void SetUp() override {
    StoreWorld::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    logon = LogonInProcess("Work");
    ASSERT_EQ(S_OK, logon.hr);
    inner = InnerOf(logon.store.get());
    ASSERT_TRUE(inner);
    std::string key = Section("Work")[PR_STORE_RECORD_KEY];
    // The key must be exactly 16 bytes because the memcpy below fills a MAPIUID with 16 bytes no
    // matter how long the key is.
    ASSERT_EQ(16u, key.size());
    std::memcpy(ownUid.ab, key.data(), 16);
  }
  // Releases in the reverse order of SetUp: the test's reference to the local store, then the
  // logon, then the world beneath both.
  void TearDown() override {
    inner.Reset();
    logon.Logoff();
    StoreWorld::TearDown();
  }

  // The provider's form of an inner entry ID: the own UID at offset 4.
  std::string OwnForm(std::string innerId) const {
    // Keeps the ID's length and every byte outside offsets 4 to 19: a 60-byte local ID stays 60
    // bytes, with only its store UID swapped for the provider's.
    innerId.replace(kUidOffset, 16, reinterpret_cast<const char*>(ownUid.ab), 16);
    return innerId;
  }
  // Tests use this to check that a parent ID is in the provider's form without knowing the rest of
  // its bytes.
  std::string UidOf(const std::string& id) const { return id.substr(kUidOffset, 16); }
  std::string OwnUid() const { return std::string(reinterpret_cast<const char*>(ownUid.ab), 16); }

  // A folder made in the local store below the IPM subtree.
  std::string MakeInnerFolder(const char* name) {
    // The subtree is read from the local store itself, so the folder is made behind the provider's
    // back and its ID comes back in the local store's form.
    std::string subtree = Binary(inner.get(), PR_IPM_SUBTREE_ENTRYID);
    ComPtr<IMAPIFolder> parent;
    ULONG type = 0;
    // EXPECT and not ASSERT, because gtest's ASSERT macros can only be used in functions that
    // return void.
    EXPECT_EQ(S_OK, inner->OpenEntry(Cb(subtree), Eid(subtree), &IID_IMAPIFolder, MAPI_MODIFY, &type,
                                     reinterpret_cast<LPUNKNOWN*>(parent.Out())));
    ComPtr<IMAPIFolder> folder;
    EXPECT_EQ(S_OK, parent->CreateFolder(FOLDER_GENERIC, const_cast<char*>(name), nullptr, nullptr, 0, folder.Out()));
    return Binary(folder.get(), PR_ENTRYID);
  }

  // The client's logon and store, the local store beneath it, and the provider's UID; all three
  // are set in SetUp.
  InProcessLogon logon;
  ComPtr<IMsgStore> inner;
  MAPIUID ownUid{};
};

TEST_F(StoreFaceTest, EntryIDsLeaveInTheProvidersFormAndComeBackInTheLocalStoresForm) {
  std::string innerFolder = MakeInnerFolder("Projects");
  std::string ownFolder = OwnForm(innerFolder);
  // The client passes the provider's form; the next call reads the local store directly to see
  // that the ID arrived there translated.
  ASSERT_EQ(S_OK, logon.store->SetReceiveFolder(const_cast<char*>("IPM.Note"), 0, Cb(ownFolder), Eid(ownFolder)));
  ULONG cb = 0;
  LPENTRYID eid = nullptr;
  ASSERT_EQ(S_OK, inner->GetReceiveFolder(const_cast<char*>("IPM.Note"), 0, &cb, &eid, nullptr));
  EXPECT_EQ(innerFolder, std::string(reinterpret_cast<char*>(eid), cb)) << "the local store got its own form";
  MAPIFreeBuffer(eid);
  ASSERT_EQ(S_OK, logon.store->GetReceiveFolder(const_cast<char*>("IPM.Note"), 0, &cb, &eid, nullptr));
  EXPECT_EQ(ownFolder, std::string(reinterpret_cast<char*>(eid), cb)) << "the client gets the provider's form";
  MAPIFreeBuffer(eid);
  // Only the 8-bit class name is accepted; MAPI_UNICODE is refused with MAPI_E_BAD_CHARWIDTH.
  EXPECT_EQ(MAPI_E_BAD_CHARWIDTH,
            logon.store->GetReceiveFolder(const_cast<char*>("IPM.Note"), MAPI_UNICODE, &cb, &eid, nullptr));

  // The store's own entry ID opens the store itself, never the local store.
  std::string ownStoreId = Section("Work")[PR_STORE_ENTRYID];
  ComPtr<IUnknown> opened;
  ULONG type = 0;
  // The profile section's store ID must yield the very object the client already holds, compared
  // by pointer.
  ASSERT_EQ(S_OK, logon.store->OpenEntry(Cb(ownStoreId), Eid(ownStoreId), nullptr, 0, &type, opened.Out()));
  EXPECT_EQ(static_cast<ULONG>(MAPI_STORE), type);
  EXPECT_EQ(static_cast<IUnknown*>(logon.store.get()), opened.get());
}

TEST_F(StoreFaceTest, EntryIDsOfOneObjectCompareEqualInEveryForm) {
  std::string a = MakeInnerFolder("A"), b = MakeInnerFolder("B");
  std::string shortTerm = a;
  shortTerm[0] = static_cast<char>(0x80);  // MAPI_SHORTTERM in the first flag byte
  struct Case {
    const char* what;
    std::string first, second;
    ULONG equal;
  } cases[] = {
      {"the provider's and the local store's form", OwnForm(a), a, TRUE},
      {"short- and long-term ID", OwnForm(shortTerm), OwnForm(a), TRUE},
      {"two folders", OwnForm(a), OwnForm(b), FALSE},
      {"an ID and a shorter one", OwnForm(a), OwnForm(a).substr(0, a.size() - 2), FALSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts at 2, which is neither TRUE nor FALSE, so a call that never writes the result fails
    // the check.
    ULONG result = 2;
    HRESULT hr = logon.store->CompareEntryIDs(Cb(c.first), Eid(c.first), Cb(c.second), Eid(c.second), 0, &result);
    // For the unequal cases hr is not checked, but the result must still be written as FALSE
    // whatever the call returns.
    if (c.equal) {
      EXPECT_EQ(S_OK, hr);
    }
    EXPECT_EQ(c.equal, result);
  }
}

TEST_F(StoreFaceTest, TheLocalStoreIsHandedOutOnlyWithAReferenceOfItsOwn) {
  // The old way, an entry ID of one byte, opens nothing.
  ComPtr<IUnknown> opened;
  ULONG type = 0;
  BYTE one = 0;
  // An ID of one byte, with value zero, must be refused, and the output pointer must stay empty.
  EXPECT_NE(S_OK, logon.store->OpenEntry(1, reinterpret_cast<LPENTRYID>(&one), nullptr, 0, &type, opened.Out()));
  EXPECT_FALSE(opened);
  ComPtr<IUnknown> property;
  // PR_NULL with IID_IMsgStore returns the local store itself, the same pointer the fixture holds
  // in inner.
  ASSERT_EQ(S_OK, logon.store->OpenProperty(PR_NULL, &IID_IMsgStore, 0, 0, property.Out()));
  EXPECT_EQ(static_cast<IUnknown*>(inner.get()), property.get());

  // What the client got outlives the store.
  logon.Logoff();
  // After Logoff the local store still answers, because both inner and property keep references to
  // it.
  std::string id = Binary(inner.get(), PR_STORE_ENTRYID);
  EXPECT_EQ(Section("Work")[PR_IMAPSTORE_PST_PATH],
            StorePathFromEntryID(Cb(id), reinterpret_cast<const BYTE*>(id.data())).value_or(""))
      << "the local store still answers";
  property.Reset();
}

TEST_F(StoreFaceTest, TheLocalStoresNotificationsReachTheClientInTheProvidersForm) {
  ComPtr<RecordingSink> all = MakeComObject<RecordingSink>();
  ComPtr<RecordingSink> newMail = MakeComObject<RecordingSink>();
  ULONG allConnection = 0, mailConnection = 0;
  // Two sinks: the first gets both creation and new-mail events, the second only new mail, so the
  // delivery below can be told apart by sink.
  ASSERT_EQ(S_OK, logon.store->Advise(0, nullptr, fnevObjectCreated | fnevNewMail, all.get(), &allConnection));
  ASSERT_EQ(S_OK, logon.store->Advise(0, nullptr, fnevNewMail, newMail.get(), &mailConnection));
  EXPECT_NE(0u, allConnection);

  std::string innerFolder = MakeInnerFolder("Created");
  // Read without waiting, so the creation event must already have reached the sink when
  // CreateFolder returns, with its IDs rewritten into the provider's form.
  auto seen = all->seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(static_cast<ULONG>(fnevObjectCreated), seen.back().type);
  EXPECT_EQ(OwnForm(innerFolder), seen.back().entryId);
  EXPECT_EQ(OwnUid(), UidOf(seen.back().parentId)) << "the parent too";

  // New mail announced to the store comes back through the support object to the sinks that
  // asked for new mail alone, with the entry IDs it was given.
  std::string message = OwnForm(innerFolder), parent = OwnForm(innerFolder);
  // Flips one byte just past the UID so the message ID differs from its parent's; a byte 0x00
  // there becomes 0x55.
  message[kUidOffset + 16] ^= 0x55;
  NOTIFICATION note{};
  note.ulEventType = fnevNewMail;
  // Fields in NEWMAIL_NOTIFICATION order: entry ID, parent ID, flags, message class and message
  // flags.
  note.info.newmail = {Cb(message), Eid(message), Cb(parent), Eid(parent), 0, const_cast<char*>("IPM.Note"), 0};
  ASSERT_EQ(S_OK, logon.store->NotifyNewMail(&note));
  ASSERT_TRUE(WaitFor([&] { return !newMail->seen().empty(); })) << "delivered on the notification engine's thread";
  // Exactly one delivery, and its IDs must match the ones given, byte for byte, because they were
  // already in the provider's form.
  ASSERT_EQ(1u, newMail->seen().size());
  EXPECT_EQ(message, newMail->seen()[0].entryId);
  EXPECT_EQ(parent, newMail->seen()[0].parentId);
  note.ulEventType = fnevObjectCreated;
  // NotifyNewMail takes only fnevNewMail; any other event type is refused with MAPI_E_NO_SUPPORT.
  EXPECT_EQ(MAPI_E_NO_SUPPORT, logon.store->NotifyNewMail(&note));

  ASSERT_EQ(S_OK, logon.store->Unadvise(allConnection));
  size_t before = all->seen().size();
  MakeInnerFolder("Unseen");
  // Counted without waiting, just as the creation event above was.
  EXPECT_EQ(before, all->seen().size()) << "nothing after Unadvise";

  // A refused Advise hands out no connection.
  ULONG refused = 77;
  // An event mask of zero is refused; 77 is set first so the next check proves the connection
  // number is reset to 0.
  EXPECT_NE(S_OK, logon.Store()->StoreFace()->Advise(0, nullptr, 0, all.get(), &refused));
  EXPECT_EQ(0u, refused);
}

TEST_F(StoreFaceTest, TheOutgoingQueueHoldsTheOutboxInTheProvidersFormSortedBySubmitTime) {
  EXPECT_EQ(S_OK, logon.store->FinishedMsg(0, 4, Eid("none"))) << "nothing to finish before the spooler asked";
  std::string folder = OwnForm(MakeInnerFolder("X"));
  EXPECT_EQ(MAPI_E_NOT_IN_QUEUE, logon.store->AbortSubmit(Cb(folder), Eid(folder), 0)) << "the local store's answer";

  std::string outboxId = Binary(inner.get(), PR_IPM_OUTBOX_ENTRYID);
  ComPtr<IMAPIFolder> outbox;
  ULONG type = 0;
  ASSERT_EQ(S_OK, inner->OpenEntry(Cb(outboxId), Eid(outboxId), &IID_IMAPIFolder, MAPI_MODIFY, &type,
                                   reinterpret_cast<LPUNKNOWN*>(outbox.Out())));
  // Makes an unsent message in the local Outbox, flagged for submission, and returns its ID in the
  // local store's form.
  auto submit = [&](ULONG minute, const char* account, const char* subject) {
    ComPtr<IMessage> m;
    EXPECT_EQ(S_OK, outbox->CreateMessage(nullptr, 0, m.Out()));
    std::vector<SPropValue> v(4);
    // The array is filled by index, so the subject sits last of the four whatever order the lines
    // set it in.
    v[3].ulPropTag = PR_SUBJECT_A;
    v[3].Value.lpszA = const_cast<char*>(subject);
    v[0].ulPropTag = PR_CLIENT_SUBMIT_TIME;
    // Only the low part varies, so submit times sort by minute: minute 2 gives 2000 and minute 9
    // gives 9000 under the same high part 30000000.
    v[0].Value.ft = FILETIME{minute * 1000u, 30000000};
    // The flags are set under the store's own tag; the queue is expected to report them as
    // PR_MESSAGE_FLAGS.
    v[1].ulPropTag = PR_IMAPSTORE_MESSAGE_FLAGS;
    v[1].Value.l = MSGFLAG_SUBMIT | MSGFLAG_UNSENT;
    v[2].ulPropTag = PR_SUBMIT_FLAGS;
    v[2].Value.l = 0;
    if (account) {
      SPropValue a{};
      a.ulPropTag = 0x0E28001E;
      a.Value.lpszA = const_cast<char*>(account);
      v.push_back(a);
    }
    EXPECT_EQ(S_OK, m->SetProps(static_cast<ULONG>(v.size()), v.data(), nullptr));
    EXPECT_EQ(S_OK, m->SaveChanges(0));
    return Binary(m.get(), PR_ENTRYID);
  };
  // The later submit time is made first, so the expected order in the queue comes from sorting and
  // not from creation order.
  std::string late = submit(9, "work", "Minutes"), early = submit(2, nullptr, "Lunch on Friday");

  // Each request gets a fresh queue table and turns each row into six strings, read by column
  // position as SetColumns lists them: entry ID, flags, the 0x0E29001E value, whether there is an
  // instance key, subject and store ID.
  auto rows = [&] {
    ComPtr<IMAPITable> queued;
    EXPECT_EQ(S_OK, logon.store->GetOutgoingQueue(0, queued.Out()));
    LPSRowSet set = nullptr;
    SizedSPropTagArray(6, cols) = {
        6, {PR_ENTRYID, PR_INSTANCE_KEY, PR_MESSAGE_FLAGS, 0x0E29001E, PR_STORE_ENTRYID, PR_SUBJECT_W}};
    EXPECT_EQ(S_OK, queued->SetColumns(reinterpret_cast<LPSPropTagArray>(&cols), 0));
    EXPECT_EQ(S_OK, queued->QueryRows(100, 0, &set));
    std::vector<std::vector<std::string>> out;
    // The set check keeps a null row set from being read.
    for (ULONG i = 0; set && i < set->cRows; ++i) {
      const SPropValue* p = set->aRow[i].lpProps;
      out.push_back({std::string(reinterpret_cast<char*>(p[0].Value.bin.lpb), p[0].Value.bin.cb),
                     std::to_string(p[2].Value.l),
                     p[3].ulPropTag == 0x0E29001E ? std::string(p[3].Value.lpszA) : "<none>",
                     PROP_TYPE(p[1].ulPropTag) == PT_BINARY ? "key" : "<no key>",
                     p[5].ulPropTag == PR_SUBJECT_W ? Utf16ToUtf8(p[5].Value.lpszW) : "<no subject>",
                     std::string(reinterpret_cast<char*>(p[4].Value.bin.lpb), p[4].Value.bin.cb)});
    }
    FreeProws(set);
    return out;
  };
  std::string flags = std::to_string(MSGFLAG_SUBMIT | MSGFLAG_UNSENT);
  auto queued = rows();
  ASSERT_EQ(2u, queued.size());
  // Only the first five strings are compared here; the store ID in the sixth is checked against
  // the profile on its own.
  EXPECT_EQ((std::vector<std::string>{OwnForm(early), flags, "<none>", "key", "Lunch on Friday"}),
            std::vector<std::string>(queued[0].begin(), queued[0].begin() + 5));
  EXPECT_EQ((std::vector<std::string>{OwnForm(late), flags, "work", "key", "Minutes"}),
            std::vector<std::string>(queued[1].begin(), queued[1].begin() + 5));
  EXPECT_EQ(Section("Work")[PR_STORE_ENTRYID], queued[0][5]) << "the store as MAPI knows it";

  // A third message with an empty subject, added after the queue was first built.
  submit(5, nullptr, "");
  EXPECT_EQ(3u, rows().size()) << "rebuilt when the Outbox holds more";
  std::string unknown = OwnForm(outboxId);
  // The Outbox's own ID with one byte after the UID flipped, so it names no message in the queue.
  unknown[kUidOffset + 16] ^= 0x33;
  EXPECT_NE(S_OK, logon.store->FinishedMsg(0, Cb(unknown), Eid(unknown))) << "a message that cannot be finished";
}

TEST_F(StoreFaceTest, TheStoreAnswersWithTheProfilesNameAndItsOwnKey) {
  SizedSPropTagArray(4, tags) = {4, {PR_DISPLAY_NAME, PR_RECORD_KEY, PR_STORE_RECORD_KEY, PR_IPM_SUBTREE_ENTRYID}};
  ULONG count = 0;
  LPSPropValue values = nullptr;
  ASSERT_EQ(S_OK, logon.store->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &count, &values));
  // held frees the returned values when the test ends, including after a failed ASSERT.
  CMapiBuffer held(values);
  ASSERT_EQ(4u, count);
  // The name comes from the account, not from the local store's own name.
  EXPECT_EQ(account.displayName, values[0].Value.lpszA) << "the service's name, not the local store's";
  auto bytes = [](const SPropValue& v) { return std::string(reinterpret_cast<char*>(v.Value.bin.lpb), v.Value.bin.cb); };
  // Both the record key and the store record key are the provider's UID.
  EXPECT_EQ(OwnUid(), bytes(values[1]));
  EXPECT_EQ(OwnUid(), bytes(values[2]));
  EXPECT_EQ(OwnForm(Binary(inner.get(), PR_IPM_SUBTREE_ENTRYID)), bytes(values[3]));

  // What is opened through the store is the provider's object, answering in the provider's form.
  std::string subtree = bytes(values[3]);
  ComPtr<IMAPIFolder> folder;
  ULONG type = 0;
  // The subtree ID in the provider's form opens a folder whose own ID and parent ID are in that
  // form as well.
  ASSERT_EQ(S_OK, logon.store->OpenEntry(Cb(subtree), Eid(subtree), nullptr, MAPI_BEST_ACCESS, &type,
                                         reinterpret_cast<LPUNKNOWN*>(folder.Out())));
  EXPECT_EQ(static_cast<ULONG>(MAPI_FOLDER), type);
  EXPECT_EQ(subtree, Binary(folder.get(), PR_ENTRYID));
  EXPECT_EQ(OwnUid(), UidOf(Binary(folder.get(), PR_PARENT_ENTRYID)));
}

TEST_F(StoreFaceTest, AGroupwareReceiveFolderNamesItsKindToTheServer) {
  std::string calendar = OwnForm(MakeInnerFolder("Meetings"));
  std::string letters = OwnForm(MakeInnerFolder("Letters"));
  queue->Clear();  // the first logon sent the default folders' kinds
  ASSERT_EQ(S_OK, logon.store->SetReceiveFolder(const_cast<char*>("IPM.Note"), 0, Cb(letters), Eid(letters)));
  // Setting a receive folder for IPM.Note sends nothing to the server.
  EXPECT_EQ(0, queue->Count("SetFolderProp|")) << "mail folders have no kind";
  ASSERT_EQ(S_OK, logon.store->SetReceiveFolder(const_cast<char*>("IPF.Appointment"), 0, Cb(calendar), Eid(calendar)));
  // Exactly one server request, naming the folder by its display name and the class with
  // ".default" appended.
  EXPECT_EQ(std::vector<std::string>{"SetFolderProp|Meetings|1|IPF.Appointment.default"},
            queue->Texts("SetFolderProp|"));
}

TEST_F(StoreFaceTest, AFinishedMessageLeavesTheQueueForTheSentItems) {
  std::string sentInner = MakeInnerFolder("Sent");
  std::string outboxId = Binary(inner.get(), PR_IPM_OUTBOX_ENTRYID);
  ComPtr<IMAPIFolder> outbox;
  ULONG type = 0;
  ASSERT_EQ(S_OK, inner->OpenEntry(Cb(outboxId), Eid(outboxId), &IID_IMAPIFolder, MAPI_MODIFY, &type,
                                   reinterpret_cast<LPUNKNOWN*>(outbox.Out())));
  ComPtr<IMessage> m;
  ASSERT_EQ(S_OK, outbox->CreateMessage(nullptr, 0, m.Out()));
  // The sent items folder is stored on the message in the provider's form, as a client would store
  // it.
  std::string sent = OwnForm(sentInner);
  SPropValue v[4]{};
  v[0].ulPropTag = PR_SENTMAIL_ENTRYID;
  v[0].Value.bin = {Cb(sent), reinterpret_cast<LPBYTE>(sent.data())};
  v[1].ulPropTag = PR_MESSAGE_FLAGS;
  v[1].Value.l = MSGFLAG_SUBMIT | MSGFLAG_UNSENT | MSGFLAG_READ;
  v[2].ulPropTag = PR_IMAPSTORE_MESSAGE_FLAGS;  // the client's copy, as the message wrapper keeps it
  v[2].Value.l = MSGFLAG_SUBMIT | MSGFLAG_UNSENT | MSGFLAG_READ;
  v[3].ulPropTag = PR_SUBJECT;
  v[3].Value.lpszA = const_cast<char*>("Report");
  ASSERT_EQ(S_OK, m->SetProps(4, v, nullptr));
  ASSERT_EQ(S_OK, m->SaveChanges(0));
  // FinishedMsg is called with the provider's form of the message ID.
  std::string message = OwnForm(Binary(m.get(), PR_ENTRYID));
  // The test's reference to the message is released before the queue and FinishedMsg act on it.
  m.Reset();

  ComPtr<IMAPITable> queued;
  ASSERT_EQ(S_OK, logon.store->GetOutgoingQueue(0, queued.Out()));
  ULONG rows = 0;
  ASSERT_EQ(S_OK, queued->GetRowCount(0, &rows));
  ASSERT_EQ(1u, rows);
  ASSERT_EQ(S_OK, logon.store->FinishedMsg(0, Cb(message), Eid(message)));
  // The same table object is asked again, so it must drop the row itself, without a new
  // GetOutgoingQueue call.
  ASSERT_EQ(S_OK, queued->GetRowCount(0, &rows));
  EXPECT_EQ(0u, rows) << "the spooler's queue lost the row";

  // Counts a folder's messages through the local store, with no provider in between.
  auto contents = [&](const std::string& folderId) {
    ComPtr<IMAPIFolder> folder;
    EXPECT_EQ(S_OK, inner->OpenEntry(Cb(folderId), Eid(folderId), &IID_IMAPIFolder, 0, &type,
                                     reinterpret_cast<LPUNKNOWN*>(folder.Out())));
    CMapiBuffer n;
    EXPECT_EQ(S_OK, HrGetOneProp(folder.get(), PR_CONTENT_COUNT, n.OutProp()));
    return n->Value.l;
  };
  EXPECT_EQ(0, contents(outboxId));
  ASSERT_EQ(1, contents(sentInner)) << "moved to the sent items by the road the store hands out";
  ComPtr<IMAPIFolder> sentFolder;
  ASSERT_EQ(S_OK, inner->OpenEntry(Cb(sentInner), Eid(sentInner), &IID_IMAPIFolder, 0, &type,
                                   reinterpret_cast<LPUNKNOWN*>(sentFolder.Out())));
  ComPtr<IMAPITable> table;
  ASSERT_EQ(S_OK, sentFolder->GetContentsTable(0, table.Out()));
  SizedSPropTagArray(2, cols) = {2, {PR_MESSAGE_FLAGS, PR_IMAPSTORE_MESSAGE_FLAGS}};
  LPSRowSet set = nullptr;
  ASSERT_EQ(S_OK, HrQueryAllRows(table.get(), reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0, &set));
  CMapiRowSet held(set);
  ASSERT_EQ(1u, set->cRows);
  // Both flag properties of the moved message must have lost the submit and unsent bits.
  for (ULONG i = 0; i < 2; ++i)
    EXPECT_EQ(0, set->aRow[0].lpProps[i].Value.l & (MSGFLAG_SUBMIT | MSGFLAG_UNSENT)) << "no longer waiting to be sent";
}

// A caller's entry ID or object that names something other than what the call needs is refused;
// nothing of it is used as the kind it is not.
TEST_F(StoreFaceTest, ObjectsOfTheWrongKindAreRefusedAndNeverTakenForWhatTheyAreNot) {
  std::string projects = OwnForm(MakeInnerFolder("Projects"));
  std::string archive = OwnForm(MakeInnerFolder("Archive"));
  ULONG type = 0;
  auto open = [&](const std::string& id) {
    ComPtr<IUnknown> opened;
    EXPECT_EQ(S_OK, logon.store->OpenEntry(Cb(id), Eid(id), nullptr, MAPI_BEST_ACCESS, &type, opened.Out()));
    return opened;
  };
  ComPtr<IMAPIFolder> projectsFolder(static_cast<IMAPIFolder*>(open(projects).get()));
  ComPtr<IMAPIFolder> archiveFolder(static_cast<IMAPIFolder*>(open(archive).get()));
  ComPtr<IMessage> note;
  ASSERT_EQ(S_OK, projectsFolder->CreateMessage(nullptr, 0, note.Out()));
  ASSERT_EQ(S_OK, note->SaveChanges(KEEP_OPEN_READWRITE));
  std::string noteId = Binary(note.get(), PR_ENTRYID);
  std::string subtree = Binary(logon.store.get(), PR_IPM_SUBTREE_ENTRYID);
  ComPtr<IMAPIFolder> top(static_cast<IMAPIFolder*>(open(subtree).get()));
  // Cleared so the checks below count only server requests made by the wrong-kind calls.
  queue->Clear();

  // A message's entry ID as the folder to copy, a message as the folder to copy into.
  EXPECT_EQ(MAPI_E_INVALID_ENTRYID, top->CopyFolder(Cb(noteId), Eid(noteId), nullptr, archiveFolder.get(),
                                                    const_cast<char*>("Copy"), 0, nullptr, 0));
  // A message given as the destination of a folder move fails with MAPI_E_INVALID_PARAMETER.
  EXPECT_EQ(MAPI_E_INVALID_PARAMETER, top->CopyFolder(Cb(archive), Eid(archive), nullptr, note.get(),
                                                      const_cast<char*>("Copy"), 0, nullptr, FOLDER_MOVE));
  // A folder among the messages to mark read, a folder as the message to lock.
  SBinary folderEntry{Cb(archive), reinterpret_cast<LPBYTE>(archive.data())};
  ENTRYLIST list{1, &folderEntry};
  // Its return is not checked; what matters is that no SetFlag request reaches the server.
  projectsFolder->SetReadFlags(&list, 0, nullptr, 0);
  // Locking a folder passed as a message reports S_OK but must do nothing with it.
  EXPECT_EQ(S_OK, logon.store->SetLockState(reinterpret_cast<LPMESSAGE>(archiveFolder.get()), MSG_LOCKED));
  EXPECT_EQ(0, queue->Count("SetFlag|"));
  EXPECT_EQ(0, queue->Count("CreateFolder|")) << "nothing was copied";
  EXPECT_EQ(0, queue->Count("DeleteFolder|")) << "nothing was moved";
  ComPtr<IMAPITable> children;
  ASSERT_EQ(S_OK, archiveFolder->GetHierarchyTable(0, children.Out()));
  // Preset to 9 so a call that leaves the count unwritten cannot pass as zero children.
  ULONG count = 9;
  ASSERT_EQ(S_OK, children->GetRowCount(0, &count));
  EXPECT_EQ(0u, count);

  // What the local store opens gets the wrapper of its type only when it is of that type.
  ComPtr<IUnknown> innerMessage;
  std::string innerNoteId = noteId;
  // Puts the local store's UID, taken from its subtree ID, into the note's ID so the local store
  // can open it.
  innerNoteId.replace(kUidOffset, 16, UidOf(Binary(inner.get(), PR_IPM_SUBTREE_ENTRYID)));
  ASSERT_EQ(S_OK, inner->OpenEntry(Cb(innerNoteId), Eid(innerNoteId), nullptr, 0, &type, innerMessage.Out()));
  for (ULONG wrongType : {static_cast<ULONG>(MAPI_FOLDER), static_cast<ULONG>(MAPI_ATTACH)}) {
    // out starts as the local store's object, so the check below proves WrapObject clears it when
    // it refuses.
    IUnknown* out = innerMessage.get();
    EXPECT_EQ(MAPI_E_INVALID_ENTRYID, logon.Logon()->WrapObject(wrongType, innerMessage.get(), &out)) << wrongType;
    EXPECT_EQ(nullptr, out) << "the local store's own object left the provider";
  }
}

// Each call passes a null where MAPI requires an argument, and each must be refused with
// MAPI_E_INVALID_PARAMETER.
TEST_F(StoreFaceTest, TheProxyRefusesArgumentsMapiRefuses) {
  IMsgStore* s = logon.store.get();
  ULONG count = 0;
  LPSPropValue values = nullptr;
  LPENTRYID eid = nullptr;
  ComPtr<RecordingSink> sink = MakeComObject<RecordingSink>();
  EXPECT_EQ(MAPI_E_INVALID_PARAMETER, s->GetProps(nullptr, 0, nullptr, &values));
  EXPECT_EQ(MAPI_E_INVALID_PARAMETER, s->Advise(0, nullptr, fnevNewMail, nullptr, &count));
  EXPECT_EQ(MAPI_E_INVALID_PARAMETER, s->GetReceiveFolder(const_cast<char*>("IPM"), 0, nullptr, &eid, nullptr));
  EXPECT_EQ(MAPI_E_INVALID_PARAMETER, s->SetProps(1, nullptr, nullptr));
  EXPECT_EQ(MAPI_E_INVALID_PARAMETER, s->StoreLogoff(nullptr));
  EXPECT_EQ(MAPI_E_INVALID_PARAMETER, s->NotifyNewMail(nullptr));
}

}  // namespace

namespace {

// Replaces the base fixture's SetUp entirely and calls StoreWorld::SetUp directly, so only this
// fixture's logon is made.
class Version9SpoolerTest : public StoreFaceTest {
 public:
  void SetUp() override {
    // The store is made by the spooler's logon, on the road of a version-9 client.
    StoreWorld::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    // Passing true as the second argument is what sets this logon apart from the base fixture's.
    logon = LogonInProcess("Work", true);
    ASSERT_EQ(S_OK, logon.hr);
    inner = InnerOf(logon.store.get());
    ASSERT_TRUE(inner);
    std::string key = Section("Work")[PR_STORE_RECORD_KEY];
    std::memcpy(ownUid.ab, key.data(), 16);
  }
  // The client version this fixture reports in place of the base's.
  ClientVersion Version() const override { return {9, 0, 0, 6515}; }

  // Makes an empty message directly in the local Outbox and returns its ID in the local store's
  // form.
  std::string NewOutboxMessage() {
    std::string outboxId = Binary(inner.get(), PR_IPM_OUTBOX_ENTRYID);
    ComPtr<IMAPIFolder> outbox;
    ULONG type = 0;
    EXPECT_EQ(S_OK, inner->OpenEntry(Cb(outboxId), Eid(outboxId), &IID_IMAPIFolder, MAPI_MODIFY, &type,
                                     reinterpret_cast<LPUNKNOWN*>(outbox.Out())));
    ComPtr<IMessage> m;
    EXPECT_EQ(S_OK, outbox->CreateMessage(nullptr, 0, m.Out()));
    EXPECT_EQ(S_OK, m->SaveChanges(0));
    return Binary(m.get(), PR_ENTRYID);
  }
  // Asks for a fresh queue table on every call and counts its rows; returns 0 when no table comes
  // back.
  ULONG Queued() {
    ComPtr<IMAPITable> queued;
    EXPECT_EQ(S_OK, logon.store->GetOutgoingQueue(0, queued.Out()));
    ULONG n = 0;
    if (queued) queued->GetRowCount(0, &n);
    return n;
  }
};

// The first count fills the queue from the Outbox; a second message made later stays out of it
// until it is submitted through the store, and that submission arrives asynchronously.
TEST_F(Version9SpoolerTest, TheQueueFillsOnceAndThenHearsOfEachSubmission) {
  NewOutboxMessage();
  EXPECT_EQ(1u, Queued());
  std::string submitted = NewOutboxMessage();
  EXPECT_EQ(1u, Queued()) << "not refilled from the Outbox";
  ASSERT_EQ(S_OK, logon.Store()->SubmitToSpoolerContextStore(Cb(OwnForm(submitted)), Eid(OwnForm(submitted))));
  EXPECT_TRUE(WaitFor([&] { return Queued() == 2u; })) << "the submission reached the spooler's logon";
}

}  // namespace
