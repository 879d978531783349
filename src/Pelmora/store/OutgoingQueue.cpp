// The outgoing queue the store keeps for the mail client's spooler: one row per message of the
// Outbox that waits to be sent, in the provider's form of its entry IDs, and the spooler's way
// of finishing a sent message.
#include <cstring>

#include "MapiWrapper/MapiAllocators.h"
#include "MapiWrapper/MapiHolders.h"
#include "Pelmora/base/StoreProps.h"
#include "Pelmora/base/Trace.h"
#include "Pelmora/store/ClientLogon.h"
#include "Pelmora/store/ClientMsgStore.h"
#include "platform/mapi/mapicode.h"
#include "platform/mapi/mapiguid.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"

namespace {

// In each _A/_W pair the two tags differ only in the low property-type word, so PROP_ID gives the
// same id for both.
constexpr ULONG PR_NEXT_SEND_ACCT_A = 0x0E29001E;
constexpr ULONG PR_NEXT_SEND_ACCT_W = 0x0E29001F;
constexpr ULONG PR_PRIMARY_SEND_ACCT_A = 0x0E28001E;
constexpr ULONG PR_PRIMARY_SEND_ACCT_W = 0x0E28001F;

// Column positions are fixed: AddOutgoingRow writes put(0…11) in this exact order. A column added
// here needs a matching write there.
constexpr ULONG kOutgoingColumns[] = {
    PR_INSTANCE_KEY,       PR_ENTRYID,       PR_SUBMIT_FLAGS,     PR_SPOOLER_STATUS,
    PR_CLIENT_SUBMIT_TIME, PR_PARENT_ENTRYID, PR_STORE_ENTRYID,   PR_MESSAGE_FLAGS,
    PR_DEFERRED_DELIVERY_TIME, PR_NEXT_SEND_ACCT_A, PR_NEXT_SEND_ACCT_W, PR_SUBJECT_W};
// The count is derived from the array (12 here), so the table, the row allocation and SRow's
// cValues all follow any edit.
constexpr ULONG kOutgoingColumnCount = sizeof kOutgoingColumns / sizeof kOutgoingColumns[0];

// What a message's row is read from, in one GetProps.
constexpr ULONG kRowSources[] = {PR_RECORD_KEY,
                                 PR_ENTRYID,
                                 PR_SUBMIT_FLAGS,
                                 PR_CLIENT_SUBMIT_TIME,
                                 PR_PARENT_ENTRYID,
                                 PR_STORE_ENTRYID,
                                 PR_IMAPSTORE_MESSAGE_FLAGS,
                                 PR_DEFERRED_DELIVERY_TIME,
                                 PR_NEXT_SEND_ACCT_A,
                                 PR_PRIMARY_SEND_ACCT_A,
                                 PR_NEXT_SEND_ACCT_W,
                                 PR_PRIMARY_SEND_ACCT_W,
                                 PR_SUBJECT_W};
// Each enumerator indexes both kRowSources and the GetProps result, so the two lists must stay in
// the same order. kRowSourceCount (13) serves as the request length and as the expected answer
// count.
enum RowSource { kRecordKey, kEntryId, kSubmitFlags, kSubmitTime, kParentId, kStoreId, kFlagsCopy, kDeferred,
                 kNextAcctA, kPrimaryAcctA, kNextAcctW, kPrimaryAcctW, kSubject, kRowSourceCount };

struct TagList {
  // Lays out an SPropTagArray in a vector: the count word followed by the tags. For example, 12
  // tags give 13 words, with words[0] = 12.
  explicit TagList(const ULONG* tags, ULONG count) : words(count + 1) {
    words[0] = count;
    std::memcpy(words.data() + 1, tags, count * sizeof(ULONG));
  }
  // The pointer is valid only while the TagList lives and words is not resized.
  LPSPropTagArray get() { return reinterpret_cast<LPSPropTagArray>(words.data()); }
  std::vector<ULONG> words;
};

// A property GetProps could not return comes back under a PT_ERROR tag. Comparing the full tag
// therefore separates present values from missing ones.
bool Has(const SPropValue& v, ULONG tag) { return v.ulPropTag == tag; }

// The message of an entry ID the client holds, opened in the inner store.
HRESULT OpenInnerMessage(CClientLogon* logon, IMsgStore* inner, ULONG cb, LPENTRYID eid, ULONG flags,
                         ComPtr<IMessage>& out) {
  ULONG innerCb = cb;
  LPENTRYID innerEid = eid;
  // Only a result of 1 makes innerEid a buffer this function frees after OpenEntry. Otherwise the
  // IDs stay as UnwrapEntryID left them.
  bool owned = logon->UnwrapEntryID(&innerCb, &innerEid, cb, eid) == 1;
  ULONG type = 0;
  HRESULT hr = inner->OpenEntry(innerCb, innerEid, &IID_IMessage, flags, &type,
                                reinterpret_cast<LPUNKNOWN*>(out.Out()));
  // The buffer is freed whether or not OpenEntry succeeded.
  if (owned) g_mapiAllocators.freeBuffer(innerEid);
  // An entry that opens as anything other than a message is released and reported as
  // MAPI_E_NOT_FOUND.
  if (SUCCEEDED(hr) && type != MAPI_MESSAGE) {
    out.Reset();
    hr = MAPI_E_NOT_FOUND;
  }
  return hr;
}

}  // namespace

