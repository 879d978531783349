// The base of the commands that work on one folder: the folder's names, the SELECT step with
// the folder's counters, the error entry, and the writers of message and folder output
// entries shared by the fetch and synchronisation commands.
#pragma once

#include "queue/OwnCopies.h"
#include "queue/commands/CKmailppCommand.h"
#include "queue/worker/QueueWorker.h"

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

class Imap4FetchResponse;

class CKFolderCmd : public CKmailppCommand {
 public:
  // queuedFolderName: the entry's folder item as stored (queue/contract/FolderNames.h).
  CKFolderCmd(std::int32_t commandCode, std::string queuedFolderName, std::string folderEntryId,
              std::int32_t token = 0);

  // The error entry names the folder, and the message of a command that carries one.
  void ReportError() override;

  // SELECT with the folder name; 0 or the failed call's result (-1 for a refusal).
  int SelectFolder();
  // The folder selected by name again: missing only when the server refuses that too.
  FolderCheck FolderOnServer() override;
  // The folder made current for a command that needs none of its fresh counters: while the
  // worker's connection still has it selected it is used as it is, with the counters of the
  // SELECT that opened it; otherwise SelectFolder.
  int UseFolder();
  // The message's flags text: UID and flags without separators ("17\Seen\Answered"), or ""
  // when the response has no UID or no FLAGS item.
  static std::string FlagsText(const Imap4FetchResponse& response);
  // One DX_OUT_MESSAGE or DX_OUT_MESSAGE_BY_FILE entry for a fetched message; false when the
  // response carries no message. A message the reader kept in a body file passes to the entry.
  bool ReportFetchedMessage(Imap4FetchResponse& response);
  void ReportUidValidity();
  // One message of a flag listing: its UID and the server's flags.
  using ListedFlags = QueueWorker::ListedFlags;
  // The messages of the FETCH responses of the client's last command that carry UID and flags.
  std::vector<ListedFlags> ListedMessages() const;
  // DX_OUT_FLAGS from the FETCH responses of the client's last command.
  void ReportFlags();
  // DX_OUT_FLAGS from a listing.
  void ReportFlags(const std::vector<ListedFlags>& listing);
  // UID FETCH of the set with the message items and a message entry for every answer; 0 when
  // the server agreed, else the failure.
  int FetchAndReport(const char* set);
  // A message entry for a fetched message, or a DX_OUT_MESSAGE_LEFT entry for one the reader
  // passed over as larger than the limit; false when the response carries neither.
  bool ReportFetchedOrLeft(Imap4FetchResponse& response);

  // ---- Messages left on the server: larger than the "Message Size Limit MB" setting ----------
  // A message over the limit is named in a DX_OUT_MESSAGE_LEFT entry instead of being fetched,
  // so that it holds back neither its folder nor the messages after it.
  // The limit as it stands now, for this command (QueueWorker::FetchLimit).
  std::uint64_t ReadFetchLimit();
  // The messages of the selected folder within set (UIDs and ranges) that are not deleted and
  // larger than the limit read: each goes into a DX_OUT_MESSAGE_LEFT entry and its UID into
  // *left. Nothing is asked when no message can be larger. 0, or the failure of the last call.
  int LeaveLargerMessages(const std::string& set, std::set<std::uint32_t>* left);
  // The criteria that keep such messages out of a search ("" when none can be larger).
  std::string NotLargerCriteria() const;
  // set without the UIDs of left: its numbers and ranges cut around them.
  static std::string WithoutUids(const std::string& set, const std::set<std::uint32_t>& left);
  // After a fetch of set (result: how the server answered it, 0 when it agreed): each message
  // of it that did not come is asked for alone, and one that does not come again (refused, or
  // left out of an answer the server agreed to) while the server tells its size and envelope
  // goes into a DX_OUT_MESSAGE_LEFT entry, with the server's words when it refused. One the
  // server no longer has is not named. 0, or the failure of the last call; result for a set
  // too wide to go through.
  int FetchUndeliveredAlone(const std::string& set, int result);
  // Whether a FETCH answer carries the message, or passed it over as larger than the limit.
  static bool Delivered(const Imap4FetchResponse& response);

  // The folder name converted to UTF-8, as the client sends it.
  static std::string ToUtf8FolderName(const std::string& queued);

  // A UID set goes out in pieces of at most this many bytes, so that every command line stays
  // within the client's 8 KB.
  static constexpr std::size_t kUidSetBytes = 4096;
  // Bodies of this many bytes or more leave the output entry for a body file; the reader keeps
  // such messages in body files as they arrive.
  static constexpr std::size_t kBodyFileThreshold = 12288;
  // The items of every message fetch: BODY.PEEK[] leaves \Seen alone and is answered as BODY[].
  static constexpr const char* kFetchItems = "(FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[] ENVELOPE UID)";

