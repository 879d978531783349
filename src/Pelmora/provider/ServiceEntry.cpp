#include "Pelmora/provider/ServiceEntry.h"

#include <cstring>
#include <vector>

#include "MapiWrapper/MapiAllocators.h"
#include "MapiWrapper/MapiHolders.h"
#include "Pelmora/base/ProfileProps.h"
#include "Pelmora/base/ProviderModule.h"
#include "Pelmora/base/Trace.h"
#include "Pelmora/provider/PelmoraExports.h"
#include "Pelmora/setup/AccountSettings.h"
#include "Pelmora/setup/DlgConnect.h"
#include "Pelmora/store/StoreEntryID.h"
#include "platform/com/bstr.h"
#include "platform/com/classtable.h"
#include "platform/com/comptr.h"
#include "platform/mapi/mapicode.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"
#include "platform/ui/msgbox.h"
#include "platform/win/codepage.h"
#include "queue/contract/DravixLib.h"
#include "queue/proxy/QueueProxy.h"

namespace {

// Flags ServiceEntry does not know.
constexpr ULONG kUnknownFlags = 0x7FFFFFC1;
constexpr ULONG kUiFlags = SERVICE_UI_ALWAYS | SERVICE_UI_ALLOWED;
constexpr std::size_t kProfileNameMax = 259;

// A property tag array for GetProps and SetColumns.
class TagArray {
 public:
  template <class It>
  TagArray(It first, It last) : words_(1, 0) {
    for (; first != last; ++first) words_.push_back(*first);
    words_[0] = static_cast<ULONG>(words_.size() - 1);
  }
  TagArray(std::initializer_list<ULONG> tags) : TagArray(tags.begin(), tags.end()) {}
  LPSPropTagArray get() { return reinterpret_cast<LPSPropTagArray>(words_.data()); }

