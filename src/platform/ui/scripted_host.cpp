/*
 * Implements the scripted test host: a mutex-guarded deque of variant steps plus vectors recording
 * what was shown. Each UiHost entry point first records what it got, then takes the front step
 * through Take only if it is of a kind it can use, and otherwise falls back to a default. Dialog
 * and sheet runs loop until the window ends, the front holds no dialog step, or a step fails; a
 * failure goes to errors_. The lock is released before a step is carried out, so a step that opens
 * a nested box or dialog re-enters the host and takes the steps after it.
 */
#include "platform/ui/scripted_host.h"

#include "platform/ui/dialog.h"
#include "platform/ui/filedialog.h"
#include "platform/ui/propsheet.h"

namespace {

// Merges the lambdas into one visitor for std::visit; the deduction guide below lets Overload{...}
// deduce its bases from them.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// For example, Where(101) gives "dialog 101: ".
std::string Where(int templateId) { return "dialog " + std::to_string(templateId) + ": "; }

}  // namespace

// Returns the host so steps chain, such as host.Press(ok).AnswerBox(IDYES).
ScriptedUiHost& ScriptedUiHost::Push(Step step) {
  std::lock_guard hold(lock_);
  steps_.push_back(std::move(step));
  return *this;
}

ScriptedUiHost& ScriptedUiHost::Do(UiAction action) { return Push(std::move(action)); }
ScriptedUiHost& ScriptedUiHost::ExpectDialog(int templateId) { return Push(Expect{templateId}); }
ScriptedUiHost& ScriptedUiHost::Inspect(std::function<void(CDialog&)> fn) { return Push(InspectStep{std::move(fn)}); }
ScriptedUiHost& ScriptedUiHost::EndDialogWith(int result) { return Push(EndWith{result}); }
ScriptedUiHost& ScriptedUiHost::AnswerBox(int answer) { return Push(BoxAnswer{answer}); }
ScriptedUiHost& ScriptedUiHost::ChooseMenu(UINT command) { return Push(MenuChoice{command}); }
ScriptedUiHost& ScriptedUiHost::ChooseFile(std::string path) { return Push(FileChoice{std::move(path)}); }
// An empty path stands for the Cancel button.
ScriptedUiHost& ScriptedUiHost::CancelFile() { return Push(FileChoice{std::nullopt}); }

template <class Pred>
std::optional<ScriptedUiHost::Step> ScriptedUiHost::Take(Pred fits) {
  std::lock_guard hold(lock_);
  // Only the front is looked at: if a BoxAnswer is first and a menu opens, the menu gets nothing
  // and the answer stays queued.
  if (steps_.empty() || !fits(steps_.front())) return std::nullopt;
  Step step = std::move(steps_.front());
  steps_.pop_front();
  return step;
}

std::optional<ScriptedUiHost::Step> ScriptedUiHost::TakeDialogStep() {
  // The four kinds a dialog or sheet consumes; anything else at the front ends its loop.
  return Take([](const Step& s) {
    return std::holds_alternative<UiAction>(s) || std::holds_alternative<Expect>(s) ||
           std::holds_alternative<InspectStep>(s) || std::holds_alternative<EndWith>(s);
  });
}

void ScriptedUiHost::Error(std::string text) {
  std::lock_guard hold(lock_);
  errors_.push_back(std::move(text));
}

int ScriptedUiHost::ShowMessageBox(const MessageBoxRequest& box) {
  {
    std::lock_guard hold(lock_);
    // The scope closes before Take, which locks lock_ again; std::mutex is not recursive.
    boxes_.push_back(box);
  }
  auto step = Take([](const Step& s) { return std::holds_alternative<BoxAnswer>(s); });
  // With no queued answer, MB_YESNO|MB_DEFBUTTON2 is answered IDNO.
  return step ? std::get<BoxAnswer>(*step).answer : MessageBoxDefaultAnswer(box.type);
}

void ScriptedUiHost::RunModalDialog(CDialog& dialog) {
  {
    std::lock_guard hold(lock_);
    dialogs_.push_back(dialog.TemplateId());
  }
  // Stops once an action or EndWith ended the dialog, or its window is gone.
  while (dialog.GetSafeHwnd() && !dialog.IsEnded()) {
    std::optional<Step> step = TakeDialogStep();
    if (!step) break;
    std::string problem = std::visit(
        Overload{[&](UiAction& a) { return Perform(dialog, a).error; },
                 [&](Expect& e) {
                   return e.templateId == dialog.TemplateId()
                              ? std::string()
                              : "expected dialog " + std::to_string(e.templateId) + " on top";
                 },
                 [&](InspectStep& i) {
                   // Runs without the lock, so fn may read the host's records or push steps.
                   i.fn(dialog);
                   return std::string();
                 },
                 [&](EndWith& e) {
                   dialog.EndDialog(e.result);
                   return std::string();
                 },
                 [](auto&) { return std::string("not a step for a dialog"); }},
        *step);
    // The first failing step stops the run; the steps behind it stay queued.
    if (!problem.empty()) {
      Error(Where(dialog.TemplateId()) + problem);
      break;
    }
  }
  // Nobody is left to finish it.
  CancelDialog(dialog);
}

