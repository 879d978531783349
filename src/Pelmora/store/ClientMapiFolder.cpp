/*
 * Wraps a local IMAPIFolder (inner_) and keeps it in step with an IMAP server through the store's
 * sync engine and the logon's queue. Reads change what the local store reports: GetProps
 * recomputes access from the server's named properties, fills in the computed IMAP folder name and
 * marks offline display names, and GetPropList hides the owner-label properties. Writes and
 * message operations first check those rights through RefusalWords and AccessAllows, then tell the
 * server side (renames, folder type, uploads, moves as copy-then-delete, deletions, read flags)
 * before the call reaches the local folder. The computed access is cached in access_ and
 * accessLevel_.
 */
#include "Pelmora/store/ClientMapiFolder.h"

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "MapiWrapper/MapiAllocators.h"
#include "MapiWrapper/MapiException.h"
#include "MapiWrapper/MapiPtrs.h"
#include "Pelmora/base/StoreProps.h"
#include "Pelmora/base/Trace.h"
#include "Pelmora/res/PelmoraStrings.h"
#include "Pelmora/store/ClientLogon.h"
#include "Pelmora/store/ClientMapiMessage.h"
#include "Pelmora/store/ClientMsgStore.h"
#include "Pelmora/store/WrapperSupport.h"
#include "platform/mapi/mapiguid.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"
#include "platform/ui/msgbox.h"
#include "platform/win/codepage.h"

using wrapper_support::LogonLock;
using wrapper_support::EntryIdRows;
using wrapper_support::InnerEntryID;
using wrapper_support::MapiFree;

namespace {

// Only the property ID is compared, so a request for the folder name under any property type is
// matched.
constexpr ULONG kFolderNameId = PROP_ID(PR_IMAPSTORE_FOLDER_NAME);
// Any one of these bits makes a synchronised folder modifiable in PR_ACCESS_LEVEL; kAllAccess is
// what a no-select folder loses.
constexpr LONG kAnyWrite =
    MAPI_ACCESS_MODIFY | MAPI_ACCESS_DELETE | MAPI_ACCESS_CREATE_HIERARCHY | MAPI_ACCESS_CREATE_CONTENTS;
constexpr LONG kAllAccess = kAnyWrite | MAPI_ACCESS_READ;


using RowSetHolder = std::unique_ptr<SRowSet, void (*)(LPSRowSet)>;

}  // namespace

// store_ is taken from the logon once, and it is null when no logon is given.
CClientMapiFolder::CClientMapiFolder(CClientLogon* logon, IMAPIFolder* inner)
    : inner_(inner), store_(logon ? logon->Store() : nullptr) {
  SetLogon(logon);
}

// Undoes the constructor's SetLogon.
CClientMapiFolder::~CClientMapiFolder() { SetLogon(nullptr); }

// Deletes the wrapper itself, so nothing may touch the object after this call.
void CClientMapiFolder::OnFinalRelease() {
  // Only the wrapper's own reference: whoever else holds the local folder keeps it.
  inner_.Reset();
  delete this;
}

// Subscribed means K_IMAP_SUBSCRIBED holds a value other than -1. The property is read under the
// logon lock, and any exception reads as not subscribed.
bool CClientMapiFolder::IsSubscribed() {
  try {
    LogonLock lock(Logon());
    IMAPIFolderPtr inner(inner_.get());
    return inner.GetNamedLongProp(K_IMAP_SUBSCRIBED, PT_LONG, -1) != -1;
  } catch (...) {
    return false;
  }
}

// Example: a subscribed, selectable folder whose K_ACCESS is MAPI_ACCESS_READ alone gets access =
// READ; with no kAnyWrite bit, MAPI_MODIFY is cleared from the level. An unsubscribed folder keeps
// the local store's PR_ACCESS and PR_ACCESS_LEVEL unchanged.
LONG CClientMapiFolder::ComputeAccess() {
  // Once a non-negative value is cached, it is returned without reading the properties again.
  if (access_.load() >= 0) return access_.load();
  IMAPIFolderPtr inner(inner_.get());
  LONG subscribed = inner.GetNamedLongProp(K_IMAP_SUBSCRIBED, PT_LONG, 0);
  LONG noSelect = inner.GetNamedLongProp(K_FOLDER_NOSELECT, PT_LONG, 0);
  LONG imapAccess = inner.GetNamedLongProp(K_ACCESS, PT_LONG, -1);
  LONG access = inner.GetLongPropNoThrow(PR_ACCESS);
  LONG level = inner.GetLongPropNoThrow(PR_ACCESS_LEVEL);
  if (subscribed == 0) {
    // Not synchronised: the local store's own answer.
  } else if (noSelect == 1) {
    // A no-select folder loses every read and write right and MAPI_MODIFY; its other bits are
    // kept.
    access &= ~kAllAccess;
    level &= ~static_cast<LONG>(MAPI_MODIFY);
  } else {
    // When the server's access is absent (-1), the local PR_ACCESS is used for the write test.
    if (imapAccess >= 0) access = imapAccess;
    if (access & kAnyWrite) {
      level |= MAPI_MODIFY;
    } else {
      level &= ~static_cast<LONG>(MAPI_MODIFY);
    }
  }
  // The level is stored before access_, so a caller that finds access_ cached also finds the
  // matching level.
  accessLevel_ = level;
  access_ = access;
  return access;
}

