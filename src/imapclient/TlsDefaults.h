// Process-wide TLS defaults. Option 101 sets whether new connections check the server's
// certificate; each connection copies the defaults when it is made and keeps its own copy, so
// a later change never reaches a connection that already exists.
#pragma once

#include <mutex>
#include <string>

constexpr int TLS_OPTION_VERIFY_CERTIFICATE = 101;

class TlsDefaults {
 public:
  static TlsDefaults* instance();
  virtual ~TlsDefaults() = default;

  // Option 101: verification on when text is present and its decimal value is above 0.
  // Returns 0, or -1 for any other option.
  virtual int setOption(int option, const char* text);

  bool verifyCertificate() const;
  // A PEM file of extra trust anchors that new connections use beside the system's store;
  // "" for none.
  void setDefaultCaFile(const std::string& path);
  std::string defaultCaFile() const;

 protected:
  TlsDefaults() = default;

 private:
  mutable std::mutex mutex_;
  bool verifyCertificate_ = true;
  std::string caFile_;
};

// Sets OpenSSL up and reads the trust anchors new connections would use, as the first
// connection would otherwise do while the server waits: for a program to do while it waits
// for other things. Any thread, any number of times.
void PrepareTls();
