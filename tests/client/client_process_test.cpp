// arvolin-client used as a person would, as a process of its own, over the pass-through test
// provider; what it stored is read back from the store file with the local store itself.
#include <gtest/gtest.h>

#include <string>

#include "ClientWorld.h"
#include "platform/com/comptr.h"
#include "platform/mapi/mapicom.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"
#include "platform/pst/pst.h"
#include "platform/pst/pst_test_util.h"
#include "platform/win/codepage.h"

namespace client_test {
namespace {

using pst_test::getBinary;
using pst_test::getString;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The local store file opened directly: the folder of that name below the top, and the
// subjects and entry IDs of its messages.
class StoreFile {
 public:
  explicit StoreFile(const std::string& path) {
    EXPECT_EQ(pst::OpenLocalStore(path, 0, store_.Out()), S_OK) << path;
  }
  ComPtr<IMAPIFolder> Folder(const std::string& name) {
    std::string top = getBinary(store_.get(), PR_IPM_SUBTREE_ENTRYID);
    ComPtr<IMAPIFolder> root = Open<IMAPIFolder>(top);
    ComPtr<IMAPITable> t;
    EXPECT_EQ(root->GetHierarchyTable(0, t.Out()), S_OK);
    SizedSPropTagArray(2, cols) = {2, {PR_ENTRYID, PR_DISPLAY_NAME}};
    LPSRowSet rows = nullptr;
    EXPECT_EQ(HrQueryAllRows(t.get(), reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0, &rows), S_OK);
    std::string id;
    for (ULONG i = 0; i < rows->cRows; ++i)
      if (name == rows->aRow[i].lpProps[1].Value.lpszA) id = pst_test::bin(rows->aRow[i].lpProps[0]);
    FreeProws(rows);
    return id.empty() ? nullptr : Open<IMAPIFolder>(id);
  }
  std::vector<ComPtr<IMessage>> Messages(IMAPIFolder* folder) {
    std::vector<ComPtr<IMessage>> out;
    ComPtr<IMAPITable> t;
    EXPECT_EQ(folder->GetContentsTable(0, t.Out()), S_OK);
    SizedSPropTagArray(1, cols) = {1, {PR_ENTRYID}};
    LPSRowSet rows = nullptr;
    EXPECT_EQ(HrQueryAllRows(t.get(), reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0, &rows), S_OK);
    for (ULONG i = 0; i < rows->cRows; ++i) out.push_back(Open<IMessage>(pst_test::bin(rows->aRow[i].lpProps[0])));
    FreeProws(rows);
    return out;
  }
  template <class T>
  ComPtr<T> Open(const std::string& id) {
    ComPtr<IUnknown> unk;
    ULONG type = 0;
    EXPECT_EQ(store_->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(const_cast<char*>(id.data())),
                                nullptr, 0, &type, unk.Out()),
              S_OK);
    return ComPtr<T>::Attach(static_cast<T*>(static_cast<IUnknown*>(unk.Detach())));
  }
  IMsgStore* get() { return store_.get(); }

