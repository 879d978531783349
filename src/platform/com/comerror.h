// The compiler support's COM error: an HRESULT carried as an exception, with the system's
// message text for it.
#pragma once

#include "platform/com/hresult.h"

#include <string>

class _com_error {
 public:
  explicit _com_error(HRESULT hr) : hr_(hr) {}
  HRESULT Error() const { return hr_; }
  // The system's text for the HRESULT without its line end, else "Unknown error 0x%08X".
  const char* ErrorMessage() const;

 private:
  HRESULT hr_;
  mutable std::string message_;
};

// Throws _com_error(hr).
[[noreturn]] void _com_issue_error(HRESULT hr);
