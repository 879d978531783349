// Which server messages are this store's own uploads. A header names the message an upload was
// made from, but anyone can write a header (a correspondent, a rule, another mail program that
// copies or edits the message): a server message counts as a copy of an upload only when its
// text is, byte for byte, a text that this store appended for that entry ID, and only as many
// of them as may have gone up. Everything the append, its search for earlier copies, the
// deletion of every copy of a message and the report of fetched messages decide about "ours"
// is asked here.
//
// What an append sent is in its queue entry while it is queued (the body, and how many times it
// may have gone up); a text whose copies are not all known by their UIDs when its entry leaves
// the queue (no UID in the answer, an append sent again after an ending, an entry dropped after
// it went) is kept in a small SQLite file beside the queue file until its copies are accounted
// for: known by UID, or deleted by this store. The texts of one message in one folder form a
// group, oldest first; the newest is the message's own text as far as the program knows.
//
// Threads: every method takes the object's own lock; the worker's thread and the thread that
// reports a synchronisation's messages both use it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class StreamBuffer;
namespace pst {
class Database;
}

// SHA-256 of a message text.
using TextDigest = std::array<std::uint8_t, 32>;
TextDigest DigestOf(std::string_view bytes);
// The digest of size bytes read from the stream or the file (from its start); nothing when
// fewer could be read.
std::optional<TextDigest> DigestOfStream(StreamBuffer& stream);
std::optional<TextDigest> DigestOfFile(const std::string& path, std::uint64_t size);

// The header the upload names its message by, and its value in a message text ("" when the
// header block has none): the field's value unfolded and trimmed. Only the header block is read.
inline constexpr const char* kEntryIdHeader = "X-ARVO-ENTRYID";
std::string EntryIdHeaderOf(std::string_view text);
// The same from the first bytes of a file.
std::string EntryIdHeaderOfFile(const std::string& path);

class OwnCopies {
 public:
  // One text this store appended for an entry ID in a folder, and what is known of its copies.
  struct Text {
    std::int64_t row = 0;  // 0 until kept
    std::string folder, entryId;
    TextDigest digest{};
    std::uint64_t size = 0;
    int ups = 0;                      // APPENDs that carried it and may have stored it
    int gone = 0;                     // copies this store deleted
    std::vector<std::uint32_t> uids;  // copies known by UID, there as far as is known
    // The UIDVALIDITY of the folder its APPENDs went to and of those UIDs (-1: not known).
    std::int64_t validity = -1;
    // The UID of the copy its last APPEND answered with: every APPEND that carried the text
    // went before that one, so a copy not known by UID is numbered below it (0: none answered).
    std::uint32_t below = 0;

    // Every copy that may have gone up is known by UID or gone.
    bool Accounted() const { return uids.size() + static_cast<std::size_t>(gone) >= static_cast<std::size_t>(ups); }
  };
  // What a fetched or found message is: a copy of the group's newest text, of an older one, or
  // nothing of this store's.
  enum class Kind { None, Latest, Earlier };

  // Texts are kept in the file at path, made when the first is kept.
  explicit OwnCopies(std::string path);
  ~OwnCopies();
  OwnCopies(const OwnCopies&) = delete;
  OwnCopies& operator=(const OwnCopies&) = delete;

  // Whether any text of the folder is kept: most folders have none, and nothing more is read.
  bool AnyIn(const std::string& folder);
  // The group of an entry ID in a folder, oldest first.
  std::vector<Text> Group(const std::string& folder, const std::string& entryId);
  // Keeps a text (a text of the same group and digest takes its counts: an entry that was
  // kept before its queue entry went, by a program that ended, counts the same APPENDs again),
  // then lets the group go if all of it is settled. text.row is set.
  void Keep(Text& text);
  // A message of the folder (under the folder's present validity) whose text is text: true when
  // it may count as one of its copies, which it then does (kept). Only a copy that an APPEND of
  // the text could have stored counts: none beyond the APPENDs that may have stored one, none
  // numbered after the copy of the last APPEND answered, none under another validity than the
  // one its APPENDs went to (whose copies went with the folder they were in), and none of a
  // text whose folder's validity is not known.
  bool Admit(Text& text, std::uint32_t uid, std::int64_t validity);
  // Messages this store deleted from the folder by UID (those deleted answers true for), under
  // validity.
  void Deleted(const std::string& folder, std::int64_t validity, const std::function<bool(std::uint32_t)>& deleted);
  // The counting of Admit on a text in memory (one still in its queue entry): true when the
  // copy counts as one of the text's.
  static bool Counts(Text& text, std::uint32_t uid, std::int64_t validity);
  // Lets a group go once each of its texts is settled: every copy accounted for, none of an
  // older text left, at most one of the newest (the message's own, whose UID it has).
  void Settle(const std::string& folder, const std::string& entryId);
  // The copies of a group's texts that went up and are neither known by UID nor deleted: a
  // server that stored an APPEND whose answer never came may still show them.
  int MayStillShow(const std::string& folder, const std::string& entryId);
  // How many texts are kept (for tests and the diagnostics).
  std::size_t Count();
  // With the queue file that goes empty: the file goes too when it keeps no text.
  void RemoveIfEmpty();

  // Texts kept longer than this are dropped when the file is opened: their copies would have
  // been found long ago, and a group whose copy never reached the server must not stay forever.
  static constexpr std::int64_t kKeptSeconds = 30 * 24 * 3600;
  // And no more than this many: the oldest go first.
  static constexpr std::int64_t kMostTexts = 20000;

 private:
  // Opens the file (creating it when create); false when it is not there or cannot be opened.
  bool OpenLocked(bool create);
  void WriteLocked(Text& text);
  std::vector<Text> GroupLocked(const std::string& folder, const std::string& entryId);
  void SettleLocked(const std::string& folder, const std::string& entryId);

  std::string path_;
  std::mutex lock_;
  std::unique_ptr<pst::Database> db_;
  bool opened_ = false;  // tried to open the file that is there
  std::vector<std::string> folders_;  // the folders with texts kept, while open
};