 private:
  ComPtr<IMsgStore> store_;
};

std::string Utf8Of(IMAPIProp* obj, ULONG tag) {
  LPSPropValue v = nullptr;
  if (FAILED(HrGetOneProp(obj, CHANGE_PROP_TYPE(tag, PT_UNICODE), &v))) return {};
  std::string out = Utf16ToUtf8(v->Value.lpszW);
  MAPIFreeBuffer(v);
  return out;
}

class ClientProcessTest : public ClientWorld {};

// A profile, the pass-through service, a folder, a message filed from a real .eml file and a
// contact made from fields, listed, shown and moved while the client watches the store.
TEST_F(ClientProcessTest, APersonFilesMailAndAContactAndWatchesTheStoreChange) {
  std::string store = File("store.pst");
  std::vector<std::string> script = MailProfileLines(store);
  script.insert(script.end(), {
      "logon Mail",
      "watch",
      "mkdir Work",
      "put Inbox " + SourceFile("tests/client/data/report.eml"),
      "new contact Contacts GivenName=Ann Surname=Lee \"DisplayName=Ann Lee\" Email1Address=ann@example.org "
      "Birthday=1990-05-17 Categories=\"Friends, Work\"",
      "folders",
      "ls Inbox",
      "show Inbox 1",
      "move Inbox \"Quartalsbericht € Q3\" Work",
      "watch wait 4",
      "ls Work",
      "ls Contacts",
  });
  Result r = Script(script);
  ASSERT_EQ(r.status, 0) << r.all();
  EXPECT_TRUE(Has(r.out, "\nWork  0 items, 0 unread\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "Inbox  [IPF.Note]  1 items, 1 unread")) << r.out;
  EXPECT_TRUE(Has(r.out, "1  unread  IPM.Note  \"Quartalsbericht € Q3\"  from Jörg Meier")) << r.out;
  EXPECT_TRUE(Has(r.out, "recipient to: Ann Lee <ann@example.org>")) << r.out;
  EXPECT_TRUE(Has(r.out, "recipient cc: Carl <carl@example.org>")) << r.out;
  EXPECT_TRUE(Has(r.out, "attachment 0: \"bericht.pdf\" application/pdf")) << r.out;
  EXPECT_TRUE(Has(r.out, "notification: folder \"Work\" created in \"Top of Personal Folders\"")) << r.out;
  // A move between folders is a copy and a deletion by interface calls, and notified so.
  EXPECT_TRUE(Has(r.out, "notification: message \"Quartalsbericht € Q3\" created in \"Work\"")) << r.out;
  EXPECT_TRUE(Has(r.out, "notification: message deleted in \"Inbox\"")) << r.out;
  EXPECT_TRUE(Has(r.out, "IPM.Contact  \"Ann Lee\"")) << r.out;

  // What the client stored, read from the store file by the local store itself.
  StoreFile file(store);
  ASSERT_TRUE(file.get());
  ASSERT_TRUE(file.Folder("Work"));
  EXPECT_TRUE(file.Messages(file.Folder("Inbox").get()).empty());
  auto moved = file.Messages(file.Folder("Work").get());
  ASSERT_EQ(moved.size(), 1u);
  IMessage* msg = moved[0].get();
  EXPECT_EQ(Utf8Of(msg, PR_SUBJECT), "Quartalsbericht € Q3");
  EXPECT_EQ(Utf8Of(msg, PR_SENDER_NAME), "Jörg Meier");
  EXPECT_EQ(Utf8Of(msg, PR_BODY), "Hallo Ann, anbei der Bericht über das dritte Quartal.");
  EXPECT_EQ(getBinary(msg, PR_HTML), "<p>Hallo Ann, anbei der Bericht.</p>");
  ComPtr<IAttach> attach;
  ASSERT_EQ(msg->OpenAttach(0, nullptr, 0, attach.Out()), S_OK);
  std::string pdf = getBinary(attach.get(), PR_ATTACH_DATA_BIN);
  EXPECT_EQ(pdf.substr(0, 8), "%PDF-1.4");
  EXPECT_EQ(pdf.size(), 52u);
  auto contacts = file.Messages(file.Folder("Contacts").get());
  ASSERT_EQ(contacts.size(), 1u);
  EXPECT_EQ(getString(contacts[0].get(), PR_MESSAGE_CLASS), "IPM.Contact");
  EXPECT_EQ(Utf8Of(contacts[0].get(), PR_GIVEN_NAME), "Ann");
  EXPECT_EQ(Utf8Of(contacts[0].get(), PR_SURNAME), "Lee");
  EXPECT_EQ(Utf8Of(contacts[0].get(), PR_SUBJECT), "Ann Lee");
}

}  // namespace
}  // namespace client_test