// Returns an empty string when every requested bit is present. Otherwise it formats the refusal
// resource with the folder's display name in quotes, converted to ANSI; for example, asking for
// MAPI_ACCESS_DELETE when only READ|MODIFY is granted gives the refusal text.
std::string CClientMapiFolder::RefusalWords(LONG access, unsigned refusal) {
  if ((ComputeAccess() & access) == access) return {};
  const std::string name = IMAPIFolderPtr(inner_.get()).GetTextUtf8NoThrow(PR_DISPLAY_NAME);
  return PelmoraFormat(refusal, {Utf8ToAnsi("\"" + name + "\"")});
}

// Records the refusal as MAPI_E_NO_ACCESS with its words through NoteFailureWords before returning
// false.
bool CClientMapiFolder::AccessAllows(LONG access, unsigned refusal) {
  std::string words = RefusalWords(access, refusal);
  if (words.empty()) return true;
  NoteFailureWords(MAPI_E_NO_ACCESS, std::move(words));
  return false;
}

HRESULT CClientMapiFolder::GetProps(LPSPropTagArray lpPropTagArray, ULONG ulFlags, ULONG* lpcValues,
                                    LPSPropValue* lppPropArray) {
  HRESULT hr = CClientMapiProp::GetProps(lpPropTagArray, ulFlags, lpcValues, lppPropArray);
  // There is nothing to adjust when the base call failed or returned no array.
  if (FAILED(hr) || !*lppPropArray) return hr;
  try {
    LPSPropValue values = *lppPropArray;
    for (ULONG i = 0; i < *lpcValues; ++i) {
      SPropValue& v = values[i];
      if (v.ulPropTag == PR_ACCESS) {
        // Only entries returned with the exact tag are replaced; a PT_ERROR entry for PR_ACCESS
        // stays an error.
        v.Value.l = ComputeAccess();
      } else if (v.ulPropTag == PR_ACCESS_LEVEL) {
        ComputeAccess();
        v.Value.l = accessLevel_.load();
      } else if (PROP_ID(v.ulPropTag) == kFolderNameId) {
        // Computed, never stored: the local store answers it as missing.
        std::string name = store_ ? store_->SyncEngine().GetImapFolderName(inner_.get()) : std::string();
        // The text is chained to values through allocateMore, so it is freed with the array. The
        // entry is retagged from whatever form it had, such as an error. If the allocation fails,
        // the entry is left as the local store returned it.
        char* text = nullptr;
        if (SUCCEEDED(g_mapiAllocators.allocateMore(static_cast<ULONG>(name.size() + 1), values,
                                                   reinterpret_cast<void**>(&text)))) {
          std::memcpy(text, name.c_str(), name.size() + 1);
          v.ulPropTag = PR_IMAPSTORE_FOLDER_NAME;
          v.Value.lpszA = text;
        }
      }
    }
    bool offline = false;
    IMAPIFolderPtr inner(inner_.get());
    // The suffix is added only when the offline property is present and true.
    if (inner.TryGetBoolProp(PR_IMAPSTORE_OFFLINE, offline) && offline) {
      static const char kOffline[] = " [Offline]";
      for (ULONG i = 0; i < *lpcValues; ++i) {
        SPropValue& v = values[i];
        if (v.ulPropTag == PR_DISPLAY_NAME && v.Value.lpszA) {
          // Example: "Inbox" needs 5 + sizeof(kOffline) = 5 + 11 = 16 bytes, and the suffix copy
          // includes its terminator.
          std::size_t len = std::strlen(v.Value.lpszA);
          char* text = nullptr;
          if (SUCCEEDED(g_mapiAllocators.allocateMore(static_cast<ULONG>(len + sizeof(kOffline)), values,
                                                     reinterpret_cast<void**>(&text)))) {
            std::memcpy(text, v.Value.lpszA, len);
            std::memcpy(text + len, kOffline, sizeof(kOffline));
            v.Value.lpszA = text;
          }
        } else if (v.ulPropTag == PR_DISPLAY_NAME_W && v.Value.lpszW) {
          // The ANSI suffix is widened and appended, and the byte count includes the terminator.
          std::u16string marked = std::u16string(v.Value.lpszW) + AnsiToUtf16(kOffline);
          WCHAR* text = nullptr;
          ULONG bytes = static_cast<ULONG>((marked.size() + 1) * sizeof(WCHAR));
          if (SUCCEEDED(g_mapiAllocators.allocateMore(bytes, values, reinterpret_cast<void**>(&text)))) {
            std::memcpy(text, marked.c_str(), bytes);
            v.Value.lpszW = text;
          }
        }
      }
    }
    // Retagged entries may have been errors, so the warning is dropped when no PT_ERROR entry
    // remains.
    if (hr == MAPI_W_ERRORS_RETURNED) {
      bool errors = false;
      for (ULONG i = 0; i < *lpcValues; ++i) errors = errors || PROP_TYPE(values[i].ulPropTag) == PT_ERROR;
      if (!errors) hr = S_OK;
    }
  } catch (...) {
    // The array, adjusted up to the point of the exception, is still returned with hr.
    TraceCaught("CClientMapiFolder::GetProps: the folder's server values");
  }
  return hr;
}

