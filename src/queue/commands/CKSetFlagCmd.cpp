#include "queue/commands/CKSetFlagCmd.h"

#include "imapclient/Imap4Client.h"
#include "queue/commands/CommandArguments.h"

CKSetFlagCmd::CKSetFlagCmd(std::int32_t uid, std::string queuedFolderName, std::string entryId, std::string flags,
                           bool on, std::string folderEntryId, std::int32_t toldValidity)
    : CKFolderCmd(DX_IN_SET_FLAG, std::move(queuedFolderName), std::move(folderEntryId)),
      uid_(static_cast<std::uint32_t>(uid)),
      entryId_(std::move(entryId)),
      flags_(std::move(flags)),
      on_(on),
      toldValidity_(toldValidity) {}

int CKSetFlagCmd::Execute() {
  // UID 0 names no message (the append that would have given one never got it).
  if (uid_ == 0) return 0;
  if (!IsFlagList(flags_, true, false)) return FailLocally("Invalid flags");
  int result = UseFolder();
  if (result != 0) return result;
  // Under another validity the UID names another message now, if any.
  if (UidsNoLongerHold("A flag change", std::to_string(uid_), toldValidity_)) return 0;
  result = client_->uidStoreUid(uid_, on_ ? "+FLAGS.SILENT" : "-FLAGS.SILENT", flags_.c_str());
  if (result != 0) return result;
  return ServerAgreed() ? 0 : -1;
}
