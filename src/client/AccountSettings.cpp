/*
 * Lets a person set up or change an account of the message service by the names of its settings
 * dialog instead of property tags, and prints those settings back. Take pulls known NAME=VALUE and
 * "--NAME VALUE" words out of a command line and routes each to Set. Set stores a setting in one
 * of three places: a text property, the password, or one of two FlagParts records for the IMAP and
 * SMTP logon flags words. AddTo then turns what was gathered into properties, merging the flag
 * parts into the caller's current flags words. Help and Shown work from the same kSettings table,
 * so a setting added there shows up in all of them.
 */
#include "client/AccountSettings.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "Pelmora/base/ProfileProps.h"
#include "client/ClientSupport.h"
#include "platform/win/ascii.h"
#include "queue/contract/DravixLib.h"

namespace client {

namespace {

// How Set parses a value and where it stores it: Text goes to texts_, Secret to password_, and the
// other three each fill one part of a flags word.
enum class Kind { Text, Secret, Security, Auth, Validate };

// One row of the settings table, which Find, NameOf, Help and Shown all search.
struct Setting {
  const char* name;
  const char* alias;  // a short form, or nullptr
  ULONG tag;
  Kind kind;
  // Chooses between smtp_ and imap_ in Set and between the SMTP and IMAP word lists in Pick; it is
  // true only for the three smtp-security, smtp-auth and smtp-validate rows.
  bool smtp;  // a part of the SMTP flags word (else of the IMAP word)
  const char* help;
};

// Names must be lowercase, because SameName lowers only the typed word before comparing. Several
// rows can share a flags tag, so NameOf names that tag by the first of those rows.
const Setting kSettings[] = {
    {"displayname", nullptr, PR_DISPLAY_NAME, Kind::Text, false, "the account's name in the folder list"},
    {"sendername", nullptr, PR_IMAPSTORE_SENDER_NAME, Kind::Text, false, "your name on the mail you send"},
    {"email", nullptr, PR_IMAPSTORE_SENDER_EMAIL, Kind::Text, false, "your e-mail address"},
    {"user", nullptr, PR_IMAPSTORE_USER, Kind::Text, false, "the login name (IMAP and SMTP)"},
    {"password", nullptr, PR_IMAPSTORE_PASSWORD, Kind::Secret, false,
     "the password (IMAP and SMTP), only as @stdin, @fd:N or @env:VARIABLE"},
    {"server", "imap-server", PR_IMAPSTORE_IMAP_SERVER, Kind::Text, false,
     "the incoming mail (IMAP) server, NAME or NAME:PORT (port 143, 993 with SSL)"},
    {"imap-security", "security", PR_IMAPSTORE_IMAP_FLAGS, Kind::Security, false,
     "None, SSL, TLS or \"TLS when possible\" (new accounts: TLS)"},
    {"imap-auth", "auth", PR_IMAPSTORE_IMAP_FLAGS, Kind::Auth, false,
     "Password, Plain, NTLM or CRAM-MD5 (new accounts: Password)"},
    {"imap-validate", "validate", PR_IMAPSTORE_IMAP_FLAGS, Kind::Validate, false,
     "yes or no: check the server's certificate (new accounts: yes)"},
    {"smtp-server", nullptr, PR_IMAPSTORE_SMTP_SERVER, Kind::Text, false,
     "the outgoing mail (SMTP) server, NAME or NAME:PORT (port 25)"},
    {"smtp-security", nullptr, PR_IMAPSTORE_SMTP_FLAGS, Kind::Security, true,
     "None, SSL, TLS or \"TLS when possible\" (new accounts: TLS)"},
    {"smtp-auth", nullptr, PR_IMAPSTORE_SMTP_FLAGS, Kind::Auth, true,
     "None, Password or CRAM-MD5 (new accounts: None)"},
    {"smtp-validate", nullptr, PR_IMAPSTORE_SMTP_FLAGS, Kind::Validate, true, "yes or no (new accounts: yes)"},
};

// The words of the dialog's lists and the values they stand for; a word is compared without
// case, blanks, dashes and brackets ("TLS when possible", "tls-when-possible").
struct Choice {
  // Already squeezed: lowercase, with no blanks, dashes, underscores or brackets, so that Pick can
  // compare it directly.
  const char* word;
  int value;
};
// Several words may map to one value, as with "password" and "login" in the auth lists.
const Choice kImapSecurity[] = {{"none", DX_SECURITY_NONE},
                                {"ssl", DX_SECURITY_SSL},
                                {"tls", DX_SECURITY_USE_TLS},
                                {"tlswhenpossible", DX_SECURITY_TLS_POSSIBLE}};
const Choice kSmtpSecurity[] = {{"none", DX_SECURITY_NONE},
                                {"ssl", DX_SECURITY_SSL},
                                {"tls", DX_SECURITY_USE_TLS},
                                {"tlswhenpossible", DX_SECURITY_TLS_POSSIBLE}};
const Choice kImapAuth[] = {{"password", DX_AUTH_LOGON},     {"login", DX_AUTH_LOGON},
                            {"plain", DX_AUTH_PLAIN},        {"ntlm", DX_AUTH_NTLM},
                            {"crammd5", DX_AUTH_CRAMMD5},    {"passwordcrammd5", DX_AUTH_CRAMMD5}};
// SMTP auth offers "none", while IMAP auth offers plain and NTLM instead.
const Choice kSmtpAuth[] = {{"none", DX_AUTH_NONE},
                            {"password", DX_AUTH_LOGON},
                            {"login", DX_AUTH_LOGON},
                            {"crammd5", DX_AUTH_CRAMMD5},
                            {"passwordcrammd5", DX_AUTH_CRAMMD5}};

// Drops blanks, tabs, dashes, underscores and brackets, and lowers the rest; for example "TLS when
// possible" and "tls-when-possible" both become "tlswhenpossible".
std::string Squeezed(const std::string& s) {
  std::string out;
  for (char c : s)
    if (!std::strchr(" \t-_()", c)) out += AsciiLower(c);
  return out;
}

// Case-insensitive only on the word's side, and the lengths must match exactly. A null name (a row
// without an alias) never matches.
bool SameName(const std::string& word, const char* name) {
  if (!name || word.size() != std::strlen(name)) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (AsciiLower(word[i]) != name[i]) return false;
  return true;
}

// Returns the first row whose name or alias matches; nullptr tells Take to leave the word for the
// caller.
const Setting* Find(const std::string& word) {
  for (const Setting& s : kSettings)
    if (SameName(word, s.name) || SameName(word, s.alias)) return &s;
  return nullptr;
}

// Texts carry only Text tags, and each of those appears in exactly one row; any other tag falls
// back to its PR_ name.
std::string NameOf(ULONG tag) {
  for (const Setting& s : kSettings)
    if (s.tag == tag) return s.name;
  return PropTagName(tag);
}

// N lets one function serve all four tables of different sizes. A value outside the table gives
// nullopt, and Set turns that into an error.
template <size_t N>
std::optional<int> Pick(const Choice (&choices)[N], const std::string& text) {
  std::string wanted = Squeezed(text);
  for (const Choice& c : choices)
    if (wanted == c.word) return c.value;
  return std::nullopt;
}

}  // namespace

// Replaces only the parts that were given and keeps the rest of the stored word; for example, a
// stored SSL, yes, Password word with only auth=Plain given becomes SSL, yes, Plain.
int AccountChanges::FlagParts::Apply(int word) const {
  LogonFlagsParts parts = SplitLogonFlags(word);
  return MakeLogonFlags(security ? static_cast<DXLogonFlags>(*security) : parts.security,
                        validate.value_or(parts.validateCert),
                        auth ? static_cast<DXAuthFlags>(*auth) : parts.auth);
}

// The name must be one that Find knows, because the row is dereferenced without a check; Take
// calls Set only after Find has matched.
void AccountChanges::Set(const std::string& given, const std::string& value, const SecretReader& readSecret) {
  const Setting& s = *Find(given);
  FlagParts& flags = s.smtp ? smtp_ : imap_;
  switch (s.kind) {
    case Kind::Text:
      // A setting given twice keeps its last value, and the list holds at most one entry per tag.
      std::erase_if(texts_, [&](const auto& t) { return t.first == s.tag; });
      texts_.emplace_back(s.tag, value);
      break;
    case Kind::Secret:
      // Accepts only "@" followed by something that is not a second "@": "@stdin" reads from
      // "stdin", while "secret", "@" and "@@x" are refused.
      if (value.size() < 2 || value[0] != '@' || value[1] == '@')
        throw ClientError(std::string(s.name) + " is a secret: give it as " + s.name + "=@stdin, " + s.name +
                          "=@fd:N or " + s.name + "=@env:VARIABLE, never on the command line");
      // The earlier secret is zeroed before it is replaced, so a repeated password does not leave
      // its first value behind in the string's buffer.
      if (password_) std::fill(password_->begin(), password_->end(), '\0');
      // The reader gets the text after "@", for example "fd:3" from "@fd:3".
      password_ = readSecret(s.name, value.substr(1));
      break;
    case Kind::Security: {
      // Each value is checked against its own protocol's list, so "plain" is accepted for
      // imap-auth but refused for smtp-auth.
      auto v = s.smtp ? Pick(kSmtpSecurity, value) : Pick(kImapSecurity, value);
      if (!v) throw ClientError(std::string(s.name) + ": \"" + value + "\" is not one of " + s.help);
      flags.security = *v;
      break;
    }
    case Kind::Auth: {
      auto v = s.smtp ? Pick(kSmtpAuth, value) : Pick(kImapAuth, value);
      if (!v) throw ClientError(std::string(s.name) + ": \"" + value + "\" is not one of " + s.help);
      flags.auth = *v;
      break;
    }
    case Kind::Validate: {
      // Squeezed here only lowers the case and drops blanks, so "Yes" and " ON " are both
      // accepted.
      std::string v = Squeezed(value);
      if (v == "yes" || v == "true" || v == "1" || v == "on")
        flags.validate = true;
      else if (v == "no" || v == "false" || v == "0" || v == "off")
        flags.validate = false;
      else
        throw ClientError(std::string(s.name) + ": \"" + value + "\" is not yes or no");
      break;
    }
  }
}

// Words that are not settings keep their order in what is left. A word such as "--server=x" is not
// taken, because Find sees "--server", which is no setting name.
void AccountChanges::Take(std::vector<std::string>& words, const SecretReader& readSecret) {
  std::vector<std::string> rest;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // "--NAME VALUE" takes the following word as the value even when it starts with "--"; a known
    // name at the very end of the line is a usage error.
    if (w.size() > 2 && w.compare(0, 2, "--") == 0 && Find(w.substr(2))) {
      if (i + 1 == words.size()) throw UsageError(w + " needs a value");
      Set(w.substr(2), words[++i], readSecret);
      continue;
    }
    size_t eq = w.find('=');
    // Splits at the first "=", so "user=a=b" sets user to "a=b". A word that begins with "=" is
    // left alone.
    if (eq != std::string::npos && eq > 0 && Find(w.substr(0, eq))) {
      Set(w.substr(0, eq), w.substr(eq + 1), readSecret);
      continue;
    }
    rest.push_back(w);
  }
  // The caller's list now holds only the words that were not taken, in their original order.
  words = std::move(rest);
}

