// The wrappers' tests through a store of the provider logged on by the MAPI runtime: the
// client's folders and messages opened as the client opens them, and the commands that reach
// the queue program.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Pelmora/base/StoreProps.h"
#include "Pelmora/support/StoreWorld.h"
#include "platform/pst/pst_test_util.h"

namespace objects_test {

using namespace store_test;
using pst_test::getBinary;
using pst_test::getLong;
using pst_test::getString;
using pst_test::MapiBuf;
using pst_test::sbin;
using pst_test::setLong;
using pst_test::setString;
using Lines = std::vector<std::string>;

// The commands a change sends to the server; entry IDs (long hexadecimal arguments) left out.
inline bool IsChangeCommand(const std::string& text) {
  for (const char* name : {"CreateFolder|", "Subscribe|", "Unsubscribe|", "DeleteFolder|", "RenameFolder|",
                           "DeleteUids|", "SetFlag|", "SetFolderProp|", "SetACL|", "GetACL|", "SyncInFolder|", "Append|"})
    if (text.rfind(name, 0) == 0) return true;
  return false;
}

inline std::string WithoutEntryIds(const std::string& text) {
  std::string out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('|', pos);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(pos, end - pos);
    bool hex = part.size() >= 40 && part.find_first_not_of("0123456789ABCDEF") == std::string::npos;
    if (!hex && !part.empty()) out += (out.empty() ? "" : "|") + part;
    pos = end + 1;
  }
  return out;
}

class StoreObjectsTest : public StoreWorld {
 protected:
  void SetUp() override {
    StoreWorld::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    logon = LogonStore("Work");
    ASSERT_EQ(S_OK, logon.hr);
    // A new store's logon uploads its default folders and their kinds; the tests look only at
    // what their own changes send.
    if (queue) queue->Clear();  // with the real queue program nothing is recorded
    ipm = OpenStoreFolder(PR_IPM_SUBTREE_ENTRYID);
    ASSERT_TRUE(ipm);
  }
  void TearDown() override {
    ipm.Reset();
    logon.Logoff();
    StoreWorld::TearDown();
  }

  template <class I>
  ComPtr<I> OpenId(const std::string& eid, ULONG flags = MAPI_BEST_ACCESS) {
    ULONG type = 0;
    ComPtr<IUnknown> unk;
    EXPECT_EQ(S_OK, logon.store->OpenEntry(static_cast<ULONG>(eid.size()),
                                           reinterpret_cast<LPENTRYID>(const_cast<char*>(eid.data())), nullptr, flags,
                                           &type, unk.Out()));
    return ComPtr<I>::Attach(static_cast<I*>(unk.Detach()));
  }
  ComPtr<IMAPIFolder> OpenStoreFolder(ULONG tag) { return OpenId<IMAPIFolder>(getBinary(logon.store.get(), tag)); }

  ComPtr<IMAPIFolder> Mkdir(IMAPIFolder* parent, const std::string& name, ULONG flags = 0) {
    ComPtr<IMAPIFolder> folder;
    EXPECT_EQ(S_OK, parent->CreateFolder(FOLDER_GENERIC, const_cast<char*>(name.c_str()), nullptr, nullptr, flags,
                                         folder.Out()))
        << name;
    return folder;
  }

  // A saved message of folder; with uid > 0 it came from the server under that UID.
  // A message from the server carries a UID of the folder's UIDVALIDITY, which the folder knows
  // (this one, unless it was told another).
  static constexpr LONG kValidity = 9;
  std::string AddMessage(IMAPIFolder* folder, const std::string& subject, LONG uid = 0) {
    if (uid > 0 && getLong(folder, NamedPropTag(folder, K_UIDVALIDITY, PT_LONG), -1) == -1) {
      EXPECT_EQ(S_OK, setLong(folder, NamedPropTag(folder, K_UIDVALIDITY, PT_LONG), kValidity));
      EXPECT_EQ(S_OK, folder->SaveChanges(KEEP_OPEN_READWRITE));
    }
    ComPtr<IMessage> m;
    EXPECT_EQ(S_OK, folder->CreateMessage(nullptr, 0, m.Out()));
    EXPECT_EQ(S_OK, setString(m.get(), PR_SUBJECT_A, subject));
    if (uid > 0) {
      EXPECT_EQ(S_OK, setLong(m.get(), NamedPropTag(m.get(), KTAGUID, PT_LONG), uid));
    }
    // Saved as the engine stores what the server holds: in the local store only, so that the
    // save itself sends nothing to the server.
    EXPECT_EQ(S_OK, m->SaveChanges(KEEP_OPEN_READWRITE | IMAPSTORE_LOCAL_ONLY));
    return getBinary(m.get(), PR_ENTRYID);
  }

  Lines Commands() {
    Lines out;
    for (const std::string& text : queue->Texts())
      if (IsChangeCommand(text)) out.push_back(WithoutEntryIds(text));
    return out;
  }

  std::vector<std::string> Subjects(IMAPIFolder* folder) {
    ComPtr<IMAPITable> table;
    EXPECT_EQ(S_OK, folder->GetContentsTable(0, table.Out()));
    return table ? pst_test::columnStrings(table.get(), PR_SUBJECT_A) : std::vector<std::string>{};
  }

  LoggedOnStore logon;
  ComPtr<IMAPIFolder> ipm;
};

}  // namespace objects_test
