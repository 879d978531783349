/*
 * The message wrapper is the IMessage object the client gets for a message of the store: it passes
 * attachment and recipient calls through to the inner message and turns saves, read marks and
 * submissions into work for the synchronisation engine. A save reaches the server through
 * AppendMessage right away, or at the wrapper's last release when the client saved with
 * KEEP_OPEN_READWRITE; savePending_ carries that between SaveChanges and OnFinalRelease. Rights
 * come from the parent folder's K_ACCESS, read once into folderAccess_ and used by GetProps and
 * SetProps. Submission marks the message, gives every recipient to the spooler and saves the inner
 * message directly, so no append follows.
 */
#include "Pelmora/store/ClientMapiMessage.h"

#include <atomic>
#include <memory>
#include <optional>

#include "MapiWrapper/MapiAllocators.h"
#include "MapiWrapper/MapiException.h"
#include "MapiWrapper/MapiPtrs.h"
#include "Pelmora/base/StoreProps.h"
#include "Pelmora/base/Trace.h"
#include "Pelmora/res/PelmoraStrings.h"
#include "Pelmora/store/ClientLogon.h"
#include "Pelmora/store/ClientMsgStore.h"
#include "Pelmora/store/SendingMarks.h"
#include "Pelmora/store/WrapperSupport.h"
#include "Pelmora/conversion/ItemProps.h"
#include "platform/mapi/mapiguid.h"
#include "platform/mapi/mapispi.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"
#include "platform/win/codepage.h"
#include "platform/win/time.h"

using wrapper_support::LogonLock;
using wrapper_support::Guard;
using wrapper_support::MapiFree;

namespace wrapper_support {

// Reads CLEAR_READ_FLAG first: without it the read bit is set, so flags of 0 mark the message
// read. Each pending bit is cleared before it is set, so a flag word holding both the clear and
// the set bit leaves it set. Example: value READ|RN_PENDING with CLEAR_READ_FLAG|CLEAR_RN_PENDING
// gives 0.
LONG ApplyReadFlags(LONG value, ULONG flags) {
  if (flags & CLEAR_READ_FLAG) {
    value &= ~static_cast<LONG>(MSGFLAG_READ);
  } else {
    value |= MSGFLAG_READ;
  }
  if (flags & CLEAR_NRN_PENDING) value &= ~static_cast<LONG>(MSGFLAG_NRN_PENDING);
  if (flags & MSGFLAG_NRN_PENDING) value |= MSGFLAG_NRN_PENDING;
  if (flags & CLEAR_RN_PENDING) value &= ~static_cast<LONG>(MSGFLAG_RN_PENDING);
  if (flags & MSGFLAG_RN_PENDING) value |= MSGFLAG_RN_PENDING;
  return value;
}

}  // namespace wrapper_support

using wrapper_support::ApplyReadFlags;

namespace {

// The spooler learns once per process that a message is ready to send.
std::atomic<bool> g_spoolerNotified{false};

// Both rights are needed: only then does PR_ACCESS_LEVEL read MAPI_MODIFY, and only then does
// SetProps skip its checks.
constexpr LONG kFullWrite = MAPI_ACCESS_MODIFY | MAPI_ACCESS_DELETE;

}  // namespace

// Without a logon store_ stays null, and every step that needs the store is then skipped or fails.
CClientMapiMessage::CClientMapiMessage(CClientLogon* logon, IMessage* inner)
    : inner_(inner), store_(logon ? logon->Store() : nullptr) {
  SetLogon(logon);
}

CClientMapiMessage::~CClientMapiMessage() = default;

// ISmtpSubmit is answered by this same object, with a reference taken as COM requires; every other
// interface goes to the base.
HRESULT CClientMapiMessage::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (IsEqualGUID(riid, IID_ISmtpSubmit)) {
    *ppv = static_cast<ISmtpSubmit*>(this);
    AddRef();
    return S_OK;
  }
  return CMapiPropFace<IMessage>::QueryInterface(riid, ppv);
}

