#include "client/Client.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "client/ItemFields.h"
#include "client/MessageImport.h"
#include "client/PropText.h"
#include "platform/outlook/extension_host.h"
#include "client/QueueWait.h"
#include "client/Words.h"
#include "MapiWrapper/GlobalObjectId.h"
#include "platform/mapi/mapicom.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"
#include "platform/outlook/mimetypes.h"
#include "platform/win/codepage.h"
#include "platform/win/folders.h"
#include "platform/win/path.h"
#include "platform/win/error.h"
#include "platform/win/registry.h"
#include "platform/win/time.h"
#include "platform/win/window.h"
#include "settings/Settings.h"

namespace client {

namespace {

// The version a new installation of the client registers when none was chosen.
constexpr const char* kDefaultClientVersion = "16.0.0.0";
// Rows of a contents table read at once; larger folders show their progress.
constexpr ULONG kRowBatch = 500;
constexpr ULONG kProgressFrom = 2000;

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool AllDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

std::string UidHex(const MAPIUID& uid) { return ToHex(std::string_view(reinterpret_cast<const char*>(uid.ab), 16)); }

// "--flag" words out of a command's arguments.
bool TakeFlag(std::vector<std::string>& args, const std::string& flag) {
  auto it = std::find(args.begin(), args.end(), flag);
  if (it == args.end()) return false;
  args.erase(it);
  return true;
}

std::optional<std::string> TakeOption(std::vector<std::string>& args, const std::string& option) {
  auto it = std::find(args.begin(), args.end(), option);
  if (it == args.end()) return std::nullopt;
  if (it + 1 == args.end()) throw ClientError(option + " needs a value");
  std::string value = *(it + 1);
  args.erase(it, it + 2);
  return value;
}

void NeedArgs(const std::vector<std::string>& a, size_t min, size_t max, const char* usage) {
  if (a.size() < min || a.size() > max) throw ClientError(std::string("usage: ") + usage);
}

unsigned Seconds(const std::string& text) {
  if (!AllDigits(text) || text.size() > 6) throw ClientError("not a number of seconds: \"" + text + "\"");
  return static_cast<unsigned>(std::stoul(text));
}

// Folder paths use '/' between names; "\/" is a '/' inside a name.
std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> parts;
  std::string part;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '\\' && i + 1 < path.size()) {
      part += path[++i];
    } else if (path[i] == '/') {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part += path[i];
    }
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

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

const char* ObjectName(ULONG type) {
  switch (type) {
    case MAPI_MESSAGE: return "message";
    case MAPI_FOLDER: return "folder";
    case MAPI_STORE: return "store";
    default: return "object";
  }
}

}  // namespace

const char* Client::Usage() {
  return "Commands (FOLDER is a path below the top of the store such as Inbox/Work; ITEM is the number\n"
         "that ls shows, id:HEX, or the item's subject):\n"
         "  profile create NAME | delete NAME | list | use NAME\n"
         "  service add SERVICE [--ui] [--display TEXT] [PROP=VALUE...]\n"
         "  service configure SERVICE|UID [--ui] [PROP=VALUE...]\n"
         "  service remove SERVICE|UID | service list\n"
         "      PROP is a PR_ name or a hexadecimal tag. Secrets (passwords) are given as PROP=@stdin,\n"
         "      PROP=@fd:N or PROP=@env:VARIABLE, never as text on the command line.\n"
         "  logon PROFILE [--client-version A.B.C.D] [--ui] | logoff\n"
         "  folders | ls FOLDER | show FOLDER [ITEM]\n"
         "  put FOLDER FILE.eml\n"
         "  new contact|appointment|task|note|journal FOLDER FIELD=VALUE...   (fields of fields.ini)\n"
         "  set FOLDER ITEM FIELD=VALUE... | mark-read FOLDER ITEM|* [--unread] | rm FOLDER ITEM\n"
         "  mkdir FOLDER [--class IPF.Contact] | rename FOLDER NEWNAME | rmdir FOLDER [-r]\n"
         "  copy FOLDER ITEM TOFOLDER | move FOLDER ITEM TOFOLDER | copy|move FOLDER TOFOLDER\n"
         "  submit FOLDER ITEM | spool\n"
         "  wait-idle [SECONDS] | wait SECONDS\n"
         "  watch [SECONDS] | watch wait COUNT [SECONDS] | watch stop\n"
         "  trace [SECONDS] | trace stop\n"
         "  ext menu | ext command N | ext page FOLDER   (the client extensions' menu commands and folder pages)\n"
         "  help | quit\n";
}

Client::Client(Output& out, SecretSource readStdin, std::function<bool()> interrupted)
    : out_(out), readStdin_(std::move(readStdin)), interrupted_(std::move(interrupted)) {
  Check(MAPIInitialize(nullptr), "MAPIInitialize");
  initialized_ = true;
}

Client::~Client() {
  try {
    Close();
  } catch (const ClientError& e) {
    out_.Error(e.what());
  }
  if (initialized_) MAPIUninitialize();
}

void Client::Close() {
  trace_.reset();
  Logoff();
}

bool Client::Run(const std::vector<std::string>& words) {
  if (words.empty()) return true;
  std::string cmd = Lower(words[0]);
  Args a(words.begin() + 1, words.end());
  if (cmd == "quit" || cmd == "exit") return false;
  if (cmd == "help" || cmd == "?") {
    out_.Line(Usage());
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
  } else if (cmd == "put") {
    Put(a);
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
    throw ClientError("unknown command \"" + words[0] + "\" (\"help\" lists the commands)");
  }
  return true;
}

// ---- profiles --------------------------------------------------------------------------------

void Client::Profile(const Args& a) {
  if (a.empty()) throw ClientError("usage: profile create NAME | delete NAME | list | use NAME");
  std::string verb = Lower(a[0]);
  if (verb == "list") {
    NeedArgs(a, 1, 1, "profile list");
    std::vector<std::pair<std::string, bool>> profiles = ProfileRows();
    for (const auto& [name, isDefault] : profiles) out_.Line(name + (isDefault ? "  (default)" : ""));
    if (profiles.empty()) out_.Line("(no profiles)");
    return;
  }
  ComPtr<IProfAdmin> admin;
  Check(MAPIAdminProfiles(0, admin.Out()), "opening the profiles");
  NeedArgs(a, 2, 2, "profile create|delete|use NAME");
  std::string name = Utf8ToAnsi(a[1]);
  if (verb == "create") {
    HRESULT hr = admin->CreateProfile(name.data(), nullptr, 0, 0);
    if (hr == MAPI_E_NO_ACCESS) throw ClientError("a profile \"" + a[1] + "\" exists already");
    Check(hr, "creating the profile \"" + a[1] + "\"");
    profile_ = a[1];
    out_.Line("profile \"" + a[1] + "\" created");
    // Set-up of the user's mail: attachments leave with the media type of their extension.
    if (RegisterExtensionContentTypes() < 0)
      out_.Line("note: the media types of file extensions could not be registered from " +
                std::string(kSystemMimeTypesPath));
  } else if (verb == "delete") {
    if (session_ && profile_ == a[1]) Logoff();
    HRESULT hr = admin->DeleteProfile(name.data(), 0);
    if (hr == MAPI_E_NOT_FOUND) throw ClientError("there is no profile \"" + a[1] + "\"");
    Check(hr, "deleting the profile \"" + a[1] + "\"");
    if (profile_ == a[1]) profile_.clear();
    out_.Line("profile \"" + a[1] + "\" deleted");
  } else if (verb == "use") {
    ComPtr<IMsgServiceAdmin> check = ServiceAdmin(a[1]);
    profile_ = a[1];
  } else {
    throw ClientError("usage: profile create NAME | delete NAME | list | use NAME");
  }
}

