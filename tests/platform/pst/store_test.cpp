// The local store through its MAPI objects: layout of a new store, property round trips,
// streams, recipients, attachments, saving rules and named properties.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "platform/com/comobject.h"
#include "platform/mapi/mapicom.h"
#include "platform/mapi/mapiguid.h"
#include "pst_test_util.h"
#include "support/ForwardingMessage.h"
#include "support/TmpfsMount.h"

using namespace pst_test;

namespace {

// The twelve folder names the new-store test looks up in the IPM subtree's hierarchy table; each
// must be present, while order and extra folders go unchecked.
const char* kNames[] = {"Deleted Items", "Inbox", "Outbox", "Sent Items", "Calendar", "Contacts", "Drafts",
                        "Journal", "Notes", "Tasks", "Junk E-mail", "Sync Issues"};

// A To recipient of that name, added to the message.
void AddRecipient(IMessage* msg, const char* name) {
  // The two values sit on the stack and the ADRLIST only points at them, so the list is freed with
  // MAPIFreeBuffer alone and not with FreePadrlist, which would free the values too.
  SPropValue to[2]{};
  to[0].ulPropTag = PR_DISPLAY_NAME_A;
  to[0].Value.lpszA = const_cast<char*>(name);
  to[1].ulPropTag = PR_RECIPIENT_TYPE;
  to[1].Value.l = MAPI_TO;
  ADRLIST* list = nullptr;
  // CbNewADRLIST(1) sizes the list for exactly one entry; an ASSERT here returns from this helper
  // only.
  ASSERT_EQ(MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(1)), reinterpret_cast<void**>(&list)), S_OK);
  list->cEntries = 1;
  // Reserved word 0, a count of two values, then the values: display name and recipient type
  // MAPI_TO.
  list->aEntries[0] = {0, 2, to};
  EXPECT_EQ(msg->ModifyRecipients(MODRECIP_ADD, list), S_OK);
  MAPIFreeBuffer(list);
}

}  // namespace

TEST(PstStore, NewStoreHasDefaultFoldersNamedOnStoreAndRoot) {
  TempDir dir;
  std::string path = dir.file("new.pst");
  auto store = openStore(path);
  ASSERT_TRUE(store);

  // Opened through the store's PR_IPM_SUBTREE_ENTRYID; its hierarchy table holds the default
  // folders.
  auto ipm = openFolder(store.get(), PR_IPM_SUBTREE_ENTRYID);
  ComPtr<IMAPITable> h;
  ASSERT_EQ(ipm->GetHierarchyTable(0, h.Out()), S_OK);
  auto names = columnStrings(h.get(), PR_DISPLAY_NAME_A);
  // Each missing name fails on its own, with the name in the message.
  for (const char* n : kNames) EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;

  // Each special-folder property of the store leads to a folder with the expected display name;
  // the Inbox is reached through the receive folder of "IPM.Note" instead.
  EXPECT_EQ(getString(openFolder(store.get(), PR_IPM_OUTBOX_ENTRYID).get(), PR_DISPLAY_NAME_A), "Outbox");
  EXPECT_EQ(getString(openFolder(store.get(), PR_IPM_WASTEBASKET_ENTRYID).get(), PR_DISPLAY_NAME_A), "Deleted Items");
  EXPECT_EQ(getString(openFolder(store.get(), PR_IPM_SENTMAIL_ENTRYID).get(), PR_DISPLAY_NAME_A), "Sent Items");
  EXPECT_EQ(getString(inbox(store.get()).get(), PR_DISPLAY_NAME_A), "Inbox");

  // The root is the IPM subtree's parent and names the special folders.
  auto root = openEntry<IMAPIFolder>(store.get(), getBinary(ipm.get(), PR_PARENT_ENTRYID));
  // The contacts folder is named on the root, not on the store, so its entry ID is read from the
  // root folder opened through the subtree's parent.
  EXPECT_EQ(getString(openEntry<IMAPIFolder>(store.get(), getBinary(root.get(), PR_IPM_CONTACT_ENTRYID)).get(),
                      PR_DISPLAY_NAME_A),
            "Contacts");
  MapiBuf<SPropValue> ren;
  ASSERT_EQ(HrGetOneProp(root.get(), PR_ADDITIONAL_REN_ENTRYIDS, &ren), S_OK);
  // The root holds PR_ADDITIONAL_REN_ENTRYIDS as a multi-valued binary of five entry IDs.
  EXPECT_EQ(ren->Value.MVbin.cValues, 5u);

  // Entry IDs carry the store's UID at offset 4; the store entry ID carries the path at 53.
  std::string ipmEid = getBinary(store.get(), PR_IPM_SUBTREE_ENTRYID);
  std::string recordKey = getBinary(store.get(), PR_STORE_RECORD_KEY);
  // The record key is 16 bytes long; the subtree's ID must be longer than 22 bytes, and its bytes
  // 4 to 19 must equal that key.
  ASSERT_EQ(recordKey.size(), 16u);
  EXPECT_GT(ipmEid.size(), 22u);
  EXPECT_EQ(ipmEid.substr(4, 16), recordKey);
  std::string storeEid = getBinary(store.get(), PR_STORE_ENTRYID);
  // substr(53) takes everything from byte 53 to the end, so the ID must end in the path and one
  // zero byte, with nothing after them.
  EXPECT_EQ(storeEid.substr(53), path + '\0');
  EXPECT_EQ(getBinary(store.get(), PR_MDB_PROVIDER),
            std::string("\x4E\x49\x54\x41\xF9\xBF\xB8\x01\x00\xAA\x00\x37\xD9\x6E\x00\x00", 16));

  // The store opens again through its entry ID, as the provider's logon does it.
  ComPtr<IMsgStore> again;
  // Flags 0 mean the open must not create anything; the reopened store must report the same
  // subtree ID, so both opens read the same file.
  ASSERT_EQ(pst::OpenLocalStoreFromEntryID(static_cast<ULONG>(storeEid.size()),
                                           reinterpret_cast<LPENTRYID>(storeEid.data()), 0, again.Out()),
            S_OK);
  EXPECT_EQ(getBinary(again.get(), PR_IPM_SUBTREE_ENTRYID), ipmEid);

  // Receive folders: a class falls back to its prefixes, "IPC" goes to the root.
  MapiBuf<ENTRYID> eid;
  MapiBuf<char> cls;
  ULONG cb = 0;
  // "IPM.Note.Custom" has no entry of its own; the explicit class given back, "IPM", names the
  // prefix whose entry was used.
  ASSERT_EQ(store->GetReceiveFolder(const_cast<char*>("IPM.Note.Custom"), 0, &cb, &eid, &cls), S_OK);
  EXPECT_STREQ(cls.p, "IPM");
  ULONG same = FALSE;
  std::string inboxEid = getBinary(inbox(store.get()).get(), PR_ENTRYID);
  // Compared with CompareEntryIDs rather than as bytes, since two IDs of one folder can differ in
  // bytes, as the flag-byte case in the entry ID test shows.
  EXPECT_EQ(store->CompareEntryIDs(cb, eid.p, static_cast<ULONG>(inboxEid.size()),
                                   reinterpret_cast<LPENTRYID>(inboxEid.data()), 0, &same),
            S_OK);
  EXPECT_TRUE(same);
}

TEST(PstStore, ReceiveFoldersBySetAndTable) {
  TempDir dir;
  std::string path = dir.file("receive.pst");
  std::string contactsEid;
  {
    // This store lives in the block and is released before the reopen below, so the setting must
    // be read back from the file.
    auto store = openStore(path);
    auto root = openEntry<IMAPIFolder>(store.get(), getBinary(openFolder(store.get(), PR_IPM_SUBTREE_ENTRYID).get(),
                                                                 PR_PARENT_ENTRYID));
    contactsEid = getBinary(root.get(), PR_IPM_CONTACT_ENTRYID);
    // Sends the IPM.Contact class to the contacts folder named on the root.
    ASSERT_EQ(store->SetReceiveFolder(const_cast<char*>("IPM.Contact"), 0, static_cast<ULONG>(contactsEid.size()),
                                      reinterpret_cast<LPENTRYID>(contactsEid.data())),
              S_OK);
    // The same call with MAPI_UNICODE is refused with MAPI_E_BAD_CHARWIDTH; the class passed here
    // is narrow text.
    EXPECT_EQ(store->SetReceiveFolder(const_cast<char*>("IPM.Contact"), MAPI_UNICODE, 0, nullptr), MAPI_E_BAD_CHARWIDTH);
  }
  // Reopened with flags 0: whatever the lookups find came from the file.
  auto store = openStore(path, 0);
  // Returns the receive folder's entry ID for cls and puts the explicit class found into
  // *explicitClass, or "" when none came back.
  auto receiveOf = [&](const char* cls, std::string* explicitClass) {
    MapiBuf<ENTRYID> eid;
    MapiBuf<char> ecls;
    ULONG cb = 0;
    EXPECT_EQ(store->GetReceiveFolder(const_cast<char*>(cls), 0, &cb, &eid, &ecls), S_OK);
    *explicitClass = ecls.p ? ecls.p : "";
    return std::string(reinterpret_cast<const char*>(eid.p), cb);
  };
  std::string cls;
  // The lowercase "ipm.contact.special" falls back to the stored "IPM.Contact" entry, and the
  // class comes back spelled as it was stored.
  EXPECT_EQ(receiveOf("ipm.contact.special", &cls), contactsEid);  // classes compare without case
  EXPECT_EQ(cls, "IPM.Contact");
  ComPtr<IMAPITable> t;
  // The receive folder table lists each explicit class in PR_MESSAGE_CLASS_A.
  ASSERT_EQ(store->GetReceiveFolderTable(0, t.Out()), S_OK);
  auto classes = columnStrings(t.get(), PR_MESSAGE_CLASS_A);
  EXPECT_NE(std::find(classes.begin(), classes.end(), "IPM.Contact"), classes.end());
  // Removing the class falls back to its parent class.
  ASSERT_EQ(store->SetReceiveFolder(const_cast<char*>("IPM.Contact"), 0, 0, nullptr), S_OK);
  // Only the explicit class is checked here; the entry ID returned is that of the "IPM" entry.
  receiveOf("IPM.Contact", &cls);
  EXPECT_EQ(cls, "IPM");
}

TEST(PstStore, EntryIdsCompareByStoreAndObject) {
  auto store = openStore(":memory:");
  std::string a = getBinary(inbox(store.get()).get(), PR_ENTRYID);
  std::string flagged = a;
  flagged[0] = 0x01;  // a short-term flag byte does not change identity
  std::string other = getBinary(store.get(), PR_IPM_OUTBOX_ENTRYID);
  std::string foreign = a;
  // Byte 10 lies inside the store UID at bytes 4 to 19, so the flip makes an ID of an unknown
  // store rather than another object of this one.
  foreign[10] ^= 0x55;
  auto cmp = [&](std::string x, std::string y, ULONG* r) {
    return store->CompareEntryIDs(static_cast<ULONG>(x.size()), reinterpret_cast<LPENTRYID>(x.data()),
                                  static_cast<ULONG>(y.size()), reinterpret_cast<LPENTRYID>(y.data()), 0, r);
  };
  // Starts at 2, neither TRUE nor FALSE, so each expected result proves the call wrote it.
  ULONG r = 2;
  EXPECT_EQ(cmp(a, flagged, &r), S_OK);
  EXPECT_EQ(r, ULONG{TRUE});
  EXPECT_EQ(cmp(a, other, &r), S_OK);
  EXPECT_EQ(r, ULONG{FALSE});
  // An ID of another store is not compared at all: the call fails with MAPI_E_UNKNOWN_ENTRYID.
  EXPECT_EQ(cmp(a, foreign, &r), MAPI_E_UNKNOWN_ENTRYID);

  // An entry ID of another store is refused by OpenEntry.
  ULONG type = 0;
  ComPtr<IUnknown> unk;
  EXPECT_EQ(store->OpenEntry(static_cast<ULONG>(foreign.size()), reinterpret_cast<LPENTRYID>(foreign.data()), nullptr,
                             0, &type, unk.Out()),
            MAPI_E_INVALID_ENTRYID);
}

TEST(PstStore, EveryPropertyTypeSurvivesSaveAndReopen) {
  TempDir dir;
  std::string path = dir.file("types.pst");
  std::string eid;
  // These values live on the test's stack for its whole run, since the SPropValues only point at
  // them and are compared against what comes back after the reopen.
  GUID clsid{0x01020304, 0x0506, 0x0708, {1, 2, 3, 4, 5, 6, 7, 8}};
  short mvI2[] = {-1, 2};
  LONG mvLong[] = {-7, 0x7FFFFFFF, 3};
  double mvDbl[] = {1.5, -2.25};
  LARGE_INTEGER mvI8[2];
  mvI8[0].QuadPart = -5;
  mvI8[1].QuadPart = 0x123456789ALL;
  char s1[] = "one", s2[] = "";
  LPSTR mvStr[] = {s1, s2};
  WCHAR w1[] = {u'\u00e9', u'\u20ac', 0};
  LPWSTR mvW[] = {w1};
  BYTE b1[] = {0, 1, 2}, b2[] = {0xFF};
  SBinary mvBin[] = {{3, b1}, {1, b2}};
  WCHAR wide[] = {u'W', u'\u00fc', u'\u4e2d', 0};
  BYTE blob[] = {0, 0xFF, 0x10, 0};

  // Sized 18 up front; the two push_back calls make room for the last two entries, so k ends at 20
  // and resize(k) keeps all 20 values.
  std::vector<SPropValue> vals(18);
  int k = 0;
  vals[k].ulPropTag = PROP_TAG(PT_I2, 0x6001); vals[k++].Value.i = -12;
  vals[k].ulPropTag = PROP_TAG(PT_LONG, 0x6002); vals[k++].Value.l = -123456;
  vals[k].ulPropTag = PROP_TAG(PT_FLOAT, 0x6003); vals[k++].Value.flt = 1.25f;
  vals[k].ulPropTag = PROP_TAG(PT_DOUBLE, 0x6004); vals[k++].Value.dbl = -3.5e100;
  vals[k].ulPropTag = PROP_TAG(PT_CURRENCY, 0x6005); vals[k++].Value.cur.int64 = 123456789012LL;
  vals[k].ulPropTag = PROP_TAG(PT_APPTIME, 0x6006); vals[k++].Value.at = 45000.25;
  vals[k].ulPropTag = PROP_TAG(PT_BOOLEAN, 0x6007); vals[k++].Value.b = 1;
  vals[k].ulPropTag = PROP_TAG(PT_I8, 0x6008); vals[k++].Value.li.QuadPart = -0x1234567890LL;
  vals[k].ulPropTag = PROP_TAG(PT_SYSTIME, 0x6009);
  vals[k].Value.ft.dwHighDateTime = 0x01D9ABCD; vals[k++].Value.ft.dwLowDateTime = 0x12345678;
  vals[k].ulPropTag = PROP_TAG(PT_STRING8, 0x600A); vals[k++].Value.lpszA = const_cast<char*>("caf\xE9 \x80");
  vals[k].ulPropTag = PROP_TAG(PT_UNICODE, 0x600B); vals[k++].Value.lpszW = wide;
  vals[k].ulPropTag = PROP_TAG(PT_BINARY, 0x600C); vals[k++].Value.bin = {sizeof blob, blob};
  vals[k].ulPropTag = PROP_TAG(PT_CLSID, 0x600D); vals[k++].Value.lpguid = &clsid;
  vals[k].ulPropTag = PROP_TAG(PT_MV_I2, 0x600E); vals[k++].Value.MVi = {2, mvI2};
  vals[k].ulPropTag = PROP_TAG(PT_MV_LONG, 0x600F); vals[k++].Value.MVl = {3, mvLong};
  vals[k].ulPropTag = PROP_TAG(PT_MV_DOUBLE, 0x6010); vals[k++].Value.MVdbl = {2, mvDbl};
  vals[k].ulPropTag = PROP_TAG(PT_MV_I8, 0x6011); vals[k++].Value.MVli = {2, mvI8};
  vals[k].ulPropTag = PROP_TAG(PT_MV_STRING8, 0x6012); vals[k++].Value.MVszA = {2, mvStr};
  vals.push_back({});
  vals[k].ulPropTag = PROP_TAG(PT_MV_UNICODE, 0x6013); vals[k++].Value.MVszW = {1, mvW};
  vals.push_back({});
  vals[k].ulPropTag = PROP_TAG(PT_MV_BINARY, 0x6014); vals[k++].Value.MVbin = {2, mvBin};
  vals.resize(k);
  {
    auto store = openStore(path);
    ComPtr<IMessage> m;
    ASSERT_EQ(inbox(store.get())->CreateMessage(nullptr, 0, m.Out()), S_OK);
    MapiBuf<SPropProblemArray> problems;
    // No problem array back means every value was accepted.
    ASSERT_EQ(m->SetProps(static_cast<ULONG>(vals.size()), vals.data(), &problems), S_OK);
    EXPECT_FALSE(problems);
    ASSERT_EQ(m->SaveChanges(0), S_OK);
    eid = getBinary(m.get(), PR_ENTRYID);
  }
  auto store = openStore(path, 0);
  auto m = openEntry<IMessage>(store.get(), eid);
  ASSERT_TRUE(m);
  std::vector<ULONG> tags;
  for (const auto& v : vals) tags.push_back(v.ulPropTag);
  // One tag that was never set is appended, so GetProps must answer MAPI_W_ERRORS_RETURNED and
  // give 21 values, the last of them an error.
  tags.push_back(PROP_TAG(PT_LONG, 0x6015));  // never set
  MapiBuf<SPropTagArray> ta;
  ASSERT_EQ(MAPIAllocateBuffer(static_cast<ULONG>(CbNewSPropTagArray(tags.size())), reinterpret_cast<void**>(&ta.p)), S_OK);
  ta->cValues = static_cast<ULONG>(tags.size());
  std::copy(tags.begin(), tags.end(), ta->aulPropTag);
  ULONG n = 0;
  MapiBuf<SPropValue> got;
  ASSERT_EQ(m->GetProps(ta.p, MAPI_UNICODE, &n, &got), MAPI_W_ERRORS_RETURNED);
  ASSERT_EQ(n, tags.size());
  // Each value is matched to its input first by tag, then by FPropCompareProp; the failure message
  // names the index and the tag in hex.
  for (std::size_t i = 0; i < vals.size(); ++i) {
    EXPECT_EQ(got[i].ulPropTag, vals[i].ulPropTag) << i;
    EXPECT_TRUE(FPropCompareProp(&got[i], RELOP_EQ, &vals[i])) << "value " << i << " tag " << std::hex << vals[i].ulPropTag;
  }
  EXPECT_EQ(got[n - 1].ulPropTag, PROP_TAG(PT_ERROR, 0x6015));
  EXPECT_EQ(got[n - 1].Value.err, MAPI_E_NOT_FOUND);

  // Strings answer in either width.
  MapiBuf<SPropValue> w;
  // The narrow value set as "caf\xE9 \x80" reads in wide as "café €", so the narrow text is taken
  // in a code page where 0x80 is the euro sign.
  ASSERT_EQ(HrGetOneProp(m.get(), PROP_TAG(PT_UNICODE, 0x600A), &w), S_OK);
  EXPECT_EQ(std::u16string(w->Value.lpszW), u"caf\u00e9 \u20ac");
  MapiBuf<SPropValue> a;
  // The wide value asked for in narrow gives "W\xFC?": ü has a narrow form, while the last
  // character has none and becomes '?'.
  ASSERT_EQ(HrGetOneProp(m.get(), PROP_TAG(PT_STRING8, 0x600B), &a), S_OK);
  EXPECT_STREQ(a->Value.lpszA, "W\xFC?");
  // Other types do not convert.
  MapiBuf<SPropValue> bad;
  // A long asked for as PT_STRING8 gives MAPI_E_NOT_FOUND rather than a converted value.
  EXPECT_EQ(HrGetOneProp(m.get(), PROP_TAG(PT_STRING8, 0x6002), &bad), MAPI_E_NOT_FOUND);
}

