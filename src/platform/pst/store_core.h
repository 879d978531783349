// The store's data layer: objects, properties, named properties, message trees and folder
// trees over one SQLite database. It knows nothing of MAPI interfaces; the MAPI objects of
// this folder sit on top of it and hold its mutex around each call.
#pragma once

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <string>
#include <thread>
#include <vector>

#include "platform/pst/prop_value.h"
#include "platform/pst/spool.h"
#include "platform/pst/sqlite_db.h"
#include "platform/pst/store_format.h"

namespace pst {

struct MessageNode;

// A large value not read into memory: its tag and length.
struct LargeValue {
  std::uint32_t tag = 0;
  std::size_t size = 0;
};
using LargeValues = std::map<std::uint16_t, LargeValue>;

struct AttachNode {
  PropMap props;
  SpooledValues spooled;  // never also in props
  std::shared_ptr<MessageNode> embedded;  // set for an attachment that holds a message
  // Large values left in the file until they are read (an attached file shown or saved need not
  // be held whole): never also in props or spooled, and held in the attachment object inFileOf.
  LargeValues inFile;
  ObjectId inFileOf = 0;
};

struct MessageNode {
  PropMap props;
  SpooledValues spooled;  // never also in props
  std::map<std::uint32_t, PropMap> recipients;  // by PR_ROWID
  std::map<std::uint32_t, AttachNode> attachments;  // by PR_ATTACH_NUM
  bool associated = false;
};

// A deep copy; embedded messages are copied, not shared.
MessageNode cloneMessage(const MessageNode& m);
AttachNode cloneAttach(const AttachNode& a);

struct ObjectRow {
  ObjectId id = 0;
  Kind kind = Kind::Store;
  std::optional<ObjectId> parent;
  std::int64_t num = 0;
  std::int64_t flags = 0;
};

struct NamedKey {
  std::string guid;  // 16 bytes
  int kind = 0;      // 0 MNID_ID, 1 MNID_STRING
  std::int32_t lid = 0;
  std::string name;  // UTF-8
  bool operator<(const NamedKey& o) const {
    return std::tie(guid, kind, lid, name) < std::tie(o.guid, o.kind, o.lid, o.name);
  }
  bool operator==(const NamedKey& o) const = default;
};

// Values from this size on are large: written in statements of their own, and not read back
// to be compared when the object is saved again.
constexpr std::size_t kLargeValue = std::size_t{64} << 10;

class StoreCore {
 public:
  // Opens the store at path; with create, an absent file (or ":memory:") becomes a new empty
  // store whose default folders the caller then creates. Throws DbError.
  StoreCore(const std::string& path, bool create);
  StoreCore(const StoreCore&) = delete;
  StoreCore& operator=(const StoreCore&) = delete;

  std::recursive_mutex& mutex() { return mu_; }
  Database& db() { return db_; }
  const StoreUid& uid() const { return uid_; }
  const std::string& path() const { return path_; }
  bool isNew() const { return created_; }

  std::string entryIdOf(ObjectId id) const { return makeObjectEntryId(uid_, id); }
  std::optional<ObjectId> idFromEntryId(std::string_view eid) const { return parseObjectEntryId(uid_, eid); }

  std::optional<ObjectRow> object(ObjectId id);
  std::vector<ObjectRow> children(ObjectId parent, Kind kind);
  bool isAncestor(ObjectId ancestor, ObjectId id);  // id itself counts

  PropMap loadProps(ObjectId id);
  // The values of the properties ids names (those the object has), each looked up on its own.
  PropMap loadProps(ObjectId id, const std::vector<std::uint16_t>& ids);
  // As loadProps, but large texts and binaries are not read: they are listed in leftOut.
  PropMap loadProps(ObjectId id, LargeValues& leftOut);
  std::optional<Prop> loadProp(ObjectId id, std::uint16_t propId);
  // The values as a table row holds them: texts and binaries longer than `cut` bytes only
  // their first `cut` bytes, longer multi-valued ones left out. A large body is never read
  // whole for a row.
  PropMap loadRowProps(ObjectId id, std::size_t cut);
  // The first `cut` bytes of a text or binary value.
  std::optional<Prop> loadPropPrefix(ObjectId id, std::uint16_t propId, std::size_t cut);
  // asStored: IDs of large values the caller knows to hold the stored bytes; they are neither
  // read nor written again.
  // spooled: values written from their spools, beside props.
  void replaceProps(ObjectId id, const PropMap& props, const std::set<std::uint16_t>& asStored = {},
                    const SpooledValues& spooled = {});
  // For an object without properties yet.
  void insertProps(ObjectId id, const PropMap& props, const SpooledValues& spooled = {});
  void setProp(ObjectId id, const Prop& p);
  void deleteProp(ObjectId id, std::uint16_t propId);
  // Up to n bytes of a stored text or binary value from offset at: the count read, 0 at its
  // end. Throws DbError(SQLITE_NOTFOUND) when the value is no longer there.
  std::size_t readPiece(ObjectId id, std::uint16_t propId, void* out, std::size_t n, std::uint64_t at);

  ObjectId insertObject(Kind kind, std::optional<ObjectId> parent, std::int64_t num, std::int64_t flags);
  // Inserts with an id handed out earlier by reserveId.
  void insertObjectAs(ObjectId id, Kind kind, ObjectId parent, std::int64_t flags);
  // Hands out an object id without making the object (a new message's entry ID asked for
  // before its first save).
  ObjectId reserveId();
  void deleteObject(ObjectId id);
  void reparent(ObjectId id, ObjectId newParent);

