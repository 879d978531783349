// The provider's small dialogs: the password prompt, the missing local store and the refused
// folder name.
#include <string_view>

#include "Pelmora/base/ProfileProps.h"
#include "Pelmora/res/PelmoraStrings.h"
#include "Pelmora/setup/DlgPstMissing.h"
#include "Pelmora/setup/ErrorRename.h"
#include "Pelmora/setup/PasswordDialog.h"
#include "platform/ui/filedialog.h"
#include "platform/win/codepage.h"
#include "platform/win/path.h"

namespace {

// Bitmap resource IDs, used both by the picture control in the template and for the bitmap loaded
// into it in OnInitDialog.
constexpr UINT kPasswordBitmap = 1044;
constexpr UINT kProductBitmap = 1037;

// The templates hold the German texts; the dialogs put in the user's language at start.
DialogTemplate PasswordTemplate() {
  DialogTemplate t;
  t.id = CPasswordDialog::IDD;
  t.caption = "Kennwort";
  // OK starts disabled in the template and is enabled by the first EN_CHANGE of the password
  // field.
  t.controls = {
      ctl::Picture(kPasswordBitmap, CPasswordDialog::IDC_PICTURE),
      ctl::Label(CPasswordDialog::IDC_PROMPT, "Bitte geben Sie das Kennwort ein:", "prompt"),
      ctl::Edit(CPasswordDialog::IDC_PASSWORD, "password", ES_AUTOHSCROLL | ES_PASSWORD),
      ctl::Button(IDOK, "ok", "OK", BS_DEFPUSHBUTTON).Disabled(),
  };
  return t;
}

DialogTemplate PstMissingTemplate() {
  DialogTemplate t;
  t.id = DlgPstMissing::IDD;
  t.caption = kProductName;
  t.controls = {
      ctl::Picture(kProductBitmap, DlgPstMissing::IDC_PICTURE),
      ctl::Edit(DlgPstMissing::IDC_TEXT, "text", ES_MULTILINE | ES_READONLY),
      ctl::Button(IDOK, "ok", "OK", BS_DEFPUSHBUTTON),
      ctl::Button(IDCANCEL, "cancel", "Abbrechen"),
  };
  return t;
}

DialogTemplate ErrorRenameTemplate() {
  DialogTemplate t;
  t.id = ErrorRename::IDD;
  t.caption = "Dialog";
  t.controls = {
      ctl::Label(ErrorRename::IDC_MESSAGE, "", "message"),
      ctl::Edit(ErrorRename::IDC_NAME, "name"),
      ctl::Button(IDOK, "ok", "OK", BS_DEFPUSHBUTTON),
  };
  return t;
}

}  // namespace

// ---- CPasswordDialog ------------------------------------------------------------------

CPasswordDialog::CPasswordDialog(HWND parent) : CDialog(PasswordTemplate(), CWnd::FromHandle(parent)) {
  // Any change, even clearing the field, enables OK, so an empty password can be confirmed.
  MapCommand(EN_CHANGE, IDC_PASSWORD, &CPasswordDialog::OnPasswordChange);
}

BOOL CPasswordDialog::OnInitDialog() {
  CDialog::OnInitDialog();
  // The template's caption is replaced by the product name.
  SetWindowText(kProductName);
  // IDS_ENTER_PASSWORD gets the user name first, then the server.
  SetDlgItemText(IDC_PROMPT, PelmoraFormat(IDS_ENTER_PASSWORD, {userName, serverName}));
  // The bitmap is set only when the picture control exists.
  if (auto* picture = Control<CStatic>(IDC_PICTURE)) picture->SetBitmap(BitmapFromResource(kPasswordBitmap));
  return TRUE;
}

void CPasswordDialog::OnPasswordChange() {
  if (CWnd* ok = GetDlgItem(IDOK)) ok->EnableWindow(TRUE);
}

void CPasswordDialog::OnOK() {
  password = GetDlgItemText(IDC_PASSWORD);
  EndDialog(IDOK);
}

// ---- DlgPstMissing --------------------------------------------------------------------

DlgPstMissing::DlgPstMissing(HWND parent) : CDialog(PstMissingTemplate(), CWnd::FromHandle(parent)) {}

BOOL DlgPstMissing::OnInitDialog() {
  CDialog::OnInitDialog();
  SetWindowText(kProductName);
  // IDS_PST_MISSING gets the product name twice, then the store's old path.
  SetDlgItemText(IDC_TEXT, PelmoraFormat(IDS_PST_MISSING, {kProductName, kProductName, oldPath}));
  if (auto* picture = Control<CStatic>(IDC_PICTURE)) picture->SetBitmap(BitmapFromResource(kProductBitmap));
  return TRUE;
}

void DlgPstMissing::OnOK() {
  std::string oldName(PathFileName(oldPath));
  // The file chooser opens again until the person accepts a file or cancels; cancelling the
  // chooser cancels the whole dialog.
  for (;;) {
    CFileDialog chooser(TRUE, nullptr, nullptr, OFN_PATHMUSTEXIST, "PST (*.pst)|*.pst|(*.*)|*.*||", this);
    if (chooser.DoModal() != IDOK) {
      OnCancel();
      return;
    }
    std::string chosen = chooser.GetPathName();
    // A file whose name differs from the old one needs OK in a warning, and Cancel there reopens
    // the chooser: old mail.pst and chosen archive.pst asks, while mail.pst from another folder
    // does not.
    if (PathFileName(chosen) != oldName &&
        MessageBox(PelmoraString(IDS_PST_NAME_DIFFERS).c_str(), kProductName, MB_OKCANCEL | MB_ICONWARNING) != IDOK)
      continue;
    // newPath is set only for an accepted file.
    newPath = std::move(chosen);
    EndDialog(IDOK);
    return;
  }
}

// ---- ErrorRename ----------------------------------------------------------------------

ErrorRename::ErrorRename(HWND parent) : CDialog(ErrorRenameTemplate(), CWnd::FromHandle(parent)) {
  MapCommand(EN_CHANGE, IDC_NAME, &ErrorRename::OnNameChange);
}

BOOL ErrorRename::OnInitDialog() {
  CDialog::OnInitDialog();
  SetDlgItemText(IDC_MESSAGE, message);
  // folderName is UTF-8 and the control holds wide text, so the text is converted in both
  // directions.
  SetDlgItemText(IDC_NAME, Utf8ToUtf16(folderName));
  return TRUE;
}

void ErrorRename::OnNameChange() {
  // folderName follows every edit, so it holds the typed text when the dialog closes.
  if (CWnd* name = GetDlgItem(IDC_NAME)) folderName = Utf16ToUtf8(name->GetWindowTextW());
}
