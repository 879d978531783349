/*
 * Seals and opens secrets with AES-256-GCM under a per-user 32-byte key file, which LoadKey reads,
 * or creates on first use, on every call. A sealed blob is the magic, a 12-byte random nonce, the
 * ciphertext (as long as the plaintext) and a 16-byte tag. The magic and the caller's entropy are
 * bound as associated data, so UnprotectSecret succeeds only with the same entropy and an
 * unaltered blob.
 */
#include "platform/win/secret.h"

#include "platform/win/folders.h"
#include "platform/win/path.h"
#include "platform/win/privatefiles.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr char kMagic[4] = {'A', 'R', 'V', '1'};
// For example, a 5-byte secret seals to 4 + 12 + 5 + 16 = 37 bytes.
constexpr size_t kKeySize = 32, kNonceSize = 12, kTagSize = 16;
// Key material is wiped when it goes out of scope, on every path.
struct Key : std::array<unsigned char, kKeySize> {
  ~Key() { OPENSSL_cleanse(data(), size()); }
};

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Only Missing leads LoadKey to create a key; a Refused file is never replaced.
enum class KeyRead { Ok, Missing, Refused };

KeyRead ReadKey(const std::string& path, Key& key) {
  // O_NOFOLLOW makes the open fail when the path is a symlink, which reads as Refused.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT ? KeyRead::Missing : KeyRead::Refused;
  struct stat st;
  KeyRead r = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? KeyRead::Ok : KeyRead::Refused;
  // Any permission bit for group or others (mask 077) refuses the file.
  if (r == KeyRead::Ok && (st.st_uid != ::geteuid() || (st.st_mode & 077))) {
    std::fprintf(stderr, "secrets: %s must belong to this user and be readable by no one else; refused\n",
                 path.c_str());
    r = KeyRead::Refused;
  }
  // A file shorter than 32 bytes is refused; only the first 32 bytes of a longer one are used.
  if (r == KeyRead::Ok && ::read(fd, key.data(), key.size()) != static_cast<ssize_t>(key.size())) {
    std::fprintf(stderr, "secrets: %s is not a key file; refused\n", path.c_str());
    r = KeyRead::Refused;
  }
  ::close(fd);
  return r;
}

// The key, created on first use. Creation goes through a private temporary file that is
// linked into place, so concurrent first uses agree on one key.
bool LoadKey(Key& key) {
  std::string path = SecretKeyPath();
  KeyRead r = ReadKey(path, key);
  if (r != KeyRead::Missing) return r == KeyRead::Ok;
  if (std::string dir(PathFolder(path)); !dir.empty() && !MakePrivateFolders(dir)) return false;
  Key fresh{};
  if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) return false;
  // Process and thread ids keep concurrent creators from colliding on the O_EXCL open.
  std::string tmp = path + ".new." + std::to_string(::getpid()) + "." + std::to_string(::gettid());
  int fd = OpenPrivateFile(tmp, O_WRONLY | O_EXCL);
  if (fd < 0) return false;
  bool ok = ::write(fd, fresh.data(), fresh.size()) == static_cast<ssize_t>(fresh.size()) && ::fsync(fd) == 0;
  ::close(fd);
  // EEXIST means another creator linked its key first; that key is then read back, so both end up
  // using it.
  if (ok && ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) ok = false;
  ::unlink(tmp.c_str());
  // The key is re-read from the file in place rather than taken from fresh.
  return ok && ReadKey(path, key) == KeyRead::Ok;
}

}  // namespace

std::string SecretKeyPath() {
  const char* p = std::getenv("ARVOLIN_KEYFILE");
  // An empty variable counts as unset.
  if (p && *p) return p;
  return ConfigFolder() + "/secret.key";
}

std::optional<std::string> ProtectSecret(std::string_view plain, std::string_view entropy) {
  Key key{};
  if (!LoadKey(key)) return std::nullopt;
  unsigned char nonce[kNonceSize];
  if (RAND_bytes(nonce, sizeof nonce) != 1) return std::nullopt;
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1) return std::nullopt;
  int len = 0;
  // Decryption builds the same associated data, so it needs the same entropy.
  auto aad = std::string(kMagic, 4) + std::string(entropy);
  if (EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) != 1)
    return std::nullopt;
  std::string out(kMagic, 4);
  out.append(reinterpret_cast<const char*>(nonce), kNonceSize);
  size_t at = out.size();
  // Room is reserved for the ciphertext plus the tag that follows it.
  out.resize(at + plain.size() + kTagSize);
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + at);
  // An empty plaintext skips the update and still gets a tag.
  if (!plain.empty() && EVP_EncryptUpdate(ctx.get(), dst, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                                          static_cast<int>(plain.size())) != 1)
    return std::nullopt;
  if (EVP_EncryptFinal_ex(ctx.get(), dst + plain.size(), &len) != 1) return std::nullopt;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, dst + plain.size()) != 1) return std::nullopt;
  return out;
}

std::optional<std::string> UnprotectSecret(std::string_view blob, std::string_view entropy) {
  // Blobs under 32 bytes cannot hold magic, nonce and tag and are rejected before the key is
  // loaded.
  if (blob.size() < 4 + kNonceSize + kTagSize || std::memcmp(blob.data(), kMagic, 4) != 0) return std::nullopt;
  Key key{};
  if (!LoadKey(key)) return std::nullopt;
  const auto* nonce = reinterpret_cast<const unsigned char*>(blob.data() + 4);
  std::string_view body = blob.substr(4 + kNonceSize, blob.size() - 4 - kNonceSize - kTagSize);
  std::string tag(blob.substr(blob.size() - kTagSize));
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1) return std::nullopt;
  int len = 0;
  auto aad = std::string(kMagic, 4) + std::string(entropy);
  if (EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) != 1)
    return std::nullopt;
  // The plaintext lands here before the tag is checked; it is wiped if the check fails.
  std::string out(body.size(), '\0');
  if (!body.empty() && EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                                         reinterpret_cast<const unsigned char*>(body.data()),
                                         static_cast<int>(body.size())) != 1)
    return std::nullopt;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1) return std::nullopt;
  unsigned char final[16];
  // The tag is verified here; a wrong key, different entropy or any changed byte fails.
  if (EVP_DecryptFinal_ex(ctx.get(), final, &len) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}
