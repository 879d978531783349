// Brings the store provider up to date with one server folder (DX_IN_SYNC_IN_FOLDER): the
// folder's UIDVALIDITY, every message that may be new, then the UIDs and flags of all
// messages of the folder.
//
// The new messages are found by searches and fetched in steps of kStep UIDs; a step's last UID
// is the next step's first. A search covers as many steps as keep its answer within
// kSearchAnswerBytes, and its hits are cut into the steps' fetch sets. Several searches, then
// several fetches, are in flight at once and their answers read in order. A message fetched by
// two steps is reported once. The fetched messages are written out on a thread of their own,
// in the order they arrived, while the next answers are read. (In the worker's lockstep mode
// every step is searched on its own, one command at a time, and reported as fetched.)
#pragma once

#include "queue/commands/CKFolderCmd.h"

#include <cstddef>
#include <memory>
#include <unordered_set>
#include <vector>

class Imap4Response;

class CKSyncInCmd : public CKFolderCmd {
 public:
  // Searches and range fetches go in steps of this many UIDs.
  static constexpr std::uint32_t kStep = 50;
  // The most bytes of UIDs one search answer may carry.
  static constexpr std::size_t kSearchAnswerBytes = 64 * 1024;
  // Searches or fetches in flight at once.
  static constexpr std::size_t kInFlight = 8;

  // afterRunning: asked while an earlier synchronisation of the folder ran (see
  // MakeSyncInFolderEntry): what that one brought is not brought again.
  CKSyncInCmd(std::string queuedFolderName, std::int32_t lastSeen, std::int32_t uidValidity,
              std::string folderEntryId, bool afterRunning = false);
  int Execute() override;

  // Searches [start, end] for undeleted messages; false when a search could not be done (the
  // caller then fetches the ranges directly). Every step with hits adds one set.
  bool SearchNew(std::uint32_t start, std::uint32_t end, std::vector<std::string>* sets);
  // UIDs one search covers when the range ends at end: whole steps, as many as keep the answer
  // (every UID with its separator) within kSearchAnswerBytes.
  static std::uint32_t SearchSpan(std::uint32_t end);

 private:
  class Reporter;

  bool Pipelined() const;
  std::size_t InFlightLimit() const { return Pipelined() ? kInFlight : 1; }
  // Cuts the hits of the search of [first, last] into the sets of its steps.
  void CutIntoSteps(std::uint32_t first, std::uint32_t last, std::vector<std::string>* sets) const;
  // UID FETCH of each set with the message items, the messages reported; the result of the
  // last set, or the failure that broke the connection.
  int FetchSets(const std::vector<std::string>& sets);
  // FetchSets with each answer's messages reported by reporter, or here when it is null.
  int FetchSetsVia(const std::vector<std::string>& sets, Reporter* reporter);
  // UID FETCH of the ranges from start up to UIDNEXT, step by step, until one fails.
  int FetchRanges(std::uint32_t start);
  void ReportMessages();
  void ReportMessage(Imap4Response* response);
  // Reads and drops the answers still owed after the pass was given up.
  void DropOwedAnswers();

  std::int32_t lastSeen_;
  std::int32_t expectedUidValidity_;
  bool afterRunning_;
  std::unordered_set<std::uint32_t> reported_;
};