std::vector<std::pair<std::string, bool>> Client::ProfileRows() {
  ComPtr<IProfAdmin> admin;
  Check(MAPIAdminProfiles(0, admin.Out()), "opening the profiles");
  ComPtr<IMAPITable> table;
  Check(admin->GetProfileTable(0, table.Out()), "reading the profiles");
  TagArray cols{PR_DISPLAY_NAME, PR_DEFAULT_PROFILE};
  Rows rows;
  Check(HrQueryAllRows(table.get(), cols.get(), nullptr, nullptr, 0, rows.Out()), "reading the profiles");
  std::vector<std::pair<std::string, bool>> out;
  for (ULONG i = 0; i < rows.Count(); ++i) out.emplace_back(TextOf(rows[i].lpProps[0]), LongOf(rows[i].lpProps[1]) != 0);
  return out;
}

std::string Client::CurrentProfile() {
  if (!profile_.empty()) return profile_;
  for (const auto& [name, isDefault] : ProfileRows())
    if (isDefault) return name;
  throw ClientError("no profile chosen: use -p PROFILE, \"profile use NAME\" or \"profile create NAME\"");
}

ComPtr<IMsgServiceAdmin> Client::ServiceAdmin(const std::string& profile) {
  ComPtr<IProfAdmin> admin;
  Check(MAPIAdminProfiles(0, admin.Out()), "opening the profiles");
  ComPtr<IMsgServiceAdmin> services;
  std::string name = Utf8ToAnsi(profile);
  HRESULT hr = admin->AdminServices(name.data(), nullptr, 0, 0, services.Out());
  if (hr == MAPI_E_NOT_FOUND || hr == MAPI_E_LOGON_FAILED) throw ClientError("there is no profile \"" + profile + "\"");
  Check(hr, "opening the services of the profile \"" + profile + "\"");
  return services;
}

std::vector<Client::ServiceRow> Client::ServiceRows(IMsgServiceAdmin* admin) {
  ComPtr<IMAPITable> table;
  Check(admin->GetMsgServiceTable(0, table.Out()), "reading the services");
  TagArray cols{PR_SERVICE_UID, PR_SERVICE_NAME, PR_DISPLAY_NAME};
  Rows rows;
  Check(HrQueryAllRows(table.get(), cols.get(), nullptr, nullptr, 0, rows.Out()), "reading the services");
  std::vector<ServiceRow> out;
  for (ULONG i = 0; i < rows.Count(); ++i) {
    ServiceRow r;
    std::string uid = BinaryOf(rows[i].lpProps[0]);
    if (uid.size() != sizeof r.uid.ab) continue;
    std::copy(uid.begin(), uid.end(), r.uid.ab);
    r.name = TextOf(rows[i].lpProps[1]);
    r.display = TextOf(rows[i].lpProps[2]);
    out.push_back(r);
  }
  return out;
}

Client::ServiceRow Client::FindService(IMsgServiceAdmin* admin, const std::string& nameOrUid) {
  std::vector<ServiceRow> rows = ServiceRows(admin);
  std::vector<ServiceRow> found;
  for (const ServiceRow& r : rows)
    if (Lower(UidHex(r.uid)) == Lower(nameOrUid) || Lower(r.name) == Lower(nameOrUid)) found.push_back(r);
  if (found.empty()) throw ClientError("the profile has no service \"" + nameOrUid + "\"");
  if (found.size() > 1)
    throw ClientError("the profile has " + std::to_string(found.size()) + " services \"" + nameOrUid +
                      "\": name one by the UID that \"service list\" shows");
  return found[0];
}

std::string Client::ReadSecret(const std::string& name, const std::string& source) {
  std::string value;
  if (source == "stdin") {
    std::optional<std::string> line = readStdin_(name + " (not shown): ");
    if (!line) throw ClientError("standard input ended before the value of " + name);
    value = std::move(*line);
  } else if (source.rfind("fd:", 0) == 0 && AllDigits(source.substr(3)) && source.size() < 12) {
    int fd = std::stoi(source.substr(3));
    if (fcntl(fd, F_GETFD) < 0) throw ClientError("file descriptor " + source.substr(3) + " is not open");
    // Up to the line's end, so that one descriptor can carry several values.
    char c;
    ssize_t n;
    while ((n = ::read(fd, &c, 1)) == 1 && c != '\n') value += c;
    if (n < 0) throw ClientError("reading the value of " + name + " from file descriptor " + source.substr(3) + " failed");
    if (!value.empty() && value.back() == '\r') value.pop_back();
  } else if (source.rfind("env:", 0) == 0 && source.size() > 4) {
    const char* v = std::getenv(source.substr(4).c_str());
    if (!v) throw ClientError("the environment variable " + source.substr(4) + " is not set");
    value = v;
  } else {
    throw ClientError("\"@" + source + "\": a value is read from @stdin, @fd:N or @env:VARIABLE");
  }
  return value;
}

void Client::ParseServiceValues(const std::string& service, const Args& words, PropValues& values) {
  for (const std::string& word : words) {
    std::string name, text;
    if (!SplitAssignment(word, name, text)) throw ClientError("\"" + word + "\" is not PROP=VALUE");
    std::optional<ULONG> tag = ParsePropTag(name);
    if (!tag) throw ClientError("\"" + name + "\" is neither a PR_ name nor a hexadecimal property tag");
    bool secret = IsServiceSecretProperty(service.c_str(), *tag) || name.find("PASSWORD") != std::string::npos ||
                  PropTagName(*tag).find("PASSWORD") != std::string::npos;
    bool fromSource = text.size() > 1 && text[0] == '@' && text[1] != '@';
    if (secret && !fromSource)
      throw ClientError(name + " is a secret: give it as " + name + "=@stdin, " + name + "=@fd:N or " + name +
                        "=@env:VARIABLE, never on the command line");
    if (fromSource) {
      std::string value = ReadSecret(name, text.substr(1));
      auto error = values.Add(*tag, value, true);
      std::fill(value.begin(), value.end(), '\0');
      if (error) throw ClientError(name + ": " + *error);
    } else {
      if (text.rfind("@@", 0) == 0) text.erase(0, 1);  // "@@x" is the text "@x"
      if (auto error = values.Add(*tag, text)) throw ClientError(name + ": " + *error);
    }
  }
}