HRESULT CClientMsgStore::CreateOutgoingQueueTable() {
  TagList columns(kOutgoingColumns, kOutgoingColumnCount);
  // Any previous table is released first, so a rebuild starts with no rows.
  outgoingQueue_.Reset();
  // PR_INSTANCE_KEY is the index column. HrModifyRow replaces a row with the same key, and
  // FinishedMsg's HrDeleteRow finds rows by it.
  return CreateTable(&IID_IMAPITableData, g_mapiAllocators.allocateBuffer, g_mapiAllocators.allocateMore,
                     g_mapiAllocators.freeBuffer, nullptr, TBLTYPE_DYNAMIC, PR_INSTANCE_KEY, columns.get(),
                     outgoingQueue_.Out());
}

// The row is read from the inner message and its entry IDs put into the provider's form, as
// the message's wrapper would answer them; reading the inner message leaves no trace on the
// folder's synchronisation.
HRESULT CClientMsgStore::AddOutgoingRow(IMessage* message) {
  CClientLogon* logon = Logon();
  if (!message || !outgoingQueue_ || !logon) return MAPI_E_INVALID_PARAMETER;
  TagList sources(kRowSources, kRowSourceCount);
  ULONG count = 0;
  LPSPropValue read = nullptr;
  HRESULT hr = message->GetProps(sources.get(), 0, &count, &read);
  CMapiBuffer readHeld(read);
  // A success with warnings still passes this check; its missing values arrive as PT_ERROR entries
  // and are handled column by column below. A short answer is reported as MAPI_E_CALL_FAILED.
  if (FAILED(hr) || count != kRowSourceCount) return FAILED(hr) ? hr : MAPI_E_CALL_FAILED;
  // A message that cannot be told apart from others gets no row.
  if (!Has(read[kRecordKey], PR_RECORD_KEY) || !Has(read[kEntryId], PR_ENTRYID)) return MAPI_E_NOT_FOUND;

  // The values array for all 12 columns is allocated on the first call, held in outgoingRow_, and
  // overwritten for every later row.
  if (outgoingRow_.empty()) {
    void* row = nullptr;
    hr = g_mapiAllocators.allocateBuffer(sizeof(SPropValue) * kOutgoingColumnCount, &row);
    if (FAILED(hr)) return hr;
    outgoingRow_.Attach(row);
  }
  // Each row's own memory is chained to a buffer of its own; the reused array holds the values.
  CMapiBuffer chain;
  {
    void* block = nullptr;
    // The one-byte block is passed to TranslatePropValue as the parent buffer. CMapiBuffer frees
    // it when AddOutgoingRow returns, on every path.
    hr = g_mapiAllocators.allocateBuffer(1, &block);
    if (FAILED(hr)) return hr;
    chain.Attach(block);
  }
  auto* values = outgoingRow_.prop();
  // Clears the previous message's values out of the reused array.
  std::memset(values, 0, sizeof(SPropValue) * kOutgoingColumnCount);
  auto put = [&](ULONG column, const SPropValue& from, ULONG tag) {
    logon->TranslatePropValue(&values[column], &from, chain.get());
    // The translated value goes out under the column's tag, not its source tag. For example, the
    // record key is stored as PR_INSTANCE_KEY. A translation that yields an error keeps PT_ERROR,
    // but with the column's id.
    values[column].ulPropTag = PROP_TYPE(values[column].ulPropTag) == PT_ERROR ? PROP_TAG(PT_ERROR, PROP_ID(tag)) : tag;
  };
  auto putLong = [&](ULONG column, ULONG tag, LONG value) {
    values[column].ulPropTag = tag;
    values[column].Value.l = value;
  };
  auto putError = [&](ULONG column, ULONG tag, const SPropValue& from) {
    values[column].ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(tag));
    // Carries the GetProps error when the source was one. It falls back to MAPI_E_NOT_FOUND when
    // the slot held some other tag.
    values[column].Value.err = PROP_TYPE(from.ulPropTag) == PT_ERROR ? from.Value.err : MAPI_E_NOT_FOUND;
  };
  put(0, read[kRecordKey], PR_INSTANCE_KEY);
  put(1, read[kEntryId], PR_ENTRYID);
  putLong(2, PR_SUBMIT_FLAGS, Has(read[kSubmitFlags], PR_SUBMIT_FLAGS) ? read[kSubmitFlags].Value.l : 0);
  // Every new row starts with spooler status 0.
  putLong(3, PR_SPOOLER_STATUS, 0);
  if (Has(read[kSubmitTime], PR_CLIENT_SUBMIT_TIME)) put(4, read[kSubmitTime], PR_CLIENT_SUBMIT_TIME);
  else putError(4, PR_CLIENT_SUBMIT_TIME, read[kSubmitTime]);
  if (Has(read[kParentId], PR_PARENT_ENTRYID)) put(5, read[kParentId], PR_PARENT_ENTRYID);
  else putError(5, PR_PARENT_ENTRYID, read[kParentId]);
  if (Has(read[kStoreId], PR_STORE_ENTRYID)) put(6, read[kStoreId], PR_STORE_ENTRYID);
  else putError(6, PR_STORE_ENTRYID, read[kStoreId]);
  // The PR_MESSAGE_FLAGS column is filled from PR_IMAPSTORE_MESSAGE_FLAGS, or 0 when that property
  // is absent.
  putLong(7, PR_MESSAGE_FLAGS, Has(read[kFlagsCopy], PR_IMAPSTORE_MESSAGE_FLAGS) ? read[kFlagsCopy].Value.l : 0);
  if (Has(read[kDeferred], PR_DEFERRED_DELIVERY_TIME)) put(8, read[kDeferred], PR_DEFERRED_DELIVERY_TIME);
  else putError(8, PR_DEFERRED_DELIVERY_TIME, read[kDeferred]);
  // These are static so the writable pointers stored in the row outlive AddOutgoingRow.
  static char kEmpty[] = "";
  static WCHAR kEmptyWide[] = {0};
  // The next account is preferred, with the primary as fallback, and both are stored under the
  // next-account tag. With neither present, the column is tagged PR_IMAPSTORE_NO_SEND_ACCT.
  if (Has(read[kNextAcctA], PR_NEXT_SEND_ACCT_A)) put(9, read[kNextAcctA], PR_NEXT_SEND_ACCT_A);
  else if (Has(read[kPrimaryAcctA], PR_PRIMARY_SEND_ACCT_A)) put(9, read[kPrimaryAcctA], PR_NEXT_SEND_ACCT_A);
  else {
    values[9].ulPropTag = PR_IMAPSTORE_NO_SEND_ACCT;
    values[9].Value.lpszA = kEmpty;
  }
  if (Has(read[kNextAcctW], PR_NEXT_SEND_ACCT_W)) put(10, read[kNextAcctW], PR_NEXT_SEND_ACCT_W);
  else if (Has(read[kPrimaryAcctW], PR_PRIMARY_SEND_ACCT_W)) put(10, read[kPrimaryAcctW], PR_NEXT_SEND_ACCT_W);
  else {
    // The wide column becomes PR_NULL when neither wide account property is present.
    values[10].ulPropTag = PR_NULL;
    values[10].Value.lpszW = kEmptyWide;
  }
  // The spooler names what it sends and what it could not send.
  if (Has(read[kSubject], PR_SUBJECT_W)) put(11, read[kSubject], PR_SUBJECT_W);
  else putError(11, PR_SUBJECT_W, read[kSubject]);
  SRow row{0, kOutgoingColumnCount, values};
  // Adds the row or replaces the existing row with the same instance key, so reading the same
  // message twice leaves a single row.
  return outgoingQueue_->HrModifyRow(&row);
}