TEST(PstStore, ComputedPropertiesAreRefusedAndSetOnSave) {
  auto store = openStore(":memory:");
  auto folder = inbox(store.get());
  ComPtr<IMessage> m;
  ASSERT_EQ(folder->CreateMessage(nullptr, 0, m.Out()), S_OK);
  // The entry ID is there before the first save and stays the same after it.
  std::string before = getBinary(m.get(), PR_ENTRYID);
  // A new message already has a 28-byte entry ID before any save, and the same bytes must come
  // back after the save.
  ASSERT_EQ(before.size(), 28u);

  SPropValue v[2]{};
  v[0].ulPropTag = PR_ENTRYID;
  v[0].Value.bin = {0, nullptr};
  v[1].ulPropTag = PR_SUBJECT_A;
  v[1].Value.lpszA = const_cast<char*>("hello");
  MapiBuf<SPropProblemArray> problems;
  // SetProps succeeds as a whole and reports the refused PR_ENTRYID in the problem array at index
  // 0 with MAPI_E_COMPUTED; the subject at index 1 is set.
  ASSERT_EQ(m->SetProps(2, v, &problems), S_OK);
  ASSERT_TRUE(problems);
  ASSERT_EQ(problems->cProblem, 1u);
  EXPECT_EQ(problems->aProblem[0].ulIndex, 0u);
  EXPECT_EQ(problems->aProblem[0].scode, MAPI_E_COMPUTED);

  ComPtr<IAttach> att;
  ULONG num = 0;
  // The attachment is saved into the message before the message's own save, so that save sees it
  // and sets MSGFLAG_HASATTACH and PR_HASATTACH.
  ASSERT_EQ(m->CreateAttach(nullptr, 0, &num, att.Out()), S_OK);
  ASSERT_EQ(setString(att.get(), PR_ATTACH_FILENAME_A, "a.txt"), S_OK);
  ASSERT_EQ(att->SaveChanges(0), S_OK);
  ASSERT_EQ(m->SaveChanges(KEEP_OPEN_READWRITE), S_OK);

  EXPECT_EQ(getBinary(m.get(), PR_ENTRYID), before);
  EXPECT_EQ(getBinary(m.get(), PR_PARENT_ENTRYID), getBinary(folder.get(), PR_ENTRYID));
  EXPECT_EQ(getBinary(m.get(), PR_STORE_RECORD_KEY), getBinary(store.get(), PR_STORE_RECORD_KEY));
  EXPECT_FALSE(getBinary(m.get(), PR_RECORD_KEY).empty());
  std::string searchKey = getBinary(m.get(), PR_SEARCH_KEY);
  EXPECT_EQ(searchKey.size(), 16u);
  long flags = getLong(m.get(), PR_MESSAGE_FLAGS);
  // A message created and saved here carries the attachment, read and unsent flags; all other flag
  // bits are masked off.
  EXPECT_EQ(flags & (MSGFLAG_HASATTACH | MSGFLAG_READ | MSGFLAG_UNSENT),
            static_cast<long>(MSGFLAG_HASATTACH | MSGFLAG_READ | MSGFLAG_UNSENT));
  EXPECT_TRUE(getBool(m.get(), PR_HASATTACH));
  long size1 = getLong(m.get(), PR_MESSAGE_SIZE);
  EXPECT_GT(size1, 0);
  MapiBuf<SPropValue> created, modified;
  ASSERT_EQ(HrGetOneProp(m.get(), PR_CREATION_TIME, &created), S_OK);
  ASSERT_EQ(HrGetOneProp(m.get(), PR_LAST_MODIFICATION_TIME, &modified), S_OK);
  // The creation time's high half must lie above a fixed floor, so the time is set and is not zero
  // or near it.
  EXPECT_GT(created->Value.ft.dwHighDateTime, 0x01D00000u);

  // The property list holds stored and computed properties; wide texts list narrow unless
  // the caller asks for Unicode.
  WCHAR wide[] = u"wide";
  SPropValue w{};
  w.ulPropTag = PR_NORMALIZED_SUBJECT_W;
  w.Value.lpszW = wide;
  // A wide normalized subject is set so that the two property lists can differ in the width they
  // show it in.
  ASSERT_EQ(HrSetOneProp(m.get(), &w), S_OK);
  auto listed = [&](ULONG flags) {
    MapiBuf<SPropTagArray> list;
    EXPECT_EQ(m->GetPropList(flags, &list), S_OK);
    return std::vector<ULONG>(list->aulPropTag, list->aulPropTag + list->cValues);
  };
  auto has = [](const std::vector<ULONG>& v, ULONG tag) { return std::find(v.begin(), v.end(), tag) != v.end(); };
  // Listed without flags, the wide text shows as PR_NORMALIZED_SUBJECT_A, and with MAPI_UNICODE as
  // PR_NORMALIZED_SUBJECT_W; computed tags such as PR_MESSAGE_SIZE and PR_SEARCH_KEY are listed
  // beside the stored ones.
  auto narrow = listed(0), unicode = listed(MAPI_UNICODE);
  for (ULONG tag : {PR_ENTRYID, PR_SUBJECT_A, PR_MESSAGE_SIZE, PR_SEARCH_KEY, PR_NORMALIZED_SUBJECT_A})
    EXPECT_TRUE(has(narrow, tag)) << std::hex << tag;
  EXPECT_TRUE(has(unicode, PR_NORMALIZED_SUBJECT_W));
  EXPECT_FALSE(has(narrow, PR_NORMALIZED_SUBJECT_W));

  // A second save keeps the search key and creation time; the size follows the content.
  ASSERT_EQ(setString(m.get(), PR_BODY_A, std::string(1000, 'x')), S_OK);
  // A 1000-byte body is added and the attachment dropped before the second save, so the size must
  // grow by more than 900 and MSGFLAG_HASATTACH must clear.
  ASSERT_EQ(m->DeleteAttach(num, 0, nullptr, 0), S_OK);
  ASSERT_EQ(m->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  EXPECT_EQ(getBinary(m.get(), PR_SEARCH_KEY), searchKey);
  EXPECT_GT(getLong(m.get(), PR_MESSAGE_SIZE), size1 + 900);
  EXPECT_EQ(getLong(m.get(), PR_MESSAGE_FLAGS) & MSGFLAG_HASATTACH, 0);
  MapiBuf<SPropValue> created2;
  ASSERT_EQ(HrGetOneProp(m.get(), PR_CREATION_TIME, &created2), S_OK);
  // Only the low half of the creation time is compared; the second save must keep it.
  EXPECT_EQ(created2->Value.ft.dwLowDateTime, created->Value.ft.dwLowDateTime);
}

// An item brought in from elsewhere keeps the modification time it came with; the next change
// made here is stamped with its own time, also in an embedded message.
TEST(PstStore, AModificationTimeSetForTheSaveIsKeptAndLaterSavesStampTheirOwn) {
  auto store = openStore(":memory:");
  auto folder = inbox(store.get());
  ComPtr<IMessage> m;
  ASSERT_EQ(folder->CreateMessage(nullptr, 0, m.Out()), S_OK);
  ComPtr<IAttach> att;
  ULONG num = 0;
  ASSERT_EQ(m->CreateAttach(nullptr, 0, &num, att.Out()), S_OK);
  // The method is set to an embedded message before PR_ATTACH_DATA_OBJ is opened as an IMessage
  // with MAPI_CREATE.
  SPropValue method{PR_ATTACH_METHOD, 0, {}};
  method.Value.l = ATTACH_EMBEDDED_MSG;
  ASSERT_EQ(HrSetOneProp(att.get(), &method), S_OK);
  ComPtr<IMessage> inner;
  ASSERT_EQ(att->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, MAPI_CREATE | MAPI_MODIFY,
                              reinterpret_cast<LPUNKNOWN*>(inner.Out())),
            S_OK);

  const FILETIME past{0x2A69C000, 0x01CBFB1E};  // 2011-05-16
  // Packs the FILETIME halves into one 64-bit count, high half first; gives 0 if the property
  // could not be read.
  auto modified = [](IMAPIProp* obj) {
    MapiBuf<SPropValue> v;
    EXPECT_EQ(HrGetOneProp(obj, PR_LAST_MODIFICATION_TIME, &v), S_OK);
    return v ? (static_cast<std::uint64_t>(v->Value.ft.dwHighDateTime) << 32 | v->Value.ft.dwLowDateTime) : 0;
  };
  const std::uint64_t pastValue = static_cast<std::uint64_t>(past.dwHighDateTime) << 32 | past.dwLowDateTime;
  // The inner message goes first: its save only reaches the attachment, and the attachment's save
  // carries it into the outer message before the outer one is saved.
  for (IMessage* msg : {inner.get(), m.get()}) {
    SPropValue v{PR_LAST_MODIFICATION_TIME, 0, {}};
    v.Value.ft = past;
    ASSERT_EQ(HrSetOneProp(msg, &v), S_OK);
    ASSERT_EQ(setString(msg, PR_SUBJECT_A, "imported"), S_OK);
    ASSERT_EQ(msg->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    // The time given for this save is kept as set and is not replaced by the save's own time.
    EXPECT_EQ(modified(msg), pastValue);
    if (msg == inner.get()) {
      ASSERT_EQ(att->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    }
  }
  std::string eid = getBinary(m.get(), PR_ENTRYID);
  // A fresh open of the outer message reads the kept time back from the store.
  EXPECT_EQ(modified(openEntry<IMessage>(store.get(), eid).get()), pastValue);

  for (IMessage* msg : {inner.get(), m.get()}) {
    ASSERT_EQ(setString(msg, PR_SUBJECT_A, "changed here"), S_OK);
    ASSERT_EQ(msg->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    // A FILETIME counts 100-nanosecond ticks, so 10000000 per second times 86400 times 365 times
    // 10 comes to about 3.15e15 ticks.
    EXPECT_GT(modified(msg), pastValue + 10000000ull * 86400 * 365 * 10);  // ten years on at least
  }
}

TEST(PstStore, ConcurrentSavesConflictUnlessForced) {
  auto store = openStore(":memory:");
  auto folder = inbox(store.get());
  std::string eid = addMessage(folder.get(), "v1");
  // Two openings of one stored message; a saves first, so b's copy is out of date.
  auto a = openEntry<IMessage>(store.get(), eid);
  auto b = openEntry<IMessage>(store.get(), eid);
  ASSERT_EQ(setString(a.get(), PR_SUBJECT_A, "from a"), S_OK);
  ASSERT_EQ(a->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  ASSERT_EQ(setString(b.get(), PR_SUBJECT_A, "from b"), S_OK);
  // b's save without FORCE_SAVE fails with MAPI_E_OBJECT_CHANGED, and the store keeps a's subject.
  EXPECT_EQ(b->SaveChanges(KEEP_OPEN_READWRITE), MAPI_E_OBJECT_CHANGED);
  EXPECT_EQ(getString(openEntry<IMessage>(store.get(), eid).get(), PR_SUBJECT_A), "from a");
  // FORCE_SAVE writes b's values over a's.
  EXPECT_EQ(b->SaveChanges(FORCE_SAVE | KEEP_OPEN_READWRITE), S_OK);
  EXPECT_EQ(getString(openEntry<IMessage>(store.get(), eid).get(), PR_SUBJECT_A), "from b");
  // The object that saved last goes on saving, until it keeps itself open read-only.
  EXPECT_EQ(b->SaveChanges(KEEP_OPEN_READONLY), S_OK);
  // After a save with KEEP_OPEN_READONLY, the object refuses changes with MAPI_E_NO_ACCESS.
  EXPECT_EQ(setString(b.get(), PR_SUBJECT_A, "too late"), MAPI_E_NO_ACCESS);

  SBinary one = sbin(eid);
  ENTRYLIST list{1, &one};
  ASSERT_EQ(folder->DeleteMessages(&list, 0, nullptr, 0), S_OK);
  // Once the message is deleted, even FORCE_SAVE does not write it back and answers
  // MAPI_E_OBJECT_DELETED.
  EXPECT_EQ(a->SaveChanges(FORCE_SAVE), MAPI_E_OBJECT_DELETED);
}

TEST(PstStore, SavingADeletedMessageDoesNotBringItBack) {
  TempDir dir;
  std::string path = dir.file("deleted.pst");
  std::string eid;
  {
    auto store = openStore(path);
    eid = addMessage(inbox(store.get()).get(), "doomed");
  }
  // A fresh open of the file knows nothing of earlier saves in this process.
  auto store = openStore(path, 0);
  auto folder = inbox(store.get());
  // Opened before the delete; its own save afterwards must report MAPI_E_OBJECT_DELETED and leave
  // the folder's count at 0.
  auto m = openEntry<IMessage>(store.get(), eid);
  SBinary one = sbin(eid);
  ENTRYLIST list{1, &one};
  ASSERT_EQ(folder->DeleteMessages(&list, 0, nullptr, 0), S_OK);
  ASSERT_EQ(setString(m.get(), PR_SUBJECT_A, "revived?"), S_OK);
  EXPECT_EQ(m->SaveChanges(0), MAPI_E_OBJECT_DELETED);
  EXPECT_EQ(getLong(folder.get(), PR_CONTENT_COUNT), 0);
}

// A later save of a stored message writes the rows that changed: what it dropped is gone,
// what it changed or added reads back, what it left alone stays, in a fresh open of the file.
TEST(PstStore, ALaterSaveKeepsDropsChangesAndAddsPropertiesAsTheMessageHasThem) {
  TempDir dir;
  std::string path = dir.file("resave.pst");
  std::string eid;
  {
    auto store = openStore(path);
    auto folder = inbox(store.get());
    ComPtr<IMessage> m;
    ASSERT_EQ(folder->CreateMessage(nullptr, 0, m.Out()), S_OK);
    ASSERT_EQ(setString(m.get(), PR_SUBJECT_A, "first"), S_OK);
    ASSERT_EQ(setString(m.get(), PR_BODY_A, "kept"), S_OK);
    ASSERT_EQ(setLong(m.get(), PR_IMPORTANCE, 2), S_OK);
    ASSERT_EQ(m->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    eid = getBinary(m.get(), PR_ENTRYID);
  }
  // Each round reopens the file with flags 0, so it reads what the previous round wrote.
  for (int round = 0; round < 2; ++round) {
    auto store = openStore(path, 0);
    auto m = openEntry<IMessage>(store.get(), eid);
    // Round 0 changes the subject, removes PR_IMPORTANCE and adds PR_SENSITIVITY.
    if (round == 0) {
      ASSERT_EQ(setString(m.get(), PR_SUBJECT_A, "second"), S_OK);
      SPropTagArray drop{1, {PR_IMPORTANCE}};
      ASSERT_EQ(m->DeleteProps(&drop, nullptr), S_OK);
      ASSERT_EQ(setLong(m.get(), PR_SENSITIVITY, 3), S_OK);
    }
    // The second round saves what it read, unchanged.
    ASSERT_EQ(m->SaveChanges(0), S_OK);
  }
  auto store = openStore(path, 0);
  auto m = openEntry<IMessage>(store.get(), eid);
  EXPECT_EQ(getString(m.get(), PR_SUBJECT_A), "second");
  EXPECT_EQ(getString(m.get(), PR_BODY_A), "kept");
  // getLong's -1 shows that PR_IMPORTANCE is still gone after both rounds.
  EXPECT_EQ(getLong(m.get(), PR_IMPORTANCE), -1);
  EXPECT_EQ(getLong(m.get(), PR_SENSITIVITY), 3);
  // The saves leave a single message in the Inbox.
  EXPECT_EQ(getLong(inbox(store.get()).get(), PR_CONTENT_COUNT), 1);
}

TEST(PstStore, BodiesAndAttachmentDataGoThroughStreams) {
  TempDir dir;
  std::string path = dir.file("streams.pst");
  // 200000 bytes cycling 'a' to 'z'; the attachment data below is 70000 bytes of i*7 cut to a
  // char, so it holds zero bytes as well.
  std::string body(200000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  std::string data(70000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::string eid;
  {
    auto store = openStore(path);
    ComPtr<IMessage> m;
    ASSERT_EQ(inbox(store.get())->CreateMessage(nullptr, 0, m.Out()), S_OK);
    {
      ComPtr<IStream> s;
      // The whole body goes in with one Write and one Commit.
      ASSERT_EQ(m->OpenProperty(PR_BODY_A, &IID_IStream, 0, MAPI_CREATE | MAPI_MODIFY, reinterpret_cast<LPUNKNOWN*>(s.Out())), S_OK);
      ULONG written = 0;
      ASSERT_EQ(s->Write(body.data(), static_cast<ULONG>(body.size()), &written), S_OK);
      ASSERT_EQ(s->Commit(0), S_OK);
    }
    ComPtr<IAttach> att;
    ULONG num = 0;
    ASSERT_EQ(m->CreateAttach(nullptr, 0, &num, att.Out()), S_OK);
    ASSERT_EQ(setLong(att.get(), PR_ATTACH_METHOD, ATTACH_BY_VALUE), S_OK);
    {
      // Released without Commit: the written bytes still count.
      ComPtr<IStream> s;
      ASSERT_EQ(att->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, MAPI_CREATE | MAPI_MODIFY,
                                  reinterpret_cast<LPUNKNOWN*>(s.Out())),
                S_OK);
      ASSERT_EQ(s->Write(data.data(), static_cast<ULONG>(data.size()), nullptr), S_OK);
    }
    ASSERT_EQ(att->SaveChanges(0), S_OK);
    ASSERT_EQ(m->SaveChanges(0), S_OK);
    eid = getBinary(m.get(), PR_ENTRYID);
  }
  auto store = openStore(path, 0);
  // Reopened without MAPI_MODIFY, with flags 0.
  auto m = openEntry<IMessage>(store.get(), eid, 0);
  EXPECT_EQ(getString(m.get(), PR_BODY_A), body);
  ComPtr<IStream> s;
  // The narrow body opened as PR_BODY_W reads as two bytes per character, low byte first: 200000
  // characters give 400000 bytes starting "a\0b\0".
  ASSERT_EQ(m->OpenProperty(PR_BODY_W, &IID_IStream, 0, 0, reinterpret_cast<LPUNKNOWN*>(s.Out())), S_OK);
  std::string wide(body.size() * 2, '\0');
  ULONG got = 0;
  ASSERT_EQ(s->Read(wide.data(), static_cast<ULONG>(wide.size()), &got), S_OK);
  ASSERT_EQ(got, wide.size());
  EXPECT_EQ(wide.substr(0, 4), std::string("a\0b\0", 4));
  // Opened without MAPI_MODIFY the stream's changes never reach the message.
  LARGE_INTEGER zero{};
  ASSERT_EQ(s->Seek(zero, STREAM_SEEK_SET, nullptr), S_OK);
  s->Write("x\0", 2, nullptr);
  // The write's own result is not checked; only the Commit has to fail.
  EXPECT_TRUE(FAILED(s->Commit(0)));
  s.Reset();
  EXPECT_EQ(getString(m.get(), PR_BODY_A), body);

  ComPtr<IAttach> att;
  ASSERT_EQ(m->OpenAttach(0, nullptr, 0, att.Out()), S_OK);
  // The data written without a Commit reads back whole after the save and the reopen.
  EXPECT_EQ(getBinary(att.get(), PR_ATTACH_DATA_BIN), data);
  ComPtr<IStream> missing;
  // PR_RTF_COMPRESSED was never written, so no stream opens for it.
  EXPECT_EQ(m->OpenProperty(PR_RTF_COMPRESSED, &IID_IStream, 0, 0, reinterpret_cast<LPUNKNOWN*>(missing.Out())),
            MAPI_E_NOT_FOUND);
}

namespace {

// Asks for n bytes and keeps as many as came back; a short read at the end is not an error.
std::string readStream(IStream* s, ULONG n) {
  std::string out(n, '\0');
  ULONG got = 0;
  EXPECT_TRUE(SUCCEEDED(s->Read(out.data(), n, &got)));
  out.resize(got);
  return out;
}

// The text is taken by value so its buffer lives through the call; the cast relies on WCHAR being
// a 16-bit unit like char16_t, as the wide literals in this file assume.
HRESULT setWide(IMAPIProp* obj, ULONG tag, std::u16string text) {
  SPropValue v{};
  v.ulPropTag = tag;
  v.Value.lpszW = reinterpret_cast<WCHAR*>(text.data());
  return HrSetOneProp(obj, &v);
}

}  // namespace

TEST(PstStore, AStreamOfALargeValueReadsTheBytesItWasOpenedOnWhateverTheObjectDoesMeanwhile) {
  // A large value is read through its stream where the object or the file holds it; a change of
  // the value, its removal or a write to the stream must not show in what the stream reads.
  TempDir dir;
  std::string path = dir.file("views.pst");
  std::u16string body(150000, u'a');
  // Every third character is moved up by 0x100, out of Latin-1, so the value has no narrow form;
  // 150000 units make 300000 bytes.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char16_t>(u'a' + i % 26 + (i % 3 ? 0 : 0x100));
  const std::string bytes(reinterpret_cast<const char*>(body.data()), body.size() * 2);
  std::string eid;
  {
    auto store = openStore(path);
    ComPtr<IMessage> m;
    ASSERT_EQ(inbox(store.get())->CreateMessage(nullptr, 0, m.Out()), S_OK);
    ASSERT_EQ(setWide(m.get(), PR_BODY_W, body), S_OK);
    ASSERT_EQ(m->SaveChanges(0), S_OK);
    eid = getBinary(m.get(), PR_ENTRYID);
  }
  auto store = openStore(path, 0);
  ComPtr<IMessage> m;
  // Read where the message holds the value (set on it), and where the file does (unread).
  for (bool fromFile : {false, true})
  for (const char* change : {"set", "deleted", "written to"}) {
    // Six cases: three changes, each with the value held by the object and with the value left in
    // the file.
    SCOPED_TRACE(std::string(change) + (fromFile ? ", from the file" : ", held"));
    // The message is opened anew for each file case so its value is unread; the held cases reuse
    // one object and set the body again, which undoes the previous case's change.
    if (fromFile || !m) m = openEntry<IMessage>(store.get(), eid);
    if (!fromFile) {
      ASSERT_EQ(setWide(m.get(), PR_BODY_W, body), S_OK);
    }
    ComPtr<IStream> s;
    ASSERT_EQ(m->OpenProperty(PR_BODY_W, &IID_IStream, 0, 0, reinterpret_cast<LPUNKNOWN*>(s.Out())), S_OK);
    STATSTG st{};
    ASSERT_EQ(s->Stat(&st, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(st.cbSize.QuadPart, bytes.size());
    // The first 100000 bytes are read before the change and the rest after it.
    std::string read = readStream(s.get(), 100000);
    if (std::string(change) == "set") {
      ASSERT_EQ(setWide(m.get(), PR_BODY_W, u"short"), S_OK);
    } else if (std::string(change) == "deleted") {
      SizedSPropTagArray(1, gone) = {1, {PR_BODY_W}};
      ASSERT_EQ(m->DeleteProps(reinterpret_cast<LPSPropTagArray>(&gone), nullptr), S_OK);
    } else {
      ULARGE_INTEGER at{};
      LARGE_INTEGER back{};
      back.QuadPart = -2;
      // Steps back to byte 99998 and overwrites the last two bytes read, so read is patched to
      // match what the stream now holds.
      ASSERT_EQ(s->Seek(back, STREAM_SEEK_CUR, &at), S_OK);
      ASSERT_EQ(s->Write("zz", 2, nullptr), S_OK);
      read.replace(read.size() - 2, 2, "zz");
      // The stream was opened without MAPI_MODIFY, so its Commit fails and only this stream sees
      // the "zz".
      EXPECT_TRUE(FAILED(s->Commit(0)));
    }
    read += readStream(s.get(), static_cast<ULONG>(bytes.size()));
    std::string expected = bytes;
    // The expected value is the original 300000 bytes, with bytes 99998 and 99999 as "zz" in the
    // write case only.
    if (std::string(change) == "written to") expected.replace(99998, 2, "zz");
    EXPECT_EQ(read, expected);
    s.Reset();
    if (std::string(change) == "written to") {
      ComPtr<IStream> again;
      ASSERT_EQ(m->OpenProperty(PR_BODY_W, &IID_IStream, 0, 0, reinterpret_cast<LPUNKNOWN*>(again.Out())), S_OK);
      // A new stream after the failed commit reads the original bytes.
      EXPECT_EQ(readStream(again.get(), static_cast<ULONG>(bytes.size())), bytes);
    }
  }
}

TEST(PstStore, AStreamUsedAfterItsCommitReadsAndWritesOnFromWhatItCommitted) {
  // A commit hands the bytes to the message without keeping a copy; the stream gets them back
  // when it is used again.
  TempDir dir;
  auto store = openStore(dir.file("commit.pst"));
  ComPtr<IMessage> m;
  ASSERT_EQ(inbox(store.get())->CreateMessage(nullptr, 0, m.Out()), S_OK);
  // 100000 bytes, written and committed while the message is still unsaved.
  const std::string text(100000, 't');
  ComPtr<IStream> s;
  ASSERT_EQ(m->OpenProperty(PR_BODY_A, &IID_IStream, 0, MAPI_CREATE | MAPI_MODIFY, reinterpret_cast<LPUNKNOWN*>(s.Out())),
            S_OK);
  ASSERT_EQ(s->Write(text.data(), static_cast<ULONG>(text.size()), nullptr), S_OK);
  ASSERT_EQ(s->Commit(0), S_OK);
  EXPECT_EQ(getString(m.get(), PR_BODY_A), text);
  // The commit leaves the position at 100000, so the "!" goes at the end.
  ASSERT_EQ(s->Write("!", 1, nullptr), S_OK);  // where the commit left the position
  LARGE_INTEGER zero{};
  ASSERT_EQ(s->Seek(zero, STREAM_SEEK_SET, nullptr), S_OK);
  // Asks for 10 bytes more than the text holds; 100001 come back.
  EXPECT_EQ(readStream(s.get(), static_cast<ULONG>(text.size() + 10)), text + "!");
  ASSERT_EQ(s->Commit(0), S_OK);
  s.Reset();
  // The second Commit, then the release, leave the message with the text plus "!".
  EXPECT_EQ(getString(m.get(), PR_BODY_A), text + "!");
}

TEST(PstStore, StoredPropertiesAreReadAsTheFileHoldsThemWithoutOpeningTheObject) {
  TempDir dir;
  auto store = openStore(dir.file("stored.pst"));
  ComPtr<ILocalStoreRead> reader;
  // The reading interface is had from the store by QueryInterface with IID_ILocalStoreRead.
  ASSERT_EQ(store->QueryInterface(IID_ILocalStoreRead, reader.OutVoid()), S_OK);
  ComPtr<IMessage> m;
  ASSERT_EQ(inbox(store.get())->CreateMessage(nullptr, 0, m.Out()), S_OK);
  ASSERT_EQ(setString(m.get(), PR_SUBJECT_A, "as saved"), S_OK);
  ASSERT_EQ(setLong(m.get(), PR_IMPORTANCE, 2), S_OK);
  ASSERT_EQ(m->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  // Changed after the save and not saved again, so the stored read must not see it.
  ASSERT_EQ(setString(m.get(), PR_SUBJECT_A, "not saved"), S_OK);
  std::string eid = getBinary(m.get(), PR_ENTRYID);

  SizedSPropTagArray(3, tags) = {3, {PR_SUBJECT_A, PR_IMPORTANCE, PR_BODY_A}};
  ULONG count = 0;
  MapiBuf<SPropValue> values;
  // The unset PR_BODY_A makes the call answer MAPI_W_ERRORS_RETURNED with all three slots filled,
  // the third as PT_ERROR.
  ASSERT_EQ(reader->GetStoredProps(static_cast<ULONG>(eid.size()), reinterpret_cast<LPENTRYID>(eid.data()),
                                   reinterpret_cast<LPSPropTagArray>(&tags), 0, &count, &values),
            MAPI_W_ERRORS_RETURNED);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(std::string(values[0].Value.lpszA), "as saved");
  EXPECT_EQ(values[1].Value.l, 2);
  EXPECT_EQ(values[2].ulPropTag, PROP_TAG(PT_ERROR, PROP_ID(PR_BODY_A)));

  std::string unknown = eid;
  // With its last byte flipped the ID names no stored object, and the whole call fails with
  // MAPI_E_NOT_FOUND.
  unknown.back() ^= 0x55;
  MapiBuf<SPropValue> none;
  EXPECT_EQ(reader->GetStoredProps(static_cast<ULONG>(unknown.size()), reinterpret_cast<LPENTRYID>(unknown.data()),
                                   reinterpret_cast<LPSPropTagArray>(&tags), 0, &count, &none),
            MAPI_E_NOT_FOUND);
}

TEST(PstStore, StoredPropertiesAreChangedInPlaceOnlyWhileTheFileHoldsWhatTheCallerRead) {
  TempDir dir;
  auto store = openStore(dir.file("inplace.pst"));
  ComPtr<ILocalStoreRead> reader;
  ComPtr<ILocalStoreWrite> writer;
  ASSERT_EQ(store->QueryInterface(IID_ILocalStoreRead, reader.OutVoid()), S_OK);
  ASSERT_EQ(store->QueryInterface(IID_ILocalStoreWrite, writer.OutVoid()), S_OK);
  auto folder = inbox(store.get());
  ComPtr<IMessage> m;
  ASSERT_EQ(folder->CreateMessage(nullptr, 0, m.Out()), S_OK);
  ASSERT_EQ(setString(m.get(), PR_SUBJECT_A, "before"), S_OK);
  ASSERT_EQ(setLong(m.get(), PR_IMPORTANCE, 2), S_OK);
  ASSERT_EQ(setLong(m.get(), PR_SENSITIVITY, 1), S_OK);
  // The body goes in through a stream at 200000 bytes, so it is stored as a large value that the
  // in-place write must leave whole.
  writeByStream(m.get(), PR_BODY_A, std::string(200000, 'b'));
  ASSERT_EQ(m->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  std::string eid = getBinary(m.get(), PR_ENTRYID);
  // Read through getLong from the modification time and compared later to show that the in-place
  // write restamped it.
  const long stamped = getLong(m.get(), PR_LAST_MODIFICATION_TIME);
  ComPtr<IMAPITable> contents;
  ASSERT_EQ(folder->GetContentsTable(0, contents.Out()), S_OK);
  Recorder recorder;
  ULONG connection = 0;
  // A zero-length, null entry ID advises on the whole store for object modifications, so the
  // recorder sees what the in-place writes send.
  ASSERT_EQ(store->Advise(0, nullptr, fnevObjectModified, recorder.sink(), &connection), S_OK);

  SizedSPropTagArray(1, parentTag) = {1, {PR_PARENT_ENTRYID}};
  ULONG count = 0;
  MapiBuf<SPropValue> parent;
  ASSERT_EQ(reader->GetStoredProps(static_cast<ULONG>(eid.size()), reinterpret_cast<LPENTRYID>(eid.data()),
                                   reinterpret_cast<LPSPropTagArray>(&parentTag), 0, &count, &parent),
            S_OK);
  EXPECT_EQ(bin(parent[0]), getBinary(folder.get(), PR_ENTRYID));

  auto longValue = [](ULONG tag, LONG l) {
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.l = l;
    return v;
  };
  // An expected value of type PT_ERROR holding MAPI_E_NOT_FOUND stands for a property the caller
  // read as missing.
  auto absent = [](ULONG tag) {
    SPropValue v{};
    v.ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(tag));
    v.Value.err = MAPI_E_NOT_FOUND;
    return v;
  };
  char subject[] = "after";
  SPropValue newSubject{};
  newSubject.ulPropTag = PR_SUBJECT_A;
  newSubject.Value.lpszA = subject;
  std::string large(70000, 'x');
  SPropValue largeValue{};
  largeValue.ulPropTag = PR_RTF_COMPRESSED;
  largeValue.Value.bin = sbin(large);
  std::string folderEid = getBinary(folder.get(), PR_ENTRYID);
  std::string unknown = eid;
  unknown.back() ^= 0x55;

  struct Refused {
    const char* what;
    std::string target;
    std::vector<SPropValue> expected, values;
    HRESULT result;
  };
  // Each case breaks one rule: PR_IMPORTANCE is stored as 2, not 1; PR_SENSITIVITY is stored
  // though expected missing; PR_MESSAGE_FLAGS is computed by saves; the 70000-byte value is large;
  // the last two name no message.
  const std::vector<Refused> refused = {
      {"a value changed since it was read", eid, {longValue(PR_IMPORTANCE, 1)}, {newSubject}, MAPI_E_OBJECT_CHANGED},
      {"a value there that was missing", eid, {absent(PR_SENSITIVITY)}, {newSubject}, MAPI_E_OBJECT_CHANGED},
      {"a value the save computes", eid, {}, {longValue(PR_MESSAGE_FLAGS, 0)}, MAPI_E_INVALID_PARAMETER},
      {"a large value", eid, {}, {largeValue}, MAPI_E_INVALID_PARAMETER},
      {"no such object", unknown, {}, {newSubject}, MAPI_E_NOT_FOUND},
      {"a folder", folderEid, {}, {newSubject}, MAPI_E_NOT_FOUND},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.what);
    // Copied because SetStoredProps takes non-const arrays.
    std::vector<SPropValue> expected = r.expected, values = r.values;
    EXPECT_EQ(writer->SetStoredProps(static_cast<ULONG>(r.target.size()),
                                     reinterpret_cast<LPENTRYID>(const_cast<char*>(r.target.data())),
                                     static_cast<ULONG>(expected.size()), expected.data(),
                                     static_cast<ULONG>(values.size()), values.data(), nullptr),
              r.result);
    // After each refusal the file still holds "before", the flags apart from the read bit are
    // those m saved, and no notification was sent.
    auto stored = openEntry<IMessage>(store.get(), eid);
    EXPECT_EQ(getString(stored.get(), PR_SUBJECT_A), "before");
    EXPECT_EQ(getLong(stored.get(), PR_MESSAGE_FLAGS) & ~MSGFLAG_READ,
              getLong(m.get(), PR_MESSAGE_FLAGS) & ~MSGFLAG_READ);
    EXPECT_TRUE(recorder.take().empty());
  }

  // PR_IMPORTANCE is still stored as 2 and PR_PRIORITY was never set, so both expectations hold
  // and the write goes through.
  std::vector<SPropValue> expected = {longValue(PR_IMPORTANCE, 2), absent(PR_PRIORITY)};
  std::vector<SPropValue> values = {newSubject, longValue(PR_IMPORTANCE, 0)};
  SizedSPropTagArray(1, removed) = {1, {PR_SENSITIVITY}};
  ASSERT_EQ(
      writer->SetStoredProps(static_cast<ULONG>(eid.size()), reinterpret_cast<LPENTRYID>(eid.data()),
                             static_cast<ULONG>(expected.size()), expected.data(), static_cast<ULONG>(values.size()),
                             values.data(), reinterpret_cast<LPSPropTagArray>(&removed)),
      S_OK);
  auto stored = openEntry<IMessage>(store.get(), eid);
  EXPECT_EQ(getString(stored.get(), PR_SUBJECT_A), "after");
  EXPECT_EQ(getLong(stored.get(), PR_IMPORTANCE), 0);
  EXPECT_EQ(getLong(stored.get(), PR_SENSITIVITY), -1);
  // The large body, not named in the call, stays as stored.
  EXPECT_EQ(readByStream(stored.get(), PR_BODY_A), std::string(200000, 'b'));
  EXPECT_NE(getLong(stored.get(), PR_LAST_MODIFICATION_TIME), stamped);
  // The contents table opened before the write already shows the new subject.
  EXPECT_EQ(columnStrings(contents.get(), PR_SUBJECT_A), std::vector<std::string>{"after"});
  std::vector<std::string> modified;
  for (const Recorded& e : recorder.take())
    if (e.type == fnevObjectModified && e.objType == MAPI_MESSAGE) modified.push_back(e.eid);
  // Exactly one object-modified notification for a message, carrying this message's entry ID.
  EXPECT_EQ(modified, std::vector<std::string>{eid});
  // A copy opened before is out of date, as after another's save.
  ASSERT_EQ(setLong(m.get(), PR_PRIORITY, 1), S_OK);
  // m was opened before the in-place write, so its save conflicts just as after another object's
  // save.
  EXPECT_EQ(m->SaveChanges(KEEP_OPEN_READWRITE), MAPI_E_OBJECT_CHANGED);
  store->Unadvise(connection);
}

TEST(PstStore, CompressedRtfThroughItsPropertyStream) {
  TempDir dir;
  std::string path = dir.file("rtf.pst");
  const std::string rtf = "{\\rtf1\\ansi\\ansicpg1252\\pard Hello {\\b bold} world\\par}";
  std::string eid;
  {
    auto store = openStore(path);
    ComPtr<IMessage> m;
    ASSERT_EQ(inbox(store.get())->CreateMessage(nullptr, 0, m.Out()), S_OK);
    ComPtr<IStream> packed, plain;
    ASSERT_EQ(m->OpenProperty(PR_RTF_COMPRESSED, &IID_IStream, 0, MAPI_CREATE | MAPI_MODIFY,
                              reinterpret_cast<LPUNKNOWN*>(packed.Out())),
              S_OK);
    // Wraps the compressed property's stream; plain RTF written to the wrapper is compressed into
    // it.
    ASSERT_EQ(WrapCompressedRTFStream(packed.get(), MAPI_MODIFY, plain.Out()), S_OK);
    ASSERT_EQ(plain->Write(rtf.data(), static_cast<ULONG>(rtf.size()), nullptr), S_OK);
    ASSERT_EQ(plain->Commit(0), S_OK);
    // The wrapper is committed and released before the underlying stream, and only then is the
    // message saved.
    plain.Reset();
    packed.Reset();
    ASSERT_EQ(m->SaveChanges(0), S_OK);
    eid = getBinary(m.get(), PR_ENTRYID);
  }
  auto store = openStore(path, 0);
  auto m = openEntry<IMessage>(store.get(), eid, 0);
  EXPECT_GT(getBinary(m.get(), PR_RTF_COMPRESSED).size(), 16u);  // the compressed form with its header
  ComPtr<IStream> packed, plain;
  ASSERT_EQ(m->OpenProperty(PR_RTF_COMPRESSED, &IID_IStream, 0, 0, reinterpret_cast<LPUNKNOWN*>(packed.Out())), S_OK);
  // Flags 0 open the wrapper for reading, and it gives back the plain RTF.
  ASSERT_EQ(WrapCompressedRTFStream(packed.get(), 0, plain.Out()), S_OK);
  std::string back(4096, '\0');
  ULONG got = 0;
  ASSERT_TRUE(SUCCEEDED(plain->Read(back.data(), static_cast<ULONG>(back.size()), &got)));  // a short read may say S_FALSE
  back.resize(got);
  EXPECT_EQ(back, rtf);
}

TEST(PstStore, RecipientsFollowModifyRecipients) {
  auto store = openStore(":memory:");
  ComPtr<IMessage> m;
  ASSERT_EQ(inbox(store.get())->CreateMessage(nullptr, 0, m.Out()), S_OK);
  auto entry = [](const char* name, ULONG type) {
    std::vector<SPropValue> v(2);
    v[0].ulPropTag = PR_DISPLAY_NAME_A;
    v[0].Value.lpszA = const_cast<char*>(name);
    v[1].ulPropTag = PR_RECIPIENT_TYPE;
    v[1].Value.l = static_cast<LONG>(type);
    return v;
  };
  // The vectors keep each entry's values alive while the ADRLIST points at them.
  auto a = entry("Anna", MAPI_TO), b = entry("Bert", MAPI_CC), c = entry("Cleo", MAPI_BCC);
  ADRENTRY add[3] = {{0, 2, a.data()}, {0, 2, b.data()}, {0, 2, c.data()}};
  ADRLIST* list = nullptr;
  // Room for three entries; the same list is reused below with cEntries set to 1.
  ASSERT_EQ(MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(3)), reinterpret_cast<void**>(&list)), S_OK);
  list->cEntries = 3;
  std::copy(add, add + 3, list->aEntries);
  ASSERT_EQ(m->ModifyRecipients(MODRECIP_ADD, list), S_OK);
  ASSERT_EQ(m->SaveChanges(KEEP_OPEN_READWRITE), S_OK);

  auto rows = [&]() {
    ComPtr<IMAPITable> t;
    EXPECT_EQ(m->GetRecipientTable(0, t.Out()), S_OK);
    SizedSPropTagArray(3, cols) = {3, {PR_ROWID, PR_DISPLAY_NAME_A, PR_RECIPIENT_TYPE}};
    MapiBuf<SRowSet> rs;
    EXPECT_EQ(HrQueryAllRows(t.get(), reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0, &rs.p), S_OK);
    std::vector<std::tuple<LONG, std::string, LONG>> out;
    for (ULONG r = 0; r < rs->cRows; ++r)
      out.emplace_back(rs->aRow[r].lpProps[0].Value.l, rs->aRow[r].lpProps[1].Value.lpszA, rs->aRow[r].lpProps[2].Value.l);
    FreeProws(rs.p);
    rs.p = nullptr;
    // Sorted by row id first, so rows come in id order; first[1] being Bert expects the ids to
    // rise in the order the recipients were added.
    std::sort(out.begin(), out.end());
    return out;
  };
  auto first = rows();
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(std::get<1>(first[1]), "Bert");

  // Modify Bert into Bruno (by row id), remove Anna.
  SPropValue mod[3];
  // MODRECIP_MODIFY finds the row by PR_ROWID and replaces it with the values given.
  mod[0].ulPropTag = PR_ROWID;
  mod[0].Value.l = std::get<0>(first[1]);
  mod[1].ulPropTag = PR_DISPLAY_NAME_A;
  mod[1].Value.lpszA = const_cast<char*>("Bruno");
  mod[2].ulPropTag = PR_RECIPIENT_TYPE;
  mod[2].Value.l = MAPI_TO;
  list->cEntries = 1;
  list->aEntries[0] = {0, 3, mod};
  ASSERT_EQ(m->ModifyRecipients(MODRECIP_MODIFY, list), S_OK);
  SPropValue rem{};
  rem.ulPropTag = PR_ROWID;
  // A removal needs only the row id; Anna's is first[0].
  rem.Value.l = std::get<0>(first[0]);
  list->aEntries[0] = {0, 1, &rem};
  ASSERT_EQ(m->ModifyRecipients(MODRECIP_REMOVE, list), S_OK);
  // Row id 999 names no row, so this removal fails with MAPI_E_NOT_FOUND.
  rem.Value.l = 999;
  EXPECT_EQ(m->ModifyRecipients(MODRECIP_REMOVE, list), MAPI_E_NOT_FOUND);
  // Freed with MAPIFreeBuffer only, since its values live on the stack and in vectors.
  MAPIFreeBuffer(list);
  ASSERT_EQ(m->SaveChanges(KEEP_OPEN_READWRITE), S_OK);

  std::string eid = getBinary(m.get(), PR_ENTRYID);
  m = openEntry<IMessage>(store.get(), eid);
  auto second = rows();
  ASSERT_EQ(second.size(), 2u);
  // Bruno keeps Bert's row id and sorts first now that Anna's lower id is gone.
  EXPECT_EQ(second[0], std::make_tuple(std::get<0>(first[1]), std::string("Bruno"), LONG{MAPI_TO}));
  EXPECT_EQ(std::get<1>(second[1]), "Cleo");

  // Flags 0 replaces the whole list.
  auto d = entry("Dora", MAPI_TO);
  ADRLIST* one = nullptr;
  ASSERT_EQ(MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(1)), reinterpret_cast<void**>(&one)), S_OK);
  one->cEntries = 1;
  one->aEntries[0] = {0, 2, d.data()};
  // Flags 0 drop every earlier row and keep only Dora.
  ASSERT_EQ(m->ModifyRecipients(0, one), S_OK);
  MAPIFreeBuffer(one);
  auto third = rows();
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(std::get<1>(third[0]), "Dora");
}

// Recipients named in narrow text beside others named in wide text: read back with every
// column and written back (as a submission prepares them), each keeps its name, also where a
// caller hands a name in both widths.
TEST(PstStore, RecipientNamesOfBothWidthsSurviveBeingReadAndWrittenBack) {
  auto store = openStore(":memory:");
  ComPtr<IMessage> m;
  ASSERT_EQ(inbox(store.get())->CreateMessage(nullptr, 0, m.Out()), S_OK);
  // The Cyrillic name and the CJK-with-emoji name have no narrow form in the code page; the emoji
  // takes a surrogate pair in UTF-16.
  const std::u16string petrov = u"Петров, Борис", emoji = u"二番目 😀";
  SPropValue rows[3][2]{};
  rows[0][0].ulPropTag = PR_DISPLAY_NAME_W;
  rows[0][0].Value.lpszW = const_cast<WCHAR*>(reinterpret_cast<const WCHAR*>(petrov.c_str()));
  rows[1][0].ulPropTag = PR_DISPLAY_NAME_A;
  rows[1][0].Value.lpszA = const_cast<char*>("J\xF6rg M\xFCller");  // Windows-1252
  rows[2][0].ulPropTag = PR_DISPLAY_NAME_W;
  rows[2][0].Value.lpszW = const_cast<WCHAR*>(reinterpret_cast<const WCHAR*>(emoji.c_str()));
  for (auto& row : rows) {
    row[1].ulPropTag = PR_RECIPIENT_TYPE;
    row[1].Value.l = MAPI_TO;
  }
  ADRLIST* list = nullptr;
  ASSERT_EQ(MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(3)), reinterpret_cast<void**>(&list)), S_OK);
  list->cEntries = 3;
  for (int i = 0; i < 3; ++i) list->aEntries[i] = {0, 2, rows[i]};
  ASSERT_EQ(m->ModifyRecipients(MODRECIP_ADD, list), S_OK);
  MAPIFreeBuffer(list);
  ASSERT_EQ(m->SaveChanges(KEEP_OPEN_READWRITE), S_OK);

  auto names = [&](ULONG columnTag) {
    ComPtr<IMAPITable> t;
    // The table is opened with MAPI_UNICODE and the column asked for as PR_DISPLAY_NAME_W, so
    // names stored narrow come back converted.
    EXPECT_EQ(m->GetRecipientTable(MAPI_UNICODE, t.Out()), S_OK);
    SizedSPropTagArray(1, cols) = {1, {columnTag}};
    MapiBuf<SRowSet> rs;
    EXPECT_EQ(HrQueryAllRows(t.get(), reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0, &rs.p), S_OK);
    // A multiset: row order goes unchecked, while a duplicated name would still count.
    std::multiset<std::u16string> out;
    for (ULONG r = 0; rs.p && r < rs->cRows; ++r)
      out.insert(reinterpret_cast<const char16_t*>(rs->aRow[r].lpProps[0].Value.lpszW));
    FreeProws(rs.p);
    rs.p = nullptr;
    return out;
  };
  const std::multiset<std::u16string> expected = {petrov, u"Jörg Müller", emoji};
  ASSERT_EQ(names(PR_DISPLAY_NAME_W), expected);

  // Every column, and each row written back as it was read.
  {
    ComPtr<IMAPITable> t;
    ASSERT_EQ(m->GetRecipientTable(0, t.Out()), S_OK);
    MapiBuf<SPropTagArray> all;
    ASSERT_EQ(t->QueryColumns(TBL_ALL_COLUMNS, &all.p), S_OK);
    ULONG nameColumns = 0;
    for (ULONG i = 0; i < all->cValues; ++i) nameColumns += PROP_ID(all->aulPropTag[i]) == PROP_ID(PR_DISPLAY_NAME);
    // The name column appears once, in one width only, so a row written back cannot carry two
    // names that disagree.
    EXPECT_EQ(nameColumns, 1u);
    ASSERT_EQ(t->SetColumns(all.p, 0), S_OK);
    MapiBuf<SRowSet> rs;
    ASSERT_EQ(t->QueryRows(10, 0, &rs.p), S_OK);
    ASSERT_EQ(rs->cRows, 3u);
    // The row set is passed as an ADRLIST; both lay out a count followed by entries of a reserved
    // word, a value count and the values.
    ASSERT_EQ(m->ModifyRecipients(MODRECIP_MODIFY, reinterpret_cast<LPADRLIST>(rs.p)), S_OK);
    FreeProws(rs.p);
    rs.p = nullptr;
  }
  EXPECT_EQ(names(PR_DISPLAY_NAME_W), expected);

  // A row read with both widths, the narrow one short of the code page: the wide one stands.
  {
    ComPtr<IMAPITable> t;
    ASSERT_EQ(m->GetRecipientTable(0, t.Out()), S_OK);
    // Asked for in a narrow table in both widths; the narrow forms of the two wide names lose
    // characters, yet the modify must keep the wide ones.
    SizedSPropTagArray(3, cols) = {3, {PR_ROWID, PR_DISPLAY_NAME_W, PR_DISPLAY_NAME_A}};
    MapiBuf<SRowSet> rs;
    ASSERT_EQ(HrQueryAllRows(t.get(), reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0, &rs.p), S_OK);
    ASSERT_EQ(m->ModifyRecipients(MODRECIP_MODIFY, reinterpret_cast<LPADRLIST>(rs.p)), S_OK);
    FreeProws(rs.p);
    rs.p = nullptr;
  }
  ASSERT_EQ(m->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  EXPECT_EQ(names(PR_DISPLAY_NAME_W), expected);
}

// Callers that copy or pack "every listed property" find the sub-objects in the list.
TEST(PstStore, MessagesListTheirRecipientsAndAttachmentsWhileTheyHaveThem) {
  auto store = openStore(":memory:");
  auto folder = inbox(store.get());
  // Collects only the PT_OBJECT tags that GetPropList gives.
  auto listed = [](IMessage* m) {
    MapiBuf<SPropTagArray> tags;
    EXPECT_EQ(m->GetPropList(0, &tags.p), S_OK);
    std::set<ULONG> out;
    for (ULONG k = 0; k < tags->cValues; ++k)
      if (PROP_TYPE(tags->aulPropTag[k]) == PT_OBJECT) out.insert(tags->aulPropTag[k]);
    return out;
  };
  struct Case {
    bool recipient, attachment;
    std::set<ULONG> objects;
  } cases[] = {{false, false, {}},
               {true, false, {PR_MESSAGE_RECIPIENTS}},
               {false, true, {PR_MESSAGE_ATTACHMENTS}},
               {true, true, {PR_MESSAGE_RECIPIENTS, PR_MESSAGE_ATTACHMENTS}}};
  for (const auto& c : cases) {
    ComPtr<IMessage> m;
    ASSERT_EQ(folder->CreateMessage(nullptr, 0, m.Out()), S_OK);
    if (c.recipient) {
      SPropValue name{};
      name.ulPropTag = PR_DISPLAY_NAME_A;
      name.Value.lpszA = const_cast<char*>("Anna");
      MapiBuf<ADRLIST> list;
      ASSERT_EQ(MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(1)), reinterpret_cast<void**>(&list.p)), S_OK);
      list->cEntries = 1;
      list->aEntries[0] = {0, 1, &name};
      ASSERT_EQ(m->ModifyRecipients(MODRECIP_ADD, list.p), S_OK);
    }
    if (c.attachment) {
      ComPtr<IAttach> att;
      ULONG num = 0;
      ASSERT_EQ(m->CreateAttach(nullptr, 0, &num, att.Out()), S_OK);
      ASSERT_EQ(att->SaveChanges(0), S_OK);
    }
    // Checked on the unsaved object, then again after the save on a read-only reopening.
    EXPECT_EQ(listed(m.get()), c.objects);
    ASSERT_EQ(m->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    auto saved = openEntry<IMessage>(store.get(), getBinary(m.get(), PR_ENTRYID), 0);
    EXPECT_EQ(listed(saved.get()), c.objects);
    // Listed, they are still opened, not read.
    for (ULONG tag : c.objects) {
      MapiBuf<SPropValue> v;
      // Listed object properties are not values: HrGetOneProp on them answers MAPI_E_NO_SUPPORT,
      // and they are reached through OpenProperty.
      EXPECT_EQ(HrGetOneProp(saved.get(), tag, &v.p), MAPI_E_NO_SUPPORT);
    }
  }
}

TEST(PstStore, EmbeddedMessagesNestAndSaveThroughTheirAttachment) {
  TempDir dir;
  std::string path = dir.file("embedded.pst");
  std::string eid;
  {
    auto store = openStore(path);
    ComPtr<IMessage> outer;
    ASSERT_EQ(inbox(store.get())->CreateMessage(nullptr, 0, outer.Out()), S_OK);
    // The results of setString and setLong go unchecked here; the reads after the reopen show
    // whether the values took.
    setString(outer.get(), PR_SUBJECT_A, "outer");
    ComPtr<IAttach> att;
    ULONG num = 0;
    ASSERT_EQ(outer->CreateAttach(nullptr, 0, &num, att.Out()), S_OK);
    setLong(att.get(), PR_ATTACH_METHOD, ATTACH_EMBEDDED_MSG);
    ComPtr<IMessage> inner;
    ASSERT_EQ(att->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, MAPI_CREATE | MAPI_MODIFY,
                                reinterpret_cast<LPUNKNOWN*>(inner.Out())),
              S_OK);
    setString(inner.get(), PR_SUBJECT_A, "inner");
    // One more level: an attachment of the embedded message.
    ComPtr<IAttach> innerAtt;
    ASSERT_EQ(inner->CreateAttach(nullptr, 0, &num, innerAtt.Out()), S_OK);
    setString(innerAtt.get(), PR_ATTACH_LONG_FILENAME_A, "deep.txt");
    // Saved from the innermost out: the inner attachment into the embedded message, that message
    // into its attachment, and that attachment into the outer message.
    ASSERT_EQ(innerAtt->SaveChanges(0), S_OK);
    ASSERT_EQ(inner->SaveChanges(0), S_OK);
    ASSERT_EQ(att->SaveChanges(0), S_OK);
    // Unsaved changes of the outer message after that do not reach the store.
    ASSERT_EQ(outer->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    // Set after the last save and never saved, so the reopened outer message must still say
    // "outer".
    setString(outer.get(), PR_SUBJECT_A, "never saved");
    eid = getBinary(outer.get(), PR_ENTRYID);
  }
  auto store = openStore(path, 0);
  auto outer = openEntry<IMessage>(store.get(), eid);
  EXPECT_EQ(getString(outer.get(), PR_SUBJECT_A), "outer");
  ComPtr<IMAPITable> t;
  ASSERT_EQ(outer->GetAttachmentTable(0, t.Out()), S_OK);
  EXPECT_EQ(rowCount(t.get()), 1u);
  ComPtr<IAttach> att;
  // Attachment number 0 is the first one created.
  ASSERT_EQ(outer->OpenAttach(0, nullptr, MAPI_BEST_ACCESS, att.Out()), S_OK);
  EXPECT_EQ(getLong(att.get(), PR_ATTACH_METHOD), ATTACH_EMBEDDED_MSG);
  ComPtr<IMessage> inner;
  ASSERT_EQ(att->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, 0, reinterpret_cast<LPUNKNOWN*>(inner.Out())), S_OK);
  EXPECT_EQ(getString(inner.get(), PR_SUBJECT_A), "inner");
  EXPECT_EQ(getBinary(inner.get(), PR_ENTRYID), "");  // embedded messages have no entry ID
  ComPtr<IAttach> deep;
  ASSERT_EQ(inner->OpenAttach(0, nullptr, 0, deep.Out()), S_OK);
  EXPECT_EQ(getString(deep.get(), PR_ATTACH_LONG_FILENAME_A), "deep.txt");
  ComPtr<IAttach> none;
  // There is no attachment number 7.
  EXPECT_EQ(outer->OpenAttach(7, nullptr, 0, none.Out()), MAPI_E_NOT_FOUND);
}

// A recipient row read from the table's own columns and written back with MODRECIP_MODIFY
// (which replaces the row whole) keeps every property: the default columns are all of them.
TEST(PstStore, RecipientRowsReadWholeFromTheDefaultColumnsSurviveAModify) {
  auto store = openStore(":memory:");
  ComPtr<IMessage> m;
  ASSERT_EQ(inbox(store.get())->CreateMessage(nullptr, 0, m.Out()), S_OK);
  SPropValue to[3]{};
  to[0].ulPropTag = PR_DISPLAY_NAME_A;
  to[0].Value.lpszA = const_cast<char*>("Anna");
  to[1].ulPropTag = PR_EMAIL_ADDRESS_A;
  to[1].Value.lpszA = const_cast<char*>("anna@example.org");
  to[2].ulPropTag = PR_RECIPIENT_TYPE;
  to[2].Value.l = MAPI_TO;
  ADRLIST* list = nullptr;
  ASSERT_EQ(MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(1)), reinterpret_cast<void**>(&list)), S_OK);
  list->cEntries = 1;
  list->aEntries[0] = {0, 3, to};
  ASSERT_EQ(m->ModifyRecipients(MODRECIP_ADD, list), S_OK);
  MAPIFreeBuffer(list);

  ComPtr<IMAPITable> table;
  ASSERT_EQ(m->GetRecipientTable(0, table.Out()), S_OK);
  LPSRowSet rows = nullptr;
  // Up to 10 rows from the start of the table; the one recipient gives one row.
  ASSERT_EQ(table->QueryRows(10, 0, &rows), S_OK);
  ASSERT_EQ(rows->cRows, 1u);
  ASSERT_EQ(m->ModifyRecipients(MODRECIP_MODIFY, reinterpret_cast<LPADRLIST>(rows)), S_OK);
  FreeProws(rows);
  ASSERT_EQ(m->GetRecipientTable(0, table.Out()), S_OK);
  EXPECT_EQ(columnStrings(table.get(), PR_EMAIL_ADDRESS_A), (std::vector<std::string>{"anna@example.org"}));
  EXPECT_EQ(columnStrings(table.get(), PR_DISPLAY_NAME_A), (std::vector<std::string>{"Anna"}));
}

