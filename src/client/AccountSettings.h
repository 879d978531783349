// The account of the system's own message service by the names of its settings dialog: a
// person types "server=imap.example.org" or "--security TLS" rather than a property tag.
// Each setting is one property of the service's profile section, or a part of one of the two
// logon flags words (security, login method, certificate check).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/PropText.h"

namespace client {

// Reads a secret given as @stdin, @fd:N or @env:VARIABLE (the text after the '@').
using SecretReader = std::function<std::string(const std::string& name, const std::string& source)>;

class AccountChanges {
 public:
  // Takes the settings it knows out of words: NAME=VALUE and "--NAME VALUE" (names are the
  // dialog's, in any case; a few have short forms such as --security). Other words stay.
  // ClientError for a value that the setting does not take, or a password typed as text.
  void Take(std::vector<std::string>& words, const SecretReader& readSecret);

  bool Empty() const;
  // Whether the login to the IMAP server may change: its server, user, password or logon flags.
  bool ChangesLogin() const;
  bool ChangesImapFlags() const { return imap_.any(); }
  bool ChangesSmtpFlags() const { return smtp_.any(); }

  // The properties for the service; the flags words are built on the ones given (the stored
  // words, or a new account's defaults).
  void AddTo(PropValues& values, int imapFlags, int smtpFlags) const;
  int ImapFlags(int base) const { return imap_.Apply(base); }

  const std::optional<std::string>& Server() const { return server_; }
  const std::optional<std::string>& User() const { return user_; }
  const std::optional<std::string>& Password() const { return password_; }

  // The list of settings for "help service".
  static std::string Help();

 private:
  struct FlagParts {
    std::optional<int> security, auth;
    std::optional<bool> validate;
    bool any() const { return security || auth || validate; }
    int Apply(int word) const;
  };
  void Set(const std::string& name, const std::string& value, const SecretReader& readSecret);

  std::vector<std::pair<ULONG, std::string>> texts_;  // tag, UTF-8 text
  std::optional<std::string> server_, user_, password_;
  FlagParts imap_, smtp_;
};

// The settings of a service as its profile section holds them (for a change of some of them).
struct StoredAccount {
  std::string server, user, password;
  std::optional<int> imapFlags, smtpFlags;
  ~StoredAccount();
};

// The outcome of a login test through the queue program, as the settings dialog runs it.
struct LoginCheck {
  enum Result { Passed, Refused, NotTested } result = NotTested;
  std::string text;  // the server's or the queue program's words
};
LoginCheck CheckLogin(const std::string& server, const std::string& user, const std::string& password, int imapFlags);

}  // namespace client
