// Fixtures of the item conversion tests: a local store with an inbox, messages in it, a
// registry folder of the test's own whose "InstallPath" names the tree's data folder, and the
// process's time zone pinned for the test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "MapiWrapper/MapiNames.h"
#include "MapiWrapper/mapiwrapper.h"
#include "platform/mapi/mapiutil.h"
#include "platform/pst/pst.h"
#include "platform/win/codepage.h"
#include "platform/win/time.h"
#include "support/PinnedZone.h"
#include "support/TempDir.h"

namespace conversion_test {

inline FILETIME Utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  SYSTEMTIME st{static_cast<WORD>(y), static_cast<WORD>(mo), 0, static_cast<WORD>(d),
                static_cast<WORD>(h), static_cast<WORD>(mi), static_cast<WORD>(s), 0};
  FILETIME ft{};
  EXPECT_TRUE(SystemTimeToFileTime(&st, &ft));
  return ft;
}

// "YYYY-MM-DDTHH:MM:SSZ" of a UTC time.
inline std::string TimeText(const FILETIME& ft) {
  SPropValue v{PR_NULL, 0, {}};
  v.ulPropTag = PROP_TAG(PT_SYSTIME, 1);
  v.Value.ft = ft;
  std::string out;
  FileTimeToText(&v, out);
  return out;
}

// A stored value as comparable text: numbers in decimal, strings as UTF-8 (wide ones after
// "W:"), binaries in hexadecimal, times as UTC text, each element of a multi-valued value
// followed by "|"; "<none>" when the property cannot be read.
inline std::string Stored(IMAPIProp* obj, ULONG tag) {
  LPSPropValue v = nullptr;
  if (FAILED(HrGetOneProp(obj, tag, &v))) return "<none>";
  std::string out;
  const _PV& u = v->Value;
  switch (PROP_TYPE(v->ulPropTag)) {
    case PT_I2: out = std::to_string(u.i); break;
    case PT_BOOLEAN: out = u.b ? "true" : "false"; break;
    case PT_LONG: out = std::to_string(u.l); break;
    case PT_DOUBLE: out = std::to_string(u.dbl); break;
    case PT_STRING8: out = AnsiToUtf8(u.lpszA); break;
    case PT_UNICODE: out = "W:" + Utf16ToUtf8(u.lpszW); break;
    case PT_SYSTIME: out = TimeText(u.ft); break;
    case PT_BINARY: out = BinToHexString(u.bin.cb, u.bin.lpb); break;
    case PT_MV_LONG:
      for (ULONG k = 0; k < u.MVl.cValues; ++k) out += std::to_string(u.MVl.lpl[k]) + "|";
      break;
    case PT_MV_STRING8:
      for (ULONG k = 0; k < u.MVszA.cValues; ++k) out += std::string(u.MVszA.lppszA[k]) + "|";
      break;
    case PT_MV_UNICODE:
      for (ULONG k = 0; k < u.MVszW.cValues; ++k) out += Utf16ToUtf8(u.MVszW.lppszW[k]) + "|";
      break;
    case PT_MV_BINARY:
      for (ULONG k = 0; k < u.MVbin.cValues; ++k) out += BinToHexString(u.MVbin.lpbin[k].cb, u.MVbin.lpbin[k].lpb) + "|";
      break;
    default: out = "<type>"; break;
  }
  MAPIFreeBuffer(v);
  return out;
}

// Each test's files live in a folder of its own.
struct TempDir : test_support::TempDir {
  TempDir() : test_support::TempDir("conversion_test_") {}
};

using test_support::PinnedZone;

// Points the registry at a folder of the test's own whose machine hive names installPath.
class InstallRegistry {
 public:
  explicit InstallRegistry(const std::string& installPath) { Write(installPath); }
  void Write(const std::string& installPath) {
    std::ofstream hive(dir_.file("HKEY_LOCAL_MACHINE.reg"));
    hive << "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\ZEMTRA\\Arvolin]\n";
    if (!installPath.empty()) hive << "\"InstallPath\"=\"" << installPath << "\"\n";
    ::setenv("ARVOLIN_REGISTRY", dir_.path().c_str(), 1);
  }
  static std::string TreeDataFolder() { return std::string(ARVOLIN_SOURCE_DIR) + "/data"; }

 private:
  TempDir dir_;
};

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pst::OpenLocalStore(":memory:", pst::LOCALSTORE_CREATE, store.Out()), S_OK);
    inbox = store.GetReceiveFolder("IPM.Note");
    ASSERT_TRUE(inbox);
    message = inbox.CreateMessage(nullptr, 0);
    ASSERT_TRUE(message);
  }

  IMsgStorePtr store;
  IMAPIFolderPtr inbox;
  IMessagePtr message;
};

}  // namespace conversion_test
