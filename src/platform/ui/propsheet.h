// Property pages and sheets. A page is a dialog of its own template that lives inside a
// sheet; the sheet makes a page's window (OnInitDialog) the first time the page is shown and
// keeps it until the sheet ends. OK and Apply hand every page made so far to OnApply (whose
// default runs OnOK); Apply is offered only while a page has called SetModified. A page
// leaves the screen through OnKillActive (default: UpdateData(TRUE)), which may keep it.
//
// A page also has its description (PROPSHEETPAGE) that names it; a host that receives
// descriptions (a client extension's GetPages) makes its sheet from them.
#pragma once

#include "platform/ui/dialog.h"

#include <string>
#include <vector>

constexpr DWORD PSP_DEFAULT = 0x0;
constexpr DWORD PSP_USETITLE = 0x8;
constexpr DWORD PSP_USECALLBACK = 0x80;
constexpr int ID_APPLY_NOW = 0x3021;

using DLGPROC = INT_PTR (*)(HWND, UINT, WPARAM, LPARAM);
struct PROPSHEETPAGEA;
using LPFNPSPCALLBACKA = UINT (*)(HWND, UINT, PROPSHEETPAGEA*);

struct PROPSHEETPAGEA {
  DWORD dwSize;
  DWORD dwFlags;
  HINSTANCE hInstance;
  LPCSTR pszTemplate;
  HICON hIcon;
  LPCSTR pszTitle;
  DLGPROC pfnDlgProc;
  LPARAM lParam;
  LPFNPSPCALLBACKA pfnCallback;
  UINT* pcRefParent;
};
using PROPSHEETPAGE = PROPSHEETPAGEA;
using LPPROPSHEETPAGE = PROPSHEETPAGEA*;

class CPropertySheet;

class CPropertyPage : public CDialog {
 public:
  explicit CPropertyPage(DialogTemplate dialogTemplate);
  ~CPropertyPage() override;

  // The page's description: its template id, the page as lParam, PSP_USETITLE with the
  // title once SetTitle was called.
  PROPSHEETPAGEA m_psp;
  // The page that a description names; null for one that names no live page.
  static CPropertyPage* FromDescription(const PROPSHEETPAGEA& description);

  void SetTitle(std::string title);
  // The tab's text: the description's title, else the template's caption.
  std::string Title() const;
  void SetModified(BOOL changed = TRUE);
  bool IsModified() const { return modified_; }
  CPropertySheet* GetSheet() const { return sheet_; }

  virtual BOOL OnSetActive();   // shown again: UpdateData(FALSE)
  virtual BOOL OnKillActive();  // UpdateData(TRUE)
  virtual BOOL OnApply();       // OnOK(), TRUE
  virtual void OnReset();       // OnCancel()
  virtual BOOL OnQueryCancel() { return TRUE; }
  // A page's OK and Cancel belong to the sheet: they end nothing.
  void OnOK() override {}
  void OnCancel() override {}
  INT_PTR DoModal() override { return -1; }  // pages run inside a sheet only

 private:
  friend class CPropertySheet;
  std::string title_;
  CPropertySheet* sheet_ = nullptr;
  bool modified_ = false;
  bool shownBefore_ = false;
};

class CPropertySheet : public CWnd {
 public:
  explicit CPropertySheet(std::string caption, CWnd* parent = nullptr, UINT selectPage = 0);
  ~CPropertySheet() override;

  void AddPage(CPropertyPage* page);
  void RemovePage(CPropertyPage* page);
  // A page by its description; the description's title (PSP_USETITLE) becomes the page's.
  // False when the description names no page of this process.
  bool AddPage(const PROPSHEETPAGEA& description);
  int GetPageCount() const { return static_cast<int>(pages_.size()); }
  CPropertyPage* GetPage(int index) const;
  int GetActiveIndex() const { return active_; }
  CPropertyPage* GetActivePage() const;
  // Shows another page (the person clicking its tab): the page shown may keep the screen
  // (OnKillActive), the new one may refuse it (OnSetActive).
  BOOL SetActivePage(int index);

  // Runs the sheet modally through the UI host: IDOK or IDCANCEL; -1 without pages.
  INT_PTR DoModal();
  bool IsEnded() const { return ended_; }
  int Result() const { return result_; }

  // The sheet's buttons, as a person presses them. Apply and OK answer false when a page
  // kept the sheet open (its check failed, or it refused to apply).
  bool CanApply() const;
  bool PressApply();
  bool PressOK();
  bool PressCancel();
  // Ends the sheet with this result, asking no page.
  void EndDialog(int result);

 private:
  bool Activate(int index);
  bool ApplyAll();

  std::string caption_;
  CWnd* parentWnd_;
  std::vector<CPropertyPage*> pages_;
  UINT startPage_;
  int active_ = -1;
  bool running_ = false;
  bool ended_ = false;
  int result_ = 0;
  std::shared_ptr<uidetail::WindowData> window_;
};
