// Rights levels: the add-in shows one of seven levels in place of IMAP rights letters and
// writes a fixed set of letters for each.
//
//   level  letters     text
//   0      ""          None
//   1      "lrs"       Read-only
//   2      "lrsi"      Read and Append
//   3      "lrsiwcd"   Read and Write
//   4      "lrsiwcda"  Full Access
//   5      "lr"        Anonymous Read
//   6      "rs"        Hidden
#pragma once

#include <string>
#include <string_view>
#include <vector>

constexpr int kRightsLevelCount = 7;

// One user of a folder's share list.
struct ShareEntry {
  std::string user;  // the identifier as the server's access-control list has it
  int level = 0;
  friend bool operator==(const ShareEntry&, const ShareEntry&) = default;
};
using ShareList = std::vector<ShareEntry>;

// Letters the table does not use (p, k, x, t, e, ...) are ignored.
int RightsToLevel(std::string_view rights);
// "" for a value outside 0 to 6.
std::string LevelToRights(int level);
// The level's text in the user's language; "" for a value outside 0 to 6.
std::string LevelToText(int level);
