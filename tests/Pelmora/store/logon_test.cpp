// The logon of a store through the MAPI runtime, with the queue program recording what it is
// asked: the settings the store is given, the queue program's use count and each thread's
// logon at it, the client version's two roads, a shared second logon, and the roads of a
// service that is not configured yet or whose store file moved.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "LogonTestSupport.h"
#include "Pelmora/base/FileNames.h"
#include "Pelmora/base/ProfileProps.h"
#include "Pelmora/res/LogonStrings.h"
#include "Pelmora/setup/ImportAccount.h"
#include "Pelmora/store/ClientAdviseSink.h"
#include "Pelmora/store/ClientLogon.h"
#include "Pelmora/store/ClientMsgStore.h"
#include "Pelmora/store/StoreEntryID.h"
#include "Pelmora/support/StoreWorld.h"
#include "platform/mapi/mapicode.h"
#include "platform/mapi/mapitags.h"
#include "platform/win/codepage.h"
#include "platform/win/path.h"
#include "platform/win/registry.h"
#include "platform/win/sync.h"
#include "platform/win/window.h"
#include "queue/proxy/QueueProxy.h"

using namespace store_test;

namespace {

// A fixture on StoreWorld with two helpers the tests below share: one makes the calling thread's
// queue connection, the other writes values to a profile's provider section.
class LogonTest : public StoreWorld {
 public:
  // Opens the store's own entry ID, which makes the calling thread's queue connection.
  static void TouchQueue(const LoggedOnStore& logon) {
    // Only the side effect matters here; the checks only confirm that the store's own entry ID
    // opens the store itself as a MAPI_STORE object.
    ULONG type = 0;
    ComPtr<IUnknown> opened;
    EXPECT_EQ(S_OK, logon.store->OpenEntry(Cb(logon.entryId), Eid(logon.entryId), nullptr, 0, &type, opened.Out()));
    EXPECT_EQ(static_cast<ULONG>(MAPI_STORE), type);
  }

  // ASSERT_EQ inside a void helper returns from this helper only, so a failed write is reported
  // but the calling test carries on.
  void SetSection(const std::string& profile, std::vector<SPropValue> values) {
    ASSERT_EQ(S_OK, ProviderSection(profile)->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr));
  }
};

// ---- Settings on the store --------------------------------------------------------------------

TEST_F(LogonTest, TheStoreHoldsTheProfilesSettingsWithThePasswordSealedAndFollowsThem) {
  // The settings are read from the inner store that InnerOf returns, not from the proxy the
  // session handed back.
  LoggedOnStore logon = LogonStore("Work");
  ASSERT_EQ(S_OK, logon.hr);
  ComPtr<IMsgStore> inner = InnerOf(logon.store.get());
  ASSERT_TRUE(inner);
  EXPECT_EQ(account.server, NamedText(inner.get(), K_IMAP_SERVER));
  EXPECT_EQ(account.smtpServer, NamedText(inner.get(), K_IMAP_SMTP_SERVER));
  EXPECT_EQ(account.user, NamedText(inner.get(), K_IMAP_USERNAME));
  EXPECT_EQ(account.senderEmail, NamedText(inner.get(), K_IMAP_SENDEREMAIL));
  EXPECT_EQ(account.senderName, NamedText(inner.get(), K_IMAP_SENDERNAME));
  EXPECT_EQ(account.imapFlags, NamedLong(inner.get(), K_IMAP_SECURITY));
  EXPECT_EQ(account.smtpFlags, NamedLong(inner.get(), K_IMAP_SMTP_SECURITY));
  // The delimiter, the use flag and Show INBOX are checked against literals rather than account
  // fields; the second logon below expects '/' and 1 once the section and setting have changed.
  EXPECT_EQ('.', NamedLong(inner.get(), K_IMAP_DELIMITER));
  EXPECT_EQ(1, NamedLong(inner.get(), K_IMAP_USE_IMAP));
  EXPECT_EQ(0, NamedLong(inner.get(), K_SHOW_INBOX));
  // The password reads back in clear through GetStorePassword, while the raw named property must
  // be non-empty and must not contain the clear text, so the store keeps it in another form.
  EXPECT_EQ(account.password, GetStorePassword(inner.get()));
  std::string kept = NamedText(inner.get(), K_IMAP_PASSWORD);
  EXPECT_FALSE(kept.empty());
  EXPECT_EQ(std::string::npos, kept.find(account.password));
  CMapiBuffer uploaded;
  ASSERT_EQ(S_OK, HrGetOneProp(inner.get(), PR_IMAPSTORE_TOP_FOLDERS_UPLOADED, uploaded.OutProp()));
  EXPECT_EQ(1, uploaded->Value.l);
  // The inner reference goes before the logoff, and WaitForStoreEnd must succeed before the files
  // below the stores folder are searched, so the search sees what the ended store wrote.
  inner.Reset();
  logon.Logoff();
  ASSERT_TRUE(WaitForStoreEnd());
  EXPECT_EQ(std::string::npos, FilesBelow(Path("stores")).find(account.password)) << "the store file holds it in clear";

  // A change of the profile shows on the store at the next logon.
  SetSection("Work", {config_test::LongProp(PR_IMAPSTORE_SMTP_FLAGS, 0x41002),
                      config_test::LongProp(PR_IMAPSTORE_DELIMITER, '/'),
                      config_test::TextProp(PR_IMAPSTORE_PASSWORD, "changed-secret")});
  // The setting is written, like the section values above, while no store is logged on, so it is
  // the next logon that must pick up all four changes.
  SetSetting("Show INBOX", 1);
  logon = Logon("Work");
  ASSERT_EQ(S_OK, logon.hr);
  inner = InnerOf(logon.store.get());
  EXPECT_EQ(0x41002, NamedLong(inner.get(), K_IMAP_SMTP_SECURITY));
  EXPECT_EQ('/', NamedLong(inner.get(), K_IMAP_DELIMITER));
  EXPECT_EQ("changed-secret", GetStorePassword(inner.get()));
  EXPECT_EQ(1, NamedLong(inner.get(), K_SHOW_INBOX));
}