HRESULT CClientMsgStore::GetOutgoingQueue(ULONG /*ulFlags*/, LPMAPITABLE* lppTable) {
  // The out-parameter is checked and cleared first, so every failure path leaves the caller a null
  // table.
  if (!lppTable) return MAPI_E_INVALID_PARAMETER;
  *lppTable = nullptr;
  CClientLogon* logon = Logon();
  if (!logon || !innerStore_) return MAPI_E_NO_SUPPORT;
  try {
    // Held for the whole body; FinishedMsg's row removal and OnSpoolerNotify's row adds take the
    // same lock and wait for the rebuild.
    CriticalSectionLock hold(logon->LockObject());
    bool created = false;
    // The table is created on first use; created feeds the version-9 rule below.
    if (!outgoingQueue_) {
      HRESULT hr = CreateOutgoingQueueTable();
      if (FAILED(hr)) return MAPI_E_NO_SUPPORT;
      created = true;
    }
    ULONG queued = 0;
    {
      ComPtr<IMAPITable> view;
      // The row count is read through a throwaway view. If the view fails, queued stays 0.
      if (SUCCEEDED(outgoingQueue_->HrGetView(nullptr, nullptr, 0, view.Out()))) view->GetRowCount(0, &queued);
    }
    ComPtr<IMAPIFolder> outbox;
    CMapiBuffer outboxId;
    ULONG type = 0;
    ULONG inOutbox = 0;
    // If reading the Outbox ID, opening the folder or reading its content count fails, inOutbox
    // stays 0. If the folder never opens, outbox stays empty and no refill happens.
    if (SUCCEEDED(HrGetOneProp(innerStore_.get(), PR_IPM_OUTBOX_ENTRYID, outboxId.OutProp())) &&
        SUCCEEDED(innerStore_->OpenEntry(outboxId->Value.bin.cb, reinterpret_cast<LPENTRYID>(outboxId->Value.bin.lpb),
                                         &IID_IMAPIFolder, MAPI_BEST_ACCESS, &type,
                                         reinterpret_cast<LPUNKNOWN*>(outbox.Out())))) {
      CMapiBuffer contentCount;
      if (SUCCEEDED(HrGetOneProp(outbox.get(), PR_CONTENT_COUNT, contentCount.OutProp())))
        inOutbox = static_cast<ULONG>(contentCount->Value.l);
    }
    // A version-9 client fills the queue once; later submissions arrive from the spooler's
    // logon. Later clients keep it in step with the Outbox.
    bool refill = clientMajor_ == 9 ? created : queued != inOutbox;
    if (refill && outbox) {
      // A table with rows is replaced by a fresh one; an empty table is filled in place.
      if (queued != 0) {
        HRESULT hr = CreateOutgoingQueueTable();
        if (FAILED(hr)) return MAPI_E_NO_SUPPORT;
      }
      if (inOutbox) {
        ComPtr<IMAPITable> contents;
        LPSRowSet rows = nullptr;
        // Builds an inline one-tag SPropTagArray: the count 1 followed by PR_ENTRYID.
        ULONG words[2] = {1, PR_ENTRYID};
        if (SUCCEEDED(outbox->GetContentsTable(0, contents.Out())) &&
            SUCCEEDED(HrQueryAllRows(contents.get(), reinterpret_cast<LPSPropTagArray>(words), nullptr, nullptr, 0,
                                     &rows))) {
          CMapiRowSet owned(rows);
          for (ULONG i = 0; i < rows->cRows; ++i) {
            const SPropValue& id = rows->aRow[i].lpProps[0];
            // Rows whose entry ID came back as an error are skipped.
            if (id.ulPropTag != PR_ENTRYID) continue;
            ComPtr<IMessage> message;
            if (FAILED(outbox->OpenEntry(id.Value.bin.cb, reinterpret_cast<LPENTRYID>(id.Value.bin.lpb), &IID_IMessage,
                                         MAPI_BEST_ACCESS, &type, reinterpret_cast<LPUNKNOWN*>(message.Out()))))
              continue;  // a message that cannot be opened gets no row
            // The result is ignored, so a message AddOutgoingRow rejects just gets no row and the
            // loop goes on.
            AddOutgoingRow(message.get());
          }
        }
      }
    }
    ComPtr<IMAPITable> view;
    HRESULT hr = outgoingQueue_->HrGetView(nullptr, [](ULONG_PTR, LPTABLEDATA, LPMAPITABLE) {},
                                           reinterpret_cast<ULONG_PTR>(this), view.Out());
    if (FAILED(hr)) return MAPI_E_NO_SUPPORT;
    // Orders the view by client submit time, oldest first. The SortTable result is not checked.
    SizedSSortOrderSet(1, order) = {1, 0, 0, {{PR_CLIENT_SUBMIT_TIME, TABLE_SORT_ASCEND}}};
    view->SortTable(reinterpret_cast<LPSSortOrderSet>(&order), 0);
    *lppTable = view.Detach();
    return S_OK;
  } catch (...) {
    // The lock's destructor has already run by the time this is returned.
    return MAPI_E_NO_SUPPORT;
  }
}

