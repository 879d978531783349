/*
 * Runs the account dialog, whose controls come from a template with German texts. OnInitDialog
 * puts in localized labels and copies the settings into the edits and lists. The change handlers
 * record in modified and smtpModified which tests OK must run. AcceptSettings is the single
 * acceptance path, used by OnOK and, with interactive cleared, without any window. It checks names
 * and ports, tests the IMAP login and then the SMTP server through the queue program's COM object,
 * copies the edits into settings, makes the local store file for a new account and stores the two
 * flags words last.
 */
#include "Pelmora/setup/DlgConnect.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "MapiWrapper/MapiException.h"
#include "Pelmora/base/FileNames.h"
#include "Pelmora/base/ProfileProps.h"
#include "Pelmora/base/Trace.h"
#include "Pelmora/res/LogonStrings.h"
#include "Pelmora/res/PelmoraStrings.h"
#include "Pelmora/setup/MAPIProfileHelper.h"
#include "platform/com/bstr.h"
#include "platform/com/classtable.h"
#include "platform/com/comerror.h"
#include "platform/com/comptr.h"
#include "platform/win/folders.h"
#include "platform/win/path.h"
#include "platform/win/privatefiles.h"
#include "platform/win/sync.h"
#include "platform/win/sysinfo.h"
#include "queue/contract/DravixLib.h"
#include "queue/contract/ServerAddress.h"
#include "queue/proxy/QueueProxy.h"
#include "settings/Settings.h"

