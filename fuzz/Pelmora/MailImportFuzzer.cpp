// Feeds arbitrary Internet message text (messages arrive from the server) to the import, into
// a new message of an in-memory local store over the installation's maps and fields.ini, and
// exports what was imported. Neither may crash, hang, recurse without bound or leak.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "Pelmora/conversion/MailMAPI.h"
#include "Pelmora/conversion/PropValueConverter.h"
#include "platform/pst/pst.h"

namespace {

struct Store {
  Store() {
    registry = std::filesystem::temp_directory_path() / ("mail_import_fuzz_registry_" + std::to_string(::getpid()));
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

// An input makes thousands of small blocks: the allocation stack that AddressSanitizer keeps of
// each and a quarantine of 256 MiB took more time than the import itself. A reported block's
// stacks come back with the crashing input run again under ASAN_OPTIONS=malloc_context_size=30.
extern "C" const char* __asan_default_options() { return "malloc_context_size=0:quarantine_size_mb=16"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Store s;
  std::string text(reinterpret_cast<const char*>(data), size);
  mail::Message parsed;
  parsed.parseFrom(text);
  IMessagePtr m = s.folder.CreateMessage(nullptr, 0);
  // The first byte picks the folder the message arrives in: mail or one of the item kinds.
  static const char* const kFolders[] = {"IPF.Note", "IPF.Contact", "IPF.Appointment", "IPF.Task"};
  CMailMAPI converter(s.table.get());
  if (converter.ImportMimeMessage(m, nullptr, parsed, kFolders[size ? data[0] % 4 : 0], text) == S_OK) {
    mail::Message out;
    if (converter.ExportMessage(m, nullptr, out, FALSE) == S_OK) {
      mimepp::String written;
      out.serializeTo(written);
    }
  }
  return 0;
}
