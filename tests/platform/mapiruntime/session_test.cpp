// Sessions over the pass-through provider: logon, routing of entry IDs, notifications, the
// status table, the spooler's road and logoff.
#include <mutex>

#include "platform/mapi/spooler.h"
#include "runtime_fixture.h"

using namespace rt_test;

namespace {

// Records the pair of event type and object type for each notification. It reads info.obj, so it
// is meaningful only for object events, which are the only ones the tests advise for. The count
// method takes the same lock as the callback.
struct Seen {
  std::mutex m;
  std::vector<std::pair<ULONG, ULONG>> events;  // event type, object type
  static LONG Record(LPVOID ctx, ULONG n, LPNOTIFICATION notes) {
    auto* s = static_cast<Seen*>(ctx);
    std::lock_guard lock(s->m);
    for (ULONG i = 0; i < n; ++i) s->events.emplace_back(notes[i].ulEventType, notes[i].info.obj.ulObjType);
    return 0;
  }
  size_t count(ULONG type, ULONG objType) {
    std::lock_guard lock(m);
    return std::count(events.begin(), events.end(), std::make_pair(type, objType));
  }
};

// Every test starts with a profile "Mail" that has the pass-through service configured for
// mail.pst.
class SessionTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    ASSERT_EQ(ProfAdmin()->CreateProfile(const_cast<char*>("Mail"), nullptr, 0, 0), S_OK);
    AddPassthru("Mail", "mail.pst");
  }
  // Reads one of the store's folder entry-ID properties, such as the IPM subtree, and opens that
  // folder for modification.
  ComPtr<IMAPIFolder> Folder(IMsgStore* store, ULONG storeTag) {
    std::string id = getBinary(store, storeTag);
    ComPtr<IMAPIFolder> f;
    ULONG type = 0;
    EXPECT_EQ(store->OpenEntry(Cb(id), Eid(id), nullptr, MAPI_MODIFY, &type, reinterpret_cast<LPUNKNOWN*>(f.Out())),
              S_OK);
    return f;
  }
};

