// The mail client's side of client extensions: reads the extensions named in the registry,
// loads each library and calls its entry point once per context, installs the extension
// there, gathers the menu commands that extensions add to the viewer's menu, runs those
// commands, and asks the extensions for pages when a folder's properties are shown.
//
// Registry: under HKEY_LOCAL_MACHINE kExtensionsKey, one REG_SZ value per extension, named
// after it, "4.0;<library>;<entry point>" (further fields are allowed and ignored). The
// library is found as the platform finds plug-ins (FindPluginFile), so "libcorvalis.so",
// "CORVALIS.DLL" and a path all name it.
//
// The host holds the extension objects and the interfaces it asked them for, and releases
// them in the order the client does: first the interfaces of each context (commands, user
// events, property sheets), then the extension object of the context.
#pragma once

#include "platform/com/comptr.h"
#include "platform/outlook/exchext.h"

#include <memory>
#include <string>
#include <vector>

class SharedLibrary;

inline constexpr const char* kExtensionsKey = "Software\\Microsoft\\Exchange\\Client\\Extensions";

struct ExtensionEntry {
  std::string name;
  std::string library;
  std::string entryPoint;
};

// The registered extensions in value order; values that are no extension description are
// skipped.
std::vector<ExtensionEntry> ReadExtensionRegistry();
// Registers (or replaces) one extension.
bool RegisterExtension(const ExtensionEntry& entry);

class ExtensionHost {
 public:
  // The contexts the host offers every extension, in the order it installs them.
  static const std::vector<ULONG>& Contexts();

  ExtensionHost();
  ~ExtensionHost();
  ExtensionHost(const ExtensionHost&) = delete;
  ExtensionHost& operator=(const ExtensionHost&) = delete;

  // Loads every registered extension; the failures go to errors (one line each).
  int LoadRegistered(std::vector<std::string>* errors = nullptr);
  // Loads one extension into every context; false (with *error) when its library or entry
  // point is missing or no context kept it.
  bool Load(const ExtensionEntry& entry, std::string* error = nullptr);
  // Releases every extension, interfaces first (the client's order).
  void Unload();
  size_t LoadedCount() const;

  // What the client shows: its session and the store and object (folder) of the viewer.
  void SetSession(IMAPISession* session);
  void SetCurrent(IMsgStore* store, IMAPIProp* object);

  // The viewer's main menu; the client's own Tools menu holds EECMDID_ToolsOptions.
  HMENU MainMenu() const;
  struct Command {
    UINT id;
    std::string text;
  };
  // The commands that extensions added to the main menu, in menu order.
  std::vector<Command> ExtensionCommands() const;
  // Runs an extension command: the answer of the extension that owns it, S_FALSE when none does.
  HRESULT DoCommand(UINT id);
  // The status-bar (EECQHT_STATUS) or tooltip (EECQHT_TOOLTIP) text of a command; empty when
  // no extension gives one.
  std::string HelpText(UINT id, ULONG kind);

  struct PagesOutcome {
    int pages = 0;          // pages the extensions added
    INT_PTR result = -1;    // the sheet's result (IDOK, IDCANCEL); -1 when no sheet was shown
    std::vector<HRESULT> answers;  // GetPages' answer of each extension asked
  };
  // Shows the folder's property sheet with the extensions' pages (the client's own general
  // page is not modelled), through the UI host; each extension's pages are freed afterwards.
  PagesOutcome ShowFolderProperties(IMsgStore* store, IMAPIFolder* folder, const std::string& caption);

 private:
  struct Callback;
  struct Installed;
  Installed* FindCommandOwner(UINT id);

  std::vector<std::shared_ptr<SharedLibrary>> libraries_;
  std::vector<std::unique_ptr<Installed>> installed_;
  HMENU mainMenu_ = nullptr;
  HMENU searchMenu_ = nullptr;
  UINT nextCommand_ = EECMDID_FirstExtension;
  ComPtr<IMAPISession> session_;
  ComPtr<IMsgStore> store_;
  ComPtr<IMAPIProp> object_;
};
