#include "platform/ui/msgbox.h"

#include "platform/ui/dialog.h"

#include <cerrno>
#include <cstdio>
#include <utility>

namespace {

std::mutex g_lock;
std::shared_ptr<UiHost> g_host;  // null: the default host
std::string g_appName;
bool g_appNameSet = false;

const char* AnswerName(int id) {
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
    default: return "?";
  }
}

}  // namespace

std::vector<int> MessageBoxButtons(UINT type) {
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
  size_t index = (type & MB_DEFMASK) >> 8;
  return index < buttons.size() ? buttons[index] : buttons.front();
}

int DefaultUiHost::ShowMessageBox(const MessageBoxRequest& box) {
  int answer = MessageBoxDefaultAnswer(box.type);
  std::fprintf(stderr, "[%s] %s (answered %s)\n", box.caption.c_str(), box.text.c_str(), AnswerName(answer));
  return answer;
}

int ScriptedUiHost::ShowMessageBox(const MessageBoxRequest& box) {
  std::lock_guard g(lock_);
  boxes_.push_back(box);
  if (answers_.empty()) return MessageBoxDefaultAnswer(box.type);
  int a = answers_.front();
  answers_.pop_front();
  return a;
}

void ScriptedUiHost::QueueAnswer(int answer) {
  std::lock_guard g(lock_);
  answers_.push_back(answer);
}

std::vector<MessageBoxRequest> ScriptedUiHost::Boxes() const {
  std::lock_guard g(lock_);
  return boxes_;
}

void ScriptedUiHost::Clear() {
  std::lock_guard g(lock_);
  boxes_.clear();
  answers_.clear();
}

std::shared_ptr<UiHost> SetUiHost(std::shared_ptr<UiHost> host) {
  std::lock_guard g(g_lock);
  return std::exchange(g_host, std::move(host));
}

std::shared_ptr<UiHost> GetUiHost() {
  std::lock_guard g(g_lock);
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

int AfxMessageBox(LPCSTR text, UINT type, UINT) { return MessageBoxA(nullptr, text, GetUiAppName().c_str(), type); }

int ScriptedUiHost::RunModalDialog(DialogModel& dialog) {
  std::lock_guard<std::mutex> hold(lock_);
  dialogs_.push_back(dialog.TemplateId());
  if (dialogAnswers_.empty()) return IDOK;
  int answer = dialogAnswers_.front();
  dialogAnswers_.pop_front();
  return answer;
}

UINT ScriptedUiHost::TrackPopupMenu(const Menu& menu) {
  std::lock_guard<std::mutex> hold(lock_);
  menus_.push_back(menu.ResourceId());
  if (menuChoices_.empty()) return 0;
  UINT command = menuChoices_.front();
  menuChoices_.pop_front();
  return command;
}

bool ScriptedUiHost::HasNotificationArea() const {
  std::lock_guard<std::mutex> hold(lock_);
  return notificationArea_;
}

void ScriptedUiHost::QueueDialogAnswer(int answer) {
  std::lock_guard<std::mutex> hold(lock_);
  dialogAnswers_.push_back(answer);
}

void ScriptedUiHost::QueueMenuChoice(UINT command) {
  std::lock_guard<std::mutex> hold(lock_);
  menuChoices_.push_back(command);
}

void ScriptedUiHost::SetNotificationArea(bool available) {
  std::lock_guard<std::mutex> hold(lock_);
  notificationArea_ = available;
}

std::vector<int> ScriptedUiHost::Dialogs() const {
  std::lock_guard<std::mutex> hold(lock_);
  return dialogs_;
}

std::vector<int> ScriptedUiHost::Menus() const {
  std::lock_guard<std::mutex> hold(lock_);
  return menus_;
}

bool DefaultUiHost::ShellExecute(const ShellExecuteRequest& request) {
  std::fprintf(stderr, "[%s] %s\n", request.verb.empty() ? "open" : request.verb.c_str(), request.file.c_str());
  return true;
}

bool ScriptedUiHost::ShellExecute(const ShellExecuteRequest& request) {
  std::lock_guard<std::mutex> hold(lock_);
  shellRequests_.push_back(request);
  return true;
}

std::vector<ShellExecuteRequest> ScriptedUiHost::ShellRequests() const {
  std::lock_guard<std::mutex> hold(lock_);
  return shellRequests_;
}
