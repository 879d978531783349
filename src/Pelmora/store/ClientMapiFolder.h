// The folder wrapper: the IMAPIFolder object the client gets for every folder of the
// provider's store. The client's folder-level actions become work for the IMAP server here:
// a created folder is created and subscribed there, a deleted folder or message deleted, a
// read mark becomes an IMAP flag, a new display name an IMAP rename, a new folder class the
// folder-type annotation; a copied or moved folder takes its access rights along. The folder
// answers with values computed from the synchronisation state: its IMAP name, access rights
// from the IMAP rights, and " [Offline]" after the display name of an offline folder. The
// synchronisation engine (CClientMsgStore) makes and queues the commands; the folder decides
// when, in which order, and what the local store does around them.
#pragma once

#include <atomic>
#include <string>

#include "Pelmora/store/ClientMapiContainer.h"
#include "platform/com/comptr.h"

class CClientMsgStore;

class CClientMapiFolder final : public CClientMapiContainer {
 public:
  // How long GetFolderAcl waits for the queue program's answer before it gives up.
  static constexpr DWORD kAclWaitLimitMs = 10000;

  // Takes a reference on inner and one on the logon's store object.
  CClientMapiFolder(CClientLogon* logon, IMAPIFolder* inner);

  // IMAPIProp
  // IMAPSTORE_SAVE_UPLOAD: AppendAllMessages; IMAPSTORE_SAVE_OWNER_NAMES: the store labels
  // other users' folders; otherwise the base's without the private bits.
  HRESULT SaveChanges(ULONG ulFlags) override;
  // PR_ACCESS and PR_ACCESS_LEVEL computed, PR_IMAPSTORE_FOLDER_NAME answered, " [Offline]".
  HRESULT GetProps(LPSPropTagArray lpPropTagArray, ULONG ulFlags, ULONG* lpcValues,
                   LPSPropValue* lppPropArray) override;
  // PR_IMAPSTORE_ORIGINAL_NAME, K_SHOW_USER and K_USER_POSTFIX shown as PR_NULL.
  HRESULT GetPropList(ULONG ulFlags, LPSPropTagArray* lppPropTagArray) override;
  // Values validated first (PT_UNICODE but the wide name refused before anything is done),
  // then every value examined: a new class goes to the server once, a new name becomes an IMAP
  // rename when the parent's rights allow it (else E_ACCESSDENIED for the name in the problem
  // array). The name is written 8-bit where the ANSI code page holds it, else wide.
  HRESULT SetProps(ULONG cValues, LPSPropValue lpPropArray, LPSPropProblemArray* lppProblems) override;

