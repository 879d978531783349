// The queue store file: its bytes on disk, its lists, growth, windows and failure handling.
#include "queue/CDXMMapstore.h"

#include "platform/com/taskmem.h"
#include "platform/ui/msgbox.h"
#include "queue/store/StoreTestUtil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <csignal>
#include <functional>
#include <sys/resource.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr std::uint64_t MiB = 1024 * 1024;

CDXlist Entry(std::initializer_list<std::string> texts) {
  CDXlist e(static_cast<std::uint32_t>(texts.size()));
  for (const auto& t : texts) e.Add(MakeTextItem(t));
  return e;
}

// Each (offset, value) pair: the 64-bit little-endian word at that offset of the file.
void ExpectWords(const std::string& name, std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> words) {
  for (const auto& [offset, value] : words) EXPECT_EQ(ReadRaw64(name, offset), value) << "at offset " << offset;
}

// A closed store file whose input queue holds one single-text entry per text.
void WriteStore(const std::string& name, std::initializer_list<std::string> firsts) {
  CDXMMapstore store(name);
  for (const auto& t : firsts) store.InQueue().Add(Entry({t}));
}

std::vector<std::string> Texts(CDXlist entry) {
  std::vector<std::string> out;
  for (std::uint32_t i = 0; i < entry.Count(); ++i) out.push_back(entry.GetData(i).AsString());
  return out;
}

std::vector<std::string> FirstTexts(CDXlist queue) {
  std::vector<std::string> out;
  for (std::uint32_t i = 0; i < queue.Count(); ++i) out.push_back(queue.GetList(i).GetData(0).AsString());
  return out;
}

// An entry of 70 MiB: more than a fresh file's 64 MiB hold, so adding it grows the file.
CDXlist BigEntry() {
  std::vector<char> big(70 * MiB, 'b');
  CDXlist e(1);
  e.Add(MakeBytesItem(big.data(), big.size()));
  return e;
}

// The operation fails for want of disk space.
void ExpectMediumFull(const std::function<void()>& operation) {
  try {
    operation();
    ADD_FAILURE() << "no exception";
  } catch (const store_exception& ex) {
    EXPECT_EQ(ex.Code(), STG_E_MEDIUMFULL);
  }
}

class DiagnosticCapture {
 public:
  DiagnosticCapture() {
    SetStoreDiagnosticSink([this](const std::string& l) { lines.push_back(l); });
  }
  ~DiagnosticCapture() { SetStoreDiagnosticSink(nullptr); }
  std::vector<std::string> lines;
};

TEST(StoreFile, FreshFileHasTheDocumentedBytes) {
  TempDir dir;
  const std::string name = dir.File("store.dat");
  CDXMMapstore store(name);
  ASSERT_TRUE(store.IsOpen());
  EXPECT_EQ(FileSize(name), 64 * MiB);
  EXPECT_EQ(ReadRaw32(name, 0), 0x44580002u);
  EXPECT_EQ(ReadRaw32(name, 4), 0u);
  ExpectWords(name, {{8, 32}, {16, 2520}, {24, 1},                   // root offset, end of used space, token
                     {32, 24}, {40, 24}, {48, 72}, {56, 888}, {64, 1704},  // root list and its three slots
                     {72, 0}, {80, 800}, {888, 0}, {896, 800}, {1704, 0}, {1712, 800}});
  EXPECT_EQ(store.NextToken(), 1u);
  EXPECT_EQ(store.NextToken(), 2u);
  EXPECT_EQ(ReadRaw64(name, 24), 3u);
  EXPECT_TRUE(std::filesystem::is_directory(dir.Path() / "ZEMTRA"));
  EXPECT_EQ(store.BodyFolder(), (std::filesystem::absolute(dir.Path()) / "ZEMTRA").string() + "/");
}

