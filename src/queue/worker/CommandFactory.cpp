/*
 * Turns one stored queue entry into the command object that carries it out. The entry's first item
 * is an operation code, and the switch picks the command and the item layout for it. EntryReader
 * throws when a needed item is missing or an integer has the wrong size, and BuildCommand catches
 * that and answers null. Any null answer leaves availability at Unrunnable; only a command that
 * was built successfully sets it to Built. Trailing items that older entries lack are read with
 * IntOr and given fallback values.
 */
#include "queue/worker/CommandFactory.h"

#include "queue/CDXMMapstore.h"
#include "queue/QueueEntries.h"
#include "queue/commands/CKAppendByFile.h"
#include "queue/commands/CKAppendCmd.h"
#include "queue/commands/CKDeleteUidsCmd.h"
#include "queue/commands/CKExpungeFolderCmd.h"
#include "queue/commands/CKFetchCmd.h"
#include "queue/commands/CKFolderListCmd.h"
#include "queue/commands/CKSetFlagCmd.h"
#include "queue/commands/CKSyncInCmd.h"
#include "queue/commands/CKCreateFolderCmd.h"
#include "queue/commands/CKDeleteFolderCmd.h"
#include "queue/commands/CKGetAclCmd.h"
#include "queue/commands/CKGetFolderPropCmd.h"
#include "queue/commands/CKReconnectCommand.h"
#include "queue/commands/CKRenameCmd.h"
#include "queue/commands/CKSetAclCmd.h"
#include "queue/commands/CKSetCredCmd.h"
#include "queue/commands/CKSetFolderPropCmd.h"
#include "queue/commands/CKSubscribeCmd.h"
#include "queue/commands/CKUnsubscribeCmd.h"

#include <stdexcept>

namespace {

// Typed access to the items of one entry; a missing item is a damaged entry.
class EntryReader {
 public:
  // Every index below items may be read without another check; items past that count are only read
  // through IntOr.
  EntryReader(const CDXlist& entry, std::uint32_t items) : entry_(entry) {
    if (entry.Count() < items) throw std::runtime_error("entry has too few items");
  }
  std::string Text(std::uint32_t i) const { return entry_.GetData(i).AsString(); }
  // A 4-byte item is read as an integer; any other length, e.g. a 2-byte item, throws, and
  // BuildCommand turns that into null.
  std::int32_t Int(std::uint32_t i) const {
    CDXdata item = entry_.GetData(i);
    if (item.Length() != 4) throw std::runtime_error("integer item of wrong size");
    return item.AsInt();
  }
  // An item that older entries lack.
  std::int32_t IntOr(std::uint32_t i, std::int32_t absent) const { return i < entry_.Count() ? Int(i) : absent; }
  // An item is true when any of its bytes is nonzero, so an empty item or an all-zero item reads
  // as false.
  bool Bool(std::uint32_t i) const {
    for (std::byte b : entry_.GetData(i).Bytes())
      if (b != std::byte{0}) return true;
    return false;
  }
  // The text is copied by byte count, so zero bytes inside the item stay in the result.
  std::string Bytes(std::uint32_t i) const {
    std::vector<std::byte> bytes = entry_.GetData(i).Bytes();
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }

 private:
  // A reference into the caller's entry: each reader in this file lives only inside one
  // BuildCommand call.
  const CDXlist& entry_;
};

}  // namespace

