// Host-name resolution for the plain socket's connect: IPv4 and IPv6 addresses.
#pragma once

#include <netinet/in.h>

#include <string>
#include <vector>

// One address of a host; family 0 for none.
struct HostAddress {
  int family = 0;  // AF_INET or AF_INET6
  in_addr v4{};
  in6_addr v6{};
};

class NameResolver {
 public:
  virtual ~NameResolver() = default;
  // 0 when the name gave addresses, -1 otherwise.
  virtual int resolve(const char* name) = 0;
  // Releases what a lookup holds; nothing to do for the system resolver.
  virtual void cleanup() = 0;
  virtual int addressCount() const = 0;
  // The address at index; family 0 outside 0..count-1.
  virtual HostAddress address(int index) const = 0;
  // Canonical name of the last lookup, "" when none.
  virtual const char* hostName() const = 0;
  // Why the last lookup failed (a getaddrinfo code), 0 when it did not or nobody said.
  virtual int errorCode() const = 0;
};

// Resolves through the system's resolver (getaddrinfo), addresses in the order it sorts them;
// a dotted IPv4 address or an IPv6 address is taken as it stands without any query.
class PosixResolver : public NameResolver {
 public:
  int resolve(const char* name) override;
  void cleanup() override {}
  int addressCount() const override { return static_cast<int>(addresses_.size()); }
  HostAddress address(int index) const override;
  const char* hostName() const override { return hostName_.c_str(); }
  int errorCode() const override { return errorCode_; }

  // True when the last resolve took the name as an address without a query.
  bool wasLiteral() const { return literal_; }

 private:
  std::vector<HostAddress> addresses_;
  std::string hostName_;
  int errorCode_ = 0;
  bool literal_ = false;
};