TEST(StoreFile, EntryChunksFollowTheListInItemOrder) {
  TempDir dir;
  const std::string name = dir.File("store.dat");
  CDXMMapstore store(name);
  CDXlist e(2);
  e.Add(MakeIntItem(4));
  e.Add(MakeTextItem("INBOX"));
  store.InQueue().Add(e);
  // The entry's list chunk at 2520 (capacity 16), its items right after it.
  ExpectWords(name, {{888, 8}, {888 + 16, 2520}, {2520, 16}, {2528, 16}, {2536, 2552}, {2544, 2572},
                     {2552, 4}, {2560, 4}, {2572, 6}, {2580, 6}, {16, 2594}});
  EXPECT_EQ(ReadRaw32(name, 2568), 4u);
  auto text = ReadRaw(name, 2588, 6);
  EXPECT_EQ(std::string(text.begin(), text.end()), std::string("INBOX", 6));
  EXPECT_EQ(ReadRaw64(name, 16), 2594u);
}

TEST(StoreFile, ReopenKeepsEntriesInOrderAndContinuesTokens) {
  TempDir dir;
  const std::string name = dir.File("store.dat");
  {
    CDXMMapstore store(name);
    StoreLock lock(store.Lock());
    store.InQueue().Add(Entry({"a", "1"}));
    store.InQueue().Add(Entry({"b", "2"}));
    store.OutQueue().Add(Entry({"out"}));
    EXPECT_EQ(store.NextToken(), 1u);
  }
  EXPECT_EQ(FileSize(name), 64 * MiB);
  CDXMMapstore store(name);
  ASSERT_TRUE(store.IsOpen());
  EXPECT_THAT(FirstTexts(store.InQueue()), testing::ElementsAre("a", "b"));
  EXPECT_THAT(Texts(store.InQueue().GetList(1)), testing::ElementsAre("b", "2"));
  EXPECT_THAT(FirstTexts(store.OutQueue()), testing::ElementsAre("out"));
  EXPECT_EQ(store.NextToken(), 2u);
}

TEST(StoreFile, EmptyStoreIsDeletedOnClose) {
  TempDir dir;
  const std::string name = dir.File("store.dat");
  {
    CDXMMapstore store(name);
    store.InQueue().Add(Entry({"x"}));
    store.InQueue().Remove(0);
  }
  EXPECT_FALSE(std::filesystem::exists(name));
  CDXMMapstore again(name);
  EXPECT_EQ(again.NextToken(), 1u);
}

TEST(StoreFile, ListGrowsPastItsCapacityIntoANewChunk) {
  TempDir dir;
  const std::string name = dir.File("store.dat");
  CDXMMapstore store(name);
  for (int i = 0; i < 100; ++i) store.InQueue().Add(Entry({std::to_string(i)}));
  EXPECT_EQ(ReadRaw64(name, 56), 888u);
  store.InQueue().Add(Entry({"100"}));
  const std::uint64_t moved = ReadRaw64(name, 56);
  EXPECT_NE(moved, 888u);
  EXPECT_EQ(ReadRaw64(name, moved), 808u);
  EXPECT_EQ(ReadRaw64(name, moved + 8), 1212u);
  std::vector<std::string> expected;
  for (int i = 0; i <= 100; ++i) expected.push_back(std::to_string(i));
  EXPECT_EQ(FirstTexts(store.InQueue()), expected);
}

TEST(StoreFile, InsertAndRemoveAtEveryPosition) {
  TempDir dir;
  CDXMMapstore store(dir.File("store.dat"));
  for (const char* t : {"a", "c", "e"}) store.OutQueue().Add(Entry({t}));
  store.OutQueue().Add(Entry({"b"}), 1);
  store.OutQueue().Add(Entry({"d"}), 3);
  store.OutQueue().Add(Entry({"0"}), 0);
  store.OutQueue().Add(Entry({"f"}), 99);
  EXPECT_THAT(FirstTexts(store.OutQueue()), testing::ElementsAre("0", "a", "b", "c", "d", "e", "f"));
  CDXlist q = store.OutQueue();
  q.Remove(7);  // equal to the count: nothing happens
  q.Remove(3);
  q.Remove(0);
  q.Remove(4);
  EXPECT_THAT(FirstTexts(store.OutQueue()), testing::ElementsAre("a", "b", "d", "e"));
}

