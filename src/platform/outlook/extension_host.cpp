/*
 * Loads client extensions listed in the registry, installs each one into every context, and
 * forwards menu commands, help text and folder property pages to them. ReadExtensionRegistry
 * yields entries. Load resolves each library and entry point, calls the entry point once per
 * context, and keeps one Installed record per accepted context, each with its own Callback.
 * Callbacks answer from the host's session, current store and object, and menus, so SetSession and
 * SetCurrent must run before extensions ask for these. Command ids come from one counter shared by
 * all extensions, and DoCommand and HelpText route an id to the record whose range holds it.
 */
#include "platform/outlook/extension_host.h"

#include "platform/mapi/mapicode.h"
#include "platform/win/error.h"
#include "platform/win/library.h"
#include "platform/win/registry.h"

#include <cstring>
#include <sstream>

// The client's callback for one context: what the extension may ask about the client's window,
// menu, session and current object.
struct ExtensionHost::Callback final : ComObject<IExchExtCallback> {
  // host_ is not owned; the callback relies on the host being alive whenever an extension calls
  // it.
  Callback(ExtensionHost* host, ULONG context, HMENU menu) : host_(host), context_(context), menu_(menu) {}

  HRESULT GetVersion(ULONG* version, ULONG) override {
    if (!version) return E_INVALIDARG;
    *version = 0x0B000000;  // major version 11 in the high byte
    return S_OK;
  }
  HRESULT GetWindow(HWND* hwnd) override {
    if (!hwnd) return E_INVALIDARG;
    *hwnd = nullptr;
    return S_OK;
  }
  // Only viewer and search-viewer callbacks have a menu; the others get null and E_FAIL.
  HRESULT GetMenu(HMENU* menu) override {
    if (!menu) return E_INVALIDARG;
    *menu = menu_;
    return menu_ ? S_OK : E_FAIL;
  }
  HRESULT GetToolbar(ULONG, HWND* hwnd) override {
    if (hwnd) *hwnd = nullptr;
    return E_FAIL;
  }
  // The address book is never provided. The session is AddRef'd because the caller receives a
  // reference it must release; with no session set the call fails.
  HRESULT GetSession(LPMAPISESSION* session, LPADRBOOK* addressBook) override {
    if (addressBook) *addressBook = nullptr;
    if (!session) return E_INVALIDARG;
    *session = host_->session_.get();
    if (!*session) return E_FAIL;
    (*session)->AddRef();
    return S_OK;
  }
  // Succeeds when either the store or the object is set. It fills each out-pointer that was asked
  // for and has a value; the others stay null.
  HRESULT GetObject(LPMDB* store, LPMAPIPROP* object) override {
    if (store) *store = nullptr;
    if (object) *object = nullptr;
    if (!host_->store_ && !host_->object_) return E_FAIL;
    if (store && host_->store_) {
      *store = host_->store_.get();
      (*store)->AddRef();
    }
    if (object && host_->object_) {
      *object = host_->object_.get();
      (*object)->AddRef();
    }
    return S_OK;
  }
  // Reports an empty selection, in line with GetSelectionItem finding nothing.
  HRESULT GetSelectionCount(ULONG* count) override {
    if (count) *count = 0;
    return S_OK;
  }
  HRESULT GetSelectionItem(ULONG, ULONG*, LPENTRYID*, ULONG*, LPTSTR, ULONG, ULONG*, ULONG) override {
    return MAPI_E_NOT_FOUND;
  }
  // Both bounds get the single position FindMenuOfCommand reports. A context without a menu, or a
  // command not found, fails.
  HRESULT GetMenuPos(ULONG cmdid, HMENU* menu, ULONG* posMin, ULONG* posMax, ULONG) override {
    if (!menu) return E_INVALIDARG;
    int position = 0;
    *menu = menu_ ? FindMenuOfCommand(menu_, cmdid, &position) : nullptr;
    if (!*menu) return E_FAIL;
    if (posMin) *posMin = static_cast<ULONG>(position);
    if (posMax) *posMax = static_cast<ULONG>(position);
    return S_OK;
  }
  HRESULT GetSharedExtsDir(LPTSTR dir, ULONG cch, ULONG) override {
    if (dir && cch) dir[0] = '\0';
    return E_FAIL;
  }
  HRESULT GetRecipients(LPADRLIST* list) override {
    if (list) *list = nullptr;
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT SetRecipients(LPADRLIST) override { return MAPI_E_NO_SUPPORT; }
  HRESULT GetNewMessageSite(ULONG, LPMAPIFOLDER, LPUNKNOWN, LPUNKNOWN*, LPUNKNOWN*, ULONG) override {
    return MAPI_E_NO_SUPPORT;
  }
  // Accepts the registration without keeping the window.
  HRESULT RegisterModeless(LPUNKNOWN, HWND) override { return S_OK; }
  // Behaves as if the user cancelled the folder picker.
  HRESULT ChooseFolder(LPMAPIFOLDER* folder) override {
    if (folder) *folder = nullptr;
    return MAPI_E_USER_CANCEL;
  }

  ExtensionHost* host_;
  ULONG context_;
  HMENU menu_;
};

// One extension installed in one context, with the interfaces the client asked it for.
struct ExtensionHost::Installed {
  std::string name;
  ULONG context = 0;
  ComPtr<Callback> callback;
  ComPtr<IExchExt> extension;
  ComPtr<IExchExtCommands> commands;
  ComPtr<IExchExtUserEvents> userEvents;
  ComPtr<IExchExtPropertySheets> propertySheets;
  // firstCommand and endCommand form a half-open range; equal values mean the extension took no
  // ids.
  UINT firstCommand = 0;
  UINT endCommand = 0;  // one past the last id the extension took

