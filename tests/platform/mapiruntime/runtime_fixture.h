// A private world for the MAPI runtime's tests: registry, system folder with a MAPISVC.INF
// that offers the pass-through test provider as the service "MSARV", key file and data
// folders under a temporary folder; MAPI initialised for the test's life.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "passthru.h"
#include "platform/com/comptr.h"
#include "platform/mapi/mapicom.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"
#include "platform/mapi/mapix.h"
#include "platform/pst/pst.h"
#include "platform/pst/pst_test_util.h"
#include "platform/win/library.h"
#include "support/TempDir.h"

namespace rt_test {

// The catalogue the tests install: the pass-through provider under the name of the system's
// store service, so that its profile section is kept as that service's is.
inline const char* kMapiSvcInf =
    "[Services]\r\n"
    "MSARV=Pass-through Store\r\n"
    "\r\n"
    "[MSARV]\r\n"
    "Providers=MS_ARV\r\n"
    "PR_SERVICE_DLL_NAME=ARVOLIN_PASSTHRU.DLL\r\n"
    "PR_SERVICE_ENTRY_NAME=ServiceEntry\r\n"
    "PR_RESOURCE_FLAGS=SERVICE_NO_PRIMARY_IDENTITY\r\n"
    "\r\n"
    "[MS_ARV]\r\n"
    "PR_PROVIDER_DLL_NAME=ARVOLIN_PASSTHRU.DLL\r\n"
    "PR_RESOURCE_TYPE=MAPI_STORE_PROVIDER\r\n"
    "PR_RESOURCE_FLAGS=STATUS_DEFAULT_STORE\r\n"
    "PR_PROVIDER_DISPLAY=Pass-through Store\r\n"
    "PR_DISPLAY_NAME=Pass-through Store\r\n";

using pst_test::bin;
using pst_test::getBinary;
using pst_test::getLong;
using pst_test::getString;
using pst_test::MapiBuf;
using pst_test::sbin;
using pst_test::setString;

inline LPENTRYID Eid(const std::string& s) { return reinterpret_cast<LPENTRYID>(const_cast<char*>(s.data())); }
inline ULONG Cb(const std::string& s) { return static_cast<ULONG>(s.size()); }

// A row set whose rows' values are buffers of their own.
struct RowSet {
  LPSRowSet p = nullptr;
  RowSet() = default;
  RowSet(const RowSet&) = delete;
  RowSet& operator=(const RowSet&) = delete;
  ~RowSet() { FreeProws(p); }
  LPSRowSet* operator&() { return &p; }
  LPSRowSet operator->() const { return p; }
};

// An address list of entries with the given values (MAPI buffers, as ModifyRecipients and
// ResolveName take them); free with FreePadrlist.
inline LPADRLIST AdrList(const std::vector<std::vector<SPropValue>>& entries) {
  LPADRLIST list = nullptr;
  EXPECT_EQ(MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(entries.size())), reinterpret_cast<void**>(&list)), S_OK);
  list->cEntries = 0;
  for (const auto& values : entries) {
    ADRENTRY& e = list->aEntries[list->cEntries++];
    e.ulReserved1 = 0;
    e.cValues = static_cast<ULONG>(values.size());
    EXPECT_EQ(MAPIAllocateBuffer(static_cast<ULONG>(sizeof(SPropValue) * values.size()),
                                 reinterpret_cast<void**>(&e.rgPropVals)),
              S_OK);
    for (size_t i = 0; i < values.size(); ++i)
      EXPECT_EQ(PropCopyMore(&e.rgPropVals[i], const_cast<LPSPropValue>(&values[i]), MAPIAllocateMore, e.rgPropVals),
                S_OK);
  }
  return list;
}

inline SPropValue Text(ULONG tag, const char* text) {
  SPropValue v{};
  v.ulPropTag = tag;
  v.Value.lpszA = const_cast<char*>(text);
  return v;
}
inline SPropValue Long(ULONG tag, LONG l) {
  SPropValue v{};
  v.ulPropTag = tag;
  v.Value.l = l;
  return v;
}