namespace {

// Resource id of the bitmap shown by the template's picture control.
constexpr UINT kProductBitmap = 1037;
// What the queue program assumes for a server that names no hierarchy delimiter.
constexpr char kDelimiterWhenUnnamed = '/';

// One drop-down entry: the shown text and the flag value kept as the entry's item data, which
// FlagsFromControls reads back.
struct ListItem {
  unsigned text;      // string id; 0: the literal below
  const char* literal;
  // Stored with SetItemData and cast back to DXLogonFlags or DXAuthFlags when a flags word is
  // built.
  DWORD_PTR data;
};

// In the order they are added; the sorted lists show them alphabetically.
constexpr ListItem kImapSecurity[] = {{IDS_SECURITY_NONE, nullptr, DX_SECURITY_NONE},
                                      {IDS_TLS_WHEN_POSSIBLE, nullptr, DX_SECURITY_TLS_POSSIBLE},
                                      {0, "TLS", DX_SECURITY_USE_TLS},
                                      {0, "SSL", DX_SECURITY_SSL}};
// Item data values must be the values LogonSecurity yields. Otherwise SelectData finds no match
// and the list stays unselected.
constexpr ListItem kSmtpSecurity[] = {{IDS_SECURITY_NONE, nullptr, DX_SECURITY_NONE},
                                      {IDS_TLS_WHEN_POSSIBLE, nullptr, DX_SECURITY_TLS_POSSIBLE},
                                      {0, "TLS", DX_SECURITY_USE_TLS},
                                      {0, "SSL", DX_SECURITY_SSL}};
// Only the SMTP login list offers no login at all (DX_AUTH_NONE). Its combo is sorted, so indexes
// differ from this order.
constexpr ListItem kSmtpAuth[] = {{IDS_AUTH_NONE, nullptr, DX_AUTH_NONE},
                                  {IDS_AUTH_PASSWORD, nullptr, DX_AUTH_LOGON},
                                  {IDS_AUTH_CRAMMD5, nullptr, DX_AUTH_CRAMMD5}};
// The IMAP list has no entry for no login. Its combo is not sorted, so the entries appear in this
// order.
constexpr ListItem kImapAuth[] = {{IDS_AUTH_PASSWORD, nullptr, DX_AUTH_LOGON},
                                  {IDS_AUTH_PLAIN, nullptr, DX_AUTH_PLAIN},
                                  {IDS_AUTH_NTLM, nullptr, DX_AUTH_NTLM},
                                  {IDS_AUTH_CRAMMD5, nullptr, DX_AUTH_CRAMMD5}};

// Label id and string id, in the order the labels are set.
constexpr std::pair<int, unsigned> kLabels[] = {
    {CDlgConnect::IDC_TITLE, IDS_ACCOUNT_SETTINGS},
    {CDlgConnect::IDC_DISPLAYNAME_LABEL, IDS_DISPLAYNAME},
    {CDlgConnect::IDC_GROUP, IDS_LOGIN_GROUP},
    {CDlgConnect::IDC_SENDERNAME_LABEL, IDS_YOUR_NAME},
    {CDlgConnect::IDC_SENDEREMAIL_LABEL, IDS_EMAIL_ADDRESS},
    {CDlgConnect::IDC_USER_LABEL, IDS_USERNAME},
    {CDlgConnect::IDC_PASSWORD_LABEL, IDS_PASSWORD},
    {CDlgConnect::IDC_IMAPSERVER_LABEL, IDS_INCOMING_SERVER},
    {CDlgConnect::IDC_IMAPSECURITY_LABEL, IDS_IMAP_ENCRYPTION},
    {CDlgConnect::IDC_IMAPAUTH_LABEL, IDS_IMAP_AUTH},
    {CDlgConnect::IDC_SMTPSERVER_LABEL, IDS_OUTGOING_SERVER},
    {CDlgConnect::IDC_SMTPSECURITY_LABEL, IDS_SMTP_ENCRYPTION},
    {CDlgConnect::IDC_SMTPAUTH_LABEL, IDS_SMTP_AUTH},
    {CDlgConnect::IDC_IMAPVALIDATE, IDS_VALIDATE_CERT},
    {CDlgConnect::IDC_SMTPVALIDATE, IDS_VALIDATE_CERT},
    {CDlgConnect::IDC_IMAPVALIDATE, IDS_VALIDATE_CERT_IMAP},
};

// The template holds the German texts; OnInitDialog puts in the user's language.
DialogTemplate ConnectTemplate() {
  using C = CDlgConnect;
  // The labels listed in kLabels get localized texts in OnInitDialog. The caption and the OK and
  // Cancel buttons keep the texts given here.
  DialogTemplate t;
  t.id = C::IDD;
  t.caption = "IMAP Arvolin";
  t.controls = {
      ctl::Label(C::IDC_TITLE, "Kontoeinstellungen", "title"),
      ctl::Picture(kProductBitmap),
      ctl::Label(C::IDC_DISPLAYNAME_LABEL, "Anzeigename:"),
      ctl::Edit(C::IDC_DISPLAYNAME, "displayname"),
      ctl::Group(C::IDC_GROUP, "Anmelde- und Serverinformationen"),
      ctl::Label(C::IDC_SENDERNAME_LABEL, "Ihr Name:"),
      ctl::Edit(C::IDC_SENDERNAME, "sendername"),
      ctl::Label(C::IDC_SENDEREMAIL_LABEL, "E-Mail-Adresse:"),
      ctl::Edit(C::IDC_SENDEREMAIL, "email"),
      ctl::Label(C::IDC_USER_LABEL, "Benutzername:"),
      ctl::Edit(C::IDC_USER, "user"),
      ctl::Label(C::IDC_PASSWORD_LABEL, "Kennwort:"),
      ctl::Edit(C::IDC_PASSWORD, "password", ES_AUTOHSCROLL | ES_PASSWORD),
      ctl::Label(C::IDC_IMAPSERVER_LABEL, "Posteingangsserver:"),
      ctl::Edit(C::IDC_IMAPSERVER, "server"),
      ctl::Label(C::IDC_IMAPSECURITY_LABEL, "Verschlüsselung (IMAP):"),
      ctl::Combo(C::IDC_IMAPSECURITY, "imap-security", CBS_DROPDOWNLIST | CBS_SORT),
      ctl::Label(C::IDC_IMAPAUTH_LABEL, "Authentifizierung (IMAP):"),
      ctl::Combo(C::IDC_IMAPAUTH, "imap-auth", CBS_DROPDOWNLIST),
      ctl::CheckBox(C::IDC_IMAPVALIDATE, "imap-validate", "Zertifikat prüfen", BS_LEFTTEXT),
      ctl::Label(C::IDC_SMTPSERVER_LABEL, "Postausgangsserver:"),
      ctl::Edit(C::IDC_SMTPSERVER, "smtp-server"),
      ctl::Label(C::IDC_SMTPSECURITY_LABEL, "Verschlüsselung (SMTP):"),
      ctl::Combo(C::IDC_SMTPSECURITY, "smtp-security", CBS_DROPDOWNLIST | CBS_SORT),
      ctl::Label(C::IDC_SMTPAUTH_LABEL, "Authentifizierung (SMTP):"),
      ctl::Combo(C::IDC_SMTPAUTH, "smtp-auth", CBS_DROPDOWNLIST | CBS_SORT),
      ctl::CheckBox(C::IDC_SMTPVALIDATE, "smtp-validate", "Zertifikat prüfen", BS_LEFTTEXT),
      ctl::Button(IDOK, "ok", "OK", BS_DEFPUSHBUTTON),
      ctl::Button(IDCANCEL, "cancel", "Abbrechen"),
  };
  return t;
}

// Refills a combo box from a table. With CBS_SORT the box places each string alphabetically, so
// the item data goes to the index AddString returns, not to the loop position.
template <std::size_t N>
void FillList(CComboBox* box, const ListItem (&items)[N]) {
  // A missing control is skipped silently.
  if (!box) return;
  box->ResetContent();
  for (const ListItem& item : items) {
    std::string text = item.literal ? item.literal : PelmoraString(item.text);
    int at = box->AddString(text);
    // A negative index means the box refused the string, and that entry gets no data.
    if (at >= 0) box->SetItemData(at, item.data);
  }
}

// Selects the first entry whose item data equals data.
void SelectData(CComboBox* box, DWORD_PTR data) {
  if (!box) return;
  // Cleared first so that a value no entry carries leaves nothing selected. FlagsFromControls then
  // keeps that part of the stored flags instead of reading a wrong entry.
  box->SetCurSel(-1);
  for (int i = 0; i < box->GetCount(); ++i)
    if (box->GetItemData(i) == data) {
      box->SetCurSel(i);
      return;
    }
}

// The login name of the user the calling thread runs as. It is empty when the call fails, for
// example when the name does not fit the 260-byte buffer.
std::string LoginName() {
  char name[260] = {};
  DWORD size = sizeof name;
  if (!GetUserNameA(name, &size)) return {};
  return name;
}

// The folder new local store files go to: under "Profile Path" and the login name, else the
// application-data folder's "ZEMTRA". Made when missing (only its owner may enter it).
std::string DataFolder() {
  std::string folder;
  std::string configured = ReadRegistryString(settings::kProfilePath);
  if (!configured.empty()) {
    // Each login name gets its own subfolder under the configured path.
    folder = PathJoin(configured, SanitizeFileNameComponent(LoginName()));
  } else {
    std::string appData = GetSpecialFolder(CSIDL_APPDATA, true);
    // No application-data folder: the empty result makes CreateDataFile fail with 'no folder for
    // the data file'.
    if (appData.empty()) return {};
    folder = PathJoin(appData, "ZEMTRA");
  }
  MakePrivateFolders(folder);
  return folder;
}

}  // namespace