// Removal moves the later slots several at a time: every list length around those widths,
// every position.
TEST(StoreFile, RemovalKeepsTheOrderAtEveryLengthAndPosition) {
  TempDir dir;
  CDXMMapstore store(dir.File("store.dat"));
  for (std::uint32_t n = 1; n <= 19; ++n) {
    for (std::uint32_t at = 0; at < n; ++at) {
      std::vector<std::string> expected;
      {
        CDXlist q = store.OutQueue();
        for (std::uint32_t i = 0; i < n; ++i) {
          q.Add(Entry({std::to_string(i)}));
          if (i != at) expected.push_back(std::to_string(i));
        }
        q.Remove(at);
      }
      ASSERT_EQ(FirstTexts(store.OutQueue()), expected) << n << " entries, removed " << at;
      CDXlist q = store.OutQueue();
      while (q.Count() > 0) q.Remove(q.Count() - 1);
    }
  }
}

TEST(StoreFile, ResetWhenEmptyKeepsTheTokenAndReclaimsSpace) {
  TempDir dir;
  const std::string name = dir.File("store.dat");
  CDXMMapstore store(name);
  std::vector<char> big(MiB, 'x');
  for (int i = 0; i < 9; ++i) {
    CDXlist e(1);
    e.Add(MakeBytesItem(big.data(), big.size()));
    store.InQueue().Add(e);
  }
  store.NextToken();
  store.NextToken();
  EXPECT_GT(store.EndOfUsed(), 8 * MiB);
  while (store.InQueue().Count() > 0) store.InQueue().Remove(0);
  EXPECT_EQ(ReadRaw64(name, 16), 2520u);
  EXPECT_EQ(ReadRaw64(name, 56), 888u);
  EXPECT_EQ(store.NextToken(), 3u);
}

TEST(StoreFile, GrowingPast64MiBDoublesTheMapping) {
  TempDir dir;
  const std::string name = dir.File("store.dat");
  CDXMMapstore store(name);
  store.Allocate(63 * MiB);
  EXPECT_EQ(FileSize(name), 64 * MiB);
  CDXchunk c = store.Allocate(MiB);
  EXPECT_EQ(FileSize(name), 128 * MiB);
  EXPECT_EQ(store.MappingSize(), 128 * MiB);
  EXPECT_EQ(c.capacity, MiB);
}

TEST(StoreFile, ChunkEndingOnAWindowBoundaryStartsAtTheBoundary) {
  TempDir dir;
  const std::string name = dir.File("store.dat");
  CDXMMapstore store(name);
  const std::uint64_t e = store.EndOfUsed();
  CDXchunk c = store.Allocate(256 * MiB - e - 16);
  EXPECT_EQ(c.offset, 256 * MiB);
  EXPECT_GE(store.MappingSize(), c.offset + 16 + c.capacity);
  store.InQueue().Add(Entry({"after the boundary"}));
  EXPECT_GT(ReadRaw64(name, 888 + 16), 256 * MiB);
  EXPECT_THAT(FirstTexts(store.InQueue()), testing::ElementsAre("after the boundary"));
}

// A chunk pushed to the next window by the placement rule must still lie inside the grown
// file, also when that window starts beyond the old mapping.
TEST(StoreFile, JumpToAWindowPastTheMappingGrowsEnough) {
  TempDir dir;
  const std::string name = dir.File("store.dat");
  {
    CDXMMapstore store(name);
    for (int i = 0; i < 3; ++i) store.Allocate(63 * MiB);
    EXPECT_EQ(store.MappingSize(), 192 * MiB);
    std::vector<char> big(100 * MiB, 'q');
    big.back() = 'z';
    CDXlist e(1);
    e.Add(MakeBytesItem(big.data(), big.size()));
    store.InQueue().Add(e);
    const std::uint64_t item = ReadRaw64(name, ReadRaw64(name, 888 + 16) + 16);
    EXPECT_EQ(item, 256 * MiB);
    EXPECT_GE(store.MappingSize(), item + 16 + big.size());
    EXPECT_EQ(FileSize(name), store.MappingSize());
  }
  CDXMMapstore store(name);
  ASSERT_TRUE(store.IsOpen());
  CDXdata item = store.InQueue().GetList(0).GetData(0);
  ASSERT_EQ(item.Length(), 100 * MiB);
  EXPECT_EQ(static_cast<char>(item.Bytes().back()), 'z');
}

