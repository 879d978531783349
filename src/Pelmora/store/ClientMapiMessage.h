// The message wrapper: the IMessage object the client gets for every message of the
// provider's store, opened or created. A saved message is handed to the synchronisation
// engine (at once, or at the final release when the client keeps it open for writing);
// associated messages never are. Read-state changes go to the engine too and to the client's
// copy of the message flags. The parent folder's rights on the server govern what the client
// may change. Submitting prepares the message for the spooler, which then has it sent over
// SMTP (ISmtpSubmit). The client's flag copy and the IMAP UID do not appear in the property
// list.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "Pelmora/store/ClientMapiProp.h"
#include "Pelmora/store/PelmoraInterfaces.h"
#include "platform/com/comptr.h"

class CClientMsgStore;

class CClientMapiMessage final : public CMapiPropFace<IMessage>, public ISmtpSubmit {
 public:
  // Takes a reference on inner and one on the logon's store object.
  CClientMapiMessage(CClientLogon* logon, IMessage* inner);

  // IUnknown: the IMessage face for IMessage, IMAPIProp and IUnknown; IID_ISmtpSubmit the
  // sending face.
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override { return CClientMapiProp::AddRef(); }
  ULONG Release() override { return CClientMapiProp::Release(); }

  // IMAPIProp
  // After a failed SendBySmtp, for its result: why, in the SMTP server's words where it gave
  // some. Anything else is the inner message's answer.
  // The inner save's failure is returned and nothing handed on; with KEEP_OPEN_READWRITE the
  // hand-over waits for the final release.
  HRESULT SaveChanges(ULONG ulFlags) override;
  // PR_ACCESS and PR_ACCESS_LEVEL from the parent folder's rights.
  HRESULT GetProps(LPSPropTagArray lpPropTagArray, ULONG ulFlags, ULONG* lpcValues,
                   LPSPropValue* lppPropArray) override;
  HRESULT GetPropList(ULONG ulFlags, LPSPropTagArray* lppPropTagArray) override;
  // Refused with E_ACCESSDENIED where the folder's rights do not allow the change.
  HRESULT SetProps(ULONG cValues, LPSPropValue lpPropArray, LPSPropProblemArray* lppProblems) override;
  // Through the support object's DoCopyTo under the logon lock, then the subject.
  HRESULT CopyTo(ULONG ciidExclude, LPCIID rgiidExclude, LPSPropTagArray lpExcludeProps, ULONG_PTR ulUIParam,
                 LPMAPIPROGRESS lpProgress, LPCIID lpInterface, LPVOID lpDestObj, ULONG ulFlags,
                 LPSPropProblemArray* lppProblems) override;

  // IMessage: the inner message's attachments and recipients, unwrapped.
  HRESULT GetAttachmentTable(ULONG ulFlags, LPMAPITABLE* lppTable) override;
  HRESULT OpenAttach(ULONG ulAttachmentNum, LPCIID lpInterface, ULONG ulFlags, LPATTACH* lppAttach) override;
  HRESULT CreateAttach(LPCIID lpInterface, ULONG ulFlags, ULONG* lpulAttachmentNum, LPATTACH* lppAttach) override;
  HRESULT DeleteAttach(ULONG ulAttachmentNum, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress, ULONG ulFlags) override;
  HRESULT GetRecipientTable(ULONG ulFlags, LPMAPITABLE* lppTable) override;
  HRESULT ModifyRecipients(ULONG ulFlags, LPADRLIST lpMods) override;
  // Prepares the message for the spooler (a message already in the Outbox is submitted
  // again); a message without recipients or whose preparation failed reports the failure.
  HRESULT SubmitMessage(ULONG ulFlags) override;
  HRESULT SetReadFlag(ULONG ulFlags) override;

  // ISmtpSubmit: the recipients split by PR_SEND_RICH_INFO, each group exported and handed to
  // the queue program's SendSmtp. A refusal by the SMTP server is MAPI_E_LOGON_FAILED (the
  // login) or MAPI_E_NO_ACCESS (sender, recipient or message); MAPI_E_NETWORK_ERROR means that
  // no usable connection to the server could be had. GetLastError then tells why.
  HRESULT SendBySmtp() override;

  // CClientMapiProp
  IMAPIProp* GetInnerObject() override { return inner_.get(); }
  // A save kept pending is handed over; the wrapper's own references on the inner message go.
  void OnFinalRelease() override;

  IMessage* Inner() const { return inner_.get(); }

  // The parent folder's access bits 0x1, 0x2 and 0x4; -1 while they cannot be found.
  LONG GetFolderAccess();
  // The parent's K_ACCESS (-1: it has none), from the folder that made the message: every
  // change of a new message asks, and the folder need not be opened again for it.
  void TakeFolderAccess(LONG access);
  // The parent folder's display name (ANSI), as the local store holds it; empty when unknown.
  std::string ParentName();
  // Recipient and spooler preparation of SubmitMessage.
  HRESULT PrepareRecipsForSubmission();
  // Submits a message of the Outbox again; one whose send was cut short stays as it is.
  HRESULT ResubmitMessage(ULONG ulFlags);

 private:
  ~CClientMapiMessage() override;
  // Whether the inner message has MSGFLAG_ASSOCIATED (a failed read counts as not).
  bool IsAssociated();
  // Whether the local store still holds the message (it may have been deleted meanwhile).
  bool StillInStore();
  // The work of SendBySmtp; why says what went wrong where there are words for it.
  HRESULT Send(std::string& why);
  // The work of SubmitMessage; byPerson: a send of it cut short goes again.
  HRESULT Submit(ULONG ulFlags, bool byPerson);

  ComPtr<IMessage> inner_;
  ComPtr<CClientMsgStore> store_;
  std::atomic<LONG> folderAccess_{-1};  // the parent's K_ACCESS, all bits
  std::atomic<bool> folderAccessRead_{false};  // folderAccess_ is the folder's, even -1
  std::atomic<bool> savePending_{false};
};
