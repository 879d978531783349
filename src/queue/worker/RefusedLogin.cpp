/*
 * Keeps the last refused login as a salted PBKDF2 digest, in memory and in a four-line file
 * holding the magic line, the salt and the digest in lowercase hex, and then the server's words.
 * Load reads that file, Remember replaces salt and digest and saves at once, Matches digests a
 * candidate with the stored salt, and Forget drops both the state and the file.
 */
#include "queue/worker/RefusedLogin.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

constexpr int kRounds = 20000;
// The file's first line; Load ignores a file that starts with any other line.
constexpr const char* kMagic = "refused-login 1";

// Two lowercase digits per byte, high nibble first: 0xA7 becomes "a7", the only form FromHex
// accepts.
std::string Hex(const unsigned char* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

template <size_t N>
bool FromHex(const std::string& text, std::array<unsigned char, N>& out) {
  // Only the exact length is accepted: a 16-byte salt needs 32 digits, and uppercase digits are
  // refused.
  if (text.size() != 2 * N) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < N; ++i) {
    const int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return true;
}

}  // namespace

RefusedLogin::Digest RefusedLogin::DigestOf(const Credentials& c, const Salt& salt) {
  // Each part with its length: no two sets of parts give the same input.
  std::string input;
  // For server "ab", user "c", password "" and flags 3, the input is "2:ab1:c0:3".
  for (const std::string* part : {&c.server, &c.user, &c.password}) input += std::to_string(part->size()) + ":" + *part;
  input += std::to_string(c.flags);
  Digest out{};
  PKCS5_PBKDF2_HMAC(input.data(), static_cast<int>(input.size()), salt.data(), static_cast<int>(salt.size()), kRounds,
                    EVP_sha256(), static_cast<int>(out.size()), out.data());
  // Wipes the copy of the password held in input before it is freed.
  OPENSSL_cleanse(input.data(), input.size());
  return out;
}

void RefusedLogin::Load(std::string path) {
  path_ = std::move(path);
  digest_.reset();
  compared_.reset();
  text_.clear();
  if (path_.empty()) return;
  std::ifstream in(path_, std::ios::binary);
  std::string magic, salt, digest;
  if (!in || !std::getline(in, magic) || magic != kMagic || !std::getline(in, salt) || !std::getline(in, digest))
    return;
  Digest d{};
  // A digest is held only once both salt and digest parse; a missing text line leaves the text
  // empty but keeps the digest.
  if (!FromHex(salt, salt_) || !FromHex(digest, d)) return;
  std::getline(in, text_);
  digest_ = d;
}

bool RefusedLogin::Matches(const Credentials& c) {
  if (!digest_) return false;
  // With the same credentials as the last call, the cached answer skips the slow digest.
  if (compared_ && *compared_ == c) return comparedMatch_;
  const Digest d = DigestOf(c, salt_);
  comparedMatch_ = CRYPTO_memcmp(d.data(), digest_->data(), d.size()) == 0;
  compared_ = c;
  return comparedMatch_;
}

void RefusedLogin::Remember(const Credentials& c, const std::string& text) {
  if (RAND_bytes(salt_.data(), static_cast<int>(salt_.size())) != 1) salt_.fill(0);
  digest_ = DigestOf(c, salt_);
  compared_ = c;
  comparedMatch_ = true;
  // One line: the file's last.
  text_.clear();
  for (char ch : text) text_ += ch == '\r' || ch == '\n' ? ' ' : ch;
  Save();
}

void RefusedLogin::Forget() {
  const bool had = digest_.has_value();
  digest_.reset();
  compared_.reset();
  text_.clear();
  if (had && !path_.empty()) std::remove(path_.c_str());
}

void RefusedLogin::Save() const {
  if (path_.empty() || !digest_) return;
  std::ostringstream out;
  out << kMagic << "\n" << Hex(salt_.data(), salt_.size()) << "\n" << Hex(digest_->data(), digest_->size()) << "\n"
      << text_ << "\n";
  const std::string body = out.str();
  // Written whole under another name, then put in place: a reader never sees half of it.
  const std::string fresh = path_ + ".new";
  const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const bool written = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
  ::close(fd);
  // On a short write or a failed rename the old file stays and the partial one is removed; memory
  // keeps the new state either way.
  if (!written || std::rename(fresh.c_str(), path_.c_str()) != 0) std::remove(fresh.c_str());
}
