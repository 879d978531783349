// The account configuration dialog of the message service (dialog 1000), and the holder of
// the account settings with which the service entry and the logon work even when no dialog
// is shown. It loads the settings, shows them for editing, on OK tests the IMAP login through
// the queue program when a connection setting changed (learning the hierarchy delimiter),
// builds the two flags words, and for a new account creates the local store file through the
// hidden profile. The same acceptance runs without a window when a logon configures a service
// silently; then a test that did not pass refuses the settings.
#pragma once

#include <string>

#include "Pelmora/setup/AccountSettings.h"
#include "platform/ui/dialog.h"

class CDlgConnect : public CDialog {
 public:
  enum { IDD = 1000 };
  // Controls of dialog 1000.
  enum ControlId : int {
    IDC_TITLE = 1048,
    IDC_DISPLAYNAME_LABEL = 1033,
    IDC_DISPLAYNAME = 1029,
    IDC_GROUP = 1036,
    IDC_SENDERNAME_LABEL = 1053,
    IDC_SENDERNAME = 1030,
    IDC_SENDEREMAIL_LABEL = 1035,
    IDC_SENDEREMAIL = 1031,
    IDC_USER_LABEL = 1042,
    IDC_USER = 224,
    IDC_PASSWORD_LABEL = 1043,
    IDC_PASSWORD = 1003,
    IDC_IMAPSERVER_LABEL = 1041,
    IDC_IMAPSERVER = 1001,
    IDC_IMAPSECURITY_LABEL = 1044,
    IDC_IMAPSECURITY = 1018,
    IDC_IMAPAUTH_LABEL = 1046,
    IDC_IMAPAUTH = 1021,
    IDC_IMAPVALIDATE = 1032,
    IDC_SMTPSERVER_LABEL = 1045,
    IDC_SMTPSERVER = 1002,
    IDC_SMTPSECURITY_LABEL = 1047,
    IDC_SMTPSECURITY = 1019,
    IDC_SMTPAUTH_LABEL = 1049,
    IDC_SMTPAUTH = 1020,
    IDC_SMTPVALIDATE = 1034,
  };

  // What a connection test came to.
  enum class TestOutcome {
    Passed,       // the server took the login
    Failed,       // the server (or the connection to it) refused; the person was shown why
    NotVerified,  // no answer: the queue program could not be reached or the test broke off
  };

  // parent: none from every caller. The settings are left empty for the caller to fill.
  explicit CDlgConnect(HWND parent = nullptr);

  // The settings record (AccountSettings.h).
  HRESULT SetDefaults() { return settings.SetDefaults(); }
  HRESULT SetFromProps(ULONG count, const SPropValue* props) { return settings.SetFromProps(count, props); }
  HRESULT SetFromAccount(const ImportedAccount& account) { return settings.SetFromAccount(account); }
  HRESULT BuildProps(ULONG* count, LPSPropValue* props) const { return settings.BuildProps(count, props); }
  bool IsComplete() const { return settings.IsComplete(); }

  // Labels, lists and selections from the settings; the create-data-file flag for an empty
  // user name and server; the login name as user name when it is empty.
  BOOL OnInitDialog() override;
  // OK: closes the dialog only when the settings are accepted.
  void OnOK() override;

  // The acceptance step, with a window or (interactive cleared) without: true when the
  // settings are accepted. A connection test runs when a connection setting changed. With a
  // person, a refused test keeps the dialog open and a test that could not run is reported as
  // not verified (kept only when the person confirms, and never for an account whose
  // hierarchy delimiter is still unknown); silently, only a passed test is accepted. Names with
  // ';' are refused; failures of the data-file steps are reported and leave the settings as
  // they were.
  bool AcceptSettings();

  // The IMAP login test through IQueueApp::Test(DX_TEST_IMAP_CRED): true when it passed. On
  // success the delimiter is the answer's first character; a server that names none keeps a
  // known delimiter, else gets '/' as the queue program assumes then.
  bool TestConnection();
  // The same with the outcome and, when it did not pass, why (for the person).
  TestOutcome RunConnectionTest(std::string* why);
  // The SMTP server's test through IQueueApp::Test(DX_TEST_SMTP_SERVER): the connection a send
  // makes, up to its login. A server that nothing answers for is not verified: it may be out
  // of reach from here only for now, and is kept.
  TestOutcome RunSmtpTest(std::string* why);

  // Handlers.
  void OnEditChange();               // 224, 1003, 1001: a connection setting changed
  void OnSmtpChange();               // 1002, 1019, 1020, 1034: an SMTP setting changed
  void OnImapEncryptionChange();     // 1018
  void OnIncomingServerKillFocus();  // 1001: an untouched empty SMTP server takes the IMAP server

  CAccountSettings settings;
  bool testPassed = false;
  // A setting the SMTP connection depends on changed: the SMTP server is tested too.
  bool smtpModified = false;
  // Why the last AcceptSettings refused the settings, for a caller without a window to tell.
  std::string refusal;
  bool modified = false;
  bool createDataFile = false;
  bool interactive = true;

 private:
  // The flags word shown by a security list, its validation box and a login-method list;
  // a list without a selection keeps that part of current.
  int FlagsFromControls(int securityId, int validateId, int authId, int current) const;
  void SelectFlags(int securityId, int validateId, int authId, int flags);
  // Makes the local store file for the settings through the hidden profile; false with why.
  bool CreateDataFile(std::string* why);
  // Refuses names the store identity cannot hold and server names with a bad port; false after
  // telling the person.
  bool CheckNames(const std::string& server, const std::string& smtpServer);
  void Tell(const std::string& text, UINT type = MB_OK | MB_ICONERROR);
  int Ask(const std::string& text, UINT type);

  CFont titleFont_;
  CFont groupFont_;
};
