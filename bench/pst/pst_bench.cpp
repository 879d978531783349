// Local store benchmark: saves N small messages (default 100,000) into one folder of a new
// store file, then queries the whole contents table with 8 columns sorted by delivery time.
// Prints the times and the database size per message.
//   pst_bench [count] [folder for the store file]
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

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

bool check(HRESULT hr, const char* what) {
  if (FAILED(hr)) std::fprintf(stderr, "%s failed: 0x%08X\n", what, static_cast<unsigned>(hr));
  return SUCCEEDED(hr);
}

std::uintmax_t fileSize(const std::string& p) {
  std::error_code ec;
  auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : n;
}

}  // namespace

int main(int argc, char** argv) {
  long count = argc > 1 ? std::atol(argv[1]) : 100000;
  std::string dir = argc > 2 ? argv[2] : std::filesystem::temp_directory_path().string();
  std::string path = (std::filesystem::path(dir) / ("pst_bench_" + std::to_string(getpid()) + ".pst")).string();
  std::filesystem::remove(path);

  ComPtr<IMsgStore> store;
  if (!check(pst::OpenLocalStore(path, pst::LOCALSTORE_CREATE, store.Out()), "OpenLocalStore")) return 1;
  LPSPropValue inboxEid = nullptr;
  ULONG cb = 0;
  LPENTRYID eid = nullptr;
  if (!check(store->GetReceiveFolder(const_cast<char*>("IPM.Note"), 0, &cb, &eid, nullptr), "GetReceiveFolder")) return 1;
  ComPtr<IUnknown> unk;
  ULONG type = 0;
  if (!check(store->OpenEntry(cb, eid, nullptr, MAPI_MODIFY, &type, unk.Out()), "OpenEntry")) return 1;
  MAPIFreeBuffer(eid);
  (void)inboxEid;
  auto folder = ComPtr<IMAPIFolder>::Attach(static_cast<IMAPIFolder*>(unk.Detach()));
  // A mail client keeps the folder tree open while mail arrives; its counts follow each save.
  ComPtr<IMAPITable> tree;
  if (std::getenv("PST_BENCH_TREE")) {
    LPSPropValue ipm = nullptr;
    if (!check(HrGetOneProp(store.get(), PR_IPM_SUBTREE_ENTRYID, &ipm), "IPM subtree")) return 1;
    ComPtr<IUnknown> root;
    if (!check(store->OpenEntry(ipm->Value.bin.cb, reinterpret_cast<LPENTRYID>(ipm->Value.bin.lpb), nullptr, 0, &type,
                                root.Out()),
               "OpenEntry"))
      return 1;
    MAPIFreeBuffer(ipm);
    if (!check(static_cast<IMAPIFolder*>(root.get())->GetHierarchyTable(CONVENIENT_DEPTH, tree.Out()), "GetHierarchyTable"))
      return 1;
  }

  std::string body(200, 'b');
  auto start = Clock::now();
  for (long i = 0; i < count; ++i) {
    ComPtr<IMessage> m;
    if (!check(folder->CreateMessage(nullptr, 0, m.Out()), "CreateMessage")) return 1;
    std::string subject = "Message number " + std::to_string(i);
    std::string sender = "Sender " + std::to_string(i % 97);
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
    v[3].Value.ft.dwLowDateTime = static_cast<DWORD>(ft);
    v[3].Value.ft.dwHighDateTime = static_cast<DWORD>(ft >> 32);
    v[4].ulPropTag = PR_IMPORTANCE;
    v[4].Value.l = static_cast<LONG>(i % 3);
    v[5].ulPropTag = PR_BODY_A;
    v[5].Value.lpszA = body.data();
    v[6].ulPropTag = PR_SENDER_EMAIL_ADDRESS_A;
    v[6].Value.lpszA = const_cast<char*>("sender@example.org");
    if (!check(m->SetProps(7, v, nullptr), "SetProps") || !check(m->SaveChanges(0), "SaveChanges")) return 1;
  }
  double saveSeconds = secondsSince(start);

  start = Clock::now();
  ComPtr<IMAPITable> table;
  if (!check(folder->GetContentsTable(0, table.Out()), "GetContentsTable")) return 1;
  double openSeconds = secondsSince(start);

  start = Clock::now();
  SizedSPropTagArray(8, cols) = {8,
                                 {PR_ENTRYID, PR_SUBJECT_A, PR_SENDER_NAME_A, PR_MESSAGE_DELIVERY_TIME, PR_MESSAGE_SIZE,
                                  PR_MESSAGE_FLAGS, PR_IMPORTANCE, PR_MESSAGE_CLASS_A}};
  SSortOrderSet sort{1, 0, 0, {{PR_MESSAGE_DELIVERY_TIME, TABLE_SORT_DESCEND}}};
  LPSRowSet rows = nullptr;
  if (!check(HrQueryAllRows(table.get(), reinterpret_cast<LPSPropTagArray>(&cols), nullptr, &sort, 0, &rows), "HrQueryAllRows"))
    return 1;
  double querySeconds = secondsSince(start);
  ULONG got = rows->cRows;
  bool ordered = true;
  for (ULONG r = 1; r < got; ++r) {
    const FILETIME& a = rows->aRow[r - 1].lpProps[3].Value.ft;
    const FILETIME& b = rows->aRow[r].lpProps[3].Value.ft;
    if ((static_cast<std::uint64_t>(a.dwHighDateTime) << 32 | a.dwLowDateTime) <
        (static_cast<std::uint64_t>(b.dwHighDateTime) << 32 | b.dwLowDateTime))
      ordered = false;
  }
  FreeProws(rows);
  table.Reset();
  folder.Reset();
  store.Reset();  // the last connection folds the write-ahead log into the file

  std::uintmax_t bytes = fileSize(path) + fileSize(path + "-wal");
  std::printf("messages saved:            %ld in %.2f s (%.0f per second, %.1f us each)\n", count, saveSeconds,
              count / saveSeconds, 1e6 * saveSeconds / count);
  std::printf("contents table opened:     %.3f s\n", openSeconds);
  std::printf("8 columns sorted by time:  %lu rows in %.3f s%s\n", static_cast<unsigned long>(got), querySeconds,
              ordered ? "" : " (NOT IN ORDER)");
  std::printf("database size:             %ju bytes, %.0f bytes per message\n", bytes,
              static_cast<double>(bytes) / static_cast<double>(count));
  std::filesystem::remove(path);
  std::filesystem::remove(path + "-wal");
  std::filesystem::remove(path + "-shm");
  return got == static_cast<ULONG>(count) && ordered ? 0 : 1;
}