  // Drops the extension's interfaces but keeps the callback, which goes when the record is
  // destroyed.
  void Release() {
    commands.Reset();
    userEvents.Reset();
    propertySheets.Reset();
    extension.Reset();
  }
};

namespace {

// getline keeps empty middle fields, but a trailing ';' adds no empty field: "4.0;a.dll;Entry"
// gives three fields.
std::vector<std::string> SplitFields(const std::string& text) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(text);
  while (std::getline(in, field, ';')) fields.push_back(field);
  return fields;
}

}  // namespace

std::vector<ExtensionEntry> ReadExtensionRegistry() {
  std::vector<ExtensionEntry> entries;
  HKEY key = nullptr;
  // A missing key gives an empty list rather than an error.
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kExtensionsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return entries;
  for (DWORD index = 0;; ++index) {
    char name[256];
    DWORD nameLength = sizeof name;
    BYTE data[2048];
    // One byte is held back so that data[dataLength] can be set to zero even when the stored value
    // has no terminator.
    DWORD dataLength = sizeof data - 1;
    DWORD type = 0;
    LSTATUS status = RegEnumValueA(key, index, name, &nameLength, nullptr, &type, data, &dataLength);
    // A name or value too long for the buffers is skipped, and the next index is tried.
    if (status == ERROR_MORE_DATA) continue;
    if (status != ERROR_SUCCESS) break;
    if (type != REG_SZ) continue;
    data[dataLength] = 0;
    auto fields = SplitFields(reinterpret_cast<const char*>(data));
    // Fields are version, library and entry point. The first is not checked; the other two must be
    // present and non-empty.
    if (fields.size() < 3 || fields[1].empty() || fields[2].empty()) continue;
    // On success, nameLength holds the name's length without its terminator.
    entries.push_back({std::string(name, nameLength), fields[1], fields[2]});
  }
  RegCloseKey(key);
  return entries;
}

bool RegisterExtension(const ExtensionEntry& entry) {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kExtensionsKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return false;
  // Writes the three-field layout that ReadExtensionRegistry parses. The size counts the
  // terminating NUL that REG_SZ data carries.
  std::string value = "4.0;" + entry.library + ";" + entry.entryPoint;
  LSTATUS status = RegSetValueExA(key, entry.name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                  static_cast<DWORD>(value.size() + 1));
  RegCloseKey(key);
  return status == ERROR_SUCCESS;
}

// Load installs in this order, so the viewer context takes its command ids before the search
// viewer does.
const std::vector<ULONG>& ExtensionHost::Contexts() {
  static const std::vector<ULONG> contexts = {
      EECONTEXT_SESSION,          EECONTEXT_VIEWER,           EECONTEXT_REMOTEVIEWER,
      EECONTEXT_SEARCHVIEWER,     EECONTEXT_ADDRBOOK,         EECONTEXT_SENDNOTEMESSAGE,
      EECONTEXT_READNOTEMESSAGE,  EECONTEXT_SENDPOSTMESSAGE,  EECONTEXT_READPOSTMESSAGE,
      EECONTEXT_READREPORTMESSAGE, EECONTEXT_SENDRESENDMESSAGE, EECONTEXT_PROPERTYSHEETS,
      EECONTEXT_ADVANCEDCRITERIA, EECONTEXT_TASK};
  return contexts;
}