HRESULT CClientMapiFolder::GetPropList(ULONG ulFlags, LPSPropTagArray* lppPropTagArray) {
  HRESULT hr = E_FAIL;
  try {
    // The named tags are resolved before the base call so they can be compared with the returned
    // tags.
    ULONG showUser = NamedTag(K_SHOW_USER, PT_LONG);
    ULONG postfix = NamedTag(K_USER_POSTFIX, PT_STRING8);
    hr = CClientMapiProp::GetPropList(ulFlags, lppPropTagArray);
    if (FAILED(hr) || !*lppPropTagArray) return hr;
    // The owner labels are the store's own bookkeeping and must not travel with a copy.
    SPropTagArray* tags = *lppPropTagArray;
    for (ULONG i = 0; i < tags->cValues; ++i) {
      ULONG tag = tags->aulPropTag[i];
      // Replacing tags with PR_NULL keeps cValues unchanged; the original name is matched by ID
      // under any type.
      if (PROP_ID(tag) == PROP_ID(PR_IMAPSTORE_ORIGINAL_NAME) || tag == showUser || tag == postfix)
        tags->aulPropTag[i] = PR_NULL;
    }
  } catch (...) {
    if (SUCCEEDED(hr)) hr = E_FAIL;
  }
  return hr;
}

