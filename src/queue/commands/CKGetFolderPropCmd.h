// Reads a folder property (DX_IN_GET_FOLDER_PROP: the folder class or the incidences-for
// setting) and answers it as DX_OUT_FOLDER_PROP under the entry's token.
#pragma once

#include "queue/commands/CKFolderCmd.h"

class CKGetFolderPropCmd : public CKFolderCmd {
 public:
  CKGetFolderPropCmd(std::string queuedFolderName, std::int32_t token, std::int32_t type)
      : CKFolderCmd(DX_IN_GET_FOLDER_PROP, std::move(queuedFolderName), std::string(), token), type_(type) {}
  int Execute() override;

 private:
  std::int32_t type_;
};
