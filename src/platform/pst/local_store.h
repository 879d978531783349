// The shared state of one open store: the data layer, the advise connections and the live
// contents and hierarchy tables. Every MAPI object of the store holds a shared_ptr to it.
// Opening the same path twice in a process gives the same LocalStore, so that notifications
// and live tables reach every opener.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/comptr.h"
#include "platform/mapi/mapidefs.h"
#include "platform/mapi/mapihelpers.h"
#include "platform/mapi/mapiutil.h"
#include "platform/pst/pst.h"
#include "platform/pst/store_core.h"

namespace pst {

// A notification with owned entry IDs, dispatched after the store lock is released.
struct Event {
  ULONG type = 0;  // fnev...
  ULONG objType = 0;
  std::string eid, parent, oldEid, oldParent;
  std::string messageClass;  // new mail
  ULONG messageFlags = 0;
  ULONG flags = 0;
};

class LocalStore : public std::enable_shared_from_this<LocalStore> {
 public:
  // Opens (with create, creates) the store at path; ":memory:" always makes a new private
  // store. Throws DbError.
  static std::shared_ptr<LocalStore> open(const std::string& path, bool create);
  ~LocalStore();

  StoreCore& core() { return core_; }
  const std::string& storeEntryId() const { return storeEid_; }
  std::string entryIdOf(ObjectId id) const { return core_.entryIdOf(id); }

  // The store lock: held by every MAPI method. When the outermost guard goes, queued events
  // are delivered without the lock.
  class Guard {
   public:
    explicit Guard(LocalStore& s);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    LocalStore& s_;
  };

  // Advise connections; target empty = the whole store. A sink advised on an object hears
  // about the object and about the objects it contains.
  ULONG advise(std::optional<std::string> targetEid, ULONG mask, IMAPIAdviseSink* sink);
  HRESULT unadvise(ULONG connection) { return advises_.Remove(connection); }
  void queueEvent(Event e);
  // An object event about object id of this store in folder parent (0: none).
  void notifyObject(ULONG type, ULONG objType, ObjectId id, ObjectId parent);

  // Live tables. The store keeps each table's data while a view of it is alive and folds
  // every change into it.
  HRESULT contentsView(ObjectId folder, bool associated, LPMAPITABLE* out);
  HRESULT hierarchyView(ObjectId folder, bool deep, LPMAPITABLE* out);

  // Change hooks, called inside the change's lock after the transaction committed.
  // event: the object notification to raise for the message (0 for none).
  void messageSaved(ObjectId folder, ObjectId msg, bool associated, ULONG event);
  void messageRemoved(ObjectId folder, ObjectId msg, bool associated);
  void folderChanged(ObjectId folder);  // props or counts; updates its hierarchy rows
  // announce: raise fnevObjectCreated (a copy raises its own fnevObjectCopied instead).
  void folderCreated(ObjectId folder, bool announce = true);
  void folderRemoved(ObjectId folder, ObjectId oldParent, const std::vector<ObjectId>& subtree);
  void folderMoved(ObjectId folder, ObjectId oldParent);

  // Search folders: the criteria kept in the store, and the messages they select.
  struct SearchCriteria {
    std::string restriction;  // restriction_codec form
    std::vector<ObjectId> containers;
    ULONG flags = 0;  // SetSearchCriteria flags as last given
  };
  std::optional<SearchCriteria> searchCriteria(ObjectId folder);
  void setSearchCriteria(ObjectId folder, const SearchCriteria& crit);  // inside the caller's transaction
  bool inScope(const SearchCriteria& crit, ObjectId folder);
  // Refills the open contents tables of a search folder after its criteria changed.
  HRESULT refreshSearch(ObjectId folder);

  // Save-conflict detection: a counter per message, raised at every save.
  std::uint64_t version(ObjectId msg);
  void bumpVersion(ObjectId msg);

  // Row builders shared by tables and tests.
  std::vector<Prop> messageRowProps(ObjectId msg, ObjectId folder, const PropMap& stored);
  // counts: with the message counts and whether the folder has subfolders.
  std::vector<Prop> folderComputed(ObjectId folder, bool counts = true);
  std::string instanceKey(ObjectId id) const;

  void deliver(const std::vector<Event>& events);

  // Batches (ILocalStoreBatch in pst.h), for the calling thread.
  HRESULT beginBatch();
  HRESULT endBatch(bool commit, SLocalStoreBatchResult* result);
  // The result of a SaveChanges of one of the store's messages.
  void saveDone(HRESULT hr);

  // Creates the default folders of a new store.
  void createDefaultFolders(const std::string& displayName);

 private:
  LocalStore(const std::string& path, bool create);

  struct RestrictionFree {
    void operator()(SRestriction* r) const { MAPIFreeBuffer(r); }
  };
  struct LiveTable {
    ObjectId folder;
    int kind;  // 0 contents, 1 associated contents, 2 hierarchy, 3 deep hierarchy
    ComPtr<ITableData> data;
    // Search folders: the criteria in force and the messages in the table.
    std::optional<SearchCriteria> search;
    std::shared_ptr<SRestriction> restriction;
    std::set<ObjectId> members;
  };

  HRESULT fillSearch(LiveTable& t);
  bool matches(const SRestriction* r, ObjectId msg, ObjectId folder);
  void updateSearchTables(ObjectId folder, ObjectId msg, bool removed);
  void refillSearches();

  struct Batch {
    std::thread::id owner;
    ULONG saves = 0;
    ULONG committed = 0;
    ULONG failedSave = LOCALSTORE_NO_SAVE;
    HRESULT failure = S_OK;
    // The change hooks of the batch's changes, run once they are committed.
    std::vector<std::function<void()>> hooks;
  };
  // Holds a change hook back while the calling thread's batch is uncommitted.
  bool deferred(std::function<void()> hook);
  // Another thread is about to use the store: the batch's work so far is committed and told.
  void commitForOthers();
  void failBatch(ULONG save, HRESULT hr);
  void runHooks(std::vector<std::function<void()>> hooks);

  HRESULT makeView(ObjectId folder, int kind, LPMAPITABLE* out);
  HRESULT fillContents(ITableData* data, ObjectId folder, bool associated);
  HRESULT fillHierarchy(ITableData* data, ObjectId folder, bool deep);
  HRESULT hierarchyRow(ObjectId folder, ULONG depth, ITableData* data);
  void pruneTables();
  ULONG depthBelow(ObjectId ancestor, ObjectId folder);

  StoreCore core_;
  std::string storeEid_;
  int depth_ = 0;
  std::vector<Event> pending_;
  mapi::AdviseSinkList advises_;  // keyed by the target's entry ID, the store's for the whole store
  std::vector<LiveTable> tables_;
  std::map<ObjectId, std::uint64_t> versions_;
  std::optional<Batch> batch_;
  // While held-back hooks run: the folders whose rows and notifications they changed, told once.
  bool runningHooks_ = false;
  std::vector<ObjectId> changedFolders_;
};

// The values of props as a table row shows them: long texts and binaries cut, large
// multi-valued ones left out.
void appendRowValues(const PropMap& props, std::vector<Prop>& out);
// Builds an SRow (MAPIAllocateBuffer for the values) from props.
HRESULT buildRow(const std::vector<Prop>& props, SRow& row);
// Adds or replaces one row of a table.
HRESULT putRow(ITableData* data, const std::vector<Prop>& props);

}  // namespace pst
