// The media types of file extensions, as the mail client's set-up registers them: for each
// extension of the system's MIME types list, the key ".ext" under HKEY_CLASSES_ROOT gets the
// value "Content Type" = "type/subtype". Attachments leave with these types.
#pragma once

#include <string>

// The system's list (Debian's media-types package).
inline constexpr const char* kSystemMimeTypesPath = "/etc/mime.types";

// Reads a list in the mime.types format ("type/subtype ext ext ...", "#" starts a comment)
// and registers every extension whose key has no "Content Type" yet, so that a type set by
// hand or by another program stays. The first line naming an extension wins. Returns the
// number of extensions registered, or -1 when the list cannot be read or the registry not
// written.
int RegisterExtensionContentTypes(const std::string& mimeTypesPath = kSystemMimeTypesPath);

// The "Content Type" registered for an extension (with its dot) under HKEY_CLASSES_ROOT; empty
// when there is none.
std::string RegisteredContentType(const std::string& extension);