// False on any failure, including a value whose tag is not PR_MESSAGE_FLAGS (an error value), so
// an unreadable message counts as normal.
bool CClientMapiMessage::IsAssociated() {
  LPSPropValue value = nullptr;
  if (!inner_ || FAILED(HrGetOneProp(inner_.get(), PR_MESSAGE_FLAGS, &value)) || !value) return false;
  std::unique_ptr<SPropValue, MapiFree> hold(value);
  return value->ulPropTag == PR_MESSAGE_FLAGS && (value->Value.l & MSGFLAG_ASSOCIATED);
}

// Reopening the message by its entry ID in the inner store is the test: success means it is still
// there, and the opened object is released at once.
bool CClientMapiMessage::StillInStore() {
  LPSPropValue id = nullptr;
  if (!inner_ || !store_ || !store_->InnerStore() || FAILED(HrGetOneProp(inner_.get(), PR_ENTRYID, &id)) || !id)
    return false;
  std::unique_ptr<SPropValue, MapiFree> hold(id);
  if (id->ulPropTag != PR_ENTRYID) return false;
  ULONG type = 0;
  ComPtr<IUnknown> found;
  return SUCCEEDED(store_->InnerStore()->OpenEntry(id->Value.bin.cb, reinterpret_cast<LPENTRYID>(id->Value.bin.lpb),
                                                   nullptr, 0, &type, found.Out()));
}

// exchange clears savePending_ as it reads it, so the hand-over happens at most once; exceptions
// are caught so that the object is still deleted.
void CClientMapiMessage::OnFinalRelease() {
  try {
    // A message the client deleted while it still held it must not come back on the server.
    if (savePending_.exchange(false) && !IsAssociated() && store_ && StillInStore())
      store_->SyncEngine().AppendMessage(inner_.get());
  } catch (...) {
    TraceCaught("CClientMapiMessage: handing on a save at the last release");
  }
  // Only the wrapper's own reference: other holders of the local message keep theirs.
  inner_.Reset();
  delete this;
}

// IMAPSTORE_LOCAL_ONLY is removed before the inner save. PrepareSave runs before the inner save
// and SaveDone after it, told whether it succeeded; both run only when the message may go to the
// server and PrepareSave agreed.
HRESULT CClientMapiMessage::SaveChanges(ULONG ulFlags) {
  HRESULT hr = E_FAIL;
  try {
    bool localOnly = (ulFlags & IMAPSTORE_LOCAL_ONLY) != 0;
    // The way to the server is recorded in the save itself: a process that ends before the
    // hand-over leaves the message marked, and the next logon hands it on.
    const bool goesOut = !localOnly && !IsAssociated() && store_;
    CSyncEngine::SaveFolder folder;
    const bool counted = goesOut && store_->SyncEngine().PrepareSave(inner_.get(), &folder);
    hr = inner_->SaveChanges(ulFlags & ~IMAPSTORE_LOCAL_ONLY);
    if (counted) store_->SyncEngine().SaveDone(inner_.get(), counted, SUCCEEDED(hr));
    if (FAILED(hr)) {
      TraceHr("CClientMapiMessage::SaveChanges", hr);
      return hr;  // nothing unsaved is handed on
    }
    // Every save not marked local-only is noted, associated messages included.
    if (!localOnly && store_) store_->SyncEngine().NoteSavedCopy(inner_.get());
    // A save that keeps the message open only sets savePending_, and OnFinalRelease appends later;
    // otherwise the append happens now with the folder PrepareSave filled in, and savePending_ is
    // cleared so the last release does not append a second time.
    if (ulFlags & KEEP_OPEN_READWRITE) {
      // The client goes on writing: the hand-over waits for its last release. A save of the
      // local store only marks nothing, or the server's own message would go back to it.
      if (!localOnly) savePending_ = true;
    } else if (goesOut) {
      store_->SyncEngine().AppendMessage(inner_.get(), false, &folder);
      savePending_ = false;
    }
  } catch (...) {
    // A failure already in hr is kept; a success turns into E_FAIL.
    if (SUCCEEDED(hr)) hr = E_FAIL;
  }
  return hr;
}

