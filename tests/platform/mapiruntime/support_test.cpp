// The support object: notifications by key, copies through interfaces, identities.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "platform/pst/store_format.h"
#include "platform/win/codepage.h"
#include "runtime_fixture.h"

using namespace rt_test;

namespace {

// Every test gets its own profile named "Mail" with a passthrough entry for mail.pst, a logged-on
// session, that profile's default store and the provider support object that the tests drive. A
// failed ASSERT here ends SetUp, and the test body is skipped.
class SupportTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    ASSERT_EQ(ProfAdmin()->CreateProfile(const_cast<char*>("Mail"), nullptr, 0, 0), S_OK);
    AddPassthru("Mail", "mail.pst");
    session_ = Logon("Mail");
    store_ = OpenStore(session_.get(), DefaultStoreId(session_.get()));
    support_ = ProviderSupport();
    ASSERT_TRUE(support_);
  }
  void TearDown() override {
    // Releases the support object, then the store, then the session, all before the base class
    // tears the runtime down, so none of these interfaces outlives it.
    support_.Reset();
    store_.Reset();
    session_.Reset();
    RuntimeTest::TearDown();
  }
  ComPtr<IMAPISession> session_;
  ComPtr<IMsgStore> store_;
  ComPtr<IMAPISupport> support_;
};

// Two sinks share key A but differ in event mask and delivery mode, and a third listens on key B
// with both events. One Notify on key A carrying an extended and a new-mail notification must
// reach each sink on key A only with the events in its mask.
TEST_F(SupportTest, NotificationsReachTheSubscribersOfTheirKeyByEventMask) {
  Sink now, later, other;
  ComPtr<IMAPIAdviseSink> a, b, c;
  // Each sink's callback context is a Sink object on this stack, so the subscriptions must end
  // before the function returns.
  ASSERT_EQ(HrAllocAdviseSink(&Sink::Call, &now, a.Out()), S_OK);
  ASSERT_EQ(HrAllocAdviseSink(&Sink::Call, &later, b.Out()), S_OK);
  ASSERT_EQ(HrAllocAdviseSink(&Sink::Call, &other, c.Out()), S_OK);
  auto keyA = KeyBytes("3A4B5C"), keyB = KeyBytes("C5B4A3");
  ULONG ca = 0, cb = 0, cc = 0;
  ASSERT_EQ(support_->Subscribe(reinterpret_cast<LPNOTIFKEY>(keyA.data()), fnevExtended, NOTIFY_SYNC, a.get(), &ca), S_OK);
  ASSERT_EQ(support_->Subscribe(reinterpret_cast<LPNOTIFKEY>(keyA.data()), fnevNewMail, 0, b.get(), &cb), S_OK);
  ASSERT_EQ(support_->Subscribe(reinterpret_cast<LPNOTIFKEY>(keyB.data()), fnevExtended | fnevNewMail, 0, c.get(), &cc),
            S_OK);
  std::string entryId = "submitted entry";
  NOTIFICATION notes[2]{};
  notes[0].ulEventType = fnevExtended;
  notes[0].info.ext = {1, static_cast<ULONG>(entryId.size()), reinterpret_cast<LPBYTE>(entryId.data())};
  notes[1].ulEventType = fnevNewMail;
  // Preset to a nonzero value, so the check below shows that Notify really writes its result
  // flags.
  ULONG flags = 99;
  ASSERT_EQ(support_->Notify(reinterpret_cast<LPNOTIFKEY>(keyA.data()), 2, notes, &flags), S_OK);
  EXPECT_EQ(flags, 0u);
  entryId.assign(entryId.size(), 'x');  // the notifier's buffers may go at once
  {
    // The synchronous subscriber has been called on the notifying thread by the time Notify
    // returns, and with only the extended notification, because its mask leaves out new mail.
    std::lock_guard lock(now.m);
    EXPECT_EQ(now.got, std::vector<std::string>{"2147483648:submitted entry"}) << "a synchronous sink, before Notify returns";
    EXPECT_EQ(now.thread, std::this_thread::get_id());
  }
  // The asynchronous delivery runs on another thread, so this waits for one call before reading
  // the record. ASSERT stops the test if the call never arrives.
  ASSERT_TRUE(later.WaitFor(1));
  {
    std::lock_guard lock(later.m);
    EXPECT_EQ(later.got, std::vector<std::string>{"2"});
    EXPECT_NE(later.thread, std::this_thread::get_id());
  }
  // The subscriber on key B listens for both event types, yet gets nothing, because the
  // notification went to key A.
  EXPECT_TRUE(other.got.empty()) << "another key hears nothing";
  // Each connection number is released once. A second release of the same number reports
  // MAPI_E_NOT_FOUND.
  for (ULONG conn : {ca, cb, cc}) EXPECT_EQ(support_->Unsubscribe(conn), S_OK);
  EXPECT_EQ(support_->Unsubscribe(ca), MAPI_E_NOT_FOUND);
}

