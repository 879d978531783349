#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>

#include "imapclient/NameResolver.h"

int PosixResolver::resolve(const char* name) {
  addresses_.clear();
  hostName_.clear();
  literal_ = false;
  if (name == nullptr) return -1;
  in_addr literal{};
  if (inet_aton(name, &literal) != 0) {
    addresses_.push_back(literal.s_addr);
    literal_ = true;
    return 0;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* raw = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &raw) != 0) return -1;
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(raw, &freeaddrinfo);
  for (addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_canonname != nullptr) hostName_ = ai->ai_canonname;
    if (ai->ai_family == AF_INET && ai->ai_addr != nullptr)
      addresses_.push_back(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr);
  }
  return 0;
}

std::uint32_t PosixResolver::address(int index) const {
  if (index < 0 || index >= addressCount()) return 0;
  return addresses_[static_cast<std::size_t>(index)];
}