// The first logon's upload of the top folders is not done while any of it failed: a later
// logon tries again, and the failure is told meanwhile.
TEST_F(LogonTest, AFailedFirstUploadOfTheTopFoldersIsToldAndTriedAgainAtTheNextLogon) {
  // Every CreateFolder call at the recording queue answers E_FAIL until the queue is set back
  // below; the logon itself must still return S_OK.
  queue->RefuseCalls("CreateFolder", E_FAIL);
  LoggedOnStore logon = LogonStore("Work");
  ASSERT_EQ(S_OK, logon.hr);
  ASSERT_GT(queue->Count("CreateFolder"), 0);
  ComPtr<IMsgStore> inner = InnerOf(logon.store.get());
  CMapiBuffer value;
  // The upload mark is absent on the inner store, and the failure list is read from the proxy
  // store as a multi-valued Unicode property whose first entry must start with the given text
  // (rfind at 0 equal to 0 is a starts-with test).
  EXPECT_EQ(MAPI_E_NOT_FOUND, HrGetOneProp(inner.get(), PR_IMAPSTORE_TOP_FOLDERS_UPLOADED, value.OutProp()));
  ASSERT_EQ(S_OK, HrGetOneProp(logon.store.get(), PR_IMAPSTORE_SYNC_FAILURES, value.OutProp()));
  ASSERT_GT(value->Value.MVszW.cValues, 0u);
  EXPECT_EQ(Utf16ToUtf8(value->Value.MVszW.lppszW[0]).rfind("A change in the folder ", 0), 0u)
      << Utf16ToUtf8(value->Value.MVszW.lppszW[0]);
  inner.Reset();
  logon.Logoff();
  ASSERT_TRUE(WaitForStoreEnd());

  // The queue answers S_OK again and its record is emptied, so the CreateFolder count below covers
  // the second logon only.
  queue->RefuseCalls({}, S_OK);
  queue->Clear();
  logon = Logon("Work");
  ASSERT_EQ(S_OK, logon.hr);
  EXPECT_GT(queue->Count("CreateFolder"), 0);
  inner = InnerOf(logon.store.get());
  ASSERT_EQ(S_OK, HrGetOneProp(inner.get(), PR_IMAPSTORE_TOP_FOLDERS_UPLOADED, value.OutProp()));
  EXPECT_EQ(1, value->Value.l);
  // A successful upload also leaves the proxy store with no failure list at all.
  EXPECT_EQ(MAPI_E_NOT_FOUND, HrGetOneProp(logon.store.get(), PR_IMAPSTORE_SYNC_FAILURES, value.OutProp()));
}