// User, password and IMAP server edits mark both the IMAP and the SMTP settings changed. The IMAP
// security list marks only modified. The SMTP server, security list, login list and validation box
// mark only smtpModified.
CDlgConnect::CDlgConnect(HWND parent) : CDialog(ConnectTemplate(), CWnd::FromHandle(parent)) {
  for (int id : {IDC_USER, IDC_PASSWORD, IDC_IMAPSERVER}) MapCommand(EN_CHANGE, id, &CDlgConnect::OnEditChange);
  MapCommand(CBN_SELCHANGE, IDC_IMAPSECURITY, &CDlgConnect::OnImapEncryptionChange);
  MapCommand(EN_CHANGE, IDC_SMTPSERVER, &CDlgConnect::OnSmtpChange);
  for (int id : {IDC_SMTPSECURITY, IDC_SMTPAUTH}) MapCommand(CBN_SELCHANGE, id, &CDlgConnect::OnSmtpChange);
  MapCommand(BN_CLICKED, IDC_SMTPVALIDATE, &CDlgConnect::OnSmtpChange);
  // Leaving the IMAP server edit may prefill the SMTP server.
  MapCommand(EN_KILLFOCUS, IDC_IMAPSERVER, &CDlgConnect::OnIncomingServerKillFocus);
}

