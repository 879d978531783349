/*
 * Builds the test world for the engine's message handlers on top of StoreWorld. SetUp writes the
 * source tree's data directory to the registry as InstallPath, logs on in process and keeps the
 * client store; TearDown logs off and drops the logon before the base world is torn down. Between
 * the two, the helpers make folders and messages in the inner local store and read them back
 * through a contents table or by entry ID, either raw or through the store's face. They also push
 * output entries to the queue, wait for them to be handled, and parse the queue's recorded texts
 * into commands and appends.
 */
#include "Pelmora/sync/MessagesTestSupport.h"

#include <cstring>

#include "MapiWrapper/MapiHolders.h"

namespace messages_test {

using store_test::OutputEntry;

void MessagesWorld::SetUp() {
  StoreWorld::SetUp();
  // Returns early so the registry and logon steps run only over a usable base world.
  if (HasFatalFailure() || IsSkipped()) return;
  // The installation's data files: the field table of the item conversion.
  HKEY key = nullptr;
  // Opens the key if it exists and creates it otherwise, so later runs in the same process reuse
  // it.
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ZEMTRA\\Arvolin", 0, nullptr, 0,
                                           KEY_ALL_ACCESS, nullptr, &key, nullptr));
  const std::string data = ARVOLIN_SOURCE_DIR "/data";
  // The size counts the terminating NUL, which REG_SZ data carries.
  RegSetValueExA(key, "InstallPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                 static_cast<DWORD>(data.size() + 1));
  RegCloseKey(key);
  logon = LogonInProcess("Work");
  ASSERT_EQ(S_OK, logon.hr);
  store = logon.Store();
  ASSERT_TRUE(store && store->InnerStore());
  // Empties the queue after the logon, so later reads of its texts start from here.
  if (queue) queue->Clear();
}

void MessagesWorld::TearDown() {
  logon.Logoff();
  // The provider and the session go too, before the test's folder does.
  logon = store_test::InProcessLogon();
  // store was taken from the logon, so it is reset together with it.
  store = nullptr;
  StoreWorld::TearDown();
}

ComPtr<IMAPIFolder> MessagesWorld::Folder(const std::string& name, const char* cls, bool subscribed) {
  // The root comes from the inner store, not from the client's face.
  IMAPIFolderPtr root = IMsgStorePtr(Inner())._getIPMRoot();
  ComPtr<IMAPIFolder> folder;
  // Flags are 0, so a second folder with the same name under the root fails this expectation,
  // since MAPI reports a collision without OPEN_IF_EXISTS.
  EXPECT_EQ(S_OK, root->CreateFolder(FOLDER_GENERIC, const_cast<char*>(name.c_str()), nullptr, nullptr, 0,
                                     folder.Out()));
  IMAPIFolderPtr f(folder.get());
  // A null cls leaves the container class unset.
  if (cls) f.SetStringProp(PR_CONTAINER_CLASS, cls);
  if (subscribed) f.SetNamedProp(K_IMAP_SUBSCRIBED, PT_LONG, 1);
  EXPECT_EQ(S_OK, folder->SaveChanges(KEEP_OPEN_READWRITE));
  return folder;
}

IMessagePtr MessagesWorld::Message(IMAPIFolder* folder, const std::string& subject, LONG uid, LONG flags) {
  IMessagePtr m;
  EXPECT_EQ(S_OK, folder->CreateMessage(nullptr, 0, m.Out()));
  m.SetStringProp(PR_MESSAGE_CLASS, "IPM.Note");
  m.SetStringProp(PR_SUBJECT, subject.c_str());
  m.SetStringProp(PR_SENDER_NAME, "Alice");
  m.SetStringProp(PR_SENDER_EMAIL_ADDRESS, "alice@example.org");
  m.SetBody(("Text of " + subject + "\r\n").c_str());
  m.SetLongProp(PR_MESSAGE_FLAGS, flags);
  // A uid of 0 or below leaves KTAGUID absent, and Contents then reports it as -1.
  if (uid > 0) m.SetNamedProp(KTAGUID, PT_LONG, uid);
  EXPECT_EQ(S_OK, m->SaveChanges(KEEP_OPEN_READWRITE));
  return m;
}

IMessagePtr MessagesWorld::Reopened(const std::string& entryIdHex) {
  // Opens by entry ID through the inner store, so it reads what is saved now and not an object the
  // test already holds.
  IMAPIPropPtr opened = IMsgStorePtr(Inner()).OpenEntry(Bin(entryIdHex).AsSBinary());
  return IMessagePtr(static_cast<IMessage*>(opened.get()));
}

ComPtr<IMessage> MessagesWorld::AsClient(const std::string& entryIdHex) {
  CMapiBinary id = Bin(entryIdHex);
  ComPtr<IMessage> message;
  ULONG type = 0;
  EXPECT_EQ(S_OK, store->StoreFace()->OpenEntry(id.cb, reinterpret_cast<LPENTRYID>(id.lpb), nullptr, MAPI_BEST_ACCESS,
                                                &type, reinterpret_cast<LPUNKNOWN*>(message.Out())));
  return message;
}