TEST_F(LogonTest, TheStoresOwnFoldersAreNeverSynchronisedUnlessDeletedItemsAreAskedFor) {
  // Each round logs on under its own profile name and sets Sync Waste before its first logon, so
  // the two rounds do not share one store's folders.
  for (bool syncWaste : {false, true}) {
    SCOPED_TRACE(syncWaste ? "Sync Waste" : "default");
    std::string profile = syncWaste ? "Waste" : "Plain";
    SetSetting("Sync Waste", syncWaste ? 1 : 0);
    LoggedOnStore logon = LogonStore(profile);
    ASSERT_EQ(S_OK, logon.hr);
    ComPtr<IMsgStore> inner = InnerOf(logon.store.get());
    // Reads a binary entry-ID property from the inner store and opens that entry; id lives only
    // for this call, and the SBinary pointing into it is used only within it.
    auto folder = [&](ULONG tag) {
      std::string id = Binary(inner.get(), tag);
      return PtrOf(inner.get()).OpenEntry(SBinary{Cb(id), reinterpret_cast<LPBYTE>(id.data())});
    };
    IMAPIPropPtr waste = folder(PR_IPM_WASTEBASKET_ENTRYID);
    // The wastebasket is marked subscribed before the logoff; after the next logon that mark is
    // kept with Sync Waste and removed without it, where -1 stands for no value.
    waste.SetNamedProp(K_IMAP_SUBSCRIBED, PT_LONG, 1);
    ASSERT_EQ(S_OK, waste->SaveChanges(0));
    waste.Release();
    inner.Reset();
    logon.Logoff();
    ASSERT_TRUE(WaitForStoreEnd());

    logon = Logon(profile);
    ASSERT_EQ(S_OK, logon.hr);
    inner = InnerOf(logon.store.get());
    // The outbox is marked never-synchronised in both rounds; only the wastebasket's mark follows
    // Sync Waste, 0 with it and 1 without.
    EXPECT_EQ(1, folder(PR_IPM_OUTBOX_ENTRYID).GetNamedLongProp(K_NEVER_SYNC, PT_LONG, 0));
    waste = folder(PR_IPM_WASTEBASKET_ENTRYID);
    EXPECT_EQ(syncWaste ? 0 : 1, waste.GetNamedLongProp(K_NEVER_SYNC, PT_LONG, 0));
    EXPECT_EQ(syncWaste ? 1 : -1, waste.GetNamedLongProp(K_IMAP_SUBSCRIBED, PT_LONG, -1));
    // The root's further special folders.
    IMAPIPropPtr subtree = folder(PR_IPM_SUBTREE_ENTRYID);
    // The root is the subtree's parent; its PR_ADDITIONAL_REN_ENTRYIDS lists further special
    // folders, and an entry with cb 0 is an empty slot that is skipped.
    std::string rootId = Binary(subtree.get(), PR_PARENT_ENTRYID);
    IMAPIPropPtr root = PtrOf(inner.get()).OpenEntry(SBinary{Cb(rootId), reinterpret_cast<LPBYTE>(rootId.data())});
    CMapiBuffer special;
    ASSERT_EQ(S_OK, HrGetOneProp(root.get(), PR_ADDITIONAL_REN_ENTRYIDS, special.OutProp()));
    int marked = 0;
    for (ULONG i = 0; i < special->Value.MVbin.cValues; ++i) {
      if (!special->Value.MVbin.lpbin[i].cb) continue;
      // The marks, read as 0 where absent, are summed, so the check needs at least one of those
      // folders marked, not every one.
      marked += PtrOf(inner.get()).OpenEntry(special->Value.MVbin.lpbin[i]).GetNamedLongProp(K_NEVER_SYNC, PT_LONG, 0);
    }
    EXPECT_GT(marked, 0);
  }
}

TEST_F(LogonTest, TheStatusRowShowsTheStoreAndItsIdentity) {
  LoggedOnStore logon = LogonStore("Work");
  ASSERT_EQ(S_OK, logon.hr);
  ComPtr<IMAPITable> status;
  ASSERT_EQ(S_OK, logon.session->GetStatusTable(0, status.Out()));
  LPSRowSet rows = nullptr;
  // The columns come back in this order, so ours[0] to ours[4] below pick them by position; owned
  // holds the row set for the rest of the test.
  SizedSPropTagArray(5, cols) = {5, {PR_PROVIDER_DISPLAY, PR_DISPLAY_NAME, PR_STATUS_CODE, PR_IDENTITY_DISPLAY,
                                     PR_IDENTITY_ENTRYID}};
  ASSERT_EQ(S_OK, HrQueryAllRows(status.get(), reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0, &rows));
  CMapiRowSet owned(rows);
  const SPropValue* ours = nullptr;
  // Our row is the one whose provider display equals kProviderDisplay; should several match, the
  // last one is kept.
  for (ULONG i = 0; i < rows->cRows; ++i)
    if (rows->aRow[i].lpProps[0].ulPropTag == PR_PROVIDER_DISPLAY &&
        std::string(rows->aRow[i].lpProps[0].Value.lpszA) == kProviderDisplay)
      ours = rows->aRow[i].lpProps;
  ASSERT_TRUE(ours);
  EXPECT_STREQ(kProductName, ours[1].Value.lpszA);
  EXPECT_EQ(STATUS_AVAILABLE, ours[2].Value.l);
  // The identity columns have their tags checked first, because a row without such a value carries
  // an error tag in that column instead.
  ASSERT_EQ(PR_IDENTITY_DISPLAY, ours[3].ulPropTag);
  EXPECT_EQ(account.senderEmail, ours[3].Value.lpszA);
  ASSERT_EQ(PR_IDENTITY_ENTRYID, ours[4].ulPropTag);
  ComPtr<IMsgStore> inner = InnerOf(logon.store.get());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ours[4].Value.bin.lpb), ours[4].Value.bin.cb),
            Binary(inner.get(), PR_IMAPSTORE_IDENTITY_ENTRYID))
      << "the one-off entry ID of the sender, kept on the store";
  EXPECT_FALSE(Binary(inner.get(), PR_IMAPSTORE_IDENTITY_SEARCH_KEY).empty());
}

