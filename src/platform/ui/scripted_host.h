// The UI host for tests: plays the person from a queue of steps and records everything it was
// shown. Steps are taken in order by whatever the program shows next: a modal dialog or
// property sheet takes the actions, checks and inspections at the front of the queue (a
// nested dialog opened by one of them takes the steps that follow, and the outer one goes on
// once it has ended); a message box takes an answer, a pop-up menu a choice, a file dialog a
// file. Whatever finds a step of another kind at the front leaves it there and takes its
// default: a box its default button, a menu no command, a file dialog and a dialog Cancel.
// A step that cannot be done is recorded in Errors() and the dialog is cancelled; the host
// never blocks.
#pragma once

#include "platform/ui/msgbox.h"
#include "platform/ui/useraction.h"

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

class ScriptedUiHost : public UiHost {
 public:
  // ---- steps ----
  ScriptedUiHost& Do(UiAction action);
  ScriptedUiHost& SetText(ControlRef control, std::string text) { return Do(UiAction::SetText(control, text)); }
  ScriptedUiHost& Check(ControlRef control, bool check = true) { return Do(UiAction::Check(control, check)); }
  ScriptedUiHost& Press(ControlRef control) { return Do(UiAction::Press(control)); }
  ScriptedUiHost& Select(ControlRef control, std::vector<ItemRef> items) { return Do(UiAction::Select(control, items)); }
  ScriptedUiHost& CheckItem(ControlRef control, ItemRef item, bool check = true) {
    return Do(UiAction::CheckItem(control, item, check));
  }
  ScriptedUiHost& EditLabel(ControlRef control, std::optional<ItemRef> item, std::optional<std::string> text) {
    return Do(UiAction::EditLabel(control, item, text));
  }
  ScriptedUiHost& Enter() { return Do(UiAction::Enter()); }
  ScriptedUiHost& Escape() { return Do(UiAction::Escape()); }
  // The dialog on top must be the one of this template (property sheets: the page shown).
  ScriptedUiHost& ExpectDialog(int templateId);
  // Runs fn on the dialog on top (the page shown), to look at it in the middle of a run.
  ScriptedUiHost& Inspect(std::function<void(CDialog&)> fn);
  // Ends the dialog on top with this result, without its handlers (a dialog whose inside
  // the test does not care about).
  ScriptedUiHost& EndDialogWith(int result);
  ScriptedUiHost& AnswerBox(int answer);
  ScriptedUiHost& ChooseMenu(UINT command);
  ScriptedUiHost& ChooseFile(std::string path);
  ScriptedUiHost& CancelFile();

  // The older names of AnswerBox, EndDialogWith and ChooseMenu.
  void QueueAnswer(int answer) { AnswerBox(answer); }
  void QueueDialogAnswer(int answer) { EndDialogWith(answer); }
  void QueueMenuChoice(UINT command) { ChooseMenu(command); }
  void SetNotificationArea(bool available);

  // ---- what was shown ----
  std::vector<MessageBoxRequest> Boxes() const;
  std::vector<int> Dialogs() const;             // template ids of modal dialogs, in order
  std::vector<std::string> Sheets() const;      // captions of property sheets
  std::vector<std::string> FileDialogs() const; // "open" or "save" and the filter, one a dialog
  std::vector<int> Menus() const;
  // Documents and folders the program asked to open, in order.
  std::vector<ShellExecuteRequest> ShellRequests() const;
  // Steps that could not be done, each with the dialog it was meant for.
  std::vector<std::string> Errors() const;
  size_t StepsLeft() const;
  // Forgets the steps and the records.
  void Clear();

  // ---- UiHost ----
  int ShowMessageBox(const MessageBoxRequest& box) override;
  void RunModalDialog(CDialog& dialog) override;
  void RunPropertySheet(CPropertySheet& sheet) override;
  bool ChooseFile(CFileDialog& dialog) override;
  UINT TrackPopupMenu(const Menu& menu) override;
  bool HasNotificationArea() const override;
  // Records the request and answers true.
  bool ShellExecute(const ShellExecuteRequest& request) override;

 private:
  struct Expect {
    int templateId;
  };
  struct InspectStep {
    std::function<void(CDialog&)> fn;
  };
  struct EndWith {
    int result;
  };
  struct BoxAnswer {
    int answer;
  };
  struct MenuChoice {
    UINT command;
  };
  struct FileChoice {
    std::optional<std::string> path;  // none: Cancel
  };
  using Step = std::variant<UiAction, Expect, InspectStep, EndWith, BoxAnswer, MenuChoice, FileChoice>;

  ScriptedUiHost& Push(Step step);
  // The front step when fits(step); none otherwise.
  template <class Pred>
  std::optional<Step> Take(Pred fits);
  std::optional<Step> TakeDialogStep();
  void Error(std::string text);

  mutable std::mutex lock_;
  std::deque<Step> steps_;
  std::vector<MessageBoxRequest> boxes_;
  std::vector<int> dialogs_;
  std::vector<std::string> sheets_;
  std::vector<std::string> fileDialogs_;
  std::vector<int> menus_;
  std::vector<ShellExecuteRequest> shellRequests_;
  std::vector<std::string> errors_;
  bool notificationArea_ = true;
};
