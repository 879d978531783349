/*
 * Tests of secret protection. ProtectSecret turns a text, under an optional entropy text, into a
 * blob using a key kept in the file named by ARVOLIN_KEYFILE, and UnprotectSecret turns the blob
 * back. The fixture points that variable into a per-process directory whose sub folder does not
 * exist yet, so the first protect must create the key file together with its folder.
 */
#include "platform/win/secret.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

class Secrets : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("arvolin-secret-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    ::setenv("ARVOLIN_KEYFILE", (dir_ / "sub" / "secret.key").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(Secrets, RoundTripCreatesAPrivateKeyFile) {
  auto blob = ProtectSecret("p\xE4ssw0rd", "imap");
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->find("p\xE4ssw0rd"), std::string::npos) << "never stored in clear";
  struct stat st;
  ASSERT_EQ(::stat(SecretKeyPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The key file holds 32 bytes, and only its owner may read or write it.
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(UnprotectSecret(*blob, "imap"), std::string("p\xE4ssw0rd"));
  // A fresh nonce each time.
  EXPECT_NE(ProtectSecret("p\xE4ssw0rd", "imap"), blob);
  auto empty = ProtectSecret("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(UnprotectSecret(*empty), std::string());
}

TEST_F(Secrets, AlteredBlobsWrongEntropyAndForeignKeysFail) {
  auto blob = ProtectSecret("secret", "smtp");
  ASSERT_TRUE(blob);
  EXPECT_FALSE(UnprotectSecret(*blob, "imap"));
  // Flipping one bit at the start, at offset 5, in the middle or at the end must each make the
  // blob fail.
  for (size_t i : {size_t{0}, size_t{5}, blob->size() / 2, blob->size() - 1}) {
    std::string bad = *blob;
    bad[i] ^= 1;
    EXPECT_FALSE(UnprotectSecret(bad, "smtp")) << i;
  }
  // A truncated blob fails as well.
  EXPECT_FALSE(UnprotectSecret(blob->substr(0, 10), "smtp"));
  // Another user's key (here: another key file) cannot open it.
  ::setenv("ARVOLIN_KEYFILE", (dir_ / "other.key").c_str(), 1);
  EXPECT_FALSE(UnprotectSecret(*blob, "smtp"));
}

TEST_F(Secrets, KeyFileReadableByOthersIsRefused) {
  ASSERT_TRUE(ProtectSecret("x"));
  ::chmod(SecretKeyPath().c_str(), 0644);
  ::testing::internal::CaptureStderr();
  // Once the key file is readable by others, protecting fails and stderr must say "refused".
  EXPECT_FALSE(ProtectSecret("x"));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("refused"), std::string::npos);
}