TEST_F(SessionTest, ConfiguredServiceLogsOnNotifiesAndLogsOffInOrder) {
  // The provider's log collects every event since SetUp's reset. Configuring in SetUp has already
  // called the service entry.
  EXPECT_NE(ProviderEvents().find("ServiceEntry 3"), std::string::npos) << "configured through its own entry";
  auto session = Logon("Mail");
  std::string eid = DefaultStoreId(session.get());
  ASSERT_FALSE(eid.empty());
  auto store = OpenStore(session.get(), eid);
  ASSERT_TRUE(store);
  EXPECT_EQ(ProviderEvents(), "ServiceEntry 2\nServiceEntry 3\nMSProviderInit\nLogon\n");

  Seen seen;
  ComPtr<IMAPIAdviseSink> sink;
  ASSERT_EQ(HrAllocAdviseSink(&Seen::Record, &seen, sink.Out()), S_OK);
  ULONG connection = 0;
  // A null key advises on the whole store, for object-creation events only.
  ASSERT_EQ(store->Advise(0, nullptr, fnevObjectCreated, sink.get(), &connection), S_OK);
  auto ipm = Folder(store.get(), PR_IPM_SUBTREE_ENTRYID);
  ComPtr<IMAPIFolder> made;
  ASSERT_EQ(ipm->CreateFolder(FOLDER_GENERIC, const_cast<char*>("Projects"), nullptr, nullptr, 0, made.Out()), S_OK);
  ComPtr<IMessage> msg;
  ASSERT_EQ(made->CreateMessage(nullptr, 0, msg.Out()), S_OK);
  ASSERT_EQ(setString(msg.get(), PR_SUBJECT, "hello"), S_OK);
  ASSERT_EQ(msg->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  // One event for the folder and one for the message, both created while the advise was in place.
  EXPECT_EQ(seen.count(fnevObjectCreated, MAPI_FOLDER), 1u);
  EXPECT_EQ(seen.count(fnevObjectCreated, MAPI_MESSAGE), 1u);
  EXPECT_EQ(store->Unadvise(connection), S_OK);

  // The session finds the message by the UID its provider registered; the short-term form of
  // its entry ID names the same object.
  std::string id = getBinary(msg.get(), PR_ENTRYID);
  std::string shortTerm = id;
  // The first flag byte is set to MAPI_SHORTTERM. The rest of the ID is unchanged.
  shortTerm[0] = static_cast<char>(MAPI_SHORTTERM);
  ComPtr<IMessage> found;
  ULONG type = 0;
  ASSERT_EQ(session->OpenEntry(Cb(shortTerm), Eid(shortTerm), nullptr, 0, &type,
                               reinterpret_cast<LPUNKNOWN*>(found.Out())),
            S_OK);
  EXPECT_EQ(type, MAPI_MESSAGE);
  EXPECT_EQ(getString(found.get(), PR_SUBJECT), "hello");
  ULONG equal = FALSE;
  EXPECT_EQ(session->CompareEntryIDs(Cb(id), Eid(id), Cb(shortTerm), Eid(shortTerm), 0, &equal), S_OK);
  EXPECT_TRUE(equal);
  std::string folderId = getBinary(made.get(), PR_ENTRYID);
  EXPECT_EQ(session->CompareEntryIDs(Cb(id), Eid(id), Cb(folderId), Eid(folderId), 0, &equal), S_OK);
  EXPECT_FALSE(equal);
  std::string foreign = id;
  // Byte 5 falls inside the provider UID that follows the four flag bytes. Changing it names a
  // provider the session does not know.
  foreign[5] ^= 0x55;
  EXPECT_EQ(session->OpenEntry(Cb(foreign), Eid(foreign), nullptr, 0, &type, reinterpret_cast<LPUNKNOWN*>(found.Out())),
            MAPI_E_UNKNOWN_ENTRYID);

  // Every object is released before Logoff. The expected log then ends with the store being
  // released, Shutdown, and the provider being released, in that order.
  found.Reset();
  msg.Reset();
  made.Reset();
  ipm.Reset();
  store.Reset();
  ASSERT_EQ(session->Logoff(0, 0, 0), S_OK);
  EXPECT_EQ(ProviderEvents(),
            "ServiceEntry 2\nServiceEntry 3\nMSProviderInit\nLogon\nCreateFolder Projects\nCreateMessage Projects\n"
            "StoreLogoff\nIMSLogon::Logoff\nstore released\nShutdown\nprovider released\n");
  ComPtr<IMsgStore> late;
  // After Logoff, the session refuses new stores with MAPI_E_END_OF_SESSION.
  EXPECT_EQ(session->OpenMsgStore(0, Cb(eid), Eid(eid), nullptr, 0, late.Out()), MAPI_E_END_OF_SESSION);
}

TEST_F(SessionTest, ProviderWithoutLogonObjectAndSecondLogonOfALibrary) {
  auto admin = Services("Mail");
  ASSERT_EQ(admin->CreateMsgService(const_cast<char*>("MSPST MS"), nullptr, 0, 0), S_OK);
  MAPIUID uid = ServiceUid(admin.get(), "MSPST MS");
  std::string path = File("archive.pst");
  SPropValue p{};
  p.ulPropTag = PR_PST_PATH;
  p.Value.lpszA = path.data();
  ASSERT_EQ(admin->ConfigureMsgService(&uid, 0, 0, 1, &p), S_OK);
  auto session = Logon("Mail");
  ComPtr<IMAPITable> stores;
  ASSERT_EQ(session->GetMsgStoresTable(0, stores.Out()), S_OK);
  RowSet keep;
  auto rows = Rows(stores.get(), {PR_ENTRYID, PR_RESOURCE_FLAGS, PR_DEFAULT_STORE}, keep);
  // The pass-through store, created first, is the default. The local store added here is not.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0][2].Value.b);
  EXPECT_FALSE(rows[1][2].Value.b);
  EXPECT_EQ(rows[1][1].Value.l & STATUS_DEFAULT_STORE, 0);

  // The local store's provider hands out no logon object: routing goes to the store.
  std::string archive = bin(rows[1][0]);
  auto store = OpenStore(session.get(), archive);
  ASSERT_TRUE(store);
  std::string inbox = getBinary(store.get(), PR_IPM_SUBTREE_ENTRYID);
  ComPtr<IUnknown> folder;
  ULONG type = 0;
  ASSERT_EQ(session->OpenEntry(Cb(inbox), Eid(inbox), nullptr, 0, &type, folder.Out()), S_OK);
  EXPECT_EQ(type, MAPI_FOLDER);

  // Making the archive the default store moves both flags.
  ASSERT_EQ(session->SetDefaultStore(MAPI_DEFAULT_STORE, Cb(archive), Eid(archive)), S_OK);
  EXPECT_EQ(DefaultStoreId(session.get()), archive);
  ComPtr<IMAPITable> services;
  ASSERT_EQ(admin->GetMsgServiceTable(0, services.Out()), S_OK);
  RowSet keep2;
  auto srows = Rows(services.get(), {PR_SERVICE_NAME, PR_RESOURCE_FLAGS}, keep2);
  EXPECT_EQ(srows[0][1].Value.l & SERVICE_DEFAULT_STORE, 0);
  EXPECT_EQ(srows[1][1].Value.l & SERVICE_DEFAULT_STORE, SERVICE_DEFAULT_STORE);

  folder.Reset();
  store.Reset();
  EXPECT_EQ(session->Logoff(0, 0, 0), S_OK);
  // A later session initialises the provider library again.
  std::string first = bin(rows[0][0]);
  auto second = Logon("Mail");
  auto passthru = OpenStore(second.get(), first);
  ASSERT_TRUE(passthru);
  auto passthru2 = OpenStore(second.get(), first);
  // A second open in the same session reuses the logged-on store.
  EXPECT_EQ(passthru.get(), passthru2.get());
  std::string events = ProviderEvents();
  size_t inits = 0;
  // Counts every MSProviderInit in the log collected since SetUp. The two opens in the second
  // session must add up to a single init.
  for (size_t at = events.find("MSProviderInit"); at != std::string::npos; at = events.find("MSProviderInit", at + 1))
    ++inits;
  EXPECT_EQ(inits, 1u) << "once per library while a provider object is alive\n" << events;
}

TEST_F(SessionTest, StatusRowsAndSpoolerSignalsFromTheSupportObject) {
  auto session = Logon("Mail");
  auto store = OpenStore(session.get(), DefaultStoreId(session.get()));
  // The support object the pass-through provider was handed.
  auto support = ProviderSupport();
  ASSERT_TRUE(support);
  SPropValue row[2]{};
  row[0].ulPropTag = PR_PROVIDER_DISPLAY;
  row[0].Value.lpszA = const_cast<char*>("Pass-through Store");
  row[1].ulPropTag = PR_STATUS_CODE;
  row[1].Value.l = STATUS_AVAILABLE;
  // Flags of 0 set the provider's status row to these two values.
  ASSERT_EQ(support->ModifyStatusRow(2, row, 0), S_OK);
  SPropValue update{};
  update.ulPropTag = PR_STATUS_STRING;
  update.Value.lpszA = const_cast<char*>("Available");
  // STATUSROW_UPDATE adds PR_STATUS_STRING to the row and leaves the display name it already had.
  ASSERT_EQ(support->ModifyStatusRow(1, &update, STATUSROW_UPDATE), S_OK);
  ComPtr<IMAPITable> status;
  ASSERT_EQ(session->GetStatusTable(0, status.Out()), S_OK);
  RowSet keep;
  auto rows = Rows(status.get(), {PR_RESOURCE_TYPE, PR_PROVIDER_DISPLAY, PR_STATUS_STRING, PR_RESOURCE_FLAGS, PR_ENTRYID}, keep);
  // One row for the subsystem and one for the store provider, in that order.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0].Value.l, static_cast<LONG>(MAPI_SUBSYSTEM));
  EXPECT_EQ(rows[1][0].Value.l, static_cast<LONG>(MAPI_STORE_PROVIDER));
  EXPECT_STREQ(rows[1][1].Value.lpszA, "Pass-through Store") << "kept by the update";
  EXPECT_STREQ(rows[1][2].Value.lpszA, "Available");
  EXPECT_EQ(rows[1][3].Value.l & STATUS_DEFAULT_STORE, STATUS_DEFAULT_STORE);
  ComPtr<IMAPIStatus> object;
  ULONG type = 0;
  std::string statusId = bin(rows[1][4]);
  // The status row's entry ID opens a status object that reports the same string.
  ASSERT_EQ(session->OpenEntry(Cb(statusId), Eid(statusId), nullptr, 0, &type,
                               reinterpret_cast<LPUNKNOWN*>(object.Out())),
            S_OK);
  EXPECT_EQ(type, MAPI_STATUS);
  EXPECT_EQ(getString(object.get(), PR_STATUS_STRING), "Available");

  // Drains any signals already pending, so the wait below sees only this notify.
  SpoolerTakeSignals();
  EXPECT_EQ(support->SpoolerNotify(NOTIFY_READYTOSEND, nullptr), S_OK);
  EXPECT_EQ(SpoolerWaitSignals(1000), NOTIFY_READYTOSEND);
  // The wait consumed the signal, so none is left to take.
  EXPECT_EQ(SpoolerTakeSignals(), 0u);
}

// The bool parameter is PR_DELETE_AFTER_SUBMIT.
class SpoolerTest : public SessionTest, public ::testing::WithParamInterface<bool> {};

// The spooler logs the store on for itself, reads the outgoing queue and finishes a sent
// message: the store's own road takes it to Sent Items (or deletes it).
TEST_P(SpoolerTest, FinishedMessageLeavesTheOutboxByTheProvidersRoad) {
  bool deleteAfterSubmit = GetParam();
  auto session = Logon("Mail");
  std::string eid = DefaultStoreId(session.get());
  auto store = OpenStore(session.get(), eid);
  auto outbox = Folder(store.get(), PR_IPM_OUTBOX_ENTRYID);
  auto sent = Folder(store.get(), PR_IPM_SENTMAIL_ENTRYID);
  ComPtr<IMessage> msg;
  ASSERT_EQ(outbox->CreateMessage(nullptr, 0, msg.Out()), S_OK);
  SPropValue props[3]{};
  props[0].ulPropTag = PR_SUBJECT;
  props[0].Value.lpszA = const_cast<char*>("to send");
  std::string sentId = getBinary(sent.get(), PR_ENTRYID);
  props[1].ulPropTag = PR_SENTMAIL_ENTRYID;
  // sbin points into sentId, which stays alive across SetProps.
  props[1].Value.bin = sbin(sentId);
  props[2].ulPropTag = PR_DELETE_AFTER_SUBMIT;
  props[2].Value.b = deleteAfterSubmit;
  ASSERT_EQ(msg->SetProps(3, props, nullptr), S_OK);
  ComPtr<IAddrBook> ab;
  ASSERT_EQ(session->OpenAddressBook(0, nullptr, 0, ab.Out()), S_OK);
  // One To recipient, resolved through the address book before it is added. The list is freed only
  // after ModifyRecipients.
  LPADRLIST list = AdrList({{Text(PR_DISPLAY_NAME, "Ann <ann@example.org>"), Long(PR_RECIPIENT_TYPE, MAPI_TO)}});
  ASSERT_EQ(ab->ResolveName(0, 0, nullptr, list), S_OK);
  ASSERT_EQ(msg->ModifyRecipients(MODRECIP_ADD, list), S_OK);
  FreePadrlist(list);
  ASSERT_EQ(msg->SubmitMessage(0), S_OK);
  msg.Reset();

  // MDB_SPOOLER gives a separate logon on the same store, different from the user's store object.
  auto spooler = OpenStore(session.get(), eid, MDB_SPOOLER);
  ASSERT_TRUE(spooler);
  EXPECT_NE(spooler.get(), store.get()) << "the spooler has a logon of its own";
  ComPtr<IMAPITable> queue;
  ASSERT_EQ(spooler->GetOutgoingQueue(0, queue.Out()), S_OK);
  RowSet keep;
  auto rows = Rows(queue.get(), {PR_ENTRYID, PR_SUBJECT}, keep);
  ASSERT_EQ(rows.size(), 1u);
  std::string id = bin(rows[0][0]);
  // Finishing the only queued message sends it along the store's own route: the copy to Sent Items
  // is skipped when the message is deleted after submit.
  ASSERT_EQ(spooler->FinishedMsg(0, Cb(id), Eid(id)), S_OK);

  ULONG inOutbox = 0, inSent = 0;
  ComPtr<IMAPITable> t;
  ASSERT_EQ(outbox->GetContentsTable(0, t.Out()), S_OK);
  // Only the counts are checked; the return values of GetRowCount are not.
  t->GetRowCount(0, &inOutbox);
  ASSERT_EQ(sent->GetContentsTable(0, t.Out()), S_OK);
  t->GetRowCount(0, &inSent);
  EXPECT_EQ(inOutbox, 0u);
  EXPECT_EQ(inSent, deleteAfterSubmit ? 0u : 1u);
  std::string events = ProviderEvents();
  EXPECT_NE(events.find("SpoolerLogon"), std::string::npos);
  if (deleteAfterSubmit) {
    EXPECT_EQ(events.find("CreateMessage Sent Items"), std::string::npos);
  } else {
    // In the kept case, the order is a copy out of the Outbox, a new message in Sent Items, then
    // deletion from the Outbox.
    EXPECT_NE(events.find("CopyMessages Outbox\nCreateMessage Sent Items\nDeleteMessages Outbox"), std::string::npos)
        << events;
  }
  EXPECT_NE(events.find("DeleteMessages Outbox"), std::string::npos);
}

// Runs the spooler test once with false and once with true.
INSTANTIATE_TEST_SUITE_P(SentOrDeleted, SpoolerTest, ::testing::Bool());

}  // namespace