HRESULT CClientMapiFolder::SetProps(ULONG cValues, LPSPropValue lpPropArray, LPSPropProblemArray* lppProblems) {
  if (lppProblems) *lppProblems = nullptr;
  // An empty or null array is refused.
  if (cValues == 0 || !lpPropArray) return MAPI_E_INVALID_PARAMETER;
  // Wide text is refused before anything is done for any of the values, but for the name,
  // which only the wide form carries in every language.
  for (ULONG i = 0; i < cValues; ++i) {
    // A single wide value other than PR_DISPLAY_NAME_W fails the whole call before anything is
    // sent or written.
    if (PROP_TYPE(lpPropArray[i].ulPropTag) == PT_UNICODE && lpPropArray[i].ulPropTag != PR_DISPLAY_NAME_W)
      return MAPI_E_NO_SUPPORT;
  }
  CClientLogon* logon = Logon();
  bool refusedRename = false;
  // The name to write, 8-bit where the ANSI code page holds it, as names always were.
  std::string nameAnsi;
  std::u16string nameWide;
  ULONG nameIndex = 0;
  ULONG nameTag = PR_DISPLAY_NAME;
  // A copy of the caller's array. Name entries are rewritten here, pointing into nameAnsi or
  // nameWide, which live until the base SetProps below.
  std::vector<SPropValue> values(lpPropArray, lpPropArray + cValues);
  // An exact ANSI conversion writes PR_DISPLAY_NAME; otherwise the entry becomes
  // PR_DISPLAY_NAME_W.
  auto writeName = [&](const std::string& utf8) {
    SPropValue& v = values[nameIndex];
    if (Utf8ToAnsiExact(utf8, nameAnsi)) {
      v.ulPropTag = PR_DISPLAY_NAME;
      v.Value.lpszA = nameAnsi.data();
    } else {
      nameWide = Utf8ToUtf16(utf8);
      v.ulPropTag = PR_DISPLAY_NAME_W;
      v.Value.lpszW = nameWide.data();
    }
  };
  try {
    bool subscribed = IsSubscribed();
    IMAPIFolderPtr inner(inner_.get());
    IMAPIFolderPtr self(static_cast<IMAPIFolder*>(this));
    std::optional<std::string> newName;
    for (ULONG i = 0; i < cValues; ++i) {
      const SPropValue& v = lpPropArray[i];
      // Applies only to a subscribed folder whose type has not been sent yet. The class is written
      // locally in either case, since values keeps the entry.
      if (v.ulPropTag == PR_CONTAINER_CLASS && subscribed && v.Value.lpszA &&
          self.GetNamedLongProp(K_IMAP_FOLDER_TYPE_SET, PT_LONG, -1) == -1) {
        // The folder's kind goes to the server once; a failed send is tried again next time.
        HRESULT sent = E_POINTER;
        if (logon && store_) {
          std::string name = store_->SyncEngine().GetImapFolderName(inner_.get());
          std::string folderClass = v.Value.lpszA;
          // The queue's result becomes sent; without a logon or store it stays E_POINTER.
          sent = logon->WithQueue(
              [&](IIMAPQueue* queue) { return queue->SetFolderProp(name.c_str(), DX_FP_FOLDERTYPE, folderClass.c_str()); });
        }
        if (SUCCEEDED(sent)) {
          // The mark is set only after a successful send, so a failed send is tried again on the
          // next write.
          self.SetNamedProp(K_IMAP_FOLDER_TYPE_SET, PT_LONG, 1);
        } else {
          MessageBoxA(nullptr, "Failed to create the configuration message", "Arvolyn", MB_OK);
        }
      } else if ((v.ulPropTag == PR_DISPLAY_NAME && v.Value.lpszA) || (v.ulPropTag == PR_DISPLAY_NAME_W && v.Value.lpszW)) {
        // If the array holds several names, the last one wins.
        newName = v.ulPropTag == PR_DISPLAY_NAME ? AnsiToUtf8(v.Value.lpszA) : Utf16ToUtf8(v.Value.lpszW);
        nameIndex = i;
        nameTag = v.ulPropTag;
        writeName(*newName);
      }
    }

    // A rename reaches the server only for a subscribed folder whose current local name is
    // non-empty and differs from the new one.
    const std::string current = inner.GetTextUtf8NoThrow(PR_DISPLAY_NAME);
    if (newName && subscribed && !current.empty() && current != *newName) {
      bool allowed = true;
      CMapiBinary parentId;
      HRESULT parentHr = S_OK;
      // A parent ID that cannot be read skips the parent check, leaving the rename allowed.
      inner.TryGetBinaryProp(parentId, PR_PARENT_ENTRYID, parentHr);
      if (SUCCEEDED(parentHr) && store_) {
        ULONG type = 0;
        ComPtr<IUnknown> parent;
        // The parent is opened with flags 0.
        if (SUCCEEDED(store_->InnerStore()->OpenEntry(parentId.cb, reinterpret_cast<LPENTRYID>(parentId.lpb),
                                                      nullptr, 0, &type, parent.Out())) &&
            parent) {
          // The parent is open for reading only, where names cannot be registered: the tag is
          // the store's, looked up on this folder.
          ULONG accessTag = NamedTag(K_ACCESS, PT_LONG);
          LPSPropValue parentAccess = nullptr;
          if (SUCCEEDED(HrGetOneProp(static_cast<IMAPIFolder*>(parent.get()), accessTag, &parentAccess)) &&
              parentAccess) {
            std::unique_ptr<SPropValue, MapiFree> hold(parentAccess);
            LONG rights = parentAccess->Value.l;
            // A negative value (rights unknown) allows the rename; only known rights lacking
            // MAPI_ACCESS_CREATE_HIERARCHY refuse it.
            if (rights >= 0 && !(rights & MAPI_ACCESS_CREATE_HIERARCHY)) allowed = false;
          }
        }
      }
      // A folder with K_SHOW_USER set to 1 is never renamed.
      if (inner.GetNamedLongProp(K_SHOW_USER, PT_LONG, 0) == 1) allowed = false;
      if (allowed) {
        if (store_) {
          // The name the folder is to carry: another one when the person had to choose one
          // without the server's delimiter, the present one when they cancelled.
          writeName(store_->SyncEngine().RenameImapFolder(inner_.get(), *newName));
        }
      } else {
        // Remembered so the refusal can be added to the problem array after the local save.
        refusedRename = true;
        values[nameIndex].ulPropTag = PR_NULL;  // the name stays; the caller's array is left alone
      }
    }
  } catch (...) {
    // The base SetProps still runs with values as rewritten up to the exception.
    TraceCaught("CClientMapiFolder::SetProps: renaming the folder on the server");
  }

  HRESULT hr = CClientMapiProp::SetProps(cValues, values.data(), lppProblems);
  // Appends one E_ACCESSDENIED problem under the caller's own index and tag. Example: two problems
  // from the base give a new array of three, and the old one is freed. If the allocation fails,
  // the base problems are returned unchanged.
  if (refusedRename && lppProblems && SUCCEEDED(hr)) {
    LPSPropProblemArray old = *lppProblems;
    ULONG count = old ? old->cProblem : 0;
    LPSPropProblemArray problems = nullptr;
    if (SUCCEEDED(wrapper_support::AllocateBuffer(CbNewSPropProblemArray(count + 1), &problems))) {
      problems->cProblem = count + 1;
      for (ULONG k = 0; k < count; ++k) problems->aProblem[k] = old->aProblem[k];
      problems->aProblem[count] = SPropProblem{nameIndex, nameTag, E_ACCESSDENIED};
      if (old) g_mapiAllocators.freeBuffer(old);
      *lppProblems = problems;
    }
  }
  return hr;
}