// The sink's context may be gone right after Unsubscribe: a call in progress is waited for,
// whether the engine's thread makes it or the notifier's own (NOTIFY_SYNC).
TEST_F(SupportTest, UnsubscribeWaitsForTheCallInProgress) {
  // The same race runs twice: mode 0 delivers on the engine's thread, and NOTIFY_SYNC delivers on
  // the thread that calls Notify.
  for (ULONG mode : {0u, NOTIFY_SYNC}) {
    // The callback flags its entry and, after 300 ms, its exit. The flags are atomic because the
    // test thread polls them while another thread writes them.
    struct Slow {
      std::atomic<bool> inside{false}, done{false};
      static LONG Call(LPVOID ctx, ULONG, LPNOTIFICATION) {
        auto* s = static_cast<Slow*>(ctx);
        s->inside = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        s->done = true;
        return 0;
      }
    } slow;
    ComPtr<IMAPIAdviseSink> sink;
    ASSERT_EQ(HrAllocAdviseSink(&Slow::Call, &slow, sink.Out()), S_OK);
    auto key = KeyBytes("key");
    ULONG conn = 0;
    ASSERT_EQ(support_->Subscribe(reinterpret_cast<LPNOTIFKEY>(key.data()), fnevNewMail, mode, sink.get(), &conn), S_OK);
    // The test's own sink reference is dropped before notifying, yet the busy-wait below only ends
    // if the callback still runs.
    sink.Reset();
    NOTIFICATION n{};
    n.ulEventType = fnevNewMail;
    // Notify runs on its own thread, so this thread can call Unsubscribe while the callback
    // sleeps. The result flags pointer is null.
    std::thread notifier([&] { support_->Notify(reinterpret_cast<LPNOTIFKEY>(key.data()), 1, &n, nullptr); });
    while (!slow.inside) std::this_thread::yield();
    // Unsubscribe is called only after the callback has set inside, so done is true only if
    // Unsubscribe waited out the 300 ms sleep.
    EXPECT_EQ(support_->Unsubscribe(conn), S_OK);
    EXPECT_TRUE(slow.done) << (mode ? "synchronous" : "engine thread");
    notifier.join();
  }
}

