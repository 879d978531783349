// The input queue's index against a plain scan of the file: whatever changes the queue (entries
// added at the end or in the middle, the head or a middle entry removed, a key or another item
// rewritten, the file closed and opened again, the queue emptied and reset), a lookup answers
// what reading every entry answers.
#include "StoreTestUtil.h"
#include "queue/CDXMMapstore.h"
#include "queue/QueueEntries.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>

namespace {

const char* const kKeys[] = {"E1", "E2", "INBOX", "INBOX.Sent", ""};

// What a scan of the queue finds: the positions of the entries of the kind whose key item,
// read as text, equals key.
std::vector<std::uint32_t> Scan(CDXMMapstore& store, InQueueIndex::Kind kind, const std::string& key) {
  std::vector<std::uint32_t> found;
  StoreLock lock(store.Lock());
  CDXlist in = store.InQueue();
  for (std::uint32_t i = 0; i < in.Count(); ++i) {
    CDXlist e = in.GetList(i);
    std::int32_t code = e.GetData(0).AsInt();
    bool ofKind = kind == InQueueIndex::kAppend    ? (code == DX_IN_APPEND || code == DX_IN_APPEND_BY_FILE)
                  : kind == InQueueIndex::kSetFlag ? code == DX_IN_SET_FLAG
                  : kind == InQueueIndex::kFetch   ? code == DX_IN_FETCH_MESSAGES
                                                   : code == DX_IN_SYNC_IN_FOLDER;
    std::uint32_t item = InQueueIndex::KeyItem(kind);
    if (ofKind && e.Count() > item && e.GetData(item).AsString() == key) found.push_back(i);
  }
  return found;
}

CDXlist RandomEntry(std::mt19937& rng) {
  const char* key = kKeys[rng() % 5];
  switch (rng() % 6) {
    case 0: return MakeAppendEntry("INBOX", key, "body", 4, "", "F", 0, "");
    case 1: return MakeAppendByFileEntry("INBOX", key, "/nowhere", "", "F", 0, "");
    case 2: return MakeSetFlagEntry(0, "INBOX", key, "\\Seen", -1, "F");
    case 3: return MakeSyncInFolderEntry(key, 1, 1, 0, "F");
    case 4: return MakeFetchMessagesEntry(key, 1, "F", "1,2");
    default: return MakeExpungeFolderEntry(key, "F");
  }
}

TEST(InQueueIndex, AgreesWithAScanThroughEveryKindOfChange) {
  TempDir dir;
  const std::string file = dir.File("queue.dat");
  auto store = std::make_unique<CDXMMapstore>(file);
  ASSERT_TRUE(store->IsOpen());
  std::mt19937 rng(29);
  for (int step = 0; step < 3000; ++step) {
    const unsigned op = rng() % 100;
    {
      StoreLock lock(store->Lock());
      CDXlist in = store->InQueue();
      const std::uint32_t n = in.Count();
      if (op < 45 || n == 0) {
        in.Add(RandomEntry(rng));
      } else if (op < 75) {
        in.Remove(0);
      } else if (op < 80) {
        in.Remove(static_cast<std::uint32_t>(rng() % n));
      } else if (op < 84) {
        in.Add(RandomEntry(rng), static_cast<int>(rng() % n));
      } else if (op < 92) {
        // A key (or any other text item) rewritten: it moves to a chunk of its own.
        CDXlist e = in.GetList(static_cast<std::uint32_t>(rng() % n));
        std::uint32_t item = 1 + static_cast<std::uint32_t>(rng() % (e.Count() - 1));
        std::string text = kKeys[rng() % 5];
        e.GetData(item).Write(text.size() + 1, text.c_str());
      } else if (op < 96) {
        // A code rewritten in place (one store): the entry may become another kind.
        CDXlist e = in.GetList(static_cast<std::uint32_t>(rng() % n));
        std::int32_t code = rng() % 2 ? DX_IN_APPEND : DX_IN_SYNC_IN_FOLDER;
        e.GetData(0).Write(4, &code);
      }
    }
    if (op >= 96) {
      // Kept entries stay in the file; the index is rebuilt after opening it again.
      store.reset();
      store = std::make_unique<CDXMMapstore>(file);
      ASSERT_TRUE(store->IsOpen());
    }
    for (InQueueIndex::Kind kind :
         {InQueueIndex::kAppend, InQueueIndex::kSetFlag, InQueueIndex::kSync, InQueueIndex::kFetch})
      for (const char* key : kKeys)
        ASSERT_EQ(store->InQueuePositions(kind, key), Scan(*store, kind, key))
            << "step " << step << ", operation " << op << ", kind " << static_cast<int>(kind) << ", key \"" << key << "\"";
  }
}

// The rewrites after an append find the queued entries through the index, also when the
// queue has been changed in the middle in between (the index is rebuilt, not trusted).
TEST(InQueueIndex, AppendedUidReachesEntriesBehindAChangeInTheMiddle) {
  TempDir dir;
  CDXMMapstore store(dir.File("queue.dat"));
  ASSERT_TRUE(store.IsOpen());
  {
    StoreLock lock(store.Lock());
    CDXlist in = store.InQueue();
    in.Add(MakeAppendEntry("INBOX", "E1", "m", 1, "", "F", 0, ""));
    in.Add(MakeAppendEntry("INBOX", "E9", "m", 1, "", "F", 0, ""));
    in.Add(MakeSetFlagEntry(0, "INBOX", "E1", "\\Seen", -1, "F"));
    in.Add(MakeSyncInFolderEntry("INBOX", 10, 7, 0, "F"));
    ASSERT_EQ(store.InQueuePositions(InQueueIndex::kSetFlag, "E1"), std::vector<std::uint32_t>{2});
    in.Remove(1);  // a deletion took the append of E9 out of the middle
    in.Add(MakeSetFlagEntry(0, "INBOX", "E1", "\\Flagged", -1, "F"), 1);
  }
  ApplyAppendedUid(store, "E1", "INBOX", 41);
  StoreLock lock(store.Lock());
  CDXlist in = store.InQueue();
  ASSERT_EQ(in.Count(), 4u);
  EXPECT_EQ(in.GetList(1).GetData(1).AsInt(), 41);  // the flag change inserted in the middle
  EXPECT_EQ(in.GetList(2).GetData(1).AsInt(), 41);
  EXPECT_EQ(in.GetList(3).GetData(2).AsInt(), 42);  // LastSeen 10 -> 42
  EXPECT_EQ(in.GetList(0).GetData(0).AsInt(), DX_IN_APPEND);
}

}  // namespace