  // IMAPIContainer
  HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags, ULONG* lpulObjType,
                    LPUNKNOWN* lppUnk) override;
  // The container's; the first failure is reported.
  HRESULT SetSearchCriteria(LPSRestriction lpRestriction, LPENTRYLIST lpContainerList, ULONG ulSearchFlags) override;

  // IMAPIFolder, message operations
  // Marked new and local-only until the server's UID arrives; wrapped (associated messages
  // as such). Nothing goes to the server before the message wrapper's SaveChanges. Refused
  // (MAPI_E_NO_ACCESS, in words) where the folder's rights allow no new items.
  HRESULT CreateMessage(LPCIID lpInterface, ULONG ulFlags, LPMESSAGE* lppMessage) override;
  // Through the support object's generic copy, so copies and moves reach the server as the
  // appends and deletions of the wrappers' own methods. A move out of a folder whose rights
  // allow no deletion, or a copy or move into one whose rights allow no new items, is refused
  // before anything is copied (MAPI_E_NO_ACCESS, in words).
  HRESULT CopyMessages(LPENTRYLIST lpMsgList, LPCIID lpInterface, LPVOID lpDestFolder, ULONG_PTR ulUIParam,
                       LPMAPIPROGRESS lpProgress, ULONG ulFlags) override;
  // Server deletions queued first (and the free/busy trigger of a calendar, whose failure is
  // not fatal), then the local deletion; IMAPSTORE_LOCAL_ONLY deletes locally only. Refused
  // (MAPI_E_NO_ACCESS, in words) where the folder's rights allow no deletion.
  HRESULT DeleteMessages(LPENTRYLIST lpMsgList, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress,
                         ULONG ulFlags) override;
  // IMAP flag changes queued, then the local change.
  HRESULT SetReadFlags(LPENTRYLIST lpMsgList, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress, ULONG ulFlags) override;
  HRESULT GetMessageStatus(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulFlags, ULONG* lpulMessageStatus) override;
  HRESULT SetMessageStatus(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulNewStatus, ULONG ulNewStatusMask,
                           ULONG* lpulOldStatus) override;
  HRESULT SaveContentsSort(LPSSortOrderSet lpSortCriteria, ULONG ulFlags) override;

  // IMAPIFolder, hierarchy operations
  // Local folder first, then the IMAP create and subscribe when the new folder is below a
  // synchronised folder or the IPM subtree; otherwise it is marked local-only.
  HRESULT CreateFolder(ULONG ulFolderType, LPTSTR lpszFolderName, LPTSTR lpszFolderComment, LPCIID lpInterface,
                       ULONG ulFlags, LPMAPIFOLDER* lppFolder) override;
  // Through the support object; the copy takes the source's access rights along, or loses its
  // IMAP state when the destination is not synchronised. MAPI_E_FOLDER_CYCLE into itself.
  HRESULT CopyFolder(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, LPVOID lpDestFolder,
                     LPTSTR lpszNewFolderName, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress,
                     ULONG ulFlags) override;
  // Depth first; every folder's server deletion queued just before its local deletion.
  HRESULT DeleteFolder(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress,
                       ULONG ulFlags) override;
  // Deletes the normal messages of the folder and its subfolders through this wrapper's own
  // DeleteMessages, keeping the subfolders; the first failure is reported.
  HRESULT EmptyFolder(ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress, ULONG ulFlags) override;

  // CClientMapiProp / CClientMapiContainer
  IMAPIProp* GetInnerObject() override { return inner_.get(); }
  IMAPIContainer* GetInnerContainer() override { return inner_.get(); }
  // Releases the wrapper's own references on the inner folder, then deletes the object.
  void OnFinalRelease() override;

  IMAPIFolder* Inner() const { return inner_.get(); }

  // Whether the inner folder carries K_IMAP_SUBSCRIBED other than -1 (under the logon lock).
  bool IsSubscribed();
  // PR_ACCESS from K_ACCESS, K_FOLDER_NOSELECT and the inner values; computed once per wrapper.
  LONG ComputeAccess();
  // Empty when PR_ACCESS holds every bit of access; else the words of refusal (a string naming
  // the folder).
  std::string RefusalWords(LONG access, unsigned refusal);
  // Whether PR_ACCESS holds every bit of access; if not, GetLastError tells MAPI_E_NO_ACCESS in
  // the words of refusal.
  bool AccessAllows(LONG access, unsigned refusal);
  // Creates the folder on the server when needed, then hands every message to the upload.
  // MAPI_W_PARTIAL_COMPLETION: some of it did not reach the queue program (told already).
  HRESULT AppendAllMessages(ULONG ulFlags);
  // The client's copy of the message flags after a SetReadFlags with these flags.
  HRESULT UpdatePrivateMessageFlags(IMessage* message, ULONG ulFlags);

  // Access rights on the server.
  // The folder's access-control list ("identifier CR LF rights CR LF" pairs); waits at most
  // kAclWaitLimitMs for the answer. False when the folder is not synchronised or the queue
  // program cannot answer.
  bool GetFolderAcl(std::string& acl);
  // Queues one SetACL per pair of acl.
  bool SetAcl(const std::string& acl);
  // The list through GetACLDirect.
  bool GetAccessRights(std::string& acl);
  // K_ACCESS of the subfolders, then of this folder, from user's rights.
  void UpdateAccessRights(const std::string& user);

  // Hierarchy helpers.
  // The ten tags of a folder's IMAP state, in MAPI memory (the caller frees it).
  LPSPropTagArray GetSyncStateTags();
  HRESULT ClearSyncState(bool wholeSubtree);
  HRESULT DeletePropsInSubtree(IMAPIFolder* innerFolder, const SPropTagArray* tags);
  HRESULT DeleteSubfolders(IMAPIFolder* innerFolder, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress, ULONG ulFlags);

 private:
  ~CClientMapiFolder() override;
  // For a synchronised folder whose server the queue program reaches now: its IMAP name.
  bool ReadyForServer(CClientLogon* logon, std::string& imapName);

  ComPtr<IMAPIFolder> inner_;
  ComPtr<CClientMsgStore> store_;
  std::atomic<LONG> access_{-1};
  std::atomic<LONG> accessLevel_{-1};
};
