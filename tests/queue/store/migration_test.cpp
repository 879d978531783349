// Migration of old-format (version 1) store files, generated here from the old layout.
#include "queue/CDXMMapstore.h"
#include "queue/LegacyStore.h"
#include "queue/store/StoreTestUtil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace {

using Bytes = std::vector<unsigned char>;

// Writes a version-1 file: 16-byte header, 8-byte chunk headers, 4-byte offsets, chunks at
// multiples of 4, root at 16 (capacity 12), lists of capacity 400, at least 2 MiB.
class V1File {
 public:
  // Builds the layout in a 2 MiB zeroed buffer: the word at 4 points to the root chunk, the word
  // at 8 holds the end of used space, and the word at 12 holds the token counter. The root's used
  // size of 12 covers its three list offsets.
  V1File() : data_(0x200000) {
    Put(0, 0x44580001u);
    Put(4, 16u);
    end_ = 16;
    root_ = Alloc(12);
    Put(root_, 12u);
    // The comma operator both records each list's offset and stores it in the root's slot i. With
    // the root at 16, the lists land at 36, 444 and 852.
    for (int i = 0; i < 3; ++i) lists_[i] = Alloc(400), Put(root_ + 8 + 4 * i, lists_[i]);
    // A token of 1 is what the empty-file test expects back from NextToken.
    Put(12, 1u);
  }
  void SetToken(std::uint32_t t) { Put(12, t); }
  void AddEntry(int queue, const std::vector<Bytes>& items) {
    // An entry chunk is full from the start: its used size equals 4 bytes per item, one offset
    // each.
    std::uint32_t e = Alloc(4 * static_cast<std::uint32_t>(items.size()));
    Put(e, 4 * static_cast<std::uint32_t>(items.size()));
    for (std::size_t j = 0; j < items.size(); ++j) {
      std::uint32_t c = Alloc(static_cast<std::uint32_t>(items[j].size()));
      Put(c, static_cast<std::uint32_t>(items[j].size()));
      // Item bytes go after the 8-byte chunk header. A zero-size item gets a header-only chunk and
      // copies nothing.
      std::copy(items[j].begin(), items[j].end(), data_.begin() + c + 8);
      Put(e + 8 + 4 * static_cast<std::uint32_t>(j), c);
    }
    std::uint32_t list = lists_[queue];
    // The list's used size counts bytes, so the new offset goes at used and the count grows by 4.
    // A 400-byte list has room for 100 entries.
    std::uint32_t used = Get(list);
    Put(list + 8 + used, e);
    Put(list, used + 4);
  }
  void Poke(std::uint32_t at, std::uint32_t v) { Put(at, v); }
  // Returns the offset of entry i in the queue's list. Adding 8 to it reaches that entry's first
  // item pointer.
  std::uint32_t Slot(int queue, int i) const { return Get(lists_[queue] + 8 + 4 * i); }
  void Save(const std::string& name) const {
    // Writes the whole buffer, so the file is always at least 2 MiB, with zeros past the last
    // chunk.
    std::ofstream(name, std::ios::binary).write(reinterpret_cast<const char*>(data_.data()), static_cast<std::streamsize>(data_.size()));
  }

 private:
  std::uint32_t Alloc(std::uint32_t cap) {
    std::uint32_t at = end_;
    Put(at, 0u);
    Put(at + 4, cap);
    // Each chunk starts with a zero used size and its capacity. The next free offset is rounded up
    // to a multiple of 4: the root at 16 with capacity 12 gives (16+8+12+3)&~3 = 36.
    end_ = (at + 8 + cap + 3) & ~3u;
    // Keeps the header's end-of-used word in step after every allocation.
    Put(8, end_);
    return at;
  }
  void Put(std::uint32_t at, std::uint32_t v) { std::memcpy(data_.data() + at, &v, 4); }
  std::uint32_t Get(std::uint32_t at) const {
    std::uint32_t v;
    std::memcpy(&v, data_.data() + at, 4);
    return v;
  }
  Bytes data_;
  std::uint32_t end_ = 0, root_ = 0;
  std::uint32_t lists_[3] = {};
};