// Opens the parent folder through the store's face and reads its K_ACCESS, -1 when missing. Once
// TakeFolderAccess has run the folder is not read again, even for -1; a failed open leaves it
// unread, so the next call tries again.
LONG CClientMapiMessage::GetFolderAccess() {
  try {
    if (!folderAccessRead_.load() && store_) {
      LPSPropValue parent = nullptr;
      if (SUCCEEDED(HrGetOneProp(static_cast<IMessage*>(this), PR_PARENT_ENTRYID, &parent)) && parent) {
        std::unique_ptr<SPropValue, MapiFree> hold(parent);
        ULONG type = 0;
        ComPtr<IUnknown> folder;
        if (PROP_TYPE(parent->ulPropTag) == PT_BINARY &&
            SUCCEEDED(store_->StoreFace()->OpenEntry(parent->Value.bin.cb,
                                                     reinterpret_cast<LPENTRYID>(parent->Value.bin.lpb), nullptr, 0,
                                                     &type, folder.Out())) &&
            folder && type == MAPI_FOLDER) {
          TakeFolderAccess(LongOr(static_cast<IMAPIFolder*>(folder.get()), NamedTag(K_ACCESS, PT_LONG), -1));
        }
      }
    }
  } catch (...) {
    TraceCaught("CClientMapiMessage::GetFolderAccess");
  }
  // Unknown stays -1; otherwise only modify, read and delete are given out. Example:
  // MODIFY|READ|CREATE_CONTENTS gives MODIFY|READ.
  LONG cache = folderAccess_.load();
  if (cache < 0) return -1;
  return cache & (MAPI_ACCESS_MODIFY | MAPI_ACCESS_READ | MAPI_ACCESS_DELETE);
}

// The parent's display name converted from UTF-8 to ANSI, for the words of refusal; empty on any
// failure.
std::string CClientMapiMessage::ParentName() {
  try {
    CMapiBuffer parent;
    ULONG type = 0;
    ComPtr<IUnknown> folder;
    if (store_ && SUCCEEDED(HrGetOneProp(inner_.get(), PR_PARENT_ENTRYID, parent.OutProp())) &&
        PROP_TYPE(parent->ulPropTag) == PT_BINARY &&
        SUCCEEDED(store_->InnerStore()->OpenEntry(parent->Value.bin.cb,
                                                  reinterpret_cast<LPENTRYID>(parent->Value.bin.lpb), nullptr, 0,
                                                  &type, folder.Out())) &&
        folder && type == MAPI_FOLDER)
      return Utf8ToAnsi(IMAPIFolderPtr(static_cast<IMAPIFolder*>(folder.get())).GetTextUtf8NoThrow(PR_DISPLAY_NAME));
  } catch (...) {
    TraceCaught("CClientMapiMessage::ParentName");
  }
  return {};
}

void CClientMapiMessage::TakeFolderAccess(LONG access) {
  folderAccess_ = access;
  folderAccessRead_ = true;
}

// Only values with exactly PR_ACCESS or PR_ACCESS_LEVEL are replaced, and only when the rights are
// known; error values keep their error. Example: rights READ|MODIFY without DELETE give
// PR_ACCESS_LEVEL 0.
HRESULT CClientMapiMessage::GetProps(LPSPropTagArray lpPropTagArray, ULONG ulFlags, ULONG* lpcValues,
                                     LPSPropValue* lppPropArray) {
  HRESULT hr = CClientMapiProp::GetProps(lpPropTagArray, ulFlags, lpcValues, lppPropArray);
  if (FAILED(hr) || !*lppPropArray) return hr;
  LPSPropValue values = *lppPropArray;
  for (ULONG i = 0; i < *lpcValues; ++i) {
    if (values[i].ulPropTag == PR_ACCESS) {
      LONG access = GetFolderAccess();
      if (access >= 0) values[i].Value.l = access;
    } else if (values[i].ulPropTag == PR_ACCESS_LEVEL) {
      LONG access = GetFolderAccess();
      if (access >= 0) values[i].Value.l = (access & kFullWrite) == kFullWrite ? MAPI_MODIFY : 0;
    }
  }
  return hr;
}

