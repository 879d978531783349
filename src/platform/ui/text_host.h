// The UI host of the command-line mail client: shows each dialog, message box, pop-up menu
// and file dialog as text and reads the person's answers a line at a time, from a terminal or
// a script. A dialog is listed control by control (name, kind, value, state, items); the
// person types commands such as "set server imap.example.org", "check validate",
// "select security TLS", "press ok" ("help" lists them all). Password fields are shown as
// "********" and never printed; on a terminal their value is read without echo after
// "set <name>" alone.
//
// A script stops at its first line that cannot be done: the dialog is cancelled, and so is
// everything shown after it (Failed() tells). Texts are shown and read as UTF-8; what the
// person types is kept in the ANSI code page, and a value that the code page cannot hold is
// refused. Control characters in what is shown appear escaped (terminal_text.h).
#pragma once

#include "platform/ui/msgbox.h"

#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

class TextUiHost : public UiHost {
 public:
  // A script read from a stream; each line is echoed ("> line") so the output reads as a
  // transcript.
  TextUiHost(std::istream& in, std::ostream& out);
  // Lines read from a file descriptor: a terminal is interactive (prompts, hidden password
  // entry), anything else a script.
  TextUiHost(int inFd, std::ostream& out);
  ~TextUiHost() override;

  // A box is answered by the line that follows; one that another thread shows (the work in
  // the background) and that has nothing to ask (OK alone) is told, and takes no line.
  int ShowMessageBox(const MessageBoxRequest& box) override;
  void RunModalDialog(CDialog& dialog) override;
  void RunPropertySheet(CPropertySheet& sheet) override;
  bool ChooseFile(CFileDialog& dialog) override;
  UINT TrackPopupMenu(const Menu& menu) override;
  bool HasNotificationArea() const override { return false; }

  bool Interactive() const;
  bool Failed() const;

  // A line of the same input for the program itself (its commands, a secret that follows
  // them), so that commands and the answers to what they show come from one script; nullopt
  // at the end of the input or after the script failed. The prompt shows on a terminal only;
  // a script's line is echoed ("> line") when echo is set. A secret is read without echo on a
  // terminal and echoed as "********".
  std::optional<std::string> ReadProgramLine(const std::string& prompt, bool secret = false, bool echo = true);

  // The dialog as "show" lists it.
  static std::string Render(CDialog& dialog);
  static std::string Render(CPropertySheet& sheet);

  class Input;

 private:
  enum class Outcome { Done, Ended, Stop };
  template <class Target>
  void Drive(Target& target);
  template <class Target>
  Outcome Command(Target& target, const std::string& line);
  // Script lines are echoed to the transcript unless echo is false (the caller shows them).
  std::optional<std::string> ReadLine(const std::string& prompt, bool secret = false, bool echo = true);
  void Fail(const std::string& why);
  void Say(const std::string& text);

  std::unique_ptr<Input> input_;
  std::ostream& out_;
  const std::thread::id reader_ = std::this_thread::get_id();  // the thread the lines are for
  mutable std::recursive_mutex lock_;
  bool failed_ = false;
  bool inputEnded_ = false;
};
