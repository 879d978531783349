/*
 * Finds and loads plug-in modules. PluginSearchPath builds an ordered folder list without
 * duplicates from the environment, the running program's folder (via /proc/self/exe) and the
 * folder of the file that holds this code (via dladdr). FindPluginFile turns a platform library
 * name into "lib<base>.so" and scans those folders for it without regard to case. SharedLibrary
 * wraps one dlopen reference, opened so that the module stays mapped after its last close.
 */
#include "platform/win/library.h"

#include "platform/win/ascii.h"
#include "platform/win/path.h"

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

namespace {

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string ProgramFolder() {
  char buf[4096];
  // readlink writes no terminator, so the returned length bounds the view; a failure gives an
  // empty folder, which the search path skips.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(PathFolder(std::string_view(buf, static_cast<size_t>(n))));
}

std::string PlatformFolder() {
  Dl_info info{};
  // dladdr on a function defined here names the file this code was loaded from.
  if (!::dladdr(reinterpret_cast<void*>(&PluginSearchPath), &info) || !info.dli_fname) return {};
  // realpath resolves symbolic links so the folder is where the file really lives; the name as
  // dladdr gave it is used when that fails.
  char* real = ::realpath(info.dli_fname, nullptr);
  std::string path = real ? real : info.dli_fname;
  std::free(real);
  return std::string(PathFolder(path));
}

}  // namespace

std::shared_ptr<SharedLibrary> SharedLibrary::Load(const std::string& path, std::string* error) {
  ::dlerror();
  // dlopen counts references, so loading one path twice yields the same handle and each
  // SharedLibrary releases only its own reference.
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!h) {
    if (error) {
      const char* e = ::dlerror();
      *error = e ? e : "cannot load " + path;
    }
    return nullptr;
  }
  return std::shared_ptr<SharedLibrary>(new SharedLibrary(h, path));
}

SharedLibrary::~SharedLibrary() {
  // RTLD_NODELETE keeps the module mapped; this only drops the reference count.
  ::dlclose(handle_);
}

void* SharedLibrary::Symbol(const char* name) const { return ::dlsym(handle_, name); }

std::vector<std::string> PluginSearchPath() {
  std::vector<std::string> dirs;
  // Empty entries (from "a::b" or a trailing ':') are dropped, and a repeated folder keeps its
  // first place.
  auto add = [&dirs](std::string d) {
    if (d.empty()) return;
    for (const auto& seen : dirs)
      if (seen == d) return;
    dirs.push_back(std::move(d));
  };
  if (const char* env = std::getenv("ARVOLIN_PLUGIN_PATH")) {
    std::string_view rest(env);
    // "a:b" adds "a", drops "a:", then adds "b" and stops at npos.
    while (!rest.empty()) {
      size_t colon = rest.find(':');
      add(std::string(rest.substr(0, colon)));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  add(ProgramFolder());
  add(PlatformFolder());
  return dirs;
}

std::string FindPluginFile(std::string_view libraryName) {
  if (libraryName.empty()) return {};
  // A name with '/' is a path: it is only checked for readability, not searched for.
  if (libraryName.find('/') != std::string_view::npos) {
    std::string p(libraryName);
    return ::access(p.c_str(), R_OK) == 0 ? p : std::string();
  }
  std::string want = AsciiToLower(libraryName);
  // "PELMORA.DLL" lowers to "pelmora.dll", loses ".dll" and becomes "libpelmora.so"; "foo" becomes
  // "libfoo.so"; "libx.so" stays as it is.
  if (!EndsWith(want, ".so")) {
    if (EndsWith(want, ".dll")) want.resize(want.size() - 4);
    want = "lib" + want + ".so";
  }
  for (const auto& dir : PluginSearchPath()) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    std::string found;
    // Entry names are lowered too, so "libPelmora.so" matches; the first match in directory order
    // wins, and earlier folders win over later ones.
    while (dirent* e = ::readdir(d)) {
      if (AsciiToLower(e->d_name) == want) {
        found = PathJoin(dir, e->d_name);
        break;
      }
    }
    ::closedir(d);
    if (!found.empty()) return found;
  }
  return {};
}