HRESULT CClientMsgStore::FinishedMsg(ULONG /*ulFlags*/, ULONG cbEntryID, LPENTRYID lpEntryID) {
  CClientLogon* logon = Logon();
  if (!logon || !support_) return MAPI_E_NO_SUPPORT;
  ComPtr<ITableData> queue;
  {
    CriticalSectionLock hold(logon->LockObject());
    // The queue is copied under the lock only to test that it exists. When no queue exists, S_OK
    // is returned without opening or changing the message.
    queue = outgoingQueue_;
  }
  if (!queue) return S_OK;
  try {
    ComPtr<IMessage> message;
    ULONG type = 0;
    // Through the store's own face: the flag change and the move to the sent items take the
    // wrappers' road, as the user's own changes do.
    HRESULT hr = StoreFace()->OpenEntry(cbEntryID, lpEntryID, &IID_IMessage, MAPI_MODIFY, &type,
                                        reinterpret_cast<LPUNKNOWN*>(message.Out()));
    if (FAILED(hr)) return hr;
    CMapiBuffer key;
    hr = HrGetOneProp(message.get(), PR_RECORD_KEY, key.OutProp());
    if (SUCCEEDED(hr)) {
      // Retagging the record key as PR_INSTANCE_KEY matches how AddOutgoingRow keyed the row, so
      // HrDeleteRow finds it.
      key->ulPropTag = PR_INSTANCE_KEY;
      // The spooler's queue changes under the logon lock only: GetOutgoingQueue rebuilds it.
      CriticalSectionLock hold(logon->LockObject());
      if (outgoingQueue_) {
        HRESULT removed = outgoingQueue_->HrDeleteRow(key.prop());
        // A message with no queued row is still finished; only other delete failures stop the
        // call.
        if (FAILED(removed) && removed != MAPI_E_NOT_FOUND) hr = removed;
      }
    }
    if (FAILED(hr)) return hr;
    CMapiBuffer flags;
    hr = HrGetOneProp(message.get(), PR_MESSAGE_FLAGS, flags.OutProp());
    if (FAILED(hr)) return hr;
    // Clears only the submit and unsent bits. For example, flags holding read, unsent and submit
    // keep just read.
    flags->Value.l &= ~static_cast<LONG>(MSGFLAG_SUBMIT | MSGFLAG_UNSENT);
    hr = HrSetOneProp(message.get(), flags.prop());
    // Finished: a later submission of the message goes to every recipient again.
    SizedSPropTagArray(3, handed) = {
        3, {PR_IMAPSTORE_SMTP_HANDED, PR_IMAPSTORE_SMTP_SENDING, PR_IMAPSTORE_SMTP_SENDING_TIME}};
    if (SUCCEEDED(hr)) hr = message->DeleteProps(reinterpret_cast<LPSPropTagArray>(&handed), nullptr);
    // KEEP_OPEN_READWRITE leaves the message open for DoSentMail.
    if (SUCCEEDED(hr)) hr = message->SaveChanges(KEEP_OPEN_READWRITE);
    if (FAILED(hr)) return hr;
    // Detach passes this reference to DoSentMail; the message is not released here.
    return support_->DoSentMail(0, message.Detach());
  } catch (...) {
    // The ComPtr members release the message and buffers on the way out.
    return MAPI_E_CALL_FAILED;
  }
}