// availability is set to Unrunnable first, so every return of null, including the one from the
// catch, leaves it that way; only reaching the end of the switch sets Built.
std::unique_ptr<CKmailppCommand> BuildCommand(const CDXlist& entry, CommandAvailability* availability) {
  *availability = CommandAvailability::Unrunnable;
  std::unique_ptr<CKmailppCommand> command;
  try {
    // An entry with no items is refused here, before the code is read.
    if (entry.Count() < 1) return nullptr;
    // The code goes through the reader, so a code item that is not 4 bytes throws and the entry is
    // refused.
    std::int32_t code = EntryReader(entry, 1).Int(0);
    switch (code) {
      case DX_IN_EXPUNGE_FOLDER: {
        EntryReader e(entry, 3);
        command = std::make_unique<CKExpungeFolderCmd>(e.Text(1), e.Text(2));
        break;
      }
      case DX_IN_SYNC_IN_FOLDER: {
        // Six items are required here; item 4 is not read, and the after-running flag is optional
        // and counts as false when it is absent.
        EntryReader e(entry, 6);
        command = std::make_unique<CKSyncInCmd>(e.Text(1), e.Int(2), e.Int(3), e.Text(5),
                                                e.IntOr(kSyncAfterRunning, 0) != 0);
        break;
      }
      case DX_IN_APPEND: {
        EntryReader e(entry, 8);
        auto append = std::make_unique<CKAppendCmd>(e.Text(1), e.Text(2), e.Bytes(3), e.Text(4), e.Text(5), e.Int(6),
                                                    e.Text(7));
        // Entries queued before the count came with them have no ninth item, nor a tenth before
        // the validity came.
        append->SetSent(e.IntOr(kAppendSent, -1), e.IntOr(kAppendValidity, -1));
        command = std::move(append);
        break;
      }
      case DX_IN_APPEND_BY_FILE: {
        EntryReader e(entry, 8);
        auto append = std::make_unique<CKAppendByFile>(e.Text(1), e.Text(2), e.Text(3), e.Text(4), e.Text(5),
                                                       e.Int(6), e.Text(7));
        // As for DX_IN_APPEND, a missing count or validity item is passed on as -1.
        append->SetSent(e.IntOr(kAppendSent, -1), e.IntOr(kAppendValidity, -1));
        command = std::move(append);
        break;
      }
      case DX_IN_SET_FLAG: {
        // Items 0 to 6 are required; item 7 is optional, and -1 is passed when an entry lacks it.
        EntryReader e(entry, 7);
        // Entries queued before UIDVALIDITY came with them have no eighth item.
        command = std::make_unique<CKSetFlagCmd>(e.Int(1), e.Text(2), e.Text(3), e.Text(4), e.Bool(5), e.Text(6),
                                                 e.IntOr(7, -1));
        break;
      }
      case DX_IN_FETCH_MESSAGES: {
        EntryReader e(entry, 5);
        command = std::make_unique<CKFetchCmd>(e.Text(1), e.Int(2), e.Text(3), e.Text(4));
        break;
      }
      case DX_IN_DELETE_UIDS: {
        EntryReader e(entry, 5);
        // Item 5 is optional, and -1 is passed when it is absent.
        command = std::make_unique<CKDeleteUidsCmd>(e.Text(1), e.Text(2), e.Text(3), e.Text(4), e.IntOr(5, -1));
        break;
      }
      case DX_IN_CREATE_FOLDER: {
        EntryReader e(entry, 3);
        command = std::make_unique<CKCreateFolderCmd>(e.Text(1), e.Text(2));
        break;
      }
      case DX_IN_DELETE_FOLDER: {
        EntryReader e(entry, 3);
        command = std::make_unique<CKDeleteFolderCmd>(e.Text(1), e.Text(2));
        break;
      }
      case DX_IN_RENAME_FOLDER: {
        EntryReader e(entry, 4);
        command = std::make_unique<CKRenameCmd>(e.Text(1), e.Text(2), e.Text(3));
        break;
      }
      case DX_IN_SUBSCRIBE:
        // Two items are required: the code and the folder name.
        command = std::make_unique<CKSubscribeCmd>(EntryReader(entry, 2).Text(1));
        break;
      case DX_IN_UNSUBSCRIBE:
        command = std::make_unique<CKUnsubscribeCmd>(EntryReader(entry, 2).Text(1));
        break;
      case DX_IN_GET_ACL: {
        EntryReader e(entry, 4);
        command = std::make_unique<CKGetAclCmd>(e.Text(1), e.Int(2), e.Text(3));
        break;
      }
      case DX_IN_SET_ACL: {
        EntryReader e(entry, 6);
        command = std::make_unique<CKSetAclCmd>(e.Text(1), e.Text(2), e.Text(3), e.Bool(4), e.Text(5));
        break;
      }
      case DX_IN_GET_FOLDER_PROP: {
        EntryReader e(entry, 4);
        command = std::make_unique<CKGetFolderPropCmd>(e.Text(1), e.Int(2), e.Int(3));
        break;
      }
      case DX_IN_SET_FOLDER_PROP: {
        EntryReader e(entry, 4);
        command = std::make_unique<CKSetFolderPropCmd>(e.Text(1), e.Int(2), e.Text(3));
        break;
      }
      case DX_IN_SET_CREDENTIALS: {
        // The count check runs before item 3 is read raw for the sealed password.
        EntryReader e(entry, 6);
        // The password is kept sealed in the file; one that cannot be opened never will be.
        std::optional<std::string> password = CredentialsEntryPassword(entry.GetData(3));
        // The entry is dropped: availability is still Unrunnable.
        if (!password) return nullptr;
        command = std::make_unique<CKSetCredCmd>(e.Text(1), e.Text(2), std::move(*password), e.Int(4), e.Int(5));
        break;
      }
      case DX_IN_RECONNECT:
        // Only the code item is needed, and the entry's count was already checked above.
        command = std::make_unique<CKReconnectCommand>();
        break;
      case DX_IN_FOLDER_LIST:
        command = std::make_unique<CKFolderListCmd>(EntryReader(entry, 2).Int(1));
        break;
      default:
        // An unknown code gives null and leaves availability at Unrunnable.
        return nullptr;
    }
  } catch (const std::exception&) {
    // This catch covers the reader's throws and any std::exception from a command's constructor.
    return nullptr;
  }
  *availability = CommandAvailability::Built;
  return command;
}
