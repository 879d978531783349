// MD4 (RFC 1320), used for the NTLM password hash.
#pragma once

#include "imapclient/MdHash.h"

class Md4 : public MdHash<Md4> {
 private:
  friend class MdHash<Md4>;
  void transform(const std::uint32_t x[16]);
};