BOOL CDlgConnect::OnInitDialog() {
  CDialog::OnInitDialog();
  // Reset so that a test from an earlier showing does not count.
  testPassed = false;
  for (const auto& [id, text] : kLabels) SetDlgItemText(id, PelmoraString(text));

  // Checked before the login name is filled in below. So only a record with neither user nor
  // server counts as a new account that needs a local store file.
  if (settings.User().empty() && settings.ImapServer().empty()) createDataFile = true;
  if (settings.User().empty()) {
    settings.SetUser(LoginName());
    // Marks the settings changed, so OK runs the connection test even when the person edits
    // nothing.
    modified = true;
  }

  // The lists must be filled before SelectFlags, which searches their item data.
  FillList(Control<CComboBox>(IDC_IMAPSECURITY), kImapSecurity);
  FillList(Control<CComboBox>(IDC_IMAPAUTH), kImapAuth);
  FillList(Control<CComboBox>(IDC_SMTPSECURITY), kSmtpSecurity);
  FillList(Control<CComboBox>(IDC_SMTPAUTH), kSmtpAuth);
  SelectFlags(IDC_IMAPSECURITY, IDC_IMAPVALIDATE, IDC_IMAPAUTH, settings.ImapFlags());
  SelectFlags(IDC_SMTPSECURITY, IDC_SMTPVALIDATE, IDC_SMTPAUTH, settings.SmtpFlags());

  const std::pair<int, const std::string*> edits[] = {
      {IDC_USER, &settings.User()},
      {IDC_PASSWORD, &settings.Password()},
      {IDC_SMTPSERVER, &settings.SmtpServer()},
      {IDC_IMAPSERVER, &settings.ImapServer()},
      {IDC_DISPLAYNAME, &settings.DisplayName()},
      {IDC_SENDEREMAIL, &settings.SenderEmail()},
      {IDC_SENDERNAME, &settings.SenderName()},
  };
  for (const auto& [id, value] : edits) {
    SetDlgItemText(id, *value);
    // Caps typed text at kSettingsTextMax characters.
    if (auto* edit = Control<CEdit>(id)) edit->SetLimitText(kSettingsTextMax);
  }

  if (CWnd* title = GetDlgItem(IDC_TITLE)) {
    // Zero-filled, so a title without a font yields lfHeight 0, which asks for the default height.
    LOGFONT font{};
    if (CFont* base = title->GetFont()) base->GetLogFont(&font);
    LOGFONT big = font;
    // Four times the base height, keeping the sign. A typical -11 becomes -44, a character height
    // of 44.
    big.lfHeight = font.lfHeight * 4;
    big.lfWeight = FW_DONTCARE;
    // A control uses the font it is given but does not own it. So the fonts are members that live
    // as long as the dialog.
    titleFont_.CreateFontIndirect(&big);
    title->SetFont(&titleFont_);
    LOGFONT group = font;
    // The group box gets twice the base height; for example, -11 becomes -22.
    group.lfHeight = font.lfHeight * 2;
    groupFont_.CreateFontIndirect(&group);
    if (CWnd* box = GetDlgItem(IDC_GROUP)) box->SetFont(&groupFont_);
  }
  return TRUE;
}

// Shows a stored flags word: it sets the validation box and selects the entries whose item data
// equal the decoded security and login parts.
void CDlgConnect::SelectFlags(int securityId, int validateId, int authId, int flags) {
  CheckDlgButton(validateId, LogonValidatesCert(flags) ? BST_CHECKED : BST_UNCHECKED);
  SelectData(Control<CComboBox>(securityId), static_cast<DWORD_PTR>(LogonSecurity(flags)));
  SelectData(Control<CComboBox>(authId), static_cast<DWORD_PTR>(LogonAuth(flags)));
}