// The refusal is checked against the unmasked cache, which still holds CREATE_CONTENTS. A UID
// above zero overrides the no-new refusal. Example: READ|CREATE_CONTENTS with no UID lets the
// values through; the same rights with UID 57 give MAPI_E_NO_ACCESS naming the quoted folder.
HRESULT CClientMapiMessage::SetProps(ULONG cValues, LPSPropValue lpPropArray, LPSPropProblemArray* lppProblems) {
  if (lppProblems) *lppProblems = nullptr;
  try {
    LONG access = GetFolderAccess();
    if (access >= 0 && (access & kFullWrite) != kFullWrite) {
      // Without full write rights a new message may still be filled (insert right, no UID
      // yet), but one that came from the server stays as it is.
      unsigned refusal = 0;
      if (!(folderAccess_.load() & MAPI_ACCESS_CREATE_CONTENTS))
        refusal = IDS_RIGHTS_NO_NEW;
      if (LongOr(inner_.get(), NamedTag(KTAGUID, PT_LONG), -1) > 0) refusal = IDS_RIGHTS_NO_CHANGE;
      if (refusal != 0) {
        NoteFailureWords(MAPI_E_NO_ACCESS, PelmoraFormat(refusal, {"\"" + ParentName() + "\""}));
        return MAPI_E_NO_ACCESS;
      }
    }
  } catch (...) {
    return E_FAIL;
  }
  return CClientMapiProp::SetProps(cValues, lpPropArray, lppProblems);
}

// The private flag copy is shown as PR_MESSAGE_FLAGS, and the engine's state tags become PR_NULL
// in place, so the array keeps its length.
HRESULT CClientMapiMessage::GetPropList(ULONG ulFlags, LPSPropTagArray* lppPropTagArray) {
  HRESULT hr = E_FAIL;
  try {
    ULONG uidTag = NamedTag(KTAGUID, PT_LONG);
    hr = CClientMapiProp::GetPropList(ulFlags, lppPropTagArray);
    if (FAILED(hr) || !*lppPropTagArray) return hr;
    SPropTagArray* tags = *lppPropTagArray;
    for (ULONG i = 0; i < tags->cValues; ++i) {
      if (tags->aulPropTag[i] == PR_IMAPSTORE_MESSAGE_FLAGS) {
        tags->aulPropTag[i] = PR_MESSAGE_FLAGS;
      } else if (tags->aulPropTag[i] == uidTag || tags->aulPropTag[i] == PR_IMAPSTORE_UPLOAD_STATE ||
                 tags->aulPropTag[i] == PR_IMAPSTORE_UPLOAD_SAVES || tags->aulPropTag[i] == PR_IMAPSTORE_OLD_UIDS ||
                 tags->aulPropTag[i] == PR_IMAPSTORE_MOVED_FROM ||
                 tags->aulPropTag[i] == PR_IMAPSTORE_SMTP_HANDED || tags->aulPropTag[i] == PR_IMAPSTORE_SMTP_SENDING ||
                 tags->aulPropTag[i] == PR_IMAPSTORE_SMTP_SENDING_TIME) {
        // The synchronisation's own state of the message: a copy of it is a new message.
        tags->aulPropTag[i] = PR_NULL;
      }
    }
  } catch (...) {
    if (SUCCEEDED(hr)) hr = E_FAIL;
  }
  return hr;
}

