// Folder names across IIMAPQueue. They are narrow texts: a name that the ANSI code page holds
// travels in it, as it always has; any other name travels as UTF-8 behind the UTF-8 byte-order
// mark, which no name of the code page begins with (one that would, travels the same way).
// The queue program echoes the text it was given in its output entries, so both sides compare
// names in this form.
#pragma once

#include <string>
#include <string_view>

// The narrow text of a folder name given in UTF-8.
std::string QueueFolderName(std::string_view utf8);
// The name, in UTF-8, that a narrow text carries.
std::string FolderNameUtf8(std::string_view queued);