TEST(StoreFile, ItemsTooLargeForAWindowAreRefusedWithoutDamage) {
  TempDir dir;
  const std::string name = dir.File("store.dat");
  CDXMMapstore store(name);
  store.InQueue().Add(Entry({"kept"}));
  const std::uint64_t end = store.EndOfUsed();
  try {
    store.Allocate(256 * MiB - 16);
    FAIL() << "no exception";
  } catch (const store_exception& e) {
    EXPECT_EQ(e.Code(), E_INVALIDARG);
  }
  EXPECT_EQ(store.EndOfUsed(), end);
  EXPECT_EQ(ReadRaw64(name, 16), end);
  EXPECT_THAT(FirstTexts(store.InQueue()), testing::ElementsAre("kept"));
}

TEST(StoreFile, ZeroLengthItemsReadAsEmptyText) {
  TempDir dir;
  CDXMMapstore store(dir.File("store.dat"));
  CDXlist e(2);
  e.Add(MakeBytesItem(nullptr, 0));
  e.Add(MakeTextItem(""));
  store.InQueue().Add(e);
  CDXlist stored = store.InQueue().GetList(0);
  CDXdata empty = stored.GetData(0);
  EXPECT_EQ(empty.Length(), 0u);
  EXPECT_STREQ(empty.CopyText().get(), "");
  EXPECT_STREQ(empty.CopyBytes().get(), "");
  EXPECT_EQ(empty.AsString(), "");
  CoTaskMemPtr<char> text(empty.TaskMemText());
  ASSERT_TRUE(text);
  EXPECT_STREQ(text.get(), "");
  EXPECT_EQ(stored.GetData(1).Length(), 1u);
  EXPECT_STREQ(stored.GetData(1).CopyText().get(), "");
}

// An item that refers to the caller's bytes: the entry holding it (and its copies) lands in the
// file with those bytes as they were, and the file keeps them when the caller's bytes change.
TEST(StoreFile, BorrowedBytesAreCopiedIntoTheFileWhole) {
  TempDir dir;
  CDXMMapstore store(dir.File("store.dat"));
  std::string body(20000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  const std::string original = body;
  CDXlist e(3);
  e.Add(MakeIntItem(2));
  e.Add(MakeBytesRef(body.data(), body.size()));
  e.Add(MakeBytesRef(nullptr, 0));
  CDXlist copy = e;
  store.OutQueue().Add(copy);
  store.OutQueue().Add(e);
  body.assign(body.size(), 'x');
  for (std::uint32_t i = 0; i < 2; ++i) {
    CDXlist stored = store.OutQueue().GetList(i);
    std::vector<std::byte> bytes = stored.GetData(1).Bytes();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), original);
    EXPECT_EQ(stored.GetData(2).Length(), 0u);
  }
}

TEST(StoreFile, IntegerRewriteInPlaceAndTextRewriteInANewChunk) {
  TempDir dir;
  const std::string name = dir.File("store.dat");
  CDXMMapstore store(name);
  CDXlist e(2);
  e.Add(MakeIntItem(7));
  e.Add(MakeTextItem("old"));
  store.InQueue().Add(e);
  CDXlist stored = store.InQueue().GetList(0);
  const std::uint64_t intChunk = ReadRaw64(name, 2536);
  const std::uint64_t textChunk = ReadRaw64(name, 2544);
  std::int32_t v = 123456;
  stored.GetData(0).Write(4, &v);
  stored.GetData(1).Write(10, "new value");
  EXPECT_EQ(ReadRaw64(name, 2536), intChunk);
  EXPECT_NE(ReadRaw64(name, 2544), textChunk);
  CDXlist again = store.InQueue().GetList(0);
  EXPECT_EQ(again.GetData(0).AsInt(), 123456);
  EXPECT_EQ(again.GetData(1).AsString(), "new value");
}

