// The numbers of a folder's last ls, kept with the store: a person lists a folder in one command
// line and acts on its numbers in the next, as in a mail program's index, so a number names the
// item that ls showed under it in every later command line of the store's profiles, until the
// folder is listed again, whatever moved in the folder meanwhile.
//
// One file a folder, below a folder of the store's own in the local application-data folder
// (arvolin/listings/<the store file's key>/<the folder's key>, keys of 16 hexadecimal digits),
// replaced whole by each ls of the folder:
//   the line "arvolin listing 1";
//   the folder's entry ID in hexadecimal (a file of another folder with the same key is none);
//   one line a listed item, in the order shown: its entry ID and its subject (UTF-8), each in
//   hexadecimal, separated by a blank.
// A store without a file of its own keeps its listings for the process alone.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace client {

struct ListedItem {
  std::string entryId, subject;
};

class Listings {
 public:
  // The listings of the store kept in storeFile; "" keeps them for this process only.
  explicit Listings(const std::string& storeFile);

  // The items that the folder's last ls showed, in this process or an earlier one; nothing when
  // it was never listed. ClientError, naming the folder as path, when a kept listing cannot be
  // read.
  const std::vector<ListedItem>* Find(const std::string& folderId, const std::string& path);
  // The folder's listing in place of its last one; the reason when later command lines cannot
  // have it (they then have no listing of the folder, never its last one).
  std::optional<std::string> Keep(const std::string& folderId, std::vector<ListedItem> items);

  // Removes the kept listings of a store file.
  static void Forget(const std::string& storeFile);

 private:
  std::string FileOf(const std::string& folderId) const;

  std::string folder_;  // where the store's listings lie; "" when they are not kept
  std::map<std::string, std::vector<ListedItem>> known_;
};

}  // namespace client
