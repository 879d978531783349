/*
 * Runs dialogs, property sheets, message boxes, file choosers and popup menus as plain text. Each
 * one is listed as lines of text; lines read from a terminal or a script are parsed into
 * UiActions, Perform applies them, and the listing is printed again. On a terminal an error is
 * printed and the person tries again; in a script Fail stops everything. After a failure, or once
 * input has ended, later reads return nothing and each later dialog is cancelled at once. The
 * entry points take lock_ and then call the unlocked ReadLine and Say.
 */
#include "platform/ui/text_host.h"

#include "platform/ui/dialog.h"
#include "platform/ui/filedialog.h"
#include "platform/ui/propsheet.h"
#include "platform/ui/terminal_text.h"
#include "platform/ui/useraction.h"
#include "platform/win/ascii.h"
#include "platform/win/codepage.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <functional>
#include <istream>
#include <ostream>
#include <sstream>

namespace {

// Every password is shown as this, both in the control listing and in echoed script lines, so its
// length tells nothing.
constexpr const char* kHidden = "********";

const char* kHelp =
    "  show                          list the dialog again\n"
    "  set <name> <text>             type a text into a field (\"set <name>\" alone empties it;\n"
    "                                for a password field it asks for the password, unseen)\n"
    "  check <name> | uncheck <name> tick or clear a box, or check a radio button\n"
    "  check <tree> <item>           tick a tree item's box (uncheck clears it)\n"
    "  press <name>                  click a button\n"
    "  select <name> <item>...       pick items of a list (\"select <name>\" alone: none)\n"
    "  expand <tree> <item> | collapse <tree> <item>\n"
    "  label <list> <item> <text>    give a list item a new label\n"
    "  rclick <name> [<item>]        right-click an item (or the empty space below them)\n"
    "  focus <name>                  move the focus (the field left reports it)\n"
    "  enter | esc                   the Enter key (default button) or the Esc key (Cancel)\n"
    "  page <n|title> | apply        property sheets: show a page, press Apply\n"
    "  Items are \"#n\" (their position) or their text; tree items also \"top/child\".\n"
    "  Texts with blanks go in double quotes.\n";

// Window texts kept in the ANSI code page are converted to UTF-8 before they are printed.
std::string Shown(const std::string& ansi) { return AnsiToUtf8(ansi); }

// A text as shown (UTF-8) in quotes, its line breaks as \n.
std::string QuoteShown(const std::string& utf8) {
  std::string out = "\"";
  for (char c : utf8) {
    // A CR is dropped so that a CR LF pair shows as a single \n.
    if (c == '\r') continue;
    if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}
std::string Quote(const std::string& ansi) { return QuoteShown(Shown(ansi)); }
// Window and tree-item texts in Unicode, which may hold what the code page cannot.
std::string Quote(const std::u16string& wide) { return QuoteShown(Utf16ToUtf8(wide)); }

// What the person typed (UTF-8) in the ANSI code page; none when a character does not fit.
std::optional<std::string> ToAnsi(const std::string& utf8) {
  bool lost = false;
  // Goes through UTF-16; lost reports a character the code page cannot hold, and then no text is
  // returned instead of a changed one.
  std::string ansi = Utf16ToAnsi(Utf8ToUtf16(utf8), &lost);
  if (lost) return std::nullopt;
  return ansi;
}

struct Token {
  std::string text;
  // Index just past the token, including its closing quote; RestAfter and Masked cut the line at
  // this point.
  size_t end;  // where the token ends in the line
};

// Splits on blanks; a token in double quotes may hold blanks, \" and \\.
std::vector<Token> Tokenize(const std::string& line) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i >= line.size()) break;
    std::string text;
    if (line[i] == '"') {
      ++i;
      while (i < line.size() && line[i] != '"') {
        if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) ++i;
        text += line[i++];
      }
      // An unclosed quote simply runs to the end of the line.
      if (i < line.size()) ++i;
    } else {
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) text += line[i++];
    }
    out.push_back({text, i});
  }
  return out;
}

