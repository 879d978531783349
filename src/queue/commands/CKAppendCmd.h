// Appends one message to a folder (DX_IN_APPEND: the body travels in the entry).
#pragma once

#include "queue/commands/CKFolderCmd.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class StreamBuffer;

class CKAppendCmd : public CKFolderCmd {
 public:
  CKAppendCmd(std::string queuedFolderName, std::string entryId, std::string body, std::string flagString,
              std::string folderEntryId, std::int32_t appendFlags, std::string date,
              std::int32_t commandCode = DX_IN_APPEND);

  int Execute() override;

  // Whether a later append of the same message waits in the input queue.
  bool IsSuperseded();
  // Removes every copy of the message (by its "X-ARVO-ENTRYID" header) from the selected
  // folder; the result of the last call made.
  int DeleteOldCopies(const std::string& entryId);
  // The server gave the new message this UID: queued flag changes of the message and
  // synchronisations of the folder learn it, and the store provider gets DX_OUT_UID.
  void OnAppended(std::uint32_t uid);

  // Reads "APPENDUID <validity> <uid>"; false for another code or a malformed one. Only
  // code's own bytes are read.
  static bool ParseAppendUid(std::string_view code, std::uint32_t* validity, std::uint32_t* uid);
  // Reads "APPENDUID <validity> <uid-set>" of an APPEND of count messages into their UIDs in
  // order; false unless the set names exactly count distinct UIDs in ascending order.
  static bool ParseAppendUids(std::string_view code, std::size_t count, std::vector<std::uint32_t>* uids);

  const std::string& EntryId() const { return entryId_; }

 protected:
  // The UIDs of the folder's earlier copies of the message, by a search made for it and for
  // the appends queued behind it that will search too; the result of the last call made.
  int FindEarlierCopies(std::string* uids);
  // The entry IDs of the appends to this folder behind this one that ask for a search.
  std::vector<std::string> QueuedSearches(std::size_t limit);

  // Appends waiting right behind this one that go in its APPEND: same folder, nothing to
  // look for first, each the latest of its message; the server stores all of them or none.
  std::vector<std::unique_ptr<CKAppendCmd>> TakeFollowers(std::int64_t headSize,
                                                          std::vector<std::unique_ptr<StreamBuffer>>* bodies);
  // The head's body and the followers' in one APPEND; -2 when the server refused the whole
  // command, which stored none of them.
  int AppendTogether(StreamBuffer* body, std::vector<std::unique_ptr<CKAppendCmd>>& followers,
                     std::vector<std::unique_ptr<StreamBuffer>>& bodies);
  // The followers' entries ask for a search (set) or not (cleared): a program ended while
  // the server took them finds their copies.
  void MarkFollowersSearched(const std::vector<std::unique_ptr<CKAppendCmd>>& followers, bool searched);

  // The message bytes; null when they cannot be read.
  virtual std::unique_ptr<StreamBuffer> OpenBody();
  // Called once the entry is gone and with it the last need of the body.
  virtual void ReleaseBody() {}

  std::string entryId_;
  std::string flagsText_;
  std::string body_;
  std::int32_t appendFlags_;
  std::string date_;
};