// ---- The queue program --------------------------------------------------------------------------

TEST_F(LogonTest, TheQueueProgramCountsTheStoreOnlyAsLongAsItIsLoggedOn) {
  // create and ref are the answers the recording queue gives; refs and rels are the Ref and Rel
  // counts expected, and boxes the number of message boxes shown.
  struct Case {
    const char* what;
    HRESULT create, ref;
    int refs, rels, boxes;
  } cases[] = {
      {"the program counts the store", S_OK, S_OK, 1, 1, 0},
      {"the program refused the count", S_OK, E_FAIL, 1, 0, 0},
      {"no program to count it", CO_E_SERVER_EXEC_FAILURE, S_OK, 0, 0, 1},
  };
  // n gives each case its own profile, Count0 to Count2, so no case meets a store left by an
  // earlier one.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both records are emptied so that every count and box below belongs to this case alone.
    queue->Clear();
    host->Clear();
    queue->createResult = c.create;
    queue->refResult = c.ref;
    LoggedOnStore logon = LogonStore("Count" + std::to_string(n++));
    ASSERT_EQ(S_OK, logon.hr) << "the store logs on with or without the queue program";
    EXPECT_EQ(c.refs, queue->Count("Ref"));
    // This thread and the store's polling thread both look for the program; the person is
    // told once, not at every try.
    TouchQueue(logon);
    TouchQueue(logon);
    // With no program, exactly one box follows the logon and both touches; a refused Ref gives no
    // box, and only a counted store is given back, hence rels 0 there.
    EXPECT_EQ(c.boxes, static_cast<int>(host->Boxes().size()));
    if (c.boxes) {
      EXPECT_EQ("Unable to connect to the queue program dravix. The session bus could not start the queue program "
                "dravix: \"dravix -RegServer\" registers it anew.",
                host->Boxes()[0].text);
    }
    logon.Logoff();
    ASSERT_TRUE(WaitForStoreEnd());
    // Rel is read only once the store has ended, and the no-program case expects none, as no Ref
    // was made.
    EXPECT_EQ(c.rels, queue->Count("Rel"));
  }
}

