/*
 * Keeps the items of each folder's last ls in memory and, when the store has a file, in one file
 * per folder so that later processes can find them. Find looks in memory first, then reads and
 * checks the folder's file and caches what it holds. Keep replaces the memory copy at once, then
 * writes the file, and removes that file if writing fails. The folder ID inside each file is
 * compared on reading, so two folders whose keys collide never take each other's listing.
 */
#include "client/Listings.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "client/ClientSupport.h"
#include "client/CommandWords.h"
#include "platform/win/folders.h"
#include "platform/win/path.h"
#include "platform/win/privatefiles.h"

namespace client {

namespace {

// The first line of every listing file; Find treats any other first line as damage.
constexpr const char* kHeader = "arvolin listing 1";

// A short, stable name for a long key (FNV-1a, 64 bits): the file itself says whose it is.
std::string KeyOf(const std::string& bytes) {
  std::uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ULL;
  char buf[17];
  // Always 16 digits, zero-padded: a hash of 0xab gives "00000000000000ab".
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

std::string StoreFolder(const std::string& storeFile) {
  // Keyed by the store file's path string, so two spellings of one path get separate folders.
  return PathJoin(PathJoin(GetSpecialFolder(CSIDL_LOCAL_APPDATA, true), "arvolin/listings"), KeyOf(storeFile));
}

}  // namespace

Listings::Listings(const std::string& storeFile) : folder_(storeFile.empty() ? "" : StoreFolder(storeFile)) {}

std::string Listings::FileOf(const std::string& folderId) const { return PathJoin(folder_, KeyOf(folderId)); }

const std::vector<ListedItem>* Listings::Find(const std::string& folderId, const std::string& path) {
  if (auto known = known_.find(folderId); known != known_.end()) return &known->second;
  if (folder_.empty()) return nullptr;
  const std::string file = FileOf(folderId);
  std::error_code ec;
  // A missing file means the folder was never listed here; if the existence check itself fails,
  // the open below reports the error.
  if (!std::filesystem::exists(file, ec) && !ec) return nullptr;
  std::ifstream in(file, std::ios::binary);
  if (!in)
    throw ClientError("the numbers of the last ls of " + Quoted(path) + " cannot be read from " + file + ": " +
                      std::strerror(errno) + "; ls " + Quoted(path) + " again to number its items");
  auto damaged = [&] {
    return ClientError("the numbers of the last ls of " + Quoted(path) + " kept in " + file +
                       " are damaged; ls " + Quoted(path) + " again to number its items");
  };
  std::string line, id;
  if (!std::getline(in, line) || line != kHeader || !std::getline(in, line) || !FromHex(line, id)) throw damaged();
  // Not cached, so a later Keep of this folder still writes its own file.
  if (id != folderId) return nullptr;  // another folder's, under the same key
  std::vector<ListedItem> items;
  while (std::getline(in, line)) {
    const size_t blank = line.find(' ');
    ListedItem item;
    if (blank == std::string::npos || !FromHex(line.substr(0, blank), item.entryId) ||
        !FromHex(line.substr(blank + 1), item.subject))
      throw damaged();
    items.push_back(std::move(item));
  }
  // The loop ends at end of file; only a read error counts as damage.
  if (in.bad()) throw damaged();
  return &(known_[folderId] = std::move(items));
}

std::optional<std::string> Listings::Keep(const std::string& folderId, std::vector<ListedItem> items) {
  // Memory is updated before writing, so this process keeps the new listing even when the file
  // cannot be written.
  std::vector<ListedItem>& kept = known_[folderId] = std::move(items);
  if (folder_.empty()) return std::nullopt;
  const std::string file = FileOf(folderId);
  auto failed = [&](const std::string& what) -> std::optional<std::string> {
    // errno is taken before remove, which may change it.
    const std::string reason = std::strerror(errno);
    std::error_code ec;
    // A failed write leaves no file, so later command lines have no listing rather than the
    // previous one.
    std::filesystem::remove(file, ec);
    return what + ": " + reason;
  };
  if (!MakePrivateFolders(folder_)) return failed("cannot make " + folder_);
  PrivateFileWriter out(file, true);
  std::string text = std::string(kHeader) + "\n" + ToHex(folderId) + "\n";
  for (const ListedItem& item : kept) {
    text += ToHex(item.entryId) + " " + ToHex(item.subject) + "\n";
    // Written every MiB or so, so a huge folder's listing is never built whole in memory.
    if (text.size() >= (1 << 20)) {
      if (!out.Write(text)) return failed("cannot write " + file);
      text.clear();
    }
  }
  if (!out.Write(text) || !out.Finish()) return failed("cannot write " + file);
  return std::nullopt;
}

// Static, so a store's listings can be removed without opening it.
void Listings::Forget(const std::string& storeFile) {
  std::error_code ec;
  std::filesystem::remove_all(StoreFolder(storeFile), ec);
}

}  // namespace client
