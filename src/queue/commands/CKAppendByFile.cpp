/*
 * Appends one message whose body is read from a file: the constructor gives CKAppendCmd an empty
 * in-memory body and the code DX_IN_APPEND_BY_FILE, Execute refuses an empty path before running
 * the base append, OpenBody supplies the file stream, and ReleaseBody has the store remove the
 * file.
 */
#include "queue/commands/CKAppendByFile.h"

#include "queue/CDXMMapstore.h"

#include "queue/FileStreamBuffer.h"

CKAppendByFile::CKAppendByFile(std::string queuedFolderName, std::string entryId, std::string bodyFilePath,
                               std::string flagString, std::string folderEntryId, std::int32_t appendFlags,
                               std::string date)
    : CKAppendCmd(std::move(queuedFolderName), std::move(entryId), std::string(), std::move(flagString),
                  std::move(folderEntryId), appendFlags, std::move(date), DX_IN_APPEND_BY_FILE),
      bodyFilePath_(std::move(bodyFilePath)) {}

int CKAppendByFile::Execute() {
  if (bodyFilePath_.empty()) return FailLocally("The message has no body file");
  return CKAppendCmd::Execute();
}

std::unique_ptr<StreamBuffer> CKAppendByFile::OpenBody() {
  auto file = std::make_unique<FileStreamBuffer>();
  // A file that will not open yields nullptr, which the base Execute reports as an unreadable
  // body.
  if (file->open(bodyFilePath_) != 0) return nullptr;
  return file;
}

// Only the store's own body files: a damaged or altered entry may name any file.
void CKAppendByFile::ReleaseBody() { Store().RemoveBodyFile(bodyFilePath_); }
