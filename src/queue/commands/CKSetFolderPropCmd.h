// Sets a folder property (DX_IN_SET_FOLDER_PROP): the folder class, the incidences-for
// setting, or asks the server to rebuild the folder's free/busy list.
#pragma once

#include "queue/commands/CKFolderCmd.h"

class CKSetFolderPropCmd : public CKFolderCmd {
 public:
  CKSetFolderPropCmd(std::string queuedFolderName, std::int32_t type, std::string value)
      : CKFolderCmd(DX_IN_SET_FOLDER_PROP, std::move(queuedFolderName), std::string()),
        type_(type),
        value_(std::move(value)) {}
  int Execute() override;

  int SetFolderType();
  // The free/busy trigger; always 0, whether or not the server was reached.
  int GenerateIncident();

 private:
  std::int32_t type_;
  std::string value_;
};
