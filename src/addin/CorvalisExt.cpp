/*
 * Implements the extension object and its three interface parts. Install stores the client's
 * context in the object, and each QueryInterface for a part copies that context into the part, so
 * a part's context checks see the value of the last Install before it was handed out. The commands
 * part adds one menu item and, for stores with the K_IMAP_SERVER named string, opens the
 * subscription dialog. The property-sheet part builds at most one folder page at a time, guarded
 * by the application's page-busy flag, which FreePages or a failed GetPages clears.
 */
#include "addin/CorvalisExt.h"

#include "MapiWrapper/MapiPtrs.h"
#include "Pelmora/base/StoreProps.h"
#include "addin/CorvalisApp.h"
#include "addin/FolderSubscribeDialog.h"
#include "addin/PropPageFolder.h"
#include "addin/res/CorvalisStrings.h"
#include "platform/mapi/mapicode.h"
#include "platform/mapi/mapiguid.h"

#include <cstring>

namespace {

// Each CCorvalisExt constructor raises it and each destructor lowers it; DllCanUnloadNow reads it
// through LiveObjects.
std::atomic<long> g_liveObjects{0};

// Copies at most cch-1 characters and sets to[cch-1] to NUL, so longer text is cut. A null buffer
// or a zero size writes nothing.
void CopyText(LPTSTR to, UINT cch, const char* text) {
  if (!to || cch == 0) return;
  std::strncpy(to, text, cch - 1);
  to[cch - 1] = '\0';
}

}  // namespace

// ---- CCorvalisExt -----------------------------------------------------------------------------

CCorvalisExt::CCorvalisExt() { ++g_liveObjects; }
CCorvalisExt::~CCorvalisExt() { --g_liveObjects; }

long CCorvalisExt::LiveObjects() { return g_liveObjects; }

// IUnknown and IExchExt return the object itself. Each part's request first copies the installed
// context into that part, then hands out the part's interface.
HRESULT CCorvalisExt::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IExchExt)) {
    *ppv = static_cast<IExchExt*>(this);
  } else if (IsEqualGUID(riid, IID_IExchExtCommands)) {
    commands_.context = context_;
    *ppv = static_cast<IExchExtCommands*>(&commands_);
  } else if (IsEqualGUID(riid, IID_IExchExtUserEvents)) {
    userEvents_.context = context_;
    *ppv = static_cast<IExchExtUserEvents*>(&userEvents_);
  } else if (IsEqualGUID(riid, IID_IExchExtPropertySheets)) {
    propertySheets_.context = context_;
    *ppv = static_cast<IExchExtPropertySheets*>(&propertySheets_);
  } else {
    return E_NOINTERFACE;
  }
  // The reference added is the extension's own, whichever interface was returned, because every
  // part forwards AddRef.
  AddRef();
  return S_OK;
}

// refs_ starts at 1, the reference the entry point hands out.
ULONG CCorvalisExt::AddRef() { return ++refs_; }

// The trace label stays pushed while delete runs, so a fatal report raised during destruction
// lists it. The count is kept in a local because the members are gone after delete.
ULONG CCorvalisExt::Release() {
  PushTrace trace("CCorvalisExt::Release");
  ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

// The context decides what the parts do: commands appear only in the viewer contexts, and pages
// only in the property-sheet context.
HRESULT CCorvalisExt::Install(LPEXCHEXTCALLBACK, ULONG mecontext, ULONG) {
  // Stays loaded in every context.
  context_ = mecontext;
  return S_OK;
}

// ---- CExtCommands ---------------------------------------------------------------------------

HRESULT CExtCommands::QueryInterface(REFIID riid, void** ppv) {
  // Answers only for its own interface and IUnknown; the other parts can't be reached from here.
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!IsEqualGUID(riid, IID_IExchExtCommands) && !IsEqualGUID(riid, IID_IUnknown)) return E_NOINTERFACE;
  *ppv = static_cast<IExchExtCommands*>(this);
  AddRef();
  return S_OK;
}
// Forwarding counts the part's references against the extension, so the part is freed only
// together with it.
ULONG CExtCommands::AddRef() { return owner_->AddRef(); }
ULONG CExtCommands::Release() { return owner_->Release(); }

HRESULT CExtCommands::InstallCommands(LPEXCHEXTCALLBACK lpeecb, HWND hwnd, HMENU, UINT* lpcmdidBase, LPTBENTRY, UINT,
                                      ULONG) {
  // The menu text is loaded before the context check, even when no item ends up being added.
  std::string text = CorvalisString(IDS_MENU_SYNC_FOLDERS);
  // No item is added outside the viewer and search-viewer contexts.
  if (context != EECONTEXT_VIEWER && context != EECONTEXT_SEARCHVIEWER) return S_FALSE;
  // Help uses this window as the owner of its message box.
  window_ = hwnd;
  if (!lpeecb || !lpcmdidBase) return S_FALSE;
  HMENU menu = nullptr;
  ULONG first = 0, last = 0;
  // The item goes into the menu that holds the Tools Options command; GetMenuPos returns that
  // menu's handle.
  if (FAILED(lpeecb->GetMenuPos(EECMDID_ToolsOptions, &menu, &first, &last, 0)) || !menu) return S_FALSE;
  // Two command IDs are taken from the base: the separator gets the first, the item the second,
  // and the base is moved past both. With a base of 100, the separator gets 100, the item 101, and
  // the base ends at 102.
  AppendMenuA(menu, MF_SEPARATOR, *lpcmdidBase, nullptr);
  ++*lpcmdidBase;
  AppendMenuA(menu, MF_BYPOSITION, *lpcmdidBase, text.c_str());
  commandId_ = *lpcmdidBase;
  ++*lpcmdidBase;
  return S_FALSE;
}