// Reverse of SelectFlags. Example: an auth list with no selection and current holding DX_AUTH_NTLM
// keeps NTLM, while security comes from its list.
int CDlgConnect::FlagsFromControls(int securityId, int validateId, int authId, int current) const {
  auto* security = Control<CComboBox>(securityId);
  auto* auth = Control<CComboBox>(authId);
  DXLogonFlags sec = LogonSecurity(current);
  DXAuthFlags login = LogonAuth(current);
  if (security && security->GetCurSel() >= 0)
    sec = static_cast<DXLogonFlags>(security->GetItemData(security->GetCurSel()));
  if (auth && auth->GetCurSel() >= 0) login = static_cast<DXAuthFlags>(auth->GetItemData(auth->GetCurSel()));
  // The validation part is always read from the box, never from current.
  return MakeLogonFlags(sec, IsDlgButtonChecked(validateId) == BST_CHECKED, login);
}

void CDlgConnect::OnEditChange() {
  modified = true;
  smtpModified = true;  // the SMTP login is the same user's
}

void CDlgConnect::OnSmtpChange() { smtpModified = true; }

void CDlgConnect::OnImapEncryptionChange() { modified = true; }

// Only an SMTP box the person has not typed into, and that is still empty, takes the IMAP server's
// text. SetModify(FALSE) keeps it counting as untouched by the person.
void CDlgConnect::OnIncomingServerKillFocus() {
  auto* smtp = Control<CEdit>(IDC_SMTPSERVER);
  if (!smtp || smtp->GetModify() || smtp->GetWindowTextLength() != 0) return;
  smtp->SetWindowText(GetDlgItemText(IDC_IMAPSERVER));
  smtp->SetModify(FALSE);
}

// Shows text only in interactive use. The box is owned by the dialog while it has a window, and
// ownerless otherwise. A silent acceptance stays quiet, and callers read refusal instead.
void CDlgConnect::Tell(const std::string& text, UINT type) {
  if (interactive && GetSafeHwnd())
    MessageBox(text.c_str(), kProductName, type);
  else if (interactive)
    MessageBoxA(nullptr, text.c_str(), kProductName, type);
}

// Unlike Tell, it always shows a box and returns the pressed button's id. AcceptSettings calls it
// only with a window.
int CDlgConnect::Ask(const std::string& text, UINT type) {
  return GetSafeHwnd() ? MessageBox(text.c_str(), kProductName, type)
                       : MessageBoxA(nullptr, text.c_str(), kProductName, type);
}

// NotVerified counts as not passed here.
bool CDlgConnect::TestConnection() { return RunConnectionTest(nullptr) == TestOutcome::Passed; }

