// The mail client's extension interfaces: what a client extension implements (IExchExt and the
// interfaces it hands out) and the callback through which it reaches the client, with their
// contexts, page kinds, help-text kinds and toolbar records. Methods are in the platform's
// slot order with its argument types.
#pragma once

#include "platform/com/comobject.h"
#include "platform/com/unknown.h"
#include "platform/mapi/mapidefs.h"
#include "platform/mapi/mapiguid.h"
#include "platform/mapi/mapix.h"
#include "platform/ui/menu.h"
#include "platform/ui/propsheet.h"

// ---- Interface IDs (published values) ------------------------------------------------------
#define ARVOLIN_EXCHEXT_IID(name, l) \
  inline constexpr IID name { l, 0x0000, 0x0000, { 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46 } }
// All eight IDs share the trailing fields set by the macro and differ only in their first 32-bit
// field, which rises by one from the callback to the property-sheets interface.
ARVOLIN_EXCHEXT_IID(IID_IExchExtCallback, 0x00020D10);
ARVOLIN_EXCHEXT_IID(IID_IExchExt, 0x00020D11);
ARVOLIN_EXCHEXT_IID(IID_IExchExtCommands, 0x00020D12);
ARVOLIN_EXCHEXT_IID(IID_IExchExtUserEvents, 0x00020D13);
ARVOLIN_EXCHEXT_IID(IID_IExchExtSessionEvents, 0x00020D14);
ARVOLIN_EXCHEXT_IID(IID_IExchExtMessageEvents, 0x00020D15);
ARVOLIN_EXCHEXT_IID(IID_IExchExtAttachedFileEvents, 0x00020D16);
ARVOLIN_EXCHEXT_IID(IID_IExchExtPropertySheets, 0x00020D17);
#undef ARVOLIN_EXCHEXT_IID

// ---- Contexts in which the client installs an extension (IExchExt::Install) ----------------
constexpr ULONG EECONTEXT_SESSION = 0x00000001;
// The contexts are consecutive values from 1 to 14. The host installs a fresh extension object in
// each of them, in this order.
constexpr ULONG EECONTEXT_VIEWER = 0x00000002;
constexpr ULONG EECONTEXT_REMOTEVIEWER = 0x00000003;
constexpr ULONG EECONTEXT_SEARCHVIEWER = 0x00000004;
constexpr ULONG EECONTEXT_ADDRBOOK = 0x00000005;
constexpr ULONG EECONTEXT_SENDNOTEMESSAGE = 0x00000006;
constexpr ULONG EECONTEXT_READNOTEMESSAGE = 0x00000007;
constexpr ULONG EECONTEXT_SENDPOSTMESSAGE = 0x00000008;
constexpr ULONG EECONTEXT_READPOSTMESSAGE = 0x00000009;
constexpr ULONG EECONTEXT_READREPORTMESSAGE = 0x0000000A;
constexpr ULONG EECONTEXT_SENDRESENDMESSAGE = 0x0000000B;
// ExtensionHost::ShowFolderProperties asks for pages only from extensions installed in this
// context.
constexpr ULONG EECONTEXT_PROPERTYSHEETS = 0x0000000C;
constexpr ULONG EECONTEXT_ADVANCEDCRITERIA = 0x0000000D;
constexpr ULONG EECONTEXT_TASK = 0x0000000E;

// Install flags
constexpr ULONG EE_MODAL = 0x00000001;

// Property sheets (IExchExtPropertySheets)
constexpr ULONG EEPS_MESSAGE = 0x00000001;
// Page kinds go in ulFlags of GetMaxPageCount, GetPages and FreePages; the host uses EEPS_FOLDER.
constexpr ULONG EEPS_FOLDER = 0x00000002;
constexpr ULONG EEPS_STORE = 0x00000003;
constexpr ULONG EEPS_TOOLSOPTIONS = 0x00000004;