// The private flags are checked in order: NAME_AGAIN, then UPLOAD, then OWNER_NAMES, and each
// returns without a local save. For example, UPLOAD|OWNER_NAMES only uploads and returns S_OK,
// whatever the upload's result.
HRESULT CClientMapiFolder::SaveChanges(ULONG ulFlags) {
  try {
    if (ulFlags & IMAPSTORE_SAVE_NAME_AGAIN) return store_ ? store_->SyncEngine().AskNameAgain(inner_.get()) : E_UNEXPECTED;
    if (ulFlags & IMAPSTORE_SAVE_UPLOAD) {
      AppendAllMessages(ulFlags & ~(IMAPSTORE_SAVE_UPLOAD | IMAPSTORE_SAVE_OWNER_NAMES));
      return S_OK;
    }
    if (ulFlags & IMAPSTORE_SAVE_OWNER_NAMES) {
      if (store_) store_->SyncEngine().LocalizeUserFolder();
      return S_OK;
    }
  } catch (...) {
    return E_FAIL;
  }
  // A plain save, with the private bits cleared.
  return CClientMapiProp::SaveChanges(ulFlags & ~(IMAPSTORE_SAVE_UPLOAD | IMAPSTORE_SAVE_OWNER_NAMES));
}

// A folder that is unsubscribed, or any folder when IMAPSTORE_FORCE_SYNC is set, is first created
// on the server under its parent. Then every message in the contents table goes to the engine. A
// refused hand-off gives MAPI_W_PARTIAL_COMPLETION.
HRESULT CClientMapiFolder::AppendAllMessages(ULONG ulFlags) {
  if (!store_) return E_UNEXPECTED;
  bool handed = true;
  try {
    IMAPIFolderPtr inner(inner_.get());
    if (!IsSubscribed() || (ulFlags & IMAPSTORE_FORCE_SYNC)) {
      // A never-sync folder returns S_OK and uploads nothing.
      if (inner.GetNamedLongProp(K_NEVER_SYNC, PT_LONG, 0) != 0) return S_OK;
      CMapiBinary parentId = inner.GetBinaryProp(PR_PARENT_ENTRYID);
      CMapiBinary entryId = inner.GetBinaryProp(PR_ENTRYID);
      ULONG type = 0;
      ComPtr<IUnknown> parent;
      CheckHr(store_->InnerStore()->OpenEntry(parentId.cb, reinterpret_cast<LPENTRYID>(parentId.lpb), nullptr,
                                              MAPI_BEST_ACCESS, &type, parent.Out()));
      std::string name = inner.GetTextUtf8NoThrow(PR_DISPLAY_NAME);
      // A folder without a display name fails with MAPI_E_NOT_FOUND.
      if (name.empty()) CheckHr(MAPI_E_NOT_FOUND);
      // Read before creation and written back afterwards, so the mark is set again once the folder
      // has been created.
      bool prefixed = wrapper_support::HasNamedLong(inner, K_IMAP_FOLDER_PREFIXED);
      if (!store_->SyncEngine().CreateImapFolder(static_cast<IMAPIFolder*>(parent.get()), inner_.get(), name,
                                                 entryId.ToHexString()))
        handed = false;
      if (prefixed) inner.SetNamedProp(K_IMAP_FOLDER_PREFIXED, PT_LONG, 1);
    }
    ComPtr<IMAPITable> table;
    CheckHr(inner_->GetContentsTable(0, table.Out()));
    LPSRowSet rows = nullptr;
    CheckHr(EntryIdRows(table.get(), &rows));
    RowSetHolder hold(rows, FreeProws);
    for (ULONG r = 0; r < rows->cRows; ++r) {
      // Only the first column is used; a row without an entry ID there is skipped.
      const SPropValue& id = rows->aRow[r].lpProps[0];
      if (id.ulPropTag != PR_ENTRYID) continue;
      ULONG type = 0;
      ComPtr<IUnknown> message;
      if (FAILED(inner_->OpenEntry(id.Value.bin.cb, reinterpret_cast<LPENTRYID>(id.Value.bin.lpb), nullptr,
                                   MAPI_BEST_ACCESS, &type, message.Out())) ||
          !message)
        continue;
      if (!store_->SyncEngine().AppendMessage(static_cast<IMessage*>(message.get()))) handed = false;
    }
    return handed ? S_OK : MAPI_W_PARTIAL_COMPLETION;
  } catch (const CMAPIException& e) {
    // An exception carrying a success code becomes E_FAIL.
    return FAILED(e.hr) ? e.hr : E_FAIL;
  } catch (...) {
    return E_FAIL;
  }
}

HRESULT CClientMapiFolder::OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags,
                                     ULONG* lpulObjType, LPUNKNOWN* lppUnk) {
  // Goes through the container's wrapping open.
  return CClientMapiContainer::OpenEntry(cbEntryID, lpEntryID, lpInterface, ulFlags, lpulObjType, lppUnk);
}

HRESULT CClientMapiFolder::SetSearchCriteria(LPSRestriction lpRestriction, LPENTRYLIST lpContainerList,
                                             ULONG ulSearchFlags) {
  HRESULT hr = CClientMapiContainer::SetSearchCriteria(lpRestriction, lpContainerList, ulSearchFlags);
  TraceHr("CClientMapiFolder::SetSearchCriteria", hr);
  return hr;
}