HRESULT CExtCommands::DoCommand(LPEXCHEXTCALLBACK lpeecb, UINT cmdid) {
  // commandId_ stays 0 until InstallCommands adds the item, so before that no command matches.
  if (cmdid != commandId_ || commandId_ == 0) return S_FALSE;
  // From here on, S_OK tells the client the command was handled, even when no dialog opens.
  if (!lpeecb) return S_OK;
  LPMDB rawStore = nullptr;
  LPMAPIPROP rawObject = nullptr;
  // GetObject hands back the selected store and object with one reference each; Attach takes those
  // references over, so they are released on return.
  if (FAILED(lpeecb->GetObject(&rawStore, &rawObject))) return S_OK;
  IMsgStorePtr store;
  store.Attach(rawStore);
  IMAPIPropPtr object;
  object.Attach(rawObject);
  try {
    // Only a store with a non-empty K_IMAP_SERVER named string opens the dialog.
    if (store && !store.GetNamedStringPropNoThrow(K_IMAP_SERVER).empty()) {
      CFolderSubscribeDialog dialog;
      // The dialog gets a raw pointer; store keeps it alive until DoModal has returned.
      dialog.store = store.get();
      dialog.DoModal();
    }
  } catch (...) {
    // Nothing the dialog raises crosses the client's interface.
  }
  return S_OK;
}

HRESULT CExtCommands::Help(LPEXCHEXTCALLBACK, UINT cmdid) {
  // Answers only for its own command, with a fixed box owned by the window kept in
  // InstallCommands.
  if (cmdid != commandId_ || commandId_ == 0) return S_FALSE;
  MessageBoxA(window_, "Called through IExchExtCommands::Help()\nAbout IMAP Arvolyn", "", MB_OK);
  return S_OK;
}

HRESULT CExtCommands::QueryHelpText(UINT cmdid, ULONG ulFlags, LPTSTR psz, UINT cch) {
  if (cmdid != commandId_ || commandId_ == 0) return S_FALSE;
  // Fills status-bar text and tooltip text; any other flag value leaves the buffer untouched but
  // still returns S_OK.
  if (ulFlags == EECQHT_STATUS) CopyText(psz, cch, "Synchronizes the folders");
  if (ulFlags == EECQHT_TOOLTIP) CopyText(psz, cch, "QSynchonization");
  return S_OK;
}

HRESULT CExtCommands::QueryButtonInfo(ULONG, UINT itbb, LPTBBUTTON ptbb, LPTSTR lpsz, UINT cch, ULONG) {
  // Only the button at buttonIndex_ is described, and a null button struct gets S_FALSE.
  if (static_cast<int>(itbb) != buttonIndex_ || !ptbb) return S_FALSE;
  ptbb->iBitmap = bitmapIndex_;
  // The button carries the menu item's command ID, so pressing it goes through DoCommand.
  ptbb->idCommand = static_cast<int>(commandId_);
  ptbb->fsState = TBSTATE_ENABLED;
  ptbb->fsStyle = TBSTYLE_BUTTON;
  ptbb->dwData = 0;
  // An iString of -1 takes no string from the toolbar's list; the label is returned through lpsz
  // instead.
  ptbb->iString = -1;
  CopyText(lpsz, cch, "QSynchonization");
  return S_OK;
}

// ---- CExtUserEvents -------------------------------------------------------------------------

HRESULT CExtUserEvents::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!IsEqualGUID(riid, IID_IExchExtUserEvents) && !IsEqualGUID(riid, IID_IUnknown)) return E_NOINTERFACE;
  *ppv = static_cast<IExchExtUserEvents*>(this);
  AddRef();
  return S_OK;
}
ULONG CExtUserEvents::AddRef() { return owner_->AddRef(); }
ULONG CExtUserEvents::Release() { return owner_->Release(); }

// ---- CExtPropertySheets ---------------------------------------------------------------------

CExtPropertySheets::CExtPropertySheets(CCorvalisExt* owner) : owner_(owner) {}
CExtPropertySheets::~CExtPropertySheets() = default;