// IExchExtCommands::QueryHelpText
constexpr ULONG EECQHT_STATUS = 0x00000001;
// QueryHelpText's kind selects status-bar text or tooltip text for a command.
constexpr ULONG EECQHT_TOOLTIP = 0x00000002;

// IExchExtCallback::GetVersion
constexpr ULONG EECBGV_GETBUILDVERSION = 0x00000001;
// The selectors are separate bits. The host's GetVersion ignores them and returns the same value
// for each.
constexpr ULONG EECBGV_GETACTUALVERSION = 0x00000002;
constexpr ULONG EECBGV_GETVIRTUALVERSION = 0x00000004;

// Commands of the client's own menus that extensions look for (IExchExtCallback::GetMenuPos).
constexpr UINT EECMDID_ToolsOptions = 134;
// The first command id the client hands to extensions.
constexpr UINT EECMDID_FirstExtension = 0x6000;

// ---- Toolbars -------------------------------------------------------------------------------
constexpr BYTE TBSTATE_ENABLED = 0x04;
// TBSTYLE values go in TBBUTTON's fsStyle, and TBSTATE_ENABLED is a bit of its fsState.
constexpr BYTE TBSTYLE_BUTTON = 0x00;
constexpr BYTE TBSTYLE_SEP = 0x01;

// A toolbar button record that QueryButtonInfo fills in. bReserved carries no data.
struct TBBUTTON {
  int iBitmap;
  int idCommand;
  BYTE fsState;
  BYTE fsStyle;
  BYTE bReserved[6];
  DWORD_PTR dwData;
  INT_PTR iString;
};
using LPTBBUTTON = TBBUTTON*;

// One toolbar that the client offers an extension.
struct TBENTRY {
  // tbid is the toolbar id that GetToolbar and QueryButtonInfo take.
  HWND hwnd;
  ULONG tbid;
  ULONG ulFlags;
  UINT itbbBase;
};
using LPTBENTRY = TBENTRY*;

// ---- Interfaces -------------------------------------------------------------------------------
struct IExchExtCallback;
using LPEXCHEXTCALLBACK = IExchExtCallback*;

// Calls run from an extension into the client. Interfaces handed out through out-pointers come
// AddRef'd, as the host's GetSession and GetObject show, and the extension releases them.
struct IExchExtCallback : IUnknown {
  virtual HRESULT GetVersion(ULONG* lpulVersion, ULONG ulFlags) = 0;
  virtual HRESULT GetWindow(HWND* lphwnd) = 0;
  virtual HRESULT GetMenu(HMENU* lphmenu) = 0;
  virtual HRESULT GetToolbar(ULONG tbid, HWND* lphwndTb) = 0;
  virtual HRESULT GetSession(LPMAPISESSION* lppses, LPADRBOOK* lppab) = 0;
  // Hands out the current store and object; either out-pointer may be null.
  virtual HRESULT GetObject(LPMDB* lppmdb, LPMAPIPROP* lppmp) = 0;
  virtual HRESULT GetSelectionCount(ULONG* lpceid) = 0;
  // lpszMsgClass is a caller buffer of cbMsgClass characters.
  virtual HRESULT GetSelectionItem(ULONG ieid, ULONG* lpcbEid, LPENTRYID* lppeid, ULONG* lpulType,
                                   LPTSTR lpszMsgClass, ULONG cbMsgClass, ULONG* lpulMsgFlags,
                                   ULONG ulFlags) = 0;
  // Finds the menu that holds a client command such as EECMDID_ToolsOptions. lpmposMin and
  // lpmposMax report its position there.
  virtual HRESULT GetMenuPos(ULONG cmdid, HMENU* lphmenu, ULONG* lpmposMin, ULONG* lpmposMax,
                             ULONG ulFlags) = 0;
  virtual HRESULT GetSharedExtsDir(LPTSTR lpszDir, ULONG cchDir, ULONG ulFlags) = 0;
  virtual HRESULT GetRecipients(LPADRLIST* lppal) = 0;
  virtual HRESULT SetRecipients(LPADRLIST lpal) = 0;
  virtual HRESULT GetNewMessageSite(ULONG fComposeInFolder, LPMAPIFOLDER pfldFocus, LPUNKNOWN pmsgsite,
                                    LPUNKNOWN* ppmsgsite, LPUNKNOWN* ppmsgview, ULONG ulFlags) = 0;
  virtual HRESULT RegisterModeless(LPUNKNOWN peeml, HWND hwnd) = 0;
  virtual HRESULT ChooseFolder(LPMAPIFOLDER* lppfld) = 0;
};

