#include "queue/commands/CKSetFolderPropCmd.h"

#include "imapclient/Imap4Client.h"
#include "queue/commands/CommandArguments.h"
#include "queue/commands/FolderKind.h"
#include "queue/commands/FolderType.h"

int CKSetFolderPropCmd::Execute() {
  if (!IsSingleLine(folderName_)) return FailLocally("Invalid folder name");
  switch (type_) {
    case DX_FP_FOLDERTYPE:
      return SetFolderType();
    case DX_FP_INCIDENCE_FOR:
      return SetIncidencesFor(*client_, folderName_, value_.empty() ? 0 : static_cast<unsigned char>(value_[0]));
    case DX_FP_GENERATE_INCIDENT:
      try {
        return GenerateIncident();
      } catch (...) {
        return 1;
      }
    default:
      return FailLocally("Unknown folder property");
  }
}

int CKSetFolderPropCmd::SetFolderType() {
  std::string kind = FolderClassToKind(value_);
  // An empty kind would remove the folder's kind on the server.
  if (kind.empty()) return FailLocally("Unknown folder class");
  if (client_->setAnnotation(folderName_.c_str(), kFolderTypeEntry, kSharedValue, kind.c_str()) == 0 &&
      client_->getAnnotation(folderName_.c_str(), kFolderTypeEntry, kSharedValue) == 0 &&
      client_->findResponse("annotate") != nullptr && AnnotationValue(*client_, kFolderTypeEntry) == kind)
    return 0;

  // No annotations on this server: the folder configuration message carries the class.
  std::string folderClass = value_.substr(0, value_.find(".default"));
  if (!IsPrintableAscii(folderClass)) return FailLocally("Invalid folder class");
  std::string present;
  bool isDefault = false;
  std::uint32_t old = GetFolderType(*client_, folderName_, &present, &isDefault, false, false);
  if (old != 0 && present == folderClass) return 0;
  // The new message goes in first: the folder is never without one, and a refused APPEND
  // leaves the old kind in place.
  std::string message = FolderConfigurationMessage(folderClass);
  int result = client_->appendText(folderName_.c_str(), "(\\Seen \\Flagged)", nullptr, message.c_str());
  if (result != 0) return result;
  if (!ServerAgreed()) return -1;
  if (old == 0) return 0;
  // The folder is still selected from the search for the old message.
  result = client_->uidStoreUid(old, "+FLAGS.SILENT", "\\Deleted");
  if (result != 0) return result;
  if (!ServerAgreed()) return -1;
  result = client_->uidExpunge(std::to_string(old).c_str());
  if (result != 0) return result;
  return ServerAgreed() ? 0 : -1;
}
