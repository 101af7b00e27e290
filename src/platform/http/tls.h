#pragma once

// TLS material for HTTP clients: trusted roots and a client certificate,
// parsed once and shared read-only by every connection.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace quarn::platform::http {

// A set of trusted certificate authorities. Filled before it is handed to a
// client and never changed afterwards.
class CertPool {
 public:
  ~CertPool();
  CertPool(const CertPool&) = delete;
  CertPool& operator=(const CertPool&) = delete;

  // An empty pool.
  static std::shared_ptr<CertPool> New();
  // The system's trusted roots (the TLS library's default file and
  // directory); nullptr when they cannot be loaded.
  static std::shared_ptr<CertPool> System();
  // The system's roots as one pool of the process, read on first use by a
  // connection: a client that never speaks TLS never parses the bundle.
  static std::shared_ptr<const CertPool> SharedSystem();
  // The bundle file System() reads: SSL_CERT_FILE of the process
  // environment (as the TLS library reads it), else the library's default.
  static std::string SystemBundleFile();

  // Adds every PEM certificate of |pem|; true when at least one was added.
  // Blocks that are not certificates, or do not parse, are skipped.
  bool AppendCertsFromPEM(std::string_view pem);
  // How many certificates were added by AppendCertsFromPEM.
  std::size_t AddedCount() const { return added_; }

  // The OpenSSL X509_STORE behind the pool (borrowed).
  void* NativeStore() const;

 private:
  CertPool() = default;
  static bool loadSystem(CertPool& pool);
  void* store_ = nullptr;
  std::size_t added_ = 0;
  bool lazySystem_ = false;
  mutable std::once_flag loaded_;
};

// A certificate chain with its private key.
class ClientCertificate {
 public:
  ~ClientCertificate();
  ClientCertificate(const ClientCertificate&) = delete;
  ClientCertificate& operator=(const ClientCertificate&) = delete;

  // Parses the PEM certificate chain (leaf first) and an unencrypted PEM
  // private key, and checks that the key belongs to the leaf. An encrypted
  // key is never decrypted here (and no passphrase is ever prompted for), so
  // it fails. Errors read "tls: <reason>".
  static Result<std::shared_ptr<ClientCertificate>> FromPEM(std::string_view certPEM,
                                                            std::string_view keyPEM);

  // Installs the chain and key into an OpenSSL SSL_CTX; false on failure.
  bool InstallInto(void* sslCtx) const;

 private:
  ClientCertificate() = default;
  void* leaf_ = nullptr;   // X509*
  void* chain_ = nullptr;  // STACK_OF(X509)*
  void* key_ = nullptr;    // EVP_PKEY*
};

struct TLSConfig {
  // Replaces the default trusted roots when set.
  std::shared_ptr<const CertPool> RootCAs;
  std::shared_ptr<const ClientCertificate> Certificate;
};

}  // namespace quarn::platform::http
