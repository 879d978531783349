/*
 * Acts as the queue program's entry point: it parses the command line and then registers or
 * removes the program (a session-bus service file plus class, type-library and interface entries
 * in the registry), prints the version or usage, or runs the server. The server connects to the
 * bus, claims the bus name, registers a class factory that hands every client the one
 * CIMAPQueueApp, and wires that app to the message loop, the tray dialog and the bus stub through
 * handler callbacks. Those callbacks capture objects that live only inside RunDravixServer, so
 * they are set after those objects exist and are cleared, with the workers stopped, before the
 * objects go away. SIGTERM and SIGINT end the loop through a global pointer to it.
 */
#include "queue/app/DravixModule.h"

#include "imapclient/TlsDefaults.h"
#include "platform/com/classtable.h"
#include "platform/ui/terminal_text.h"
#include "platform/win/ascii.h"
#include "platform/win/folders.h"
#include "platform/win/privatefiles.h"
#include "platform/win/registry.h"
#include "queue/app/CDravixDlg.h"
#include "queue/app/CIMAPQueueApp.h"
#include "queue/app/MessageLoop.h"
#include "queue/app/QueueStub.h"
#include "queue/proxy/QueueBus.h"
#include "queue/worker/QueueWorker.h"
#include "settings/Settings.h"

#include <sdbus-c++/sdbus-c++.h>

#include <pwd.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// ---- registry entries ----

bool SetText(const std::string& key, const char* name, const std::string& value) {
  RegKey k;
  // Opens the key, or creates it when missing, under HKEY_CLASSES_ROOT; a null name writes the
  // key's default value.
  if (RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, k.Out(),
                      nullptr) != ERROR_SUCCESS)
    return false;
  // The size counts the terminating null, which REG_SZ data must include.
  return RegSetValueExA(k.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>(value.size() + 1)) == ERROR_SUCCESS;
}

// A key that is already gone counts as removed at either step, so unregistering twice still
// succeeds; any other status fails.
bool DeleteTree(const std::string& key) {
  LSTATUS s = RegDeleteTreeA(HKEY_CLASSES_ROOT, key.c_str());
  if (s == ERROR_SUCCESS || s == ERROR_FILE_NOT_FOUND) {
    s = RegDeleteKeyA(HKEY_CLASSES_ROOT, key.c_str());
    return s == ERROR_SUCCESS || s == ERROR_FILE_NOT_FOUND;
  }
  return false;
}

struct ClassScript {
  CLSID clsid;
  const char* progId;
  const char* versionedProgId;
  const char* description;
};

const ClassScript kClasses[] = {
    {CLSID_QueueApp, "Dravix.QueueApp", "Dravix.QueueApp.1", "QueueApp Class"},
    {CLSID_IMAPQueue, "Dravix.IMAPQueue", "Dravix.IMAPQueue.1", "IMAPQueue Class"},
};

struct InterfaceEntry {
  IID iid;
  const char* name;
};
const InterfaceEntry kInterfaces[] = {{IID_IQueueApp, "IQueueApp"}, {IID_IIMAPQueue, "IIMAPQueue"}};

// The automation marshaller's class: the interfaces travel by their type library.
constexpr const char* kAutomationProxyStub = "{00020424-0000-0000-C000-000000000046}";

std::string TypeLibVersionKey() { return "TypeLib\\" + GuidToString(LIBID_DravixLib) + "\\1.3"; }

std::string ServiceExecLine(const std::string& program) {
  // The bus splits Exec like a shell; quote the path so that spaces and quotes survive.
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') quoted += '\\';
    quoted += c;
  }
  // Example: /opt/my app/dravix becomes "/opt/my app/dravix" -Embedding, and a $ in the path
  // becomes \$ inside the quotes.
  return quoted + "\" -Embedding";
}

// Accepts - or / followed by the name in any ASCII case: -embedding and /Embedding match, but
// --Embedding does not, because the rest of the word is compared whole.
bool IsSwitch(std::string_view word, std::string_view name) {
  return word.size() > 1 && (word[0] == '-' || word[0] == '/') && AsciiEqualNoCase(word.substr(1), name);
}

}  // namespace

const char* const kDravixUsage =
    "usage: dravix [-RegServer | -UnregServer | --version | --help]\n"
    "  -RegServer     register the program for the session bus (it then starts it when a client\n"
    "                 first calls it) and its classes in the registry; -UnregServer removes both\n"
    "  --version      print the version\n"
    "Without a switch it serves its classes on the session bus; the bus starts it with -Embedding.\n";