// The logon lock is held for the whole copy. The self and dest references keep both objects alive
// until it ends. The inner message is the source, so the copy reads the local message directly.
// Only the copy's result is returned; a failure while writing the subject is only traced.
HRESULT CClientMapiMessage::CopyTo(ULONG ciidExclude, LPCIID rgiidExclude, LPSPropTagArray lpExcludeProps,
                                   ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress, LPCIID lpInterface,
                                   LPVOID lpDestObj, ULONG ulFlags, LPSPropProblemArray* lppProblems) {
  HRESULT hr = S_OK;
  try {
    LogonLock lock(Logon());
    ComPtr<IMessage> self(static_cast<IMessage*>(this));
    IMAPISupport* support = store_ ? store_->Support() : nullptr;
    if (!support || !lpDestObj) return MAPI_E_INVALID_PARAMETER;
    ComPtr<IUnknown> dest(static_cast<IUnknown*>(lpDestObj));
    hr = support->DoCopyTo(lpInterface, inner_.get(), ciidExclude, rgiidExclude, lpExcludeProps, ulUIParam, lpProgress,
                           lpInterface, lpDestObj, ulFlags, lppProblems);
    // Wide, so that a subject outside the ANSI code page arrives whole.
    CMapiBuffer subject = ReadItemProp(static_cast<IMessage*>(this), PR_SUBJECT_W);
    ComPtr<IMAPIProp> destProps;
    if (subject.type() == PT_UNICODE && SUCCEEDED(dest->QueryInterface(IID_IMAPIProp, destProps.OutVoid())))
      HrSetOneProp(destProps.get(), subject.prop());
  } catch (...) {
    TraceCaught("CClientMapiMessage::CopyTo: copying the wide subject");
  }
  TraceHr("CClientMapiMessage::CopyTo", hr);
  return hr;
}

// Passed to the inner message unchanged inside Guard, as are the other attachment and recipient
// calls below.
HRESULT CClientMapiMessage::GetAttachmentTable(ULONG ulFlags, LPMAPITABLE* lppTable) {
  return Guard([&] { return inner_->GetAttachmentTable(ulFlags, lppTable); });
}

HRESULT CClientMapiMessage::OpenAttach(ULONG ulAttachmentNum, LPCIID lpInterface, ULONG ulFlags, LPATTACH* lppAttach) {
  return Guard([&] { return inner_->OpenAttach(ulAttachmentNum, lpInterface, ulFlags, lppAttach); });
}

HRESULT CClientMapiMessage::CreateAttach(LPCIID lpInterface, ULONG ulFlags, ULONG* lpulAttachmentNum,
                                         LPATTACH* lppAttach) {
  return Guard([&] { return inner_->CreateAttach(lpInterface, ulFlags, lpulAttachmentNum, lppAttach); });
}

HRESULT CClientMapiMessage::DeleteAttach(ULONG ulAttachmentNum, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress,
                                         ULONG ulFlags) {
  return Guard([&] { return inner_->DeleteAttach(ulAttachmentNum, ulUIParam, lpProgress, ulFlags); });
}

HRESULT CClientMapiMessage::GetRecipientTable(ULONG ulFlags, LPMAPITABLE* lppTable) {
  return Guard([&] { return inner_->GetRecipientTable(ulFlags, lppTable); });
}

HRESULT CClientMapiMessage::ModifyRecipients(ULONG ulFlags, LPADRLIST lpMods) {
  return Guard([&] { return inner_->ModifyRecipients(ulFlags, lpMods); });
}

