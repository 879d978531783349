/*
 * Routes message boxes and shell requests to the process's UI host and supplies the default host,
 * which writes to stderr. MessageBoxA and AfxMessageBox build a MessageBoxRequest, fetch the host
 * with GetUiHost and call it outside the lock; the button helpers derive a box's default answer
 * from its type bits.
 */
#include "platform/ui/msgbox.h"

#include "platform/ui/dialog.h"
#include "platform/ui/terminal_text.h"
#include "platform/ui/useraction.h"

#include <cerrno>
#include <cstdio>
#include <utility>

namespace {

// Guards the host and the application name, and is held only while reading or swapping them, never
// across a host call.
std::mutex g_lock;
std::shared_ptr<UiHost> g_host;  // null: the default host
std::string g_appName;
// Separates "never set" from "set to empty", so the fallback name is used only before the first
// SetUiAppName.
bool g_appNameSet = false;

}  // namespace

const char* MessageBoxButtonName(int id) {
  switch (id) {
    case IDOK: return "OK";
    case IDCANCEL: return "Cancel";
    case IDABORT: return "Abort";
    case IDRETRY: return "Retry";
    case IDIGNORE: return "Ignore";
    case IDYES: return "Yes";
    case IDNO: return "No";
    case IDTRYAGAIN: return "Try Again";
    case IDCONTINUE: return "Continue";
    // Unknown ids give "?" rather than null, so the result can always go to printf's %s.
    default: return "?";
  }
}

std::vector<int> MessageBoxButtons(UINT type) {
  // Only the low four bits choose the buttons; 0 (MB_OK) and the unlisted values 7 to 15 give
  // {IDOK}.
  switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL: return {IDOK, IDCANCEL};
    case MB_ABORTRETRYIGNORE: return {IDABORT, IDRETRY, IDIGNORE};
    case MB_YESNOCANCEL: return {IDYES, IDNO, IDCANCEL};
    case MB_YESNO: return {IDYES, IDNO};
    case MB_RETRYCANCEL: return {IDRETRY, IDCANCEL};
    case MB_CANCELTRYCONTINUE: return {IDCANCEL, IDTRYAGAIN, IDCONTINUE};
    default: return {IDOK};
  }
}

int MessageBoxDefaultAnswer(UINT type) {
  auto buttons = MessageBoxButtons(type);
  // MB_YESNO|MB_DEFBUTTON2 is 0x104: index 1 of {IDYES, IDNO} gives IDNO; MB_DEFBUTTON4 there
  // gives index 3, out of range, so IDYES.
  size_t index = (type & MB_DEFMASK) >> 8;
  return index < buttons.size() ? buttons[index] : buttons.front();
}

void UiHost::RunModalDialog(CDialog& dialog) { CancelDialog(dialog); }

void UiHost::RunPropertySheet(CPropertySheet& sheet) { CancelSheet(sheet); }

void DefaultUiHost::RunModalDialog(CDialog& dialog) {
  std::fprintf(stderr, "[%s] (dialog %d cancelled: nobody to answer it)\n", dialog.GetWindowText().c_str(),
               dialog.TemplateId());
  CancelDialog(dialog);
}

int DefaultUiHost::ShowMessageBox(const MessageBoxRequest& box) {
  int answer = MessageBoxDefaultAnswer(box.type);
  // A box may carry a server's words, and standard error may be a terminal.
  std::fprintf(stderr, "[%s] %s (answered %s)\n", TerminalSafe(box.caption).c_str(),
               TerminalSafe(box.text, LineBreaks::Kept).c_str(), MessageBoxButtonName(answer));
  return answer;
}

std::shared_ptr<UiHost> SetUiHost(std::shared_ptr<UiHost> host) {
  std::lock_guard g(g_lock);
  // The old host may be null (the default was in use); ScopedUiHost restores exactly that.
  return std::exchange(g_host, std::move(host));
}

std::shared_ptr<UiHost> GetUiHost() {
  std::lock_guard g(g_lock);
  // DefaultUiHost has no fields, so a fresh one per call answers the same as a shared one.
  if (!g_host) return std::make_shared<DefaultUiHost>();
  return g_host;
}

int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
  MessageBoxRequest box{owner, text ? text : "", caption ? caption : "Error", type};
  // The host is called without the lock held: a host may show further boxes.
  return GetUiHost()->ShowMessageBox(box);
}

void SetUiAppName(std::string name) {
  std::lock_guard g(g_lock);
  g_appName = std::move(name);
  g_appNameSet = true;
}

std::string GetUiAppName() {
  std::lock_guard g(g_lock);
  return g_appNameSet ? g_appName : std::string(program_invocation_short_name);
}

// The temporary name string lives until the end of this full expression, so its c_str stays valid
// throughout MessageBoxA; the help id is ignored.
int AfxMessageBox(LPCSTR text, UINT type, UINT) { return MessageBoxA(nullptr, text, GetUiAppName().c_str(), type); }

bool DefaultUiHost::ShellExecute(const ShellExecuteRequest& request) {
  std::fprintf(stderr, "[%s] %s\n", request.verb.empty() ? "open" : request.verb.c_str(), request.file.c_str());
  return true;
}
