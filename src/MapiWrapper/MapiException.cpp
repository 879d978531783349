/*
 * Implements the exception and the HRESULT helpers, which decide only by sign: negative codes
 * fail, and zero or positive ones succeed.
 */
#include "MapiWrapper/MapiException.h"

CMAPIException::CMAPIException(HRESULT code, const char* op) : hr(code), operation(op ? op : "") {}

std::string CMAPIException::Report(const std::string& prefix) const {
  std::string text = prefix;
  if (!operation.empty()) text += "\r\nin " + operation;
  return text;
}

void CMAPIException::Trace(const char*) const {}

void CheckHr(HRESULT hr) {
  if (hr < 0) throw CMAPIException(hr, nullptr);
}

// A positive warning code comes back as 0.
HRESULT HrTrace(HRESULT hr, const char*, const char*, int) { return hr < 0 ? hr : 0; }

bool FHrSucceeded(HRESULT hr, const char*, const char*, int) { return hr >= 0; }