CDlgConnect::TestOutcome CDlgConnect::RunConnectionTest(std::string* why) {
  testPassed = false;
  std::string server, user, password;
  int flags;
  // With the dialog open, the test uses what is typed, which is not yet stored in settings.
  // Without a window it uses the stored settings.
  if (interactive && GetSafeHwnd()) {
    server = GetDlgItemText(IDC_IMAPSERVER);
    user = GetDlgItemText(IDC_USER);
    password = GetDlgItemText(IDC_PASSWORD);
    flags = FlagsFromControls(IDC_IMAPSECURITY, IDC_IMAPVALIDATE, IDC_IMAPAUTH, settings.ImapFlags());
  } else {
    server = settings.ImapServer();
    user = settings.User();
    password = settings.Password();
    flags = settings.ImapFlags();
  }
  // "Ignore Cert Errors" relaxes this connection only; the flags kept stay as they are.
  if (ReadRegistryFlag(settings::kIgnoreCertErrors)) flags &= ~static_cast<int>(kLogonValidateCertBit);
  // An empty server fails without telling anyone. AcceptSettings shows the reason itself in this
  // case.
  if (server.empty()) {
    if (why) *why = PelmoraString(IDS_SERVER_MISSING);
    return TestOutcome::Failed;
  }

  // Every path where the test could not run ends here. The reason goes to why and to the trace,
  // and nothing is shown to the person.
  auto notVerified = [&](const std::string& text) {
    if (why) *why = text;
    TraceToServerWindow("CDlgConnect::TestConnection: not verified");
    return TestOutcome::NotVerified;
  };
  try {
    ComPtr<IQueueApp> app;
    // OleRun makes sure the created queue object is running before Test is called. A failure of
    // either call means no test ran.
    HRESULT hr = CoCreateInstance(CLSID_QueueApp, nullptr, CLSCTX_ALL, IID_IQueueApp, app.OutVoid());
    if (SUCCEEDED(hr)) hr = OleRun(app.get());
    if (FAILED(hr)) return notVerified(NoQueueProgramText(hr));
    Bstr bServer = Bstr::FromAnsi(server), bUser = Bstr::FromAnsi(user), bPassword = Bstr::FromAnsi(password), text;
    // Starts as an error, so a Test call that leaves result untouched never counts as a pass.
    QueueImapError result = E_IMAP_UNKNOWN_ERROR;
    hr = app->Test(DX_TEST_IMAP_CRED, bServer, bUser, bPassword, flags, &result, text.Out());
    if (FAILED(hr)) return notVerified(_com_error(hr).ErrorMessage());
    std::string answer = text.Ansi();
    if (result != E_IMAP_NO_ERROR) {
      // Example: E_IMAP_LOGON_FAILED with the answer 'bad credentials' gives why 'Login failed:
      // bad credentials', while the box shows only 'bad credentials'. An answer already starting
      // with 'Login failed' is kept as is.
      std::string shown = answer.empty() ? std::string("Unknown Error") : answer;
      // Some login methods answer with the server's words alone, which read as nothing
      // without the dialog around them.
      if (why)
        *why = result == E_IMAP_LOGON_FAILED && shown.rfind("Login failed", 0) != 0 ? "Login failed: " + shown : shown;
      // Tell is silent without interactive, so a silent acceptance learns the reason only through
      // why.
      Tell(shown);
      return TestOutcome::Failed;
    }
    // On success the answer's first character is the hierarchy delimiter. Example: the answer '.'
    // sets '.'. An empty answer keeps a known delimiter and sets '/' only when none is known.
    if (!answer.empty() && answer[0] != '\0')
      settings.SetDelimiter(answer[0]);
    else if (settings.Delimiter() == 0)
      settings.SetDelimiter(kDelimiterWhenUnnamed);
    testPassed = true;
    return TestOutcome::Passed;
  } catch (const _com_error& e) {
    return notVerified(e.ErrorMessage());
  } catch (const std::exception& e) {
    return notVerified(e.what());
  } catch (...) {
    return notVerified("Unknown Error");
  }
}

CDlgConnect::TestOutcome CDlgConnect::RunSmtpTest(std::string* why) {
  // Takes its values from the same sources as RunConnectionTest: the controls with a window, the
  // settings otherwise.
  const bool window = interactive && GetSafeHwnd();
  const std::string server = window ? GetDlgItemText(IDC_SMTPSERVER) : settings.SmtpServer();
  if (server.empty()) return TestOutcome::Passed;  // nothing is sent
  const std::string user = window ? GetDlgItemText(IDC_USER) : settings.User();
  const std::string password = window ? GetDlgItemText(IDC_PASSWORD) : settings.Password();
  int flags = window ? FlagsFromControls(IDC_SMTPSECURITY, IDC_SMTPVALIDATE, IDC_SMTPAUTH, settings.SmtpFlags())
                     : settings.SmtpFlags();
  if (ReadRegistryFlag(settings::kIgnoreCertErrors)) flags &= ~static_cast<int>(kLogonValidateCertBit);
  try {
    ComPtr<IQueueApp> app;
    HRESULT hr = CoCreateInstance(CLSID_QueueApp, nullptr, CLSCTX_ALL, IID_IQueueApp, app.OutVoid());
    if (SUCCEEDED(hr)) hr = OleRun(app.get());
    // Unlike the IMAP test, no reason is given when the queue program cannot be reached, and why
    // stays as the caller left it.
    if (FAILED(hr)) return TestOutcome::NotVerified;
    Bstr bServer = Bstr::FromAnsi(server), bUser = Bstr::FromAnsi(user), bPassword = Bstr::FromAnsi(password), text;
    QueueImapError result = E_IMAP_UNKNOWN_ERROR;
    hr = app->Test(DX_TEST_SMTP_SERVER, bServer, bUser, bPassword, flags, &result, text.Out());
    // E_IMAP_OFFLINE counts as not verified, so AcceptSettings keeps settings whose SMTP server is
    // out of reach.
    if (FAILED(hr) || result == E_IMAP_OFFLINE) return TestOutcome::NotVerified;
    if (result == E_IMAP_NO_ERROR) return TestOutcome::Passed;
    // Example: server 'smtp.host:25' with the answer 'auth refused' gives the localized
    // outgoing-server label followed by ' "smtp.host:25": auth refused'.
    std::string shown = PelmoraString(IDS_OUTGOING_SERVER) + " \"" + server + "\": " + text.Ansi();
    if (why) *why = shown;
    Tell(shown);
    return TestOutcome::Failed;
  } catch (...) {
    return TestOutcome::NotVerified;
  }
}

