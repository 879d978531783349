/*
 * Holds the process-wide TLS defaults in one instance made on first use; a mutex guards each read
 * and write of both settings.
 */
#include "imapclient/TlsDefaults.h"

#include <cstdlib>

TlsDefaults* TlsDefaults::instance() {
  static TlsDefaults provider;
  return &provider;
}

int TlsDefaults::setOption(int option, const char* text) {
  if (option != TLS_OPTION_VERIFY_CERTIFICATE) return -1;
  std::lock_guard lock(mutex_);
  // atoi gives 0 for text that is not a number, so such text turns verification off.
  verifyCertificate_ = text != nullptr && std::atoi(text) > 0;
  return 0;
}

bool TlsDefaults::verifyCertificate() const {
  std::lock_guard lock(mutex_);
  return verifyCertificate_;
}

void TlsDefaults::setDefaultCaFile(const std::string& path) {
  std::lock_guard lock(mutex_);
  caFile_ = path;
}

std::string TlsDefaults::defaultCaFile() const {
  std::lock_guard lock(mutex_);
  return caFile_;
}
