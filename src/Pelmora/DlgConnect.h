// The account configuration dialog of the message service (dialog 1000), and the holder of
// the account settings with which the service entry and the logon work even when no dialog
// is shown. It loads the settings, shows them for editing, on OK tests the IMAP login through
// the queue program when a connection setting changed (learning the hierarchy delimiter),
// builds the two flags words, and for a new account creates the local store file through the
// hidden profile. The same acceptance runs without a window when a logon configures a service
// silently; then a test that did not pass refuses the settings.
#pragma once

#include <string>

#include "Pelmora/AccountSettings.h"

class CDlgConnect {
 public:
  enum { IDD = 1000 };
  // Controls of dialog 1000.
  enum Control : int {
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

  // parent: none from every caller. The settings are left empty for the caller to fill.
  explicit CDlgConnect(HWND parent = nullptr);

  // The settings record (AccountSettings.h).
  HRESULT SetDefaults() { return settings.SetDefaults(); }
  HRESULT SetFromProps(ULONG count, const SPropValue* props) { return settings.SetFromProps(count, props); }
  HRESULT SetFromAccount(const ImportedAccount& account) { return settings.SetFromAccount(account); }
  HRESULT BuildProps(ULONG* count, LPSPropValue* props) const { return settings.BuildProps(count, props); }
  bool IsComplete() const { return settings.IsComplete(); }

  // Labels, lists and selections from the settings; the create-data-file flag for an empty
  // user name and server; the Windows login name as user name when it is empty.
  BOOL OnInitDialog();
  // The acceptance step: true when the settings are accepted. A failed test keeps the dialog
  // open (and, silently, refuses); a test that could not run is reported as not verified and
  // the person decides. Failures of the data-file steps are reported, not thrown.
  bool OnOK();
  // The IMAP login test through IQueueApp::Test(DX_TEST_IMAP_CRED); on success the delimiter
  // is the answer's first character (a delimiter of 0 is never stored).
  bool TestConnection();

  // Handlers.
  void OnEditChange();              // 224, 1003, 1001: a connection setting changed
  void OnImapEncryptionChange();    // 1018
  void OnIncomingServerKillFocus();  // 1001: an untouched empty SMTP server takes the IMAP server

  CAccountSettings settings;
  bool testPassed = false;
  bool modified = false;
  bool createDataFile = false;
  bool interactive = true;

 private:
  HWND parent_;
};
