// Property sheets: pages made when first shown, Apply offered while a page is changed, OK and
// Apply handing every shown page to OnApply, a page keeping the screen, Cancel, descriptions.
#include "platform/ui/propsheet.h"

#include "platform/ui/ddx.h"
#include "platform/ui/text_host.h"
#include "platform/ui/useraction.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

enum : int { IDD_GENERAL = 800, IDD_SHARING = 801, IDC_SIZE = 810, IDC_SHARED = 820 };

// Tallies of the sheet's calls into one page, read by the tests while the sheet runs and after
// DoModal returns.
struct Calls {
  int inits = 0, shown = 0, left = 0, applied = 0, reset = 0;
};

// Each page holds a static "Value:" label followed by the one control passed in.
DialogTemplate PageTemplate(int id, const char* caption, ControlTemplate control) {
  DialogTemplate t;
  t.id = id;
  t.caption = caption;
  t.controls = {ctl::Label(IDC_STATIC, "Value:"), std::move(control)};
  return t;
}

// Counts the sheet's calls.
class CountedPage : public CPropertyPage {
 public:
  using CPropertyPage::CPropertyPage;
  // Each override counts the call and then defers to the base, so the page keeps its base
  // behaviour.
  BOOL OnInitDialog() override {
    ++calls.inits;
    return CPropertyPage::OnInitDialog();
  }
  BOOL OnSetActive() override {
    ++calls.shown;
    return CPropertyPage::OnSetActive();
  }
  BOOL OnKillActive() override {
    ++calls.left;
    return CPropertyPage::OnKillActive();
  }
  // With refuseApply set, OnApply returns FALSE without running the base. The Cancel test uses
  // this to make OK fail.
  BOOL OnApply() override {
    ++calls.applied;
    return refuseApply ? FALSE : CPropertyPage::OnApply();
  }
  void OnReset() override { ++calls.reset; }
  Calls calls;
  bool refuseApply = false;
};

class GeneralPage : public CountedPage {
 public:
  GeneralPage() : CountedPage(PageTemplate(IDD_GENERAL, "General", ctl::Edit(IDC_SIZE, "size", ES_NUMBER))) {
    // Any edit of the size field marks the page modified, which is what makes the sheet's Apply
    // available.
    MapCommand(EN_CHANGE, IDC_SIZE, [this] { SetModified(); });
  }
  void DoDataExchange(CDataExchange* dx) override {
    // The range check runs after the field is read, so "500" fails 1..100. The page then refuses
    // to be left and shows the box text asserted after DoModal.
    DDX_Text(dx, IDC_SIZE, size);
    DDV_MinMaxInt(dx, size, 1, 100);
  }
  void OnOK() override { appliedSize = size; }  // what OnApply runs
  int size = 10;
  int appliedSize = 0;
};

class SharingPage : public CountedPage {
 public:
  SharingPage() : CountedPage(PageTemplate(IDD_SHARING, "Sharing", ctl::CheckBox(IDC_SHARED, "shared", "Shared"))) {
    MapCommand(BN_CLICKED, IDC_SHARED, [this] { SetModified(); });
  }
  void DoDataExchange(CDataExchange* dx) override { DDX_Check(dx, IDC_SHARED, shared); }
  int shared = BST_UNCHECKED;
};

class SheetTest : public ::testing::Test {
 protected:
  // Members are built in order, so the host is installed before the pages exist. Sheets made in a
  // test body are destroyed before these pages.
  std::shared_ptr<ScriptedUiHost> host = std::make_shared<ScriptedUiHost>();
  ScopedUiHost scoped{host};
  GeneralPage general;
  SharingPage sharing;
};

TEST_F(SheetTest, ApplyAndOkHandEveryShownPageToOnApply) {
  CPropertySheet sheet("Folder Properties");
  sheet.AddPage(&general);
  // The second page as a client extension hands it over: by its description, with a title.
  PROPSHEETPAGE description = sharing.m_psp;
  description.dwFlags |= PSP_USETITLE;
  description.pszTitle = "ZEMTRA Arvolin";
  // The description resolves back to the live sharing page, so its title becomes pszTitle, as the
  // Title() check after DoModal shows.
  ASSERT_TRUE(sheet.AddPage(description));

  // These steps are queued on the host and played only once DoModal runs the sheet. Each Inspect
  // runs its lambda while the sheet is open.
  host->Inspect([&](CDialog& page) {
        EXPECT_EQ(IDD_GENERAL, page.TemplateId());
        EXPECT_EQ(0, sharing.calls.inits) << "a page is made when it is first shown";
        EXPECT_FALSE(sheet.CanApply());
        // Apply is refused while no page is modified.
        EXPECT_FALSE(Perform(sheet, UiAction::Apply()));
      })
      .SetText("size", "500")
      .Inspect([&](CDialog&) {
        // The page's check fails: it keeps the screen.
        EXPECT_FALSE(Perform(sheet, UiAction::Page(1)));
        // The failed switch leaves page 0 active and page 1 still unmade.
        EXPECT_EQ(0, sheet.GetActiveIndex());
        EXPECT_EQ(0, sharing.calls.inits);
        EXPECT_TRUE(sheet.CanApply());
      })
      .SetText("size", "50")
      .Do(UiAction::Page("zemtra arvolin"))
      .ExpectDialog(IDD_SHARING)
      .Press("shared")
      .Do(UiAction::Apply())
      .Inspect([&](CDialog&) {
        // Apply ran OnApply on both shown pages and cleared the modified state.
        EXPECT_FALSE(sheet.CanApply());
        EXPECT_EQ(1, general.calls.applied);
        EXPECT_EQ(50, general.appliedSize);
        EXPECT_EQ(1, sharing.calls.applied);
        EXPECT_EQ(BST_CHECKED, sharing.shared);
      })
      .Do(UiAction::Page(0))
      .Press("ok");
  EXPECT_EQ(IDOK, sheet.DoModal());
  EXPECT_EQ(std::vector<std::string>{}, host->Errors());
  EXPECT_EQ(2, general.calls.applied);
  EXPECT_EQ(2, sharing.calls.applied);
  EXPECT_EQ(1, general.calls.inits);
  EXPECT_EQ(1, sharing.calls.inits);
  EXPECT_EQ(2, general.calls.shown);   // first, and back from page 1
  EXPECT_EQ(2, sharing.calls.shown);   // shown, and again after Apply
  EXPECT_EQ(3, general.calls.left);    // refused, to page 1, and OK
  EXPECT_EQ(0, general.calls.reset + sharing.calls.reset);
  EXPECT_EQ("ZEMTRA Arvolin", sharing.Title());
  EXPECT_EQ("General", general.Title());
  EXPECT_EQ(std::vector<std::string>{"Folder Properties"}, host->Sheets());
  ASSERT_EQ(1u, host->Boxes().size());
  EXPECT_EQ("Enter a whole number from 1 to 100.", host->Boxes()[0].text);
  EXPECT_EQ(nullptr, general.GetSafeHwnd()) << "the pages' windows go with the sheet";
}

