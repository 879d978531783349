// Whether a file read earlier may be taken as unchanged since, by what stat says of it: for
// caches of files that other processes may replace at any time.
#pragma once

#include <sys/stat.h>

#include <ctime>
#include <optional>
#include <string>

namespace win {

// What stat says of a file when it was read, and when that was; seen is empty for a file
// that was not there.
struct FileStamp {
  std::optional<struct stat> seen;
  timespec readAt{};
};

// The file at path as stat sees it now; empty when it is not there (or cannot be statted).
std::optional<struct stat> StatOf(const std::string& path);

// The same file with the same size and times.
bool SameFileState(const struct stat& a, const struct stat& b);

// Unchanged since the stamp was taken: the same file, or still none. File times move in ticks
// of the kernel's clock (a few milliseconds), so a change in the tick before the read leaves
// them as they were: a file last changed less than a tick before the read counts as changed.
bool UnchangedSince(const FileStamp& stamp, const std::optional<struct stat>& now);

}  // namespace win