 private:
  std::vector<ULONG> words_;
};

// The value points into text, which must outlive it.
SPropValue TextValue(ULONG tag, const char* text) {
  SPropValue v{tag, 0, {}};
  v.Value.lpszA = const_cast<LPSTR>(text);
  return v;
}

SPropValue BinaryValue(ULONG tag, ULONG cb, const void* bytes) {
  SPropValue v{tag, 0, {}};
  v.Value.bin.cb = cb;
  v.Value.bin.lpb = static_cast<LPBYTE>(const_cast<void*>(bytes));
  return v;
}

SPropValue BoolValue(ULONG tag, bool b) {
  SPropValue v{tag, 0, {}};
  v.Value.b = b ? TRUE : FALSE;
  return v;
}

HRESULT SetOne(IProfSect* section, const SPropValue& value) {
  SPropValue copy = value;
  LPSPropProblemArray problems = nullptr;
  HRESULT hr = section->SetProps(1, &copy, &problems);
  if (problems) {
    if (SUCCEEDED(hr) && problems->cProblem) hr = problems->aProblem[0].scode;
    MAPIFreeBuffer(problems);
  }
  return hr;
}

// The values of tags read with one GetProps; error values stand for missing ones.
struct ReadValues {
  CMapiBuffer buffer;
  ULONG count = 0;
  HRESULT hr = S_OK;
  const SPropValue* values() const { return buffer.prop(); }
  const SPropValue* Find(ULONG tag) const {
    for (ULONG i = 0; i < count; ++i)
      if (values()[i].ulPropTag == tag) return &values()[i];
    return nullptr;
  }
};

ReadValues Read(IProfSect* section, TagArray tags) {
  ReadValues r;
  LPSPropValue values = nullptr;
  r.hr = section->GetProps(tags.get(), 0, &r.count, &values);
  r.buffer.Attach(values);
  return r;
}

bool IsInitialised(IProfSect* section) {
  ReadValues r = Read(section, {PR_IMAPSTORE_INITIALIZED});
  const SPropValue* v = r.Find(PR_IMAPSTORE_INITIALIZED);
  return SUCCEEDED(r.hr) && v && v->Value.b;
}

bool HasTag(ULONG count, const SPropValue* props, ULONG tag) {
  for (ULONG i = 0; i < count; ++i)
    if (props[i].ulPropTag == tag) return true;
  return false;
}

std::string ProfileNameOf(IProfSect* section) {
  ReadValues r = Read(section, {PR_PROFILE_NAME});
  const SPropValue* v = r.Find(PR_PROFILE_NAME);
  if (FAILED(r.hr) || !v || !v->Value.lpszA) return {};
  return std::string(v->Value.lpszA).substr(0, kProfileNameMax);
}

// The dialog's settings written to the section, as the written set.
HRESULT WriteSettings(IProfSect* section, const CAccountSettings& settings) {
  ULONG count = 0;
  LPSPropValue props = nullptr;
  HRESULT hr = settings.BuildProps(&count, &props);
  if (FAILED(hr)) return hr;
  CMapiBuffer owned(props);
  return WriteProfileProps(section, count, props);
}

// A configured service's store identity, record key and display name in its service's own
// section; marks the service initialised.
HRESULT CompleteStore(IMAPISupport* support, IProviderAdmin* providerAdmin, IProfSect* section,
                      const CAccountSettings& settings) {
  MAPIUID recordKey{};
  HRESULT hr = InitializeStoreFile(settings, &recordKey, support, section);
  if (FAILED(hr)) {
    TraceToServerWindow("InitializeStoreFile failed");
    return hr;
  }
  hr = SetOne(section, BinaryValue(PR_STORE_RECORD_KEY, sizeof recordKey.ab, recordKey.ab));
  if (FAILED(hr)) return hr;
  ReadValues service = Read(section, {PR_SERVICE_UID});
  const SPropValue* uid = service.Find(PR_SERVICE_UID);
  if (SUCCEEDED(service.hr) && uid && uid->Value.bin.cb == sizeof(MAPIUID)) {
    MAPIUID serviceUid;
    std::memcpy(serviceUid.ab, uid->Value.bin.lpb, sizeof serviceUid.ab);
    ComPtr<IProfSect> serviceSection;
    if (SUCCEEDED(providerAdmin->OpenProfileSection(&serviceUid, nullptr, MAPI_MODIFY, serviceSection.Out()))) {
      std::string name = "ZEMTRA - " + settings.DisplayName();
      SetOne(serviceSection.get(), TextValue(PR_DISPLAY_NAME, name.c_str()));
    }
  }
  return SetOne(section, BoolValue(PR_IMAPSTORE_INITIALIZED, true));
}

// The settings of a service that has no store yet: what was stored so far under the caller's
// properties, over the defaults; the profile's name as account and profile name.
void LoadNewAccount(CDlgConnect& dialog, const ReadValues& stored, ULONG cValues, const SPropValue* props,
                    const std::string& profileName) {
  dialog.settings.SetServiceEntryDefaults();
  dialog.SetFromProps(stored.count, stored.values());
  dialog.SetFromProps(cValues, props);
  dialog.settings.SetProfileName(profileName);
  dialog.settings.SetAccountName(profileName.empty() ? dialog.settings.AccountName() : profileName);
}

// Runs the configuration: the dialog when ui, else the acceptance without a window. S_OK when
// the settings were accepted; a refusal without a window says why in *why.
HRESULT RunConfiguration(CDlgConnect& dialog, bool ui, std::string* why) {
  if (ui) return dialog.DoModal() == IDOK ? S_OK : MAPI_E_USER_CANCEL;
  dialog.interactive = false;
  if (dialog.AcceptSettings()) return S_OK;
  *why = dialog.refusal;
  return MAPI_E_LOGON_FAILED;
}

// A service that has no store yet. The caller's properties are kept as they come; when they
// name an account, or the caller asks for the dialog in any case, the service is configured
// now (through the dialog when the caller allows one, else silently, and then the connection
// test must pass); otherwise the first logon completes it.
HRESULT ConfigureNewService(IMAPISupport* support, IProviderAdmin* providerAdmin, IProfSect* section, ULONG flags,
                            ULONG cValues, const SPropValue* props, bool initialised, HRESULT readResult,
                            const ReadValues& stored, std::string* why) {
  HRESULT hr = S_OK;
  if (!initialised) {
    hr = SetOne(section, BinaryValue(PR_MDB_PROVIDER, sizeof kProviderMdbUid.ab, kProviderMdbUid.ab));
    if (SUCCEEDED(hr) && cValues) {
      LPSPropProblemArray problems = nullptr;
      hr = section->SetProps(cValues, const_cast<LPSPropValue>(props), &problems);
      if (problems) MAPIFreeBuffer(problems);
    }
    if (FAILED(hr)) return hr;
  }
  const bool ui = (flags & kUiFlags) != 0;
  bool accountGiven = HasTag(cValues, props, PR_IMAPSTORE_IMAP_SERVER) && HasTag(cValues, props, PR_IMAPSTORE_USER);
  // A service whose settings went missing after its first logon is configured anew through
  // the dialog when there may be one; a new one when the dialog is asked for in any case.
  if (!accountGiven && !(flags & SERVICE_UI_ALWAYS) && !(initialised && ui)) return initialised ? readResult : S_OK;

  CDlgConnect dialog;
  ReadValues all = Read(section, TagArray(kProfileReadSet.begin(), kProfileReadSet.end()));
  LoadNewAccount(dialog, initialised ? stored : all, cValues, props, ProfileNameOf(section));
  if (dialog.settings.Validate() != SettingsProblem::None) return MAPI_E_INVALID_PARAMETER;
  dialog.createDataFile = dialog.settings.Identity().empty();
  dialog.modified = true;
  dialog.smtpModified = true;
  hr = RunConfiguration(dialog, ui, why);
  if (FAILED(hr)) return hr;
  hr = WriteSettings(section, dialog.settings);
  if (FAILED(hr)) return hr;
  return CompleteStore(support, providerAdmin, section, dialog.settings);
}

// Whether the caller's properties change what the IMAP login depends on.
bool LoginChanged(const CAccountSettings& before, const CAccountSettings& after) {
  return before.ImapServer() != after.ImapServer() || before.User() != after.User() ||
         before.Password() != after.Password() || before.ImapFlags() != after.ImapFlags();
}

// The same for the SMTP connection, whose login is the account's own.
bool SmtpChanged(const CAccountSettings& before, const CAccountSettings& after) {
  return before.SmtpServer() != after.SmtpServer() || before.SmtpFlags() != after.SmtpFlags() ||
         before.User() != after.User() || before.Password() != after.Password();
}

// The MAPIERROR the caller asked for, with text as its error text (when the memory for it can
// be had); nothing to do without one.
void Explain(LPMAPIERROR error, LPALLOCATEMORE more, const std::string& text) {
  if (!error || !more || text.empty()) return;
  void* copy = nullptr;
  if (FAILED(more(static_cast<ULONG>(text.size() + 1), error, &copy))) return;
  std::memcpy(copy, text.c_str(), text.size() + 1);
  error->lpszError = static_cast<LPTSTR>(copy);
}

}  // namespace