LONG CClientMsgStore::OnSpoolerNotify(LPVOID context, ULONG cNotification, LPNOTIFICATION lpNotifications) {
  auto* store = static_cast<CClientMsgStore*>(context);
  // The context is the store registered with the notification. Only the first notification of a
  // batch is examined, and the return is always 0.
  if (!store || !cNotification || !lpNotifications) return 0;
  const NOTIFICATION& note = lpNotifications[0];
  // Only an extended event with code 1 and a parameter block is acted on; the block is read as the
  // message's entry ID.
  if (note.ulEventType != fnevExtended || note.info.ext.ulEvent != 1 || !note.info.ext.pbEventParameters) return 0;
  CClientLogon* logon = store->Logon();
  if (!logon || !store->innerStore_) return 0;
  try {
    CriticalSectionLock hold(logon->LockObject());
    // With no queue yet, nothing is added; GetOutgoingQueue fills a new table from the Outbox.
    if (!store->outgoingQueue_) return 0;
    ComPtr<IMessage> message;
    // The entry ID is unwrapped and opened in the inner store, so the row is read exactly as in
    // the refill path.
    if (SUCCEEDED(OpenInnerMessage(logon, store->innerStore_.get(), note.info.ext.cb,
                                   reinterpret_cast<LPENTRYID>(note.info.ext.pbEventParameters), MAPI_BEST_ACCESS,
                                   message)))
      store->AddOutgoingRow(message.get());
  } catch (...) {
    // The exception is traced and swallowed, and the callback still returns 0.
    TraceCaught("OnSpoolerNotify: adding a row to the outgoing queue");
  }
  return 0;
}
