#include "Pelmora/base/FileNames.h"

#include "platform/win/folders.h"
#include "platform/win/path.h"

namespace {

// Keeps a cut from ending inside a UTF-8 sequence: drops continuation bytes and the lead byte
// whose sequence they would have finished.
std::size_t Utf8SafeLength(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s.size();
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

}  // namespace

std::string SanitizeFileNameComponent(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    bool unsafe = c == '/' || c == '\\' || c == ':' || u < 0x20 || u == 0x7F;
    out.push_back(unsafe ? '_' : c);
  }
  // A name that starts with blanks or dots could be hidden, relative ("..") or vanish.
  for (char& c : out) {
    if (c != ' ' && c != '.') break;
    c = '_';
  }
  if (out.empty()) out.push_back('_');
  out.resize(Utf8SafeLength(out, kMaxFileNameComponent));
  return out;
}

std::string JoinPath(std::string_view folder, std::string_view name) { return PathJoin(folder, name); }

std::string QueueStoreFileName(const std::string& folder, const std::string& storeId, const std::string& server,
                               const std::string& user) {
  std::string name = storeId.empty() ? server + user : std::string(PathFileName(storeId));
  // Names from the profile and the server never lead out of the folder.
  return PathJoin(folder, SanitizeFileNameComponent(name) + ".dat");
}

std::string QueueStoreFolder(bool create) {
  std::string appData = GetSpecialFolder(CSIDL_APPDATA, create);
  // Without the user's own data folder there is no safe place for the queue file.
  return appData.empty() ? std::string() : PathJoin(appData, "ZEMTRA");
}
