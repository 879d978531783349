// The client extension: CCorvalisExt is what the entry point hands the mail client; it gives
// out three interfaces through its parts: CExtCommands (the menu command that opens the folder
// subscription dialog), CExtUserEvents (selection and object events, not used) and
// CExtPropertySheets (the folder property page for folders of the system's stores).
//
// The parts live and die with the extension object: their AddRef and Release are the
// extension's, so an interface the client still holds keeps the whole object, and a part is
// never freed while the extension can still hand it out.
#pragma once

#include "platform/outlook/exchext.h"

#include <atomic>
#include <memory>

class CCorvalisExt;
class CPropPageFolder;

class CExtCommands final : public IExchExtCommands {
 public:
  explicit CExtCommands(CCorvalisExt* owner) : owner_(owner) {}

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;

  HRESULT InstallCommands(LPEXCHEXTCALLBACK lpeecb, HWND hwnd, HMENU hmenu, UINT* lpcmdidBase, LPTBENTRY lptbeArray,
                          UINT ctbe, ULONG ulFlags) override;
  void InitMenu(LPEXCHEXTCALLBACK) override {}
  HRESULT DoCommand(LPEXCHEXTCALLBACK lpeecb, UINT cmdid) override;
  HRESULT Help(LPEXCHEXTCALLBACK lpeecb, UINT cmdid) override;
  HRESULT QueryHelpText(UINT cmdid, ULONG ulFlags, LPTSTR psz, UINT cch) override;
  HRESULT QueryButtonInfo(ULONG tbid, UINT itbb, LPTBBUTTON ptbb, LPTSTR lpsz, UINT cch, ULONG ulFlags) override;
  HRESULT ResetToolbar(ULONG, ULONG) override { return S_OK; }

  ULONG context = 0;
  UINT CommandId() const { return commandId_; }

 private:
  CCorvalisExt* owner_;
  UINT commandId_ = 0;
  int buttonIndex_ = 0;
  int bitmapIndex_ = 0;
  HWND window_ = nullptr;
};

class CExtUserEvents final : public IExchExtUserEvents {
 public:
  explicit CExtUserEvents(CCorvalisExt* owner) : owner_(owner) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;
  void OnSelectionChange(LPEXCHEXTCALLBACK) override {}
  void OnObjectChange(LPEXCHEXTCALLBACK) override {}

  ULONG context = 0;

 private:
  CCorvalisExt* owner_;
};

class CExtPropertySheets final : public IExchExtPropertySheets {
 public:
  explicit CExtPropertySheets(CCorvalisExt* owner);
  ~CExtPropertySheets();
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;
  ULONG GetMaxPageCount(ULONG ulFlags) override;
  HRESULT GetPages(LPEXCHEXTCALLBACK lpeecb, ULONG ulFlags, LPPROPSHEETPAGE lppsp, ULONG* lpcpsp) override;
  void FreePages(LPPROPSHEETPAGE lppsp, ULONG ulFlags, ULONG cpsp) override;

  ULONG context = 0;
  CPropPageFolder* Page() const { return page_.get(); }

 private:
  HRESULT GetFolderPage(LPEXCHEXTCALLBACK lpeecb, LPPROPSHEETPAGE lppsp, ULONG* lpcpsp);

  CCorvalisExt* owner_;
  std::unique_ptr<CPropPageFolder> page_;
};

class CCorvalisExt final : public IExchExt {
 public:
  CCorvalisExt();
  ~CCorvalisExt();

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT Install(LPEXCHEXTCALLBACK lpeecb, ULONG mecontext, ULONG ulFlags) override;

  ULONG Context() const { return context_; }
  // Extension objects alive in the module (DllCanUnloadNow).
  static long LiveObjects();

 private:
  std::atomic<ULONG> refs_{1};
  ULONG context_ = 0;
  CExtUserEvents userEvents_{this};
  CExtPropertySheets propertySheets_{this};
  CExtCommands commands_{this};
};

// The extension's title on property pages and message boxes.
inline constexpr const char* kCorvalisTitle = "ZEMTRA Arvolin";