TEST(PstStore, CopyToCarriesPropertiesRecipientsAndAttachments) {
  auto store = openStore(":memory:");
  auto folder = inbox(store.get());
  ComPtr<IMessage> a, b;
  ASSERT_EQ(folder->CreateMessage(nullptr, 0, a.Out()), S_OK);
  setString(a.get(), PR_SUBJECT_A, "original");
  setString(a.get(), PR_BODY_A, "the body");
  AddRecipient(a.get(), "Anna");
  ComPtr<IAttach> att;
  ULONG num = 0;
  ASSERT_EQ(a->CreateAttach(nullptr, 0, &num, att.Out()), S_OK);
  setString(att.get(), PR_ATTACH_LONG_FILENAME_A, "a.txt");
  ASSERT_EQ(att->SaveChanges(0), S_OK);
  ASSERT_EQ(a->SaveChanges(KEEP_OPEN_READWRITE), S_OK);

  ASSERT_EQ(folder->CreateMessage(nullptr, 0, b.Out()), S_OK);
  setString(b.get(), PR_SUBJECT_A, "kept");
  // Subject and attachments are excluded, while the body and the recipients go over.
  SizedSPropTagArray(2, exclude) = {2, {PR_SUBJECT_A, PR_MESSAGE_ATTACHMENTS}};
  ASSERT_EQ(a->CopyTo(0, nullptr, reinterpret_cast<LPSPropTagArray>(&exclude), 0, nullptr, &IID_IMessage, b.get(), 0,
                      nullptr),
            S_OK);
  ASSERT_EQ(b->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  EXPECT_EQ(getString(b.get(), PR_SUBJECT_A), "kept");
  EXPECT_EQ(getString(b.get(), PR_BODY_A), "the body");
  // b stays its own message with its own entry ID.
  EXPECT_NE(getBinary(b.get(), PR_ENTRYID), getBinary(a.get(), PR_ENTRYID));
  ComPtr<IMAPITable> rt, at;
  ASSERT_EQ(b->GetRecipientTable(0, rt.Out()), S_OK);
  EXPECT_EQ(columnStrings(rt.get(), PR_DISPLAY_NAME_A), (std::vector<std::string>{"Anna"}));
  ASSERT_EQ(b->GetAttachmentTable(0, at.Out()), S_OK);
  // With PR_MESSAGE_ATTACHMENTS excluded, no attachment row is copied.
  EXPECT_EQ(rowCount(at.get()), 0u);

  // MAPI_NOREPLACE keeps what the destination has.
  setString(a.get(), PR_BODY_A, "changed body");
  setString(b.get(), PR_SUBJECT_A, "kept again");
  // With MAPI_NOREPLACE the values b already has stay, its subject and its body "the body" rather
  // than a's changed body; b had no attachments, so a's one comes over.
  ASSERT_EQ(a->CopyTo(0, nullptr, nullptr, 0, nullptr, &IID_IMessage, b.get(), MAPI_NOREPLACE, nullptr), S_OK);
  EXPECT_EQ(getString(b.get(), PR_SUBJECT_A), "kept again");
  EXPECT_EQ(getString(b.get(), PR_BODY_A), "the body");
  ASSERT_EQ(b->GetAttachmentTable(0, at.Out()), S_OK);
  EXPECT_EQ(rowCount(at.get()), 1u);
}

// A save writes the recipients and attachments again only when they changed; each way of
// changing them reaches the file, and a save of properties alone leaves them as they were.
TEST(PstStore, ASaveKeepsUnchangedPartsAndWritesChangedOnes) {
  auto store = openStore(":memory:");
  auto folder = inbox(store.get());
  ComPtr<IMessage> m;
  ASSERT_EQ(folder->CreateMessage(nullptr, 0, m.Out()), S_OK);
  auto addAttachment = [](IMessage* msg, const char* name) {
    ComPtr<IAttach> att;
    ULONG num = 0;
    ASSERT_EQ(msg->CreateAttach(nullptr, 0, &num, att.Out()), S_OK);
    setString(att.get(), PR_ATTACH_LONG_FILENAME_A, name);
    ASSERT_EQ(att->SaveChanges(0), S_OK);
  };
  AddRecipient(m.get(), "Anna");
  AddRecipient(m.get(), "Bert");
  addAttachment(m.get(), "a.txt");
  addAttachment(m.get(), "b.txt");
  // Saved with flags 0; the steps below work on fresh openings of the stored message.
  ASSERT_EQ(m->SaveChanges(0), S_OK);
  const std::string eid = getBinary(m.get(), PR_ENTRYID);

  // Opened again each time, as another caller would; what the file holds afterwards.
  auto reopen = [&] { return openEntry<IMessage>(store.get(), eid); };
  // Reopens and returns the recipient names followed by the attachment file names, as the store
  // holds them now.
  auto parts = [&] {
    ComPtr<IMessage> now = reopen();
    ComPtr<IMAPITable> rt, at;
    EXPECT_EQ(now->GetRecipientTable(0, rt.Out()), S_OK);
    EXPECT_EQ(now->GetAttachmentTable(0, at.Out()), S_OK);
    std::vector<std::string> out = columnStrings(rt.get(), PR_DISPLAY_NAME_A);
    for (const std::string& name : columnStrings(at.get(), PR_ATTACH_LONG_FILENAME_A)) out.push_back(name);
    return out;
  };
  using Names = std::vector<std::string>;

  m = reopen();
  setString(m.get(), PR_SUBJECT_A, "properties only");
  ASSERT_EQ(m->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  // A second save on the object kept open, now with flags 0; both saves write the subject and
  // leave recipients and attachments as stored.
  setString(m.get(), PR_SUBJECT_A, "and again on the kept-open object");
  ASSERT_EQ(m->SaveChanges(0), S_OK);
  EXPECT_EQ(parts(), (Names{"Anna", "Bert", "a.txt", "b.txt"}));
  EXPECT_EQ(getString(reopen().get(), PR_SUBJECT_A), "and again on the kept-open object");

  m = reopen();
  // Attachment 0 is a.txt; b.txt keeps its number 1 after the delete, which the rename below
  // relies on.
  ASSERT_EQ(m->DeleteAttach(0, 0, nullptr, 0), S_OK);
  ASSERT_EQ(m->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  EXPECT_EQ(parts(), (Names{"Anna", "Bert", "b.txt"}));

  m = reopen();
  {
    ComPtr<IAttach> att;
    ASSERT_EQ(m->OpenAttach(1, nullptr, MAPI_MODIFY, att.Out()), S_OK);
    setString(att.get(), PR_ATTACH_LONG_FILENAME_A, "renamed.txt");
    ASSERT_EQ(att->SaveChanges(0), S_OK);
  }
  ASSERT_EQ(m->SaveChanges(0), S_OK);
  EXPECT_EQ(parts(), (Names{"Anna", "Bert", "renamed.txt"}));

  ComPtr<IMessage> source;
  ASSERT_EQ(folder->CreateMessage(nullptr, 0, source.Out()), S_OK);
  AddRecipient(source.get(), "Cleo");
  m = reopen();
  // Excluding PR_MESSAGE_ATTACHMENTS copies the recipients only: m's two recipients become Cleo
  // while its attachment stays.
  SizedSPropTagArray(1, onlyRecipients) = {1, {PR_MESSAGE_ATTACHMENTS}};
  ASSERT_EQ(source->CopyTo(0, nullptr, reinterpret_cast<LPSPropTagArray>(&onlyRecipients), 0, nullptr, &IID_IMessage,
                           m.get(), 0, nullptr),
            S_OK);
  ASSERT_EQ(m->SaveChanges(0), S_OK);
  EXPECT_EQ(parts(), (Names{"Cleo", "renamed.txt"}));
}

TEST(PstStore, NamedPropertyIdsAreStableAcrossReopen) {
  TempDir dir;
  std::string path = dir.file("names.pst");
  WCHAR server[] = u"K_IMAP_SERVER";
  WCHAR uid[] = u"KTAGUID";
  GUID ps = PS_PUBLIC_STRINGS;
  GUID mapiSet = PS_MAPI;
  // Two string names in PS_PUBLIC_STRINGS and one numeric name in PS_MAPI.
  MAPINAMEID n1{&ps, MNID_STRING, {}};
  n1.Kind.lpwstrName = server;
  MAPINAMEID n2{&ps, MNID_STRING, {}};
  n2.Kind.lpwstrName = uid;
  MAPINAMEID n3{&mapiSet, MNID_ID, {}};
  n3.Kind.lID = 0x8501;
  LPMAPINAMEID names[] = {&n1, &n2, &n3};
  std::vector<ULONG> first;
  {
    auto store = openStore(path);
    MapiBuf<SPropTagArray> none;
    // Without MAPI_CREATE an unknown name gets a PT_ERROR tag, and the call warns with
    // MAPI_W_ERRORS_RETURNED.
    ASSERT_EQ(store->GetIDsFromNames(1, names, 0, &none), MAPI_W_ERRORS_RETURNED);
    EXPECT_EQ(PROP_TYPE(none->aulPropTag[0]), PT_ERROR);
    MapiBuf<SPropTagArray> tags;
    ASSERT_EQ(store->GetIDsFromNames(3, names, MAPI_CREATE, &tags), S_OK);
    for (ULONG i = 0; i < 3; ++i) {
      // Named IDs start at 0x8000; the IDs below are fixed ones.
      EXPECT_GE(PROP_ID(tags->aulPropTag[i]), 0x8000u);
      first.push_back(tags->aulPropTag[i]);
    }
    EXPECT_NE(first[0], first[1]);
    // The same names asked again map to the same IDs, also from a folder of the store.
    MapiBuf<SPropTagArray> again;
    // The mapping belongs to the store, so the Inbox gives the same tags for the same names.
    ASSERT_EQ(inbox(store.get())->GetIDsFromNames(3, names, MAPI_CREATE, &again), S_OK);
    EXPECT_EQ(std::vector<ULONG>(again->aulPropTag, again->aulPropTag + 3), first);
    // The ID's type is set to PT_STRING8 so a value can be stored under the named property on the
    // store itself.
    ASSERT_EQ(setString(store.get(), CHANGE_PROP_TYPE(first[0], PT_STRING8), "imap.example.org"), S_OK);
  }
  auto store = openStore(path, 0);
  MapiBuf<SPropTagArray> tags;
  ASSERT_EQ(store->GetIDsFromNames(3, names, 0, &tags), S_OK);
  EXPECT_EQ(std::vector<ULONG>(tags->aulPropTag, tags->aulPropTag + 3), first);
  EXPECT_EQ(getString(store.get(), CHANGE_PROP_TYPE(first[0], PT_STRING8)), "imap.example.org");

  LPSPropTagArray ask = tags.p;
  ULONG count = 0;
  MapiBuf<LPMAPINAMEID> back;
  // GetNamesFromIDs takes a pointer to the tag array pointer; passing the tags back gives the
  // three names in the same order.
  ASSERT_EQ(store->GetNamesFromIDs(&ask, nullptr, 0, &count, &back), S_OK);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(back[0]->ulKind, MNID_STRING);
  EXPECT_EQ(std::u16string(back[0]->Kind.lpwstrName), u"K_IMAP_SERVER");
  EXPECT_EQ(back[2]->ulKind, MNID_ID);
  EXPECT_EQ(back[2]->Kind.lID, 0x8501);
  EXPECT_TRUE(IsEqualGUID(*back[2]->lpguid, PS_MAPI));

  // IDs below 0x8000 have no names.
  SPropTagArray fixed{1, {PR_SUBJECT_A}};
  LPSPropTagArray askFixed = &fixed;
  MapiBuf<LPMAPINAMEID> noName;
  ASSERT_EQ(store->GetNamesFromIDs(&askFixed, nullptr, 0, &count, &noName), MAPI_W_ERRORS_RETURNED);
  // A fixed ID has no name: its entry is null and the call warns with MAPI_W_ERRORS_RETURNED.
  EXPECT_EQ(noName[0], nullptr);
}

TEST(PstStore, DamagedValuesGiveMapiErrors) {
  TempDir dir;
  std::string path = dir.file("values.pst");
  std::string eid;
  {
    auto store = openStore(path);
    eid = addMessage(inbox(store.get()).get(), "fine");
  }
  {
    // Another program scribbles over values: a multi-valued count far beyond its bytes, and a
    // number where a text belongs.
    sqlite3* db = nullptr;
    // Opened with SQLite directly after the store was released, as another program would open it.
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // The first statement touches one object's row; the second touches every row with that
    // property ID, on any object.
    ASSERT_EQ(sqlite3_exec(db,
                           "UPDATE props SET value = x'FFFFFF7F01000000' WHERE obj = 2 AND id = 0x36D8;"
                           "UPDATE props SET value = 42 WHERE id = 0x0037;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  auto store = openStore(path, 0);
  auto ipm = openFolder(store.get(), PR_IPM_SUBTREE_ENTRYID);
  auto root = openEntry<IMAPIFolder>(store.get(), getBinary(ipm.get(), PR_PARENT_ENTRYID));
  MapiBuf<SPropValue> v;
  // Reading the damaged multi-valued property answers MAPI_E_CORRUPT_STORE.
  EXPECT_EQ(HrGetOneProp(root.get(), PR_ADDITIONAL_REN_ENTRYIDS, &v), MAPI_E_CORRUPT_STORE);
  ULONG type = 0;
  ComPtr<IUnknown> unk;
  // Opening the message with the damaged value fails the same way, and so does building the Inbox
  // contents table.
  EXPECT_EQ(store->OpenEntry(static_cast<ULONG>(eid.size()), reinterpret_cast<LPENTRYID>(eid.data()), nullptr, 0, &type,
                             unk.Out()),
            MAPI_E_CORRUPT_STORE);
  ComPtr<IMAPITable> t;
  EXPECT_EQ(inbox(store.get())->GetContentsTable(0, t.Out()), MAPI_E_CORRUPT_STORE);
}

TEST(PstStore, FilesThatAreNotStoresGiveMapiErrors) {
  TempDir dir;
  ComPtr<IMsgStore> s;
  // Flags 0 do not create a file, so an absent path gives MAPI_E_NOT_FOUND.
  EXPECT_EQ(pst::OpenLocalStore(dir.file("absent.pst"), 0, s.Out()), MAPI_E_NOT_FOUND);

  std::string text = dir.file("text.pst");
  std::ofstream(text) << "Subject: not a store\n\nJust text.\n";
  // Even with LOCALSTORE_CREATE, an existing file that is not a store is refused as corrupt.
  EXPECT_EQ(pst::OpenLocalStore(text, pst::LOCALSTORE_CREATE, s.Out()), MAPI_E_CORRUPT_STORE);

  // A real store whose pages were overwritten with garbage after its header.
  std::string damaged = dir.file("damaged.pst");
  {
    auto store = openStore(damaged);
    auto folder = inbox(store.get());
    // Fifty messages make the file several pages long, so the damage below hits stored data.
    for (int i = 0; i < 50; ++i) addMessage(folder.get(), "message " + std::to_string(i));
  }
  {
    // Fold the WAL into the file first, so that the damage is what a reader sees.
    auto store = openStore(damaged, 0);
  }
  // The -wal and -shm files are removed so that only the main file is read.
  std::filesystem::remove(damaged + "-wal");
  std::filesystem::remove(damaged + "-shm");
  auto size = std::filesystem::file_size(damaged);
  {
    std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
    std::string junk(4096, '\x5A');
    // Every other 4096-byte block from offset 4096 on is filled with junk, while the first 4096
    // bytes stay; a 40960-byte file takes junk at 4096, 12288, 20480, 28672 and 36864.
    for (std::size_t off = 4096; off + 4096 <= size; off += 8192) {
      f.seekp(static_cast<std::streamoff>(off));
      f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
  }
  HRESULT hr = pst::OpenLocalStore(damaged, 0, s.Out());
  if (SUCCEEDED(hr)) {
    // Opening may succeed when the store's header page survived; reading must then fail cleanly.
    ComPtr<IMAPITable> t;
    auto ipmEid = getBinary(s.get(), PR_IPM_SUBTREE_ENTRYID);
    ULONG type = 0;
    ComPtr<IUnknown> unk;
    HRESULT open = s->OpenEntry(static_cast<ULONG>(ipmEid.size()), reinterpret_cast<LPENTRYID>(ipmEid.data()), nullptr,
                                0, &type, unk.Out());
    HRESULT table = E_FAIL;
    if (SUCCEEDED(open))
      table = static_cast<IMAPIFolder*>(unk.get())->GetHierarchyTable(CONVENIENT_DEPTH, t.Out());
    // Passes if opening the subtree fails, its hierarchy table fails, or the store gives no
    // subtree ID at all.
    EXPECT_TRUE(FAILED(open) || FAILED(table) || ipmEid.empty());
  } else {
    EXPECT_EQ(hr, MAPI_E_CORRUPT_STORE);
  }
}

// A store on a disk without room, or on a file system that cannot be written, is no damaged
// store: the open says which, so that the person can mend it (a tmpfs of its own; root).
TEST(PstStore, AStoreOnAFullOrReadOnlyDiskIsToldSoAndNotCalledDamaged) {
  struct Case {
    const char* what;
    bool readOnly;        // else the disk is filled to the last byte
    HRESULT expected;
  };
  // Two cases, each with the HRESULT the open must give.
  for (const Case& c : {Case{"full disk", false, MAPI_E_NOT_ENOUGH_DISK}, Case{"read-only", true, MAPI_E_NO_ACCESS}}) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // A tmpfs of 4 MiB (4u << 20 bytes) of its own, so filling it touches nothing else.
    TmpfsMount disk(dir.file("disk"), 4u << 20);
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    const std::string path = disk.File("store.pst");
    {
      // The store is written and released before the disk is changed.
      auto store = openStore(path);
      ASSERT_TRUE(store);
      addMessage(inbox(store.get()).get(), "kept");
    }
    if (c.readOnly) {
      // Remounts the tmpfs read-only in place.
      ASSERT_EQ(::mount("tmpfs", dir.file("disk").c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr), 0);
    } else {
      struct statvfs st {};
      ASSERT_EQ(::statvfs(dir.file("disk").c_str(), &st), 0);
      int fd = ::open(disk.File("ballast").c_str(), O_WRONLY | O_CREAT, 0600);
      ASSERT_GE(fd, 0);
      // The ballast file takes every block free to unprivileged users, f_bavail blocks of f_frsize
      // bytes each.
      EXPECT_EQ(::posix_fallocate(fd, 0, static_cast<off_t>(st.f_bavail * st.f_frsize)), 0);
      ::close(fd);
    }
    ComPtr<IMsgStore> s;
    // Reopened with flags 0; the open must name the disk's state rather than call the store
    // damaged.
    EXPECT_EQ(pst::OpenLocalStore(path, 0, s.Out()), c.expected);
  }
}

// Text outside the ANSI code page keeps every character on every kind of object, after a
// reopen of the file, through GetProps and through the tables.
TEST(PstStore, WideTextKeepsItsCharactersOnEveryObject) {
  TempDir dir;
  std::string path = dir.file("wide.pst");
  const std::u16string name = u"Zo\u00EB \u03A9 \u4E2D";
  // A writable copy, because SPropValue and CreateFolder take non-const pointers.
  std::u16string nameBuf = name;
  WCHAR* w = nameBuf.data();
  WCHAR propName[] = u"K_\u03A9\u00EB";
  GUID ps = PS_PUBLIC_STRINGS;
  MAPINAMEID named{&ps, MNID_STRING, {}};
  named.Kind.lpwstrName = propName;
  LPMAPINAMEID names[] = {&named};
  auto wideValue = [&](ULONG tag) {
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.lpszW = w;
    return v;
  };
  std::string msgEid, folderEid;
  ULONG namedTag = 0;
  {
    auto store = openStore(path);
    auto in = inbox(store.get());
    ComPtr<IMAPIFolder> f;
    // MAPI_UNICODE tells CreateFolder that the name is wide; the cast only fits the LPTSTR
    // parameter.
    ASSERT_EQ(in->CreateFolder(FOLDER_GENERIC, reinterpret_cast<LPTSTR>(w), nullptr, nullptr, MAPI_UNICODE, f.Out()), S_OK);
    folderEid = getBinary(f.get(), PR_ENTRYID);
    MapiBuf<SPropTagArray> tags;
    ASSERT_EQ(store->GetIDsFromNames(1, names, MAPI_CREATE, &tags), S_OK);
    // The named ID gets type PT_UNICODE for the value set below.
    namedTag = CHANGE_PROP_TYPE(tags->aulPropTag[0], PT_UNICODE);

    ComPtr<IMessage> m;
    ASSERT_EQ(f->CreateMessage(nullptr, 0, m.Out()), S_OK);
    SPropValue props[] = {wideValue(PR_SUBJECT_W), wideValue(namedTag)};
    ASSERT_EQ(m->SetProps(2, props, nullptr), S_OK);
    ADRLIST* list = nullptr;
    ASSERT_EQ(MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(1)), reinterpret_cast<void**>(&list)), S_OK);
    // The values get their own buffer so that FreePadrlist frees them together with the list.
    ASSERT_EQ(MAPIAllocateBuffer(2 * sizeof(SPropValue), reinterpret_cast<void**>(&list->aEntries[0].rgPropVals)), S_OK);
    list->cEntries = 1;
    list->aEntries[0].cValues = 2;
    list->aEntries[0].rgPropVals[0] = wideValue(PR_DISPLAY_NAME_W);
    list->aEntries[0].rgPropVals[1].ulPropTag = PR_RECIPIENT_TYPE;
    list->aEntries[0].rgPropVals[1].Value.l = MAPI_TO;
    // The result is kept so the list is freed before the ASSERT could return early.
    HRESULT hr = m->ModifyRecipients(MODRECIP_ADD, list);
    FreePadrlist(list);
    ASSERT_EQ(hr, S_OK);
    ComPtr<IAttach> att;
    ULONG num = 0;
    ASSERT_EQ(m->CreateAttach(nullptr, 0, &num, att.Out()), S_OK);
    SPropValue attProps[] = {wideValue(PR_ATTACH_LONG_FILENAME_W), wideValue(PR_DISPLAY_NAME_W)};
    ASSERT_EQ(att->SetProps(2, attProps, nullptr), S_OK);
    ComPtr<IMessage> embedded;
    ASSERT_EQ(att->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, MAPI_CREATE | MAPI_MODIFY,
                                reinterpret_cast<LPUNKNOWN*>(embedded.Out())),
              S_OK);
    SPropValue embProps[] = {wideValue(PR_SUBJECT_W)};
    ASSERT_EQ(embedded->SetProps(1, embProps, nullptr), S_OK);
    // Saved from the inside out: embedded message, then attachment, then message.
    ASSERT_EQ(embedded->SaveChanges(0), S_OK);
    ASSERT_EQ(att->SaveChanges(0), S_OK);
    ASSERT_EQ(m->SaveChanges(0), S_OK);
    msgEid = getBinary(m.get(), PR_ENTRYID);
  }
  auto store = openStore(path, 0);
  auto wideOf = [](IMAPIProp* obj, ULONG tag) {
    MapiBuf<SPropValue> v;
    // Gives "<missing>" when the read fails or comes back as anything but wide text.
    if (FAILED(HrGetOneProp(obj, tag, &v)) || PROP_TYPE(v->ulPropTag) != PT_UNICODE) return std::u16string(u"<missing>");
    return std::u16string(v->Value.lpszW);
  };
  auto wideColumn = [](IMAPITable* table, ULONG tag) {
    SPropTagArray cols{1, {tag}};
    MapiBuf<SRowSet> rows;
    std::vector<std::u16string> out;
    EXPECT_EQ(HrQueryAllRows(table, &cols, nullptr, nullptr, 0, &rows.p), S_OK);
    for (ULONG r = 0; rows && r < rows->cRows; ++r) {
      const SPropValue& v = rows->aRow[r].lpProps[0];
      out.push_back(PROP_TYPE(v.ulPropTag) == PT_UNICODE ? std::u16string(v.Value.lpszW) : u"<error>");
    }
    if (rows) FreeProws(rows.p);
    rows.p = nullptr;
    return out;
  };
  using Names = std::vector<std::u16string>;

  auto f = openEntry<IMAPIFolder>(store.get(), folderEid);
  EXPECT_EQ(wideOf(f.get(), PR_DISPLAY_NAME_W), name);
  ComPtr<IMAPITable> hier;
  ASSERT_EQ(inbox(store.get())->GetHierarchyTable(0, hier.Out()), S_OK);
  // The hierarchy table was opened without MAPI_UNICODE, but the wide column is asked for by its
  // tag.
  EXPECT_EQ(wideColumn(hier.get(), PR_DISPLAY_NAME_W), Names{name});

  MapiBuf<SPropTagArray> tags;
  ASSERT_EQ(store->GetIDsFromNames(1, names, 0, &tags), S_OK);
  EXPECT_EQ(CHANGE_PROP_TYPE(tags->aulPropTag[0], PT_UNICODE), namedTag);
  MapiBuf<SPropTagArray> asked;
  ASSERT_EQ(MAPIAllocateBuffer(static_cast<ULONG>(CbNewSPropTagArray(1)), reinterpret_cast<void**>(&asked.p)), S_OK);
  asked->cValues = 1;
  asked->aulPropTag[0] = namedTag;
  LPSPropTagArray askedTags = asked.p;
  ULONG count = 0;
  MapiBuf<LPMAPINAMEID> found;
  ASSERT_EQ(store->GetNamesFromIDs(&askedTags, nullptr, 0, &count, &found.p), S_OK);
  ASSERT_EQ(count, 1u);
  // The property's wide name comes back after the reopen.
  EXPECT_EQ(std::u16string(found[0]->Kind.lpwstrName), std::u16string(propName));

  auto m = openEntry<IMessage>(store.get(), msgEid);
  EXPECT_EQ(wideOf(m.get(), PR_SUBJECT_W), name);
  EXPECT_EQ(wideOf(m.get(), namedTag), name);
  ComPtr<IMAPITable> contents;
  ASSERT_EQ(f->GetContentsTable(0, contents.Out()), S_OK);
  EXPECT_EQ(wideColumn(contents.get(), PR_SUBJECT_W), Names{name});
  EXPECT_EQ(wideColumn(contents.get(), namedTag), Names{name});
  ComPtr<IMAPITable> recips;
  // Recipient and attachment tables are opened with MAPI_UNICODE.
  ASSERT_EQ(m->GetRecipientTable(MAPI_UNICODE, recips.Out()), S_OK);
  EXPECT_EQ(wideColumn(recips.get(), PR_DISPLAY_NAME_W), Names{name});
  ComPtr<IMAPITable> atts;
  ASSERT_EQ(m->GetAttachmentTable(MAPI_UNICODE, atts.Out()), S_OK);
  EXPECT_EQ(wideColumn(atts.get(), PR_ATTACH_LONG_FILENAME_W), Names{name});
  ComPtr<IAttach> att;
  ASSERT_EQ(m->OpenAttach(0, nullptr, 0, att.Out()), S_OK);
  EXPECT_EQ(wideOf(att.get(), PR_DISPLAY_NAME_W), name);
  ComPtr<IMessage> embedded;
  ASSERT_EQ(att->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, 0, reinterpret_cast<LPUNKNOWN*>(embedded.Out())), S_OK);
  EXPECT_EQ(wideOf(embedded.get(), PR_SUBJECT_W), name);
}

// The standard folders are checked and made again where they went missing; a store that has
// them all is left as it is.
TEST(PstStore, ValidateIpmSubtreeRestoresMissingStandardFolders) {
  auto store = openStore(":memory:");
  // Seven special-folder properties of the store, snapshotted before and after each validation.
  const ULONG named[] = {PR_IPM_SUBTREE_ENTRYID, PR_IPM_WASTEBASKET_ENTRYID, PR_IPM_OUTBOX_ENTRYID,
                         PR_IPM_SENTMAIL_ENTRYID, PR_FINDER_ENTRYID,         PR_VIEWS_ENTRYID,
                         PR_COMMON_VIEWS_ENTRYID};
  auto snapshot = [&]() {
    std::vector<std::string> eids;
    for (ULONG tag : named) eids.push_back(getBinary(store.get(), tag));
    return eids;
  };
  auto inboxEid = [&]() { return getBinary(inbox(store.get()).get(), PR_ENTRYID); };
  const auto before = snapshot();
  const std::string firstInbox = inboxEid();
  auto ipm = openFolder(store.get(), PR_IPM_SUBTREE_ENTRYID);
  ComPtr<IMAPITable> kids;
  ASSERT_EQ(ipm->GetHierarchyTable(0, kids.Out()), S_OK);
  const ULONG folderCount = rowCount(kids.get());

  ULONG n = 0;
  MapiBuf<SPropValue> vals;
  // err starts non-null, pointing at n, so finding it null after the call proves the call cleared
  // it.
  LPMAPIERROR err = reinterpret_cast<LPMAPIERROR>(&n);
  ASSERT_EQ(HrValidateIPMSubtree(store.get(), MAPI_FULL_IPM_TREE | MAPI_FORCE_CREATE, &n, &vals.p, &err), S_OK);
  EXPECT_EQ(err, nullptr);
  // Eight values come back: the mask first, then the subtree's entry ID as it was before.
  ASSERT_EQ(n, 8u);
  EXPECT_EQ(vals[0].ulPropTag, PR_VALID_FOLDER_MASK);
  EXPECT_EQ(bin(vals[1]), before[0]);
  // With every folder present nothing changes: the same IDs, the same Inbox and the same folder
  // count.
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(inboxEid(), firstInbox);
  EXPECT_EQ(rowCount(kids.get()), folderCount);

  // Deleted Items, Sent Items and the Inbox go; the subtree is forgotten by the store.
  for (ULONG tag : {PR_IPM_WASTEBASKET_ENTRYID, PR_IPM_SENTMAIL_ENTRYID}) {
    std::string eid = getBinary(store.get(), tag);
    ASSERT_EQ(ipm->DeleteFolder(static_cast<ULONG>(eid.size()), reinterpret_cast<LPENTRYID>(eid.data()), 0, nullptr,
                                DEL_FOLDERS | DEL_MESSAGES),
              S_OK);
  }
  ASSERT_EQ(ipm->DeleteFolder(static_cast<ULONG>(firstInbox.size()),
                              reinterpret_cast<LPENTRYID>(const_cast<char*>(firstInbox.data())), 0, nullptr,
                              DEL_FOLDERS | DEL_MESSAGES),
            S_OK);
  // Deleting the store's PR_IPM_SUBTREE_ENTRYID leaves the folder itself in place, and validation
  // must find it again.
  SPropTagArray forget{1, {PR_IPM_SUBTREE_ENTRYID}};
  ASSERT_EQ(store->DeleteProps(&forget, nullptr), S_OK);

  // Without the full tree only the subtree and Deleted Items come back.
  ASSERT_EQ(HrValidateIPMSubtree(store.get(), 0, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(getBinary(store.get(), PR_IPM_SUBTREE_ENTRYID), before[0]);  // found again by its name
  auto deleted = openFolder(store.get(), PR_IPM_WASTEBASKET_ENTRYID);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(getString(deleted.get(), PR_DISPLAY_NAME_A), "Deleted Items");
  // Deleted Items is made anew, with a new ID under the original subtree.
  EXPECT_NE(getBinary(deleted.get(), PR_ENTRYID), before[1]);
  EXPECT_EQ(getBinary(deleted.get(), PR_PARENT_ENTRYID), before[0]);
  // Three folders were deleted and one made again, so the subtree has two fewer children.
  EXPECT_EQ(rowCount(kids.get()), folderCount - 2);

  ASSERT_EQ(HrValidateIPMSubtree(store.get(), MAPI_FULL_IPM_TREE, nullptr, nullptr, nullptr), S_OK);
  // With MAPI_FULL_IPM_TREE, Sent Items and the Inbox come back, which restores the count.
  EXPECT_EQ(rowCount(kids.get()), folderCount);
  auto sent = openFolder(store.get(), PR_IPM_SENTMAIL_ENTRYID);
  ASSERT_TRUE(sent);
  EXPECT_EQ(getString(sent.get(), PR_DISPLAY_NAME_A), "Sent Items");
  EXPECT_EQ(getBinary(sent.get(), PR_PARENT_ENTRYID), before[0]);
  // The new Inbox is the folder the receive folder of "IPM.Note" now names.
  auto newInbox = inbox(store.get());
  ASSERT_TRUE(newInbox);
  EXPECT_EQ(getString(newInbox.get(), PR_DISPLAY_NAME_A), "Inbox");
  EXPECT_NE(getBinary(newInbox.get(), PR_ENTRYID), firstInbox);

  // A null store is refused, and the flag 0x100 is unknown.
  EXPECT_EQ(HrValidateIPMSubtree(nullptr, 0, nullptr, nullptr, nullptr), MAPI_E_INVALID_PARAMETER);
  EXPECT_EQ(HrValidateIPMSubtree(store.get(), 0x100, nullptr, nullptr, nullptr), MAPI_E_UNKNOWN_FLAGS);
}

// Values whose counts promise elements their pointers do not hold are refused one by one, as
// bad values; the good ones of the same call are set.
TEST(PstStore, ValuesWithoutTheirElementsAreRefused) {
  auto store = openStore(":memory:");
  ComPtr<IMessage> m;
  ASSERT_EQ(inbox(store.get())->CreateMessage(nullptr, 0, m.Out()), S_OK);
  const ULONG types[] = {PT_MV_I2,     PT_MV_LONG,    PT_MV_R4,     PT_MV_DOUBLE,  PT_MV_CURRENCY, PT_MV_APPTIME,
                         PT_MV_I8,     PT_MV_SYSTIME, PT_MV_STRING8, PT_MV_UNICODE, PT_MV_BINARY,   PT_MV_CLSID,
                         PT_BINARY,    PT_CLSID};
  std::vector<SPropValue> vals;
  // Each type gets its own ID from 0x6100 up, so the 14 bad values sit at indexes 0 to 13 and the
  // good subject at 14.
  ULONG id = 0x6100;
  for (ULONG type : types) {
    SPropValue v{};
    v.ulPropTag = PROP_TAG(type, id++);
    v.Value.MVl.cValues = 3;  // every multi-valued form and SBinary share this layout: a count, then null
    v.Value.MVl.lpl = nullptr;
    // For PT_CLSID the pointer itself is set null.
    if (type == PT_CLSID) v.Value.lpguid = nullptr;
    vals.push_back(v);
  }
  SPropValue good{};
  good.ulPropTag = PR_SUBJECT_A;
  good.Value.lpszA = const_cast<char*>("kept");
  vals.push_back(good);
  MapiBuf<SPropProblemArray> problems;
  ASSERT_EQ(m->SetProps(static_cast<ULONG>(vals.size()), vals.data(), &problems), S_OK);
  ASSERT_TRUE(problems);
  // One problem per bad value, while the call as a whole still succeeds.
  ASSERT_EQ(problems->cProblem, std::size(types));
  for (ULONG k = 0; k < problems->cProblem; ++k) {
    EXPECT_EQ(problems->aProblem[k].ulIndex, k);
    EXPECT_EQ(problems->aProblem[k].scode, MAPI_E_BAD_VALUE) << std::hex << vals[k].ulPropTag;
  }
  EXPECT_EQ(getString(m.get(), PR_SUBJECT_A), "kept");
  MapiBuf<SPropValue> none;
  // A refused value is not stored.
  EXPECT_EQ(HrGetOneProp(m.get(), vals[0].ulPropTag, &none), MAPI_E_NOT_FOUND);
}

namespace {

// A message of another kind: every call goes to a message of a local store, but the object is
// not one of the store's own, as a provider's wrapper or another provider's message is not.
class ForeignMessage : public arvolin::testing::ForwardingMessage {
 public:
  using ForwardingMessage::ForwardingMessage;
};

}  // namespace

// CopyTo into a message that is not one of the store's own objects still carries recipients,
// attachments and embedded messages, through the destination's own calls.
TEST(PstStore, CopyToAMessageOfAnotherKindCarriesItsParts) {
  auto store = openStore(":memory:");
  auto folder = inbox(store.get());
  ComPtr<IMessage> src;
  ASSERT_EQ(folder->CreateMessage(nullptr, 0, src.Out()), S_OK);
  setString(src.get(), PR_SUBJECT_A, "outer");
  SPropValue to[2]{};
  to[0].ulPropTag = PR_DISPLAY_NAME_A;
  to[0].Value.lpszA = const_cast<char*>("Anna");
  to[1].ulPropTag = PR_RECIPIENT_TYPE;
  to[1].Value.l = MAPI_CC;
  ADRLIST* list = nullptr;
  ASSERT_EQ(MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(1)), reinterpret_cast<void**>(&list)), S_OK);
  list->cEntries = 1;
  list->aEntries[0] = {0, 2, to};
  ASSERT_EQ(src->ModifyRecipients(MODRECIP_ADD, list), S_OK);
  MAPIFreeBuffer(list);
  ComPtr<IAttach> att;
  ULONG num = 0;
  ASSERT_EQ(src->CreateAttach(nullptr, 0, &num, att.Out()), S_OK);
  setString(att.get(), PR_ATTACH_LONG_FILENAME_A, "inner.msg");
  setLong(att.get(), PR_ATTACH_METHOD, ATTACH_EMBEDDED_MSG);
  ComPtr<IMessage> inner;
  ASSERT_EQ(att->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, MAPI_CREATE | MAPI_MODIFY,
                              reinterpret_cast<LPUNKNOWN*>(inner.Out())),
            S_OK);
  setString(inner.get(), PR_SUBJECT_A, "inner");
  ASSERT_EQ(inner->SaveChanges(0), S_OK);
  ASSERT_EQ(att->SaveChanges(0), S_OK);
  ASSERT_EQ(src->SaveChanges(KEEP_OPEN_READWRITE), S_OK);

  ComPtr<IMessage> target;
  ASSERT_EQ(folder->CreateMessage(nullptr, 0, target.Out()), S_OK);
  // The wrapper forwards every call to target, so CopyTo must go through the destination's
  // IMessage calls and cannot treat it as one of the store's own objects.
  auto foreign = MakeComObject<ForeignMessage>(target);
  ASSERT_EQ(src->CopyTo(0, nullptr, nullptr, 0, nullptr, &IID_IMessage, static_cast<IMessage*>(foreign.get()), 0, nullptr),
            S_OK);
  // The wrapped target is saved directly, and the copy is then read through a fresh open.
  ASSERT_EQ(target->SaveChanges(KEEP_OPEN_READWRITE), S_OK);

  auto copy = openEntry<IMessage>(store.get(), getBinary(target.get(), PR_ENTRYID));
  EXPECT_EQ(getString(copy.get(), PR_SUBJECT_A), "outer");
  ComPtr<IMAPITable> rt, at;
  ASSERT_EQ(copy->GetRecipientTable(0, rt.Out()), S_OK);
  EXPECT_EQ(columnStrings(rt.get(), PR_DISPLAY_NAME_A), (std::vector<std::string>{"Anna"}));
  ASSERT_EQ(copy->GetAttachmentTable(0, at.Out()), S_OK);
  EXPECT_EQ(columnStrings(at.get(), PR_ATTACH_LONG_FILENAME_A), (std::vector<std::string>{"inner.msg"}));
  ComPtr<IAttach> copiedAtt;
  ASSERT_EQ(copy->OpenAttach(0, nullptr, 0, copiedAtt.Out()), S_OK);
  ComPtr<IMessage> copiedInner;
  ASSERT_EQ(copiedAtt->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, 0, reinterpret_cast<LPUNKNOWN*>(copiedInner.Out())),
            S_OK);
  EXPECT_EQ(getString(copiedInner.get(), PR_SUBJECT_A), "inner");
}