TEST_F(LogonTest, EachThreadLogsTheStoreOnOnceWithItsOwnObjectsAndLetsGoOfThemWhenItEnds) {
  // The calls a thread made (the store's polling thread makes its own).
  auto on = [&](unsigned long thread, const std::string& prefix) {
    std::vector<std::string> texts;
    for (const RecordedCall& c : queue->Calls())
      if (c.thread == thread && c.text.rfind(prefix, 0) == 0) texts.push_back(c.text);
    return texts;
  };
  LoggedOnStore logon = LogonStore("Work");
  ASSERT_EQ(S_OK, logon.hr);
  TouchQueue(logon);
  TouchQueue(logon);
  // Two touches on this thread must still leave only one Logon call recorded for it.
  auto mine = on(GetCurrentThreadId(), "Logon|");
  ASSERT_EQ(1u, mine.size()) << "a thread's second call uses its objects";
  // The data file the Logon call names lies in the queue's data folder under the test's appdata
  // and is named after the profile's store file with .dat added.
  std::string file = PathJoin(Path("appdata/ZEMTRA"), "Work.pst.dat");
  // The Logon call's arguments are joined by '|': server, user, password, IMAP flags, store path,
  // data file, SMTP server and flags, then user and password a second time.
  EXPECT_EQ("Logon|" + account.server + "|" + account.user + "|" + account.password + "|" +
                std::to_string(account.imapFlags) + "|" + storePath + "|" + file + "|" + account.smtpServer + "|" +
                std::to_string(account.smtpFlags) + "|" + account.user + "|" + account.password,
            mine[0]);

  // Threads one after another: each its own objects, released on that thread when it ends,
  // whatever thread ID the next one gets.
  for (int i = 0; i < 3; ++i) {
    // threadId is written inside the thread and read only after join, which orders the write
    // before the reads.
    unsigned long threadId = 0;
    // before marks where this round's calls start, so calls left by an earlier thread with the
    // same ID are not counted.
    size_t before = queue->Calls().size();
    std::thread([&] {
      threadId = GetCurrentThreadId();
      TouchQueue(logon);
    }).join();
    int logons = 0, released = 0;
    auto calls = queue->Calls();
    for (size_t k = before; k < calls.size(); ++k) {
      if (calls[k].thread != threadId) continue;
      logons += calls[k].text.rfind("Logon|", 0) == 0;
      // Each ended thread must leave both destructor records under its own ID, as well as exactly
      // one Logon.
      released += calls[k].text == "~IMAPQueue" || calls[k].text == "~QueueApp";
    }
    EXPECT_EQ(1, logons) << "never another thread's objects";
    EXPECT_EQ(2, released) << "the thread's objects went with it";
  }
  logon.Logoff();
}

TEST(QueueStoreFileName, StaysDirectlyInTheDataFolderWhateverTheNames) {
  // An empty name means only the folder and the shape of the file name are checked.
  struct Case {
    std::string storeId, server, user, name;  // name empty: any safe one
  } cases[] = {
      {"/data/mail.pst", "", "", "mail.pst.dat"},
      {"/data/sub/../../x.pst", "", "", "x.pst.dat"},
      {"", "imap.example.org", "alice", "imap.example.orgalice.dat"},
      {"", "../../etc", "passwd", ""},
      {"", "a/b", "..", ""},
      {"", "", "", ""},
      {"/data/..", "", "", ""},
  };
  // With a store ID the name is that path's file name plus .dat, so "/data/sub/../../x.pst" gives
  // "x.pst.dat"; without one it is server and user run together, so "imap.example.org" and "alice"
  // give "imap.example.orgalice.dat".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.storeId + " " + c.server + " " + c.user);
    std::string file = QueueStoreFileName("/q/ZEMTRA", c.storeId, c.server, c.user);
    EXPECT_EQ("/q/ZEMTRA", PathFolder(file));
    std::string name(PathFileName(file));
    if (!c.name.empty()) {
      EXPECT_EQ(c.name, name);
    }
    // No name may start with '.' or contain '/', which together with the folder check keeps every
    // result one level inside the given folder.
    EXPECT_NE('.', name[0]) << name;
    EXPECT_EQ(std::string::npos, name.find('/'));
  }
}

// Whatever kept the queue program from being reached, the person is told its name here and what
// to do about it.
TEST(NoQueueProgramText, NamesTheProgramAndWhatToDoForEveryReason) {
  // Each reason maps to a fragment the text must contain; E_FAIL and E_OUTOFMEMORY, two different
  // codes, share the same general text.
  const std::pair<HRESULT, const char*> cases[] = {
      {kQueueNoSessionBus, "There is no session bus to reach it on: DBUS_SESSION_BUS_ADDRESS is not set"},
      {kQueueNotRegistered, "is not registered for the session bus: run \"dravix -RegServer\" once."},
      {CO_E_SERVER_EXEC_FAILURE, "could not start the queue program dravix: \"dravix -RegServer\" registers it anew."},
      {E_FAIL, "It did not answer: check that it is installed, and run \"dravix -RegServer\" once"},
      {E_OUTOFMEMORY, "It did not answer: check that it is installed, and run \"dravix -RegServer\" once"},
  };
  for (const auto& [hr, why] : cases) {
    SCOPED_TRACE(why);
    const std::string text = NoQueueProgramText(hr);
    // Every text starts with the same lead sentence, and none may name the program with an ".exe"
    // ending.
    EXPECT_EQ(0u, text.rfind("Unable to connect to the queue program dravix. ", 0)) << text;
    EXPECT_NE(std::string::npos, text.find(why)) << text;
    EXPECT_EQ(std::string::npos, text.find(".exe")) << text;
  }
}

// ---- Client versions -------------------------------------------------------------------------------

class VersionTest : public LogonTest {};

