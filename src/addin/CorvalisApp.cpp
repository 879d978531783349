/*
 * Keeps one application object, built on first call, and turns the call-trace stack into the text
 * of the fatal-error box.
 */
#include "addin/CorvalisApp.h"

#include "platform/ui/msgbox.h"

CCorvalisApp& CCorvalisApp::Instance() {
  static CCorvalisApp app;
  return app;
}

std::string FatalErrorText(const std::string& text) {
  std::string out = "Error: " + text + "\n\r";
  const auto& stack = CCorvalisApp::Instance().TraceStack();
  // Walking the stack in reverse puts the most recent call first.
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) out += *it + "\r\n";
  return out;
}

void ShowFatalError(const std::string& text) {
  MessageBoxA(nullptr, FatalErrorText(text).c_str(), "Fatal Error", MB_OK);
}
