// Search folders: criteria kept in the store, results that follow changes, and the stored
// form of the criteria refusing damaged input.
#include "platform/pst/restriction_codec.h"
#include "pst_test_util.h"

using namespace pst_test;

namespace {

// Subject contains text (ignoring case) AND the message is unread.
struct UnreadWithSubject {
  SPropValue text{};
  SRestriction parts[2]{};
  SRestriction all{};
  explicit UnreadWithSubject(const char* needle) {
    text.ulPropTag = PR_SUBJECT_A;
    text.Value.lpszA = const_cast<char*>(needle);
    parts[0].rt = RES_CONTENT;
    parts[0].res.resContent = {FL_SUBSTRING | FL_IGNORECASE, PR_SUBJECT_A, &text};
    parts[1].rt = RES_BITMASK;
    parts[1].res.resBitMask = {BMR_EQZ, PR_MESSAGE_FLAGS, MSGFLAG_READ};
    all.rt = RES_AND;
    all.res.resAnd = {2, parts};
  }
};

}  // namespace

TEST(PstSearch, SearchFolderFollowsItsCriteriaAndTheStore) {
  TempDir dir;
  std::string path = dir.file("search.pst");
  auto store = openStore(path);
  auto ipm = openFolder(store.get(), PR_IPM_SUBTREE_ENTRYID);
  auto finder = openFolder(store.get(), PR_FINDER_ENTRYID);
  auto sub = createFolder(ipm.get(), "Archive");
  auto in = inbox(store.get());
  std::string a = addMessage(in.get(), "Invoice 17");
  std::string b = addMessage(sub.get(), "old INVOICE");
  addMessage(in.get(), "lunch?");
  for (const auto& e : {a, b}) ASSERT_EQ(openEntry<IMessage>(store.get(), e)->SetReadFlag(CLEAR_READ_FLAG), S_OK);

  ComPtr<IMAPIFolder> search;
  ASSERT_EQ(finder->CreateFolder(FOLDER_SEARCH, const_cast<char*>("Unread invoices"), nullptr, nullptr, 0, search.Out()),
            S_OK);
  UnreadWithSubject crit("invoice");
  std::string ipmEid = getBinary(ipm.get(), PR_ENTRYID);
  SBinary scope = sbin(ipmEid);
  ENTRYLIST containers{1, &scope};
  // Ordinary folders take no criteria; a search folder needs both parts the first time.
  EXPECT_EQ(in->SetSearchCriteria(&crit.all, &containers, RECURSIVE_SEARCH), MAPI_E_NO_SUPPORT);
  EXPECT_EQ(search->SetSearchCriteria(&crit.all, nullptr, RECURSIVE_SEARCH), MAPI_E_INVALID_PARAMETER);
  ASSERT_EQ(search->SetSearchCriteria(&crit.all, &containers, RECURSIVE_SEARCH), S_OK);

  ComPtr<IMAPITable> results;
  ASSERT_EQ(search->GetContentsTable(0, results.Out()), S_OK);
  auto subjects = [&] {
    auto v = columnStrings(results.get(), PR_SUBJECT_A);
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(subjects(), (std::vector<std::string>{"Invoice 17", "old INVOICE"}));

  // A new match appears, a message read drops out, all while the table is open.
  std::string c = addMessage(sub.get(), "invoice 18");
  ASSERT_EQ(openEntry<IMessage>(store.get(), c)->SetReadFlag(CLEAR_READ_FLAG), S_OK);
  ASSERT_EQ(openEntry<IMessage>(store.get(), a)->SetReadFlag(0), S_OK);
  EXPECT_EQ(subjects(), (std::vector<std::string>{"invoice 18", "old INVOICE"}));

  // Shallow search of the IPM subtree sees none of it: the messages live below.
  ASSERT_EQ(search->SetSearchCriteria(nullptr, nullptr, SHALLOW_SEARCH), S_OK);
  EXPECT_TRUE(subjects().empty());
  ASSERT_EQ(search->SetSearchCriteria(nullptr, nullptr, RECURSIVE_SEARCH), S_OK);
  EXPECT_EQ(subjects().size(), 2u);

  // Deleting through the search folder deletes the message where it lives.
  SBinary del = sbin(b);
  ENTRYLIST dl{1, &del};
  ASSERT_EQ(search->DeleteMessages(&dl, 0, nullptr, 0), S_OK);
  EXPECT_EQ(getLong(sub.get(), PR_CONTENT_COUNT), 1);
  EXPECT_EQ(subjects(), (std::vector<std::string>{"invoice 18"}));

  // A folder deleted in the scope takes its messages out of the results.
  ComPtr<IMAPIFolder> sub2;
  ASSERT_EQ(sub->CreateFolder(FOLDER_GENERIC, const_cast<char*>("Deeper"), nullptr, nullptr, 0, sub2.Out()), S_OK);
  std::string d = addMessage(sub2.get(), "deep invoice");
  ASSERT_EQ(openEntry<IMessage>(store.get(), d)->SetReadFlag(CLEAR_READ_FLAG), S_OK);
  EXPECT_EQ(subjects(), (std::vector<std::string>{"deep invoice", "invoice 18"}));
  std::string sub2Eid = getBinary(sub2.get(), PR_ENTRYID);
  ASSERT_EQ(sub->DeleteFolder(static_cast<ULONG>(sub2Eid.size()), reinterpret_cast<LPENTRYID>(sub2Eid.data()), 0, nullptr,
                              DEL_MESSAGES),
            S_OK);
  EXPECT_EQ(subjects(), (std::vector<std::string>{"invoice 18"}));

  // The criteria are kept in the file.
  std::string searchEid = getBinary(search.get(), PR_ENTRYID);
  results.Reset();
  search.Reset();
  sub.Reset();
  in.Reset();
  ipm.Reset();
  finder.Reset();
  store.Reset();
  store = openStore(path, 0);
  search = openEntry<IMAPIFolder>(store.get(), searchEid);
  MapiBuf<SRestriction> got;
  MapiBuf<ENTRYLIST> gotList;
  ULONG state = 0;
  ASSERT_EQ(search->GetSearchCriteria(0, &got, &gotList, &state), S_OK);
  EXPECT_EQ(state, ULONG{SEARCH_RUNNING | SEARCH_RECURSIVE});
  ASSERT_EQ(gotList->cValues, 1u);
  EXPECT_EQ(bin(SPropValue{PT_BINARY, 0, {.bin = gotList->lpbin[0]}}), ipmEid);
  ASSERT_EQ(got->rt, ULONG{RES_AND});
  ASSERT_EQ(got->res.resAnd.cRes, 2u);
  EXPECT_STREQ(got->res.resAnd.lpRes[0].res.resContent.lpProp->Value.lpszA, "invoice");
  EXPECT_EQ(got->res.resAnd.lpRes[1].res.resBitMask.ulMask, ULONG{MSGFLAG_READ});
  ASSERT_EQ(search->GetContentsTable(0, results.Out()), S_OK);
  EXPECT_EQ(rowCount(results.get()), 1u);
}

TEST(PstSearch, StoredCriteriaRoundTripAndRefuseDamage) {
  UnreadWithSubject crit("x");
  SRestriction inner{};
  inner.rt = RES_EXIST;
  inner.res.resExist = {0, PR_BODY_A, 0};
  SRestriction notR{};
  notR.rt = RES_NOT;
  notR.res.resNot = {0, &inner};
  SRestriction sub{};
  sub.rt = RES_SUBRESTRICTION;
  sub.res.resSub = {PR_MESSAGE_RECIPIENTS, &notR};
  SRestriction both[2] = {crit.all, sub};
  SRestriction top{};
  top.rt = RES_OR;
  top.res.resOr = {2, both};

  std::string bytes;
  ASSERT_TRUE(pst::encodeRestriction(top, bytes));
  MapiBuf<SRestriction> back;
  ASSERT_EQ(pst::decodeRestriction(bytes, &back.p), S_OK);
  std::string again;
  ASSERT_TRUE(pst::encodeRestriction(*back.p, again));
  EXPECT_EQ(again, bytes);

  // Every cut of the stored form, and a few corruptions, are refused cleanly.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    LPSRestriction r = nullptr;
    EXPECT_EQ(pst::decodeRestriction(std::string_view(bytes).substr(0, n), &r), MAPI_E_CORRUPT_DATA) << n;
    EXPECT_EQ(r, nullptr);
  }
  std::string huge = bytes;
  huge[4] = '\xFF';  // the OR's count
  huge[5] = '\xFF';
  LPSRestriction r = nullptr;
  EXPECT_EQ(pst::decodeRestriction(huge, &r), MAPI_E_CORRUPT_DATA);
  // Nesting beyond the limit: a long chain of NOT.
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += std::string("\x02\0\0\0", 4);
  deep += std::string("\x08\0\0\0\0\0\0\0\x1E\0\x01\x30\0\0\0\0", 16);
  EXPECT_EQ(pst::decodeRestriction(deep, &r), MAPI_E_CORRUPT_DATA);
}