TEST(StoreFile, SecondOpenerIsRefusedWhileTheFirstHoldsTheFile) {
  TempDir dir;
  const std::string name = dir.File("store.dat");
  DiagnosticCapture diag;
  CDXMMapstore first(name);
  ASSERT_TRUE(first.IsOpen());
  first.InQueue().Add(Entry({"mine"}));
  {
    CDXMMapstore second(name);
    EXPECT_FALSE(second.IsOpen());
    EXPECT_THROW(second.InQueue(), store_exception);
  }
  EXPECT_THAT(diag.lines, testing::Contains("Error opening MMapstore file: " + name));
  // Another process is refused as well.
  pid_t child = fork();
  if (child == 0) {
    SetStoreDiagnosticSink([](const std::string&) {});
    CDXMMapstore other(name);
    _exit(other.IsOpen() ? 1 : 0);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(std::filesystem::exists(name));
  EXPECT_THAT(FirstTexts(first.InQueue()), testing::ElementsAre("mine"));
}

TEST(StoreFile, BadOffsetRaisesAndKeepsEverythingElse) {
  TempDir dir;
  const std::string name = dir.File("store.dat");
  CDXMMapstore store(name);
  store.InQueue().Add(Entry({"first"}));
  store.InQueue().Add(Entry({"second"}));
  const std::uint64_t secondEntry = ReadRaw64(name, 888 + 24);
  WriteRaw64(name, secondEntry + 16, 0xFFFFFFF0ull);  // item 0 of the second entry
  EXPECT_THROW(store.InQueue().GetList(1).GetData(0), store_exception);
  EXPECT_THAT(Texts(store.InQueue().GetList(0)), testing::ElementsAre("first"));
  EXPECT_EQ(store.InQueue().Count(), 2u);
  EXPECT_EQ(ReadRaw64(name, 24), 1u);
  store.InQueue().Add(Entry({"third"}));
  EXPECT_EQ(store.InQueue().Count(), 3u);
}

// In this process from now on, a mapping of a file from offset `from` on fails with ENOMEM, as
// when the address space has no room left for it; every other call goes through. Unlike an
// address-space limit, this holds under AddressSanitizer, whose shadow takes most of the space.
bool RefuseFileMappingsFrom(std::uint64_t from) {
#if defined(__x86_64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
  constexpr std::uint32_t kArch = 0;
  return false;
#endif
  const auto low = static_cast<std::uint32_t>(from);
  const auto high = static_cast<std::uint32_t>(from >> 32);
  constexpr std::uint32_t kOffset = offsetof(seccomp_data, args) + 5 * sizeof(std::uint64_t);  // mmap's offset
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_mmap, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kOffset + 4),  // the high half (little-endian)
      BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, high, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, high, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kOffset),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, low, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOMEM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// A view that cannot be mapped while the file is opened is a shortage of address space, not