// A registration switch counts only when it ends the line. The args are joined with single spaces,
// and each - or / in that text, even one inside a word, is tried as the start of the rest of the
// line. Example: {"-Embedding", "/regserver"} joins to "-Embedding /regserver"; at the '/' the
// rest is "regserver", so RegServer is returned, while {"/RegServer", "x"} leaves the rest
// "RegServer x" and falls through.
DravixStart ParseDravixCommandLine(const std::vector<std::string>& args) {
  std::string line;
  for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
  DravixStart start;
  for (size_t at = line.find_first_of("-/"); at != std::string::npos; at = line.find_first_of("-/", at + 1)) {
    std::string_view rest = std::string_view(line).substr(at + 1);
    if (AsciiEqualNoCase(rest, "UnregServer")) {
      start.command = DravixCommand::UnregServer;
      return start;
    }
    if (AsciiEqualNoCase(rest, "RegServer")) {
      start.command = DravixCommand::RegServer;
      return start;
    }
  }
  // The first of --version, --help or -h returns at once, even after an unknown word; otherwise
  // the first unrecognised word is kept, and it turns the result into Unknown after the loop.
  for (const auto& a : args) {
    if (IsSwitch(a, "Embedding") || IsSwitch(a, "Automation")) {
      start.startedByBus = true;
    } else if (a == "--version") {
      start.command = DravixCommand::Version;
      return start;
    } else if (a == "--help" || a == "-h") {
      start.command = DravixCommand::Help;
      return start;
    } else if (!IsSwitch(a, "RegServer") && !IsSwitch(a, "UnregServer") && start.unknown.empty()) {
      // A registration switch that is not the last thing on the line only goes with serving.
      start.unknown = a;
    }
  }
  if (!start.unknown.empty()) start.command = DravixCommand::Unknown;
  return start;
}

std::string DravixServicesFolder() {
  // An explicit folder in ARVOLIN_DBUS_SERVICES wins, then XDG_DATA_HOME; a variable that is set
  // but empty is passed over.
  if (const char* dir = std::getenv("ARVOLIN_DBUS_SERVICES"); dir && *dir) return dir;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data) return std::string(data) + "/dbus-1/services";
  // The bus daemon looks in the home that the user database names, not in $HOME: where they
  // differ (sudo, a shell with another HOME), a file under $HOME would never be found.
  std::string home;
  // The 16384-byte buffer holds the passwd entry's strings; when the lookup fails or gives no
  // home, HOME is used instead.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir && *found->pw_dir)
    home = found->pw_dir;
  else if (const char* env = std::getenv("HOME"))
    home = env;
  return home + "/.local/share/dbus-1/services";
}

std::string DravixServiceFile() { return DravixServicesFolder() + "/" + queuebus::kBusName + ".service"; }

// Every step runs even after an earlier one fails, since ok is only and-ed, so a partial
// registration writes as much as it can and then reports false. The service file comes first, then
// AppID, both ProgIDs of each class, each CLSID key with LocalServer32 set to the program path,
// type library 1.3 and the two interfaces.
bool RegisterDravix(const std::string& programPath) {
  const std::string service = "[D-BUS Service]\nName=" + std::string(queuebus::kBusName) +
                              "\nExec=" + ServiceExecLine(programPath) + "\n";
  bool ok = MakePrivateFolders(DravixServicesFolder()) && WritePrivateFile(DravixServiceFile(), service);

  const std::string appId = GuidToString(APPID_Dravix);
  ok &= SetText("AppID\\" + appId, nullptr, "Dravix");
  ok &= SetText("AppID\\Dravix.EXE", "AppID", appId);
  for (const auto& c : kClasses) {
    const std::string clsid = GuidToString(c.clsid);
    for (const char* progId : {c.versionedProgId, c.progId}) {
      ok &= SetText(progId, nullptr, c.description);
      ok &= SetText(std::string(progId) + "\\CLSID", nullptr, clsid);
    }
    const std::string key = "CLSID\\" + clsid;
    // Clears the subkeys an earlier registration left before the fresh values go in; its result
    // does not enter ok.
    DeleteTree(key);  // replaced whole
    ok &= SetText(key, nullptr, c.description);
    ok &= SetText(key + "\\ProgID", nullptr, c.versionedProgId);
    ok &= SetText(key + "\\VersionIndependentProgID", nullptr, c.progId);
    ok &= SetText(key, "AppID", appId);
    ok &= SetText(key + "\\LocalServer32", nullptr, programPath);
  }
  const std::string lib = TypeLibVersionKey();
  ok &= SetText(lib, nullptr, DravixLib_HelpString);
  ok &= SetText(lib + "\\0\\win32", nullptr, programPath);
  ok &= SetText(lib + "\\FLAGS", nullptr, "0");
  // HELPDIR is the folder that holds the program.
  ok &= SetText(lib + "\\HELPDIR", nullptr, fs::path(programPath).parent_path().string());
  for (const auto& i : kInterfaces) {
    const std::string key = "Interface\\" + GuidToString(i.iid);
    ok &= SetText(key, nullptr, i.name);
    ok &= SetText(key + "\\ProxyStubClsid", nullptr, kAutomationProxyStub);
    ok &= SetText(key + "\\ProxyStubClsid32", nullptr, kAutomationProxyStub);
    ok &= SetText(key + "\\TypeLib", nullptr, GuidToString(LIBID_DravixLib));
    ok &= SetText(key + "\\TypeLib", "Version", "1.3");
  }
  return ok;
}