  const std::string& FolderName() const { return folderName_; }
  const std::string& QueuedFolderName() const { return queuedFolderName_; }
  std::uint32_t UidNext() const { return uidNext_; }
  std::uint32_t UidValidity() const { return uidValidity_; }
  // Whether UIDs learnt under the UIDVALIDITY told still name the same messages in the selected
  // folder. Not under another one (the folder was made anew on the server since), nor when the
  // validity they were learnt under is not known (-1).
  bool UidsHold(std::int32_t told) const { return told != -1 && static_cast<std::uint32_t>(told) == uidValidity_; }
  // When they do not: the change is left undone on the server and traced.
  bool UidsNoLongerHold(const char* what, const std::string& uids, std::int32_t told) const;
  std::uint32_t Exists() const { return exists_; }
  // The folder's HIGHESTMODSEQ at the selection; 0 from a server without mod-sequences.
  std::uint64_t HighestModSeq() const { return highestModSeq_; }

 protected:
  // The entry ID of the message the command carries, for its error entry; null for none.
  virtual const char* MessageEntryId() const { return nullptr; }
  // Appends a finished entry at the end of the output queue under the store lock.
  void AppendOutput(const class CDXlist& entry);
  // The bytes of the message a FETCH response carries: BODY[] (or RFC822), null when none.
  static const std::string* MessageBytes(const Imap4FetchResponse& response);
  // Reads "<keyword> <number>" from a response code; false when the code is another one or
  // the number is missing. Nothing past code's own bytes is read (no terminator needed).
  static bool ParseCodeNumber(std::string_view code, const char* keyword, std::uint32_t* value);
  // Skips spaces from *position, then reads an unsigned 32-bit decimal number within code and
  // moves *position behind it; false when no digit follows or the number is too large.
  static bool ReadCodeNumber(std::string_view code, std::size_t* position, std::uint32_t* value);
  // The flag changes (flag, on) of this folder's messages by UID that wait in the input queue
  // behind this command, in queue order.
  std::map<std::uint32_t, std::vector<std::pair<std::string, bool>>> QueuedFlagChanges();
  // The collected numbers of every SEARCH response, comma-separated ("" for none).
  std::string SearchHits() const;
  // The texts of one message that its copies in the selected folder are looked for by: the
  // group kept in OwnCopies and, with row 0, a text still in its queue entry (counted here).
  struct OwnSearch {
    std::string entryId;
    std::vector<OwnCopies::Text> texts;
  };
  // A copy found: its UID, and the search and text it is a copy of.
  struct OwnFound {
    std::uint32_t uid;
    std::size_t search, text;
  };
  // The selected folder's messages that are copies of the searches' texts, each counted as one
  // of its text's copies: found by their header (one UID SEARCH for all), then proven by their
  // size and then their whole text. The result of the last call made.
  int FindOwnCopies(std::vector<OwnSearch>& searches, std::vector<OwnFound>* found);
  // UID STORE \Deleted and UID EXPUNGE of copies found, counted as gone: those of kept texts
  // in OwnCopies, those of row 0 in the search's own. The result of the last call made.
  int DeleteOwnCopies(std::vector<OwnSearch>& searches, const std::vector<OwnFound>& found);
  // Removes the selected folder's copies of the texts of the message that OwnCopies keeps;
  // the result of the last call made.
  int DeleteOldCopies(const std::string& entryId);
  // UID FETCH of the set with the items, each FETCH answer handed to each; 0 when the server
  // agreed, else the failure.
  int FetchEach(const std::string& set, const char* items, const std::function<void(const Imap4FetchResponse&)>& each);
  // UID STORE \Deleted and UID EXPUNGE of the set; -1 when the server refused, but for an
  // expunge refused for want of rights, which leaves the set marked deleted and done.
  int DeleteUidSet(const std::string& uids);
  // What a fetched message of the folder is of this store's uploads (OwnCopies), as its output
  // entry carries it: "latest <entry ID>" for a copy of the message's newest text, "earlier
  // <entry ID>" for one of an older text, "" for any other message. text: the message in
  // memory, or else path: its body file, of size bytes.
  std::string ProveFetched(std::uint32_t uid, std::string_view text, const std::string* path, std::uint64_t size);

  std::string folderName_;
  std::string folderEntryId_;
  std::uint32_t uidNext_ = 0;
  std::uint32_t uidValidity_ = 0;
  std::uint32_t exists_ = 0;
  std::uint32_t recent_ = 0;
  std::uint64_t highestModSeq_ = 0;
  std::string queuedFolderName_;
  std::uint64_t fetchLimit_ = 0;  // 0: not read for this command
  bool selectRefused_ = false;    // the last SELECT of this command was refused

 private:
  void ReportLeft(const Imap4FetchResponse* response, std::uint32_t uid, std::uint64_t size, std::uint64_t limit,
                  const std::string& words = "");
};