class CopyTest : public SupportTest {
 protected:
  // Opens the store's IPM subtree for modification and creates a generic folder under it. Failures
  // are recorded with EXPECT, because this helper returns a value, and an empty pointer comes back
  // on failure.
  ComPtr<IMAPIFolder> NewFolder(IMsgStore* store, const std::string& name) {
    std::string id = getBinary(store, PR_IPM_SUBTREE_ENTRYID);
    ComPtr<IMAPIFolder> ipm, f;
    ULONG type = 0;
    EXPECT_EQ(store->OpenEntry(Cb(id), Eid(id), nullptr, MAPI_MODIFY, &type, reinterpret_cast<LPUNKNOWN*>(ipm.Out())),
              S_OK);
    EXPECT_EQ(ipm->CreateFolder(FOLDER_GENERIC, const_cast<char*>(name.c_str()), nullptr, nullptr, 0, f.Out()), S_OK);
    return f;
  }
  // Maps a string name in PS_PUBLIC_STRINGS to a property ID of this object's store, creating the
  // mapping if needed, and returns that ID typed as PT_LONG. The same name can map to different
  // IDs in different stores.
  ULONG NamedTag(IMAPIProp* obj, const char16_t* name) {
    MAPINAMEID id{const_cast<LPGUID>(&PS_PUBLIC_STRINGS), MNID_STRING, {}};
    id.Kind.lpwstrName = const_cast<LPWSTR>(name);
    LPMAPINAMEID ids[] = {&id};
    MapiBuf<SPropTagArray> tags;
    EXPECT_EQ(obj->GetIDsFromNames(1, ids, MAPI_CREATE, &tags.p), S_OK);
    return PROP_TAG(PT_LONG, PROP_ID(tags->aulPropTag[0]));
  }
  // Reads the tag as PT_UNICODE, whatever type the given tag carries, and returns UTF-8, or
  // "<missing>" when the property cannot be read.
  static std::string Wide(IMAPIProp* obj, ULONG tag) {
    MapiBuf<SPropValue> v;
    if (FAILED(HrGetOneProp(obj, CHANGE_PROP_TYPE(tag, PT_UNICODE), &v.p))) return "<missing>";
    return Utf16ToUtf8(v->Value.lpszW);
  }
  // A message with a named property, a text outside the ANSI code page, a recipient and an
  // attachment holding a message.
  std::string MakeRichMessage(IMAPIFolder* folder) {
    ComPtr<IMessage> m;
    EXPECT_EQ(folder->CreateMessage(nullptr, 0, m.Out()), S_OK);
    // Cyrillic, Greek and CJK text plus an emoji outside the Basic Multilingual Plane, which takes
    // a surrogate pair in UTF-16. None of it fits a single ANSI code page.
    std::u16string body = u"Привет, Ωμέγα 日本 🎉";
    SPropValue v[3]{};
    v[0].ulPropTag = PR_SUBJECT;
    v[0].Value.lpszA = const_cast<char*>("rich");
    v[1].ulPropTag = NamedTag(m.get(), u"K_UID_TEST");
    v[1].Value.l = 4711;
    v[2].ulPropTag = PR_BODY_W;
    v[2].Value.lpszW = body.data();
    EXPECT_EQ(m->SetProps(3, v, nullptr), S_OK);
    // The address list is built by the helpers, passed to ModifyRecipients and then freed here.
    LPADRLIST list = AdrList({{Text(PR_DISPLAY_NAME, "Bob"), Text(PR_EMAIL_ADDRESS, "bob@example.org"),
                               Long(PR_RECIPIENT_TYPE, MAPI_CC)}});
    EXPECT_EQ(m->ModifyRecipients(MODRECIP_ADD, list), S_OK);
    FreePadrlist(list);
    ComPtr<IAttach> att;
    ULONG num = 0;
    // An embedded-message attachment: set the method first, then open PR_ATTACH_DATA_OBJ as an
    // IMessage with create and modify rights.
    EXPECT_EQ(m->CreateAttach(nullptr, 0, &num, att.Out()), S_OK);
    SPropValue method{};
    method.ulPropTag = PR_ATTACH_METHOD;
    method.Value.l = ATTACH_EMBEDDED_MSG;
    EXPECT_EQ(HrSetOneProp(att.get(), &method), S_OK);
    ComPtr<IMessage> inner;
    EXPECT_EQ(att->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, MAPI_CREATE | MAPI_MODIFY,
                                reinterpret_cast<LPUNKNOWN*>(inner.Out())),
              S_OK);
    EXPECT_EQ(setString(inner.get(), PR_SUBJECT, "inside"), S_OK);
    // Saves go from the innermost object outward: the embedded message into its attachment, the
    // attachment into the message, then the message. KEEP_OPEN_READWRITE keeps m usable for
    // reading its PR_ENTRYID afterwards.
    EXPECT_EQ(inner->SaveChanges(0), S_OK);
    EXPECT_EQ(att->SaveChanges(0), S_OK);
    EXPECT_EQ(m->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    return getBinary(m.get(), PR_ENTRYID);
  }
  // Returns the entry ID of every row in the folder's contents table. keep owns the row memory
  // while the IDs are copied out.
  std::vector<std::string> Contents(IMAPIFolder* folder) {
    ComPtr<IMAPITable> t;
    EXPECT_EQ(folder->GetContentsTable(0, t.Out()), S_OK);
    RowSet keep;
    std::vector<std::string> ids;
    for (auto& row : Rows(t.get(), {PR_ENTRYID}, keep)) ids.push_back(bin(row[0]));
    return ids;
  }
};