bool CDlgConnect::CheckNames(const std::string& server, const std::string& smtpServer) {
  // Only the first ';' problem is reported, and the server name is checked before the profile
  // name. Ports are checked only when neither name holds ';'.
  unsigned problem = 0;
  if (server.find(';') != std::string::npos)
    problem = IDS_SERVER_HAS_SEPARATOR;
  else if (settings.ProfileName().find(';') != std::string::npos)
    problem = IDS_PROFILE_HAS_SEPARATOR;
  if (problem) {
    refusal = PelmoraString(problem);
  } else {
    // A port the queue program could never connect to is refused before anything is kept.
    for (auto [text, label] : {std::pair{&server, IDS_INCOMING_SERVER}, std::pair{&smtpServer, IDS_OUTGOING_SERVER}}) {
      std::string why;
      // Empty names are skipped, and the first name ParseServerAddress rejects stops the loop with
      // its reason.
      if (text->empty() || ParseServerAddress(*text, &why)) continue;
      refusal = PelmoraString(label) + " \"" + *text + "\": " + why;
      break;
    }
  }
  // Relies on AcceptSettings clearing refusal first; leftover text would refuse here.
  if (refusal.empty()) return true;
  Tell(refusal);
  return false;
}

// why must not be null, because every failure writes to it.
bool CDlgConnect::CreateDataFile(std::string* why) {
  CMAPIProfileHelper helper;
  // Created() tells whether this call made the hidden profile, which decides the cleanup below.
  HRESULT hr = helper.CreateProfile(kHiddenProfileName);
  if (FAILED(hr)) {
    *why = FormatText("Error creating profile %s", {kHiddenProfileName});
    return false;
  }
  bool ownProfile = helper.Created();
  // Both failures in the first two branches fall through to the profile deletion after the block.
  std::string folder = DataFolder();
  if (folder.empty()) {
    *why = "no folder for the data file";
  } else if (!settings.PrepareNewDataFile(folder, GetTickCount())) {
    *why = "the names do not make a data file name";
  } else {
    MAPIUID added{};
    // PstPath and PstDisplayName are the values PrepareNewDataFile set up.
    hr = helper.AddPstService(settings.PstPath(), "", kHiddenProfileName, settings.PstDisplayName(), &added);
    if (FAILED(hr)) *why = _com_error(hr).ErrorMessage();
    // The service was only the means of making the file; a profile that was there before
    // keeps everything else it holds.
    if (ownProfile)
      DeleteMapiProfile(kHiddenProfileName);
    else if (SUCCEEDED(hr))
      helper.RemoveService(added);
    // True only when the store service, and so the file, was added; the cleanup above runs either
    // way.
    return SUCCEEDED(hr);
  }
  if (ownProfile) DeleteMapiProfile(kHiddenProfileName);
  return false;
}

