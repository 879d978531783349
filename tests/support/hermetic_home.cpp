// Every test program starts with a home of its own: the configuration, data, state, runtime and
// temporary folders that the registry, the key file, the special folders and the trace window default to
// point into a fresh folder under the build's scratch folder, removed when the program ends. A
// test that forgets to set one of its own can then never read or write the person's real files,
// and two tests never meet through them. Settings a test makes itself still take precedence.
// The folder is reached through a short link in /tmp, so that paths below it are as long
// wherever the build lies: some are bounded (socket addresses, 260-byte folder buffers) and
// diagnostics shorten long ones.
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
    real_ = root_ = tmpl;
    std::string link = "/tmp/arvolin-home-XXXXXX";
    if (::mkdtemp(link.data())) {
      link_ = link;
      if (::symlink(real_.c_str(), (link_ + "/h").c_str()) == 0) root_ = link_ + "/h";
    }
    // Short names: the runtime folder holds sockets.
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
    if (::getpid() != owner_) return;
    std::error_code ec;
    for (const std::string& dir : {real_, link_})
      if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }

 private:
  std::string real_, link_, root_;
  pid_t owner_ = ::getpid();
};

const HermeticHome home;

}  // namespace