// Messages shown by a search folder are acted on through it where they live: read flags and
// moves reach the message in its own folder. A search folder itself takes no messages.
TEST(PstSearch, ReadFlagsAndMovesThroughASearchFolder) {
  auto store = openStore(":memory:");
  auto ipm = openFolder(store.get(), PR_IPM_SUBTREE_ENTRYID);
  auto finder = openFolder(store.get(), PR_FINDER_ENTRYID);
  auto in = inbox(store.get());
  auto archive = createFolder(ipm.get(), "Archive");
  std::string a = addMessage(in.get(), "Invoice 17");
  std::string b = addMessage(in.get(), "invoice 18");
  for (const auto& e : {a, b}) ASSERT_EQ(openEntry<IMessage>(store.get(), e)->SetReadFlag(CLEAR_READ_FLAG), S_OK);

  ComPtr<IMAPIFolder> search;
  ASSERT_EQ(finder->CreateFolder(FOLDER_SEARCH, const_cast<char*>("Invoices"), nullptr, nullptr, 0, search.Out()), S_OK);
  SPropValue text{};
  text.ulPropTag = PR_SUBJECT_A;
  text.Value.lpszA = const_cast<char*>("invoice");
  SRestriction crit{};
  crit.rt = RES_CONTENT;
  crit.res.resContent = {FL_SUBSTRING | FL_IGNORECASE, PR_SUBJECT_A, &text};
  std::string ipmEid = getBinary(ipm.get(), PR_ENTRYID);
  SBinary scope = sbin(ipmEid);
  ENTRYLIST containers{1, &scope};
  ASSERT_EQ(search->SetSearchCriteria(&crit, &containers, RECURSIVE_SEARCH), S_OK);
  ComPtr<IMAPITable> results, inboxRows;
  ASSERT_EQ(search->GetContentsTable(0, results.Out()), S_OK);
  ASSERT_EQ(in->GetContentsTable(0, inboxRows.Out()), S_OK);
  ASSERT_EQ(rowCount(results.get()), 2u);
  auto unread = [&] { return getLong(in.get(), PR_CONTENT_UNREAD); };
  ASSERT_EQ(unread(), 2);

  SBinary one = sbin(a);
  ENTRYLIST first{1, &one};
  ASSERT_EQ(search->SetReadFlags(&first, 0, nullptr, 0), S_OK);
  EXPECT_TRUE(getLong(openEntry<IMessage>(store.get(), a).get(), PR_MESSAGE_FLAGS) & MSGFLAG_READ);
  EXPECT_EQ(unread(), 1);
  EXPECT_EQ(rowCount(results.get()), 2u);  // still a match: the criteria do not ask for unread

  SBinary two = sbin(b);
  ENTRYLIST second{1, &two};
  ASSERT_EQ(search->CopyMessages(&second, nullptr, archive.get(), 0, nullptr, MESSAGE_MOVE), S_OK);
  EXPECT_EQ(columnStrings(inboxRows.get(), PR_SUBJECT_A), (std::vector<std::string>{"Invoice 17"}));
  ComPtr<IMAPITable> archived;
  ASSERT_EQ(archive->GetContentsTable(0, archived.Out()), S_OK);
  EXPECT_EQ(columnStrings(archived.get(), PR_SUBJECT_A), (std::vector<std::string>{"invoice 18"}));
  EXPECT_EQ(rowCount(results.get()), 2u);  // Archive is inside the searched tree
  EXPECT_EQ(unread(), 0);

  ASSERT_EQ(archive->CopyMessages(&second, nullptr, search.get(), 0, nullptr, 0), MAPI_E_NO_SUPPORT);
  EXPECT_EQ(getLong(archive.get(), PR_CONTENT_COUNT), 1);
}