bool CDlgConnect::AcceptSettings() {
  // Cleared first, because CheckNames reports success only while refusal is empty. Callers read
  // refusal after a false return.
  refusal.clear();
  bool window = interactive && GetSafeHwnd();
  std::string server = window ? GetDlgItemText(IDC_IMAPSERVER) : settings.ImapServer();
  // Names and ports are checked before any test, so a name with ';' never reaches a server.
  if (!CheckNames(server, window ? GetDlgItemText(IDC_SMTPSERVER) : settings.SmtpServer())) return false;

  // The IMAP test runs only after a connection setting changed, or for a record that got the login
  // name as user.
  if (modified) {
    std::string why;
    switch (RunConnectionTest(&why)) {
      case TestOutcome::Passed:
        break;
      case TestOutcome::Failed:
        refusal = why;
        // RunConnectionTest tells the person about every failure except an empty server, so that
        // case is shown here.
        if (window && server.empty()) Tell(why, MB_OK | MB_ICONWARNING);
        return false;
      case TestOutcome::NotVerified:
        // Without a window this refuses outright, and refusal holds the reason for the caller.
        refusal = PelmoraFormat(IDS_TEST_NOT_RUN, {why});
        if (!window) return false;
        // Without a delimiter the store could not name its folders: such settings wait for
        // a test that reaches the server.
        if (settings.Delimiter() == 0) {
          Tell(PelmoraFormat(IDS_TEST_NOT_VERIFIED, {why}), MB_OK | MB_ICONWARNING);
          return false;
        }
        // Untested settings are kept only when the person picks Yes; No is the default button.
        if (Ask(PelmoraFormat(IDS_TEST_NOT_VERIFIED, {why}), MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) != IDYES)
          return false;
        break;
    }
  }
  // A wrong SMTP setting is found now, not by the first send a minute later.
  if (smtpModified) {
    std::string why;
    // Only Failed refuses; an SMTP server that could not be reached is kept.
    if (RunSmtpTest(&why) == TestOutcome::Failed) {
      refusal = why;
      return false;
    }
  }

  // Nothing changes unless every step below succeeds.
  CAccountSettings before = settings;
  // Without a window the settings already hold these values.
  if (window) {
    settings.SetUser(GetDlgItemText(IDC_USER));
    settings.SetPassword(GetDlgItemText(IDC_PASSWORD));
    settings.SetImapServer(server);
    settings.SetDisplayName(GetDlgItemText(IDC_DISPLAYNAME));
    settings.SetSenderName(GetDlgItemText(IDC_SENDERNAME));
    settings.SetSenderEmail(GetDlgItemText(IDC_SENDEREMAIL));
    settings.SetSmtpServer(GetDlgItemText(IDC_SMTPSERVER));
  }

  // The edits were copied first, so the data file is prepared from the new names.
  if (createDataFile) {
    std::string why;
    bool made = false;
    // Exceptions from CreateDataFile become a refusal with their text instead of leaving the
    // dialog.
    try {
      made = CreateDataFile(&why);
    } catch (const CMAPIException& e) {
      why = _com_error(e.hr).ErrorMessage();
    } catch (const std::exception& e) {
      why = e.what();
    }
    if (!made) {
      // Undoes the copied edits and whatever PrepareNewDataFile changed in settings.
      settings = before;
      refusal = PelmoraFormat(IDS_DATA_FILE_FAILED, {why});
      Tell(refusal);
      TraceToServerWindow("CDlgConnect: data file not created");
      return false;
    }
  }

  // The flags words are stored only after every step that can refuse has passed.
  if (window) {
    settings.SetImapFlags(FlagsFromControls(IDC_IMAPSECURITY, IDC_IMAPVALIDATE, IDC_IMAPAUTH, settings.ImapFlags()));
    settings.SetSmtpFlags(FlagsFromControls(IDC_SMTPSECURITY, IDC_SMTPVALIDATE, IDC_SMTPAUTH, settings.SmtpFlags()));
  }
  return true;
}

void CDlgConnect::OnOK() {
  // A refusal leaves the dialog open with the entries as typed.
  if (AcceptSettings()) EndDialog(IDOK);
}