// Called once on each new extension object for each context. A result other than S_OK makes the
// host drop that object for that context.
struct IExchExt : IUnknown {
  virtual HRESULT Install(LPEXCHEXTCALLBACK lpeecb, ULONG mecontext, ULONG ulFlags) = 0;
};
using LPEXCHEXT = IExchExt*;

// Obtained by QueryInterface after Install. InstallCommands advances *lpcmdidBase past the ids it
// takes, which is how the host learns each extension's command range.
struct IExchExtCommands : IUnknown {
  virtual HRESULT InstallCommands(LPEXCHEXTCALLBACK lpeecb, HWND hwnd, HMENU hmenu, UINT* lpcmdidBase,
                                  LPTBENTRY lptbeArray, UINT ctbe, ULONG ulFlags) = 0;
  // Returns nothing, so a failure there cannot be reported.
  virtual void InitMenu(LPEXCHEXTCALLBACK lpeecb) = 0;
  virtual HRESULT DoCommand(LPEXCHEXTCALLBACK lpeecb, UINT cmdid) = 0;
  virtual HRESULT Help(LPEXCHEXTCALLBACK lpeecb, UINT cmdid) = 0;
  // Writes at most cch characters into lpsz, for kind EECQHT_STATUS or EECQHT_TOOLTIP.
  virtual HRESULT QueryHelpText(UINT cmdid, ULONG ulFlags, LPTSTR lpsz, UINT cch) = 0;
  virtual HRESULT QueryButtonInfo(ULONG tbid, UINT itbb, LPTBBUTTON ptbb, LPTSTR lpsz, UINT cch,
                                  ULONG ulFlags) = 0;
  virtual HRESULT ResetToolbar(ULONG tbid, ULONG ulFlags) = 0;
};

struct IExchExtUserEvents : IUnknown {
  virtual void OnSelectionChange(LPEXCHEXTCALLBACK lpeecb) = 0;
  virtual void OnObjectChange(LPEXCHEXTCALLBACK lpeecb) = 0;
};

// Pages take two steps. GetMaxPageCount sizes the array the host passes to GetPages, which reports
// in *lpcpsp how many it filled. FreePages later receives the same array and count.
struct IExchExtPropertySheets : IUnknown {
  virtual ULONG GetMaxPageCount(ULONG ulFlags) = 0;
  virtual HRESULT GetPages(LPEXCHEXTCALLBACK lpeecb, ULONG ulFlags, LPPROPSHEETPAGE lppsp, ULONG* lpcpsp) = 0;
  virtual void FreePages(LPPROPSHEETPAGE lppsp, ULONG ulFlags, ULONG cpsp) = 0;
};

// The entry point that an extension's library exports.
using LPFNEXCHEXTENTRY = LPEXCHEXT (*)();

// Pairs each interface type with its ID and its base, which is IUnknown for all five.
ARVOLIN_COM_INTERFACE(IExchExtCallback, IID_IExchExtCallback, IUnknown);
ARVOLIN_COM_INTERFACE(IExchExt, IID_IExchExt, IUnknown);
ARVOLIN_COM_INTERFACE(IExchExtCommands, IID_IExchExtCommands, IUnknown);
ARVOLIN_COM_INTERFACE(IExchExtUserEvents, IID_IExchExtUserEvents, IUnknown);
ARVOLIN_COM_INTERFACE(IExchExtPropertySheets, IID_IExchExtPropertySheets, IUnknown);
