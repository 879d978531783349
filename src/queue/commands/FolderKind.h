// Folder kinds (the server's annotation values: "event", "contact.default", ...) and folder
// classes (the store's names: "IPF.Appointment", ...), converted both ways.
#pragma once

#include <string>
#include <string_view>

// The class of a kind, without ".default"; *isDefault tells whether the kind carried it.
// An unlisted kind gives "".
std::string FolderKindToClass(std::string_view kind, bool* isDefault);
// The kind of a class ("IPF.Contact.default" gives "contact.default"); "" for an unlisted one.
std::string FolderClassToKind(std::string_view folderClass);