HRESULT CExtPropertySheets::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // IUnknown is answered by the extension object, so the part and the extension report the same
  // identity.
  if (IsEqualGUID(riid, IID_IUnknown)) return owner_->QueryInterface(riid, ppv);
  if (!IsEqualGUID(riid, IID_IExchExtPropertySheets)) return E_NOINTERFACE;
  *ppv = static_cast<IExchExtPropertySheets*>(this);
  AddRef();
  return S_OK;
}
ULONG CExtPropertySheets::AddRef() { return owner_->AddRef(); }
ULONG CExtPropertySheets::Release() { return owner_->Release(); }

ULONG CExtPropertySheets::GetMaxPageCount(ULONG ulFlags) {
  PushTrace trace("CCorvalisExt::GetMaxPageCount");
  // Offers one page for folder and store sheets, but only when installed in the property-sheet
  // context; GetPages adds a page only for folders.
  if (context != EECONTEXT_PROPERTYSHEETS) return 0;
  return ulFlags == EEPS_FOLDER || ulFlags == EEPS_STORE ? 1 : 0;
}

HRESULT CExtPropertySheets::GetPages(LPEXCHEXTCALLBACK lpeecb, ULONG ulFlags, LPPROPSHEETPAGE lppsp, ULONG* lpcpsp) {
  // The count is zeroed first, so every early return reports no pages.
  if (!lpcpsp) return E_INVALIDARG;
  *lpcpsp = 0;
  // Sheets other than folder sheets get no page and leave the busy flag untouched.
  if (ulFlags != EEPS_FOLDER) return S_OK;
  PushTrace trace("CCorvalisExt::GetPages");
  CCorvalisApp& app = CCorvalisApp::Instance();
  // A sheet asked for while another folder page is still alive gets MAPI_E_BUSY.
  if (app.PageBusy()) return MAPI_E_BUSY;
  app.SetPageBusy(true);
  HRESULT hr;
  // Any exception from building the page becomes MAPI_E_CALL_FAILED, so none crosses the client's
  // interface.
  try {
    hr = GetFolderPage(lpeecb, lppsp, lpcpsp);
  } catch (...) {
    hr = MAPI_E_CALL_FAILED;
  }
  // On failure the partly built page is freed, the count zeroed and the flag cleared; on success
  // the flag stays set until FreePages.
  if (FAILED(hr)) {
    page_.reset();
    *lpcpsp = 0;
    app.SetPageBusy(false);
  }
  return hr;
}

// Every case that doesn't apply returns S_OK without a page; only missing arguments return an
// error.
HRESULT CExtPropertySheets::GetFolderPage(LPEXCHEXTCALLBACK lpeecb, LPPROPSHEETPAGE lppsp, ULONG* lpcpsp) {
  if (!lpeecb || !lppsp) return E_INVALIDARG;
  LPMDB rawStore = nullptr;
  LPMAPIPROP rawObject = nullptr;
  // The result of GetObject is not checked; null pointers from it are caught by the test below.
  lpeecb->GetObject(&rawStore, &rawObject);
  IMsgStorePtr store;
  store.Attach(rawStore);
  IMAPIPropPtr object;
  object.Attach(rawObject);
  // No object: no page; the sheet's FreePages clears the busy flag.
  if (!object || !store) return S_OK;
  LPMAPISESSION rawSession = nullptr;
  // The session pointer is passed to the page as it comes, whether or not GetSession set it.
  lpeecb->GetSession(&rawSession, nullptr);
  ComPtr<IMAPISession> session = ComPtr<IMAPISession>::Attach(rawSession);
  try {
    // The value is not used: the call only tests whether the store has the K_IMAP_SERVER property,
    // and the CMAPIException it throws turns into no page rather than an error.
    store.GetNamedStringProp(K_IMAP_SERVER);
  } catch (const CMAPIException&) {
    return S_OK;  // not a store of this system
  }
  ComPtr<IMAPIFolder> folder;
  // The selected object must be a folder; any other object gets no page.
  if (FAILED(object->QueryInterface(IID_IMAPIFolder, folder.OutVoid())) || !folder) return S_OK;
  // The page is created and given its objects before the K_NEVER_SYNC test, so a folder with a
  // nonzero value still holds a page object until FreePages, though none is handed to the client.
  page_ = std::make_unique<CPropPageFolder>();
  page_->SetObjects(folder.get(), store.get(), session.get());
  IMAPIFolderPtr folderPtr(folder.get());
  if (folderPtr.GetNamedLongProp(K_NEVER_SYNC, PT_UNSPECIFIED, 0) != 0) return S_OK;
  // The page's own PROPSHEETPAGE is copied into the client's first slot, with the extension's
  // title forced on.
  lppsp[0] = page_->m_psp;
  lppsp[0].dwFlags |= PSP_USETITLE;
  lppsp[0].pszTitle = kCorvalisTitle;
  *lpcpsp = 1;
  return S_OK;
}

void CExtPropertySheets::FreePages(LPPROPSHEETPAGE, ULONG, ULONG) {
  // Frees the one page and clears the busy flag, whatever pages the client passes.
  PushTrace trace("CCorvalisExt::FreePages");
  page_.reset();
  CCorvalisApp::Instance().SetPageBusy(false);
}
