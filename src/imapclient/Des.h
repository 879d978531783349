// DES (FIPS 46-3) on single 8-byte blocks, as NTLM uses it.
#pragma once

#include <cstdint>

// Encrypts one block with an 8-byte key (parity bits ignored).
void desEncryptBlock(const std::uint8_t key[8], const std::uint8_t in[8], std::uint8_t out[8]);
// Spreads 7 key bytes over 8, seven bits a byte from the top, the lowest bit of each 0.
void desKeyFrom7(const std::uint8_t in[7], std::uint8_t out[8]);
