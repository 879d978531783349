// The library's exception and the helpers that turn HRESULTs into it.
#pragma once

#include <string>

#include "platform/com/hresult.h"

class CMAPIException {
 public:
  // A null operation gives an empty operation text.
  CMAPIException(HRESULT hr, const char* operation);

  // prefix, then "\r\nin " and the operation when there is one. Shows and stores nothing.
  std::string Report(const std::string& prefix) const;
  // Catch handlers call it with their own name; it writes nothing.
  void Trace(const char* functionName) const;

  HRESULT hr;
  std::string operation;  // "Class::Method" of the failed operation, or empty
};

// Throws CMAPIException(hr, empty) for a negative hr.
void CheckHr(HRESULT hr);
// hr when it is negative, else 0; writes nothing.
HRESULT HrTrace(HRESULT hr, const char* operation, const char* file, int line);
// True when hr is not negative; never throws and writes nothing.
bool FHrSucceeded(HRESULT hr, const char* operation, const char* file, int line);
