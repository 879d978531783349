// Feeds arbitrary text to the Kolab XML reader (item documents arrive from the server) over the
// installation's maps and fields.ini, into a new message of an in-memory local store, and
// writes the item back out. Neither may crash, hang or grow without bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "Pelmora/conversion/KolabXmlConverter.h"
#include "platform/pst/pst.h"

namespace {

struct Store {
  Store() {
    // The registry stand-in reads "InstallPath" from a hive of the fuzzer's own.
    registry = std::filesystem::temp_directory_path() / ("kolab_fuzz_registry_" + std::to_string(::getpid()));
    std::filesystem::create_directories(registry);
    std::ofstream(registry / "HKEY_LOCAL_MACHINE.reg")
        << "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\ZEMTRA\\Arvolin]\n\"InstallPath\"=\"" ARVOLIN_DATA_DIR "\"\n";
    ::setenv("ARVOLIN_REGISTRY", registry.c_str(), 1);
    if (FAILED(pst::OpenLocalStore(":memory:", pst::LOCALSTORE_CREATE, store.Out()))) std::abort();
    folder = store.GetReceiveFolder("IPM.Note");
    table = CreateFieldTable(store);
    if (!folder || !table) std::abort();
  }
  ~Store() { std::filesystem::remove_all(registry); }
  std::filesystem::path registry;
  IMsgStorePtr store;
  IMAPIFolderPtr folder;
  std::unique_ptr<CFieldTable> table;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Store s;
  std::string text(reinterpret_cast<const char*>(data), size);
  IMessagePtr m = s.folder.CreateMessage(nullptr, 0);
  try {
    CKolabXmlConverter reader(m, s.table.get(), nullptr);
    if (reader.ReadKolabXml(text.c_str()) == 0) CKolabXmlConverter(m, s.table.get(), nullptr).WriteKolabXml();
  } catch (const CMAPIException&) {
    // A value the store refuses ends the conversion; the caller handles it.
  }
  return 0;
}