// The inner message is marked first, without IMAPSTORE_LOCAL_ONLY. The \Seen change is queued
// unless the call is local-only or the message associated. The private flag copy is written and
// saved only when ApplyReadFlags changes it, with KEEP_OPEN_READWRITE so the client's message
// stays open.
HRESULT CClientMapiMessage::SetReadFlag(ULONG ulFlags) {
  HRESULT hr = E_FAIL;
  try {
    hr = inner_->SetReadFlag(ulFlags & ~IMAPSTORE_LOCAL_ONLY);
    if (!(ulFlags & IMAPSTORE_LOCAL_ONLY) && !IsAssociated() && store_)
      store_->SyncEngine().SetReadFlags(inner_.get(), "\\Seen", !(ulFlags & CLEAR_READ_FLAG));
    LPSPropValue copy = nullptr;
    hr = HrGetOneProp(inner_.get(), PR_IMAPSTORE_MESSAGE_FLAGS, &copy);
    if (SUCCEEDED(hr) && copy) {
      std::unique_ptr<SPropValue, MapiFree> hold(copy);
      LONG updated = ApplyReadFlags(copy->Value.l, ulFlags);
      if (updated != copy->Value.l) {
        copy->Value.l = updated;
        hr = HrSetOneProp(inner_.get(), copy);
        if (SUCCEEDED(hr)) hr = inner_->SaveChanges(KEEP_OPEN_READWRITE);
      }
    }
  } catch (...) {
    if (SUCCEEDED(hr)) hr = E_FAIL;
  }
  return hr;
}

// A resubmission is not the person's own send, so a send cut short is left as it is.
HRESULT CClientMapiMessage::ResubmitMessage(ULONG ulFlags) { return Submit(ulFlags, false); }

HRESULT CClientMapiMessage::SubmitMessage(ULONG ulFlags) { return Submit(ulFlags, true); }

