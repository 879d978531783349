// Host-name resolution for the plain socket's connect: IPv4 addresses in network byte order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class NameResolver {
 public:
  virtual ~NameResolver() = default;
  // 0 when the name gave addresses, -1 otherwise.
  virtual int resolve(const char* name) = 0;
  // Releases what a lookup holds; nothing to do for the system resolver.
  virtual void cleanup() = 0;
  virtual int addressCount() const = 0;
  // The address at index in network byte order; 0 outside 0..count-1.
  virtual std::uint32_t address(int index) const = 0;
  // Canonical name of the last lookup, "" when none.
  virtual const char* hostName() const = 0;
  virtual int errorCode() const = 0;
};

// Resolves through the system's resolver (getaddrinfo); a dotted IPv4 address is taken as it
// stands without any query.
class PosixResolver : public NameResolver {
 public:
  int resolve(const char* name) override;
  void cleanup() override {}
  int addressCount() const override { return static_cast<int>(addresses_.size()); }
  std::uint32_t address(int index) const override;
  const char* hostName() const override { return hostName_.c_str(); }
  int errorCode() const override { return errorCode_; }

  // True when the last resolve took the name as a dotted address without a query.
  bool wasLiteral() const { return literal_; }

 private:
  std::vector<std::uint32_t> addresses_;
  std::string hostName_;
  int errorCode_ = 0;
  bool literal_ = false;
};
