// The names a contact is given from the parts of its name, by every machine alike: the one that
// makes the contact and the one that imports it from the server. Chinese, Japanese and Korean
// names run family name first with nothing between the parts; others run given name first
// (full name) and family name, comma, given name (file-as name).
#pragma once

#include <string>

namespace contact_names {

// Whether a name is in a script whose names run family name first: Han, kana and Hangul.
bool IsWrittenFamilyFirst(const std::string& utf8);

// "Carl Cole", "王小明"; empty when every part is.
std::string FullName(const std::string& given, const std::string& middle, const std::string& surname);

// "Cole, Carl", "王小明".
std::string FileAs(const std::string& given, const std::string& middle, const std::string& surname);

}  // namespace contact_names