// Marks the message as submitted, prepares its recipients, sets the submit time and Sent Items
// target, removes its ties to a server copy and saves it. Any exception ends in a failure code.
HRESULT CClientMapiMessage::Submit(ULONG /*ulFlags*/, bool byPerson) {
  HRESULT hr = S_OK;
  try {
    // A send cut short goes again only when the person says so: the recipients it was going to
    // get it once more, those the server took before do not.
    if (std::optional<SendingMark> sending = ReadSendingMark(inner_.get()); sending && byPerson) {
      // MAPI_E_BUSY while the sender still works on the message. Otherwise the group's bits leave
      // PR_IMAPSTORE_SMTP_HANDED: handed 0110 with group 0010 gives 0100.
      if (sending->SenderRuns()) return MAPI_E_BUSY;
      IMessagePtr inner(inner_.get());
      inner.SetLongProp(PR_IMAPSTORE_SMTP_HANDED, inner.GetLongPropNoThrow(PR_IMAPSTORE_SMTP_HANDED) & ~sending->group);
      ClearSendingMark(inner_.get());
    }
    if (!store_) return E_UNEXPECTED;
    ComPtr<IMsgStore> storeHold(store_->StoreFace());
    IMessagePtr self(static_cast<IMessage*>(this));

    LONG flags = self.GetLongProp(PR_MESSAGE_FLAGS);
    LONG submitFlags = 0;
    bool hadSubmitFlags = self.TryGetLongProp(PR_SUBMIT_FLAGS, submitFlags);
    // For a first submission MSGFLAG_UNSENT goes and READ and SUBMIT are set, written to both
    // PR_MESSAGE_FLAGS and the private copy; SUBMITFLAG_PREPROCESS is added to any existing submit
    // flags.
    if (flags & MSGFLAG_SUBMIT) {
      // Submitted before (still in the Outbox): it goes to the spooler again as it is.
      if (hadSubmitFlags) self.SetLongProp(PR_SUBMIT_FLAGS, submitFlags & ~static_cast<LONG>(SUBMITFLAG_PREPROCESS));
    } else {
      self.SetLongProp(PR_SUBMIT_FLAGS, (hadSubmitFlags ? submitFlags : 0) | SUBMITFLAG_PREPROCESS);
      LONG submitted = (flags & ~static_cast<LONG>(MSGFLAG_UNSENT)) | MSGFLAG_READ | MSGFLAG_SUBMIT;
      self.HrSetProp(PR_MESSAGE_FLAGS, submitted);
      self.SetLongProp(PR_IMAPSTORE_MESSAGE_FLAGS, submitted);
    }

    hr = PrepareRecipsForSubmission();
    if (FAILED(hr)) {
      // Not submitted: the message keeps the flags it had, so nothing is left half done.
      if (!(flags & MSGFLAG_SUBMIT)) self.HrSetProp(PR_MESSAGE_FLAGS, flags);  // the copy follows
      // Submit flags that were absent before are deleted rather than written as zero.
      if (hadSubmitFlags) {
        self.HrSetProp(PR_SUBMIT_FLAGS, submitFlags);
      } else {
        self.DeleteProp(PR_SUBMIT_FLAGS);
      }
      return hr;
    }

    // The submit time is the current UTC time, written through this wrapper.
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    SPropValue submitTime{};
    submitTime.ulPropTag = PR_CLIENT_SUBMIT_TIME;
    submitTime.Value.ft = now;
    HrSetOneProp(static_cast<IMessage*>(this), &submitTime);
    self.SetLongProp(PR_SPOOLER_STATUS, 0);

    // A missing or error-typed sent-mail target is taken from the store's PR_IPM_SENTMAIL_ENTRYID;
    // its buffer is reused under the message's tag.
    LPSPropValue sentMail = nullptr;
    if (FAILED(HrGetOneProp(static_cast<IMessage*>(this), PR_SENTMAIL_ENTRYID, &sentMail)) || !sentMail ||
        PROP_TYPE(sentMail->ulPropTag) == PT_ERROR) {
      LPSPropValue storeSent = nullptr;
      if (SUCCEEDED(HrGetOneProp(store_->StoreFace(), PR_IPM_SENTMAIL_ENTRYID, &storeSent)) && storeSent) {
        std::unique_ptr<SPropValue, MapiFree> hold(storeSent);
        storeSent->ulPropTag = PR_SENTMAIL_ENTRYID;
        HrSetOneProp(static_cast<IMessage*>(this), storeSent);
      }
    }
    // Freed whether it held a value or an error.
    if (sentMail) g_mapiAllocators.freeBuffer(sentMail);

    try {
      // What ties the message to a server copy goes: the sent message is a new one.
      SizedSPropTagArray(2, hidden);
      hidden.cValues = 2;
      hidden.aulPropTag[0] = NamedTag(KTAGUID, PT_LONG);
      hidden.aulPropTag[1] = PR_IMAPSTORE_NOT_ON_SERVER;
      DeleteProps(reinterpret_cast<LPSPropTagArray>(&hidden), nullptr);
    } catch (...) {
      TraceCaught("CClientMapiMessage::SubmitMessage: untying the message from its server copy");
    }

    // Saved directly, so that no append to the server follows.
    hr = inner_->SaveChanges(KEEP_OPEN_READONLY);
    // A failed save returns at once: the submission is not handed on.
    if (FAILED(hr)) return hr;

    // Only for a client whose major version is 9 is the saved message's entry ID passed to
    // SubmitToSpoolerContextStore.
    if (store_->ClientMajorVersion() == 9) {
      CMapiBinary entryId = self.GetBinaryProp(PR_ENTRYID);
      store_->SubmitToSpoolerContextStore(entryId.cb, reinterpret_cast<LPENTRYID>(entryId.lpb));
    }
  } catch (const CMAPIException& e) {
    // A CMAPIException keeps its code when it is a failure, else E_FAIL.
    hr = FAILED(e.hr) ? e.hr : E_FAIL;
  } catch (...) {
    hr = E_FAIL;
  }
  return hr;
}

