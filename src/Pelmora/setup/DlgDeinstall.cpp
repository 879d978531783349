/*
 * Lists each message service, in every MAPI profile, whose provider DLL name matches kProviderDll,
 * and deletes them on request. OnInitDialog initializes MAPI and fills the sorted list through
 * ScanProfiles and ScanServices in listing mode. When nothing is listed it ends the dialog with 0.
 * OnDelete runs the same walk in delete mode, removing each deleted line, then drops the hidden
 * profile if only store services remain in it. ShutDownMapi ends MAPI once: after the delete, when
 * nothing was found, or in the destructor.
 */
#include "Pelmora/setup/DlgDeinstall.h"

#include <strings.h>

#include "MapiWrapper/MapiException.h"
#include "MapiWrapper/MapiHolders.h"
#include "Pelmora/base/ProfileProps.h"
#include "Pelmora/base/Trace.h"
#include "Pelmora/res/PelmoraStrings.h"
#include "platform/com/comptr.h"
#include "platform/mapi/mapicode.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"
#include "platform/ui/shell.h"
#include "platform/win/ascii.h"
#include "platform/win/folders.h"
#include "platform/win/path.h"

namespace {

constexpr const char* kProductFolder = "ZEMTRA";

// German texts; OnInitDialog replaces each of them with a localized string and sets the caption.
DialogTemplate DeinstallTemplate() {
  DialogTemplate t;
  t.id = CDlgDeinstall::IDD;
  t.caption = "Deinstallation";
  t.controls = {
      ctl::Label(CDlgDeinstall::IDC_INTRO, "Nach der Deinstallation sind folgende Dienste nicht mehr nutzbar:", "intro"),
      ctl::ListBox(CDlgDeinstall::IDC_SERVICES, "services", LBS_SORT | LBS_NOSEL),
      ctl::Label(CDlgDeinstall::IDC_NOTE, "", "note"),
      ctl::Button(CDlgDeinstall::IDC_DELETE, "delete", "Löschen"),
      ctl::Button(CDlgDeinstall::IDC_DATAFILES, "datafiles", "Datendateien"),
      ctl::Button(IDCANCEL, "proceed", "Ohne Löschen fortfahren"),
  };
  return t;
}

// A table's rows with the columns asked for; throws CMAPIException.
CMapiRowSet AllRows(IMAPITable* table, std::initializer_list<ULONG> columns) {
  std::vector<ULONG> tags(columns);
  // Laid out as an SPropTagArray: a ULONG count followed by one ULONG tag per column. Example:
  // three columns need (3 + 1) × 4 = 16 bytes.
  std::vector<BYTE> buffer(sizeof(ULONG) * (tags.size() + 1));
  auto* array = reinterpret_cast<SPropTagArray*>(buffer.data());
  array->cValues = static_cast<ULONG>(tags.size());
  for (std::size_t i = 0; i < tags.size(); ++i) array->aulPropTag[i] = tags[i];
  LPSRowSet rows = nullptr;
  // No restriction, no sort order and a row limit of 0, which asks for all rows. CMapiRowSet then
  // owns the returned rows.
  CheckHr(HrQueryAllRows(table, array, nullptr, nullptr, 0, &rows));
  return CMapiRowSet(rows);
}

// Gives null for a column the row lacks, or for a property MAPI returned under another tag, such
// as an error-typed value for a missing property.
const SPropValue* Cell(const SRow& row, ULONG column, ULONG tag) {
  if (column >= row.cValues || row.lpProps[column].ulPropTag != tag) return nullptr;
  return &row.lpProps[column];
}

// The MAPI profile calls are declared with non-const strings; the text is passed on unchanged.
LPTSTR Text(const std::string& s) { return const_cast<LPTSTR>(s.c_str()); }

}  // namespace

CDlgDeinstall::CDlgDeinstall(HWND parent) : CDialog(DeinstallTemplate(), CWnd::FromHandle(parent)) {
  MapCommand(BN_CLICKED, IDC_DELETE, &CDlgDeinstall::OnDelete);
  MapCommand(BN_CLICKED, IDC_DATAFILES, &CDlgDeinstall::OnDataFiles);
}

