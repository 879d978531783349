// Secrets at rest (the role of the platform's data protection): AES-256-GCM under a per-user
// key kept in a file that only its owner can read.
//
// Key file: $ARVOLIN_KEYFILE, else <ConfigFolder()>/secret.key; 32 random bytes, mode 0600,
// created on first use. A key file that others may read or that belongs to another user is
// refused.
// Blob: "ARV1" | 12-byte nonce | ciphertext | 16-byte tag. The optional entropy text is
// bound to the blob (authenticated, not stored): unprotecting needs the same text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

std::optional<std::string> ProtectSecret(std::string_view plain, std::string_view entropy = {});
// Null when the blob was not made with this user's key and entropy, or was altered.
std::optional<std::string> UnprotectSecret(std::string_view blob, std::string_view entropy = {});
// The key file in use.
std::string SecretKeyPath();
