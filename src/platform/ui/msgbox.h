// Message boxes and the process's UI host. Nothing here draws a window: the host answers each
// box and drives each dialog. Tests install a ScriptedUiHost (scripted_host.h: records what is
// shown, answers from a queue of steps, never blocks); the command-line client a TextUiHost
// (text_host.h); without one, the default host writes each box to stderr and answers its
// default button.
#pragma once

#include "platform/win/wintypes.h"

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Buttons
constexpr UINT MB_OK = 0x0;
constexpr UINT MB_OKCANCEL = 0x1;
constexpr UINT MB_ABORTRETRYIGNORE = 0x2;
constexpr UINT MB_YESNOCANCEL = 0x3;
constexpr UINT MB_YESNO = 0x4;
constexpr UINT MB_RETRYCANCEL = 0x5;
constexpr UINT MB_CANCELTRYCONTINUE = 0x6;
// Icons
constexpr UINT MB_ICONHAND = 0x10;
constexpr UINT MB_ICONERROR = 0x10;
constexpr UINT MB_ICONSTOP = 0x10;
constexpr UINT MB_ICONQUESTION = 0x20;
constexpr UINT MB_ICONEXCLAMATION = 0x30;
constexpr UINT MB_ICONWARNING = 0x30;
constexpr UINT MB_ICONASTERISK = 0x40;
constexpr UINT MB_ICONINFORMATION = 0x40;
// Default button
constexpr UINT MB_DEFBUTTON1 = 0x000;
constexpr UINT MB_DEFBUTTON2 = 0x100;
constexpr UINT MB_DEFBUTTON3 = 0x200;
constexpr UINT MB_DEFBUTTON4 = 0x300;
// Modality and other styles
constexpr UINT MB_APPLMODAL = 0x0000;
constexpr UINT MB_SYSTEMMODAL = 0x1000;
constexpr UINT MB_TASKMODAL = 0x2000;
constexpr UINT MB_SETFOREGROUND = 0x10000;
constexpr UINT MB_TOPMOST = 0x40000;
constexpr UINT MB_TYPEMASK = 0x000F;
constexpr UINT MB_ICONMASK = 0x00F0;
constexpr UINT MB_DEFMASK = 0x0F00;
constexpr UINT MB_MODEMASK = 0x3000;

// Answers
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDABORT = 3;
constexpr int IDRETRY = 4;
constexpr int IDIGNORE = 5;
constexpr int IDYES = 6;
constexpr int IDNO = 7;
constexpr int IDTRYAGAIN = 10;
constexpr int IDCONTINUE = 11;

struct MessageBoxRequest {
  HWND owner = nullptr;
  std::string text;  // narrow text as the caller passed it
  std::string caption;
  UINT type = MB_OK;
};

// The buttons a box of this type shows, left to right, and the one it answers by default.
std::vector<int> MessageBoxButtons(UINT type);
int MessageBoxDefaultAnswer(UINT type);
// The text of a box's button ("OK", "Try Again").
const char* MessageBoxButtonName(int id);

class CDialog;
class CPropertySheet;
class CFileDialog;
class Menu;

// A document or folder that the program asks the system to open (ShellExecuteA, shell.h).
struct ShellExecuteRequest {
  HWND owner = nullptr;
  std::string verb;  // "open", "explore", ... (empty: the default verb)
  std::string file;
  std::string parameters;
  std::string directory;
  int show = 0;
};

// Plays the person in front of the program: answers message boxes, drives modal dialogs,
// property sheets and file dialogs until they end, and picks from pop-up menus. Hosts are
// called on the thread that shows the box or dialog, and may be called again from within
// (a dialog's handler opens a box or a nested dialog).
class UiHost {
 public:
  virtual ~UiHost() = default;
  virtual int ShowMessageBox(const MessageBoxRequest& box) = 0;
  // Drives the dialog until it has ended (EndDialog). The base has nobody to ask and cancels
  // it, as the Esc key would.
  virtual void RunModalDialog(CDialog& dialog);
  // The same for a property sheet; the base cancels it.
  virtual void RunPropertySheet(CPropertySheet& sheet);
  // Chooses the file of an open or save dialog (CFileDialog::Choose); false: cancelled.
  virtual bool ChooseFile(CFileDialog& /*dialog*/) { return false; }
  // A pop-up menu (dialog.h): the command chosen, 0 when none is.
  virtual UINT TrackPopupMenu(const Menu&) { return 0; }
  // Whether icons can be added to a notification area.
  virtual bool HasNotificationArea() const { return true; }
  // Opens a document or folder for the user; true when the host did (or recorded) it.
  virtual bool ShellExecute(const ShellExecuteRequest&) { return true; }
};

// Writes each box to stderr and answers its default button; dialogs are cancelled (and said so).
class DefaultUiHost : public UiHost {
 public:
  int ShowMessageBox(const MessageBoxRequest& box) override;
  void RunModalDialog(CDialog& dialog) override;
  // Writes the request to stderr; nothing is started.
  bool ShellExecute(const ShellExecuteRequest& request) override;
};

// The process's host. Installing null brings back the default host; the previous one is returned.
std::shared_ptr<UiHost> SetUiHost(std::shared_ptr<UiHost> host);
std::shared_ptr<UiHost> GetUiHost();

// Installs a host for one scope (tests).
class ScopedUiHost {
 public:
  explicit ScopedUiHost(std::shared_ptr<UiHost> host) : previous_(SetUiHost(std::move(host))) {}
  ~ScopedUiHost() { SetUiHost(std::move(previous_)); }
  ScopedUiHost(const ScopedUiHost&) = delete;
  ScopedUiHost& operator=(const ScopedUiHost&) = delete;

 private:
  std::shared_ptr<UiHost> previous_;
};

// The calls the system's code makes. Null text or caption counts as empty; a null caption of
// MessageBoxA reads "Error" as on the platform.
int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);
// The application's box: the caption is the application name (SetUiAppName).
int AfxMessageBox(LPCSTR text, UINT type = MB_OK, UINT helpId = 0);
void SetUiAppName(std::string name);
std::string GetUiAppName();

// Tests reach the scripted host through this header.
#include "platform/ui/scripted_host.h"
