/*
 * A command interpreter over a MAPI session. Run takes one line's words, sends "COMMAND --help" to
 * the help, dispatches the rest to the command methods, and fails a changing command when the
 * provider reported new failures while it ran. Logon opens a session and its default store, resets
 * the per-store caches, and loads the client extensions; Logoff releases all of them in order,
 * which Close and the destructor rely on. The constructor starts MAPI and the destructor ends it.
 * Watch and Notified share a counter guarded by a lock and condition variable, and Submit hands
 * sending to an in-process spooler or leaves it to a separate spooler process.
 */
#include "client/Client.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>

#include "client/AccountSettings.h"
#include "client/CommandWords.h"
#include "client/FieldScales.h"
#include "client/ItemFields.h"
#include "client/ItemView.h"
#include "client/PropText.h"
#include "client/QueueWait.h"
#include "client/Words.h"
#include "platform/mapi/mapicom.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"
#include "platform/outlook/extension_host.h"
#include "platform/ui/msgbox.h"
#include "platform/win/ascii.h"
#include "platform/win/codepage.h"
#include "platform/win/error.h"
#include "platform/win/folders.h"
#include "platform/win/path.h"
#include "platform/win/privatefiles.h"
#include "platform/win/registry.h"
#include "platform/win/time.h"
#include "platform/win/window.h"
#include "settings/Settings.h"