HRESULT WriteProfileProps(IProfSect* profileSection, ULONG count, const SPropValue* props) {
  HRESULT first = S_OK;
  for (ULONG i = 0; i < count; ++i) {
    HRESULT hr = SetOne(profileSection, props[i]);
    if (FAILED(hr) && SUCCEEDED(first)) first = hr;
  }
  return first;
}

HRESULT OpenProviderProfileSection(IProviderAdmin* providerAdmin, IProfSect** profileSection) {
  if (!providerAdmin || !profileSection) return E_INVALIDARG;
  *profileSection = nullptr;
  ComPtr<IMAPITable> table;
  HRESULT hr = providerAdmin->GetProviderTable(0, table.Out());
  if (FAILED(hr)) return hr;
  hr = table->SetColumns(TagArray{PR_PROVIDER_UID}.get(), 0);
  if (FAILED(hr)) return hr;
  LPSRowSet rows = nullptr;
  hr = table->QueryRows(1, 0, &rows);
  ULONG rowCount = 0;
  table->GetRowCount(0, &rowCount);
  CMapiRowSet owned(rows);
  if (rowCount == 0) {
    MessageBoxA(nullptr, "Fatal: ProfileTable does not have any rows!", kProductName, MB_OK);
    return MAPI_E_NOT_FOUND;
  }
  if (FAILED(hr)) return hr;
  if (!rows || rows->cRows == 0 || rows->aRow[0].cValues == 0) return MAPI_E_NOT_FOUND;
  const SPropValue& column = rows->aRow[0].lpProps[0];
  if (column.ulPropTag != PR_PROVIDER_UID) {
    char text[160];
    std::snprintf(text, sizeof text, "Error, wrong property tag pRows->aRow->lpProps->ulPropTag = %x\n\rTable has %d rows",
                  static_cast<unsigned>(column.ulPropTag), static_cast<int>(rowCount));
    MessageBoxA(nullptr, text, "OpenProviderProfileSection", MB_OK);
    // An error value holds no UID to open a section by.
    return MAPI_E_NOT_FOUND;
  }
  if (column.Value.bin.cb != sizeof(MAPIUID) || !column.Value.bin.lpb) return MAPI_E_NOT_FOUND;
  MAPIUID uid;
  std::memcpy(uid.ab, column.Value.bin.lpb, sizeof uid.ab);
  if (FAILED(providerAdmin->OpenProfileSection(&uid, nullptr, MAPI_MODIFY, profileSection))) {
    *profileSection = nullptr;
    return MAPI_E_NOT_FOUND;
  }
  return S_OK;
}