bool UnregisterDravix() {
  bool ok = true;
  std::error_code ec;
  // fs::remove sets no error for a file that is absent, so only a file that exists but cannot be
  // removed makes the result false.
  fs::remove(DravixServiceFile(), ec);
  ok &= !ec;
  ok &= DeleteTree("AppID\\" + GuidToString(APPID_Dravix));
  ok &= DeleteTree("AppID\\Dravix.EXE");
  for (const auto& c : kClasses) {
    ok &= DeleteTree(c.versionedProgId);
    ok &= DeleteTree(c.progId);
    ok &= DeleteTree("CLSID\\" + GuidToString(c.clsid));
  }
  ok &= DeleteTree(TypeLibVersionKey());
  // The status is not counted, so a library key that still holds another version does not fail
  // unregistration.
  RegDeleteKeyA(HKEY_CLASSES_ROOT, ("TypeLib\\" + GuidToString(LIBID_DravixLib)).c_str());  // only when empty
  for (const auto& i : kInterfaces) ok &= DeleteTree("Interface\\" + GuidToString(i.iid));
  return ok;
}

namespace {

// The singleton class object: every creation answers the one QueueApp.
class QueueAppFactory : public ComObject<IClassFactory> {
 public:
  explicit QueueAppFactory(ComPtr<CIMAPQueueApp> app) : app_(std::move(app)) {}
  // Aggregation is refused, and every other request is answered by QueryInterface on the shared
  // app, so two clients that create QueueApp get the same object and its one set of stores.
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    return app_->QueryInterface(riid, ppv);
  }
  // Does nothing; the program's end is driven by Rel, the stub's last-client callback and the idle
  // check instead.
  HRESULT LockServer(BOOL) override { return S_OK; }

 private:
  ComPtr<CIMAPQueueApp> app_;
};

// The idle check's wait after a bus start; ARVOLIN_DRAVIX_IDLE_MS overrides it.
constexpr unsigned kIdleGraceMs = 30000;

// Set before the signal handlers are installed and cleared only after they are reset to the
// default, so OnQuitSignal never reaches a loop that is gone.
MessageLoop* gLoop = nullptr;
extern "C" void OnQuitSignal(int) {
  if (gLoop) gLoop->PostQuitFromSignal();
}

std::unique_ptr<sdbus::IConnection> ConnectToBus() {
  // Started by the bus: the bus that started us; else the session bus.
  if (const char* starter = std::getenv("DBUS_STARTER_ADDRESS"); starter && *starter)
    return sdbus::createSessionBusConnectionWithAddress(starter);
  return sdbus::createSessionBusConnection();
}

}  // namespace

