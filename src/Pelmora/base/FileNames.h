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

// The queue store file of a store in folder: the local store file's name (the last part of
// storeId) and ".dat", or, for a store of another kind (empty storeId), the server and user
// names together and ".dat". Whatever the names hold, the file lies directly in folder.
std::string QueueStoreFileName(const std::string& folder, const std::string& storeId, const std::string& server,
                               const std::string& user);

// The folder of the queue store files: the user's application-data folder's "ZEMTRA"; empty
// when the user has none. create: the application-data folder is made when it is missing.
std::string QueueStoreFolder(bool create);
