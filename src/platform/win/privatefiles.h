// Folders and files that the programs make for a user: they hold the person's mail, contacts,
// settings and secrets, so folders are made 0700 and files 0600, whatever the umask. Folders
// and files that exist already keep their modes.
#pragma once

#include <string>
#include <string_view>

// Makes dir and any missing folder above it. True when dir is a folder afterwards.
bool MakePrivateFolders(const std::string& dir);

// open(2) of path with flags, O_CREAT added: a file it makes is 0600. With O_EXCL in flags
// an existing file is an error (EEXIST). The descriptor, or -1 with errno.
int OpenPrivateFile(const std::string& path, int flags);

// Replaces path by a file holding content, or leaves it as it was: the content goes to a
// private file beside it first, reaches the disk, and is then renamed over path.
bool WritePrivateFile(const std::string& path, std::string_view content);