// Rows of a table, all of them, with the given columns.
inline std::vector<std::vector<SPropValue>> Rows(IMAPITable* table, std::vector<ULONG> cols, RowSet& keep) {
  std::vector<char> buf(CbNewSPropTagArray(cols.size()));
  auto* tags = reinterpret_cast<LPSPropTagArray>(buf.data());
  tags->cValues = static_cast<ULONG>(cols.size());
  std::copy(cols.begin(), cols.end(), tags->aulPropTag);
  std::vector<std::vector<SPropValue>> out;
  EXPECT_EQ(HrQueryAllRows(table, tags, nullptr, nullptr, 0, &keep.p), S_OK);
  if (!keep.p) return out;
  for (ULONG r = 0; r < keep->cRows; ++r)
    out.emplace_back(keep->aRow[r].lpProps, keep->aRow[r].lpProps + keep->aRow[r].cValues);
  return out;
}

// A notification key of the text's bytes.
inline std::vector<BYTE> KeyBytes(const std::string& text) {
  std::vector<BYTE> k(sizeof(ULONG) + text.size());
  auto* key = reinterpret_cast<LPNOTIFKEY>(k.data());
  key->cb = static_cast<ULONG>(text.size());
  std::memcpy(key->ab, text.data(), text.size());
  return k;
}
inline LPNOTIFKEY AsKey(std::vector<BYTE>& k) { return reinterpret_cast<LPNOTIFKEY>(k.data()); }