namespace client {

namespace {

// The version a new installation of the client registers when none was chosen.
constexpr const char* kDefaultClientVersion = "16.0.0.0";

// Notified uses this to name an event in its line; any event type not listed is shown as "event".
const char* EventName(ULONG e) {
  switch (e) {
    case fnevNewMail: return "new mail";
    case fnevObjectCreated: return "created";
    case fnevObjectDeleted: return "deleted";
    case fnevObjectModified: return "modified";
    case fnevObjectMoved: return "moved";
    case fnevObjectCopied: return "copied";
    default: return "event";
  }
}

// Names the kind of object an object notification is about; any other type is shown as "object".
const char* ObjectName(ULONG type) {
  switch (type) {
    case MAPI_MESSAGE: return "message";
    case MAPI_FOLDER: return "folder";
    case MAPI_STORE: return "store";
    default: return "object";
  }
}

// Each command's lines of the usage, by the command words they are about: "help COMMAND" and
// "COMMAND --help" print a command's entry, "help" all of them.
struct CommandHelp {
  // All the words that reach this entry, as typed in lowercase; for example "ls" and "show" share
  // the folders entry.
  std::vector<std::string> names;
  const char* text;
};

// Usage joins these texts in this order, and HelpOf searches them, so a command missing here has
// neither a usage line nor "--help".
const CommandHelp kCommandHelp[] = {
    {{"setup"},
     "  setup [--data FOLDER]          enter the provider into MAPISVC.INF, register the add-in and\n"
     "                                 the folder of the data files (fields.ini)\n"},
    {{"setting"},
     "  setting [NAME [VALUE]]         show the machine-wide settings the programs read, with their\n"
     "                                 defaults, or set one; setting \"Show INBOX\" 1 shows the\n"
     "                                 server's INBOX, where mail delivered to the account lands, as\n"
     "                                 the folder \"INBOX (server)\" from the next logon on\n"},
    {{"profile"},
     "  profile create NAME | delete NAME [--remove-store] | list | use NAME\n"
     "      delete keeps the profile's store file and its queue file and says where they are;\n"
     "      --remove-store removes them too\n"},
    {{"service"},
     "  service add SERVICE [--ui] [--display TEXT] [SETTING=VALUE | --SETTING VALUE | PROP=VALUE]...\n"
     "  service configure SERVICE|UID [--ui] [SETTING=VALUE | --SETTING VALUE | PROP=VALUE]...\n"
     "  service remove SERVICE|UID | service list   (each service's settings, never a secret)\n"
     "      SETTINGs are the account's (server, user, password, smtp-server, imap-security, ...:\n"
     "      \"help service\" lists them); PROP is a PR_ name or a hexadecimal tag. Secrets\n"
     "      (passwords) are given as @stdin, @fd:N or @env:VARIABLE, never as text.\n"},
    {{"logon", "logoff"}, "  logon PROFILE [--client-version A.B.C.D] [--ui] [--sync [--quiet]] | logoff\n"},
    {{"sync"},
     "  sync [--folders FOLDER,FOLDER...] [--quiet] [--stall SECONDS]\n"
     "                                 open every synchronised folder and wait until its mail and\n"
     "                                 items from the server have arrived\n"},
    {{"folders", "ls", "show"},
     "  folders | ls FOLDER | show FOLDER [ITEM] [--all | --full]\n"
     "                                 an item's fields, or a mail's header, attachments and text\n"
     "                                 (of a long text its first 1,048,576 characters; --full: all\n"
     "                                 of it); --all: every property\n"},
    {{"save"},
     "  save FOLDER ITEM ATTACHMENT FILE [--force]\n"
     "                                 write an attachment (its number that show prints, or its file\n"
     "                                 name) to a new file; --force replaces a file that is there\n"},
    {{"put"}, "  put FOLDER FILE.eml\n"},
    {{"address"},
     "  address FOLDER ITEM CONTACTS CONTACT [1|2|3] [--cc|--bcc]\n"
     "                                 address a mail to the contact's e-mail address 1 (or 2, 3),\n"
     "                                 named as the contact's address names it\n"},
    {{"new"}, "  new contact|appointment|task|note|journal FOLDER FIELD=VALUE...   (\"help fields\")\n"},
    {{"set", "mark-read", "rm"}, "  set FOLDER ITEM FIELD=VALUE... | mark-read FOLDER ITEM|* [--unread] | rm FOLDER ITEM\n"},
    {{"mkdir", "rename", "rmdir"}, "  mkdir FOLDER [--class IPF.Contact] | rename FOLDER NEWNAME | rmdir FOLDER [-r]\n"},
    {{"copy", "move"}, "  copy FOLDER ITEM TOFOLDER | move FOLDER ITEM TOFOLDER | copy|move FOLDER TOFOLDER\n"},
    {{"submit", "spool"}, "  submit FOLDER ITEM | spool\n"},
    {{"spooler"}, "  spooler [SECONDS]   (sends for clients of version 9 and older, as a process of its own)\n"},
    {{"wait-idle", "wait"}, "  wait-idle [SECONDS] [--quiet] | wait SECONDS\n"},
    {{"watch"}, "  watch [SECONDS] | watch wait COUNT [SECONDS] | watch stop\n"},
    {{"trace"}, "  trace [SECONDS] | trace stop\n"},
    {{"ext", "share", "sharing"},
     "  ext menu | ext command N | ext page FOLDER   (the client extensions' menu commands and folder pages)\n"
     "      Sharing a folder: \"ext page FOLDER\" shows its page (its state, your rights, whom it is\n"
     "      shared with); on it \"press edit-shares\" opens the sharing dialog, where \"press add\"\n"
     "      and a line with the user's name add an entry, \"select users NAME\" and \"press read\"\n"
     "      (append, write, all, none) set its rights, and \"press ok\" on the dialog and on the page\n"
     "      sends them to the server. The folder comes to the user's machines at their next logon;\n"
     "      one that had not logged on before takes it with the folder dialog (\"ext menu\").\n"},
    {{"help", "?", "quit", "exit"}, "  help [COMMAND|service|fields|words] | quit\n"},
};

// An exact, case-sensitive match, so callers lower the command before asking; an unknown word
// gives nullptr.
const CommandHelp* HelpOf(const std::string& command) {
  for (const CommandHelp& help : kCommandHelp)
    if (std::find(help.names.begin(), help.names.end(), command) != help.names.end()) return &help;
  return nullptr;
}

}  // namespace

// The text is built once, on first use, and kept for the rest of the program, so the returned
// pointer stays valid.
const char* Client::Usage() {
  static const std::string usage = [] {
    std::string text =
        "Commands (FOLDER is a path below the top of the store such as Inbox/Work; ITEM is the number\n"
        "that the folder's last ls showed, which names that item in later command lines too, id:HEX,\n"
        "or the item's subject; COMMAND --help shows a command's usage):\n";
    for (const CommandHelp& help : kCommandHelp) text += help.text;
    return text;
  }();
  return usage.c_str();
}

namespace {

// Shown by "help words", "help script" and "help scripts".
const char* kWordsHelp =
    "A line of a script (-f FILE, or standard input) is split into words as the command line is:\n"
    "  - words are split at blanks; a lone ; ends a command, so one line may hold several;\n"
    "  - \"...\" and '...' hold blanks, and a word may mix quoted and plain parts (Subject=\"Q3 report\");\n"
    "  - \\\" \\' and \\\\ are a quote or a backslash (inside double quotes \\\" and \\\\); any other\n"
    "    backslash stays as it is: \"Body=C:\\temp\\new\" keeps its backslashes;\n"
    "  - inside '...' every character stays as it is; a line that begins with # is a comment.\n"
    "The shell does the same for the arguments of the command line, in double quotes.\n";

// Shown with the scales help and each kind's field names for "help fields", "new", "set" and
// "show".
const char* kFieldsHelp =
    "Items are made and changed with the field names of fields.ini (in the installation's data\n"
    "folder), for instance GivenName=Ann, Location=\"Room 4\", CalStart=2031-03-04T09:00Z,\n"
    "Categories=\"Friends, Work\"; PR_ names and hexadecimal tags work too. Values:\n"
    "  texts as they are; times YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS], local unless they end in Z or\n"
    "  an offset from UTC (+01:00); numbers decimal or 0x hexadecimal; yes/no for flags; lists\n"
    "  separated by commas.\n"
    "  A date alone is where that local day begins: an all-day appointment (AllDayEvent=yes) of\n"
    "  30 and 31 March is CalStart=2031-03-30 CalEnd=2031-04-01, and one of a single day ends on\n"
    "  the day after it. A task's TaskStartDate and TaskDueDate given as a date alone are that\n"
    "  date wherever they are read.\n"
    "Appointments and tasks take a recurrence in the form of an iCalendar rule:\n"
    "  Recurrence=FREQ=WEEKLY;BYDAY=MO,WE;COUNT=10;EXDATE=2026-12-24\n"
    "  FREQ is DAILY, WEEKLY, MONTHLY or YEARLY; INTERVAL=N; BYDAY=MO,TU,... (monthly and yearly\n"
    "  with an ordinal: 2TU, -1FR); BYMONTHDAY=N; BYMONTH=N; COUNT=N or UNTIL=YYYY-MM-DD (neither:\n"
    "  without end); EXDATE= the dates of left-out occurrences. Recurrence= alone removes it.\n"
    "  A rule under which the item never occurs is refused.\n"
    "show prints an item's fields by these names, times in the local zone with its offset, an\n"
    "appointment's or task's organizer and attendees with their answers (show ... --all: every\n"
    "property).\n";

}  // namespace

// Without a readable data folder it returns the reason instead of throwing, so the rest of "help
// fields" is still printed.
std::string Client::FieldsOfEachKind() {
  const ItemFields* fields = nullptr;
  try {
    fields = &Fields();
  } catch (const ClientError& e) {
    return std::string("The fields of each kind are listed here once the data folder is known: ") + e.what() + "\n";
  }
  static const std::pair<const char*, const char*> kKinds[] = {
      {"common", "every kind"}, {"contact", "contact"}, {"event", "appointment"},
      {"task", "task"},         {"note", "note"},       {"journal", "journal"}};
  std::string text = "The fields of each kind:\n";
  for (const auto& [section, kind] : kKinds) {
    std::string line = std::string("  ") + kind + ":";
    for (const std::string& name : KindFields(*fields, section)) {
      // Wraps before a line would pass 96 characters, and continues on a line indented by three
      // blanks.
      if (line.size() + name.size() + 1 > 96) {
        text += line + "\n";
        line = "   ";
      }
      line += " " + name;
    }
    text += line + "\n";
  }
  return text;
}

// The topic is lowered before lookup, so "help LS" is treated as "help ls".
void Client::Help(const Args& a) {
  NeedArgs(a, 0, 1, "help [COMMAND|service|fields|words]");
  std::string topic = a.empty() ? "" : AsciiToLower(a[0]);
  const CommandHelp* command = HelpOf(topic);
  // The named topics are checked before the plain command entry, so "help set" prints the set
  // usage followed by the fields help.
  if (topic.empty()) {
    out_.Text(Usage());
  } else if (topic == "service" || topic == "services" || topic == "settings") {
    out_.Text(std::string("usage:\n") + HelpOf("service")->text);
    out_.Text(AccountChanges::Help());
  } else if (topic == "fields" || topic == "new" || topic == "set" || topic == "show") {
    if (command) out_.Text(std::string("usage:\n") + command->text);
    out_.Text(kFieldsHelp);
    out_.Text(ScalesHelp());
    out_.Text(FieldsOfEachKind());
  } else if (topic == "words" || topic == "script" || topic == "scripts") {
    out_.Text(kWordsHelp);
  } else if (command) {
    out_.Text(std::string("usage:\n") + command->text);
  } else {
    // The error quotes the word as it was typed, not its lowered form.
    throw UsageError("there is no help on " + Quoted(a[0]) + " (a command, fields or words: \"help\" lists them)");
  }
}

// If MAPIInitialize fails, Check throws before initialized_ is set.
Client::Client(Output& out, SecretSource readStdin, std::function<bool()> interrupted)
    : out_(out), readStdin_(std::move(readStdin)), interrupted_(std::move(interrupted)) {
  Check(MAPIInitialize(nullptr), "MAPIInitialize");
  initialized_ = true;
  // From here on, the waits report their progress through this client's output as notes, until the
  // destructor clears it.
  TellWaitsWith([this](const std::string& text) { out_.Note(text); });
}

// Close may throw a ClientError; it is printed here instead of leaving the destructor.
Client::~Client() {
  try {
    Close();
  } catch (const ClientError& e) {
    out_.Error(e.what());
  }
  TellWaitsWith(nullptr);
  // MAPI is ended only after Close has released the session and store, which need it.
  if (initialized_) MAPIUninitialize();
}

// The trace window is dropped before the logoff.
void Client::Close() {
  trace_.reset();
  Logoff();
}

// Returns false only for quit and exit, which tells the caller to stop reading commands; an empty
// line does nothing.
bool Client::Run(const std::vector<std::string>& words) {
  if (words.empty()) return true;
  // The command word is matched in lowercase, while its arguments are kept exactly as typed.
  std::string cmd = AsciiToLower(words[0]);
  Args a(words.begin() + 1, words.end());
  // "COMMAND --help" is the help of the command, whatever else is on the line.
  if (cmd != "help" && cmd != "?" && HelpOf(cmd) &&
      (std::find(a.begin(), a.end(), "--help") != a.end() || (!a.empty() && a[0] == "-h"))) {
    Help({cmd});
    return true;
  }
  if (cmd == "quit" || cmd == "exit") return false;
  // A change that the provider could not carry towards the server is no success: what it
  // told of during the command fails the command.
  static const std::set<std::string> kChanges = {"put",   "address", "new",   "set",  "mark-read", "rm",
                                                 "mkdir", "rename",  "rmdir", "copy", "move"};
  // Only commands from this list, run with a store already open, are checked for failures the
  // provider reported while they ran.
  const bool change = store_ && kChanges.count(cmd) != 0;
  long reportsBefore = 0;
  // Takes the provider's report count before the command, so that only reports made during it are
  // counted.
  if (change) StandingFailures(store_.get(), &reportsBefore);
  if (cmd == "help" || cmd == "?") {
    Help(a);
  } else if (cmd == "setup") {
    Setup(a);
  } else if (cmd == "setting") {
    Setting(a);
  } else if (cmd == "profile") {
    Profile(a);
  } else if (cmd == "service") {
    Service(a);
  } else if (cmd == "logon") {
    Logon(a);
  } else if (cmd == "logoff") {
    NeedArgs(a, 0, 0, "logoff");
    Logoff();
  } else if (cmd == "folders") {
    NeedArgs(a, 0, 0, "folders");
    Folders();
  } else if (cmd == "ls") {
    List(a);
  } else if (cmd == "show") {
    Show(a);
  } else if (cmd == "save") {
    Save(a);
  } else if (cmd == "put") {
    Put(a);
  } else if (cmd == "address") {
    Address(a);
  } else if (cmd == "new") {
    New(a);
  } else if (cmd == "set") {
    Set(a);
  } else if (cmd == "mark-read") {
    MarkRead(a);
  } else if (cmd == "rm") {
    Remove(a);
  } else if (cmd == "mkdir") {
    MakeFolder(a);
  } else if (cmd == "rename") {
    RenameFolder(a);
  } else if (cmd == "rmdir") {
    RemoveFolder(a);
  } else if (cmd == "copy" || cmd == "move") {
    CopyOrMove(a, cmd == "move");
  } else if (cmd == "submit") {
    Submit(a);
  } else if (cmd == "spool") {
    Spool(a);
  } else if (cmd == "spooler") {
    SpoolerProcess(a);
  } else if (cmd == "sync") {
    Sync(a);
  } else if (cmd == "wait-idle") {
    WaitIdleCommand(a);
  } else if (cmd == "watch") {
    Watch(a);
  } else if (cmd == "trace") {
    Trace(a);
  } else if (cmd == "wait") {
    Wait(a);
  } else if (cmd == "ext") {
    Ext(a);
  } else {
    throw UsageError("unknown command " + Quoted(words[0]) + " (\"help\" lists the commands)");
  }
  // Skipped when the command logged off, since there is no store left to ask.
  if (change && store_) {
    // The failures reported meanwhile are the last ones that stand.
    long reports = 0;
    std::vector<std::string> standing = StandingFailures(store_.get(), &reports);
    // Counts the reports made during the command, capped at the failures still standing and never
    // negative; for example, with 3 reports before, 5 after and 4 standing, the last 2 are
    // reported.
    const size_t told = std::min(standing.size(), static_cast<size_t>(std::max(0L, reports - reportsBefore)));
    if (told > 0) throw ClientError(FailuresText({standing.end() - static_cast<std::ptrdiff_t>(told), standing.end()}));
  }
  return true;
}

// ---- logon -----------------------------------------------------------------------------------

void Client::RegisterClientVersion(const std::string& version) {
  // Accepts only four numbers each from 0 to 65535, because each becomes a WORD.
  unsigned v[4];
  char end = 0;
  if (std::sscanf(version.c_str(), "%u.%u.%u.%u%c", &v[0], &v[1], &v[2], &v[3], &end) != 4 ||
      std::any_of(std::begin(v), std::end(v), [](unsigned n) { return n > 65535; }))
    throw ClientError("not a client version A.B.C.D: " + Quoted(version));
  // Writes the version file under the user's application data folder, creating the folders if they
  // are missing.
  std::string folder = PathJoin(GetSpecialFolder(CSIDL_APPDATA, true), "arvolin/client");
  MakePrivateFolders(folder);
  if (!WriteClientVersionFile(folder, static_cast<WORD>(v[0]), static_cast<WORD>(v[1]), static_cast<WORD>(v[2]),
                              static_cast<WORD>(v[3])))
    throw ClientError("cannot write the client version into " + folder);
  // Records that folder as the Path value under the client's app-paths key on the machine, which
  // needs write access to HKEY_LOCAL_MACHINE.
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kClientAppPathsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    throw ClientError("cannot register the client's folder in the registry");
  // Holds the key from here on, so that it is closed when the function returns or throws.
  RegKey hold(key);
  // The size includes the terminating NUL, as REG_SZ data does.
  if (RegSetValueExA(key, "Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                     static_cast<DWORD>(folder.size() + 1)) != ERROR_SUCCESS)
    throw ClientError("cannot register the client's folder in the registry");
}

namespace {

// Passes everything on to the host it stands in for and keeps the text of each error box that
// belongs to no window: the provider tells a logon it could not complete (no queue program)
// with one, yet opens the store, and such a logon is no success. A box of a dialog the person
// is still answering (a refused login in the settings) is no verdict on the logon.
class LogonBoxes : public UiHost {
 public:
  // Wraps whatever UI host is current when the logon starts, and passes every call on to it.
  LogonBoxes() : inner_(GetUiHost()) {}
  int ShowMessageBox(const MessageBoxRequest& box) override {
    // Only error boxes without an owner window are recorded; boxes shown by a dialog are still
    // shown but not recorded.
    if ((box.type & MB_ICONMASK) == MB_ICONERROR && box.owner == nullptr) {
      std::lock_guard hold(lock_);
      errors_.push_back(box.text);
    }
    return inner_->ShowMessageBox(box);
  }
  void RunModalDialog(CDialog& dialog) override { inner_->RunModalDialog(dialog); }
  void RunPropertySheet(CPropertySheet& sheet) override { inner_->RunPropertySheet(sheet); }
  bool ChooseFile(CFileDialog& dialog) override { return inner_->ChooseFile(dialog); }
  UINT TrackPopupMenu(const Menu& menu) override { return inner_->TrackPopupMenu(menu); }
  bool HasNotificationArea() const override { return inner_->HasNotificationArea(); }
  bool ShellExecute(const ShellExecuteRequest& request) override { return inner_->ShellExecute(request); }

  // Returns the earliest recorded error text, so Logon reports the first failure even when more
  // boxes followed.
  std::optional<std::string> FirstError() {
    std::lock_guard hold(lock_);
    if (errors_.empty()) return std::nullopt;
    return errors_.front();
  }

 private:
  std::shared_ptr<UiHost> inner_;
  std::mutex lock_;
  std::vector<std::string> errors_;
};

// Three different codes that all mean the disk has no room, from MAPI, from structured storage and
// from Win32.
bool IsDiskFull(HRESULT hr) {
  return hr == MAPI_E_NOT_ENOUGH_DISK || hr == STG_E_MEDIUMFULL || hr == HRESULT_FROM_WIN32(ERROR_DISK_FULL);
}

// The bytes this user may still write on the disk of folder; nullopt where it cannot be read.
std::optional<unsigned long long> FreeBytes(const std::string& folder) {
  // The room a user without special rights may still use: the available blocks times the fragment
  // size.
  struct statvfs disk {};
  if (::statvfs(folder.c_str(), &disk) != 0) return std::nullopt;
  return static_cast<unsigned long long>(disk.f_bavail) * disk.f_frsize;
}

// Why the store file cannot be opened, as its file system tells: a folder or file that cannot
// be written, or a disk without room; empty when it tells nothing of it. The store writes its
// log and the log's index beside the file, and takes large values through a file there.
std::string StoreFileTrouble(const std::string& file, HRESULT hr) {
  // Checks in order the folder, then the file, then the disk's free room; the first that explains
  // the failure wins.
  if (file.empty()) return {};
  const std::string folder(PathFolder(file));
  auto unwritable = [](const std::string& path) -> std::string {
    if (::access(path.c_str(), W_OK) == 0) return {};
    if (errno == EROFS) return " is on a read-only file system";
    if (errno == EACCES || errno == EPERM) return " is read-only for this user";
    return {};
  };
  // A path that does not exist, or any other errno, counts as no explanation, and the next check
  // runs.
  if (std::string why = unwritable(folder); !why.empty())
    return "it cannot be written: its folder " + folder + why + ", and the store writes its file and the files beside it there";
  if (std::string why = unwritable(file); !why.empty()) return "it cannot be written: its file " + file + why;
  const std::optional<unsigned long long> free = FreeBytes(folder);
  // The disk is named only when the failure was a disk-full code or the disk has no room left at
  // all.
  if (!free || (!IsDiskFull(hr) && *free != 0)) return {};
  return "the disk of its folder " + folder + " is full (" + SizeText(*free) + " free there): make room there and log on again";
}

}  // namespace

// Returns quietly unless hr means a full disk; otherwise it always throws. needed is only used in
// the message.
void Client::CheckRoom(HRESULT hr, const std::string& what, unsigned long long needed) {
  if (!IsDiskFull(hr)) return;
  std::string file;
  try {
    // A profile that cannot be read leaves file empty, so the message omits the folder and the
    // free room.
    file = StoreFileOfService(profile_, storeService_);
  } catch (const ClientError&) {
    // The profile's settings cannot be read now: the disk goes unnamed.
  }
  const std::string folder(PathFolder(file));
  const std::optional<unsigned long long> free = folder.empty() ? std::nullopt : FreeBytes(folder);
  if (!free) throw ClientError(what + " failed: the disk of the store file is full (" + HrText(hr) + ")");
  throw ClientError(what + " failed: the disk of the store's folder " + folder + " has too little room: " +
                    SizeText(*free) + " free there, and this needs at least " + SizeText(needed) +
                    ". Make room there and try again.");
}

// Options are taken out before the argument count is checked, so they may appear anywhere on the
// line.
void Client::Logon(const Args& args) {
  Args a = args;
  std::optional<std::string> version = TakeOption(a, "--client-version");
  bool ui = TakeFlag(a, "--ui");
  bool sync = TakeFlag(a, "--sync");
  bool quiet = TakeFlag(a, "--quiet");
  NeedArgs(a, 1, 1, "logon PROFILE [--client-version A.B.C.D] [--ui] [--sync [--quiet]]");
  // --quiet is accepted only together with --sync.
  if (quiet && !sync) throw UsageError("--quiet is the quiet of --sync: logon PROFILE --sync --quiet");
  // A second logon first ends the current one, with its extensions, watch and spooler.
  if (session_) Logoff();
  NeedProfile(a[0]);
  // The version comes from --client-version first, then from the client's chosen version, and only
  // when GetOutlookVersion reports 0 from kDefaultClientVersion.
  if (version) {
    RegisterClientVersion(*version);
  } else if (!clientVersion_.empty()) {
    RegisterClientVersion(clientVersion_);
  } else {
    DWORD low = 0;
    if (GetOutlookVersion(&low) == 0) RegisterClientVersion(kDefaultClientVersion);
  }
  // MAPILogonEx takes the profile name in the ANSI code page, while a[0] holds UTF-8.
  std::string name = Utf8ToAnsi(a[0]);
  auto boxes = std::make_shared<LogonBoxes>();
  // The box watcher stays installed until Logon returns, so boxes from the logon, the store
  // opening and the extensions are all recorded.
  ScopedUiHost watching(boxes);
  // A new session every time; the logon UI appears only with --ui.
  HRESULT hr = MAPILogonEx(0, name.data(), nullptr, MAPI_NEW_SESSION | MAPI_EXTENDED | (ui ? MAPI_LOGON_UI : 0),
                           session_.Out());
  if (FAILED(hr)) {
    session_.Reset();
    if (hr == MAPI_E_USER_CANCEL) throw ClientError("the logon to the profile " + Quoted(a[0]) + " was cancelled");
    if (hr == MAPI_E_NOT_FOUND) throw ClientError("there is no profile " + Quoted(a[0]));
    throw ClientError("logging on to the profile " + Quoted(a[0]) + " failed: " + HrText(hr));
  }
  profile_ = a[0];
  NameProfileForWords(profile_);
  ComPtr<IMAPITable> stores;
  Check(session_->GetMsgStoresTable(0, stores.Out()), "reading the stores");
  TagArray cols{PR_ENTRYID, PR_DISPLAY_NAME, PR_RESOURCE_FLAGS, PR_SERVICE_UID};
  Rows rows;
  Check(HrQueryAllRows(stores.get(), cols.get(), nullptr, nullptr, 0, rows.Out()), "reading the stores");
  // The session is ended before throwing, so a profile without a store leaves nothing half open.
  if (rows.Count() == 0) {
    Logoff();
    throw ClientError("the profile \"" + a[0] + "\" has no store");
  }
  // Takes the last row flagged as the default store, or row 0 when none is flagged; the lpProps
  // indexes follow the order of cols.
  ULONG pick = 0;
  for (ULONG i = 0; i < rows.Count(); ++i)
    if (LongOf(rows[i].lpProps[2]) & STATUS_DEFAULT_STORE) pick = i;
  // Both values are kept for later: the entry ID for the spooler and the service UID for finding
  // the store file.
  storeEntryId_ = BinaryOf(rows[pick].lpProps[0]);
  storeService_ = BinaryOf(rows[pick].lpProps[3]);
  std::string storeName = TextOf(rows[pick].lpProps[1]);
  // The caches of any earlier store are cleared before the new one opens, so stale folder paths or
  // listings cannot carry over.
  rootId_.clear();
  folderPaths_.clear();
  listings_.reset();
  // Opened writable; MDB_NO_DIALOG keeps the provider from asking questions unless --ui was given.
  hr = session_->OpenMsgStore(0, SizeOf(storeEntryId_), AsEntryId(storeEntryId_), nullptr,
                              MDB_WRITE | (ui ? 0 : MDB_NO_DIALOG), store_.Out());
  if (FAILED(hr)) {
    // The service UID is copied from the row before Logoff, which resets the session and store.
    const std::string service = BinaryOf(rows[pick].lpProps[3]);
    Logoff();
    if (hr == MAPI_E_LOGON_FAILED || hr == MAPI_E_UNCONFIGURED)
      throw ClientError("the store " + Quoted(storeName) + " could not be opened: the account is not set up or its " +
                        "login failed (" + HrText(hr) + "); \"logon " + a[0] + " --ui\" shows its settings");
    std::string file;
    try {
      file = StoreFileOfService(a[0], service);
    } catch (const ClientError&) {
      // The profile's settings cannot be read either: the failure is told as it came.
    }
    if (std::string why = StoreFileTrouble(file, hr); !why.empty())
      throw ClientError("the store " + Quoted(storeName) + " cannot be opened: " + why);
    throw ClientError("opening the store " + Quoted(storeName) + " failed: " + HrText(hr));
  }
  // The store opened, but an owner-less error box means the provider could not complete the logon,
  // so it is undone.
  if (std::optional<std::string> error = boxes->FirstError()) {
    Logoff();
    throw ClientError("logging on to the profile " + Quoted(a[0]) + " failed: " + *error);
  }
  std::string storeFile;
  try {
    storeFile = StoreIdOf(store_.get());
  } catch (const ClientError&) {
    // A store without a file here: its listings last as long as the process.
  }
  // Listings are keyed by the store's file ID; an empty ID gives listings that last only as long
  // as the process.
  listings_ = std::make_unique<Listings>(storeFile);
  DWORD low = 0;
  DWORD major = GetOutlookVersion(&low);
  out_.Line("logged on to \"" + a[0] + "\": store \"" + storeName + "\" (client version " + std::to_string(major) + ")");
  for (const std::string& words : SendsCutShort(store_.get())) out_.Line(words);
  LoadExtensions();
  // Runs after the extensions are loaded, so a sync started by the logon works the same as a later
  // "sync" command.
  if (sync) Sync(quiet ? Args{"--quiet"} : Args{});
}

// ---- client extensions -------------------------------------------------------------------------

void Client::LoadExtensions() {
  // Each logon gets a fresh host, and Logoff drops it.
  extensions_ = std::make_unique<ExtensionHost>();
  std::vector<std::string> errors;
  // An extension that fails to load is reported, and the others still load.
  extensions_->LoadRegistered(&errors);
  for (const std::string& error : errors) out_.Error("extension " + error);
  extensions_->SetSession(session_.get());
}

void Client::Ext(const Args& a) {
  const char* usage = "usage: ext menu | ext command N | ext page FOLDER";
  // Fails with the usage message before checking for a store, so a bare "ext" gives usage even
  // when not logged on.
  if (a.empty()) throw UsageError(usage);
  std::string verb = AsciiToLower(a[0]);
  // Called only to throw when not logged on, before any verb runs.
  Store();
  if (verb == "menu") {
    NeedArgs(a, 1, 1, "ext menu");
    auto commands = extensions_->ExtensionCommands();
    for (const auto& command : commands) {
      std::string help = extensions_->HelpText(command.id, EECQHT_STATUS);
      out_.Line(std::to_string(command.id) + "  " + command.text + (help.empty() ? "" : "  (" + help + ")"));
    }
    if (commands.empty())
      out_.Line(extensions_->LoadedCount() ? "(no extension commands)"
                                           : "(no extension commands: no add-in is registered; \"setup\" registers it)");
  } else if (verb == "command") {
    NeedArgs(a, 2, 2, "ext command N");
    // Up to nine digits always fits in a UINT, since 999,999,999 is less than 4,294,967,295.
    if (!AllDigits(a[1]) || a[1].size() > 9) throw UsageError("not a command number: " + Quoted(a[1]));
    UINT id = static_cast<UINT>(std::stoul(a[1]));
    // The viewer shows the top of the store's folder tree.
    ComPtr<IMAPIFolder> top = OpenFolder("");
    // The command sees the top folder of the store as the current view while it runs, and the
    // current view is cleared as soon as it returns.
    extensions_->SetCurrent(Store(), top.get());
    HRESULT hr = extensions_->DoCommand(id);
    extensions_->SetCurrent(nullptr, nullptr);
    // S_FALSE means that no loaded extension handled the number.
    if (hr == S_FALSE) throw ClientError("no extension has the command " + a[1] + " (\"ext menu\" lists them)");
    Check(hr, "running the extension command " + a[1]);
    out_.Line("command " + a[1] + " done");
  } else if (verb == "page") {
    NeedArgs(a, 2, 2, "ext page FOLDER");
    ComPtr<IMAPIFolder> folder = OpenFolder(a[1]);
    // Each extension's failure to give a page is reported, and the dialog still shows the pages
    // the others gave.
    ExtensionHost::PagesOutcome shown = extensions_->ShowFolderProperties(Store(), folder.get(), a[1] + " Properties");
    for (HRESULT hr : shown.answers)
      if (FAILED(hr)) out_.Error("an extension gave no page: " + HrText(hr));
    if (shown.pages == 0) {
      out_.Line("no extension page for \"" + a[1] + "\"");
      return;
    }
    out_.Line("properties of \"" + a[1] + "\": " + (shown.result == IDOK ? "OK" : "cancelled"));
  } else {
    throw UsageError(usage);
  }
}

// Also used by Close, by Logon before a new logon, and on logon failures, so it must work with any
// part of the state missing.
void Client::Logoff() {
  // Stops the notifications while the store is still open, because Unadvise needs it.
  StopWatch();
  // The store ID is read before the store is released, because TellWhatWaits needs it after that.
  std::string storeId;
  if (store_) {
    try {
      storeId = StoreIdOf(store_.get());
    } catch (const ClientError&) {
    }
  }
  // Extensions go before the session and store they hold.
  extensions_.reset();
  // The spooler goes before the store and session, and the caches tied to the store are cleared
  // with it.
  spooler_.reset();
  store_.Reset();
  rootId_.clear();
  folderPaths_.clear();
  toldNotices_.clear();
  listings_.reset();
  fields_.reset();
  // Without a session there is nothing more to end, and the state above is already cleared.
  if (!session_) return;
  // After Ctrl-C the person wants out: no question to the queue program holds the end.
  if (!storeId.empty() && !interrupted_()) TellWhatWaits(storeId);
  // The session is reset even when Logoff fails, and the failure is raised only after the state is
  // clear.
  HRESULT hr = session_->Logoff(0, 0, 0);
  session_.Reset();
  storeEntryId_.clear();
  // A failed logoff is reported, but the client is logged off all the same.
  Check(hr, "logging off");
}

void Client::TellWhatWaits(const std::string& storeId) {
  // The queue program carries on with what it holds once the client has gone; only what it
  // cannot do now is said.
  try {
    // Any ClientError from asking the queue is swallowed, so the message is skipped but the logoff
    // is never stopped by it.
    QueueWatch queue(storeId);
    // Synchronisations asked for are no changes of the person's: they are asked again anyway.
    const int changes = queue.Changes().value_or(queue.Poll().queued);
    // From the queue program's own report: a trial connection to a server that takes it and
    // says nothing would hold the logoff up.
    if (changes == 0 || queue.Unreachable(false).empty()) return;
    // What a failure told during the session ("goes to the server once it answers") held
    // while the store was logged on; from here on the queue program's end decides.
    const bool one = changes == 1;
    // When the queue's offline state cannot be read, it is treated as offline.
    const std::string then = queue.Offline().value_or(true)
                                 ? "the queue program stops trying as the client ends, and " +
                                       std::string(one ? "it goes" : "they go") + " to the server at the next logon"
                                 : "the queue program goes on trying for a few minutes after the client ends, "
                                   "and what is left then goes to the server at the next logon";
    out_.Line(std::to_string(changes) + (one ? " change waits" : " changes wait") +
              " for the server, which cannot be reached now; " + (one ? "it stays" : "they stay") +
              " on this computer: " + then);
  } catch (const ClientError&) {
  }
}

// The guard for commands that need a store: it throws with the logon hint, or returns the open
// store.
IMsgStore* Client::Store() {
  if (!store_) throw ClientError("not logged on: use \"logon PROFILE\" first");
  return store_.get();
}

// ---- sending ---------------------------------------------------------------------------------

void Client::Submit(const Args& a) {
  // folderId is filled in by OpenFolder and used to tell whether the item is already in the
  // Outbox.
  NeedArgs(a, 2, 2, "submit FOLDER ITEM");
  std::string folderId;
  ComPtr<IMAPIFolder> folder = OpenFolder(a[0], &folderId);
  Item item = FindItem(folder.get(), a[0], a[1]);
  ComPtr<IMAPIFolder> outbox = OpenSpecialFolder(PR_IPM_OUTBOX_ENTRYID, "Outbox");
  ComPtr<IMAPIFolder> sent = OpenSpecialFolder(PR_IPM_SENTMAIL_ENTRYID, "Sent Items");
  std::string outboxId = GetBinary(outbox.get(), PR_ENTRYID);
  ULONG same = 0;
  // If the comparison fails, same stays 0 and the message is sent through a copy, as from any
  // other folder.
  Store()->CompareEntryIDs(SizeOf(folderId), AsEntryId(folderId), SizeOf(outboxId), AsEntryId(outboxId), 0, &same);

  ComPtr<IMessage> source = OpenItem(folder.get(), item);
  ComPtr<IMessage> msg;
  // An item already in the Outbox is submitted as it is, and nothing is deleted afterwards.
  if (same) {
    msg = source;
  } else {
    // A message is sent from the Outbox: a copy goes there, and the draft goes only once the
    // copy is submitted.
    Check(outbox->CreateMessage(nullptr, 0, msg.Out()), "creating the message in the Outbox");
    Check(source->CopyTo(0, nullptr, nullptr, 0, nullptr, &IID_IMessage, msg.get(), 0, nullptr),
          "copying the message into the Outbox");
  }
  PropValues v;
  // Sets where the sent message is kept and when it was submitted, before submitting.
  v.AddBinary(PR_SENTMAIL_ENTRYID, GetBinary(sent.get(), PR_ENTRYID));
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  v.AddTime(PR_CLIENT_SUBMIT_TIME, now);
  HRESULT hr = msg->SetProps(v.Count(), v.Data(), nullptr);
  if (SUCCEEDED(hr)) hr = msg->SubmitMessage(0);
  if (FAILED(hr)) {
    if (!same) {
      // Nothing half done: the copy leaves the Outbox again, the draft stays where it was.
      std::string copyId = GetBinary(msg.get(), PR_ENTRYID);
      // The copy is released before it is deleted from the Outbox.
      msg.Reset();
      if (!copyId.empty()) {
        SBinary bin{SizeOf(copyId), reinterpret_cast<LPBYTE>(copyId.data())};
        ENTRYLIST list{1, &bin};
        outbox->DeleteMessages(&list, 0, nullptr, 0);
      }
    }
    if (hr == MAPI_E_NO_RECIPIENTS) throw ClientError("\"" + item.subject + "\" has no recipients");
    Check(hr, "submitting \"" + item.subject + "\"");
  }
  // The sent message's ID is read before the message is released, so SendNow can tell this message
  // apart from others.
  const std::string sending = GetBinary(msg.get(), PR_ENTRYID);
  msg.Reset();
  source.Reset();
  // The draft is deleted only after its copy is submitted; a failure here is reported even though
  // the mail is already on its way.
  if (!same) {
    SBinary bin{SizeOf(item.entryId), reinterpret_cast<LPBYTE>(item.entryId.data())};
    ENTRYLIST list{1, &bin};
    Check(folder->DeleteMessages(&list, 0, nullptr, 0), "taking the draft out of \"" + a[0] + "\"");
  }
  out_.Line("submitted \"" + item.subject + "\"");
  // When the spooler runs in a separate process, the command ends here and the message stays in
  // the Outbox.
  if (!Spooler::InClientProcess()) {
    out_.Line("it waits in the Outbox for the spooler process (\"arvolin-client spooler\")");
    return;
  }
  // Another message's failure is told, and fails only the command that sends that one.
  SendNow(sending);
}

void Client::Spool(const Args& a) {
  NeedArgs(a, 0, 0, "spool");
  Store();
  if (!Spooler::InClientProcess())
    throw ClientError("this client version sends through the spooler process: run \"arvolin-client spooler\"");
  SendNow(std::nullopt);
}

void Client::SendNow(const std::optional<std::string>& own) {
  // Made on the first send and kept until Logoff, using the session and the store entry ID that
  // Logon recorded.
  if (!spooler_) spooler_ = std::make_unique<Spooler>(session_.get(), storeEntryId_);
  // Passes on every sending line of the spooler to the output. own marks this command's message,
  // whose failure fails the command.
  int sent = spooler_->Pass(5000, [this](const std::string& line) { out_.Line(line); }, own);
  // "Nothing to send" is printed only for spool; a submit without a result stays silent.
  if (sent == 0 && !own) out_.Line("nothing to send: no mail in the Outbox is submitted");
}

void Client::SpoolerProcess(const Args& a) {
  NeedArgs(a, 0, 1, "spooler [SECONDS]");
  // In a process with the store logged on, the provider would hand the spooler that logon.
  if (session_) throw ClientError("the spooler runs in a process of its own: log off first");
  if (!clientVersion_.empty()) RegisterClientVersion(clientVersion_);
  // Without SECONDS it passes 0 to RunSpoolerProcess.
  RunSpoolerProcess(CurrentProfile(), a.empty() ? 0 : Seconds(a[0]), out_, interrupted_);
}

// ---- notifications and trace -----------------------------------------------------------------

LONG Client::OnNotification(LPVOID self, ULONG count, LPNOTIFICATION notifications) {
  // self is the this pointer given to HrAllocAdviseSink in Watch. The return value of 0 is what
  // the MAPI sink expects.
  auto* client = static_cast<Client*>(self);
  for (ULONG i = 0; i < count; ++i) client->Notified(notifications[i]);
  return 0;
}

void Client::Notified(const NOTIFICATION& n) {
  std::string line = "notification: ";
  if (n.ulEventType == fnevNewMail) {
    // New mail is named by its parent folder only, without opening the message.
    std::string parent(reinterpret_cast<const char*>(n.info.newmail.lpParentID), n.info.newmail.cbParentID);
    line += "new mail in " + FolderName(parent);
  } else {
    const OBJECT_NOTIFICATION& o = n.info.obj;
    auto bytes = [](LPENTRYID id, ULONG cb) { return id ? std::string(reinterpret_cast<const char*>(id), cb) : std::string(); };
    std::string self = bytes(o.lpEntryID, o.cbEntryID);
    std::string parent = bytes(o.lpParentID, o.cbParentID);
    std::string oldParent = bytes(o.lpOldParentID, o.cbOldParentID);
    line += ObjectName(o.ulObjType);
    // What is still there is named: a folder by its name, a message by its subject.
    if (!self.empty() && n.ulEventType != fnevObjectDeleted) {
      ComPtr<IUnknown> object;
      ULONG type = 0;
      // A deleted object cannot be opened, so it is named only by its kind; for others, a message
      // uses its subject and anything else its display name.
      if (SUCCEEDED(store_->OpenEntry(SizeOf(self), AsEntryId(self), nullptr, 0, &type, object.Out())) && object) {
        auto* prop = static_cast<IMAPIProp*>(static_cast<IUnknown*>(object.get()));
        std::string name = GetText(prop, type == MAPI_MESSAGE ? PR_SUBJECT : PR_DISPLAY_NAME);
        if (!name.empty()) line += " \"" + name + "\"";
      }
    }
    line += std::string(" ") + EventName(n.ulEventType);
    // Example line: notification: message "Q3" moved from Inbox to Archive; for other events the
    // parent folder follows "in".
    bool relocated = n.ulEventType == fnevObjectMoved || n.ulEventType == fnevObjectCopied;
    if (relocated && !oldParent.empty()) line += " from " + FolderName(oldParent);
    if (!parent.empty()) line += (relocated ? " to " : " in ") + FolderName(parent);
  }
  out_.Line(line);
  {
    // The counter is changed under the lock that "watch wait" holds, and waiters are woken after
    // it is released.
    std::lock_guard hold(watchLock_);
    ++notified_;
  }
  watchSignal_.notify_all();
}

// Does nothing when no watch is running, so Logoff can always call it.
void Client::StopWatch() {
  if (!sink_) return;
  // Without a store there is nothing to unadvise, and the sink is simply dropped.
  if (store_) store_->Unadvise(connection_);
  sink_.Reset();
  connection_ = 0;
}

// Checks for Ctrl-C every 50 ms, so it may run up to about 50 ms past ms; it returns false when
// interrupted.
bool Client::Sleep(unsigned ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    if (interrupted_()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

void Client::Watch(const Args& a) {
  // "stop" is accepted with no further words, and also ends a watch started with SECONDS.
  if (!a.empty() && AsciiToLower(a[0]) == "stop") {
    NeedArgs(a, 1, 1, "watch stop");
    StopWatch();
    out_.Line("watch stopped");
    return;
  }
  if (!a.empty() && AsciiToLower(a[0]) == "wait") {
    NeedArgs(a, 2, 3, "watch wait COUNT [SECONDS]");
    if (!sink_) throw ClientError("not watching: use \"watch\" first");
    // The count is parsed by Seconds, which covers whole numbers. The default timeout is 10 s.
    unsigned want = Seconds(a[1]);
    unsigned timeout = a.size() > 2 ? Seconds(a[2]) : 10;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
    std::unique_lock hold(watchLock_);
    // Counts every notification since the watch began, not just those after this command; a second
    // "watch" does not reset it.
    while (notified_ < want) {
      if (interrupted_()) throw ClientError("interrupted");
      // Wakes at least every 100 ms to check for Ctrl-C, and fails only once the deadline has
      // passed; for example, "watch wait 3 5" with 1 arrival fails with "1 notifications arrived
      // in 5 s, not 3".
      if (watchSignal_.wait_until(hold, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(100))) ==
              std::cv_status::timeout &&
          std::chrono::steady_clock::now() >= until)
        throw ClientError(std::to_string(notified_) + " notifications arrived in " + std::to_string(timeout) + " s, not " +
                          std::to_string(want));
    }
    return;
  }
  NeedArgs(a, 0, 1, "watch [SECONDS] | watch wait COUNT [SECONDS] | watch stop");
  // The store is asked for these six event types only once; a running watch keeps its sink and
  // count.
  if (!sink_) {
    ComPtr<IMAPIAdviseSink> sink;
    Check(HrAllocAdviseSink(&Client::OnNotification, this, sink.Out()), "making the notification sink");
    Check(Store()->Advise(0, nullptr,
                          fnevNewMail | fnevObjectCreated | fnevObjectDeleted | fnevObjectModified | fnevObjectMoved |
                              fnevObjectCopied,
                          sink.get(), &connection_),
          "asking the store for notifications");
    sink_ = sink;
    // The count starts at zero for each new sink.
    std::lock_guard hold(watchLock_);
    notified_ = 0;
  }
  if (a.empty()) {
    out_.Line("watching the store's notifications");
    return;
  }
  out_.Line("watching the store's notifications for " + a[0] + " s");
  // The result of Sleep is ignored: an interrupted watch stops like one that ran its full time.
  Sleep(Seconds(a[0]) * 1000);  // Ctrl-C ends the watch early, as a person means it to
  StopWatch();
}

void Client::Trace(const Args& a) {
  if (!a.empty() && AsciiToLower(a[0]) == "stop") {
    trace_.reset();
    out_.Line("trace stopped");
    return;
  }
  NeedArgs(a, 0, 1, "trace [SECONDS] | trace stop");
  if (!trace_) {
    std::string error;
    // Owns a window named ServerTrace, and prints each message copied to it as a trace line.
    trace_ = CopyDataWindow::Create(
        "ServerTrace",
        [this](ULONG_PTR, std::string_view data) -> LRESULT {
          std::string text(data);
          while (!text.empty() && (text.back() == '\0' || text.back() == '\n' || text.back() == '\r')) text.pop_back();
          out_.Line("trace: " + AnsiToUtf8(text));
          return TRUE;
        },
        &error);
    // Only one window can own the name, so a second owner fails here with its reason.
    if (!trace_) throw ClientError("cannot own the trace window: " + error);
  }
  if (a.empty()) {
    out_.Line("tracing");
    return;
  }
  out_.Line("tracing for " + a[0] + " s");
  Sleep(Seconds(a[0]) * 1000);  // Ctrl-C ends the trace early, as a person means it to
  trace_.reset();
  out_.Line("trace stopped");
}

void Client::Wait(const Args& a) {
  NeedArgs(a, 1, 1, "wait SECONDS");
  // Unlike watch and trace, an interrupted wait fails the command.
  if (!Sleep(Seconds(a[0]) * 1000)) throw ClientError("interrupted");
}

}  // namespace client