// The rest of the line after a token, as typed; one quoted token stands for its inside.
std::string RestAfter(const std::string& line, const Token& token) {
  // Example: for the line set user  John Smith  and the token user, the result is John Smith, with
  // inner blanks kept and trailing ones trimmed.
  size_t b = line.find_first_not_of(" \t", token.end);
  if (b == std::string::npos) return {};
  std::string rest = line.substr(b);
  while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.back()))) rest.pop_back();
  if (rest.size() >= 2 && rest.front() == '"') {
    auto inner = Tokenize(rest);
    // The rest is unquoted only when it is a single quoted token; "a" b stays as typed, quotes
    // included.
    if (inner.size() == 1 && inner[0].end == rest.size()) return inner[0].text;
  }
  return rest;
}

// These overloads let the Drive, Command and Masked templates treat a dialog and a sheet alike. A
// sheet's controls are those of its active page, and that pointer may be null, so callers check
// it.
bool IsOpen(CDialog& d) { return d.GetSafeHwnd() && !d.IsEnded(); }
bool IsOpen(CPropertySheet& s) { return s.GetSafeHwnd() && !s.IsEnded(); }
CDialog* ControlsOf(CDialog& d) { return &d; }
CDialog* ControlsOf(CPropertySheet& s) { return s.GetActivePage(); }
std::string CaptionOf(CDialog& d) { return Utf16ToUtf8(d.GetWindowTextW()); }
std::string CaptionOf(CPropertySheet& s) { return Utf16ToUtf8(s.GetWindowTextW()); }
void Cancel(CDialog& d) { CancelDialog(d); }
void Cancel(CPropertySheet& s) { CancelSheet(s); }

std::string ControlName(CWnd& c) {
  std::string name = c.GetControlName();
  if (!name.empty()) return name;
  int id = c.GetDlgCtrlID();
  // An unnamed static control shows as -, any other control as # and its id, e.g. #1001.
  return id == IDC_STATIC ? "-" : "#" + std::to_string(id);
}

bool IsPassword(CWnd& c) { return c.GetControlType() == ControlType::Edit && (c.GetStyle() & ES_PASSWORD); }

// A command line as the transcript shows it: the value typed for a password field hidden.
template <class Target>
std::string Masked(Target& target, const std::string& line) {
  std::vector<Token> tokens = Tokenize(line);
  // A set with no value has nothing to hide, because the password is then read at a hidden prompt.
  if (tokens.size() < 3 || AsciiToLower(tokens[0].text) != "set") return line;
  CDialog* dialog = ControlsOf(target);
  CWnd* field = dialog ? dialog->FindControl(tokens[1].text) : nullptr;
  if (!field || !IsPassword(*field)) return line;
  // Example: set pw "abc" for a password field pw becomes set pw ********. Everything after the
  // field name is replaced.
  return line.substr(0, tokens[1].end) + " " + kHidden;
}