// An advise sink's callback context that records what reaches it.
struct Sink {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> got;  // event type and, for extended events, their bytes
  std::thread::id thread;
  static LONG Call(LPVOID ctx, ULONG n, LPNOTIFICATION notes) {
    auto* s = static_cast<Sink*>(ctx);
    std::lock_guard lock(s->m);
    s->thread = std::this_thread::get_id();
    for (ULONG i = 0; i < n; ++i) {
      std::string item = std::to_string(notes[i].ulEventType);
      if (notes[i].ulEventType == fnevExtended)
        item += ":" + std::string(reinterpret_cast<char*>(notes[i].info.ext.pbEventParameters), notes[i].info.ext.cb);
      s->got.push_back(item);
    }
    s->cv.notify_all();
    return 0;
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.size() >= n; });
  }
};

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_support::MakeTempDir("arvolin-runtime-");
    ::setenv("ARVOLIN_REGISTRY", (dir_ + "/registry").c_str(), 1);
    ::setenv("ARVOLIN_SYSTEM_DIR", (dir_ + "/system").c_str(), 1);
    ::setenv("ARVOLIN_KEYFILE", (dir_ + "/key/secret.key").c_str(), 1);
    ::setenv("ARVOLIN_APPDATA", (dir_ + "/appdata").c_str(), 1);
    std::filesystem::create_directories(dir_ + "/system");
    WriteInf(kMapiSvcInf);
    ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
    auto lib = SharedLibrary::Load(FindPluginFile("ARVOLIN_PASSTHRU.DLL"), nullptr);
    ASSERT_TRUE(lib) << "the pass-through provider is built beside the platform library";
    passthru_ = lib;
    passthru_->Function<PassthruResetFn>("PassthruReset")();
  }
  void TearDown() override {
    passthru_->Function<PassthruResetFn>("PassthruReset")();
    MAPIUninitialize();
    std::filesystem::remove_all(dir_);
    for (const char* v : {"ARVOLIN_REGISTRY", "ARVOLIN_SYSTEM_DIR", "ARVOLIN_KEYFILE", "ARVOLIN_APPDATA"}) ::unsetenv(v);
  }

  std::string ProviderEvents() const { return passthru_->Function<PassthruEventsFn>("PassthruEvents")(); }
  ComPtr<IMAPISupport> ProviderSupport() const {
    return ComPtr<IMAPISupport>::Attach(passthru_->Function<PassthruSupportFn>("PassthruSupport")());
  }

  void WriteInf(const std::string& bytes) {
    std::ofstream(dir_ + "/system/MAPISVC.INF", std::ios::binary | std::ios::trunc) << bytes;
  }
  std::string File(const std::string& name) const { return dir_ + "/" + name; }

  ComPtr<IProfAdmin> ProfAdmin() {
    ComPtr<IProfAdmin> a;
    EXPECT_EQ(MAPIAdminProfiles(0, a.Out()), S_OK);
    return a;
  }
  ComPtr<IMsgServiceAdmin> Services(const std::string& profile) {
    ComPtr<IMsgServiceAdmin> s;
    EXPECT_EQ(ProfAdmin()->AdminServices(const_cast<char*>(profile.c_str()), nullptr, 0, 0, s.Out()), S_OK);
    return s;
  }
  // The UID of the last service of that name.
  MAPIUID ServiceUid(IMsgServiceAdmin* admin, const std::string& name) {
    ComPtr<IMAPITable> t;
    EXPECT_EQ(admin->GetMsgServiceTable(0, t.Out()), S_OK);
    RowSet keep;
    MAPIUID uid{};
    for (auto& row : Rows(t.get(), {PR_SERVICE_UID, PR_SERVICE_NAME}, keep))
      if (row[1].ulPropTag == PR_SERVICE_NAME && name == row[1].Value.lpszA)
        std::memcpy(uid.ab, row[0].Value.bin.lpb, 16);
    return uid;
  }
  // A profile with the pass-through service configured for a store file of its own.
  MAPIUID AddPassthru(const std::string& profile, const std::string& storeFile, const std::string& password = "") {
    auto admin = Services(profile);
    EXPECT_EQ(admin->CreateMsgService(const_cast<char*>("MSARV"), nullptr, 0, 0), S_OK);
    MAPIUID uid = ServiceUid(admin.get(), "MSARV");
    std::string path = File(storeFile);
    std::vector<SPropValue> props(2);
    props[0].ulPropTag = PR_PASSTHRU_PATH;
    props[0].Value.lpszA = path.data();
    props[1].ulPropTag = PR_DISPLAY_NAME;
    props[1].Value.lpszA = const_cast<char*>("Mail");
    if (!password.empty()) {
      SPropValue pw{};
      pw.ulPropTag = PR_PASSTHRU_PASSWORD;
      pw.Value.lpszA = const_cast<char*>(password.c_str());
      props.push_back(pw);
    }
    // The store file must exist for the provider's logon; the local store service makes it.
    ComPtr<IMsgStore> file;
    EXPECT_EQ(pst::OpenLocalStore(path, pst::LOCALSTORE_CREATE, file.Out()), S_OK);
    EXPECT_EQ(admin->ConfigureMsgService(&uid, 0, 0, static_cast<ULONG>(props.size()), props.data()), S_OK);
    return uid;
  }

  ComPtr<IMAPISession> Logon(const std::string& profile, ULONG flags = MAPI_NEW_SESSION) {
    ComPtr<IMAPISession> s;
    EXPECT_EQ(MAPILogonEx(0, const_cast<char*>(profile.c_str()), nullptr, flags, s.Out()), S_OK);
    return s;
  }
  // The entry ID of the session's default store (null when there is none).
  std::string DefaultStoreId(IMAPISession* session) {
    ComPtr<IMAPITable> t;
    EXPECT_EQ(session->GetMsgStoresTable(0, t.Out()), S_OK);
    RowSet keep;
    for (auto& row : Rows(t.get(), {PR_ENTRYID, PR_RESOURCE_FLAGS}, keep))
      if (row[1].Value.l & STATUS_DEFAULT_STORE) return bin(row[0]);
    return {};
  }
  ComPtr<IMsgStore> OpenStore(IMAPISession* session, const std::string& eid, ULONG flags = MDB_WRITE) {
    ComPtr<IMsgStore> store;
    EXPECT_EQ(session->OpenMsgStore(0, Cb(eid), Eid(eid), nullptr, flags, store.Out()), S_OK);
    return store;
  }

  std::string dir_;
  std::shared_ptr<SharedLibrary> passthru_;
};

}  // namespace rt_test
