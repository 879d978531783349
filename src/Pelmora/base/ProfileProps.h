// The account settings of a store as they live in the provider's MAPI profile section, the
// fixed identifiers of the provider, and the sets of properties read and written together.
#pragma once

#include <array>

#include "platform/mapi/mapidefs.h"
#include "platform/mapi/mapitags.h"

// ---- Profile-section properties --------------------------------------------------------

// "%s;%s;%s" of IMAP server, MAPI profile name and local store path; two logons with the
// same identity share one store. Split only with SplitStoreIdentity (setup/AccountSettings.h).
constexpr ULONG PR_IMAPSTORE_IDENTITY = 0x6601001E;
// The account password (IMAP and SMTP). The profile section keeps it sealed.
constexpr ULONG PR_IMAPSTORE_PASSWORD = 0x6602001E;
constexpr ULONG PR_IMAPSTORE_CONFIGURED = 0x6603000B;  // TRUE whenever written
constexpr ULONG PR_IMAPSTORE_USER = 0x6604001E;        // IMAP and SMTP
constexpr ULONG PR_IMAPSTORE_SENDER_NAME = 0x6610001E;
constexpr ULONG PR_IMAPSTORE_SENDER_EMAIL = 0x6611001E;
// TRUE once the service's properties were read complete or a logon configured it.
constexpr ULONG PR_IMAPSTORE_INITIALIZED = 0x6612000B;
constexpr ULONG PR_IMAPSTORE_IMAP_SERVER = 0x6701001E;
constexpr ULONG PR_IMAPSTORE_ACCOUNT_NAME = 0x6702001E;  // must not be empty for InitializeStoreFile
constexpr ULONG PR_IMAPSTORE_PST_PATH = 0x6703001E;
constexpr ULONG PR_IMAPSTORE_PST_DISPLAY_NAME = 0x6704001E;
constexpr ULONG PR_IMAPSTORE_IMAP_FLAGS = 0x67050003;  // IMAP logon flags word
constexpr ULONG PR_IMAPSTORE_SMTP_SERVER = 0x6706001E;
constexpr ULONG PR_IMAPSTORE_SMTP_FLAGS = 0x67070003;  // SMTP logon flags word
constexpr ULONG PR_IMAPSTORE_DELIMITER = 0x67080003;   // the hierarchy delimiter, 0 to 255

// ---- Fixed identifiers ------------------------------------------------------------------

// PR_MDB_PROVIDER of the provider's store: 7B DE AB CC DE AD BE AF B4 E1 00 AA 00 51 0E 3B.
inline constexpr MAPIUID kProviderMdbUid{
    {0x7B, 0xDE, 0xAB, 0xCC, 0xDE, 0xAD, 0xBE, 0xAF, 0xB4, 0xE1, 0x00, 0xAA, 0x00, 0x51, 0x0E, 0x3B}};
// The library name in the wrapped store entry ID.
inline constexpr const char* kProviderDllName = "PELMORA.DLL";
inline constexpr const char* kProviderDisplay = "ZEMTRA IMAP Message Store";
inline constexpr const char* kProductName = "ZEMTRA Arvolin";
// The hidden MAPI profile that new local store files are created through.
inline constexpr const char* kHiddenProfileName = "1800000018292B040000000898D1E63";
// The message service of the system's local store provider.
inline constexpr const char* kPstServiceName = "MSPST MS";

// ---- Property sets ------------------------------------------------------------------------

// Read with one GetProps by the logon and ServiceEntry; the logon and the logon object index
// the answer by these positions. The set is complete when all come back without error values.
enum ProfileReadIndex : ULONG {
  kReadIdentity,
  kReadDisplayName,
  kReadComment,
  kReadStoreRecordKey,
  kReadPassword,
  kReadConfigured,
  kReadUser,
  kReadProviderDisplay,
  kReadImapServer,
  kReadAccountName,
  kReadPstPath,
  kReadPstDisplayName,
  kReadImapFlags,
  kReadSenderName,
  kReadSenderEmail,
  kReadSmtpServer,
  kReadSmtpFlags,
  kReadDelimiter,
  kProfileReadCount
};
inline constexpr std::array<ULONG, kProfileReadCount> kProfileReadSet{
    PR_IMAPSTORE_IDENTITY,     PR_DISPLAY_NAME,         PR_COMMENT,           PR_STORE_RECORD_KEY,
    PR_IMAPSTORE_PASSWORD,     PR_IMAPSTORE_CONFIGURED,   PR_IMAPSTORE_USER,      PR_PROVIDER_DISPLAY,
    PR_IMAPSTORE_IMAP_SERVER,  PR_IMAPSTORE_ACCOUNT_NAME, PR_IMAPSTORE_PST_PATH,  PR_IMAPSTORE_PST_DISPLAY_NAME,
    PR_IMAPSTORE_IMAP_FLAGS,   PR_IMAPSTORE_SENDER_NAME,  PR_IMAPSTORE_SENDER_EMAIL, PR_IMAPSTORE_SMTP_SERVER,
    PR_IMAPSTORE_SMTP_FLAGS,   PR_IMAPSTORE_DELIMITER};

// Made from the settings by CAccountSettings::BuildProps, in this order.
constexpr ULONG kProfileWriteCount = 16;
inline constexpr std::array<ULONG, kProfileWriteCount> kProfileWriteSet{
    PR_IMAPSTORE_PASSWORD,      PR_IMAPSTORE_USER,        PR_IMAPSTORE_IDENTITY,   PR_DISPLAY_NAME,
    PR_IMAPSTORE_IMAP_SERVER,   PR_IMAPSTORE_ACCOUNT_NAME, PR_IMAPSTORE_PST_PATH,  PR_IMAPSTORE_PST_DISPLAY_NAME,
    PR_COMMENT,               PR_IMAPSTORE_IMAP_FLAGS,  PR_IMAPSTORE_SMTP_FLAGS, PR_IMAPSTORE_DELIMITER,
    PR_IMAPSTORE_CONFIGURED,    PR_IMAPSTORE_SENDER_NAME, PR_IMAPSTORE_SENDER_EMAIL, PR_IMAPSTORE_SMTP_SERVER};