TEST_F(SheetTest, CancelResetsOnlyShownPagesAndARefusedApplyKeepsTheSheetOpen) {
  sharing.refuseApply = true;
  // The third argument starts the sheet on page 1, so the general page is never shown and never
  // made.
  CPropertySheet sheet("Folder Properties", nullptr, 1);
  sheet.AddPage(&general);
  sheet.AddPage(&sharing);
  host->ExpectDialog(IDD_SHARING)
      .Press("shared")
      .Inspect([&](CDialog&) {
        // OK runs OnApply and sharing refuses it. OK therefore fails, the sheet stays open and the
        // change stays pending.
        EXPECT_FALSE(Perform(sheet, UiAction::Press("ok")));
        EXPECT_FALSE(sheet.IsEnded());
        EXPECT_TRUE(sheet.CanApply()) << "nothing was applied";
      })
      .Escape();
  // Escape cancels, and OnReset reaches only the one page that was shown.
  EXPECT_EQ(IDCANCEL, sheet.DoModal());
  EXPECT_EQ(std::vector<std::string>{}, host->Errors());
  EXPECT_EQ(0, general.calls.inits);
  EXPECT_EQ(0, general.calls.reset);
  EXPECT_EQ(1, sharing.calls.reset);
}

TEST_F(SheetTest, DescriptionsNameOnlyLivePages) {
  auto page = std::make_unique<GeneralPage>();
  PROPSHEETPAGE description = page->m_psp;
  EXPECT_EQ(page.get(), CPropertyPage::FromDescription(description));
  // pszTemplate carries the dialog id as an integer in a pointer, not a string.
  EXPECT_EQ(IDD_GENERAL, static_cast<int>(reinterpret_cast<UINT_PTR>(description.pszTemplate)));
  PROPSHEETPAGE forged = description;
  // With pfnDlgProc cleared the description no longer matches the page, so it resolves to null.
  forged.pfnDlgProc = nullptr;
  EXPECT_EQ(nullptr, CPropertyPage::FromDescription(forged));

  CPropertySheet sheet("x");
  sheet.AddPage(page.get());
  page.reset();  // a page that goes leaves its sheet
  // Once the page is destroyed its description resolves to nothing, adding it fails, and DoModal
  // on the empty sheet returns -1.
  EXPECT_EQ(0, sheet.GetPageCount());
  EXPECT_EQ(nullptr, CPropertyPage::FromDescription(description));
  EXPECT_FALSE(sheet.AddPage(description));
  EXPECT_EQ(-1, sheet.DoModal());
}

TEST_F(SheetTest, TheTextHostShowsPagesAndDrivesTheSheet) {
  // The script sets size, switches to page #1 by index, presses the checkbox, applies, prints the
  // sheet and presses OK. Apply and OK each apply sharing, giving two calls.
  std::istringstream script("set size 42\npage #1\npress shared\napply\nshow\npress ok\n");
  std::ostringstream out;
  ScopedUiHost text(std::make_shared<TextUiHost>(script, out));
  CPropertySheet sheet("Folder Properties");
  sheet.AddPage(&general);
  sheet.AddPage(&sharing);
  EXPECT_EQ(IDOK, sheet.DoModal()) << out.str();
  EXPECT_EQ(42, general.size);
  EXPECT_EQ(BST_CHECKED, sharing.shared);
  EXPECT_EQ(2, sharing.calls.applied);
  const std::string shown = out.str();
  // In the printed page list, * marks the active page.
  EXPECT_NE(std::string::npos, shown.find("[Folder Properties]  pages: *#0 \"General\" | #1 \"Sharing\"")) << shown;
  EXPECT_NE(std::string::npos, shown.find("pages: #0 \"General\" | *#1 \"Sharing\"")) << shown;
  EXPECT_NE(std::string::npos, shown.find("shared  check  [x] \"Shared\"")) << shown;
  // After apply nothing is modified, so Apply is listed as disabled.
  EXPECT_NE(std::string::npos, shown.find("(sheet) ok, cancel, apply (disabled)")) << shown;
}

}  // namespace
