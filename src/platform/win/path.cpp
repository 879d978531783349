/*
 * Joins and cuts '/'-separated paths on string views, adding at most one separator and never
 * touching the disk.
 */
#include "platform/win/path.h"

std::string PathJoin(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && !name.empty() && out.back() != kPathSeparator) out.push_back(kPathSeparator);
  out.append(name);
  return out;
}

std::string_view PathFileName(std::string_view path) {
  size_t cut = path.rfind(kPathSeparator);
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

std::string_view PathFolder(std::string_view path) {
  size_t cut = path.rfind(kPathSeparator);
  if (cut == std::string_view::npos) return {};
  // "/file" gives "/", "a/b" gives "a", and "a/" gives "a".
  return cut == 0 ? path.substr(0, 1) : path.substr(0, cut);
}