// An attachment copied with CopyTo takes its embedded message along, unless PR_ATTACH_DATA_OBJ
// is excluded.
TEST(PstStore, AttachmentCopyToCarriesTheEmbeddedMessage) {
  auto store = openStore(":memory:");
  auto folder = inbox(store.get());
  ComPtr<IMessage> src, dst;
  ASSERT_EQ(folder->CreateMessage(nullptr, 0, src.Out()), S_OK);
  ASSERT_EQ(folder->CreateMessage(nullptr, 0, dst.Out()), S_OK);
  ComPtr<IAttach> att;
  ULONG num = 0;
  ASSERT_EQ(src->CreateAttach(nullptr, 0, &num, att.Out()), S_OK);
  setLong(att.get(), PR_ATTACH_METHOD, ATTACH_EMBEDDED_MSG);
  ComPtr<IMessage> inner;
  ASSERT_EQ(att->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, MAPI_CREATE | MAPI_MODIFY,
                              reinterpret_cast<LPUNKNOWN*>(inner.Out())),
            S_OK);
  setString(inner.get(), PR_SUBJECT_A, "inner");
  ASSERT_EQ(inner->SaveChanges(0), S_OK);
  ASSERT_EQ(att->SaveChanges(0), S_OK);

  auto embeddedSubject = [](IAttach* a) {
    ComPtr<IMessage> m;
    if (FAILED(a->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, 0, reinterpret_cast<LPUNKNOWN*>(m.Out()))))
      return std::string("<none>");
    return getString(m.get(), PR_SUBJECT_A);
  };
  for (bool exclude : {false, true}) {
    ComPtr<IAttach> copy;
    // A new attachment on dst in each pass; num is only an out value.
    ASSERT_EQ(dst->CreateAttach(nullptr, 0, &num, copy.Out()), S_OK);
    SPropTagArray skip{1, {PR_ATTACH_DATA_OBJ}};
    ASSERT_EQ(att->CopyTo(0, nullptr, exclude ? &skip : nullptr, 0, nullptr, &IID_IAttachment, copy.get(), 0, nullptr),
              S_OK);
    EXPECT_EQ(getLong(copy.get(), PR_ATTACH_METHOD), ATTACH_EMBEDDED_MSG);
    EXPECT_EQ(embeddedSubject(copy.get()), exclude ? "<none>" : "inner") << exclude;
  }
}