HRESULT HrWrapStoreEntryID(IMAPISupport* /*support*/, const MAPIUID& recordKey, ULONG* cbEntryId, LPENTRYID* entryId) {
  std::vector<BYTE> inner = BuildProviderInnerEntryID(recordKey);
  auto wrap = [&] {
    return WrapStoreEntryID(0, const_cast<LPTSTR>(kProviderDllName), static_cast<ULONG>(inner.size()),
                            reinterpret_cast<LPENTRYID>(inner.data()), cbEntryId, entryId);
  };
  HRESULT hr = wrap();
  if (hr == MAPI_E_NOT_INITIALIZED && SUCCEEDED(MAPIInitialize(nullptr))) {
    hr = wrap();
    MAPIUninitialize();
  }
  return hr;
}

HRESULT InitializeStoreFile(const CAccountSettings& settings, MAPIUID* recordKey, IMAPISupport* support,
                            IProfSect* profileSection) {
  if (settings.AccountName().empty()) return MAPI_E_UNCONFIGURED;
  if (!recordKey || !support || !profileSection) return E_INVALIDARG;
  HRESULT hr = support->NewUID(recordKey);
  if (FAILED(hr)) return hr;
  ULONG cb = 0;
  LPENTRYID wrapped = nullptr;
  hr = HrWrapStoreEntryID(support, *recordKey, &cb, &wrapped);
  if (FAILED(hr)) return hr;
  CMapiBuffer owned(wrapped);
  const SPropValue values[] = {
      TextValue(PR_PROVIDER_DISPLAY, kProviderDisplay),
      TextValue(PR_DISPLAY_NAME, settings.DisplayName().c_str()),
      BinaryValue(PR_ENTRYID, cb, wrapped),
      BinaryValue(PR_STORE_ENTRYID, cb, wrapped),
      TextValue(PR_IMAPSTORE_IDENTITY, settings.Identity().c_str()),
      BinaryValue(PR_MDB_PROVIDER, sizeof kProviderMdbUid.ab, kProviderMdbUid.ab),
      BinaryValue(PR_RECORD_KEY, sizeof recordKey->ab, recordKey->ab),
  };
  for (const SPropValue& v : values) hr = SetOne(profileSection, v);
  return hr;
}

void SetCredentials(const std::string& identity, const CAccountSettings& settings) {
  std::optional<StoreIdentity> parts = SplitStoreIdentity(identity);
  std::string storeId = parts ? parts->storePath : identity;
  try {
    ComPtr<IQueueApp> app;
    if (FAILED(CoCreateInstance(CLSID_QueueApp, nullptr, CLSCTX_ALL, IID_IQueueApp, app.OutVoid()))) return;
    ComPtr<IIMAPQueue> queue;
    Bstr id = Bstr::FromAnsi(storeId);
    if (app->LogonRunning(id, queue.Out()) != S_OK || !queue) return;
    // The queue program keeps names and secrets as UTF-8, as it sends them.
    std::string user = AnsiToUtf8(settings.User()), password = AnsiToUtf8(settings.Password());
    queue->SetCredentials(AnsiToUtf8(settings.ImapServer()).c_str(), user.c_str(), password.c_str(),
                          settings.ImapFlags(), 0);
    queue->SetCredentials(AnsiToUtf8(settings.SmtpServer()).c_str(), user.c_str(), password.c_str(),
                          settings.SmtpFlags(), 1);
  } catch (...) {
    // The queue program's absence never fails the configuration.
    TraceToServerWindow("SetCredentials: the settings did not reach the queue program");
  }
}