// Balances the MAPIInitialize of OnInitDialog if nothing ended MAPI before.
CDlgDeinstall::~CDlgDeinstall() { ShutDownMapi(); }

void CDlgDeinstall::ShutDownMapi() {
  // Guarded so that MAPIUninitialize runs at most once, and only after a successful
  // MAPIInitialize.
  if (!mapiInitialized_) return;
  mapiInitialized_ = false;
  MAPIUninitialize();
}

BOOL CDlgDeinstall::OnInitDialog() {
  CDialog::OnInitDialog();
  SetWindowText(PelmoraString(IDS_DEINSTALLATION) + " " + kProductName);
  SetDlgItemText(IDC_INTRO, PelmoraString(IDS_DEINSTALL_INTRO));
  SetDlgItemText(IDC_NOTE, PelmoraString(IDS_DEINSTALL_NOTE));
  SetDlgItemText(IDC_DELETE, PelmoraString(IDS_DELETE));
  SetDlgItemText(IDC_DATAFILES, PelmoraString(IDS_DATAFILES));
  SetDlgItemText(IDCANCEL, PelmoraString(IDS_PROCEED_WITHOUT_DELETING));

  done = false;
  try {
    // Only a successful MAPIInitialize is later matched by MAPIUninitialize.
    mapiInitialized_ = SUCCEEDED(MAPIInitialize(nullptr));
    ComPtr<IProfAdmin> admin;
    if (mapiInitialized_ && SUCCEEDED(MAPIAdminProfiles(0, admin.Out())))
      ScanProfiles(admin.get(), kProviderDll, false);
  } catch (...) {
    TraceToServerWindow("CDlgDeinstall: the profiles could not be read");
  }
  // An empty list means there is no service to remove. MAPI is shut down and the dialog closes
  // with 0.
  auto* list = Control<CListBox>(IDC_SERVICES);
  if (!list || list->GetCount() == 0) {
    ShutDownMapi();
    done = true;
    EndDialog(0);
  }
  return TRUE;
}

void CDlgDeinstall::ScanProfiles(IProfAdmin* profAdmin, const char* dllName, bool deleteMode) {
  try {
    ComPtr<IMAPITable> table;
    CheckHr(profAdmin->GetProfileTable(0, table.Out()));
    CMapiRowSet rows = AllRows(table.get(), {PR_DISPLAY_NAME});
    for (ULONG i = 0; i < rows.Count(); ++i) {
      // Profiles without a readable name are skipped.
      const SPropValue* name = Cell(rows.rows->aRow[i], 0, PR_DISPLAY_NAME);
      if (name && name->Value.lpszA) ScanServices(profAdmin, name->Value.lpszA, dllName, deleteMode);
    }
    // Runs after every profile was walked, so the hidden profile's matching services were already
    // deleted.
    if (deleteMode) RemoveHiddenProfileIfUnused(profAdmin);
  } catch (...) {
    TraceToServerWindow("CDlgDeinstall: the profiles could not be walked");
  }
}

