// Paths of the files the provider makes (local store files, queue store files) from names
// that come from outside: profile, user and server names. Each name becomes one safe path
// component, so no name can reach another folder or an unexpected file.
#pragma once

#include <string>
#include <string_view>

// Longest component written (bytes); longer names are cut, keeping their start.
constexpr std::size_t kMaxFileNameComponent = 200;

// name as one file-name component: '/', '\', ':' and control characters become '_'; an empty
// name, "." and ".." become "_"; leading blanks and dots become '_' (no hidden or relative
// names); cut to kMaxFileNameComponent bytes without splitting a UTF-8 sequence.
std::string SanitizeFileNameComponent(std::string_view name);

// folder and name joined by one '/' (the platform's PathJoin), whether or not folder ends in
// one. An empty folder gives name.
std::string JoinPath(std::string_view folder, std::string_view name);