// True when Take found no setting at all, so nothing would be written by AddTo.
bool AccountChanges::Empty() const { return texts_.empty() && !password_ && !imap_.any() && !smtp_.any(); }

// Texts are added first, then the password, then the two flags words. The first value that
// PropValues refuses stops everything with an error named after the setting.
void AccountChanges::AddTo(PropValues& values, int imapFlags, int smtpFlags) const {
  for (const auto& [tag, text] : texts_)
    if (auto error = values.Add(tag, text)) throw ClientError(NameOf(tag) + ": " + *error);
  if (password_)
    if (auto error = values.Add(PR_IMAPSTORE_PASSWORD, *password_, true)) throw ClientError("password: " + *error);
  // A flags word is written only when at least one of its parts was given, and then it is built on
  // the word the caller passed in.
  if (imap_.any()) values.AddLong(PR_IMAPSTORE_IMAP_FLAGS, imap_.Apply(imapFlags));
  if (smtp_.any()) values.AddLong(PR_IMAPSTORE_SMTP_FLAGS, smtp_.Apply(smtpFlags));
}

std::string AccountChanges::Help() {
  std::string out =
      "The account of the service MSARV, by the names of its settings dialog, as NAME=VALUE or\n"
      "--NAME VALUE (for example server=imap.example.org, --security TLS):\n";
  for (const Setting& s : kSettings) {
    std::string name = s.name;
    if (s.alias) name += " (--" + std::string(s.alias) + ")";
    // Pads each name to 28 columns, or uses one space when it is longer; for example "server
    // (--imap-server)" is 22 characters and gets 6 blanks.
    out += "  " + name + std::string(name.size() < 28 ? 28 - name.size() : 1, ' ') + s.help + "\n";
  }
  out +=
      "A server's port follows its name (smtp.example.org:587; an IPv6 address in brackets,\n"
      "[2001:db8::1]:993). SSL is TLS from the start, TLS is STARTTLS (required), \"TLS when\n"
      "possible\" STARTTLS when the server offers it. Submission on port 587: smtp-security TLS;\n"
      "on port 465: smtp-security SSL. SSL on the SMTP port 25 asks for STARTTLS, as TLS does.\n"
      "Other properties of a service are given by their PR_ name or hexadecimal tag (PROP=VALUE).\n"
      "A new account's login is tested when it is added, a changed one when it is configured;\n"
      "--ui opens the settings dialog instead, filled with what is given.\n";
  return out;
}