TEST_F(VersionTest, OldClientsAreRefusedAndTheSupportedOnesOpenTheStoreTheirWay) {
  // versionFile false removes the client's version file instead of writing one, the case with no
  // client found; result is the HRESULT the logon must return.
  struct Case {
    const char* what;
    ClientVersion version;
    bool versionFile;
    HRESULT result;
    int boxes;
  } cases[] = {
      {"version 8", {8, 0, 0, 3511}, true, MAPI_E_VERSION, 1},
      {"version 9 before its update", {9, 0, 0, 6514}, true, MAPI_E_VERSION, 1},
      {"no client found", {}, false, MAPI_E_VERSION, 1},
      {"version 9 with its update", {9, 0, 0, 6515}, true, S_OK, 0},
      {"version 11", {11, 0, 5510, 0}, true, S_OK, 0},
  };
  // n gives each case its own profile name, so a refused logon and a successful one never share a
  // store.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host->Clear();
    if (c.versionFile) {
      WriteClientVersion(c.version);
    } else {
      std::filesystem::remove(Path("client/OUTLLIB.DLL.version"));
    }
    LoggedOnStore logon = LogonStore("Version" + std::to_string(n++));
    EXPECT_EQ(c.result, logon.hr);
    EXPECT_EQ(c.boxes, static_cast<int>(host->Boxes().size()));
    if (c.result == S_OK) {
      ASSERT_TRUE(logon.store);
      ComPtr<IMsgStore> inner = InnerOf(logon.store.get());
      ASSERT_TRUE(inner);
      // Whichever way the store was opened, its entry ID must decode to the profile's store path;
      // value_or("") makes an undecodable ID fail the comparison.
      std::string id = Binary(inner.get(), PR_STORE_ENTRYID);
      EXPECT_EQ(storePath, StorePathFromEntryID(Cb(id), reinterpret_cast<const BYTE*>(id.data())).value_or(""))
          << "the store file of the profile, however it was opened";
      EXPECT_EQ(account.server, NamedText(inner.get(), K_IMAP_SERVER));
    }
    logon.Logoff();
    ASSERT_TRUE(WaitForStoreEnd());
  }
}

TEST_F(VersionTest, ARefusedClientIsToldInTheUsersLanguage) {
  ::setenv("ARVOLIN_LANGID", "0x0407", 1);
  WriteClientVersion({8, 0, 0, 0});
  EXPECT_EQ(MAPI_E_VERSION, LogonStore("Old").hr);
  ASSERT_EQ(1u, host->Boxes().size());
  EXPECT_EQ(0u, host->Boxes()[0].text.rfind("Diese Version von Outlook wird nicht unterst", 0)) << host->Boxes()[0].text;
  EXPECT_EQ(kProductName, host->Boxes()[0].caption);
}

// ---- Sharing ----------------------------------------------------------------------------------------

TEST_F(LogonTest, ASecondLogonOfTheStoreGetsTheSameStoreAndItsLogonObject) {
  // The section's identity is the expected one with only its server part upper-cased: erase cuts
  // at the first ';', the kept part is upper-cased and the rest appended again, so server "imap.x"
  // gives "IMAP.X;Work;" followed by the store path.
  InProcessLogon first = LogonInProcess("Work");
  ASSERT_EQ(S_OK, first.hr);
  // The identity is compared without case.
  std::string identity = account.server + ";Work;" + storePath;
  for (char& ch : identity.erase(identity.find(';'))) ch = static_cast<char>(std::toupper(ch));
  identity += ";Work;" + storePath;
  SetSection("Work", {config_test::TextProp(PR_IMAPSTORE_IDENTITY, identity.c_str())});
  // Both a client logon and a spooler logon must get the first logon's store proxy and logon
  // object.
  for (bool spooler : {false, true}) {
    SCOPED_TRACE(spooler ? "spooler" : "client");
    InProcessLogon second = first.Again(spooler);
    ASSERT_EQ(S_OK, second.hr);
    EXPECT_EQ(first.store.get(), second.store.get()) << "the proxy of the logged-on store";
    ASSERT_TRUE(second.msLogon) << "never a store without its logon object";
    EXPECT_EQ(first.msLogon.get(), second.msLogon.get());
    second.Logoff();
  }
  // Only the first logon counted the store at the queue; the shared logons add neither a Ref nor a
  // Rel.
  EXPECT_EQ(1, queue->Count("Ref"));
  EXPECT_EQ(0, queue->Count("Rel")) << "the first logon still holds the store";
  first.Logoff();
  ASSERT_TRUE(WaitForStoreEnd());
  EXPECT_EQ(1, queue->Count("Rel"));
}

