/*
 * Decides whether a file is unchanged since it was read by comparing the stat taken then with one
 * taken now.
 */
#include "platform/win/filestamp.h"

#include <algorithm>
#include <cstdint>

namespace win {

namespace {

std::int64_t Nanos(const timespec& t) { return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

}  // namespace

std::optional<struct stat> StatOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

bool SameFileState(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

bool UnchangedSince(const FileStamp& stamp, const std::optional<struct stat>& now) {
  constexpr std::int64_t kTick = 20'000'000;
  // Absent both times counts as unchanged; present only once counts as changed.
  if (!stamp.seen || !now) return !stamp.seen && !now;
  if (!SameFileState(*stamp.seen, *now)) return false;
  // The timestamps must lie more than 20 ms before the read: mtime 10.000 s and readAt 10.015 s
  // give 10.020 < 10.015, which is false, so the file counts as changed.
  return std::max(Nanos(now->st_mtim), Nanos(now->st_ctim)) + kTick < Nanos(stamp.readAt);
}

}  // namespace win