// Each IMAP and SMTP flags row looks up the same tag and decodes its own part of that word. A
// value that no word covers is printed as its number.
std::vector<std::string> AccountChanges::Shown(const std::function<const SPropValue*(ULONG tag)>& lookup) {
  // The words of the settings dialog for the parts of a flags word.
  static const std::pair<int, const char*> kSecurityWords[] = {{DX_SECURITY_NONE, "None"},
                                                               {DX_SECURITY_USE_TLS, "TLS"},
                                                               {DX_SECURITY_TLS_POSSIBLE, "TLS when possible"},
                                                               {DX_SECURITY_SSL, "SSL"}};
  static const std::pair<int, const char*> kAuthWords[] = {
      {DX_AUTH_NONE, "None"}, {DX_AUTH_LOGON, "Password"}, {DX_AUTH_PLAIN, "Plain"}, {DX_AUTH_NTLM, "NTLM"},
      {DX_AUTH_CRAMMD5, "CRAM-MD5"}};
  auto word = [](const auto& words, int value) {
    for (const auto& [v, text] : words)
      if (v == value) return std::string(text);
    return std::to_string(value);
  };
  std::vector<std::string> lines;
  for (const Setting& s : kSettings) {
    const SPropValue* v = lookup(s.tag);
    if (s.kind == Kind::Secret) {
      // Looked at in place: the secret is not copied.
      const bool set = v && ((PROP_TYPE(v->ulPropTag) == PT_STRING8 && v->Value.lpszA && *v->Value.lpszA) ||
                             (PROP_TYPE(v->ulPropTag) == PT_UNICODE && v->Value.lpszW && *v->Value.lpszW));
      lines.push_back(std::string(s.name) + " = " + (set ? "(set)" : "(not set)"));
      continue;
    }
    // Settings the profile does not have are left out, except the password, which always shows as
    // (set) or (not set).
    if (!v) continue;
    std::string text;
    if (s.kind == Kind::Text) {
      text = TextOf(*v);
    } else {
      // The three flag settings on one tag each split the same long value again and print their
      // own part.
      const LogonFlagsParts parts = SplitLogonFlags(LongOf(*v));
      text = s.kind == Kind::Security ? word(kSecurityWords, parts.security)
             : s.kind == Kind::Auth   ? word(kAuthWords, parts.auth)
                                      : (parts.validateCert ? "yes" : "no");
    }
    lines.push_back(std::string(s.name) + " = " + text);
  }
  return lines;
}

}  // namespace client
