// The local message store: one SQLite database file per store, offered as an IMsgStore.
#pragma once

#include <string>

#include "platform/com/guid.h"
#include "platform/com/unknown.h"
#include "platform/mapi/mapidefs.h"

// {EAEFC097-93A2-4003-8F60-6EFED734A57C}: answered by the local store's IMsgStore.
inline constexpr IID IID_ILocalStoreBatch{0xEAEFC097, 0x93A2, 0x4003, {0x8F, 0x60, 0x6E, 0xFE, 0xD7, 0x34, 0xA5, 0x7C}};

// What became of a batch's message saves.
struct SLocalStoreBatchResult {
  ULONG cSaves;      // SaveChanges calls on the store's messages in the batch
  ULONG cCommitted;  // saves 0 .. cCommitted - 1 are in the file; the later ones are not
  ULONG iFailed;     // the save that failed (its result is the batch's), or LOCALSTORE_NO_SAVE
};
constexpr ULONG LOCALSTORE_NO_SAVE = 0xFFFFFFFF;

// Many saves in one transaction, for a thread that saves messages in bulk (incoming mail).
// BeginBatch opens a batch for the calling thread; from then on that thread's changes of the
// store (message saves above all) are written into one transaction, which CommitBatch commits
// and AbortBatch undoes. Until then the file and other processes see none of them, a killed
// process leaves none of them, and the store's notifications about them wait: they are
// delivered after the commit, as for the same changes made one by one, and never for an undone
// batch.
//  - Batches do not nest: BeginBatch while the store has a batch open, on this thread or
//    another, gives MAPI_E_BUSY and changes nothing.
//  - The first save that fails (whatever its result) undoes the batch's uncommitted part at
//    once; the thread's later changes in the batch fail with MAPI_E_CALL_FAILED; CommitBatch
//    then returns that save's result and names it in iFailed. New messages whose first save
//    was undone count as deleted (their next SaveChanges gives MAPI_E_OBJECT_DELETED), and
//    their entry IDs are never given to other objects.
//  - Other threads never wait for a batch and never see its uncommitted changes: a call of
//    another thread on the store first commits what the batch has done so far (cCommitted
//    counts those saves), then the batch goes on in a new transaction.
//  - CommitBatch and AbortBatch come from the thread that began the batch; without a batch of
//    that thread they give MAPI_E_CALL_FAILED. lpResult may be null. The batch belongs to the
//    store (every opener of the file in the process), not to the object that began it.
//  - While a batch has written something it holds the file's write lock: other processes
//    wait for it (10 s at most), so a batch is kept short.
// Saves outside a batch are committed one by one, as ever.
struct ILocalStoreBatch : IUnknown {
  virtual HRESULT BeginBatch(ULONG ulFlags) = 0;  // ulFlags: 0
  virtual HRESULT CommitBatch(SLocalStoreBatchResult* lpResult) = 0;
  virtual HRESULT AbortBatch(SLocalStoreBatchResult* lpResult) = 0;
};

// {5C1E3A62-0B7D-4F43-9A51-2D6B8E0F7A14}: answered by the local store's IMsgStore.
inline constexpr IID IID_ILocalStoreRead{0x5C1E3A62, 0x0B7D, 0x4F43, {0x9A, 0x51, 0x2D, 0x6B, 0x8E, 0x0F, 0x7A, 0x14}};

// Reads stored properties of any object of the store as the file holds them now, without
// opening the object: an opened message holds every value it has, a large body among them.
// Values the store computes (entry IDs, sizes, counts) are not stored and come back as
// MAPI_E_NOT_FOUND cells like any missing value (the result is then MAPI_W_ERRORS_RETURNED),
// but for a message's PR_PARENT_ENTRYID.
// An entry ID of no object of the store gives MAPI_E_NOT_FOUND. ulFlags: 0 or MAPI_UNICODE
// (as GetProps takes it); the values are freed with MAPIFreeBuffer.
struct ILocalStoreRead : IUnknown {
  virtual HRESULT GetStoredProps(ULONG cbEntryID, LPENTRYID lpEntryID, LPSPropTagArray lpPropTags, ULONG ulFlags,
                                 ULONG* lpcValues, LPSPropValue* lppPropArray) = 0;
};

