// Loading plug-ins: the export mark of their entry points, and dlopen with the platform's
// rules (the module stays mapped once loaded, so that a provider's threads may outlive the
// logoff that released it).
#pragma once

#include "platform/win/wintypes.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Marks an entry point that a plug-in exports; plug-ins are built with hidden visibility, so
// nothing else of theirs is seen from outside.
#define ARVOLIN_EXPORT extern "C" __attribute__((visibility("default")))

class SharedLibrary {
 public:
  // Loads the module at path (RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE); null and *error set
  // when it cannot be loaded. Loading one path twice gives the same module handle.
  static std::shared_ptr<SharedLibrary> Load(const std::string& path, std::string* error);
  ~SharedLibrary();
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // The address of an exported symbol, or null.
  void* Symbol(const char* name) const;
  template <class F>
  F* Function(const char* name) const {
    return reinterpret_cast<F*>(Symbol(name));
  }
  // The module handle as providers receive it (the dlopen handle).
  HINSTANCE Handle() const { return static_cast<HINSTANCE>(handle_); }
  const std::string& Path() const { return path_; }

 private:
  SharedLibrary(void* handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  void* handle_;
  std::string path_;
};

// The folders searched for plug-ins, in order: each folder of $ARVOLIN_PLUGIN_PATH (':'
// separated), the folder of the running program, the folder of the platform library itself.
std::vector<std::string> PluginSearchPath();

// The file of a plug-in named as the platform names libraries ("PELMORA.DLL"): the name's
// base, lower-cased, as "lib<base>.so", looked for without regard to case in the search path;
// a name that already ends in ".so" is looked for as it is. A name with a '/' is a path and
// is taken as it stands. Empty when no file is found.
std::string FindPluginFile(std::string_view libraryName);