// Moves one rich message from a folder of the profile's store to a folder of a newly created local
// store. The message must then be gone from the source, and arrive with its named property,
// Unicode body, recipient and embedded message intact.
TEST_F(CopyTest, MessagesMoveBetweenStoresWithTheirNamesRecipientsAndAttachments) {
  ComPtr<IMsgStore> other;
  ASSERT_EQ(pst::OpenLocalStore(File("other.pst"), pst::LOCALSTORE_CREATE, other.Out()), S_OK);
  auto from = NewFolder(store_.get(), "From");
  auto to = NewFolder(other.get(), "To");
  NamedTag(to.get(), u"K_SOMETHING_ELSE");  // the destination numbers its names otherwise
  std::string id = MakeRichMessage(from.get());
  SBinary bin = sbin(id);
  ENTRYLIST list{1, &bin};
  // MESSAGE_MOVE, so the source folder must be empty afterwards.
  ASSERT_EQ(support_->CopyMessages(&IID_IMAPIFolder, from.get(), &list, &IID_IMAPIFolder, to.get(), 0, nullptr,
                                   MESSAGE_MOVE),
            S_OK);
  EXPECT_TRUE(Contents(from.get()).empty());
  auto copied = Contents(to.get());
  ASSERT_EQ(copied.size(), 1u);
  ComPtr<IMessage> m;
  ULONG type = 0;
  ASSERT_EQ(to->OpenEntry(Cb(copied[0]), Eid(copied[0]), nullptr, MAPI_BEST_ACCESS, &type,
                          reinterpret_cast<LPUNKNOWN*>(m.Out())),
            S_OK);
  EXPECT_EQ(getString(m.get(), PR_SUBJECT), "rich");
  // The name is looked up again through the destination message, so the check passes only if the
  // value moved under the name and not under the source's raw ID.
  EXPECT_EQ(getLong(m.get(), NamedTag(m.get(), u"K_UID_TEST")), 4711) << "named properties keep their names";
  EXPECT_EQ(Wide(m.get(), PR_BODY), "Привет, Ωμέγα 日本 🎉") << "texts are copied as they are held";
  ComPtr<IMAPITable> recips;
  ASSERT_EQ(m->GetRecipientTable(0, recips.Out()), S_OK);
  RowSet keep;
  auto rows = Rows(recips.get(), {PR_EMAIL_ADDRESS, PR_RECIPIENT_TYPE}, keep);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_STREQ(rows[0][0].Value.lpszA, "bob@example.org");
  EXPECT_EQ(rows[0][1].Value.l, static_cast<LONG>(MAPI_CC));
  ComPtr<IAttach> att;
  ASSERT_EQ(m->OpenAttach(0, nullptr, 0, att.Out()), S_OK);
  ComPtr<IMessage> inner;
  ASSERT_EQ(att->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, 0, reinterpret_cast<LPUNKNOWN*>(inner.Out())), S_OK);
  EXPECT_EQ(getString(inner.get(), PR_SUBJECT), "inside");

  // DoCopyTo leaves out what it is told to.
  ComPtr<IMessage> partial;
  ASSERT_EQ(to->CreateMessage(nullptr, 0, partial.Out()), S_OK);
  // Two tags are excluded: the subject, and the attachment table as a whole.
  SizedSPropTagArray(2, exclude) = {2, {PR_SUBJECT, PR_MESSAGE_ATTACHMENTS}};
  ASSERT_EQ(support_->DoCopyTo(&IID_IMessage, m.get(), 0, nullptr, reinterpret_cast<LPSPropTagArray>(&exclude), 0,
                               nullptr, &IID_IMessage, partial.get(), 0, nullptr),
            S_OK);
  // The excluded subject is absent, while the body, which was not excluded, arrives with all its
  // characters.
  EXPECT_EQ(getString(partial.get(), PR_SUBJECT), "<missing>");
  EXPECT_EQ(Wide(partial.get(), PR_BODY), "Привет, Ωμέγα 日本 🎉");
  ComPtr<IMAPITable> atts;
  ULONG n = 99;
  ASSERT_EQ(partial->GetAttachmentTable(0, atts.Out()), S_OK);
  // n is preset to 99, so a zero means that GetRowCount reported an empty attachment table.
  atts->GetRowCount(0, &n);
  EXPECT_EQ(n, 0u);
  ASSERT_EQ(partial->GetRecipientTable(0, recips.Out()), S_OK);
  recips->GetRowCount(0, &n);
  // Recipients were not excluded, so the single CC recipient is copied.
  EXPECT_EQ(n, 1u);
}