void CDlgDeinstall::ScanServices(IProfAdmin* profAdmin, const std::string& profileName, const char* dllName,
                                 bool deleteMode) {
  try {
    ComPtr<IMsgServiceAdmin> services;
    CheckHr(profAdmin->AdminServices(Text(profileName), nullptr, 0, 0, services.Out()));
    ComPtr<IMAPITable> table;
    CheckHr(services->GetMsgServiceTable(0, table.Out()));
    CMapiRowSet rows = AllRows(table.get(), {PR_DISPLAY_NAME, PR_SERVICE_UID, PR_SERVICE_DLL_NAME});
    auto* list = Control<CListBox>(IDC_SERVICES);
    for (ULONG i = 0; i < rows.Count(); ++i) {
      const SRow& row = rows.rows->aRow[i];
      const SPropValue* display = Cell(row, 0, PR_DISPLAY_NAME);
      const SPropValue* uid = Cell(row, 1, PR_SERVICE_UID);
      const SPropValue* dll = Cell(row, 2, PR_SERVICE_DLL_NAME);
      // Only rows with all three columns, a UID of exactly MAPIUID size and a DLL name equal to
      // dllName, ignoring ASCII case, are handled.
      if (!display || !uid || !dll || uid->Value.bin.cb != sizeof(MAPIUID) || !dll->Value.lpszA ||
          !AsciiEqualNoCase(dll->Value.lpszA, dllName))
        continue;
      // The 'profile:service' line is both what is listed and what is searched for after a
      // deletion.
      std::string line = profileName + ":" + (display->Value.lpszA ? display->Value.lpszA : "");
      if (!deleteMode) {
        if (list) list->AddString(line);
        continue;
      }
      try {
        CheckHr(services->DeleteMsgService(reinterpret_cast<LPMAPIUID>(uid->Value.bin.lpb)));
        if (list) {
          // FindString from the start matches the first line beginning with this text, and that
          // line is removed.
          int at = list->FindString(-1, line);
          if (at >= 0) list->DeleteString(static_cast<UINT>(at));
        }
      } catch (const CMAPIException&) {
        // Left in place; the walk goes on with the next service.
      }
    }
  } catch (...) {
    TraceToServerWindow("CDlgDeinstall: the services of " + profileName + " could not be walked");
  }
}

// Deletes the hidden profile only when every service in it is a store service. One other service,
// or one without a name, keeps it; a profile with no services is deleted too.
void CDlgDeinstall::RemoveHiddenProfileIfUnused(IProfAdmin* profAdmin) {
  ComPtr<IMsgServiceAdmin> services;
  // A missing hidden profile returns without error. The calls below may throw to the handler in
  // ScanProfiles.
  if (FAILED(profAdmin->AdminServices(const_cast<LPTSTR>(kHiddenProfileName), nullptr, 0, 0, services.Out()))) return;
  ComPtr<IMAPITable> table;
  CheckHr(services->GetMsgServiceTable(0, table.Out()));
  CMapiRowSet rows = AllRows(table.get(), {PR_SERVICE_NAME});
  for (ULONG i = 0; i < rows.Count(); ++i) {
    const SPropValue* name = Cell(rows.rows->aRow[i], 0, PR_SERVICE_NAME);
    if (!name || !name->Value.lpszA || std::string(name->Value.lpszA) != kPstServiceName) return;
  }
  // The service admin object is released before its profile is deleted.
  services.Reset();
  profAdmin->DeleteProfile(const_cast<LPTSTR>(kHiddenProfileName), 0);
}

void CDlgDeinstall::OnDelete() {
  try {
    ComPtr<IProfAdmin> admin;
    if (SUCCEEDED(MAPIAdminProfiles(0, admin.Out()))) {
      ScanProfiles(admin.get(), kProviderDll, true);
      // The cancel button now reads as continuing, and Delete is disabled so the walk cannot run
      // again.
      SetDlgItemText(IDCANCEL, PelmoraString(IDS_CONTINUE));
      if (CWnd* remove = GetDlgItem(IDC_DELETE)) remove->EnableWindow(FALSE);
    }
  } catch (...) {
    TraceToServerWindow("CDlgDeinstall: the services could not be removed");
  }
  // Runs even when the profiles could not be opened, so MAPI ends after any delete attempt.
  ShutDownMapi();
  done = true;
}

void CDlgDeinstall::OnDataFiles() {
  // Opens the product folder under application data in the shell's explore view. Without an
  // application-data folder nothing happens.
  std::string appData = GetSpecialFolder(CSIDL_APPDATA, true);
  if (appData.empty()) return;
  std::string folder = PathJoin(appData, kProductFolder) + "/";
  ShellExecuteA(GetSafeHwnd(), "explore", folder.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}
