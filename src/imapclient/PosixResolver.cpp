/*
 * Fills the address list from a literal address without any query, or otherwise from getaddrinfo.
 * It keeps the IPv4 and IPv6 entries in the order returned, along with any canonical name, and
 * address() reads that list by index.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>

#include "imapclient/NameResolver.h"

int PosixResolver::resolve(const char* name) {
  // Each call first forgets the previous lookup, so a failed lookup leaves no stale addresses,
  // name or code.
  addresses_.clear();
  hostName_.clear();
  errorCode_ = 0;
  literal_ = false;
  if (name == nullptr) return -1;
  HostAddress literal;
  // inet_aton also accepts short forms such as "127.1", and these are taken as literals too.
  if (inet_aton(name, &literal.v4) != 0) {
    literal.family = AF_INET;
  } else if (inet_pton(AF_INET6, name, &literal.v6) == 1) {
    literal.family = AF_INET6;
  }
  if (literal.family != 0) {
    addresses_.push_back(literal);
    literal_ = true;
    return 0;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* raw = nullptr;
  if (int code = getaddrinfo(name, nullptr, &hints, &raw); code != 0) {
    errorCode_ = code;
    return -1;
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(raw, &freeaddrinfo);
  for (addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_canonname != nullptr) hostName_ = ai->ai_canonname;
    if (ai->ai_addr == nullptr) continue;
    HostAddress a;
    a.family = ai->ai_family;
    if (ai->ai_family == AF_INET)
      a.v4 = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
    else if (ai->ai_family == AF_INET6)
      a.v6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    else
      continue;
    addresses_.push_back(a);
  }
  // Returns -1 when every entry was skipped, even though getaddrinfo itself succeeded.
  return addresses_.empty() ? -1 : 0;
}

HostAddress PosixResolver::address(int index) const {
  if (index < 0 || index >= addressCount()) return {};
  return addresses_[static_cast<std::size_t>(index)];
}
