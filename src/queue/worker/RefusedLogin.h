// The IMAP login that the server refused last, so that it is never offered again: servers lock
// an account after a few refused logins, and a password that was refused once is refused again.
// Kept in memory and in a file beside the store's queue file (its name followed by ".refused"),
// so that a queue program started later does not try it either. The file holds no password:
// a random salt and a slow digest (PBKDF2-HMAC-SHA256) of server, user, password and flags,
// then the server's words. It goes once a login succeeds or other credentials are given.
//
// Not thread-safe: the worker guards it with the settings lock.
#pragma once

#include <array>
#include <optional>
#include <string>

class RefusedLogin {
 public:
  struct Credentials {
    std::string server, user, password;
    int flags = 0;
    bool operator==(const Credentials&) const = default;
  };

  // Reads what an earlier run kept at path (nothing when there is no such file); path "" keeps
  // nothing on disk.
  void Load(std::string path);
  // Whether these are the credentials refused last.
  bool Matches(const Credentials& c);
  // The server refused c, saying text.
  void Remember(const Credentials& c, const std::string& text);
  // A login succeeded, or another one may be tried: nothing is refused any more.
  void Forget();
  bool Any() const { return digest_.has_value(); }
  // The server's words when it refused.
  const std::string& Text() const { return text_; }

 private:
  using Digest = std::array<unsigned char, 32>;
  using Salt = std::array<unsigned char, 16>;
  static Digest DigestOf(const Credentials& c, const Salt& salt);
  void Save() const;

  std::string path_;
  Salt salt_{};
  std::optional<Digest> digest_;
  std::string text_;
  // The last credentials compared, and the answer: the digest is slow on purpose.
  std::optional<Credentials> compared_;
  bool comparedMatch_ = false;
};
