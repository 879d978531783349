// What the folder and message wrappers answer from the local store alone: access from the IMAP
// rights, the offline mark, the hidden bookkeeping properties, the read state in the client's
// flag copy, and failures of the store's own save.
#include "MapiWrapper/MapiPtrs.h"
#include "Pelmora/store/ObjectsTestSupport.h"
#include "Pelmora/store/ClientMapiFolder.h"
#include "Pelmora/store/ClientMapiMessage.h"

using namespace objects_test;

namespace {

// Fixture that wraps the local store's own folders and messages in the client wrappers, always
// with nullptr as the first constructor argument, so that each answer can only come from the local
// store.
class LocalWrapperTest : public LocalStoreTest {
 protected:
  ComPtr<IMAPIFolder> WrapFolder(IMAPIFolder* inner) {
    // Attach adopts the reference the new wrapper starts with, so the returned ComPtr is the
    // wrapper's only owner and releasing it destroys the wrapper.
    return ComPtr<IMAPIFolder>::Attach(new CClientMapiFolder(nullptr, inner));
  }
  ComPtr<IMessage> WrapMessage(IMessage* inner) {
    return ComPtr<IMessage>::Attach(new CClientMapiMessage(nullptr, inner));
  }
};

// One row of the access test: which IMAP properties to store on a fresh folder, and what the
// wrapper must then report. When ownAccess is true, the access field is ignored and the unwrapped
// folder's own PR_ACCESS is expected instead.
struct AccessCase {
  const char* what;
  LONG subscribed, noSelect, imapAccess;  // kUnset: not stored
  bool ownAccess;                         // the store's own PR_ACCESS expected
  LONG access;
  bool modifyLevel;
};
// Marks a property the row leaves unset. It is also passed to getLong as the fallback value, so a
// property that is absent reads back as kUnset.
constexpr LONG kUnset = -99;

TEST_F(LocalWrapperTest, FolderAccessComesFromTheImapRights) {
  // The unwrapped folder's own access and access level are the baseline that several rows fall
  // back to.
  LONG ownAccess = getLong(work.get(), PR_ACCESS);
  LONG ownLevel = getLong(work.get(), PR_ACCESS_LEVEL);
  // Traced rows: with no subscribed mark, the 0x22 rights are ignored and the store's own values
  // come through. When the folder is subscribed but has no stored rights, PR_ACCESS is the store's
  // own, yet MAPI_MODIFY is still expected. A not-selectable folder reports its own access with
  // the low five bits cleared (ownAccess & ~0x1F) and no MAPI_MODIFY.
  const AccessCase cases[] = {
      {"not synchronised", kUnset, kUnset, 0x22, true, 0, (ownLevel & MAPI_MODIFY) != 0},
      {"read and insert", 1, kUnset, 0x32, false, 0x32, true},
      {"read only", 1, kUnset, 0x22, false, 0x22, false},
      {"all rights", 1, kUnset, 0x3F, false, 0x3F, true},
      {"rights not read yet", 1, kUnset, kUnset, true, 0, true},
      {"not selectable", 1, 1, 0x3F, false, ownAccess & ~0x1F, false},
  };
  for (const AccessCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row gets a new folder named after it, so rows never see each other's stored properties.
    ComPtr<IMAPIFolder> inner = createFolder(ipm.get(), c.what);
    if (c.subscribed != kUnset) {
      ASSERT_EQ(setLong(inner.get(), Tag(K_IMAP_SUBSCRIBED), c.subscribed), S_OK);
    }
    if (c.noSelect != kUnset) {
      ASSERT_EQ(setLong(inner.get(), Tag(K_FOLDER_NOSELECT), c.noSelect), S_OK);
    }
    if (c.imapAccess != kUnset) {
      ASSERT_EQ(setLong(inner.get(), Tag(K_ACCESS), c.imapAccess), S_OK);
    }
    ComPtr<IMAPIFolder> folder = WrapFolder(inner.get());
    LONG access = c.ownAccess ? ownAccess : c.access;
    EXPECT_EQ(getLong(folder.get(), PR_ACCESS), access);
    LONG level = getLong(folder.get(), PR_ACCESS_LEVEL);
    EXPECT_EQ((level & MAPI_MODIFY) != 0, c.modifyLevel);
  }
}

// The offline mark is set after the wrapper exists, so the wrapper must read it when the name is
// asked for, not when it is built. The inner folder's name stays plain, so the suffix is added on
// read, never stored.
TEST_F(LocalWrapperTest, OfflineFoldersShowItInTheirNameOnly) {
  ComPtr<IMAPIFolder> folder = WrapFolder(work.get());
  EXPECT_EQ(getString(folder.get(), PR_DISPLAY_NAME_A), "Work");
  ASSERT_EQ(setLong(work.get(), PR_IMAPSTORE_OFFLINE, 1), S_OK);
  EXPECT_EQ(getString(folder.get(), PR_DISPLAY_NAME_A), "Work [Offline]");
  EXPECT_EQ(getString(work.get(), PR_DISPLAY_NAME_A), "Work");
  // The wide form, which names in every language are read in, shows it too.
  EXPECT_EQ(IMAPIFolderPtr(folder.get()).GetTextUtf8NoThrow(PR_DISPLAY_NAME_W), "Work [Offline]");
  ComPtr<IMAPIFolder> wide;
  // A Cyrillic name is checked through the wide tag both via the wrapper and directly, so the
  // suffix must also reach non-ASCII names.
  ASSERT_EQ(IMAPIFolderPtr(ipm.get()).HrCreateFolder(FOLDER_GENERIC, "Проекты", nullptr, 0, wide.Out()), S_OK);
  ASSERT_EQ(setLong(wide.get(), PR_IMAPSTORE_OFFLINE, 1), S_OK);
  EXPECT_EQ(IMAPIFolderPtr(WrapFolder(wide.get()).get()).GetTextUtf8NoThrow(PR_DISPLAY_NAME_W), "Проекты [Offline]");
  EXPECT_EQ(IMAPIFolderPtr(wide.get()).GetTextUtf8NoThrow(PR_DISPLAY_NAME_W), "Проекты");
}

// Folder bookkeeping (original name, show-user mark, user postfix) and message bookkeeping (client
// flag copy, KTAGUID) must not appear in the wrappers' property lists.
TEST_F(LocalWrapperTest, BookkeepingPropertiesStayOutOfTheLists) {
  ASSERT_EQ(setLong(work.get(), Tag(K_SHOW_USER), 1), S_OK);
  ASSERT_EQ(setString(work.get(), Tag(K_USER_POSTFIX, PT_STRING8), " (bob)"), S_OK);
  ComPtr<IMAPIFolder> folder = WrapFolder(work.get());
  // The saved name is kept 8-bit or wide, as the name it saves.
  for (const char* saved : {"Work", "Работа"}) {
    SCOPED_TRACE(saved);
    ASSERT_EQ(IMAPIFolderPtr(work.get()).HrSetTextUtf8(PR_IMAPSTORE_ORIGINAL_NAME, saved), S_OK);
    MapiBuf<SPropTagArray> tags;
    ASSERT_EQ(folder->GetPropList(0, &tags), S_OK);
    int nulls = 0;
    for (ULONG i = 0; i < tags->cValues; ++i) {
      ULONG tag = tags->aulPropTag[i];
      // The original name is compared by ID alone, because it may be held as either 8-bit or wide
      // text.
      EXPECT_NE(PROP_ID(tag), PROP_ID(PR_IMAPSTORE_ORIGINAL_NAME));
      EXPECT_NE(tag, Tag(K_SHOW_USER));
      EXPECT_NE(tag, Tag(K_USER_POSTFIX, PT_STRING8));
      nulls += tag == PR_NULL;
    }
    // Three PR_NULL entries are expected, matching the three hidden folder properties set above.
    EXPECT_EQ(nulls, 3);
  }

  ComPtr<IMessage> inner = NewMessage("listed");
  ASSERT_EQ(setLong(inner.get(), PR_IMAPSTORE_MESSAGE_FLAGS, 1), S_OK);
  ASSERT_EQ(setLong(inner.get(), Tag(KTAGUID), 17), S_OK);
  ComPtr<IMessage> message = WrapMessage(inner.get());
  MapiBuf<SPropTagArray> messageTags;
  ASSERT_EQ(message->GetPropList(0, &messageTags), S_OK);
  int flags = 0;
  for (ULONG i = 0; i < messageTags->cValues; ++i) {
    ULONG tag = messageTags->aulPropTag[i];
    EXPECT_NE(tag, PR_IMAPSTORE_MESSAGE_FLAGS);
    EXPECT_NE(tag, Tag(KTAGUID));
    flags += tag == PR_MESSAGE_FLAGS;
  }
  // The client's flag copy is hidden, but PR_MESSAGE_FLAGS itself must still be listed.
  EXPECT_GE(flags, 1);
}

// Only the name may be given wide. A wide comment in the same batch makes the whole SetProps fail,
// and the 8-bit name beside it is not written either.
TEST_F(LocalWrapperTest, WideTextButTheNameIsRefusedBeforeAnythingIsWritten) {
  ComPtr<IMAPIFolder> folder = WrapFolder(work.get());
  SPropValue values[2]{};
  values[0].ulPropTag = PR_DISPLAY_NAME_A;
  values[0].Value.lpszA = const_cast<char*>("Renamed");
  values[1].ulPropTag = PROP_TAG(PT_UNICODE, PROP_ID(PR_COMMENT_A));
  values[1].Value.lpszW = const_cast<LPWSTR>(u"Wide");
  EXPECT_EQ(folder->SetProps(2, values, nullptr), MAPI_E_NO_SUPPORT);
  EXPECT_EQ(getString(work.get(), PR_COMMENT_A), "<missing>");
  EXPECT_EQ(getString(work.get(), PR_DISPLAY_NAME_A), "Work");
}

// A name given wide is kept wide only where the ANSI code page cannot hold it; a name that it
// holds is stored as an 8-bit name always was, whichever form it came in.
TEST_F(LocalWrapperTest, ANameIsKeptWideOnlyWhereTheCodePageCannotHoldIt) {
  ComPtr<IMAPIFolder> folder = WrapFolder(work.get());
  // given is the wide text, or nullptr for the row that passes an 8-bit byte string. held is the
  // property type the inner folder must store. Mixed Cyrillic, Japanese and emoji text stays
  // PT_UNICODE, a wide name the code page holds becomes PT_STRING8, and the 8-bit byte reads back
  // as its two-byte UTF-8 form.
  struct Case {
    const char16_t* given;
    ULONG tag;  // the form given
    const char* utf8;
    ULONG held;
  } const cases[] = {
      {u"Проекты 日本 🎉", PR_DISPLAY_NAME_W, "Проекты 日本 🎉", PT_UNICODE},
      {u"Entwürfe €", PR_DISPLAY_NAME_W, "Entwürfe €", PT_STRING8},
      {nullptr, PR_DISPLAY_NAME_A, "Caf\xC3\xA9", PT_STRING8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    SPropValue v{};
    v.ulPropTag = c.tag;
    if (c.given)
      v.Value.lpszW = const_cast<LPWSTR>(c.given);
    else
      v.Value.lpszA = const_cast<char*>("Caf\xE9");
    ASSERT_EQ(folder->SetProps(1, &v, nullptr), S_OK);
    EXPECT_EQ(IMAPIFolderPtr(work.get()).GetTextUtf8NoThrow(PR_DISPLAY_NAME_W), c.utf8);
    MapiBuf<SPropValue> held;
    // PT_UNSPECIFIED asks the store to return the property in the type it actually holds, which
    // exposes the stored form.
    ASSERT_EQ(HrGetOneProp(work.get(), PROP_TAG(PT_UNSPECIFIED, PROP_ID(PR_DISPLAY_NAME_A)), &held), S_OK);
    EXPECT_EQ(PROP_TYPE(held->ulPropTag), c.held);
  }
}

// before is the client flag copy saved ahead of the call, flags is what SetReadFlag receives, and
// after is what a fresh opening sees.
struct ReadFlagCase {
  const char* what;
  LONG before;  // kUnset: no client copy
  ULONG flags;
  HRESULT result;
  LONG after;
};

TEST_F(LocalWrapperTest, ReadStateLandsInTheClientsCopy) {
  // In the unread row, 5 with CLEAR_READ_FLAG gives 4: only MSGFLAG_READ is cleared and the other
  // bit is kept. With no client copy, the call fails MAPI_E_NOT_FOUND and creates none.
  const ReadFlagCase cases[] = {
      {"read", 0, 0, S_OK, MSGFLAG_READ},
      {"unread", 5, CLEAR_READ_FLAG, S_OK, 4},
      {"receipt pending set, then read", 0, MSGFLAG_NRN_PENDING, S_OK, MSGFLAG_READ | MSGFLAG_NRN_PENDING},
      {"receipt pending cleared", MSGFLAG_READ | MSGFLAG_RN_PENDING, CLEAR_RN_PENDING, S_OK, MSGFLAG_READ},
      {"no copy", kUnset, 0, MAPI_E_NOT_FOUND, kUnset},
  };
  for (const ReadFlagCase& c : cases) {
    SCOPED_TRACE(c.what);
    ComPtr<IMessage> inner = NewMessage(c.what);
    if (c.before != kUnset) {
      ASSERT_EQ(setLong(inner.get(), PR_IMAPSTORE_MESSAGE_FLAGS, c.before), S_OK);
      // The copy is saved first, so it exists in the store before the wrapper touches it.
      ASSERT_EQ(inner->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    }
    ComPtr<IMessage> message = WrapMessage(inner.get());
    EXPECT_EQ(message->SetReadFlag(c.flags), c.result);
    // Saved: a fresh opening of the message sees it.
    ComPtr<IMessage> again = openEntry<IMessage>(store.get(), getBinary(inner.get(), PR_ENTRYID), 0);
    EXPECT_EQ(getLong(again.get(), PR_IMAPSTORE_MESSAGE_FLAGS, kUnset), c.after);
  }
}

TEST_F(LocalWrapperTest, AFailedSaveIsReported) {
  // The message is opened with 0 as the second argument, and its direct save is asserted to fail.
  // The wrapper must return that exact HRESULT.
  ComPtr<IMessage> readOnly = NewMessage("read only", 0);
  ComPtr<IMessage> message = WrapMessage(readOnly.get());
  HRESULT direct = readOnly->SaveChanges(KEEP_OPEN_READONLY);
  ASSERT_TRUE(FAILED(direct));
  EXPECT_EQ(message->SaveChanges(KEEP_OPEN_READONLY), direct);
}

TEST_F(LocalWrapperTest, ReleasingAWrapperLeavesTheLocalObjectToItsOtherHolders) {
  // The test holds a reference of its own beside the wrapper's; after the wrapper is gone the
  // local object must still be there, with exactly the test's reference on it.
  ComPtr<IMessage> message = NewMessage("held");
  // The wrapper is made and released at once. AddRef then returning 2 means only the test's own
  // reference remains, and the Release below undoes that probe.
  ComPtr<IMessage>::Attach(new CClientMapiMessage(nullptr, message.get())).Reset();
  EXPECT_EQ(message->AddRef(), 2u);
  message->Release();
  EXPECT_EQ(getString(message.get(), PR_SUBJECT_A), "held");

  ComPtr<IMAPIFolder>::Attach(new CClientMapiFolder(nullptr, work.get())).Reset();
  EXPECT_EQ(work->AddRef(), 2u);
  work->Release();
  EXPECT_EQ(getString(work.get(), PR_DISPLAY_NAME_A), "Work");
}

// The store itself refuses this recursive search scope for Work, and the wrapper must hand back
// the very same error.
TEST_F(LocalWrapperTest, SearchCriteriaTheStoreRefusesAreRefused) {
  ComPtr<IMAPIFolder> folder = WrapFolder(work.get());
  std::string ipmId = getBinary(ipm.get(), PR_ENTRYID);
  SBinary id = sbin(ipmId);
  ENTRYLIST scope{1, &id};
  HRESULT direct = work->SetSearchCriteria(nullptr, &scope, SEARCH_RECURSIVE);
  ASSERT_TRUE(FAILED(direct));
  EXPECT_EQ(folder->SetSearchCriteria(nullptr, &scope, SEARCH_RECURSIVE), direct);
}

}  // namespace