// damage: the file stays in place with its entries and the store reports that it did not open.
TEST(StoreFile, ViewThatCannotBeMappedAtOpenLeavesTheFileInPlace) {
  TempDir dir;
  const std::string name = dir.File("store.dat");
  {
    CDXMMapstore store(name);
    store.Allocate(250 * MiB);  // brings the end of used space near the first window boundary
    std::vector<char> body(10 * MiB, 'w');
    CDXlist e(1);
    e.Add(MakeBytesItem(body.data(), body.size()));
    store.InQueue().Add(e);
    ASSERT_GE(ReadRaw64(name, ReadRaw64(name, 888 + 16) + 16), 256 * MiB);  // the item lies in window 1
  }
  pid_t child = fork();
  if (child == 0) {
    SetStoreDiagnosticSink([](const std::string&) {});
    // Room for window 0 but not for window 1.
    if (!RefuseFileMappingsFrom(256 * MiB)) _exit(4);
    bool open;
    {
      CDXMMapstore store(name);
      open = store.IsOpen();
    }
    _exit(open ? 1 : 0);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (const auto& f : std::filesystem::directory_iterator(dir.Path())) {
    EXPECT_FALSE(f.path().filename().string().starts_with("store.dat.corrupt-")) << f.path();
  }
  ASSERT_TRUE(std::filesystem::exists(name));
  CDXMMapstore store(name);
  ASSERT_TRUE(store.IsOpen());
  ASSERT_EQ(store.InQueue().Count(), 1u);
  EXPECT_EQ(store.InQueue().GetList(0).GetData(0).Length(), 10 * MiB);
}

TEST(StoreFile, CorruptFileIsMovedAsideAndANewOneStarted) {
  TempDir dir;
  const std::string name = dir.File("store.dat");
  WriteStore(name, {"lost"});
  WriteRaw64(name, 56, 0x3FFFFFFFull);  // the input queue's slot points nowhere
  const auto before = ReadRaw(name, 0, 4096);
  DiagnosticCapture diag;
  CDXMMapstore store(name);
  ASSERT_TRUE(store.IsOpen());
  EXPECT_EQ(store.InQueue().Count(), 0u);
  std::vector<std::filesystem::path> aside;
  for (const auto& f : std::filesystem::directory_iterator(dir.Path())) {
    if (f.path().filename().string().starts_with("store.dat.corrupt-")) aside.push_back(f.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(ReadRaw(aside[0].string(), 0, 4096), before);
  ASSERT_EQ(diag.lines.size(), 1u);
  EXPECT_THAT(diag.lines[0], testing::HasSubstr("is corrupt"));
  EXPECT_THAT(diag.lines[0], testing::HasSubstr(aside[0].string()));
}

// Only a file that carries the store's header is ever changed: any other file a logon is
// pointed at is refused and left exactly as it was.
TEST(StoreFile, FileThatIsNotAQueueStoreIsRefusedUntouched) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::string passwd = ReadWhole("/etc/passwd");
  std::string zeroMagic(4096, 'z');
  std::memset(zeroMagic.data(), 0, 4);
  const Case cases[] = {
      {"a copy of /etc/passwd", passwd},
      {"a short text", "hello\n"},
      {"a binary whose first word is 0", zeroMagic},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string name = dir.File("store.dat");
    WriteWhole(name, c.bytes);
    DiagnosticCapture diag;
    {
      CDXMMapstore store(name);
      EXPECT_FALSE(store.IsOpen());
      EXPECT_EQ(store.OpenError(), CDXMMapstore::kNotAStoreFile);
      EXPECT_THROW(store.InQueue(), store_exception);
    }
    EXPECT_EQ(ReadWhole(name), c.bytes);
    for (const auto& f : std::filesystem::directory_iterator(dir.Path()))
      EXPECT_EQ(f.path().filename(), "store.dat") << "nothing beside it: " << f.path();
    ASSERT_EQ(diag.lines.size(), 1u);
    EXPECT_THAT(diag.lines[0], testing::HasSubstr("not a queue store file"));
  }
}

// After a power loss a slot may point at a chunk that never reached the disk: the entries
// that can still be read go on in the fresh file, only the damaged one is lost.
TEST(StoreFile, ReadableEntriesOfADamagedFileAreSalvaged) {
  // Entries as the queue keeps them: the code first, then the items.
  auto entry = [](std::int32_t code, const std::string& text) {
    CDXlist e(3);
    e.Add(MakeIntItem(code));
    e.Add(MakeTextItem(text));
    e.Add(MakeTextItem("second item"));
    return e;
  };
  auto secondTexts = [](CDXlist queue) {
    std::vector<std::string> out;
    for (std::uint32_t i = 0; i < queue.Count(); ++i) out.push_back(queue.GetList(i).GetData(1).AsString());
    return out;
  };
  TempDir dir;
  const std::string name = dir.File("store.dat");
  std::uint64_t tokenBefore = 0;
  {
    CDXMMapstore store(name);
    for (const char* t : {"a", "b", "c"}) store.InQueue().Add(entry(9, t));
    store.OutQueue().Add(entry(1, "out"));
    store.NextToken();
    store.NextToken();
    tokenBefore = store.TokenCounter();
  }
  // "b"'s slot points past the end of what was written.
  WriteRaw64(name, 888 + 16 + 8, 0x3FFFF00ull);
  DiagnosticCapture diag;
  CDXMMapstore store(name);
  ASSERT_TRUE(store.IsOpen());
  EXPECT_THAT(secondTexts(store.InQueue()), testing::ElementsAre("a", "c"));
  EXPECT_THAT(Texts(store.InQueue().GetList(1)), testing::ElementsAre("\x09", "c", "second item"));
  EXPECT_THAT(secondTexts(store.OutQueue()), testing::ElementsAre("out"));
  EXPECT_EQ(store.TokenCounter(), tokenBefore);
  ASSERT_EQ(diag.lines.size(), 1u);
  EXPECT_THAT(diag.lines[0], testing::HasSubstr("is corrupt"));
  EXPECT_THAT(diag.lines[0], testing::HasSubstr("3 of 4 entries"));
  std::size_t aside = 0;
  for (const auto& f : std::filesystem::directory_iterator(dir.Path()))
    aside += f.path().filename().string().starts_with("store.dat.corrupt-");
  EXPECT_EQ(aside, 1u);
}

TEST(StoreFile, UnfinishedFirstInitialisationStartsOver) {
  TempDir dir;
  const std::string name = dir.File("store.dat");
  WriteStore(name, {"kept open"});
  // No magic word but more than a fresh layout in use: no crash leaves that, so it is no
  // store of ours, and it is left alone.
  WriteRaw64(name, 0, 0);
  const auto before = ReadRaw(name, 0, 4096);
  DiagnosticCapture diag;
  {
    CDXMMapstore store(name);
    EXPECT_FALSE(store.IsOpen());
    EXPECT_EQ(store.OpenError(), CDXMMapstore::kNotAStoreFile);
  }
  EXPECT_EQ(ReadRaw(name, 0, 4096), before);
  EXPECT_EQ(diag.lines.size(), 1u);
  diag.lines.clear();
  std::filesystem::remove_all(dir.Path());
  std::filesystem::create_directories(dir.Path());
  {
    std::FILE* f = std::fopen(name.c_str(), "w");
    std::fclose(f);
  }
  std::filesystem::resize_file(name, 64 * MiB);
  WriteRaw64(name, 16, 2520);
  WriteRaw64(name, 48, 72);
  CDXMMapstore store(name);
  ASSERT_TRUE(store.IsOpen());
  EXPECT_TRUE(diag.lines.empty());
  EXPECT_EQ(ReadRaw32(name, 0), 0x44580002u);
  EXPECT_EQ(store.NextToken(), 1u);
  store.InQueue().Add(Entry({"works"}));
  EXPECT_EQ(store.InQueue().Count(), 1u);
}

TEST(StoreFile, NewerFormatWordIsOpenedUnchanged) {
  TempDir dir;
  const std::string name = dir.File("store.dat");
  WriteStore(name, {"kept"});
  WriteRaw(name, 0, "\x03\x00\x58\x44", 4);
  CDXMMapstore store(name);
  ASSERT_TRUE(store.IsOpen());
  EXPECT_THAT(FirstTexts(store.InQueue()), testing::ElementsAre("kept"));
  EXPECT_EQ(ReadRaw32(name, 0), 0x44580003u);
}

TEST(StoreFile, InterruptedMoveOfElementsIsFinishedOnOpen) {
  TempDir dir;
  const std::string name = dir.File("store.dat");
  WriteStore(name, {"a", "b", "c", "d"});
  // Removing "b" got as far as copying "c" over it: slots a, c, c, d.
  WriteRaw64(name, 888 + 16 + 8, ReadRaw64(name, 888 + 16 + 16));
  DiagnosticCapture diag;
  CDXMMapstore store(name);
  ASSERT_TRUE(store.IsOpen());
  EXPECT_THAT(FirstTexts(store.InQueue()), testing::ElementsAre("a", "c", "d"));
  EXPECT_EQ(ReadRaw64(name, 888), 24u);
}

TEST(StoreFile, FullDiskAsksTheUserAndRefusesTheItemOnCancel) {
  TempDir dir;
  const std::string name = dir.File("store.dat");
  setenv("ARVOLIN_LANGID", "1033", 1);
  auto host = std::make_shared<ScriptedUiHost>();
  ScopedUiHost scoped(host);
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  CDXMMapstore store(name);
  store.InQueue().Add(Entry({"before"}));
  rlimit small = saved;
  small.rlim_cur = 100 * MiB;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  host->QueueAnswer(IDRETRY);
  host->QueueAnswer(IDCANCEL);
  CDXlist e = BigEntry();
  ExpectMediumFull([&] { store.InQueue().Add(e); });
  setrlimit(RLIMIT_FSIZE, &saved);
  auto boxes = host->Boxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].caption, "ZEMTRA Arvolin");
  EXPECT_EQ(boxes[0].text, "Out of diskspace!");
  EXPECT_EQ(boxes[0].type & MB_TYPEMASK, MB_RETRYCANCEL);
  EXPECT_EQ(boxes[0].type & MB_MODEMASK, MB_SYSTEMMODAL);
  EXPECT_THAT(FirstTexts(store.InQueue()), testing::ElementsAre("before"));
  // With room again the same item goes in.
  store.InQueue().Add(e);
  EXPECT_EQ(store.InQueue().Count(), 2u);
}

