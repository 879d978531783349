// A mail account of another client in the same MAPI profile, from which an unconfigured
// service takes its first settings.
#pragma once

#include <string>

#include "platform/win/wintypes.h"

struct ImportedAccount {
  std::string accountName;
  std::string incomingServer;
  std::string smtpServer;
  std::string incomingUser;
  std::string smtpUser;
  bool incomingTls = false;
  bool smtpTls = false;
  LONG smtpAuth = 0;  // 0 none, 1 on, 2 and 3 on with a named method
  std::string displayName;
  std::string emailAddress;
  std::string replyAddress;
  std::string organisation;
};