// A message with no recipients gives MAPI_E_NO_RECIPIENTS before anything is changed.
HRESULT CClientMapiMessage::PrepareRecipsForSubmission() {
  HRESULT hr = S_OK;
  try {
    ComPtr<IMAPITable> table;
    hr = GetRecipientTable(0, table.Out());
    if (FAILED(hr)) return hr;
    ULONG count = 0;
    hr = table->GetRowCount(0, &count);
    if (FAILED(hr)) return hr;
    if (count == 0) return MAPI_E_NO_RECIPIENTS;

    // A modified recipient keeps only the values written back, so every column is read: a
    // table that shows few columns by default would otherwise strip the addresses.
    {
      LPSPropTagArray all = nullptr;
      hr = table->QueryColumns(TBL_ALL_COLUMNS, &all);
      if (FAILED(hr)) return hr;
      std::unique_ptr<SPropTagArray, MapiFree> holdAll(all);
      hr = table->SetColumns(all, 0);
      if (FAILED(hr)) return hr;
    }
    // PR_ROWID lets MODRECIP_MODIFY find each row, and PR_RESPONSIBILITY is the column changed
    // below.
    SizedSPropTagArray(2, added);
    added.cValues = 2;
    added.aulPropTag[0] = PR_ROWID;
    added.aulPropTag[1] = PR_RESPONSIBILITY;
    hr = HrAddColumns(table.get(), reinterpret_cast<LPSPropTagArray>(&added), g_mapiAllocators.allocateBuffer,
                      g_mapiAllocators.freeBuffer);
    if (FAILED(hr)) return hr;
    for (;;) {
      LPSRowSet rows = nullptr;
      // Rows come in batches of 15, each written back before the next is read; an empty batch ends
      // the loop.
      hr = table->QueryRows(15, 0, &rows);
      if (FAILED(hr)) return hr;
      std::unique_ptr<SRowSet, void (*)(LPSRowSet)> hold(rows, FreeProws);
      if (!rows || rows->cRows == 0) break;
      // The provider is not responsible for any recipient: the spooler sends to all of them.
      for (ULONG r = 0; r < rows->cRows; ++r) {
        for (ULONG v = 0; v < rows->aRow[r].cValues; ++v) {
          // Only a value tagged exactly PR_RESPONSIBILITY is changed; an error value in that
          // column stays as it is.
          if (rows->aRow[r].lpProps[v].ulPropTag == PR_RESPONSIBILITY) rows->aRow[r].lpProps[v].Value.b = FALSE;
        }
      }
      // Goes through this wrapper's own ModifyRecipients, so the change reaches the inner message.
      hr = ModifyRecipients(MODRECIP_MODIFY, reinterpret_cast<LPADRLIST>(rows));
      if (FAILED(hr)) return hr;
    }
    // The table is released before the support object prepares the message.
    table.Reset();

    IMAPISupport* support = store_ ? store_->Support() : nullptr;
    if (!support) return MAPI_E_NO_SUPPORT;
    // exchange lets one caller per process notify; a failed notification is only traced and not
    // repeated.
    if (!g_spoolerNotified.exchange(true)) {
      HRESULT notified = support->SpoolerNotify(NOTIFY_READYTOSEND, nullptr);
      TraceHr("CMessage::PrepareRecipsForSubmission: m_pStore->m_pSupObj->SpoolerNotify", notified);
    }
    ULONG prepFlags = 0;
    hr = support->PrepareSubmit(static_cast<IMessage*>(this), &prepFlags);
    if (FAILED(hr)) return hr;
    hr = support->ExpandRecips(static_cast<IMessage*>(this), &prepFlags);
    if (FAILED(hr)) return hr;
    SPropValue submitFlags{};
    submitFlags.ulPropTag = PR_SUBMIT_FLAGS;
    // PR_SUBMIT_FLAGS is replaced whole by the support object's answer, over what Submit wrote
    // before.
    submitFlags.Value.l = (prepFlags & NEEDS_PREPROCESSING) ? SUBMITFLAG_PREPROCESS : 0;
    hr = HrSetOneProp(static_cast<IMessage*>(this), &submitFlags);
  } catch (const CMAPIException& e) {
    hr = FAILED(e.hr) ? e.hr : E_FAIL;
  } catch (...) {
    hr = E_FAIL;
  }
  TraceHr("CMessage::PrepareRecipsForSubmission", hr);
  return hr;
}