TEST_F(CopyTest, FolderTreesMoveAndCannotMoveIntoThemselves) {
  auto top = NewFolder(store_.get(), "Top");
  ComPtr<IMAPIFolder> child, target;
  ASSERT_EQ(top->CreateFolder(FOLDER_GENERIC, const_cast<char*>("Child"), nullptr, nullptr, 0, child.Out()), S_OK);
  MakeRichMessage(child.get());
  target = NewFolder(store_.get(), "Target");
  std::string ipmId = getBinary(store_.get(), PR_IPM_SUBTREE_ENTRYID);
  ComPtr<IMAPIFolder> ipm;
  ULONG type = 0;
  ASSERT_EQ(store_->OpenEntry(Cb(ipmId), Eid(ipmId), nullptr, MAPI_MODIFY, &type, reinterpret_cast<LPUNKNOWN*>(ipm.Out())),
            S_OK);
  std::string topId = getBinary(top.get(), PR_ENTRYID);
  // Moving Top into its own child is refused with MAPI_E_FOLDER_CYCLE.
  EXPECT_EQ(support_->CopyFolder(&IID_IMAPIFolder, ipm.get(), Cb(topId), Eid(topId), &IID_IMAPIFolder, child.get(),
                                 nullptr, 0, nullptr, FOLDER_MOVE),
            MAPI_E_FOLDER_CYCLE);
  // Moving Top into Target under the new name "Moved" succeeds.
  ASSERT_EQ(support_->CopyFolder(&IID_IMAPIFolder, ipm.get(), Cb(topId), Eid(topId), &IID_IMAPIFolder, target.get(),
                                 const_cast<char*>("Moved"), 0, nullptr, FOLDER_MOVE),
            S_OK);
  ComPtr<IMAPITable> h;
  // CONVENIENT_DEPTH lists subfolders at every depth. The expected rows are the renamed folder and
  // then its child, which still holds the one message made above.
  ASSERT_EQ(target->GetHierarchyTable(CONVENIENT_DEPTH, h.Out()), S_OK);
  RowSet keep;
  auto rows = Rows(h.get(), {PR_DISPLAY_NAME, PR_CONTENT_COUNT}, keep);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_STREQ(rows[0][0].Value.lpszA, "Moved");
  EXPECT_STREQ(rows[1][0].Value.lpszA, "Child");
  EXPECT_EQ(rows[1][1].Value.l, 1);
  ComPtr<IUnknown> gone;
  // After the move, Top's old entry ID no longer opens.
  EXPECT_NE(store_->OpenEntry(Cb(topId), Eid(topId), nullptr, 0, &type, gone.Out()), S_OK) << "a move removes the source";
}

TEST_F(SupportTest, IdentitiesAndTheLocalStoreBehindAWrappedEntryId) {
  MAPIUID a, b;
  ASSERT_EQ(support_->NewUID(&a), S_OK);
  ASSERT_EQ(support_->NewUID(&b), S_OK);
  // Two fresh UIDs must differ in their 16 bytes.
  EXPECT_NE(std::memcmp(a.ab, b.ab, 16), 0);
  // An arbitrary 28-byte store entry ID.
  std::string original(28, '\x07');
  ULONG cb = 0;
  MapiBuf<ENTRYID> wrapped;
  ASSERT_EQ(support_->WrapStoreEntryID(Cb(original), Eid(original), &cb, &wrapped.p), S_OK);
  std::string w(reinterpret_cast<char*>(wrapped.p), cb);
  // The wrapped ID contains the provider library's name, its NUL terminator, and then the original
  // bytes unchanged.
  EXPECT_NE(w.find(std::string("ARVOLIN_PASSTHRU.DLL") + '\0' + original), std::string::npos)
      << "wrapped with the provider's own library name";

  std::string path = File("mail.pst");
  // A local-store entry ID is built by hand: kStorePathOffset zero bytes, the wrap UID at offset
  // 4, a library name with its terminator (10 bytes) at 22, and the provider UID at 36. The
  // NUL-terminated file path follows.
  std::string pstId(pst::kStorePathOffset, '\0');
  std::memcpy(pstId.data() + 4, pst::kStoreWrapUid, 16);
  std::memcpy(pstId.data() + 22, "mspst.dll", 10);
  std::memcpy(pstId.data() + 36, pst::kPstProviderUid, 16);
  pstId += path + '\0';
  ComPtr<IMsgStore> local;
  ULONG type = 0;
  // Opening such an ID through the support object opens the store file itself. The store reports
  // MAPI_STORE and echoes the exact same bytes as its PR_STORE_ENTRYID.
  ASSERT_EQ(support_->OpenEntry(Cb(pstId), Eid(pstId), nullptr, MAPI_BEST_ACCESS, &type,
                                reinterpret_cast<LPUNKNOWN*>(local.Out())),
            S_OK);
  EXPECT_EQ(type, MAPI_STORE);
  EXPECT_EQ(getBinary(local.get(), PR_STORE_ENTRYID), pstId);
  std::string missing = pstId;
  // Only the path's own characters are replaced, so the terminating NUL stays. An ID naming a file
  // that does not exist must not open.
  missing.replace(pst::kStorePathOffset, path.size(), File("none.pst"));
  EXPECT_NE(support_->OpenEntry(Cb(missing), Eid(missing), nullptr, 0, &type, reinterpret_cast<LPUNKNOWN*>(local.Out())),
            S_OK);
  ComPtr<IProfSect> own;
  // A null UID opens the provider's own profile section, which holds the path of the store file.
  ASSERT_EQ(support_->OpenProfileSection(nullptr, MAPI_MODIFY, own.Out()), S_OK);
  EXPECT_EQ(getString(own.get(), PR_PASSTHRU_PATH), path) << "no UID: the provider's own section";
}

}  // namespace