// A recipient entry that counts values it does not point at is refused, and nothing changes.
TEST(PstStore, RecipientEntryWithoutItsValuesIsRefused) {
  auto store = openStore(":memory:");
  ComPtr<IMessage> m;
  ASSERT_EQ(inbox(store.get())->CreateMessage(nullptr, 0, m.Out()), S_OK);
  SPropValue anna[1]{};
  anna[0].ulPropTag = PR_DISPLAY_NAME_A;
  anna[0].Value.lpszA = const_cast<char*>("Anna");
  ADRLIST* list = nullptr;
  ASSERT_EQ(MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(2)), reinterpret_cast<void**>(&list)), S_OK);
  list->cEntries = 2;
  ADRENTRY* entries = list->aEntries;  // a counted array: its declared length is 1
  entries[0] = {0, 1, anna};
  // The second entry claims two values but has no pointer to them.
  entries[1] = {0, 2, nullptr};
  // The whole call is refused, so even the first entry is not added.
  EXPECT_EQ(m->ModifyRecipients(MODRECIP_ADD, list), MAPI_E_INVALID_PARAMETER);
  MAPIFreeBuffer(list);
  ComPtr<IMAPITable> t;
  ASSERT_EQ(m->GetRecipientTable(0, t.Out()), S_OK);
  EXPECT_EQ(rowCount(t.get()), 0u);
}

