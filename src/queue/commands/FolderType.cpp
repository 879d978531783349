/*
 * Learns a folder's class from the server and reads or writes the folder's incidences-for
 * annotation. The class comes from the folder-type annotation when asked for and answered.
 * Otherwise it comes from the class header of the first message in the folder that carries one.
 * Each step reads what the client holds of its last answer, so every call is followed directly by
 * its check.
 */
#include "queue/commands/FolderType.h"

#include "imapclient/Imap4Client.h"
#include "mail/mimepp.h"
#include "platform/win/ascii.h"
#include "queue/commands/FolderKind.h"
#include "queue/contract/DravixLib.h"
#include "queue/worker/WorkerStrings.h"

#include <strings.h>

namespace {

// A text of only whitespace gives "".
std::string Trimmed(const std::string& text) {
  std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  std::size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

bool Agreed(const Imap4Client& client) { return client.taggedStatus() == IMAP4_TAGGED_OK; }

}  // namespace

// Only the first annotate answer is read. No answer, or no such entry in it, gives "".
std::string AnnotationValue(const Imap4Client& client, const char* entry) {
  Imap4Response* r = client.findResponse("annotate");
  if (r == nullptr) return {};
  const Imap4AnnotationEntry* found = static_cast<Imap4AnnotationResponse*>(r)->findEntry(entry);
  return found != nullptr ? found->value(kSharedValue) : std::string();
}

std::uint32_t GetFolderType(Imap4Client& client, const std::string& folder, std::string* folderClass,
                            bool* isDefault, bool useAnnotation, bool skipHeaderSearch) {
  folderClass->clear();
  *isDefault = false;
  // Any annotate answer ends the search, even one whose kind is unlisted: the class then stays ""
  // and 1 is returned.
  if (useAnnotation && client.getAnnotation(folder.c_str(), kFolderTypeEntry, kSharedValue) == 0 &&
      client.findResponse("annotate") != nullptr) {
    *folderClass = FolderKindToClass(AnnotationValue(client, kFolderTypeEntry), isDefault);
    return 1;
  }
  if (skipHeaderSearch) return 0;
  if (client.select(folder.c_str()) != 0 || !Agreed(client)) return 0;
  // An empty value makes HEADER match every message that has the header at all.
  std::string criteria = std::string("HEADER \"") + kFolderClassHeader + "\" \"\"";
  if (client.uidSearch("US-ASCII", criteria.c_str()) != 0 || !Agreed(client)) return 0;
  auto* search = static_cast<Imap4SearchResponse*>(client.findResponse("SEARCH"));
  if (search == nullptr || search->count() == 0) return 0;
  // Only the first hit is fetched. A UID of 0 is treated as no answer.
  std::uint32_t uid = search->item(0);
  if (uid == 0 || client.uidFetchUid(uid, "RFC822.HEADER") != 0 || !Agreed(client)) return 0;
  int count = client.numResponses();
  for (int i = 0; i < count; ++i) {
    Imap4Response* r = client.response(i);
    if (r == nullptr || !r->isNamed("FETCH")) continue;
    const std::string* header = static_cast<Imap4FetchResponse*>(r)->rfc822Header();
    // A FETCH answer without a header gives 0 at once, without looking at later answers.
    if (header == nullptr) return 0;
    mimepp::Message block(*header);
    block.parse();
    const mimepp::Field* field = block.headers().findField(kFolderClassHeader);
    if (field == nullptr) continue;
    std::string value = Trimmed(field->fieldBody());
    // Here the class keeps the store's form: "IPF.Task.default" gives "IPF.Task" with *isDefault
    // set. The nonzero UID tells the caller which message was read.
    std::size_t mark = value.find(".default");
    if (mark != std::string::npos) {
      value.resize(mark);
      *isDefault = true;
    }
    *folderClass = value;
    return uid;
  }
  return 0;
}

int GetIncidencesFor(Imap4Client& client, const std::string& folder, int* value) {
  *value = DX_INCIDENT_ADMINS;
  int result = client.getAnnotation(folder.c_str(), kIncidencesForEntry, kSharedValue);
  if (result != 0) return result;
  std::string text = AnnotationValue(client, kIncidencesForEntry);
  // The comparison ignores case. Any other text, including "admins" or an empty value, keeps
  // admins.
  if (AsciiEqualNoCase(text, "nobody"))
    *value = DX_INCIDENT_NOBODY;
  else if (AsciiEqualNoCase(text, "readers"))
    *value = DX_INCIDENT_READERS;
  return result;
}

int SetIncidencesFor(Imap4Client& client, const std::string& folder, int value) {
  // Any value other than nobody or readers is written as "admins".
  const char* text = value == DX_INCIDENT_NOBODY ? "nobody" : value == DX_INCIDENT_READERS ? "readers" : "admins";
  int result = client.setAnnotation(folder.c_str(), kIncidencesForEntry, kSharedValue, text);
  if (result != 0) return result;
  return Agreed(client) ? 0 : -1;
}

std::string FolderConfigurationMessage(const std::string& folderClass) {
  std::string text = WorkerString(IDS_FOLDER_CONFIGURATION);
  std::size_t at = text.find("%s");
  // Only the first "%s" is replaced. A text without one is returned as it stands.
  if (at != std::string::npos) text.replace(at, 2, folderClass);
  return text;
}
