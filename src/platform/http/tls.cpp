/*
 * Turns PEM text into OpenSSL objects for TLS connections: a store of root certificates, and a
 * client certificate with its chain and key. AppendCertsFromPEM fills a store, also for
 * loadSystem, which adds the system's directory as a further source. The shared system pool stays
 * unread until the first NativeStore call loads it under a once flag. OpenSSL queues errors per
 * thread, so parsing here clears what it leaves behind, lest a later TLS call on that thread
 * report it.
 */
#include "platform/http/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>

#include "platform/env/env.h"
#include "platform/file/file.h"

namespace quarn::platform::http {
namespace {

// The system's certificate bundle is a few hundred kilobytes.
constexpr std::size_t kMaxCertBundleBytes = 64 << 20;

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// The BIO reads |data| in place without copying, so the text must outlive it.
BioPtr MemBio(std::string_view data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// Refuses every passphrase request, so an encrypted key fails instead of
// prompting on the terminal.
int NoPassphrase(char*, int, int, void*) { return -1; }

// Takes the newest queued error and empties the queue; |fallback| serves when nothing is queued or
// the code has no text.
std::string LastTLSError(std::string_view fallback) {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(code);
  return reason ? std::string(reason) : std::string(fallback);
}

}  // namespace

CertPool::~CertPool() { X509_STORE_free(static_cast<X509_STORE*>(store_)); }

std::shared_ptr<CertPool> CertPool::New() {
  std::shared_ptr<CertPool> pool(new CertPool());
  // The store is null if the allocation fails; loadSystem and AppendCertsFromPEM check for that.
  pool->store_ = X509_STORE_new();
  return pool;
}

std::string CertPool::SystemBundleFile() {
  std::string file = GetenvOr(X509_get_default_cert_file_env(), "");
  if (file.empty()) file = X509_get_default_cert_file();
  return file;
}

bool CertPool::loadSystem(CertPool& pool) {
  auto* store = static_cast<X509_STORE*>(pool.store_);
  if (store == nullptr) return false;
  // The bundle file (SSL_CERT_FILE or the library's default) is read here,
  // bounded and only when it is a regular file: the library's own loader
  // would block on a named pipe and read a device without end. A missing or
  // refused bundle leaves the directory's roots.
  if (Result<std::string> pem = ReadRegularFile(SystemBundleFile(), kMaxCertBundleBytes)) {
    const std::size_t added = pool.added_;
    pool.AppendCertsFromPEM(*pem);
    // Restores the count, so AddedCount leaves out the system's roots.
    pool.added_ = added;
  }
  std::string dir = GetenvOr(X509_get_default_cert_dir_env(), "");
  if (dir.empty()) dir = X509_get_default_cert_dir();
  // Registers the directory without reading its certificates: OpenSSL looks them up there by
  // subject hash during verification. Failure here fails the load, even if the bundle was read.
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
  if (lookup == nullptr || X509_LOOKUP_add_dir(lookup, dir.c_str(), X509_FILETYPE_PEM) != 1) {
    ERR_clear_error();
    return false;
  }
  ERR_clear_error();
  return true;
}

std::shared_ptr<CertPool> CertPool::System() {
  std::shared_ptr<CertPool> pool = New();
  if (!loadSystem(*pool)) return nullptr;
  return pool;
}

std::shared_ptr<const CertPool> CertPool::SharedSystem() {
  static const std::shared_ptr<const CertPool> shared = [] {
    std::shared_ptr<CertPool> pool = New();
    // Set before the pool is visible to other threads; the static's initialization runs once even
    // with concurrent callers.
    pool->lazySystem_ = true;
    return pool;
  }();
  return shared;
}

void* CertPool::NativeStore() const {
  // What cannot be loaded stays out: a bundle without its directory still
  // verifies what the bundle holds.
  if (lazySystem_) std::call_once(loaded_, [this] { (void)loadSystem(*const_cast<CertPool*>(this)); });
  return store_;
}

bool CertPool::AppendCertsFromPEM(std::string_view pem) {
  if (store_ == nullptr) return false;
  BioPtr bio = MemBio(pem);
  std::size_t before = added_;
  // Walk every PEM block; only certificates are added.
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    if (std::string_view(name) == PEM_STRING_X509 || std::string_view(name) == PEM_STRING_X509_OLD ||
        std::string_view(name) == PEM_STRING_X509_TRUSTED) {
      // The decoder advances the pointer it is given, so it gets a copy and |data| still holds the
      // address to free. The trusted form carries extra trust settings after the certificate and
      // needs the AUX decoder.
      const unsigned char* p = data;
      X509* cert = std::string_view(name) == PEM_STRING_X509_TRUSTED ? d2i_X509_AUX(nullptr, &p, len)
                                                                     : d2i_X509(nullptr, &p, len);
      if (cert != nullptr) {
        if (X509_STORE_add_cert(static_cast<X509_STORE*>(store_), cert) == 1) ++added_;
        // The store holds its own reference, so this one is released whether or not the add
        // succeeded.
        X509_free(cert);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  return added_ > before;
}

ClientCertificate::~ClientCertificate() {
  X509_free(static_cast<X509*>(leaf_));
  // Frees the stack together with the certificates in it; this and the other two calls accept
  // null, as a failed FromPEM leaves.
  sk_X509_pop_free(static_cast<STACK_OF(X509)*>(chain_), X509_free);
  EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

Result<std::shared_ptr<ClientCertificate>> ClientCertificate::FromPEM(std::string_view certPEM,
                                                                      std::string_view keyPEM) {
  std::shared_ptr<ClientCertificate> out(new ClientCertificate());
  STACK_OF(X509)* chain = sk_X509_new_null();
  // Handed to |out| at once, so that every early return below frees whatever has been parsed so
  // far.
  out->chain_ = chain;
  {
    BioPtr bio = MemBio(certPEM);
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr)) {
      // The first certificate is the leaf, whatever its content; the key check below catches a
      // chain in the wrong order.
      if (out->leaf_ == nullptr) {
        out->leaf_ = cert;
      } else {
        sk_X509_push(chain, cert);
      }
    }
    // The loop ends on a failed read, which queues an error even at the normal end of the text.
    ERR_clear_error();
  }
  if (out->leaf_ == nullptr) return Fail("tls: failed to find any PEM data in certificate input");
  {
    BioPtr bio = MemBio(keyPEM);
    out->key_ = PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr);
  }
  if (out->key_ == nullptr) {
    return Fail("tls: failed to parse private key: " + LastTLSError("no usable PEM key"));
  }
  if (X509_check_private_key(static_cast<X509*>(out->leaf_), static_cast<EVP_PKEY*>(out->key_)) != 1) {
    ERR_clear_error();
    return Fail("tls: private key does not match public key");
  }
  return out;
}

bool ClientCertificate::InstallInto(void* sslCtx) const {
  SSL_CTX* ctx = static_cast<SSL_CTX*>(sslCtx);
  // The leaf goes first because OpenSSL attaches chain certificates to the context's current
  // certificate and checks the key against it. The context takes its own references, so one object
  // can serve several contexts. A failure midway leaves the earlier pieces installed.
  if (SSL_CTX_use_certificate(ctx, static_cast<X509*>(leaf_)) != 1) return false;
  STACK_OF(X509)* chain = static_cast<STACK_OF(X509)*>(chain_);
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, sk_X509_value(chain, i)) != 1) return false;
  }
  return SSL_CTX_use_PrivateKey(ctx, static_cast<EVP_PKEY*>(key_)) == 1;
}

}  // namespace quarn::platform::http
