/*
 * Process-wide holder of TLS defaults: one lazily made instance whose certificate-check flag and
 * CA file path are read and written under a single mutex, so any thread may use it.
 */
#include "imapclient/SchannelProvider.h"

#include <cstdlib>

SchannelProvider* SchannelProvider::instance() {
  static SchannelProvider provider;
  return &provider;
}

// Only the certificate option is accepted; any other returns -1. The text is parsed with atoi: any
// positive number turns checking on, while null, "0", a negative or non-numeric text turns it off.
int SchannelProvider::setOption(int option, const char* text) {
  if (option != SCHANNEL_OPTION_VERIFY_CERTIFICATE) return -1;
  std::lock_guard lock(mutex_);
  verifyCertificate_ = text != nullptr && std::atoi(text) > 0;
  return 0;
}

bool SchannelProvider::verifyCertificate() const {
  std::lock_guard lock(mutex_);
  return verifyCertificate_;
}

void SchannelProvider::setDefaultCaFile(const std::string& path) {
  std::lock_guard lock(mutex_);
  caFile_ = path;
}

// Returns a copy so the caller's value stays fixed after the lock is released.
std::string SchannelProvider::defaultCaFile() const {
  std::lock_guard lock(mutex_);
  return caFile_;
}