void Client::Service(const Args& args) {
  Args a = args;
  if (a.empty()) throw ClientError("usage: service add|configure|remove|list ...");
  std::string verb = Lower(a[0]);
  a.erase(a.begin());
  std::string profile = CurrentProfile();
  ComPtr<IMsgServiceAdmin> admin = ServiceAdmin(profile);
  if (verb == "list") {
    NeedArgs(a, 0, 0, "service list");
    for (const ServiceRow& r : ServiceRows(admin.get()))
      out_.Line(r.name + "  \"" + r.display + "\"  " + UidHex(r.uid));
    return;
  }
  bool ui = TakeFlag(a, "--ui");
  std::optional<std::string> display = TakeOption(a, "--display");
  if (a.empty()) throw ClientError("usage: service " + verb + " SERVICE ...");
  std::string target = a[0];
  Args assignments(a.begin() + 1, a.end());
  if (verb == "add") {
    PropValues values;
    ParseServiceValues(target, assignments, values);  // before anything is made
    std::string name = Utf8ToAnsi(target);
    std::string shown = Utf8ToAnsi(display.value_or(""));
    HRESULT hr = admin->CreateMsgService(name.data(), display ? shown.data() : nullptr, 0, 0);
    if (hr == MAPI_E_NOT_FOUND) throw ClientError("there is no service \"" + target + "\" in MAPISVC.INF");
    Check(hr, "adding the service \"" + target + "\"");
    std::vector<ServiceRow> rows = ServiceRows(admin.get());
    auto last = std::find_if(rows.rbegin(), rows.rend(), [&](const ServiceRow& r) { return Lower(r.name) == Lower(target); });
    if (last == rows.rend()) throw ClientError("the service \"" + target + "\" was added but is not listed");
    MAPIUID uid = last->uid;
    if (values.Count() || ui) {
      hr = admin->ConfigureMsgService(&uid, 0, ui ? SERVICE_UI_ALWAYS : 0, values.Count(), values.Data());
      if (FAILED(hr)) {
        // Nothing half done: a service that could not be configured is taken out again.
        admin->DeleteMsgService(&uid);
        if (hr == MAPI_E_USER_CANCEL) throw ClientError("the configuration was cancelled; the service was not added");
        throw ClientError("configuring the service \"" + target + "\" failed: " + HrText(hr) +
                          "; the service was not added");
      }
    }
    out_.Line("service " + target + " added to profile \"" + profile + "\" (" + UidHex(uid) + ")");
  } else if (verb == "configure") {
    ServiceRow row = FindService(admin.get(), target);
    PropValues values;
    ParseServiceValues(row.name, assignments, values);
    if (!values.Count() && !ui) throw ClientError("usage: service configure SERVICE|UID [--ui] PROP=VALUE...");
    HRESULT hr = admin->ConfigureMsgService(&row.uid, 0, ui ? SERVICE_UI_ALWAYS : 0, values.Count(), values.Data());
    if (hr == MAPI_E_USER_CANCEL) throw ClientError("the configuration was cancelled; nothing was changed");
    Check(hr, "configuring the service \"" + row.name + "\"");
    out_.Line("service " + row.name + " configured (" + UidHex(row.uid) + ")");
  } else if (verb == "remove") {
    NeedArgs(a, 1, 1, "service remove SERVICE|UID");
    ServiceRow row = FindService(admin.get(), target);
    Check(admin->DeleteMsgService(&row.uid), "removing the service \"" + row.name + "\"");
    out_.Line("service " + row.name + " removed (" + UidHex(row.uid) + ")");
  } else {
    throw ClientError("usage: service add|configure|remove|list ...");
  }
}

// ---- logon -----------------------------------------------------------------------------------