HRESULT CClientMapiFolder::CreateMessage(LPCIID lpInterface, ULONG ulFlags, LPMESSAGE* lppMessage) {
  if (!lppMessage) return MAPI_E_INVALID_PARAMETER;
  *lppMessage = nullptr;
  CClientLogon* logon = Logon();
  if (!logon) return E_UNEXPECTED;
  HRESULT hr = E_FAIL;
  try {
    // A message the folder's rights would refuse to fill is not made (its own settings, kept
    // here as associated messages, stay on this computer).
    if (!(ulFlags & MAPI_ASSOCIATED) && !AccessAllows(MAPI_ACCESS_CREATE_CONTENTS, IDS_RIGHTS_NO_NEW))
      return MAPI_E_NO_ACCESS;
    ComPtr<IMessage> message;
    hr = inner_->CreateMessage(lpInterface, ulFlags, message.Out());
    if (FAILED(hr)) return hr;
    // A new message: unmodified for the client, and local until the server's UID arrives. A
    // hidden one says so before its first save, which decides whether it goes to the server.
    SPropValue v{};
    v.ulPropTag = PR_IMAPSTORE_MESSAGE_FLAGS;
    // Example: an associated message gets MSGFLAG_UNMODIFIED|MSGFLAG_ASSOCIATED in both the
    // private flags and PR_MESSAGE_FLAGS.
    v.Value.l = MSGFLAG_UNMODIFIED | ((ulFlags & MAPI_ASSOCIATED) ? MSGFLAG_ASSOCIATED : 0);
    HrSetOneProp(message.get(), &v);
    v.ulPropTag = PR_MESSAGE_FLAGS;
    HrSetOneProp(message.get(), &v);
    v.ulPropTag = PR_IMAPSTORE_NOT_ON_SERVER;
    v.Value.l = 1;
    // hr takes only this last set; the two earlier results are ignored.
    hr = HrSetOneProp(message.get(), &v);
    // Makes sure the thread's queue exists before wrapping.
    logon->GetQueue();
    IUnknown* out = nullptr;
    HRESULT wrapped = logon->WrapObject(
        (ulFlags & MAPI_ASSOCIATED) ? CClientLogon::kAssociatedMessageType : MAPI_MESSAGE, message.get(), &out);
    // When wrapping fails, message releases the new object and nothing is returned.
    if (FAILED(wrapped)) return wrapped;
    *lppMessage = static_cast<IMessage*>(out);
    // The wrapper is given the folder's server access, with -1 as the fallback value.
    static_cast<CClientMapiMessage*>(*lppMessage)
        ->TakeFolderAccess(LongOr(inner_.get(), NamedTag(K_ACCESS, PT_LONG), -1));
  } catch (...) {
    if (SUCCEEDED(hr)) hr = E_FAIL;
  }
  TraceHr("CClientMapiFolder::CreateMessage", hr);
  return hr;
}

HRESULT CClientMapiFolder::CopyMessages(LPENTRYLIST lpMsgList, LPCIID lpInterface, LPVOID lpDestFolder,
                                        ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress, ULONG ulFlags) {
  HRESULT hr = E_FAIL;
  try {
    // Without the store's support object, nothing is copied.
    IMAPISupport* support = store_ ? store_->Support() : nullptr;
    if (!support) return MAPI_E_NO_SUPPORT;
    // The copy would be made, and the original stay.
    if ((ulFlags & MESSAGE_MOVE) && lpMsgList && lpMsgList->cValues > 0 &&
        !AccessAllows(MAPI_ACCESS_DELETE, IDS_RIGHTS_NO_MOVE_OUT))
      return MAPI_E_NO_ACCESS;
    // The destination's rights would refuse each copy: refused up front, in the words of the
    // destination's refusal, before anything is copied or moved.
    if (lpMsgList && lpMsgList->cValues > 0 && lpDestFolder && (!lpInterface || *lpInterface == IID_IMAPIFolder))
      if (auto* dest = dynamic_cast<CClientMapiFolder*>(static_cast<IMAPIFolder*>(lpDestFolder)))
        if (std::string words = dest->RefusalWords(MAPI_ACCESS_CREATE_CONTENTS, IDS_RIGHTS_NO_NEW); !words.empty()) {
          // Only a destination that is one of these folder wrappers is checked; any other passes
          // unchecked.
          NoteFailureWords(MAPI_E_NO_ACCESS, std::move(words));
          return MAPI_E_NO_ACCESS;
        }
    // Plain copies, moves without a list or destination, and other interfaces go to the support
    // object in one call.
    if (!(ulFlags & MESSAGE_MOVE) || !lpMsgList || !lpDestFolder || (lpInterface && *lpInterface != IID_IMAPIFolder)) {
      hr = support->CopyMessages(&IID_IMAPIFolder, static_cast<IMAPIFolder*>(this), lpMsgList, lpInterface,
                                 lpDestFolder, ulUIParam, lpProgress, ulFlags);
    } else {
      // A move is a copy and a deletion: each message is copied on its own, so that the engine
      // knows its new copy, which the server copies of the message wait for.
      CSyncEngine::MoveTogether move(store_->SyncEngine(), static_cast<IMAPIFolder*>(lpDestFolder));
      std::vector<SBinary> moved;
      bool failed = false;
      for (ULONG i = 0; i < lpMsgList->cValues; ++i) {
        ENTRYLIST one{1, &lpMsgList->lpbin[i]};
        move.Expect(lpMsgList->lpbin[i]);
        // Only an exact S_OK counts; a warning leaves the original in place.
        if (support->CopyMessages(&IID_IMAPIFolder, static_cast<IMAPIFolder*>(this), &one, lpInterface, lpDestFolder,
                                  ulUIParam, lpProgress, ulFlags & ~MESSAGE_MOVE) == S_OK)
          moved.push_back(lpMsgList->lpbin[i]);
        else
          failed = true;
      }
      if (!moved.empty()) {
        ENTRYLIST done{static_cast<ULONG>(moved.size()), moved.data()};
        // Deleting through this wrapper also deletes the server copies and checks the delete right
        // again.
        if (FAILED(DeleteMessages(&done, 0, nullptr, 0))) failed = true;
      }
      hr = !failed ? S_OK : moved.empty() ? MAPI_E_CALL_FAILED : MAPI_W_PARTIAL_COMPLETION;
    }
  } catch (...) {
    hr = E_FAIL;
  }
  TraceHr("CClientMapiFolder::CopyMessages", hr);
  return hr;
}