// Builds the menus that extensions may extend: a main menu with File and Tools, and the search
// window's own Tools. Both hold EECMDID_ToolsOptions, so GetMenuPos can find it in either.
ExtensionHost::ExtensionHost() {
  mainMenu_ = CreateMenu();
  HMENU file = CreatePopupMenu();
  AppendMenuA(file, MF_STRING, 57665, "Exit");
  AppendMenuA(mainMenu_, MF_POPUP, reinterpret_cast<UINT_PTR>(file), "File");
  HMENU tools = CreatePopupMenu();
  AppendMenuA(tools, MF_STRING, EECMDID_ToolsOptions, "Options...");
  AppendMenuA(mainMenu_, MF_POPUP, reinterpret_cast<UINT_PTR>(tools), "Tools");
  // The search window has a menu of its own, with its own Tools menu.
  searchMenu_ = CreateMenu();
  HMENU searchTools = CreatePopupMenu();
  AppendMenuA(searchTools, MF_STRING, EECMDID_ToolsOptions, "Options...");
  AppendMenuA(searchMenu_, MF_POPUP, reinterpret_cast<UINT_PTR>(searchTools), "Tools");
}

// Unload releases the extension interfaces first, while the menus they may have added to still
// exist.
ExtensionHost::~ExtensionHost() {
  Unload();
  DestroyMenu(mainMenu_);
  DestroyMenu(searchMenu_);
}

// A failing entry does not stop the rest; its reason is collected as "name: reason" when errors is
// given.
int ExtensionHost::LoadRegistered(std::vector<std::string>* errors) {
  int loaded = 0;
  for (const ExtensionEntry& entry : ReadExtensionRegistry()) {
    std::string error;
    if (Load(entry, &error))
      ++loaded;
    else if (errors)
      errors->push_back(entry.name + ": " + error);
  }
  return loaded;
}

bool ExtensionHost::Load(const ExtensionEntry& entry, std::string* error) {
  auto fail = [error](std::string text) {
    if (error) *error = std::move(text);
    return false;
  };
  // An empty result from FindPluginFile means no file was found for the name.
  std::string file = FindPluginFile(entry.library);
  if (file.empty()) return fail("library " + entry.library + " not found");
  std::string loadError;
  auto library = SharedLibrary::Load(file, &loadError);
  if (!library) return fail(loadError);
  auto* entryPoint = library->Function<LPEXCHEXT()>(entry.entryPoint.c_str());
  if (!entryPoint) return fail("entry point " + entry.entryPoint + " not found in " + file);
  // The library stays in libraries_ from here on, even when no context keeps the extension.
  libraries_.push_back(library);

  bool kept = false;
  for (ULONG context : Contexts()) {
    // Each context gets a fresh object from the entry point. Attach takes the returned reference
    // without adding one. A null object or an Install other than S_OK skips only that context.
    ComPtr<IExchExt> extension = ComPtr<IExchExt>::Attach(entryPoint());
    if (!extension) continue;
    // Only viewer and search-viewer installs get a menu, so only they can install commands.
    HMENU menu = context == EECONTEXT_VIEWER ? mainMenu_ : context == EECONTEXT_SEARCHVIEWER ? searchMenu_ : nullptr;
    auto installed = std::make_unique<Installed>();
    installed->name = entry.name;
    installed->context = context;
    installed->callback = MakeComObject<Callback>(this, context, menu);
    if (extension->Install(installed->callback.get(), context, 0) != S_OK) continue;
    installed->extension = extension;
    // Interfaces the extension lacks leave their ComPtrs null; each later use checks them.
    extension->QueryInterface(IID_IExchExtCommands, installed->commands.OutVoid());
    extension->QueryInterface(IID_IExchExtUserEvents, installed->userEvents.OutVoid());
    extension->QueryInterface(IID_IExchExtPropertySheets, installed->propertySheets.OutVoid());
    if (installed->commands && menu) {
      // base aliases nextCommand_, so the counter moves by exactly what InstallCommands took. If
      // the counter is 100 and the extension takes 3 ids, its range is [100, 103) and the next
      // extension starts at 103.
      UINT& base = nextCommand_;
      installed->firstCommand = base;
      installed->commands->InstallCommands(installed->callback.get(), nullptr, menu, &base, nullptr, 0, 0);
      installed->endCommand = base;
    }
    installed_.push_back(std::move(installed));
    kept = true;
  }
  // Fails only when no context at all accepted the extension.
  if (!kept) return fail("no context kept the extension");
  return true;
}

void ExtensionHost::Unload() {
  // Releases every record's interfaces before the records themselves are destroyed.
  for (auto& installed : installed_) installed->Release();
  installed_.clear();
}

size_t ExtensionHost::LoadedCount() const { return installed_.size(); }