TEST_F(LogonTest, LogonsNeverReviveAStoreInItsLastReleaseNorWaitForIt) {
  InProcessLogon base = LogonInProcess("Work");
  ASSERT_EQ(S_OK, base.hr);
  // base is logged off at once and serves only as the source for Again, so the churn logons may
  // find the store ending and must then make a new one.
  base.Logoff();
  // Each logon either shares the live store or makes a new one while the last holder of the
  // other lets it go.
  std::atomic<int> failures{0};
  // Two threads each log on and off 25 times; a round fails if the logon errs, hands out no store,
  // or the store answers MAPI_E_INVALID_OBJECT.
  auto churn = [&] {
    for (int i = 0; i < 25; ++i) {
      InProcessLogon logon = base.Again();
      ULONG cb = 0;
      LPENTRYID eid = nullptr;
      if (logon.hr != S_OK || !logon.store ||
          logon.store->GetReceiveFolder(const_cast<char*>("IPM"), 0, &cb, &eid, nullptr) == MAPI_E_INVALID_OBJECT)
        ++failures;
      MAPIFreeBuffer(eid);
      logon.Logoff();
    }
  };
  std::thread a(churn), b(churn);
  a.join();
  b.join();
  EXPECT_EQ(0, failures.load());
  ASSERT_TRUE(WaitForStoreEnd());
  // Once the store has ended, every Ref made during the churn must be matched by one Rel.
  EXPECT_EQ(queue->Count("Ref"), queue->Count("Rel")) << "every logon object that counted the store gave it back";
}

// A store ends once though its polling thread is in a pass with folders open through it when
// the store is logged off. The logoff waits for the pass: the store has ended when it returns,
// never later on the polling thread, which would then run on while the process ends.
TEST_F(LogonTest, AStoreEndsOnceThoughItsPollingThreadUsesItDuringItsLastRelease) {
  InProcessLogon logon = LogonInProcess("Work");
  ASSERT_EQ(S_OK, logon.hr);
  // The thread's pass stops in a call to the queue program with the folders it opened through
  // the store still open.
  queue->HoldOutput();
  OutputEntry checkAcls;
  checkAcls.command = DX_OUT_CHECK_ACLS;
  queue->QueueOutput(checkAcls);
  ASSERT_TRUE(WaitFor([&] { return queue->ReaderHeld(); }));
  queue->HoldCalls("GetACLDirect|");
  queue->ReleaseOutput();
  ASSERT_TRUE(WaitFor([&] { return queue->CallHeld(); }));
  // The helper releases the held call after 300 ms, while Logoff is already waiting for the pass;
  // the Rel check straight after Logoff depends on that wait.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    queue->ReleaseCalls();
  });
  logon.Logoff();
  EXPECT_EQ(1, queue->Count("Rel")) << "the store ended after its logoff had returned";
  release.join();
  ASSERT_TRUE(WaitForStoreEnd());
  // After the wait the pass must have handled its entry, and Rel must still be 1, not 2.
  EXPECT_EQ(1, queue->Count("Pop|0")) << "the pass handled its entry";
  EXPECT_EQ(1, queue->Count("Rel")) << "the store ended once";
}

