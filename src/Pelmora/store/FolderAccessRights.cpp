// Access-control lists of folders on the server, and a folder's access bits from the user's
// rights on it.
#include <vector>

#include "MapiWrapper/MapiPtrs.h"
#include "Pelmora/base/StoreProps.h"
#include "Pelmora/store/ClientLogon.h"
#include "Pelmora/store/ClientMapiFolder.h"
#include "Pelmora/store/ClientMsgStore.h"
#include "Pelmora/store/WrapperSupport.h"
#include "platform/com/bstr.h"
#include "platform/com/taskmem.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"
#include "platform/win/sync.h"

namespace {

// The tokens of an ACL text: identifiers and rights, each ended by CR, LF or both.
std::vector<std::string> AclTokens(const std::string& text) {
  std::vector<std::string> tokens;
  std::size_t pos = 0;
  // Each pass takes the text up to the next CR or LF, and an empty stretch adds no token. So
  // "alice\r\nlr\r\n" gives the two tokens alice and lr, because the gap between CR and LF is
  // skipped.
  while (pos < text.size()) {
    std::size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    if (end > pos) tokens.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return tokens;
}

// Whether the queue program can reach the server for this store now.
bool ServerReachable(CClientLogon* logon) {
  ComPtr<IQueueApp> app = logon->GetQueueApp();
  if (!app) return false;
  Bstr storeId = Bstr::FromAnsi(logon->StoreId());
  // Both connection tests must pass, in this order. The first failed call or non-zero result ends
  // the check with false.
  for (DXConnTest test : {DX_TEST_TRY_ONLINE, DX_TEST_ONLINE}) {
    QueueImapError result = E_IMAP_NO_ERROR;
    Bstr message;
    if (FAILED(app->Test(test, storeId, nullptr, nullptr, 0, &result, message.Out())) || result != E_IMAP_NO_ERROR)
      return false;
  }
  return true;
}

}  // namespace

// Writes the folder's server name into imapName only when there is a logon, a store and a
// subscription, and the server passes the connection tests. On false, imapName is left as it was.
bool CClientMapiFolder::ReadyForServer(CClientLogon* logon, std::string& imapName) {
  if (!logon || !store_ || !IsSubscribed() || !ServerReachable(logon)) return false;
  imapName = store_->SyncEngine().GetImapFolderName(inner_.get());
  return true;
}

// Queues a GetACL request and then polls the output queue under the returned token. It stops at
// the ACL answer, an error, a failed pop or the time limit. Only the ACL answer gives true, with
// its text in acl.
bool CClientMapiFolder::GetFolderAcl(std::string& acl) {
  acl.clear();
  CClientLogon* logon = Logon();
  std::string name;
  try {
    if (!ReadyForServer(logon, name)) return false;
    int token = 0;
    if (FAILED(logon->WithQueue([&](IIMAPQueue* queue) { return queue->GetACL(name.c_str(), "", &token); })))
      return false;
    // The answer comes through the output queue; a client thread never waits on it for ever.
    ULONGLONG deadline = GetTickCount64() + kAclWaitLimitMs;
    // The sleep comes before each pop, so the queue is first read 100 ms after the request.
    while (GetTickCount64() < deadline) {
      Sleep(100);
      QueueOutCommand command = DX_OUT_NOTHING;
      char* entryId = nullptr;
      char* folder = nullptr;
      char* misc = nullptr;
      char* body = nullptr;
      char* text = nullptr;
      int uid = 0;
      HRESULT hr = logon->WithQueue([&](IIMAPQueue* queue) {
        return queue->Pop(token, &command, &entryId, &folder, &uid, &misc, &body, &text);
      });
      // The holders take every string Pop handed out, so each exit below releases them.
      CoTaskMemPtr<char> holdEntryId(entryId), holdFolder(folder), holdMisc(misc), holdBody(body), holdText(text);
      if (FAILED(hr)) return false;
      if (command == DX_OUT_ACLS) {
        // A null text counts as an empty ACL, and that is still a success.
        acl = text ? text : "";
        return true;
      }
      // Any other command, DX_OUT_NOTHING included, lets the loop wait again.
      if (command == DX_OUT_ERROR) return false;
    }
  } catch (...) {
    TraceCaught("GetFolderAcl");
  }
  return false;
}

bool CClientMapiFolder::SetAcl(const std::string& acl) {
  CClientLogon* logon = Logon();
  if (!logon || !store_ || !IsSubscribed()) return false;
  try {
    std::string name = store_->SyncEngine().GetImapFolderName(inner_.get());
    std::string entryIdHex = wrapper_support::HexEntryIDOf(static_cast<IMAPIFolder*>(this));
    std::vector<std::string> tokens = AclTokens(acl);
    // Tokens pair up as identifier then rights. "bob\r\nlrs\r\ncarol" gives (bob, lrs) and (carol,
    // ""), since no token follows carol. Pairs already sent stay set when a later one fails.
    for (std::size_t i = 0; i < tokens.size(); i += 2) {
      const std::string& identifier = tokens[i];
      std::string rights = i + 1 < tokens.size() ? tokens[i + 1] : std::string();
      HRESULT hr = logon->WithQueue([&](IIMAPQueue* queue) {
        return queue->SetACL(name.c_str(), identifier.c_str(), rights.c_str(), VARIANT_FALSE, entryIdHex.c_str());
      });
      if (FAILED(hr)) return false;
    }
    return true;
  } catch (...) {
    return false;
  }
}

// Reads the ACL in one direct call instead of going through the output queue. A failed call or the
// answer text error gives false; any other text, empty included, is a success.
bool CClientMapiFolder::GetAccessRights(std::string& acl) {
  acl.clear();
  CClientLogon* logon = Logon();
  std::string name;
  try {
    if (!ReadyForServer(logon, name)) return false;
    char* text = nullptr;
    HRESULT hr = logon->WithQueue([&](IIMAPQueue* queue) { return queue->GetACLDirect(name.c_str(), &text); });
    CoTaskMemPtr<char> hold(text);
    if (FAILED(hr)) return false;
    std::string answer = text ? text : "";
    if (answer == "error") return false;
    acl = answer;
    return true;
  } catch (...) {
    return false;
  }
}

// Updates every subfolder first, then sets this folder's K_ACCESS from the rights the ACL gives
// user. An empty ACL sets it to 0, and a user absent from the ACL leaves it unchanged.
void CClientMapiFolder::UpdateAccessRights(const std::string& user) {
  try {
    // Subfolders first, so a parent is never updated before its children.
    ComPtr<IMAPITable> table;
    if (SUCCEEDED(GetHierarchyTable(0, table.Out())) && store_) {
      LPSRowSet rows = nullptr;
      if (SUCCEEDED(wrapper_support::EntryIdRows(table.get(), &rows))) {
        std::unique_ptr<SRowSet, void (*)(LPSRowSet)> hold(rows, FreeProws);
        for (ULONG r = 0; r < rows->cRows; ++r) {
          const SPropValue& id = rows->aRow[r].lpProps[0];
          if (id.ulPropTag != PR_ENTRYID) continue;
          ULONG type = 0;
          ComPtr<IUnknown> opened;
          if (FAILED(store_->StoreFace()->OpenEntry(id.Value.bin.cb, reinterpret_cast<LPENTRYID>(id.Value.bin.lpb),
                                                    nullptr, MAPI_BEST_ACCESS, &type, opened.Out())) ||
              !opened || type != MAPI_FOLDER)
            continue;
          // Only children that are this wrapper class recurse; other folder objects are skipped
          // together with their subtrees.
          if (auto* child = dynamic_cast<CClientMapiFolder*>(static_cast<IMAPIFolder*>(opened.get())))
            child->UpdateAccessRights(user);
        }
      }
    }
    table.Reset();

    // An unsubscribed folder has still had its children updated above, but gets no rights of its
    // own.
    if (!IsSubscribed()) return;
    std::string acl;
    if (!GetAccessRights(acl)) return;
    IMAPIFolderPtr self(static_cast<IMAPIFolder*>(this));
    if (acl.empty()) {
      self.SetNamedProp(K_ACCESS, PT_LONG, 0);
      return;
    }
    std::vector<std::string> tokens = AclTokens(acl);
    // The token after the first token equal to user is taken as the rights. With tokens alice, lr,
    // bob, lrswi and user bob, lrswi is converted. An empty rights token stops the scan without
    // setting anything.
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
      if (tokens[i] != user) continue;
      if (!tokens[i + 1].empty()) self.SetNamedProp(K_ACCESS, PT_LONG, ImapRightsToAccess(tokens[i + 1].c_str()));
      break;
    }
  } catch (...) {
    TraceCaught("UpdateAccessRights");
  }
}
