/*
 * Implements property pages and the sheet that runs them modally through the UI host. Each page
 * registers itself in a process-wide set while it lives, so FromDescription turns a PROPSHEETPAGEA
 * back into a page only when it names PageProc and a registered pointer. The sheet keeps a
 * non-owning vector of pages and the index of the shown one. DoModal builds the sheet's window
 * data, activates a start page, hands the sheet to the host and forces an end result. The Press
 * methods model the buttons through OnKillActive, OnApply, OnQueryCancel and OnReset. Page and
 * sheet point at each other, and either destructor clears the link.
 */
#include "platform/ui/propsheet.h"

#include "platform/ui/useraction.h"
#include "platform/ui/window_data.h"
#include "platform/win/codepage.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

namespace {

std::mutex g_pagesLock;
// Addresses of live pages only; it is searched, never dereferenced, so a stale lParam is simply
// not found.
std::set<const CPropertyPage*> g_pages;

// Pages are headless: nothing calls this the way the platform would; it marks descriptions
// that name a page of ours.
INT_PTR PageProc(HWND, UINT, WPARAM, LPARAM) { return 0; }

}  // namespace

CPropertyPage::CPropertyPage(DialogTemplate dialogTemplate) : CDialog(std::move(dialogTemplate)) {
  // Zeroes every field not set below, such as hIcon, pszTitle and pfnCallback.
  std::memset(&m_psp, 0, sizeof m_psp);
  m_psp.dwSize = sizeof m_psp;
  m_psp.dwFlags = PSP_DEFAULT;
  // The template id is cast to WORD, so only its low 16 bits reach the description.
  m_psp.pszTemplate = MAKEINTRESOURCEA(static_cast<WORD>(TemplateId()));
  m_psp.pfnDlgProc = &PageProc;
  // FromDescription reads this back as the page.
  m_psp.lParam = reinterpret_cast<LPARAM>(this);
  std::lock_guard hold(g_pagesLock);
  g_pages.insert(this);
}

CPropertyPage::~CPropertyPage() {
  // Leaves the sheet first, so the sheet never keeps a pointer to a destroyed page and fixes up
  // its active index.
  if (sheet_) sheet_->RemovePage(this);
  std::lock_guard hold(g_pagesLock);
  g_pages.erase(this);
}

CPropertyPage* CPropertyPage::FromDescription(const PROPSHEETPAGEA& description) {
  // The procedure is checked first, so a description from elsewhere is rejected without a set
  // lookup.
  if (description.pfnDlgProc != &PageProc) return nullptr;
  auto* page = reinterpret_cast<CPropertyPage*>(description.lParam);
  std::lock_guard hold(g_pagesLock);
  return g_pages.count(page) ? page : nullptr;
}

void CPropertyPage::SetTitle(std::string title) {
  title_ = std::move(title);
  m_psp.dwFlags |= PSP_USETITLE;
  // pszTitle points into title_, so it stays valid until the next SetTitle or the page's
  // destruction.
  m_psp.pszTitle = title_.c_str();
}

std::string CPropertyPage::Title() const {
  if ((m_psp.dwFlags & PSP_USETITLE) && m_psp.pszTitle) return m_psp.pszTitle;
  return Template().caption;
}

void CPropertyPage::SetModified(BOOL changed) { modified_ = changed != FALSE; }

BOOL CPropertyPage::OnSetActive() {
  // The first time, OnInitDialog has just loaded the controls.
  if (shownBefore_) return UpdateData(FALSE);
  // The next activation finds shownBefore_ set and reloads the controls with UpdateData(FALSE).
  shownBefore_ = true;
  return TRUE;
}

BOOL CPropertyPage::OnKillActive() { return UpdateData(TRUE); }

BOOL CPropertyPage::OnApply() {
  OnOK();
  return TRUE;
}

void CPropertyPage::OnReset() { OnCancel(); }

// ---- CPropertySheet ----

CPropertySheet::CPropertySheet(std::string caption, CWnd* parent, UINT selectPage)
    : caption_(std::move(caption)), parentWnd_(parent), startPage_(selectPage) {}

CPropertySheet::~CPropertySheet() {
  // Clearing sheet_ keeps a page destroyed after the sheet from calling RemovePage on it.
  for (CPropertyPage* page : pages_) {
    page->DestroyWindow();
    page->sheet_ = nullptr;
  }
  if (window_) window_->Retire();
}

void CPropertySheet::AddPage(CPropertyPage* page) {
  // Null and pages already added are ignored; the sheet does not own its pages.
  if (!page || std::find(pages_.begin(), pages_.end(), page) != pages_.end()) return;
  pages_.push_back(page);
  page->sheet_ = this;
}

bool CPropertySheet::AddPage(const PROPSHEETPAGEA& description) {
  CPropertyPage* page = CPropertyPage::FromDescription(description);
  if (!page) return false;
  // Passing a page's own m_psp leaves its title as it is.
  if ((description.dwFlags & PSP_USETITLE) && description.pszTitle && description.pszTitle != page->m_psp.pszTitle)
    page->SetTitle(description.pszTitle);
  AddPage(page);
  return true;
}

void CPropertySheet::RemovePage(CPropertyPage* page) {
  auto at = std::find(pages_.begin(), pages_.end(), page);
  if (at == pages_.end()) return;
  int index = static_cast<int>(at - pages_.begin());
  page->DestroyWindow();
  page->sheet_ = nullptr;
  pages_.erase(at);
  // Pages A, B, C with B active (1): removing B shows C, now index 1; removing A instead shifts
  // active_ from 1 to 0.
  if (active_ == index) {
    active_ = -1;
    // While the sheet is not running, the index simply stays -1.
    if (running_ && !pages_.empty()) Activate(std::min(index, GetPageCount() - 1));
  } else if (active_ > index) {
    --active_;
  }
}

