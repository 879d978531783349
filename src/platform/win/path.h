// Paths. The system's code joins folders and file names and cuts a path after its last
// separator; on this platform the separator is '/', and every such join and cut goes
// through these helpers.
#pragma once

#include <string>
#include <string_view>

constexpr char kPathSeparator = '/';

// dir and name with one separator between them (none added when either is empty or dir
// already ends in one).
std::string PathJoin(std::string_view dir, std::string_view name);
// The part after the last separator (the whole path when it holds none).
std::string_view PathFileName(std::string_view path);
// The part before the last separator ("" when it holds none, "/" for a file in the root).
std::string_view PathFolder(std::string_view path);
