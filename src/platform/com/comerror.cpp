/*
 * Gives the COM error exception its message text: the system's text for the HRESULT, trimmed of
 * trailing line ends, or a hexadecimal fallback built once and kept in the object.
 */
#include "platform/com/comerror.h"

#include "platform/win/error.h"

#include <cstdio>

const char* _com_error::ErrorMessage() const {
  // message_ is mutable so this const accessor can fill it on the first call and return the same
  // buffer afterwards.
  if (message_.empty()) {
    if (const char* text = SystemErrorMessage(hr_)) {
      message_ = text;
      while (!message_.empty() && (message_.back() == '\n' || message_.back() == '\r')) message_.pop_back();
    } else {
      char buf[40];
      std::snprintf(buf, sizeof buf, "Unknown error 0x%08X", static_cast<unsigned>(hr_));
      message_ = buf;
    }
  }
  return message_.c_str();
}

void _com_issue_error(HRESULT hr) { throw _com_error(hr); }
