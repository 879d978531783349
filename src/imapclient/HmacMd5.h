// HMAC-MD5 (RFC 2104).
#pragma once

#include <cstddef>

#include "imapclient/Md5.h"

// Keyed MD5 digest of data under key; either length may be zero.
Md5::Digest hmacMd5(const void* key, std::size_t keyLength, const void* data,
                    std::size_t dataLength);
