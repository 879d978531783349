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

  // The properties for the service; the flags words are built on the ones given (the stored
  // words, or a new account's defaults).
  void AddTo(PropValues& values, int imapFlags, int smtpFlags) const;

  // The list of settings for "help service".
  static std::string Help();
  // The account's settings as "name = value" lines, their values looked up by tag (nullptr
  // where there is none); a secret shows only whether it is set.
  static std::vector<std::string> Shown(const std::function<const SPropValue*(ULONG tag)>& lookup);

 private:
  struct FlagParts {
    std::optional<int> security, auth;
    std::optional<bool> validate;
    bool any() const { return security || auth || validate; }
    int Apply(int word) const;
  };
  void Set(const std::string& name, const std::string& value, const SecretReader& readSecret);

  std::vector<std::pair<ULONG, std::string>> texts_;  // tag, UTF-8 text
  std::optional<std::string> password_;
  FlagParts imap_, smtp_;
};

}  // namespace client