std::string MessagesWorld::Hex(IMAPIProp* object, ULONG tag) { return IMAPIPropPtr(object).GetBinaryProp(tag).ToHexString(); }

LONG MessagesWorld::Named(IMAPIProp* object, LPCWSTR name, LONG missing) {
  return IMAPIPropPtr(object).GetNamedLongProp(name, PT_LONG, missing);
}

std::vector<LocalMessage> MessagesWorld::Contents(IMAPIFolder* folder) {
  std::vector<LocalMessage> out;
  // MAPI_CREATE gives a usable column tag even before any message carries KTAGUID.
  const ULONG uidTag = IMAPIFolderPtr(folder).GetIDFromName(&PS_PUBLIC_STRINGS, KTAGUID, PT_LONG, MAPI_CREATE);
  ComPtr<IMAPITable> table;
  EXPECT_EQ(S_OK, folder->GetContentsTable(0, table.Out()));
  // The column order fixes the indices read below: subject 0, uid 1, flags 2, icon 3, entry ID 4.
  CMapiRowSet rows(QueryAllRows(table.get(), {PR_SUBJECT, uidTag, PR_MESSAGE_FLAGS, PR_ICON_INDEX, PR_ENTRYID}));
  for (ULONG i = 0; i < rows.Count(); ++i) {
    const SPropValue* p = rows.rows->aRow[i].lpProps;
    LocalMessage m;
    // A column a message lacks comes back with another type, so its field keeps the LocalMessage
    // default, for example uid -1.
    if (PROP_TYPE(p[0].ulPropTag) == PT_STRING8) m.subject = p[0].Value.lpszA;
    if (PROP_TYPE(p[1].ulPropTag) == PT_LONG) m.uid = p[1].Value.l;
    if (PROP_TYPE(p[2].ulPropTag) == PT_LONG) m.flags = p[2].Value.l;
    if (PROP_TYPE(p[3].ulPropTag) == PT_LONG) m.icon = p[3].Value.l;
    if (PROP_TYPE(p[4].ulPropTag) == PT_BINARY) m.entryId = BinToHexString(p[4].Value.bin.cb, p[4].Value.bin.lpb);
    out.push_back(m);
  }
  return out;
}

LocalMessage MessagesWorld::Find(IMAPIFolder* folder, const std::string& subject) {
  for (const LocalMessage& m : Contents(folder))
    if (m.subject == subject) return m;
  LocalMessage none;
  none.subject = "<none>";
  return none;
}

void MessagesWorld::Deliver(const std::vector<OutputEntry>& entries) {
  for (const OutputEntry& e : entries) queue->QueueOutput(e);
  // The polling thread reads an entry only after the handler of the one before it has
  // returned: once this last one is gone, all are handled.
  OutputEntry last;
  last.command = DX_OUT_FOLDER_LASTSEEN;
  queue->QueueOutput(last);
  EXPECT_TRUE(store_test::WaitFor([&] {
    OutputEntry e;
    // Done once a peek finds nothing, meaning the polling thread has taken the closing entry.
    return !queue->PeekOutput(0, e);
  }));
}

OutputEntry MessagesWorld::Fetched(const std::string& folder, LONG uid, const std::string& body,
                                   const std::string& flags) {
  OutputEntry e;
  e.command = DX_OUT_MESSAGE;
  e.folder = folder;
  e.uid = uid;
  // The uid is followed directly by the flags text: uid 7 with flags "" gives "7".
  e.misc = std::to_string(uid) + flags;
  e.body = body;
  return e;
}

Lines MessagesWorld::Queued() {
  Lines out;
  for (const std::string& text : queue->Texts())
    if (text.rfind("Logon|", 0) != 0 && text.rfind("~", 0) != 0 && text.rfind("Ref", 0) != 0) out.push_back(text);
  return out;
}

std::vector<QueuedAppend> MessagesWorld::Appends() {
  std::vector<QueuedAppend> out;
  for (const std::string& text : queue->Texts("Append|")) {
    std::vector<std::string> f;
    size_t start = 0;
    for (;;) {
      size_t bar = text.find('|', start);
      f.push_back(text.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
    // A usable text has at least 8 fields: "Append", folder, entry ID, at least one body field,
    // flags, folder entry ID, append flags and date.
    if (f.size() < 8) continue;
    QueuedAppend a;
    const size_t n = f.size();
    a.folder = f[1];
    a.entryId = f[2];
    // The body may itself contain bars, so the fields between entry ID and flags are rejoined. For
    // example, "Append|In|AB|x|y|F|CD|0|D" has 9 fields and gives the body "x|y" and the flags
    // "F".
    for (size_t i = 3; i + 4 < n; ++i) a.body += (i > 3 ? "|" : "") + f[i];
    a.flags = f[n - 4];
    a.folderEntryId = f[n - 3];
    // atoi yields 0 for a non-numeric field.
    a.appendFlags = std::atoi(f[n - 2].c_str());
    a.date = f[n - 1];
    out.push_back(a);
  }
  return out;
}

}  // namespace messages_test
