// A logged-on store (through the runtime, in process) for the engine's message handlers: local
// folders and messages made in its local store, output entries handed to its polling thread,
// and the appends it queued read back.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MapiWrapper/MapiHolders.h"
#include "MapiWrapper/MapiNames.h"
#include "MapiWrapper/MapiPtrs.h"
#include "Pelmora/base/StoreProps.h"
#include "Pelmora/store/ClientLogon.h"
#include "Pelmora/store/ClientMsgStore.h"
#include "Pelmora/support/StoreWorld.h"
#include "platform/mapi/mapicode.h"
#include "platform/mapi/mapiguid.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"
#include "platform/win/registry.h"

namespace messages_test {

using Lines = std::vector<std::string>;

inline std::string Crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

inline CMapiBinary Bin(const std::string& hex) {
  CMapiBinary b;
  b.FromHexString(hex.c_str());
  return b;
}

// A plain mail as a server holds it.
inline std::string Mail(const std::string& subject, const std::string& extra = "", const std::string& to = "bob@example.org") {
  return Crlf("From: Alice <alice@example.org>\nTo: " + to + "\nSubject: " + subject +
              "\nDate: Tue, 5 Mar 2024 10:00:00 +0100\nMessage-ID: <" + subject + "@example.org>\n" + extra +
              "MIME-Version: 1.0\nContent-Type: text/plain; charset=us-ascii\n\nHello " + subject + "\n");
}

// One queued append as the recording queue program saw it.
struct QueuedAppend {
  std::string folder, entryId, body, flags, folderEntryId, date;
  int appendFlags = -1;
};

// One local message as its folder lists it.
struct LocalMessage {
  std::string subject;
  LONG uid = -1;  // KTAGUID; -1 when missing
  LONG flags = 0;
  LONG icon = 0;
  std::string entryId;
};

class MessagesWorld : public store_test::StoreWorld {
 protected:
  void SetUp() override;
  void TearDown() override;

  IMsgStore* Inner() { return store->InnerStore(); }
  // A folder below the top of the local store; subscribed marks it mirrored on the server.
  ComPtr<IMAPIFolder> Folder(const std::string& name, const char* cls = "IPF.Note", bool subscribed = true);
  // A saved message of the folder; uid > 0 gives it that KTAGUID.
  IMessagePtr Message(IMAPIFolder* folder, const std::string& subject, LONG uid = 0, LONG flags = 0);
  static std::string Hex(IMAPIProp* object, ULONG tag = PR_ENTRYID);
  // The message of the local store as the file has it now (a handler saved it meanwhile).
  IMessagePtr Reopened(const std::string& entryIdHex);
  // The message as the client has it: through the store's face, in the provider's wrapper.
  ComPtr<IMessage> AsClient(const std::string& entryIdHex);
  static LONG Named(IMAPIProp* object, LPCWSTR name, LONG missing = -1);
  std::vector<LocalMessage> Contents(IMAPIFolder* folder);
  LocalMessage Find(IMAPIFolder* folder, const std::string& subject);
  // Hands the entries to the store's polling thread and waits until it has handled them all.
  void Deliver(const std::vector<store_test::OutputEntry>& entries);
  static store_test::OutputEntry Fetched(const std::string& folder, LONG uid, const std::string& body,
                                         const std::string& flags = "");
  // The same as the queue program reports it when it proved the text one of this store's
  // uploads ("latest <entry ID>", "earlier <entry ID>").
  static store_test::OutputEntry Own(store_test::OutputEntry fetched, const std::string& proven) {
    fetched.value = proven;
    return fetched;
  }
  std::vector<QueuedAppend> Appends();
  // The commands queued, without the queue logons of the threads.
  Lines Queued();

  store_test::InProcessLogon logon;
  CClientMsgStore* store = nullptr;
};

}  // namespace messages_test