// {9B2F4C17-6E3A-4D8B-B0C5-71A4E2D95F36}: answered by the local store's IMsgStore.
inline constexpr IID IID_ILocalStoreWrite{0x9B2F4C17, 0x6E3A, 0x4D8B, {0xB0, 0xC5, 0x71, 0xA4, 0xE2, 0xD9, 0x5F, 0x36}};

// Changes a few stored properties of a message without opening it, as a save of the message
// would: its modification time is set, opened copies of it then save with MAPI_E_OBJECT_CHANGED,
// open tables take its row and a fnevObjectModified goes out. It reads and writes in one
// transaction, and only while the values of lpExpected are what the file holds (a PT_ERROR cell:
// no value); otherwise it gives MAPI_E_OBJECT_CHANGED and changes nothing. lpRemove may be null.
// Values are small ones: a multi-valued or large value gives MAPI_E_INVALID_PARAMETER, as does a
// value the store computes. An entry ID of no message of the store gives MAPI_E_NOT_FOUND.
struct ILocalStoreWrite : IUnknown {
  virtual HRESULT SetStoredProps(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG cExpected, LPSPropValue lpExpected,
                                 ULONG cValues, LPSPropValue lpPropArray, LPSPropTagArray lpRemove) = 0;
};

// {3F8D2B71-C64E-4A19-8E2D-5B07A1C9F463}: answered by a property stream of the local store
// opened to be written.
inline constexpr IID IID_ILocalStoreFileValue{
    0x3F8D2B71, 0xC64E, 0x4A19, {0x8E, 0x2D, 0x5B, 0x07, 0xA1, 0xC9, 0xF4, 0x63}};

// Makes the stream's content the cb bytes of file fd from offset, read where they lie rather than
// copied: the stream keeps a descriptor of its own and the object reads them from it until it is
// saved. The caller vouches that those bytes stay as they are until then (a sealed memory file, a
// file its writer never changes once written); a file cut short meanwhile fails the save rather
// than saving less. What is not a file (a pipe, a device) gives MAPI_E_NO_SUPPORT, and the caller
// writes the bytes as ever; a range past the file's end gives MAPI_E_INVALID_PARAMETER. The
// stream's position moves to the end; Commit hands the value to the object as after writes, and
// writes after it change a copy, never the file.
struct ILocalStoreFileValue : IUnknown {
  virtual HRESULT SetFromFile(int fd, ULONGLONG offset, ULONGLONG cb) = 0;
};

namespace pst {

// OpenLocalStore flags.
constexpr ULONG LOCALSTORE_CREATE = 0x00000001;  // make a new store when the file does not exist

// Opens the store at path; ":memory:" gives a new private store that lives as long as its
// objects. A missing file without LOCALSTORE_CREATE gives MAPI_E_NOT_FOUND; a file that is not
// a store, or a damaged one, MAPI_E_CORRUPT_STORE; a full disk MAPI_E_NOT_ENOUGH_DISK, and a
// file or folder that cannot be written MAPI_E_NO_ACCESS. Every open of one path in a process shares
// one store, so its notifications and live tables reach all openers. Another process may
// open the same file; its changes are seen by new reads here, but raise no notifications and
// do not reach tables already open.
HRESULT OpenLocalStore(const std::string& path, ULONG ulFlags, LPMDB* lppMDB);

// Opens the store named by a store entry ID (the path at byte 53, as PR_STORE_ENTRYID gives it).
HRESULT OpenLocalStoreFromEntryID(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulFlags, LPMDB* lppMDB);

}  // namespace pst
