// SASL mechanisms: one object per exchange, made from the user name and the password. Each
// answer is base64 text owned by the object and valid until its next answer or destruction.
// When memory runs out, PLAIN, LOGIN and CRAM-MD5 answer "" and NTLM answers nullptr; nothing
// throws. The objects wipe the password copies they hold when they are destroyed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Holds answer text and wipes it when replaced or destroyed.
class SaslAnswer {
 public:
  SaslAnswer() = default;
  ~SaslAnswer();
  SaslAnswer(const SaslAnswer&) = delete;
  SaslAnswer& operator=(const SaslAnswer&) = delete;
  const char* set(std::string text);
  const char* get() const { return text_.c_str(); }

 private:
  std::string text_;
};

class SaslPlain {
 public:
  SaslPlain(const char* user, const char* password);
  virtual ~SaslPlain();
  // base64 of NUL user NUL password (no authorization identity).
  const char* answer();

 private:
  std::string user_;
  std::string password_;
  SaslAnswer answer_;
};

class SaslLogin {
 public:
  SaslLogin(const char* user, const char* password);
  virtual ~SaslLogin();
  // The first answer: base64 of the user.
  const char* userAnswer();
  // The second answer: base64 of the password.
  const char* passwordAnswer();

 private:
  const char* encoded(const std::string& text);

  std::string user_;
  std::string password_;
  SaslAnswer answer_;
};

class SaslCramMd5 {
 public:
  SaslCramMd5(const char* user, const char* password);
  virtual ~SaslCramMd5();
  // base64 of "user hexdigest" for a base64 challenge; "" when the challenge does not decode.
  const char* answer(const char* challenge);

 private:
  std::string user_;
  std::string password_;
  SaslAnswer answer_;
};

// NTLM version 1: negotiate (type 1) and authenticate (type 3) messages.
class SaslNtlm {
 public:
  SaslNtlm(const char* user, const char* password);
  virtual ~SaslNtlm();
  // The type 1 message in base64 (always the same 44 characters).
  const char* negotiate();
  // The type 3 message for a base64 type 2 challenge, or nullptr when the challenge is not
  // a valid type 2 message; then the exchange must be cancelled, never answered.
  const char* authenticate(const char* challenge);

  // The 24-byte responses for an 8-byte server challenge.
  std::vector<std::uint8_t> lmResponse(const std::uint8_t challenge[8]) const;
  std::vector<std::uint8_t> ntResponse(const std::uint8_t challenge[8]) const;

 private:
  std::u16string user_;           // UTF-16 of the UTF-8 user name
  std::string upperPassword_;     // ASCII letters upper-cased (the LM response)
  std::u16string password_;       // UTF-16 of the UTF-8 password
  SaslAnswer answer_;
};
