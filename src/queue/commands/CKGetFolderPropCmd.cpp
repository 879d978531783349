/*
 * Answers one folder-property query: the folder class as text, or the incidences-for setting as
 * one character. The answer goes out only if the connection held while it was read.
 */
#include "queue/commands/CKGetFolderPropCmd.h"

#include "imapclient/Imap4Client.h"
#include "queue/QueueEntries.h"
#include "queue/commands/CommandArguments.h"
#include "queue/commands/FolderType.h"

int CKGetFolderPropCmd::Execute() {
  if (!IsSingleLine(folderName_)) return FailLocally("Invalid folder name");
  std::string value;
  if (type_ == DX_FP_FOLDERTYPE) {
    bool isDefault = false;
    GetFolderType(*client_, folderName_, &value, &isDefault, true, false);
  } else if (type_ == DX_FP_INCIDENCE_FOR) {
    // The default stays the answer if the lookup leaves it unchanged.
    int incident = DX_INCIDENT_ADMINS;
    GetIncidencesFor(*client_, folderName_, &incident);
    // The setting travels as a single byte, the low byte of the integer.
    value.assign(1, static_cast<char>(incident));
  }
  // An answer read over a connection that broke would be wrong, not empty: try again later.
  if (client_->taggedStatus() == IMAP4_TAGGED_NONE && client_->errorCode() != CLIENT_ERROR_NONE) return -1;
  // A type that neither branch handles is answered with an empty value.
  AppendOutput(MakeOutFolderPropEntry(static_cast<std::uint32_t>(token_), value.c_str()));
  return 0;
}
