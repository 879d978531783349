/*
 * Implements the PLAIN and LOGIN SASL answers and SaslAnswer, the holder that every mechanism
 * returns its base64 text from; a returned pointer stays valid until that holder's next set() or
 * its destruction. Passwords and the unencoded messages that hold them are overwritten with
 * OPENSSL_cleanse before their memory goes.
 */
#include <new>

#include <openssl/crypto.h>

#include "imapclient/ProtocolEncodings.h"
#include "imapclient/Sasl.h"

namespace {

void wipe(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
}

std::string copyText(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

SaslAnswer::~SaslAnswer() { wipe(text_); }

// Wipes the previous answer before taking the new one, so only the latest answer stays readable;
// the pointer returned points into the held string.
const char* SaslAnswer::set(std::string text) {
  wipe(text_);
  text_ = std::move(text);
  return text_.c_str();
}

SaslPlain::SaslPlain(const char* user, const char* password)
    : user_(copyText(user)), password_(copyText(password)) {}

SaslPlain::~SaslPlain() { wipe(password_); }

// PLAIN message is NUL, user, NUL, password with an empty authorization identity, then base64;
// e.g. user "a" and password "b" give the four bytes NUL a NUL b. On out of memory the answer is
// the empty string, which authPlain treats as failure.
const char* SaslPlain::answer() {
  std::string message;
  try {
    message.reserve(user_.size() + password_.size() + 2);
    message.push_back('\0');
    message += user_;
    message.push_back('\0');
    message += password_;
    const char* result = answer_.set(base64EncodeText(message));
    // The unencoded message holds the password in clear, so it is wiped on both paths.
    wipe(message);
    return result;
  } catch (const std::bad_alloc&) {
    wipe(message);
    return answer_.set(std::string());
  }
}

SaslLogin::SaslLogin(const char* user, const char* password)
    : user_(copyText(user)), password_(copyText(password)) {}

SaslLogin::~SaslLogin() { wipe(password_); }

const char* SaslLogin::userAnswer() { return encoded(user_); }

const char* SaslLogin::passwordAnswer() { return encoded(password_); }

// User and password go out as separate answers; each call replaces the previous answer, so its
// pointer must be used before the next call. Out of memory yields the empty string.
const char* SaslLogin::encoded(const std::string& text) {
  try {
    return answer_.set(base64EncodeText(text));
  } catch (const std::bad_alloc&) {
    return answer_.set(std::string());
  }
}
