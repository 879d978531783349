// The add-in module's application object and its module-wide state: the flag that allows one
// folder property page at a time, and the names of the extension methods that are running
// (the call-trace stack), which a fatal error report lists.
#pragma once

#include <deque>
#include <string>

class CCorvalisApp {
 public:
  // The one application object of the module.
  static CCorvalisApp& Instance();

  // The framework's start and end of the module; nothing of the add-in's own runs there.
  bool InitInstance() { return true; }
  int ExitInstance() { return 0; }

  // 1 from the moment a folder page is being built until the sheet frees it.
  bool PageBusy() const { return pageBusy_ != 0; }
  void SetPageBusy(bool busy) { pageBusy_ = busy ? 1 : 0; }

  const std::deque<std::string>& TraceStack() const { return trace_; }
  void PushTrace(std::string label) { trace_.push_back(std::move(label)); }
  void PopTrace() {
    if (!trace_.empty()) trace_.pop_back();
  }

 private:
  CCorvalisApp() = default;
  int pageBusy_ = 0;
  std::deque<std::string> trace_;
};

// Pushes a label on the call-trace stack for the life of a call.
class PushTrace {
 public:
  explicit PushTrace(std::string label) : label_(std::move(label)) { CCorvalisApp::Instance().PushTrace(label_); }
  ~PushTrace() { CCorvalisApp::Instance().PopTrace(); }
  PushTrace(const PushTrace&) = delete;
  PushTrace& operator=(const PushTrace&) = delete;

 private:
  std::string label_;
};

// "Error: <text>\n\r" and the running extension methods, most recent first, each followed by
// "\r\n": the text of the fatal-error box.
std::string FatalErrorText(const std::string& text);
// Shows FatalErrorText in a box without owner, captioned "Fatal Error".
void ShowFatalError(const std::string& text);