HRESULT CClientMapiFolder::DeleteMessages(LPENTRYLIST lpMsgList, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress,
                                          ULONG ulFlags) {
  CClientLogon* logon = Logon();
  if (!logon || !store_) return E_UNEXPECTED;
  // IMAPSTORE_LOCAL_ONLY skips the rights check and the server deletions, and is cleared before
  // the inner call.
  bool localOnly = (ulFlags & IMAPSTORE_LOCAL_ONLY) != 0;
  ULONG flags = ulFlags & ~IMAPSTORE_LOCAL_ONLY;
  HRESULT hr = E_FAIL;
  try {
    if (!localOnly && lpMsgList && lpMsgList->cValues > 0 && !AccessAllows(MAPI_ACCESS_DELETE, IDS_RIGHTS_NO_DELETE))
      return MAPI_E_NO_ACCESS;
    std::string folderHex = wrapper_support::HexEntryIDOf(inner_.get());
    // Translated through the logon into the inner form; a null list stays null.
    std::unique_ptr<ENTRYLIST, MapiFree> list(logon->CopyEntryList(lpMsgList, nullptr));
    if (lpMsgList && !list) return MAPI_E_NOT_ENOUGH_MEMORY;
    if (!localOnly && lpMsgList) {
      // The server's copies are deleted first; a message that no longer opens is left to the
      // local deletion.
      CSyncEngine::DeletionsTogether together(store_->SyncEngine());
      for (ULONG i = 0; i < lpMsgList->cValues; ++i) {
        const SBinary& id = lpMsgList->lpbin[i];
        try {
          ULONG type = 0;
          ComPtr<IUnknown> opened;
          // The caller's IDs are opened through the store's outer face, which may return a
          // wrapper; Inner() unwraps it.
          if (FAILED(store_->StoreFace()->OpenEntry(id.cb, reinterpret_cast<LPENTRYID>(id.lpb), nullptr,
                                                    MAPI_BEST_ACCESS, &type, opened.Out())) ||
              !opened || type != MAPI_MESSAGE)
            continue;
          auto* wrapper = dynamic_cast<CClientMapiMessage*>(static_cast<IMessage*>(opened.get()));
          IMessage* message = wrapper ? wrapper->Inner() : static_cast<IMessage*>(opened.get());
          // The engine receives this wrapper, the inner message and the folder's hex entry ID.
          store_->SyncEngine().DeleteMessages(static_cast<IMAPIFolder*>(this), message, folderHex);
        } catch (...) {
          TraceCaught("CClientMapiFolder::DeleteMessages: deleting a message on the server");
        }
      }
      std::string folderClass;
      IMAPIFolderPtr inner(inner_.get());
      // Appointment folders also queue DX_FP_GENERATE_INCIDENT, and its result is ignored.
      if (inner.TryGetStringProp(PR_CONTAINER_CLASS, folderClass) && wrapper_support::IsAppointmentClass(folderClass)) {
        std::string name = store_->SyncEngine().GetImapFolderName(inner_.get());
        // The free/busy trigger is a courtesy to other users; the deletion does not wait on it.
        if (!name.empty()) {
          logon->WithQueue([&](IIMAPQueue* queue) {
            return queue->SetFolderProp(name.c_str(), DX_FP_GENERATE_INCIDENT, name.c_str());
          });
        }
      }
    }
    // The local deletion runs even when server steps failed or were skipped.
    hr = inner_->DeleteMessages(list.get(), ulUIParam, lpProgress, flags);
  } catch (...) {
    hr = E_FAIL;
  }
  TraceHr("CClientMapiFolder::DeleteMessages", hr);
  return hr;
}

