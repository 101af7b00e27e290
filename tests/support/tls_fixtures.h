#pragma once

// TLS material for loopback HTTPS tests, made by the `openssl` program in a
// temporary directory: a test CA, a server certificate for 127.0.0.1,
// localhost and one extra host name, and a client certificate whose key is
// written unencrypted, as a legacy DEK-Info PEM block and as encrypted
// PKCS#8 (both with kKeyPassphrase).

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace quarn::testing {

class TlsFixtures {
 public:
  static constexpr const char* kKeyPassphrase = "test passphrase";

  // Generates everything; a failure is reported to the running test and
  // ok() is false.
  explicit TlsFixtures(std::string extraHost = "api.diredizar.com");

  bool ok() const { return ok_; }
  const TempDir& dir() const { return dir_; }

  std::string CaCert() const { return dir_.Join("ca.pem").string(); }
  std::string ServerCert() const { return dir_.Join("server.pem").string(); }
  std::string ServerKey() const { return dir_.Join("server.key").string(); }
  std::string ClientCert() const { return dir_.Join("client.pem").string(); }
  std::string ClientKey() const { return dir_.Join("client.key").string(); }
  std::string ClientKeyDekInfo() const { return dir_.Join("client-dek.key").string(); }
  std::string ClientKeyPkcs8Encrypted() const { return dir_.Join("client-p8.key").string(); }
  // A second CA that signed nothing: trusting it alone must fail.
  std::string OtherCaCert() const { return dir_.Join("other-ca.pem").string(); }

 private:
  bool Run(std::vector<std::string> args);

  TempDir dir_;
  bool ok_ = false;
};

}  // namespace quarn::testing