namespace pelmora {

HRESULT ServiceEntry(LPVOID /*hInstance*/, LPMALLOC /*lpMalloc*/, LPMAPISUP support, ULONG_PTR /*uiParam*/, ULONG flags,
                     ULONG context, ULONG cValues, LPSPropValue props, LPPROVIDERADMIN providerAdmin,
                     LPMAPIERROR* mapiError) {
  if (!support || (cValues && !props)) return E_INVALIDARG;
  LPALLOCATEMORE more = nullptr;
  LPMAPIERROR error = nullptr;
  if (mapiError) {
    *mapiError = nullptr;
    LPALLOCATEBUFFER allocate = nullptr;
    LPFREEBUFFER release = nullptr;
    void* block = nullptr;
    if (SUCCEEDED(support->GetMemAllocRoutines(&allocate, &more, &release)) && allocate &&
        SUCCEEDED(allocate(sizeof(MAPIERROR), &block))) {
      std::memset(block, 0, sizeof(MAPIERROR));
      error = static_cast<LPMAPIERROR>(block);
      *mapiError = error;
    }
  }
  if (flags & kUnknownFlags) return MAPI_E_UNKNOWN_FLAGS;
  switch (context) {
    case MSG_SERVICE_INSTALL:
    case MSG_SERVICE_DELETE:
    case MSG_SERVICE_UNINSTALL:
      return S_OK;
    case MSG_SERVICE_CREATE:
      if (!(flags & SERVICE_UI_ALWAYS)) return S_OK;
      break;
    case MSG_SERVICE_CONFIGURE:
      break;
    default:
      return MAPI_E_NO_SUPPORT;
  }
  if (!providerAdmin) return E_INVALIDARG;

  CriticalSectionLock lock(DllLock());
  ComPtr<IProfSect> section;
  HRESULT hr = OpenProviderProfileSection(providerAdmin, section.Out());
  if (FAILED(hr)) return hr;
  bool ui = (flags & kUiFlags) != 0;

  bool initialised = IsInitialised(section.get());
  ReadValues stored;
  if (initialised) {
    stored = Read(section.get(), TagArray(kProfileReadSet.begin(), kProfileReadSet.end()));
    if (FAILED(stored.hr)) return stored.hr;
  }
  std::string why;
  if (!initialised || stored.hr == MAPI_W_ERRORS_RETURNED) {
    hr = ConfigureNewService(support, providerAdmin, section.get(), flags, cValues, props, initialised, stored.hr,
                             stored, &why);
    Explain(error, more, why);
    return hr;
  }
  hr = stored.hr;
  if (context != MSG_SERVICE_CREATE && !cValues && !ui) return hr;

  // A configured service: the dialog shows what is stored; properties given without a dialog
  // are what the caller wants stored, and a changed login must pass the connection test as it
  // would in the dialog.
  CDlgConnect dialog;
  if (ui) {
    dialog.SetFromProps(cValues, props);
    dialog.SetFromProps(stored.count, stored.values());
  } else {
    dialog.SetFromProps(stored.count, stored.values());
    CAccountSettings before = dialog.settings;
    dialog.SetFromProps(cValues, props);
    dialog.modified = LoginChanged(before, dialog.settings);
    dialog.smtpModified = SmtpChanged(before, dialog.settings);
  }
  dialog.settings.SetProfileName(ProfileNameOf(section.get()));
  if (ui) {
    if (dialog.DoModal() != IDOK) return MAPI_E_USER_CANCEL;
  } else if (dialog.settings.Validate() != SettingsProblem::None) {
    return MAPI_E_INVALID_PARAMETER;
  } else if (HRESULT refused = RunConfiguration(dialog, false, &why); FAILED(refused)) {
    Explain(error, more, why);
    return refused;
  }
  hr = WriteSettings(section.get(), dialog.settings);
  if (FAILED(hr)) return hr;
  if (dialog.createDataFile) return CompleteStore(support, providerAdmin, section.get(), dialog.settings);
  SetCredentials(dialog.settings.Identity(), dialog.settings);
  return hr;
}

HRESULT WizardEntry(LPVOID /*hInstance*/, LPTSTR* resourceName, WIZARDPROC* wizardProc, LPMAPIPROP mapiProp,
                    LPVOID /*support*/) {
  static char kResourceName[] = "WIZARD_PAGES";
  CriticalSectionLock lock(DllLock());
  if (resourceName) *resourceName = kResourceName;
  if (wizardProc) *wizardProc = [](HWND, UINT, WPARAM, LPARAM) -> LONG_PTR { return 0; };
  // Kept for the life of the process, as the wizard may come back to it.
  if (mapiProp) mapiProp->AddRef();
  return S_OK;
}

}  // namespace pelmora