  // Message trees (inside the caller's transaction).
  // leftOut: the message's own large texts and binaries stay in the file and are listed there,
  // and so do those of its attachments (in their nodes).
  MessageNode loadMessage(ObjectId id, LargeValues* leftOut = nullptr);
  // Reads the large values an attachment left in the file (those of ids, or every one) into its
  // props. Throws DbError(SQLITE_NOTFOUND) when one is no longer there.
  void readInFile(AttachNode& a, const std::vector<std::uint16_t>* ids = nullptr);
  // The same for every attachment of a message.
  void readInFile(MessageNode& m);
  // Writes the whole tree of a message; for id == 0 a new message object is made under parent.
  // withParts false: the stored recipients and attachments stand as they are.
  ObjectId saveMessage(ObjectId id, ObjectId parent, const MessageNode& m, bool withParts = true,
                       const std::set<std::uint16_t>& asStored = {});
  // Copies folder src of store from (this store or another) with its messages, and its
  // subfolders when deep, under destParent of this store.
  ObjectId importFolder(StoreCore& from, ObjectId src, ObjectId destParent, bool deep);
  // All folders below folder (not folder itself).
  std::vector<ObjectId> subfolders(ObjectId folder);

  // Named properties (persistent; IDs from 0x8000). The IDs of keys, nothing for a key the
  // file does not hold (or, with create, that finds no free ID). Looks each key up in the file
  // once; writes only when a key is created.
  std::vector<std::optional<std::uint16_t>> idsFromNames(const std::vector<NamedKey>& keys, bool create);
  std::optional<NamedKey> nameFromId(std::uint16_t id);
  std::vector<std::pair<std::uint16_t, NamedKey>> allNames();

  // A batch: the thread's changes go into one transaction until commitBatch or rollbackBatch.
  void beginBatch(std::thread::id owner);
  bool batchWritten() const { return db_.heldOpen(); }
  // Commits what the batch wrote so far; the batch stays open. Throws DbError, having rolled
  // the batch's uncommitted part back.
  void commitBatch();
  // Undoes what the batch wrote since its last commit; refuse: its later changes fail too.
  void rollbackBatch(bool refuse);
  void endBatch();
  // Raised at every rollback of a batch: what an object saved in it last may be gone again.
  std::uint64_t rollbacks() const { return rollbacks_; }

  // Receive folders.
  void setReceiveFolder(const std::string& cls, std::optional<ObjectId> folder);
  // The folder of the longest class prefix that matches, and that class.
  std::optional<std::pair<ObjectId, std::string>> receiveFolder(const std::string& cls);
  std::vector<std::pair<std::string, ObjectId>> receiveFolders();

 private:
  ObjectId saveMessageNow(ObjectId id, ObjectId parent, const MessageNode& m, bool withParts,
                          const std::set<std::uint16_t>& asStored);
  void insertTree(ObjectId msg, const MessageNode& m, bool fresh, const std::set<std::uint16_t>& asStored);
  void insertProps(ObjectId id, const std::vector<const Prop*>& props);
  void insertSpooled(ObjectId id, const std::vector<const SpooledValue*>& values);
  void writeSpooled(ObjectId id, const SpooledValue& v);
  // While a message is saved: its spooled values, written after the rest of it.
  std::vector<std::pair<ObjectId, const SpooledValue*>>* spooledLast_ = nullptr;
  // A large text or binary value, written or read a piece at a time.
  bool piecewise(const Prop& p) const;
  // The n bytes of a value from offset at; buf may hold them.
  using PieceSource = std::function<std::string_view(std::uint64_t at, std::size_t n, std::string& buf)>;
  void writeLarge(ObjectId id, std::uint32_t tag, std::uint64_t size, const PieceSource& piece, bool replace);
  std::optional<Prop> readLarge(ObjectId id, std::uint16_t propId);
  std::optional<Prop> loadPropRow(ObjectId id, std::uint16_t propId);
  // n bytes from `at` of the large value of the props row `key`, held in its row or in pieces.
  void readStored(std::int64_t key, bool inPieces, void* out, std::size_t n, std::uint64_t at);
  // The first `cut` bytes of that value, whose length is size.
  std::string readPrefix(std::int64_t key, bool inPieces, std::uint64_t size, std::size_t cut);
  // The pieces of the value an INSERT OR REPLACE of the row `key` replaced.
  void dropPieces(std::int64_t key);
  std::optional<std::uint16_t> lookUpName(const NamedKey& key);
  void cacheName(std::uint16_t id, const NamedKey& key);
  void handedOut(ObjectId id) { highestId_ = std::max(highestId_, id); }
  std::recursive_mutex mu_;
  Database db_;
  StoreUid uid_{};
  std::string path_;
  bool created_ = false;
  // Object ids handed out by this process: a rolled-back batch must not give them out again.
  ObjectId highestId_ = 0;
  // Ids reserved in the file and not yet handed out by reserveId.
  static constexpr std::int64_t kReservedBlock = 32;
  ObjectId reservedNext_ = 0, reservedEnd_ = 0;
  std::uint64_t rollbacks_ = 0;
  // Names in the file. An ID, once given to a name, stays the name's for the life of the file,
  // so a cached pair never goes stale; a name not found is never cached, as another process may
  // add it at any time. Names created in a batch join only when the batch commits.
  std::map<NamedKey, std::uint16_t> nameCache_;
  std::map<std::uint16_t, NamedKey> idCache_;
  std::vector<std::pair<std::uint16_t, NamedKey>> batchNames_;
  std::array<std::string, 16> insertSql_;
};

}  // namespace pst
