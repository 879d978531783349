// Local store benchmark, each part in a new store file:
//  1. saves N small messages (default 100,000) into one folder, then queries the whole contents
//     table with 8 columns sorted by delivery time;
//  2. saves N incoming messages one by one as the provider's import makes them: named
//     properties looked up with MAPI_CREATE, a property read before the save, the read flag
//     set, the entry ID read after the save;
//  3. the same messages in batches of B (default 100), one transaction per batch.
// Prints the times and the database size per message.
//   pst_bench [count] [folder for the store files] [batch size]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/com/comptr.h"
#include "platform/mapi/mapiutil.h"
#include "platform/pst/pst.h"

namespace {

using Clock = std::chrono::steady_clock;

// Wall time since t on the steady clock, in seconds as a double.
double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Prints the failing step and its HRESULT in hex to stderr, then returns whether hr succeeded.
// Callers return false at once, so the first failure ends the part.
bool check(HRESULT hr, const char* what) {
  if (FAILED(hr)) std::fprintf(stderr, "%s failed: 0x%08X\n", what, static_cast<unsigned>(hr));
  return SUCCEEDED(hr);
}

// The error-code overload does not throw, so an absent file, such as a missing -wal, counts as 0
// bytes.
std::uintmax_t fileSize(const std::string& p) {
  std::error_code ec;
  auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : n;
}

// Removes the store together with its -wal and -shm companions; removing a file that does not
// exist is not an error.
void removeStore(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
}

// Opens the receive folder for IPM.Note with MAPI_MODIFY so that messages can be created in it.
// The entry ID is freed whether OpenEntry succeeded or not. The opened object is taken as a folder
// without looking at type, and an empty pointer means failure.
ComPtr<IMAPIFolder> openInbox(IMsgStore* store) {
  ULONG cb = 0;
  LPENTRYID eid = nullptr;
  if (!check(store->GetReceiveFolder(const_cast<char*>("IPM.Note"), 0, &cb, &eid, nullptr), "GetReceiveFolder")) return {};
  ComPtr<IUnknown> unk;
  ULONG type = 0;
  HRESULT hr = store->OpenEntry(cb, eid, nullptr, MAPI_MODIFY, &type, unk.Out());
  MAPIFreeBuffer(eid);
  if (!check(hr, "OpenEntry")) return {};
  return ComPtr<IMAPIFolder>::Attach(static_cast<IMAPIFolder*>(unk.Detach()));
}

// Part 1: plain saves and a sorted query of the whole folder.
bool plainSaves(const std::string& path, long count) {
  ComPtr<IMsgStore> store;
  if (!check(pst::OpenLocalStore(path, pst::LOCALSTORE_CREATE, store.Out()), "OpenLocalStore")) return false;
  ComPtr<IMAPIFolder> folder = openInbox(store.get());
  if (!folder) return false;
  ULONG type = 0;
  // A mail client keeps the folder tree open while mail arrives; its counts follow each save.
  ComPtr<IMAPITable> tree;
  // Runs only when PST_BENCH_TREE is set, to any value. The hierarchy table of the IPM subtree
  // stays held in tree through the whole save loop, though it is never read.
  if (std::getenv("PST_BENCH_TREE")) {
    LPSPropValue ipm = nullptr;
    if (!check(HrGetOneProp(store.get(), PR_IPM_SUBTREE_ENTRYID, &ipm), "IPM subtree")) return false;
    ComPtr<IUnknown> root;
    if (!check(store->OpenEntry(ipm->Value.bin.cb, reinterpret_cast<LPENTRYID>(ipm->Value.bin.lpb), nullptr, 0, &type,
                                root.Out()),
               "OpenEntry"))
      return false;
    MAPIFreeBuffer(ipm);
    if (!check(static_cast<IMAPIFolder*>(root.get())->GetHierarchyTable(CONVENIENT_DEPTH, tree.Out()), "GetHierarchyTable"))
      return false;
  }

  std::string body(200, 'b');
  auto start = Clock::now();
  for (long i = 0; i < count; ++i) {
    ComPtr<IMessage> m;
    if (!check(folder->CreateMessage(nullptr, 0, m.Out()), "CreateMessage")) return false;
    std::string subject = "Message number " + std::to_string(i);
    std::string sender = "Sender " + std::to_string(i % 97);
    // The array is zero-initialised, and all seven properties go in one SetProps. SaveChanges(0)
    // then saves each message on its own.
    SPropValue v[7]{};
    v[0].ulPropTag = PR_SUBJECT_A;
    v[0].Value.lpszA = subject.data();
    v[1].ulPropTag = PR_SENDER_NAME_A;
    v[1].Value.lpszA = sender.data();
    v[2].ulPropTag = PR_MESSAGE_CLASS_A;
    v[2].Value.lpszA = const_cast<char*>("IPM.Note");
    // Delivery times out of order, so that the sort has work to do.
    std::uint64_t ft = 133000000000000000ULL + static_cast<std::uint64_t>((i * 7919) % count) * 10000000ULL;
    v[3].ulPropTag = PR_MESSAGE_DELIVERY_TIME;
    // FILETIME holds the 64-bit value as separate low and high 32-bit halves.
    v[3].Value.ft.dwLowDateTime = static_cast<DWORD>(ft);
    v[3].Value.ft.dwHighDateTime = static_cast<DWORD>(ft >> 32);
    v[4].ulPropTag = PR_IMPORTANCE;
    v[4].Value.l = static_cast<LONG>(i % 3);
    v[5].ulPropTag = PR_BODY_A;
    v[5].Value.lpszA = body.data();
    v[6].ulPropTag = PR_SENDER_EMAIL_ADDRESS_A;
    v[6].Value.lpszA = const_cast<char*>("sender@example.org");
    if (!check(m->SetProps(7, v, nullptr), "SetProps") || !check(m->SaveChanges(0), "SaveChanges")) return false;
  }
  double saveSeconds = secondsSince(start);

  start = Clock::now();
  ComPtr<IMAPITable> table;
  // Opening the table and querying it are timed separately.
  if (!check(folder->GetContentsTable(0, table.Out()), "GetContentsTable")) return false;
  double openSeconds = secondsSince(start);

  start = Clock::now();
  // Delivery time is the fourth column, index 3, which the order check below reads.
  SizedSPropTagArray(8, cols) = {8,
                                 {PR_ENTRYID, PR_SUBJECT_A, PR_SENDER_NAME_A, PR_MESSAGE_DELIVERY_TIME, PR_MESSAGE_SIZE,
                                  PR_MESSAGE_FLAGS, PR_IMPORTANCE, PR_MESSAGE_CLASS_A}};
  // One sort key, no categories, newest delivery time first.
  SSortOrderSet sort{1, 0, 0, {{PR_MESSAGE_DELIVERY_TIME, TABLE_SORT_DESCEND}}};
  LPSRowSet rows = nullptr;
  // HrQueryAllRows fetches every row in one call; FreeProws releases them afterwards.
  if (!check(HrQueryAllRows(table.get(), reinterpret_cast<LPSPropTagArray>(&cols), nullptr, &sort, 0, &rows), "HrQueryAllRows"))
    return false;
  double querySeconds = secondsSince(start);
  ULONG got = rows->cRows;
  bool ordered = true;
  // Any row later than the one before it marks the result as unordered. Equal times pass.
  for (ULONG r = 1; r < got; ++r) {
    const FILETIME& a = rows->aRow[r - 1].lpProps[3].Value.ft;
    const FILETIME& b = rows->aRow[r].lpProps[3].Value.ft;
    if ((static_cast<std::uint64_t>(a.dwHighDateTime) << 32 | a.dwLowDateTime) <
        (static_cast<std::uint64_t>(b.dwHighDateTime) << 32 | b.dwLowDateTime))
      ordered = false;
  }
  FreeProws(rows);
  // The store is released last, so the file size below is read only after every object on it is
  // gone.
  table.Reset();
  folder.Reset();
  store.Reset();  // the last connection folds the write-ahead log into the file

  // Adds any leftover -wal to the main file; -shm is not counted.
  std::uintmax_t bytes = fileSize(path) + fileSize(path + "-wal");
  std::printf("messages saved:            %ld in %.2f s (%.0f per second, %.1f us each)\n", count, saveSeconds,
              count / saveSeconds, 1e6 * saveSeconds / count);
  std::printf("contents table opened:     %.3f s\n", openSeconds);
  std::printf("8 columns sorted by time:  %lu rows in %.3f s%s\n", static_cast<unsigned long>(got), querySeconds,
              ordered ? "" : " (NOT IN ORDER)");
  std::printf("database size:             %ju bytes, %.0f bytes per message\n", bytes,
              static_cast<double>(bytes) / static_cast<double>(count));
  // The part succeeds only when every saved message came back and the order held.
  return got == static_cast<ULONG>(count) && ordered;
}

// One incoming message as the import makes it.
bool saveIncoming(IMAPIFolder* folder, long i, const std::string& body) {
  ComPtr<IMessage> m;
  if (!check(folder->CreateMessage(nullptr, 0, m.Out()), "CreateMessage")) return false;
  // Both names use this fixed property set: one by numeric ID, one by string. They are static so
  // the pointers in the MAPINAMEID entries stay valid. With MAPI_CREATE, the first message creates
  // the mappings.
  static GUID set{0x00062008, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  static char16_t uidName[] = u"X-Arvo-Uid";
  MAPINAMEID byId{&set, MNID_ID, {}};
  byId.Kind.lID = 0x8580;
  MAPINAMEID byName{&set, MNID_STRING, {}};
  byName.Kind.lpwstrName = uidName;
  LPMAPINAMEID names[2] = {&byId, &byName};
  LPSPropTagArray ids = nullptr;
  // ids returns one tag per name, in the order of names, with the ID-based name first.
  if (!check(m->GetIDsFromNames(2, names, MAPI_CREATE, &ids), "GetIDsFromNames")) return false;
  std::string subject = "Incoming number " + std::to_string(i);
  std::string sender = "Sender " + std::to_string(i % 97);
  std::string messageId = "<" + std::to_string(i) + "@bench.example.org>";
  // Delivery times are one second apart, in the order of i.
  std::uint64_t ft = 133000000000000000ULL + static_cast<std::uint64_t>(i) * 10000000ULL;
  SPropValue v[12]{};
  v[0].ulPropTag = PR_MESSAGE_CLASS_A;
  v[0].Value.lpszA = const_cast<char*>("IPM.Note");
  v[1].ulPropTag = PR_SUBJECT_A;
  v[1].Value.lpszA = subject.data();
  v[2].ulPropTag = PR_SENDER_NAME_A;
  v[2].Value.lpszA = sender.data();
  v[3].ulPropTag = PR_SENDER_EMAIL_ADDRESS_A;
  v[3].Value.lpszA = const_cast<char*>("sender@example.org");
  v[4].ulPropTag = PR_MESSAGE_DELIVERY_TIME;
  v[4].Value.ft.dwLowDateTime = static_cast<DWORD>(ft);
  v[4].Value.ft.dwHighDateTime = static_cast<DWORD>(ft >> 32);
  v[5].ulPropTag = PR_CLIENT_SUBMIT_TIME;
  v[5].Value.ft = v[4].Value.ft;
  v[6].ulPropTag = PR_INTERNET_MESSAGE_ID;
  v[6].Value.lpszA = messageId.data();
  v[7].ulPropTag = PR_BODY_A;
  v[7].Value.lpszA = const_cast<char*>(body.c_str());
  v[8].ulPropTag = PR_DISPLAY_TO;
  v[8].Value.lpszA = const_cast<char*>("Ann Example");
  v[9].ulPropTag = PR_IMPORTANCE;
  v[9].Value.l = 1;
  const ULONG* named = ids->aulPropTag;  // a counted array: its declared length is 1
  // Only the ID of each returned tag is kept, and it is given the PT_LONG type. The second value
  // is i + 1, so it is never 0.
  v[10].ulPropTag = PROP_TAG(PT_LONG, PROP_ID(named[0]));
  v[10].Value.l = 0;
  v[11].ulPropTag = PROP_TAG(PT_LONG, PROP_ID(named[1]));
  v[11].Value.l = static_cast<LONG>(i + 1);
  // ids can be freed here because v keeps only the tags built from it, not pointers into it.
  MAPIFreeBuffer(ids);
  if (!check(m->SetProps(12, v, nullptr), "SetProps")) return false;
  LPSPropValue cls = nullptr;
  // Reads a property after SetProps but before the save, as the import does.
  if (!check(HrGetOneProp(m.get(), PR_MESSAGE_CLASS_A, &cls), "HrGetOneProp")) return false;
  MAPIFreeBuffer(cls);
  // CLEAR_READ_FLAG leaves the message unread.
  if (!check(m->SetReadFlag(CLEAR_READ_FLAG), "SetReadFlag")) return false;
  // KEEP_OPEN_READWRITE keeps the message usable after the save, so its entry ID can be read next.
  if (!check(m->SaveChanges(KEEP_OPEN_READWRITE), "SaveChanges")) return false;
  LPSPropValue eid = nullptr;
  if (!check(HrGetOneProp(m.get(), PR_ENTRYID, &eid), "PR_ENTRYID")) return false;
  MAPIFreeBuffer(eid);
  return true;
}

// Parts 2 and 3: incoming messages one by one (batch 0) or in batches.
bool incomingSaves(const std::string& path, long count, long batch) {
  ComPtr<IMsgStore> store;
  if (!check(pst::OpenLocalStore(path, pst::LOCALSTORE_CREATE, store.Out()), "OpenLocalStore")) return false;
  ComPtr<IMAPIFolder> folder = openInbox(store.get());
  if (!folder) return false;
  ComPtr<ILocalStoreBatch> batches;
  // The batch interface is requested only when batching; with batch 0, batches stays empty and is
  // never used.
  if (batch && !check(store->QueryInterface(IID_ILocalStoreBatch, batches.OutVoid()), "QueryInterface")) return false;
  std::string body;
  while (body.size() < 2000) body += "A line of an incoming message's text, as mail has it.\r\n";
  auto start = Clock::now();
  for (long i = 0; i < count; ++i) {
    // A batch opens at each multiple of batch. It commits after the batch's last message or the
    // last message overall. With count 250 and batch 100, the commits fall at i = 99, 199 and 249.
    // A failure returns with the batch still open.
    if (batch && i % batch == 0 && !check(batches->BeginBatch(0), "BeginBatch")) return false;
    if (!saveIncoming(folder.get(), i, body)) return false;
    if (batch && (i % batch == batch - 1 || i == count - 1) && !check(batches->CommitBatch(nullptr), "CommitBatch"))
      return false;
  }
  double seconds = secondsSince(start);
  // Releasing the folder and store happens after the timing, so it is not counted.
  folder.Reset();
  store.Reset();
  std::printf("incoming, %-17s %ld in %.2f s (%.0f per second, %.1f us each)\n",
              batch ? (std::string("batches of ") + std::to_string(batch) + ":").c_str() : "one by one:", count,
              seconds, count / seconds, 1e6 * seconds / count);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Each argument is optional and taken in order. atol yields 0 for text that is not a number.
  long count = argc > 1 ? std::atol(argv[1]) : 100000;
  std::string dir = argc > 2 ? argv[2] : std::filesystem::temp_directory_path().string();
  long batch = argc > 3 ? std::atol(argv[3]) : 100;
  // The process ID in the file name keeps concurrent runs in the same folder apart.
  std::string path = (std::filesystem::path(dir) / ("pst_bench_" + std::to_string(getpid()) + ".pst")).string();
  bool ok = true;
  // Parts run in order, and each one starts from a removed store. Part 2 passes batch 0 to save
  // one by one. The loop stops after the first part that fails.
  for (int part = 1; part <= 3 && ok; ++part) {
    removeStore(path);
    ok = part == 1 ? plainSaves(path, count) : incomingSaves(path, count, part == 2 ? 0 : batch);
  }
  // Removes the store left by the last part that ran.
  removeStore(path);
  return ok ? 0 : 1;
}