void Client::RegisterClientVersion(const std::string& version) {
  unsigned v[4];
  char end = 0;
  if (std::sscanf(version.c_str(), "%u.%u.%u.%u%c", &v[0], &v[1], &v[2], &v[3], &end) != 4 ||
      std::any_of(std::begin(v), std::end(v), [](unsigned n) { return n > 65535; }))
    throw ClientError("not a client version A.B.C.D: \"" + version + "\"");
  std::string folder = PathJoin(GetSpecialFolder(CSIDL_APPDATA, true), "arvolin/client");
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (!WriteClientVersionFile(folder, static_cast<WORD>(v[0]), static_cast<WORD>(v[1]), static_cast<WORD>(v[2]),
                              static_cast<WORD>(v[3])))
    throw ClientError("cannot write the client version into " + folder);
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kClientAppPathsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    throw ClientError("cannot register the client's folder in the registry");
  RegKey hold(key);
  if (RegSetValueExA(key, "Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                     static_cast<DWORD>(folder.size() + 1)) != ERROR_SUCCESS)
    throw ClientError("cannot register the client's folder in the registry");
}

void Client::Logon(const Args& args) {
  Args a = args;
  std::optional<std::string> version = TakeOption(a, "--client-version");
  bool ui = TakeFlag(a, "--ui");
  NeedArgs(a, 1, 1, "logon PROFILE [--client-version A.B.C.D] [--ui]");
  if (session_) Logoff();
  if (version) {
    RegisterClientVersion(*version);
  } else if (!clientVersion_.empty()) {
    RegisterClientVersion(clientVersion_);
  } else {
    DWORD low = 0;
    if (GetOutlookVersion(&low) == 0) RegisterClientVersion(kDefaultClientVersion);
  }
  std::string name = Utf8ToAnsi(a[0]);
  HRESULT hr = MAPILogonEx(0, name.data(), nullptr, MAPI_NEW_SESSION | MAPI_EXTENDED | (ui ? MAPI_LOGON_UI : 0),
                           session_.Out());
  if (hr == MAPI_E_NOT_FOUND || hr == MAPI_E_LOGON_FAILED) {
    session_.Reset();
    throw ClientError("logging on to the profile \"" + a[0] + "\" failed: " + HrText(hr));
  }
  Check(hr, "logging on to the profile \"" + a[0] + "\"");
  profile_ = a[0];
  ComPtr<IMAPITable> stores;
  Check(session_->GetMsgStoresTable(0, stores.Out()), "reading the stores");
  TagArray cols{PR_ENTRYID, PR_DISPLAY_NAME, PR_RESOURCE_FLAGS};
  Rows rows;
  Check(HrQueryAllRows(stores.get(), cols.get(), nullptr, nullptr, 0, rows.Out()), "reading the stores");
  if (rows.Count() == 0) {
    Logoff();
    throw ClientError("the profile \"" + a[0] + "\" has no store");
  }
  ULONG pick = 0;
  for (ULONG i = 0; i < rows.Count(); ++i)
    if (LongOf(rows[i].lpProps[2]) & STATUS_DEFAULT_STORE) pick = i;
  storeEntryId_ = BinaryOf(rows[pick].lpProps[0]);
  std::string storeName = TextOf(rows[pick].lpProps[1]);
  hr = session_->OpenMsgStore(0, SizeOf(storeEntryId_), AsEntryId(storeEntryId_), nullptr,
                              MDB_WRITE | (ui ? 0 : MDB_NO_DIALOG), store_.Out());
  if (FAILED(hr)) {
    Logoff();
    throw ClientError("opening the store \"" + storeName + "\" failed: " + HrText(hr));
  }
  DWORD low = 0;
  DWORD major = GetOutlookVersion(&low);
  out_.Line("logged on to \"" + a[0] + "\": store \"" + storeName + "\" (client version " + std::to_string(major) + ")");
  LoadExtensions();
}

// ---- client extensions -------------------------------------------------------------------------

void Client::LoadExtensions() {
  extensions_ = std::make_unique<ExtensionHost>();
  std::vector<std::string> errors;
  extensions_->LoadRegistered(&errors);
  for (const std::string& error : errors) out_.Error("extension " + error);
  extensions_->SetSession(session_.get());
}

void Client::Ext(const Args& a) {
  const char* usage = "usage: ext menu | ext command N | ext page FOLDER";
  if (a.empty()) throw ClientError(usage);
  std::string verb = Lower(a[0]);
  Store();
  if (verb == "menu") {
    NeedArgs(a, 1, 1, "ext menu");
    auto commands = extensions_->ExtensionCommands();
    for (const auto& command : commands) {
      std::string help = extensions_->HelpText(command.id, EECQHT_STATUS);
      out_.Line(std::to_string(command.id) + "  " + command.text + (help.empty() ? "" : "  (" + help + ")"));
    }
    if (commands.empty()) out_.Line("(no extension commands)");
  } else if (verb == "command") {
    NeedArgs(a, 2, 2, "ext command N");
    if (!AllDigits(a[1]) || a[1].size() > 9) throw ClientError("not a command number: \"" + a[1] + "\"");
    UINT id = static_cast<UINT>(std::stoul(a[1]));
    // The viewer shows the top of the store's folder tree.
    ComPtr<IMAPIFolder> top = OpenFolder("");
    extensions_->SetCurrent(Store(), top.get());
    HRESULT hr = extensions_->DoCommand(id);
    extensions_->SetCurrent(nullptr, nullptr);
    if (hr == S_FALSE) throw ClientError("no extension has the command " + a[1] + " (\"ext menu\" lists them)");
    Check(hr, "running the extension command " + a[1]);
    out_.Line("command " + a[1] + " done");
  } else if (verb == "page") {
    NeedArgs(a, 2, 2, "ext page FOLDER");
    ComPtr<IMAPIFolder> folder = OpenFolder(a[1]);
    ExtensionHost::PagesOutcome shown = extensions_->ShowFolderProperties(Store(), folder.get(), a[1] + " Properties");
    for (HRESULT hr : shown.answers)
      if (FAILED(hr)) out_.Error("an extension gave no page: " + HrText(hr));
    if (shown.pages == 0) {
      out_.Line("no extension page for \"" + a[1] + "\"");
      return;
    }
    out_.Line("properties of \"" + a[1] + "\": " + (shown.result == IDOK ? "OK" : "cancelled"));
  } else {
    throw ClientError(usage);
  }
}

void Client::Logoff() {
  StopWatch();
  // Extensions go before the session and store they hold.
  extensions_.reset();
  spooler_.reset();
  store_.Reset();
  fields_.reset();
  if (!session_) return;
  HRESULT hr = session_->Logoff(0, 0, 0);
  session_.Reset();
  storeEntryId_.clear();
  Check(hr, "logging off");
}

IMsgStore* Client::Store() {
  if (!store_) throw ClientError("not logged on: use \"logon PROFILE\" first");
  return store_.get();
}

// ---- folders ---------------------------------------------------------------------------------

ComPtr<IMAPIFolder> Client::OpenFolderById(const std::string& entryId) {
  ComPtr<IUnknown> unk;
  ULONG type = 0;
  Check(Store()->OpenEntry(SizeOf(entryId), AsEntryId(entryId), nullptr, MAPI_MODIFY, &type, unk.Out()),
        "opening a folder");
  if (type != MAPI_FOLDER) throw ClientError("the entry is not a folder");
  return ComPtr<IMAPIFolder>::Attach(static_cast<IMAPIFolder*>(static_cast<IUnknown*>(unk.Detach())));
}

ComPtr<IMAPIFolder> Client::OpenSpecialFolder(ULONG tag, const char* what) {
  std::string id = GetBinary(Store(), tag);
  if (id.empty()) throw ClientError(std::string("the store has no ") + what);
  return OpenFolderById(id);
}

ComPtr<IMAPIFolder> Client::OpenFolder(const std::string& path, std::string* entryId) {
  std::string id = GetBinary(Store(), PR_IPM_SUBTREE_ENTRYID);
  if (id.empty()) throw ClientError("the store has no top of its folder tree");
  ComPtr<IMAPIFolder> folder = OpenFolderById(id);
  std::string walked;
  for (const std::string& name : SplitPath(path)) {
    ComPtr<IMAPITable> table;
    Check(folder->GetHierarchyTable(0, table.Out()), "reading the folders of \"" + walked + "\"");
    TagArray cols{PR_ENTRYID, PR_DISPLAY_NAME};
    Rows rows;
    Check(HrQueryAllRows(table.get(), cols.get(), nullptr, nullptr, 0, rows.Out()), "reading the folders");
    std::string exact, loose;
    int looseCount = 0;
    for (ULONG i = 0; i < rows.Count(); ++i) {
      std::string shown = TextOf(rows[i].lpProps[1]);
      if (shown == name) exact = BinaryOf(rows[i].lpProps[0]);
      if (Lower(shown) == Lower(name)) {
        loose = BinaryOf(rows[i].lpProps[0]);
        ++looseCount;
      }
    }
    walked += (walked.empty() ? "" : "/") + name;
    if (exact.empty() && looseCount == 1) exact = loose;
    if (exact.empty()) throw ClientError("there is no folder \"" + walked + "\"");
    folder = OpenFolderById(exact);
    id = exact;
  }
  if (entryId) *entryId = id;
  return folder;
}

std::string Client::FolderName(const std::string& entryId) {
  try {
    ComPtr<IMAPIFolder> f = OpenFolderById(entryId);
    return "\"" + GetText(f.get(), PR_DISPLAY_NAME) + "\"";
  } catch (const ClientError&) {
    return "a folder " + ToHex(entryId).substr(0, 16) + "...";
  }
}

void Client::Folders() {
  std::string id = GetBinary(Store(), PR_IPM_SUBTREE_ENTRYID);
  if (id.empty()) throw ClientError("the store has no top of its folder tree");
  ComPtr<IMAPIFolder> root = OpenFolderById(id);
  ComPtr<IMAPITable> table;
  Check(root->GetHierarchyTable(CONVENIENT_DEPTH, table.Out()), "reading the folder tree");
  TagArray cols{PR_DISPLAY_NAME, PR_CONTAINER_CLASS, PR_CONTENT_COUNT, PR_CONTENT_UNREAD, PR_DEPTH};
  Rows rows;
  Check(HrQueryAllRows(table.get(), cols.get(), nullptr, nullptr, 0, rows.Out()), "reading the folder tree");
  for (ULONG i = 0; i < rows.Count(); ++i) {
    const SPropValue* p = rows[i].lpProps;
    LONG depth = std::max<LONG>(1, LongOf(p[4]));
    std::string line = std::string(static_cast<size_t>(depth - 1) * 2, ' ') + TextOf(p[0]);
    std::string cls = TextOf(p[1]);
    if (!cls.empty()) line += "  [" + cls + "]";
    line += "  " + std::to_string(LongOf(p[2])) + " items, " + std::to_string(LongOf(p[3])) + " unread";
    out_.Line(line);
  }
}

void Client::MakeFolder(const Args& args) {
  Args a = args;
  std::optional<std::string> cls = TakeOption(a, "--class");
  NeedArgs(a, 1, 1, "mkdir FOLDER [--class IPF.Contact]");
  std::vector<std::string> parts = SplitPath(a[0]);
  if (parts.empty()) throw ClientError("mkdir: which folder?");
  std::string name = parts.back();
  parts.pop_back();
  std::string parentPath;
  for (const std::string& p : parts) parentPath += (parentPath.empty() ? "" : "/") + p;
  ComPtr<IMAPIFolder> parent = OpenFolder(parentPath);
  std::string ansi = Utf8ToAnsi(name);
  ComPtr<IMAPIFolder> folder;
  HRESULT hr = parent->CreateFolder(FOLDER_GENERIC, ansi.data(), nullptr, nullptr, 0, folder.Out());
  if (hr == MAPI_E_COLLISION) throw ClientError("a folder \"" + a[0] + "\" exists already");
  Check(hr, "creating the folder \"" + a[0] + "\"");
  if (cls) {
    PropValues v;
    v.AddString(PR_CONTAINER_CLASS, *cls);
    Check(folder->SetProps(v.Count(), v.Data(), nullptr), "setting the folder's class");
    Check(folder->SaveChanges(0), "saving the folder's class");
  }
  out_.Line("folder \"" + a[0] + "\" created");
}

void Client::RenameFolder(const Args& a) {
  NeedArgs(a, 2, 2, "rename FOLDER NEWNAME");
  ComPtr<IMAPIFolder> folder = OpenFolder(a[0]);
  PropValues v;
  v.AddString(PR_DISPLAY_NAME, a[1]);
  HRESULT hr = folder->SetProps(v.Count(), v.Data(), nullptr);
  if (hr == MAPI_E_COLLISION) throw ClientError("a folder \"" + a[1] + "\" exists already there");
  Check(hr, "renaming the folder \"" + a[0] + "\"");
  hr = folder->SaveChanges(0);
  if (hr == MAPI_E_COLLISION) throw ClientError("a folder \"" + a[1] + "\" exists already there");
  Check(hr, "renaming the folder \"" + a[0] + "\"");
  out_.Line("folder \"" + a[0] + "\" renamed to \"" + a[1] + "\"");
}

void Client::RemoveFolder(const Args& args) {
  Args a = args;
  bool recursive = TakeFlag(a, "-r");
  NeedArgs(a, 1, 1, "rmdir FOLDER [-r]");
  std::vector<std::string> parts = SplitPath(a[0]);
  if (parts.empty()) throw ClientError("the top of the folder tree cannot be removed");
  std::string id;
  ComPtr<IMAPIFolder> folder = OpenFolder(a[0], &id);
  if (!recursive) {
    ULONG items = 0, folders = 0;
    ComPtr<IMAPITable> t;
    Check(folder->GetContentsTable(0, t.Out()), "reading the folder");
    Check(t->GetRowCount(0, &items), "counting the folder's items");
    Check(folder->GetHierarchyTable(0, t.Out()), "reading the folder");
    Check(t->GetRowCount(0, &folders), "counting the folder's folders");
    if (items || folders)
      throw ClientError("the folder \"" + a[0] + "\" is not empty (" + std::to_string(items) + " items, " +
                        std::to_string(folders) + " folders): use rmdir -r");
  }
  std::string parentId = GetBinary(folder.get(), PR_PARENT_ENTRYID);
  folder.Reset();
  ComPtr<IMAPIFolder> parent = OpenFolderById(parentId);
  Check(parent->DeleteFolder(SizeOf(id), AsEntryId(id), 0, nullptr, recursive ? DEL_FOLDERS | DEL_MESSAGES : 0),
        "removing the folder \"" + a[0] + "\"");
  out_.Line("folder \"" + a[0] + "\" removed");
}

// ---- items -----------------------------------------------------------------------------------

Client::Item Client::FindItem(IMAPIFolder* folder, const std::string& path, const std::string& ref) {
  if (ref.rfind("id:", 0) == 0) {
    Item item;
    if (!FromHex(ref.substr(3), item.entryId) || item.entryId.empty())
      throw ClientError("\"" + ref + "\" is not id: followed by hexadecimal digits");
    return item;
  }
  ComPtr<IMAPITable> table;
  Check(folder->GetContentsTable(0, table.Out()), "reading the folder \"" + path + "\"");
  TagArray cols{PR_ENTRYID, PR_SUBJECT};
  Rows rows;
  Check(HrQueryAllRows(table.get(), cols.get(), nullptr, nullptr, 0, rows.Out()), "reading the folder");
  if (AllDigits(ref)) {
    size_t n = ref.size() > 9 ? 0 : std::stoul(ref);
    if (n < 1 || n > rows.Count())
      throw ClientError("the folder \"" + path + "\" has no item " + ref + " (it has " + std::to_string(rows.Count()) + ")");
    return {BinaryOf(rows[static_cast<ULONG>(n - 1)].lpProps[0]), TextOf(rows[static_cast<ULONG>(n - 1)].lpProps[1])};
  }
  std::vector<Item> found;
  for (ULONG i = 0; i < rows.Count(); ++i)
    if (TextOf(rows[i].lpProps[1]) == ref) found.push_back({BinaryOf(rows[i].lpProps[0]), ref});
  if (found.empty()) throw ClientError("the folder \"" + path + "\" has no item \"" + ref + "\"");
  if (found.size() > 1)
    throw ClientError(std::to_string(found.size()) + " items of \"" + path + "\" are called \"" + ref +
                      "\": name one by the number that ls shows");
  return found[0];
}

ComPtr<IMessage> Client::OpenItem(IMAPIFolder* folder, const Item& item) {
  ComPtr<IUnknown> unk;
  ULONG type = 0;
  Check(folder->OpenEntry(SizeOf(item.entryId), AsEntryId(item.entryId), nullptr, MAPI_MODIFY, &type, unk.Out()),
        "opening the item");
  if (type != MAPI_MESSAGE) throw ClientError("the entry is not an item");
  return ComPtr<IMessage>::Attach(static_cast<IMessage*>(static_cast<IUnknown*>(unk.Detach())));
}

void Client::List(const Args& a) {
  NeedArgs(a, 1, 1, "ls FOLDER");
  ComPtr<IMAPIFolder> folder = OpenFolder(a[0]);
  // Opening the contents table is what a click on the folder does.
  ComPtr<IMAPITable> table;
  Check(folder->GetContentsTable(0, table.Out()), "opening the contents of \"" + a[0] + "\"");
  TagArray cols{PR_SUBJECT, PR_MESSAGE_FLAGS, PR_MESSAGE_CLASS, PR_SENDER_NAME};
  Check(table->SetColumns(cols.get(), 0), "choosing the columns");
  ULONG total = 0;
  Check(table->GetRowCount(0, &total), "counting the items");
  ULONG n = 0;
  for (;;) {
    Rows rows;
    Check(table->QueryRows(static_cast<LONG>(kRowBatch), 0, rows.Out()), "reading the items");
    if (rows.Count() == 0) break;
    for (ULONG i = 0; i < rows.Count(); ++i) {
      const SPropValue* p = rows[i].lpProps;
      LONG flags = LongOf(p[1]);
      std::string line = std::to_string(++n) + "  " + ((flags & MSGFLAG_READ) ? "read  " : "unread") + "  " +
                         TextOf(p[2]) + "  \"" + TextOf(p[0]) + "\"";
      if (flags & MSGFLAG_SUBMIT) line += "  (submitted)";
      std::string from = TextOf(p[3]);
      if (!from.empty()) line += "  from " + from;
      out_.Line(line);
    }
    if (total >= kProgressFrom) out_.Progress("read " + std::to_string(n) + " of " + std::to_string(total) + " items");
  }
  if (n == 0) out_.Line("(no items)");
}

void Client::Show(const Args& a) {
  NeedArgs(a, 1, 2, "show FOLDER [ITEM]");
  ComPtr<IMAPIFolder> folder = OpenFolder(a[0]);
  ComPtr<IMessage> msg;
  IMAPIProp* obj = folder.get();
  if (a.size() == 2) {
    msg = OpenItem(folder.get(), FindItem(folder.get(), a[0], a[1]));
    obj = msg.get();
  }
  MapiMem<SPropTagArray> tags;
  Check(obj->GetPropList(0, tags.Out()), "listing the properties");
  ULONG count = 0;
  MapiMem<SPropValue> values;
  HRESULT hr = obj->GetProps(tags.get(), 0, &count, values.Out());
  Check(hr, "reading the properties");
  std::vector<const SPropValue*> sorted;
  for (ULONG i = 0; i < count; ++i) sorted.push_back(&values.get()[i]);
  std::sort(sorted.begin(), sorted.end(),
            [](const SPropValue* x, const SPropValue* y) { return PROP_ID(x->ulPropTag) < PROP_ID(y->ulPropTag); });
  for (const SPropValue* v : sorted) {
    // MAPI's secure range holds secrets; their values are never shown.
    if (PROP_ID(v->ulPropTag) >= PROP_ID_SECURE_MIN && PROP_ID(v->ulPropTag) <= PROP_ID_SECURE_MAX) {
      out_.Line(PropTagName(v->ulPropTag) + " = (hidden)");
      continue;
    }
    out_.Line(PropTagName(v->ulPropTag) + " = " + FormatPropValue(*v));
  }
  if (!msg) return;
  ComPtr<IMAPITable> table;
  Check(msg->GetRecipientTable(0, table.Out()), "reading the recipients");
  TagArray rcols{PR_RECIPIENT_TYPE, PR_DISPLAY_NAME, PR_EMAIL_ADDRESS};
  Rows rows;
  Check(HrQueryAllRows(table.get(), rcols.get(), nullptr, nullptr, 0, rows.Out()), "reading the recipients");
  for (ULONG i = 0; i < rows.Count(); ++i) {
    LONG type = LongOf(rows[i].lpProps[0]);
    const char* kind = type == MAPI_CC ? "cc" : type == MAPI_BCC ? "bcc" : "to";
    out_.Line(std::string("recipient ") + kind + ": " + TextOf(rows[i].lpProps[1]) + " <" + TextOf(rows[i].lpProps[2]) +
              ">");
  }
  Check(msg->GetAttachmentTable(0, table.Out()), "reading the attachments");
  TagArray acols{PR_ATTACH_NUM, PR_ATTACH_LONG_FILENAME, PR_ATTACH_MIME_TAG, PR_ATTACH_SIZE};
  Rows arows;
  Check(HrQueryAllRows(table.get(), acols.get(), nullptr, nullptr, 0, arows.Out()), "reading the attachments");
  for (ULONG i = 0; i < arows.Count(); ++i)
    out_.Line("attachment " + std::to_string(LongOf(arows[i].lpProps[0])) + ": \"" + TextOf(arows[i].lpProps[1]) +
              "\" " + TextOf(arows[i].lpProps[2]) + ", " + std::to_string(LongOf(arows[i].lpProps[3])) + " bytes");
}

void Client::Put(const Args& a) {
  NeedArgs(a, 2, 2, "put FOLDER FILE.eml");
  std::ifstream in(a[1], std::ios::binary);
  if (!in) throw ClientError("cannot read " + a[1]);
  std::ostringstream text;
  text << in.rdbuf();
  ComPtr<IMAPIFolder> folder = OpenFolder(a[0]);
  ComPtr<IMessage> msg;
  Check(folder->CreateMessage(nullptr, 0, msg.Out()), "creating a message in \"" + a[0] + "\"");
  ComPtr<IAddrBook> ab;
  if (session_) session_->OpenAddressBook(0, nullptr, 0, ab.Out());
  ImportedMessage imported = ImportMessage(msg.get(), ab.get(), text.str());
  // Filed as received: read state is the person's to change.
  Check(msg->SaveChanges(0), "saving the message");
  out_.Line("put \"" + imported.subject + "\" into \"" + a[0] + "\" (" + std::to_string(imported.recipients) +
            " recipients, " + std::to_string(imported.attachments) + " attachments)");
}

const ItemFields& Client::Fields() {
  if (!fields_) fields_ = std::make_unique<ItemFields>(ItemFields::LoadInstalled());
  return *fields_;
}

void Client::ParseItemValues(IMAPIProp* obj, const Args& words, size_t from, PropValues& values) {
  for (size_t i = from; i < words.size(); ++i) {
    std::string name, text;
    if (!SplitAssignment(words[i], name, text)) throw ClientError("\"" + words[i] + "\" is not FIELD=VALUE");
    std::optional<ULONG> tag;
    std::optional<std::string> error;
    if (name.rfind("PR_", 0) != 0 && !ParsePropTag(name)) {
      const ItemField* field = Fields().Find(name);
      if (!field) throw ClientError("\"" + name + "\" is no field of fields.ini, PR_ name or property tag");
      tag = Fields().Resolve(obj, *field);
      error = ItemFields::AddValue(values, *tag, *field, text);
    } else {
      tag = ParsePropTag(name);
      if (!tag) throw ClientError("\"" + name + "\" is no field of fields.ini, PR_ name or property tag");
      error = values.Add(*tag, text);
    }
    if (error) throw ClientError(name + ": " + *error);
  }
}

void Client::New(const Args& a) {
  static const std::map<std::string, const char*> classes = {
      {"contact", "IPM.Contact"}, {"appointment", "IPM.Appointment"}, {"task", "IPM.Task"},
      {"note", "IPM.StickyNote"}, {"journal", "IPM.Activity"},
  };
  if (a.size() < 2) throw ClientError("usage: new contact|appointment|task|note|journal FOLDER FIELD=VALUE...");
  auto kind = classes.find(Lower(a[0]));
  if (kind == classes.end()) throw ClientError("\"" + a[0] + "\" is not contact, appointment, task, note or journal");
  ComPtr<IMAPIFolder> folder = OpenFolder(a[1]);
  ComPtr<IMessage> msg;
  Check(folder->CreateMessage(nullptr, 0, msg.Out()), "creating an item in \"" + a[1] + "\"");
  PropValues values;
  values.AddString(PR_MESSAGE_CLASS, kind->second);
  if (kind->first == "appointment") {
    // As a mail client does: the meeting requests and updates sent for it name it by this ID.
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const std::string id = NewGlobalObjectId(now);
    for (const char* name : {"GlobalObjectId", "CleanGlobalObjectId"})
      if (const ItemField* field = Fields().Find(name)) values.AddBinary(Fields().Resolve(msg.get(), *field), id);
  }
  ParseItemValues(msg.get(), a, 2, values);
  Check(msg->SetProps(values.Count(), values.Data(), nullptr), "writing the item's fields");
  // A contact without a subject is listed by its name, as mail clients file it.
  if (kind->first == "contact" && GetText(msg.get(), PR_SUBJECT).empty()) {
    std::string name = GetText(msg.get(), PR_DISPLAY_NAME);
    if (!name.empty()) {
      PropValues subject;
      subject.AddString(PR_SUBJECT_W, name);
      Check(msg->SetProps(subject.Count(), subject.Data(), nullptr), "writing the contact's subject");
    }
  }
  Check(msg->SaveChanges(0), "saving the item");
  out_.Line("new " + kind->first + " \"" + GetText(msg.get(), PR_SUBJECT) + "\" in \"" + a[1] + "\"");
}

void Client::Set(const Args& a) {
  if (a.size() < 3) throw ClientError("usage: set FOLDER ITEM FIELD=VALUE...");
  ComPtr<IMAPIFolder> folder = OpenFolder(a[0]);
  Item item = FindItem(folder.get(), a[0], a[1]);
  ComPtr<IMessage> msg = OpenItem(folder.get(), item);
  PropValues values;
  ParseItemValues(msg.get(), a, 2, values);
  Check(msg->SetProps(values.Count(), values.Data(), nullptr), "writing the item's fields");
  Check(msg->SaveChanges(0), "saving the item");
  out_.Line("set " + std::to_string(values.Count()) + " values of \"" + GetText(msg.get(), PR_SUBJECT) + "\"");
}

void Client::MarkRead(const Args& args) {
  Args a = args;
  bool unread = TakeFlag(a, "--unread");
  NeedArgs(a, 2, 2, "mark-read FOLDER ITEM|* [--unread]");
  ComPtr<IMAPIFolder> folder = OpenFolder(a[0]);
  ULONG flags = unread ? CLEAR_READ_FLAG : 0;
  if (a[1] == "*") {
    Check(folder->SetReadFlags(nullptr, 0, nullptr, flags), "marking the items");
    out_.Line("every item of \"" + a[0] + "\" marked " + (unread ? "unread" : "read"));
    return;
  }
  Item item = FindItem(folder.get(), a[0], a[1]);
  ComPtr<IMessage> msg = OpenItem(folder.get(), item);
  Check(msg->SetReadFlag(flags), "marking the item");
  out_.Line("\"" + GetText(msg.get(), PR_SUBJECT) + "\" marked " + (unread ? "unread" : "read"));
}

void Client::Remove(const Args& a) {
  NeedArgs(a, 2, 2, "rm FOLDER ITEM");
  ComPtr<IMAPIFolder> folder = OpenFolder(a[0]);
  Item item = FindItem(folder.get(), a[0], a[1]);
  SBinary bin{SizeOf(item.entryId), reinterpret_cast<LPBYTE>(item.entryId.data())};
  ENTRYLIST list{1, &bin};
  Check(folder->DeleteMessages(&list, 0, nullptr, 0), "removing the item");
  out_.Line("removed \"" + item.subject + "\" from \"" + a[0] + "\"");
}

void Client::CopyOrMove(const Args& a, bool move) {
  NeedArgs(a, 2, 3, move ? "move FOLDER ITEM TOFOLDER | move FOLDER TOFOLDER" : "copy FOLDER ITEM TOFOLDER | copy FOLDER TOFOLDER");
  if (a.size() == 2) {
    std::string id;
    ComPtr<IMAPIFolder> folder = OpenFolder(a[0], &id);
    if (SplitPath(a[0]).empty()) throw ClientError(std::string("the top of the folder tree cannot be ") + (move ? "moved" : "copied"));
    ComPtr<IMAPIFolder> dest = OpenFolder(a[1]);
    std::string parentId = GetBinary(folder.get(), PR_PARENT_ENTRYID);
    folder.Reset();
    ComPtr<IMAPIFolder> parent = OpenFolderById(parentId);
    HRESULT hr = parent->CopyFolder(SizeOf(id), AsEntryId(id), nullptr, dest.get(), nullptr, 0, nullptr,
                                    COPY_SUBFOLDERS | (move ? FOLDER_MOVE : 0));
    if (hr == MAPI_E_FOLDER_CYCLE) throw ClientError("a folder cannot go into itself");
    if (hr == MAPI_E_COLLISION) throw ClientError("\"" + a[1] + "\" has a folder of that name already");
    Check(hr, std::string(move ? "moving" : "copying") + " the folder \"" + a[0] + "\"");
    out_.Line(std::string("folder \"") + a[0] + "\" " + (move ? "moved" : "copied") + " to \"" + a[1] + "\"");
    return;
  }
  ComPtr<IMAPIFolder> folder = OpenFolder(a[0]);
  Item item = FindItem(folder.get(), a[0], a[1]);
  ComPtr<IMAPIFolder> dest = OpenFolder(a[2]);
  SBinary bin{SizeOf(item.entryId), reinterpret_cast<LPBYTE>(item.entryId.data())};
  ENTRYLIST list{1, &bin};
  Check(folder->CopyMessages(&list, nullptr, dest.get(), 0, nullptr, move ? MESSAGE_MOVE : 0),
        std::string(move ? "moving" : "copying") + " the item");
  out_.Line(std::string(move ? "moved" : "copied") + " \"" + item.subject + "\" to \"" + a[2] + "\"");
}

// ---- sending ---------------------------------------------------------------------------------

void Client::Submit(const Args& a) {
  NeedArgs(a, 2, 2, "submit FOLDER ITEM");
  std::string folderId;
  ComPtr<IMAPIFolder> folder = OpenFolder(a[0], &folderId);
  Item item = FindItem(folder.get(), a[0], a[1]);
  ComPtr<IMAPIFolder> outbox = OpenSpecialFolder(PR_IPM_OUTBOX_ENTRYID, "Outbox");
  ComPtr<IMAPIFolder> sent = OpenSpecialFolder(PR_IPM_SENTMAIL_ENTRYID, "Sent Items");
  std::string outboxId = GetBinary(outbox.get(), PR_ENTRYID);
  ULONG same = 0;
  Store()->CompareEntryIDs(SizeOf(folderId), AsEntryId(folderId), SizeOf(outboxId), AsEntryId(outboxId), 0, &same);

  ComPtr<IMessage> source = OpenItem(folder.get(), item);
  ComPtr<IMessage> msg;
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
  msg.Reset();
  source.Reset();
  if (!same) {
    SBinary bin{SizeOf(item.entryId), reinterpret_cast<LPBYTE>(item.entryId.data())};
    ENTRYLIST list{1, &bin};
    Check(folder->DeleteMessages(&list, 0, nullptr, 0), "taking the draft out of \"" + a[0] + "\"");
  }
  out_.Line("submitted \"" + item.subject + "\"");
  Spool({});
}

void Client::Spool(const Args& a) {
  NeedArgs(a, 0, 0, "spool");
  Store();
  if (!spooler_) spooler_ = std::make_unique<Spooler>(session_.get(), storeEntryId_);
  int sent = spooler_->Pass(5000, [this](const std::string& line) { out_.Line(line); });
  if (sent == 0) out_.Line("the outgoing queue is empty");
}

void Client::WaitIdleCommand(const Args& a) {
  NeedArgs(a, 0, 1, "wait-idle [SECONDS]");
  unsigned timeout = a.empty() ? 600 : Seconds(a[0]);
  std::string storeId = StoreIdOf(Store());
  WaitIdle(
      storeId, timeout,
      [this](const QueueState& s) {
        out_.Progress("queue: " + std::to_string(s.queued) + " commands waiting" + (s.output ? ", output waiting" : ""));
      },
      interrupted_);
  out_.Line("idle");
}

// ---- notifications and trace -----------------------------------------------------------------

LONG Client::OnNotification(LPVOID self, ULONG count, LPNOTIFICATION notifications) {
  auto* client = static_cast<Client*>(self);
  for (ULONG i = 0; i < count; ++i) client->Notified(notifications[i]);
  return 0;
}

void Client::Notified(const NOTIFICATION& n) {
  std::string line = "notification: ";
  if (n.ulEventType == fnevNewMail) {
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
      if (SUCCEEDED(store_->OpenEntry(SizeOf(self), AsEntryId(self), nullptr, 0, &type, object.Out())) && object) {
        auto* prop = static_cast<IMAPIProp*>(static_cast<IUnknown*>(object.get()));
        std::string name = GetText(prop, type == MAPI_MESSAGE ? PR_SUBJECT : PR_DISPLAY_NAME);
        if (!name.empty()) line += " \"" + name + "\"";
      }
    }
    line += std::string(" ") + EventName(n.ulEventType);
    bool relocated = n.ulEventType == fnevObjectMoved || n.ulEventType == fnevObjectCopied;
    if (relocated && !oldParent.empty()) line += " from " + FolderName(oldParent);
    if (!parent.empty()) line += (relocated ? " to " : " in ") + FolderName(parent);
  }
  out_.Line(line);
  {
    std::lock_guard hold(watchLock_);
    ++notified_;
  }
  watchSignal_.notify_all();
}

void Client::StopWatch() {
  if (!sink_) return;
  if (store_) store_->Unadvise(connection_);
  sink_.Reset();
  connection_ = 0;
}

bool Client::Sleep(unsigned ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    if (interrupted_()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

void Client::Watch(const Args& a) {
  if (!a.empty() && Lower(a[0]) == "stop") {
    NeedArgs(a, 1, 1, "watch stop");
    StopWatch();
    out_.Line("watch stopped");
    return;
  }
  if (!a.empty() && Lower(a[0]) == "wait") {
    NeedArgs(a, 2, 3, "watch wait COUNT [SECONDS]");
    if (!sink_) throw ClientError("not watching: use \"watch\" first");
    unsigned want = Seconds(a[1]);
    unsigned timeout = a.size() > 2 ? Seconds(a[2]) : 10;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
    std::unique_lock hold(watchLock_);
    while (notified_ < want) {
      if (interrupted_()) throw ClientError("interrupted");
      if (watchSignal_.wait_until(hold, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(100))) ==
              std::cv_status::timeout &&
          std::chrono::steady_clock::now() >= until)
        throw ClientError(std::to_string(notified_) + " notifications arrived in " + std::to_string(timeout) + " s, not " +
                          std::to_string(want));
    }
    return;
  }
  NeedArgs(a, 0, 1, "watch [SECONDS] | watch wait COUNT [SECONDS] | watch stop");
  if (!sink_) {
    ComPtr<IMAPIAdviseSink> sink;
    Check(HrAllocAdviseSink(&Client::OnNotification, this, sink.Out()), "making the notification sink");
    Check(Store()->Advise(0, nullptr,
                          fnevNewMail | fnevObjectCreated | fnevObjectDeleted | fnevObjectModified | fnevObjectMoved |
                              fnevObjectCopied,
                          sink.get(), &connection_),
          "asking the store for notifications");
    sink_ = sink;
    std::lock_guard hold(watchLock_);
    notified_ = 0;
  }
  if (a.empty()) {
    out_.Line("watching the store's notifications");
    return;
  }
  out_.Line("watching the store's notifications for " + a[0] + " s");
  Sleep(Seconds(a[0]) * 1000);  // Ctrl-C ends the watch early, as a person means it to
  StopWatch();
}

void Client::Trace(const Args& a) {
  if (!a.empty() && Lower(a[0]) == "stop") {
    trace_.reset();
    out_.Line("trace stopped");
    return;
  }
  NeedArgs(a, 0, 1, "trace [SECONDS] | trace stop");
  if (!trace_) {
    std::string error;
    trace_ = CopyDataWindow::Create(
        "ServerTrace",
        [this](ULONG_PTR, std::string_view data) -> LRESULT {
          std::string text(data);
          while (!text.empty() && (text.back() == '\0' || text.back() == '\n' || text.back() == '\r')) text.pop_back();
          out_.Line("trace: " + AnsiToUtf8(text));
          return TRUE;
        },
        &error);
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
  if (!Sleep(Seconds(a[0]) * 1000)) throw ClientError("interrupted");
}

}  // namespace client