void ScriptedUiHost::RunPropertySheet(CPropertySheet& sheet) {
  {
    std::lock_guard hold(lock_);
    // The caption DoModal stored as the window text.
    sheets_.push_back(sheet.GetWindowText());
  }
  while (sheet.GetSafeHwnd() && !sheet.IsEnded()) {
    std::optional<Step> step = TakeDialogStep();
    if (!step) break;
    // Read for each step, because an action may have changed the page shown; 0 when none is.
    CPropertyPage* page = sheet.GetActivePage();
    int pageId = page ? page->TemplateId() : 0;
    std::string problem = std::visit(
        Overload{[&](UiAction& a) { return Perform(sheet, a).error; },
                 [&](Expect& e) {
                   return e.templateId == pageId ? std::string()
                                                 : "expected page " + std::to_string(e.templateId) + " on top";
                 },
                 [&](InspectStep& i) {
                   // With no page shown, the inspection is skipped without an error.
                   if (page) i.fn(*page);
                   return std::string();
                 },
                 [&](EndWith& e) {
                   sheet.EndDialog(e.result);
                   return std::string();
                 },
                 [](auto&) { return std::string("not a step for a property sheet"); }},
        *step);
    if (!problem.empty()) {
      Error(Where(pageId) + problem);
      break;
    }
  }
  // Reached whether the loop ended the sheet or gave up on it.
  CancelSheet(sheet);
}

bool ScriptedUiHost::ChooseFile(CFileDialog& dialog) {
  {
    std::lock_guard hold(lock_);
    std::string filters;
    // Only patterns are kept: filters "*.txt" and "*.*" on an open dialog record "open *.txt|*.*".
    for (const auto& [label, patterns] : dialog.Filters()) filters += (filters.empty() ? "" : "|") + patterns;
    fileDialogs_.push_back(std::string(dialog.IsOpenDialog() ? "open" : "save") + " " + filters);
  }
  // The dialog stays open while it refuses a choice; the script may try another file.
  while (auto step = Take([](const Step& s) { return std::holds_alternative<FileChoice>(s); })) {
    const auto& path = std::get<FileChoice>(*step).path;
    // A CancelFile step answers Cancel at once.
    if (!path) return false;
    // Choose returns an empty string on acceptance, otherwise the reason, which is recorded before
    // the next FileChoice is tried.
    std::string refused = dialog.Choose(*path);
    if (refused.empty()) return true;
    Error("file dialog: " + refused);
  }
  // With no FileChoice left at the front, the dialog is cancelled.
  return false;
}

UINT ScriptedUiHost::TrackPopupMenu(const Menu& menu) {
  {
    std::lock_guard hold(lock_);
    menus_.push_back(menu.ResourceId());
  }
  auto step = Take([](const Step& s) { return std::holds_alternative<MenuChoice>(s); });
  // No queued choice means no command, 0.
  return step ? std::get<MenuChoice>(*step).command : 0;
}

bool ScriptedUiHost::HasNotificationArea() const {
  // lock_ is mutable so const readers can lock it.
  std::lock_guard hold(lock_);
  return notificationArea_;
}

void ScriptedUiHost::SetNotificationArea(bool available) {
  std::lock_guard hold(lock_);
  notificationArea_ = available;
}

std::vector<MessageBoxRequest> ScriptedUiHost::Boxes() const {
  std::lock_guard hold(lock_);
  // Returns a copy taken under the lock, a snapshot that later boxes do not change.
  return boxes_;
}

std::vector<int> ScriptedUiHost::Dialogs() const {
  std::lock_guard hold(lock_);
  return dialogs_;
}

std::vector<std::string> ScriptedUiHost::Sheets() const {
  std::lock_guard hold(lock_);
  return sheets_;
}

std::vector<std::string> ScriptedUiHost::FileDialogs() const {
  std::lock_guard hold(lock_);
  return fileDialogs_;
}

std::vector<int> ScriptedUiHost::Menus() const {
  std::lock_guard hold(lock_);
  return menus_;
}

std::vector<std::string> ScriptedUiHost::Errors() const {
  std::lock_guard hold(lock_);
  return errors_;
}

size_t ScriptedUiHost::StepsLeft() const {
  std::lock_guard hold(lock_);
  return steps_.size();
}

// The notification-area setting survives Clear.
void ScriptedUiHost::Clear() {
  std::lock_guard hold(lock_);
  steps_.clear();
  boxes_.clear();
  dialogs_.clear();
  sheets_.clear();
  fileDialogs_.clear();
  menus_.clear();
  shellRequests_.clear();
  errors_.clear();
}

bool ScriptedUiHost::ShellExecute(const ShellExecuteRequest& request) {
  std::lock_guard hold(lock_);
  // Nothing is opened; tests read the requests back through ShellRequests.
  shellRequests_.push_back(request);
  return true;
}

std::vector<ShellExecuteRequest> ScriptedUiHost::ShellRequests() const {
  std::lock_guard hold(lock_);
  return shellRequests_;
}