TEST(PstStore, LargeValuesOfAnOpenedMessageReadAsStoredAndASaveOfOtherValuesKeepsThem) {
  auto store = openStore(":memory:");
  auto folder = inbox(store.get());
  // A 307200-byte body and a 204800-byte binary, both set as values.
  const std::string body(300 << 10, 'b');
  std::string blob(200 << 10, '\0');
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 7);
  ComPtr<IMessage> m;
  ASSERT_EQ(folder->CreateMessage(nullptr, 0, m.Out()), S_OK);
  ASSERT_EQ(setString(m.get(), PR_BODY_A, body), S_OK);
  SPropValue html{};
  html.ulPropTag = PR_HTML;
  html.Value.bin = sbin(blob);
  ASSERT_EQ(m->SetProps(1, &html, nullptr), S_OK);
  ASSERT_EQ(m->SaveChanges(0), S_OK);
  const std::string eid = getBinary(m.get(), PR_ENTRYID);
  auto reopen = [&] { return openEntry<IMessage>(store.get(), eid); };

  // A small change saved, once kept open and again: the large values stay and count in the size.
  m = reopen();
  ASSERT_EQ(setString(m.get(), PR_SUBJECT_A, "marked"), S_OK);
  // Saved kept open, then saved again with flags 0; neither save names the large values.
  ASSERT_EQ(m->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  ASSERT_EQ(setLong(m.get(), PR_IMPORTANCE, 2), S_OK);
  ASSERT_EQ(m->SaveChanges(0), S_OK);
  m = reopen();
  EXPECT_EQ(getString(m.get(), PR_SUBJECT_A), "marked");
  EXPECT_TRUE(getString(m.get(), PR_BODY_A) == body);
  EXPECT_TRUE(getBinary(m.get(), PR_HTML) == blob);
  // The size counts both large values, so it is more than 512000 bytes.
  EXPECT_GT(getLong(m.get(), PR_MESSAGE_SIZE), static_cast<long>(body.size() + blob.size()));

  // Listed before they are read; one read alone, one deleted unread, one replaced unread.
  m = reopen();
  LPSPropTagArray listed = nullptr;
  ASSERT_EQ(m->GetPropList(0, &listed), S_OK);
  std::set<ULONG> tags(listed->aulPropTag, listed->aulPropTag + listed->cValues);
  MAPIFreeBuffer(listed);
  // Both are listed before any read.
  EXPECT_TRUE(tags.count(PR_BODY_A) && tags.count(PR_HTML));
  m = reopen();
  EXPECT_TRUE(getString(m.get(), PR_BODY_A) == body);
  SizedSPropTagArray(1, htmlTag) = {1, {PR_HTML}};
  // PR_HTML is deleted without being read, after the body alone was read.
  ASSERT_EQ(m->DeleteProps(reinterpret_cast<LPSPropTagArray>(&htmlTag), nullptr), S_OK);
  ASSERT_EQ(m->SaveChanges(0), S_OK);
  m = reopen();
  EXPECT_EQ(getBinary(m.get(), PR_HTML), "");
  EXPECT_TRUE(getString(m.get(), PR_BODY_A) == body);
  m = reopen();
  // The body is replaced without being read.
  ASSERT_EQ(setString(m.get(), PR_BODY_A, "short now"), S_OK);
  ASSERT_EQ(m->SaveChanges(0), S_OK);
  EXPECT_EQ(getString(reopen().get(), PR_BODY_A), "short now");
}

