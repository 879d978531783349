// Appends one message whose body lies in a body file (DX_IN_APPEND_BY_FILE).
#pragma once

#include "queue/commands/CKAppendCmd.h"

class CKAppendByFile : public CKAppendCmd {
 public:
  CKAppendByFile(std::string queuedFolderName, std::string entryId, std::string bodyFilePath,
                 std::string flagString, std::string folderEntryId, std::int32_t appendFlags, std::string date);

  int Execute() override;
  const std::string& BodyFilePath() const { return bodyFilePath_; }
  // Nothing refers to the body file once the entry is gone.
  void OnRemoved() override { ReleaseBody(); }

 protected:
  std::unique_ptr<StreamBuffer> OpenBody() override;
  void ReleaseBody() override;

 private:
  std::string bodyFilePath_;
};