TEST_F(LogonTest, AStoreInItsLastReleaseIsNotHandedToALogonWhileItsPollingThreadHoldsIt) {
  InProcessLogon first = LogonInProcess("Work");
  ASSERT_EQ(S_OK, first.hr);
  // base copies the provider, session, section and service, so base.Again can log on without going
  // through first.
  InProcessLogon base;  // what a later logon through the same provider needs
  base.provider = first.provider;
  base.session = first.session;
  base.section = first.section;
  base.service = first.service;
  // dying is kept only to compare it with the store handed out later and to poll whether it has
  // ended.
  CClientMsgStore* dying = first.Store();
  ASSERT_TRUE(dying);
  // The pass waits with an entry in hand until the last release has begun; its handler then
  // opens folders through the store and stops in a call to the queue program.
  queue->HoldOutput();
  OutputEntry checkAcls;
  checkAcls.command = DX_OUT_CHECK_ACLS;
  queue->QueueOutput(checkAcls);
  ASSERT_TRUE(WaitFor([&] { return queue->ReaderHeld(); }));
  queue->HoldCalls("GetACLDirect|");
  // Let go of without a logoff, which would wait for the pass.
  std::thread release([&] { first.LetGo(); });
  InProcessLogon second;
  CClientMsgStore* got = nullptr;
  // Each step runs only while the previous wait succeeded; a missed window leaves heldInWindow
  // false, and the assert after the joins reports it.
  bool heldInWindow = WaitFor([&] { return dying->Ended(); });
  if (heldInWindow) {
    queue->ReleaseOutput();
    heldInWindow = WaitFor([&] { return queue->CallHeld(); });
  }
  if (heldInWindow) {
    second = base.Again();
    got = second.Store();
  }
  // Output and calls are let go whatever happened above, so the release thread can finish before
  // the join.
  queue->ReleaseOutput();
  queue->ReleaseCalls();
  release.join();
  ASSERT_TRUE(heldInWindow) << "the pass did not stop with the store's folders open";
  ASSERT_EQ(S_OK, second.hr);
  // A store shared here would be freed under the logon that got it.
  ASSERT_NE(dying, got) << "the logon got the store that was ending";
  // got is only dereferenced after the asserts above showed a logon that succeeded with a store
  // other than dying.
  EXPECT_TRUE(WaitFor([&] { return got->SyncEngine().PopThreadRunning(); }))
      << "the store opened again polls once the other one has ended";
  ULONG cb = 0;
  LPENTRYID eid = nullptr;
  EXPECT_EQ(S_OK, second.store->GetReceiveFolder(const_cast<char*>("IPM"), 0, &cb, &eid, nullptr))
      << "the store handed out is alive after the other one ended";
  MAPIFreeBuffer(eid);
  second.Logoff();
  ASSERT_TRUE(WaitForStoreEnd());
  // Two stores, each counted once at the queue and given back once.
  EXPECT_EQ(2, queue->Count("Ref"));
  EXPECT_EQ(2, queue->Count("Rel")) << "each store ended once";
}

// A failure the provider goes on without reaches the trace window with what was being done:
// here a client's sink that throws while the store hands it a notification.
TEST_F(LogonTest, AFailureTheStoreGoesOnWithoutIsTraced) {
  std::mutex m;
  std::vector<std::string> lines;
  // The window named ServerTrace receives the traced text; only the part before the first NUL is
  // kept, and lines is read at the end under the same mutex.
  auto window = CopyDataWindow::Create("ServerTrace", [&](ULONG_PTR, std::string_view text) -> LRESULT {
    std::lock_guard hold(m);
    lines.emplace_back(text.substr(0, text.find('\0')));
    return 1;
  });
  ASSERT_TRUE(window);
  // A stack object whose AddRef and Release return fixed counts, so no reference the sink takes
  // can free it; OnNotify always throws a CMAPIException.
  struct ThrowingSink : IMAPIAdviseSink {
    HRESULT QueryInterface(REFIID, void** ppv) override {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    ULONG OnNotify(ULONG, LPNOTIFICATION) override { throw CMAPIException(MAPI_E_CALL_FAILED, "OnNotify"); }
  } client;
  // logon starts with the reference new gives it; the sink takes its own, and the Release at the
  // end hands back the first.
  auto* logon = new CClientLogon();
  ComPtr<CClientAdviseSink> sink(new CClientAdviseSink(logon));
  sink->Attach(&client, fnevExtended, 1);
  NOTIFICATION note{};
  note.ulEventType = fnevExtended;
  // The sink's OnNotify returns 0 despite the throw, and the failure must reach the window as
  // exactly one line naming the sink and the code shown.
  EXPECT_EQ(0u, sink->OnNotify(1, &note));
  sink.Reset();
  logon->Release();
  std::lock_guard hold(m);
  EXPECT_EQ(lines, std::vector<std::string>{"ZEMTRA: CClientAdviseSink: the client's sink: failed (0x80004005)"});
}

TEST_F(LogonTest, ReferenceCountsHoldUnderThreadsCallingAtOnce) {
  auto* logon = new CClientLogon();
  ComPtr<CClientAdviseSink> sink(new CClientAdviseSink(logon));
  // Each iteration leaves both counts where it found them, so after 8 threads of 20000 rounds the
  // sink is back at one reference: AddRef gives 2, Release 1.
  auto hammer = [&] {
    for (int i = 0; i < 20000; ++i) {
      logon->AddRef();
      sink->AddRef();
      sink->Release();
      logon->Release();
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back(hammer);
  for (auto& t : threads) t.join();
  EXPECT_EQ(2u, sink->AddRef());
  EXPECT_EQ(1u, sink->Release());
  sink.Reset();  // lets go of its reference on the logon
  // No Rel while the logon still holds its first reference; its last Release returns 0 and must
  // produce exactly one.
  EXPECT_EQ(0, queue->Count("Rel"));
  EXPECT_EQ(0u, logon->Release());
  EXPECT_EQ(1, queue->Count("Rel")) << "the logon ended exactly once";
}

}  // namespace
