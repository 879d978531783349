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

const char* SaslAnswer::set(std::string text) {
  wipe(text_);
  text_ = std::move(text);
  return text_.c_str();
}

SaslPlain::SaslPlain(const char* user, const char* password)
    : user_(copyText(user)), password_(copyText(password)) {}

SaslPlain::~SaslPlain() { wipe(password_); }

const char* SaslPlain::answer() {
  std::string message;
  message.reserve(user_.size() + password_.size() + 2);
  message.push_back('\0');
  message += user_;
  message.push_back('\0');
  message += password_;
  const char* result = answer_.set(base64EncodeText(message));
  wipe(message);
  return result;
}

SaslLogin::SaslLogin(const char* user, const char* password)
    : user_(copyText(user)), password_(copyText(password)) {}

SaslLogin::~SaslLogin() { wipe(password_); }

const char* SaslLogin::userAnswer() { return answer_.set(base64EncodeText(user_)); }

const char* SaslLogin::passwordAnswer() { return answer_.set(base64EncodeText(password_)); }
