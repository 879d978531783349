// Appends one message to a folder (DX_IN_APPEND: the body travels in the entry).
#pragma once

#include "queue/OwnCopies.h"
#include "queue/commands/CKFolderCmd.h"

#include <cstdint>
#include <memory>
#include <optional>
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
  void BeforeRemoval() override;

  // The entry's count of APPENDs that carried the text and may have stored it, -1 for an entry
  // of an older version, which does not count them; and the UIDVALIDITY of the folder they went
  // to (-1: not known).
  void SetSent(std::int32_t sent, std::int32_t validity = -1) {
    sent_ = sent;
    sentValidity_ = validity;
  }

  // Whether a later append of the same message waits in the input queue.
  bool IsSuperseded();
  // The server gave the new message this UID in a folder of this UIDVALIDITY: queued flag
  // changes of the message and synchronisations of the folder learn it, and the store provider
  // gets DX_OUT_UID.
  void OnAppended(std::uint32_t uid, std::int32_t validity);

  // Reads "APPENDUID <validity> <uid>"; false for another code or a malformed one. Only
  // code's own bytes are read.
  static bool ParseAppendUid(std::string_view code, std::uint32_t* validity, std::uint32_t* uid);
  // Reads "APPENDUID <validity> <uid-set>" of an APPEND of count messages into their UIDs in
  // order; false unless the set names exactly count distinct UIDs in ascending order.
  static bool ParseAppendUids(std::string_view code, std::size_t count, std::vector<std::uint32_t>* uids,
                              std::uint32_t* validity = nullptr);

  // What an append entry of the input queue sent, for the deletion of every copy of its message:
  // its text when it may have stored a copy, else nothing. Store lock held by the caller.
  static std::optional<OwnCopies::Text> SentText(CDXMMapstore& store, const CDXlist& entry);

  const std::string& EntryId() const { return entryId_; }

 protected:
  // A refusal names the message: what the server did not take waits for it here.
  const char* MessageEntryId() const override { return entryId_.c_str(); }
  // How many APPENDs may have stored the text before this try: the entry's count, or for an
  // entry of an older version, one when a program that ended may have been sending it.
  int SentBefore() const;
  // One more APPEND of the text (delta 1), counted before it goes to the folder of validity, or
  // one taken back (-1) that stored nothing; the entry at this queue position (the head is 0)
  // keeps the count. APPENDs that went to a folder of another validity stored nothing in this
  // one: the count starts again.
  void CountSent(std::uint32_t position, int delta, std::int32_t validity);
  // The text as OwnCopies knows texts, its digest read from the body once; null when the body
  // cannot be read.
  OwnCopies::Text* OwnText();
  // Looks for copies of this message's texts that may be on the server (and, in the same
  // search, for those of appends waiting behind it), counting them as their texts' copies.
  int FindCopies(std::vector<OwnSearch>& searches, std::vector<OwnFound>* found);
  // After the APPEND: the text is kept while its copies are not all known (no UID came, it went
  // up more than once) or while older texts of the message are kept; uid 0 for none.
  void SettleOwnText(std::uint32_t uid, std::int32_t validity);

  // Appends waiting right behind this one that go in its APPEND: same folder, nothing to
  // look for first, each the latest of its message; the server stores all of them or none.
  std::vector<std::unique_ptr<CKAppendCmd>> TakeFollowers(std::int64_t headSize,
                                                          std::vector<std::unique_ptr<StreamBuffer>>* bodies);
  // The head's body and the followers' in one APPEND; -2 when the server refused the whole
  // command, which stored none of them.
  int AppendTogether(StreamBuffer* body, std::vector<std::unique_ptr<CKAppendCmd>>& followers,
                     std::vector<std::unique_ptr<StreamBuffer>>& bodies, std::int32_t validity);
  // Whether the message's copies are to be looked for before it goes up.
  bool NeedsSearch();

  // The message bytes; null when they cannot be read.
  virtual std::unique_ptr<StreamBuffer> OpenBody();
  // Called once the entry is gone and with it the last need of the body.
  virtual void ReleaseBody() {}

  std::string entryId_;
  std::string flagsText_;
  std::string body_;
  std::int32_t appendFlags_;
  std::string date_;
  std::int32_t sent_ = -1;
  std::int32_t sentValidity_ = -1;
  bool head_ = false;  // running as the queue's head, not looked at from the head
  // This try's own text, once read; its counts are this command's until it is kept.
  std::optional<OwnCopies::Text> own_;
  bool ownUnreadable_ = false;
};
