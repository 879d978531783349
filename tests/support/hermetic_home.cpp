// Every test program starts with a home of its own: the configuration, data, state, runtime and
// temporary folders that the registry, the key file, the special folders and the trace window default to
// point into a fresh folder under the build's scratch folder, removed when the program ends. A
// test that forgets to set one of its own can then never read or write the person's real files,
// and two tests never meet through them. Settings a test makes itself still take precedence.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <system_error>

namespace {

class HermeticHome {
 public:
  HermeticHome() {
    std::filesystem::path scratch = std::filesystem::path(ARVOLIN_BINARY_DIR) / "test-tmp";
    std::error_code ec;
    std::filesystem::create_directories(scratch, ec);
    std::string tmpl = (scratch / "home-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return;
    root_ = tmpl;
    // Short names: the runtime folder holds sockets, whose paths are limited in length.
    const std::pair<const char*, const char*> folders[] = {
        {"XDG_CONFIG_HOME", "cfg"}, {"XDG_DATA_HOME", "data"}, {"XDG_STATE_HOME", "state"}, {"XDG_RUNTIME_DIR", "run"}, {"TMPDIR", "tmp"}};
    for (const auto& [var, name] : folders) {
      std::string dir = root_ + "/" + name;
      ::mkdir(dir.c_str(), 0700);
      ::setenv(var, dir.c_str(), 1);
    }
  }
  ~HermeticHome() {
    // Only the process that made the folder removes it; children started by a test share it.
    if (root_.empty() || ::getpid() != owner_) return;
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

 private:
  std::string root_;
  pid_t owner_ = ::getpid();
};

const HermeticHome home;

}  // namespace