CPropertyPage* CPropertySheet::GetPage(int index) const {
  return index >= 0 && index < GetPageCount() ? pages_[index] : nullptr;
}

CPropertyPage* CPropertySheet::GetActivePage() const { return GetPage(active_); }

bool CPropertySheet::Activate(int index) {
  CPropertyPage* page = GetPage(index);
  if (!page) return false;
  if (!page->GetSafeHwnd()) {
    // A new window starts unmodified, and its first OnSetActive returns TRUE without
    // UpdateData(FALSE).
    page->shownBefore_ = false;
    page->modified_ = false;
    if (!page->CreateAndInitialise(this, false)) return false;
  }
  // On refusal, the old page stays shown and active_ is unchanged.
  if (!page->OnSetActive()) return false;
  if (CPropertyPage* old = GetActivePage(); old && old != page) old->ShowWindow(SW_HIDE);
  active_ = index;
  page->ShowWindow(SW_SHOW);
  return true;
}

BOOL CPropertySheet::SetActivePage(int index) {
  if (!GetPage(index)) return FALSE;
  if (index == active_) return TRUE;
  // Before DoModal this only picks the page shown first.
  if (!running_) {
    startPage_ = static_cast<UINT>(index);
    return TRUE;
  }
  int before = active_;
  // The shown page may keep the screen, for example when its UpdateData(TRUE) fails.
  if (CPropertyPage* old = GetActivePage(); old && !old->OnKillActive()) return FALSE;
  if (Activate(index)) return TRUE;
  Activate(before);  // the new page refused: the old one is shown again
  return FALSE;
}

INT_PTR CPropertySheet::DoModal() {
  // -1 also when window_ already exists, that is, while this sheet is running.
  if (pages_.empty() || window_) return -1;
  window_ = std::make_shared<uidetail::WindowData>();
  window_->parent = parentWnd_;
  window_->text = AnsiToUtf8(caption_);
  // Links this CWnd to the new window data, so GetSafeHwnd and GetWindowText reach it during the
  // run.
  data_ = window_.get();
  window_->handles.push_back(this);
  ended_ = false;
  result_ = 0;
  active_ = -1;
  // Runs on every exit, including the -1 below and exceptions from the host: it hides the run,
  // destroys the page windows and retires the window data.
  struct Finish {
    CPropertySheet* self;
    ~Finish() {
      self->running_ = false;
      for (CPropertyPage* page : self->pages_) page->DestroyWindow();
      self->active_ = -1;
      if (self->window_) {
        self->window_->Retire();
        self->window_.reset();
      }
    }
  } finish{this};
  running_ = true;
  // An out-of-range start page falls back to 0; if that page refuses, each page is tried in order
  // until one is shown.
  int start = startPage_ < pages_.size() ? static_cast<int>(startPage_) : 0;
  bool shown = Activate(start);
  for (int i = 0; !shown && i < GetPageCount(); ++i) shown = Activate(i);
  if (!shown) return -1;
  window_->visible = true;
  std::shared_ptr<UiHost> host = GetUiHost();
  host->RunPropertySheet(*this);
  // A host that returns without ending the sheet gets Cancel pressed for it; if a page's
  // OnQueryCancel refuses, EndDialog(IDCANCEL) ends it anyway.
  if (!ended_) PressCancel();
  if (!ended_) EndDialog(IDCANCEL);
  return result_;
}

bool CPropertySheet::CanApply() const {
  return std::any_of(pages_.begin(), pages_.end(), [](CPropertyPage* p) { return p->IsModified(); });
}

bool CPropertySheet::ApplyAll() {
  CPropertyPage* active = GetActivePage();
  // The shown page's controls are read back first; a failed check keeps the sheet open before any
  // page applies.
  if (active && !active->OnKillActive()) return false;
  for (int i = 0; i < GetPageCount(); ++i) {
    CPropertyPage* page = pages_[i];
    if (!page->GetSafeHwnd()) continue;  // pages never shown have nothing to apply
    if (!page->OnApply()) {
      // The refusing page is brought forward so the person sees why.
      if (i != active_) Activate(i);
      return false;
    }
  }
  // Flags are cleared only once every made page has applied, so CanApply turns false.
  for (CPropertyPage* page : pages_) page->modified_ = false;
  return true;
}

bool CPropertySheet::PressApply() {
  if (!running_ || ended_ || !CanApply()) return false;
  if (!ApplyAll()) return false;
  // shownBefore_ is set, so this reloads the shown page's controls with the applied data.
  if (CPropertyPage* active = GetActivePage()) active->OnSetActive();
  return true;
}

bool CPropertySheet::PressOK() {
  if (!running_ || ended_) return false;
  if (!ApplyAll()) return false;
  EndDialog(IDOK);
  return true;
}

bool CPropertySheet::PressCancel() {
  if (!running_ || ended_) return false;
  if (CPropertyPage* active = GetActivePage(); active && !active->OnQueryCancel()) return false;
  // Only pages with windows are reset; pages never shown have nothing to undo.
  for (CPropertyPage* page : pages_)
    if (page->GetSafeHwnd()) page->OnReset();
  EndDialog(IDCANCEL);
  return true;
}

void CPropertySheet::EndDialog(int result) {
  ended_ = true;
  result_ = result;
  // Cleanup is left to DoModal's Finish once the host returns.
  if (window_) window_->visible = false;
}