// Returns S_OK unchanged when the message has no private flags or when ApplyReadFlags leaves them
// as they were; otherwise it sets the new value and saves.
HRESULT CClientMapiFolder::UpdatePrivateMessageFlags(IMessage* message, ULONG ulFlags) {
  LPSPropValue copy = nullptr;
  if (FAILED(HrGetOneProp(message, PR_IMAPSTORE_MESSAGE_FLAGS, &copy)) || !copy) return S_OK;
  std::unique_ptr<SPropValue, MapiFree> hold(copy);
  LONG updated = wrapper_support::ApplyReadFlags(copy->Value.l, ulFlags);
  if (updated == copy->Value.l) return S_OK;
  copy->Value.l = updated;
  HRESULT hr = HrSetOneProp(message, copy);
  if (SUCCEEDED(hr)) hr = message->SaveChanges(0);
  return hr;
}

HRESULT CClientMapiFolder::SetReadFlags(LPENTRYLIST lpMsgList, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress,
                                        ULONG ulFlags) {
  CClientLogon* logon = Logon();
  if (!logon || !store_) return E_UNEXPECTED;
  // Marks the messages read unless CLEAR_READ_FLAG is given.
  bool read = !(ulFlags & CLEAR_READ_FLAG);
  HRESULT hr = E_FAIL;
  try {
    std::unique_ptr<ENTRYLIST, MapiFree> list(logon->CopyEntryList(lpMsgList, nullptr));
    if (lpMsgList && !list) return MAPI_E_NOT_ENOUGH_MEMORY;
    // Both steps' results are ignored; only the final local call decides the result.
    auto mark = [&](const SBinary& id) {
      ULONG type = 0;
      ComPtr<IUnknown> opened;
      // The list is the caller's: an entry that is no message is left to the local store.
      if (FAILED(inner_->OpenEntry(id.cb, reinterpret_cast<LPENTRYID>(id.lpb), nullptr, MAPI_BEST_ACCESS, &type,
                                   opened.Out())) ||
          !opened || type != MAPI_MESSAGE)
        return;
      auto* message = static_cast<IMessage*>(opened.get());
      UpdatePrivateMessageFlags(message, ulFlags);
      store_->SyncEngine().SetReadFlags(message, "\\Seen", read);
    };
    // A null list means the whole folder: each row of the contents table is marked.
    if (list) {
      for (ULONG i = 0; i < list->cValues; ++i) mark(list->lpbin[i]);
    } else {
      ComPtr<IMAPITable> table;
      if (SUCCEEDED(inner_->GetContentsTable(0, table.Out()))) {
        LPSRowSet rows = nullptr;
        if (SUCCEEDED(EntryIdRows(table.get(), &rows))) {
          RowSetHolder hold(rows, FreeProws);
          for (ULONG r = 0; r < rows->cRows; ++r) {
            if (rows->aRow[r].lpProps[0].ulPropTag == PR_ENTRYID) mark(rows->aRow[r].lpProps[0].Value.bin);
          }
        }
      }
    }
    // The local store applies the same flags with the translated list.
    hr = inner_->SetReadFlags(list.get(), ulUIParam, lpProgress, ulFlags);
  } catch (...) {
    hr = E_FAIL;
  }
  TraceHr("CClientMapiFolder::SetReadFlags", hr);
  return hr;
}

HRESULT CClientMapiFolder::GetMessageStatus(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulFlags,
                                            ULONG* lpulMessageStatus) {
  CClientLogon* logon = Logon();
  HRESULT hr = E_FAIL;
  try {
    // The caller's entry ID is translated to the inner form before the call.
    InnerEntryID id(logon, cbEntryID, lpEntryID);
    ULONG cb = id.cb();
    LPENTRYID eid = id.eid();
    hr = inner_->GetMessageStatus(cb, eid, ulFlags, lpulMessageStatus);
  } catch (...) {
    hr = E_FAIL;
  }
  TraceHr("CClientMapiFolder::GetMessageStatus", hr);
  return hr;
}

HRESULT CClientMapiFolder::SetMessageStatus(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulNewStatus,
                                            ULONG ulNewStatusMask, ULONG* lpulOldStatus) {
  CClientLogon* logon = Logon();
  HRESULT hr = E_FAIL;
  try {
    InnerEntryID id(logon, cbEntryID, lpEntryID);
    ULONG cb = id.cb();
    LPENTRYID eid = id.eid();
    // Only the low 16 bits of the new status are passed on; the mask is passed as given.
    hr = inner_->SetMessageStatus(cb, eid, ulNewStatus & 0xFFFF, ulNewStatusMask, lpulOldStatus);
  } catch (...) {
    hr = E_FAIL;
  }
  TraceHr("CClientMapiFolder::SetMessageStatus", hr);
  return hr;
}

// A plain forward to the local folder, traced.
HRESULT CClientMapiFolder::SaveContentsSort(LPSSortOrderSet lpSortCriteria, ULONG ulFlags) {
  HRESULT hr = E_FAIL;
  try {
    hr = inner_->SaveContentsSort(lpSortCriteria, ulFlags);
  } catch (...) {
    hr = E_FAIL;
  }
  TraceHr("CClientMapiFolder::SaveContentsSort", hr);
  return hr;
}