// std::jthread joins when it goes out of scope, so every return below, the early failures
// included, waits for PrepareTls to finish.
int RunDravixServer(bool startedByBus) {
  // The first connection to a server would read the trust anchors while the server waits:
  // read while the bus and the first client's logon come in.
  std::jthread tls(PrepareTls);
  std::unique_ptr<sdbus::IConnection> bus;
  try {
    bus = ConnectToBus();
    // Claiming the name fails when another instance already serves it, and the process then ends
    // before any object exists.
    bus->requestName(queuebus::kBusName);
  } catch (const sdbus::Error&) {
    return 1;  // no bus, or another instance serves the name: end with nothing shown
  }

  ComPtr<CIMAPQueueApp> app = CIMAPQueueApp::Create();
  DWORD cookie = 0;
  ComPtr<QueueAppFactory> factory = MakeComObject<QueueAppFactory>(app);
  // REGCLS_MULTIPLEUSE lets the one factory answer every client; if registration fails, the
  // function returns 1 without starting the loop.
  if (FAILED(CoRegisterClassObject(CLSID_QueueApp, factory.get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie)))
    return 1;

  MessageLoop loop(bus.get());
  gLoop = &loop;
  std::signal(SIGTERM, OnQuitSignal);
  std::signal(SIGINT, OnQuitSignal);

  int exitCode = 0;
  {
    // The dialog and the stub live in this block, so they are destroyed only after the handlers
    // that capture them are cleared below.
    CDravixDlg dialog([&loop] { loop.PostQuit(0); });
    dialog.Create();
    app->SetQuitHandler([&loop] { loop.PostQuit(0); });
    app->SetShowHandler([&dialog](bool show) { dialog.ShowWindow(show ? SW_SHOW : SW_HIDE); });
    app->SetStatusCallback([&dialog](QueueWorker&) { dialog.UpdateTrayStatus(); });

    QueueStub stub(*bus, ComPtr<IQueueApp>(app.get()), &loop, [&loop, startedByBus, &app] {
      // Started by the bus, and the last client that reached QueueApp is gone before any
      // store was logged on: nothing keeps the program.
      if (startedByBus && !app->HasStores()) loop.PostQuit(0);
    });
    if (startedByBus) {
      // A client that only created QueueApp (and never called it) cannot be seen leaving:
      // with no store and no client after the grace period, nothing keeps the program either.
      unsigned graceMs = kIdleGraceMs;
      // std::atoi gives 0 for text that is not a number, so such a value schedules the check after
      // 0 ms.
      if (const char* v = std::getenv("ARVOLIN_DRAVIX_IDLE_MS"); v && *v) graceMs = static_cast<unsigned>(std::atoi(v));
      // The check runs once: if a client or a store exists by then, the program ends later only
      // through the stub callback or Rel.
      loop.PostDelayed(graceMs, [&loop, &stub, &app] {
        if (stub.Clients() == 0 && !app->HasStores()) loop.PostQuit(0);
      });
    }
    app->SetShutdownHandler([&stub] { stub.WithdrawQueues(); });
    app->SetLaterHandler([&loop](unsigned ms, std::function<void()> task) { loop.PostDelayed(ms, std::move(task)); });

    exitCode = loop.Run();

    // These two handlers are cleared first, so the final Shutdown below does not call into the
    // stub and nothing further is scheduled on the loop that has stopped.
    app->SetShutdownHandler({});
    app->SetLaterHandler({});
    app->Shutdown();  // no worker thread outlives the program (nor reports to the dialog)
    // Cleared only after Shutdown, because each worker holds its own copy of the status callback;
    // stopping the workers is what ends their reports to the dialog.
    app->SetStatusCallback({});
    app->SetShowHandler({});
    app->SetQuitHandler({});
    dialog.DestroyWindow();
  }
  std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGINT, SIG_DFL);
  gLoop = nullptr;
  CoRevokeClassObject(cookie);
  return exitCode;
}

int DravixMain(int argc, char** argv) {
  // argv[0] is skipped; with argc 0 the list is empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  DravixStart start = ParseDravixCommandLine(args);
  switch (start.command) {
    case DravixCommand::RegServer: {
      std::error_code ec;
      // /proc/self/exe names the running binary with symlinks resolved; when it cannot be read,
      // argv[0] is made absolute against the current folder.
      fs::path self = fs::read_symlink("/proc/self/exe", ec);
      const std::string program = ec ? fs::absolute(argv[0]).string() : self.string();
      if (!RegisterDravix(program)) {
        std::cerr << "dravix: the registration is incomplete: " << DravixServiceFile()
                  << " or the registry's class entries could not be written\n";
        return 1;
      }
      std::cout << "dravix registered: the session bus starts " << program << " as " << queuebus::kBusName << " ("
                << DravixServiceFile() << "); its classes are entered in the registry\n";
      return 0;
    }
    case DravixCommand::UnregServer:
      if (!UnregisterDravix()) {
        std::cerr << "dravix: not every registration could be removed\n";
        return 1;
      }
      std::cout << "dravix unregistered: " << DravixServiceFile() << " and its registry entries removed\n";
      return 0;
    case DravixCommand::Version:
      std::cout << "dravix " << kProductVersion << "\n";
      return 0;
    case DravixCommand::Help:
      std::cout << kDravixUsage;
      return 0;
    case DravixCommand::Unknown:
      // Exit code 2 sets a bad command line apart from registration failures, which return 1.
      std::cerr << "dravix: unknown option " << TerminalSafe(start.unknown) << "\n" << kDravixUsage;
      return 2;
    case DravixCommand::Serve: break;
  }
  return RunDravixServer(start.startedByBus);
}