// The user's Cancel fails the open (and with it the logon); nothing is left behind.
TEST(StoreFile, FullDiskAtCreationFailsTheOpenWhenTheUserCancels) {
  TempDir dir;
  const std::string name = dir.File("store.dat");
  setenv("ARVOLIN_LANGID", "1031", 1);
  auto host = std::make_shared<ScriptedUiHost>();
  ScopedUiHost scoped(host);
  host->QueueAnswer(IDCANCEL);
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  small.rlim_cur = 32 * MiB;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  {
    CDXMMapstore store(name);
    setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_FALSE(store.IsOpen());
    EXPECT_EQ(store.OpenError(), STG_E_MEDIUMFULL);
  }
  setrlimit(RLIMIT_FSIZE, &saved);
  auto boxes = host->Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "ZEMTRA Arvolin");
  EXPECT_EQ(boxes[0].text, "Kein Festplattenspeicherplatz zur Verf\xFCgung!");
  EXPECT_FALSE(std::filesystem::exists(name));
}

// Answers like the default host (nobody at the screen), but gives up after a few boxes so
// that a host that keeps answering Retry fails the test instead of hanging it.
class NobodyAtTheScreen : public UiHost {
 public:
  int ShowMessageBox(const MessageBoxRequest& box) override {
    if (++boxes > 3) return IDCANCEL;
    return DefaultUiHost().ShowMessageBox(box);
  }
  std::atomic<int> boxes{0};
};