// Text items carry their terminating zero byte.
Bytes Text(const std::string& s) {
  Bytes b(s.begin(), s.end());
  b.push_back(0);
  return b;
}
// Integers are stored in the machine's native byte order.
Bytes Int(std::int32_t v) {
  Bytes b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

std::vector<std::vector<Bytes>> ReadQueue(CDXlist q) {
  std::vector<std::vector<Bytes>> out;
  for (std::uint32_t i = 0; i < q.Count(); ++i) {
    CDXlist e = q.GetList(i);
    std::vector<Bytes> items;
    for (std::uint32_t j = 0; j < e.Count(); ++j) {
      // Copies every item's bytes so the comparisons below are byte-for-byte.
      auto b = e.GetData(j).Bytes();
      items.emplace_back(reinterpret_cast<const unsigned char*>(b.data()), reinterpret_cast<const unsigned char*>(b.data()) + b.size());
    }
    out.push_back(std::move(items));
  }
  return out;
}

Bytes WholeFile(const std::string& name) { return ReadRaw(name, 0, FileSize(name)); }

// The empty fourth item checks that a zero-size chunk survives migration.
const std::vector<Bytes> kAppend = {Int(9), Text("INBOX"), Text("00AB"), Bytes{}, Text("\\Seen"), Text("FE01"), Int(1), Text("")};
const std::vector<Bytes> kSubscribe = {Int(4), Text("INBOX/Sent")};
const std::vector<Bytes> kUid = {Int(1), Int(0), Text("00AB"), Text("INBOX"), Int(42)};

TEST(StoreMigration, OldFileBecomesACurrentFileWithEveryItemByteEqual) {
  TempDir dir;
  const std::string name = dir.File("store.dat");
  V1File v1;
  v1.AddEntry(1, kAppend);
  v1.AddEntry(1, kSubscribe);
  v1.AddEntry(0, kUid);
  v1.SetToken(57);
  v1.Save(name);
  const Bytes original = WholeFile(name);
  {
    CDXMMapstore store(name);
    ASSERT_TRUE(store.IsOpen());
    EXPECT_EQ(ReadRaw32(name, 0), 0x44580002u);
    // List 1 of the old root is read as the in queue and list 0 as the out queue.
    EXPECT_EQ(ReadQueue(store.InQueue()), (std::vector<std::vector<Bytes>>{kAppend, kSubscribe}));
    EXPECT_EQ(ReadQueue(store.OutQueue()), (std::vector<std::vector<Bytes>>{kUid}));
    // The token counter carries over: an answer already queued can never meet a new token.
    EXPECT_EQ(store.NextToken(), 57u);
  }
  // The backup must be the untouched old file.
  EXPECT_EQ(WholeFile(name + ".bak"), original);
  EXPECT_FALSE(std::filesystem::exists(name + ".tmp"));
  // Opening the migrated file again must keep the two entries.
  CDXMMapstore again(name);
  EXPECT_EQ(ReadQueue(again.InQueue()).size(), 2u);
}

TEST(StoreMigration, LeftoverTmpAndBakNeitherLoopNorDuplicate) {
  TempDir dir;
  const std::string name = dir.File("store.dat");
  {
    // A partial copy from an interrupted earlier attempt.
    CDXMMapstore stale(name + ".tmp");
    CDXlist e(2);
    e.Add(MakeIntItem(4));
    e.Add(MakeTextItem("INBOX/Sent"));
    stale.InQueue().Add(e);
  }
  std::ofstream(name + ".bak") << "an older backup";
  V1File v1;
  v1.AddEntry(1, kSubscribe);
  v1.AddEntry(1, kAppend);
  v1.Save(name);
  const Bytes original = WholeFile(name);
  CDXMMapstore store(name);
  ASSERT_TRUE(store.IsOpen());
  // Only the two migrated entries appear, not the stale copy from the leftover .tmp file.
  EXPECT_EQ(ReadQueue(store.InQueue()), (std::vector<std::vector<Bytes>>{kSubscribe, kAppend}));
  EXPECT_FALSE(std::filesystem::exists(name + ".tmp"));
  std::ifstream older(name + ".bak");
  std::string text;
  std::getline(older, text);
  EXPECT_EQ(text, "an older backup");
  // The existing .bak stays as it was, so exactly one extra backup with a suffix must hold the
  // original.
  int backups = 0;
  for (const auto& f : std::filesystem::directory_iterator(dir.Path())) {
    if (f.path().filename().string().starts_with("store.dat.bak-")) {
      ++backups;
      EXPECT_EQ(WholeFile(f.path().string()), original);
    }
  }
  EXPECT_EQ(backups, 1);
}

TEST(StoreMigration, EmptyOldFileLeavesAFreshStoreAndTheBackup) {
  TempDir dir;
  const std::string name = dir.File("store.dat");
  V1File().Save(name);
  CDXMMapstore store(name);
  ASSERT_TRUE(store.IsOpen());
  EXPECT_EQ(store.InQueue().Count(), 0u);
  EXPECT_EQ(ReadRaw32(name, 0), 0x44580002u);
  EXPECT_EQ(store.NextToken(), 1u);
  EXPECT_TRUE(std::filesystem::exists(name + ".bak"));
}

TEST(StoreMigration, UnreadableOldFileIsMovedAside) {
  TempDir dir;
  const std::string name = dir.File("store.dat");
  V1File v1;
  v1.AddEntry(1, kSubscribe);
  // Makes the pointer lead outside the file, so reading the entry fails.
  v1.Poke(v1.Slot(1, 0) + 8, 0x1FFFFFF0u);  // the entry's first item points past the end
  v1.Save(name);
  std::vector<std::string> lines;
  SetStoreDiagnosticSink([&](const std::string& l) { lines.push_back(l); });
  {
    CDXMMapstore store(name);
    ASSERT_TRUE(store.IsOpen());
    EXPECT_EQ(store.InQueue().Count(), 0u);
  }
  // Clears the sink before lines goes out of scope, because the lambda holds a reference to it.
  SetStoreDiagnosticSink(nullptr);
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), testing::HasSubstr("corrupt"));
  EXPECT_FALSE(std::filesystem::exists(name + ".tmp"));
  bool aside = false;
  for (const auto& f : std::filesystem::directory_iterator(dir.Path())) {
    // The unreadable file is expected to be renamed with a corrupt- suffix rather than deleted.
    aside |= f.path().filename().string().starts_with("store.dat.corrupt-");
  }
  EXPECT_TRUE(aside);
}

}  // namespace
