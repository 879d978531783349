// MD5 (RFC 1321).
#pragma once

#include "imapclient/MdHash.h"

class Md5 : public MdHash<Md5> {
 private:
  friend class MdHash<Md5>;
  // MdHash calls this once for each full 64-byte block, passing its sixteen little-endian words.
  void transform(const std::uint32_t x[16]);
};