// The value column of one control; further lines (items) indented by the caller.
std::vector<std::string> ControlValue(CWnd& c) {
  std::vector<std::string> lines;
  switch (c.GetControlType()) {
    case ControlType::Picture: {
      // A picture shows the resource number of its bitmap; a zero result shows as (no image).
      UINT image = ResourceOfImage(static_cast<CStatic&>(c).GetBitmap());
      lines.push_back(image ? "image " + std::to_string(image) : "(no image)");
      break;
    }
    case ControlType::Edit: {
      if (IsPassword(c)) {
        lines.push_back(kHidden);
        break;
      }
      if (!(c.GetStyle() & ES_MULTILINE)) {
        lines.push_back(Quote(c.GetWindowTextW()));
        break;
      }
      // Multiline text becomes one |-prefixed line per line of text, without the CR of a CR LF. An
      // empty field still gets one | line, so its row still appears.
      std::istringstream text(Utf16ToUtf8(c.GetWindowTextW()));
      std::string line;
      while (std::getline(text, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back("| " + line);
      }
      if (lines.empty()) lines.push_back("| ");
      break;
    }
    case ControlType::CheckBox:
      lines.push_back(std::string(static_cast<CButton&>(c).GetCheck() ? "[x] " : "[ ] ") + Quote(c.GetWindowTextW()));
      break;
    case ControlType::RadioButton:
      lines.push_back(std::string(static_cast<CButton&>(c).GetCheck() ? "(*) " : "( ) ") + Quote(c.GetWindowTextW()));
      break;
    case ControlType::ComboBox: {
      auto& box = static_cast<CComboBox&>(c);
      lines.push_back(Quote(box.GetWindowTextW()));
      std::string items = "items:";
      // The first line is the edit text; the second lists every item, e.g. items: "a" | "b".
      for (int i = 0; i < box.GetCount(); ++i) items += (i ? " | " : " ") + Quote(box.GetLBText(i));
      lines.push_back(items);
      break;
    }
    case ControlType::ListBox: {
      auto& box = static_cast<CListBox&>(c);
      for (int i = 0; i < box.GetCount(); ++i)
        lines.push_back(std::string(box.GetSel(i) > 0 ? "* #" : "  #") + std::to_string(i) + " " + Quote(box.GetText(i)));
      if (lines.empty()) lines.push_back("(no items)");
      break;
    }
    case ControlType::ListView: {
      auto& list = static_cast<CListCtrl&>(c);
      std::string head = "columns:";
      for (int k = 0; k < list.GetColumnCount(); ++k) head += (k ? " | " : " ") + Shown(list.GetColumnHeading(k));
      lines.push_back(head);
      // With no columns, column 0 is still printed so that each row shows its label.
      int columns = std::max(1, list.GetColumnCount());
      for (int i = 0; i < list.GetItemCount(); ++i) {
        std::string row = std::string(list.GetItemState(i, LVIS_SELECTED) ? "* #" : "  #") + std::to_string(i) + " ";
        for (int k = 0; k < columns; ++k) row += (k ? " | " : "") + Quote(list.GetItemText(i, k));
        if (list.EditingItem() == i) row += "  (label being edited)";
        lines.push_back(row);
      }
      break;
    }
    case ControlType::TreeView: {
      auto& tree = static_cast<CTreeCtrl&>(c);
      // Positions count every item, so that they stay when branches open and close.
      std::vector<HTREEITEM> all;
      std::vector<std::pair<HTREEITEM, int>> stack;
      // Depth-first walk in display order: roots and each item's children are pushed in reverse so
      // the first one pops first. Example: A with children A1 and A2, then B, gives A #0, A1 #1,
      // A2 #2, B #3.
      for (HTREEITEM r = tree.GetRootItem(); r; r = tree.GetNextSiblingItem(r)) stack.emplace_back(r, 0);
      std::reverse(stack.begin(), stack.end());
      std::vector<std::pair<HTREEITEM, int>> order;
      while (!stack.empty()) {
        auto [item, depth] = stack.back();
        stack.pop_back();
        order.emplace_back(item, depth);
        std::vector<HTREEITEM> kids;
        for (HTREEITEM k = tree.GetChildItem(item); k; k = tree.GetNextSiblingItem(k)) kids.push_back(k);
        for (auto k = kids.rbegin(); k != kids.rend(); ++k) stack.emplace_back(*k, depth + 1);
      }
      int hiddenBelow = -1;  // depth of a closed item whose children are not shown
      for (size_t n = 0; n < order.size(); ++n) {
        auto [item, depth] = order[n];
        // An item under a collapsed one is skipped but still counted in n, so a visible item keeps
        // its #n whether or not branches are open.
        if (hiddenBelow >= 0 && depth > hiddenBelow) continue;
        hiddenBelow = -1;
        bool open = tree.GetItemState(item, TVIS_EXPANDED);
        bool kids = tree.ItemHasChildren(item);
        if (kids && !open) hiddenBelow = depth;
        // The state image index sits above bit 12: 1 shows an empty box, 2 a ticked one, and any
        // other value shows nothing.
        UINT image = tree.GetItemState(item, TVIS_STATEIMAGEMASK) >> 12;
        std::string row = std::string(tree.GetSelectedItem() == item ? "* #" : "  #") + std::to_string(n) + " ";
        row += std::string(static_cast<size_t>(depth) * 2, ' ');
        row += kids ? (open ? "- " : "+ ") : "  ";
        if (image == 1) row += "[ ] ";
        if (image == 2) row += "[x] ";
        lines.push_back(row + Quote(tree.GetItemTextW(item)));
      }
      if (lines.empty()) lines.push_back("(no items)");
      break;
    }
    default: lines.push_back(Quote(c.GetWindowTextW())); break;
  }
  return lines;
}

// Works in two passes. The first collects the visible controls and the widest name and kind; the
// second pads every row to those widths and indents further value lines to the value column.
std::string RenderControls(CDialog& dialog) {
  struct Row {
    std::string name, kind;
    std::vector<std::string> value;
    std::string state;
  };
  std::vector<Row> rows;
  // Example: with nameWidth 4, the name ok gets 4 blanks, 2 of padding plus the 2-blank gap,
  // before its kind.
  size_t nameWidth = 4, kindWidth = 4;
  for (CWnd* c : dialog.Controls()) {
    if (!c->IsWindowVisible()) continue;
    // A password field is listed with the kind password instead of its control type.
    Row row{ControlName(*c), IsPassword(*c) ? "password" : ControlTypeName(c->GetControlType()), ControlValue(*c), ""};
    if (!c->IsWindowEnabled()) row.state += " (disabled)";
    if (c->GetControlType() == ControlType::Edit && (c->GetStyle() & ES_READONLY)) row.state += " (read-only)";
    nameWidth = std::max(nameWidth, row.name.size());
    kindWidth = std::max(kindWidth, row.kind.size());
    rows.push_back(std::move(row));
  }
  std::string out;
  for (const Row& r : rows) {
    std::string lead = "  " + r.name + std::string(nameWidth - r.name.size() + 2, ' ') + r.kind +
                       std::string(kindWidth - r.kind.size() + 2, ' ');
    for (size_t i = 0; i < r.value.size(); ++i) {
      out += i == 0 ? lead : std::string(lead.size(), ' ');
      out += r.value[i];
      if (i == 0) out += r.state;
      out += "\n";
    }
  }
  return out;
}

// The answer a box gets when nobody can give one: the most cautious button it has.
int CautiousAnswer(UINT type) {
  // Cancel is preferred over No, and No over Abort; a box with none of these, such as OK alone,
  // gets its default answer.
  std::vector<int> buttons = MessageBoxButtons(type);
  for (int id : {IDCANCEL, IDNO, IDABORT})
    if (std::find(buttons.begin(), buttons.end(), id) != buttons.end()) return id;
  return MessageBoxDefaultAnswer(type);
}

std::string Squeezed(std::string s) {
  // Blanks are removed and case is lowered, so "Yes ", "yes" and "Y es" all match the button Yes.
  s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); }), s.end());
  return AsciiToLower(s);
}

}  // namespace

