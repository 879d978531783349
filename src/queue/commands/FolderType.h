// The folder properties kept on the server: the folder kind (the annotation
// "/vendor/kolab/folder-type", or on servers without annotations the folder configuration
// message with its "X-FOLDERCLASS" header) and who receives incidences. Shared by the
// folder-property commands and the folder list, so they work on any logged-in client.
#pragma once

#include <cstdint>
#include <string>

class Imap4Client;

inline constexpr const char* kFolderTypeEntry = "/vendor/kolab/folder-type";
inline constexpr const char* kIncidencesForEntry = "/vendor/kolab/incidences-for";
inline constexpr const char* kSharedValue = "value.shared";
inline constexpr const char* kFolderClassHeader = "X-FOLDERCLASS";

// The "value.shared" of the entry in the first ANNOTATION answer of the last command; "" when
// there is none.
std::string AnnotationValue(const Imap4Client& client, const char* entry);

// The folder's class (without ".default") and default mark. Nonzero when one was found: 1
// from the annotation, else the UID of the configuration message. skipHeaderSearch leaves
// out the configuration message (SELECT, search and header fetch).
std::uint32_t GetFolderType(Imap4Client& client, const std::string& folder, std::string* folderClass,
                            bool* isDefault, bool useAnnotation, bool skipHeaderSearch);

// The incidences-for setting as a QueueIncident (DX_INCIDENT_ADMINS when unset or unknown);
// returns the GETANNOTATION call's result.
int GetIncidencesFor(Imap4Client& client, const std::string& folder, int* value);
// Sets it from a QueueIncident code; 0 once the server agreed, else -1 or the call's result.
int SetIncidencesFor(Imap4Client& client, const std::string& folder, int value);

// The configuration message that names the folder's class.
std::string FolderConfigurationMessage(const std::string& folderClass);