// An opened message leaves its attachments' large values in the file until they are read (an
// attached file shown or saved is not held whole): they read as stored, are listed and counted,
// and go along wherever the message's parts are written anew or copied. A forced save of parts
// whose values another save has replaced since fails rather than saving them empty.
TEST(PstStore, LargeValuesOfAnOpenedMessagesAttachmentsReadAsStoredAndTravelWithItsParts) {
  TempDir dir;
  auto store = openStore(dir.file("attached.pst"));
  auto folder = inbox(store.get());
  std::string data(300 << 10, '\0');
  // 307200 bytes of a pattern that includes zero bytes; attachment number 0 gets this data and
  // number 1 holds "small".
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + i / 7);
  std::string eid;
  {
    ComPtr<IMessage> m;
    ASSERT_EQ(folder->CreateMessage(nullptr, 0, m.Out()), S_OK);
    for (const char* name : {"large.bin", "small.txt"}) {
      ComPtr<IAttach> att;
      ULONG num = 0;
      ASSERT_EQ(m->CreateAttach(nullptr, 0, &num, att.Out()), S_OK);
      ASSERT_EQ(setString(att.get(), PR_ATTACH_LONG_FILENAME_A, name), S_OK);
      // Written through a stream, so the file stores it as a large value.
      writeByStream(att.get(), PR_ATTACH_DATA_BIN, num == 0 ? data : std::string("small"));
      ASSERT_EQ(att->SaveChanges(0), S_OK);
    }
    ASSERT_EQ(m->SaveChanges(0), S_OK);
    eid = getBinary(m.get(), PR_ENTRYID);
  }
  // Always opens attachment 0, the large one; flags pass MAPI_MODIFY where a change needs it.
  auto largeOf = [&](IMessage* m, ULONG flags = 0) {
    ComPtr<IAttach> att;
    EXPECT_EQ(m->OpenAttach(0, nullptr, flags, att.Out()), S_OK);
    return att;
  };

  // Read alone: through a stream, by GetProps, listed, counted in the sizes.
  {
    // A read-only open.
    auto m = openEntry<IMessage>(store.get(), eid, 0);
    ComPtr<IMAPITable> table;
    ASSERT_EQ(m->GetAttachmentTable(0, table.Out()), S_OK);
    SizedSPropTagArray(2, cols) = {2, {PR_ATTACH_SIZE, PR_ATTACH_DATA_BIN}};
    ASSERT_EQ(table->SetColumns(reinterpret_cast<LPSPropTagArray>(&cols), 0), S_OK);
    LPSRowSet rows = nullptr;
    ASSERT_EQ(table->QueryRows(10, 0, &rows), S_OK);
    ASSERT_EQ(rows->cRows, 2u);
    // The size in the table is more than the data alone.
    EXPECT_GT(rows->aRow[0].lpProps[0].Value.l, static_cast<LONG>(data.size()));
    EXPECT_EQ(PROP_TYPE(rows->aRow[0].lpProps[1].ulPropTag), PT_ERROR) << "the data is had through the attachment";
    FreeProws(rows);
    auto att = largeOf(m.get());
    EXPECT_GT(getLong(att.get(), PR_ATTACH_SIZE), static_cast<long>(data.size()));
    MapiBuf<SPropTagArray> listed;
    ASSERT_EQ(att->GetPropList(0, &listed.p), S_OK);
    EXPECT_NE(std::find(listed->aulPropTag, listed->aulPropTag + listed->cValues, PR_ATTACH_DATA_BIN),
              listed->aulPropTag + listed->cValues);
    // The data is read three ways: through a stream, by GetProps, and through a new opening of the
    // attachment.
    EXPECT_TRUE(readByStream(att.get(), PR_ATTACH_DATA_BIN) == data);
    EXPECT_TRUE(getBinary(att.get(), PR_ATTACH_DATA_BIN) == data);
    EXPECT_TRUE(readByStream(largeOf(m.get()).get(), PR_ATTACH_DATA_BIN) == data);
  }
  // Each change writes the parts anew; the large value stays whole.
  const struct {
    const char* what;
    std::function<void(IMessage*)> change;
  } changes[] = {
      {"a recipient added", [](IMessage* m) { AddRecipient(m, "Anna"); }},
      {"the other attachment deleted", [](IMessage* m) { ASSERT_EQ(m->DeleteAttach(1, 0, nullptr, 0), S_OK); }},
      {"the attachment itself changed",
       [&](IMessage* m) {
         auto att = largeOf(m, MAPI_MODIFY);
         ASSERT_EQ(setString(att.get(), PR_ATTACH_LONG_FILENAME_A, "renamed.bin"), S_OK);
         ASSERT_EQ(att->SaveChanges(0), S_OK);
       }},
  };
  // Each change runs on a fresh modifiable opening saved kept open; the data must read whole
  // through that object and through a new read-only opening.
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    auto m = openEntry<IMessage>(store.get(), eid);
    c.change(m.get());
    ASSERT_EQ(m->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    EXPECT_TRUE(readByStream(largeOf(m.get()).get(), PR_ATTACH_DATA_BIN) == data) << "kept open";
    EXPECT_TRUE(readByStream(largeOf(openEntry<IMessage>(store.get(), eid, 0).get()).get(), PR_ATTACH_DATA_BIN) ==
                data);
  }
  // The rename from the last change was saved.
  EXPECT_EQ(getString(largeOf(openEntry<IMessage>(store.get(), eid, 0).get()).get(), PR_ATTACH_LONG_FILENAME_A),
            "renamed.bin");

  // Copied into a message of another store, which saves it there.
  {
    // A second store in the same folder; the copy is saved there and read back through a new
    // opening.
    auto other = openStore(dir.file("other.pst"));
    ComPtr<IMessage> copy;
    ASSERT_EQ(inbox(other.get())->CreateMessage(nullptr, 0, copy.Out()), S_OK);
    auto m = openEntry<IMessage>(store.get(), eid, 0);
    ASSERT_EQ(m->CopyTo(0, nullptr, nullptr, 0, nullptr, &IID_IMessage, copy.get(), 0, nullptr), S_OK);
    ASSERT_EQ(copy->SaveChanges(0), S_OK);
    auto again = openEntry<IMessage>(other.get(), getBinary(copy.get(), PR_ENTRYID), 0);
    EXPECT_TRUE(readByStream(largeOf(again.get()).get(), PR_ATTACH_DATA_BIN) == data);
  }

  // Two openings; the first saves new parts: the second's forced save of parts fails, and what the
  // first saved stands.
  auto first = openEntry<IMessage>(store.get(), eid), second = openEntry<IMessage>(store.get(), eid);
  {
    // The first opening changes the large attachment and saves the message.
    auto att = largeOf(first.get(), MAPI_MODIFY);
    ASSERT_EQ(setLong(att.get(), PR_RENDERING_POSITION, 7), S_OK);
    ASSERT_EQ(att->SaveChanges(0), S_OK);
  }
  ASSERT_EQ(first->SaveChanges(0), S_OK);
  AddRecipient(second.get(), "Bob");
  // Here even FORCE_SAVE fails with MAPI_E_OBJECT_CHANGED, because the parts it would write were
  // replaced by the first save; a forced save of properties alone, as in the conflict test, goes
  // through.
  EXPECT_EQ(second->SaveChanges(FORCE_SAVE), MAPI_E_OBJECT_CHANGED);
  auto stands = openEntry<IMessage>(store.get(), eid, 0);
  // What the first opening saved stands, data included.
  EXPECT_EQ(getLong(largeOf(stands.get()).get(), PR_RENDERING_POSITION), 7);
  EXPECT_TRUE(readByStream(largeOf(stands.get()).get(), PR_ATTACH_DATA_BIN) == data);
}