// ---- input ----

class TextUiHost::Input {
 public:
  virtual ~Input() = default;
  // A line without its end; none at the end of the input. prompt runs just before the read
  // (for a secret on a terminal, once the echo is off).
  virtual std::optional<std::string> ReadLine(bool secret, const std::function<void()>& prompt) = 0;
  // Whether input is a terminal decides the mode: prompts are shown and errors allow another try
  // instead of ending the script.
  virtual bool Terminal() const = 0;
};

namespace {

class StreamInput : public TextUiHost::Input {
 public:
  explicit StreamInput(std::istream& in) : in_(in) {}
  // A stream never counts as a terminal, so secret is ignored. The prompt callback is still
  // called, but it prints nothing when the input is not a terminal.
  std::optional<std::string> ReadLine(bool, const std::function<void()>& prompt) override {
    prompt();
    std::string line;
    if (!std::getline(in_, line)) return std::nullopt;
    // The CR of a CR LF file is dropped so that commands and values do not end in it.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  bool Terminal() const override { return false; }

 private:
  std::istream& in_;
};

// Switches the terminal's echo off for one line and back on, whatever happens.
class NoEcho {
 public:
  explicit NoEcho(int fd) : fd_(fd) {
    // If the attributes cannot be read (not a terminal, say), nothing is changed and the
    // destructor restores nothing.
    if (tcgetattr(fd_, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;  // the line's end still shows
    // active_ is set only when the change took effect, so the destructor puts back only what was
    // changed.
    active_ = tcsetattr(fd_, TCSANOW, &quiet) == 0;
  }
  ~NoEcho() {
    if (active_) tcsetattr(fd_, TCSANOW, &saved_);
  }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

class FdInput : public TextUiHost::Input {
 public:
  explicit FdInput(int fd) : fd_(fd), terminal_(isatty(fd) == 1) {}
  std::optional<std::string> ReadLine(bool secret, const std::function<void()>& prompt) override {
    // The guard lasts for the whole read, so echo comes back on every return, end of input
    // included.
    std::optional<NoEcho> quiet;
    if (secret && terminal_) quiet.emplace(fd_);
    prompt();
    // Reads raw chunks and keeps whatever follows the first newline in buffer_ for the next call,
    // so a chunk holding several lines loses none.
    for (;;) {
      size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      char chunk[512];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      // A read cut short by a signal is tried again.
      if (n < 0 && errno == EINTR) continue;
      // At end of input or on a read error, a last line without a newline is still returned; only
      // an empty buffer means there are no more lines.
      if (n <= 0) {
        if (buffer_.empty()) return std::nullopt;
        std::string line;
        line.swap(buffer_);
        return line;
      }
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  bool Terminal() const override { return terminal_; }

 private:
  int fd_;
  bool terminal_;
  std::string buffer_;
};

}  // namespace

// ---- the host ----

TextUiHost::TextUiHost(std::istream& in, std::ostream& out) : input_(std::make_unique<StreamInput>(in)), out_(out) {}
TextUiHost::TextUiHost(int inFd, std::ostream& out) : input_(std::make_unique<FdInput>(inFd)), out_(out) {}
TextUiHost::~TextUiHost() = default;

bool TextUiHost::Interactive() const { return input_->Terminal(); }

bool TextUiHost::Failed() const {
  std::lock_guard hold(lock_);
  return failed_;
}

// Dialog texts, message boxes and errors carry servers' and senders' words: no control
// character of theirs reaches the terminal.
void TextUiHost::Say(const std::string& text) { out_ << TerminalSafe(text, LineBreaks::Kept) << std::flush; }

void TextUiHost::Fail(const std::string& why) {
  // Its callers here all run under lock_. Once this is set, ReadLine returns nothing and every
  // later dialog is cancelled.
  failed_ = true;
  Say("error: " + why + "; the rest of the script is not run\n");
}

std::optional<std::string> TextUiHost::ReadLine(const std::string& prompt, bool secret, bool echo) {
  // After a failure or end of input nothing more is read, so each later box or menu takes its
  // no-answer path.
  if (failed_ || inputEnded_) return std::nullopt;
  bool terminal = input_->Terminal();
  std::optional<std::string> line = input_->ReadLine(secret, [&] {
    if (terminal) Say(prompt);
  });
  if (!line) {
    inputEnded_ = true;
    // Ends the prompt's line when the person closes input, so later output starts on a new line.
    if (terminal) Say("\n");
    return std::nullopt;
  }
  // A script has nobody typing, so the line is copied into the transcript with echo, and a secret
  // is replaced by kHidden.
  if (!terminal && echo) Say("> " + (secret ? std::string(kHidden) : *line) + "\n");
  return line;
}

std::optional<std::string> TextUiHost::ReadProgramLine(const std::string& prompt, bool secret, bool echo) {
  // The program's own reads take lock_ as well, so they cannot interleave with the reads of a
  // dialog.
  std::lock_guard hold(lock_);
  return ReadLine(prompt, secret, echo);
}

std::string TextUiHost::Render(CDialog& dialog) {
  return "[" + Shown(dialog.GetWindowText()) + "]\n" + RenderControls(dialog);
}

std::string TextUiHost::Render(CPropertySheet& sheet) {
  // Example: pages: #0 "General" | *#1 "Advanced" marks page 1 as active; the last line lists the
  // sheet's own buttons and shows apply as disabled when CanApply is false.
  std::string out = "[" + Shown(sheet.GetWindowText()) + "]  pages:";
  for (int i = 0; i < sheet.GetPageCount(); ++i)
    out += std::string(i ? " |" : "") + (i == sheet.GetActiveIndex() ? " *#" : " #") + std::to_string(i) + " " +
           Quote(sheet.GetPage(i)->Title());
  out += "\n";
  if (CPropertyPage* page = sheet.GetActivePage()) out += RenderControls(*page);
  out += "  (sheet) ok, cancel, apply" + std::string(sheet.CanApply() ? "" : " (disabled)") + "\n";
  return out;
}

// Parses one line and runs it on the target. Done means the target stays open, Ended means the
// action closed it, and Stop means a script error ended the run. refuse prints the error and goes
// on for a person, but fails the whole script otherwise.
template <class Target>
TextUiHost::Outcome TextUiHost::Command(Target& target, const std::string& line) {
  std::vector<Token> tokens = Tokenize(line);
  if (tokens.empty()) return Outcome::Done;
  std::string verb = AsciiToLower(tokens[0].text);
  auto refuse = [&](const std::string& why) {
    if (Interactive()) {
      Say("error: " + why + "\n");
      return Outcome::Done;
    }
    Fail(why);
    return Outcome::Stop;
  };
  auto run = [&](const UiAction& action) {
    ActionResult result = Perform(target, action);
    if (!result) return refuse(result.error);
    return IsOpen(target) ? Outcome::Done : Outcome::Ended;
  };
  auto item = [&](size_t i) -> std::optional<ItemRef> {
    if (i >= tokens.size()) return std::nullopt;
    std::optional<std::string> text = ToAnsi(tokens[i].text);
    // An item argument is passed in the code page when it fits; otherwise the typed UTF-8 text is
    // passed unchanged.
    return text ? std::optional<ItemRef>(ItemRef(*text)) : std::optional<ItemRef>(ItemRef(tokens[i].text));
  };

  if (verb == "help" || verb == "?") {
    Say(kHelp);
    return Outcome::Done;
  }
  if (verb == "show") {
    Say(Render(target));
    return Outcome::Done;
  }
  if (verb == "enter") return run(UiAction::Enter());
  if (verb == "esc" || verb == "escape") return run(UiAction::Escape());
  if (verb == "apply") return run(UiAction::Apply());
  if (verb == "page") {
    if (tokens.size() < 2) return refuse("page: which page?");
    // Two tokens were checked above, so item(1) has a value.
    return run(UiAction::Page(*item(1)));
  }
  // Every verb from here on needs a control name as its second token.
  if (tokens.size() < 2) return refuse(verb + ": which control? (\"help\" lists the commands)");
  ControlRef control(tokens[1].text);

  if (verb == "set") {
    CDialog* dialog = ControlsOf(target);
    CWnd* field = dialog ? dialog->FindControl(tokens[1].text) : nullptr;
    std::string value = RestAfter(line, tokens[1]);
    // This counts tokens, so set name "" has a value, an empty one, while set name alone has none;
    // only the second form prompts for a password.
    bool hasValue = tokens.size() > 2;
    if (field && IsPassword(*field)) {
      // On a terminal a password typed on the command line would stay on screen, so it must be
      // entered at the hidden prompt. A script may give it inline, and Masked hides it in the
      // transcript.
      if (hasValue && Interactive())
        return refuse("type \"set " + tokens[1].text + "\" alone and enter the password at the prompt, where it is not shown");
      if (!hasValue) {
        std::optional<std::string> secret = ReadLine(tokens[1].text + " (not shown): ", true);
        // A person who closes input just leaves the dialog, while a script that ends here fails.
        if (!secret) return Interactive() ? Outcome::Done : (Fail("the script ended before the password"), Outcome::Stop);
        value = *secret;
      }
    }
    std::optional<std::string> ansi = ToAnsi(value);
    if (!ansi) return refuse("the text holds characters that " + tokens[1].text + " cannot keep");
    return run(UiAction::SetText(control, *ansi));
  }
  if (verb == "check" || verb == "uncheck") {
    bool check = verb == "check";
    // A third token makes this a tree item's box, e.g. check tree top/child.
    if (tokens.size() > 2) return run(UiAction::CheckItem(control, *item(2), check));
    return run(UiAction::Check(control, check));
  }
  if (verb == "press" || verb == "click") return run(UiAction::Press(control));
  if (verb == "focus") return run(UiAction::Focus(control));
  if (verb == "select") {
    std::vector<ItemRef> items;
    // Each item may be given by position or by text; giving none clears the selection.
    for (size_t i = 2; i < tokens.size(); ++i) items.push_back(*item(i));
    return run(UiAction::Select(control, items));
  }
  if (verb == "expand" || verb == "collapse") {
    if (tokens.size() < 3) return refuse(verb + ": which item?");
    return run(UiAction::Expand(control, *item(2), verb == "expand"));
  }
  // item(2) may hold nothing, which is how the empty space below the items is clicked.
  if (verb == "rclick" || verb == "right-click") return run(UiAction::RightClick(control, item(2)));
  if (verb == "label") {
    if (tokens.size() < 3) return refuse("label: which item?");
    // The label is everything after the item token, so it may contain blanks without quotes.
    std::optional<std::string> text = ToAnsi(RestAfter(line, tokens[2]));
    if (!text) return refuse("the label holds characters that the list cannot keep");
    return run(UiAction::EditLabel(control, *item(2), *text));
  }
  return refuse("unknown command \"" + tokens[0].text + "\" (\"help\" lists the commands)");
}

// Lists the target, then reads and runs lines until the target closes, input ends or a script
// fails, listing it again whenever a step changed it. A target still open at the end is cancelled.
template <class Target>
void TextUiHost::Drive(Target& target) {
  if (failed_ || inputEnded_) {
    // The caption still goes to the transcript, so a dialog cancelled this way is visible there.
    Say("[" + CaptionOf(target) + "] cancelled\n");
    Cancel(target);
    return;
  }
  std::string shown = Render(target);
  Say(shown);
  if (Interactive()) Say("(type \"help\" for the commands)\n");
  while (IsOpen(target)) {
    // A label edit that the program started waits for its text first.
    CDialog* dialog = ControlsOf(target);
    CListCtrl* editing = nullptr;
    // A list whose label the program opened for editing takes the next line as that label instead
    // of a command; if there are several, the last one found is used.
    for (CWnd* c : dialog ? dialog->Controls() : std::vector<CWnd*>{})
      if (c->GetControlType() == ControlType::ListView && static_cast<CListCtrl*>(c)->EditingItem() >= 0)
        editing = static_cast<CListCtrl*>(c);
    std::optional<std::string> line;
    if (editing) {
      std::string name = ControlName(*editing);
      int index = editing->EditingItem();
      Say("the label of " + name + " #" + std::to_string(index) + " is being edited: type the new label (Esc and Enter cancels)\n");
      line = ReadLine(name + " #" + std::to_string(index) + " label: ");
      if (!line) break;
      // An ESC character or the word <esc> cancels the edit and is passed on as no text.
      bool cancelled = *line == "\x1b" || AsciiToLower(*line) == "<esc>";
      std::optional<std::string> text = cancelled ? std::nullopt : ToAnsi(*line);
      if (!cancelled && !text) {
        if (!Interactive()) {
          Fail("the label holds characters that the list cannot keep");
          break;
        }
        Say("error: the label holds characters that the list cannot keep\n");
        continue;
      }
      ActionResult r = Perform(target, UiAction::EditLabel(name, std::nullopt, text));
      // On a terminal a refused label gets no message; the loop goes on to the listing check.
      if (!r && !Interactive()) {
        Fail(r.error);
        break;
      }
    } else {
      // Echo is off here because the line is echoed below through Masked, so an inline password
      // never reaches the transcript.
      line = ReadLine(CaptionOf(target) + "> ", false, false);
      if (!line) break;
      if (!Interactive()) Say("> " + Masked(target, *line) + "\n");
      size_t b = line->find_first_not_of(" \t");
      // Blank lines and lines starting with # are skipped, which lets scripts carry comments.
      if (b == std::string::npos || (*line)[b] == '#') continue;
      // The line has a non-blank character at this point, so Tokenize returns at least one token.
      std::string verb = AsciiToLower(Tokenize(*line)[0].text);
      if (Command(target, *line) == Outcome::Stop) break;
      if (verb == "show" || verb == "help") {
        // show and help print by themselves; shown is updated so the next change check does not
        // print the same listing again.
        if (IsOpen(target)) shown = Render(target);
        continue;
      }
    }
    if (!IsOpen(target)) break;
    // Whatever the step changed is listed again.
    std::string now = Render(target);
    // Comparing with the last listing keeps an unchanged dialog from being printed after every
    // command.
    if (now != shown) Say(now);
    shown = now;
  }
  if (IsOpen(target)) {
    // If input ends while the target is open, the target is cancelled; for a script this counts as
    // a failure, for a person it does not.
    if (inputEnded_ && !failed_) {
      if (Interactive()) {
        Say("(input ended: cancelled)\n");
      } else {
        Fail("the script ended while \"" + CaptionOf(target) + "\" was open");
      }
    }
    Cancel(target);
  }
}

void TextUiHost::RunModalDialog(CDialog& dialog) {
  // The lock is held for the whole modal run, not just for each read.
  std::lock_guard hold(lock_);
  Drive(dialog);
}

void TextUiHost::RunPropertySheet(CPropertySheet& sheet) {
  std::lock_guard hold(lock_);
  Drive(sheet);
}

int TextUiHost::ShowMessageBox(const MessageBoxRequest& box) {
  std::lock_guard hold(lock_);
  std::vector<int> buttons = MessageBoxButtons(box.type);
  int fallback = MessageBoxDefaultAnswer(box.type);
  std::string names;
  for (int id : buttons) names += std::string(names.empty() ? "" : ", ") + MessageBoxButtonName(id);
  // A box that has only OK, shown on a thread other than reader_, is printed without waiting for
  // an answer, so it uses up no input line.
  if (buttons == std::vector<int>{IDOK} && std::this_thread::get_id() != reader_) {
    // The next line is the script's, or what the person types for the program.
    Say("[" + Shown(box.caption) + "] " + Shown(box.text) + "\n  (a notice: nothing to answer)\n");
    return IDOK;
  }
  Say("[" + Shown(box.caption) + "] " + Shown(box.text) + "\n  buttons: " + names + " (Enter: " +
      MessageBoxButtonName(fallback) + ")\n");
  // Reads until a line names a button, with blanks and case ignored; an empty line takes the
  // default, and no more input takes the most cautious button.
  for (;;) {
    std::optional<std::string> line = ReadLine("answer> ");
    if (!line) {
      int answer = CautiousAnswer(box.type);
      Say(std::string("  (no answer: ") + MessageBoxButtonName(answer) + ")\n");
      return answer;
    }
    // Lines starting with # are skipped as comments, as they are in Drive.
    if (line->find_first_not_of(" \t") != std::string::npos && (*line)[line->find_first_not_of(" \t")] == '#') continue;
    std::string wanted = Squeezed(*line);
    if (wanted.empty()) return fallback;
    for (int id : buttons)
      if (Squeezed(MessageBoxButtonName(id)) == wanted) return id;
    std::string why = "the box has no button \"" + *line + "\" (" + names + ")";
    if (!Interactive()) {
      Fail(why);
      // In a script a wrong answer fails the run, and the box gets the cautious answer rather than
      // the default.
      return CautiousAnswer(box.type);
    }
    Say("error: " + why + "\n");
  }
}

// Lists the filters and the initial name, then reads paths until Choose accepts one by returning
// an empty text. An empty line, cancel or end of input returns false.
bool TextUiHost::ChooseFile(CFileDialog& dialog) {
  std::lock_guard hold(lock_);
  std::string filters;
  for (const auto& [label, patterns] : dialog.Filters())
    filters += std::string(filters.empty() ? "" : "; ") + Shown(label) + ": " + Shown(patterns);
  Say(std::string(dialog.IsOpenDialog() ? "[Open]" : "[Save As]") + (filters.empty() ? "" : " files: " + filters) +
      (dialog.InitialName().empty() ? "" : " (name: " + Shown(dialog.InitialName()) + ")") +
      "\n  type a path, or \"cancel\"\n");
  for (;;) {
    std::optional<std::string> line = ReadLine("file> ");
    if (!line) return false;
    std::string path = *line;
    while (!path.empty() && std::isspace(static_cast<unsigned char>(path.back()))) path.pop_back();
    // min keeps the erase inside the string in case find returns npos.
    path.erase(0, std::min(path.size(), path.find_first_not_of(" \t")));
    if (path.empty() || AsciiToLower(path) == "cancel") return false;
    // Paths are the file system's names and stay as typed.
    std::string refused = dialog.Choose(path);
    if (refused.empty()) return true;
    if (!Interactive()) {
      Fail(refused);
      return false;
    }
    Say("error: " + refused + "\n");
  }
}

// Items are numbered from 1 in the order listed. A line matches an item by that number or by its
// text with blanks and case ignored, e.g. 2 or openfile for Open File.
UINT TextUiHost::TrackPopupMenu(const Menu& menu) {
  std::lock_guard hold(lock_);
  std::vector<const MenuItem*> items;
  std::string list;
  for (const MenuItem& m : menu.Items()) {
    // Items whose id is 0 are neither listed nor numbered.
    if (m.id == 0) continue;
    items.push_back(&m);
    list += std::string(list.empty() ? "" : " | ") + std::to_string(items.size()) + " " + Shown(m.text);
  }
  Say("menu: " + list + "\n  type a number or a text, or nothing for none\n");
  for (;;) {
    std::optional<std::string> line = ReadLine("choose> ");
    // 0 means no choice; it is also returned for an empty line or a script's wrong answer.
    if (!line) return 0;
    std::string wanted = Squeezed(*line);
    if (wanted.empty()) return 0;
    for (size_t i = 0; i < items.size(); ++i)
      if (wanted == std::to_string(i + 1) || wanted == Squeezed(Shown(items[i]->text))) return items[i]->id;
    std::string why = "the menu has no item \"" + *line + "\"";
    if (!Interactive()) {
      Fail(why);
      return 0;
    }
    Say("error: " + why + "\n");
  }
}