TEST(StoreFile, FullDiskWithNobodyAtTheScreenFailsInsteadOfWaiting) {
  TempDir dir;
  TmpfsMount disk(dir.Path() / "disk", 80 * MiB);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  auto host = std::make_shared<NobodyAtTheScreen>();
  ScopedUiHost scoped(host);
  {
    // Growing past the first 64 MiB does not fit.
    CDXMMapstore store(disk.File("grow.dat"));
    ASSERT_TRUE(store.IsOpen());
    store.InQueue().Add(Entry({"before"}));
    ExpectMediumFull([&] { store.InQueue().Add(BigEntry()); });
    EXPECT_EQ(host->boxes.load(), 1);
    EXPECT_EQ(store.InQueue().Count(), 1u);
  }
  std::filesystem::remove(disk.File("grow.dat"));
  host->boxes = 0;
  {
    // A second store of 64 MiB does not fit beside the first.
    CDXMMapstore first(disk.File("first.dat"));
    first.InQueue().Add(Entry({"keeps the file"}));
    CDXMMapstore second(disk.File("second.dat"));
    EXPECT_FALSE(second.IsOpen());
    EXPECT_EQ(second.OpenError(), STG_E_MEDIUMFULL);
    EXPECT_EQ(host->boxes.load(), 1);
  }
}

TEST(StoreFile, BodyFileNamesAreNewLowerCaseUuidsInTheBodyFolder) {
  TempDir dir;
  CDXMMapstore store(dir.File("store.dat"));
  std::string a = store.NewBodyFileName(), b = store.NewBodyFileName();
  EXPECT_NE(a, b);
  ASSERT_TRUE(a.starts_with(store.BodyFolder()));
  std::string id = a.substr(store.BodyFolder().size());
  EXPECT_THAT(id, testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"));
}

}  // namespace