void ExtensionHost::SetSession(IMAPISession* session) { session_ = ComPtr<IMAPISession>(session); }

void ExtensionHost::SetCurrent(IMsgStore* store, IMAPIProp* object) {
  store_ = ComPtr<IMsgStore>(store);
  object_ = ComPtr<IMAPIProp>(object);
}

HMENU ExtensionHost::MainMenu() const { return mainMenu_; }

// Walks breadth-first through the main menu and its popups only, keeping items whose id lies in
// some extension's range. An item is listed once for each range that holds it.
std::vector<ExtensionHost::Command> ExtensionHost::ExtensionCommands() const {
  std::vector<Command> commands;
  std::vector<HMENU> pending{mainMenu_};
  while (!pending.empty()) {
    HMENU menu = pending.front();
    pending.erase(pending.begin());
    for (const MenuItemInfo& item : MenuItems(menu)) {
      if (item.submenu) {
        pending.push_back(item.submenu);
        continue;
      }
      if (item.flags & MF_SEPARATOR) continue;
      for (const auto& installed : installed_)
        if (item.id >= installed->firstCommand && item.id < installed->endCommand) commands.push_back({item.id, item.text});
    }
  }
  return commands;
}

// The first record whose range holds the id wins; records without a command interface are skipped.
ExtensionHost::Installed* ExtensionHost::FindCommandOwner(UINT id) {
  for (auto& installed : installed_)
    if (installed->commands && id >= installed->firstCommand && id < installed->endCommand) return installed.get();
  return nullptr;
}

HRESULT ExtensionHost::DoCommand(UINT id) {
  Installed* owner = FindCommandOwner(id);
  // S_FALSE marks an id that no extension owns.
  if (!owner) return S_FALSE;
  return owner->commands->DoCommand(owner->callback.get(), id);
}

std::string ExtensionHost::HelpText(UINT id, ULONG kind) {
  Installed* owner = FindCommandOwner(id);
  if (!owner) return {};
  // The zeroed buffer and the forced final NUL keep the text terminated even when the extension
  // fills all 256 bytes.
  char text[256] = {};
  if (owner->commands->QueryHelpText(id, kind, text, sizeof text) != S_OK) return {};
  text[sizeof text - 1] = '\0';
  return text;
}

// Collects folder pages from each extension installed in the property-sheets context, shows them
// in one modal sheet when any were added, then lets each extension free its pages. The folder is
// current only during this call, so GetObject hands it to the extensions that are asked.
ExtensionHost::PagesOutcome ExtensionHost::ShowFolderProperties(IMsgStore* store, IMAPIFolder* folder,
                                                                const std::string& caption) {
  PagesOutcome outcome;
  SetCurrent(store, folder);
  struct Asked {
    Installed* installed;
    std::vector<PROPSHEETPAGE> pages;
    ULONG count = 0;
  };
  std::vector<Asked> asked;
  auto sheet = std::make_unique<CPropertySheet>(caption);
  for (auto& installed : installed_) {
    if (installed->context != EECONTEXT_PROPERTYSHEETS || !installed->propertySheets) continue;
    ULONG most = installed->propertySheets->GetMaxPageCount(EEPS_FOLDER);
    if (most == 0) continue;
    // The array is sized by the extension's own maximum; a zero maximum skips the extension.
    Asked a{installed.get(), std::vector<PROPSHEETPAGE>(most), 0};
    HRESULT hr = installed->propertySheets->GetPages(installed->callback.get(), EEPS_FOLDER, a.pages.data(), &a.count);
    // Each extension asked leaves its HRESULT in answers, in the order asked, whether it failed or
    // not.
    outcome.answers.push_back(hr);
    // Only an extension that answered gets FreePages; a busy one keeps its page elsewhere.
    if (FAILED(hr)) continue;
    // A count above the maximum is clamped so that neither AddPage nor FreePages reads past the
    // array.
    if (a.count > most) a.count = most;
    for (ULONG i = 0; i < a.count; ++i)
      if (sheet->AddPage(a.pages[i])) ++outcome.pages;
    asked.push_back(std::move(a));
  }
  // With no page added, the sheet is not shown and result keeps its initial value.
  if (outcome.pages > 0) outcome.result = sheet->DoModal();
  sheet.reset();  // the sheet's window goes before the pages are freed, as in the client
  // FreePages receives the clamped count, the same one used to add pages.
  for (Asked& a : asked) a.installed->propertySheets->FreePages(a.pages.data(), EEPS_FOLDER, a.count);
  // Clears the current store and folder so later callbacks no longer hand them out.
  SetCurrent(nullptr, nullptr);
  return outcome;
}
