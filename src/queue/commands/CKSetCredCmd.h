// Replaces the worker's settings of one index (DX_IN_SET_CREDENTIALS; in practice the SMTP
// settings, index 1).
#pragma once

#include "queue/commands/CKmailppCommand.h"

#include <string>

class CKSetCredCmd : public CKmailppCommand {
 public:
  // password: the clear text, opened from the entry's sealed item.
  CKSetCredCmd(std::string server, std::string user, std::string password, std::int32_t flags, std::int32_t index)
      : CKmailppCommand(DX_IN_SET_CREDENTIALS),
        server_(std::move(server)),
        user_(std::move(user)),
        password_(std::move(password)),
        flags_(flags),
        index_(index) {}
  ~CKSetCredCmd() override;
  int Execute() override;

 private:
  std::string server_;
  std::string user_;
  std::string password_;
  std::int32_t flags_;
  std::int32_t index_;
};
